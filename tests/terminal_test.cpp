// The real program in a real terminal (tmux): keys as a terminal sends them, the screen as a
// terminal shows it, characters and colours.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "data/files.hpp"
#include "store/keyed_file.hpp"
#include "support/real_terminal.hpp"
#include "support/tmux.hpp"

namespace fs = std::filesystem;
using testing_support::PaneCell;
using testing_support::TmuxPane;

namespace {

using testing_support::build_dir;
using testing_support::fresh_dir;
using testing_support::make_query;

std::string program() { return testing_support::talven_program(); }

::testing::AssertionResult cells(const std::vector<std::vector<PaneCell>>& pane, int row, int col,
                                 const std::string& text, int fg, int bg) {
  // Compares text (UTF-8, one cell per character) and colours from (row, col).
  size_t i = 0;
  int c = col;
  while (i < text.size()) {
    const unsigned char b = text[i];
    const size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    const std::string want = text.substr(i, len);
    const PaneCell& got = pane[size_t(row - 1)][size_t(c - 1)];
    if (got.ch != want || got.fg != fg || got.bg != bg)
      return ::testing::AssertionFailure() << "at row " << row << " col " << c << ": got '" << got.ch << "' "
                                           << got.fg << "/" << got.bg << ", want '" << want << "' " << fg << "/"
                                           << bg;
    i += len;
    ++c;
  }
  return ::testing::AssertionSuccess();
}

// The same, waiting up to five seconds for the screen to show it.
::testing::AssertionResult shows(const TmuxPane& pane, int row, int col, const std::string& text, int fg, int bg) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto r = cells(pane.capture(), row, col, text, fg, bg);
    if (r || std::chrono::steady_clock::now() > end) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Runs SQL on a data file directly, as another process would (a station elsewhere, a damage).
void sql(const fs::path& file, const std::string& text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
  const std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The first cell where two captures differ, described; empty when they are the same.
std::string first_difference(const std::vector<std::vector<PaneCell>>& got,
                             const std::vector<std::vector<PaneCell>>& want) {
  for (size_t r = 0; r < want.size(); ++r)
    for (size_t c = 0; c < want[r].size(); ++c) {
      const PaneCell& g = got.at(r).at(c);
      const PaneCell& w = want[r][c];
      if (g.ch != w.ch || g.fg != w.fg || g.bg != w.bg)
        return "row " + std::to_string(r + 1) + " col " + std::to_string(c + 1) + ": '" + g.ch + "' " +
               std::to_string(g.fg) + "/" + std::to_string(g.bg) + ", want '" + w.ch + "' " +
               std::to_string(w.fg) + "/" + std::to_string(w.bg);
    }
  return "";
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(RealTerminal, AddChangeDeleteAQueryAndHelp) {
  const fs::path dir = fresh_dir("queries");
  std::ofstream(dir / "NDIR.HLP") << "HELP-TEXT-MARKER\r\nline two\r\n";
  TmuxPane pane("env PAGER=less " + program(), dir.string());
  if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(pane.wait_for("ZEL DISK AUDIT USING THE NETWARE 'NDIR' COMMAND")) << pane.dump();

  // The main window: frame of blocks white on cyan, separators black on cyan, title.
  EXPECT_TRUE(shows(pane, 5, 6, "█" + repeat("▀", 68) + "█", 15, 3));
  EXPECT_TRUE(shows(pane, 7, 7, repeat("─", 68), 0, 3));
  EXPECT_TRUE(shows(pane, 6, 17, "ZEL DISK AUDIT USING THE NETWARE 'NDIR' COMMAND", 15, 3));
  EXPECT_TRUE(shows(pane, 20, 6, "█" + repeat("▄", 68) + "█", 15, 3));
  EXPECT_TRUE(shows(pane, 17, 17, "F1 - Help", 15, 3));

  // Ins on the empty list: the query form, "Record will be Added" on its top frame.
  pane.keys({"IC"});
  ASSERT_TRUE(pane.wait_for("Record will be Added")) << pane.dump();
  EXPECT_TRUE(shows(pane, 9, 5, "┌" + repeat("─", 20), 0, 4));
  EXPECT_TRUE(shows(pane, 11, 8, "Query Name:", 15, 4));
  EXPECT_TRUE(shows(pane, 19, 8, "F1 - Help", 14, 4));
  // The name field is current: red on light grey.
  EXPECT_TRUE(shows(pane, 11, 20, repeat(" ", 15), 4, 7));

  pane.text("monthly");
  pane.keys({"Enter"});
  pane.text("first query");
  pane.keys({"Enter"});
  pane.text("ndir /tmp");
  pane.keys({"BTab"});  // Shift+Tab: back to the description, which keeps its text
  EXPECT_TRUE(shows(pane, 11, 20, "MONTHLY", 15, 4));
  EXPECT_TRUE(shows(pane, 12, 20, "FIRST QUERY", 4, 7));
  pane.keys({"C-Enter"});
  ASSERT_TRUE(pane.wait_gone("Record will be Added")) << pane.dump();
  ASSERT_TRUE(pane.wait_for("MONTHLY")) << pane.dump();
  // The bar on the first row of the list: cyan on light grey over the 68 columns.
  EXPECT_TRUE(shows(pane, 10, 8, "MONTHLY", 3, 7));
  EXPECT_TRUE(shows(pane, 10, 24, "FIRST QUERY", 3, 7));
  EXPECT_TRUE(shows(pane, 11, 8, repeat(" ", 15), 15, 3));

  // Ctrl+Esc leaves a form at once and writes nothing; F9 (its fallback) as well.
  for (const char* abort_key : {"C-Escape", "F9"}) {
    pane.keys({"IC"});
    ASSERT_TRUE(pane.wait_for("Record will be Added")) << pane.dump();
    pane.text("zzz");
    pane.keys({abort_key});
    ASSERT_TRUE(pane.wait_gone("Record will be Added")) << abort_key << "\n" << pane.dump();
    EXPECT_TRUE(pane.wait_gone("ZZZ")) << pane.dump();
  }

  // Change it: Enter opens the form, F10 (the commit fallback) writes.
  pane.keys({"C-NPage", "Enter"});
  ASSERT_TRUE(pane.wait_for("Record will be Changed")) << pane.dump();
  pane.keys({"Enter", "End"});
  pane.text(" X");
  pane.keys({"F10"});
  ASSERT_TRUE(pane.wait_for("FIRST QUERY X")) << pane.dump();

  // F1: the help through BROWSE and less, which has the whole screen: the first row is the
  // help's first line and blanks in the normal colours (no blue of the window behind), and the
  // prompt names the help file itself; then the main screen comes back.
  pane.keys({"F1"});
  ASSERT_TRUE(pane.wait_for("HELP-TEXT-MARKER")) << pane.dump();
  EXPECT_TRUE(shows(pane, 1, 1, "HELP-TEXT-MARKER" + repeat(" ", 64), 7, 0)) << pane.dump();
  EXPECT_TRUE(shows(pane, 2, 1, "line two" + repeat(" ", 72), 7, 0)) << pane.dump();
  EXPECT_TRUE(pane.wait_for("NDIR.HLP (END)")) << pane.dump();
  pane.keys({"q"});
  ASSERT_TRUE(pane.wait_for("ZEL DISK AUDIT")) << pane.dump();
  EXPECT_TRUE(shows(pane, 10, 8, "MONTHLY", 3, 7));

  // Delete it: the confirmation, Enter.
  pane.keys({"DC"});
  ASSERT_TRUE(pane.wait_for("Press Enter to Delete")) << pane.dump();
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_gone("MONTHLY")) << pane.dump();

  // Esc leaves the program.
  pane.keys({"Escape"});
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pane.ended() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(pane.ended()) << pane.dump();
  fs::remove_all(dir);
}

TEST(RealTerminal, SmallTerminalSuspensionAndTermination) {
  const fs::path dir = fresh_dir("signals");
  // The shell around the program records the terminal's modes after the program ended.
  const std::string command = "sh -c " + std::string("\"") + program() +
                              "; stty -a > stty.out; echo PROGRAM-ENDED; sleep 30\"";
  TmuxPane pane(command, dir.string());
  if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(pane.wait_for("ZEL DISK AUDIT")) << pane.dump();
  pane.resize(60, 20);
  EXPECT_TRUE(pane.wait_for("needs a terminal of at least 80 columns by 25 rows")) << pane.dump();
  pane.keys({"IC"});  // nothing is done blind: the key only beeps
  pane.resize(80, 25);
  EXPECT_TRUE(pane.wait_for("ZEL DISK AUDIT")) << pane.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pane.dump().find("Record will be Added"), std::string::npos) << pane.dump();
  // SIGTSTP and SIGCONT: the terminal is left and taken back (here, without job control,
  // the stop itself does not happen); the screen is drawn again by itself and keys work.
  ASSERT_EQ(system(("pkill -TSTP -P " + std::to_string(pane.pane_pid())).c_str()), 0);
  ASSERT_EQ(system(("pkill -CONT -P " + std::to_string(pane.pane_pid())).c_str()), 0);
  EXPECT_TRUE(pane.wait_for("ZEL DISK AUDIT")) << pane.dump();
  pane.keys({"IC"});
  EXPECT_TRUE(pane.wait_for("Record will be Added")) << pane.dump();
  pane.text("abc");
  EXPECT_TRUE(pane.wait_for("Query Name: ABC")) << pane.dump();
  // SIGTERM with the form open: the program still ends in order.
  // SIGTERM to the program in this pane only (the shell's child).
  ASSERT_EQ(system(("pkill -TERM -P " + std::to_string(pane.pane_pid())).c_str()), 0);
  ASSERT_TRUE(pane.wait_for("PROGRAM-ENDED")) << pane.dump();
  std::ifstream in(dir / "stty.out");
  const std::string modes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Cooked mode again: line editing and echo on, as before the program started.
  EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
  EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
  EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
  fs::remove_all(dir);
}

TEST(RealTerminal, F2RunsTheQueryAndLeavesTheReport) {
  const fs::path dir = fresh_dir("run");
  // A small tree for NDIR: two files above 2,000,000 bytes, one below.
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "sub");
  auto sized = [](const fs::path& p, long size) {
    std::ofstream(p).close();
    fs::resize_file(p, size);
  };
  sized(tree / "big.dat", 3000000);
  sized(tree / "small.txt", 1000);
  sized(tree / "sub" / "huge.bin", 12345678);
  // The saved query, as the query form stores it: in capitals.
  std::string upper = tree.string();
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  make_query(dir, "MONTHLY", "EVERYTHING UNDER THE TREE", "NDIR " + upper + " /SUB");
  TmuxPane pane(program(), dir.string());
  if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(pane.wait_for("MONTHLY")) << pane.dump();
  pane.keys({"F2"});
  ASSERT_TRUE(pane.wait_for("Please Enter Lines Per Page For Output")) << pane.dump();
  EXPECT_TRUE(pane.wait_for("Running: NDIR /")) << pane.dump();
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_gone("Please Enter Lines Per Page")) << pane.dump();
  ASSERT_TRUE(pane.wait_for("ZEL DISK AUDIT")) << pane.dump();
  // The report is in the output file once the main screen is back.
  std::string report;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(dir / "MONTHLY.QRY", std::ios::binary);
    report.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (report.find("Capture of unusual Occurrances") != std::string::npos && !fs::exists(dir / "TEMP.FIL")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(report.substr(0, 82), std::string(80, '*') + "\r\n");
  EXPECT_NE(report.find(" Report File Name: MONTHLY.QRY"), std::string::npos);
  EXPECT_NE(report.find("   Query: NDIR " ), std::string::npos);
  EXPECT_NE(report.find("*Query File: MONTHLY.QRY"), std::string::npos);
  const size_t section = report.find("Capture of unusual Occurrances");
  ASSERT_NE(section, std::string::npos) << report;
  const std::string unusual = report.substr(section);
  EXPECT_NE(unusual.find("big.dat"), std::string::npos) << unusual;
  EXPECT_NE(unusual.find("huge.bin"), std::string::npos) << unusual;
  EXPECT_EQ(unusual.find("small.txt"), std::string::npos) << unusual;
  EXPECT_FALSE(fs::exists(dir / "TEMP.FIL"));
  pane.keys({"Escape"});
  fs::remove_all(dir);
}

