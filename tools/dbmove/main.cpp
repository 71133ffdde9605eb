// talven-dbmove to-server [DIR] | to-files [DIR]
//
// Moves the data files QUERY.DAT and PRINTERS.DAT and the run history HISTORY.DAT of the data
// directory DIR (the current directory when none is given) between the SQLite files in DIR and
// the PostgreSQL server that DIR's TALVEN.INI names with DATABASE= (in the schema SCHEMA=,
// "talven" unless set).
//   to-server  the files' records go into the server's tables; the files are removed.
//   to-files   the server's records go into the files; the server's tables are removed.
// Records keep their positions, runs their numbers. The move is refused, and nothing is changed, when any target
// already holds records, or while a station has a file opened exclusively; stop every station
// first. Exit status 0 when done, 1 when refused or failed, 2 on wrong use.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "data/files.hpp"
#include "data/history.hpp"
#include "data/move.hpp"
#include "platform/settings.hpp"
#include "store/keyed_error.hpp"
#include "store/keyed_store.hpp"
#include "store/pg_link.hpp"

namespace {

const char* const kUsage =
    "Usage: talven-dbmove to-server [DIR]   QUERY.DAT, PRINTERS.DAT and HISTORY.DAT of\n"
    "                                       DIR into the server TALVEN.INI names\n"
    "       talven-dbmove to-files [DIR]    the server's records back into the files\n"
    "       talven-dbmove --help | --version\n"
    "                                       this text | the program's version\n"
    "\n"
    "DIR is the data directory (the current directory unless given); its TALVEN.INI\n"
    "names the server with DATABASE= (a libpq connection string, without a password:\n"
    "that stays in ~/.pgpass, PGPASSFILE or a service file) and the schema with\n"
    "SCHEMA= (talven unless set). Stop every station of the directory first.\n"
    "Records keep their positions and runs their numbers; positions and numbers given\n"
    "afterwards go on above the highest ever given. The move is refused, and nothing\n"
    "is changed, when the target already holds records; the source is removed only\n"
    "once every record is in the target.\n"
    "\n"
    "Exit codes: 0 moved; 1 refused or failed (the reason on standard error); 2 wrong\n"
    "command line.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("talven-dbmove %s\n", TALVEN_VERSION);
    return 0;
  }
  if (argc < 2 || argc > 3) return usage();
  const std::string way = argv[1];
  if (way != "to-server" && way != "to-files") return usage();
  const bool to_server = way == "to-server";
  if (argc == 3 && ::chdir(argv[2]) != 0) {
    std::fprintf(stderr, "talven-dbmove: cannot enter %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  const platform::DatabaseSetting db = platform::database_setting();
  if (db.conninfo.empty()) {
    std::fprintf(stderr, "talven-dbmove: TALVEN.INI here has no DATABASE= line naming the server\n");
    return 1;
  }
  if (std::string why; platform::pg::check_setting(db.conninfo, db.schema, &why) != platform::kNoError) {
    std::fprintf(stderr, "talven-dbmove: %s\n", why.c_str());
    return 1;
  }
  data::MoveOutcome out;
  const int rc = data::move_files(to_server, &out);
  const char* where = to_server ? "the server" : "the files";
  if (out.finished)
    std::printf("A move to %s was cut short: it is finished now.\n", where);
  for (const data::MovedFile& f : out.files) {
    if (rc != platform::kNoError && f.moved < 0) continue;
    const char* unit = f.runs ? "runs" : "records";
    if (f.there)
      std::printf("%s: already in %s (copied before the move was cut short)\n", f.name.c_str(), where);
    else if (f.moved < 0)
      std::printf("%s: none to move\n", f.name.c_str());
    else
      std::printf("%s: %lld %s moved to %s\n", f.name.c_str(), static_cast<long long>(f.moved), unit, where);
  }
  if (rc != platform::kNoError) {
    if (rc == platform::kFileExists)
      std::fprintf(stderr, "talven-dbmove: %s: nothing moved\n", out.failed.c_str());
    else
      std::fprintf(stderr, "talven-dbmove: %s: %s\n", out.failed.c_str(),
                   out.started ? "the move is not finished: run it again to finish it" : "nothing moved");
    return 1;
  }
  if (to_server)
    std::printf("Stations of this directory now use the server of TALVEN.INI.\n");
  else
    std::printf("Remove the DATABASE= line from TALVEN.INI so that stations use the files.\n");
  return 0;
}
