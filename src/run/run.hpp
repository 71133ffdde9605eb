// Running a query: the run screen, the DOS file-name check of query names, and moving the
// finished report into the output file.
#pragma once
#include <string>

namespace talven {

// Runs the query in the QUERY record buffer: forms OUTPUT_FILE and COMMAND_LINE, shows the
// command on the "Running:" screen, asks the page length (GETLINES), runs the command and
// builds the report (O_SETUPFIL). Esc at the page-length prompt runs nothing, and so does a
// program that is ending. The command line is passed whole to the command interpreter.
void RUNQRY();

// Sets DOS_NAME_OK to "Y" when the first 8 characters of QUE:QUERYFIL (trailing blanks
// removed) are letters and digits only, else "N".
void DOSFILYN();

// Tells the user that the query name does not give a DOS file name; waits for Enter, Ctrl+Enter
// (REQUEST_CODE set to 0), Esc or Ctrl+Esc (REQUEST_CODE unchanged).
void NOTDOSMSG();

// Moves TEMP.FIL over the query's output file (the copy and the erase as one rename, so the
// output file is never left cut). When that fails while TEMP.FIL is there, TEMP.FIL is kept
// (the report is not lost) and the stop box names the file and the cause; without TEMP.FIL
// the output file stays as it was. REQUEST_CODE is left unchanged.
void F_RENAME_TMP();
// True when the last F_RENAME_TMP put the report into the output file.
bool report_moved();

}  // namespace talven
