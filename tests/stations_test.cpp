// Two stations on one directory: station A is the program driven by keys, station B a second
// QUERY file of its own acting between A's keys.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "screen/window.hpp"
#include "shell/talven.hpp"
#include "support/scenario.hpp"

using platform::Headless;
using platform::Key;
using platform::KeyedFile;
using platform::Screen;
using namespace testing_support;

namespace {

class TwoStations : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    make_files({{"ALPHA", "FIRST", "NDIR A"}, {"BRAVO", "SECOND", "NDIR B"}, {"CHARLIE", "THIRD", "NDIR C"}});
    ASSERT_TRUE(b_.share()) << b_.errtext();
  }
  void TearDown() override {
    b_.close();
    Scenario::TearDown();
  }

  data::QueRecord& rec() { return *reinterpret_cast<data::QueRecord*>(b_.buffer()); }
  // Station B reads a query by its name.
  void b_read(std::string_view name) {
    b_.clear();
    data::assign(rec().QUERYFIL, 15, name);
    ASSERT_TRUE(b_.get_key()) << name << ": " << b_.errtext();
  }

  KeyedFile b_{data::query_layout(), "station-B"};
};

// The form's message line without its blanks.
std::string form_message() {
  const std::string m = text_at(9, 26, 30);
  const size_t a = m.find_first_not_of(' ');
  return a == std::string::npos ? std::string() : std::string(scr::rtrim(m.substr(a)));
}
bool form_shown() { return text_at(11, 8, 11) == "Query Name:"; }
bool cursor_on_name() {
  const auto& c = Screen::get().cursor();
  return c.visible && c.row == 11 && c.col == 20;
}

// On the form of a change: from the name to the description, which is typed anew.
void new_description(Headless& h, std::string_view text) {
  h.press(Key::Enter).press(Key::Home);
  for (int i = 0; i < 50; ++i) h.press(Key::Del);
  h.type(text);
}

TEST_F(TwoStations, ChangeAgainstChangeShowsTheOtherVersionThenCommits) {
  Headless h;
  int beeps = 0;
  h.press(Key::Enter);  // A changes ALPHA
  new_description(h, "FROM A");
  h.then([&] {
    b_read("ALPHA");
    data::assign(rec().QUERYDES, 50, "FROM B");
    ASSERT_TRUE(b_.put()) << b_.errtext();
    beeps = Screen::get().beeps();
  });
  h.press(Key::CtrlEnter).then([&] {
    EXPECT_TRUE(form_shown());
    EXPECT_EQ(form_message(), "CHANGED BY ANOTHER STATION") << dump();
    EXPECT_EQ(text_at(12, 20, 7), "FROM B ");
    EXPECT_TRUE(cursor_on_name());
    EXPECT_EQ(Screen::get().beeps(), beeps + 1);
    EXPECT_EQ(stored()[0], "ALPHA|FROM B|NDIR A");  // nothing written
  });
  new_description(h, "FROM A AGAIN");
  h.press(Key::CtrlEnter).then([&] { EXPECT_FALSE(form_shown()); });
  h.press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_EQ(stored()[0], "ALPHA|FROM A AGAIN|NDIR A");
  EXPECT_EQ(stored().size(), 3u);
}

TEST_F(TwoStations, ChangeOfAQueryDeletedMeanwhileAddsItAgain) {
  Headless h;
  h.press(Key::Enter);
  new_description(h, "FROM A");
  h.then([&] {
    b_read("ALPHA");
    ASSERT_TRUE(b_.remove()) << b_.errtext();
  });
  h.press(Key::CtrlEnter).then([&] {
    EXPECT_FALSE(form_shown()) << dump();
    EXPECT_EQ(text_at(10, 8, 5), "ALPHA");
    EXPECT_EQ(text_at(10, 24, 6), "FROM A");
  });
  h.press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_EQ(stored(), (std::vector<std::string>{"ALPHA|FROM A|NDIR A", "BRAVO|SECOND|NDIR B", "CHARLIE|THIRD|NDIR C"}));
}

