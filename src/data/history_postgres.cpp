// The run history on the PostgreSQL server that TALVEN.INI's DATABASE= names: the tables
// HISTORY_RUNS, HISTORY_OWNERS and HISTORY_BIG in the SCHEMA= schema, beside QUERY and PRINTERS.
// Tables of their own with a lock of their own, so that adding a run never waits for a station
// that edits a query or a printer, nor makes one wait. Runs of all stations are added one after
// the other (a transaction lock on the schema's history), so their numbers increase in the order
// they were kept. Every value goes to the server as a bound parameter; the schema name is quoted
// as an identifier. Each call connects, does its work in one transaction and disconnects.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "data/history_store.hpp"
#include "platform/waits.hpp"
#include "store/keyed_error.hpp"
#include "store/keyed_holds.hpp"
#include "store/pg_link.hpp"
#include "store/store_ids.hpp"

namespace data::history_detail {
namespace {

using namespace platform;

using store_ids::kFileClass;     // the schema's creation, as the other files
using store_ids::kHistoryClass;  // the adding of runs
using pg::ident;

// Reads cells of a result that exec asked for in text form, so even numbers arrive as digits. The
// three readers differ in conversion: text turns the stored form back into the program's own,
// exact hands the bytes over unchanged, and num parses decimal.
struct Result : pg::Result {
  std::string text(int row, int col) const { return loaded_text(PQgetvalue(r, row, col), size_t(PQgetlength(r, row, col))); }
  // An exact name, as stored.
  std::string exact(int row, int col) const { return std::string(PQgetvalue(r, row, col), size_t(PQgetlength(r, row, col))); }
  // libpq gives an empty string for a null cell, which reads here as 0. Use null() where that
  // difference matters.
  int64_t num(int row, int col) const { return std::strtoll(PQgetvalue(r, row, col), nullptr, 10); }
};

// Bound parameters, all sent as text.
struct Params {
  // The first value added is $1, the next $2, and so on, so the order of the chained calls must
  // match the statement. exec passes pointers into these strings, which therefore have to live
  // until the statement is sent.
  std::vector<std::string> values;
  // Converts to the stored form. Keys must take this path for the search as well as for the
  // insert, or they would not compare equal.
  Params& text(const std::string& cp437) {
    values.push_back(stored_text(cp437));
    return *this;
  }
  Params& num(int64_t v) {
    values.push_back(std::to_string(v));
    return *this;
  }
  // Sends the value unconverted. It carries the schema name and the quoted table names.
  Params& utf8(const std::string& v) {
    values.push_back(v);
    return *this;
  }
};

// Holds one connection, which open makes and the other calls share; without it exec answers
// kNetworkError. add and run bracket their own transaction, while scan and put open none and rely
// on begin_move and end_move around them.
class PostgresHistory final : public HistoryStore {
 public:
  PostgresHistory(std::string conninfo, std::string schema)
      : conninfo_(std::move(conninfo)), schema_(std::move(schema)) {
    // Schema and table are quoted separately and joined by a dot. The same strings are pasted into
    // statements and bound as the argument of to_regclass, which parses the quotes as SQL does.
    q_runs_ = ident(schema_) + "." + ident("HISTORY_RUNS");
    q_owners_ = ident(schema_) + "." + ident("HISTORY_OWNERS");
    q_big_ = ident(schema_) + "." + ident("HISTORY_BIG");
    q_meta_ = ident(schema_) + "." + ident(store_ids::kFileTable);
  }
  // A transaction still open at this point is rolled back by the server when the connection
  // closes.
  ~PostgresHistory() override { disconnect(); }

  int open(bool create) override;
  int add(const std::string& key, HistoryRun* run, int keep) override;
  int runs(const std::string& key, std::vector<HistoryRun>* runs) override;
  int run(const std::string& key, int64_t id, bool before, HistoryRun* run, bool* found) override;
  int count(int64_t* runs) override;
  int begin_move() override;
  int scan(int64_t after, int limit, std::vector<KeyedRun>* runs) override;
  int put(const KeyedRun& run) override;
  int end_move(bool commit, int64_t high) override;
  int destroy() override;
  std::string reason() const override { return reason_; }

