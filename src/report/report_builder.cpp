#include "report/report_builder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "data/history.hpp"
#include "data/listing.hpp"
#include "platform/system.hpp"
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

std::string fit(const std::string& s, std::size_t width) {
  std::string r = s.substr(0, width);
  r.resize(width, ' ');
  return r;
}

// Serialises builds in one directory: a process-wide mutex for the threads of this process
// and an exclusive flock() on TEMP.LCK for other processes and stations. The lock needs only
// read access, so TEMP.LCK made by another station's user serves every member of the group.
// The kernel drops the lock with a process that dies. Released by release() or on destruction.
class BuildLock {
 public:
  explicit BuildLock(const ReportCallbacks& cb) {
    platform::before_wait();
    bool waited = false;
    auto wait_a_moment = [&] {
      if (!waited) {
        waited = true;
        if (cb.waiting) cb.waiting(true);
        platform::before_wait();
      }
      if (platform::termination_signal() != 0 || (cb.give_up && cb.give_up())) return false;
      ::usleep(kPollMicroseconds);
      return true;
    };
    guard_ = std::unique_lock<std::mutex>(in_process(), std::try_to_lock);
    while (!guard_.owns_lock()) {
      if (!wait_a_moment()) return;
      (void)guard_.try_lock();
    }
    const int fd = platform::open_lock_file(kLockFile);
    if (fd >= 0) {
      for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          fd_ = fd;  // kept open: closing it is what releases the lock
          break;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {  // no locking here: the build goes on without
          ::close(fd);
          break;
        }
        if (!wait_a_moment()) {  // given up
          ::close(fd);
          release();
          return;
        }
      }
    }
    held_ = true;
    if (waited && cb.waiting) cb.waiting(false);
  }
  ~BuildLock() { release(); }
  BuildLock(const BuildLock&) = delete;
  BuildLock& operator=(const BuildLock&) = delete;

  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (guard_.owns_lock()) guard_.unlock();
  }

 private:
  static constexpr useconds_t kPollMicroseconds = 100000;  // a tenth of a second
  static std::mutex& in_process() {
    static std::mutex m;
    return m;
  }
  std::unique_lock<std::mutex> guard_;
  int fd_ = -1;
  bool held_ = false;
};

// The lock of the build running in this thread, for release_report_lock.
thread_local BuildLock* t_current_lock = nullptr;

struct CurrentLock {
  explicit CurrentLock(BuildLock* lock) { t_current_lock = lock; }
  ~CurrentLock() { t_current_lock = nullptr; }
  CurrentLock(const CurrentLock&) = delete;
  CurrentLock& operator=(const CurrentLock&) = delete;
};

// The run's summary, collected in a thread of its own from the lines the build reads, so that
// the listing is read and cut into lines once and the build does not wait for the summary's
// work. The build's reader reads into the feed's buffers (a few at most, reused, so memory
// stays flat); the build hands over each line as a view into the buffer it stands in, or as a
// copy for a line the reader had to form. A buffer the reader leaves goes to the summary's
// thread with its lines, and comes back once they are added. Not started (started() false) for
// no summary, a build held to one processor, or where no thread can be had: the build then
// gives the summary each line itself.
class SummaryFeed final : public BufferExchange {
 public:
  explicit SummaryFeed(data::RunSummary* summary) : summary_(summary) {
    if (summary_ == nullptr) return;
    // On a single processor a second thread only adds its hand-over to the build's time.
    if (!platform::several_processors()) return;
    try {
      thread_ = std::thread([this] { add_all(); });
    } catch (const std::system_error&) {
    }
  }
  ~SummaryFeed() override {
    cancel();
    if (thread_.joinable()) thread_.join();
  }
  SummaryFeed(const SummaryFeed&) = delete;
  SummaryFeed& operator=(const SummaryFeed&) = delete;