TEST(RealTerminal, TwoStationsChangeTheSameQuery) {
  const fs::path dir = fresh_dir("stations");
  make_query(dir, "MONTHLY", "AS IT WAS", "NDIR .");
  // Two stations: two programs on the same directory, each in its own terminal.
  TmuxPane a(program(), dir.string()), b(program(), dir.string());
  if (!a.ok() || !b.ok()) GTEST_SKIP() << "tmux cannot run here";
  for (TmuxPane* p : {&a, &b}) {
    ASSERT_TRUE(p->wait_for("AS IT WAS")) << p->dump();
    p->keys({"Enter"});
    ASSERT_TRUE(p->wait_for("Record will be Changed")) << p->dump();
    p->keys({"Enter", "End"});
  }
  a.text(" BY A");
  a.keys({"C-Enter"});
  ASSERT_TRUE(a.wait_for("AS IT WAS BY A")) << a.dump();
  ASSERT_TRUE(a.wait_gone("Record will be Changed")) << a.dump();
  // B's commit finds A's change: B sees it and its own typing is dropped.
  b.text(" BY B");
  b.keys({"C-Enter"});
  ASSERT_TRUE(b.wait_for("CHANGED BY ANOTHER STATION")) << b.dump();
  EXPECT_TRUE(b.wait_for("Query Desc: AS IT WAS BY A")) << b.dump();
  // Committing again writes what B's form now shows, and both lists show it.
  b.keys({"C-Enter"});
  ASSERT_TRUE(b.wait_gone("CHANGED BY ANOTHER STATION")) << b.dump();
  EXPECT_TRUE(b.wait_for("AS IT WAS BY A")) << b.dump();
  a.keys({"PPage"});  // a page key re-reads the page
  EXPECT_TRUE(a.wait_for("AS IT WAS BY A")) << a.dump();
  a.keys({"Escape"});
  b.keys({"Escape"});
  fs::remove_all(dir);
}

