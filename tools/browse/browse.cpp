// BROWSE <file>: shows the file with the user's pager ($PAGER, else less, else more) and
// ends when the user leaves it.
//
// Reports are DOS text in code page 437: lines end in CR LF, pages end in a form feed line,
// and a ^Z may mark the end. The pager is given a private copy in UTF-8 that shows every
// byte as the PC text screen shows it, so that nothing in the file reaches the terminal as
// a control sequence: the CR of each CR LF and a closing ^Z are dropped, a tab becomes
// blanks up to the next multiple of 8, the line end stays, and every other byte, the
// control bytes included, becomes its code page 437 glyph (ESC "←", BEL "•", a form feed
// "♀", so a page break shows as a line holding "♀"). The copy lies in a private temporary
// directory under the file's own name, so the pager's prompt names the file, and is
// removed when the pager ends, when it cannot start, and when BROWSE gets SIGHUP (the
// terminal closed) or SIGTERM: the signal is passed on to the pager, the copy removed, and
// BROWSE ends by that signal.
//
// NDIR.HLP named without a directory and missing from the current directory is the
// installation's copy (beside BROWSE, or in the installation's shared files).
//
// A file that cannot be read: a message on standard error, a "Press Enter" pause when
// standard input is a terminal, exit status 1. Wrong use: usage on standard error, exit 2.
// Otherwise the pager's exit status.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/installed_file.hpp"
#include "platform/cp437.hpp"

extern char** environ;

namespace {

// A private temporary directory and the copy in it, removed when done.
class TempCopy {
 public:
  ~TempCopy() {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  bool make(const std::string& name, const std::string& content) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/browse.XXXXXX";
    if (!mkdtemp(pattern.data())) return false;
    dir_ = pattern;
    // under the file's name as the screen shows it: the pager may print it in its prompt
    std::string base = platform::cp437_to_utf8(std::filesystem::path(name).filename().string());
    if (base.empty()) base = "file";
    path_ = dir_ + "/" + base;
    std::ofstream out(path_, std::ios::binary);
    out << content;
    return static_cast<bool>(out.flush());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

std::string readable(const std::string& dos) {
  std::string text;
  text.reserve(dos.size());
  int column = 0;
  for (size_t i = 0; i < dos.size(); ++i) {
    const char c = dos[i];
    if (c == '\r' && i + 1 < dos.size() && dos[i + 1] == '\n') continue;
    if (c == '\x1a' && i + 1 == dos.size()) break;
    if (c == '\n') {
      text += c;
      column = 0;
    } else if (c == '\t') {
      do {
        text += ' ';
      } while (++column % 8 != 0);
    } else {
      text += platform::cp437_to_utf8(std::string_view(&c, 1));
      ++column;
    }
  }
  return text;
}

// SIGHUP or SIGTERM received, 0 when none.
volatile sig_atomic_t g_ending_signal = 0;

void on_ending_signal(int sig) { g_ending_signal = sig; }

// Catches SIGHUP and SIGTERM (no restart, so a wait returns) for as long as it lives.
class EndingSignals {
 public:
  EndingSignals() {
    struct sigaction sa {};
    sa.sa_handler = on_ending_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, &old_hup_);
    sigaction(SIGTERM, &sa, &old_term_);
  }
  ~EndingSignals() {
    sigaction(SIGHUP, &old_hup_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

 private:
  struct sigaction old_hup_ {}, old_term_ {};
};

void pause_if_interactive() {
  if (!isatty(STDIN_FILENO)) return;
  std::cerr << "Press Enter to continue" << std::flush;
  std::string line;
  std::getline(std::cin, line);
}

bool on_path(const std::string& prog) {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (access(((dir.empty() ? "." : dir) + "/" + prog).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

int run_and_wait(std::vector<std::string> argv, bool search) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGQUIT);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  // The pager handles Ctrl+C itself; BROWSE stays to remove its copy.
  struct sigaction ign {}, old_int {}, old_quit {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);
  sigaction(SIGQUIT, &ign, &old_quit);
  pid_t pid;
  int err = search ? posix_spawnp(&pid, cargv[0], nullptr, &attr, cargv.data(), environ)
                   : posix_spawn(&pid, cargv[0], nullptr, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  int rc = 1;
  if (err != 0) {
    std::cerr << "BROWSE: cannot start " << platform::cp437_to_utf8(argv[0]) << ": " << std::strerror(err) << "\n";
  } else {
    // On SIGHUP or SIGTERM the pager gets the signal too, and SIGKILL if it has not ended
    // within 2 seconds. The wait looks at both ten times a second (a signal cuts the nap short).
    int status = 0, passed_on = 0, waited_ms = 0;
    for (;;) {
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) break;
      if (const int sig = g_ending_signal; sig != 0 && passed_on == 0) {
        kill(pid, sig);
        passed_on = sig;
      } else if (passed_on != 0 && (waited_ms += 100) >= 2000) {
        kill(pid, SIGKILL);
      }
      usleep(100000);
    }
    rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  return rc;
}

int browse(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "Usage: BROWSE <file>\n";
    return 2;
  }
  std::string name = argv[1];
  struct stat st {};
  if (strcasecmp(name.c_str(), "NDIR.HLP") == 0 && stat(name.c_str(), &st) != 0 && errno == ENOENT) {
    std::string installed = tools::installed_file("NDIR.HLP");
    if (!installed.empty()) name = installed;
  }
  std::ifstream in;
  std::string why;
  if (stat(name.c_str(), &st) != 0) {
    why = errno == ENOENT ? "file not found" : std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    why = "it is a directory";
  } else {
    in.open(name, std::ios::binary);
    if (!in) why = std::strerror(errno);
  }
  if (!why.empty()) {
    std::cerr << "BROWSE: cannot show " << platform::cp437_to_utf8(name) << ": " << why << "\n";
    pause_if_interactive();
    return 1;
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EndingSignals ending;
  TempCopy copy;
  if (!copy.make(name, readable(content))) {
    std::cerr << "BROWSE: cannot make a temporary copy of " << platform::cp437_to_utf8(name) << "\n";
    pause_if_interactive();
    return 1;
  }
  const char* pager = getenv("PAGER");
  if (pager && *pager)  // $PAGER may carry options: let the shell split it, the file stays one word
    return run_and_wait({"/bin/sh", "-c", std::string(pager) + " \"$1\"", "sh", copy.path()}, false);
  if (on_path("less")) return run_and_wait({"less", copy.path()}, true);
  if (on_path("more")) return run_and_wait({"more", copy.path()}, true);
  return run_and_wait({"cat", copy.path()}, true);
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = browse(argc, argv);  // the copy is gone when it returns
  if (const int sig = g_ending_signal) {
    signal(sig, SIG_DFL);
    raise(sig);
  }
  return rc;
}
