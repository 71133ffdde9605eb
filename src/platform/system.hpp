// Small system helpers: a file descriptor that closes itself, writing all of a text to one, the
// processors to run on, threads started without signals, the clock of waits and timeouts, capitals of a name; and the access of the files the program makes.
//
// Files the program makes in the data directory. Several stations are several Unix users of one
// group sharing one directory (made setgid and group-writable by the admin), each with a umask
// that keeps the group out of their own files. So every file the program makes there — the data
// files (SQLite gives their journals the database file's mode) and their writers' lock files
// QUERY.LCK and PRINTERS.LCK, HISTORY.DAT, TEMP.LCK, TEMP.FIL,
// each run's files, NAME.QRY, NAME.ERR, NAME.LOG — takes the group's access from its directory:
// where the directory is group-writable, the new file is group-readable and group-writable and
// belongs to the directory's group, whatever the umask; elsewhere the umask alone holds. The
// setting GROUP_ACCESS= of TALVEN.INI in the current directory chooses explicitly:
//     GROUP_ACCESS=DIRECTORY   as the file's directory is (the default; also for other values)
//     GROUP_ACCESS=ON          always group-readable and group-writable
//     GROUP_ACCESS=OFF         the umask alone
// A file of another station's user is never written into where it can be replaced: a new one is
// made beside it and renamed over it.
//
// Every helper below returns a file descriptor (with O_CLOEXEC) or -1 with errno set; on an
// access fault it also keeps what it found for take_access_fault().
#pragma once

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace platform {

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

// Writes all of text to fd, again where a signal interrupted the write; false (errno set, ENOSPC
// for a write that took nothing) where the file takes no more. Safe in a signal handler.
inline bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    text.remove_prefix(size_t(n));
  }
  return true;
}

// The processors the calling thread may run on; 2 where they cannot be told.
inline int usable_processors() {
  cpu_set_t cpus;
  return ::sched_getaffinity(0, sizeof cpus, &cpus) != 0 ? 2 : CPU_COUNT(&cpus);
}

// More than one processor to run on: a thread beside the caller's then pays (on one it only
// takes the caller's turns). True where the processors cannot be told.
inline bool several_processors() { return usable_processors() >= 2; }

// Every signal blocked in the calling thread while it lives, so that a thread started meanwhile
// takes none: signals stay with the program's own thread.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// Milliseconds of the clock that only goes forward (from an arbitrary start): for waits,
// timeouts and how long something took, never for a time of day.
inline int64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The text with its letters a-z as capitals (names of files, commands and settings); every other
// byte, the code page's letters included, stays as it is.
inline std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// The directory a file's path names it in: "." for a bare name, "/" for one at the root.
std::string directory_of(const std::string& path);

// Whether a new file at path gets group read and write (the setting, else its directory).
bool group_access_for(const std::string& path);

// Gives the file just made at path (open as fd, ours) the group's access where
// group_access_for(path) holds: mode bits 0660 added, and the directory's group where ours
// differs and we belong to it. Nothing changes elsewhere, or on a file of another user.
void share_new_file(int fd, const std::string& path);

// Makes path, which must not exist (O_CREAT | O_EXCL | flags, flags one of O_RDONLY, O_WRONLY,
// O_RDWR with e.g. O_APPEND), with the group's access. A file that takes the group's access (and
// is opened for writing) shows under its name only once it has that access.
int create_new_file(const std::string& path, int flags);

#ifdef TALVEN_FAULTS
namespace test_seam {
// For tests only: called by create_new_file and replace_file once a file is made and before it
// is given the group's access (where a test ends a station, as a kill would). nullptr: nothing.
inline void (*after_file_made)() = nullptr;
}  // namespace test_seam
#endif

// An empty file in place of path, open with flags (O_WRONLY or O_RDWR): made under a name of its
// own beside path and renamed over it in one step, so whatever stood there (another user's file,
// a file a reader still has open) is replaced, not emptied; where path is no plain file (a device,
// a pipe, a symbolic link), or the directory lets no file be made or renamed, path itself is
// opened and emptied.
int replace_file(const std::string& path, int flags);

// The file path opened for a lock taken with flock(): read only (all a lock needs), made with
// the group's access when missing.
int open_lock_file(const std::string& path);

// Keeps why path could not be used (err: the errno of the failure) for access_fault(): its
// owner, group and mode, or its directory's where the file is missing.
void note_access_fault(const std::string& path, int err);

// The last fault kept by note_access_fault (also by the helpers above), as one text, e.g.
//   "/srv/audit/QUERY.DAT: owner alice, group audit, mode 0644, not writable by bob"
// and forgotten; "" when none is kept.
std::string take_access_fault();

// What standard error adds to a stop's message: where the message is an ACCESS DENIED and a
// fault is kept, " (" + the fault + ")" (the fault is then forgotten); else "".
std::string access_fault_note(const std::string& message);

}  // namespace platform