// The terminal is brought up to date before every slow step of the start-up, so its status
// lines are seen while the step goes on.
TEST(RealTerminal, StartUpShowsWhatItIsWaitingFor) {
  const fs::path dir = fresh_dir("startup");
  make_query(dir, "MONTHLY", "AS IT WAS", "NDIR .");
  // Another station's exclusive mark on QUERY.DAT: the start-up waits on it.
  sql(dir / "QUERY.DAT", "INSERT INTO TALVEN_MARKS VALUES(0, 'elsewhere:1:0000beef', 12345)");
  TmuxPane pane(program(), dir.string());
  if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
  EXPECT_TRUE(shows(pane, 25, 30, "SHARING FILE: QUERY.DAT", 7, 0)) << pane.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(shows(pane, 25, 30, "SHARING FILE: QUERY.DAT", 7, 0)) << "no longer waiting\n" << pane.dump();
  EXPECT_EQ(pane.dump().find("ZEL DISK AUDIT"), std::string::npos) << pane.dump();
  // The other station ends: the program goes on to the main screen, the status line blank.
  sql(dir / "QUERY.DAT", "DELETE FROM TALVEN_MARKS");
  ASSERT_TRUE(pane.wait_for("AS IT WAS")) << pane.dump();
  EXPECT_TRUE(shows(pane, 25, 1, repeat(" ", 80), 7, 0)) << pane.dump();
  pane.keys({"Escape"});

  // Spoiled keys on a large file: the rebuild's status line in black on light grey while the
  // keys are rebuilt, then the main screen with the file in key order.
  const fs::path big = fresh_dir("rebuild");
  make_query(big, "MONTHLY", "AS IT WAS", "NDIR .");
  sql(big / "QUERY.DAT",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400000) "
      "INSERT INTO QUERY(QUERYFIL, QUERYDES, QUERYLIN1, QUERYLIN2, QUERYLIN3, QUERYLIN4, FILENAM_KEY) "
      "SELECT printf('Q%09d', i), 'LOADED', 'NDIR .', '', '', '', NULL FROM n");
  TmuxPane rebuild(program(), big.string());
  EXPECT_TRUE(shows(rebuild, 25, 24, "REBUILDING KEY FILES FOR QUERY.DAT", 0, 7)) << rebuild.dump();
  ASSERT_TRUE(rebuild.wait_for("MONTHLY", std::chrono::seconds(60))) << rebuild.dump();
  EXPECT_TRUE(rebuild.wait_for("Q000000001")) << rebuild.dump();
  EXPECT_TRUE(shows(rebuild, 25, 1, repeat(" ", 80), 7, 0)) << rebuild.dump();
  rebuild.keys({"Escape"});
  fs::remove_all(dir);
  fs::remove_all(big);
}

