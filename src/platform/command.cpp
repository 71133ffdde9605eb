/*
 * Runs command texts and argument vectors as child processes, or as internal commands inside the
 * program, and gives back an exit status. A text is trimmed and split, and its first word decides
 * between run_internal_command and /bin/sh; run_program looks its file up itself and uses no
 * shell. Both of these hand over the terminal and block in spawn_and_wait, whereas CapturedCommand
 * leaves the screen alone and is driven by start() and then step() until that gives true. The two
 * ways share the spawn attributes, the child's environment and the tools directory, which is kept
 * in g_tools_dir once worked out.
 */
#include "platform/command.hpp"

#include "platform/internal_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/cp437.hpp"
#include "platform/screen.hpp"
#include "platform/settings.hpp"
#include "platform/system.hpp"
#include "platform/waits.hpp"

extern char** environ;

#ifndef TALVEN_TOOLS_FROM_BIN
#define TALVEN_TOOLS_FROM_BIN "../libexec/talven"
#endif

namespace platform {
namespace {

std::string g_tools_dir;

// The cast matters: where char is signed, a byte such as 0x84 would be negative, pass the <= 0x20
// test and be cut off as a blank.
bool blank_or_control(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

std::string_view trim_command(std::string_view s) {
  while (!s.empty() && blank_or_control(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank_or_control(s.back())) s.remove_suffix(1);
  return s;
}

// Cuts by the same test as trim_command, so a trimmed text that is not empty gives at least one
// word and callers may read words[0]. Quotes have no meaning here.
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank_or_control(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !blank_or_control(s[i])) ++i;
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}


// The SIGINT, SIGQUIT and SIGTSTP dispositions, set to "ignore" while a child runs.
class IgnoreTerminalSignals {
 public:
  IgnoreTerminalSignals() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &ign, &old_[i]);
  }
  ~IgnoreTerminalSignals() {
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
  }
  IgnoreTerminalSignals(const IgnoreTerminalSignals&) = delete;
  IgnoreTerminalSignals& operator=(const IgnoreTerminalSignals&) = delete;

