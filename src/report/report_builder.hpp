// The audit report builder without its screen: turns the raw NDIR listing of a query into the
// "LAN Disk Audit Report". O_SETUPFIL wires its progress window, the stop box, the command
// interpreter and F_RENAME_TMP to it through ReportCallbacks.
//
// Files, all in the current directory: the listing (input.output_file, only read; created
// empty when it cannot be opened), "TEMP.FIL" (title page and listing pages), the unusual file
// "<name>.ERR" (the unusual-occurrences section), and the lock file "TEMP.LCK" (see below).
//
// Report layout: a 16-line title page, then the listing cut into pages of N = lines_per_page
// lines. With N of 6 or more a full page holds N - 5 listing lines, 2 empty lines, the footer
// ("*Query File: <name>", "*Printed: <date>                Page: <n>") and a form-feed line;
// the last page is filled with empty lines up to N - 2 before its footer. With N of 5 or less
// every listing line closes a page before it is written: page 1 holds no listing line and
// every later page exactly one.
//
// A listing line is unusual by listing::is_unusual (data/listing.hpp): its size read from
// columns 19-31 is above 2000000 and it does not begin with the server/volume prefix.
//
// Pages of the unusual section: every page holds the 16-line heading block and at most 40
// unusual lines; a form-feed line separates the pages, so the heading block comes again after
// each form feed, before unusual lines 41, 81, 121, ... The section always ends with a
// form-feed line (alone when no line is unusual).
//
// A listing is built in parts where there are several processors (unless pages are of 5 lines
// or less, or progress is asked for every line): the build's thread reads it and cuts it after
// line feeds into parts of at most 4096 lines, and threads of the build's own form the parts at
// once and write them in their order; the bytes are those of the build line by line. Every
// callback is called on the build's thread.
//
// Two stations building reports in the same directory would share "TEMP.FIL": the build holds
// an exclusive fcntl lock on "TEMP.LCK" (created when missing, never deleted) from before
// "TEMP.FIL" is created until F_RENAME_TMP has returned, or until the build stops at a failure
// (released before its stop box shows). Builds in other threads of the same process wait as
// well. The kernel drops the lock with a process that dies. The wait for the lock polls every
// tenth of a second: it brings the screen up to date first (platform::before_wait), and ends
// on give_up or a termination signal (platform::termination_signal). When the lock cannot be
// taken at all (the lock file cannot be created), the build goes on without it.
#pragma once
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "report/textfile.hpp"

namespace data {
class RunSummary;
}

