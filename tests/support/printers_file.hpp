// Tests on the printers: each runs in a fresh current directory with an empty PRINTERS.DAT,
// shared by this process's station and its record buffer blank, the globals at their start values.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "data/files.hpp"
#include "platform/keyed_fault.hpp"
#include "platform/text.hpp"
#include "shell/globals.hpp"
#include "store/keyed_file.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

class PrintersFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::current_path();
    dir_ = make_temp_dir("talven_printers_");
    ASSERT_FALSE(dir_.empty());
    std::filesystem::current_path(dir_);
    talven::reset_globals();
    platform::keyed_fault::install();
    platform::KeyedFile& P = data::PRINTERS();
    ASSERT_TRUE(P.create()) << P.errtext();
    ASSERT_TRUE(P.share()) << P.errtext();
    P.clear();
  }
  void TearDown() override {
    platform::keyed_fault::clear();
    data::PRINTERS().close();
    data::PRINTERS().clear();
    std::filesystem::current_path(home_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Adds printers through this station and leaves no record read (position 0); their positions.
  static std::vector<long> seed(const std::vector<std::string>& names) {
    platform::KeyedFile& P = data::PRINTERS();
    std::vector<long> positions;
    for (const auto& n : names) {
      P.clear();
      data::assign(data::PRI().PRINTERNAM, 15, n);
      EXPECT_TRUE(P.add()) << P.errtext();
      positions.push_back(P.position());
    }
    P.get(0);
    P.clear();
    return positions;
  }

  // All names in key order, as the file holds them now, read by another station.
  static std::vector<std::string> stored() {
    platform::KeyedFile other(data::printers_layout(), "reader");
    std::vector<std::string> names;
    if (!other.share()) return names;
    other.set();
    while (other.next()) names.emplace_back(platform::trim_right({other.buffer(), 15}));
    return names;
  }

  std::filesystem::path home_, dir_;
};

}  // namespace testing_support
