// Running a query: the run screen, the DOS file-name check of query names, and moving the
// finished report into the output file.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace talven {

// Runs the query in the QUERY record buffer: forms OUTPUT_FILE and COMMAND_LINE, shows the
// command on the "Running:" screen, asks the page length (GETLINES), runs the command and
// builds the report (O_SETUPFIL). Esc at the page-length prompt runs nothing, and so does a
// program that is ending. The user's command text is passed whole to the command interpreter;
// the redirection into the output file is made by the program (run_query_command). While the
// command runs, row 10 shows how far it has got (progress_text) and rows 12-23 its messages,
// scrolling. An output file that cannot be opened brings up the stop box and nothing runs; a
// termination signal during the command ends it and the program, without a report.
void RUNQRY();

// The "Running:" screen's line of how far the command has got:
// "Listing so far: 1,234 lines, 56,789 bytes   Elapsed: 0:05".
std::string progress_text(long long bytes, long long lines, long long elapsed_ms);

// Forms OUTPUT_FILE and COMMAND_LINE from the QUERY record buffer: the four parameter lines
// joined at their full width, trailing blanks removed, + " > " + the output file name. Returns
// the user's own command text (COMMAND_LINE without the redirection), which is what runs.
std::string form_command_line();

// What the run of a query's command shows while the command runs.
struct CommandView {
  // A few times a second and once at the end: bytes and lines of listing written so far, and
  // the milliseconds since the command started.
  std::function<void(long long bytes, long long lines, long long elapsed_ms)> progress;
  // Each line the command writes on its standard error (without its line feed), as it comes.
  std::function<void(std::string_view line)> message;
  // Once the command has ended.
  std::function<void()> finished;
};

// Runs the user's command text (form_command_line) through the command interpreter with its
// standard output redirected by the program into OUTPUT_FILE (created or emptied here; the name
// never reaches a shell), and waits for it. Its standard error is kept in <name>.LOG (replaced
// on each run, removed when the run wrote none) and shown through view. Returns "" when the
// command ran; when the output file cannot be opened nothing runs and the stop text is
// returned ("Cannot Create MONTHLY.QRY - Error: ACCESS DENIED; the query was not run").
std::string run_query_command(const std::string& command, const CommandView& view);

// The run once the page length is in LINES_PER_PAGE: the command (run_query_command, whose
// stop text goes to the stop box) and then the report (O_SETUPFIL). True when the report was
// built and moved into the output file. Nothing more runs once the program is ending, and a
// termination signal during the command ends the program. The caller holds no report lock
// (O_SETUPFIL takes it).
bool run_and_report(const std::string& command, const CommandView& view);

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
// How many times F_RENAME_TMP has put a report into its output file in this process.
int reports_moved();

}  // namespace talven
