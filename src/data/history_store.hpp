// The engines behind the HISTORY file: the SQLite file "HISTORY.DAT" in the data directory, or
// its tables on the PostgreSQL server that TALVEN.INI names. platform::chosen_store() picks the engine; the
// engines keep the runs as they are given (code page 437 text, stored as UTF-8; the big files'
// directories and names in their exact text, which is UTF-8 already).
//
// Tables (the same on both engines; on the server in the SCHEMA= schema):
//   HISTORY_RUNS   RUNID (the run's number), QUERYKEY (the query name in capitals), QUERY,
//                  WHEN_UTC, STATION, LINES_PER_PAGE, LINE_COUNT, FILE_COUNT, TOTAL_BYTES,
//                  UNUSUAL_COUNT
//   HISTORY_OWNERS RUNID, SEQ (the owner's place in the run, from 0), OWNER, FILES, BYTES
//   HISTORY_BIG    RUNID, SEQ (the big file's place in the listing, from 0), DIRECTORY, NAME,
//                  SIZE, OWNER
// TALVEN_FILE names the file as the run history, in the format kHistoryFormat, of the version
// kHistoryVersion (a VERSION row; without one, the version is the format's). Versions:
//   1  the 1.0.0 release's (the tables above).
// A history of a newer version than this program's is refused (48) and left as it is; one of an
// older version is brought to this program's in one transaction as it opens (no step yet: 1 is
// the newest).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/history.hpp"
#include "store/store_choice.hpp"

namespace data::history_detail {

inline constexpr int kHistoryFormat = 1;
inline constexpr int kHistoryVersion = 1;
inline constexpr const char* kHistoryFile = "HISTORY.DAT";

// A run with the key of its query, as a move takes them.
struct KeyedRun {
  std::string key;
  HistoryRun run;
};

class HistoryStore {
 public:
  virtual ~HistoryStore() = default;
  // Opens the history, creating it whole when it is missing (0, or the error code); without
  // create, 2 when it is missing.
  virtual int open(bool create = true) = 0;
  // key: the query's key (capitals). See history_add etc. for the contracts.
  virtual int add(const std::string& key, HistoryRun* run, int keep) = 0;
  virtual int runs(const std::string& key, std::vector<HistoryRun>* runs) = 0;
  // The run of that id (35 when none), or with before, the newest run older than id (*found).
  virtual int run(const std::string& key, int64_t id, bool before, HistoryRun* run, bool* found) = 0;

  // Moving the history between stores. count: the runs of all queries.
  virtual int count(int64_t* runs) = 0;
  // A write transaction that keeps other stations from adding runs until end_move.
  virtual int begin_move() = 0;
  // At most limit runs whole, of every query, with numbers above after, in number order.
  virtual int scan(int64_t after, int limit, std::vector<KeyedRun>* runs) = 0;
  // A run whole under its own number (within begin_move).
  virtual int put(const KeyedRun& run) = 0;
  // Numbers given from now on are above high; then commits (or rolls back).
  virtual int end_move(bool commit, int64_t high) = 0;
  // Removes the history altogether (on the server within begin_move, which it ends).
  virtual int destroy() = 0;
  // Why the last call failed, in words worth showing after its code's text ("" when none).
  virtual std::string reason() const { return {}; }
};

std::unique_ptr<HistoryStore> make_sqlite_history(const std::string& path);
std::unique_ptr<HistoryStore> make_postgres_history(const std::string& conninfo,
                                                    const std::string& schema);
// The engine of the chosen store: the tables on the server, or the file kHistoryFile.
std::unique_ptr<HistoryStore> make_history(const platform::StoreChoice& store);

// FORMAT and VERSION as a history's TALVEN_FILE gives them ("" for a VERSION not given), of the
// history named file: 0 when this program reads it, 48 (the refusal noted, naming file) when it
// is of a newer version, 47 when they are not version numbers.
int version_check(const std::string& format, const std::string& version, const std::string& file);

// Printable ASCII only: stored as it is, both as exact text and as code page 437.
inline bool printable_ascii(std::string_view t) {
  bool plain = true;
  for (char c : t) plain &= c >= 0x20 && c < 0x7F;
  return plain;
}
// Text as it is stored: code page 437 as UTF-8, a NUL byte as "?".
std::string stored_text(const std::string& cp437);
// Stored text back into code page 437.
std::string loaded_text(const char* utf8, size_t n);

}  // namespace data::history_detail
