// The SQLite store: the data file is an SQLite database (rollback journal) named by the DOS file
// name, relative to the current directory. It holds a table named after the file (name without
// extension) with the column RECNO (INTEGER PRIMARY KEY AUTOINCREMENT: the record position, never
// reused), one TEXT column per field (the field's fixed-width bytes, code page 437 shown as
// UTF-8) and a BLOB column named after the key with the key value (NULL when the key field is
// entirely blank). The table TALVEN_FILE names the format and the layout; marks of held records
// and of an exclusive open live in the table TALVEN_MARKS of the same database, so every station
// sees them. Marks' owners are judged by their station identity (holds::station_dead()).
//
// Versions (the rows of TALVEN_FILE):
//   1  (the 1.0.0 release) FORMAT '1', LAYOUT.
//   2  adds VERSION '2', KEYRULE (the key rule the keys were last found right under, '' when not
//      known) and CHANGE (the file change counter of the file's header as this program's last
//      write left it). FORMAT stays '1': the 1.0.0 release reads the rows it knows and shares a
//      file of version 2 as its own. A file of version 1 is brought to 2 at its share, in one
//      transaction. A VERSION (or FORMAT) above this program's is refused (48).
//
// Key check (code 46): the index definitions on the table must be exactly the one this program
// builds, and every stored key value must be the conversion of its field. The second check reads
// the whole table (0.3 to 0.6 s per million records), so it is made only when the file may have
// been changed otherwise than by this program: every write transaction of this program moves
// CHANGE on with the counter (only while the two were in step), so a write by any other program
// (the sqlite3 shell, an older release) leaves them apart until the next full check finds every
// key right, or the keys are rebuilt.
//
// Writers take turns in the order they come (sqlite::WriteQueue, the lock file <NAME>.LCK), before
// SQLite's own lock on the file, whose busy limit is then met only when another program keeps the
// file locked.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/system.hpp"
#include "platform/waits.hpp"
#include "store/keyed_error.hpp"
#include "store/keyed_store.hpp"
#include "store/sqlite_link.hpp"
#include "store/store_ids.hpp"

namespace platform {
namespace {

using sqlite::code_of_errno;
using sqlite::remove_new_file;
using sqlite::sync_directory;

using store_ids::kApplicationId;
constexpr int kFormat = 1;   // the FORMAT row, as long as the 1.0.0 release can share the file
constexpr int kVersion = 2;  // the VERSION row (a file without one is of version FORMAT)
using store_ids::kKeyRule;
constexpr const char* kMarks = store_ids::kMarksTable;
constexpr const char* kMeta = store_ids::kFileTable;

std::string quoted(const std::string& id) { return "\"" + id + "\""; }

// SQL: talven_key(text, width) -> the key value (BLOB) of the field text, NULL when blank.
void sql_key(sqlite3_context* ctx, int, sqlite3_value** argv) {
  int width = sqlite3_value_int(argv[1]);
  if (width <= 0 || width > 4096) {
    sqlite3_result_null(ctx);
    return;
  }
  std::string raw(size_t(width), ' ');
  if (sqlite3_value_type(argv[0]) != SQLITE_NULL) {
    const unsigned char* t = sqlite3_value_text(argv[0]);
    decode_field(t, sqlite3_value_bytes(argv[0]), raw.data(), width);
  }
  std::string k = key_value(raw.data(), width);
  if (k.empty())
    sqlite3_result_null(ctx);
  else
    sqlite3_result_blob(ctx, k.data(), int(k.size()), SQLITE_TRANSIENT);
}

std::string column_blob(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  int n = sqlite3_column_bytes(s, col);
  return p ? std::string(static_cast<const char*>(p), size_t(n)) : std::string();
}

enum Stmt {
  kSeqFwdExc,  // 8 look-ups: direction x inclusive x fetch
  kSeqFwdInc,
  kSeqBackExc,
  kSeqBackInc,
  kSeqFwdExcKey,
  kSeqFwdIncKey,
  kSeqBackExcKey,
  kSeqBackIncKey,
  kGetPos,
  kGetKey,
  kDup,
  kInsert,
  kUpdate,
  kDelete,
  kMarkGet,
  kMarkSet,
  kMarkDropOwnHolds,
  kMarkDropOwnAll,
  kMarkDropExact,
  kStamp,
  kBeginWrite,
  kBeginRead,
  kCommit,
  kRollback,
  kStmtCount
};

// Resets a statement when leaving scope, so it holds no read lock.
struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    if (s) sqlite3_reset(s);
  }
};

class SqliteStore final : public KeyedStore {
 public:
  SqliteStore(const KeyedLayout& layout, const std::string& station, holds::LockWait* wait)
      : layout_(layout), station_(station), wait_(wait), table_(table_name(layout)),
        key_field_(key_field_index(layout)) {}
  ~SqliteStore() override { detach(); }

