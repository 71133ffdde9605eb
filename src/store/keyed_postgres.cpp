// The PostgreSQL store: the data file is a table on the server that TALVEN.INI's DATABASE= names,
// in the schema SCHEMA= names ("talven" unless set), so stations on many hosts share it.
//
// Tables of the schema: one per data file, named after it ("QUERY", "PRINTERS"), with the column
// RECNO (bigint identity: the record position, never reused), one text column per field (the
// field's fixed-width bytes, code page 437 as UTF-8) and a bytea column named after the key with
// the key value (NULL when the key field is entirely blank); an index on the key (unique for a
// unique key, with RECNO for ordered duplicates). TALVEN_FILE names each table's format and
// layout; TALVEN_MARKS holds the marks of held records and exclusive opens, one row per file and
// position.
//
// Marks die with their station: every connection holds a session advisory lock on a random token
// of its own, kept in its marks; a mark whose token lock another connection can take belongs to
// a connection the server has seen end (a station killed, a host or network gone: TCP keepalives
// bound how long that takes). The stale-mark limit stays for a live station that holds too long.
// The marks table is unlogged, and a record's holds and writes are kept one after the other by
// transaction advisory locks on the file and position, so that a hold writes nothing to the
// server's log and costs no wait for its disk.
//
// Versions of the schema (the row SCHEMA of TALVEN_VERSION; a schema without that table is of
// version 1):
//   1  (the 1.0.0 release) the tables above.
//   2  adds TALVEN_VERSION ("NAME", "VALUE"): SCHEMA '2', and per data file a row 'KEYS <table>'
//      with the key rule its keys were last found right under ('' when not known); and on each
//      data table the statement trigger TALVEN_CHANGED, which empties that row whenever a
//      statement of another program (not this program's connections, which say so in the
//      setting talven.writer) changes the table. The 1.0.0 release shares a schema of version 2
//      as its own; its writes go through the trigger like any other program's.
// A schema of version 1 (or a data table without its trigger) is brought to 2 at the share, in
// one transaction; a schema of a newer version is refused (48). The keys are checked record by
// record only when the row of the file is not the key rule (a change by another program), and
// the row is set again in the same transaction that found them right.
//
// Every value goes to the server as a bound parameter; the schema name is quoted as an
// identifier. A lost connection is error 59 for the operation that met it; the next operation
// connects again (a hold of the lost connection is gone: the forms re-read under a new hold).
#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/waits.hpp"
#include "store/keyed_error.hpp"
#include "store/keyed_store.hpp"
#include "store/pg_link.hpp"
#include "store/store_ids.hpp"

namespace platform {
namespace {

using store_ids::kFileClass;
using store_ids::kTokenClass;
constexpr int kFormat = 1;
using store_ids::kSchemaVersion;
using store_ids::kKeyRule;

using store_ids::version_number;

using pg::hash32;
using pg::ident;

int64_t be64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return int64_t(v);
}

struct Result : pg::Result {
  std::string text(int row, int col) const { return raw(row, col); }
  int64_t int8(int row, int col) const { return be64(PQgetvalue(r, row, col)); }
};

// Bound parameters: text values, or binary ones (bytea).
struct Params {
  std::vector<std::string> values;
  std::vector<int> formats;
  std::vector<bool> nulls;
  Params& text(std::string v) {
    values.push_back(std::move(v));
    formats.push_back(0);
    nulls.push_back(false);
    return *this;
  }
  Params& num(int64_t v) { return text(std::to_string(v)); }
  Params& bytes(std::string v) {
    values.push_back(std::move(v));
    formats.push_back(1);
    nulls.push_back(false);
    return *this;
  }
  Params& null() {
    values.emplace_back();
    formats.push_back(0);
    nulls.push_back(true);
    return *this;
  }
};

enum Stmt {
  kSeqFwdExc,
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
  kLockRow,
  kInsert,
  kUpdate,
  kDelete,
  kMarkGet,
  kMarkSet,
  kMarkDropOwnHolds,
  kMarkDropOwnAll,
  kMarkDropExact,
  kTryToken,
  kUnlockToken,
  kRunFwdExc,
  kRunFwdInc,
  kRunBackExc,
  kRunBackInc,
  kStmtCount
};

class PostgresStore final : public KeyedStore {
 public:
  PostgresStore(const KeyedLayout& layout, const std::string& station, const std::string& conninfo,
                const std::string& schema, holds::LockWait* wait)
      : layout_(layout), station_(station), conninfo_(conninfo), schema_(schema), wait_(wait),
        table_(table_name(layout)), key_field_(key_field_index(layout)),
        token_(int32_t(holds::random64() & 0x7FFFFFFF)) {
    q_table_ = ident(schema_) + "." + ident(table_);
    q_meta_ = ident(schema_) + "." + ident(store_ids::kFileTable);
    q_marks_ = ident(schema_) + "." + ident(store_ids::kMarksTable);
    q_version_ = ident(schema_) + "." + ident(store_ids::kVersionTable);
    file_lock_ = pg::file_lock(schema_, table_);
    schema_lock_ = pg::schema_lock(schema_);
  }
  ~PostgresStore() override { detach(); }

  const KeyedLayout& layout() const override { return layout_; }
  int attach() override;
  void detach() override;
  bool attached() const override { return attached_; }
  bool reachable() const override { return conn_ && PQstatus(conn_) == CONNECTION_OK; }
  std::string reason(int code) const override { return code == reason_code_ ? reason_ : std::string(); }
  int create() override;
  int check_keys() override;
  int build() override;
  int begin(Txn kind) override;
  int commit() override;
  void rollback() override;
  bool in_transaction() const override { return in_tx_; }
  int seek(bool forward, const KeyAnchor& from, char* record, FoundRow* row) override;
  int seek_run(bool forward, const KeyAnchor& from, int n, std::string* records,
               std::vector<FoundRow>* rows, bool* at_end) override;
  int get(int64_t pos, char* record) override;
  int get_key(const std::string& key, char* record, FoundRow* row) override;
  int duplicate(const std::string& key, int64_t pos, bool* found) override;
  int lock_row(int64_t pos) override;
  int insert(const char* record, int64_t* pos) override;
  int update(int64_t pos, const char* record) override;
  int erase(int64_t pos) override;
  int read_mark(int64_t pos, holds::Mark* mark, bool* found) override;
  int set_mark(int64_t pos) override;
  int drop_own_marks(bool holds_only) override;
  int drop_mark(int64_t pos, const holds::Mark& mark) override;
  bool owner_dead(const holds::Mark& mark) override;
  int scan(int64_t after, int limit, std::vector<int64_t>* positions, std::string* records) override;
  int count(int64_t* records) override;
  int insert_at(int64_t pos, const char* record) override;
  int insert_many(const std::vector<int64_t>& positions, const std::string& records) override;
  int high_water(int64_t* pos) override;
  int raise_high_water(int64_t pos) override;
  int destroy() override;

