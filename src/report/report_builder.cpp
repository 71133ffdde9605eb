#include "report/report_builder.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>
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
// A part of a listing built in parts: at most this many bytes and lines; at most kMostParts
// parts at a time.
constexpr std::size_t kPartBytes = TextReader::kBufferSize / 4;
constexpr long kPartLines = 4096;
constexpr std::size_t kMostParts = 8;
constexpr int kMostWorkers = 3;

std::string fit(const std::string& s, std::size_t width) {
  std::string r = s.substr(0, width);
  r.resize(width, ' ');
  return r;
}

// The title line of the title page and of the section's heading blocks, run on d.
std::string title_line_of(const RunDate& d) { return " ZEL - LAN Disk Audit Report - Run: " + format_run_date(d); }
// A page's footer, printed on d, without the page's number.
std::string printed_of(const RunDate& d) { return "*Printed: " + format_run_date(d) + "                Page: "; }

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

// The listing read in place and cut at its line ends into parts the build's threads form at once
// (see Builder::build_in_parts): a part's bytes, and what forming it gave.
struct Part {
  // At most kPartBytes of the listing, then the slack a reader in place may look at.
  std::unique_ptr<char[]> bytes{new char[kPartBytes + TextReader::kSlack]()};
  std::size_t size = 0;
  long seq = 0;        // the parts in listing order: 0, 1, 2, ...
  long first_row = 0;  // listing lines before the part
  long lines = 0;      // listing lines in the part
  std::string title;    // the title line of a heading block begun in the part
  std::string printed;  // "*Printed: <date>                Page: " of the pages it closes
  // The report's bytes of the part: its lines and the ends of the pages it closes.
  std::unique_ptr<char[]> out;
  std::size_t out_len = 0, out_cap = 0;
  std::vector<std::string_view> unusual;  // its unusual lines (their first 80 characters)
  std::deque<std::string> formed;         // the lines read_line formed (a deque never moves them)
  std::unique_ptr<data::RunSummary> summary;  // the summary of its lines (a part of the run's)
  bool done = false;    // formed, and written unless the build was cancelled
  bool failed = false;  // the report or the section could not be written

  void clear() {
    size = 0;
    out_len = 0;
    unusual.clear();
    formed.clear();
    done = failed = false;
  }
  // Room for n more bytes of the report past the 80 a line's copy may move.
  void room(std::size_t n) {
    if (out_len + n + kLineWidth <= out_cap) return;
    const std::size_t cap = std::max(out_cap * 2, out_len + n + kLineWidth + kPartBytes);
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (out_len > 0) std::memcpy(bigger.get(), out.get(), out_len);
    out = std::move(bigger);
    out_cap = cap;
  }
  // A line as TextWriter::append_line takes it: 80 characters can be read from text.data().
  void put_line(std::string_view text) { out_len += put_plain_line(out.get() + out_len, text); }
  // Any line, as TextWriter::write_line forms it.
  void put_text(std::string_view text) { out_len += report::put_line(out.get() + out_len, text); }
};

// Where the lines of n bytes from p end: past the most-th line feed, or past the last one (0
// when there is none); *lines is how many line feeds lie before that.
std::size_t cut_after_lines(const char* p, std::size_t n, long most, long* lines) {
  constexpr std::size_t kBlock = 255 * 16;
  long count = 0;
  for (std::size_t i = 0; i < n;) {
    const std::size_t len = std::min(kBlock, n - i);
    const long here = long(line_feeds(p + i, len));
    if (count + here >= most) {  // the most-th line feed lies in this block
      for (const char* q = p + i;; ++q) {
        q = static_cast<const char*>(std::memchr(q, '\n', std::size_t(p + i + len - q)));
        if (++count == most) {
          *lines = count;
          return std::size_t(q - p) + 1;
        }
      }
    }
    count += here;
    i += len;
  }
  *lines = count;
  if (count == 0) return 0;
  return std::size_t(static_cast<const char*>(::memrchr(p, '\n', n)) - p) + 1;
}