  const KeyedLayout& layout() const override { return layout_; }
  int attach() override;
  void detach() override;
  bool attached() const override { return db_ != nullptr; }
  int create() override;
  int check_keys() override;
  int build() override;
  int begin(Txn kind) override;
  int commit() override;
  void rollback() override;
  bool in_transaction() const override { return db_ && !sqlite3_get_autocommit(db_); }
  int seek(bool forward, const KeyAnchor& from, char* record, FoundRow* row) override;
  int get(int64_t pos, char* record) override;
  int get_key(const std::string& key, char* record, FoundRow* row) override;
  int duplicate(const std::string& key, int64_t pos, bool* found) override;
  int lock_row(int64_t) override { return kNoError; }  // the write transaction locks the file
  int insert(const char* record, int64_t* pos) override;
  int update(int64_t pos, const char* record) override;
  int erase(int64_t pos) override;
  int read_mark(int64_t pos, holds::Mark* mark, bool* found) override;
  int set_mark(int64_t pos) override;
  int drop_own_marks(bool holds_only) override;
  int drop_mark(int64_t pos, const holds::Mark& mark) override;
  bool owner_dead(const holds::Mark& mark) override { return holds::station_dead(mark.station); }
  int scan(int64_t after, int limit, std::vector<int64_t>* positions, std::string* records) override;
  int count(int64_t* records) override;
  int insert_at(int64_t pos, const char* record) override;
  int high_water(int64_t* pos) override;
  int raise_high_water(int64_t pos) override;
  int destroy() override;

 private:
  int code(int rc);
  int connect(const std::string& path, int flags);
  sqlite3_stmt* stmt(int id, int* rc);
  int run(int id, const std::function<void(sqlite3_stmt*)>& bind);
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  int query_int(const std::string& sql, int64_t* out, bool* found);
  int query_text(const std::string& sql, std::string* out, bool* found);
  int identify();
  int key_state();  // check_keys without its settings
  int stamps(std::string* rule, std::string* change);
  int scan_keys();
  void prepare_texts();
  std::string index_sql() const;
  std::string key_sql_expr() const;
  void bind_record(sqlite3_stmt* s, const char* record);
  void decode_row(sqlite3_stmt* s, char* dst) const;
  int build_new_file(std::string* temp);

  KeyedLayout layout_;
  std::string station_;
  holds::LockWait* wait_;
  std::string table_;
  int key_field_;
  sqlite3* db_ = nullptr;
  std::array<std::string, kStmtCount> sql_;
  std::array<sqlite3_stmt*, kStmtCount> st_{};
  sqlite::BusyWait busy_{wait_};
  sqlite::WriteQueue queue_{sqlite::queue_file(layout_.dos_name)};
  int version_ = 0;        // of the file attached
  bool writing_ = false;   // in a write transaction of this store
  uint32_t counter_ = 0;   // the file change counter as the write transaction found it
  int64_t changes_ = 0;    // the connection's count of changed rows as it began
  bool counted_ = false;   // counter_ known (the header could be read)
  bool rollback_journal_ = false;
  bool queued_ = false;    // writes wait in the writers' line: a file attached that is ours
};

// SQLite's result code as this program's error code.
int SqliteStore::code(int rc) {
  const int c = sqlite::code_of(rc, db_ ? sqlite3_system_errno(db_) : 0);
  if (c == kAccessDenied) note_access_fault(layout_.dos_name, EACCES);
  return c;
}

int SqliteStore::connect(const std::string& path, int flags) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    int sys = db_ ? sqlite3_system_errno(db_) : 0;
    const int injected = sqlite::injected_code();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    if (injected >= 0) return injected;
    const int c = (rc & 0xFF) == SQLITE_CANTOPEN ? code_of_errno(sys ? sys : errno, kDiskError) : code(rc);
    if (c == kAccessDenied) note_access_fault(path, EACCES);
    return c;
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_handler(db_, &sqlite::BusyWait::handler, &busy_);
  sqlite3_create_function(db_, "talven_key", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                          sql_key, nullptr, nullptr);
  prepare_texts();
  if (sqlite3_db_readonly(db_, "main") == 1) {
    detach();
    note_access_fault(path, EACCES);
    return kAccessDenied;
  }
  return kNoError;
}

void SqliteStore::detach() {
  writing_ = false;
  queued_ = false;
  queue_.leave();
  for (auto*& s : st_) {
    if (s) sqlite3_finalize(s);
    s = nullptr;
  }
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

sqlite3_stmt* SqliteStore::stmt(int id, int* rc) {
  if (!st_[id]) {
    *rc = sqlite3_prepare_v3(db_, sql_[id].c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st_[id], nullptr);
    if (*rc != SQLITE_OK) {
      st_[id] = nullptr;
      return nullptr;
    }
  } else {
    sqlite3_reset(st_[id]);
    sqlite3_clear_bindings(st_[id]);
  }
  *rc = SQLITE_OK;
  return st_[id];
}

// Runs a statement to completion; SQLite's result code.
int SqliteStore::run(int id, const std::function<void(sqlite3_stmt*)>& bind) {
  int rc;
  sqlite3_stmt* s = stmt(id, &rc);
  if (!s) return rc;
  if (bind) bind(s);
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  sqlite3_reset(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int SqliteStore::query_int(const std::string& sql, int64_t* out, bool* found) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(s);
  *found = rc == SQLITE_ROW;
  if (rc == SQLITE_ROW) *out = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return (rc == SQLITE_ROW || rc == SQLITE_DONE) ? SQLITE_OK : rc;
}

int SqliteStore::query_text(const std::string& sql, std::string* out, bool* found) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(s);
  *found = rc == SQLITE_ROW;
  if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 0);
    out->assign(t ? reinterpret_cast<const char*>(t) : "", size_t(sqlite3_column_bytes(s, 0)));
  }
  sqlite3_finalize(s);
  return (rc == SQLITE_ROW || rc == SQLITE_DONE) ? SQLITE_OK : rc;
}

