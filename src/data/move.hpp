// Moving a data directory's three files, QUERY.DAT, PRINTERS.DAT and HISTORY.DAT, between the
// SQLite files of the directory and the PostgreSQL server its TALVEN.INI names, as one unit.
//
// Every record keeps its position and every run its number, and positions and numbers given
// afterwards go on above the highest ever given. A move is a sequence of steps: the note
// "TALVEN.MOV" in the directory (which way the move goes) is put down first; then each file is
// copied whole into its target in one transaction of the target (or not at all); only once all
// three are there are the sources removed; the note goes last. A move cut short anywhere (a kill,
// a lost server) is finished by the next move the same way: a file already whole in its target
// (as many records as its source) is not copied again, a source already removed is not looked
// for, so nothing is lost or doubled. Without the note, a target that holds records refuses the
// whole move, and nothing is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace data {

inline constexpr const char* kMoveNote = "TALVEN.MOV";

// What became of one file in a move.
struct MovedFile {
  std::string name;    // "QUERY.DAT", "PRINTERS.DAT", "HISTORY.DAT"
  bool runs = false;   // counted in runs (the history), not records
  int64_t moved = -1;  // records (runs) copied by this move; -1: there was no such file
  bool there = false;  // found whole in its target already (copied by the move cut short)
};

struct MoveOutcome {
  bool finished = false;  // a move cut short was found (and finished, when 0 is returned)
  bool started = false;   // the move's note is down: a failure from here on is finished by the next move
  std::vector<MovedFile> files;
  std::string failed;     // on failure: the file and why, in words
};

// Moves the files of the current directory (to_server: from the files onto the server), only
// those of only (all three when empty: "QUERY.DAT", "PRINTERS.DAT", "HISTORY.DAT"). Returns 0, or
// the error code (80: a target holds records and no move was under way; 32: a station has a file
// opened for itself; 47: a move the other way was cut short and is to be finished first; or a
// store's failure), with out saying what was done.
int move_files(bool to_server, MoveOutcome* out, const std::vector<std::string>& only = {});

// For tests: called at every step of a move (the note put down, each batch copied, each copy
// committed, each source removed, the note taken away) with the step's number from 1.
void set_move_step_hook(void (*hook)(int step));

}  // namespace data