 private:
  int connect();
  void disconnect();
  int ensure_connected();
  int wait_result(Result* out, bool limited);
  int exec(const std::string& sql, const Params& p, Result* out, bool limited = true);
  int run(int id, const Params& p, Result* out);
  int prepare_all();
  int identify();
  int migrate();
  void record_params(Params& p, const char* record) const;
  void decode_row(const Result& r, int row, int first_field, char* record) const;
  std::string all_columns() const;

  KeyedLayout layout_;
  std::string station_, conninfo_, schema_;
  holds::LockWait* wait_;
  std::string table_;
  int key_field_;
  int32_t token_;
  std::string q_table_, q_meta_, q_marks_, q_version_;
  int schema_version_ = 0;
  int32_t file_lock_ = 0, schema_lock_ = 0;
  PGconn* conn_ = nullptr;
  // Why the last operation failed, in the server's (or the setting's) words, and its code.
  std::string reason_;
  int reason_code_ = kNoError;
  bool attached_ = false;
  bool in_tx_ = false;
  std::vector<std::string> sql_;
};

// ---- Connection ----

// Connects without blocking past a termination signal; libpq's own defaults first, then what
// DATABASE= says (which may override them).
int PostgresStore::connect() {
  reason_code_ = kNoError;
  reason_.clear();
  if (int rc = pg::check_setting(conninfo_, schema_, &reason_); rc != kNoError) {
    reason_code_ = rc;
    return rc;
  }
  if (int rc = pg::connect(conninfo_, &conn_); rc != kNoError) return rc;
  // The server notices a station gone from the network within about half a minute.
  Result r;
  // (talven.writer: this program's writes, which the tables' trigger lets by.)
  int rc = exec("SET tcp_keepalives_idle = 10; SET tcp_keepalives_interval = 3; "
                "SET tcp_keepalives_count = 3; SET talven.writer = 'on'",
                Params(), &r);
  // The connection's token: one that no other live connection holds.
  for (int attempt = 0; rc == kNoError; ++attempt) {
    rc = exec("SELECT pg_try_advisory_lock($1::int4, $2::int4)",
              Params().num(kTokenClass).num(token_), &r);
    if (rc != kNoError || PQgetvalue(r.r, 0, 0)[0] != 0) break;
    if (attempt == 20) rc = kSharingViolation;
    token_ = int32_t(holds::random64() & 0x7FFFFFFF);
  }
  if (rc != kNoError) {
    disconnect();
    return rc;
  }
  return kNoError;
}

void PostgresStore::disconnect() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  in_tx_ = false;
}

// Before every operation: a broken connection of an attached store is made anew (its holds are
// gone with it, so they are dropped).
int PostgresStore::ensure_connected() {
  reason_code_ = kNoError;
  if (!attached_) return kFileNotOpen;
  if (conn_ && PQstatus(conn_) == CONNECTION_OK) return kNoError;
  disconnect();
  if (int rc = connect(); rc != kNoError) return rc;
  if (int rc = prepare_all(); rc != kNoError) {
    disconnect();
    return rc;
  }
  Result r;
  return run(kMarkDropOwnHolds, Params().text(table_).text(station_), &r);
}

// Waits for the result of the query sent, in slices of at most 0.2 s: a termination signal
// cancels it at once; past the busy limit (unless the present wait is unlimited) a limited
// statement is cancelled too (an outside lock kept too long); a lasting wait shows the notice of
// a hold-read, or the screen as it is.
int PostgresStore::wait_result(Result* out, bool limited) {
  const int64_t limit = limited && !wait_->unlimited ? holds::busy_limit_ms() : -1;
  const int rc = pg::wait_result(conn_, out, limit, [this] {
    if (wait_->notice)
      wait_->notice->show(true);
    else
      before_wait();
  });
  if (PQstatus(conn_) != CONNECTION_OK) in_tx_ = false;
  // The server's reason is worth showing where the code alone does not say what to mend.
  if ((rc == kAccessDenied || rc == kDiskError) && !out->error.empty() && reason_code_ == kNoError) {
    reason_ = out->error;
    reason_code_ = rc;
  }
  return rc;
}

int PostgresStore::exec(const std::string& sql, const Params& p, Result* out, bool limited) {
  if (!conn_) return kNetworkError;
  std::vector<const char*> vals;
  std::vector<int> lens;
  for (size_t i = 0; i < p.values.size(); ++i) {
    vals.push_back(p.nulls[i] ? nullptr : p.values[i].data());
    lens.push_back(int(p.values[i].size()));
  }
  int sent = p.values.empty() && sql.find(';') != std::string::npos
                 ? PQsendQuery(conn_, sql.c_str())
                 : PQsendQueryParams(conn_, sql.c_str(), int(vals.size()), nullptr, vals.data(),
                                     lens.data(), p.formats.data(), 1);
  if (!sent) {
    in_tx_ = false;
    return kNetworkError;
  }
  return wait_result(out, limited);
}

int PostgresStore::run(int id, const Params& p, Result* out) {
  if (!conn_) return kNetworkError;
  std::vector<const char*> vals;
  std::vector<int> lens;
  for (size_t i = 0; i < p.values.size(); ++i) {
    vals.push_back(p.nulls[i] ? nullptr : p.values[i].data());
    lens.push_back(int(p.values[i].size()));
  }
  const std::string name = "t" + std::to_string(id);
  if (!PQsendQueryPrepared(conn_, name.c_str(), int(vals.size()), vals.data(), lens.data(),
                           p.formats.data(), 1)) {
    in_tx_ = false;
    return kNetworkError;
  }
  return wait_result(out, true);
}