std::string SqliteStore::index_sql() const {
  return std::string("CREATE ") + (layout_.unique_key ? "UNIQUE " : "") + "INDEX " +
         quoted(table_ + "_" + layout_.key_name) + " ON " + quoted(table_) + "(" +
         quoted(layout_.key_name) + ")";
}

std::string SqliteStore::key_sql_expr() const {
  const auto& f = layout_.fields[size_t(key_field_)];
  return "talven_key(" + quoted(f.name) + "," + std::to_string(f.width) + ")";
}

void SqliteStore::prepare_texts() {
  std::string t = quoted(table_), k = quoted(layout_.key_name);
  std::string fields, insert_cols, insert_vals, update_set;
  for (size_t i = 0; i < layout_.fields.size(); ++i) {
    fields += "," + quoted(layout_.fields[i].name);
    insert_cols += quoted(layout_.fields[i].name) + ",";
    insert_vals += "?" + std::to_string(i + 1) + ",";
    update_set += quoted(layout_.fields[i].name) + "=?" + std::to_string(i + 1) + ",";
  }
  int nk = int(layout_.fields.size()) + 1;  // parameter number of the key value
  insert_cols += k;
  insert_vals += "?" + std::to_string(nk);
  update_set += k + "=?" + std::to_string(nk);
  std::string all = "\"RECNO\"," + k + fields;
  std::string keyonly = "\"RECNO\"," + k;

  auto seq = [&](bool fwd, bool inc, const std::string& cols) {
    // Two index seeks in one statement: the rest of the run of equal keys, then the next key.
    std::string rel1 = fwd ? (inc ? ">=" : ">") : (inc ? "<=" : "<");
    std::string rel2 = fwd ? ">" : "<";
    std::string dir = fwd ? "" : " DESC";
    return "SELECT * FROM (SELECT " + cols + " FROM " + t + " WHERE " + k + "=?1 AND \"RECNO\"" +
           rel1 + "?2 ORDER BY \"RECNO\"" + dir + " LIMIT 1) UNION ALL SELECT * FROM (SELECT " +
           cols + " FROM " + t + " WHERE " + k + rel2 + "?1 ORDER BY " + k + dir + ",\"RECNO\"" +
           dir + " LIMIT 1) LIMIT 1";
  };
  auto& s = sql_;
  s[kSeqFwdExc] = seq(true, false, all);
  s[kSeqFwdInc] = seq(true, true, all);
  s[kSeqBackExc] = seq(false, false, all);
  s[kSeqBackInc] = seq(false, true, all);
  s[kSeqFwdExcKey] = seq(true, false, keyonly);
  s[kSeqFwdIncKey] = seq(true, true, keyonly);
  s[kSeqBackExcKey] = seq(false, false, keyonly);
  s[kSeqBackIncKey] = seq(false, true, keyonly);
  s[kGetPos] = "SELECT " + all + " FROM " + t + " WHERE \"RECNO\"=?1";
  s[kGetKey] = "SELECT " + all + " FROM " + t + " WHERE " + k + "=?1 ORDER BY \"RECNO\" LIMIT 1";
  s[kDup] = "SELECT 1 FROM " + t + " WHERE " + k + "=?1 AND \"RECNO\"<>?2 LIMIT 1";
  s[kInsert] = "INSERT INTO " + t + "(" + insert_cols + ") VALUES(" + insert_vals + ")";
  s[kUpdate] = "UPDATE " + t + " SET " + update_set + " WHERE \"RECNO\"=?" + std::to_string(nk + 1);
  s[kDelete] = "DELETE FROM " + t + " WHERE \"RECNO\"=?1";
  std::string m = quoted(kMarks);
  s[kMarkGet] = "SELECT \"STATION\",\"STAMP\" FROM " + m + " WHERE \"RECNO\"=?1";
  s[kMarkSet] = "INSERT OR REPLACE INTO " + m + "(\"RECNO\",\"STATION\",\"STAMP\") VALUES(?1,?2,?3)";
  s[kMarkDropOwnHolds] = "DELETE FROM " + m + " WHERE \"STATION\"=?1 AND \"RECNO\"<>0";
  s[kMarkDropOwnAll] = "DELETE FROM " + m + " WHERE \"STATION\"=?1";
  s[kMarkDropExact] = "DELETE FROM " + m + " WHERE \"RECNO\"=?1 AND \"STATION\"=?2 AND \"STAMP\"=?3";
  s[kStamp] = "UPDATE " + quoted(kMeta) + " SET \"VALUE\"=?1 WHERE \"NAME\"='CHANGE' AND \"VALUE\"=?2";
  s[kBeginWrite] = "BEGIN IMMEDIATE";
  s[kBeginRead] = "BEGIN";
  s[kCommit] = "COMMIT";
  s[kRollback] = "ROLLBACK";
}

