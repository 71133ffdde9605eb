// Viewing and printing a query's output: the print-or-view window, BROWSE, the printer window
// and NPRINT, driven by scripted keys on a real PRINTERS.DAT in a fresh directory. BROWSE and
// NPRINT are recording scripts that write each call's arguments, so the tests see exactly what
// arrives.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/files.hpp"
#include "output/output.hpp"
#include "platform/command.hpp"
#include "platform/headless.hpp"
#include "shell/globals.hpp"
#include "store/keyed_file.hpp"
#include "support/printers_file.hpp"
#include "support/screen_support.hpp"

namespace fs = std::filesystem;
using platform::attr;
using platform::Headless;
using platform::Key;
using platform::Screen;
using talven::OUTPUT_CHOICE;
using talven::REQUEST_CODE;
using testing_support::attr_at;
using testing_support::colour_of_span;
using testing_support::dump;
using testing_support::text_at;

namespace {

// The box-drawing characters take several bytes each in UTF-8, so the std::string(n, c)
// constructor, which repeats a single char, cannot build these borders.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Shared fixture: a test starts with MONTHLY as the current query and with the tools directory
// pointing at the two recording scripts. The query record and the tools directory are global
// state, so TearDown blanks the one and restores the other before the base fixture finishes.
class OutputTest : public testing_support::PrintersFileTest {
 protected:
  void SetUp() override {
    PrintersFileTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the set-up would carry on with a half-made directory.
    if (HasFatalFailure()) return;
    query("MONTHLY");
    // BROWSE and NPRINT stand-ins: one line per call, the program name then each argument
    // in brackets.
    fs::create_directory(dir_ / "tools");
    for (const char* name : {"BROWSE", "NPRINT"}) {
      const fs::path script = dir_ / "tools" / name;
      // The quoted "$@" keeps each argument whole, so a printer named LASER 2 is logged as the one
      // bracket [Q=LASER 2] and not as two. Output is appended, so several calls stay in the log
      // in the order they were made. The unnamed stream closes at the end of the statement, which
      // leaves the script complete before it is run.
      std::ofstream(script) << "#!/bin/sh\n{ printf '%s' " << name
                            << "; for a in \"$@\"; do printf '[%s]' \"$a\"; done; printf '\\n'; } >> '"
                            << (dir_ / "commands.log").string() << "'\n";
      fs::permissions(script, fs::perms::owner_all);
    }
    old_tools_ = platform::tools_dir();
    platform::set_tools_dir((dir_ / "tools").string());
  }
  void TearDown() override {
    platform::set_tools_dir(old_tools_);
    std::memset(&data::QUE(), ' ', sizeof(data::QueRecord));
    PrintersFileTest::TearDown();
  }

