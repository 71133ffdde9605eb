// Two stations on one directory: station A is the program (or one of its forms) driven by keys,
// station B a second QUERY or PRINTERS file of its own acting between A's keys.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <thread>

#include "app/talven.hpp"
#include "platform/text.hpp"
#include "platform/waits.hpp"
#include "printers/printers.hpp"
#include "queries/queries.hpp"
#include "screen/window.hpp"
#include "support/read_lock.hpp"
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
    platform::note_termination(0);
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

// A form's message line without its blanks.
std::string trimmed_message(const std::string& m) {
  const size_t a = m.find_first_not_of(' ');
  return a == std::string::npos ? std::string() : std::string(platform::trim_right(m.substr(a)));
}
std::string form_message() { return trimmed_message(text_at(9, 26, 30)); }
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
    const auto shown = std::find(h.status_lines.begin(), h.status_lines.end(), waiting);
    ASSERT_NE(shown, h.status_lines.end()) << "the wait was never shown";
    EXPECT_TRUE(h.in_status_colours[size_t(shown - h.status_lines.begin())]);
    EXPECT_NE(std::find(shown, h.status_lines.end(), std::string(80, ' ')), h.status_lines.end())
        << "the status line was not blanked when the wait ended";
    EXPECT_EQ(text_at(25, 1, 80), std::string(80, ' '));
  });
  h.press(Key::CtrlEsc);
  talven::TALVEN();
  if (releaser.joinable()) releaser.join();
  EXPECT_EQ(stored()[0], "ALPHA|FROM A|NDIR A");
}

// ---------------------------------------------------------------------------------------------
// A's commit when the re-read cannot be made: the query form and the printer form, each on a
// record that station B changed after A's form opened it, so that a write made without the
// comparison would be seen to overwrite B's version.

// One of the two forms on one request (2 change, 3 delete), opened on the record B works on.
struct FormCase {
  bool printers;
  int request;
  std::string what() const {
    return std::string(printers ? "PRINTERS" : "QUERY") + (request == 2 ? " change" : " delete");
  }
  std::string request_message() const { return request == 2 ? "Record will be Changed" : "Press Enter to Delete"; }
};
const FormCase kFormCases[] = {{false, 2}, {false, 3}, {true, 2}, {true, 3}};

// The printer form opens next to the printer list's bar; with the bar at row 14, column 47
// (17 wide) its top-left corner is at row 15, column 16.
bool printer_form_shown() { return text_at(17, 25, 14) == "Printer Name: "; }

class CommitAtTwoStations : public TwoStations {
 protected:
  void SetUp() override {
    TwoStations::SetUp();
    ASSERT_TRUE(bp_.share()) << bp_.errtext();
    bp_.clear();
    data::assign(bp_.buffer(), 15, "LASER");
    ASSERT_TRUE(bp_.add()) << bp_.errtext();
    printer_ = bp_.position();
    ASSERT_TRUE(data::QUERY().share()) << data::QUERY().errtext();
    ASSERT_TRUE(data::PRINTERS().share()) << data::PRINTERS().errtext();
  }
  void TearDown() override {
    bp_.close();
    TwoStations::TearDown();
  }

  // A's form reads the record (ALPHA, or the printer) as its caller would and opens on it.
  void run_form(const FormCase& f) {
    talven::REQUEST_CODE = int16_t(f.request);
    if (f.printers) {
      ASSERT_TRUE(data::PRINTERS().get(printer_)) << data::PRINTERS().errtext();
      Screen::get().set_last_area(14, 47, 17);
      talven::UPPRTLST();
    } else {
      data::QUERY().clear();
      data::assign(data::QUE().QUERYFIL, 15, "ALPHA");
      ASSERT_TRUE(data::QUERY().get_key()) << data::QUERY().errtext();
      talven::UPQRY();
    }
  }
  // The keys that edit the record on A's form (a change), short of the commit.
  static void edit(Headless& h, const FormCase& f) {
    if (f.request != 2) return;
    if (f.printers) {
      h.press(Key::End).type("A");
    } else {
      new_description(h, "FROM A");
    }
  }
  // B changes the record A's form has open; `n` makes each version B writes a new one.
  void b_changes(const FormCase& f, int n) {
    if (f.printers) {
      ASSERT_TRUE(bp_.get(printer_)) << bp_.errtext();
      data::assign(bp_.buffer(), 15, "LASER-B" + std::to_string(n));
      ASSERT_TRUE(bp_.put()) << bp_.errtext();
    } else {
      b_read("ALPHA");
      data::assign(rec().QUERYDES, 50, "FROM B " + std::to_string(n));
      ASSERT_TRUE(b_.put()) << b_.errtext();
    }
  }
  // What the file holds of the record now, read by a third station; "<gone>" once deleted.
  std::string stored_record(const FormCase& f) const {
    KeyedFile c(f.printers ? data::printers_layout() : data::query_layout(), "station-C");
    if (!c.share()) return "<" + c.errtext() + ">";
    if (f.printers) return c.get(printer_) ? std::string(platform::trim_right({c.buffer(), 15})) : "<gone>";
    data::assign(reinterpret_cast<data::QueRecord*>(c.buffer())->QUERYFIL, 15, "ALPHA");
    if (!c.get_key()) return "<gone>";
    return std::string(platform::trim_right({reinterpret_cast<data::QueRecord*>(c.buffer())->QUERYDES, 50}));
  }
  static bool form_open(const FormCase& f) { return f.printers ? printer_form_shown() : form_shown(); }
  static std::string message(const FormCase& f) {
    return f.printers ? trimmed_message(text_at(15, 26, 30)) : form_message();
  }
  // The key that commits on A's form: Ctrl+Enter on a change (the cursor is on the description
  // or the printer name), Enter on the delete confirmation.
  static Key commit_key(const FormCase& f) { return f.request == 2 ? Key::CtrlEnter : Key::Enter; }