  bool started() const { return thread_.joinable() || finished_; }
  // Lines as they stand in the buffer the build's reader is in (whole, not cut at column 80).
  void take(const std::string_view* lines, std::size_t n) {
    if (current_ != nullptr) current_->lines.insert(current_->lines.end(), lines, lines + n);
  }
  // A line the reader formed (not in its buffer): kept with the buffer's lines, in their order.
  void take_formed(std::string_view line) {
    if (current_ == nullptr) return;
    current_->formed.emplace_back(line);
    current_->lines.push_back(current_->formed.back());
  }
  // The build has read the whole listing (and closed its reader): waits until the summary has
  // every line.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(m_);
      closed_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
    finished_ = true;
  }
  // The build stops: so does the summary, at once.
  void cancel() {
    {
      std::lock_guard<std::mutex> lock(m_);
      cancelled_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
  }

  char* next_buffer(char* left) override {
    std::unique_lock<std::mutex> lock(m_);
    if (left != nullptr) {
      if (cancelled_) {  // nobody reads its lines any more: read on in it
        current_->lines.clear();
        current_->formed.clear();
        return left;
      }
      hand_over(lock);
    }
    // A free buffer, a new one while there are fewer than kChunks, or the next the summary
    // gives back.
    if (free_.empty() && made_ < kChunks) {
      ++made_;
      free_.push_back(std::make_unique<Chunk>());
    }
    room_.wait(lock, [&] { return !free_.empty() || cancelled_; });
    if (free_.empty()) {  // cancelled while every buffer is out: one more, for the reader alone
      ++made_;
      free_.push_back(std::make_unique<Chunk>());
    }
    current_ = std::move(free_.back());
    free_.pop_back();
    current_->lines.clear();
    current_->formed.clear();
    return current_->bytes.get();
  }

  void last_buffer(char* /*left*/) override {
    std::unique_lock<std::mutex> lock(m_);
    if (!cancelled_) hand_over(lock);
    current_.reset();
  }

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes{new char[TextReader::kBufferSize + TextReader::kSlack]()};
    std::vector<std::string_view> lines;  // into bytes or formed
    std::deque<std::string> formed;       // lines formed by the reader (a deque never moves them)
  };

  // The buffer the reader leaves goes to the summary with its lines (m_ held).
  void hand_over(std::unique_lock<std::mutex>&) {
    if (current_ == nullptr) return;
    if (current_->lines.empty()) {
      free_.push_back(std::move(current_));
      return;
    }
    ready_chunks_.push_back(std::move(current_));
    ready_.notify_one();
  }

  void add_all() {
    for (;;) {
      std::unique_ptr<Chunk> chunk;
      {
        std::unique_lock<std::mutex> lock(m_);
        ready_.wait(lock, [&] { return !ready_chunks_.empty() || closed_ || cancelled_; });
        if (cancelled_ || ready_chunks_.empty()) return;
        chunk = std::move(ready_chunks_.front());
        ready_chunks_.pop_front();
      }
      for (const std::string_view line : chunk->lines) summary_->add_line(line);
      {
        std::lock_guard<std::mutex> lock(m_);
        free_.push_back(std::move(chunk));
      }
      room_.notify_one();
    }
  }

  // Buffers at most: one the reader is in, one the summary adds, and room for the summary to
  // fall a little behind.
  static constexpr int kChunks = 4;
  data::RunSummary* summary_;
  std::mutex m_;
  std::condition_variable ready_, room_;
  std::unique_ptr<Chunk> current_;  // the buffer the reader is in (the build's thread alone)
  std::deque<std::unique_ptr<Chunk>> ready_chunks_;  // left by the reader, for the summary
  std::vector<std::unique_ptr<Chunk>> free_;
  int made_ = 0;
  bool closed_ = false, cancelled_ = false;
  std::thread thread_;
  bool finished_ = false;
};

class Builder {
 public:
  Builder(const ReportInput& in, const ReportCallbacks& cb) : in_(in), cb_(cb) {}