  // Blanks the whole record first, so nothing from an earlier query remains, then stores the name
  // in the 15-character field.
  static void query(std::string_view name) {
    std::memset(&data::QUE(), ' ', sizeof(data::QueRecord));
    data::assign(data::QUE().QUERYFIL, 15, name);
  }
  // The commands run so far, one line each.
  std::vector<std::string> commands() const {
    // A log that does not exist reads as an empty list, because getline fails at once on a stream
    // that did not open. Tests rely on this to show that no command ran, and on deleting the log
    // to start afresh.
    std::vector<std::string> out;
    std::ifstream in(dir_ / "commands.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string old_tools_;
};

// ---------------------------------------------------------------------------------------------
// The print-or-view window: 5 x 50 at row 6, column 16; its row 3 is screen row 8.

constexpr int kRow = 8;
constexpr uint8_t kBrown = attr(15, 6);
constexpr uint8_t kLit = attr(6, 7);  // white on brown, swapped, bright bit cleared

// The choice shown highlighted: 'V', 'P', 'A', or '?' when none or several are.
char highlighted() {
  // Columns of the initials, counted from the window's left edge at 16: the V of "(V)iew" is the
  // 25th character of the row, so it stands at 16 + 24 = 40.
  const std::pair<char, int> choices[] = {{'V', 40}, {'P', 47}, {'A', 55}};
  char lit = 0;
  // The first lit column sets its letter. A second turns it into '?', and a third leaves it '?',
  // so a letter comes back only when exactly one choice is lit.
  for (auto [c, col] : choices)
    if (attr_at(kRow, col) == kLit) lit = lit ? '?' : c;
  return lit ? lit : '?';
}

using PrintView = OutputTest;

TEST_F(PrintView, WindowFollowsItsTableAndFirstUseViews) {
  Headless h;
  Screen::get().put(8, 20, "the main screen", attr(15, 3));
  // Taken after the marker text is drawn, so the comparison at the end shows that closing the
  // window puts back what lay beneath it.
  const platform::Grid before = Screen::get().grid();
  // Keys and checks are queued here and take effect only once PRINTVW runs below; each check sees
  // the screen as the keys before it left it.
  h.then([&] {
    EXPECT_EQ(text_at(6, 16, 50), "┌" + repeat("─", 48) + "┐");
    for (int r : {7, 9}) EXPECT_EQ(text_at(r, 16, 50), "│" + std::string(48, ' ') + "│");
    EXPECT_EQ(text_at(kRow, 16, 50), "│     PRINT OR VIEW:   (V)iew (P)rint (A)bort    │");
    EXPECT_EQ(text_at(10, 16, 50), "└" + repeat("─", 48) + "┘");
    EXPECT_TRUE(colour_of_span(6, 16, 50, kBrown));
    EXPECT_TRUE(colour_of_span(kRow, 22, 14, kBrown));
    EXPECT_EQ(attr_at(kRow, 37), attr(0, 6));  // the answer, blank at first
    EXPECT_EQ(highlighted(), 'V');
    EXPECT_FALSE(Screen::get().cursor().visible);
  });
  h.press(Key::Enter).then([&] {
    EXPECT_EQ(commands(), std::vector<std::string>{"BROWSE[MONTHLY.QRY]"});
    EXPECT_EQ(highlighted(), 'V');  // asks again
    EXPECT_EQ(text_at(kRow, 37, 1), "V");
    EXPECT_EQ(REQUEST_CODE, 2);
  });
  h.press(Key::Esc);
  talven::PRINTVW();
  EXPECT_FALSE(h.ran_out());
  EXPECT_EQ(OUTPUT_CHOICE[0], 'V');
  EXPECT_TRUE(Screen::get().grid() == before) << dump();
}

TEST_F(PrintView, KeysMoveTheHighlight) {
  // The highlight starts on the stored answer, or on V when that is blank, and wraps at both ends:
  // three Rights from V go to P, then A, then V again.
  struct Case {
    char stored;
    std::vector<platform::KeyPress> keys;
    char lit;
  } cases[] = {
      {' ', {}, 'V'},
      {'P', {}, 'P'},  // the last answer, remembered
      {'A', {}, 'A'},
      {'V', {platform::key(Key::Right)}, 'P'},
      {'V', {platform::key(Key::Right), platform::key(Key::Right), platform::key(Key::Right)}, 'V'},
      {'V', {platform::key(Key::Left)}, 'A'},
      {'V', {platform::key(Key::End)}, 'A'},
      {'A', {platform::key(Key::Home)}, 'V'},
      {'A', {platform::key(Key::Tab)}, 'V'},
      {'V', {platform::key(Key::ShiftTab)}, 'A'},
      {'V', {platform::chr('p')}, 'P'},
      {'V', {platform::chr('A')}, 'A'},
      {'P', {platform::chr('x')}, 'P'},  // no choice starts with x
      {'P', {platform::key(Key::Right), platform::key(Key::Up)}, 'P'},  // Up: back on the answer
  };
  for (const auto& c : cases) {
    Headless h;
    OUTPUT_CHOICE[0] = c.stored;
    for (const auto& k : c.keys) h.press(k);
    // Copied out while the window is open, because Esc has closed it by the time the expectations
    // below run.
    char lit = 0;
    int beeps = 0;
    h.then([&] {
      lit = highlighted();
      beeps = Screen::get().beeps();
    });
    h.press(Key::Esc);
    talven::PRINTVW();
    EXPECT_EQ(lit, c.lit) << c.stored << " " << c.keys.size();
    // Only the lone 'x' should beep. The size is tested first because some cases have no keys, and
    // keys[0] would then be out of range.
    EXPECT_EQ(beeps, c.keys.size() == 1 && c.keys[0].ch == 'x' ? 1 : 0) << c.stored;
    EXPECT_EQ(OUTPUT_CHOICE[0], c.stored);  // a highlight alone chooses nothing
    EXPECT_TRUE(commands().empty());
  }
}

TEST_F(PrintView, AnswersAndWaysOut) {
  struct Case {
    std::vector<platform::KeyPress> keys;
    std::vector<std::string> commands;
    char stored;
    int request;
  } cases[] = {
      {{platform::key(Key::CtrlEnter), platform::key(Key::Esc)}, {"BROWSE[MONTHLY.QRY]"}, 'V', 2},
      {{platform::chr('a'), platform::key(Key::Enter)}, {}, 'A', 2},
      {{platform::chr('a'), platform::key(Key::Down)}, {}, 'A', 2},
      {{platform::key(Key::Esc)}, {}, ' ', 7},
      {{platform::key(Key::CtrlEsc)}, {}, ' ', 7},
  };
  for (const auto& c : cases) {
    // All the cases share one directory, so the previous case's commands must go before the next
    // run.
    fs::remove(dir_ / "commands.log");
    talven::reset_globals();
    // Set after the reset, to a value other than the 2 that a taken answer leaves. Finding 7
    // afterwards therefore shows that leaving with Esc or Ctrl-Esc did not touch the code.
    REQUEST_CODE = 7;
    Headless h;
    for (const auto& k : c.keys) h.press(k);
    talven::PRINTVW();
    EXPECT_FALSE(h.ran_out()) << c.keys.size();
    EXPECT_EQ(commands(), c.commands);
    EXPECT_EQ(OUTPUT_CHOICE[0], c.stored);
    EXPECT_EQ(REQUEST_CODE, c.request);
  }
}

TEST_F(PrintView, ViewThenPrintOnTheWindowNextToTheChosenLetter) {
  seed({"LASER1"});
  Headless h;
  // The first Enter takes V and views, and the window asks again. Then 'p' moves the highlight and
  // the second Enter opens the printer window.
  h.press(Key::Enter).type("p").press(Key::Enter).then([&] {
    // 7 x 35 next to the P at row 8, column 47: below it, and ending at its column.
    EXPECT_EQ(text_at(9, 13, 35), "┌" + repeat("─", 33) + "┐");
    EXPECT_EQ(text_at(10, 15, 16), "Select Printer: ");
  });
  // This Esc closes only the printer window, so the highlight is seen on P again; the next one
  // closes the print-or-view window.
  h.type("LASER1").press(Key::Enter).press(Key::Esc).then([&] { EXPECT_EQ(highlighted(), 'P'); });
  h.press(Key::Esc);
  talven::PRINTVW();
  EXPECT_FALSE(h.ran_out());
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(commands(), (std::vector<std::string>{"BROWSE[MONTHLY.QRY]", "NPRINT[MONTHLY.QRY][Q=LASER1]"}));
}

// ---------------------------------------------------------------------------------------------
// Viewing and printing commands.

TEST_F(OutputTest, BrowseGetsTheOutputFileAndTheScreenComesBack) {
  // The file name is built from the first eight characters of the query name: USERDIRECTORY gives
  // USERDIRE.QRY.
  struct Case {
    std::string query, command;
  } cases[] = {
      {"MONTHLY", "BROWSE[MONTHLY.QRY]"},
      {"USERDIRECTORY", "BROWSE[USERDIRE.QRY]"},  // never run: no such file, issued all the same
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "commands.log");
    query(c.query);
    Headless h;
    Screen::get().put(3, 3, "under", attr(14, 1));
    const platform::Grid before = Screen::get().grid();
    REQUEST_CODE = 2;
    talven::BROWSEQRY();
    EXPECT_EQ(commands(), std::vector<std::string>{c.command});
    EXPECT_EQ(h.children(), 1);
    EXPECT_TRUE(Screen::get().grid() == before) << dump();
    EXPECT_EQ(REQUEST_CODE, 2);
  }
}

TEST_F(OutputTest, NprintGetsTheFileAndThePrinterAsPlainArguments) {
  // If a shell interpreted the printer name, "rm x" would delete this file and "touch pwn" would
  // create another. The two checks after the loop look for either effect.
  std::ofstream(dir_ / "x") << "keep";
  struct Case {
    std::string query, printer, command;
  } cases[] = {
      {"MONTHLY", "LASER1", "NPRINT[MONTHLY.QRY][Q=LASER1]"},
      {"USERDIRECTORY", "LASER1", "NPRINT[USERDIRE.QRY][Q=LASER1]"},
      {"MONTHLY", "LASER 2", "NPRINT[MONTHLY.QRY][Q=LASER 2]"},
      {"MONTHLY", "A;rm x", "NPRINT[MONTHLY.QRY][Q=A;rm x]"},
      {"MONTHLY", "$(touch pwn)", "NPRINT[MONTHLY.QRY][Q=$(touch pwn)]"},
      {"MONTHLY", "`touch pwn`", "NPRINT[MONTHLY.QRY][Q=`touch pwn`]"},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "commands.log");
    query(c.query);
    // PRINTFRM takes the printer straight from the record, so no look-up comes between the name
    // set here and the argument logged.
    data::assign(data::PRI().PRINTERNAM, 15, c.printer);
    Headless h;
    const platform::Grid before = Screen::get().grid();
    talven::PRINTFRM();
    EXPECT_EQ(commands(), std::vector<std::string>{c.command});
    EXPECT_TRUE(Screen::get().grid() == before);
  }
  EXPECT_TRUE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists(dir_ / "pwn"));
}

