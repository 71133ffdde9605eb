// BROWSE <file>: shows the file with the user's pager ($PAGER, else less, else more, else cat)
// and ends when the user leaves it.
//
// Reports are DOS text in code page 437: lines end in CR LF, pages end in a form feed line,
// and a ^Z may mark the end. The pager is given the text in UTF-8 showing every byte as the PC
// text screen shows it, so that nothing in the file reaches the terminal as a control
// sequence: the CR of each CR LF and a closing ^Z are dropped, a tab becomes blanks up to the
// next multiple of 8, the line end stays, and every other byte, the control bytes included,
// becomes its code page 437 glyph (ESC "←", BEL "•", a form feed "♀", so a page break shows
// as a line holding "♀").
//
// The text is made as the pager reads it, never as a copy of the whole file, so the first
// screen shows at once however big the report is:
//   - less is given the file's own name (so its prompt names the file) with an input
//     preprocessor of its own (LESSOPEN), this program again as "BROWSE --glyphs FD", which
//     reads the file already opened on descriptor FD and writes the text into less's pipe.
//     The option -+L is added, so that LESS=-L cannot make less show the file's raw bytes,
//     and less's quoting of file names is its own (LESSMETACHARS and LESSMETAESCAPE unset),
//     so that it can always quote the name into the preprocessor's command; where less runs
//     in its secure mode (LESSSECURE), which allows no preprocessor, less reads the text on
//     its standard input like any other pager.
//   - any other pager reads the text on its standard input, from a child of BROWSE.
// $PAGER may carry options: the shell splits it. Before the pager starts, a terminal is
// cleared in its normal colours, so the pager has the whole screen to itself.
//
// When BROWSE gets SIGHUP (the terminal closed) or SIGTERM, the signal is passed on to the
// pager (and SIGKILL after 2 s), the text's writer is stopped, and BROWSE ends by that
// signal. Ctrl+C is the pager's: neither BROWSE nor the text's writer ends on it, so less can
// stop a long search or its way to the end and carry on reading afterwards.
//
// NDIR.HLP named without a directory and missing from the current directory is the
// installation's copy (beside BROWSE, or in the installation's shared files).
//
// A file that cannot be read: a message on standard error, a "Press Enter" pause when
// standard input is a terminal, exit status 1. Wrong use: usage on standard error, exit 2.
// Otherwise the pager's exit status.
#include <fcntl.h>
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
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/installed_file.hpp"
#include "platform/cp437.hpp"
#include "platform/system.hpp"
// (last: its capability names are macros)
#include <term.h>

extern char** environ;

namespace {

using platform::write_all;

// ---- the text shown ----

// Turns the file's bytes into the text shown, piece by piece: a CR and a ^Z are held back
// until the next byte (or the end) says what they are.
class Glyphs {
 public:
  Glyphs() {
    for (int b = 0; b < 256; ++b) glyph_[b] = platform::cp437_to_utf8(std::string(1, char(b)));
  }
  void feed(const char* p, size_t n, std::string& out) {
    for (size_t i = 0; i < n;) {
      // A run of printable ASCII (most of a report) goes as it is.
      size_t run = i;
      if (!held_cr_ && !held_eof_)
        while (run < n && static_cast<unsigned char>(p[run]) >= 0x20 && static_cast<unsigned char>(p[run]) < 0x7F) ++run;
      if (run > i) {
        out.append(p + i, run - i);
        column_ += long(run - i);
        i = run;
      } else {
        byte(static_cast<unsigned char>(p[i++]), out);
      }
    }
  }
  // The end of the file: a CR held back is a lone CR, a ^Z held back the closing mark.
  void finish(std::string& out) {
    if (held_cr_) put(glyph_['\r'], out);
    held_cr_ = held_eof_ = false;
  }

 private:
  void byte(unsigned char c, std::string& out) {
    if (held_cr_) {
      held_cr_ = false;
      if (c != '\n') put(glyph_['\r'], out);
    }
    if (held_eof_) {
      held_eof_ = false;
      put(glyph_[0x1A], out);
    }
    if (c == '\r') {
      held_cr_ = true;
    } else if (c == 0x1A) {
      held_eof_ = true;
    } else if (c == '\n') {
      out += '\n';
      column_ = 0;
    } else if (c == '\t') {
      do {
        out += ' ';
      } while (++column_ % 8 != 0);
    } else {
      put(glyph_[c], out);
    }
  }
  void put(const std::string& g, std::string& out) {
    out += g;
    ++column_;
  }

