// Start-up: opening the data files (creating them, rebuilding their keys, stopping on files that
// cannot be used) up to the main screen.
#include <gtest/gtest.h>

#include <functional>

#include "screen/window.hpp"
#include "shell/talven.hpp"
#include "support/scenario.hpp"

using platform::attr;
using platform::Headless;
using platform::Key;
using namespace testing_support;

namespace {

const std::string kTitle = "ZEL DISK AUDIT USING THE NETWARE 'NDIR' COMMAND";

bool main_screen_shown() { return text_at(6, 17, int(kTitle.size())) == kTitle; }

// Every cell outside the main window (rows 5-20, columns 6-75) is a light grey blank.
void expect_blank_around_main_window() {
  for (int r = 1; r <= 25; ++r)
    for (int c = 1; c <= 80; ++c) {
      if (r >= 5 && r <= 20 && c >= 6 && c <= 75) continue;
      const auto& cell = platform::Screen::get().grid().at(r, c);
      ASSERT_TRUE(cell.ch == ' ' && cell.attr == attr(7, 0)) << "cell " << r << "," << c << "\n" << dump();
    }
}

std::string index_sql() {
  return query_sql("QUERY.DAT", "SELECT sql FROM sqlite_master WHERE type='index' AND sql IS NOT NULL");
}

class Startup : public Scenario {};

TEST_F(Startup, NeitherFilePresentCreatesBothAndShowsAnEmptyList) {
  Headless h;
  bool seen = false;
  h.then([&] {
     seen = true;
     EXPECT_TRUE(fs::exists("QUERY.DAT"));
     EXPECT_TRUE(fs::exists("PRINTERS.DAT"));
     EXPECT_TRUE(main_screen_shown()) << dump();
     expect_blank_around_main_window();
     for (int r = 10; r <= 15; ++r) EXPECT_EQ(text_at(r, 7, 68), std::string(68, ' ')) << "list row " << r - 9;
   })
      .press(Key::Esc);
  talven::TALVEN();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(h.ran_out());  // Esc on the empty list ended the program
  EXPECT_TRUE(stored().empty());
  // Both files are ours and shared normally by the next station.
  platform::KeyedFile p(data::printers_layout(), "next");
  EXPECT_TRUE(p.share()) << p.errtext();
}

TEST_F(Startup, OnlyTheMissingPrintersFileIsCreated) {
  make_files({{"MONTHLY", "MONTH END", "NDIR SYS:"}}, /*printers=*/false);
  ASSERT_FALSE(fs::exists("PRINTERS.DAT"));
  Headless h;
  h.then([&] {
     EXPECT_TRUE(fs::exists("PRINTERS.DAT"));
     EXPECT_EQ(text_at(10, 8, 15), "MONTHLY        ") << dump();
     EXPECT_EQ(text_at(10, 24, 9), "MONTH END");
     expect_blank_around_main_window();
   })
      .press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_FALSE(h.ran_out());
  EXPECT_EQ(stored(), std::vector<std::string>{"MONTHLY|MONTH END|NDIR SYS:"});
}

// Keys damaged as a station failing in the middle of a write leaves them: rebuilt on start-up.
TEST_F(Startup, DamagedKeysAreRebuiltAndTheProgramGoesOn) {
  struct Case {
    const char* what;
    const char* sql;
  } cases[] = {
      {"key index gone", nullptr},
      {"stored key value out of date", "UPDATE QUERY SET FILENAM_KEY = CAST('ZZZ' AS BLOB) WHERE QUERYFIL LIKE 'ALPHA%'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("QUERY.DAT");
    make_files({{"BRAVO", "SECOND", "NDIR B"}, {"ALPHA", "FIRST", "NDIR A"}});
    const std::string good_index = index_sql();
    ASSERT_NE(good_index, "<none>");
    if (c.sql) {
      ASSERT_EQ(exec_sql("QUERY.DAT", c.sql), SQLITE_OK);
    } else {
      const std::string name = query_sql("QUERY.DAT", "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL");
      ASSERT_EQ(exec_sql("QUERY.DAT", "DROP INDEX \"" + name + "\""), SQLITE_OK);
    }
    {
      platform::KeyedFile probe(data::query_layout(), "probe");
      ASSERT_FALSE(probe.share());
      ASSERT_EQ(probe.errcode(), 46) << probe.errtext();
    }
    Headless h;
    bool seen = false;
    h.then([&] {
       seen = true;
       // The list reads in key order again: the rebuilt key works.
       EXPECT_EQ(text_at(10, 8, 5), "ALPHA") << dump();
       EXPECT_EQ(text_at(11, 8, 5), "BRAVO");
       expect_blank_around_main_window();  // the rebuild's status line is gone too
     })
        .press(Key::CtrlEsc);
    talven::TALVEN();
    EXPECT_TRUE(seen);
    EXPECT_EQ(index_sql(), good_index);
    platform::KeyedFile after(data::query_layout(), "after");
    EXPECT_TRUE(after.share()) << after.errtext();
    after.close();
    data::QUERY().close();
    data::PRINTERS().close();
  }
}

// A rebuild that cannot finish stops the program; the stop box shows while the status line
// still tells of the rebuild in reverse colours.
TEST_F(Startup, FailedRebuildStopsWithTheRebuildStatusLineInReverse) {
  make_files({{"ALPHA", "FIRST", "NDIR A"}, {"BRAVO", "SECOND", "NDIR B"}});
  // Two records with the same name: the unique key cannot be built.
  ASSERT_EQ(exec_sql("QUERY.DAT", "UPDATE QUERY SET QUERYFIL = 'ALPHA          ' WHERE QUERYFIL LIKE 'BRAVO%'"),
            SQLITE_OK);
  Headless h;
  bool seen = false;
  h.then([&] {
     seen = true;
     EXPECT_EQ(stop_message(), "Cannot Build QUERY.DAT" + std::string(55, ' ') + " - Error: CREATES DUPLICATE KEY");
     const std::string status = "REBUILDING KEY FILES FOR QUERY.DAT";
     const int lead = (81 - int(status.size())) / 2;
     EXPECT_EQ(text_at(25, 1, 80), std::string(size_t(lead), ' ') + status + std::string(size_t(80 - lead - int(status.size())), ' '));
     EXPECT_TRUE(colour_of_span(25, 1, 80, attr(0, 7))) << dump();
   })
      .press(Key::Esc);
  talven::TALVEN();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(h.ran_out());
  EXPECT_FALSE(fs::exists("PRINTERS.DAT"));  // the program ended at the stop
}

// Files that cannot be shared at all: the stop names the file at its full 64 characters and the
// platform's error; Enter brings the same stop back, Esc ends the program before the main screen.
TEST_F(Startup, FileThatCannotBeSharedStopsTheProgram) {
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* error;
  } cases[] = {
      {"QUERY.DAT is a directory", [] { fs::create_directory("QUERY.DAT"); }, "ACCESS DENIED"},
      {"QUERY.DAT is not a database",
       [] { std::ofstream("QUERY.DAT") << "QUERY NAME,DESCRIPTION\nMONTHLY,MONTH END\n"; }, "NOT A DATA FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all("QUERY.DAT", ec);
    fs::remove("PRINTERS.DAT", ec);
    c.make();
    const std::string before = fs::is_directory("QUERY.DAT") ? std::string() : slurp("QUERY.DAT");
    {
      // The file really cannot be shared, whoever runs the test.
      platform::KeyedFile probe(data::query_layout(), "probe");
      ASSERT_FALSE(probe.share());
      ASSERT_NE(probe.errcode(), 2);
      ASSERT_NE(probe.errcode(), 46);
    }
    const std::string expected = "Cannot Share QUERY.DAT" + std::string(55, ' ') + " - Error: " + c.error;
    Headless h;
    int stops = 0;
    auto at_stop = [&] {
      ++stops;
      EXPECT_EQ(stop_message(), expected) << dump();
      EXPECT_FALSE(main_screen_shown());
      EXPECT_EQ(scr::rtrim(text_at(25, 1, 80)), std::string(29, ' ') + "SHARING FILE: QUERY.DAT");
    };
    h.then(at_stop).press(Key::Enter).then(at_stop).press(Key::Esc);
    talven::TALVEN();
    EXPECT_EQ(stops, 2);
    EXPECT_FALSE(h.ran_out());  // nothing waited for a key after Esc: the main screen never came
    EXPECT_FALSE(fs::exists("PRINTERS.DAT"));
    if (!before.empty()) EXPECT_EQ(slurp("QUERY.DAT"), before);  // never changed
    data::QUERY().close();
  }
}

}  // namespace