// ---------------------------------------------------------------------------------------------
// The printer window, opened as from the P of the print-or-view window (row 8, column 47): the
// 7 x 35 window at row 9, column 13; its printer field at row 10, column 31.

constexpr int kTop = 9, kLeft = 13;
constexpr uint8_t kBlue = attr(15, 1);
// The offset of 18 is the border, one space and the 16 characters of "Select Printer: ".
std::string printer_field() { return text_at(kTop + 1, kLeft + 18, 15); }
// The printer list's first row, for the list opened next to the printer field.
std::string list_first_row() { return text_at(14, 48, 15); }

class PrintQuery : public OutputTest {
 protected:
  // The window is placed by the last screen area recorded, so the one-cell area of the P must be
  // set before the call. The request code starts at 2 so that tests can check it is still 2
  // afterwards.
  void run() {
    Screen::get().set_last_area(8, 47, 1);
    REQUEST_CODE = 2;
    talven::PRINTQRY();
  }
};

TEST_F(PrintQuery, WindowFollowsItsTable) {
  seed({"LASER1"});
  data::assign(data::PRI().PRINTERNAM, 15, "LASER1");  // the printer of the last print
  Headless h;
  h.then([&] {
    EXPECT_EQ(text_at(kTop, kLeft, 35), "┌" + repeat("─", 33) + "┐");
    EXPECT_EQ(text_at(kTop + 1, kLeft, 35), "│ Select Printer: LASER1          │");
    EXPECT_EQ(text_at(kTop + 2, kLeft, 35), "│ (An Invalid entry will invoke   │");
    EXPECT_EQ(text_at(kTop + 3, kLeft, 35), "│  a lookup)                      │");
    EXPECT_EQ(text_at(kTop + 4, kLeft, 35), "├" + repeat("─", 33) + "┤");
    EXPECT_EQ(text_at(kTop + 5, kLeft, 35), "│ENTER - Continue   ESC - Abort   │");
    EXPECT_EQ(text_at(kTop + 6, kLeft, 35), "└" + repeat("─", 33) + "┘");
    // Only the first 18 columns are compared, because on the second row the field begins after
    // them in its own colours.
    for (int r = 0; r < 7; ++r) EXPECT_TRUE(colour_of_span(kTop + r, kLeft, 18, kBlue)) << r;
    EXPECT_TRUE(colour_of_span(kTop + 1, kLeft + 18, 15, platform::selected(kBlue)));  // current
    EXPECT_EQ(Screen::get().cursor().row, kTop + 1);
  });
  h.press(Key::Esc);
  run();
  EXPECT_FALSE(h.ran_out());
  EXPECT_TRUE(commands().empty());
}

