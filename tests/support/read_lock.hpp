// Another program keeping a data file locked, as a backup or a `sqlite3` shell does: the sqlite3
// shell, in a process of its own, with a read transaction open on the file.
#pragma once
#include <sys/types.h>

#include <string>

namespace testing_support {

class ReadLockHolder {
 public:
  // Starts the shell on file and opens a read transaction on table; returns once the shell holds
  // its lock (holding() tells whether it does). The shell lets go at release(), or by itself after
  // `longest_seconds`.
  ReadLockHolder(const std::string& file, const std::string& table, int longest_seconds);
  ~ReadLockHolder();  // release()
  ReadLockHolder(const ReadLockHolder&) = delete;
  ReadLockHolder& operator=(const ReadLockHolder&) = delete;

  // Whether the sqlite3 shell can be run here.
  static bool available();
  // Whether another process holds a read lock on the file now. Only while no connection of this
  // process is inside a transaction on the file: closing the descriptor it opens drops this
  // process's locks on the file.
  static bool file_read_locked(const std::string& file);

  bool holding() const { return holding_; }
  // Ends the transaction and waits for the shell to end.
  void release();

 private:
  pid_t pid_ = -1;
  int input_ = -1;  // the shell's standard input; closing it ends the shell
  bool holding_ = false;
};

}  // namespace testing_support