 private:
  // Works inside the caller's transaction and does not roll back on failure; that is left to the
  // caller.
  int insert_rows(int64_t id, const HistoryRun& r);
  int load_rows(HistoryRun* r);
  // Also true for a transaction that an error has aborted, so end_move still gets to send its
  // ROLLBACK.
  bool in_transaction() const { return conn_ && PQtransactionStatus(conn_) != PQTRANS_IDLE; }
  int connect();
  // The pointer is cleared so that a later open connects anew and the destructor does not finish
  // the same connection twice.
  void disconnect() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
  }
  int wait_result(Result* out);
  // rc, with the server's words of a failure kept as wait_result keeps them.
  int noted(int rc, const Result& r) {
    // Only the first message is kept: a later failure, such as that of a ROLLBACK, would otherwise
    // hide the cause.
    if ((rc == kAccessDenied || rc == kDiskError) && reason_.empty()) reason_ = r.error;
    return rc;
  }
  int exec(const std::string& sql, const Params& p, Result* out);
  int exec(const std::string& sql) {
    Result r;
    return exec(sql, Params(), &r);
  }
  // Ends an open transaction and returns rc unchanged, whatever becomes of the ROLLBACK. With
  // kNoError it serves as a plain way to end a transaction without keeping anything.
  int fail(int rc) {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      Result r;
      exec("ROLLBACK", Params(), &r);
    }
    return rc;
  }
  int create();

  std::string conninfo_, schema_;
  std::string q_runs_, q_owners_, q_big_, q_meta_;
  PGconn* conn_ = nullptr;
  std::string reason_;  // why the last call failed, in the server's (or the setting's) words
};

// Connects without blocking past a termination signal.
int PostgresHistory::connect() {
  // The reason is cleared here, once per connection; afterwards it is filled only while it is
  // empty.
  reason_.clear();
  if (int rc = pg::check_setting(conninfo_, schema_, &reason_); rc != kNoError) return rc;
  return pg::connect(conninfo_, &conn_);
}

// Waits for the result: a termination signal, or the busy limit passed, cancels the statement;
// a lasting wait brings the screen up to date first.
int PostgresHistory::wait_result(Result* out) {
  const int rc = pg::wait_result(conn_, out, holds::busy_limit_ms(), [] { before_wait(); });
  if ((rc == kAccessDenied || rc == kDiskError) && reason_.empty()) reason_ = out->error;
  return rc;
}

// Parameter types are left to the server to infer, which is why many statements cast, as in
// $2::int8. The extended protocol takes one statement per call, so BEGIN, the work and COMMIT are
// sent separately. The final 0 asks for text results.
int PostgresHistory::exec(const std::string& sql, const Params& p, Result* out) {
  if (!conn_) return kNetworkError;
  std::vector<const char*> vals;
  for (const std::string& v : p.values) vals.push_back(v.c_str());
  if (!PQsendQueryParams(conn_, sql.c_str(), int(vals.size()), nullptr, vals.data(), nullptr, nullptr, 0))
    return kNetworkError;
  return wait_result(out);
}

