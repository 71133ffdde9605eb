#include "report/report_builder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/waits.hpp"
#include "report/file_names.hpp"
#include "report/textfile.hpp"

namespace report {

namespace {

const std::string kReportFile = "TEMP.FIL";
const std::string kLockFile = "TEMP.LCK";
const std::string kStars(80, '*');
const std::string kFormFeed = "\f";
constexpr std::size_t kBatch = 256;  // listing lines taken from the reader at a time

// The size value of columns 19..31 of a listing line given without its trailing blanks (the
// columns past text.size() count as blanks).
long long size_of(std::string_view text) {
  static constexpr std::size_t kDigitColumns[10] = {19, 21, 22, 23, 25, 26, 27, 29, 30, 31};
  long long v = 0;
  for (std::size_t col : kDigitColumns) {
    const char c = col <= text.size() ? text[col - 1] : ' ';
    v = v * 10 + ((c >= '0' && c <= '9') ? c - '0' : 0);
  }
  return v;
}

// The digit of column col (0 for anything else and past the text's end).
inline unsigned digit_at(std::string_view text, std::size_t col) {
  if (col > text.size()) return 0;
  const unsigned d = static_cast<unsigned char>(text[col - 1]) - unsigned{'0'};
  return d <= 9 ? d : 0;
}

// Is the size of text greater than 2000000? Most sizes are decided by columns 19 and 21-23,
// the digits worth 1,000,000,000 down to 1,000,000; only a leading 2 there needs the rest.
inline bool over_two_million(std::string_view text) {
  if ((digit_at(text, 19) | digit_at(text, 21) | digit_at(text, 22)) != 0) return true;
  const unsigned millions = digit_at(text, 23);
  if (millions != 2) return millions > 2;
  return size_of(text) > 2000000;
}

// The unusual-size test on a listing line given as text (columns past text.size() blank).
bool unusual(std::string_view text, const std::string& prefix) {
  if (!over_two_million(text)) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = i < text.size() ? text[i] : ' ';
    if (c != prefix[i]) return true;
  }
  return false;
}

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
    platform::before_wait();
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
    query_footer_ = "*Query File: " + report_name_;
    page_limit_ = in_.lines_per_page;
    title_page();

    // Ordinary lines come in batches straight from the listing's buffer; any other line (or
    // one at a buffer's edge) is formed by read_line.
    std::string_view batch[kBatch];
    std::string line(80, ' ');  // the current report line, always 80 characters
    std::string read;
    while (!listing.at_end()) {
      const std::size_t n = listing.next_plain_lines(batch, kBatch);
      for (std::size_t i = 0; i < n; ++i)
        if (!take_line(batch[i])) return ended();
      if (n > 0) {
        line.assign(batch[n - 1]);  // kept, should the next read fail
        line.resize(80, ' ');
        continue;
      }
      st = listing.read_line(read);
      if (st.ok()) {
        line.swap(read);
      } else if (!stop(st)) {
        return ended();
      }
      // After a failed read the run goes on with whatever the current report line holds.
      if (!take_line(line)) return ended();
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

  // One listing line as read: text holds its first 80 characters, the columns past its size
  // being blanks, and 80 characters from text.data() can be read (append_line's condition).
  // False when the program is to end.
  bool take_line(std::string_view text) {
    ++result_.row_count;
    ++page_line_;
    if (unusual(text, in_.server_volume_prefix)) unusual_line(text);
    if (page_line_ > page_limit_ - 5) {
      close_page();
      if (!report_.append_line(text)) (void)report_.write_line(text);
      return true;
    }
    if (has_progress_) cb_.progress(result_.row_count);
    if (report_.append_line(text)) return true;
    const TextStatus st = report_.write_line(text);
    return st.ok() || stop(st);
  }

  // Every page of the section: heading block and at most 40 unusual lines; a form-feed line
  // before unusual lines 41, 81, 121, ... and the heading block again after it.
  void unusual_line(std::string_view text) {
    ++result_.unusual_count;
    ++unusual_count_;
    if (unusual_count_ == 41) {
      (void)unusual_.write_line(kFormFeed);
      unusual_count_ = 1;
    }
    if (unusual_count_ == 1) heading_block();
    if (!unusual_.append_line(text)) (void)unusual_.write_line(text);
  }

  void close_page() {
    ++result_.page_count;
    while (page_line_ < page_limit_ - 2) {
      (void)report_.write_line(std::string_view());
      ++page_line_;
    }
    page_line_ = 1;
    (void)report_.write_line(query_footer_);
    // "*Printed: <date>                Page: ", formed again only when the date changes.
    const RunDate d = cb_.today ? cb_.today() : local_today();
    if (printed_.empty() || d.year != printed_date_.year || d.month != printed_date_.month ||
        d.day != printed_date_.day) {
      printed_date_ = d;
      printed_ = "*Printed: " + format_run_date(d) + "                Page: ";
    }
    footer_ = printed_;
    footer_ += std::to_string(result_.page_count);
    (void)report_.write_line(footer_);
    (void)report_.write_line(kFormFeed);
  }

  const ReportInput& in_;
  const ReportCallbacks& cb_;
  TextWriter report_, unusual_;
  const bool has_progress_ = static_cast<bool>(cb_.progress);
  std::string report_name_;
  std::string query_footer_;  // "*Query File: " and the report name
  std::string printed_, footer_;
  RunDate printed_date_;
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

long long size_value(const std::string& line) { return size_of(line); }

bool is_unusual_line(const std::string& line, const std::string& prefix) {
  if (size_of(line) <= 2000000) return false;
  if (prefix.empty()) return true;
  return line.compare(0, prefix.size(), prefix) != 0;
}

ReportResult build_report(const ReportInput& input, const ReportCallbacks& callbacks) {
  Builder b(input, callbacks);
  return b.run();
}

}  // namespace report
