// Query maintenance: the main screen with the list of saved queries, the query form, and
// the help on NDIR queries.
#pragma once

namespace talven {

// The main screen: the saved queries six at a time in key order, with a bar on one. Ins adds,
// Enter changes, Del deletes (through UPQRY), F1 helps, F2 runs, F3 views or prints the query
// under the bar. Esc or Ctrl+Esc ends it (and the program). Reads only; holds no record.
// Pre: QUERY is shared.
void MAIN();

// The query form: adds (REQUEST_CODE 1), changes (2) or deletes (3) the query in the QUERY
// record buffer (for 2 and 3 the caller has just read it, so it is the file's current record).
// Sets REQUEST_CODE to 0 when it wrote; leaves it unchanged when the user abandoned the form.
// Holds the record only from the re-read at commit to the write, and writes nothing that re-read
// and its comparison did not allow (commit_form).
void UPQRY();

// Shows NDIR.HLP with BROWSE in a full-screen window; the caller's screen comes back.
void QRYHLP();

}  // namespace talven
