#include <gtest/gtest.h>

#include <cstring>

#include "platform/headless.hpp"
#include "screen/window.hpp"
#include "support/screen_support.hpp"

using platform::attr;
using platform::Headless;
using platform::Key;
using platform::Screen;
using scr::Window;
using testing_support::attr_at;
using testing_support::dump;
using testing_support::text_at;

TEST(Placement, BelowRightAboveLeftOrCentred) {
  struct Case {
    platform::Area last;
    int rows, cols, top, left;
  } cases[] = {
      {{1, 1, 0}, 6, 50, 2, 1},       // program start: below and to the right
      {{19, 10, 5}, 6, 20, 20, 15},   // 19 + 6 = 25 still fits below
      {{22, 60, 10}, 5, 19, 17, 42},  // above (22 + 5 > 25), left (60 + 10 + 18 > 80)
      {{5, 70, 11}, 10, 33, 6, 38},   // below, left
      {{3, 30, 30}, 6, 50, 4, 16},    // below, centred across (fits neither side)
      {{5, 40, 11}, 6, 30, 6, 51},    // right, ending exactly at column 80 (40 + 11 + 29 = 80)
      {{11, 20, 15}, 15, 50, 6, 16},  // the name field of the query form: centred both ways
  };
  for (const auto& c : cases) {
    auto [top, left] = Window::placement(c.rows, c.cols, c.last);
    EXPECT_EQ(top, c.top) << c.last.row << "," << c.last.col << "," << c.last.width;
    EXPECT_EQ(left, c.left) << c.last.row << "," << c.last.col << "," << c.last.width;
  }
}

TEST(WindowTest, ClosingPutsBackTheCellsBeneath) {
  Headless h;
  auto& s = Screen::get();
  s.put(3, 3, "under", attr(14, 1));
  const platform::Grid before = s.grid();
  {
    Window w(5, 10, attr(15, 4), 2, 2);
    w.text(2, 2, "over");
    EXPECT_EQ(text_at(3, 3, 4), "over");
    EXPECT_EQ(attr_at(3, 3), attr(15, 4));
  }
  EXPECT_TRUE(s.grid() == before) << dump();
}

TEST(WindowTest, ColourOverridePaintsEverythingInItsColours) {
  Headless h;
  Screen::get().set_override(attr(7, 0));
  Window w(3, 10, attr(15, 4), 1, 1);
  w.text(2, 2, "abc", attr(14, 1));
  EXPECT_EQ(attr_at(2, 2), attr(7, 0));
  EXPECT_EQ(attr_at(1, 1), attr(7, 0));
}

TEST(SelectedColour, SwapsAndClearsTheBrightBit) {
  EXPECT_EQ(platform::selected(attr(15, 3)), attr(3, 7));   // white on cyan -> cyan on light grey
  EXPECT_EQ(platform::selected(attr(14, 4)), attr(4, 6));   // yellow on red -> red on brown
  EXPECT_EQ(platform::selected(attr(0, 6)), attr(6, 0));
}

// A form: hidden first, three entries (the second required), hidden last, a pause field.
struct Form {
  char a[5], b[5], c[5];
  Window w{8, 20, attr(15, 4), 1, 1};
  int first, fa, fb, fc, last, confirm;
  Form() {
    std::memcpy(a, "AAAA ", 5);
    std::memcpy(b, "     ", 5);
    std::memcpy(c, "CC   ", 5);
    first = w.hidden(1, 1);
    fa = w.entry(2, 2, 5, a, attr(15, 4));
    fb = w.entry(3, 2, 5, b, attr(15, 4), scr::kRequired);
    fc = w.entry(4, 2, 5, c, attr(15, 4));
    last = w.hidden(5, 2);
    confirm = w.pause(6, 2, "ok?", attr(14, 4));
    w.display();
  }
};

