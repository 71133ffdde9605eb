// BROWSE <file>: shows the file with the user's pager ($PAGER, else less, else more) and
// ends when the user leaves it.
//
// Reports are DOS text in code page 437: lines end in CR LF, pages end in a form feed line,
// and a ^Z may mark the end. The pager is given a private copy in which the CR of each CR LF
// and a closing ^Z are dropped and code page 437 characters are turned into UTF-8; form
// feeds are kept (less shows them as ^L). The copy lies in a private temporary directory
// under the file's own name, so the pager's prompt names the file, and is removed afterwards.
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
    std::string base = std::filesystem::path(name).filename().string();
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
  for (size_t i = 0; i < dos.size(); ++i) {
    char c = dos[i];
    if (c == '\r' && i + 1 < dos.size() && dos[i + 1] == '\n') continue;
    if (c == '\x1a' && i + 1 == dos.size()) break;
    if (static_cast<unsigned char>(c) < 0x80)
      text += c;  // ASCII and the control characters (line ends, form feeds) as they are
    else
      text += platform::cp437_to_utf8(std::string_view(&c, 1));
  }
  return text;
}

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
    std::cerr << "BROWSE: cannot start " << argv[0] << ": " << std::strerror(err) << "\n";
  } else {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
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
    std::cerr << "BROWSE: cannot show " << name << ": " << why << "\n";
    pause_if_interactive();
    return 1;
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TempCopy copy;
  if (!copy.make(name, readable(content))) {
    std::cerr << "BROWSE: cannot make a temporary copy of " << name << "\n";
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