// Whether the open database is one of ours for this layout: 0, or the error code; version_ is
// then the file's version.
int SqliteStore::identify() {
  int64_t app = 0;
  bool found = false;
  int rc = query_int("PRAGMA application_id", &app, &found);
  if (rc != SQLITE_OK) return code(rc);
  if (app != kApplicationId) return kNotADataFile;
  std::string format, version, layout;
  rc = query_text(std::string("SELECT \"VALUE\" FROM ") + quoted(kMeta) + " WHERE \"NAME\"='FORMAT'",
                  &format, &found);
  if (rc != SQLITE_OK || !found) return kDataFileDamaged;
  rc = query_text(std::string("SELECT \"VALUE\" FROM ") + quoted(kMeta) + " WHERE \"NAME\"='VERSION'",
                  &version, &found);
  if (rc != SQLITE_OK) return kDataFileDamaged;
  if (!found) version = format;
  const long long f = store_ids::version_number(format), v = store_ids::version_number(version);
  if (f < 1 || v < 1) return kInvalidRecordDeclaration;
  const long long newest = std::max(f, v);
  if (f > kFormat || newest > kVersion) {
    note_newer_version(layout_.dos_name, newest, kVersion);
    return kNewerVersion;
  }
  version_ = int(v);
  rc = query_text(std::string("SELECT \"VALUE\" FROM ") + quoted(kMeta) + " WHERE \"NAME\"='LAYOUT'",
                  &layout, &found);
  if (rc != SQLITE_OK || !found) return kDataFileDamaged;
  if (layout != layout_text(layout_)) return kInvalidRecordDeclaration;
  // The table's columns must be those of the layout.
  sqlite3_stmt* s = nullptr;
  rc = sqlite3_prepare_v2(db_, ("PRAGMA table_info(" + quoted(table_) + ")").c_str(), -1, &s,
                          nullptr);
  if (rc != SQLITE_OK) return kDataFileDamaged;
  std::vector<std::string> cols;
  while (sqlite3_step(s) == SQLITE_ROW)
    cols.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
  sqlite3_finalize(s);
  std::vector<std::string> want{"RECNO"};
  for (const auto& f : layout_.fields) want.push_back(f.name);
  want.push_back(layout_.key_name);
  if (cols != want) return kDataFileDamaged;
  return kNoError;
}

int SqliteStore::attach() {
  if (db_) return kFileAlreadyOpen;
  const std::string& path = layout_.dos_name;
  struct stat sb;
  auto refused = [&](int e, int otherwise) {
    note_access_fault(path, e);
    return code_of_errno(e, otherwise);
  };
  if (::stat(path.c_str(), &sb) != 0) return refused(errno, kDiskError);
  if (!S_ISREG(sb.st_mode)) return kNotADataFile;
  if (sb.st_size == 0) return kFileNotFound;  // not made yet: create() replaces it
  if (::access(path.c_str(), R_OK | W_OK) != 0) return refused(errno, kAccessDenied);
  // The journal lives beside the file, so the directory must be writable too.
  if (::access(directory_of(path).c_str(), W_OK) != 0) return refused(errno, kAccessDenied);
  if (int rc = connect(path, SQLITE_OPEN_READWRITE); rc != kNoError) return rc;
  if (int id = identify(); id != kNoError) {
    detach();
    return id;
  }
  queued_ = true;
  exec("PRAGMA synchronous=FULL");
  return kNoError;
}

int SqliteStore::check_keys() {
  const int rc = key_state();
  // Only now that the file is known to be ours and its table could be read: the journal mode,
  // which may write (a damaged file is left as it was found).
  if (rc == kNoError || rc == kKeysMustBeRebuilt) exec("PRAGMA journal_mode=DELETE");
  return rc;
}

// KEYRULE and CHANGE as they stand, within a transaction, with the file's counter (counter_,
// counted_, rollback_journal_) read after them.
int SqliteStore::stamps(std::string* rule, std::string* change) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_,
                              (std::string("SELECT \"NAME\",\"VALUE\" FROM ") + quoted(kMeta) +
                               " WHERE \"NAME\" IN ('KEYRULE','CHANGE')")
                                  .c_str(),
                              -1, &s, nullptr);
  if (rc != SQLITE_OK) return code(rc);
  rule->clear();
  change->clear();
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    const char* value = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    (name == "KEYRULE" ? *rule : *change) = value ? value : "";
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return code(rc);
  counted_ = sqlite::file_change_counter(db_, &counter_, &rollback_journal_);
  return kNoError;
}

// 46 when a stored key value is not the conversion of its field (reads every record).
int SqliteStore::scan_keys() {
  int64_t bad = 0;
  bool found = false;
  int rc = query_int("SELECT \"RECNO\" FROM " + quoted(table_) + " NOT INDEXED WHERE " +
                         quoted(layout_.key_name) + " IS NOT " + key_sql_expr() + " LIMIT 1",
                     &bad, &found);
  if (rc != SQLITE_OK) return code(rc);
  return found ? kKeysMustBeRebuilt : kNoError;
}