// The tables, made whole or not at all in one transaction, one maker at a time per schema.
int PostgresHistory::create() {
  // Each step runs only while rc is still kNoError, so the first failure falls through to fail,
  // which undoes the schema and tables together.
  int rc = exec("BEGIN");
  Result r;
  // The lock comes before any look at the schema and lasts until the transaction ends. A second
  // maker waits here, and then finds the finished tables at the check below.
  if (rc == kNoError)
    rc = exec("SELECT pg_advisory_xact_lock($1::int4, $2::int4)",
              Params().num(kFileClass).num(pg::schema_lock(schema_)), &r);
  if (rc == kNoError) rc = exec(pg::kMakeAsOwnerSql, Params().utf8(schema_), &r);
  if (rc == kNoError) rc = exec(pg::kSchemaThereSql, Params().utf8(schema_), &r);
  if (rc == kNoError && r.rows() == 0) rc = exec("CREATE SCHEMA " + ident(schema_));
  // This table is shared with the other stores of the schema, so it may well exist already; the
  // history's own three tables are created without that allowance.
  if (rc == kNoError)
    rc = exec("CREATE TABLE IF NOT EXISTS " + q_meta_ +
              "(\"NAME\" text PRIMARY KEY, \"FORMAT\" text NOT NULL, \"LAYOUT\" text NOT NULL)");
  // to_regclass answers null for a missing table instead of raising an error, which would abort
  // the transaction.
  if (rc == kNoError) rc = exec("SELECT to_regclass($1)::text", Params().utf8(q_runs_), &r);
  if (rc != kNoError) return fail(rc);
  if (!r.null(0, 0)) return exec("COMMIT");  // another station made them meanwhile
  // The definitions pair by position with names below. BY DEFAULT lets add leave RUNID to the
  // server while put supplies its own number; SEQ keeps the order of a run's owners and big files.
  const char* tables[] = {
      "(\"RUNID\" bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, \"QUERYKEY\" text NOT NULL, "
      "\"QUERY\" text NOT NULL, \"WHEN_UTC\" bigint NOT NULL, \"STATION\" text NOT NULL, "
      "\"LINES_PER_PAGE\" integer NOT NULL, \"LINE_COUNT\" bigint NOT NULL, \"FILE_COUNT\" bigint NOT NULL, "
      "\"TOTAL_BYTES\" bigint NOT NULL, \"UNUSUAL_COUNT\" bigint NOT NULL)",
      "(\"RUNID\" bigint NOT NULL, \"SEQ\" integer NOT NULL, \"OWNER\" text NOT NULL, "
      "\"FILES\" bigint NOT NULL, \"BYTES\" bigint NOT NULL, PRIMARY KEY(\"RUNID\",\"SEQ\"))",
      "(\"RUNID\" bigint NOT NULL, \"SEQ\" integer NOT NULL, \"DIRECTORY\" text NOT NULL, "
      "\"NAME\" text NOT NULL, \"SIZE\" bigint NOT NULL, \"OWNER\" text NOT NULL, PRIMARY KEY(\"RUNID\",\"SEQ\"))"};
  const std::string* names[] = {&q_runs_, &q_owners_, &q_big_};
  for (int i = 0; i < 3 && rc == kNoError; ++i) rc = exec("CREATE TABLE " + *names[i] + tables[i]);
  // Key first, then number: one index serves the newest-first list, the step to the previous run
  // and the search for runs to drop.
  if (rc == kNoError)
    rc = exec("CREATE INDEX " + ident("HISTORY_RUNS_QUERY") + " ON " + q_runs_ + "(\"QUERYKEY\",\"RUNID\")");
  // open looks for this row and answers kNotADataFile without it, so it is committed together with
  // the tables.
  if (rc == kNoError)
    rc = exec("INSERT INTO " + q_meta_ + " VALUES('HISTORY', $1, 'HISTORY_RUNS,HISTORY_OWNERS,HISTORY_BIG')",
              Params().num(kHistoryFormat), &r);
  if (rc == kNoError) rc = exec("COMMIT");
  return rc == kNoError ? kNoError : fail(rc);
}

