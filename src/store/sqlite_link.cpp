#include "store/sqlite_link.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <thread>

#include "platform/keyed_fault.hpp"
#include "platform/system.hpp"
#include "platform/waits.hpp"
#include "store/keyed_error.hpp"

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

int injected_code() {
  const int injected = keyed_fault::detail::take_unreported();
  if (injected < 0) return -1;
  // (In the program's build no fault is ever injected and this is never reached.)
  const auto fault = keyed_fault::Fault(injected);
  if (fault == keyed_fault::Fault::DiskFull) return kDiskFull;
  if (fault == keyed_fault::Fault::AccessDenied) return kAccessDenied;
  if (fault == keyed_fault::Fault::Locked) return kSharingViolation;
  return kDiskError;  // IoError
}

int code_of(int rc, int sys) {
  if (int injected = injected_code(); injected >= 0) return injected;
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
    case SQLITE_CONSTRAINT: return rc == SQLITE_CONSTRAINT_UNIQUE ? kDuplicateKey : kDataFileDamaged;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: return code_of_errno(sys, kDiskError);
    default: return kDiskError;
  }
}

int BusyWait::step(int count) {
  if (count == 0) {
    since_ms_ = holds::now_ms();
    presented_ = false;
  }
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
  std::this_thread::sleep_for(std::chrono::microseconds(count < 20 ? 100 * (1 + count / 2) : 10000));
  return 1;
}

bool file_change_counter(sqlite3* db, uint32_t* counter, bool* rollback_journal) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods)
    return false;
  unsigned char h[28] = {};
  const int rc = file->pMethods->xRead(file, h, int(sizeof h), 0);
  // A file still empty (being made) reads as zeros.
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return false;
  *counter = uint32_t(h[24]) << 24 | uint32_t(h[25]) << 16 | uint32_t(h[26]) << 8 | uint32_t(h[27]);
  *rollback_journal = rc == SQLITE_IOERR_SHORT_READ || (h[18] == 1 && h[19] == 1);
  return true;
}