  std::string glyph_[256];
  long column_ = 0;
  bool held_cr_ = false, held_eof_ = false;
};


// Writes the text of the file open on `in` (read from its start, whatever its offset; a pipe
// as it comes) to `out`. A reader that goes away ends it quietly. A read error is written into the text, so
// the user sees it where the rest would have been. 0 when the whole text was written.
int write_glyphs(int in, int out) {
  Glyphs glyphs;
  std::vector<char> buf(256 * 1024);
  std::string text;
  text.reserve(buf.size() * 3 + 16);
  off_t at = 0;
  bool seekable = true;  // a pipe or a terminal is read as it comes
  for (;;) {
    ssize_t n = seekable ? pread(in, buf.data(), buf.size(), at) : read(in, buf.data(), buf.size());
    if (n < 0 && errno == ESPIPE && seekable && at == 0) {
      seekable = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    text.clear();
    if (n < 0) {
      glyphs.finish(text);
      text += std::string("\nBROWSE: cannot read on: ") + std::strerror(errno) + "\n";
      write_all(out, text);
      return 1;
    }
    if (n == 0) {
      glyphs.finish(text);
      return write_all(out, text) ? 0 : 1;
    }
    at += n;
    glyphs.feed(buf.data(), size_t(n), text);
    if (!write_all(out, text)) return 1;
  }
}

// ---- signals ----

// SIGHUP or SIGTERM received, 0 when none.
volatile sig_atomic_t g_ending_signal = 0;

void on_ending_signal(int sig) { g_ending_signal = sig; }

// Catches SIGHUP and SIGTERM (no restart, so a wait returns) and ignores SIGINT and SIGQUIT
// (the pager's keys) for as long as it lives.
class EndingSignals {
 public:
  EndingSignals() {
    struct sigaction sa {};
    sa.sa_handler = on_ending_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, &old_hup_);
    sigaction(SIGTERM, &sa, &old_term_);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &old_int_);
    sigaction(SIGQUIT, &ign, &old_quit_);
  }
  ~EndingSignals() {
    sigaction(SIGHUP, &old_hup_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGQUIT, &old_quit_, nullptr);
  }
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

 private:
  struct sigaction old_hup_ {}, old_term_ {}, old_int_ {}, old_quit_ {};
};

// ---- the pager ----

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

// The pager's first word names less ("less", "/usr/bin/less", "less -R").
bool names_less(const std::string& command) {
  const size_t start = command.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  const std::string word = command.substr(start, command.find_first_of(" \t", start) - start);
  const size_t slash = word.rfind('/');
  return word.substr(slash == std::string::npos ? 0 : slash + 1) == "less";
}

std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string own_program() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, size_t(n)) : "";
}

// A terminal on standard output is cleared in its normal colours (its own clear sequence).
void clear_terminal() {
  if (!isatty(STDOUT_FILENO)) return;
  int err = 0;
  if (setupterm(nullptr, STDOUT_FILENO, &err) != 0) return;  // 0: OK
  std::string seq;
  for (const char* cap : {"sgr0", "clear"}) {
    const char* s = tigetstr(const_cast<char*>(cap));
    if (s && s != reinterpret_cast<char*>(-1)) seq += s;
  }
  write_all(STDOUT_FILENO, seq);
  del_curterm(cur_term);
}

