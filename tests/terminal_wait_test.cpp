// A commit that waits for a record another station holds, in a real terminal (tmux): the status
// line says so while the wait lasts, and is blank again when it ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "data/files.hpp"
#include "store/keyed_file.hpp"
#include "support/real_terminal.hpp"
#include "support/tmux.hpp"

namespace fs = std::filesystem;
using platform::KeyedFile;
using testing_support::TmuxPane;

TEST(RealTerminalWait, ACommitWaitingForAHeldRecordSaysSoOnTheStatusLine) {
  const std::string program = testing_support::talven_program();
  const fs::path dir = testing_support::fresh_dir("wait");
  testing_support::make_query(dir, "MONTHLY", "AS IT WAS", "NDIR .");
  // Another station on the same file (opened from the data directory, which is left again).
  const fs::path here = fs::current_path();
  fs::current_path(dir);
  KeyedFile other(data::query_layout(), "other-station");
  const bool shared = other.share();
  fs::current_path(here);
  ASSERT_TRUE(shared) << other.errtext();
  other.clear();
  data::assign(other.buffer(), 15, "MONTHLY");
  ASSERT_TRUE(other.get_key()) << other.errtext();
  const long pos = other.position();

  TmuxPane a(program, dir.string());
  if (!a.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(a.wait_for("AS IT WAS")) << a.dump();
  a.keys({"Enter"});
  ASSERT_TRUE(a.wait_for("Record will be Changed")) << a.dump();
  a.keys({"Enter", "End"});
  a.text(" AND NOW");
  other.hold(0);
  ASSERT_TRUE(other.get(pos)) << other.errtext();
  a.keys({"C-Enter"});
  const std::string text = "WAITING FOR A RECORD HELD BY ANOTHER STATION";
  const std::string line = std::string(18, ' ') + text + std::string(18, ' ');
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = a.row(25) == line;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen) << a.dump();
  const auto cells = a.capture();
  EXPECT_EQ(cells[24][18].fg, 7);
  EXPECT_EQ(cells[24][18].bg, 0);
  EXPECT_TRUE(a.wait_for("Record will be Changed")) << "the form waits: " << a.dump();
  ASSERT_TRUE(other.release());
  ASSERT_TRUE(a.wait_gone("Record will be Changed")) << a.dump();
  EXPECT_TRUE(a.wait_for("AS IT WAS AND NOW")) << a.dump();
  EXPECT_EQ(a.row(25), std::string(80, ' '));
  a.keys({"Escape"});
  other.close();
  fs::remove_all(dir);
}
