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
#include "platform/keyed_error.hpp"
#include "platform/keyed_move.hpp"
#include "platform/keyed_store.hpp"
#include "platform/pg_link.hpp"
#include "platform/settings.hpp"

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
  const std::string station = platform::holds::this_station();
  platform::holds::LockWait wait;
  auto store = [&](const platform::KeyedLayout& l, bool server) {
    return server ? platform::make_postgres_store(l, station, db.conninfo, db.schema, &wait)
                  : platform::make_sqlite_store(l, station, &wait);
  };
  const platform::KeyedLayout layouts[] = {data::query_layout(), data::printers_layout()};
  const char* where = to_server ? "the server" : "the files";

  // Every target first: a move that is refused changes nothing.
  for (const auto& l : layouts) {
    auto to = store(l, to_server);
    if (int rc = platform::check_target(*to); rc != platform::kNoError) {
      if (rc == platform::kFileExists)
        std::fprintf(stderr, "talven-dbmove: %s already holds records of %s: nothing moved\n", where,
                     l.dos_name.c_str());
      else
        std::fprintf(stderr, "talven-dbmove: %s on %s: %s\n", l.dos_name.c_str(), where,
                     platform::error_text(rc));
      return 1;
    }
  }
  if (int rc = data::history_check_target(to_server); rc != platform::kNoError) {
    if (rc == platform::kFileExists)
      std::fprintf(stderr, "talven-dbmove: %s already holds runs of HISTORY.DAT: nothing moved\n", where);
    else
      std::fprintf(stderr, "talven-dbmove: HISTORY.DAT on %s: %s\n", where, platform::error_text(rc));
    return 1;
  }
  for (const auto& l : layouts) {
    auto from = store(l, !to_server);
    auto to = store(l, to_server);
    int64_t moved = 0;
    if (int rc = platform::move_file(*from, *to, &moved); rc != platform::kNoError) {
      std::fprintf(stderr, "talven-dbmove: %s not moved: %s\n", l.dos_name.c_str(),
                   platform::error_text(rc));
      return 1;
    }
    if (moved < 0)
      std::printf("%s: none to move\n", l.dos_name.c_str());
    else
      std::printf("%s: %lld records moved to %s\n", l.dos_name.c_str(), static_cast<long long>(moved),
                  where);
  }
  int64_t runs = 0;
  if (int rc = data::history_move(to_server, &runs); rc != platform::kNoError) {
    std::fprintf(stderr, "talven-dbmove: HISTORY.DAT not moved: %s\n", platform::error_text(rc));
    return 1;
  }
  if (runs < 0)
    std::printf("HISTORY.DAT: none to move\n");
  else
    std::printf("HISTORY.DAT: %lld runs moved to %s\n", static_cast<long long>(runs), where);
  if (to_server)
    std::printf("Stations of this directory now use the server of TALVEN.INI.\n");
  else
    std::printf("Remove the DATABASE= line from TALVEN.INI so that stations use the files.\n");
  return 0;
}
