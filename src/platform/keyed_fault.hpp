// Fault injection for the keyed data files: makes a chosen input/output call of the file layer fail,
// as a full disk, an I/O error or a refused permission would, or makes the reads that hold a
// record fail with a chosen error code. For tests: only the tests' build of the library has it
// (TALVEN_FAULTS); there nothing of it is in the way of a data file until install() is called,
// and then only what is armed. The program has none of it: its file layer asks the two
// questions of detail below, which then always answer "nothing armed, nothing fired".
#pragma once

namespace platform::keyed_fault {

enum class Call { Open, Read, Write, Sync };
// Locked: the call fails as when another process keeps the file locked past the busy wait.
enum class Fault { DiskFull, IoError, AccessDenied, Locked };

}  // namespace platform::keyed_fault

#ifdef TALVEN_FAULTS

namespace platform::keyed_fault {

// Puts the failing file system layer under every SQLite data file opened from now on.
// Idempotent. Call it before the files are opened: fail_nth() reaches only files opened after
// install() (fail_nth() installs it too, for files opened later).
void install();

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

#else

namespace platform::keyed_fault::detail {
// (answered while compiling: the program holds no trace of the seam)
consteval int held_read_fault() { return 0; }
consteval int take_unreported() { return -1; }
}  // namespace platform::keyed_fault::detail

#endif
