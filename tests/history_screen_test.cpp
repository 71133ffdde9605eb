// F4 on the main screen: the run history window of a query, what changed in a run against the
// run before it, and the totals per owner, driven by keys on a headless screen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "app/talven.hpp"
#include "data/history.hpp"
#include "support/private_pg.hpp"
#include "support/scenario.hpp"

using platform::attr;
using platform::Headless;
using platform::Key;
using platform::Screen;
using namespace testing_support;

namespace {

constexpr uint8_t kRed = attr(15, 4);     // the windows' text
constexpr uint8_t kFrame = attr(0, 4);    // their frames
constexpr uint8_t kBlocks = attr(14, 4);  // the runs' bars
constexpr uint8_t kBar = attr(4, 7);      // the list bar

// 12/22/26 08:00:00 UTC; the tests run with TZ set to UTC.
constexpr int64_t kMorning = 1797926400;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A row of a window as its layout writes it: from window column 1 to `width`, blanks but for the
// texts placed at their window columns (UTF-8, one cell per character), between the side lines.
std::string layout_row(int width, std::initializer_list<std::pair<int, std::string>> texts) {
  std::vector<std::string> cells(size_t(width), " ");
  cells.front() = "│";
  cells.back() = "│";
  for (const auto& [col, text] : texts) {
    size_t i = 0;
    int c = col;
    while (i < text.size()) {
      const unsigned char b = text[i];
      const size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
      cells.at(size_t(c - 1)) = text.substr(i, len);
      i += len;
      ++c;
    }
  }
  std::string out;
  for (const auto& c : cells) out += c;
  return out;
}

std::string right(const std::string& s, int width) { return std::string(size_t(width) - s.size(), ' ') + s; }

data::BigFile big(std::string dir, std::string name, long long size, std::string owner) {
  return data::BigFile{std::move(dir), std::move(name), size, std::move(owner)};
}

// The history window's scenarios, with the data files in SQLite files or on the server.
class HistoryScenario : public Scenario {
 protected:
  void set_up(bool on_server) {
    Scenario::SetUp();
    const char* tz = std::getenv("TZ");
    old_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC0", 1);
    tzset();
    if (on_server) {
      conninfo_ = pg_conninfo();
      if (conninfo_.empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
      schema_ = pg_new_schema();
      std::ofstream("TALVEN.INI") << "DATABASE=" << conninfo_ << "\nSCHEMA=" << schema_ << "\n";
    }
    make_files({{"MONTHLY", "MONTH END", "NDIR /srv"}, {"WEEKLY", "WEEK END", "NDIR /home"}});
  }
  void TearDown() override {
    if (had_tz_) setenv("TZ", old_tz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    Scenario::TearDown();
    if (!schema_.empty()) pg_exec("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE", conninfo_);
  }

  // Keeps a run of a query as a report build would.
  static void keep(const std::string& query, int64_t when, long long files, long long bytes, long long unusual,
                   std::vector<data::BigFile> big_files = {}, std::vector<data::OwnerTotal> owners = {}) {
    data::HistoryRun r;
    r.query = query;
    r.when = when;
    r.station = "test:1";
    r.lines_per_page = 59;
    r.line_count = files + 10;
    r.file_count = files;
    r.total_bytes = bytes;
    r.unusual_count = unusual;
    r.big_files = std::move(big_files);
    r.owners = std::move(owners);
    ASSERT_EQ(data::history_add(&r, 100), 0);
  }

  // The runs window (screen rows 3 to 22, columns 2 to 79): window row r is screen row r + 2.
  static std::string runs_row(int r) { return text_at(r + 2, 2, 78); }
  // The changes window (screen rows 5 to 24, columns 2 to 79).
  static std::string changes_row(int r) { return text_at(r + 4, 2, 78); }
  // The runs list row (1 to 12) the bar is on: its 59 cells from the date to the unusual lines
  // in the bar colour, the run's blocks beside it in their own; 0 none, -1 several.
  static int bar_row() {
    int found = 0;
    for (int r = 1; r <= 12; ++r) {
      bool any = false;
      for (int c = 3; c <= 78; ++c) any = any || attr_at(r + 7, c) == kBar;
      if (!any) continue;
      if (found || !colour_of_span(r + 7, 3, 59, kBar) || attr_at(r + 7, 62) != kRed) return -1;
      found = r;
    }
    return found;
  }
  // The date and time on each runs list row, blank rows as "".
  static std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (int r = 8; r <= 19; ++r) out.emplace_back(platform::trim_right(text_at(r, 4, 17)));
    return out;
  }

 private:
  std::string old_tz_, conninfo_, schema_;
  bool had_tz_ = false;
};

// Both stores.
class RunHistory : public HistoryScenario, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { set_up(GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(Stores, RunHistory, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Server" : "Files");
                         });

// The SQLite file only: a HISTORY.DAT that is not one.
class RunHistoryFile : public HistoryScenario {
 protected:
  void SetUp() override { set_up(false); }
};

// A run of MONTHLY at kMorning plus minutes, as the list shows its date and time.
std::string at_minute(int m) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "12/22/26 %02d:%02d:00", 8 + m / 60, m % 60);
  return buf;
}

TEST_P(RunHistory, RunsWindowMatchesItsLayoutAndEscGivesTheMainScreenBack) {
  keep("MONTHLY", kMorning, 1200, 10000000, 2);
  keep("MONTHLY", kMorning + 60, 1500, 30000000, 4);
  keep("MONTHLY", kMorning + 120, 1400, 20000000, 3);
  keep("WEEKLY", kMorning + 180, 9, 9, 9);  // another query's run is not listed
  Headless h;
  platform::Grid main_screen;
  bool seen = false;
  h.then([&] { main_screen = Screen::get().grid(); }).press(Key::F4);
  h.then([&] {
    seen = true;
    EXPECT_EQ(runs_row(1), "┌" + repeat("─", 76) + "┐");
    EXPECT_EQ(runs_row(20), "└" + repeat("─", 76) + "┘");
    for (int r : {3, 5, 18}) EXPECT_EQ(runs_row(r), "├" + repeat("─", 76) + "┤") << r;
    for (int r : {1, 3, 5, 18, 20}) EXPECT_TRUE(colour_of_span(r + 2, 2, 78, kFrame)) << r;
    for (int r = 2; r <= 19; ++r) {
      EXPECT_EQ(attr_at(r + 2, 2), kFrame) << r;
      EXPECT_EQ(attr_at(r + 2, 79), kFrame) << r;
    }
    EXPECT_EQ(runs_row(2), layout_row(78, {{3, "Run History of MONTHLY"}, {71, "3 runs"}}));
    EXPECT_EQ(runs_row(4), layout_row(78, {{3, "Date"},
                                           {12, "Time"},
                                           {21, right("Files", 11)},
                                           {33, right("Total Bytes", 19)},
                                           {53, right("Unusual", 8)},
                                           {62, "Relative Size"}}));
    // Newest first; the bars in half cells of 15: 20/30 of 30 is 20, 30/30 is 30, 10/30 is 10.
    EXPECT_EQ(runs_row(6), layout_row(78, {{3, "12/22/26 08:02:00"},
                                           {21, right("1,400", 11)},
                                           {33, right("20,000,000", 19)},
                                           {53, right("3", 8)},
                                           {62, repeat("█", 10)}}));
    EXPECT_EQ(runs_row(7), layout_row(78, {{3, "12/22/26 08:01:00"},
                                           {21, right("1,500", 11)},
                                           {33, right("30,000,000", 19)},
                                           {53, right("4", 8)},
                                           {62, repeat("█", 15)}}));
    EXPECT_EQ(runs_row(8), layout_row(78, {{3, "12/22/26 08:00:00"},
                                           {21, right("1,200", 11)},
                                           {33, right("10,000,000", 19)},
                                           {53, right("2", 8)},
                                           {62, repeat("█", 5)}}));
    for (int r = 9; r <= 17; ++r) EXPECT_EQ(runs_row(r), layout_row(78, {})) << r;
    EXPECT_EQ(runs_row(19), layout_row(78, {{3, "ENTER - what changed   PGUP/PGDN - page   ESC - escape"}}));
    EXPECT_TRUE(colour_of_span(4, 4, 22, kRed));
    EXPECT_TRUE(colour_of_span(21, 4, 54, kRed));
    // The bar on the newest run; the other runs white on red with their blocks yellow. The
    // newest run's blocks stay yellow on red beside the bar, so that they show there too.
    EXPECT_EQ(bar_row(), 1) << dump();
    EXPECT_TRUE(colour_of_span(8, 63, 10, kBlocks));
    EXPECT_TRUE(colour_of_span(8, 73, 5, kRed));
    EXPECT_TRUE(colour_of_span(9, 4, 17, kRed));
    EXPECT_TRUE(colour_of_span(9, 34, 19, kRed));
    EXPECT_TRUE(colour_of_span(9, 63, 15, kBlocks));
    EXPECT_TRUE(colour_of_span(10, 63, 5, kBlocks));
    EXPECT_FALSE(Screen::get().cursor().visible);
  });
  h.press(Key::Esc).then([&] { EXPECT_TRUE(Screen::get().grid() == main_screen) << dump(); });
  h.press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(h.ran_out());
}

TEST_P(RunHistory, NoRunsKeptSaysSo) {
  keep("WEEKLY", kMorning, 1, 1, 0);
  Headless h;
  h.press(Key::F4).then([&] {
    EXPECT_EQ(runs_row(2), layout_row(78, {{3, "Run History of MONTHLY"}, {71, "0 runs"}}));
    EXPECT_EQ(runs_row(6), layout_row(78, {{3, "No runs of this query are kept yet."}}));
    EXPECT_EQ(runs_row(8),
              layout_row(78, {{3, "A run is kept each time its report is built (F2, or talven run)."}}));
    EXPECT_EQ(bar_row(), 0);
  });
  // Enter and the list keys do nothing on an empty list; Esc closes it.
  h.press(Key::Enter).press(Key::PgDn).press(Key::Down).then([&] {
    EXPECT_EQ(runs_row(6), layout_row(78, {{3, "No runs of this query are kept yet."}}));
    EXPECT_EQ(bar_row(), 0);
  });
  h.press(Key::Esc).then([&] { EXPECT_EQ(text_at(6, 17, 14), "ZEL DISK AUDIT"); }).press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_FALSE(h.ran_out());
}

TEST_P(RunHistory, ManyRunsScrollAndPageAsTheListsDo) {
  for (int m = 0; m < 15; ++m) keep("MONTHLY", kMorning + 60 * m, 10, 1000 + m, 0);
  // Newest first: list index i shows the run of minute 14 - i.
  auto page_from = [](int first) {
    std::vector<std::string> out;
    for (int i = first; i < first + 12; ++i) out.push_back(i < 15 ? at_minute(14 - i) : "");
    return out;
  };
  Headless h;
  int checks = 0;
  auto expect = [&](int first, int bar) {
    return [&, first, bar] {
      ++checks;
      EXPECT_EQ(listed(), page_from(first)) << dump();
      EXPECT_EQ(bar_row(), bar);
    };
  };
  h.press(Key::F4).then(expect(0, 1));
  for (int i = 0; i < 11; ++i) h.press(Key::Down);
  h.then(expect(0, 12));
  h.press(Key::Down).then(expect(1, 12));  // scrolls by one
  h.press(Key::Down).press(Key::Down).then(expect(3, 12));
  h.press(Key::Down).then(expect(3, 12));  // nothing after the oldest run
  h.press(Key::Home).then(expect(3, 1)).press(Key::Up).then(expect(2, 1));
  h.press(Key::End).then(expect(2, 12));
  h.press(Key::PgUp).then(expect(0, 12)).press(Key::PgDn).then(expect(3, 12));
  h.press(Key::CtrlPgUp).then(expect(0, 1)).press(Key::CtrlPgDn).then(expect(3, 12));
  h.press(Key::Esc).press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_EQ(checks, 12);
  EXPECT_FALSE(h.ran_out());
}

// Thirteen big files new, one grown, one gone, one the same: two pages of changes.
TEST_P(RunHistory, ChangesAgainstTheRunBeforeInPages) {
  // Owners of 10 characters show whole; longer ones are cut with a mark, as places are.
  std::vector<data::BigFile> before = {big("/srv/a", "same.dat", 3000000, "alice12345"),
                                       big("/srv/a", "grows.dat", 5000000, "alice12345"),
                                       big("/srv/b", "goes.dat", 4000000, "bob_the_builder")};
  std::vector<data::BigFile> after = {big("/srv/a", "same.dat", 3000000, "alice12345"),
                                      big("/srv/a", "grows.dat", 6500000, "alice12345")};
  for (int i = 1; i <= 13; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "new%02d.dat", i);
    after.push_back(big("/srv/c", name, 2000000 + 100000LL * i, "carol"));
  }
  keep("MONTHLY", kMorning, 3, 12000000, 3, before);
  keep("MONTHLY", kMorning + 3600, 15, 40000000, 15, after);
  const std::string keys_line = "TAB - owners   PGUP/PGDN - page   ESC - escape";
  Headless h;
  h.press(Key::F4).press(Key::Enter).then([&] {
    EXPECT_EQ(changes_row(1), "┌" + repeat("─", 76) + "┐");
    EXPECT_EQ(changes_row(2),
              layout_row(78, {{3, "Big Files: Run of 12/22/26 09:00:00 against 12/22/26 08:00:00"}}));
    EXPECT_EQ(changes_row(4), layout_row(78, {{3, "What"},
                                              {9, right("Size", 13)},
                                              {23, right("Change", 14)},
                                              {38, "Owner"},
                                              {49, "Directory and Name"}}));
    // The new ones first, largest first.
    for (int row = 6; row <= 17; ++row) {
      const int i = 13 - (row - 6);
      char name[32];
      std::snprintf(name, sizeof name, "/srv/c/new%02d.dat", i);
      const std::string size = std::to_string(2 + i / 10) + "," + std::to_string(i % 10) + "00,000";
      EXPECT_EQ(changes_row(row), layout_row(78, {{3, "New"}, {9, right(size, 13)},
                                                  {23, right("+" + size, 14)}, {38, "carol"}, {49, name}}))
          << row;
    }
    EXPECT_EQ(changes_row(19), layout_row(78, {{3, keys_line}, {66, "Page 1 of 2"}}));
    EXPECT_TRUE(colour_of_span(10, 4, 3, kRed));
    EXPECT_TRUE(colour_of_span(10, 50, 16, kRed));
    EXPECT_TRUE(colour_of_span(5, 2, 78, kFrame));
    // The runs window's title still shows above it.
    EXPECT_TRUE(runs_row(2).starts_with("│ Run History of MONTHLY ")) << runs_row(2);
  });
  h.press(Key::PgDn).then([&] {
    EXPECT_EQ(changes_row(6), layout_row(78, {{3, "New"}, {9, right("2,100,000", 13)}, {23, right("+2,100,000", 14)},
                                              {38, "carol"}, {49, "/srv/c/new01.dat"}}));
    EXPECT_EQ(changes_row(7), layout_row(78, {{3, "Grown"}, {9, right("6,500,000", 13)},
                                              {23, right("+1,500,000", 14)}, {38, "alice12345"},
                                              {49, "/srv/a/grows.dat"}}));
    EXPECT_EQ(changes_row(8), layout_row(78, {{3, "Gone"}, {9, right("0", 13)}, {23, right("-4,000,000", 14)},
                                              {38, "bob_the_.."}, {49, "/srv/b/goes.dat"}}));
    for (int r = 9; r <= 17; ++r) EXPECT_EQ(changes_row(r), layout_row(78, {})) << r;
    EXPECT_EQ(changes_row(19), layout_row(78, {{3, keys_line}, {66, "Page 2 of 2"}}));
  });
  h.press(Key::PgDn).then([&] { EXPECT_EQ(changes_row(19), layout_row(78, {{3, keys_line}, {66, "Page 2 of 2"}})); });
  h.press(Key::PgUp).then([&] {
    EXPECT_EQ(changes_row(19), layout_row(78, {{3, keys_line}, {66, "Page 1 of 2"}}));
    EXPECT_TRUE(changes_row(6).starts_with("│ New     ")) << changes_row(6);
  });
  h.press(Key::End).then([&] { EXPECT_TRUE(changes_row(7).starts_with("│ Grown   ")) << changes_row(7); });
  // Esc closes the changes and the runs window is as it was, bar on the newest run.
  h.press(Key::Esc).then([&] {
    EXPECT_TRUE(runs_row(6).starts_with("│ 12/22/26 09:00:00   ")) << runs_row(6);
    EXPECT_EQ(runs_row(20), "└" + repeat("─", 76) + "┘");
    EXPECT_EQ(bar_row(), 1);
  });
  // The oldest run has no run before it: every big file is new.
  h.press(Key::Down).press(Key::Enter).then([&] {
    EXPECT_EQ(changes_row(2), layout_row(78, {{3, "Big Files: First Run 12/22/26 08:00:00, every big file is new"}}));
    EXPECT_TRUE(changes_row(6).starts_with("│ New     ")) << changes_row(6);
    EXPECT_EQ(changes_row(8), layout_row(78, {{3, "New"}, {9, right("3,000,000", 13)}, {23, right("+3,000,000", 14)},
                                              {38, "alice12345"}, {49, "/srv/a/same.dat"}}));
    EXPECT_EQ(changes_row(9), layout_row(78, {}));
    EXPECT_EQ(changes_row(19), layout_row(78, {{3, keys_line}, {66, "Page 1 of 1"}}));
  });
  h.press(Key::Esc).press(Key::Esc).press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_FALSE(h.ran_out());
}

