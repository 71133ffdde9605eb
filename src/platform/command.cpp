#include "platform/command.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/sendfile.h>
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


bool blank_or_control(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

std::string_view trim_command(std::string_view s) {
  while (!s.empty() && blank_or_control(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank_or_control(s.back())) s.remove_suffix(1);
  return s;
}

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

bool is_internal(std::string_view name) {
  std::string u = upper(name);
  return u == "COPY" || u == "ERASE";
}

// A file descriptor, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and reports the outcome (0, or -1 with errno set).
  int close_now() {
    int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

// Where an internal command writes its messages: the file of a "> F" / ">> F" redirection, else
// the caller's text (messages joined by "; "), else standard error. Messages to the terminal are
// written with the terminal handed back to its normal state for the moment.
class Messages {
 public:
  explicit Messages(std::string* caught = nullptr) : caught_(caught) {}
  bool redirect(const std::string& name, bool append) {
    Fd fd(append ? create_new_file(name, O_WRONLY | O_APPEND) : replace_file(name, O_WRONLY));
    if (!fd.ok() && append && errno == EEXIST) fd = Fd(::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd.ok()) return false;
    file_ = std::move(fd);
    return true;
  }
  void say(const std::string& text) {
    std::string line = text + "\n";
    if (file_.ok()) {
      write_all(file_.get(), line);
    } else if (caught_ != nullptr) {
      if (!caught_->empty()) *caught_ += "; ";
      *caught_ += text;
    } else {
      // On the terminal the text shows as the screen shows it: a control byte of a file name
      // is its code page glyph, never a control sequence.
      Screen::get().leave_for_child();
      write_all(STDERR_FILENO, cp437_to_utf8(text) + "\n");
      Screen::get().back_from_child();
    }
  }

 private:
  Fd file_;
  std::string* caught_;
};

std::string error_text(int err, const std::string& name) {
  switch (err) {
    case ENOENT:
      return "File not found - " + name;
    case ENOTDIR:
      return "Invalid path - " + name;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return "Access denied - " + name;
    case ENOSPC:
    case EDQUOT:
      return "Insufficient disk space";
    default:
      return std::string(std::strerror(err)) + " - " + name;
  }
}

// Copies from in's offset to out's offset: `limit` bytes at most (or up to the end of the
// input when limit < 0). Done in the kernel where it can be; returns 0 or an errno value.
int copy_data(int in, int out, off_t limit) {
  constexpr size_t kChunk = size_t{1} << 30;
  auto chunk = [&] { return limit < 0 ? kChunk : std::min(kChunk, static_cast<size_t>(limit)); };
  auto done = [&](ssize_t n) {
    if (limit >= 0) limit -= n;
  };
  bool try_range = true, try_sendfile = true;
  while (limit != 0) {
    if (try_range) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, chunk(), 0);
      if (n > 0) { done(n); continue; }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
        return errno;
      try_range = false;
    }
    if (try_sendfile) {
      ssize_t n = ::sendfile(out, in, nullptr, chunk());
      if (n > 0) { done(n); continue; }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
      try_sendfile = false;
    }
    // Last resort (the same file on both sides, or files the kernel cannot splice).
    std::vector<char> buf(size_t{1} << 20);
    while (limit != 0) {
      size_t want = std::min(buf.size(), chunk());
      ssize_t n = ::read(in, buf.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return 0;
      ssize_t put = 0;
      while (put < n) {
        ssize_t w = ::write(out, buf.data() + put, static_cast<size_t>(n - put));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        put += w;
      }
      done(n);
    }
  }
  return 0;
}

struct Source {
  std::string name;
  Fd fd;
  struct stat st {};
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_copy_switch(const std::string& arg) {
  std::string u = upper(arg);
  return u == "/A" || u == "/B" || u == "/V" || u == "/Y" || u == "/-Y";
}

int internal_copy(const std::vector<std::string>& args, Messages& msg) {
  // Group the names: "A+B", "A +B", "A+ B" and "A + B" are one group of sources.
  std::vector<std::vector<std::string>> groups;
  bool join_next = false;
  for (const std::string& arg : args) {
    if (is_copy_switch(arg)) continue;
    if (arg == "+") {
      join_next = true;
      continue;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t plus = arg.find('+', start);
      std::string part = arg.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
      if (!part.empty()) parts.push_back(part);
      if (plus == std::string::npos) break;
      start = plus + 1;
    }
    if (groups.empty() || !(join_next || arg.front() == '+')) groups.emplace_back();
    for (auto& p : parts) groups.back().push_back(std::move(p));
    join_next = arg.back() == '+';
  }
  std::erase_if(groups, [](const auto& g) { return g.empty(); });
  if (groups.empty()) {
    msg.say("Required parameter missing");
    return 1;
  }
  if (groups.size() > 2 || (groups.size() == 2 && groups[1].size() > 1)) {
    msg.say("Too many parameters - " + groups.back().back());
    return 1;
  }

  // Open every source before the destination is touched.
  std::vector<Source> sources;
  for (const std::string& name : groups[0]) {
    Source s;
    s.name = name;
    s.fd = Fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!s.fd.ok()) {
      msg.say(error_text(errno, name));
      return 1;
    }
    if (::fstat(s.fd.get(), &s.st) != 0) {
      msg.say(error_text(errno, name));
      return 1;
    }
    if (S_ISDIR(s.st.st_mode)) {
      msg.say("Access denied - " + name);
      return 1;
    }
    sources.push_back(std::move(s));
  }

  std::string dest = groups.size() == 2 ? groups[1][0] : (sources.size() > 1 ? sources[0].name : base_name(sources[0].name));
  struct stat dst {};
  bool dest_exists = ::stat(dest.c_str(), &dst) == 0;
  if (dest_exists && S_ISDIR(dst.st_mode)) {
    dest += "/" + base_name(sources[0].name);
    dest_exists = ::stat(dest.c_str(), &dst) == 0;
  }

  size_t first = 0;  // the first source to copy
  Fd out;
  if (dest_exists && same_file(dst, sources[0].st)) {
    if (sources.size() == 1) {
      msg.say("File cannot be copied onto itself");
      return 1;
    }
    // Join into the first source: append the others in place.
    out = Fd(::open(dest.c_str(), O_WRONLY | O_CLOEXEC));
    if (!out.ok() || ::lseek(out.get(), 0, SEEK_END) < 0) {
      msg.say(error_text(errno, dest));
      return 1;
    }
    first = 1;
  } else {
    if (dest_exists)
      for (const Source& s : sources)
        if (same_file(dst, s.st)) {
          msg.say("Content of destination lost before copy");
          return 1;
        }
    out = Fd(replace_file(dest, O_WRONLY));
    if (!out.ok()) {
      msg.say(error_text(errno, dest));
      return 1;
    }
  }
  for (size_t i = first; i < sources.size(); ++i) {
    const Source& s = sources[i];
    off_t limit = S_ISREG(s.st.st_mode) ? s.st.st_size : -1;
    if (int err = copy_data(s.fd.get(), out.get(), limit)) {
      msg.say(error_text(err, dest));
      return 1;
    }
  }
  if (out.close_now() != 0) {
    int err = errno;
    msg.say(error_text(err, dest));
    return 1;
  }
  return 0;
}

int internal_erase(const std::vector<std::string>& args, Messages& msg) {
  if (args.empty()) {
    msg.say("Required parameter missing");
    return 1;
  }
  int rc = 0;
  for (const std::string& name : args) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      msg.say("Access denied - " + name);
      rc = 1;
    } else if (::unlink(name.c_str()) != 0) {
      msg.say(error_text(errno, name));
      rc = 1;
    }
  }
  return rc;
}

