/*
 * Translates between code page 437 bytes and Unicode, writing and reading UTF-8. On the way out
 * each byte goes through a table to a code point and is then encoded; on the way in utf8_char
 * takes one character at a time and a map built from the same high table finds the byte. Bytes
 * below 0x20 go out as glyphs, but the map covers only 0x20 to 0xFF, so they do not come back: a
 * line feed becomes a symbol one way and '?' the other.
 */
#include "platform/cp437.hpp"

#include <array>
#include <unordered_map>

namespace platform {
namespace {

// Glyphs of bytes 0x00..0x1F and 0x7F..0xFF as the PC text screen draws them.
constexpr char32_t kLow[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};
// Indexed by the byte minus 0x7F: 129 entries, from 0 for 0x7F to 128 for 0xFF.
constexpr char32_t kHigh[129] = {
    0x2302, 0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB,
    0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6,
    0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC,
    0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561,
    0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566,
    0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553,
    0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E,
    0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Built on first use and never freed, so it can still be read while static objects are destroyed
// at exit.
const std::unordered_map<char32_t, uint8_t>& reverse_map() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<char32_t, uint8_t>();
    for (int b = 0x20; b < 0x7F; ++b) (*m)[char32_t(b)] = uint8_t(b);
    for (int b = 0x7F; b <= 0xFF; ++b) m->emplace(kHigh[b - 0x7F], uint8_t(b));
    return m;
  }();
  return *map;
}

// Each continuation byte carries six bits: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace

char32_t cp437_to_unicode(uint8_t ch) {
  if (ch < 0x20) return kLow[ch];
  if (ch < 0x7F) return char32_t(ch);
  return kHigh[ch - 0x7F];
}

std::optional<uint8_t> unicode_to_cp437(char32_t cp) {
  const auto& m = reverse_map();
  auto it = m.find(cp);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::string cp437_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) append_utf8(out, cp437_to_unicode(c));
  return out;
}

Utf8Char utf8_char(std::string_view text) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = at(0);
  Utf8Char out;
  if (c < 0x80) {
    out.cp = c;
    out.valid = true;
    return out;
  }
  size_t len;
  unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the lead
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    out.cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    out.cp = c & 0x0F;
    if (c == 0xE0) low = 0xA0;   // shorter forms
    if (c == 0xED) high = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    out.cp = c & 0x07;
    if (c == 0xF0) low = 0x90;   // shorter forms
    if (c == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    // len keeps its default of 1, so the caller steps over this byte alone.
    return out;  // a continuation byte, or a lead no character has
  }
  for (size_t i = 1; i < len; ++i) {
    if (i >= text.size()) {
      out.len = i;
      out.cut = true;
      return out;
    }
    const unsigned char b = at(i);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) {
      // The byte that does not fit is left out of len: E2 94 41 gives 2, and the caller reads 41
      // next as a character of its own.
      out.len = i;
      return out;
    }
    // For E2 94 82, cp goes from 0x02 to 0x94 and then to 0x2502.
    out.cp = (out.cp << 6) | (b & 0x3F);
  }
  out.len = len;
  out.valid = true;
  return out;
}

std::string utf8_to_cp437(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Char u = utf8_char(text.substr(i));
    i += u.len;
    // valid is tested first because cp holds only part of a character after a broken sequence. len
    // is at least 1 in either case, so the loop moves on.
    const auto b = u.valid ? unicode_to_cp437(u.cp) : std::nullopt;
    out += b ? char(*b) : '?';
  }
  return out;
}

}  // namespace platform