  ReportResult run() {
    // A build in files of its own takes the lock only to move its report into place.
    std::optional<BuildLock> lock;
    if (in_.lock_whole_build) {
      lock.emplace(cb_);
      if (!lock->held()) {
        result_.outcome = ReportResult::Outcome::GaveUp;
        return result_;
      }
      lock_ = &*lock;
    }
    const CurrentLock current(lock_);
    const std::string query = fit(in_.query_name, 15);
    report_file_ = in_.report_file.empty() ? kReportFile : in_.report_file;
    unusual_name_ = in_.unusual_file.empty() ? unusual_file_name(query) : in_.unusual_file;

    // The run's summary, beside the build where it can be: it is given a copy of every byte
    // the build reads.
    SummaryFeed feed(in_.summary);
    summary_feed_ = &feed;
    data::RunSummary* const inline_summary = feed.started() ? nullptr : in_.summary;
    TextReader listing;
    if (feed.started()) listing.share_buffers(&feed);

    // The listing; when it cannot be opened it is created empty and read as such.
    if (in_.listing_source != nullptr) {
      (void)listing.open(in_.listing_source);
    } else if (!listing.open(in_.output_file).ok()) {
      TextWriter empty;
      TextStatus made = empty.create(in_.output_file);
      if (made.ok()) made = empty.close();
      if (!made.ok()) return stop("Cannot Create " + in_.output_file, made);
      if (TextStatus st = listing.open(in_.output_file); !st.ok()) return stop("Cannot Open " + in_.output_file, st);
    }

    // The report is about as large as the listing: it goes to the disk while the build reads on.
    report_.write_behind(true);
    TextStatus st = report_.create(report_file_);
    if (!st.ok()) return stop("Cannot Create " + report_file_, st);
    made_report_ = true;
    st = unusual_.create(unusual_name_);
    if (!st.ok()) return stop("Cannot Create " + unusual_name_, st);
    made_unusual_ = true;

    report_name_ = fit(output_file_name(query), 32);
    query_footer_ = "*Query File: " + report_name_;
    page_limit_ = in_.lines_per_page;
    title_page();
    if (write_failed()) return stop_at_write();

    // Ordinary lines come in batches straight from the listing's buffer; any other line (or
    // one at a buffer's edge) is formed by read_line. The summary is given each line whole:
    // handed to its thread, or (without one) added here.
    const bool whole_lines = in_.summary != nullptr;
    std::string_view batch[kBatch], whole[kBatch];
    std::string read, read_whole;
    while (!listing.at_end()) {
      const std::size_t n = whole_lines ? listing.next_plain_lines(batch, whole, kBatch)
                                        : listing.next_plain_lines(batch, kBatch);
      for (std::size_t i = 0; i < n; ++i) {
        if (inline_summary != nullptr) inline_summary->add_line(whole[i]);
        take_line(batch[i]);
      }
      if (feed.started()) feed.take(whole, n);
      if (write_failed()) return stop_at_write();
      if (n > 0) continue;
      st = whole_lines ? listing.read_line(read, &read_whole) : listing.read_line(read);
      // A listing not read to its end gives no whole report.
      if (!st.ok()) return stop("Cannot Read " + in_.output_file, st);
      if (inline_summary != nullptr) inline_summary->add_line(read_whole);
      take_line(read);
      if (feed.started()) feed.take_formed(read_whole);
      if (write_failed()) return stop_at_write();
    }
    tell_progress();
    close_page();
    listing.close();  // its last lines go to the summary
    // The buffers still hold lines: a failure in writing them out is theirs.
    (void)unusual_.write_line(kFormFeed);
    if (write_failed()) return stop_at_write();
    if (st = report_.close(); !st.ok()) return stop("Cannot Write " + report_file_, st);
    if (st = unusual_.close(); !st.ok()) return stop("Cannot Write " + unusual_name_, st);
    if (cb_.listing_done && !cb_.listing_done()) return give_up();

    if (cb_.run_command) {
      const std::string failed = cb_.run_command({"COPY", report_file_ + "+" + unusual_name_, report_file_});
      if (!failed.empty()) return stop("Cannot Join " + unusual_name_ + " to " + report_file_ + " - " + failed);
    }
    // The summary's thread has still to take the last lines: it goes on beside the move.
    if (lock_ == nullptr) {
      lock.emplace(cb_);
      if (!lock->held()) return give_up();
      lock_ = &*lock;
      t_current_lock = lock_;
    }
    if (cb_.rename_tmp) cb_.rename_tmp();
    feed.finish();
    if (in_.summary != nullptr) in_.summary->add_unusual(result_.unusual_count);
    return result_;
  }