TEST(Fields, HiddenFirstCompletesAtOnceThenEntryWaits) {
  Headless h;
  Form f;
  h.then([&] { EXPECT_EQ(f.w.current(), f.fa); EXPECT_EQ(attr_at(2, 2), attr(4, 7)) << dump(); })
      .press(Key::Enter);
  auto ev = f.w.accept();
  EXPECT_EQ(ev.field, f.first);
  EXPECT_EQ(ev.key.key, Key::None);
  ev = f.w.accept();
  EXPECT_EQ(ev.field, f.fa);
  EXPECT_EQ(ev.key.key, Key::Enter);
  EXPECT_EQ(attr_at(2, 2), attr(15, 4));  // no longer current
}

TEST(Fields, MovingBackPassesOverHiddenAndNeverEnteredFields) {
  Headless h;
  Form f;
  // Straight to the confirmation, as a delete does: the entries were never entered.
  f.w.select(f.confirm);
  h.press(Key::Up).press(Key::Esc);
  auto ev = f.w.accept();
  EXPECT_EQ(ev.field, f.first);  // Up moved back to the hidden first field
  EXPECT_EQ(ev.key.key, Key::Up);
  f.w.select(f.confirm);
  ev = f.w.accept();
  EXPECT_EQ(ev.field, f.first);
  EXPECT_EQ(ev.key.key, Key::Esc);
  EXPECT_EQ(h.keys_left(), 0u);
}

TEST(Fields, MovingBackLandsOnTheNearestVisitedField) {
  Headless h;
  Form f;
  f.w.accept();                        // hidden first
  h.type("x").press(Key::Enter);       // a: "xAAAA" cut to 5 -> typed in insert mode is refused when full
  h.type("BB").press(Key::Enter);      // b
  h.press(Key::Esc);                   // back from c to b (no event)
  h.then([&] { EXPECT_EQ(f.w.current(), f.fb); }).press(Key::Esc);  // back to a
  h.then([&] { EXPECT_EQ(f.w.current(), f.fa); }).press(Key::Esc);  // back to the hidden first field
  EXPECT_EQ(f.w.accept().field, f.fa);
  EXPECT_EQ(f.w.accept().field, f.fb);
  auto ev = f.w.accept();
  EXPECT_EQ(ev.field, f.first);
  EXPECT_EQ(ev.key.key, Key::Esc);
  EXPECT_EQ(std::string(f.b, 5), "BB   ");
  EXPECT_EQ(h.keys_left(), 0u);
}

TEST(Fields, RequiredBlankFieldHoldsTheCursorAndEndsCompletingMode) {
  Headless h;
  Form f;
  f.w.accept();
  f.w.declare({Key::CtrlEnter});
  h.press(Key::CtrlEnter);
  auto ev = f.w.accept();
  ASSERT_EQ(ev.key.key, Key::CtrlEnter);
  f.w.commit();
  ev = f.w.accept();  // a completes without waiting
  EXPECT_EQ(ev.field, f.fa);
  EXPECT_EQ(ev.key.key, Key::CtrlEnter);
  // b is required and blank: completing mode ends and the cursor waits there; Enter on the
  // blank field does not leave it either.
  h.press(Key::Enter)
      .then([&] { EXPECT_FALSE(f.w.completing()); EXPECT_EQ(f.w.current(), f.fb); })
      .type("Q")
      .press(Key::Enter);
  ev = f.w.accept();
  EXPECT_EQ(ev.field, f.fb);
  EXPECT_EQ(ev.key.key, Key::Enter);
  EXPECT_EQ(std::string(f.b, 5), "Q    ");
}

