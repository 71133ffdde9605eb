#include "report/report_builder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "report/file_names.hpp"
#include "report/textfile.hpp"

namespace report {

namespace {

const std::string kReportFile = "TEMP.FIL";
const std::string kLockFile = "TEMP.LCK";
const std::string kStars(80, '*');
const std::string kFormFeed = "\f";

std::string fit(const std::string& s, std::size_t width) {
  std::string r = s.substr(0, width);
  r.resize(width, ' ');
  return r;
}

// Serialises builds in one directory: a process-wide mutex for the threads of this process
// (fcntl locks belong to the process) and an fcntl write lock on TEMP.LCK for other processes
// and stations. Released on destruction.
class BuildLock {
 public:
  explicit BuildLock(const std::function<void(bool)>& waiting) {
    static std::mutex in_process;
    bool waited = false;
    guard_ = std::unique_lock<std::mutex>(in_process, std::try_to_lock);
    if (!guard_.owns_lock()) {
      tell(waiting, true, waited);
      guard_.lock();
    }
    int fd;
    do fd = ::open(kLockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      struct flock fl{};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0;
      fl.l_len = 0;
      if (::fcntl(fd, F_SETLK, &fl) != 0 && (errno == EAGAIN || errno == EACCES)) {
        tell(waiting, true, waited);
        while (::fcntl(fd, F_SETLKW, &fl) != 0 && errno == EINTR) {
        }
      }
      fd_ = fd;  // kept open: closing it is what releases the lock
    }
    if (waited && waiting) waiting(false);
  }
  ~BuildLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  BuildLock(const BuildLock&) = delete;
  BuildLock& operator=(const BuildLock&) = delete;

 private:
  static void tell(const std::function<void(bool)>& waiting, bool on, bool& waited) {
    if (!waited && waiting) waiting(on);
    waited = true;
  }
  std::unique_lock<std::mutex> guard_;
  int fd_ = -1;
};

class Builder {
 public:
  Builder(const ReportInput& in, const ReportCallbacks& cb) : in_(in), cb_(cb) {}

  ReportResult run() {
    BuildLock lock(cb_.waiting);

    // The listing; when it cannot be opened it is created empty and read as such.
    TextReader listing;
    if (!listing.open(in_.output_file).ok()) {
      TextWriter empty;
      (void)empty.create(in_.output_file);
      (void)empty.close();
      (void)listing.open(in_.output_file);
    }

    TextStatus st = report_.create(kReportFile);
    if (!st.ok() && !stop(st)) return ended();
    const std::string query = fit(in_.query_name, 15);
    st = unusual_.create(unusual_file_name(query));
    if (!st.ok() && !stop(st)) return ended();

    report_name_ = fit(output_file_name(query), 32);
    page_limit_ = in_.lines_per_page;
    title_page();

    std::string line;
    while (!listing.at_end()) {
      st = listing.read_line(line);
      if (!st.ok() && !stop(st)) return ended();
      ++result_.row_count;
      ++page_line_;
      if (is_unusual_line(line, in_.server_volume_prefix)) unusual_line(line);
      if (page_line_ > page_limit_ - 5) {
        close_page();
        (void)report_.write_line(line);
      } else {
        if (cb_.progress) cb_.progress(result_.row_count);
        st = report_.write_line(line);
        if (!st.ok() && !stop(st)) return ended();
      }
    }
    close_page();

    listing.close();
    // The buffer still holds listing lines: a failure here counts as theirs.
    if (report_.is_open()) {
      st = report_.close();
      if (!st.ok() && !stop(st)) return ended();
    }
    (void)unusual_.write_line(kFormFeed);
    (void)unusual_.close();

    if (cb_.run_command)
      cb_.run_command("COPY " + kReportFile + "+" + unusual_file_name(query) + " " + kReportFile);
    if (cb_.rename_tmp) cb_.rename_tmp();
    return result_;
  }

 private:
  bool stop(const TextStatus& st) { return !cb_.stop || cb_.stop(st.text); }

  ReportResult ended() {
    result_.outcome = ReportResult::Outcome::ProgramEnded;
    return result_;
  }

  std::string date() const { return format_run_date(cb_.today ? cb_.today() : local_today()); }

  std::string title_line() const { return " ZEL - LAN Disk Audit Report - Run: " + date(); }

