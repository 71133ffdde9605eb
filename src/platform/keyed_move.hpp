// Moving a data file between stores: from the SQLite file of a data directory onto a
// PostgreSQL server, and back. Records keep their positions and the file keeps the highest
// position it ever gave, so no position is given twice after the move.
#pragma once

#include <cstdint>
#include <string>

#include "platform/keyed_store.hpp"

namespace platform {

// Moves the file of the layout from one store to the other (both detached on entry and on
// return), for the station given. Returns 0 with *moved the number of records (-1 when the
// source has no such file: nothing to move), or the error code: 80 when the target holds
// records already (nothing is written), 32 while another station has the source opened
// exclusively, or the failure of a store. Only once the target holds every record is the
// source removed; a failure before leaves the source as it was and no target table.
int move_file(KeyedStore& from, KeyedStore& to, int64_t* moved);

// Whether the target can take the file: 0, or 80 when it holds records already, or the failure.
int check_target(KeyedStore& to);

}  // namespace platform
