// Files given up: a report replaced by a newer one, a run's listing once its report is in
// place. When the last name of a large file is gone and its last descriptor is closed, the
// system frees its blocks and its cached pages there and then, in the close or the rename that
// ends it — a few tenths of a second for a listing of millions of lines. Here that freeing is
// done on a thread of its own, beside what the program does next, by holding on to the file
// until then.
//
// Nothing is left behind by a process that ends in any way: a file held here has no name, and
// the system frees it with the process's descriptors. A process that ends normally waits for
// the freeing (wait_for_released_files).
#pragma once

#include <functional>
#include <string>

namespace platform {

// Closes fd (open on a file whose last name is gone, or about to go) on a thread of its own,
// so that the file's space is freed there. -1 is passed over. Where no thread can be had it is
// closed at once.
void close_in_background(int fd);

// Runs release on a thread of its own, beside what the program does next: the freeing of a large
// structure given up (the release holds it, and lets it go). Counted with the files above:
// wait_for_released_files waits for it too. Where no thread can be had it runs at once.
void release_in_background(std::function<void()> release);

// std::rename(from, to), with what to named before held on to across the rename, so that its
// space is freed beside the caller's work (close_in_background). Held only where that helps: a
// plain file of at least kHeldSize bytes that we may read, with no other name, on a local file
// system (a network one would keep it under a name of its own meanwhile). Returns 0, or the
// rename's errno (to is then as it was, and nothing is held).
int rename_releasing(const std::string& from, const std::string& to);
inline constexpr long long kHeldSize = 1 << 20;

// Waits until every file handed over above is closed and its space freed.
void wait_for_released_files();

}  // namespace platform