// Names are matched without regard to case or leading spaces, and the stored spelling is what gets
// printed and shown: "  laser2" prints on LASER2.
TEST_F(PrintQuery, AStoredPrinterPrintsAtOnceAsStored) {
  seed({"EPSON", "LASER1", "LASER2", "A;rm x"});
  std::ofstream(dir_ / "x") << "keep";
  struct Case {
    std::vector<platform::KeyPress> keys;
    std::string typed, printed, shown;
  } cases[] = {
      {{platform::key(Key::Enter)}, "LASER1", "Q=LASER1", "LASER1"},
      {{platform::key(Key::Enter)}, "laser1", "Q=LASER1", "LASER1"},  // the stored case
      {{platform::key(Key::Enter)}, "  laser2", "Q=LASER2", "LASER2"},
      {{platform::key(Key::CtrlEnter)}, "Epson", "Q=EPSON", "EPSON"},
      {{platform::key(Key::Enter)}, "a;rm x", "Q=A;rm x", "A;rm x"},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "commands.log");
    data::PRINTERS().clear();
    Headless h;
    std::string shown;
    h.press(Key::Home);
    // Fifteen deletes from the start empty the full width of the field, whatever it held when the
    // window opened.
    for (int i = 0; i < 15; ++i) h.press(Key::Del);
    h.type(c.typed);
    for (const auto& k : c.keys) h.press(k);
    h.then([&] { shown = printer_field(); }).press(Key::Esc);
    run();
    EXPECT_FALSE(h.ran_out());
    EXPECT_EQ(commands(), std::vector<std::string>{"NPRINT[MONTHLY.QRY][" + c.printed + "]"}) << c.typed;
    // The field is read at its full width, so the expected name is padded: LASER1 has 6 characters
    // and needs 9 spaces.
    EXPECT_EQ(shown, c.shown + std::string(15 - c.shown.size(), ' ')) << c.typed;
    EXPECT_EQ(REQUEST_CODE, 2);
  }
  EXPECT_TRUE(fs::exists(dir_ / "x"));
}