// Outside programs run in front of the program's own screen: while they run, the terminal
// shows the full-screen window the program drew for them (or, under BROWSE, the pager's own
// cleared screen), never the shell's old screen; the main screen comes back cell for cell
// afterwards.
TEST(RealTerminal, OutsideProgramsRunInFrontOfTheProgramsScreen) {
  const fs::path dir = fresh_dir("outside");
  make_query(dir, "MONTHLY", "SLEEPS A MOMENT", "sh ./hold");
  std::ofstream(dir / "NDIR.HLP") << "HELP\r\n";
  std::ofstream(dir / "MONTHLY.QRY") << "LISTING\r\n";
  // The outside programs wait until the test has looked (it makes the file "go"), whatever the
  // machine's speed. A pager that only waits so, and one that switches to the alternate screen
  // itself.
  std::ofstream(dir / "hold") << "while [ ! -e go ]; do sleep 0.05; done\nrm -f go\n";
  std::ofstream(dir / "waiting-pager") << "#!/bin/sh\nexec sh ./hold\n";
  std::ofstream(dir / "switching-pager")
      << "#!/bin/sh\nprintf '\\033[?1049h\\033[HPAGER-OWN-SCREEN'\nsleep 1\nprintf '\\033[?1049l'\n";
  fs::permissions(dir / "waiting-pager", fs::perms::owner_all);
  fs::permissions(dir / "switching-pager", fs::perms::owner_all);
  // The shell prints a line, then starts the program; after it, the shell's screen again.
  const std::string marker = "OLD-SHELL-MARKER";
  std::ofstream(dir / "start") << "echo " << marker << "\nPAGER=\"$1\" \"$2\"\n"
                               << "echo PROGRAM-ENDED\nsleep 30\n";
  for (const std::string pager : {"waiting-pager", "switching-pager"}) {
    SCOPED_TRACE(pager);
    TmuxPane pane("sh ./start " + (dir / pager).string() + " " + program(), dir.string());
    if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
    ASSERT_TRUE(pane.wait_for("SLEEPS A MOMENT")) << pane.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto main_screen = pane.capture();
    EXPECT_EQ(pane.dump().find(marker), std::string::npos) << pane.dump();

    // While the outside program runs: row 1 is the window's frame in blue on blue, the cursor
    // at row 25, column 1, and no line of the shell shows.
    auto while_running = [&](const std::string& frame, const std::string& what) {
      SCOPED_TRACE(what);
      // Whichever shows first, while the outside program runs: the frame or the shell.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!cells(pane.capture(), 1, 1, frame, 1, 1) && pane.dump().find(marker) == std::string::npos &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(pane.dump().find(marker), std::string::npos) << pane.dump();
      EXPECT_TRUE(cells(pane.capture(), 1, 1, frame, 1, 1)) << pane.dump();
      const auto at = pane.cursor();
      EXPECT_TRUE(at.row == 25 && at.col == 1) << at.row << "," << at.col;
      std::ofstream(dir / "go") << "";  // the outside program may end now
    };
    // Under BROWSE: the pager is given the whole screen, cleared in the normal colours (the
    // window's frame no longer shows beside the pager's lines), and still no line of the shell.
    auto while_viewing = [&](const std::string& what) {
      SCOPED_TRACE(what);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!cells(pane.capture(), 1, 1, repeat(" ", 80), 7, 0) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(pane.dump().find(marker), std::string::npos) << pane.dump();
      for (int row = 1; row <= 25; ++row) EXPECT_TRUE(cells(pane.capture(), row, 1, repeat(" ", 80), 7, 0)) << pane.dump();
      std::ofstream(dir / "go") << "";  // the outside program may end now
    };
    auto back_again = [&](const std::string& what) {
      SCOPED_TRACE(what);
      ASSERT_TRUE(pane.wait_for("SLEEPS A MOMENT")) << pane.dump();
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (pane.capture() != main_screen && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(first_difference(pane.capture(), main_screen), "") << pane.dump();
    };

    // F1: the help, BROWSE with the pager, which has the screen to itself.
    pane.keys({"F1"});
    if (pager == "waiting-pager") while_viewing("help");
    else EXPECT_TRUE(pane.wait_for("PAGER-OWN-SCREEN")) << pane.dump();
    back_again("after the help");
    EXPECT_EQ(pane.dump().find(marker), std::string::npos) << pane.dump();
    if (pager != "waiting-pager") {
      // The program ends: the shell's screen is there again as it was.
      pane.keys({"Escape"});
      ASSERT_TRUE(pane.wait_for("PROGRAM-ENDED")) << pane.dump();
      EXPECT_TRUE(pane.wait_for(marker)) << pane.dump();
      continue;
    }

    // F3, View: BROWSE with the pager, likewise.
    pane.keys({"F3"});
    ASSERT_TRUE(pane.wait_for("PRINT OR VIEW:")) << pane.dump();
    pane.keys({"Enter"});
    while_viewing("view");
    ASSERT_TRUE(pane.wait_for("PRINT OR VIEW:")) << pane.dump();
    pane.keys({"Escape"});
    back_again("after the view");

    // F2: the query's own command, under the "Running:" screen.
    pane.keys({"F2"});
    ASSERT_TRUE(pane.wait_for("Please Enter Lines Per Page For Output")) << pane.dump();
    pane.keys({"Enter"});
    ASSERT_TRUE(pane.wait_gone("Please Enter Lines Per Page")) << pane.dump();
    EXPECT_NE(pane.dump().find("Running: sh ./hold > MONTHLY.QRY"), std::string::npos) << pane.dump();
    while_running(repeat("█", 80), "run");
    back_again("after the run");
    pane.keys({"Escape"});
    ASSERT_TRUE(pane.wait_for("PROGRAM-ENDED")) << pane.dump();
    EXPECT_TRUE(pane.wait_for(marker)) << pane.dump();
  }
  fs::remove_all(dir);
}

// A start-up that stops: after Esc the terminal is the shell's again, the stop text is there
// as one line on standard error, and the exit status is 1.
TEST(RealTerminal, AStopAtStartUpIsToldOnStandardErrorAndFails) {
  const fs::path dir = fresh_dir("stop");
  std::ofstream(dir / "QUERY.DAT") << "not a data file of ours\n";
  // Twice: standard error to the terminal, then into err.txt.
  std::ofstream(dir / "start") << "echo OLD-SHELL-MARKER\n\"$1\"\necho \"STATUS=$?\"\nread next\n"
                               << "\"$1\" 2> err.txt\necho \"SECOND=$?\"\nsleep 30\n";
  TmuxPane pane("sh ./start " + program(), dir.string());
  if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(pane.wait_for("Press Esc to quit program, Enter to continue")) << pane.dump();
  pane.keys({"Enter"});  // the same stop again: the user can only end the program
  ASSERT_TRUE(pane.wait_for("Press Esc to quit program, Enter to continue")) << pane.dump();
  pane.keys({"Escape"});
  ASSERT_TRUE(pane.wait_for("STATUS=")) << pane.dump();
  EXPECT_TRUE(pane.wait_for("STATUS=1")) << pane.dump();
  // On the shell's screen, after the program's screen is gone.
  const std::string shown = pane.dump();
  EXPECT_NE(shown.find("OLD-SHELL-MARKER"), std::string::npos) << shown;
  EXPECT_NE(shown.find("talven: Cannot Share "), std::string::npos) << shown;
  EXPECT_NE(shown.find("QUERY.DAT - Error: NOT A DATA"), std::string::npos) << shown;  // wrapped at 80

  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("Press Esc to quit program, Enter to continue")) << pane.dump();
  pane.keys({"Escape"});
  EXPECT_TRUE(pane.wait_for("SECOND=1")) << pane.dump();
  std::ifstream in(dir / "err.txt");
  const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One line, the file by its full path, without the padding of the box's name.
  EXPECT_EQ(err, "talven: Cannot Share " + (fs::canonical(dir) / "QUERY.DAT").string() + " - Error: NOT A DATA FILE\n");
  fs::remove_all(dir);
}

