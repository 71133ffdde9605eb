// What the real-terminal tests share: the program under test, a fresh data directory, and a
// QUERY.DAT holding one query as the query form stores it.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "data/files.hpp"
#include "store/keyed_file.hpp"

namespace testing_support {

// The build folder (TALVEN_BUILD_DIR in the environment, else the one the tests were built in).
inline std::string build_dir() {
  const char* b = std::getenv("TALVEN_BUILD_DIR");
  return b ? b : TALVEN_BUILD_DIR;
}

// The program as a shell word, for TmuxPane.
inline std::string talven_program() { return "'" + build_dir() + "/talven'"; }

// An empty directory of this test process under the temporary folder.
inline std::filesystem::path fresh_dir(const std::string& name) {
  std::filesystem::path d =
      std::filesystem::temp_directory_path() / ("talven-tty-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

// A QUERY.DAT in dir holding one query; a command longer than 60 characters goes on in the
// next parameter lines, as the form splits it.
inline void make_query(const std::filesystem::path& dir, const std::string& name,
                       const std::string& description, const std::string& command) {
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  platform::KeyedFile q(data::query_layout(), "setup");
  ASSERT_TRUE(q.create()) << q.errtext();
  ASSERT_TRUE(q.share()) << q.errtext();
  auto* rec = reinterpret_cast<data::QueRecord*>(q.buffer());
  q.clear();
  data::assign(rec->QUERYFIL, 15, name);
  data::assign(rec->QUERYDES, 50, description);
  char* lines[] = {rec->QUERYLIN1, rec->QUERYLIN2, rec->QUERYLIN3, rec->QUERYLIN4};
  for (size_t i = 0; i < 4 && i * 60 < command.size(); ++i) data::assign(lines[i], 60, command.substr(i * 60, 60));
  ASSERT_TRUE(q.add()) << q.errtext();
  q.close();
  std::filesystem::current_path(here);
}

}  // namespace testing_support
