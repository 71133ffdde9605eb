// "talven html": one web page per query, for the heads of departments and the owners of big
// files, to open in a browser or as a mail's attachment.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace talven {

// The page of run (0: the newest) of the query in the QUERY buffer, one self-contained HTML5
// file that fetches nothing (no outside script, style, font or image; its own policy forbids
// them):
//   - a heading: the query's name, description and command; the run's number, date, station
//     and lines per page, and the run it is compared with;
//   - the trend: every kept run, oldest first, as two charts in inline SVG (total bytes, files)
//     with each point's values in its tooltip, and a table of the runs beside them;
//   - the owners of run with their totals as bars, the change since the run before, New/Gone;
//   - the big files new, grown and gone against the run before, in a table that its own few
//     lines of script sort on a click of a heading (without script: the order of "changes");
//   - the report of the run as NAME.QRY holds it (only for the newest run, and only while the
//     file still holds that run's report, of 16,000,000 bytes at most): its code page 437 text
//     in UTF-8, one folded block per report page, printed one report page per sheet;
//   - table header cells, text alternatives for the charts, light and dark schemes.
// Every text of the data files, the history and the report is escaped, its control bytes
// shown as the code page's glyphs.
// Writes it to out ("" or "-": standard output; a file: whole or not at all, see write_whole).
// Returns the exit code: 0 written; 1 no such run (or no runs); 3 HISTORY could not be read;
// 4 the page could not be written (messages on standard error).
int write_html(int64_t run, const std::string& out);

// The report text (code page 437, lines ending in CR LF or LF, pages parted by form-feed lines)
// as the page shows it: one folded block per page that holds anything, labelled "Title page",
// "Page N" (by its footer) or "Unusual occurrences, page N", its lines in a <pre> as
// append_html gives them, without the page's trailing empty lines. *count: the blocks;
// *longest: the most lines of one.
std::string report_blocks(std::string_view report, size_t* count, size_t* longest);

// An exact name (UTF-8, in which a byte that is not UTF-8 or a control character stands as
// \xNN) as HTML text: its characters as they are, each \xNN as the code page's glyph of the
// byte, &, <, >, " and ' as character references; appended to out.
void append_exact_html(std::string& out, std::string_view exact);

// Code page 437 text as HTML text: &, <, >, " and ' as character references, every other byte
// as the UTF-8 of its glyph (control bytes included), appended to out.
void append_html(std::string& out, std::string_view cp437);

}  // namespace talven
