// The columns of a listing line: the one place that knows where the size stands, what makes a
// line unusual, and how a line of NDIR's layout (NDIR.HLP, "LISTING LAYOUT") is read. The report
// builder and the run's summary both read lines through here.
//
// Two readings of the size field, columns 19-31:
// - The report's: the characters of columns 19, 21-23, 25-27 and 29-31 are the ten digits of the
//   value, most significant first; any that is not a digit counts 0; columns 20, 24 and 28 (the
//   places of the thousands separators) are skipped whatever they hold. Every line has a value,
//   0 to 9999999999. A line is unusual when its value is above kUnusualSize and it does not begin
//   with the server/volume prefix (compared exactly, case distinct; an empty prefix excludes no
//   line).
// - NDIR's: a number right-aligned with commas between the thousands, as NDIR writes it; any
//   other text in the field means the line is no file line of NDIR's layout.
//
// Lines are given as text whose columns past text.size() count as blanks.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace listing {

// Above this size a line is unusual (and a file is a big file of the run history).
inline constexpr long long kUnusualSize = 2000000;

// The report's reading of columns 19-31 (see above), 0..9999999999.
long long size_value(std::string_view text);

namespace detail {
// The digit c stands for (0 for anything else).
inline unsigned digit_of(char c) {
  const unsigned d = static_cast<unsigned char>(c) - unsigned{'0'};
  return d <= 9 ? d : 0;
}
// The digit of column col (0 for anything else and past the text's end).
inline unsigned digit_at(std::string_view text, std::size_t col) { return col > text.size() ? 0 : digit_of(text[col - 1]); }
}  // namespace detail

// Is the report's size of text above kUnusualSize? Most sizes are decided by columns 19 and
// 21-23, the digits worth 1,000,000,000 down to 1,000,000; only a leading 2 there needs the rest.
inline bool above_unusual_size(std::string_view text) {
  using detail::digit_at;
  unsigned high, millions;
  if (text.size() >= 23) [[likely]] {  // the usual line reaches column 23: read without checks
    using detail::digit_of;
    const char* p = text.data();
    high = digit_of(p[18]) | digit_of(p[20]) | digit_of(p[21]);
    millions = digit_of(p[22]);
  } else {
    high = digit_at(text, 19) | digit_at(text, 21) | digit_at(text, 22);
    millions = digit_at(text, 23);
  }
  if (high != 0) return true;
  if (millions != 2) return millions > 2;
  return size_value(text) > kUnusualSize;
}

// The report's test: is text an unusual line under prefix?
inline bool is_unusual(std::string_view text, std::string_view prefix) {
  if (!above_unusual_size(text)) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = i < text.size() ? text[i] : ' ';
    if (c != prefix[i]) return true;
  }
  return prefix.empty();
}

// NDIR's tail: what a line carries past column 80, where the report does not read. Each field
// is kTailMark, a key, "=" and a value; the first starts in column 81 at the earliest (after
// blanks up to column 80, or right after a longer line). size=N: the exact size of a size shown
// as 9,999,999,999 with "+"; name=TEXT (path=TEXT on a header line): the exact name the columns
// do not show exactly; counted=no: another name of a file counted before.
inline constexpr char kTailMark = '\x1F';

// A line of NDIR's layout, read whole (not cut at column 80), without its line end.
struct NdirLine {
  enum class Kind {
    Other,      // a heading, a summary, an empty line, or anything not in the layout
    Directory,  // a directory's header line: the prefix, ":" and the path
    File,       // a file line
  };
  Kind kind = Kind::Other;
  std::string_view directory;  // Directory: the path
  // File: the full name (a shortened name's from the end of the line, before the tail;
  // otherwise columns 1-17 with their trailing blanks removed), the size in bytes (a size shown
  // as 9,999,999,999 with "+" counts the tail's size when it gives a larger one, else
  // 9999999999) and the owner.
  std::string_view name;
  long long size = 0;
  std::string_view owner;
  bool shortened = false;  // the name of columns 1-17 is shortened ("..."); name is the full one
  // From the tail: the exact name (File) or path (Directory) as written there, empty when it
  // gives none; and for a File, whether it is another name of a file counted before.
  std::string_view exact;
  bool counted_before = false;
};