  KeyedFile bp_{data::printers_layout(), "station-B"};
  long printer_ = 0;
};

// Whatever makes the re-read fail, nothing is written: the stop box names the failure and the
// operation, and the form stays open so that the user can commit again, which then compares.
TEST_F(CommitAtTwoStations, ReReadFailureWritesNothingAndTheFormGoesOn) {
  namespace kf = platform::keyed_fault;
  struct Failure {
    const char* text;  // the file layer's error text
    kf::Call call;
    kf::Fault fault;
    // The stop box's text for each of kFormCases: the error, then the operation, cut to 32.
    const char* stops[4];
  } failures[] = {
      {"SHARING VIOLATION", kf::Call::Read, kf::Fault::Locked,  // 32: locked past the busy wait
       {"Error: SHARING VIOLATION Changin", "Error: SHARING VIOLATION Deletin",
        "Error: SHARING VIOLATION Changin", "Error: SHARING VIOLATION Deletin"}},
      {"DISK FULL", kf::Call::Write, kf::Fault::DiskFull,  // 39
       {"Error: DISK FULL Changing QUERY", "Error: DISK FULL Deleting from Q",
        "Error: DISK FULL Changing PRINTE", "Error: DISK FULL Deleting from P"}},
      {"ACCESS DENIED", kf::Call::Write, kf::Fault::AccessDenied,  // 5
       {"Error: ACCESS DENIED Changing QU", "Error: ACCESS DENIED Deleting fr",
        "Error: ACCESS DENIED Changing PR", "Error: ACCESS DENIED Deleting fr"}},
      {"DISK ERROR", kf::Call::Read, kf::Fault::IoError,  // 90
       {"Error: DISK ERROR Changing QUERY", "Error: DISK ERROR Deleting from ",
        "Error: DISK ERROR Changing PRINT", "Error: DISK ERROR Deleting from "}},
  };
  static_assert(std::size(kFormCases) == 4);
  int n = 0;
  for (const auto& failure : failures) {
    for (std::size_t i = 0; i < std::size(kFormCases); ++i) {
      const FormCase& f = kFormCases[i];
      SCOPED_TRACE(f.what() + ", " + failure.text);
      const std::string b_version = f.printers ? "LASER-B" + std::to_string(++n) : "FROM B " + std::to_string(++n);
      const std::string stop = failure.stops[i];
      Headless h;
      edit(h, f);
      h.then([&] {
        b_changes(f, n);
        kf::fail_nth(failure.call, 1, failure.fault);
      });
      h.press(commit_key(f)).then([&] {
        EXPECT_TRUE(kf::fired());
        EXPECT_EQ(stop_message(), stop) << dump();
        EXPECT_EQ(stored_record(f), b_version);
      });
      h.press(Key::Enter).then([&] {  // go on: the form is still open, as it was
        EXPECT_EQ(stop_message(), "<no stop box>");
        EXPECT_TRUE(form_open(f)) << dump();
        EXPECT_EQ(message(f), f.request_message());
        if (f.request == 2) {
          const auto& c = Screen::get().cursor();
          EXPECT_TRUE(c.visible && c.row == (f.printers ? 17 : 11) && c.col == (f.printers ? 39 : 20));
        }
      });
      h.press(commit_key(f)).then([&] {  // committed again, the re-read now finds B's change
        EXPECT_TRUE(form_open(f));
        EXPECT_EQ(message(f), "CHANGED BY ANOTHER STATION") << dump();
      });
      h.press(Key::CtrlEsc);
      run_form(f);
      EXPECT_FALSE(h.ran_out());
      EXPECT_EQ(talven::REQUEST_CODE, f.request);
      EXPECT_EQ(stored_record(f), b_version);
      kf::clear();
    }
  }
}