std::string PostgresStore::all_columns() const {
  std::string cols = "\"RECNO\"," + ident(layout_.key_name);
  for (const auto& f : layout_.fields) cols += "," + ident(f.name);
  return cols;
}

int PostgresStore::prepare_all() {
  const std::string t = q_table_, k = ident(layout_.key_name), m = q_marks_;
  const std::string all = all_columns();
  const std::string keyonly = "\"RECNO\"," + k;
  std::string insert_cols, insert_vals, update_set;
  for (size_t i = 0; i < layout_.fields.size(); ++i) {
    insert_cols += ident(layout_.fields[i].name) + ",";
    insert_vals += "$" + std::to_string(i + 1) + ",";
    update_set += ident(layout_.fields[i].name) + "=$" + std::to_string(i + 1) + ",";
  }
  const int nk = int(layout_.fields.size()) + 1;
  insert_cols += k;
  insert_vals += "$" + std::to_string(nk) + "::bytea";
  update_set += k + "=$" + std::to_string(nk) + "::bytea";
  auto seq = [&](bool fwd, bool inc, const std::string& cols) {
    const std::string rel1 = fwd ? (inc ? ">=" : ">") : (inc ? "<=" : "<");
    const std::string rel2 = fwd ? ">" : "<";
    const std::string dir = fwd ? "" : " DESC";
    const std::string order = layout_.unique_key ? k + dir : k + dir + ",\"RECNO\"" + dir;
    return "(SELECT " + cols + " FROM " + t + " WHERE " + k + "=$1::bytea AND \"RECNO\"" + rel1 +
           "$2::int8 ORDER BY \"RECNO\"" + dir + " LIMIT 1) UNION ALL (SELECT " + cols + " FROM " +
           t + " WHERE " + k + rel2 + "$1::bytea ORDER BY " + order + " LIMIT 1) LIMIT 1";
  };
  sql_.assign(kStmtCount, std::string());
  sql_[kSeqFwdExc] = seq(true, false, all);
  sql_[kSeqFwdInc] = seq(true, true, all);
  sql_[kSeqBackExc] = seq(false, false, all);
  sql_[kSeqBackInc] = seq(false, true, all);
  sql_[kSeqFwdExcKey] = seq(true, false, keyonly);
  sql_[kSeqFwdIncKey] = seq(true, true, keyonly);
  sql_[kSeqBackExcKey] = seq(false, false, keyonly);
  sql_[kSeqBackIncKey] = seq(false, true, keyonly);
  sql_[kGetPos] = "SELECT " + all + " FROM " + t + " WHERE \"RECNO\"=$1::int8";
  sql_[kGetKey] = "SELECT " + all + " FROM " + t + " WHERE " + k +
                  "=$1::bytea ORDER BY \"RECNO\" LIMIT 1";
  sql_[kDup] = "SELECT 1 FROM " + t + " WHERE " + k + "=$1::bytea AND \"RECNO\"<>$2::int8 LIMIT 1";
  // A record's writes and holds one after the other: a lock of the transaction on the file and
  // the position (it writes nothing to the server's log, so a hold costs no wait for the disk).
  sql_[kLockRow] = "SELECT pg_advisory_xact_lock(($1::int8 << 32) | ($2::int8 & 4294967295))";
  sql_[kInsert] = "INSERT INTO " + t + "(" + insert_cols + ") VALUES(" + insert_vals +
                  ") RETURNING \"RECNO\"";
  sql_[kUpdate] = "UPDATE " + t + " SET " + update_set + " WHERE \"RECNO\"=$" +
                  std::to_string(nk + 1) + "::int8";
  sql_[kDelete] = "DELETE FROM " + t + " WHERE \"RECNO\"=$1::int8";
  sql_[kMarkGet] = "SELECT \"STATION\",\"STAMP\",\"TOKEN\" FROM " + m +
                   " WHERE \"FILE\"=$1 AND \"RECNO\"=$2::int8";
  sql_[kMarkSet] = "INSERT INTO " + m +
                   "(\"FILE\",\"RECNO\",\"STATION\",\"STAMP\",\"TOKEN\") VALUES($1,$2::int8,$3,"
                   "$4::int8,$5::int8) ON CONFLICT (\"FILE\",\"RECNO\") DO UPDATE SET "
                   "\"STATION\"=EXCLUDED.\"STATION\",\"STAMP\"=EXCLUDED.\"STAMP\","
                   "\"TOKEN\"=EXCLUDED.\"TOKEN\"";
  sql_[kMarkDropOwnHolds] = "DELETE FROM " + m + " WHERE \"FILE\"=$1 AND \"STATION\"=$2 AND \"RECNO\"<>0";
  sql_[kMarkDropOwnAll] = "DELETE FROM " + m + " WHERE \"FILE\"=$1 AND \"STATION\"=$2";
  sql_[kMarkDropExact] = "DELETE FROM " + m +
                         " WHERE \"FILE\"=$1 AND \"RECNO\"=$2::int8 AND \"STATION\"=$3 AND "
                         "\"STAMP\"=$4::int8";
  // A run of records: the rest of the run of equal keys, then the keys after, in key order.
  auto run = [&](bool fwd, bool inc) {
    const std::string rel1 = fwd ? (inc ? ">=" : ">") : (inc ? "<=" : "<");
    const std::string rel2 = fwd ? ">" : "<";
    const std::string dir = fwd ? "" : " DESC";
    const std::string order = k + dir + ",\"RECNO\"" + dir;
    return "SELECT * FROM ((SELECT " + all + " FROM " + t + " WHERE " + k + "=$1::bytea AND \"RECNO\"" +
           rel1 + "$2::int8 ORDER BY \"RECNO\"" + dir + " LIMIT $3::int8) UNION ALL (SELECT " + all +
           " FROM " + t + " WHERE " + k + rel2 + "$1::bytea ORDER BY " + order +
           " LIMIT $3::int8)) r ORDER BY " + order + " LIMIT $3::int8";
  };
  sql_[kRunFwdExc] = run(true, false);
  sql_[kRunFwdInc] = run(true, true);
  sql_[kRunBackExc] = run(false, false);
  sql_[kRunBackInc] = run(false, true);
  sql_[kTryToken] = "SELECT pg_try_advisory_lock($1::int4, $2::int4)";
  sql_[kUnlockToken] = "SELECT pg_advisory_unlock($1::int4, $2::int4)";
  for (int i = 0; i < kStmtCount; ++i) {
    const std::string name = "t" + std::to_string(i);
    if (!PQsendPrepare(conn_, name.c_str(), sql_[size_t(i)].c_str(), 0, nullptr)) return kNetworkError;
    Result r;
    if (int rc = wait_result(&r, false); rc != kNoError) return rc;
  }
  return kNoError;
}