void clear_unwritable_journal(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return;
  const std::string journal = std::string(file) + "-journal";
  struct stat st{};
  if (::lstat(journal.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return;
  if (::access(journal.c_str(), R_OK | W_OK) == 0 || errno != EACCES) return;
  ::unlink(journal.c_str());
}

// ---- The writers' line ----
//
// The lock file holds the next ticket (8 bytes at its start, written under a lock on them, the
// door). A writer with ticket t holds a lock on the byte kTickets + t for as long as it is in
// line and at work, and its turn has come when no byte before it (an earlier ticket) is locked.
// A writer that leaves the line also moves on a word of the file mapped by every station (at
// kWake) and wakes those that sleep on it, so the next one starts at once; the sleeps are short
// anyway (a station that ended wakes no one, and its locks are gone).

namespace {

constexpr off_t kTickets = off_t(1) << 20;
constexpr size_t kMapped = 4096;  // the part of the lock file mapped
constexpr size_t kWake = 64;      // where the wake word lies in it

std::atomic_ref<uint32_t> wake_word(void* map) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(static_cast<char*>(map) + kWake));
}

// Sleeps until the word is no longer seen, or for at most us microseconds.
void sleep_on(void* map, uint32_t seen, long us) {
  if (!map) {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    return;
  }
  struct timespec limit{us / 1000000, (us % 1000000) * 1000};
  ::syscall(SYS_futex, static_cast<char*>(map) + kWake, FUTEX_WAIT, seen, &limit, nullptr, 0);
}

bool lock_range(int fd, short type, off_t start, off_t len, bool wait) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether any earlier ticket than t is still in line.
int earlier_in_line(int fd, int64_t t) {
  if (t == 0) return 0;
  struct flock fl{};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kTickets;
  fl.l_len = off_t(t);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

}  // namespace

std::string queue_file(const std::string& data_file) {
  const size_t slash = data_file.rfind('/');
  const size_t dot = data_file.rfind('.');
  const std::string base =
      dot == std::string::npos || (slash != std::string::npos && dot < slash) ? data_file : data_file.substr(0, dot);
  return base + ".LCK";
}

WriteQueue::~WriteQueue() {
  leave();
  if (map_) ::munmap(map_, kMapped);
  if (fd_ >= 0) ::close(fd_);
}

int WriteQueue::enter(const holds::LockWait* wait) {
  if (ticket_ >= 0) return kNoError;
  // (Made with the group's access, as the data file; one that cannot be written: no line.)
  for (int attempt = 0; fd_ < 0 && attempt < 3; ++attempt) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT) fd_ = create_new_file(path_, O_RDWR);
    if (fd_ < 0 && errno != EEXIST && errno != ENOENT) break;
  }
  if (fd_ < 0) return kNoError;
  if (!map_) {
    struct stat st{};
    if (::fstat(fd_, &st) == 0 && (st.st_size >= off_t(kMapped) || ::ftruncate(fd_, off_t(kMapped)) == 0)) {
      void* m = ::mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
      if (m != MAP_FAILED) map_ = m;
    }
  }
  // The next ticket, taken behind the door (held for a few system calls only).
  if (!lock_range(fd_, F_WRLCK, 0, 8, true)) return kNoError;
  unsigned char b[8] = {};
  int64_t t = 0;
  if (::pread(fd_, b, sizeof b, 0) == ssize_t(sizeof b))
    for (unsigned char c : b) t = t << 8 | c;
  if (t < 0 || t > (int64_t(1) << 48)) t = 0;  // (a line never that long: begun again)
  int64_t next = t + 1;
  for (int i = 7; i >= 0; --i, next >>= 8) b[i] = static_cast<unsigned char>(next & 0xFF);
  const bool taken = ::pwrite(fd_, b, sizeof b, 0) == ssize_t(sizeof b) &&
                     lock_range(fd_, F_WRLCK, kTickets + off_t(t), 1, false);
  lock_range(fd_, F_UNLCK, 0, 8, false);
  if (!taken) return kNoError;
  ticket_ = t;
  // This station's turn: when every earlier ticket is done. Looked at in steps, short ones once
  // only the ticket just before is left (the station at work), so that the turn is taken soon
  // after it comes; the order stays that of the tickets.
  const int64_t since = holds::now_ms();
  bool presented = false;
  for (int step = 0;; ++step) {
    // (The word before the look, so that a wake between the two is not missed.)
    const uint32_t seen = map_ ? wake_word(map_).load() : 0;
    const int earlier = earlier_in_line(fd_, t);
    if (earlier <= 0) return kNoError;  // (-1: the line cannot be read: the file's own lock alone)
    const bool next = earlier_in_line(fd_, t - 1) == 0;
    if (termination_signal() != 0) break;
    const int64_t waited = holds::now_ms() - since;
    if (!(wait && wait->unlimited) && waited >= holds::busy_limit_ms()) break;
    if (waited >= 200) {
      if (wait && wait->notice) {
        wait->notice->show(true);
      } else if (!presented) {
        presented = true;
        before_wait();
      }
    }
    sleep_on(map_, seen, map_ ? (next ? 2000 : 20000) : next ? 20 : step < 20 ? 50 : 500);
  }
  leave();
  return kSharingViolation;
}

void WriteQueue::leave() {
  if (ticket_ < 0) return;
  lock_range(fd_, F_UNLCK, kTickets + off_t(ticket_), 1, false);
  ticket_ = -1;
  if (map_) {
    wake_word(map_).fetch_add(1);
    ::syscall(SYS_futex, static_cast<char*>(map_) + kWake, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
  }
}

void remove_new_file(std::string* temp) {
  if (temp->empty()) return;
  ::unlink(temp->c_str());
  ::unlink((*temp + "-journal").c_str());
  temp->clear();
}

void sync_directory(const std::string& path) {
  int fd = ::open(platform::directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

int place_new_file(const std::string& temp, const std::string& target, bool target_empty) {
  if (!target_empty) {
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
  const bool same = ::fstat(fd, &held) == 0 && ::stat(target.c_str(), &now) == 0 &&
                    held.st_dev == now.st_dev && held.st_ino == now.st_ino && now.st_size == 0;
  const int moved = same ? ::rename(temp.c_str(), target.c_str()) : 0;
  const int e = errno;
  ::close(fd);
  if (!same) return 0;
  if (moved != 0) return -code_of_errno(e, kDiskError);
  sync_directory(target);
  return 1;
}

}  // namespace platform::sqlite
