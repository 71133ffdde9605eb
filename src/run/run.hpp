// Running a query: the run screen, the DOS file-name check of query names, and moving the
// finished report into the output file.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "report/textfile.hpp"

namespace talven {

// Runs the query in the QUERY record buffer: forms OUTPUT_FILE and COMMAND_LINE, shows the
// command on the "Running:" screen, asks the page length (GETLINES), runs the command and
// builds the report (O_SETUPFIL). Esc at the page-length prompt runs nothing, and so does a
// program that is ending. The user's command text is passed whole to the command interpreter;
// the redirection into the output file is made by the program (run_and_report). While the
// command runs, row 3 says how to stop it ("Esc or Ctrl+C: stop the query"), row 10 shows how
// far it has got (progress_text) and rows 12-23 its messages, scrolling. Esc or Ctrl+C asks
// whether to stop (ask_to_stop): confirmed, the command's whole process group is ended (SIGTERM,
// SIGKILL a second later) and the run keeps nothing (the output file as it was, no run in the
// history); declined, the run goes on. Other keys typed meanwhile are dropped. An output file
// that cannot be made brings up the stop box and nothing runs; a termination signal during the
// command ends it and the program, keeping nothing.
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

// A run under way: while run_and_report runs O_SETUPFIL, the report is built from the listing as
// the command writes it, in the run's own files beside the output file, and F_RENAME_TMP moves
// them into place. For a query MONTHLY run by process 4242 the run's files are
// "MONTHLY.4242-<n>.LST" (the listing, which the command writes), ".RPT" (the report being
// built), ".ERR" (its section) and ".LOG" (the command's messages), <n> a random number, so two
// runs at once never share a file and each is put into place by one rename.
struct RunUnderWay {
  report::ByteSource* listing = nullptr;  // the listing, read as the command writes it
  std::string listing_file, report_file, unusual_file;
  // Whether the command has ended.
  std::function<bool()> ended;
  // Waits until the command has ended, showing its progress meanwhile; false when the run is to
  // keep nothing (a termination signal ended it).
  std::function<bool()> wait_for_end;
  // A build that failed: the listing, whole as the command wrote it, goes onto the output file
  // (once the command has ended).
  std::function<void()> keep_listing;
  // The report is in place: the run's messages go into place as <name>.LOG and its listing
  // goes, its space freed beside what follows (the run added to the history).
  std::function<void()> report_in_place;
};
// The run under way, or nullptr: O_SETUPFIL then reads OUTPUT_FILE whole and F_RENAME_TMP
// moves TEMP.FIL.
RunUnderWay* run_under_way();

// The run once the page length is in LINES_PER_PAGE, in files of its own (RunUnderWay): the
// user's command text (form_command_line) runs through the command interpreter with its standard
// output going into the run's listing (opened by the program: no name reaches a shell) and its
// standard error shown through view and kept in <name>.LOG (replaced on each run, removed when
// the run wrote none); meanwhile O_SETUPFIL builds the report from the listing as it comes, and
// when the command has ended, moves it onto the output file. When the build fails the output
// file gets the listing instead, whole; the last run to finish is the one in place. When the
// run's files cannot be made (or the output file is a directory) nothing runs and the stop box
// says so ("Cannot Create MONTHLY.QRY - Error: ACCESS DENIED; the query was not run"); so it
// does for a command that cannot be started (the output file then stays as it was). True when
// the report was built and moved into the output file. Nothing runs once the program is
// ending; a termination signal during the command, or a stop the user confirms (ask_to_stop),
// ends the command's whole process group and the run (nothing kept: the output file stays as it
// was, no run is added to the history, no <name>.LOG of the run), and a signal the program too.
// Keys typed while the command runs are dropped but the stop keys. The report goes to the disk
// as it grows; the report it replaces and the run's listing are freed on threads of their own
// (platform::close_in_background), and a run first waits for the last one's. The caller holds no
// report lock.
bool run_and_report(const std::string& command, const CommandView& view);

// Asks in a small window over the "Running:" screen whether to stop the query that runs: true
// for Enter (or Ctrl+Enter), false for Esc (or Ctrl+Esc, or a program that is ending); other
// keys beep. Keys typed before the window shows are dropped first.
bool ask_to_stop();

// Sets DOS_NAME_OK to "Y" when the first 8 characters of QUE:QUERYFIL (trailing blanks
// removed) are letters and digits only, else "N".
void DOSFILYN();

// Tells the user that the query name does not give a DOS file name; waits for Enter, Ctrl+Enter
// (REQUEST_CODE set to 0), Esc or Ctrl+Esc (REQUEST_CODE unchanged).
void NOTDOSMSG();

// Moves TEMP.FIL (for a run under way: the run's report, and then its section onto <name>.ERR)
// over the query's output file (the copy and the erase as one rename, so the output file is
// never left cut). When that fails while the report is there, it is kept (the report is not
// lost) and the stop box names the file and the cause; without it the output file stays as it
// was. REQUEST_CODE is left unchanged.
void F_RENAME_TMP();
// How many times F_RENAME_TMP has put a report into its output file in this process.
int reports_moved();

}  // namespace talven
