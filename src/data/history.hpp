// The run history: one summary of every report build that succeeded, kept per query in the
// third shared file HISTORY (beside QUERY and PRINTERS, on the same store: "HISTORY.DAT" in
// the data directory, or its tables on the PostgreSQL server TALVEN.INI names), and what
// changed from one run to the next: the big files that appeared, grew or went, and the totals
// per owner.
//
// A summary is collected from the listing as the report is built (RunSummary). For a listing in
// NDIR's layout (NDIR.HLP, "LISTING LAYOUT") it holds the files, their total bytes, the totals
// per owner and every file above 2000000 bytes with its directory, full name, size and owner;
// lines that do not follow the layout count only towards the line count and the unusual count.
// What NDIR carries past column 80 (the listing's tail, NDIR.HLP) counts too: the exact size of
// a size too large for the columns, the exact name of a file or directory whose name the columns
// do not show exactly, and another name of a file counted before, which counts no more.
//
// Files and directories are known by their exact names: UTF-8 text, in which a byte that is not
// UTF-8 or a control character stands as \xNN ("exact text"). A name NDIR shows exactly is its
// code page 437 text as UTF-8. Screens show an exact name in the code page's glyphs
// (shown_text).
//
// Error codes are those of the keyed files (platform::FileError, texts by
// platform::error_text), 0 on success.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/listing.hpp"
#include "platform/settings.hpp"

namespace data {

// Above this size a file is a big file (the same limit as the report's unusual lines).
inline constexpr long long kBigFileSize = listing::kUnusualSize;

// The runs kept per query unless TALVEN.INI says otherwise (HISTORY_RUNS=).
inline constexpr int kDefaultHistoryRuns = platform::kDefaultHistoryRuns;

struct OwnerTotal {
  std::string owner;  // user name, or the user id as NDIR shows it
  long long files = 0;
  long long bytes = 0;
};

struct BigFile {
  std::string directory;  // exact text: the directory's path (its header line's, after the ":")
  std::string name;       // exact text: the full name (the end of a line when columns 1-17
                          // shorten it)
  long long size = 0;     // bytes, exact; a size shown as 9,999,999,999 with "+" and no exact
                          // size in the tail counts 9999999999
  std::string owner;      // code page 437
};

// The exact text of a name given as bytes: valid UTF-8 characters other than control characters
// and every \xNN already there are kept, any other byte becomes \xNN. Exact text is left as is.
std::string exact_text(std::string_view bytes);
// An exact name in code page 437 as NDIR shows it: the characters the code page has, '?' for
// any other (control characters and bytes that are not UTF-8 included).
std::string shown_text(std::string_view exact);

// The big files of a run from a summary, as compact records: the first ones in memory, the
// others on disk, in a file of the data directory that has no name (it goes with the run).
class BigFileList;

// The big files a summary keeps in memory; the others go to disk as they come.
inline constexpr size_t kBigFilesInMemory = 65536;

struct HistoryRun {
  int64_t id = 0;             // the run's number: unique in the file, increasing, never reused
  std::string query;          // QUE:QUERYFIL, trailing blanks removed (the key, case ignored)
  int64_t when = 0;           // when the report was in place, seconds since 1970-01-01 UTC
  std::string station;        // the station that ran it ("host:pid")
  int lines_per_page = 0;     // LINES_PER_PAGE of the run
  long long line_count = 0;   // listing lines read
  long long file_count = 0;   // file lines of NDIR's layout
  long long total_bytes = 0;  // their sizes added up
  long long unusual_count = 0;  // the report's unusual lines
  std::vector<OwnerTotal> owners;  // largest bytes first, then by owner
  std::vector<BigFile> big_files;  // in listing order; from a summary, none
  // Those after big_files, in listing order: from a summary, all its big files (null when it
  // has none). A run read back from HISTORY has all its big files in big_files.
  std::shared_ptr<BigFileList> more_big_files;
};

// Calls visit(file, place) for every big file of run in listing order (place from 0): those of
// big_files, then those on disk. Stops at the first visit that returns other than 0. Returns 0,
// that code, or the error code of the file on disk (a failure in writing or reading it).
int for_each_big_file(const HistoryRun& run, const std::function<int(const BigFile&, int64_t)>& visit);
// The big files of run, those on disk included.
int64_t big_file_count(const HistoryRun& run);
// All the big files of run in listing order into *files (for a run of a few of them): 0, or the
// error code of for_each_big_file.
int all_big_files(const HistoryRun& run, std::vector<BigFile>* files);

// Collects a run's summary line by line, in memory that stays flat: the big files as compact
// records, beyond kBigFilesInMemory on disk.
class RunSummary {
 public:
  // prefix: SERVER_VOLUME_PREFIX of the run (the directory header lines start with it). The
  // big files go to HistoryRun::more_big_files: the first in_memory in memory, the others on
  // disk.
  explicit RunSummary(std::string prefix, size_t in_memory = kBigFilesInMemory);
  ~RunSummary();
  RunSummary(const RunSummary&) = delete;
  RunSummary& operator=(const RunSummary&) = delete;
  // One listing line as read from the file, whole (not cut at column 80), without its line end.
  void add_line(std::string_view line);
  // The n lines from lines, in their order, each as add_line takes it.
  void add_lines(const std::string_view* lines, size_t n);
  // The report's count of unusual lines among those added (the build tells it at the end).
  void add_unusual(long long n) { run_.unusual_count += n; }

