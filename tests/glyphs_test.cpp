// Every byte of code page 437 shows as a visible character, the control bytes included, as
// the PC text screen draws them: nothing the screen, the viewer or a message shows from the
// data can act on the terminal.
#include <gtest/gtest.h>

#include "platform/cp437.hpp"

namespace {

TEST(Glyphs, EveryByteIsAVisibleCharacter) {
  for (int b = 0; b <= 0xFF; ++b) {
    const char32_t cp = platform::cp437_to_unicode(uint8_t(b));
    EXPECT_TRUE(cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp < 0xA0)) << "byte " << b << " gives " << int(cp);
  }
  struct Case {
    uint8_t byte;
    const char* glyph;
  } cases[] = {
      {0x00, " "}, {0x01, "\u263A"}, {0x07, "\u2022"}, {0x08, "\u25D8"}, {0x09, "\u25CB"}, {0x0A, "\u25D9"},
      {0x0C, "\u2640"}, {0x0D, "\u266A"}, {0x1A, "\u2192"}, {0x1B, "\u2190"}, {0x1F, "\u25BC"}, {0x7F, "\u2302"},
      {0x9B, "\u00A2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::cp437_to_utf8(std::string(1, char(c.byte))), c.glyph) << "byte " << int(c.byte);
}

}  // namespace
