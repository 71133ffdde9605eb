// A test fixture that makes a fresh temporary directory, can work in it (or in a folder of it)
// during the test, and has helpers to write and read whole files in it byte for byte.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/work_dir.hpp"

namespace testing_support {

class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(std::string prefix = "talven-test-") : prefix_(std::move(prefix)) {}
  void SetUp() override {
    dir_ = make_temp_dir(prefix_);
    ASSERT_FALSE(dir_.empty());
  }
  // Back in the directory the test started in, then the temporary directory removed.
  void TearDown() override {
    leave();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // Works in dir from now on (dir_ when none is given), until leave() or the end of the test.
  void work_in(const std::filesystem::path& dir) {
    leave();
    in_.emplace(dir);
  }
  void work_in() { work_in(dir_); }
  // Back in the directory the test started in.
  void leave() { in_.reset(); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string get(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;

 private:
  std::string prefix_;
  std::optional<InDirectory> in_;
};

}  // namespace testing_support
