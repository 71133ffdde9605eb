// The report as the print system gets it: code page 437 DOS text cut into its pages and
// turned into UTF-8 plain text whose only page breaks are the report's own.
//
// A report's page ends with a form-feed line ("\f" CR LF): the form feed ends the page and
// the line end after it belongs to the form-feed line, not to the next page. So each form
// feed ends a page, a line end right after a form feed is dropped, and the CR of every
// CR LF is dropped. A ^Z at the very end (the DOS end-of-text mark) is dropped. A page
// without a visible character (the lone form-feed line that closes an empty section, the
// line end after the last form feed) is not a page of the report and is left out.
//
// Lines keep their code page 437 bytes, one byte per character; a tab becomes blanks up to
// the next multiple of 8. In the UTF-8 text every byte is shown as the PC text screen shows
// it: bytes 0x80..0xFF and the control bytes become their code page 437 glyphs (0x1B "←",
// a lone CR "♪", 0x00 a blank).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace nprint {

struct PrintPages {
  std::vector<std::vector<std::string>> pages;  // each page: its lines, code page 437, no line ends
  int most_lines = 0;                           // lines on the longest page
  int widest = 0;                               // characters on the widest line
  // UTF-8: every line ends in "\n", one form feed between each two pages, none after the last.
  std::string utf8_text() const;
};

// Cuts code page 437 report text into its pages as described above.
PrintPages print_pages(std::string_view cp437);

// UTF-8 text from elsewhere (a server's message) made safe to show: control characters
// (C0, DEL) become their code page 437 glyphs, C1 characters and bytes that are not UTF-8
// become '?'.
std::string visible_utf8(std::string_view utf8);

}  // namespace nprint
