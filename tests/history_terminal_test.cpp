// The run history in a real terminal (tmux): a query run twice with F2 on a tree that changed
// in between, then F4 shows both runs, and Enter on the newer one exactly the big files that
// appeared, grew and went, and Tab the totals per owner.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/real_terminal.hpp"
#include "support/tmux.hpp"

namespace fs = std::filesystem;
using testing_support::PaneCell;
using testing_support::TmuxPane;

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string right(const std::string& s, int width) { return std::string(size_t(width) - s.size(), ' ') + s; }

// The characters of a pane row from column col (from 1), count cells, as UTF-8.
std::string cells_text(const std::vector<std::vector<PaneCell>>& pane, int row, int col, int count) {
  std::string out;
  for (int c = col; c < col + count; ++c) out += pane[size_t(row - 1)][size_t(c - 1)].ch;
  return out;
}

// A row of a window as its layout writes it, from window column 1 to width: blanks but for the
// texts at their window columns (ASCII), between the side lines.
std::string layout_row(int width, std::initializer_list<std::pair<int, std::string>> texts) {
  std::string inner(size_t(width - 2), ' ');
  for (const auto& [col, text] : texts) inner.replace(size_t(col - 2), text.size(), text);
  return "│" + inner + "│";
}

// Waits until row r of the pane from column col reads want; the last capture when it never does.
std::string wait_row(const TmuxPane& pane, int row, int col, int count, const std::string& want) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const std::string got = cells_text(pane.capture(), row, col, count);
    if (got == want || std::chrono::steady_clock::now() > end) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void sized(const fs::path& p, long size) {
  std::ofstream(p).close();
  fs::resize_file(p, size);
}

// An owner as the changes window shows it in width columns: cut with ".." when longer.
std::string cut(const std::string& name, size_t width) {
  return name.size() <= width ? name : name.substr(0, width - 2) + "..";
}

// A big file's place as the changes window shows it in its 28 columns: the end after "..".
std::string place(const std::string& path) {
  return path.size() <= 28 ? path : ".." + path.substr(path.size() - 26);
}

// What `talven changes NAME --json` gives for the newest run, in dir: "kind name" per change.
std::vector<std::string> command_line_changes(const fs::path& dir, const std::string& name) {
  const std::string cmd = "cd '" + dir.string() + "' && " + testing_support::talven_program() + " changes " + name +
                          " --json";
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {"<cannot run>"};
  char line[4096];
  auto field = [](const std::string& l, const std::string& key) {
    const size_t at = l.find("\"" + key + "\": \"");
    if (at == std::string::npos) return std::string("?");
    const size_t from = at + key.size() + 5;
    return l.substr(from, l.find('"', from) - from);
  };
  while (std::fgets(line, sizeof line, p)) {
    const std::string l = line;
    if (l.find("\"kind\"") != std::string::npos) out.push_back(field(l, "kind") + " " + field(l, "name"));
  }
  pclose(p);
  return out;
}

// Runs the query under the bar with F2 and the default lines per page, and waits for the main
// screen to come back.
void run_query(TmuxPane& pane) {
  pane.keys({"F2"});
  ASSERT_TRUE(pane.wait_for("Please Enter Lines Per Page For Output")) << pane.dump();
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_gone("Please Enter Lines Per Page")) << pane.dump();
  ASSERT_TRUE(pane.wait_for("ZEL DISK AUDIT")) << pane.dump();
}

