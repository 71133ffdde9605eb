// The hold protocol of the keyed data files, the same for every store: who a station is, when a
// mark of another station (a record hold, or the file's exclusive open at position 0) may be
// passed over, and what a wait for one shows.
//
// A mark counts as none when its station is known to have ended (see station_dead(), and each
// store's own knowledge of a live connection); otherwise it blocks until released, or, while
// the stale-mark limit is set, until it has stood unchanged for the whole limit.
#pragma once

#include <cstdint>
#include <string>

#include "platform/system.hpp"

namespace platform::holds {

// The status-line text of a commit that waits for a record another station holds.
inline constexpr const char* kWaitingText = "WAITING FOR A RECORD HELD BY ANOTHER STATION";

// This process's station identity "host:space:pid:start:random": the host name, the
// process-id space (the kernel's pid namespace), the process id, the process's start time
// (clock ticks since boot) and a random part.
std::string this_station();
// This process's station as people read it, "host:pid" (the run history names its runs so).
std::string station_name();
// Whether the station that set a mark is known to have ended: it ran on this host in this
// process-id space and its process is gone (or another process now has its id). Unknown for
// stations of other hosts, and for identities of another form: false.
bool station_dead(const std::string& station);

// The stale-mark limit in seconds for the whole process, 0 = off (the start value).
void set_stale_limit(int seconds);
int stale_limit();
// The busy limit in milliseconds (10000 unless set; 0 or less sets it back).
void set_busy_limit_ms(int ms);
int busy_limit_ms();

uint64_t random64();
// A new stamp for a mark: tells a mark set anew from one that stayed.
int64_t new_stamp();

// A mark on a record position (0: on the file), as a store keeps it. token is the store's way to
// know its owner's connection is alive (0 when it has none).
struct Mark {
  std::string station;
  int64_t stamp = 0;
  int64_t token = 0;
};

// Follows the mark that blocks a wait, to tell when it has stood unchanged for the stale limit.
class MarkWatch {
 public:
  // Notes the mark found at position now; true when the stale-mark limit is on and this very mark
  // has stood unchanged for all of it, looked at without a gap of more than 2 s.
  bool stale(int64_t position, const Mark& mark);
  bool seen() const { return seen_; }

 private:
  bool seen_ = false;
  int64_t position_ = 0;
  Mark mark_;
  int64_t since_ms_ = 0;
  int64_t last_ms_ = 0;
};

// The status-line notice of a wait the user should know of: shown once when the wait really
// begins, taken away when it ends (and by the destructor).
class WaitNotice {
 public:
  ~WaitNotice() { show(false); }
  void show(bool waiting);

 private:
  bool shown_ = false;
};

// How the present wait for a lock on the store may go on; shared by a file and its store.
struct LockWait {
  bool unlimited = false;        // in a hold-read that waits without limit
  WaitNotice* notice = nullptr;  // set while a hold-read runs: shown once its lock wait lasts
};

using platform::now_ms;

}  // namespace platform::holds
