// Code page 437: the character set of the screen and of the data files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The Unicode code point shown for a code page 437 byte (0x00..0xFF).
char32_t cp437_to_unicode(uint8_t ch);

// The code page 437 byte for a Unicode code point, or nothing when the code page lacks it.
std::optional<uint8_t> unicode_to_cp437(char32_t cp);

// Code page 437 text to UTF-8 (for test messages, the terminal and the sqlite3 shell).
std::string cp437_to_utf8(std::string_view text);

// One UTF-8 character at the start of text (which is not empty), by the strict rule: a
// character is valid when it is in its shortest form, no surrogate and at most U+10FFFF. A
// broken sequence is the lead byte and the continuation bytes that could still belong to it: a
// byte that starts no character alone, or a lead cut short by a byte that cannot follow it. The
// byte after a broken sequence is never part of it, so it is read again as what it is.
struct Utf8Char {
  char32_t cp = 0;     // the character, where valid
  size_t len = 1;      // bytes taken: the character's, or the broken sequence's (at least 1)
  bool valid = false;
  bool cut = false;    // broken only because text ends within it (more bytes may yet come)
};
Utf8Char utf8_char(std::string_view text);

// UTF-8 text to code page 437; characters the code page lacks become '?', and so does each
// broken sequence (one '?' for it, the byte after it kept).
std::string utf8_to_cp437(std::string_view text);

}  // namespace platform
