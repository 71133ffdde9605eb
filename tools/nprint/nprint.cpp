// NPRINT <file> Q=<queue>: queues the file on the CUPS print queue of that name with the
// standard client, "lp -d <queue> -o document-format=text/plain <file>", so that the CUPS
// text filter prints it and its form feeds start new pages. The queue name reaches lp as one
// plain argument. The option Q= is matched without regard to case.
//
// Success: "Queued <file> on <queue> as job <id>" on standard output, exit status 0.
// Failure, on standard error with exit status 1: the file is missing or unreadable, the
// queue is unknown, no print service answers (the scheduler is asked with "lpstat -r"), lp
// is not installed, or lp refused the job (its message is shown). When standard input is a
// terminal, a failure waits for Enter, so the user reads it before the program's screen
// comes back. Wrong use: usage, exit 2.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
  bool started = false;
  int status = -1;
  std::string out, err;
};

class Pipe {
 public:
  Pipe() {
    if (pipe2(fd_, O_CLOEXEC) != 0) fd_[0] = fd_[1] = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fd_[0] >= 0; }
  int read_end() const { return fd_[0]; }
  int write_end() const { return fd_[1]; }
  void close_read() {
    if (fd_[0] >= 0) close(fd_[0]);
    fd_[0] = -1;
  }
  void close_write() {
    if (fd_[1] >= 0) close(fd_[1]);
    fd_[1] = -1;
  }

 private:
  int fd_[2];
};

// Runs a program found on PATH with this argument vector, its standard output and error
// captured, and waits for it.
Outcome capture(std::vector<std::string> argv) {
  Outcome o;
  Pipe out, err;
  if (!out.ok() || !err.ok()) return o;
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out.write_end(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err.write_end(), STDERR_FILENO);
  pid_t pid;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return o;
  o.started = true;
  out.close_write();
  err.close_write();
  pollfd fds[2] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}};
  std::string* into[2] = {&o.out, &o.err};
  int open_ends = 2;
  while (open_ends > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_ends;
      } else {
        into[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

int usage() {
  std::cerr << "Usage: NPRINT <file> Q=<queue>\n";
  return 2;
}

int print(int argc, char** argv) {
  std::string file, queue;
  bool have_file = false, have_queue = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() >= 2 && (a[0] == 'Q' || a[0] == 'q') && a[1] == '=') {
      if (have_queue) return usage();
      queue = a.substr(2);
      have_queue = true;
    } else if (!have_file) {
      file = a;
      have_file = true;
    } else {
      return usage();
    }
  }
  if (!have_file || !have_queue) return usage();
  if (queue.empty()) {
    std::cerr << "NPRINT: no print queue given (Q=<queue>)\n";
    return 1;
  }
  struct stat st {};
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::cerr << "NPRINT: cannot print " << file << ": file not found\n";
    return 1;
  }
  if (access(file.c_str(), R_OK) != 0) {
    std::cerr << "NPRINT: cannot print " << file << ": " << std::strerror(errno) << "\n";
    return 1;
  }

  Outcome lp = capture({"lp", "-d", queue, "-o", "document-format=text/plain", "--", file});
  if (!lp.started) {
    std::cerr << "NPRINT: the print client lp is not installed (Debian package cups-client)\n";
    return 1;
  }
  const std::string marker = "request id is ";
  size_t at = lp.out.find(marker);
  if (lp.status == 0 && at != std::string::npos) {
    size_t start = at + marker.size();
    size_t end = lp.out.find_first_of(" \n", start);
    std::string job = lp.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::cout << "Queued " << file << " on " << queue << " as job " << job << "\n";
    return 0;
  }
  std::string said = trimmed(lp.err.empty() ? lp.out : lp.err);
  Outcome sched = capture({"lpstat", "-r"});
  if (sched.started && sched.out.find("not running") != std::string::npos) {
    std::cerr << "NPRINT: no print service answers; " << file << " was not printed\n";
    return 1;
  }
  if (said.find("does not exist") != std::string::npos || said.find("not found") != std::string::npos) {
    std::cerr << "NPRINT: print queue " << queue << " is unknown; " << file << " was not printed\n";
    return 1;
  }
  std::cerr << "NPRINT: " << file << " was not printed on " << queue << ": "
            << (said.empty() ? "lp gave no job id" : said) << "\n";
  return 1;
}

void pause_if_interactive() {
  if (!isatty(STDIN_FILENO)) return;
  std::cerr << "Press Enter to continue" << std::flush;
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = print(argc, argv);
  if (rc == 1) pause_if_interactive();
  return rc;
}