// Another program (a `sqlite3` shell) keeps the file locked with a read transaction for longer
// than the file layer's busy wait. Whether the commit gives up with the stop box or waits for the
// lock and then compares, it never writes blindly over B's version.
class CommitUnderReadLock : public CommitAtTwoStations {
 protected:
  // stop: the stop box's text when the commit gives up.
  void check(const FormCase& f, const std::string& stop) {
    if (!ReadLockHolder::available()) GTEST_SKIP() << "no sqlite3 shell";
    const std::string b_version = f.printers ? "LASER-B1" : "FROM B 1";
    std::unique_ptr<ReadLockHolder> holder;
    bool gave_up = false;
    Headless h;
    edit(h, f);
    h.then([&] {
      b_changes(f, 1);
      holder = std::make_unique<ReadLockHolder>(f.printers ? "PRINTERS.DAT" : "QUERY.DAT",
                                                f.printers ? "PRINTERS" : "QUERY", 12);
      ASSERT_TRUE(holder->holding());
    });
    h.press(commit_key(f)).then([&] {
      gave_up = stop_message() != "<no stop box>";
      if (gave_up) {
        EXPECT_EQ(stop_message(), stop);
      } else {
        EXPECT_EQ(message(f), "CHANGED BY ANOTHER STATION") << dump();
      }
      holder->release();  // (a station that opens the file now would wait for the lock too)
      EXPECT_EQ(stored_record(f), b_version);
    });
    // Enter closes the stop box, or (the commit having waited and compared) completes the field
    // the form shows; either way the form is still open and Ctrl+Esc leaves it.
    h.press(Key::Enter).then([&] { EXPECT_TRUE(form_open(f)) << dump(); });
    h.press(Key::CtrlEsc);
    run_form(f);
    EXPECT_FALSE(h.ran_out());
    EXPECT_EQ(talven::REQUEST_CODE, f.request);  // the form did not report a write
    EXPECT_EQ(stored_record(f), b_version);
  }
};

TEST_F(CommitUnderReadLock, QueryChange) { check({false, 2}, "Error: SHARING VIOLATION Changin"); }
TEST_F(CommitUnderReadLock, PrinterDelete) { check({true, 3}, "Error: SHARING VIOLATION Deletin"); }

// A termination signal while the commit waits for a record another station holds: nothing is
// written, and the program unwinds without waiting for another key.
TEST_F(CommitAtTwoStations, TerminationDuringTheHoldWaitWritesNothing) {
  for (const auto& f : kFormCases) {
    SCOPED_TRACE(f.what());
    const std::string before = stored_record(f);
    KeyedFile& b = f.printers ? bp_ : b_;
    std::thread signaller;
    Headless h;
    edit(h, f);
    h.then([&] {
      if (f.printers) {
        b.hold(0);
        ASSERT_TRUE(b.get(printer_)) << b.errtext();
      } else {
        b_read("ALPHA");
        const long pos = b.position();
        b.hold(0);
        ASSERT_TRUE(b.get(pos)) << b.errtext();
      }
      signaller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        platform::note_termination(SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        b.release();
      });
    });
    h.press(commit_key(f)).then([] { ADD_FAILURE() << "the form waited for a key after the signal"; });
    h.press(Key::CtrlEsc);
    run_form(f);
    if (signaller.joinable()) signaller.join();
    EXPECT_TRUE(Screen::get().quitting());
    EXPECT_FALSE(h.ran_out());
    EXPECT_EQ(talven::REQUEST_CODE, f.request);
    EXPECT_EQ(stored_record(f), before);
    platform::note_termination(0);
    // Nothing left held: another station can hold the record at once.
    long pos = printer_;
    if (!f.printers) {
      b_read("ALPHA");
      pos = b_.position();
    }
    KeyedFile c(f.printers ? data::printers_layout() : data::query_layout(), "station-C");
    ASSERT_TRUE(c.share());
    c.hold(0);
    EXPECT_TRUE(c.get(pos)) << c.errtext();
  }
}

}  // namespace