// ---- Opening ----

// Whether the schema holds a table of ours for this layout: 0, or the error code;
// schema_version_ is then the schema's version.
int PostgresStore::identify() {
  Result r;
  int rc = exec("SELECT to_regclass($1)::text, to_regclass($2)::text, to_regclass($3)::text",
                Params().text(q_table_).text(q_meta_).text(q_version_), &r);
  if (rc != kNoError) return rc;
  if (r.null(0, 0)) return kFileNotFound;
  if (r.null(0, 1)) return kNotADataFile;
  long long version = 1;
  if (!r.null(0, 2)) {
    rc = exec("SELECT \"VALUE\" FROM " + q_version_ + " WHERE \"NAME\"='SCHEMA'", Params(), &r);
    if (rc != kNoError) return rc;
    version = r.rows() == 0 ? 1 : version_number(r.text(0, 0));
    if (version < 1) return kInvalidRecordDeclaration;
  }
  rc = exec("SELECT \"FORMAT\",\"LAYOUT\" FROM " + q_meta_ + " WHERE \"NAME\"=$1",
            Params().text(table_), &r);
  if (rc != kNoError) return rc;
  if (r.rows() == 0) return kNotADataFile;
  const long long format = version_number(r.text(0, 0));
  if (format < 1) return kInvalidRecordDeclaration;
  if (format > kFormat || version > kSchemaVersion) {
    note_newer_version("SCHEMA " + schema_, std::max(format, version), kSchemaVersion);
    return kNewerVersion;
  }
  schema_version_ = int(version);
  if (r.text(0, 1) != layout_text(layout_)) return kInvalidRecordDeclaration;
  rc = exec("SELECT string_agg(attname::text, ',' ORDER BY attnum) FROM pg_attribute WHERE "
            "attrelid = $1::regclass AND attnum > 0 AND NOT attisdropped",
            Params().text(q_table_), &r);
  if (rc != kNoError) return rc;
  std::string want = "RECNO";
  for (const auto& f : layout_.fields) want += "," + f.name;
  want += "," + layout_.key_name;
  if (r.null(0, 0) || r.text(0, 0) != want) return kDataFileDamaged;
  return kNoError;
}

// What makes a schema of version 2 (within a transaction that holds the schema's creation
// lock): the version table and the trigger's function; and for the data table, its trigger and
// its row, stamped with the key rule when keys_right (a table just made), else ''.
std::string version_sql(const std::string& schema, const std::string& table, const std::string& q_table,
                        bool keys_right) {
  const std::string v = ident(schema) + "." + ident(store_ids::kVersionTable);
  const std::string fn = ident(schema) + "." + ident("TALVEN_CHANGED");
  // (The table's name reaches the row as a literal: a quote in it is doubled.)
  std::string row;
  for (char c : "KEYS " + table) row += c == '\'' ? std::string("''") : std::string(1, c);
  return "CREATE TABLE IF NOT EXISTS " + v + "(\"NAME\" text PRIMARY KEY, \"VALUE\" text NOT NULL);"
         "INSERT INTO " + v + " VALUES('SCHEMA','" + std::to_string(kSchemaVersion) +
         "') ON CONFLICT (\"NAME\") DO NOTHING;"
         "CREATE OR REPLACE FUNCTION " + fn + "() RETURNS trigger LANGUAGE plpgsql AS $talven$ BEGIN "
         "IF current_setting('talven.writer', true) IS DISTINCT FROM 'on' THEN "
         "EXECUTE format('UPDATE %I.%I SET \"VALUE\" = '''' WHERE \"NAME\" = $1', TG_TABLE_SCHEMA, "
         "'TALVEN_VERSION') USING 'KEYS ' || TG_TABLE_NAME; END IF; RETURN NULL; END $talven$;"
         "DROP TRIGGER IF EXISTS \"TALVEN_CHANGED\" ON " + q_table + ";"
         "CREATE TRIGGER \"TALVEN_CHANGED\" AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON " + q_table +
         " FOR EACH STATEMENT EXECUTE FUNCTION " + fn + "();"
         "INSERT INTO " + v + " VALUES('" + row + "','" + (keys_right ? kKeyRule : "") +
         "') ON CONFLICT (\"NAME\") DO UPDATE SET \"VALUE\" = EXCLUDED.\"VALUE\"";
}

// The schema to version 2 for this file, in one transaction (a failure leaves it as it was).
int PostgresStore::migrate() {
  Result r;
  int rc = exec("BEGIN", Params(), &r);
  if (rc == kNoError)
    rc = exec("SELECT pg_advisory_xact_lock($1::int4, $2::int4)",
              Params().num(kFileClass).num(schema_lock_), &r, false);
  if (rc == kNoError) rc = exec(version_sql(schema_, table_, q_table_, false), Params(), &r, false);
  if (rc == kNoError) rc = exec("COMMIT", Params(), &r);
  if (rc != kNoError) {
    Result end;
    exec("ROLLBACK", Params(), &end);
    return rc;
  }
  schema_version_ = kSchemaVersion;
  return kNoError;
}

int PostgresStore::attach() {
  if (attached_) return kFileAlreadyOpen;
  if (int rc = connect(); rc != kNoError) return rc;
  int rc = identify();
  if (rc == kNoError) rc = prepare_all();
  if (rc != kNoError) {
    disconnect();
    return rc;
  }
  attached_ = true;
  return kNoError;
}

void PostgresStore::detach() {
  attached_ = false;
  disconnect();
}

