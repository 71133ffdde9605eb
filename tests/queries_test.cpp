// The main screen with its list of saved queries, and the query form, driven by keys.
#include <gtest/gtest.h>

#include <cstring>

#include "app/talven.hpp"
#include "platform/text.hpp"
#include "screen/window.hpp"
#include "support/scenario.hpp"

using platform::attr;
using platform::chr;
using platform::Headless;
using platform::Key;
using platform::Screen;
using namespace testing_support;

namespace {

// attr takes the foreground first, then the background, so kCyan is white on cyan and kBar swaps
// in cyan as the foreground on light grey. The tests compare whole attribute bytes, so a change of
// either half makes them fail.
constexpr uint8_t kCyan = attr(15, 3);
constexpr uint8_t kBar = attr(3, 7);
constexpr uint8_t kRed = attr(15, 4);

// The seven queries most scenarios start from, in key order.
const std::vector<QueryRow> kSeven = {
    {"CAT", "CATS", "NDIR C"}, {"DOG", "DOGS", "NDIR D"}, {"EMU", "EMUS", "NDIR E"}, {"FOX", "FOXES", "NDIR F"},
    {"GNU", "GNUS", "NDIR G"}, {"HEN", "HENS", "NDIR H"}, {"YAK", "YAKS", "NDIR Y"},
};
// Copied from kSeven, so it has to stay below it: namespace-scope objects of one source file are
// initialized in the order they are defined.
const std::vector<QueryRow> kThree(kSeven.begin(), kSeven.begin() + 3);

// The names on the six list rows (screen rows 10 to 15, column 8), trailing blanks removed.
std::vector<std::string> rows() {
  std::vector<std::string> out;
  // text_at takes row, column and width. The 15 columns are the full width of a query name, so an
  // unused row comes out as an empty string.
  for (int r = 10; r <= 15; ++r) out.emplace_back(platform::trim_right(text_at(r, 8, 15)));
  return out;
}

// The list row (1 to 6) that shows the bar: all 68 cells of the row cyan on light grey, and no
// other row coloured so. 0 when none, -1 when several.
int bar_row() {
  int found = 0;
  for (int r = 1; r <= 6; ++r) {
    bool any = false;
    // One bar-coloured cell is enough to make the row a candidate; the test below then asks for
    // all 68 cells, columns 7 to 74. List row r is screen row 9 + r, so row 1 is screen row 10.
    for (int c = 7; c <= 74; ++c) any = any || attr_at(9 + r, c) == kBar;
    if (!any) continue;
    // A row coloured only in part gives -1 too, so a half-drawn or half-erased bar is not taken
    // for a good one.
    if (found || !colour_of_span(9 + r, 7, 68, kBar)) return -1;
    found = r;
  }
  return found;
}

// Pointers into the initializer list do not convert to std::string, so the inner braces pick the
// vector's iterator-range constructor and each C string becomes one element.
std::vector<std::string> names(std::initializer_list<const char*> n) { return {n.begin(), n.end()}; }

// The query form's message line (screen row 9, columns 26-55), without its blanks; the blanks on
// either side differ by at most one.
std::string form_message() {
  // Positions in m count as screen columns because the messages are plain ASCII, one byte to a
  // cell.
  const std::string m = text_at(9, 26, 30);
  const size_t a = m.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  const size_t b = m.find_last_not_of(' ');
  // "CREATES DUPLICATE ENTRY" has 23 characters in 30 cells: it starts at 3 and ends at 25,
  // leaving 3 blanks on the left and 29 - 25 = 4 on the right, which passes. An off-centre message
  // comes back in a marked string, so the caller's comparison fails and shows it.
  const int left = int(a), right = 29 - int(b);
  if (std::abs(left - right) > 1) return "<not centred: " + m + ">";
  return m.substr(a, b - a + 1);
}

// Takes a string, not a char, because the frame characters are several bytes long in UTF-8 and
// std::string's count constructor repeats single bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The label stands where the second list row shows its query name, so this one spot tells the form
// from the list.
bool form_shown() { return text_at(11, 8, 11) == "Query Name:"; }

// A hidden cursor does not count, even when its position matches.
bool cursor_at(int row, int col) {
  const auto& c = Screen::get().cursor();
  return c.visible && c.row == row && c.col == col;
}

// Replaces the text of the current entry field (the caret at its start) by typing.
void retype(Headless& h, int width, std::string_view text) {
  // As many deletes as the field is wide empty it whatever it held, so width must be the full
  // field width: 15 for the name, 50 for the description. A smaller number could leave old text
  // behind the new.
  h.press(Key::Home);
  for (int i = 0; i < width; ++i) h.press(Key::Del);
  h.type(text);
}

// Adds nothing to Scenario; it gives the main screen's tests a suite name of their own.
class MainScreen : public Scenario {};

// The window as the main screen's layout gives it, cell by cell.
TEST_F(MainScreen, WindowMatchesItsLayout) {
  make_files(kThree);
  Headless h;
  // The expectations run inside the callback, so without this flag the test would pass even if the
  // callback were never reached.
  bool seen = false;
  // Keys and callbacks are queued before TALVEN starts and take their turn while it runs, so each
  // callback sees the screen as the keys before it left it. Locals captured by reference must
  // outlive the TALVEN call.
  h.then([&] {
     seen = true;
     // The frame is 70 columns wide, 6 to 75: a full block at either end and 68 half blocks
     // between, the same 68 columns the list rows and the bar fill.
     EXPECT_EQ(text_at(5, 6, 70), "█" + repeat("▀", 68) + "█");
     EXPECT_TRUE(colour_of_span(5, 6, 70, kCyan));
     EXPECT_EQ(text_at(20, 6, 70), "█" + repeat("▄", 68) + "█");
     EXPECT_TRUE(colour_of_span(20, 6, 70, kCyan));
     for (int r = 6; r <= 19; ++r) {
       EXPECT_EQ(text_at(r, 6, 1), "█") << r;
       EXPECT_EQ(text_at(r, 75, 1), "█") << r;
       EXPECT_EQ(attr_at(r, 6), kCyan) << r;
       EXPECT_EQ(attr_at(r, 75), kCyan) << r;
     }
     const std::string line = repeat("─", 68);
     for (int r : {7, 9, 16, 18}) {
       EXPECT_EQ(text_at(r, 7, 68), line) << r;
       // The dividing lines are black on cyan, unlike the frame and the texts, so they need their
       // own colour check.
       EXPECT_TRUE(colour_of_span(r, 7, 68, attr(0, 3))) << r;
     }
     struct Text {
       int row, col;
       std::string text;
     } texts[] = {
         {6, 17, "ZEL DISK AUDIT USING THE NETWARE 'NDIR' COMMAND"},
         {8, 8, "Query File"},
         {8, 24, "Query Description"},
         {17, 17, "F1 - Help"},
         {17, 37, "F2 - Run"},
         {17, 54, "F3 - View/Print"},
         {19, 13, "ENTER - modify   DEL - delete   INS - add   ESC - escape"},
     };
     for (const auto& t : texts) {
       // The text's byte count serves as its width on the screen, which holds because all these
       // texts are ASCII.
       EXPECT_EQ(text_at(t.row, t.col, int(t.text.size())), t.text);
       EXPECT_TRUE(colour_of_span(t.row, t.col, int(t.text.size()), kCyan)) << t.text;
     }
     // Name (15) and description (50) of each entry; the bar on row 1, the others white on cyan.
     EXPECT_EQ(text_at(10, 8, 15), "CAT            ");
     // The 46 blanks fill the description to its 50 columns, so leftovers from an earlier drawing
     // would show up here.
     EXPECT_EQ(text_at(10, 24, 50), "CATS" + std::string(46, ' '));
     EXPECT_EQ(text_at(12, 8, 3), "EMU");
     EXPECT_EQ(bar_row(), 1);
     EXPECT_TRUE(colour_of_span(11, 7, 68, kCyan));
     EXPECT_FALSE(Screen::get().cursor().visible);
   })
      .press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_TRUE(seen);
  // The script must end the program by its own keys; running out of them would mean TALVEN was
  // still waiting for input.
  EXPECT_FALSE(h.ran_out());
}

TEST_F(MainScreen, ThreeQueriesStayOnOnePageAndTheBarOnTheirRows) {
  make_files(kThree);
  const auto page = names({"CAT", "DOG", "EMU", "", "", ""});
  Headless h;
  // Counts the callbacks that ran, so that a script cut short cannot pass; the total below must
  // match the number of expect calls in the script.
  int checks = 0;
  auto expect = [&](int bar) {
    // bar is captured by value because it is a parameter of expect and is gone once expect
    // returns, long before the callback runs. page and checks live in the test body, so references
    // to them stay valid.
    return [&, bar] {
      ++checks;
      EXPECT_EQ(rows(), page) << dump();
      EXPECT_EQ(bar_row(), bar);
      EXPECT_FALSE(form_shown());
    };
  };
  h.press(Key::PgDn).then(expect(1)).press(Key::PgUp).then(expect(1));
  h.press(Key::CtrlPgDn).then(expect(3));
  h.press(Key::Down).then(expect(3));             // no blank row takes the bar
  h.press(Key::Tab).press(Key::Right).then(expect(3));
  h.press(Key::Home).then(expect(1)).press(Key::End).then(expect(3));
  h.press(Key::CtrlPgUp).then(expect(1));
  // D would find DOG if letters searched, and x opens the form when the list is empty; with
  // queries listed, neither has an effect.
  h.type("Dx").then(expect(1));                   // typed letters neither search nor open the form
  h.press(Key::Up).then(expect(1));
  h.press(Key::Esc);
  talven::TALVEN();
  EXPECT_EQ(checks, 10);
  EXPECT_FALSE(h.ran_out());  // Esc ended the program
}

TEST_F(MainScreen, EmptyFileOpensTheFormToAddAndAbandoningItEnds) {
  make_files({});
  Headless h;
  bool form = false;
  h.press(Key::Enter)
      .then([&] {
        form = form_shown();
        EXPECT_EQ(form_message(), "Record will be Added");
        EXPECT_TRUE(cursor_at(11, 20));
      })
      .press(Key::Esc);
  talven::TALVEN();
  EXPECT_TRUE(form);
  EXPECT_FALSE(h.ran_out());  // the program ended without waiting again
  EXPECT_TRUE(stored().empty());
}

// On an empty list the bar stands on its only row: Up and Down end the wait there as the
// other list keys do, and each opens the form to add.
TEST_F(MainScreen, EmptyFileEveryListKeyOpensTheFormToAdd) {
  make_files({});
  for (Key k : {Key::Down, Key::Up, Key::PgDn, Key::Ins}) {
    SCOPED_TRACE(platform::key_name(platform::key(k)));
    // TALVEN runs several times in one process here, so state left by the previous round has to be
    // cleared first. The data file needs no such care, because every round abandons its form and
    // leaves the file empty.
    talven::reset_globals();
    Headless h;
    bool form = false;
    h.press(k).then([&] { form = form_shown() && form_message() == "Record will be Added"; }).press(Key::Esc);
    talven::TALVEN();
    EXPECT_TRUE(form) << dump();
    EXPECT_FALSE(h.ran_out());
  }
}

TEST_F(MainScreen, EmptyFileShowsTheQueryAddedFirst) {
  make_files({});
  Headless h;
  // The x opens the form and is not passed on to it: the name stored in the end is MONTHLY, not
  // XMONTHLY.
  h.type("x").type("monthly").press(Key::Enter).type("month end").press(Key::Enter).type("ndir sys:");
  h.press(Key::CtrlEnter).then([&] {
    EXPECT_FALSE(form_shown());
    EXPECT_EQ(rows(), names({"MONTHLY", "", "", "", "", ""})) << dump();
    EXPECT_EQ(bar_row(), 1);
  });
  h.press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_EQ(stored(), std::vector<std::string>{"MONTHLY|MONTH END|NDIR SYS:"});
}

TEST_F(MainScreen, DownOnTheLastRowAndUpOnTheFirstScrollByOne) {
  make_files(kSeven);
  Headless h;
  // Five steps take the bar from row 1 to row 6 without scrolling; the sixth, below, is the first
  // that has to move the page.
  for (int i = 0; i < 5; ++i) h.press(Key::Down);
  h.then([&] {
    EXPECT_EQ(rows(), names({"CAT", "DOG", "EMU", "FOX", "GNU", "HEN"}));
    EXPECT_EQ(bar_row(), 6);
  });
  h.press(Key::Down).then([&] {
    EXPECT_EQ(rows(), names({"DOG", "EMU", "FOX", "GNU", "HEN", "YAK"})) << dump();
    EXPECT_EQ(bar_row(), 6);
    // The description is checked as well as the name, to show that the whole row was redrawn after
    // the scroll.
    EXPECT_EQ(text_at(15, 24, 4), "YAKS");
  });
  h.press(Key::Down).then([&] {  // nothing after the last query
    EXPECT_EQ(rows(), names({"DOG", "EMU", "FOX", "GNU", "HEN", "YAK"}));
    EXPECT_EQ(bar_row(), 6);
  });
  // The way back mirrors the way down: five steps within the page, then one that scrolls.
  for (int i = 0; i < 5; ++i) h.press(Key::Up);
  h.then([&] { EXPECT_EQ(bar_row(), 1); });
  h.press(Key::Up).then([&] {
    EXPECT_EQ(rows(), names({"CAT", "DOG", "EMU", "FOX", "GNU", "HEN"})) << dump();
    EXPECT_EQ(bar_row(), 1);
    EXPECT_EQ(text_at(10, 24, 4), "CATS");
  });
  h.press(Key::PgDn).then([&] {  // only one query follows: the last six are shown
    EXPECT_EQ(rows(), names({"DOG", "EMU", "FOX", "GNU", "HEN", "YAK"})) << dump();
  });
  h.press(Key::PgUp).then([&] { EXPECT_EQ(rows(), names({"CAT", "DOG", "EMU", "FOX", "GNU", "HEN"})); });
  h.press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_FALSE(h.ran_out());
}

// Adds through the form: name, description and first parameter line, then commit.
void add_by_form(Headless& h, std::string_view name) {
  // Ctrl+Enter commits from the first parameter line, so the other three stay blank. The calls
  // rely on the list being on screen before and after.
  h.press(Key::Ins).type(name).press(Key::Enter).type("NEW").press(Key::Enter).type("NDIR X").press(Key::CtrlEnter);
}

TEST_F(MainScreen, AddedQueryIsShownWithTheBarOnIt) {
  make_files(kSeven);
  Headless h;
  // Puts the bar on EMU, away from where either new query will appear, so the bar has to move to
  // be right.
  h.press(Key::Down).press(Key::Down);
  add_by_form(h, "ANT");
  h.then([&] {  // before all others: the first page, bar on row 1
    EXPECT_EQ(rows(), names({"ANT", "CAT", "DOG", "EMU", "FOX", "GNU"})) << dump();
    EXPECT_EQ(bar_row(), 1);
  });
  add_by_form(h, "IBIS");
  h.then([&] {  // fewer than six follow it: the last page, bar on it
    // IBIS sorts between HEN and YAK, so just one query follows it. The page is filled from the
    // end of the file instead, which puts IBIS on row 5 of 6.
    EXPECT_EQ(rows(), names({"EMU", "FOX", "GNU", "HEN", "IBIS", "YAK"})) << dump();
    EXPECT_EQ(bar_row(), 5);
  });
  h.press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_EQ(stored().size(), 9u);
}

TEST_F(MainScreen, DeleteRereadsThePageFromItsFirstRow) {
  make_files(kSeven);
  Headless h;
  // Three steps down from CAT reach FOX on row 4.
  h.press(Key::Down).press(Key::Down).press(Key::Down).press(Key::Del).then([&] {
    EXPECT_EQ(form_message(), "Press Enter to Delete");
    EXPECT_EQ(text_at(11, 20, 3), "FOX");
  });
  h.press(Key::Enter).then([&] {
    // The page still starts at CAT; the queries after FOX close the gap, and YAK, until now off
    // the page, fills row 6. The bar keeps row 4, which now holds GNU.
    EXPECT_EQ(rows(), names({"CAT", "DOG", "EMU", "GNU", "HEN", "YAK"})) << dump();
    EXPECT_EQ(bar_row(), 4);
  });
  // The last query of a short page: the bar moves up to the query now last.
  h.press(Key::CtrlPgDn).press(Key::Del).press(Key::Enter).then([&] {
    // Six queries were left and YAK was the last, so five remain and row 6 goes blank. The bar
    // cannot stay on a blank row and goes to row 5.
    EXPECT_EQ(rows(), names({"CAT", "DOG", "EMU", "GNU", "HEN", ""})) << dump();
    EXPECT_EQ(bar_row(), 5);
  });
  // Enter now changes the query under the bar.
  h.press(Key::Enter).then([&] { EXPECT_EQ(text_at(11, 20, 3), "HEN"); }).press(Key::CtrlEsc);
  // The Ctrl+Esc before this one closed the form; this one ends the program.
  h.press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_EQ(stored().size(), 5u);
  EXPECT_FALSE(h.ran_out());
}

TEST_F(MainScreen, RenameShowsThePageStartingWithTheNewName) {
  make_files(kSeven);
  Headless h;
  h.press(Key::CtrlPgDn).then([&] {
    EXPECT_EQ(rows(), names({"DOG", "EMU", "FOX", "GNU", "HEN", "YAK"}));
    EXPECT_EQ(bar_row(), 6);
  });
  h.press(Key::Enter);
  // BAT sorts before CAT, so the renamed query moves from the end of the file to its start.
  retype(h, 15, "bat");
  h.press(Key::CtrlEnter).then([&] {
    EXPECT_EQ(rows(), names({"BAT", "CAT", "DOG", "EMU", "FOX", "GNU"})) << dump();
    EXPECT_EQ(bar_row(), 1);
    // YAK's description under the new name shows that the record itself was renamed; the count of
    // seven at the end shows that no second record was made.
    EXPECT_EQ(text_at(10, 24, 4), "YAKS");
  });
  h.press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_EQ(stored().front(), "BAT|YAKS|NDIR Y");
  EXPECT_EQ(stored().size(), 7u);
}

TEST_F(MainScreen, F1ShowsTheHelpAndBringsTheScreenBack) {
  make_files(kSeven);
  Headless h;
  // Declared outside the callbacks because the first fills it and the second, after the help,
  // compares with it.
  platform::Grid before;
  h.press(Key::Down).press(Key::Down).then([&] { before = Screen::get().grid(); });
  h.press(Key::F1).then([&] {
    // The whole grid is compared, characters and colours, so anything the help viewer leaves on
    // the screen fails the test.
    EXPECT_TRUE(Screen::get().grid() == before) << dump();
    EXPECT_EQ(bar_row(), 3);
    EXPECT_EQ(h.children(), 1);
    EXPECT_FALSE(Screen::get().cursor().visible);
  });
  h.press(Key::CtrlEsc);
  talven::TALVEN();
  // A single line in the log means that the viewer was started once, on this file.
  EXPECT_EQ(slurp("browse.log"), "NDIR.HLP\n");
}

// The same fixture under another suite name, for the tests that work in the form.
class QueryForm : public Scenario {};

TEST_F(QueryForm, AddStoresCapitalsWithoutLeadingBlanks) {
  make_files(kThree);
  Headless h;
  h.press(Key::Ins).then([&] {
    EXPECT_EQ(form_message(), "Record will be Added");
    EXPECT_TRUE(cursor_at(11, 20));
    EXPECT_TRUE(colour_of_span(11, 20, 15, platform::selected(kRed)));
  });
  h.type("  monthly").press(Key::Enter).type("  month end").press(Key::Enter);
  h.type("   ndir sys:").press(Key::Enter).type("/x ").press(Key::Enter).press(Key::Enter).press(Key::Enter);
  h.then([&] { EXPECT_FALSE(form_shown()); }).press(Key::CtrlEsc);
  talven::TALVEN();
  // Reads the record back through a separate file object with its own buffer, so what is checked
  // comes from the file and not from the program's memory.
  platform::KeyedFile q(data::query_layout(), "reader");
  ASSERT_TRUE(q.share());
  // The key goes into the record buffer before get_key, which looks the record up by it and fills
  // the same buffer with what it finds.
  data::assign(reinterpret_cast<data::QueRecord*>(q.buffer())->QUERYFIL, 15, "MONTHLY");
  ASSERT_TRUE(q.get_key()) << q.errtext();
  const auto* rec = reinterpret_cast<const data::QueRecord*>(q.buffer());
  // The fields are blank-padded to a fixed width, so they are read by explicit length: 15, 50 and
  // 60 characters. The padding is part of the check.
  EXPECT_EQ(std::string(rec->QUERYFIL, 15), "MONTHLY        ");
  EXPECT_EQ(std::string(rec->QUERYDES, 50), "MONTH END" + std::string(41, ' '));
  EXPECT_EQ(std::string(rec->QUERYLIN1, 60), "NDIR SYS:" + std::string(51, ' '));
  EXPECT_EQ(std::string(rec->QUERYLIN2, 60), "/X" + std::string(58, ' '));
}

TEST_F(QueryForm, DuplicateNameIsRefusedInAnyCase) {
  // The stored name is in small letters while the form turns typed names into capitals, so a
  // byte-for-byte comparison would miss the duplicate.
  make_files({{"monthly", "SMALL LETTERS", "NDIR M"}, {"WEEKLY", "WEEK", "NDIR W"}});
  Headless h;
  int beeps = 0;
  // The count is taken just before Enter, so that the one beep expected below is the refusal's
  // own.
  h.press(Key::Ins).type("Monthly").then([&] { beeps = Screen::get().beeps(); }).press(Key::Enter).then([&] {
    EXPECT_EQ(form_message(), "CREATES DUPLICATE ENTRY") << dump();
    EXPECT_EQ(Screen::get().beeps(), beeps + 1);
    EXPECT_TRUE(cursor_at(11, 20));
    EXPECT_EQ(text_at(11, 20, 7), "MONTHLY");
  });
  // Completing mode stops on the name too.
  h.press(Key::CtrlEnter).then([&] {
    EXPECT_EQ(form_message(), "CREATES DUPLICATE ENTRY");
    EXPECT_TRUE(cursor_at(11, 20));
  });
  h.press(Key::CtrlEsc);
  // A change that keeps its name passes; renaming onto another name does not.
  h.press(Key::Down).press(Key::Enter).press(Key::Enter);
  // The Enter before this accepted the unchanged name, so the caret is now in the description,
  // hence the width of 50.
  retype(h, 50, "EVERY WEEK");
  h.press(Key::CtrlEnter).then([&] { EXPECT_FALSE(form_shown()); });
  h.press(Key::Enter);
  retype(h, 15, "MONTHLY");
  h.press(Key::Enter).then([&] { EXPECT_EQ(form_message(), "CREATES DUPLICATE ENTRY"); });
  // The first Ctrl+Esc drops the refused rename, the second ends the program.
  h.press(Key::CtrlEsc).press(Key::CtrlEsc);
  talven::TALVEN();
  // "monthly" keeps its small letters: a refused duplicate does not touch the record it collided
  // with.
  EXPECT_EQ(stored(), (std::vector<std::string>{"monthly|SMALL LETTERS|NDIR M", "WEEKLY|EVERY WEEK|NDIR W"}));
  EXPECT_FALSE(h.ran_out());
}

TEST_F(QueryForm, NameThatGivesNoDosFileNameShowsTheMessageWindow) {
  make_files(kThree);
  Headless h;
  int beeps = 0;
  h.press(Key::Enter);  // change CAT
  retype(h, 15, "my-query");
  h.press(Key::Enter).then([&] {
    beeps = Screen::get().beeps();
    // Centred: rows 6 to 20, columns 16 to 65, bright white on red.
    EXPECT_EQ(text_at(6, 16, 50), "┌" + repeat("─", 48) + "┐") << dump();
    for (int r = 7; r <= 19; ++r) {
      EXPECT_EQ(text_at(r, 16, 1), "│") << r;
      EXPECT_EQ(text_at(r, 65, 1), "│") << r;
    }
    EXPECT_EQ(text_at(20, 16, 50), "└" + repeat("─", 48) + "┘");
    EXPECT_TRUE(colour_of_span(6, 16, 50, kRed));
    EXPECT_TRUE(colour_of_span(20, 16, 50, kRed));
    // The message shows the name padded to its 15 characters, but the file name on the next row
    // without the padding: 12 + 15 + 16 characters make 43.
    EXPECT_EQ(text_at(7, 20, 43), "Query Name 'MY-QUERY       ' produced a DOS");
    EXPECT_EQ(text_at(8, 20, 42), "file 'MY-QUERY.QRY'; which DOES NOT follow");
    const char* lines[] = {"standard DOS file naming conventions.", "", "Please insure that the first eight",
                           "characters of your Query conform to the", "DOS file naming convention as these 8",
                           "characters are used as the first eight of", "the query output file produced by the",
                           "NDIR command."};
    for (int i = 0; i < 8; ++i) {
      // The empty entry stands for the blank row 10 and keeps i in step with the screen rows;
      // there is no text in it to compare.
      if (!*lines[i]) continue;
      EXPECT_EQ(text_at(9 + i, 20, int(std::strlen(lines[i]))), lines[i]);
      EXPECT_TRUE(colour_of_span(9 + i, 20, int(std::strlen(lines[i])), kRed));
    }
    EXPECT_TRUE(colour_of_span(7, 20, 43, kRed));
    EXPECT_EQ(text_at(18, 25, 30), "Strike ANY Key To Continue....");
    EXPECT_TRUE(colour_of_span(18, 25, 30, platform::selected(attr(14, 4))));
  });
  h.press(chr(' ')).then([&] {  // only beeps
    EXPECT_EQ(Screen::get().beeps(), beeps + 1);
    EXPECT_EQ(text_at(18, 25, 6), "Strike");
  });
  h.press(Key::Enter).then([&] {
    EXPECT_NE(text_at(18, 25, 6), "Strike");  // the window is gone
    // While the window was up, these cells held "DOS f", the start of lines[4] on row 9 + 4 = 13.
    // Blanks here show that the form was restored.
    EXPECT_EQ(text_at(13, 20, 5), std::string(5, ' '));  // the form beneath is back
    EXPECT_TRUE(cursor_at(11, 20));
    EXPECT_EQ(form_message(), "Record will be Changed");  // the form kept its request
  });
  retype(h, 15, "MYQUERY");
  h.press(Key::CtrlEnter);
  h.press(Key::CtrlEsc);
  talven::TALVEN();
  // The list is in key order, so the renamed CAT now comes last, still with its description and
  // parameter line.
  EXPECT_EQ(stored(), (std::vector<std::string>{"DOG|DOGS|NDIR D", "EMU|EMUS|NDIR E", "MYQUERY|CATS|NDIR C"}));
}

TEST_F(QueryForm, CommitStopsOnARequiredFieldLeftBlank) {
  make_files(kThree);
  Headless h;
  h.press(Key::Ins).type("NEWONE").press(Key::CtrlEnter).then([&] {
    EXPECT_TRUE(form_shown());
    EXPECT_TRUE(cursor_at(12, 20));  // on the description
  });
  h.press(Key::Enter).then([&] { EXPECT_TRUE(cursor_at(12, 20)); });  // cannot leave it forward
  h.type("SOME").press(Key::CtrlEnter).then([&] { EXPECT_TRUE(cursor_at(14, 8)); });  // parameter line 1
  h.type("NDIR").press(Key::CtrlEnter).then([&] { EXPECT_FALSE(form_shown()); });
  h.press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_EQ(stored().size(), 4u);
  EXPECT_EQ(stored()[3], "NEWONE|SOME|NDIR");
}

TEST_F(QueryForm, F1KeepsWhatWasTyped) {
  make_files(kThree);
  Headless h;
  h.press(Key::Ins).type("HELPME").press(Key::F1).then([&] {
    EXPECT_TRUE(form_shown());
    EXPECT_EQ(text_at(11, 20, 6), "HELPME");
    // Six letters typed from column 20 leave the caret at 26. A caret put back to the start of the
    // field would show as 20.
    EXPECT_TRUE(cursor_at(11, 26));  // back on the name, where the typing stopped
    EXPECT_EQ(form_message(), "Record will be Added");
  });
  h.press(Key::End).type("2").press(Key::Enter).type("D").press(Key::Enter).type("L").press(Key::CtrlEnter);
  h.press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_EQ(slurp("browse.log"), "NDIR.HLP\n");
  EXPECT_EQ(stored().back(), "HELPME2|D|L");
}

// Each case starts on DOG and says which keys follow, whether DOG is gone afterwards and how many
// beeps they cause. Keys that do not answer the question must leave it open.
TEST_F(QueryForm, DeleteConfirmationKeys) {
  struct Case {
    const char* what;
    std::vector<platform::KeyPress> keys;
    bool deleted;
    int beeps;
  } cases[] = {
      {"Enter", {platform::key(Key::Enter)}, true, 0},
      {"Ctrl+Enter", {platform::key(Key::CtrlEnter)}, true, 0},
      {"Esc", {platform::key(Key::Esc)}, false, 0},
      {"Ctrl+Esc", {platform::key(Key::CtrlEsc)}, false, 0},
      {"Up, then Enter", {platform::key(Key::Up), platform::key(Key::Enter)}, true, 0},
      {"a letter and Space, then Enter", {chr('Y'), chr(' '), platform::key(Key::Enter)}, true, 2},
      {"Down, then Esc", {platform::key(Key::Down), platform::key(Key::Esc)}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // The previous round may have deleted a query, so the file is made anew for each case. The
    // error_code overload keeps a missing file, as in the first round, from throwing.
    fs::remove("QUERY.DAT", ec);
    make_files(kThree, false);
    Headless h;
    int beeps = 0;
    h.press(Key::Down).press(Key::Del).then([&] {
      beeps = Screen::get().beeps();
      EXPECT_EQ(form_message(), "Press Enter to Delete");
    });
    for (const auto& k : c.keys) {
      h.press(k);
      // Comparing addresses finds the last key by position, not by value, so a key may occur twice
      // in a case. It works because k is a reference into c.keys and not a copy.
      if (&k != &c.keys.back()) {
        h.then([&] { EXPECT_TRUE(form_shown()) << "the confirmation still waits"; });
      }
    }
    h.then([&] {
      EXPECT_FALSE(form_shown());
      EXPECT_EQ(Screen::get().beeps(), beeps + c.beeps);
    });
    h.press(Key::CtrlEsc);
    talven::TALVEN();
    EXPECT_FALSE(h.ran_out());
    // A confirmed delete leaves CAT and EMU, so EMU moves up to index 1, where DOG was.
    EXPECT_EQ(stored().size(), c.deleted ? 2u : 3u);
    if (c.deleted) {
      EXPECT_EQ(stored()[1], "EMU|EMUS|NDIR E");
    }
    // The data files are global objects that outlive the run, so they are closed here before the
    // next round removes and rebuilds QUERY.DAT.
    data::QUERY().close();
    data::PRINTERS().close();
  }
}

// A write that fails for a reason the form does not handle: the stop box with the text cut to 32
// characters; Enter goes on as if it had been written.
TEST_F(QueryForm, UnexpectedWriteErrorShowsTheCutStopText) {
  make_files(kThree);
  Headless h;
  h.press(Key::Ins).type("NEWONE").press(Key::Enter).type("D").press(Key::Enter).type("L");
  // The fault is armed from within the script, after the fields are filled in, so the first write
  // counted is the commit's and not one made while setting up the files.
  h.then([] { platform::keyed_fault::fail_nth(platform::keyed_fault::Call::Write, 1, platform::keyed_fault::Fault::AccessDenied); });
  h.press(Key::CtrlEnter).then([&] {
    // Proves that the planned failure took place; without it, a run in which no write was
    // attempted would be hard to tell from this one.
    EXPECT_TRUE(platform::keyed_fault::fired());
    // "Error: " is 7 characters, "ACCESS DENIED" 13 and " Adding to Q" 12, which makes the 32 that
    // fit.
    EXPECT_EQ(stop_message(), "Error: ACCESS DENIED Adding to Q") << dump();
  });
  h.press(Key::Enter).then([&] {
    EXPECT_EQ(stop_message(), "<no stop box>");
    EXPECT_FALSE(form_shown());
    // The window title is looked for because a missing stop box and a closed form would also be
    // true of a blank screen.
    EXPECT_TRUE(text_at(6, 17, 14) == "ZEL DISK AUDIT");
  });
  h.press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_FALSE(h.ran_out());
  EXPECT_EQ(stored().size(), 3u);  // nothing was added
}

}  // namespace