// A name in TALVEN.INI that is no setting: a box names it before the main screen, Enter goes on
// to the main screen of the files here, and the box is not shown again while the program runs.
TEST(RealTerminal, AnUnknownSettingIsToldInABoxAtTheStart) {
  const fs::path dir = fresh_dir("unknown-setting");
  make_query(dir, "MONTHLY", "AS IT WAS", "NDIR .");
  std::ofstream(dir / "TALVEN.INI") << "DATABSE=host=db\n";
  TmuxPane pane(program(), dir.string());
  if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(pane.wait_for("'UNKNOWN SETTING IN TALVEN.INI IGNORED: DATABSE'")) << pane.dump();
  EXPECT_TRUE(pane.wait_for("Press Esc to quit program, Enter to continue")) << pane.dump();
  EXPECT_EQ(pane.dump().find("ZEL DISK AUDIT"), std::string::npos) << pane.dump();
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("MONTHLY")) << pane.dump();
  EXPECT_TRUE(pane.wait_for("ZEL DISK AUDIT")) << pane.dump();
  EXPECT_EQ(pane.dump().find("UNKNOWN SETTING"), std::string::npos) << pane.dump();
  fs::remove_all(dir);
}

// -C DIR: the interactive program works in DIR, wherever it was started.
TEST(RealTerminal, TheDataDirectoryNamedWithMinusC) {
  const fs::path dir = fresh_dir("minus-c");
  const fs::path data = dir / "audit";
  fs::create_directories(data);
  make_query(data, "ELSEWHERE", "Queries of another directory", "NDIR /SUB");
  TmuxPane pane(program() + " -C audit", dir.string());
  if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(pane.wait_for("ZEL DISK AUDIT")) << pane.dump();
  EXPECT_TRUE(pane.wait_for("ELSEWHERE")) << pane.dump();
  EXPECT_FALSE(fs::exists(dir / "QUERY.DAT"));
  EXPECT_TRUE(fs::exists(data / "PRINTERS.DAT"));
  fs::remove_all(dir);
}

