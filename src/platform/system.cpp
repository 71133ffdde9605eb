#include "platform/system.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/settings.hpp"

namespace platform {

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

int open_retrying(const std::string& path, int flags, mode_t mode = 0666) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

void file_made() {
#ifdef TALVEN_FAULTS
  if (test_seam::after_file_made) test_seam::after_file_made();
#endif
}

// create_new_file without keeping its fault. Where the file takes the group's access, it is
// made without a name in its directory, given that access, and only then linked in under its
// name: a station killed on the way leaves nothing, never a file of its user's umask that the
// group cannot write. A file system without nameless files (or without /proc) gets the file
// made under its name and given the access just after.
int make_new(const std::string& path, int flags) {
  if ((flags & O_ACCMODE) != O_RDONLY && group_access_for(path)) {
    int fd;
    do fd = ::open(directory_of(path).c_str(), O_TMPFILE | O_CLOEXEC | flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      file_made();
      share_new_file(fd, path);
      char self[40];
      std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
      if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        // Opened again under its name, so that the descriptor names the file (as /proc and
        // lsof show it) rather than the nameless one it was made as.
        const int named = open_retrying(path, flags);
        struct stat was, is;
        if (named >= 0 && ::fstat(fd, &was) == 0 && ::fstat(named, &is) == 0 && was.st_dev == is.st_dev &&
            was.st_ino == is.st_ino) {
          ::close(fd);
          return named;
        }
        if (named >= 0) ::close(named);
        return fd;
      }
      const int e = errno;
      ::close(fd);
      if (e == EEXIST) {  // as O_EXCL says it
        errno = e;
        return -1;
      }
    }
  }
  const int fd = open_retrying(path, O_CREAT | O_EXCL | flags);
  if (fd >= 0) {
    file_made();
    share_new_file(fd, path);
  }
  return fd;
}

std::mutex g_fault_mutex;
std::string g_fault;

std::string user_name(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name[0])
    return found->pw_name;
  return std::to_string(uid);
}

std::string group_name(gid_t gid) {
  std::vector<char> buf(16384);
  struct group gr, *found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found && found->gr_name[0])
    return found->gr_name;
  return std::to_string(gid);
}

bool in_group(gid_t gid) {
  if (gid == ::getegid()) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = ::getgroups(n, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[size_t(i)] == gid) return true;
  return false;
}

// The permission bits (4 read, 2 write, 1 search) that apply to this process on st.
unsigned our_bits(const struct stat& st) {
  if (::geteuid() == 0) return 7;
  if (st.st_uid == ::geteuid()) return (st.st_mode >> 6) & 7;
  if (in_group(st.st_gid)) return (st.st_mode >> 3) & 7;
  return st.st_mode & 7;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::vector<char> buf(4096);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return path;
  std::string dir(buf.data());
  if (path == ".") return dir;
  return (dir == "/" ? "" : dir) + "/" + path;
}

// "NAME: owner U, group G, mode 0644" and what this process lacks of want (4 read, 2 write).
std::string describe(const std::string& path, const struct stat& st, unsigned want) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
  std::string text = absolute(path) + ": owner " + user_name(st.st_uid) + ", group " + group_name(st.st_gid) +
                     ", mode " + mode;
  const unsigned lack = want & ~our_bits(st);
  if (lack != 0)
    text += std::string(lack == 6 ? ", not readable or writable by " : lack == 4 ? ", not readable by " : ", not writable by ") +
            user_name(::geteuid());
  return text;
}

}  // namespace

bool group_access_for(const std::string& path) {
  const GroupAccess setting = group_access();
  if (setting == GroupAccess::On) return true;
  if (setting == GroupAccess::Off) return false;
  struct stat dir;
  return ::stat(directory_of(path).c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) && (dir.st_mode & S_IWGRP) != 0;
}

void share_new_file(int fd, const std::string& path) {
  if (fd < 0 || !group_access_for(path)) return;
  struct stat st, dir;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return;
  // The directory's group, where a directory without the setgid bit gave the file ours.
  // A refusal leaves the file in our group; the group bits below are given all the same.
  if (::stat(directory_of(path).c_str(), &dir) == 0 && dir.st_gid != st.st_gid && in_group(dir.st_gid) &&
      ::fchown(fd, uid_t(-1), dir.st_gid) != 0) {
  }
  const mode_t want = (st.st_mode & 07777) | S_IRGRP | S_IWGRP;
  if (want != (st.st_mode & 07777)) (void)::fchmod(fd, want);
}

int create_new_file(const std::string& path, int flags) {
  const int fd = make_new(path, flags);
  if (fd < 0) note_access_fault(path, errno);
  return fd;
}

int replace_file(const std::string& path, int flags) {
  uint64_t tag = 0;
  if (::getrandom(&tag, sizeof tag, 0) != sizeof tag) tag = uint64_t(::getpid()) << 32 ^ uint64_t(::time(nullptr));
  char tail[32];
  std::snprintf(tail, sizeof tail, ".%016llx.new", static_cast<unsigned long long>(tag));
  const std::string temp = path + tail;
  // Only a plain file (or none) is replaced: a device, a pipe or a link is written as before.
  struct stat st;
  const bool plain = ::lstat(path.c_str(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode);
  int fd = plain ? make_new(temp, flags) : -1;
  if (fd >= 0) {
    if (::rename(temp.c_str(), path.c_str()) == 0) return fd;
    // (a directory with the sticky bit keeps another user's file; a directory in the way)
    const int e = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = e;
  }
  // No new file here: the old one emptied in place, where it lets us write it.
  fd = open_retrying(path, O_CREAT | O_TRUNC | flags);
  if (fd < 0) {
    note_access_fault(path, errno);
    return -1;
  }
  share_new_file(fd, path);
  return fd;
}

int open_lock_file(const std::string& path) {
  const int fd = open_retrying(path, O_RDONLY | O_CREAT);
  if (fd < 0) {
    note_access_fault(path, errno);
    return -1;
  }
  share_new_file(fd, path);
  return fd;
}

void note_access_fault(const std::string& path, int err) {
  if (err != EACCES && err != EPERM && err != EROFS) return;
  struct KeepErrno {
    int e = errno;
    ~KeepErrno() { errno = e; }
  } keep;
  struct stat st;
  std::string text;
  if (::stat(path.c_str(), &st) == 0 && (our_bits(st) & 6) != 6) {
    text = describe(path, st, 6);
  } else if (::stat(directory_of(path).c_str(), &st) == 0) {
    // The file is there and ours to use, or missing: the directory refuses.
    text = describe(directory_of(path), st, 2);
    if (err == EROFS) text += ", on a read-only file system";
  } else {
    text = absolute(path) + ": no access to its directory";
  }
  std::lock_guard<std::mutex> hold(g_fault_mutex);
  g_fault = std::move(text);
}

std::string take_access_fault() {
  std::lock_guard<std::mutex> hold(g_fault_mutex);
  std::string text = std::move(g_fault);
  g_fault.clear();
  return text;
}

std::string access_fault_note(const std::string& message) {
  if (message.find("ACCESS DENIED") == std::string::npos) return "";
  const std::string fault = take_access_fault();
  return fault.empty() ? "" : " (" + fault + ")";
}

}  // namespace platform
