// Code page 437: the character set of the screen and of the data files.
#pragma once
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

// UTF-8 text to code page 437; characters the code page lacks become '?'.
std::string utf8_to_cp437(std::string_view text);

}  // namespace platform