 private:
  bool write_failed() const { return report_.failed() || unusual_.failed(); }

  ReportResult stop_at_write() {
    return report_.failed() ? stop("Cannot Write " + report_file_, report_.failure())
                            : stop("Cannot Write " + unusual_name_, unusual_.failure());
  }

  // The build is given up before anything is moved: its files go, the listing stays.
  ReportResult give_up() {
    if (summary_feed_ != nullptr) summary_feed_->cancel();
    (void)::unlink(report_file_.c_str());
    (void)::unlink(unusual_name_.c_str());
    result_.outcome = ReportResult::Outcome::GaveUp;
    return result_;
  }

  ReportResult stop(const std::string& what, const TextStatus& st) { return stop(what + " - Error: " + st.text); }

  // The build stops at its first failure: the files are closed, the TEMP.FIL and .ERR files of
  // this build (not whole) are removed, and the listing is left as it was; then the stop box
  // says so.
  ReportResult stop(const std::string& failure) {
    tell_progress();
    if (summary_feed_ != nullptr) summary_feed_->cancel();
    (void)report_.close();
    (void)unusual_.close();
    if (made_report_) (void)::unlink(report_file_.c_str());
    if (made_unusual_) (void)::unlink(unusual_name_.c_str());
    // Other stations need not wait while the box is up.
    if (lock_ != nullptr) lock_->release();
    result_.outcome = ReportResult::Outcome::Stopped;
    const std::string text = failure + "; report not built, " + in_.output_file + " left as it was";
    if (cb_.stop && !cb_.stop(text)) result_.outcome = ReportResult::Outcome::ProgramEnded;
    return result_;
  }

  // With progress only now and then: the count so far, when not told already.
  void tell_progress() {
    if (has_progress_ && progress_every_ > 1 && told_ != result_.row_count) {
      told_ = result_.row_count;
      cb_.progress(result_.row_count);
    }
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
  // A failed write stays in its writer (see write_failed).
  void take_line(std::string_view text) {
    ++result_.row_count;
    ++page_line_;
    if (listing::is_unusual(text, in_.server_volume_prefix)) unusual_line(text);
    if (page_line_ > page_limit_ - 5) {
      close_page();
    } else if (has_progress_ && (result_.row_count < progress_every_ || (result_.row_count & progress_mask_) == 0)) {
      told_ = result_.row_count;
      cb_.progress(result_.row_count);
    }
    if (!report_.append_line(text)) (void)report_.write_line(text);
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
  BuildLock* lock_ = nullptr;
  SummaryFeed* summary_feed_ = nullptr;
  std::string report_file_;
  bool made_report_ = false;   // TEMP.FIL was created by this build
  bool made_unusual_ = false;  // and the .ERR file
  std::string unusual_name_;
  const bool has_progress_ = static_cast<bool>(cb_.progress);
  const long progress_every_ = cb_.progress_every > 1 ? cb_.progress_every : 1;
  const long progress_mask_ = progress_every_ - 1;
  long told_ = 0;  // the count progress was given last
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

std::string with_separators(long long n) {
  const std::string digits = std::to_string(n < 0 ? 0 : n);
  std::string out;
  const std::size_t len = digits.size();
  for (std::size_t i = 0; i < len; ++i) {
    if (i > 0 && (len - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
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

void release_report_lock() {
  if (t_current_lock != nullptr) t_current_lock->release();
}

ReportResult build_report(const ReportInput& input, const ReportCallbacks& callbacks) {
  Builder b(input, callbacks);
  return b.run();
}

}  // namespace report