// The main screen's frame and title on every kind of terminal description in use; colours
// where the terminal has them.
TEST(RealTerminal, TheMainScreenOnEveryKindOfTerminal) {
  const fs::path dir = fresh_dir("terms");
  make_query(dir, "MONTHLY", "AS IT WAS", "NDIR .");
  struct Case {
    const char* term;
    bool colours;
  } cases[] = {{"xterm-256color", true}, {"screen", true}, {"tmux-256color", true}, {"linux", true},
               {"vt100", false}};
  std::vector<std::unique_ptr<TmuxPane>> panes;
  for (const auto& c : cases)
    panes.push_back(
        std::make_unique<TmuxPane>("env TERM=" + std::string(c.term) + " " + program(), dir.string()));
  if (!panes[0]->ok()) GTEST_SKIP() << "tmux cannot run here";
  for (size_t i = 0; i < panes.size(); ++i) {
    SCOPED_TRACE(cases[i].term);
    TmuxPane& pane = *panes[i];
    ASSERT_TRUE(pane.wait_for("ZEL DISK AUDIT USING THE NETWARE 'NDIR' COMMAND")) << pane.dump();
    ASSERT_TRUE(pane.wait_for("AS IT WAS")) << pane.dump();
    const auto screen = pane.capture();
    auto row_text = [&](int r, int c, int n) {
      std::string out;
      for (int k = 0; k < n; ++k) out += screen[size_t(r - 1)][size_t(c - 1 + k)].ch;
      return out;
    };
    EXPECT_EQ(row_text(5, 6, 70), "█" + repeat("▀", 68) + "█");
    EXPECT_EQ(row_text(6, 6, 1), "█");
    EXPECT_EQ(row_text(6, 17, 47), "ZEL DISK AUDIT USING THE NETWARE 'NDIR' COMMAND");
    EXPECT_EQ(row_text(7, 7, 68), repeat("─", 68));
    EXPECT_EQ(row_text(20, 6, 70), "█" + repeat("▄", 68) + "█");
    if (cases[i].colours) {
      EXPECT_TRUE(cells(screen, 5, 6, "█" + repeat("▀", 68) + "█", 15, 3));
      EXPECT_TRUE(cells(screen, 6, 17, "ZEL DISK AUDIT", 15, 3));
      EXPECT_TRUE(cells(screen, 7, 7, repeat("─", 68), 0, 3));
      EXPECT_TRUE(cells(screen, 10, 8, "MONTHLY", 3, 7));  // the bar
    }
    // Keys as this terminal sends them: Ins opens the form, Ctrl+Esc leaves it.
    pane.keys({"IC"});
    EXPECT_TRUE(pane.wait_for("Record will be Added")) << pane.dump();
    pane.keys({"C-Escape"});
    EXPECT_TRUE(pane.wait_gone("Record will be Added")) << pane.dump();
    pane.keys({"Escape"});
  }
  fs::remove_all(dir);
}

