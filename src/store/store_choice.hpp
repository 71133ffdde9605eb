// Which store holds the files of a data directory, the data files and the run history alike: the
// SQLite files in the directory, or the tables on the PostgreSQL server that TALVEN.INI's
// DATABASE= names, in its SCHEMA= schema. Decided here alone, so that the files of one directory
// never part ways; each kind of file makes its engine from the choice (make_store for the data
// files, make_history for the run history).
#pragma once

#include <string>

namespace platform {

struct StoreChoice {
  bool server = false;   // the server's tables; else the SQLite files of the directory
  std::string conninfo;  // the server's connection string, as DATABASE= gives it
  std::string schema;    // the schema that holds the tables, as SCHEMA= gives it
};

// The store that TALVEN.INI in the current directory names (read on every call): the server when
// DATABASE= is set, else the SQLite files.
StoreChoice chosen_store();
// One side of a move between the stores: the SQLite files, or the server TALVEN.INI names.
StoreChoice store_side(bool server);

}  // namespace platform