class Builder {
 public:
  Builder(const ReportInput& in, const ReportCallbacks& cb) : in_(in), cb_(cb) {}
  ~Builder() { end_parts(true); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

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
    page_limit_ = in_.lines_per_page;

    // A listing of many lines is formed in parts by several threads; with one processor, short
    // pages or a progress call for every line, line by line.
    const bool in_parts = page_limit_ >= 6 && (!has_progress_ || progress_every_ > 1) && platform::several_processors();
    TextReader listing;
    if (in_parts) {
      if (in_.listing_source != nullptr) {
        source_ = in_.listing_source;
      } else {
        listing_fd_ = platform::Fd(open_listing());
        if (!listing_fd_.ok()) return stop_at_open();
      }
    } else {
      // The listing; when it cannot be opened it is created empty and read as such.
      if (in_.listing_source != nullptr) {
        (void)listing.open(in_.listing_source);
      } else if (!listing.open(in_.output_file).ok()) {
        if (!create_empty_listing()) return stop_at_open();
        if (TextStatus st = listing.open(in_.output_file); !st.ok()) return stop("Cannot Open " + in_.output_file, st);
      }
      // The report is about as large as the listing: it goes to the disk while the build reads on.
      report_.write_behind(true);
    }

    TextStatus st = report_.create(report_file_);
    if (!st.ok()) return stop("Cannot Create " + report_file_, st);
    made_report_ = true;
    st = unusual_.create(unusual_name_);
    if (!st.ok()) return stop("Cannot Create " + unusual_name_, st);
    made_unusual_ = true;

    report_name_ = fit(output_file_name(query), 32);
    query_footer_ = "*Query File: " + report_name_;
    title_page();
    if (write_failed()) return stop_at_write();

    if (in_parts) {
      std::string rest;
      switch (build_in_parts(&rest)) {
        case PartsEnd::Read: break;
        case PartsEnd::Stopped: return result_;
        case PartsEnd::LongLine: {
          // A line longer than a part: the rest of the listing line by line, from that line on.
          Remainder remainder(std::move(rest), *this);
          listing.open(&remainder);
          if (!read_lines(listing)) return result_;
          break;
        }
      }
    } else if (!read_lines(listing)) {
      return result_;
    }
    tell_progress();
    close_page();
    listing.close();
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
    if (lock_ == nullptr) {
      lock.emplace(cb_);
      if (!lock->held()) return give_up();
      lock_ = &*lock;
      t_current_lock = lock_;
    }
    if (cb_.rename_tmp) cb_.rename_tmp();
    end_parts(false);
    if (in_.summary != nullptr) in_.summary->add_unusual(result_.unusual_count);
    return result_;
  }

 private:
  // ---- the listing

  // The listing to read in parts (a file descriptor), or -1 with errno set; created empty when it
  // cannot be opened.
  int open_listing() {
    auto open_it = [&] {
      int fd;
      do fd = ::open(in_.output_file.c_str(), O_RDONLY | O_CLOEXEC);
      while (fd < 0 && errno == EINTR);
      return fd;
    };
    int fd = open_it();
    if (fd >= 0) return fd;
    if (!create_empty_listing()) return -1;
    fd = open_it();
    if (fd < 0) open_failure_ = {"Cannot Open " + in_.output_file, status_from_errno(errno)};
    return fd;
  }
  // The listing made empty, as a listing that cannot be opened is; false with open_failure_ set.
  bool create_empty_listing() {
    TextWriter empty;
    TextStatus made = empty.create(in_.output_file);
    if (made.ok()) made = empty.close();
    if (!made.ok()) open_failure_ = {"Cannot Create " + in_.output_file, made};
    return made.ok();
  }
  ReportResult stop_at_open() { return stop(open_failure_.first, open_failure_.second); }

  // Up to n bytes of the listing: how many came (0 at its end), or -1 with errno set.
  long read_listing(char* buf, std::size_t n) {
    for (;;) {
      const long got = source_ != nullptr ? source_->read(buf, n) : static_cast<long>(::read(listing_fd_.get(), buf, n));
      if (got >= 0 || errno != EINTR) return got;
    }
  }