TEST_F(PrintQuery, TheWindowStaysOpenForAnotherPrint) {
  seed({"LASER1"});
  Headless h;
  // The name stays in the field after printing, so the second Enter prints again without any
  // typing.
  h.type("LASER1").press(Key::Enter).press(Key::Enter).then([&] {
    EXPECT_EQ(commands().size(), 2u);
    EXPECT_EQ(printer_field(), "LASER1         ");
  });
  h.press(Key::Esc);
  run();
  EXPECT_FALSE(h.ran_out());
  EXPECT_EQ(commands(), (std::vector<std::string>(2, "NPRINT[MONTHLY.QRY][Q=LASER1]")));
}

TEST_F(PrintQuery, AnUnknownNameOpensTheListAtTheNextName) {
  seed({"EPSON", "LASER1", "LASER2", "ZEBRA"});
  Headless h;
  // Fewer than eight printers from LASER1 on: the last page, with the bar on LASER1.
  h.type("LAS").press(Key::Enter).then([&] {
    EXPECT_EQ(list_first_row(), "EPSON          ") << dump();
    // LAS sorts after EPSON and before LASER1, so the bar belongs on the second list row, one
    // below row 14.
    EXPECT_EQ(attr_at(15, 47), attr(4, 7));
  });
  h.press(Key::Esc).then([&] {
    EXPECT_EQ(printer_field(), std::string(15, ' '));  // abandoned: empty field
    EXPECT_EQ(REQUEST_CODE, 2);
    EXPECT_TRUE(commands().empty());
  });
  h.type("LASER3").press(Key::Enter).then([&] { EXPECT_EQ(list_first_row(), "EPSON          "); });
  // Choosing from the list prints straight away: no further Enter is scripted, yet ZEBRA is in the
  // log at the end.
  h.press(Key::End).press(Key::Enter).then([&] { EXPECT_EQ(printer_field(), "ZEBRA          "); });
  h.press(Key::Esc);
  run();
  EXPECT_FALSE(h.ran_out());
  EXPECT_EQ(commands(), std::vector<std::string>{"NPRINT[MONTHLY.QRY][Q=ZEBRA]"});
  EXPECT_EQ(REQUEST_CODE, 2);
}