TEST(Fields, EntryEditingCapitalsAndLeftJustify) {
  Headless h;
  char v[8];
  std::memcpy(v, "ab      ", 8);
  Window w(3, 20, attr(15, 4), 1, 1);
  w.hidden(1, 1);
  const int e = w.entry(2, 2, 8, v, attr(15, 4), scr::kCapitals | scr::kLeftJustify);
  w.accept();
  // Shown in capitals on entry; Home, two blanks typed in front, End, typed 'c', Backspace,
  // Ins to overwrite, Home, overwrite the first blank with 'z'.
  h.then([&] { EXPECT_EQ(text_at(2, 2, 8), "AB      "); })
      .press(Key::Home).type("  ").press(Key::End).type("cd").press(Key::Backspace)
      .press(Key::Ins).press(Key::Home).type("z").press(Key::Enter);
  auto ev = w.accept();
  EXPECT_EQ(ev.field, e);
  EXPECT_EQ(std::string(v, 8), "Z ABC   ");
  // Leading blanks go when the field is completed forward.
  std::memcpy(v, "   xy   ", 8);
  w.select(e);
  h.press(Key::Enter);
  w.accept();
  EXPECT_EQ(std::string(v, 8), "XY      ");
}

TEST(Fields, CapitalsOfCodePage437Letters) {
  Headless h;
  char v[8];
  std::memcpy(v, "        ", 8);
  Window w(3, 20, attr(15, 4), 1, 1);
  w.hidden(1, 1);
  w.entry(2, 2, 8, v, attr(15, 4), scr::kCapitals);
  w.accept();
  h.type("zéäñâ1").press(Key::Enter);  // â has no capital in the code page
  w.accept();
  EXPECT_EQ(platform::cp437_to_utf8(std::string(v, 8)), "ZÉÄÑâ1  ");
}

TEST(Fields, NumberFieldRightAlignedWithBlankForLeadingZero) {
  Headless h;
  int n = 59;
  Window w(3, 20, attr(15, 0), 1, 1);
  w.hidden(1, 1);
  w.number(2, 5, 2, &n, attr(15, 0));
  w.display();
  EXPECT_EQ(text_at(2, 5, 2), "59");
  w.accept();
  h.type("6").then([&] { EXPECT_EQ(text_at(2, 5, 2), " 6"); }).type("6x").press(Key::Enter);
  w.accept();
  EXPECT_EQ(n, 66);
  EXPECT_EQ(Screen::get().beeps(), 1);  // the letter
  n = 0;
  w.display();
  EXPECT_EQ(text_at(2, 5, 2), " 0");
}

struct ChoiceWindow {
  char answer = ' ';
  Window w{5, 50, attr(15, 6), 6, 16};
  int first, field, last;
  ChoiceWindow() {
    first = w.hidden(3, 46);
    field = w.choice(3, 22, &answer, attr(0, 6),
                     {{3, 25, "V", attr(15, 6)}, {3, 32, "P", attr(15, 6)}, {3, 40, "A", attr(15, 6)}});
    last = w.hidden(3, 41);
    w.display();
  }
};

TEST(Choice, KeysMoveTheHighlightAndEnterStores) {
  struct Case {
    std::vector<platform::KeyPress> keys;
    char stored;
    int beeps;
  } cases[] = {
      {{platform::key(Key::Enter)}, 'V', 0},
      {{platform::key(Key::Left), platform::key(Key::Enter)}, 'A', 0},           // wraps
      {{platform::key(Key::End), platform::key(Key::Right), platform::key(Key::Down)}, 'V', 0},
      {{platform::key(Key::Tab), platform::key(Key::Tab), platform::key(Key::ShiftTab),
        platform::key(Key::Enter)}, 'P', 0},
      {{platform::chr('p'), platform::chr('x'), platform::key(Key::Enter)}, 'P', 1},
      {{platform::key(Key::Home), platform::chr('A'), platform::key(Key::Enter)}, 'A', 0},
  };
  for (const auto& c : cases) {
    Headless h;
    ChoiceWindow cw;
    for (auto k : c.keys) h.press(k);
    cw.w.accept();
    auto ev = cw.w.accept();
    EXPECT_EQ(ev.field, cw.field);
    EXPECT_EQ(cw.answer, c.stored);
    EXPECT_EQ(Screen::get().beeps(), c.beeps);
  }
}

