// Running a query's command: the command line formed from the QUERY buffer, and the run in files
// of its own: the command writes its listing into the run's listing file, which the report
// builder reads as it grows; its messages go to the screen and into the run's log.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "data/files.hpp"
#include "platform/command.hpp"
#include "platform/released_files.hpp"
#include "platform/screen.hpp"
#include "platform/system.hpp"
#include "platform/waits.hpp"
#include "report/file_names.hpp"
#include "report/report.hpp"
#include "report/textfile.hpp"
#include "run/run.hpp"
#include "screen/full_screen.hpp"
#include "screen/window.hpp"
#include "shell/globals.hpp"

namespace talven {

namespace {

using platform::now_ms;
using platform::write_all;
using report::line_feeds;

RunUnderWay* g_run = nullptr;

int open_retrying(const std::string& path, int flags) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}


// Holds the whole file open on fd with a write lock (fcntl, dropped by the kernel with the
// process): the mark of a run that is alive. False when another process holds it.
bool hold(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  int rc;
  do rc = ::fcntl(fd, F_SETLK, &fl);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// A run's name: "<base>.<pid>-<random>".
std::string run_name(const std::string& base) {
  unsigned int r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
    r = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  char buf[32];
  std::snprintf(buf, sizeof buf, ".%d-%08x", static_cast<int>(::getpid()), r);
  return base + buf;
}

// The files of runs of the query base that ended without cleaning up (killed, or on a host that
// went down): a listing that no process holds any more, and the files of its run beside it.
void remove_abandoned_runs(const std::string& base, const std::string& own) {
  DIR* d = ::opendir(".");
  if (d == nullptr) return;
  std::vector<std::string> runs;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.size() <= base.size() + 5 || !name.starts_with(base) || name[base.size()] != '.' ||
        !name.ends_with(".LST"))
      continue;
    const std::string_view run = name.substr(0, name.size() - 4);
    if (run.find('.', base.size() + 1) != std::string_view::npos || run == own) continue;
    runs.emplace_back(run);
  }
  ::closedir(d);
  for (const std::string& run : runs) {
    const std::string listing = run + ".LST";
    const int fd = open_retrying(listing, O_RDWR);
    if (fd < 0) continue;
    const bool abandoned = hold(fd);
    if (abandoned)
      for (const char* ext : {".RPT", ".ERR", ".LOG", ".LST"}) (void)::unlink((run + ext).c_str());
    ::close(fd);
  }
}

// The run's report goes to the disk a piece at a time as it grows, on a thread of its own:
// moving it onto the output file then finds little left to write out (a file system that writes
// out a file before it replaces another with it, as ext4 does, would do all of it in the rename).
// Nothing on a single processor, where the thread would only take the build's turns.
class WriteBehind {
 public:
  WriteBehind() = default;
  ~WriteBehind() { stop(); }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  void start(const std::string& path) {
    if (!platform::several_processors()) return;
    const platform::SignalsBlocked quiet;
    try {
      thread_ = std::thread([this, path] { run(path); });
    } catch (const std::system_error&) {
    }
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(const std::string& path) {
    // A look every few milliseconds: a report written at the disk's speed leaves little behind
    // for the move.
    constexpr int kPollMs = 5;
    constexpr off_t kPiece = 1 << 20;
    int fd = -1;
    off_t done = 0;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(kPollMs), [this] { return stopping_; })) {
      lock.unlock();
      if (fd < 0) fd = open_retrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      struct stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Whole pieces only: the last one is still being written.
        const off_t upto = st.st_size / kPiece * kPiece;
        if (upto > done && ::sync_file_range(fd, done, upto - done, SYNC_FILE_RANGE_WRITE) == 0) done = upto;
      }
      lock.lock();
    }
    if (fd >= 0) ::close(fd);
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

// One run of a query's command in files of its own; the listing as a source of bytes for the
// report builder, read as the command writes it.
class QueryRun final : public report::ByteSource {
 public:
  explicit QueryRun(const CommandView& view) : view_(view) {}
  ~QueryRun() override {
    for (int fd : {read_fd_, write_fd_, log_fd_})
      if (fd >= 0) ::close(fd);
  }
  QueryRun(const QueryRun&) = delete;
  QueryRun& operator=(const QueryRun&) = delete;