int SqliteStore::key_state() {
  sqlite3_stmt* s = nullptr;
  std::string q = "SELECT \"name\",\"sql\" FROM \"sqlite_master\" WHERE \"type\"='index' AND "
                  "\"tbl_name\"=?1 AND \"sql\" IS NOT NULL";
  int rc = sqlite3_prepare_v2(db_, q.c_str(), -1, &s, nullptr);
  if (rc != SQLITE_OK) return code(rc);
  sqlite3_bind_text(s, 1, table_.c_str(), -1, SQLITE_TRANSIENT);
  int count = 0;
  bool same = true;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    ++count;
    const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    if (!sql || index_sql() != sql) same = false;
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return code(rc);
  if (count != 1 || !same) return kKeysMustBeRebuilt;
  // Changed only by this program's writes since the keys were last found right: they still are.
  std::string rule, change;
  auto in_step = [&] {
    return counted_ && rollback_journal_ && rule == kKeyRule && change == std::to_string(counter_);
  };
  if (version_ >= 2) {
    if (int c = begin(Txn::Read); c != kNoError) return c;
    rc = stamps(&rule, &change);
    commit();
    if (rc != kNoError) return rc;
    if (in_step()) return kNoError;
  }
  // Otherwise every key is checked, in a write transaction so that no write comes between the
  // check and the stamp that records it (readers go on meanwhile). Nothing is written before
  // the whole table could be read: a damaged file is left as it was found.
  if (int c = begin(Txn::Write); c != kNoError) return c;
  if (version_ >= 2) {
    if ((rc = stamps(&rule, &change)) != kNoError || in_step()) {
      rollback();
      return rc;
    }
  }
  const int keys = scan_keys();
  if (keys != kNoError && keys != kKeysMustBeRebuilt) {
    rollback();
    return keys;
  }
  const bool stamp = keys == kNoError && counted_ && rollback_journal_;
  const std::string now_rule = stamp ? kKeyRule : "", now_change = stamp ? std::to_string(counter_) : "";
  std::string sql;
  if (version_ < 2) {
    // Version 1 to 2, in this one transaction: a failure leaves the file whole in version 1.
    sql = std::string("INSERT OR REPLACE INTO ") + quoted(kMeta) + " VALUES('VERSION','" + std::to_string(kVersion) +
          "'),('KEYRULE','" + now_rule + "'),('CHANGE','" + now_change + "')";
  } else if (stamp) {
    sql = std::string("UPDATE ") + quoted(kMeta) + " SET \"VALUE\"=CASE \"NAME\" WHEN 'KEYRULE' THEN '" +
          now_rule + "' ELSE '" + now_change + "' END WHERE \"NAME\" IN ('KEYRULE','CHANGE')";
  }
  if (sql.empty()) {
    rollback();  // (keys to rebuild, or no counter to keep in step with: checked at the next share)
    return keys;
  }
  if ((rc = exec(sql)) != SQLITE_OK) {
    const int c = code(rc);
    rollback();
    return c;
  }
  if (int c = commit(); c != kNoError) return c;
  version_ = kVersion;
  return keys;
}

int SqliteStore::build() {
  if (int rc = begin(Txn::Write); rc != kNoError) return rc;
  std::vector<std::string> names;
  {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_,
                                "SELECT \"name\" FROM \"sqlite_master\" WHERE \"type\"='index' AND "
                                "\"tbl_name\"=?1 AND \"sql\" IS NOT NULL",
                                -1, &s, nullptr);
    if (rc != SQLITE_OK) {
      rollback();
      return code(rc);
    }
    sqlite3_bind_text(s, 1, table_.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW)
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
  }
  std::string sql;
  for (const auto& n : names) sql += "DROP INDEX " + quoted(n) + ";";
  sql += "UPDATE " + quoted(table_) + " SET " + quoted(layout_.key_name) + "=" + key_sql_expr() +
         " WHERE " + quoted(layout_.key_name) + " IS NOT " + key_sql_expr() + ";";
  sql += index_sql() + ";";
  // The keys are this program's now: stamped as right (CHANGE moves on with the commit).
  if (version_ >= 2 && counted_ && rollback_journal_)
    sql += std::string("UPDATE ") + quoted(kMeta) + " SET \"VALUE\"=CASE \"NAME\" WHEN 'KEYRULE' THEN '" +
           kKeyRule + "' ELSE '" + std::to_string(counter_) + "' END WHERE \"NAME\" IN ('KEYRULE','CHANGE');";
  int rc = exec(sql);
  if (rc != SQLITE_OK) {
    int ext = sqlite3_extended_errcode(db_);
    rollback();
    return code(ext ? ext : rc);
  }
  return commit();
}

// ---- Creation: whole or not at all ----

