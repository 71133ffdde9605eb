// The installation's copy of a shared file of the stand-ins (NDIR.HLP): beside the running
// program (the build tree, <build>/tools), else in the installation's shared files
// (<prefix>/share/talven, reached from <prefix>/libexec/talven). Standard library and POSIX only.
#pragma once

#include <unistd.h>

#include <string>

#ifndef TALVEN_DATA_FROM_TOOLS
#define TALVEN_DATA_FROM_TOOLS "../../share/talven"
#endif

namespace tools {

// The path of `name` in the first of those two places that holds a readable file of that name,
// or "" when neither does (or the program's own place cannot be read).
inline std::string installed_file(const std::string& name) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string dir(exe, static_cast<size_t>(n));
  dir.erase(dir.rfind('/') + 1);
  for (const std::string& candidate : {dir + name, dir + TALVEN_DATA_FROM_TOOLS + "/" + name})
    if (::access(candidate.c_str(), R_OK) == 0) return candidate;
  return "";
}

}  // namespace tools
