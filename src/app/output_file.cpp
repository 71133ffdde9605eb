/*
 * Puts a text on standard output or in a file by way of a temporary file and a rename, keeping the
 * first error met.
 */
#include "app/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/system.hpp"

namespace talven {

using platform::write_all;

std::string write_whole(const std::string& path, const std::string& text) {
  if (path.empty() || path == "-") {
    if (!write_all(STDOUT_FILENO, text)) return std::strerror(errno);
    return "";
  }
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return "not a file name";
  std::string temp = dir + "." + base + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::strerror(errno);
  // The umask can only be read by setting it, so it is put back at once. mkstemp's file is private
  // to its user; a umask of 027 makes it 0640.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  bool ok = ::fchmod(fd, 0666 & ~mask) == 0;
  if (ok) platform::share_new_file(fd, path);  // the group's access, in a directory of a group
  ok = ok && write_all(fd, text) && ::fsync(fd) == 0;
  // Saved now, since close and unlink may change errno.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return std::strerror(err);
  }
  return "";
}

}  // namespace talven