// Builds the empty file with its keys under a new name beside the DOS name (*temp); on failure
// removes it again.
int SqliteStore::build_new_file(std::string* temp) {
  char tail[32];
  std::snprintf(tail, sizeof tail, ".%016llx.new", static_cast<unsigned long long>(holds::random64()));
  *temp = layout_.dos_name + tail;
  int fd = create_new_file(*temp, O_RDWR);
  if (fd < 0) {
    int e = errno;
    temp->clear();
    return code_of_errno(e, kDiskError);
  }
  ::close(fd);
  auto failed = [&](int rc) {
    detach();
    remove_new_file(temp);
    return rc;
  };
  if (int rc = connect(*temp, SQLITE_OPEN_READWRITE); rc != kNoError) return failed(rc);
  if (int rc = begin(Txn::Write); rc != kNoError) return failed(rc);
  std::string schema = "CREATE TABLE " + quoted(table_) + "(\"RECNO\" INTEGER PRIMARY KEY AUTOINCREMENT";
  for (const auto& f : layout_.fields) schema += "," + quoted(f.name) + " TEXT NOT NULL";
  schema += "," + quoted(layout_.key_name) + " BLOB);";
  schema += index_sql() + ";";
  schema += std::string("CREATE TABLE ") + quoted(kMeta) +
            "(\"NAME\" TEXT PRIMARY KEY,\"VALUE\" TEXT NOT NULL);";
  schema += std::string("INSERT INTO ") + quoted(kMeta) + " VALUES('FORMAT','" +
            std::to_string(kFormat) + "'),('LAYOUT','" + layout_text(layout_) + "'),('VERSION','" +
            std::to_string(kVersion) + "'),('KEYRULE','" + kKeyRule + "'),('CHANGE','" +
            std::to_string(counter_) + "');";
  schema += std::string("CREATE TABLE ") + quoted(kMarks) +
            "(\"RECNO\" INTEGER PRIMARY KEY,\"STATION\" TEXT NOT NULL,\"STAMP\" INTEGER NOT NULL);";
  schema += "PRAGMA application_id=" + std::to_string(kApplicationId) + ";";
  int rc = exec(schema);
  if (rc != SQLITE_OK) {
    int c = code(rc);
    rollback();
    return failed(c);
  }
  if (int c = commit(); c != kNoError) return failed(c);
  detach();
  return kNoError;
}

// The file is built under a name of its own and moved into place in one step, so no station
// ever opens it half made and a failure leaves nothing. A 0-byte file counts as not there.
int SqliteStore::create() {
  if (db_) return kFileAlreadyOpen;
  const std::string& target = layout_.dos_name;
  std::string temp;
  for (int attempt = 0; attempt < 50; ++attempt) {
    struct stat sb;
    const bool present = ::stat(target.c_str(), &sb) == 0;
    if (!present && errno != ENOENT) {
      int e = errno;
      remove_new_file(&temp);
      return code_of_errno(e, kDiskError);
    }
    const bool empty = present && S_ISREG(sb.st_mode) && sb.st_size == 0;
    if (present && !empty) {
      // Another station made it meanwhile (ours is used as it is), or it is not ours.
      remove_new_file(&temp);
      if (!S_ISREG(sb.st_mode)) return kNotADataFile;
      if (int rc = connect(target, SQLITE_OPEN_READWRITE); rc != kNoError) return rc;
      int id = identify();
      detach();
      return id;
    }
    if (temp.empty())
      if (int rc = build_new_file(&temp); rc != kNoError) return rc;
    // Where there is no file, in one step that never writes over one; a 0-byte file under a
    // lock that other creators wait for, and only while it is still that file.
    const int placed = sqlite::place_new_file(temp, target, empty);
    if (placed < 0) {
      remove_new_file(&temp);
      return -placed;
    }
    if (placed == 1) {
      temp.clear();
      return kNoError;
    }
    // Another station placed its file first, or replaced the empty one: look again.
  }
  remove_new_file(&temp);
  return kSharingViolation;
}

// ---- Transactions ----

// A write waits for its turn in the writers' line first, then takes the file; it notes the
// file's change counter, which its commit keeps CHANGE in step with.
int SqliteStore::begin(Txn kind) {
  if (kind == Txn::Read) return code(run(kBeginRead, nullptr));
  if (queued_)
    if (int rc = queue_.enter(wait_); rc != kNoError) return rc;
  if (int rc = code(run(kBeginWrite, nullptr)); rc != kNoError) {
    queue_.leave();
    return rc;
  }
  sqlite::clear_unwritable_journal(db_);
  writing_ = true;
  changes_ = sqlite3_total_changes64(db_);
  counted_ = sqlite::file_change_counter(db_, &counter_, &rollback_journal_);
  return kNoError;
}

int SqliteStore::commit() {
  int rc = SQLITE_OK;
  // The counter goes up by one with this commit: CHANGE with it, where the two were in step.
  // (A transaction that changed nothing writes nothing, and leaves the counter as it was.)
  if (writing_ && counted_ && rollback_journal_ && sqlite3_total_changes64(db_) != changes_)
    rc = run(kStamp, [&](sqlite3_stmt* s) {
      const std::string now = std::to_string(uint32_t(counter_ + 1)), was = std::to_string(counter_);
      sqlite3_bind_text(s, 1, now.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, was.c_str(), -1, SQLITE_TRANSIENT);
    });
  // (A file of version 1 has no CHANGE row: nothing is stamped.)
  if (rc == SQLITE_OK) rc = run(kCommit, nullptr);
  if (rc != SQLITE_OK) {
    int c = code(rc);
    rollback();
    return c;
  }
  writing_ = false;
  queue_.leave();
  return kNoError;
}

void SqliteStore::rollback() {
  if (in_transaction()) run(kRollback, nullptr);
  writing_ = false;
  queue_.leave();
}

// ---- Records ----

void SqliteStore::bind_record(sqlite3_stmt* s, const char* record) {
  std::string text;
  for (size_t i = 0; i < layout_.fields.size(); ++i) {
    const auto& f = layout_.fields[i];
    encode_field(record + f.offset, f.width, text);
    sqlite3_bind_text(s, int(i + 1), text.data(), int(text.size()), SQLITE_TRANSIENT);
  }
  std::string k = key_value(record + layout_.key_offset, layout_.key_width);
  int nk = int(layout_.fields.size()) + 1;
  if (k.empty())
    sqlite3_bind_null(s, nk);
  else
    sqlite3_bind_blob(s, nk, k.data(), int(k.size()), SQLITE_TRANSIENT);
}

