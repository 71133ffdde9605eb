#include "support/read_lock.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

bool ReadLockHolder::available() { return std::system("command -v sqlite3 >/dev/null 2>&1") == 0; }

bool ReadLockHolder::file_read_locked(const std::string& file) {
  // SQLite's readers lock bytes of the range that starts two bytes after 1 GiB; asking for a
  // write lock on it shows another process's read lock (a process never sees its own).
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = 0x40000000 + 2;
  l.l_len = 510;
  const bool locked = ::fcntl(fd, F_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}

ReadLockHolder::ReadLockHolder(const std::string& file, const std::string& table, int longest_seconds) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // The shell reads the transaction's start, then whatever comes until this end is closed (or
  // the time is up): only then does its input end, and with it the transaction.
  const std::string script = "{ printf 'BEGIN;\\nSELECT count(*) FROM " + table + ";\\n'; timeout " +
                             std::to_string(longest_seconds) + " cat; } | sqlite3 '" + file + "' >/dev/null";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                             nullptr};
  const int rc = posix_spawnp(&pid_, "sh", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    pid_ = -1;
    return;
  }
  input_ = fds[1];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(holding_ = file_read_locked(file)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

ReadLockHolder::~ReadLockHolder() { release(); }

void ReadLockHolder::release() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  holding_ = false;
}

}  // namespace testing_support
