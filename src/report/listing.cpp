#include "report/listing.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace listing {

namespace {

// Columns of NDIR's layout, counted from 0.
constexpr size_t kSizeFirst = 18;   // column 19
constexpr size_t kPlus = 31;        // column 32
constexpr size_t kDateFirst = 33;   // column 34
constexpr size_t kOwnerAt = 50;     // column 51
constexpr size_t kOwnerEnd = 62;    // the owner's 12 columns end with column 62
constexpr size_t kNameWidth = 17;
constexpr size_t kShownWidth = 14;  // of a shortened name, before its "..."

constexpr size_t kTailFrom = 80;  // column 81
constexpr long long kLargestShown = 9999999999LL;

inline bool digit(char c) { return c >= '0' && c <= '9'; }

// The fields of NDIR's tail.
struct Tail {
  std::string_view size, name, path;
  bool counted_before = false;
};

// Takes the tail off line (and the blanks before it) and reads its fields.
inline void take_tail(std::string_view& line, Tail& t) {
  const void* m = std::memchr(line.data() + kTailFrom, kTailMark, line.size() - kTailFrom);
  if (m == nullptr) return;
  const size_t at = size_t(static_cast<const char*>(m) - line.data());
  std::string_view tail = line.substr(at);
  line = line.substr(0, at);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  while (!tail.empty()) {
    tail.remove_prefix(1);
    const size_t end = std::min(tail.find(kTailMark), tail.size());
    const std::string_view field = tail.substr(0, end);
    tail.remove_prefix(end);
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "size") t.size = value;
    else if (key == "name") t.name = value;
    else if (key == "path") t.path = value;
    else if (key == "counted") t.counted_before = value == "no";
  }
}

// The tail's size: digits, above what the columns show, within 18 digits; else -1.
inline long long tail_size(std::string_view v) {
  if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), digit)) return -1;
  long long n = 0;
  for (char c : v) n = n * 10 + (c - '0');
  return n > kLargestShown ? n : -1;
}

// Which of the 16 bytes from p are blanks, digits and commas (bit i for p[i]).
struct Classes {
  unsigned blank, digit, comma;
};
inline Classes classes(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i not_digit = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8('0')), _mm_cmpgt_epi8(v, _mm_set1_epi8('9')));
  return {unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')))), ~unsigned(_mm_movemask_epi8(not_digit)) & 0xFFFFu,
          unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(','))))};
#else
  Classes c{0, 0, 0};
  for (unsigned i = 0; i < 16; ++i) {
    c.blank |= unsigned(p[i] == ' ') << i;
    c.digit |= unsigned(digit(p[i])) << i;
    c.comma |= unsigned(p[i] == ',') << i;
  }
  return c;
#endif
}

// For a size field whose first s of its 13 columns are blanks: the commas it must have
// (columns 20, 24 and 28 within the number), or ~0u where no number starts with a comma.
constexpr unsigned kCommas[14] = {0x222, 0x220, 0x220, 0x220, 0x220, ~0u, 0x200, 0x200, 0x200, ~0u, 0, 0, 0, ~0u};

// Columns 19-31 in NDIR's reading: a size right-aligned with commas between the thousands; -1
// when they hold anything else. 16 bytes from column 19 must be readable.
inline long long ndir_size(const char* p) {
  const Classes c = classes(p + kSizeFirst);
  const unsigned s = unsigned(__builtin_ctz(~c.blank | 0x2000u));  // leading blanks, 13 at most
  const unsigned commas = kCommas[s];
  const unsigned number = 0x1FFFu & ~((1u << s) - 1u);
  if (commas == ~0u || (c.comma & number) != commas || (c.digit & number) != (number & ~commas)) return -1;
  // The digits of columns 19, 21-23, 25-27 and 29-31 (blanks count 0), in groups of three.
  auto at = [p](size_t col) {
    const unsigned d = unsigned(static_cast<unsigned char>(p[kSizeFirst + col])) - unsigned('0');
    return d <= 9 ? d : 0u;
  };
  auto group = [&](size_t col) { return at(col) * 100 + at(col + 1) * 10 + at(col + 2); };
  return ((static_cast<long long>(at(0)) * 1000 + group(2)) * 1000 + group(6)) * 1000 + group(10);
}

