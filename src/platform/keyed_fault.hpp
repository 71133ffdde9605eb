// Fault injection for the keyed data files: makes a chosen input/output call of the file layer fail,
// as a full disk, an I/O error or a refused permission would, or makes the reads that hold a
// record fail with a chosen error code. For tests: nothing of it is in the way of a data file
// until install() is called, and then only what is armed.
#pragma once

namespace platform::keyed_fault {

// Puts the failing file system layer under every SQLite data file opened from now on.
// Idempotent. Call it before the files are opened: fail_nth() reaches only files opened after
// install() (fail_nth() installs it too, for files opened later).
void install();

enum class Call { Open, Read, Write, Sync };
// Locked: the call fails as when another process keeps the file locked past the busy wait.
enum class Fault { DiskFull, IoError, AccessDenied, Locked };

// Arms the fault: the nth call (n >= 1) of the given kind from now, by any data file of the process,
// fails with the fault; the calls after it work again. Replaces an earlier arming.
void fail_nth(Call call, int n, Fault fault);
// Every read that holds a record (the read armed by hold()) fails with code and its text until
// clear(): the buffer, the holds and the file stay as they were. For the forms' commit re-read,
// e.g. 32 (a lock kept past the busy wait), 39, 5 or 90, on either store. 0 disarms. Needs no
// install().
void fail_held_reads(int code);
// Disarms both kinds; fired() becomes false.
void clear();
// Whether the armed fault has happened since fail_nth().
bool fired();

}  // namespace platform::keyed_fault

namespace platform::keyed_fault::detail {
// The code armed by fail_held_reads(), or 0.
int held_read_fault();
// The fault that fired and was not yet reported (then cleared), or -1: lets the file layer name the
// failure ("DISK FULL", "ACCESS DENIED") exactly as the fault was chosen.
int take_unreported();
}  // namespace platform::keyed_fault::detail
