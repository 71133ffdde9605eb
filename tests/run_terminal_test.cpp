// A query run in a real terminal (tmux): while the command runs, the "Running:" screen stays in
// front, with how far the command has got and its messages in the blank rows; the messages
// are kept in the query's .LOG file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "data/files.hpp"
#include "store/keyed_file.hpp"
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

// Whether process pid (from a file of its number) has ended: gone, or only waiting to be reaped.
bool process_ended(const fs::path& pid_file) {
  const std::string pid = read_all(pid_file);
  if (pid.empty()) return false;
  const std::string stat = read_all("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
  const size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
}

// The data directory's files, but the data files themselves.
std::vector<std::string> files_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename();
    if (n != "QUERY.DAT" && n != "PRINTERS.DAT" && !n.ends_with(".LCK") && n != "bg.pid" && n != "sh.pid") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A query that sleeps, with a child of its own, stopped with Esc or Ctrl+C and Enter: the main
// screen is back, both processes are gone, the report of before is as it was, and no run enters
// the history.
TEST(RunInATerminal, ARunningQueryIsStopped) {
  for (const char* stop_key : {"Escape", "C-c"}) {
    SCOPED_TRACE(stop_key);
    const fs::path dir = testing_support::fresh_dir("stop");
    testing_support::make_query(dir, "MONTHLY", "",
                                "echo $$ > sh.pid; sleep 30 & echo $! > bg.pid; printf 'one\\n'; sleep 30");
    std::ofstream(dir / "MONTHLY.QRY", std::ios::binary) << "OLD REPORT\r\n";
    TmuxPane pane(testing_support::talven_program(), dir.string());
    if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
    ASSERT_TRUE(pane.wait_for("MONTHLY")) << pane.dump();
    pane.keys({"F2"});
    ASSERT_TRUE(pane.wait_for("Please Enter Lines Per Page For Output")) << pane.dump();
    pane.keys({"Enter"});
    ASSERT_TRUE(pane.wait_for("Listing so far: 1 lines")) << pane.dump();
    EXPECT_TRUE(pane.row(3).starts_with("█  Esc or Ctrl+C: stop the query ")) << pane.dump();
    pane.keys({stop_key});
    ASSERT_TRUE(pane.wait_for("Stop the query? Nothing of this run")) << pane.dump();
    // The window in the stop box's colours, over the running screen.
    const auto cells = pane.capture();
    EXPECT_EQ(cells[9][22].fg, 15);
    EXPECT_EQ(cells[9][22].bg, 4);
    EXPECT_NE(pane.dump().find("Enter: stop it       Esc: let it run"), std::string::npos) << pane.dump();
    pane.keys({"Enter"});
    EXPECT_TRUE(pane.wait_for("ZEL DISK AUDIT", std::chrono::seconds(3))) << pane.dump();
    for (int i = 0; i < 40 && !(process_ended(dir / "sh.pid") && process_ended(dir / "bg.pid")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(process_ended(dir / "sh.pid")) << "the command still runs";
    EXPECT_TRUE(process_ended(dir / "bg.pid")) << "the command's child still runs";
    EXPECT_EQ(read_all(dir / "MONTHLY.QRY"), "OLD REPORT\r\n");
    EXPECT_EQ(files_of(dir), std::vector<std::string>{"MONTHLY.QRY"});  // no run, no history, no log
    pane.keys({"Escape"});
    fs::remove_all(dir);
  }
}

// Declining the stop lets the run go on to its report.
TEST(RunInATerminal, AStopDeclinedLetsTheRunComplete) {
  const fs::path dir = testing_support::fresh_dir("stop-declined");
  testing_support::make_query(dir, "MONTHLY", "", "printf 'one\\n'; sleep 2; printf 'two\\n'");
  TmuxPane pane(testing_support::talven_program(), dir.string());
  if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(pane.wait_for("MONTHLY")) << pane.dump();
  pane.keys({"F2"});
  ASSERT_TRUE(pane.wait_for("Please Enter Lines Per Page For Output")) << pane.dump();
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("Listing so far: 1 lines")) << pane.dump();
  pane.keys({"Escape"});
  ASSERT_TRUE(pane.wait_for("Stop the query?")) << pane.dump();
  pane.keys({"Escape"});
  ASSERT_TRUE(pane.wait_gone("Stop the query?")) << pane.dump();
  ASSERT_TRUE(pane.wait_for("ZEL DISK AUDIT")) << pane.dump();
  EXPECT_NE(read_all(dir / "MONTHLY.QRY").find("\r\none\r\ntwo\r\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "HISTORY.DAT"));
  pane.keys({"Escape"});
  fs::remove_all(dir);
}

// An Enter typed while the command runs does not answer the stop box the run ends in: the box
// stands until a key typed once it shows.
TEST(RunInATerminal, AKeyTypedDuringARunLeavesTheStopBoxStanding) {
  const fs::path dir = testing_support::fresh_dir("typed-ahead");
  testing_support::make_query(dir, "MONTHLY", "", "printf 'one\\n'; sleep 2");
  fs::create_directory(dir / "MONTHLY.ERR");  // the section cannot go into place: a stop box
  TmuxPane pane(testing_support::talven_program(), dir.string());
  if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(pane.wait_for("MONTHLY")) << pane.dump();
  pane.keys({"F2"});
  ASSERT_TRUE(pane.wait_for("Please Enter Lines Per Page For Output")) << pane.dump();
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("Listing so far: 1 lines")) << pane.dump();
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("Press Esc to quit program, Enter to continue")) << pane.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_NE(pane.dump().find("Press Esc to quit program, Enter to continue"), std::string::npos) << pane.dump();
  EXPECT_NE(pane.dump().find("Cannot Move MONTHLY."), std::string::npos) << pane.dump();
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_gone("Press Esc to quit program")) << pane.dump();
  ASSERT_TRUE(pane.wait_for("ZEL DISK AUDIT")) << pane.dump();
  pane.keys({"Escape"});
  fs::remove_all(dir);
}

}  // namespace