 private:
  static constexpr int kSignals[3] = {SIGINT, SIGQUIT, SIGTSTP};
  struct sigaction old_[3] {};
};

// The spawn attributes: default dispositions for the three signals, nothing blocked.
class SpawnAttr {
 public:
  // An ignored signal stays ignored across exec, so without these defaults a child started under
  // IgnoreTerminalSignals would begin by ignoring Ctrl+C and Ctrl+Z. ok_ also guards the
  // destructor, which must not destroy attributes that were never initialised.
  SpawnAttr() {
    ok_ = posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    sigset_t def, none;
    sigemptyset(&def);
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGQUIT);
    sigaddset(&def, SIGTSTP);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &def);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

std::string child_path() {
  const char* old = ::getenv("PATH");
  std::string rest = old && *old ? old : "/usr/local/bin:/usr/bin:/bin";
  return tools_dir() + ":" + rest;
}

// The child's environment: the program's own, with PATH and SERVER_VOLUME_PREFIX replaced.
std::vector<std::string> child_environment(const std::string& path) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    // Dropping the inherited entries leaves one of each name; with two PATH entries, which one
    // counts would depend on the child.
    if (v.starts_with("PATH=") || v.starts_with("SERVER_VOLUME_PREFIX=")) continue;
    env.emplace_back(v);
  }
  env.push_back("PATH=" + path);
  env.push_back("SERVER_VOLUME_PREFIX=" + server_volume_prefix());
  return env;
}

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The name in the tools directory that matches `name` without regard to case, if any.
std::optional<std::string> tool_named(const std::string& name) {
  std::string dir = tools_dir();
  // An exact name wins and spares the directory scan. Otherwise the first executable match in
  // readdir order is taken, so among names differing only in letter case there is no fixed winner.
  if (executable_file(dir + "/" + name)) return name;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  std::string want = upper(name);
  while (dirent* e = ::readdir(d)) {
    if (upper(e->d_name) == want && executable_file(dir + "/" + e->d_name)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The file that runs for argv[0] under this PATH, or "" when there is none.
std::string resolve(const std::string& name, const std::string& path) {
  // A name with a slash is not checked here; if it cannot run, posix_spawn reports that in
  // spawn_and_wait.
  if (name.find('/') != std::string::npos) return name;
  if (auto tool = tool_named(name)) return tools_dir() + "/" + *tool;
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty PATH element means the current directory: "/bin::/usr/bin" is tried as /bin, then
    // ".", then /usr/bin.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (executable_file(candidate)) return candidate;
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged while
// it is used. The closing null ends the list for posix_spawn.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts the file with this argument vector and environment, waits for it to end.
int spawn_and_wait(const std::string& file, std::vector<std::string> argv, std::vector<std::string> env) {
  std::vector<char*> cargv = c_strings(argv);
  std::vector<char*> cenv = c_strings(env);
  SpawnAttr attr;
  if (!attr.ok()) return -1;
  // Nothing from here to back_from_child returns early, so the terminal is taken back after a
  // failed spawn too.
  Screen::get().leave_for_child();
  int status = 0;
  int rc = -1;
  {
    // Lives only for this block, so the program's own dispositions are back before the screen is
    // taken again.
    IgnoreTerminalSignals ignore;
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so err and not errno goes to strerror.
    int err = ::posix_spawn(&pid, file.c_str(), nullptr, attr.get(), cargv.data(), cenv.data());
    if (err != 0) {
      std::fprintf(stderr, "%s - %s\n", std::strerror(err), cp437_to_utf8(argv[0]).c_str());
    } else {
      for (;;) {
        pid_t w = ::waitpid(pid, &status, WUNTRACED);
        if (w < 0) {
          // A signal handled by the program can break the wait; giving up here would abandon a
          // child that still uses the terminal.
          if (errno == EINTR) continue;
          break;
        }
        if (WIFSTOPPED(status)) {  // Ctrl+Z: the program is not suspended, it goes on
          ::kill(pid, SIGCONT);
          continue;
        }
        // Exit status 3 gives 3, and an end by SIGKILL (9) gives 128 + 9 = 137.
        if (WIFEXITED(status)) rc = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) rc = 128 + WTERMSIG(status);
        break;
      }
    }
  }
  Screen::get().back_from_child();
  return rc;
}

}  // namespace

// Counts what the command has written into the output file since the last look.
class OutputCount {
 public:
  explicit OutputCount(int fd) : fd_(fd), buf_(size_t{1} << 16) {}
  void update() {
    for (;;) {
      // pread leaves the file offset alone. The child's standard output is a duplicate of this
      // descriptor and shares its offset, so a plain read would move the place where the command
      // writes next.
      ssize_t n = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(bytes_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // A last line without a line feed is not counted: "a\nb" gives 1.
      lines_ += std::count(buf_.data(), buf_.data() + n, '\n');
      bytes_ += n;
    }
  }
  long long bytes() const { return bytes_; }
  long long lines() const { return lines_; }

 private:
  int fd_;
  std::vector<char> buf_;
  long long bytes_ = 0, lines_ = 0;
};

namespace {

// The shell's text for a command line whose first word is first: wildcard expansion off, and a
// first word that names one of the stand-in tools in another letter case runs that tool, as
// names are found without regard to case by the DOS interpreter.
std::string shell_line(std::string_view cmd, const std::string& first) {
  std::string line(cmd);
  // A word holding quotes, slashes, $ or > is a path or shell syntax and is left for the shell to
  // read.
  const bool plain = std::all_of(first.begin(), first.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.';
  });
  if (plain) {
    // Relies on cmd starting with first, as trimmed text does. With a tool named BROWSE, "browse
    // X.QRY" becomes "BROWSE" plus the text from position 6, the arguments untouched.
    if (auto tool = tool_named(first); tool && *tool != first) line = *tool + line.substr(first.size());
  }
  return "set -f; " + line;
}

}  // namespace

void set_tools_dir(std::string path) { g_tools_dir = std::move(path); }

CapturedCommand::CapturedCommand() = default;

// terminate() must come before the loop: it sets the time from which step() counts towards
// SIGKILL. Looping until step() gives true also reaps the child.
CapturedCommand::~CapturedCommand() {
  if (pid_ > 0 && !ended_) {
    terminate();
    while (!step(50)) {
    }
  }
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool CapturedCommand::start(std::string_view text, int out_fd, const CaptureWatch& watch) {
  watch_ = watch;
  if (Screen::get().quitting()) return false;
  std::string_view cmd = trim_command(text);
  // Made only when there is a tick, so a set count_ tells finish() and step() that watch_.tick can
  // be called.
  if (watch_.tick) count_ = std::make_unique<OutputCount>(out_fd);
  if (cmd.empty()) {
    finish(0);
    return true;
  }
  std::vector<std::string> words = split_words(cmd);
  if (is_internal_command(words[0])) {
    std::string message;
    // Runs inside this process and has ended before start() returns; a later step() gives true at
    // once.
    const int rc = run_internal_command(words, &message);
    if (!message.empty() && watch_.error_output) watch_.error_output(message + "\n");
    finish(rc);
    return true;
  }
  std::vector<std::string> argv = {"sh", "-c", shell_line(cmd, words[0])};
  std::vector<std::string> env = child_environment(child_path());
  std::vector<char*> cargv = c_strings(argv);
  std::vector<char*> cenv = c_strings(env);

  // A command that cannot even be started says why, as one that fails to spawn does.
  auto not_started = [&](int err) {
    if (watch_.error_output) watch_.error_output(std::string(std::strerror(err)) + " - sh\n");
    return false;
  };
  int pipe_fds[2];
  // Close-on-exec keeps the pipe ends themselves out of the child. The copies that adddup2 puts on
  // 0, 1 and 2 do not carry the flag and stay open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return not_started(errno);
  Fd err_read(pipe_fds[0]), err_write(pipe_fds[1]);
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in.ok()) return not_started(errno);
  SpawnAttr attr;
  posix_spawn_file_actions_t actions;
  if (!attr.ok()) return not_started(ENOMEM);
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) return not_started(e);
  posix_spawn_file_actions_adddup2(&actions, null_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  posix_spawnattr_t* a = const_cast<posix_spawnattr_t*>(attr.get());
  short flags = 0;
  // Setting flags replaces the whole set, so the signal flags from SpawnAttr are read first and
  // kept.
  posix_spawnattr_getflags(a, &flags);
  posix_spawnattr_setflags(a, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  // Group 0 means a new group numbered as the child's pid, which is why kill(-pid_) reaches the
  // shell and the processes it started in that group.
  posix_spawnattr_setpgroup(a, 0);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, "/bin/sh", &actions, a, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process holds a write end, the read end cannot report end of file.
  err_write.reset();
  if (err != 0) return not_started(err);
  pid_ = pid;
  // Released so that it stays open after start(); step() or the destructor closes it.
  err_fd_ = err_read.release();
  err_open_ = true;
  // Due at once, so the first step() gives a tick.
  next_tick_ = now_ms();
  return true;
}

void CapturedCommand::finish(int rc) {
  ended_ = true;
  status_ = rc;
  // One last count takes in what was written since the latest periodic tick.
  if (count_) {
    count_->update();
    watch_.tick(count_->bytes(), count_->lines());
  }
}

void CapturedCommand::terminate() {
  // The first call fixes terminate_at_. step() may call again on each round, and that must not
  // push the SIGKILL back.
  if (pid_ <= 0 || terminate_at_ >= 0) return;
  ::kill(-pid_, SIGTERM);
  terminate_at_ = now_ms();
}

bool CapturedCommand::step(int timeout_ms) {
  if (ended_) return true;
  if (pid_ <= 0) {  // never started
    finish(-1);
    return true;
  }
  char buf[4096];
  const long long start = now_ms();
  for (;;) {
    const long long now = now_ms();
    if (count_ && now >= next_tick_) {
      count_->update();
      watch_.tick(count_->bytes(), count_->lines());
      next_tick_ = now + 200;
    }
    if (termination_signal() != 0) terminate();
    // The command's whole process group: SIGKILL a second after SIGTERM, for what is left.
    if (terminate_at_ >= 0 && !killed_ && now - terminate_at_ >= 1000) {
      ::kill(-pid_, SIGKILL);
      killed_ = true;
    }
    int status = 0;
    // This look comes before the time check below, so a timeout of 0 still notices a command that
    // has ended.
    const pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      int rc = -1;
      if (WIFEXITED(status)) rc = WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) rc = 128 + WTERMSIG(status);
      // What is still in the pipe (a process left in the background may keep it open: not
      // waited for).
      if (err_open_) {
        ::fcntl(err_fd_, F_SETFL, ::fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
        // In non-blocking mode read gives -1 once the pipe is empty, even while a background
        // process holds it open, and that ends the loop.
        for (ssize_t n; (n = ::read(err_fd_, buf, sizeof buf)) > 0;)
          if (watch_.error_output) watch_.error_output(std::string_view(buf, static_cast<size_t>(n)));
      }
      ::close(err_fd_);
      err_fd_ = -1;
      err_open_ = false;
      if (terminate_at_ >= 0 && !killed_) ::kill(-pid_, SIGKILL);  // what the SIGTERM left behind
      finish(rc);
      return true;
    }
    // The status cannot be had, so -1 stands for it; the pipe is left for the destructor to close.
    if (w < 0 && errno != EINTR && errno != EAGAIN) {
      finish(-1);
      return true;
    }
    const long long left = start + timeout_ms - now;
    if (left <= 0) return false;
    // Woken by the command's messages, or after a while to look at it again.
    struct pollfd p {err_open_ ? err_fd_ : -1, POLLIN, 0};
    // At most 50 ms, because the end of the command need not wake poll. With 400 ms left and a
    // tick due in 30 ms the wait is 30; the floor of 1 rules out a negative value, which poll
    // takes as no limit.
    long long wait = std::min(left, 50LL);
    if (count_) wait = std::max(1LL, std::min(wait, next_tick_ - now));
    const int ready = ::poll(&p, 1, static_cast<int>(wait));
    if (ready > 0 && err_open_) {
      const ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n > 0 && watch_.error_output) watch_.error_output(std::string_view(buf, static_cast<size_t>(n)));
      // At end of file poll would report the pipe as ready on every round; with -1 as its
      // descriptor it only sleeps.
      if (n == 0) err_open_ = false;
    }
  }
}

int run_captured(std::string_view text, int out_fd, const CaptureWatch& watch) {
  CapturedCommand command;
  if (!command.start(text, out_fd, watch)) return -1;
  while (!command.step(1000)) {
  }
  return command.status();
}

std::string tools_dir() {
  if (g_tools_dir.empty()) {
    std::string exe(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    std::string dir = ".";
    if (n > 0) {
      // readlink adds no terminating zero, so the string is cut to the length it gave.
      exe.resize(static_cast<size_t>(n));
      size_t slash = exe.find_last_of('/');
      // /opt/x/bin/prog gives /opt/x/bin, and a program directly under the root gives "/". When
      // the link cannot be read, "." stays.
      if (slash != std::string::npos) dir = slash == 0 ? "/" : exe.substr(0, slash);
    }
    // The build tree keeps the stand-ins in "tools" beside the program; an installed program
    // in <prefix>/bin finds them in <prefix>/libexec/talven.
    struct stat st {};
    const std::string installed = dir + "/" TALVEN_TOOLS_FROM_BIN;
    bool build_tree = ::stat((dir + "/tools").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // When neither directory exists the result is still dir/tools; tool_named then finds nothing
    // there and PATH decides.
    g_tools_dir = !build_tree && ::stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                      ? installed
                      : dir + "/tools";
  }
  return g_tools_dir;
}

int run_command(std::string_view text) { return run_command(text, nullptr); }

int run_command(std::string_view text, std::string* message) {
  // Emptied before the early returns, so the caller does not find the message of an earlier
  // command.
  if (message != nullptr) message->clear();
  if (Screen::get().quitting()) return -1;
  before_wait();
  std::string_view cmd = trim_command(text);
  if (cmd.empty()) return 0;
  std::vector<std::string> words = split_words(cmd);
  if (is_internal_command(words[0])) return run_internal_command(words, message);

  return spawn_and_wait("/bin/sh", {"sh", "-c", shell_line(cmd, words[0])}, child_environment(child_path()));
}

int run_program(const std::vector<std::string>& argv) { return run_program(argv, nullptr); }

int run_program(const std::vector<std::string>& argv, std::string* message) {
  if (message != nullptr) message->clear();
  if (Screen::get().quitting()) return -1;
  before_wait();
  if (argv.empty()) return -1;
  if (is_internal_command(argv[0])) return run_internal_program(argv, message);
  // One PATH value serves both the lookup and the child's environment, so the two agree on the
  // order of directories.
  std::string path = child_path();
  std::string file = resolve(argv[0], path);
  if (file.empty()) {
    Screen::get().leave_for_child();
    std::fprintf(stderr, "Bad command or file name - %s\n", cp437_to_utf8(argv[0]).c_str());
    Screen::get().back_from_child();
    // 127 is also what the shell gives for a command it cannot find, so run_program and
    // run_command agree.
    return 127;
  }
  return spawn_and_wait(file, argv, child_environment(path));
}

}  // namespace platform