int PostgresStore::create() {
  if (attached_) return kFileAlreadyOpen;
  if (int rc = connect(); rc != kNoError) return rc;
  struct Close {
    PostgresStore* s;
    ~Close() { s->disconnect(); }
  } close{this};
  Result r;
  const std::string k = ident(layout_.key_name);
  // One creator at a time per schema; the whole creation is one transaction, so it is there
  // whole or not at all.
  int rc = exec("BEGIN", Params(), &r);
  if (rc == kNoError)
    rc = exec("SELECT pg_advisory_xact_lock($1::int4, $2::int4)",
              Params().num(kFileClass).num(schema_lock_), &r);
  if (rc == kNoError) rc = exec(pg::kMakeAsOwnerSql, Params().text(schema_), &r);
  if (rc == kNoError) rc = exec(pg::kSchemaThereSql, Params().text(schema_), &r);
  if (rc == kNoError && r.rows() == 0) rc = exec("CREATE SCHEMA " + ident(schema_), Params(), &r);
  if (rc == kNoError)
    rc = exec("CREATE TABLE IF NOT EXISTS " + q_meta_ +
                  "(\"NAME\" text PRIMARY KEY, \"FORMAT\" text NOT NULL, \"LAYOUT\" text NOT NULL)",
              Params(), &r);
  if (rc == kNoError)
    // The marks need no log: they live only as long as their stations' connections, which a
    // server that stops cuts anyway.
    rc = exec("CREATE UNLOGGED TABLE IF NOT EXISTS " + q_marks_ +
                  "(\"FILE\" text NOT NULL, \"RECNO\" bigint NOT NULL, \"STATION\" text NOT NULL, "
                  "\"STAMP\" bigint NOT NULL, \"TOKEN\" bigint NOT NULL, PRIMARY KEY(\"FILE\",\"RECNO\"))",
              Params(), &r);
  // Tables are not made in a schema of a newer version.
  if (rc == kNoError) rc = exec("SELECT to_regclass($1)::text", Params().text(q_version_), &r);
  if (rc == kNoError && !r.null(0, 0)) {
    rc = exec("SELECT \"VALUE\" FROM " + q_version_ + " WHERE \"NAME\"='SCHEMA'", Params(), &r);
    const long long version = rc == kNoError && r.rows() > 0 ? version_number(r.text(0, 0)) : 1;
    if (rc == kNoError && version > kSchemaVersion) {
      note_newer_version("SCHEMA " + schema_, version, kSchemaVersion);
      rc = kNewerVersion;
    }
  }
  if (rc == kNoError) rc = exec("SELECT to_regclass($1)::text", Params().text(q_table_), &r);
  if (rc != kNoError) {
    exec("ROLLBACK", Params(), &r);
    return rc;
  }
  if (!r.null(0, 0)) {
    // Another station made it meanwhile (ours is used as it is), or it is not ours.
    exec("COMMIT", Params(), &r);
    return identify();
  }
  std::string table = "CREATE TABLE " + q_table_ +
                      "(\"RECNO\" bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY";
  for (const auto& f : layout_.fields) table += "," + ident(f.name) + " text NOT NULL";
  table += "," + k + " bytea)";
  rc = exec(table, Params(), &r);
  if (rc == kNoError)
    rc = exec(std::string("CREATE ") + (layout_.unique_key ? "UNIQUE " : "") + "INDEX " +
                  ident(table_ + "_" + layout_.key_name) + " ON " + q_table_ + "(" + k +
                  (layout_.unique_key ? "" : ",\"RECNO\"") + ")",
              Params(), &r);
  if (rc == kNoError)
    rc = exec("INSERT INTO " + q_meta_ + " VALUES($1,$2,$3)",
              Params().text(table_).num(kFormat).text(layout_text(layout_)), &r);
  if (rc == kNoError) rc = exec(version_sql(schema_, table_, q_table_, true), Params(), &r);
  if (rc == kNoError) rc = exec("COMMIT", Params(), &r);
  if (rc != kNoError) exec("ROLLBACK", Params(), &r);
  return rc;
}