  // Makes the run's listing beside output (named after the query base); "" or the stop text.
  std::string claim(const std::string& output, const std::string& base, const std::string& log_name) {
    output_ = output;
    log_name_ = log_name;
    auto cannot = [&](int err) {
      return "Cannot Create " + output + " - Error: " + report::status_from_errno(err).text + "; the query was not run";
    };
    struct stat st {};
    if (::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      platform::note_access_fault(output, EISDIR);
      return cannot(EISDIR);
    }
    // The listing is made under a name no other run looks at, held, and only then named as a
    // listing: another run never takes it for the listing of a run that was killed.
    for (int attempt = 0; write_fd_ < 0; ++attempt) {
      name_ = run_name(base);
      write_fd_ = platform::create_new_file(name_ + ".NEW", O_RDWR);
      if (write_fd_ < 0 && (errno != EEXIST || attempt == 8)) return cannot(errno);
    }
    under_way.listing_file = name_ + ".LST";
    under_way.report_file = name_ + ".RPT";
    under_way.unusual_file = name_ + ".ERR";
    (void)hold(write_fd_);
    if (std::rename((name_ + ".NEW").c_str(), under_way.listing_file.c_str()) != 0) {
      const int err = errno;
      (void)::unlink((name_ + ".NEW").c_str());
      return cannot(err);
    }
    read_fd_ = open_retrying(under_way.listing_file, O_RDONLY);
    if (read_fd_ < 0) {
      const int err = errno;
      (void)::unlink(under_way.listing_file.c_str());
      return cannot(err);
    }
    remove_abandoned_runs(base, name_);
    under_way.listing = this;
    under_way.ended = [this] { return ended_; };
    under_way.wait_for_end = [this] { return wait_for_end(); };
    under_way.keep_listing = [this] { keep_listing(); };
    under_way.report_in_place = [this] { end(true); };
    return "";
  }

  // Starts the command; "" or the stop text of a command that could not be started.
  std::string start(const std::string& command) {
    started_ms_ = now_ms();
    platform::CaptureWatch watch;
    watch.error_output = [this](std::string_view text) { message(text); };
    if (!command_.start(command, write_fd_, watch)) {
      if (platform::Screen::get().quitting()) return "";
      listing_kept_ = true;  // nothing was written: the output file stays as it was
      end(false);
      (void)::unlink(under_way.listing_file.c_str());
      return "Cannot Run the query's command (see " + log_name_ + "); the query was not run";
    }
    if (command_.ended()) on_end();
    write_behind_.start(under_way.report_file);
    return "";
  }

  long read(char* buf, std::size_t n) override {
    for (;;) {
      tick();
      if (!keeps()) return 0;  // nothing more is read for a run that keeps nothing
      const ssize_t got = ::read(read_fd_, buf, n);
      if (got > 0) {
        bytes_ += got;
        if (!ended_) lines_ += line_feeds(buf, size_t(got));  // after the end: counted by on_end
        wait_ms_ = 1;
        return static_cast<long>(got);
      }
      if (got < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (ended_) return 0;
      // All the command has written so far is read: wait for it a moment (woken by its messages).
      if (command_.step(wait_ms_)) on_end();
      else wait_ms_ = std::min(wait_ms_ * 2, 16);
    }
  }

  // After the build: the command ended (ended now if it still runs), the run's messages put into
  // place as <name>.LOG, and the run's listing onto the output file when no report went there
  // (else removed). A run ended by a termination signal keeps nothing.
  void end(bool report_moved) {
    if (put_away_) return;
    put_away_ = true;
    write_behind_.stop();
    if (!ended_) {
      command_.terminate();
      while (!command_.step(50)) {
      }
      on_end();
    }
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
    const std::string run_log = name_ + ".LOG";
    if (!keeps()) {
      (void)::unlink(run_log.c_str());  // the run keeps nothing
    } else if (logged_) {
      if (std::rename(run_log.c_str(), log_name_.c_str()) != 0) (void)::unlink(run_log.c_str());
    } else {
      (void)::unlink(log_name_.c_str());  // this run said nothing: no old messages stay
    }
    if (!report_moved && !listing_kept_ && keeps())
      listing_kept_ = std::rename(under_way.listing_file.c_str(), output_.c_str()) == 0;
    if (!listing_kept_) (void)::unlink(under_way.listing_file.c_str());
    // The listing's space (gone with its name, or now the output file's) is freed beside what
    // the program does next: the last descriptor of it is closed on a thread of its own.
    if (read_fd_ >= 0) ::close(read_fd_);
    read_fd_ = -1;
    platform::close_in_background(write_fd_);
    write_fd_ = -1;
  }

  RunUnderWay under_way;
  // Whether the user stopped the run.
  bool stopped() const { return stopped_; }

 private:
  // A run keeps what it made unless it was stopped or a termination signal ended it.
  bool keeps() const { return !stopped_ && platform::termination_signal() == 0; }

  // Keys typed while the command runs: Esc and Ctrl+C ask whether to stop the query; any other
  // is dropped, so that nothing typed meanwhile answers a window that comes later.
  void keys() {
    auto& s = platform::Screen::get();
    while (auto k = s.poll_typed_key()) {
      if (k->key != platform::Key::Esc && k->key != platform::Key::CtrlC) continue;
      if (ask_to_stop()) {
        stopped_ = true;
        command_.terminate();
      }
      return;
    }
  }

  // The command's messages: into the run's log as written, to the view line by line.
  void message(std::string_view text) {
    if (!logged_) {
      logged_ = true;
      log_fd_ = platform::create_new_file(name_ + ".LOG", O_WRONLY);
    }
    if (log_fd_ >= 0) write_all(log_fd_, text);
    partial_.append(text);
    for (size_t end; (end = partial_.find('\n')) != std::string::npos; partial_.erase(0, end + 1))
      if (view_.message) view_.message(std::string_view(partial_).substr(0, end));
  }

  // A few times a second: the command watched (its messages, a termination signal) and the
  // progress line.
  void tick() {
    const long long now = now_ms();
    if (now < next_tick_ || ended_) return;
    next_tick_ = now + 200;
    if (command_.step(0)) {
      on_end();
      return;
    }
    if (!stopped_) keys();
    if (view_.progress) view_.progress(bytes_, lines_, now - started_ms_);
  }

  void on_end() {
    if (ended_) return;
    ended_ = true;
    // What the command wrote last, before the final count (with a fast command, most of the
    // listing: read in large pieces).
    constexpr size_t kPiece = 256 * 1024;
    const std::unique_ptr<char[]> piece(new char[kPiece]);
    for (ssize_t got; (got = ::pread(read_fd_, piece.get(), kPiece, bytes_ + pending_)) > 0;) {
      pending_ += got;
      lines_ += line_feeds(piece.get(), size_t(got));
    }
    if (view_.progress) view_.progress(bytes_ + pending_, lines_, now_ms() - started_ms_);
    if (!partial_.empty() && view_.message) view_.message(partial_);
    partial_.clear();
    if (view_.finished) view_.finished();
  }

  bool wait_for_end() {
    while (!ended_) {
      tick();
      if (command_.step(50)) on_end();
    }
    return keeps();
  }

  void keep_listing() {
    // The report is given up: nothing of it is held while the stop box is up.
    write_behind_.stop();
    if (!wait_for_end()) return;
    listing_kept_ = std::rename(under_way.listing_file.c_str(), output_.c_str()) == 0;
  }

  const CommandView& view_;
  platform::CapturedCommand command_;
  WriteBehind write_behind_;
  std::string output_, log_name_, name_, partial_;
  int write_fd_ = -1, read_fd_ = -1, log_fd_ = -1;
  bool logged_ = false, ended_ = false, listing_kept_ = false, stopped_ = false, put_away_ = false;
  long long bytes_ = 0, lines_ = 0, pending_ = 0;
  long long started_ms_ = 0, next_tick_ = 0;
  int wait_ms_ = 1;
};

}  // namespace

