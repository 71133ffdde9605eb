// Shared by the fuzz targets: a private scratch directory, whole files, failures.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "../support/work_dir.hpp"

namespace fuzz {

// The directory the fuzzer was started in: its corpus and failure paths may be relative to it.
inline const std::filesystem::path& home_dir() {
  static const std::filesystem::path home = std::filesystem::current_path();
  return home;
}

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::error_code ec;
  std::filesystem::current_path(home_dir(), ec);  // the failing input is written there
  std::abort();
}

// Works in a directory while it lives (one in the scratch directory), then goes back.
using testing_support::InDirectory;

// A fresh directory of this process under the temporary folder, made once, removed at exit.
// (The directory the fuzzer was started in is noted first, before any work elsewhere.)
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    home_dir();
    std::filesystem::path made = testing_support::make_temp_dir("talven-fuzz-");
    if (made.empty()) fail("no scratch directory");
    std::atexit([] {
      std::error_code e;
      std::filesystem::remove_all(scratch_dir(), e);
    });
    return made;
  }();
  return dir;
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) fail("cannot write " + p.string());
}

// The number of open file descriptors of this process.
inline int open_fds() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace fuzz