  // The rest of the listing for a reader: the bytes read already, then what follows them.
  class Remainder final : public ByteSource {
   public:
    Remainder(std::string bytes, Builder& b) : bytes_(std::move(bytes)), b_(b) {}
    long read(char* buf, std::size_t n) override {
      if (at_ < bytes_.size()) {
        const std::size_t take = std::min(n, bytes_.size() - at_);
        std::memcpy(buf, bytes_.data() + at_, take);
        at_ += take;
        return static_cast<long>(take);
      }
      return b_.read_listing(buf, n);
    }

   private:
    std::string bytes_;
    std::size_t at_ = 0;
    Builder& b_;
  };

  // ---- line by line

  // The lines of listing into the report, each given whole to the summary. False when the build
  // stopped (result_ says how).
  bool read_lines(TextReader& listing) {
    // Ordinary lines come in batches straight from the listing's buffer; any other line (or
    // one at a buffer's edge) is formed by read_line.
    const bool whole_lines = in_.summary != nullptr;
    std::string_view batch[kBatch], whole[kBatch];
    std::string read, read_whole;
    while (!listing.at_end()) {
      const std::size_t n = whole_lines ? listing.next_plain_lines(batch, whole, kBatch)
                                        : listing.next_plain_lines(batch, kBatch);
      if (whole_lines) in_.summary->add_lines(whole, n);
      for (std::size_t i = 0; i < n; ++i) take_line(batch[i]);
      if (write_failed()) return (stop_at_write(), false);
      if (n > 0) continue;
      const TextStatus st = whole_lines ? listing.read_line(read, &read_whole) : listing.read_line(read);
      // A listing not read to its end gives no whole report.
      if (!st.ok()) return (stop("Cannot Read " + in_.output_file, st), false);
      if (whole_lines) in_.summary->add_line(read_whole);
      take_line(read);
      if (write_failed()) return (stop_at_write(), false);
    }
    return true;
  }

  // ---- in parts
  //
  // The build's thread reads the listing into parts of at most kPartLines lines, each cut after
  // a line feed, and counts their lines; so every part knows the number of its first line, and
  // with it where its lines fall on the pages. Workers form the parts at once, each into its own
  // report bytes (its lines and the ends of the pages it closes) and into a summary of its own
  // lines (a part of the run's summary), each reading its part in place. A part formed waits for
  // its turn, then writes its bytes to the report and its unusual lines to the section: the
  // files grow in listing order. The build's thread then tells the progress of the lines of each
  // part in order, adds the part's summary to the run's, and frees the part for more of the
  // listing. At most kMostParts parts exist: memory stays flat. Today's date is asked once a
  // part, by the build's thread; the threads never call a callback.

  enum class PartsEnd { Read, Stopped, LongLine };