// The connection is kept only when every check passes; each failure disconnects, so a later open
// starts from the beginning.
int PostgresHistory::open(bool create_it) {
  if (conn_) return kNoError;
  if (int rc = connect(); rc != kNoError) return rc;
  Result r;
  int rc = exec("SELECT to_regclass($1)::text, to_regclass($2)::text", Params().utf8(q_runs_).utf8(q_meta_), &r);
  // Either table missing counts as no history. Without create_it that is kFileNotFound, and
  // nothing is made.
  if (rc == kNoError && (r.null(0, 0) || r.null(0, 1))) rc = create_it ? create() : kFileNotFound;
  if (rc != kNoError) {
    disconnect();
    return rc;
  }
  // A schema of a newer version is refused as a whole (its version table, keyed_postgres.cpp).
  const std::string q_version = ident(schema_) + "." + ident(store_ids::kVersionTable);
  // The version table is optional: where it does not exist, the check is passed over.
  rc = exec("SELECT to_regclass($1)::text", Params().utf8(q_version), &r);
  if (rc == kNoError && !r.null(0, 0)) {
    rc = exec("SELECT \"VALUE\" FROM " + q_version + " WHERE \"NAME\"='SCHEMA'", Params(), &r);
    if (rc == kNoError && r.rows() > 0) {
      const std::string v = r.raw(0, 0);
      // At most nine digits are accepted, so stoll cannot overflow: 007 reads as 7, while
      // 1234567890 is refused for its length.
      const bool number = !v.empty() && v.size() < 10 && v.find_first_not_of("0123456789") == std::string::npos;
      if (!number) {
        rc = kInvalidRecordDeclaration;
      } else if (std::stoll(v) > store_ids::kSchemaVersion) {
        note_newer_version("SCHEMA " + schema_, std::stoll(v), store_ids::kSchemaVersion);
        rc = kNewerVersion;
      }
    }
  }
  if (rc == kNoError) rc = exec("SELECT \"FORMAT\" FROM " + q_meta_ + " WHERE \"NAME\"='HISTORY'", Params(), &r);
  if (rc == kNoError && r.rows() == 0) rc = kNotADataFile;
  // The check shared with the SQLite store: a format below 1 gives kInvalidRecordDeclaration, one
  // above kHistoryFormat gives kNewerVersion.
  if (rc == kNoError) rc = version_check(r.raw(0, 0), "", "HISTORY");
  if (rc != kNoError) disconnect();
  return rc;
}

// Keeps the run, its rows and the removal of old runs as one unit. run->id is set only after the
// commit, so a failed call leaves it as it was.
int PostgresHistory::add(const std::string& key, HistoryRun* run, int keep) {
  Result r;
  int rc = exec("BEGIN");
  // Taken before the insert draws its number. Without it one station could draw 41 and commit
  // after another's 42. begin_move takes the same lock, so adding waits while a move is under way.
  if (rc == kNoError)
    rc = exec("SELECT pg_advisory_xact_lock($1::int4, $2::int4)", Params().num(kHistoryClass).num(pg::history_lock(schema_)), &r);
  if (rc == kNoError)
    rc = exec("INSERT INTO " + q_runs_ +
                  "(\"QUERYKEY\",\"QUERY\",\"WHEN_UTC\",\"STATION\",\"LINES_PER_PAGE\",\"LINE_COUNT\","
                  "\"FILE_COUNT\",\"TOTAL_BYTES\",\"UNUSUAL_COUNT\") VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9) RETURNING \"RUNID\"",
              Params()
                  .text(key)
                  .text(run->query)
                  .num(run->when)
                  .text(run->station)
                  .num(run->lines_per_page)
                  .num(run->line_count)
                  .num(run->file_count)
                  .num(run->total_bytes)
                  .num(run->unusual_count),
              &r);
  if (rc != kNoError) return fail(rc);
  // Read now, because the deletions below reuse r.
  const int64_t id = r.num(0, 0);
  rc = insert_rows(id, *run);
  // The oldest runs of the query beyond keep go in the same transaction.
  const std::string old = "SELECT \"RUNID\" FROM " + q_runs_ + " WHERE \"QUERYKEY\"=$1 ORDER BY \"RUNID\" DESC OFFSET $2::int8";
  // HISTORY_RUNS must come last: the subquery reads it to find the old numbers. Were it emptied
  // first, the other two deletions would find nothing and leave their rows behind.
  for (const std::string* table : {&q_big_, &q_owners_, &q_runs_})
    if (rc == kNoError) rc = exec("DELETE FROM " + *table + " WHERE \"RUNID\" IN (" + old + ")", Params().text(key).num(keep), &r);
  if (rc == kNoError) rc = exec("COMMIT");
  if (rc != kNoError) return fail(rc);
  run->id = id;
  return kNoError;
}