TEST(HistoryInATerminal, TwoRunsOfAChangingTreeShowWhatAppearedGrewAndWent) {
  const fs::path dir = testing_support::fresh_dir("history");
  const fs::path tree = dir / "tree";
  fs::create_directories(tree);
  sized(tree / "keep.dat", 3000000);
  sized(tree / "grows.dat", 2500000);
  sized(tree / "goes.dat", 4000000);
  sized(tree / "small.txt", 1000);
  std::string upper = tree.string();
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  testing_support::make_query(dir, "MONTHLY", "THE TREE", "NDIR " + upper);
  const passwd* pw = getpwuid(geteuid());
  const std::string owner = pw ? pw->pw_name : std::to_string(geteuid());

  TmuxPane pane(testing_support::talven_program(), dir.string());
  if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(pane.wait_for("MONTHLY")) << pane.dump();

  // No run yet: the window says so.
  pane.keys({"F4"});
  ASSERT_TRUE(pane.wait_for("No runs of this query are kept yet.")) << pane.dump();
  pane.keys({"Escape"});
  ASSERT_TRUE(pane.wait_gone("Run History of MONTHLY")) << pane.dump();

  run_query(pane);
  // Between the runs: one grows, one goes, two appear (one small).
  sized(tree / "grows.dat", 5000000);
  fs::remove(tree / "goes.dat");
  sized(tree / "new.bin", 7000000);
  sized(tree / "fresh.dat", 2100000);
  sized(tree / "tiny.txt", 10);
  run_query(pane);

  pane.keys({"F4"});
  ASSERT_TRUE(pane.wait_for("Run History of MONTHLY")) << pane.dump();
  // Newest first: 6 files of 17,101,010 bytes, 4 of them unusual (the largest total: 15 blocks),
  // then 4 files of 9,501,000 bytes, 3 unusual (17 of 30 half cells: 8 blocks and a half).
  const std::string newer = right("6", 11) + " " + right("17,101,010", 19) + " " + right("4", 8);
  EXPECT_EQ(wait_row(pane, 8, 22, 40, newer), newer) << pane.dump();
  auto pane_now = pane.capture();
  EXPECT_EQ(cells_text(pane_now, 4, 2, 78),
            layout_row(78, {{3, "Run History of MONTHLY"}, {71, "2 runs"}}));
  EXPECT_EQ(cells_text(pane_now, 8, 63, 15), repeat("█", 15));
  EXPECT_EQ(cells_text(pane_now, 9, 22, 40),
            right("4", 11) + " " + right("9,501,000", 19) + " " + right("3", 8));
  EXPECT_EQ(cells_text(pane_now, 9, 63, 15), repeat("█", 8) + "▌" + repeat(" ", 6));
  // The list bar on the newer run (red on light grey, from the date to the unusual lines), its
  // blocks beside the bar yellow on red as on the other rows; the older run white on red with
  // its blocks yellow.
  EXPECT_EQ(pane_now[7][30].fg, 4);
  EXPECT_EQ(pane_now[7][30].bg, 7);
  EXPECT_EQ(pane_now[7][2].bg, 7);
  EXPECT_EQ(pane_now[7][60].bg, 7);
  EXPECT_EQ(pane_now[7][61].bg, 4);
  for (int c = 62; c < 77; ++c) {
    EXPECT_EQ(pane_now[7][size_t(c)].fg, 14) << c;
    EXPECT_EQ(pane_now[7][size_t(c)].bg, 4) << c;
  }
  EXPECT_EQ(pane_now[8][31].fg, 15);
  EXPECT_EQ(pane_now[8][31].bg, 4);
  EXPECT_EQ(pane_now[8][63].fg, 14);
  EXPECT_EQ(pane_now[8][63].bg, 4);
  EXPECT_EQ(pane_now[2][1].ch, "┌");
  EXPECT_EQ(pane_now[2][1].fg, 0);
  EXPECT_EQ(pane_now[2][1].bg, 4);

  // Enter on the newer run: exactly the files that appeared, grew and went.
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("Big Files: Run of")) << pane.dump();
  pane_now = pane.capture();
  const std::string t = tree.string();
  const std::vector<std::string> changes = {
      layout_row(78, {{3, "New"}, {9, right("7,000,000", 13)}, {23, right("+7,000,000", 14)},
                      {38, cut(owner, 10)}, {49, place(t + "/new.bin")}}),
      layout_row(78, {{3, "New"}, {9, right("2,100,000", 13)}, {23, right("+2,100,000", 14)},
                      {38, cut(owner, 10)}, {49, place(t + "/fresh.dat")}}),
      layout_row(78, {{3, "Grown"}, {9, right("5,000,000", 13)}, {23, right("+2,500,000", 14)},
                      {38, cut(owner, 10)}, {49, place(t + "/grows.dat")}}),
      layout_row(78, {{3, "Gone"}, {9, right("0", 13)}, {23, right("-4,000,000", 14)},
                      {38, cut(owner, 10)}, {49, place(t + "/goes.dat")}}),
      layout_row(78, {}),
  };
  for (size_t i = 0; i < changes.size(); ++i)
    EXPECT_EQ(cells_text(pane_now, 10 + int(i), 2, 78), changes[i]) << i << "\n" << pane.dump();
  // The command line says the same, in the same order.
  EXPECT_EQ(command_line_changes(dir, "MONTHLY"),
            (std::vector<std::string>{"new new.bin", "new fresh.dat", "grown grows.dat", "gone goes.dat"}));
  EXPECT_EQ(cells_text(pane_now, 5, 2, 78), "┌" + repeat("─", 76) + "┐");
  EXPECT_EQ(cells_text(pane_now, 23, 2, 78),
            layout_row(78, {{3, "TAB - owners   PGUP/PGDN - page   ESC - escape"}, {66, "Page 1 of 1"}}));
  EXPECT_EQ(pane_now[9][2].fg, 15);
  EXPECT_EQ(pane_now[9][2].bg, 4);

  // Tab: the totals per owner, with the change since the run before.
  pane.keys({"Tab"});
  ASSERT_TRUE(pane.wait_for("Owners: Run of")) << pane.dump();
  pane_now = pane.capture();
  EXPECT_EQ(cells_text(pane_now, 10, 2, 78),
            layout_row(78, {{3, cut(owner, 12)}, {16, right("6", 10)}, {27, right("+2", 8)},
                            {36, right("17,101,010", 19)}, {56, right("+7,600,010", 17)}}));
  EXPECT_EQ(cells_text(pane_now, 11, 2, 78), layout_row(78, {}));

  // Esc closes the changes, Esc the runs: the main screen as it was.
  pane.keys({"Escape"});
  ASSERT_TRUE(pane.wait_gone("Owners: Run of")) << pane.dump();
  pane.keys({"Escape"});
  ASSERT_TRUE(pane.wait_gone("Run History of MONTHLY")) << pane.dump();
  EXPECT_TRUE(pane.row(10).starts_with("     █ MONTHLY         THE TREE")) << pane.dump();
  pane.keys({"Escape"});
  fs::remove_all(dir);
}

}  // namespace

namespace {

// F4 on an empty list opens nothing: the next key (Enter, which on an empty list opens the
// form to add a query) reaches the main screen.
TEST(HistoryInATerminal, F4OnAnEmptyListOpensNothing) {
  const fs::path dir = testing_support::fresh_dir("history-empty");
  TmuxPane pane(testing_support::talven_program(), dir.string());
  if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(pane.wait_for("ZEL DISK AUDIT")) << pane.dump();
  pane.keys({"F4"});
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("Record will be Added")) << pane.dump();
  EXPECT_EQ(pane.dump().find("Run History"), std::string::npos) << pane.dump();
  fs::remove_all(dir);
}

}  // namespace
