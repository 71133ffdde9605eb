// The run history on the command line: "talven history", "talven changes" and "talven owners",
// as plain tables with a heading line, or as JSON for scripts.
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
// Returns the exit code: 0 printed; 1 no such run (message on standard error); 3 the HISTORY
// file could not be read (message on standard error).
enum class HistoryTable { History, Changes, Owners };
int print_history(HistoryTable table, int64_t run, bool json);

}  // namespace talven