TEST_P(RunHistory, TabTogglesToTheOwnersAndBack) {
  keep("MONTHLY", kMorning, 30, 19000000, 0, {},
       {{"alice", 20, 15000000}, {"carol_the_clerk", 10, 4000000}});
  keep("MONTHLY", kMorning + 60, 35, 28000000, 0, {},
       {{"alice", 22, 20000000}, {"bob", 13, 8000000}});
  Headless h;
  h.press(Key::F4).press(Key::Enter).then([&] {
    EXPECT_EQ(changes_row(6), layout_row(78, {{3, "No big files (above 2,000,000 bytes) in this run."}}));
  });
  h.press(Key::Tab).then([&] {
    EXPECT_EQ(changes_row(2),
              layout_row(78, {{3, "Owners: Run of 12/22/26 08:01:00 against 12/22/26 08:00:00"}}));
    EXPECT_EQ(changes_row(4), layout_row(78, {{3, "Owner"},
                                              {16, right("Files", 10)},
                                              {27, right("Change", 8)},
                                              {36, right("Bytes", 19)},
                                              {56, right("Change", 17)}}));
    EXPECT_EQ(changes_row(6), layout_row(78, {{3, "alice"}, {16, right("22", 10)}, {27, right("+2", 8)},
                                              {36, right("20,000,000", 19)}, {56, right("+5,000,000", 17)}}));
    EXPECT_EQ(changes_row(7), layout_row(78, {{3, "bob"}, {16, right("13", 10)}, {27, right("+13", 8)},
                                              {36, right("8,000,000", 19)}, {56, right("+8,000,000", 17)},
                                              {74, "New"}}));
    // An owner longer than the column's 12 characters, cut with a mark.
    EXPECT_EQ(changes_row(8), layout_row(78, {{3, "carol_the_.."}, {16, right("0", 10)}, {27, right("-10", 8)},
                                              {36, right("0", 19)}, {56, right("-4,000,000", 17)},
                                              {74, "Gone"}}));
    EXPECT_EQ(changes_row(9), layout_row(78, {}));
    EXPECT_EQ(changes_row(19),
              layout_row(78, {{3, "TAB - big files   PGUP/PGDN - page   ESC - escape"}, {66, "Page 1 of 1"}}));
  });
  h.press(Key::Tab).then([&] {
    EXPECT_TRUE(changes_row(2).starts_with("│ Big Files: Run of 12")) << changes_row(2);
    EXPECT_TRUE(changes_row(19).starts_with("│ TAB - owners   PGU")) << changes_row(19);
  });
  // Other keys beep and leave the page as it is; Esc closes the changes, then the runs.
  h.press(Key::Up).type("x").press(Key::Enter).then([&] {
    EXPECT_EQ(changes_row(6), layout_row(78, {{3, "No big files (above 2,000,000 bytes) in this run."}}));
  });
  h.press(Key::Esc).then([&] { EXPECT_TRUE(runs_row(2).starts_with("│ Run History of MONTHLY ")) << runs_row(2); });
  h.press(Key::Esc).then([&] { EXPECT_EQ(text_at(6, 17, 14), "ZEL DISK AUDIT"); }).press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_FALSE(h.ran_out());
}

