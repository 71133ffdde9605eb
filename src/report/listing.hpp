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
#include <cstddef>
#include <string_view>

namespace listing {

// Above this size a line is unusual (and a file is a big file of the run history).
inline constexpr long long kUnusualSize = 2000000;

// The report's reading of columns 19-31 (see above), 0..9999999999.
long long size_value(std::string_view text);

namespace detail {
// The digit of column col (0 for anything else and past the text's end).
inline unsigned digit_at(std::string_view text, std::size_t col) {
  if (col > text.size()) return 0;
  const unsigned d = static_cast<unsigned char>(text[col - 1]) - unsigned{'0'};
  return d <= 9 ? d : 0;
}
}  // namespace detail

// Is the report's size of text above kUnusualSize? Most sizes are decided by columns 19 and
// 21-23, the digits worth 1,000,000,000 down to 1,000,000; only a leading 2 there needs the rest.
inline bool above_unusual_size(std::string_view text) {
  using detail::digit_at;
  if ((digit_at(text, 19) | digit_at(text, 21) | digit_at(text, 22)) != 0) return true;
  const unsigned millions = digit_at(text, 23);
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

// Reads line under header (SERVER_VOLUME_PREFIX followed by ":"). The views point into line.
NdirLine read_ndir_line(std::string_view line, std::string_view header);

}  // namespace listing