// Where the locale cannot show the code page's frame and block characters, they are drawn
// with the terminal's own line-drawing set (the block, scan lines 1 and 9 for the half
// blocks, the lines), never as '?'.
TEST(RealTerminal, FramesStayFramesWithoutAUnicodeLocale) {
  const fs::path dir = fresh_dir("acs");
  TmuxPane pane("env LANG=C LC_ALL=C " + program(), dir.string());
  if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(pane.wait_for("ZEL DISK AUDIT USING THE NETWARE 'NDIR' COMMAND")) << pane.dump();
  EXPECT_TRUE(shows(pane, 5, 6, "█" + repeat("⎺", 68) + "█", 15, 3)) << pane.dump();
  EXPECT_TRUE(shows(pane, 7, 7, repeat("─", 68), 0, 3)) << pane.dump();
  EXPECT_TRUE(shows(pane, 20, 6, "█" + repeat("⎽", 68) + "█", 15, 3)) << pane.dump();
  // The query form's single-line frame.
  pane.keys({"IC"});
  ASSERT_TRUE(pane.wait_for("Record will be Added")) << pane.dump();
  EXPECT_TRUE(shows(pane, 9, 5, "┌" + repeat("─", 20), 0, 4)) << pane.dump();
  pane.keys({"C-Escape"});
  pane.keys({"Escape"});
  fs::remove_all(dir);
}

