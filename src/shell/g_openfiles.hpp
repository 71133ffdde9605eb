// The opening of the data files at the start: the ground the program and the commands stand on.
#pragma once
#include <string>

#include "store/keyed_file.hpp"

namespace talven {

// Opens QUERY and then PRINTERS for shared use with the stale-mark limit at 120 seconds, and
// blanks the screen. Returns with both shared, or with Screen::quitting() set (the user ended
// the program in a stop box).
void G_OPENFILES();

// Opens one data file for shared use: creates it when missing, rebuilds its keys when they
// are damaged (under an exclusive open), and stops the program with a message when the file
// cannot be used (the stop box is shown again after Enter, so the user can only end the
// program). Shows its progress on the status line (row 25).
void G_OPENFILES2(platform::KeyedFile& file);

// For the commands that only read: while set false, G_OPENFILES2 creates no file; a missing one
// ends the opening without a stop (Screen::request_quit) and missing_data_file() names it (its
// DOS name; empty when none was missing). Set true again for the interactive program.
void set_opening_creates(bool creates);
const std::string& missing_data_file();

}  // namespace talven
