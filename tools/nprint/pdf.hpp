// The report's pages as a PDF document, one PDF page per report page, in a monospaced
// TrueType font embedded whole. Every code page 437 byte is drawn as its glyph and carries
// its Unicode character (a ToUnicode map), so the printout's text can be read back.
#pragma once
#include <optional>
#include <string>

#include "pages.hpp"

namespace nprint {

// A TrueType font file and the few of its measures the document needs.
struct Font {
  std::string file;            // the whole font file
  std::string name;            // PostScript-style name for the document
  int glyph[256] = {};         // glyph index of each code page 437 byte (0: the font lacks it)
  double advance = 600;        // advance width, thousandths of the em (a monospaced font)
  int bbox[4] = {0, -250, 600, 900};  // font box, thousandths of the em
  int ascent = 800, descent = -200;   // thousandths of the em
};

// Loads the TrueType font at path, or nothing when it cannot be read or is not one.
std::optional<Font> load_font(const std::string& path);

// The first font found of the monospaced fonts the system usually has, or nothing.
std::optional<Font> find_monospaced_font();

// The pages on paper of width x height points, with half-inch margins. The font size makes
// the longest page (at least 64 lines, at most 132) fit the height and the widest line (at
// least 80 characters, at most 200) fit the width, so a page of up to 132 lines never flows
// onto a second sheet; longer pages and lines (a raw listing) flow on.
std::string render_pdf(const PrintPages& pages, const Font& font, double width, double height);

}  // namespace nprint