// A terminal that cannot show a screen: the program's own one-line message, status 1.
TEST(RealTerminal, ATerminalThatCannotShowTheScreenGetsAMessage) {
  const fs::path dir = fresh_dir("dumb");
  std::ofstream(dir / "start") << "for t in dumb nosuchterm; do TERM=$t \"$1\"; echo \"STATUS=$?\"; done\n"
                               << "echo ALL-DONE\nsleep 30\n";
  TmuxPane pane("sh ./start " + program(), dir.string());
  if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(pane.wait_for("ALL-DONE")) << pane.dump();
  const std::string shown = pane.dump();
  const std::string want =
      "talven: terminal type \"dumb\" cannot place the cursor; TALVEN needs a screen\n"
      "STATUS=1\n"
      "talven: unknown terminal type \"nosuchterm\"; set TERM to the terminal's type\n"
      "STATUS=1\n"
      "ALL-DONE\n";
  EXPECT_EQ(shown.substr(0, want.size()), want) << shown;
  EXPECT_FALSE(fs::exists(dir / "QUERY.DAT"));  // nothing was started
  fs::remove_all(dir);
}

// The data files of the last release (1.0.0, tests/fixtures/1.0.0) open as they are: the main
// list shows their queries in key order, accented descriptions as they were typed.
TEST(RealTerminal, TheQueriesOfTheLastReleaseAreListed) {
  const fs::path dir = fresh_dir("release");
  for (const char* f : {"QUERY.DAT", "PRINTERS.DAT", "HISTORY.DAT"})
    fs::copy_file(fs::path(TALVEN_SOURCE_DIR) / "tests/fixtures/1.0.0/files" / f, dir / f);
  TmuxPane pane(program(), dir.string());
  if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(pane.wait_for("BIGFILES")) << pane.dump();
  struct Row {
    const char* name;
    const char* description;
  } rows[] = {
      {"Archive", "Archiv der Abteilung änderungen"},
      {"BIGFILES", "Fichiers au-dessus de deux mégaoctets à vérifier"},
      {"LONGLINE", "Quatre lignes de paramètres"},
      {"OWNERS", "Dateien der Benutzer nach Größe für das Büro"},
      {"réseau", "Répertoires partagés du réseau (Ça marche)"},
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(rows[i].name);
    const int fg = i == 0 ? 3 : 15, bg = i == 0 ? 7 : 3;  // the bar on the first
    EXPECT_TRUE(shows(pane, 10 + i, 8, rows[i].name, fg, bg)) << pane.dump();
    EXPECT_TRUE(shows(pane, 10 + i, 24, rows[i].description, fg, bg));
  }
  EXPECT_TRUE(shows(pane, 15, 8, repeat(" ", 15), 15, 3));  // the blank-named record is not listed
  // F4 on BIGFILES: its three runs of 1.0.0, newest first.
  pane.keys({"Down", "F4"});
  ASSERT_TRUE(pane.wait_for("Run History of BIGFILES")) << pane.dump();
  EXPECT_TRUE(pane.wait_for("3 runs"));
  for (const char* total : {"25,400,000", "20,740,032", "14,940,033"}) EXPECT_TRUE(pane.wait_for(total)) << total;
  pane.keys({"Escape"});
  pane.keys({"Escape"});
}
