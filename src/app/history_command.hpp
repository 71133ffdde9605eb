// The run history on the command line: "talven history", "talven changes" and "talven owners",
// as plain tables with a heading line, as JSON for scripts, or as CSV for spreadsheets.
#pragma once
#include <cstdint>
#include <string>

namespace talven {

// What the three commands print, of the query in the QUERY buffer (QUE:QUERYFIL):
//   History: its runs, newest first: number, date and time, files, total bytes, unusual lines,
//            lines per page, listing lines, station, and a bar scaled to the largest total.
//   Changes: the big files new, grown and gone in run (0: the newest) against the run before it.
//   Owners:  the totals per owner of run (0: the newest), largest first, with the change since
//            the run before it.
// Csv: RFC 4180 (CR LF line ends, fields quoted where they hold a comma, a quote or a line
// end), UTF-8, one header row, sizes and counts as plain integers; a text field that a
// spreadsheet would take for a formula (starting with = + - @, a tab or a CR) is given a
// leading "'".
// Returns the exit code: 0 printed; 1 no such run (message on standard error); 3 the HISTORY
// file could not be read (message on standard error).
enum class HistoryTable { History, Changes, Owners };
enum class HistoryFormat { Text, Json, Csv };
int print_history(HistoryTable table, int64_t run, HistoryFormat format);

// One CSV field of UTF-8 text, as the Csv format above writes it.
std::string csv_text(const std::string& utf8);

}  // namespace talven