// 46 when the indexes are not exactly the primary key and ours, or a key value is not the
// conversion of its field (checked here, record by record, in one read-only transaction).
int PostgresStore::check_keys() {
  if (int rc = ensure_connected(); rc != kNoError) return rc;
  Result r;
  int rc = exec(
      "SELECT c.relname::text, x.indisunique, x.indisprimary, "
      "(x.indexprs IS NULL AND x.indpred IS NULL), "
      "(SELECT string_agg(a.attname::text, ',' ORDER BY k.o) FROM unnest(x.indkey) WITH "
      "ORDINALITY k(n, o) JOIN pg_attribute a ON a.attrelid = x.indrelid AND a.attnum = k.n) "
      "FROM pg_index x JOIN pg_class c ON c.oid = x.indexrelid WHERE x.indrelid = $1::regclass",
      Params().text(q_table_), &r, false);
  if (rc != kNoError) return rc;
  bool ours = false;
  int others = 0;
  const std::string cols = layout_.unique_key ? layout_.key_name : layout_.key_name + ",RECNO";
  for (int i = 0; i < r.rows(); ++i) {
    const bool unique = PQgetvalue(r.r, i, 1)[0] != 0;
    const bool primary = PQgetvalue(r.r, i, 2)[0] != 0;
    const bool plain = PQgetvalue(r.r, i, 3)[0] != 0;
    const std::string name = r.text(i, 0), on = r.null(i, 4) ? "" : r.text(i, 4);
    if (primary && on == "RECNO") continue;
    if (!ours && plain && name == table_ + "_" + layout_.key_name && unique == layout_.unique_key &&
        on == cols)
      ours = true;
    else
      ++others;
  }
  if (!ours || others != 0) return kKeysMustBeRebuilt;
  // Changed only by this program since its keys were last found right: they still are.
  const std::string key_row = "KEYS " + table_;
  bool watched = false;
  if (schema_version_ >= 2) {
    rc = exec("SELECT (SELECT \"VALUE\" FROM " + q_version_ + " WHERE \"NAME\"=$1), EXISTS(SELECT 1 FROM "
              "pg_trigger WHERE tgrelid = $2::regclass AND tgname = 'TALVEN_CHANGED' AND tgenabled <> 'D')",
              Params().text(key_row).text(q_table_), &r, false);
    if (rc != kNoError) return rc;
    watched = PQgetvalue(r.r, 0, 1)[0] != 0;
    if (watched && !r.null(0, 0) && r.text(0, 0) == kKeyRule) return kNoError;
  }
  if (!watched)
    if ((rc = migrate()) != kNoError) return rc;
  // Every key, in one snapshot; the stamp in the same transaction, which fails when another
  // program's change came after the snapshot (its trigger wrote the row meanwhile).
  const auto& f = layout_.fields[size_t(key_field_)];
  rc = exec("BEGIN ISOLATION LEVEL REPEATABLE READ", Params(), &r);
  if (rc == kNoError)
    rc = exec("DECLARE talven_keys BINARY NO SCROLL CURSOR FOR SELECT " + ident(f.name) + "," +
                  ident(layout_.key_name) + " FROM " + q_table_,
              Params(), &r);
  bool bad = false;
  std::string field(size_t(f.width), ' ');
  while (rc == kNoError && !bad) {
    rc = exec("FETCH 5000 FROM talven_keys", Params(), &r, false);
    if (rc != kNoError || r.rows() == 0) break;
    for (int i = 0; i < r.rows() && !bad; ++i) {
      decode_field(reinterpret_cast<const unsigned char*>(PQgetvalue(r.r, i, 0)),
                   PQgetlength(r.r, i, 0), field.data(), f.width);
      const std::string want = key_value(field.data(), f.width);
      bad = r.null(i, 1) ? !want.empty() : r.text(i, 1) != want;
    }
  }
  Result end;
  if (rc == kNoError && !bad &&
      exec("UPDATE " + q_version_ + " SET \"VALUE\"=$1 WHERE \"NAME\"=$2", Params().text(kKeyRule).text(key_row),
           &end) == kNoError) {
    // (Not stamped when that fails: checked again at the next share.)
    exec("COMMIT", Params(), &end);
    return kNoError;
  }
  exec("ROLLBACK", Params(), &end);
  if (rc != kNoError) return rc;
  return bad ? kKeysMustBeRebuilt : kNoError;
}

int PostgresStore::build() {
  if (int rc = ensure_connected(); rc != kNoError) return rc;
  Result r;
  const auto& f = layout_.fields[size_t(key_field_)];
  const std::string k = ident(layout_.key_name);
  int rc = exec("BEGIN", Params(), &r);
  if (rc == kNoError) rc = exec("LOCK TABLE " + q_table_ + " IN EXCLUSIVE MODE", Params(), &r, false);
  // Every index but the primary key goes; the key values are made anew where they differ.
  if (rc == kNoError)
    rc = exec("SELECT c.relname::text FROM pg_index x JOIN pg_class c ON c.oid = x.indexrelid "
              "WHERE x.indrelid = $1::regclass AND NOT x.indisprimary",
              Params().text(q_table_), &r);
  std::vector<std::string> names;
  for (int i = 0; rc == kNoError && i < r.rows(); ++i) names.push_back(r.text(i, 0));
  for (const auto& n : names)
    if (rc == kNoError) rc = exec("DROP INDEX " + ident(schema_) + "." + ident(n), Params(), &r);
  if (rc == kNoError)
    rc = exec("SELECT \"RECNO\"," + ident(f.name) + "," + k + " FROM " + q_table_, Params(), &r, false);
  std::vector<std::pair<int64_t, std::string>> fixes;
  std::string field(size_t(f.width), ' ');
  for (int i = 0; rc == kNoError && i < r.rows(); ++i) {
    decode_field(reinterpret_cast<const unsigned char*>(PQgetvalue(r.r, i, 1)),
                 PQgetlength(r.r, i, 1), field.data(), f.width);
    std::string want = key_value(field.data(), f.width);
    bool same = r.null(i, 2) ? want.empty() : r.text(i, 2) == want;
    if (!same) fixes.emplace_back(r.int8(i, 0), want);
  }
  for (const auto& [recno, key] : fixes) {
    if (rc != kNoError) break;
    Params p;
    if (key.empty())
      p.null();
    else
      p.bytes(key);
    p.num(recno);
    rc = exec("UPDATE " + q_table_ + " SET " + k + "=$1::bytea WHERE \"RECNO\"=$2::int8", p, &r);
  }
  if (rc == kNoError)
    rc = exec(std::string("CREATE ") + (layout_.unique_key ? "UNIQUE " : "") + "INDEX " +
                  ident(table_ + "_" + layout_.key_name) + " ON " + q_table_ + "(" + k +
                  (layout_.unique_key ? "" : ",\"RECNO\"") + ")",
              Params(), &r, false);
  // The keys are this program's now.
  if (rc == kNoError && schema_version_ >= 2)
    rc = exec("UPDATE " + q_version_ + " SET \"VALUE\"=$1 WHERE \"NAME\"=$2",
              Params().text(kKeyRule).text("KEYS " + table_), &r);
  if (rc == kNoError) rc = exec("COMMIT", Params(), &r);
  if (rc != kNoError) {
    Result end;
    exec("ROLLBACK", Params(), &end);
  }
  return rc;
}

// ---- Transactions ----

int PostgresStore::begin(Txn kind) {
  if (int rc = ensure_connected(); rc != kNoError) return rc;
  Result r;
  int rc;
  if (kind == Txn::Read) {
    rc = exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", Params(), &r);
  } else {
    rc = exec("BEGIN", Params(), &r);
    if (rc == kNoError) {
      in_tx_ = true;
      rc = exec(kind == Txn::Exclusive ? "SELECT pg_advisory_xact_lock($1::int4, $2::int4)"
                                       : "SELECT pg_advisory_xact_lock_shared($1::int4, $2::int4)",
                Params().num(kFileClass).num(file_lock_), &r);
    }
  }
  if (rc != kNoError) {
    rollback();
    return rc;
  }
  in_tx_ = true;
  return kNoError;
}

int PostgresStore::commit() {
  if (!in_tx_) return kNoError;
  Result r;
  int rc = exec("COMMIT", Params(), &r);
  in_tx_ = false;
  return rc;
}

