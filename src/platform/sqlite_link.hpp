// What the stores in SQLite files (the data files, the run history) share: the error codes of
// SQLite's results and of the system's, the wait while another connection has the file locked,
// and putting a newly built file into place without ever writing over another station's.
#pragma once

#include <cstdint>
#include <string>

#include "platform/keyed_holds.hpp"

namespace platform::sqlite {

// The error code (platform::FileError) of a system error e, otherwise when it has none of its own.
int code_of_errno(int e, int otherwise);

// The error code of SQLite's result rc (0 for OK, DONE and ROW); sys: the connection's system
// error. A fault injected by the tests is named as it was chosen.
int code_of(int rc, int sys);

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