  PartsEnd build_in_parts(std::string* rest) {
    L_ = page_limit_ - 5;
    if (!start_parts()) {
      // No thread to be had: line by line, from the start.
      rest->clear();
      return PartsEnd::LongLine;
    }
    std::string carry;  // the bytes of a line begun at the end of the part before
    bool source_end = false, last = false;
    long rows = 0, seq = 0;
    // The first cut bytes of p, lines lines, to the workers.
    auto give = [&](Part* p, std::size_t cut, long lines) {
      p->size = cut;
      p->seq = seq++;
      p->first_row = rows;
      rows += lines;
      const RunDate d = today();
      p->title = title_line_of(d);
      p->printed = printed_of(d);
      give_part(p);
    };
    while (!last) {
      Part* p = free_part();
      if (p == nullptr) return (stop_parts_at_write(), PartsEnd::Stopped);
      std::size_t have = carry.size();
      if (have > 0) std::memcpy(p->bytes.get(), carry.data(), have);
      carry.clear();
      std::size_t cut = 0;
      long lines = 0;
      bool caught_up = false;  // a read gave less than asked: all the listing so far is read
      for (;;) {
        // As much as there is for now, up to a part.
        while (!source_end && have < kPartBytes) {
          const std::size_t ask = kPartBytes - have;
          const long got = read_listing(p->bytes.get() + have, ask);
          if (got < 0) {
            // The lines read before the failure count, as line by line.
            const TextStatus st = status_from_errno(errno);
            cut = cut_after_lines(p->bytes.get(), have, LONG_MAX, &lines);
            if (cut > 0) {
              give(p, cut, lines);
            } else {
              release_part(p);
            }
            (void)settle_parts();
            end_parts(true);
            return (stop("Cannot Read " + in_.output_file, st), PartsEnd::Stopped);
          }
          if (got == 0) source_end = true;
          have += std::size_t(got);
          if (std::size_t(got) < ask) {
            caught_up = true;
            break;
          }
        }
        cut = cut_after_lines(p->bytes.get(), have, kPartLines, &lines);
        if (source_end && lines < kPartLines) {  // the rest, a last line without line feed too
          cut = have;
          last = true;
        } else if (caught_up && !source_end && cut == have && lines > 0) {
          // All there is so far ends with a line: whether the listing ends after it is known
          // only once more comes (or the end), so it waits for that, as line by line.
          const void* before = cut >= 2 ? ::memrchr(p->bytes.get(), '\n', cut - 1) : nullptr;
          cut = before != nullptr ? std::size_t(static_cast<const char*>(before) - p->bytes.get()) + 1 : 0;
          --lines;
        }
        if (cut > 0 || last) break;
        if (have == kPartBytes) {  // a line longer than a part
          if (!settle_parts()) return (stop_parts_at_write(), PartsEnd::Stopped);
          rest->assign(p->bytes.get(), have);
          release_part(p);
          end_parts(false);
          resume_line_by_line(rows);
          return PartsEnd::LongLine;
        }
        if (!settle_parts()) {  // the command is slow: all it wrote is built while it writes on
          release_part(p);
          return (stop_parts_at_write(), PartsEnd::Stopped);
        }
      }
      // Ctrl+Z ends the listing within this part.
      if (std::memchr(p->bytes.get(), 26, cut) != nullptr) last = true;
      if (!last) carry.assign(p->bytes.get() + cut, have - cut);
      give(p, cut, lines);
      // Once all the listing so far is read, what it holds is built before the reading waits
      // for more: the progress and a failure in writing are known while the command writes on.
      if (!(caught_up ? settle_parts() : handle_parts())) return (stop_parts_at_write(), PartsEnd::Stopped);
    }
    // The summary goes on with the last parts beside the rest of the build.
    if (!settle_parts()) return (stop_parts_at_write(), PartsEnd::Stopped);
    resume_line_by_line(result_.row_count);
    return PartsEnd::Read;
  }

  // Where the line by line build goes on after rows lines formed in parts.
  void resume_line_by_line(long rows) {
    result_.row_count = rows;
    result_.page_count = rows >= 1 ? (rows - 1) / L_ : 0;
    page_line_ = rows >= 1 ? (rows - 1) % L_ + 1 : 0;
  }

  bool start_parts() {
    // A worker for each processor the build may run on but two (the build's own thread and the
    // command's), three at most: the parts are written one after another, and more workers
    // only contend with the command for the kernel's page cache (measured: two or three do best).
    const int workers = std::clamp(platform::usable_processors() - 2, 1, kMostWorkers);
    const platform::SignalsBlocked quiet;
    try {
      for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      end_parts(true);
      return false;
    }
    return true;
  }