// The runs are read again after the changes window: a run another station kept meanwhile shows
// and the bar stays on the run it was on; a run removed meanwhile (beyond the runs kept) opens
// no changes, and the list shows the runs as they are now.
TEST_P(RunHistory, TheListIsReadAgainAfterTheChanges) {
  keep("MONTHLY", kMorning, 1, 100, 0);
  keep("MONTHLY", kMorning + 60, 1, 200, 0);
  Headless h;
  h.press(Key::F4).press(Key::Down).press(Key::Enter).then([&] {
    EXPECT_TRUE(changes_row(2).starts_with("│ Big Files: First Run 12/22/26 08:00:00")) << changes_row(2);
    keep("MONTHLY", kMorning + 120, 1, 300, 0);
  });
  h.press(Key::Esc).then([&] {
    EXPECT_EQ(listed(), (std::vector<std::string>{at_minute(2), at_minute(1), at_minute(0), "", "", "", "", "", "",
                                                  "", "", ""}));
    EXPECT_EQ(bar_row(), 3);
    EXPECT_TRUE(runs_row(2).starts_with("│ Run History of MONTHLY")) << runs_row(2);
    EXPECT_TRUE(runs_row(2).ends_with("3 runs │")) << runs_row(2);
    // Another station keeps only its newest run: the two older ones go.
    data::HistoryRun r;
    r.query = "MONTHLY";
    r.when = kMorning + 180;
    r.file_count = 1;
    r.total_bytes = 400;
    ASSERT_EQ(data::history_add(&r, 1), 0);
  });
  h.press(Key::Enter).then([&] {
    EXPECT_EQ(changes_row(2).find("Big Files"), std::string::npos) << dump();
    EXPECT_EQ(listed(), (std::vector<std::string>{at_minute(3), "", "", "", "", "", "", "", "", "", "", ""}));
    EXPECT_EQ(bar_row(), 1);
  });
  h.press(Key::Esc).press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_FALSE(h.ran_out());
}