  void title_page() {
    const std::string blank;
    const std::string desc = fit(in_.description, 50);
    (void)report_.write_line(kStars);
    (void)report_.write_line(blank);
    (void)report_.write_line(title_line());
    (void)report_.write_line(blank);
    (void)report_.write_line(" Report File Name: " + report_name_);
    (void)report_.write_line(blank);
    (void)report_.write_line(blank);
    (void)report_.write_line(" QUERY DESCRIPTION: " + desc);
    (void)report_.write_line(blank);
    for (const std::string& q : in_.query_lines) (void)report_.write_line("   Query: " + fit(q, 60));
    (void)report_.write_line(blank);
    (void)report_.write_line(kStars);
    (void)report_.write_line(kFormFeed);
  }

  void heading_block() {
    const std::string blank;
    (void)unusual_.write_line(kStars);
    (void)unusual_.write_line(blank);
    (void)unusual_.write_line(title_line());
    (void)unusual_.write_line(blank);
    (void)unusual_.write_line(" Report File Name: " + report_name_);
    (void)unusual_.write_line(blank);
    (void)unusual_.write_line(blank);
    (void)unusual_.write_line(
        "*********************** Capture of unusual Occurrances ************************");
    (void)unusual_.write_line(blank);
    (void)unusual_.write_line("   Currently set to look for files > 2000000");
    (void)unusual_.write_line(blank);
    (void)unusual_.write_line("   Note: The criterion of this report is hard coded in the SETUPFIL Program.");
    (void)unusual_.write_line(blank);
    (void)unusual_.write_line(blank);
    (void)unusual_.write_line(kStars);
    (void)unusual_.write_line(blank);
  }

  // Every page of the section: heading block and at most 40 unusual lines; a form-feed line
  // before unusual lines 41, 81, 121, ... and the heading block again after it.
  void unusual_line(const std::string& line) {
    ++result_.unusual_count;
    ++unusual_count_;
    if (unusual_count_ == 41) {
      (void)unusual_.write_line(kFormFeed);
      unusual_count_ = 1;
    }
    if (unusual_count_ == 1) heading_block();
    (void)unusual_.write_line(line);
  }

  void close_page() {
    ++result_.page_count;
    while (page_line_ < page_limit_ - 2) {
      (void)report_.write_line(std::string_view());
      ++page_line_;
    }
    page_line_ = 1;
    (void)report_.write_line("*Query File: " + report_name_);
    (void)report_.write_line("*Printed: " + date() + "                Page: " +
                             std::to_string(result_.page_count));
    (void)report_.write_line(kFormFeed);
  }

  const ReportInput& in_;
  const ReportCallbacks& cb_;
  TextWriter report_, unusual_;
  std::string report_name_;
  long page_limit_ = 0;
  long page_line_ = 0;
  long unusual_count_ = 0;
  ReportResult result_;
};

}  // namespace

std::string format_run_date(const RunDate& d) {
  char buf[16];
  int yy = ((d.year % 100) + 100) % 100;
  std::snprintf(buf, sizeof buf, "%2d/%02d/%02d", d.month % 100, d.day % 100, yy);
  return buf;
}

RunDate local_today() {
  // Footers ask for the date every page; the conversion is redone only when the second changes.
  thread_local std::time_t last = static_cast<std::time_t>(-1);
  thread_local RunDate cached;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    localtime_r(&now, &tm);
    cached = RunDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
    last = now;
  }
  return cached;
}

long long size_value(const std::string& line) {
  static constexpr int kDigitColumns[10] = {19, 21, 22, 23, 25, 26, 27, 29, 30, 31};
  long long v = 0;
  for (int col : kDigitColumns) {
    const std::size_t i = static_cast<std::size_t>(col - 1);
    const char c = i < line.size() ? line[i] : ' ';
    v = v * 10 + ((c >= '0' && c <= '9') ? c - '0' : 0);
  }
  return v;
}

bool is_unusual_line(const std::string& line, const std::string& prefix) {
  if (size_value(line) <= 2000000) return false;
  if (prefix.empty()) return true;
  return line.compare(0, prefix.size(), prefix) != 0;
}

ReportResult build_report(const ReportInput& input, const ReportCallbacks& callbacks) {
  Builder b(input, callbacks);
  return b.run();
}

}  // namespace report