namespace report {

// A calendar day.
struct RunDate {
  int year = 1900;  // full year, e.g. 1993
  int month = 1;    // 1..12
  int day = 1;      // 1..31
};

// The run date as the report prints it, 8 characters "mm/dd/yy" with a blank instead of a
// leading zero in the month: 7 March 1993 -> " 3/07/93", 25 December 1992 -> "12/25/92".
std::string format_run_date(const RunDate& d);

// A count with a comma between the thousands: 1234567 -> "1,234,567" (below 0: "0").
std::string with_separators(long long n);

// Today's date in local time.
RunDate local_today();

struct ReportInput {
  std::string query_name;                 // QUE:QUERYFIL, 15 characters (cut/padded to 15)
  std::string description;                // QUE:QUERYDES, 50 characters (cut/padded to 50)
  std::array<std::string, 4> query_lines; // QUE:QUERYLIN1..4, 60 characters each (cut/padded)
  std::string output_file;                // OUTPUT_FILE: the listing to read
  int lines_per_page = 59;                // LINES_PER_PAGE, 0..99 (taken once, as N)
  std::string server_volume_prefix = "ZEL/SYS";  // SERVER_VOLUME_PREFIX
  // When set, is given every listing line whole as read (not cut at column 80), in order, and
  // at the end the report's count of unusual lines, for the run history. The listing is read
  // once: a build in parts sums up each part's lines in a part of the summary
  // (RunSummary::new_part, add_part); line by line, the build gives it each line. Complete when
  // the build returns. The summary must not be touched by others while the build runs.
  data::RunSummary* summary = nullptr;
  // When set, the listing is read from here instead of output_file (which is then neither
  // opened nor created): a run's listing read as its command writes it.
  ByteSource* listing_source = nullptr;
  // The files the build writes: the report (unless set, "TEMP.FIL") and the unusual section
  // (unless set, "<name>.ERR"). A run's own names keep runs at once apart.
  std::string report_file, unusual_file;
  // True: the report lock is held for the whole build (TEMP.FIL and <name>.ERR are shared by
  // every build in the directory). False (a build in files of its own): only while rename_tmp
  // runs, so that a report and its section go into place together.
  bool lock_whole_build = true;
};

// Every callback may be left empty: then its step does nothing (today: local_today(); stop:
// goes on as after Enter).
struct ReportCallbacks {
  // Today's date, asked for each line holding the run date as it is written; in a build in
  // parts, once for each part, for the pages and heading blocks the part begins.
  std::function<RunDate()> today;
  // ROW_COUNT after a listing line was read and before it is written, for every line that
  // does not start a new page. The true count, beyond 999 as well.
  std::function<void(long row_count)> progress;
  // A power of two. Above 1, progress is given only the counts below it and its multiples (of
  // lines that do not start a new page), and the count so far once more before a stop box and
  // once the listing is read (before listing_done): for a caller that shows the count now and
  // then, not a call for every line.
  long progress_every = 1;
  // The stop box, given the error text of a failed file operation. Returns true when the user
  // chose to go on (Enter), false when the program is to end (Esc): the build then returns at
  // once with Outcome::ProgramEnded (files closed, lock released, nothing more run).
  std::function<bool(const std::string& text)> stop;
  // Runs a DOS command and waits for it: "COPY TEMP.FIL+<name>.ERR TEMP.FIL", given as its words
  // {"COPY", "TEMP.FIL+<name>.ERR", "TEMP.FIL"} (a name may hold blanks). Returns "" when it
  // succeeded, else what went wrong (the interpreter's message): the build then stops.
  std::function<std::string(const std::vector<std::string>& words)> run_command;
  // F_RENAME_TMP: copies "TEMP.FIL" over the output file and erases "TEMP.FIL". Called with
  // the lock held, after all files are closed and the join has run.
  std::function<void()> rename_tmp;
  // Called with true before the build waits for another station's build, with false when the
  // lock has been taken after such a wait. Not called when the lock is free at once.
  std::function<void(bool waiting)> waiting;
  // Asked about every tenth of a second while the build waits for the lock: true gives the wait
  // up (Outcome::GaveUp, nothing built, nothing touched).
  std::function<bool()> give_up;
  // Called once the listing is read to its end and the report's files are closed, before the
  // join: false gives the build up (Outcome::GaveUp: the report and section files of the build
  // removed, nothing moved). A run waits here for its command to end.
  std::function<bool()> listing_done;
};

struct ReportResult {
  // Completed: built, joined and handed to rename_tmp. Stopped: the build stopped at a failure
  // and the user went on (Enter). ProgramEnded: the user ended the program in the stop box.
  // GaveUp: the wait for another station's build was given up (give_up, or a termination
  // signal), or listing_done gave the build up. In every case but Completed the listing is left
  // as it was and no report file of the build remains.
  enum class Outcome { Completed, Stopped, ProgramEnded, GaveUp };
  Outcome outcome = Outcome::Completed;
  long row_count = 0;      // listing lines read
  long page_count = 0;     // listing pages closed (PAGE_NUMBER at the end)
  long unusual_count = 0;  // unusual lines found in the whole run
};

// Builds the report of input into "TEMP.FIL" and "<name>.ERR", runs the join command and
// rename_tmp (the main sequence of O_SETUPFIL without its window). A listing that cannot be
// opened is created empty (no stop box). Any other failure stops the build at once: the
// listing cannot be created, TEMP.FIL or the .ERR file cannot be created, a listing line cannot
// be read, any write to TEMP.FIL or the .ERR file fails (buffered writes are checked when they
// go out, and at the close), or the join fails. The files are then closed, the TEMP.FIL and
// .ERR files of the build removed, the listing left untouched, and callbacks.stop is called once with
// "<what> <file> - Error: <cause>; report not built, <listing> left as it was" (for the join:
// "Cannot Join <name>.ERR to TEMP.FIL - <interpreter's message>; ..."). Not reentrant per
// directory: takes the TEMP.LCK lock itself; the caller must not hold it.
ReportResult build_report(const ReportInput& input, const ReportCallbacks& callbacks);

// Releases the report lock of the build running in this thread, if any (F_RENAME_TMP, before
// its stop box). The build goes on without it.
void release_report_lock();

}  // namespace report