void PostgresStore::rollback() {
  if (!in_tx_) return;
  in_tx_ = false;
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) return;
  Result r;
  exec("ROLLBACK", Params(), &r);
}

// ---- Records ----

void PostgresStore::record_params(Params& p, const char* record) const {
  std::string text;
  for (const auto& f : layout_.fields) {
    encode_field(record + f.offset, f.width, text);
    p.text(text);
  }
  std::string k = key_value(record + layout_.key_offset, layout_.key_width);
  if (k.empty())
    p.null();
  else
    p.bytes(k);
}

void PostgresStore::decode_row(const Result& r, int row, int first_field, char* record) const {
  for (size_t i = 0; i < layout_.fields.size(); ++i) {
    const auto& f = layout_.fields[i];
    const int col = first_field + int(i);
    decode_field(reinterpret_cast<const unsigned char*>(PQgetvalue(r.r, row, col)),
                 PQgetlength(r.r, row, col), record + f.offset, f.width);
  }
}

int PostgresStore::seek(bool forward, const KeyAnchor& a, char* record, FoundRow* row) {
  if (int rc = ensure_connected(); rc != kNoError) return rc;
  Result r;
  int id = (record ? kSeqFwdExc : kSeqFwdExcKey) + (forward ? 0 : 2) + (a.inclusive ? 1 : 0);
  if (int rc = run(id, Params().bytes(a.key).num(a.pos), &r); rc != kNoError) return rc;
  if (r.rows() == 0) return kRecordNotAvailable;
  row->pos = r.int8(0, 0);
  row->key = r.null(0, 1) ? std::string() : r.text(0, 1);
  if (record) decode_row(r, 0, 2, record);
  return kNoError;
}

int PostgresStore::seek_run(bool forward, const KeyAnchor& a, int n, std::string* records,
                            std::vector<FoundRow>* rows, bool* at_end) {
  rows->clear();
  records->clear();
  if (int rc = ensure_connected(); rc != kNoError) return rc;
  Result r;
  int id = kRunFwdExc + (forward ? 0 : 2) + (a.inclusive ? 1 : 0);
  if (int rc = run(id, Params().bytes(a.key).num(a.pos).num(n), &r); rc != kNoError) return rc;
  const size_t size = size_t(layout_.record_size);
  records->assign(size * size_t(r.rows()), ' ');
  for (int i = 0; i < r.rows(); ++i) {
    rows->push_back(FoundRow{r.int8(i, 0), r.null(i, 1) ? std::string() : r.text(i, 1)});
    decode_row(r, i, 2, records->data() + size * size_t(i));
  }
  *at_end = r.rows() < n;
  return kNoError;
}

int PostgresStore::get(int64_t pos, char* record) {
  if (int rc = ensure_connected(); rc != kNoError) return rc;
  Result r;
  if (int rc = run(kGetPos, Params().num(pos), &r); rc != kNoError) return rc;
  if (r.rows() == 0) return kRecordNotFound;
  decode_row(r, 0, 2, record);
  return kNoError;
}

int PostgresStore::get_key(const std::string& key, char* record, FoundRow* row) {
  if (int rc = ensure_connected(); rc != kNoError) return rc;
  Result r;
  if (int rc = run(kGetKey, Params().bytes(key), &r); rc != kNoError) return rc;
  if (r.rows() == 0) return kRecordNotFound;
  row->pos = r.int8(0, 0);
  row->key = r.null(0, 1) ? std::string() : r.text(0, 1);
  decode_row(r, 0, 2, record);
  return kNoError;
}

int PostgresStore::duplicate(const std::string& key, int64_t pos, bool* found) {
  if (int rc = ensure_connected(); rc != kNoError) return rc;
  Result r;
  if (int rc = run(kDup, Params().bytes(key).num(pos), &r); rc != kNoError) return rc;
  *found = r.rows() > 0;
  return kNoError;
}

int PostgresStore::lock_row(int64_t pos) {
  Result r;
  return run(kLockRow, Params().num(file_lock_).num(pos), &r);
}

int PostgresStore::insert(const char* record, int64_t* pos) {
  Params p;
  record_params(p, record);
  Result r;
  if (int rc = run(kInsert, p, &r); rc != kNoError) return rc;
  *pos = r.int8(0, 0);
  return kNoError;
}

int PostgresStore::update(int64_t pos, const char* record) {
  Params p;
  record_params(p, record);
  p.num(pos);
  Result r;
  if (int rc = run(kUpdate, p, &r); rc != kNoError) return rc;
  return std::strcmp(PQcmdTuples(r.r), "0") == 0 ? kRecordNotFound : kNoError;
}

int PostgresStore::erase(int64_t pos) {
  Result r;
  if (int rc = run(kDelete, Params().num(pos), &r); rc != kNoError) return rc;
  return std::strcmp(PQcmdTuples(r.r), "0") == 0 ? kRecordNotFound : kNoError;
}

// ---- Marks ----

int PostgresStore::read_mark(int64_t pos, holds::Mark* mark, bool* found) {
  Result r;
  *found = false;
  if (int rc = run(kMarkGet, Params().text(table_).num(pos), &r); rc != kNoError) return rc;
  if (r.rows() == 0) return kNoError;
  mark->station = r.text(0, 0);
  mark->stamp = r.int8(0, 1);
  mark->token = r.int8(0, 2);
  *found = true;
  return kNoError;
}

int PostgresStore::set_mark(int64_t pos) {
  Result r;
  return run(kMarkSet,
             Params().text(table_).num(pos).text(station_).num(holds::new_stamp()).num(token_), &r);
}

int PostgresStore::drop_own_marks(bool holds_only) {
  Result r;
  return run(holds_only ? kMarkDropOwnHolds : kMarkDropOwnAll, Params().text(table_).text(station_),
             &r);
}

int PostgresStore::drop_mark(int64_t pos, const holds::Mark& mark) {
  Result r;
  return run(kMarkDropExact, Params().text(table_).num(pos).text(mark.station).num(mark.stamp), &r);
}

