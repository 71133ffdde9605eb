/*
 * Turns SQLite results and errno values into the program's error codes, paces the retries on a
 * locked database, and moves a finished file to its final name. place_new_file returns failures as
 * negated codes from code_of_errno and syncs the directory after a move. When it returns 0 the
 * temporary file is still there, for the caller to keep or drop with remove_new_file.
 */
#include "platform/sqlite_link.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/keyed_error.hpp"
#include "platform/keyed_fault.hpp"
#include "platform/waits.hpp"

namespace platform::sqlite {

int code_of_errno(int e, int otherwise) {
  switch (e) {
    case EACCES:
    case EPERM:
    case EROFS: return kAccessDenied;
    case ENOSPC:
    case EDQUOT: return kDiskFull;
    case ENOENT: return kFileNotFound;
    default: return otherwise;
  }
}

int code_of(int rc, int sys) {
  // Asked first, so an injected fault decides the code whatever rc says, even SQLITE_OK.
  if (int injected = keyed_fault::detail::take_unreported(); injected >= 0) {
    switch (keyed_fault::Fault(injected)) {
      case keyed_fault::Fault::DiskFull: return kDiskFull;
      case keyed_fault::Fault::AccessDenied: return kAccessDenied;
      case keyed_fault::Fault::IoError: return kDiskError;
      case keyed_fault::Fault::Locked: return kSharingViolation;
    }
  }
  // The low byte is the primary result: SQLITE_IOERR_WRITE, 778, gives 10, SQLITE_IOERR.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return kNoError;
    case SQLITE_FULL: return kDiskFull;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return kAccessDenied;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return kSharingViolation;
    case SQLITE_NOMEM: return kInsufficientMemory;
    case SQLITE_CORRUPT:
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
    case SQLITE_ERROR: return kDataFileDamaged;
    case SQLITE_NOTADB: return kNotADataFile;
    // Needs the whole rc: with extended result codes off, a duplicate arrives as plain 19 and
    // counts as damage.
    case SQLITE_CONSTRAINT: return rc == SQLITE_CONSTRAINT_UNIQUE ? kDuplicateKey : kDataFileDamaged;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: return code_of_errno(sys, kDiskError);
    default: return kDiskError;
  }
}

int BusyWait::step(int count) {
  // SQLite counts from 0 again for each new lock it waits on, so the clock restarts here.
  if (count == 0) {
    since_ms_ = holds::now_ms();
    presented_ = false;
  }
  // Tested before the limit, so that a wait without limit ends on a signal too.
  if (termination_signal() != 0) return 0;
  const bool unlimited = wait_ && wait_->unlimited;
  const int64_t waited = holds::now_ms() - since_ms_;
  if (!unlimited && waited >= holds::busy_limit_ms()) return 0;
  if (waited >= 200) {
    if (wait_ && wait_->notice) {
      wait_->notice->show(true);
    } else if (!presented_) {
      presented_ = true;
      before_wait();
    }
  }
  // Short steps: the file lock goes to whoever asks first after it is freed, so a station that
  // slept long would lose it again and again while many stations write.
  std::this_thread::sleep_for(std::chrono::milliseconds(count < 10 ? 1 + count : 10));
  return 1;
}

void remove_new_file(std::string* temp) {
  // Without this an empty name would unlink a file called "-journal" in the current directory.
  if (temp->empty()) return;
  ::unlink(temp->c_str());
  ::unlink((*temp + "-journal").c_str());
  temp->clear();
}

void sync_directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

int place_new_file(const std::string& temp, const std::string& target, bool target_empty) {
  if (!target_empty) {
    // The kernel refuses an existing target in the same step as the move, so no other file can
    // slip in between a check and the rename.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return 0;
      if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -code_of_errno(errno, kDiskError);
      // A file system without the one-step move: a second name, then the new name dropped.
      if (::link(temp.c_str(), target.c_str()) != 0) return errno == EEXIST ? 0 : -code_of_errno(errno, kDiskError);
      ::unlink(temp.c_str());
    }
    sync_directory(target);
    return 1;
  }
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -code_of_errno(errno, kDiskError);
  ::flock(fd, LOCK_EX);
  struct stat held, now;
  // While this call waited for the lock, another maker may have renamed its file over target. The
  // lock is then on the old file: fd shows inode 10, the name shows 20, and the result is 0.
  const bool same = ::fstat(fd, &held) == 0 && ::stat(target.c_str(), &now) == 0 &&
                    held.st_dev == now.st_dev && held.st_ino == now.st_ino && now.st_size == 0;
  const int moved = same ? ::rename(temp.c_str(), target.c_str()) : 0;
  // Saved because close may change errno; the close also frees the lock, so it comes after the
  // rename.
  const int e = errno;
  ::close(fd);
  if (!same) return 0;
  if (moved != 0) return -code_of_errno(e, kDiskError);
  sync_directory(target);
  return 1;
}

}  // namespace platform::sqlite