  // A summary of a part of this listing, for lines that follow others summed up elsewhere: the
  // lines of several parts can be added at once, each part on a thread of its own, and the
  // parts then added to the listing's summary in their order (add_part). A part keeps all its
  // big files in memory.
  std::unique_ptr<RunSummary> new_part() const;
  // Adds part (from new_part), the summary of the lines that follow those added here so far: the
  // summary is then the one of all those lines added here one by one. part is left empty, as a
  // part again.
  void add_part(RunSummary& part);
  // The summary so far; owners sorted as HistoryRun says. id, query, when, station and
  // lines_per_page are left to the caller.
  HistoryRun take();

  // An owner shorter than 16 bytes as two words (its bytes and length), as the summary finds
  // its owners by.
  struct OwnerKey {
    uint64_t lo, hi;
  };

 private:
  struct State;
  size_t owner_place(std::string_view owner);
  size_t new_owner(size_t at, OwnerKey key, std::string_view owner);
  void add_to_owner(std::string_view owner, OwnerKey key, long long size);
  void add_file(std::string_view name, std::string_view exact, long long size, std::string_view owner, OwnerKey key);
  void add_big_file(std::string_view name, std::string_view exact, long long size, std::string_view owner);
  void add_other_line(std::string_view line);
  void add_one(std::string_view line, long long& files, long long& bytes);
  std::unique_ptr<State> state_;
  HistoryRun run_;
};

// The HISTORY file of the current data directory (created by history_add when missing; the
// readers create nothing: a missing file holds no runs). Every call opens it,
// does its work in one transaction and lets it go: it never blocks a station that edits
// QUERY or PRINTERS, and it holds no record.

// Adds run (its id is given here and stored back) and removes the oldest runs of the same
// query beyond keep, all in one transaction. Two stations adding runs of the same query at
// once both keep their whole run.
int history_add(HistoryRun* run, int keep);
// The runs of a query, newest first, without their owners and big files.
int history_runs(std::string_view query, std::vector<HistoryRun>* runs);
// One run whole (35 when there is no such run of that query).
int history_run(std::string_view query, int64_t id, HistoryRun* run);
// The run just before run id of the same query, whole; *found false when id is the oldest.
int history_previous(std::string_view query, int64_t id, HistoryRun* run, bool* found);

// The text of error code as the last history call of this process that failed gives it: the
// code's text, and after it why in words when the store said (the server's reason, a setting
// of TALVEN.INI that cannot be used).
std::string history_error_text(int code);

// HISTORY_RUNS= of TALVEN.INI in the current directory (platform::history_runs).
int history_keep();

// Moves the run history of the current directory between the SQLite file HISTORY.DAT and the
// tables on the server TALVEN.INI's DATABASE= names (to_server: from the file to the server),
// every run whole under its own number, numbers given later above them. Returns 0 with *moved
// the runs moved (-1 when there is no history to move), 80 when the target holds runs already
// (nothing written), or a store's failure. The source is removed only once the target holds
// every run; a failure before leaves the source as it was and no target. Stations should be
// stopped: one that adds a run meanwhile waits for the move, then fails.
int history_move(bool to_server, int64_t* moved);
// Whether the target of that move can take the history: 0, 80 when it holds runs, or the failure.
int history_check_target(bool to_server);

// This process's station as its runs name it ("host:pid").
std::string history_station();
// The HISTORY file as messages name it: "HISTORY.DAT", or "HISTORY" when the data files are on
// the PostgreSQL server.
std::string history_file_name();

// What changed in the big files from before (null: the first run, every big file is new) to run
// (those of for_each_big_file). A big file is the same file when its directory and full name are
// the same.
struct BigFileChange {
  enum class Kind { New, Grown, Gone };
  Kind kind = Kind::New;
  BigFile file;            // as in run (Gone: as in before)
  long long before = 0;    // the size in before (New: 0)
  long long change = 0;    // file.size - before for New and Grown; -before for Gone
};
// New ones first, then the grown, then the gone; within each, the largest change in bytes
// (by its absolute value) first, then by directory and name.
std::vector<BigFileChange> big_file_changes(const HistoryRun* before, const HistoryRun& run);

// The totals per owner of run with the change since before (null: every owner is new).
struct OwnerChange {
  OwnerTotal total;          // in run (an owner gone since before: 0 files, 0 bytes)
  long long bytes_change = 0;
  long long files_change = 0;
  bool is_new = false;       // not an owner in before
};
// run's owners largest bytes first (then by owner), then the owners gone since before.
std::vector<OwnerChange> owner_changes(const HistoryRun* before, const HistoryRun& run);

}  // namespace data