// Dead when its process is known gone on this host, or when its connection's token lock is free
// (taken for a moment and let go again).
bool PostgresStore::owner_dead(const holds::Mark& mark) {
  if (holds::station_dead(mark.station)) return true;
  if (mark.token <= 0 || mark.token > 0x7FFFFFFF || mark.token == token_) return false;
  Result r;
  if (run(kTryToken, Params().num(kTokenClass).num(mark.token), &r) != kNoError || r.rows() == 0)
    return false;
  if (PQgetvalue(r.r, 0, 0)[0] == 0) return false;
  Result u;
  run(kUnlockToken, Params().num(kTokenClass).num(mark.token), &u);
  return true;
}

// ---- Moving ----

int PostgresStore::scan(int64_t after, int limit, std::vector<int64_t>* positions,
                        std::string* records) {
  positions->clear();
  records->clear();
  if (int rc = ensure_connected(); rc != kNoError) return rc;
  Result r;
  int rc = exec("SELECT " + all_columns() + " FROM " + q_table_ +
                    " WHERE \"RECNO\">$1::int8 ORDER BY \"RECNO\" LIMIT $2::int8",
                Params().num(after).num(limit), &r, false);
  if (rc != kNoError) return rc;
  std::string record(size_t(layout_.record_size), ' ');
  for (int i = 0; i < r.rows(); ++i) {
    positions->push_back(r.int8(i, 0));
    std::fill(record.begin(), record.end(), ' ');
    decode_row(r, i, 2, record.data());
    *records += record;
  }
  return kNoError;
}

int PostgresStore::count(int64_t* records) {
  if (int rc = ensure_connected(); rc != kNoError) return rc;
  Result r;
  int rc = exec("SELECT count(*) FROM " + q_table_, Params(), &r, false);
  if (rc == kNoError) *records = r.int8(0, 0);
  return rc;
}

int PostgresStore::insert_at(int64_t pos, const char* record) {
  std::string cols = "\"RECNO\"", vals = "$1::int8";
  for (size_t i = 0; i < layout_.fields.size(); ++i) {
    cols += "," + ident(layout_.fields[i].name);
    vals += ",$" + std::to_string(i + 2);
  }
  cols += "," + ident(layout_.key_name);
  vals += ",$" + std::to_string(layout_.fields.size() + 2) + "::bytea";
  Params p;
  p.num(pos);
  record_params(p, record);
  Result r;
  return exec("INSERT INTO " + q_table_ + "(" + cols + ") VALUES(" + vals + ")", p, &r);
}

// Many rows a statement (a move of a million records is not a million round trips), within the
// server's limit of parameters to a statement.
int PostgresStore::insert_many(const std::vector<int64_t>& positions, const std::string& records) {
  const size_t per_row = layout_.fields.size() + 2;
  const size_t rows_a_statement = std::max<size_t>(1, std::min<size_t>(1000, 60000 / per_row));
  const size_t size = size_t(layout_.record_size);
  std::string cols = "\"RECNO\"";
  for (const auto& f : layout_.fields) cols += "," + ident(f.name);
  cols += "," + ident(layout_.key_name);
  for (size_t from = 0; from < positions.size(); from += rows_a_statement) {
    const size_t to = std::min(positions.size(), from + rows_a_statement);
    std::string sql = "INSERT INTO " + q_table_ + "(" + cols + ") VALUES";
    Params p;
    for (size_t i = from; i < to; ++i) {
      size_t n = p.values.size();
      sql += (i == from ? "($" : ",($") + std::to_string(++n) + "::int8";
      for (size_t f = 0; f < layout_.fields.size(); ++f) sql += ",$" + std::to_string(++n);
      sql += ",$" + std::to_string(++n) + "::bytea)";
      p.num(positions[i]);
      record_params(p, records.data() + i * size);
    }
    Result r;
    if (int rc = exec(sql, p, &r); rc != kNoError) return rc;
  }
  return kNoError;
}

int PostgresStore::high_water(int64_t* pos) {
  if (int rc = ensure_connected(); rc != kNoError) return rc;
  Result r;
  int rc = exec("SELECT greatest(coalesce(pg_sequence_last_value(pg_get_serial_sequence($1, "
                "'RECNO')::regclass), 0), (SELECT coalesce(max(\"RECNO\"), 0) FROM " + q_table_ + "))::int8",
                Params().text(q_table_), &r);
  if (rc == kNoError) *pos = r.int8(0, 0);
  return rc;
}

// The positions' sequence itself is raised: records put at their own positions (a move) leave
// it where it was, so the next add would be given a position taken already.
int PostgresStore::raise_high_water(int64_t pos) {
  int64_t now = 0;
  if (int rc = high_water(&now); rc != kNoError) return rc;
  if (std::max(pos, now) < 1) return kNoError;
  Result r;
  return exec("SELECT setval(pg_get_serial_sequence($1, 'RECNO'), greatest($2::int8, $3::int8))::int8",
              Params().text(q_table_).num(pos).num(now), &r);
}

int PostgresStore::destroy() {
  if (int rc = ensure_connected(); rc != kNoError) return rc;
  Result r;
  int rc = exec("BEGIN", Params(), &r);
  if (rc == kNoError) rc = exec("DROP TABLE " + q_table_, Params(), &r);
  if (rc == kNoError) rc = exec("DELETE FROM " + q_meta_ + " WHERE \"NAME\"=$1", Params().text(table_), &r);
  if (rc == kNoError) rc = exec("DELETE FROM " + q_marks_ + " WHERE \"FILE\"=$1", Params().text(table_), &r);
  if (rc == kNoError && schema_version_ >= 2)
    rc = exec("DELETE FROM " + q_version_ + " WHERE \"NAME\"=$1", Params().text("KEYS " + table_), &r);
  if (rc == kNoError) rc = exec("COMMIT", Params(), &r);
  if (rc != kNoError) exec("ROLLBACK", Params(), &r);
  detach();
  return rc;
}

}  // namespace

std::unique_ptr<KeyedStore> make_postgres_store(const KeyedLayout& layout, const std::string& station,
                                                const std::string& conninfo,
                                                const std::string& schema, holds::LockWait* wait) {
  return std::make_unique<PostgresStore>(layout, station, conninfo, schema, wait);
}

}  // namespace platform
