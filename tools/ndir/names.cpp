/*
 * Turns raw file-name bytes into text for output and compares names without regard to ASCII case.
 * Both kinds of output walk the name through one UTF-8 decoder: the code page 437 form has one
 * byte per character, with '?' for what cannot be shown, while the escaped forms keep valid text
 * and spell other bytes as hex. The loss flag set by the first form is meant as input to the test
 * for whether a name needs its exact form. Nothing here keeps state between calls, and the append
 * functions only add to the caller's string.
 */
#include "names.hpp"

#include <array>

namespace ndir {
namespace {

// Unicode code points of code page 437 bytes 0x80..0xFF.
constexpr std::array<char32_t, 128> kUpperHalf = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The table starts at byte 0x80, so U+00E9 at index 2 gives 0x82. ASCII is not in it, and callers
// must handle that first; '?' therefore can only mean that no counterpart exists.
char cp437_byte(char32_t cp) {
  for (size_t i = 0; i < kUpperHalf.size(); ++i)
    if (kUpperHalf[i] == cp) return static_cast<char>(0x80 + i);
  return '?';
}

// Length of the valid UTF-8 sequence at the start of s (1 to 4) and its code point, or 0 when
// the first byte does not start a valid sequence.
size_t decode_utf8(std::string_view s, char32_t& cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so s must not be empty.
  unsigned char c = b(0);
  size_t len;
  char32_t min;
  if (c < 0x80) { cp = c; return 1; }
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range: E0 80 80 decodes to 0,
  // below the 0x800 minimum for three bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

}  // namespace

bool append_cp437(std::string_view raw, std::string& out) {
  bool lossy = false;
  return append_cp437(raw, out, lossy);
}

// Returns true only for control or invalid bytes. A valid character outside the code page sets
// lossy but not the result. lossy is never cleared here, so the caller must initialise it.
bool append_cp437(std::string_view raw, std::string& out, bool& lossy) {
  // Copies the leading run of printable ASCII at once. The unsigned subtraction wraps for bytes
  // below 0x20, so one comparison accepts exactly 0x20 to 0x7E.
  size_t plain = 0;
  while (plain < raw.size() && static_cast<unsigned char>(raw[plain]) - 0x20u < 0x5Fu) ++plain;
  out.append(raw.data(), plain);
  raw.remove_prefix(plain);
  bool bad = false;
  while (!raw.empty()) {
    unsigned char c = static_cast<unsigned char>(raw[0]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      raw.remove_prefix(1);
      continue;
    }
    char32_t cp = 0;
    size_t len = decode_utf8(raw, cp);
    // Control characters decode as valid, hence the separate test. Only one byte is dropped, so
    // decoding resumes at the very next one and a cut-off E2 82 gives two '?'.
    if (len == 0 || is_control(c)) {
      out.push_back('?');
      bad = true;
      lossy = true;
      raw.remove_prefix(1);
    } else {
      const char b = cp437_byte(cp);
      lossy |= b == '?';
      out.push_back(b);
      raw.remove_prefix(len);
    }
  }
  return bad;
}

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// True when s holds a backslash, "x" and two hex digits from position at.
bool escape_at(std::string_view s, size_t at) {
  return at + 3 < s.size() && s[at] == '\\' && s[at + 1] == 'x' && is_hex(s[at + 2]) && is_hex(s[at + 3]);
}

}  // namespace

// Text that already looks like an escape has its backslash escaped, so it cannot be mistaken for
// one made here: a literal \x41 comes out as \x5Cx41.
void append_exact(std::string_view raw, std::string& out) {
  static const char hex[] = "0123456789ABCDEF";
  for (size_t at = 0; at < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[at]);
    char32_t cp = 0;
    size_t len = is_control(c) || escape_at(raw, at) ? 0 : decode_utf8(raw.substr(at), cp);
    if (len == 2 && cp < 0xA0) {  // a control character of Latin-1's upper half: its two bytes
      // Code points 0x80 to 0x9F are encoded as C2 followed by a byte equal to the code point, so
      // cp supplies the second escape directly.
      out += "\\xC2\\x";
      out.push_back(hex[cp >> 4]);
      out.push_back(hex[cp & 15]);
    } else if (len == 0) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      len = 1;
    } else {
      out.append(raw.substr(at, len));
    }
    at += len;
  }
}

bool needs_exact(std::string_view raw, bool lossy) {
  if (lossy || raw.empty() || raw.back() == ' ') return true;
  for (size_t at = raw.find('\\'); at != std::string_view::npos; at = raw.find('\\', at + 1))
    if (escape_at(raw, at)) return true;
  return false;
}

// Unlike append_exact, leaves backslashes and the U+0080 to U+009F controls as they are, so the
// result cannot always be turned back into the name.
std::string escaped(std::string_view raw) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  while (!raw.empty()) {
    unsigned char c = static_cast<unsigned char>(raw[0]);
    char32_t cp = 0;
    size_t len = is_control(c) ? 0 : decode_utf8(raw, cp);
    if (len == 0) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      len = 1;
    } else {
      out.append(raw.substr(0, len));
    }
    raw.remove_prefix(len);
  }
  return out;
}

// Folds only a to z; accented letters must match byte for byte.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(static_cast<unsigned char>(a[i])) != upper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool has_wildcard(std::string_view pattern) {
  return pattern.find_first_of("*?") != std::string_view::npos;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
  // Matches names without a dot too, which the general matcher would refuse.
  if (pattern == "*.*") return true;
  // Iterative matcher with one back-tracking point for the last '*'.
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  // Counts a lead byte with its continuation bytes, so '?' takes a whole UTF-8 character: two
  // bytes for C3 A9.
  auto one_char = [&](size_t at) {
    size_t len = 1;
    while (at + len < name.size() && (static_cast<unsigned char>(name[at + len]) & 0xC0) == 0x80 &&
           (static_cast<unsigned char>(name[at]) & 0x80))
      ++len;
    return len;
  };
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += one_char(n);
    } else if (p < pattern.size() &&
               upper(static_cast<unsigned char>(pattern[p])) == upper(static_cast<unsigned char>(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Lets the last '*' take one more character and retries after it. For *ab on aab, the second
      // a fails against b, so resume moves to 1 and ab then matches.
      p = star + 1;
      resume += one_char(resume);
      n = resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string with_commas(uint64_t value) {
  char digits[24];
  int len = 0;
  // Digits are stored lowest first; running the body once before the test makes zero print as 0.
  do {
    digits[len++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::string out;
  out.reserve(static_cast<size_t>(len + len / 3));
  for (int i = len - 1; i >= 0; --i) {
    out.push_back(digits[i]);
    if (i > 0 && i % 3 == 0) out.push_back(',');
  }
  return out;
}

}  // namespace ndir