// Decodes the current row (RECNO, key, fields...) into dst.
void SqliteStore::decode_row(sqlite3_stmt* s, char* dst) const {
  for (size_t i = 0; i < layout_.fields.size(); ++i) {
    const auto& f = layout_.fields[i];
    int col = int(i + 2);
    const unsigned char* t = sqlite3_column_text(s, col);
    decode_field(t ? t : reinterpret_cast<const unsigned char*>(""), sqlite3_column_bytes(s, col),
                 dst + f.offset, f.width);
  }
}

int SqliteStore::seek(bool forward, const KeyAnchor& a, char* record, FoundRow* row) {
  int base = record ? kSeqFwdExc : kSeqFwdExcKey;
  int rc;
  sqlite3_stmt* s = stmt(base + (forward ? 0 : 2) + (a.inclusive ? 1 : 0), &rc);
  if (!s) return code(rc);
  Reset r{s};
  sqlite3_bind_blob(s, 1, a.key.data(), int(a.key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 2, a.pos);
  rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return kRecordNotAvailable;
  if (rc != SQLITE_ROW) return code(rc);
  if (record) decode_row(s, record);
  row->pos = sqlite3_column_int64(s, 0);
  row->key = column_blob(s, 1);
  return kNoError;
}

int SqliteStore::get(int64_t pos, char* record) {
  int rc;
  sqlite3_stmt* s = stmt(kGetPos, &rc);
  if (!s) return code(rc);
  Reset r{s};
  sqlite3_bind_int64(s, 1, pos);
  rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return kRecordNotFound;
  if (rc != SQLITE_ROW) return code(rc);
  decode_row(s, record);
  return kNoError;
}

int SqliteStore::get_key(const std::string& key, char* record, FoundRow* row) {
  int rc;
  sqlite3_stmt* s = stmt(kGetKey, &rc);
  if (!s) return code(rc);
  Reset r{s};
  sqlite3_bind_blob(s, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return kRecordNotFound;
  if (rc != SQLITE_ROW) return code(rc);
  decode_row(s, record);
  row->pos = sqlite3_column_int64(s, 0);
  row->key = column_blob(s, 1);
  return kNoError;
}

int SqliteStore::duplicate(const std::string& key, int64_t pos, bool* found) {
  int rc;
  sqlite3_stmt* s = stmt(kDup, &rc);
  if (!s) return code(rc);
  Reset r{s};
  sqlite3_bind_blob(s, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 2, pos);
  rc = sqlite3_step(s);
  *found = rc == SQLITE_ROW;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return code(rc);
  return kNoError;
}

int SqliteStore::insert(const char* record, int64_t* pos) {
  int rc = run(kInsert, [&](sqlite3_stmt* s) { bind_record(s, record); });
  if (rc != SQLITE_OK) return code(rc);
  *pos = sqlite3_last_insert_rowid(db_);
  return kNoError;
}

int SqliteStore::update(int64_t pos, const char* record) {
  int rc = run(kUpdate, [&](sqlite3_stmt* s) {
    bind_record(s, record);
    sqlite3_bind_int64(s, int(layout_.fields.size()) + 2, pos);
  });
  if (rc != SQLITE_OK) return code(rc);
  return sqlite3_changes(db_) == 0 ? kRecordNotFound : kNoError;
}

int SqliteStore::erase(int64_t pos) {
  int rc = run(kDelete, [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, pos); });
  if (rc != SQLITE_OK) return code(rc);
  return sqlite3_changes(db_) == 0 ? kRecordNotFound : kNoError;
}

// ---- Marks ----

int SqliteStore::read_mark(int64_t pos, holds::Mark* mark, bool* found) {
  int rc;
  sqlite3_stmt* s = stmt(kMarkGet, &rc);
  *found = false;
  if (!s) return code(rc);
  Reset r{s};
  sqlite3_bind_int64(s, 1, pos);
  rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    mark->station.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                         size_t(sqlite3_column_bytes(s, 0)));
    mark->stamp = sqlite3_column_int64(s, 1);
    mark->token = 0;
    *found = true;
    return kNoError;
  }
  return rc == SQLITE_DONE ? kNoError : code(rc);
}