int run_internal(const std::string& name, const std::vector<std::string>& args, Messages& msg) {
  return upper(name) == "COPY" ? internal_copy(args, msg) : internal_erase(args, msg);
}

// An internal command from a command text: its words, with "> F" / ">> F" taken as the
// redirection of its messages.
int run_internal_text(const std::vector<std::string>& words, std::string* caught) {
  Messages msg(caught);
  std::vector<std::string> args;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.front() != '>') {
      args.push_back(w);
      continue;
    }
    bool append = w.size() > 1 && w[1] == '>';
    std::string target = w.substr(append ? 2 : 1);
    if (target.empty() && i + 1 < words.size()) target = words[++i];
    if (target.empty()) {
      msg.say("Syntax error");
      return 1;
    }
    if (!msg.redirect(target, append)) {
      msg.say(error_text(errno, target));
      return 1;
    }
  }
  return run_internal(words[0], args, msg);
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
  if (name.find('/') != std::string::npos) return name;
  if (auto tool = tool_named(name)) return tools_dir() + "/" + *tool;
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (executable_file(candidate)) return candidate;
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}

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
  Screen::get().leave_for_child();
  int status = 0;
  int rc = -1;
  {
    IgnoreTerminalSignals ignore;
    pid_t pid = -1;
    int err = ::posix_spawn(&pid, file.c_str(), nullptr, attr.get(), cargv.data(), cenv.data());
    if (err != 0) {
      std::fprintf(stderr, "%s - %s\n", std::strerror(err), cp437_to_utf8(argv[0]).c_str());
    } else {
      for (;;) {
        pid_t w = ::waitpid(pid, &status, WUNTRACED);
        if (w < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (WIFSTOPPED(status)) {  // Ctrl+Z: the program is not suspended, it goes on
          ::kill(pid, SIGCONT);
          continue;
        }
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
      ssize_t n = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(bytes_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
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
  const bool plain = std::all_of(first.begin(), first.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '.';
  });
  if (plain) {
    if (auto tool = tool_named(first); tool && *tool != first) line = *tool + line.substr(first.size());
  }
  return "set -f; " + line;
}

}  // namespace

void set_tools_dir(std::string path) { g_tools_dir = std::move(path); }

CapturedCommand::CapturedCommand() = default;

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
  if (watch_.tick) count_ = std::make_unique<OutputCount>(out_fd);
  if (cmd.empty()) {
    finish(0);
    return true;
  }
  std::vector<std::string> words = split_words(cmd);
  if (is_internal(words[0])) {
    std::string message;
    const int rc = run_internal_text(words, &message);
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
  posix_spawnattr_getflags(a, &flags);
  posix_spawnattr_setflags(a, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  posix_spawnattr_setpgroup(a, 0);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, "/bin/sh", &actions, a, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  err_write.reset();
  if (err != 0) return not_started(err);
  pid_ = pid;
  err_fd_ = err_read.release();
  err_open_ = true;
  next_tick_ = now_ms();
  return true;
}

void CapturedCommand::finish(int rc) {
  ended_ = true;
  status_ = rc;
  if (count_) {
    count_->update();
    watch_.tick(count_->bytes(), count_->lines());
  }
}

void CapturedCommand::terminate() {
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
    const pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      int rc = -1;
      if (WIFEXITED(status)) rc = WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) rc = 128 + WTERMSIG(status);
      // What is still in the pipe (a process left in the background may keep it open: not
      // waited for).
      if (err_open_) {
        ::fcntl(err_fd_, F_SETFL, ::fcntl(err_fd_, F_GETFL) | O_NONBLOCK);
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
    if (w < 0 && errno != EINTR && errno != EAGAIN) {
      finish(-1);
      return true;
    }
    const long long left = start + timeout_ms - now;
    if (left <= 0) return false;
    // Woken by the command's messages, or after a while to look at it again.
    struct pollfd p {err_open_ ? err_fd_ : -1, POLLIN, 0};
    long long wait = std::min(left, 50LL);
    if (count_) wait = std::max(1LL, std::min(wait, next_tick_ - now));
    const int ready = ::poll(&p, 1, static_cast<int>(wait));
    if (ready > 0 && err_open_) {
      const ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n > 0 && watch_.error_output) watch_.error_output(std::string_view(buf, static_cast<size_t>(n)));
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
      exe.resize(static_cast<size_t>(n));
      size_t slash = exe.find_last_of('/');
      if (slash != std::string::npos) dir = slash == 0 ? "/" : exe.substr(0, slash);
    }
    // The build tree keeps the stand-ins in "tools" beside the program; an installed program
    // in <prefix>/bin finds them in <prefix>/libexec/talven.
    struct stat st {};
    const std::string installed = dir + "/" TALVEN_TOOLS_FROM_BIN;
    bool build_tree = ::stat((dir + "/tools").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    g_tools_dir = !build_tree && ::stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                      ? installed
                      : dir + "/tools";
  }
  return g_tools_dir;
}

int run_command(std::string_view text) { return run_command(text, nullptr); }

int run_command(std::string_view text, std::string* message) {
  if (message != nullptr) message->clear();
  if (Screen::get().quitting()) return -1;
  before_wait();
  std::string_view cmd = trim_command(text);
  if (cmd.empty()) return 0;
  std::vector<std::string> words = split_words(cmd);
  if (is_internal(words[0])) return run_internal_text(words, message);

  return spawn_and_wait("/bin/sh", {"sh", "-c", shell_line(cmd, words[0])}, child_environment(child_path()));
}

int run_program(const std::vector<std::string>& argv) { return run_program(argv, nullptr); }

int run_program(const std::vector<std::string>& argv, std::string* message) {
  if (message != nullptr) message->clear();
  if (Screen::get().quitting()) return -1;
  before_wait();
  if (argv.empty()) return -1;
  if (is_internal(argv[0])) {
    Messages msg(message);
    return run_internal(argv[0], {argv.begin() + 1, argv.end()}, msg);
  }
  std::string path = child_path();
  std::string file = resolve(argv[0], path);
  if (file.empty()) {
    Screen::get().leave_for_child();
    std::fprintf(stderr, "Bad command or file name - %s\n", cp437_to_utf8(argv[0]).c_str());
    Screen::get().back_from_child();
    return 127;
  }
  return spawn_and_wait(file, argv, child_environment(path));
}

}  // namespace platform