// F4 with no query under the bar (an empty list): no run history opens, with a blank name or
// any other; a beep, and the main screen stays as it was.
class RunHistoryNoQuery : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    make_files(std::vector<QueryRow>{});
  }
};

TEST_F(RunHistoryNoQuery, F4OnAnEmptyListOpensNothing) {
  Headless h;
  platform::Grid main_screen;
  int beeps = 0;
  h.then([&] {
    main_screen = Screen::get().grid();
    beeps = Screen::get().beeps();
  });
  h.press(Key::F4).then([&] {
    EXPECT_TRUE(Screen::get().grid() == main_screen) << dump();
    EXPECT_EQ(Screen::get().beeps(), beeps + 1);
    for (int r = 1; r <= 25; ++r) EXPECT_EQ(text_at(r, 1, 80).find("Run History"), std::string::npos) << r;
  });
  h.press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_FALSE(h.ran_out());
  EXPECT_FALSE(std::filesystem::exists("HISTORY.DAT"));
}

TEST_F(RunHistoryFile, AHistoryFileThatCannotBeReadGoesToTheStopBox) {
  keep("MONTHLY", kMorning, 1, 1, 0);
  { std::ofstream(dir_ / "HISTORY.DAT", std::ios::trunc) << "this is not a history file, only text\n"; }
  Headless h;
  std::string message;
  h.press(Key::F4).then([&] { message = stop_message(); });
  // Enter goes on: the window closes and the main screen is back.
  h.press(Key::Enter).then([&] {
    EXPECT_EQ(stop_message(), "<no stop box>");
    EXPECT_EQ(text_at(6, 17, 14), "ZEL DISK AUDIT");
  });
  // Esc in the box ends the program; the stop as standard error will tell it names the path.
  h.press(Key::F4).then([&] { EXPECT_NE(stop_message(), "<no stop box>"); }).press(Key::Esc);
  talven::TALVEN();
  EXPECT_EQ(message, "Cannot Read HISTORY.DAT - Error: NOT A DATA FILE") << message;
  EXPECT_EQ(Screen::get().stop_text(),
            "Cannot Read " + (std::filesystem::canonical(dir_) / "HISTORY.DAT").string() + " - Error: NOT A DATA FILE");
  EXPECT_FALSE(h.ran_out());
}

}  // namespace