int SqliteStore::set_mark(int64_t pos) {
  return code(run(kMarkSet, [&](sqlite3_stmt* s) {
    sqlite3_bind_int64(s, 1, pos);
    sqlite3_bind_text(s, 2, station_.c_str(), int(station_.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, holds::new_stamp());
  }));
}

int SqliteStore::drop_own_marks(bool holds_only) {
  return code(run(holds_only ? kMarkDropOwnHolds : kMarkDropOwnAll, [&](sqlite3_stmt* s) {
    sqlite3_bind_text(s, 1, station_.c_str(), int(station_.size()), SQLITE_TRANSIENT);
  }));
}

int SqliteStore::drop_mark(int64_t pos, const holds::Mark& mark) {
  return code(run(kMarkDropExact, [&](sqlite3_stmt* s) {
    sqlite3_bind_int64(s, 1, pos);
    sqlite3_bind_text(s, 2, mark.station.c_str(), int(mark.station.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, mark.stamp);
  }));
}

// ---- Moving ----

int SqliteStore::scan(int64_t after, int limit, std::vector<int64_t>* positions,
                      std::string* records) {
  positions->clear();
  records->clear();
  sqlite3_stmt* s = nullptr;
  std::string sql = "SELECT \"RECNO\"," + quoted(layout_.key_name);
  for (const auto& f : layout_.fields) sql += "," + quoted(f.name);
  sql += " FROM " + quoted(table_) + " WHERE \"RECNO\">?1 ORDER BY \"RECNO\" LIMIT ?2";
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
  if (rc != SQLITE_OK) return code(rc);
  sqlite3_bind_int64(s, 1, after);
  sqlite3_bind_int(s, 2, limit);
  std::string record(size_t(layout_.record_size), ' ');
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    positions->push_back(sqlite3_column_int64(s, 0));
    std::fill(record.begin(), record.end(), ' ');
    decode_row(s, record.data());
    *records += record;
  }
  sqlite3_finalize(s);
  return rc == SQLITE_DONE ? kNoError : code(rc);
}

int SqliteStore::count(int64_t* records) {
  bool found = false;
  return code(query_int("SELECT count(*) FROM " + quoted(table_), records, &found));
}

int SqliteStore::insert_at(int64_t pos, const char* record) {
  sqlite3_stmt* s = nullptr;
  std::string cols = "\"RECNO\"", vals = "?1";
  for (size_t i = 0; i < layout_.fields.size(); ++i) {
    cols += "," + quoted(layout_.fields[i].name);
    vals += ",?" + std::to_string(i + 2);
  }
  cols += "," + quoted(layout_.key_name);
  vals += ",?" + std::to_string(layout_.fields.size() + 2);
  int rc = sqlite3_prepare_v2(
      db_, ("INSERT INTO " + quoted(table_) + "(" + cols + ") VALUES(" + vals + ")").c_str(), -1, &s,
      nullptr);
  if (rc != SQLITE_OK) return code(rc);
  sqlite3_bind_int64(s, 1, pos);
  std::string text;
  for (size_t i = 0; i < layout_.fields.size(); ++i) {
    const auto& f = layout_.fields[i];
    encode_field(record + f.offset, f.width, text);
    sqlite3_bind_text(s, int(i + 2), text.data(), int(text.size()), SQLITE_TRANSIENT);
  }
  std::string k = key_value(record + layout_.key_offset, layout_.key_width);
  const int nk = int(layout_.fields.size()) + 2;
  if (k.empty())
    sqlite3_bind_null(s, nk);
  else
    sqlite3_bind_blob(s, nk, k.data(), int(k.size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(s);
  sqlite3_finalize(s);
  return rc == SQLITE_DONE ? kNoError : code(sqlite3_extended_errcode(db_));
}

int SqliteStore::high_water(int64_t* pos) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, "SELECT max(\"seq\") FROM \"sqlite_sequence\" WHERE \"name\"=?1", -1, &s,
                              nullptr);
  if (rc != SQLITE_OK) return code(rc);
  sqlite3_bind_text(s, 1, table_.c_str(), -1, SQLITE_TRANSIENT);
  *pos = 0;
  if (sqlite3_step(s) == SQLITE_ROW) *pos = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  int64_t highest = 0;
  bool found = false;
  rc = query_int("SELECT coalesce(max(\"RECNO\"),0) FROM " + quoted(table_), &highest, &found);
  if (highest > *pos) *pos = highest;
  return code(rc);
}

int SqliteStore::raise_high_water(int64_t pos) {
  int64_t now = 0;
  if (int rc = high_water(&now); rc != kNoError) return rc;
  if (pos <= now) return kNoError;
  // AUTOINCREMENT keeps the highest position given in sqlite_sequence: the table's row there is
  // set to the position, or made when no insert has made it yet.
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, "UPDATE \"sqlite_sequence\" SET \"seq\"=?1 WHERE \"name\"=?2", -1, &s,
                              nullptr);
  if (rc != SQLITE_OK) return code(rc);
  sqlite3_bind_int64(s, 1, pos);
  sqlite3_bind_text(s, 2, table_.c_str(), -1, SQLITE_TRANSIENT);
  rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return code(rc);
  if (sqlite3_changes(db_) > 0) return kNoError;
  rc = sqlite3_prepare_v2(db_, "INSERT INTO \"sqlite_sequence\"(\"name\",\"seq\") VALUES(?1,?2)", -1, &s,
                          nullptr);
  if (rc != SQLITE_OK) return code(rc);
  sqlite3_bind_text(s, 1, table_.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 2, pos);
  rc = sqlite3_step(s);
  sqlite3_finalize(s);
  return rc == SQLITE_DONE ? kNoError : code(rc);
}

int SqliteStore::destroy() {
  detach();
  if (::unlink(layout_.dos_name.c_str()) != 0) return code_of_errno(errno, kDiskError);
  ::unlink((layout_.dos_name + "-journal").c_str());
  sync_directory(layout_.dos_name);
  return kNoError;
}

}  // namespace

std::unique_ptr<KeyedStore> make_sqlite_store(const KeyedLayout& layout, const std::string& station,
                                              holds::LockWait* wait) {
  return std::make_unique<SqliteStore>(layout, station, wait);
}

}  // namespace platform
