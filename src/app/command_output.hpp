// What the commands share: their exit codes and the JSON text of their output.
#pragma once
#include <string>

namespace talven {

// Exit codes of "talven run" (the other commands use 0, 1, 2, 3 and 4 alike; ndir exits as
// NDIR does).
enum ExitCode : int {
  kExitBuilt = 0,       // the report was built and moved into place
  kExitNoSuchQuery = 1, // no query (or, for print, no printer) of that name
  kExitUsage = 2,       // the command line is wrong
  kExitNoDataFiles = 3, // the data files could not be opened (or, for a command that only
                        // reads, the directory has none), or the data directory not entered
  kExitNotBuilt = 4,    // the report could not be built or moved into place (print: not queued)
  kExitNoHistory = 5,   // the report was built and moved into place, but its run could not be
                        // kept in the run history
  kExitStillPrinting = 6,  // print: queued, but not printed yet when NPRINT stopped waiting
  kExitStopped = 7,     // run: ended by SIGINT, SIGTERM or SIGHUP, the query's command with it;
                        // nothing kept (NAME.QRY as it was, no run in the history)
};

// A JSON string of UTF-8 text, quoted, with '"', '\\' and control characters escaped.
std::string json_string(const std::string& utf8);

}  // namespace talven
