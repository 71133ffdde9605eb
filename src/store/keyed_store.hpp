// The store behind a keyed data file: one interface, one engine per kind of store (the SQLite
// file in the data directory, a table on a PostgreSQL server). KeyedFile keeps the record
// buffer, the error state, the sequential position and the hold protocol; a store only keeps
// records, keys and marks and runs transactions. Every operation returns an error code
// (platform::FileError), 0 on success.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/keyed_holds.hpp"
#include "store/keyed_layout.hpp"
#include "store/store_choice.hpp"

namespace platform {

// A place in key order: a key value (raw bytes; empty before all keys; longer than a key after
// all) and a record position among records of that key; inclusive or not of that very place.
struct KeyAnchor {
  std::string key;
  int64_t pos = 0;
  bool inclusive = false;
};

// A record found: its position and its stored key value (empty when not in the key).
struct FoundRow {
  int64_t pos = 0;
  std::string key;
};

enum class Txn { Read, Write, Exclusive };

class KeyedStore {
 public:
  virtual ~KeyedStore() = default;
  virtual const KeyedLayout& layout() const = 0;

  // Opens the file's store and checks that it is ours for the layout (2 missing, 5, 36, 47, 48
  // of a newer version, 57, 59 ...); afterwards attached() until detach(). Writes nothing.
  virtual int attach() = 0;
  virtual void detach() = 0;
  virtual bool attached() const = 0;
  // Whether the store can be reached without connecting again (a server's connection may be
  // lost while the file stays attached).
  virtual bool reachable() const { return attached(); }
  // Why the last operation failed with code, in words worth showing after the code's text (the
  // server's reason, a setting that cannot be used); "" when there are none.
  virtual std::string reason(int code) const {
    (void)code;
    return {};
  }
  // Creates the file's store whole or not at all, and leaves it detached; a store of ours that
  // is there already is kept as it is.
  virtual int create() = 0;
  // 46 when the keys are not exactly ours or a key value is not the conversion of its field.
  // Reads the records only when the file may have been changed by another program since its keys
  // were last found right; a file of an older version is brought to this program's version in
  // the same transaction (after the whole table could be read: a damaged file is not written).
  virtual int check_keys() = 0;
  // Rebuilds the key from the records (40 when a unique key is duplicated).
  virtual int build() = 0;

  // Transactions. A write transaction of one station excludes the others' writes for its short
  // time; Exclusive also excludes their writes for the time of the exclusive mark being set.
  virtual int begin(Txn kind) = 0;
  virtual int commit() = 0;
  virtual void rollback() = 0;
  virtual bool in_transaction() const = 0;

  // Reads. record (record_size bytes) receives the fields when not null.
  virtual int seek(bool forward, const KeyAnchor& from, char* record, FoundRow* row) = 0;  // 33
  // Up to n records on from the anchor in the direction, in key order, in one look-up where the
  // store can (records: record_size bytes each); *at_end when no record follows them. A store
  // whose look-ups are cheap gives one record at a time.
  virtual int seek_run(bool forward, const KeyAnchor& from, int n, std::string* records,
                       std::vector<FoundRow>* rows, bool* at_end) {
    (void)n;
    rows->assign(1, FoundRow{});
    records->assign(size_t(layout().record_size), ' ');
    int rc = seek(forward, from, records->data(), &rows->front());
    *at_end = rc == 33;
    if (rc == 33) {
      rows->clear();
      records->clear();
      return 0;
    }
    return rc;
  }
  virtual int get(int64_t pos, char* record) = 0;                                         // 35
  virtual int get_key(const std::string& key, char* record, FoundRow* row) = 0;           // 35
  virtual int duplicate(const std::string& key, int64_t pos, bool* found) = 0;
  // Within a write transaction: keeps the record from being changed by others until commit.
  virtual int lock_row(int64_t pos) = 0;

  // Writes (within a write transaction).
  virtual int insert(const char* record, int64_t* pos) = 0;  // 40
  virtual int update(int64_t pos, const char* record) = 0;   // 35 gone, 40
  virtual int erase(int64_t pos) = 0;                        // 35 gone

  // Marks (within a write transaction): position 0 is the file's exclusive open.
  virtual int read_mark(int64_t pos, holds::Mark* mark, bool* found) = 0;
  virtual int set_mark(int64_t pos) = 0;
  virtual int drop_own_marks(bool holds_only) = 0;
  virtual int drop_mark(int64_t pos, const holds::Mark& mark) = 0;
  // Whether the station of a mark is known to have ended (its process, or its connection).
  virtual bool owner_dead(const holds::Mark& mark) = 0;

  // Moving a file between stores (attached, within a transaction for the writes):
  // the records after a position in position order, at most limit of them (record_size bytes
  // each, after their positions);
  virtual int scan(int64_t after, int limit, std::vector<int64_t>* positions,
                   std::string* records) = 0;
  virtual int count(int64_t* records) = 0;
  // a record added at a given position;
  virtual int insert_at(int64_t pos, const char* record) = 0;
  // records added at their positions (record_size bytes each, in the order of positions), in as
  // few steps as the store can;
  virtual int insert_many(const std::vector<int64_t>& positions, const std::string& records) {
    for (size_t i = 0; i < positions.size(); ++i)
      if (int rc = insert_at(positions[i], records.data() + i * size_t(layout().record_size)); rc != 0)
        return rc;
    return 0;
  }
  // the highest position ever given (positions are never given twice), and raising it;
  virtual int high_water(int64_t* pos) = 0;
  virtual int raise_high_water(int64_t pos) = 0;
  // and the store removed altogether (detached afterwards).
  virtual int destroy() = 0;
};

// The engine of the chosen store for a layout: the server's table, or the SQLite file named by
// the DOS name.
std::unique_ptr<KeyedStore> make_store(const StoreChoice& store, const KeyedLayout& layout,
                                       const std::string& station, holds::LockWait* wait);

std::unique_ptr<KeyedStore> make_sqlite_store(const KeyedLayout& layout,
                                              const std::string& station, holds::LockWait* wait);
std::unique_ptr<KeyedStore> make_postgres_store(const KeyedLayout& layout,
                                                const std::string& station,
                                                const std::string& conninfo,
                                                const std::string& schema,
                                                holds::LockWait* wait);

}  // namespace platform
