// The program's command line: what runs without a terminal (a query's report for cron or a
// timer, printing, the list of queries), and the usage text.
#pragma once
#include <string>
#include <vector>

#include "app/command_output.hpp"

namespace talven {

// The usage text printed by --help: the commands and options of the tables in
// command_line.cpp, and the exit codes.
std::string usage_text();

// A wrong command line: the fault as one line on standard error ("talven: <problem>"), then
// "Try 'talven --help'". Returns kExitUsage.
int usage_error(const std::string& problem);

// Runs the command line args (without the program name). Returns the exit code, or -1 when
// the interactive program is to start (no command given; -C DIR has then been entered). The
// options and commands are the tables of command_line.cpp; options stand anywhere, "--" ends
// them, and a wrong command line is one line on standard error and exit 2 (usage_error).
//   -C DIR, --directory=DIR  the data directory (default: the current directory)
//   -h, --help, -V, --version
// The commands need no terminal: the stop boxes become one-line messages on standard error
// ("talven: <message>"), and the procedures draw into the screen grid that no one sees.
//   run NAME [--lines N]  builds NAME's report as F2 and Enter on the main screen do, with N
//                         lines per page (default 59, 0..99); progress on standard error when
//                         it is a terminal; the command's messages go to standard error too
//   print NAME QUEUE      prints NAME's report through NPRINT, as F3, P does (QUEUE must be a
//                         printer of the printer list)
//   list [--json]         the saved queries in key order: name, description and command
//   history NAME [--json | --csv]  the runs of NAME kept in the run history, newest first
//   changes NAME [RUN] [--json | --csv]  the big files new, grown and gone in RUN (the newest
//                         unless given) against the run before it
//   owners NAME [RUN] [--json | --csv]   the totals per owner of RUN, with the change since
//                         the run before it
//   html NAME [RUN] [-o FILE]  the web page of RUN (app/html_report.hpp)
//   metrics [-o FILE]     the newest run of every query for Prometheus (app/metrics_command.hpp)
//   ndir [ARGUMENT]...    the program's NDIR with these arguments, untouched
// print, list, history, changes, owners, html and metrics only read the data files: in a
// directory without them they create none and exit 3 ("no TALVEN data files in DIR").
int command_line(const std::vector<std::string>& args);

}  // namespace talven
