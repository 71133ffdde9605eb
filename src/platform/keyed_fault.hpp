// Fault injection for the keyed data files: makes a chosen input/output call of the file layer fail,
// as a full disk, an I/O error or a refused permission would. For tests; off unless armed.
#pragma once

namespace platform::keyed_fault {

enum class Call { Open, Read, Write, Sync };
// Locked: the call fails as when another process keeps the file locked past the busy wait.
enum class Fault { DiskFull, IoError, AccessDenied, Locked };

// Arms the fault: the nth call (n >= 1) of the given kind from now, by any data file of the process,
// fails with the fault; the calls after it work again. Replaces an earlier arming.
void fail_nth(Call call, int n, Fault fault);
// Disarms; fired() becomes false.
void clear();
// Whether the armed fault has happened since fail_nth().
bool fired();

}  // namespace platform::keyed_fault

namespace platform::keyed_fault::detail {
// Name of the SQLite file system layer through which every data file is opened (registered on first
// use).
const char* vfs_name();
// The fault that fired and was not yet reported (then cleared), or -1: lets the file layer name the
// failure ("DISK FULL", "ACCESS DENIED") exactly as the fault was chosen.
int take_unreported();
}  // namespace platform::keyed_fault::detail