RunUnderWay* run_under_way() { return g_run; }

bool ask_to_stop() {
  auto& s = platform::Screen::get();
  s.discard_input();  // only a key typed once the window shows answers it
  constexpr uint8_t kWindow = platform::attr(15, 4), kKeys = platform::attr(14, 4);
  scr::Window w(7, 40, kWindow, 9, 21);
  w.frame(scr::Window::Lines::Double, kWindow);
  w.text(3, 4, "Stop the query? Nothing of this run", kWindow);
  w.text(4, 4, "is kept.", kWindow);
  w.text(6, 4, "Enter: stop it       Esc: let it run", kKeys);
  const platform::Cursor cursor = s.cursor();
  s.hide_cursor();
  bool stop = false;
  for (;;) {
    const platform::KeyPress k = s.read_key();
    if (k.key == platform::Key::Enter || k.key == platform::Key::CtrlEnter) {
      stop = true;
      break;
    }
    if (k.key == platform::Key::Esc || k.key == platform::Key::CtrlEsc) break;
    s.beep();
  }
  if (cursor.visible) s.show_cursor(cursor.row, cursor.col);
  return stop;
}

std::string form_command_line() {
  const data::QueRecord& q = data::QUE();
  set_text(OUTPUT_FILE, report::output_file_name_of_buffer());
  // The four parameter lines at their full width: a word broken at the end of a line goes on
  // with the first character of the next.
  std::string joined;
  joined.append(q.QUERYLIN1, 60).append(q.QUERYLIN2, 60).append(q.QUERYLIN3, 60).append(q.QUERYLIN4, 60);
  const std::string command(trim_right(joined));
  set_text(COMMAND_LINE, command + " > " + std::string(trim_right(text_of(OUTPUT_FILE))));
  return command;
}

bool run_and_report(const std::string& command, const CommandView& view) {
  auto& s = platform::Screen::get();
  if (s.quitting()) return false;
  // The space of the last run's files is free again before this run writes its own.
  platform::wait_for_released_files();
  const std::string output(trim_right(text_of(OUTPUT_FILE)));
  QueryRun run(view);
  std::string failure =
      run.claim(output, report::query_base_name(std::string_view(data::QUE().QUERYFIL, 15)), report::log_file_name_of_buffer());
  if (failure.empty()) {
    platform::before_wait();
    s.show_cursor(platform::kRows, 1);
    failure = run.start(command);
  }
  if (!failure.empty()) {
    if (view.finished) view.finished();
    s.hide_cursor();
    scr::stop_box(failure);
    return false;
  }
  if (s.quitting()) return false;
  const int moved = reports_moved();
  g_run = &run.under_way;
  O_SETUPFIL();
  g_run = nullptr;
  run.end(reports_moved() != moved);
  s.hide_cursor();
  if (platform::termination_signal() != 0) s.request_quit();
  return reports_moved() != moved && !s.quitting();
}

}  // namespace talven