// The child that writes the text into a pipe for the pager's standard input; it stops when
// the pager goes away.
class GlyphWriter {
 public:
  // The pipe's read end for the pager, or -1 when it cannot be made.
  int start(int file) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_ = fork();
    if (pid_ < 0) {
      close(fds[0]);
      close(fds[1]);
      return -1;
    }
    if (pid_ == 0) {
      close(fds[0]);
      signal(SIGHUP, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      signal(SIGPIPE, SIG_DFL);
      _exit(write_glyphs(file, fds[1]));
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    return read_ = fds[0];
  }
  // The pager has its copy of the read end.
  void handed_over() {
    if (read_ >= 0) close(read_);
    read_ = -1;
  }
  ~GlyphWriter() {
    handed_over();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

 private:
  pid_t pid_ = -1;
  int read_ = -1;
};

// Runs the pager (argv; `search`: through PATH) with `input` as its standard input (-1: its
// own), and waits for it. On SIGHUP or SIGTERM the pager gets the signal too, and SIGKILL if
// it has not ended within 2 seconds. Its exit status (128 + signal when killed; 1 when it
// cannot start).
int run_and_wait(std::vector<std::string> argv, bool search, int input) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&def, s);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input >= 0) posix_spawn_file_actions_adddup2(&fa, input, STDIN_FILENO);
  pid_t pid;
  int err = search ? posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), environ)
                   : posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    std::cerr << "BROWSE: cannot start " << platform::cp437_to_utf8(argv[0]) << ": " << std::strerror(err) << "\n";
    return 1;
  }
  // The wait looks at the pager and the signals ten times a second (a signal cuts the nap short).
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
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int browse(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--glyphs") {
    // less's preprocessor: the text of the file open on the descriptor given.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    return write_glyphs(atoi(argv[2]), STDOUT_FILENO);
  }
  if (argc != 2) {
    std::cerr << "Usage: BROWSE <file>\n";
    return 2;
  }
  const std::string given = argv[1];
  std::string name = given;
  struct stat st {};
  if (strcasecmp(name.c_str(), "NDIR.HLP") == 0 && stat(name.c_str(), &st) != 0 && errno == ENOENT) {
    std::string installed = tools::installed_file("NDIR.HLP");
    if (!installed.empty()) name = installed;
  }
  std::string why;
  int file = -1;
  if (stat(name.c_str(), &st) != 0) {
    why = errno == ENOENT ? "file not found" : std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    why = "it is a directory";
  } else if ((file = open(name.c_str(), O_RDONLY)) < 0) {  // inherited by less's preprocessor
    why = std::strerror(errno);
  }
  if (!why.empty()) {
    std::cerr << "BROWSE: cannot show " << platform::cp437_to_utf8(name) << ": " << why << "\n";
    pause_if_interactive();
    return 1;
  }
  EndingSignals ending;
  const char* pager_env = getenv("PAGER");
  const std::string pager = pager_env ? pager_env : "";
  const char* secure = getenv("LESSSECURE");
  const bool lessopen_works = !(secure && *secure);
  clear_terminal();
  const bool custom = !pager.empty();
  const bool less = custom ? names_less(pager) : on_path("less");
  const std::string self = own_program();
  if (less && lessopen_works && !self.empty()) {
    // The name as given (its code page 437 characters as the screen shows them): less never
    // opens it, its preprocessor reads the file open on `file`.
    std::string shown = platform::cp437_to_utf8(given);
    setenv("LESSOPEN", ("||exec " + shell_quoted(self) + " --glyphs " + std::to_string(file) + " %s").c_str(), 1);
    unsetenv("LESSCLOSE");
    // less's own quoting of the name in that command line: with settings of these that leave
    // it no way to quote a name, less would skip its preprocessor and show the raw file.
    unsetenv("LESSMETACHARS");
    unsetenv("LESSMETAESCAPE");
    if (custom) return run_and_wait({"/bin/sh", "-c", pager + " -+L -- \"$1\"", "sh", shown}, false, -1);
    return run_and_wait({"less", "-+L", "--", shown}, true, -1);
  }
  GlyphWriter writer;
  const int input = writer.start(file);
  close(file);
  if (input < 0) {
    std::cerr << "BROWSE: cannot show " << platform::cp437_to_utf8(name) << ": " << std::strerror(errno) << "\n";
    pause_if_interactive();
    return 1;
  }
  std::vector<std::string> command = custom ? std::vector<std::string>{"/bin/sh", "-c", pager}
                                     : less  ? std::vector<std::string>{"less"}
                                     : on_path("more") ? std::vector<std::string>{"more"}
                                                       : std::vector<std::string>{"cat"};
  const int rc = run_and_wait(command, !custom, input);
  writer.handed_over();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = browse(argc, argv);  // the pager and the text's writer have ended when it returns
  if (const int sig = g_ending_signal) {
    signal(sig, SIG_DFL);
    raise(sig);
  }
  return rc;
}