TEST(Choice, HighlightShowsTheStoredAnswerAndUpMovesBack) {
  Headless h;
  ChoiceWindow cw;
  cw.answer = 'P';
  cw.w.display();
  // Screen row 8: the window's row 3. P at column 16 + 31 = 47 in the selected colour.
  h.then([&] {
     EXPECT_EQ(attr_at(8, 47), attr(6, 7)) << dump();
     EXPECT_EQ(attr_at(8, 40), attr(15, 6));
   }).press(Key::Up);
  cw.w.accept();
  auto ev = cw.w.accept();
  EXPECT_EQ(ev.field, cw.first);
  EXPECT_EQ(ev.key.key, Key::Up);
}

struct ListWindow {
  Window w{16, 70, attr(15, 3), 5, 6};
  int first, second, sel;
  ListWindow(int filled) {
    first = w.hidden(15, 64);
    second = w.hidden(15, 64);
    sel = w.selector(6, 2, 6, 68, attr(15, 3));
    w.set_filled(filled);
  }
  void to_list() {
    w.accept();
    w.accept();
    w.select(sel);
  }
};

TEST(Selector, MovesWithinFilledRowsAndEndsOnListKeys) {
  struct Case {
    int filled, start;
    std::vector<Key> keys;
    int bar;
    Key ended;
  } cases[] = {
      {3, 1, {Key::Down, Key::Down, Key::Down, Key::Down, Key::Enter}, 3, Key::Enter},  // passes no blank row
      {6, 1, {Key::End, Key::Down}, 6, Key::Down},        // Down on the last row ends
      {6, 4, {Key::Home, Key::Up}, 1, Key::Up},           // Up on the first row ends
      {6, 6, {Key::Tab, Key::Right, Key::PgDn}, 6, Key::PgDn},  // Tab on the last row does nothing
      {6, 1, {Key::ShiftTab, Key::Left, Key::Tab, Key::Ins}, 2, Key::Ins},
      {2, 1, {Key::End, Key::CtrlPgDn}, 2, Key::CtrlPgDn},
      {6, 3, {Key::Backspace}, 3, Key::Backspace},
  };
  for (const auto& c : cases) {
    Headless h;
    ListWindow lw(c.filled);
    lw.w.set_bar(c.start);
    lw.to_list();
    for (Key k : c.keys) h.press(k);
    auto ev = lw.w.accept();
    EXPECT_EQ(ev.field, lw.sel);
    EXPECT_EQ(ev.key.key, c.ended);
    EXPECT_EQ(lw.w.bar(), c.bar);
    EXPECT_EQ(h.keys_left(), 0u);
  }
}

TEST(Selector, BarInSelectedColourEscMovesBackOtherKeysBeep) {
  Headless h;
  ListWindow lw(6);
  lw.w.set_bar(2);
  lw.to_list();
  // Bar row 2 of the list is screen row 5 + 6 = 11, columns 7 to 74: cyan on light grey.
  h.then([&] {
     EXPECT_TRUE(testing_support::colour_of_span(11, 7, 68, attr(3, 7))) << dump();
     EXPECT_EQ(attr_at(10, 7), attr(15, 3));
   })
      .press(Key::F5)
      .press(Key::Esc);
  auto ev = lw.w.accept();
  EXPECT_EQ(ev.field, lw.first);
  EXPECT_EQ(ev.key.key, Key::Esc);
  EXPECT_EQ(Screen::get().beeps(), 1);
  EXPECT_EQ(attr_at(11, 7), attr(15, 3));  // the bar is off once the wait ended
}

