// The DOS file-name check of query names, and the message window that explains a refusal.
#include <gtest/gtest.h>

#include "data/files.hpp"
#include "platform/headless.hpp"
#include "run/run.hpp"
#include "shell/globals.hpp"
#include "support/screen_support.hpp"

using platform::Headless;
using platform::Key;
using platform::Screen;
using testing_support::text_at;

namespace {

TEST(DosFileName, FirstEightCharactersMustBeLettersOrDigits) {
  struct Case {
    std::string name;
    char ok;
  } cases[] = {
      {"MONTHLY", 'Y'},
      {"Q1", 'Y'},
      {"USERDIRECTORY", 'Y'},  // only USERDIRE is looked at
      {"ABCDEFGH-X", 'Y'},     // the hyphen is the ninth character
      {"monthly2", 'Y'},
      {"", 'Y'},               // all blanks
      {"MY-QUERY", 'N'},
      {"MY QUERY", 'N'},
      {"_TEMP", 'N'},
      {" MONTHLY", 'N'},
      {"CAF\x82", 'N'},        // a letter with a code above 127
      {"A.B", 'N'},
      {"ABCDEFG$", 'N'},
  };
  for (const auto& c : cases) {
    data::assign(data::QUE().QUERYFIL, 15, c.name);
    talven::set_text(talven::DOS_NAME_OK, c.ok == 'Y' ? "N" : "Y");  // the opposite answer first
    talven::DOSFILYN();
    EXPECT_EQ(talven::DOS_NAME_OK[0], c.ok) << "[" << c.name << "]";
  }
  data::assign(data::QUE().QUERYFIL, 15, "");
}

TEST(NotDosMessage, OnlyEnterEscAndTheirCtrlFormsCloseIt) {
  struct Case {
    const char* what;
    platform::KeyPress close;
    int16_t request_after;
  } cases[] = {
      {"Enter", platform::key(Key::Enter), 0},
      {"Ctrl+Enter", platform::key(Key::CtrlEnter), 0},
      {"Esc", platform::key(Key::Esc), 2},
      {"Ctrl+Esc", platform::key(Key::CtrlEsc), 2},
  };
  data::assign(data::QUE().QUERYFIL, 15, "MY-QUERY");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Headless h;
    Screen::get().set_last_area(11, 20, 15);  // the query form's name field
    talven::REQUEST_CODE = 2;
    int waits = 0;
    auto open = [&] {
      ++waits;
      EXPECT_EQ(text_at(18, 25, 30), "Strike ANY Key To Continue....");
    };
    h.then(open).press(platform::chr(' ')).then(open).press(platform::chr('x')).then(open);
    h.press(Key::Up).then(open).press(c.close);
    talven::NOTDOSMSG();
    EXPECT_EQ(waits, 4);
    EXPECT_FALSE(h.ran_out());  // closed by the key, not by the end of the script
    EXPECT_EQ(Screen::get().beeps(), 2);  // Space and the letter; Up beeps not
    EXPECT_EQ(talven::REQUEST_CODE, c.request_after);
    EXPECT_EQ(text_at(18, 25, 6), "      ");  // the window is gone
  }
  data::assign(data::QUE().QUERYFIL, 15, "");
  talven::reset_globals();
}

}  // namespace
