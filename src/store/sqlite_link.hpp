// What the stores in SQLite files (the data files, the run history) share: the error codes of
// SQLite's results and of the system's, the wait while another connection has the file locked,
// and putting a newly built file into place without ever writing over another station's.
#pragma once

#include <cstdint>
#include <string>

#include "store/keyed_holds.hpp"

struct sqlite3;

namespace platform::sqlite {

// The error code (platform::FileError) of a system error e, otherwise when it has none of its own.
int code_of_errno(int e, int otherwise);

// The error code of SQLite's result rc (0 for OK, DONE and ROW); sys: the connection's system
// error. A fault injected by the tests is named as it was chosen.
int code_of(int rc, int sys);
// The error code of a fault injected by the tests that has fired and was not reported yet (then
// it counts as reported), or -1 when there is none.
int injected_code();

// SQLite's busy handler for one connection: waits in short steps up to the busy limit (without
// limit in a hold-read that waits without limit), and gives up at once on a termination signal.
// Once the wait lasts, a hold-read's notice shows, or else the screen is brought up to date once.
class BusyWait {
 public:
  // wait: the store's present wait (may be null: always limited, no notice).
  explicit BusyWait(const holds::LockWait* wait = nullptr) : wait_(wait) {}
  // As sqlite3_busy_handler calls it: 1 to try again, 0 to give up.
  int step(int count);
  static int handler(void* self, int count) { return static_cast<BusyWait*>(self)->step(count); }

 private:
  const holds::LockWait* wait_;
  int64_t since_ms_ = 0;
  bool presented_ = false;
};

// The header of db's main file as it stands on disk: the file change counter, which every
// transaction that writes the file raises by one (whatever program makes it), and whether the
// file keeps a rollback journal (in WAL mode the counter is not kept). Call it within a
// transaction that has read the file, so that no other connection can write it meanwhile.
// false when the header cannot be read.
bool file_change_counter(sqlite3* db, uint32_t* counter, bool* rollback_journal);

// The writers of one file, one after the other in the order they asked: a line kept with locks
// in a lock file beside the file (each writer takes the next ticket and waits until every
// earlier ticket is done), so that no station waits past the busy limit while others keep
// taking the file before it. The locks end with their process, so a station that ends never
// blocks the line. Without the lock file (it cannot be made or opened for writing) the writers
// go straight to the file's own lock.
class WriteQueue {
 public:
  explicit WriteQueue(std::string lock_file) : path_(std::move(lock_file)) {}
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;
  // Waits for this station's turn: 0 (its turn, or no line), 32 past the busy limit (no limit
  // while wait is unlimited) or on a termination signal. A lasting wait shows wait's notice, or
  // brings the screen up to date once.
  int enter(const holds::LockWait* wait);
  // Ends this station's turn (nothing when it has none).
  void leave();

 private:
  std::string path_;
  int fd_ = -1;
  void* map_ = nullptr;  // the lock file's first page, shared by the stations
  int64_t ticket_ = -1;
};

// Call right after BEGIN IMMEDIATE on db: removes the main file's rollback journal when it is
// empty and this user may not write it. SQLite makes a journal with the user's umask and gives
// it the file's mode only a moment later, so a station killed in between leaves an empty
// journal another user of the group cannot open for writing, and SQLite would then write
// that user's every change into it read-only (a disk error). An empty journal is never one
// to roll back, and while db holds the write lock no other station uses it.
void clear_unwritable_journal(sqlite3* db);

// The lock file of the writers' line of a data file: QUERY.LCK for QUERY.DAT.
std::string queue_file(const std::string& data_file);

// Makes the name changes in path's directory (a file placed or removed) last.
void sync_directory(const std::string& path);

// Removes the file built at *temp and its journal, and forgets the name ("" stays "").
void remove_new_file(std::string* temp);

// Puts the file built at temp into place as target, where the caller found no file
// (target_empty false) or a 0-byte one (true: it is replaced under a lock on it that other
// makers wait for, and only while it is still that empty file). 1: placed (temp is gone, the
// directory synced); 0: another station's file stands there now (temp kept, look again);
// negative: minus the error code.
int place_new_file(const std::string& temp, const std::string& target, bool target_empty);

}  // namespace platform::sqlite