TEST_F(PrintQuery, AnUnknownNameAmongManyOpensThePageStartingThere) {
  std::vector<std::string> names;
  // The zero padding keeps the names in numeric order when sorted as text, from Q01 to Q12.
  for (int i = 1; i <= 12; ++i) names.push_back("Q" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  seed(names);
  Headless h;
  // In capitals this is Q025, which sorts between Q02 and Q03. Ten names remain from Q03 on,
  // enough to fill a page, so the list starts there and not at an earlier name.
  h.type("q025").press(Key::Enter).then([&] { EXPECT_EQ(list_first_row(), "Q03            ") << dump(); });
  h.press(Key::Enter).press(Key::Esc);
  run();
  EXPECT_EQ(commands(), std::vector<std::string>{"NPRINT[MONTHLY.QRY][Q=Q03]"});
}

// No printers are seeded here, so even a full name typed in the field leads to the form for adding
// one.
TEST_F(PrintQuery, WithAnEmptyFileNothingPrintsUntilAPrinterIsAdded) {
  Headless h;
  // Blank entry: the look-up finds no printers and opens the printer form; Esc adds nothing.
  h.press(Key::Enter).then([&] { EXPECT_NE(dump().find("Record will be Added"), std::string::npos) << dump(); });
  h.press(Key::Esc).then([&] {
    EXPECT_EQ(printer_field(), std::string(15, ' '));
    EXPECT_TRUE(commands().empty());
  });
  h.type("LASER1").press(Key::Enter).then([&] { EXPECT_NE(dump().find("Record will be Added"), std::string::npos); });
  // The name is typed again, this time into the form. The choice in the list then prints, which
  // accounts for the single command logged.
  h.type("LASER1").press(Key::Enter).press(Key::Enter);  // add it, then choose it in the list
  h.press(Key::Esc);
  run();
  EXPECT_FALSE(h.ran_out());
  EXPECT_EQ(commands(), std::vector<std::string>{"NPRINT[MONTHLY.QRY][Q=LASER1]"});
}

TEST_F(PrintQuery, CtrlEscClosesAtOnce) {
  seed({"LASER1"});
  Headless h;
  // One Ctrl-Esc is enough to leave, and the name already typed is dropped without being printed.
  h.type("LASER1").press(Key::CtrlEsc);
  run();
  EXPECT_FALSE(h.ran_out());
  EXPECT_TRUE(commands().empty());
}

}  // namespace