TEST(Fields, DeclaredKeysEndTheWaitWhereverTheCursorIs) {
  Headless h;
  Form f;
  f.w.accept();
  f.w.declare({Key::F1, Key::CtrlEsc});
  h.type("Z").press(Key::F1);
  auto ev = f.w.accept();
  EXPECT_EQ(ev.field, f.fa);
  EXPECT_EQ(ev.key.key, Key::F1);
  EXPECT_EQ(std::string(f.a, 5), "AAAA ");  // not taken until the procedure asks
  f.w.update();
  EXPECT_EQ(std::string(f.a, 5), "ZAAAA");
  // The field stays current and the edit goes on.
  h.press(Key::End).press(Key::Backspace).press(Key::Enter);
  ev = f.w.accept();
  EXPECT_EQ(ev.field, f.fa);
  EXPECT_EQ(std::string(f.a, 5), "ZAAA ");
}

TEST(StopBox, KeysOfTheBox) {
  {
    Headless h;
    h.then([] {
       const std::string all = dump();
       EXPECT_NE(all.find("'Disk on fire'"), std::string::npos) << all;
       EXPECT_NE(all.find("Press Esc to quit program, Enter to continue"), std::string::npos);
     })
        .type("x")
        .press(Key::Enter);
    EXPECT_TRUE(scr::stop_box("Disk on fire"));
    EXPECT_EQ(Screen::get().beeps(), 1);
    EXPECT_FALSE(Screen::get().quitting());
  }
  // Keys come once the box shows (after a check): those typed before it never answer it.
  for (Key k : {Key::Esc, Key::CtrlEsc, Key::CtrlQ}) {
    Headless h;
    h.then([] {}).press(k);
    EXPECT_FALSE(scr::stop_box("x"));
    EXPECT_TRUE(Screen::get().quitting());
  }
  {
    Headless h;
    h.then([] {}).press(Key::CtrlEnter);
    EXPECT_TRUE(scr::stop_box("x"));
  }
  {
    Headless h;
    h.press(Key::Esc).press(Key::Enter).then([] {}).press(Key::Enter);
    EXPECT_TRUE(scr::stop_box("x"));
    EXPECT_FALSE(Screen::get().quitting());
    EXPECT_EQ(h.keys_left(), 0u);
  }
}

TEST(StatusLine, CentredWithTheOddBlankToTheLeft) {
  Headless h;
  scr::status_line("SHARING FILE: QUERY.DAT", attr(7, 0));  // 23 characters: 29 blanks before
  EXPECT_EQ(text_at(25, 1, 30), std::string(29, ' ') + "S");
  scr::status_line("  AB  ", attr(0, 7));  // 2 characters: 39 blanks before
  EXPECT_EQ(text_at(25, 40, 2), "AB");
  EXPECT_EQ(attr_at(25, 1), attr(0, 7));
  EXPECT_EQ(text_at(25, 42, 39), std::string(39, ' '));
}

TEST(Selector, AnEmptyListShowsNoBar) {
  Headless h;
  ListWindow lw(0);
  lw.to_list();
  h.then([&] { EXPECT_TRUE(testing_support::colour_of_span(10, 7, 68, attr(15, 3))) << dump(); })
      .press(Key::Enter);
  auto ev = lw.w.accept();
  EXPECT_EQ(ev.field, lw.sel);
  EXPECT_EQ(ev.key.key, Key::Enter);
}

TEST(Fields, TheFieldMadeCurrentAgainGoesOnWhereTheEditWas) {
  Headless h;
  Form f;
  f.w.accept();
  f.w.declare({Key::F1});
  std::memcpy(f.b, "     ", 5);
  f.w.select(f.fb);
  h.type("XY").press(Key::F1);
  auto ev = f.w.accept();
  ASSERT_EQ(ev.key.key, Key::F1);
  f.w.update();
  f.w.select(f.fb);  // as a form does after its help
  h.type("Z").press(Key::Enter);
  ev = f.w.accept();
  EXPECT_EQ(ev.field, f.fb);
  EXPECT_EQ(std::string(f.b, 5), "XYZ  ");
}