  // The threads stopped and joined: at once (cancel), or once every part given is done.
  void end_parts(bool cancel) {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (cancel) cancelled_ = true;
      closing_ = true;
    }
    work_cv_.notify_all();
    turn_cv_.notify_all();
    done_cv_.notify_all();
    for (std::thread& t : workers_)
      if (t.joinable()) t.join();
    workers_.clear();
  }

  // A part to read into: a free one, a new one while fewer than kMostParts exist, or the first
  // to come free (the parts done are handled meanwhile). Null when a part could not be written.
  Part* free_part() {
    for (;;) {
      if (!handle_parts()) return nullptr;
      std::unique_lock<std::mutex> lock(m_);
      if (!free_.empty()) {
        Part* p = free_.back();
        free_.pop_back();
        return p;
      }
      if (parts_.size() < kMostParts) {
        lock.unlock();
        parts_.push_back(std::make_unique<Part>());
        if (in_.summary != nullptr) parts_.back()->summary = in_.summary->new_part();
        return parts_.back().get();
      }
      done_cv_.wait(lock, [&] { return !free_.empty() || (!flight_.empty() && flight_.front()->done); });
    }
  }

  void give_part(Part* p) {
    {
      std::lock_guard<std::mutex> lock(m_);
      flight_.push_back(p);
      work_.push_back(p);
    }
    work_cv_.notify_one();
  }

  void release_part(Part* p) {
    p->clear();
    {
      std::lock_guard<std::mutex> lock(m_);
      free_.push_back(p);
    }
    done_cv_.notify_one();
  }

  // The parts done, in order: their progress told, each handed to the summary (or freed). False
  // at a part that could not be written.
  bool handle_parts() {
    for (;;) {
      Part* p;
      {
        std::lock_guard<std::mutex> lock(m_);
        if (flight_.empty() || !flight_.front()->done) return true;
        p = flight_.front();
        flight_.pop_front();
      }
      if (p->failed) {
        release_part(p);
        return false;
      }
      progress_through(p->first_row, p->first_row + p->lines);
      result_.row_count = p->first_row + p->lines;
      if (in_.summary != nullptr) in_.summary->add_part(*p->summary);
      release_part(p);
    }
  }

  // Waits until every part given is done and handled. False at a part that could not be written.
  bool settle_parts() {
    for (;;) {
      if (!handle_parts()) return false;
      std::unique_lock<std::mutex> lock(m_);
      if (flight_.empty()) return true;
      done_cv_.wait(lock, [&] { return flight_.front()->done; });
    }
  }


  // A part could not be written: the threads end, and the build stops with that failure.
  void stop_parts_at_write() {
    end_parts(true);
    stop_at_write();
  }

  // The progress of lines a+1..b as take_line would tell it.
  void progress_through(long a, long b) {
    if (!has_progress_) return;
    auto tell = [&](long r) {
      if (r > 1 && (r - 1) % L_ == 0) return;  // it starts a new page
      told_ = r;
      cb_.progress(r);
    };
    for (long r = a + 1; r <= b && r < progress_every_; ++r) tell(r);
    for (long r = std::max(progress_every_, (a / progress_every_ + 1) * progress_every_); r <= b; r += progress_every_) tell(r);
  }

  // A worker: forms the parts it takes, then in its turn writes them.
  void work() {
    TextReader reader;
    for (;;) {
      Part* p;
      {
        std::unique_lock<std::mutex> lock(m_);
        work_cv_.wait(lock, [&] { return !work_.empty() || cancelled_ || closing_; });
        if (cancelled_ || work_.empty()) return;
        p = work_.front();
        work_.pop_front();
      }
      form_part(*p, reader);
      {
        std::unique_lock<std::mutex> lock(m_);
        turn_cv_.wait(lock, [&] { return turn_ == p->seq || cancelled_; });
        if (cancelled_) return;
      }
      // Only the part whose turn it is writes.
      (void)report_.write_bytes(p->out.get(), p->out_len);
      for (const std::string_view text : p->unusual) unusual_line(text, p->title);
      p->failed = write_failed();
      {
        std::lock_guard<std::mutex> lock(m_);
        ++turn_;
        p->done = true;
      }
      turn_cv_.notify_all();
      done_cv_.notify_one();
    }
  }

  // The part's lines read in place, as read_lines reads them, into its report bytes.
  void form_part(Part& p, TextReader& reader) {
    const bool whole_lines = in_.summary != nullptr;
    const std::string_view prefix = in_.server_volume_prefix;
    const long pads = std::max(0L, (page_limit_ - 2) - (L_ + 1));
    long row = p.first_row;
    long on_page = row % L_;  // lines before the next one on its page (0: it begins a page)
    auto take = [&](std::string_view text) {
      ++row;
      p.room(3 * kLineWidth + 256);
      const bool begins_page = on_page == 0;
      if (++on_page == L_) on_page = 0;
      if (begins_page && row > 1) {  // the line closes the page before it
        for (long i = 0; i < pads; ++i) p.put_text({});
        p.put_text(query_footer_);
        p.put_text(p.printed + std::to_string((row - 1) / L_));
        p.put_text(kFormFeed);
      }
      if (listing::is_unusual(text, prefix)) p.unusual.push_back(text);
      p.put_line(text);
    };
    reader.open_view(p.bytes.get(), p.size);
    std::string_view batch[kBatch], whole[kBatch];
    std::string read_whole;
    while (!reader.at_end()) {
      const std::size_t n = whole_lines ? reader.next_plain_lines(batch, whole, kBatch) : reader.next_plain_lines(batch, kBatch);
      for (std::size_t i = 0; i < n; ++i) take(batch[i]);
      if (whole_lines) p.summary->add_lines(whole, n);
      if (n > 0) continue;
      std::string& line = p.formed.emplace_back();
      (void)reader.read_line(line, whole_lines ? &read_whole : nullptr);  // bytes in place: no read can fail
      take(line);
      if (whole_lines) p.summary->add_line(read_whole);
    }
    reader.close();
    p.lines = row - p.first_row;
  }

  // ---- the files

  bool write_failed() const { return report_.failed() || unusual_.failed(); }

  ReportResult stop_at_write() {
    return report_.failed() ? stop("Cannot Write " + report_file_, report_.failure())
                            : stop("Cannot Write " + unusual_name_, unusual_.failure());
  }

  // The build is given up before anything is moved: its files go, the listing stays.
  ReportResult give_up() {
    end_parts(true);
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
    end_parts(true);
    tell_progress();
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

  RunDate today() const { return cb_.today ? cb_.today() : local_today(); }

  std::string title_line() const { return title_line_of(today()); }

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

  void heading_block(const std::string& title) {
    const std::string blank;
    (void)unusual_.write_line(kStars);
    (void)unusual_.write_line(blank);
    (void)unusual_.write_line(title);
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
    if (listing::is_unusual(text, in_.server_volume_prefix)) unusual_line(text, std::string());
    if (page_line_ > page_limit_ - 5) {
      close_page();
    } else if (has_progress_ && (result_.row_count < progress_every_ || (result_.row_count & progress_mask_) == 0)) {
      told_ = result_.row_count;
      cb_.progress(result_.row_count);
    }
    if (!report_.append_line(text)) (void)report_.write_line(text);
  }

  // Every page of the section: heading block and at most 40 unusual lines; a form-feed line
  // before unusual lines 41, 81, 121, ... and the heading block again after it. title: the
  // heading block's title line (empty: formed now).
  void unusual_line(std::string_view text, const std::string& title) {
    ++result_.unusual_count;
    ++unusual_count_;
    if (unusual_count_ == 41) {
      (void)unusual_.write_line(kFormFeed);
      unusual_count_ = 1;
    }
    if (unusual_count_ == 1) heading_block(title.empty() ? title_line() : title);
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
    const RunDate d = today();
    if (printed_.empty() || d.year != printed_date_.year || d.month != printed_date_.month ||
        d.day != printed_date_.day) {
      printed_date_ = d;
      printed_ = printed_of(d);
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
  std::string report_file_;
  bool made_report_ = false;   // TEMP.FIL was created by this build
  bool made_unusual_ = false;  // and the .ERR file
  std::string unusual_name_;
  std::pair<std::string, TextStatus> open_failure_;  // why the listing could not be opened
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

  // The build in parts. The listing read in parts: its source, or the file.
  ByteSource* source_ = nullptr;
  platform::Fd listing_fd_;
  long L_ = 1;               // listing lines a page holds
  std::vector<std::unique_ptr<Part>> parts_;  // every part made (the build's thread alone)
  std::mutex m_;
  // Work for the workers, a part's turn, a part done (for the build's thread).
  std::condition_variable work_cv_, turn_cv_, done_cv_;
  std::deque<Part*> work_;           // given, not yet taken by a worker
  std::deque<Part*> flight_;         // given, not yet handled, in order
  std::vector<Part*> free_;
  long turn_ = 0;                    // the part to write next
  bool cancelled_ = false, closing_ = false;
  std::vector<std::thread> workers_;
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