namespace {

// A value in COPY's text format: backslash, tab, line feed and carriage return escaped.
void append_copy(std::string& to, std::string_view v) {
  // from marks the start of the stretch not yet copied, so plain text goes over in whole pieces.
  // A, tab, B becomes A, backslash, t, B; a raw tab would begin a new column and a raw line feed a
  // new row.
  size_t from = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c != '\\' && c != '\t' && c != '\n' && c != '\r') continue;
    to.append(v.data() + from, i - from);
    to += '\\';
    to += c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : '\\';
    from = i + 1;
  }
  to.append(v.data() + from, v.size() - from);
}
void append_number(std::string& to, long long v) {
  // The longest value, -9223372036854775808, takes 20 characters and the closing zero, so 24 is
  // enough.
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%lld", v);
  to.append(buf, size_t(n));
}
// Exact text, and code page 437 text, as stored (printable ASCII as it is, without a string of
// its own; its backslashes are escaped all the same).
void append_exact(std::string& to, const std::string& exact) {
  // For directories and names, which load_rows reads back with exact; owners go through
  // append_stored and come back with text.
  if (printable_ascii(exact)) append_copy(to, exact);
  else append_copy(to, exact_text(exact));
}
void append_stored(std::string& to, const std::string& cp437) {
  if (printable_ascii(cp437)) append_copy(to, cp437);
  else append_copy(to, stored_text(cp437));
}

}  // namespace

// The owners and big files of run id, each table in one COPY: a tree's big files may run into
// the millions.
int PostgresHistory::insert_rows(int64_t id, const HistoryRun& run) {
  Result r;
  int rc;
  {
    // The block ends this copy object before the next one begins, since a connection carries one
    // COPY at a time.
    pg::CopyIn copy(conn_, holds::busy_limit_ms());
    if ((rc = copy.begin("COPY " + q_owners_ + "(\"RUNID\",\"SEQ\",\"OWNER\",\"FILES\",\"BYTES\") FROM STDIN", &r)) !=
        kNoError)
      return noted(rc, r);
    std::string& rows = copy.rows();
    // The index becomes SEQ, counted from 0, and load_rows sorts by it to restore the order.
    for (size_t i = 0; i < run.owners.size() && rc == kNoError; ++i) {
      const OwnerTotal& o = run.owners[i];
      // Fields must follow the column list given to COPY, with a tab between them and a line feed
      // after the last.
      append_number(rows, id);
      rows += '\t';
      append_number(rows, (long long)i);
      rows += '\t';
      append_stored(rows, o.owner);
      rows += '\t';
      append_number(rows, o.files);
      rows += '\t';
      append_number(rows, o.bytes);
      rows += '\n';
      rc = copy.send_if_full();
    }
    // The server's verdict on the rows, such as a duplicate key, comes with the end of the COPY,
    // so the rows count as accepted only after this succeeds.
    if (rc == kNoError) rc = copy.end(&r, [] { before_wait(); });
    if (rc != kNoError) return noted(rc, r);
  }
  pg::CopyIn copy(conn_, holds::busy_limit_ms());
  if ((rc = copy.begin("COPY " + q_big_ + "(\"RUNID\",\"SEQ\",\"DIRECTORY\",\"NAME\",\"SIZE\",\"OWNER\") FROM STDIN",
                       &r)) != kNoError)
    return noted(rc, r);
  std::string& rows = copy.rows();
  // The run's big files are handed over one by one, so they need not all be in memory. The place
  // given with each becomes its SEQ, and the code returned by the lambda reports a failed send.
  rc = for_each_big_file(run, [&](const BigFile& f, int64_t place) {
    append_number(rows, id);
    rows += '\t';
    append_number(rows, place);
    rows += '\t';
    append_exact(rows, f.directory);
    rows += '\t';
    append_exact(rows, f.name);
    rows += '\t';
    append_number(rows, f.size);
    rows += '\t';
    append_stored(rows, f.owner);
    rows += '\n';
    return copy.send_if_full();
  });
  if (rc == kNoError) rc = copy.end(&r, [] { before_wait(); });
  return noted(rc, r);
}

