// A query run in a real terminal (tmux): while the command runs, the "Running:" screen stays in
// front, with how far the command has got and its messages in the blank rows; the messages
// are kept in the query's .LOG file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "data/files.hpp"
#include "platform/keyed_file.hpp"
#include "support/real_terminal.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace fs = std::filesystem;
using testing_support::read_all;
using testing_support::TmuxPane;

namespace {

TEST(RunInATerminal, TheRunningScreenShowsProgressAndMessages) {
  const fs::path dir = testing_support::fresh_dir("running");
  testing_support::make_query(
      dir, "MONTHLY", "",
      "echo 'first note' >&2; printf 'one\\ntwo\\n'; sleep 2; echo 'second note' >&2; sleep 2");
  TmuxPane pane(testing_support::talven_program(), dir.string());
  if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(pane.wait_for("MONTHLY")) << pane.dump();
  pane.keys({"F2"});
  ASSERT_TRUE(pane.wait_for("Please Enter Lines Per Page For Output")) << pane.dump();
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("first note")) << pane.dump();
  pane.text("zz");  // typed while the command runs: not echoed over the screen
  ASSERT_TRUE(pane.wait_for("second note")) << pane.dump();
  const auto cells = pane.capture();
  for (int c = 1; c <= 80; ++c) {
    EXPECT_EQ(cells[0][size_t(c - 1)].ch, "█") << c;
    EXPECT_EQ(cells[0][size_t(c - 1)].fg, 1) << c;
    EXPECT_EQ(cells[0][size_t(c - 1)].bg, 1) << c;
  }
  EXPECT_TRUE(pane.row(10).starts_with("█  Listing so far: 2 lines, 8 bytes   Elapsed: 0:0")) << pane.dump();
  EXPECT_TRUE(pane.row(12).starts_with("█  first note ")) << pane.dump();
  EXPECT_TRUE(pane.row(13).starts_with("█  second note ")) << pane.dump();
  EXPECT_EQ(cells[11][3].fg, 15);
  EXPECT_EQ(cells[11][3].bg, 1);
  EXPECT_EQ(pane.dump().find("zz"), std::string::npos) << pane.dump();
  ASSERT_TRUE(pane.wait_for("ZEL DISK AUDIT")) << pane.dump();
  EXPECT_EQ(read_all(dir / "MONTHLY.LOG"), "first note\nsecond note\n");
  EXPECT_NE(read_all(dir / "MONTHLY.QRY").find("\r\none\r\ntwo\r\n"), std::string::npos);
  pane.keys({"Escape"});
  fs::remove_all(dir);
}

}  // namespace
