// The report's pages as a PDF document, one PDF page per report page, drawn with cairo and
// pango in a monospaced font that fontconfig finds (DejaVu Sans Mono where it is installed).
// Every code page 437 byte is drawn as its glyph; the text can be read back in UTF-8 from the
// document. cairo embeds only the glyphs used (a subset of the font) and compresses the
// streams; the document carries a title and its creator.
#pragma once
#include <optional>
#include <string>

#include "pages.hpp"

namespace nprint {

// The pages on paper of width x height points, with half-inch margins. The font size makes
// the longest page (at least 64 lines, at most 132) fit the height and the widest line (at
// least 80 characters, at most 200) fit the width, so a page of up to 132 lines never flows
// onto a second sheet; longer pages and lines (a raw listing) flow on. `title` is the
// document's title (UTF-8). Nothing when no monospaced font is found or cairo fails.
std::optional<std::string> render_pdf(const PrintPages& pages, double width, double height, const std::string& title);

}  // namespace nprint