// Needs h->id set and the two lists empty, as it appends to them. It sends two statements, so a
// consistent picture depends on the caller's transaction.
int PostgresHistory::load_rows(HistoryRun* h) {
  Result r;
  int rc = exec("SELECT \"OWNER\",\"FILES\",\"BYTES\" FROM " + q_owners_ + " WHERE \"RUNID\"=$1::int8 ORDER BY \"SEQ\"",
                Params().num(h->id), &r);
  if (rc != kNoError) return rc;
  for (int i = 0; i < r.rows(); ++i) h->owners.push_back({r.text(i, 0), r.num(i, 1), r.num(i, 2)});
  rc = exec("SELECT \"DIRECTORY\",\"NAME\",\"SIZE\",\"OWNER\" FROM " + q_big_ + " WHERE \"RUNID\"=$1::int8 ORDER BY \"SEQ\"",
            Params().num(h->id), &r);
  if (rc != kNoError) return rc;
  for (int i = 0; i < r.rows(); ++i) h->big_files.push_back({r.exact(i, 0), r.exact(i, 1), r.num(i, 2), r.text(i, 3)});
  return kNoError;
}

// run_of reads these columns by position, so the order here and the indexes there must change
// together. scan adds QUERYKEY after them, as column 9.
const char* const kRunColumns =
    "\"RUNID\",\"QUERY\",\"WHEN_UTC\",\"STATION\",\"LINES_PER_PAGE\",\"LINE_COUNT\","
    "\"FILE_COUNT\",\"TOTAL_BYTES\",\"UNUSUAL_COUNT\"";

HistoryRun run_of(const Result& r, int row) {
  HistoryRun h;
  h.id = r.num(row, 0);
  h.query = r.text(row, 1);
  h.when = r.num(row, 2);
  h.station = r.text(row, 3);
  h.lines_per_page = int(r.num(row, 4));
  h.line_count = r.num(row, 5);
  h.file_count = r.num(row, 6);
  h.total_bytes = r.num(row, 7);
  h.unusual_count = r.num(row, 8);
  return h;
}

// Lists the newest first and leaves owners and big files unloaded; run fetches those for a single
// run. Results are appended to out, which is not cleared.
int PostgresHistory::runs(const std::string& key, std::vector<HistoryRun>* out) {
  Result r;
  int rc = exec(std::string("SELECT ") + kRunColumns + " FROM " + q_runs_ + " WHERE \"QUERYKEY\"=$1 ORDER BY \"RUNID\" DESC",
                Params().text(key), &r);
  if (rc != kNoError) return rc;
  for (int i = 0; i < r.rows(); ++i) out->push_back(run_of(r, i));
  return kNoError;
}

int PostgresHistory::run(const std::string& key, int64_t id, bool before, HistoryRun* out, bool* found) {
  *found = false;
  // One read transaction: the run and its owners and big files as one station wrote them.
  int rc = exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  Result r;
  // With before, id is only an upper bound and need not exist. For runs 3, 8 and 12, id 12 gives 8
  // and id 3 gives none. The key is part of the condition, so another query's number is not found.
  if (rc == kNoError)
    rc = exec(std::string("SELECT ") + kRunColumns + " FROM " + q_runs_ + " WHERE \"QUERYKEY\"=$1 AND " +
                  (before ? "\"RUNID\"<$2::int8 ORDER BY \"RUNID\" DESC LIMIT 1" : "\"RUNID\"=$2::int8"),
              Params().text(key).num(id), &r);
  if (rc != kNoError) return fail(rc);
  // No such run is not an error: the read transaction is ended, found stays false and out is
  // untouched.
  if (r.rows() == 0) return fail(kNoError);
  HistoryRun h = run_of(r, 0);
  // These statements see the same snapshot as the one above, so a station that drops this run
  // meanwhile cannot leave it here without its owners or files.
  if ((rc = load_rows(&h)) != kNoError) return fail(rc);
  if ((rc = exec("COMMIT")) != kNoError) return fail(rc);
  *out = std::move(h);
  *found = true;
  return kNoError;
}

int PostgresHistory::count(int64_t* n) {
  Result r;
  const int rc = exec("SELECT count(*) FROM " + q_runs_, Params(), &r);
  if (rc == kNoError) *n = r.num(0, 0);
  return rc;
}

// On success the transaction and its lock stay open for the scan and put calls that follow, until
// end_move or destroy ends them.
int PostgresHistory::begin_move() {
  Result r;
  int rc = exec("BEGIN");
  if (rc == kNoError)
    rc = exec("SELECT pg_advisory_xact_lock($1::int4, $2::int4)", Params().num(kHistoryClass).num(pg::history_lock(schema_)), &r);
  return rc == kNoError ? kNoError : fail(rc);
}