namespace ndir_detail {

using std::size_t;

// Columns of NDIR's layout, counted from 0.
inline constexpr size_t kSizeFirst = 18;   // column 19
inline constexpr size_t kPlus = 31;        // column 32
inline constexpr size_t kDateFirst = 33;   // column 34
inline constexpr size_t kOwnerAt = 50;     // column 51
inline constexpr size_t kOwnerEnd = 62;    // the owner's 12 columns end with column 62
inline constexpr size_t kNameWidth = 17;
inline constexpr size_t kShownWidth = 14;  // of a shortened name, before its "..."

inline constexpr size_t kTailFrom = 80;  // column 81
inline constexpr long long kLargestShown = 9999999999LL;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
  if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), is_digit)) return -1;
  long long n = 0;
  for (char c : v) n = n * 10 + (c - '0');
  return n > kLargestShown ? n : -1;
}

// Which of the 16 bytes from p are blanks, digits and commas (bit i for p[i]).
struct Classes {
  unsigned blank, digit, comma;
};
[[gnu::always_inline]] inline Classes classes(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i not_digit = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8('0')), _mm_cmpgt_epi8(v, _mm_set1_epi8('9')));
  return {unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')))), ~unsigned(_mm_movemask_epi8(not_digit)) & 0xFFFFu,
          unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(','))))};
#else
  Classes c{0, 0, 0};
  for (unsigned i = 0; i < 16; ++i) {
    c.blank |= unsigned(p[i] == ' ') << i;
    c.digit |= unsigned(is_digit(p[i])) << i;
    c.comma |= unsigned(p[i] == ',') << i;
  }
  return c;
#endif
}

// For a size field whose first s of its 13 columns are blanks: the commas it must have
// (columns 20, 24 and 28 within the number), or ~0u where no number starts with a comma.
inline constexpr unsigned kCommas[14] = {0x222, 0x220, 0x220, 0x220, 0x220, ~0u, 0x200, 0x200, 0x200, ~0u, 0, 0, 0, ~0u};

// Columns 19-31 in NDIR's reading: a size right-aligned with commas between the thousands; -1
// when they hold anything else. 16 bytes from column 19 must be readable.
[[gnu::always_inline]] inline long long ndir_size(const char* p) {
  const Classes c = classes(p + kSizeFirst);
  const unsigned s = unsigned(__builtin_ctz(~c.blank | 0x2000u));  // leading blanks, 13 at most
  const unsigned commas = kCommas[s];
  const unsigned number = 0x1FFFu & ~((1u << s) - 1u);
  if (commas == ~0u || (c.comma & number) != commas || (c.digit & number) != (number & ~commas)) return -1;
  // The digits of columns 19, 21-23, 25-27 and 29-31 (blanks count 0), in groups of three.
#if defined(__SSE2__)
  // Each digit's value, 0 for any other byte; then each pair of columns weighed and added.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kSizeFirst));
  const __m128i is_digit = _mm_andnot_si128(
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8('0')), _mm_cmpgt_epi8(v, _mm_set1_epi8('9'))), _mm_set1_epi8(-1));
  const __m128i d = _mm_and_si128(_mm_sub_epi8(v, _mm_set1_epi8('0')), is_digit);
  const __m128i zero = _mm_setzero_si128();
  // Columns 19-26: [19], [21 22], [23], [25 26]; columns 27-34: [27], [29 30], [31], nothing.
  const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(d, zero), _mm_setr_epi16(1, 0, 100, 10, 1, 0, 100, 10));
  const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(d, zero), _mm_setr_epi16(1, 0, 100, 10, 1, 0, 0, 0));
  // As eight words (each below 1000), one place up so that each pair is a group of three
  // digits: [19], [21-23], [25-27], [29-31]; then the groups two by two, in thousands.
  const __m128i groups = _mm_madd_epi16(_mm_slli_si128(_mm_packs_epi32(lo, hi), 2), _mm_set1_epi16(1));
  const __m128i halves = _mm_madd_epi16(_mm_packs_epi32(groups, zero), _mm_setr_epi16(1000, 1, 1000, 1, 0, 0, 0, 0));
  return static_cast<long long>(_mm_cvtsi128_si32(halves)) * 1000000 + _mm_cvtsi128_si32(_mm_srli_si128(halves, 4));
#else
  auto at = [p](size_t col) {
    const unsigned d = unsigned(static_cast<unsigned char>(p[kSizeFirst + col])) - unsigned('0');
    return d <= 9 ? d : 0u;
  };
  auto group = [&](size_t col) { return at(col) * 100 + at(col + 1) * 10 + at(col + 2); };
  return ((static_cast<long long>(at(0)) * 1000 + group(2)) * 1000 + group(6)) * 1000 + group(10);
#endif
}

