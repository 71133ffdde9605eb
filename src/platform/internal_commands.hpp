// The commands of the DOS command interpreter itself, run inside the program:
//   COPY A B        copies A over B (B created or truncated). A onto itself: refused, A intact.
//   COPY A+B[+..] C joins the sources into C; when C is A, the others are appended to A in
//                   place (A itself is not copied). Without C the sources are joined into A.
//                   "A + B" with blanks around the plus sign is the same.
//   ERASE F [..]    deletes the files.
// Names are taken as given (no wildcards); the switches /A /B /V /Y /-Y are accepted and
// ignored (files are always copied byte for byte). Every source is opened before the
// destination is touched, so a missing source leaves the destination as it was. A failure
// prints a DOS message ("File not found - X", "Access denied", "File cannot be copied onto
// itself", ...) on standard error, or into the file named by "> F" / ">> F" after the
// command, and gives a non-zero result. Success prints nothing.
//
// A message goes, in this order of choice: into the file of a "> F" / ">> F" redirection; into
// the caller's text (caught, not null: messages joined by "; "); else to standard error, with
// the terminal handed back to its normal state for the moment. The commands are run through
// platform/command.hpp, which picks them out of a command text or an argument vector.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Whether a command's first word names one of them (COPY or ERASE, any case).
bool is_internal_command(std::string_view name);

// Runs the internal command of a command text's words (words[0] names it), a "> F" / ">> F"
// among them taken as the redirection of its messages. Returns 0, or 1 on a failure.
int run_internal_command(const std::vector<std::string>& words, std::string* caught);

// The same for an argument vector (argv[0] names it): every other element is an argument, as it
// is, none a redirection.
int run_internal_program(const std::vector<std::string>& argv, std::string* caught);

}  // namespace platform