// Reads a page in rising order; the caller passes the last number it got as the next after. With
// runs 3, 8 and 12 and limit 2, after 0 gives 3 and 8, after 8 gives 12, and after 12 leaves out
// empty.
int PostgresHistory::scan(int64_t after, int limit, std::vector<KeyedRun>* out) {
  out->clear();
  Result r;
  int rc = exec(std::string("SELECT ") + kRunColumns + ",\"QUERYKEY\" FROM " + q_runs_ +
                    " WHERE \"RUNID\">$1::int8 ORDER BY \"RUNID\" LIMIT $2::int8",
                Params().num(after).num(limit), &r);
  if (rc != kNoError) return rc;
  for (int i = 0; i < r.rows(); ++i) out->push_back({r.text(i, 9), run_of(r, i)});
  // Two more statements are sent for each run of the page, so limit bounds both the memory and the
  // work of one call.
  for (KeyedRun& k : *out)
    if ((rc = load_rows(&k.run)) != kNoError) return rc;
  return kNoError;
}

// Keeps the run's own number, and one already present fails on the primary key. A failure leaves
// the transaction open but aborted; the caller ends it with end_move(false, ...).
int PostgresHistory::put(const KeyedRun& k) {
  const HistoryRun& run = k.run;
  Result r;
  const int rc = exec("INSERT INTO " + q_runs_ +
                          "(\"RUNID\",\"QUERYKEY\",\"QUERY\",\"WHEN_UTC\",\"STATION\",\"LINES_PER_PAGE\",\"LINE_COUNT\","
                          "\"FILE_COUNT\",\"TOTAL_BYTES\",\"UNUSUAL_COUNT\") VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10)",
                      Params()
                          .num(run.id)
                          .text(k.key)
                          .text(run.query)
                          .num(run.when)
                          .text(run.station)
                          .num(run.lines_per_page)
                          .num(run.line_count)
                          .num(run.file_count)
                          .num(run.total_bytes)
                          .num(run.unusual_count),
                      &r);
  return rc == kNoError ? insert_rows(run.id, run) : rc;
}

// Without an open transaction there is nothing to end, so a repeated call does no harm.
int PostgresHistory::end_move(bool commit, int64_t high) {
  if (!in_transaction()) return kNoError;
  if (!commit) return fail(kNoError);
  Result r;
  int rc = kNoError;
  // Rows put with their own RUNID do not advance the sequence. After setval with high 12 the next
  // add gets 13, so high must not be below the largest number put. 0 is passed over, as it lies
  // below the sequence's minimum of 1.
  if (high > 0)
    rc = exec("SELECT setval(pg_get_serial_sequence($1, 'RUNID'), $2::int8)", Params().utf8(q_runs_).num(high), &r);
  if (rc == kNoError) rc = exec("COMMIT");
  return rc == kNoError ? kNoError : fail(rc);
}

// Joins the transaction of a move in progress, or begins one with the same lock. The commit below
// therefore also ends that move.
int PostgresHistory::destroy() {
  Result r;
  int rc = in_transaction() ? kNoError : begin_move();
  for (const std::string* table : {&q_big_, &q_owners_, &q_runs_})
    if (rc == kNoError) rc = exec("DROP TABLE " + *table);
  // Only the history's row goes; the table stays for the other stores. A later open finds
  // HISTORY_RUNS missing and answers kFileNotFound or makes the tables again.
  if (rc == kNoError) rc = exec("DELETE FROM " + q_meta_ + " WHERE \"NAME\"='HISTORY'");
  if (rc == kNoError) rc = exec("COMMIT");
  return rc == kNoError ? kNoError : fail(rc);
}

}  // namespace

// Nothing is sent to the server yet; the connection is made by open.
std::unique_ptr<HistoryStore> make_postgres_history(const std::string& conninfo, const std::string& schema) {
  return std::make_unique<PostgresHistory>(conninfo, schema);
}

}  // namespace data::history_detail
