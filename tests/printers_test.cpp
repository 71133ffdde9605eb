// The printer list and the printer form, driven by scripted keys on a real PRINTERS.DAT in a
// fresh directory; a second station works on the same file from inside the scripts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "data/files.hpp"
#include "platform/headless.hpp"
#include "platform/keyed_fault.hpp"
#include "platform/text.hpp"
#include "printers/printers.hpp"
#include "shell/globals.hpp"
#include "store/keyed_file.hpp"
#include "support/printers_file.hpp"
#include "support/screen_support.hpp"

namespace fs = std::filesystem;
using platform::attr;
using platform::Headless;
using platform::Key;
using platform::KeyedFile;
using platform::Screen;
using talven::REQUEST_CODE;
using testing_support::attr_at;
using testing_support::dump;
using testing_support::text_at;

namespace {

constexpr uint8_t kWhiteOnRed = attr(15, 4);
constexpr uint8_t kBlackOnRed = attr(0, 4);
constexpr uint8_t kBar = attr(4, 7);  // white on red, swapped, bright bit cleared

// Every test runs in its own directory with an empty, shared PRINTERS.DAT.
class PrintersTest : public testing_support::PrintersFileTest {
 protected:
  static std::string buffer_name() { return std::string(platform::trim_right({data::PRI().PRINTERNAM, 15})); }
  static void type_name(std::string_view n) { data::assign(data::PRI().PRINTERNAM, 15, n); }
};

// ---------------------------------------------------------------------------------------------
// The printer list. It is opened as the printer window would, after the printer field at screen
// row 10, column 31 (15 wide): the 12 x 19 window then opens at row 11, column 46.

constexpr int kTop = 11, kLeft = 46;
int list_row(int r) { return kTop + 3 + r - 1; }  // screen row of list row r (1..8)

struct ListView {
  std::vector<std::string> rows;  // the names shown on rows 1..8, trailing blanks removed
  int bar = 0;                    // the row the bar is on (0: none)
};

ListView view() {
  ListView v;
  for (int r = 1; r <= 8; ++r) {
    std::string t = text_at(list_row(r), kLeft + 2, 15);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    v.rows.push_back(t);
    if (attr_at(list_row(r), kLeft + 1) == kBar) v.bar = r;
  }
  return v;
}

std::vector<std::string> padded(std::vector<std::string> names) {
  names.resize(8);
  return names;
}

class PrinterList : public PrintersTest {
 protected:
  // Runs the list as a look-up for the typed name.
  void run(std::string_view typed) {
    Screen::get().set_last_area(10, 31, 15);
    type_name(typed);
    REQUEST_CODE = 4;
    talven::PRINTERLIST();
  }
};

TEST_F(PrinterList, WindowFollowsItsTableAndOpensAtTheTypedName) {
  seed({"EPSON", "LASER1", "LASER2", "ZEBRA"});
  Headless h;
  ListView seen;
  h.then([&] {
    std::string line17;
    for (int i = 0; i < 17; ++i) line17 += "─";
    EXPECT_EQ(text_at(kTop, kLeft, 19), "┌" + line17 + "┐");
    EXPECT_EQ(text_at(kTop + 1, kLeft, 19), "│    Printers     │");
    EXPECT_EQ(text_at(kTop + 2, kLeft, 19), "├" + line17 + "┤");
    for (int r = 1; r <= 8; ++r) {
      EXPECT_EQ(text_at(list_row(r), kLeft, 1), "│");
      EXPECT_EQ(text_at(list_row(r), kLeft + 18, 1), "│");
      EXPECT_EQ(attr_at(list_row(r), kLeft + 18), kBlackOnRed);
    }
    EXPECT_EQ(text_at(kTop + 11, kLeft, 19), "└" + line17 + "┘");
    EXPECT_EQ(attr_at(kTop, kLeft), kBlackOnRed);
    EXPECT_EQ(attr_at(kTop + 11, kLeft + 18), kBlackOnRed);
    EXPECT_TRUE(testing_support::colour_of_span(kTop + 1, kLeft + 5, 8, kWhiteOnRed));
    // Names in black on red from column 3; the bar covers the 17 columns of its row.
    EXPECT_TRUE(testing_support::colour_of_span(list_row(1), kLeft + 2, 15, kBlackOnRed));
    EXPECT_TRUE(testing_support::colour_of_span(list_row(2), kLeft + 1, 17, kBar));
    seen = view();
  });
  h.press(Key::Esc);
  run("las");
  EXPECT_EQ(seen.rows, padded({"EPSON", "LASER1", "LASER2", "ZEBRA"}));  // the last page
  EXPECT_EQ(seen.bar, 2);                                                 // on LASER1
  EXPECT_FALSE(h.ran_out());
  EXPECT_EQ(REQUEST_CODE, 4);
  EXPECT_EQ(buffer_name(), "");
}

TEST_F(PrinterList, OpensAtTheTypedNameWithTheBarOnThePrinterLastRead) {
  std::vector<std::string> names;
  for (int i = 1; i <= 12; ++i) names.push_back("P" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  const auto pos = seed(names);
  struct Case {
    std::string typed;
    long last_read;  // record read last (0: none)
    std::string first_row;
    int bar;
  } cases[] = {
      {"p025", 0, "P03", 1},        // case ignored; the first name after it
      {"P025", pos[5], "P03", 4},   // P06 read last and on the page
      {"P025", pos[11], "P03", 1},  // P12 read last, not on the page
      {"ZZZ", 0, "P05", 1},         // after the last printer: the last page
      {"", 0, "P01", 1},            // blank: from the start
  };
  for (const auto& c : cases) {
    Headless h;
    ListView seen;
    if (c.last_read) data::PRINTERS().get(c.last_read);
    h.then([&] { seen = view(); }).press(Key::Esc);
    run(c.typed);
    EXPECT_EQ(seen.rows.front(), c.first_row) << c.typed;
    EXPECT_EQ(seen.bar, c.bar) << c.typed;
    data::PRINTERS().get(0);
  }
}

TEST_F(PrinterList, ThreePrintersPageKeysKeepThePageAndTheBarStaysOnPrinters) {
  seed({"A1", "B1", "C1"});
  Headless h;
  std::vector<ListView> seen;
  auto look = [&] { seen.push_back(view()); };
  h.press(Key::PgDn).then(look).press(Key::PgUp).then(look).press(Key::CtrlPgDn).then(look);
  h.press(Key::Down).then(look).press(Key::End).then(look).press(Key::CtrlPgUp).then(look);
  h.press(Key::Up).then(look).press(Key::Esc);
  run("");
  ASSERT_EQ(seen.size(), 7u);
  for (const auto& v : seen) EXPECT_EQ(v.rows, padded({"A1", "B1", "C1"}));
  EXPECT_EQ(seen[0].bar, 1);
  EXPECT_EQ(seen[1].bar, 1);
  EXPECT_EQ(seen[2].bar, 3);  // Ctrl+PgDn: last printer
  EXPECT_EQ(seen[3].bar, 3);  // Down on the last printer goes nowhere
  EXPECT_EQ(seen[4].bar, 3);  // End: the last row that shows a printer
  EXPECT_EQ(seen[5].bar, 1);
  EXPECT_EQ(seen[6].bar, 1);  // Up on the first printer of the file
}

TEST_F(PrinterList, NinePrintersScrollByOneAndPageByEight) {
  seed({"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9"});
  Headless h;
  std::vector<ListView> seen;
  auto look = [&] { seen.push_back(view()); };
  h.press(Key::End).press(Key::Down).then(look);            // 0: scrolled by one
  h.press(Key::Home).press(Key::Up).then(look);             // 1: back by one
  h.press(Key::PgDn).then(look);                            // 2: next page
  h.press(Key::PgUp).then(look);                            // 3: previous page
  h.press(Key::CtrlPgDn).then(look);                        // 4: last page
  h.press(Key::CtrlPgUp).then(look);                        // 5: first page
  h.press(Key::Esc);
  run("");
  ASSERT_EQ(seen.size(), 6u);
  const std::vector<std::string> first = {"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8"};
  const std::vector<std::string> second = {"P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9"};
  EXPECT_EQ(seen[0].rows, second);
  EXPECT_EQ(seen[0].bar, 8);
  EXPECT_EQ(seen[1].rows, first);
  EXPECT_EQ(seen[1].bar, 1);
  EXPECT_EQ(seen[2].rows, second);
  EXPECT_EQ(seen[3].rows, first);
  EXPECT_EQ(seen[4].rows, second);
  EXPECT_EQ(seen[4].bar, 8);
  EXPECT_EQ(seen[5].rows, first);
  EXPECT_EQ(seen[5].bar, 1);
}

TEST_F(PrinterList, EnterChoosesEscAndCtrlEscLeaveBlank) {
  const auto pos = seed({"EPSON", "LASER1", "LASER2"});
  struct Case {
    std::vector<Key> keys;
    int request;
    std::string buffer;
  } cases[] = {
      {{Key::Down, Key::Enter}, 0, "LASER1"},
      {{Key::Down, Key::Esc}, 4, ""},
      {{Key::Down, Key::CtrlEsc}, 4, ""},
  };
  for (const auto& c : cases) {
    Headless h;
    for (Key k : c.keys) h.press(k);
    run("");
    EXPECT_FALSE(h.ran_out());
    EXPECT_EQ(REQUEST_CODE, c.request);
    EXPECT_EQ(buffer_name(), c.buffer);
    if (c.request == 0) {
      EXPECT_EQ(data::PRINTERS().position(), pos[1]);
    }
  }
}

TEST_F(PrinterList, TypedCharactersAndBackspaceDoNothingOtherKeysBeep) {
  seed({"A1", "B1", "C1"});
  Headless h;
  ListView before, after;
  int beeps_before = 0;
  h.press(Key::Down).then([&] {
    before = view();
    beeps_before = Screen::get().beeps();
  });
  h.type("x").press(Key::Backspace).then([&] {
    after = view();
    EXPECT_EQ(Screen::get().beeps(), beeps_before);
  });
  h.press(Key::F1).then([&] { EXPECT_EQ(Screen::get().beeps(), beeps_before + 1); });
  h.press(Key::Enter);
  run("");
  EXPECT_EQ(after.rows, before.rows);
  EXPECT_EQ(after.bar, 2);
  EXPECT_EQ(buffer_name(), "B1");
}

TEST_F(PrinterList, DeleteOnRowFourReReadsThePageAndKeepsTheBar) {
  seed({"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9", "Q1"});
  Headless h;
  ListView seen;
  h.press({Key::Down, Key::Down, Key::Down, Key::Del});  // bar on P4
  h.then([&] {
    // The form opens next to the bar (row 17, column 47, 17 wide): below it, centred across.
    EXPECT_EQ(text_at(18, 16 + 10, 30), "     Press Enter to Delete    ") << dump();
    EXPECT_EQ(text_at(18 + 2, 16 + 23, 15), "P4             ");
  });
  h.press(Key::Enter).then([&] { seen = view(); }).press(Key::Esc);
  run("");
  EXPECT_EQ(seen.rows, (std::vector<std::string>{"P1", "P2", "P3", "P5", "P6", "P7", "P8", "P9"}));
  EXPECT_EQ(seen.bar, 4);
  EXPECT_EQ(stored().size(), 9u);
}

TEST_F(PrinterList, AddShowsThePageStartingWithTheNewPrinter) {
  seed({"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9", "Q1", "Q2", "Q3"});
  struct Case {
    std::string added;
    std::vector<std::string> rows;
    int bar;
  } cases[] = {
      {"P25", {"P25", "P3", "P4", "P5", "P6", "P7", "P8", "P9"}, 1},
      // Fewer than eight from there on: the last page, bar on the new printer.
      {"Q15", {"P6", "P7", "P8", "P9", "Q1", "Q15", "Q2", "Q3"}, 6},
  };
  for (const auto& c : cases) {
    Headless h;
    ListView seen;
    h.press(Key::Ins).type(c.added).press(Key::Enter).then([&] { seen = view(); }).press(Key::Esc);
    run("");
    EXPECT_EQ(seen.rows, padded(c.rows)) << c.added;
    EXPECT_EQ(seen.bar, c.bar) << c.added;
  }
}

TEST_F(PrinterList, CtrlEnterChangesAndTheBarFollowsTheChangedPrinter) {
  seed({"EPSON", "LASER1", "LASER2"});
  Headless h;
  ListView seen;
  h.press(Key::CtrlEnter);  // EPSON, row 1
  h.then([&] { EXPECT_NE(dump().find("Record will be Changed"), std::string::npos) << dump(); });
  h.press(Key::Home).press(Key::Del).type("M").press(Key::Enter);  // MPSON
  h.then([&] { seen = view(); }).press(Key::Enter);
  run("");
  EXPECT_EQ(seen.rows, padded({"LASER1", "LASER2", "MPSON"}));
  EXPECT_EQ(seen.bar, 3);
  EXPECT_EQ(REQUEST_CODE, 0);
  EXPECT_EQ(buffer_name(), "MPSON");
}

TEST_F(PrinterList, EnterOnAPrinterAnotherStationDeletedKeepsTheListOpen) {
  const auto pos = seed({"EPSON", "LASER1", "LASER2"});
  Headless h;
  ListView seen;
  h.press(Key::Down).then([&] {
    KeyedFile other(data::printers_layout(), "station-B");
    ASSERT_TRUE(other.share());
    ASSERT_TRUE(other.get(pos[1]));
    ASSERT_TRUE(other.remove());
  });
  h.press(Key::Enter).then([&] { seen = view(); });
  h.press(Key::Enter);
  run("");
  EXPECT_EQ(seen.rows, padded({"EPSON", "LASER2"}));
  EXPECT_EQ(seen.bar, 2);
  EXPECT_FALSE(h.ran_out());
  EXPECT_EQ(REQUEST_CODE, 0);
  EXPECT_EQ(buffer_name(), "LASER2");  // the second Enter chose what is on the row now
}

TEST_F(PrinterList, EmptyFileOpensTheFormAndClosesWhenNothingIsAdded) {
  {
    Headless h;
    h.then([&] { EXPECT_NE(dump().find("Record will be Added"), std::string::npos) << dump(); });
    h.press(Key::Esc);
    run("LASER1");
    EXPECT_FALSE(h.ran_out());
    EXPECT_EQ(REQUEST_CODE, 4);
    EXPECT_EQ(buffer_name(), "");
  }
  {
    Headless h;
    ListView seen;
    h.type("LASER1").press(Key::Enter).then([&] { seen = view(); }).press(Key::Enter);
    run("X");
    EXPECT_EQ(seen.rows, padded({"LASER1"}));
    EXPECT_EQ(seen.bar, 1);
    EXPECT_EQ(REQUEST_CODE, 0);
    EXPECT_EQ(buffer_name(), "LASER1");
  }
}

// ---------------------------------------------------------------------------------------------
// The printer form. It is opened as from the list's bar on its first row (screen row 14,
// column 47, 17 wide): the 5 x 50 window then opens at row 15, column 16.

constexpr int kFormTop = 15, kFormLeft = 16;
std::string form_message() { return text_at(kFormTop, kFormLeft + 10, 30); }
std::string form_name() { return text_at(kFormTop + 2, kFormLeft + 23, 15); }

class PrinterForm : public PrintersTest {
 protected:
  // Opens the form with a request; for 2 and 3 the record at `position` is read first.
  void run(int request, long position = 0) {
    Screen::get().set_last_area(14, 47, 17);
    data::PRINTERS().clear();
    if (position) {
      ASSERT_TRUE(data::PRINTERS().get(position));
    }
    REQUEST_CODE = int16_t(request);
    talven::UPPRTLST();
  }
  static std::string centred30(const std::string& t) {
    std::string s(size_t((31 - int(t.size())) / 2), ' ');
    s += t;
    s.resize(30, ' ');
    return s;
  }
};

TEST_F(PrinterForm, AddFollowsTheTableRefusesABlankNameAndKeepsTheCase) {
  Headless h;
  h.then([&] {
    std::string dashes3 = "───", dashes4 = "────", dashes48;
    for (int i = 0; i < 48; ++i) dashes48 += "─";
    EXPECT_EQ(text_at(kFormTop, kFormLeft, 4), "┌" + dashes3);
    EXPECT_EQ(text_at(kFormTop, kFormLeft + 45, 5), dashes4 + "┐");
    EXPECT_EQ(form_message(), centred30("Record will be Added"));
    EXPECT_EQ(text_at(kFormTop + 2, kFormLeft, 23), "│        Printer Name: ");
    EXPECT_EQ(text_at(kFormTop + 4, kFormLeft, 50), "└" + dashes48 + "┘");
    EXPECT_EQ(attr_at(kFormTop, kFormLeft), kBlackOnRed);
    EXPECT_EQ(attr_at(kFormTop, kFormLeft + 10), kBlackOnRed);  // the message line
    EXPECT_EQ(attr_at(kFormTop + 3, kFormLeft + 49), kBlackOnRed);
    EXPECT_TRUE(testing_support::colour_of_span(kFormTop + 2, kFormLeft + 9, 14, kWhiteOnRed));
    EXPECT_EQ(form_name(), std::string(15, ' '));
  });
  h.press(Key::Enter).then([&] {
    EXPECT_TRUE(stored().empty());  // a blank name is not completed
    const auto& cur = Screen::get().cursor();
    EXPECT_TRUE(cur.visible);
    EXPECT_EQ(cur.row, kFormTop + 2);
    EXPECT_EQ(cur.col, kFormLeft + 23);
  });
  h.type("  Laser 1").press(Key::Enter);
  run(1);
  EXPECT_FALSE(h.ran_out());
  EXPECT_EQ(REQUEST_CODE, 0);
  EXPECT_EQ(stored(), std::vector<std::string>{"Laser 1"});
}

TEST_F(PrinterForm, AddAllowsTheSameNameTwice) {
  seed({"LASER1"});
  Headless h;
  h.type("laser1").press(Key::CtrlEnter);
  run(1);
  EXPECT_EQ(REQUEST_CODE, 0);
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(PrinterForm, ChangeWritesOverTheRecord) {
  const auto pos = seed({"EPSON", "LASER1"});
  Headless h;
  h.then([&] {
    EXPECT_EQ(form_message(), centred30("Record will be Changed"));
    EXPECT_EQ(form_name(), "LASER1         ");
  });
  h.press(Key::End).press(Key::Backspace).type("9").press(Key::Enter);
  run(2, pos[1]);
  EXPECT_EQ(REQUEST_CODE, 0);
  EXPECT_EQ(stored(), (std::vector<std::string>{"EPSON", "LASER9"}));
  KeyedFile other(data::printers_layout(), "station-B");
  ASSERT_TRUE(other.share());
  ASSERT_TRUE(other.get(pos[1]));  // the same record, not a new one
  EXPECT_EQ(std::string(platform::trim_right({other.buffer(), 15})), "LASER9");
}

TEST_F(PrinterForm, ChangeAfterAnotherStationChangedShowsItsVersion) {
  const auto pos = seed({"LASER1"});
  Headless h;
  int beeps = 0;
  h.then([&] {
    KeyedFile other(data::printers_layout(), "station-B");
    ASSERT_TRUE(other.share());
    ASSERT_TRUE(other.get(pos[0]));
    data::assign(other.buffer(), 15, "LASERB");
    ASSERT_TRUE(other.put());
    beeps = Screen::get().beeps();
  });
  h.press(Key::End).press(Key::Backspace).type("A").press(Key::Enter);
  h.then([&] {
    EXPECT_EQ(form_message(), centred30("CHANGED BY ANOTHER STATION"));
    EXPECT_EQ(form_name(), "LASERB         ");
    EXPECT_EQ(Screen::get().beeps(), beeps + 1);
    EXPECT_EQ(stored(), std::vector<std::string>{"LASERB"});
    // Not held while the user looks at it: the other station can write again.
    KeyedFile other(data::printers_layout(), "station-B");
    ASSERT_TRUE(other.share());
    other.hold(0);
    EXPECT_TRUE(other.get(pos[0])) << other.errtext();
  });
  h.press(Key::Enter);  // stores what the field shows now
  run(2, pos[0]);
  EXPECT_EQ(REQUEST_CODE, 0);
  EXPECT_EQ(stored(), std::vector<std::string>{"LASERB"});
  KeyedFile other(data::printers_layout(), "station-C");
  ASSERT_TRUE(other.share());
  other.hold(0);
  EXPECT_TRUE(other.get(pos[0])) << other.errtext();  // no hold left behind
}

TEST_F(PrinterForm, RecordDeletedMeanwhileChangeAddsDeleteIsDone) {
  struct Case {
    int request;
    std::vector<Key> keys;
    std::vector<std::string> after;
  } cases[] = {
      {2, {Key::End, Key::Backspace, Key::Enter}, {"EPSON", "LASER"}},
      {3, {Key::Enter}, {"EPSON"}},
  };
  for (const auto& c : cases) {
    data::PRINTERS().close();
    fs::remove("PRINTERS.DAT");
    ASSERT_TRUE(data::PRINTERS().create());
    ASSERT_TRUE(data::PRINTERS().share());
    const auto pos = seed({"EPSON", "LASER1"});
    Headless h;
    h.then([&] {
      KeyedFile other(data::printers_layout(), "station-B");
      ASSERT_TRUE(other.share());
      ASSERT_TRUE(other.get(pos[1]));
      ASSERT_TRUE(other.remove());
    });
    for (Key k : c.keys) h.press(k);
    run(c.request, pos[1]);
    EXPECT_FALSE(h.ran_out());
    EXPECT_EQ(REQUEST_CODE, 0) << c.request;
    EXPECT_EQ(stored(), c.after) << c.request;
  }
}

TEST_F(PrinterForm, DeleteAsksForEnterAndNothingElseDeletes) {
  const auto pos = seed({"EPSON", "LASER1"});
  struct Case {
    std::vector<Key> keys;
    int request;
    size_t left;
  } cases[] = {
      {{Key::Esc}, 3, 2},
      {{Key::CtrlEsc}, 3, 2},
      {{Key::Up, Key::Esc}, 3, 2},
      {{Key::Char, Key::Enter}, 0, 1},  // a letter beeps and asks again
  };
  for (const auto& c : cases) {
    Headless h;
    int beeps = -1;
    h.then([&] {
      EXPECT_EQ(form_message(), centred30("Press Enter to Delete"));
      EXPECT_EQ(form_name(), "LASER1         ");
      EXPECT_FALSE(Screen::get().cursor().visible);  // the name is not edited
      beeps = Screen::get().beeps();
    });
    for (Key k : c.keys) {
      if (k == Key::Char) {
        h.type("x").then([&] { EXPECT_EQ(Screen::get().beeps(), beeps + 1); });
      } else {
        h.press(k);
      }
    }
    run(3, pos[1]);
    EXPECT_FALSE(h.ran_out());
    EXPECT_EQ(REQUEST_CODE, c.request);
    EXPECT_EQ(stored().size(), c.left);
  }
}

TEST_F(PrinterForm, CtrlEscAndEscLeaveWithoutStoring) {
  const auto pos = seed({"LASER1"});
  for (Key k : {Key::CtrlEsc, Key::Esc}) {
    Headless h;
    h.type("X").press(k);
    run(2, pos[0]);
    EXPECT_FALSE(h.ran_out());
    EXPECT_EQ(REQUEST_CODE, 2);
    EXPECT_EQ(stored(), std::vector<std::string>{"LASER1"});
  }
}

TEST_F(PrinterForm, WaitsForAnotherStationsHoldThenWrites) {
  const auto pos = seed({"LASER1"});
  Headless h;
  std::thread releaser;
  std::promise<void> held;
  h.then([&] {
    // Station B holds the record and lets it go a moment after the form has started to wait.
    releaser = std::thread([&] {
      KeyedFile other(data::printers_layout(), "station-B");
      EXPECT_TRUE(other.share());
      other.hold(0);
      EXPECT_TRUE(other.get(pos[0]));
      held.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      other.release();
    });
    held.get_future().wait();
  });
  h.press(Key::End).type("X").press(Key::Enter);
  run(2, pos[0]);
  ASSERT_TRUE(releaser.joinable());
  releaser.join();
  EXPECT_EQ(REQUEST_CODE, 0);
  EXPECT_EQ(stored(), std::vector<std::string>{"LASER1X"});
  EXPECT_EQ(KeyedFile::stale_mark_limit(), 0);
}

TEST_F(PrinterForm, AFailedWriteGoesToTheStopBoxCutTo32) {
  Headless h;
  std::string box;
  h.type("LASER1").then([] {
    platform::keyed_fault::fail_nth(platform::keyed_fault::Call::Write, 1,
                                    platform::keyed_fault::Fault::DiskFull);
  });
  h.press(Key::Enter).then([&] { box = dump(); }).press(Key::Enter);
  run(1);
  EXPECT_NE(box.find("'Error: DISK FULL Adding to PRINT'"), std::string::npos) << box;
  EXPECT_EQ(REQUEST_CODE, 0);  // continuing closes the form as after success
  EXPECT_FALSE(h.ran_out());
}

}  // namespace