// Columns 34-49: "yyyy-mm-dd hh:mm", or the 16 dashes of a time NDIR could not show.
[[gnu::always_inline]] inline bool ndir_date(const char* p) {
#if defined(__SSE2__)
  // Each column a digit or the separator its place wants, all 16 at once.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
  const __m128i seps = _mm_setr_epi8(0, 0, 0, 0, '-', 0, 0, '-', 0, 0, ' ', 0, 0, ':', 0, 0);
  const __m128i at_sep = _mm_setr_epi8(0, 0, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0);
  const __m128i ok = _mm_or_si128(_mm_andnot_si128(at_sep, digit), _mm_and_si128(at_sep, _mm_cmpeq_epi8(v, seps)));
  if (_mm_movemask_epi8(ok) == 0xFFFF) [[likely]]
    return true;
#else
  constexpr unsigned kDigits = 0xDB6Fu;  // all but 4, 7, 10 and 13
  if (p[4] == '-' && p[7] == '-' && p[10] == ' ' && p[13] == ':' && (classes(p).digit & kDigits) == kDigits)
    return true;
#endif
  return std::memcmp(p, "----------------", 16) == 0;
}

// For the owner of a usual line: 16 bytes ending with its last, the first 16 - length of them
// cleared; a 16-byte load at kLastBytes + length gives the mask.
inline constexpr unsigned char kLastBytes[32] = {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                                 0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace ndir_detail

// Reads line under header (SERVER_VOLUME_PREFIX followed by ":"). The views point into line.
// Inline: the summary reads every line of a listing through it.
[[gnu::always_inline]] inline NdirLine read_ndir_line(std::string_view line, std::string_view header) {
  using namespace ndir_detail;
  Tail tail;
  if (line.size() > kTailFrom) [[unlikely]]
    take_tail(line, tail);
  const char* p = line.data();
  const size_t n = line.size();
  if (!header.empty() && n >= header.size() && p[0] == header[0] && std::memcmp(p, header.data(), header.size()) == 0) {
    // A path that would put a digit in columns 19-31 starts in column 33, after blanks.
    NdirLine out;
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
    return {};
  long long size = ndir_size(p);
  if (size < 0 || !ndir_date(p + kDateFirst)) return {};
  if (size == kLargestShown && p[kPlus] == '+' && !tail.size.empty()) [[unlikely]]
    if (const long long exact = tail_size(tail.size); exact > 0) size = exact;
  // The owner runs from column 51 to the first blank or the line's end. Its first 16 columns
  // are looked at at once; on a line that ends before column 66 the 16 bytes read end with it.
  const size_t from = std::min(kOwnerAt, n - 16);
  const unsigned skip = unsigned(kOwnerAt - from), stop = 16 - skip;
  size_t owner_len = size_t(__builtin_ctz((classes(p + from).blank >> skip) | (1u << stop)));
  if (owner_len == 16)
    while (kOwnerAt + owner_len < n && p[kOwnerAt + owner_len] != ' ') ++owner_len;

  std::string_view name(p, kNameWidth);
  const size_t after_owner = kOwnerAt + owner_len;
  const bool shortened = after_owner < n && p[kShownWidth] == '.' && std::memcmp(p + kShownWidth, "...", 3) == 0;
  if (shortened) {
    // A shortened name: the full name follows the owner's column (one blank after a longer
    // owner), and begins as the name shown.
    const size_t at = std::max(after_owner, kOwnerEnd) + 1;
    for (size_t i = after_owner; i < at - 1 && i < n; ++i)
      if (p[i] != ' ') return {};
    if (at >= n || p[at - 1] != ' ') return {};
    name = line.substr(at);
    if (name.size() <= kNameWidth || std::memcmp(name.data(), p, kShownWidth) != 0) return {};
  } else {
    if (p[kNameWidth - 1] == ' ') {  // trailing blanks: the name ends with its last other byte
      const unsigned filled = ~classes(p).blank & 0xFFFFu;
      name = std::string_view(p, filled == 0 ? 0 : size_t(32 - __builtin_clz(filled)));
    }
    if (name.empty() && tail.name.empty()) return {};
  }
  // Every field set here: nothing of the result is cleared first.
  NdirLine out;
  out.kind = NdirLine::Kind::File;
  out.directory = {};
  out.exact = tail.name;
  out.counted_before = tail.counted_before;
  out.name = name;
  out.size = size;
  out.owner = std::string_view(p + kOwnerAt, owner_len);
  out.shortened = shortened;
  return out;
}

// What read_usual_line made of a line.
enum class Usual {
  File,       // a file line of NDIR's layout, read as read_ndir_line reads it
  Other,      // no directory's header and no file line: read_ndir_line gives Kind::Other
  Undecided,  // anything else (a header, a tail, an owner of 16 characters or more): ask
              // read_ndir_line
};

// A file line as read_usual_line reads it: what read_ndir_line gives for it (its exact name
// empty, not counted before).
struct UsualFile {
  std::string_view name, owner;  // the owner shorter than 16 characters
  long long size;
  bool shortened;
};

// The usual lines of a listing at little cost: decides a line at once unless it may begin with
// the header (header_first: the header's first byte, or -1 without a header), carries a tail or
// has an owner of 16 characters or more. For File, out is set; else it is left as it was.
[[gnu::always_inline]] inline Usual read_usual_line(std::string_view line, int header_first, UsualFile& out) {
  using namespace ndir_detail;
  const char* p = line.data();
  const size_t n = line.size();
  if (n == 0) return Usual::Other;
  if (static_cast<unsigned char>(p[0]) == header_first) return Usual::Undecided;
  // The columns between the fields, then the size and the date: a tail leaves columns 1-80 as
  // they are, so that a line they do not make a file line is none with a tail either.
  if (n <= kOwnerAt) return Usual::Other;
  if ((p[kOwnerAt] == ' ') | (p[kOwnerAt - 1] != ' ') | (p[kSizeFirst - 1] != ' ') | (p[kDateFirst - 1] != ' ') |
      ((p[kPlus] != ' ') & (p[kPlus] != '+')))
    return Usual::Other;
  const long long size = ndir_size(p);
  if (size < 0 || !ndir_date(p + kDateFirst)) return Usual::Other;
  // A tail: perhaps; any kTailMark from column 81 on (or of the 16 columns before the line's end).
  if (n > kTailFrom) [[unlikely]] {
#if defined(__SSE2__)
    // The 16 bytes that end the line, then (for a longer line) those from column 81 on.
    const __m128i mark = _mm_set1_epi8(kTailMark);
    auto marked = [&](size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      return _mm_movemask_epi8(_mm_cmpeq_epi8(v, mark)) != 0;
    };
    if (marked(n - 16)) return Usual::Undecided;
    for (size_t at = kTailFrom; at + 16 < n; at += 16)
      if (marked(at)) return Usual::Undecided;
#else
    if (std::memchr(p + kTailFrom, kTailMark, n - kTailFrom) != nullptr) return Usual::Undecided;
#endif
  }
  // The owner: from column 51 to the first blank or the line's end, within 16 columns.
  const size_t from = std::min(kOwnerAt, n - 16);
  const unsigned skip = unsigned(kOwnerAt - from), stop = 16 - skip;
  const unsigned owner_blanks = classes(p + from).blank >> skip;
  const size_t owner_len = size_t(__builtin_ctz(owner_blanks | (1u << stop)));
  if (owner_len == 16) return Usual::Undecided;
  const size_t after_owner = kOwnerAt + owner_len;
  std::string_view name(p, kNameWidth);
  const bool shortened = after_owner < n && p[kShownWidth] == '.' && p[kShownWidth + 1] == '.' && p[kShownWidth + 2] == '.';
  if (shortened) [[unlikely]] {
    // The full name begins after blanks up to column 63 (one blank after a longer owner) and is
    // longer than 17 characters: the line reaches past column 80, and the 16 columns from 51
    // (owner_blanks) show the blanks.
    if (n <= kTailFrom) return Usual::Other;
    const size_t at = std::max(after_owner, kOwnerEnd) + 1;
    const unsigned want = ((1u << (at - 1 - kOwnerAt)) - 1) & ~((1u << owner_len) - 1);  // after_owner .. at - 2
    if ((owner_blanks & want) != want || p[at - 1] != ' ') return Usual::Other;
    name = line.substr(at);
    uint64_t a, b, c, d;
    std::memcpy(&a, name.data(), 8);
    std::memcpy(&b, p, 8);
    std::memcpy(&c, name.data() + kShownWidth - 8, 8);
    std::memcpy(&d, p + kShownWidth - 8, 8);
    if (name.size() <= kNameWidth || a != b || c != d) return Usual::Other;
  } else if (p[kNameWidth - 1] == ' ') {
    const unsigned filled = ~classes(p).blank & 0xFFFFu;
    if (filled == 0) return Usual::Other;
    name = std::string_view(p, size_t(32 - __builtin_clz(filled)));
  }
  out.name = name;
  out.owner = std::string_view(p + kOwnerAt, owner_len);
  out.size = size;
  out.shortened = shortened;
  return Usual::File;
}

}  // namespace listing