// Columns 34-49: "yyyy-mm-dd hh:mm", or the 16 dashes of a time NDIR could not show.
inline bool ndir_date(const char* p) {
  constexpr unsigned kDigits = 0xDB6Fu;  // all but 4, 7, 10 and 13
  if (p[4] != '-' || p[7] != '-' || p[10] != ' ' || p[13] != ':') return false;
  return (classes(p).digit & kDigits) == kDigits || std::memcmp(p, "----------------", 16) == 0;
}

}  // namespace

long long size_value(std::string_view text) {
  static constexpr std::size_t kDigitColumns[10] = {19, 21, 22, 23, 25, 26, 27, 29, 30, 31};
  long long v = 0;
  for (std::size_t col : kDigitColumns) v = v * 10 + detail::digit_at(text, col);
  return v;
}

NdirLine read_ndir_line(std::string_view line, std::string_view header) {
  NdirLine out;
  Tail tail;
  if (line.size() > kTailFrom) [[unlikely]]
    take_tail(line, tail);
  const char* p = line.data();
  const size_t n = line.size();
  if (!header.empty() && n >= header.size() && p[0] == header[0] && std::memcmp(p, header.data(), header.size()) == 0) {
    // A path that would put a digit in columns 19-31 starts in column 33, after blanks.
    out.kind = NdirLine::Kind::Directory;
    out.directory = line.substr(header.size());
    if (header.size() < 32 && n > 32 && p[32] != ' ') {
      bool padded = true;
      for (size_t i = header.size(); i < 32 && padded; ++i) padded = p[i] == ' ';
      if (padded) out.directory = line.substr(32);
    }
    out.exact = tail.path;
    return out;
  }
  // A file line: name, blank, size, blank or "+", blank, date, blank, owner.
  if (n <= kOwnerAt || p[kOwnerAt] == ' ' || p[kOwnerAt - 1] != ' ' || p[kSizeFirst - 1] != ' ' ||
      p[kDateFirst - 1] != ' ' || (p[kPlus] != ' ' && p[kPlus] != '+'))
    return out;
  long long size = ndir_size(p);
  if (size < 0 || !ndir_date(p + kDateFirst)) return out;
  if (size == kLargestShown && p[kPlus] == '+' && !tail.size.empty()) [[unlikely]]
    if (const long long exact = tail_size(tail.size); exact > 0) size = exact;
  size_t owner_len = 1;
  while (kOwnerAt + owner_len < n && p[kOwnerAt + owner_len] != ' ') ++owner_len;

  std::string_view name(p, kNameWidth);
  const size_t after_owner = kOwnerAt + owner_len;
  const bool shortened = after_owner < n && p[kShownWidth] == '.' && std::memcmp(p + kShownWidth, "...", 3) == 0;
  if (shortened) {
    // A shortened name: the full name follows the owner's column (one blank after a longer
    // owner), and begins as the name shown.
    const size_t at = std::max(after_owner, kOwnerEnd) + 1;
    for (size_t i = after_owner; i < at - 1 && i < n; ++i)
      if (p[i] != ' ') return out;
    if (at >= n || p[at - 1] != ' ') return out;
    name = line.substr(at);
    if (name.size() <= kNameWidth || std::memcmp(name.data(), p, kShownWidth) != 0) return out;
  } else {
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name.empty() && tail.name.empty()) return out;
  }
  out.kind = NdirLine::Kind::File;
  out.exact = tail.name;
  out.counted_before = tail.counted_before;
  out.name = name;
  out.size = size;
  out.owner = std::string_view(p + kOwnerAt, owner_len);
  out.shortened = shortened;
  return out;
}

}  // namespace listing