TEST_F(TwoStations, DeleteOfAQueryDeletedMeanwhileEndsQuietly) {
  Headless h;
  h.press(Key::Del).then([&] {
    b_read("ALPHA");
    ASSERT_TRUE(b_.remove()) << b_.errtext();
  });
  h.press(Key::Enter).then([&] {
    EXPECT_FALSE(form_shown());
    EXPECT_EQ(stop_message(), "<no stop box>");
    EXPECT_EQ(text_at(10, 8, 5), "BRAVO") << dump();
    EXPECT_EQ(text_at(12, 8, 7), "       ");
  });
  h.press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_EQ(stored(), (std::vector<std::string>{"BRAVO|SECOND|NDIR B", "CHARLIE|THIRD|NDIR C"}));
}

TEST_F(TwoStations, SameNewNameAddedByBothOnlyTheFirstWins) {
  Headless h;
  h.press(Key::Ins).type("DELTA").press(Key::Enter).type("FROM A");  // the name check passed
  h.then([&] {
    b_.clear();
    data::assign(rec().QUERYFIL, 15, "DELTA");
    data::assign(rec().QUERYDES, 50, "FROM B");
    ASSERT_TRUE(b_.add()) << b_.errtext();
  });
  h.press(Key::Enter).type("NDIR D").press(Key::CtrlEnter).then([&] {
    EXPECT_TRUE(form_shown());
    EXPECT_EQ(form_message(), "CREATES DUPLICATE KEY") << dump();
    EXPECT_TRUE(cursor_on_name());
  });
  h.press(Key::CtrlEsc).press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_EQ(stored().size(), 4u);
  EXPECT_EQ(stored()[3], "DELTA|FROM B|");
}

// The headless screen, keeping the status line (text and colours) of every picture the user saw.
struct WatchingScreen : Headless {
  std::vector<std::string> status_lines;
  std::vector<bool> in_status_colours;
  void present(const platform::Grid& g, const platform::Cursor& c) override {
    Headless::present(g, c);
    status_lines.push_back(g.row_text(25));
    bool grey = true;
    for (int col = 1; col <= 80; ++col) grey = grey && g.at(25, col).attr == platform::attr(7, 0);
    in_status_colours.push_back(grey);
  }
};

TEST_F(TwoStations, CommitWaitsWhileTheOtherStationHoldsTheRecord) {
  WatchingScreen h;
  std::atomic<bool> released{false};
  std::thread releaser;
  h.press(Key::Enter);
  new_description(h, "FROM A");
  h.then([&] {
    b_read("ALPHA");
    const long pos = b_.position();
    b_.hold(0);
    ASSERT_TRUE(b_.get(pos)) << b_.errtext();
    KeyedFile third(data::query_layout(), "station-C");  // the hold is really there
    ASSERT_TRUE(third.share());
    third.hold(0);
    ASSERT_FALSE(third.get(pos));
    ASSERT_EQ(third.errcode(), 43);
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      released = true;
      b_.release();
    });
    h.status_lines.clear();
    h.in_status_colours.clear();
  });
  h.press(Key::CtrlEnter).then([&] {
    EXPECT_TRUE(released.load());  // the write came only after B let go
    EXPECT_FALSE(form_shown()) << dump();
    EXPECT_EQ(KeyedFile::stale_mark_limit(), 0);
    // While it waited the status line said so, centred in the status line's colours; when the
    // wait ended it was blank again.
    const std::string text = "WAITING FOR A RECORD HELD BY ANOTHER STATION";
    const std::string waiting = std::string(18, ' ') + text + std::string(18, ' ');
    ASSERT_GE(h.status_lines.size(), 2u);
    EXPECT_EQ(h.status_lines[0], waiting);
    EXPECT_TRUE(h.in_status_colours[0]);
    EXPECT_EQ(h.status_lines[1], std::string(80, ' '));
    EXPECT_EQ(text_at(25, 1, 80), std::string(80, ' '));
  });
  h.press(Key::CtrlEsc);
  talven::TALVEN();
  if (releaser.joinable()) releaser.join();
  EXPECT_EQ(stored()[0], "ALPHA|FROM A|NDIR A");
}

}  // namespace
