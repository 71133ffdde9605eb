// Query maintenance: the main screen with the list of saved queries, the query form, the
// help on NDIR queries, and the run history of a query.
#pragma once

#include "data/history.hpp"

namespace talven {

// The main screen: the saved queries six at a time in key order, with a bar on one. Ins adds,
// Enter changes, Del deletes (through UPQRY), F1 helps, F2 runs, F3 views or prints, F4 shows
// the run history of the query under the bar. Esc or Ctrl+Esc ends it (and the program).
// Reads only; holds no record.
// Pre: QUERY is shared.
void MAIN();

// The query form: adds (REQUEST_CODE 1), changes (2) or deletes (3) the query in the QUERY
// record buffer (for 2 and 3 the caller has just read it, so it is the file's current record).
// Sets REQUEST_CODE to 0 when it wrote; leaves it unchanged when the user abandoned the form.
// Holds the record only from the re-read at commit to the write, and writes nothing that re-read
// and its comparison did not allow (commit_form).
void UPQRY();

// The run history of the query in the QUERY record buffer: its runs newest first, twelve at a
// time, each with its date and time, files, total bytes, unusual lines and a bar of blocks
// scaled to the largest total kept; a list bar on one run (the list keys as on the main
// screen). Enter reads the run under the bar whole into HISTORY_RUN() and calls QRYCHNG; the
// runs are read again after it (a run removed meanwhile opens nothing: the list is read again).
// Esc or Ctrl+Esc closes the window. A HISTORY file that cannot be read goes to the stop box:
// when opening, the window then stays closed; later, the list stays as it was. Reads only;
// holds nothing. With a blank buffer (no query under the bar) it only beeps.
void QRYHIST();

// What changed in the run of HISTORY_RUN() (of the query in the QUERY record buffer) against
// the run kept before it: the big files new, grown and gone, twelve to a page (PgUp, PgDn,
// Home, End); Tab toggles to the totals per owner and back. The first run kept has no run
// before: every big file and owner is new. Esc or Ctrl+Esc closes it. A HISTORY file that
// cannot be read goes to the stop box. Reads only; holds nothing.
void QRYCHNG();

// The run buffer QRYHIST fills for QRYCHNG.
data::HistoryRun& HISTORY_RUN();

// Shows NDIR.HLP with BROWSE in a full-screen window; the caller's screen comes back.
void QRYHLP();

}  // namespace talven
