// What the stores on a PostgreSQL server (the data files, the run history) share in talking to
// it: quoting, the error codes of failed results, connecting and waiting for a result without
// blocking past a termination signal.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <string>

namespace platform::pg {

// id quoted as an SQL identifier ("" doubled inside).
std::string ident(const std::string& id);

// A 31-bit hash of s (FNV-1a), for advisory lock keys.
int32_t hash32(const std::string& s);

// The second keys of the advisory locks, by what they lock (the classes are in store_ids.hpp):
// a schema's creation (kFileClass), a file's transactions (kFileClass), the adding of runs to a
// schema's history (kHistoryClass). Schema names are whole: check_setting() refuses any the
// server would cut, so two names the server tells apart never share a table.
int32_t schema_lock(const std::string& schema);
int32_t file_lock(const std::string& schema, const std::string& table);
int32_t history_lock(const std::string& schema);

// Whether TALVEN.INI's DATABASE= and SCHEMA= can be used: 0, or the error code with *reason
// saying why in words: 5 when the connection string holds a password (a file every station's
// user reads keeps no secret), 90 when it cannot be read, or when the schema name is longer than
// the server keeps (the server would cut it, and two directories would meet in one schema
// without meeting in its locks).
int check_setting(const std::string& conninfo, const std::string& schema, std::string* reason);

// The error code (platform::FileError) of a failed result r on conn: 59 when the connection is
// gone or no state is given.
int code_of(PGconn* conn, const PGresult* r);

// Owns one result.
struct Result {
  PGresult* r = nullptr;
  std::string error;  // the server's own words on the first failed result of a wait ("" if none)
  Result() = default;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() { PQclear(r); }
  void reset(PGresult* n) {
    PQclear(r);
    r = n;
    error.clear();
  }
  int rows() const { return r ? PQntuples(r) : 0; }
  bool null(int row, int col) const { return PQgetisnull(r, row, col); }
  // A value's bytes as the server sent them.
  std::string raw(int row, int col) const {
    return std::string(PQgetvalue(r, row, col), size_t(PQgetlength(r, row, col)));
  }
};

// For the transaction that makes a schema's tables (and the schema where it is missing): makes
// them as the role that owns the schema (or, while there is no schema, the database) where the
// station's role is a member of it, so they belong to that group role and serve every member
// role alike. $1: the schema. (SET LOCAL: the station is itself again once the transaction ends.)
inline constexpr const char* kMakeAsOwnerSql =
    "SELECT set_config('role', o.rolname, true) FROM pg_roles o WHERE o.oid = COALESCE("
    "(SELECT nspowner FROM pg_namespace WHERE nspname = $1), "
    "(SELECT datdba FROM pg_database WHERE datname = current_database())) "
    "AND o.rolname <> current_user AND pg_has_role(current_user, o.oid, 'MEMBER')";
// One row when the schema $1 is there. (CREATE SCHEMA IF NOT EXISTS needs the right to make
// schemas in the database even where the schema is there.)
inline constexpr const char* kSchemaThereSql = "SELECT 1 FROM pg_namespace WHERE nspname = $1";

// Connects to conninfo (a libpq connection string) with TCP keepalives, as the application
// "talven", in UTF-8, polling so that a termination signal ends the attempt (59). On success
// (0) *conn is the connection, blocking, with its notices silenced (nothing onto the screen);
// else *conn is null and the code is 5 (the server refused this user), 8 or 59.
int connect(const std::string& conninfo, PGconn** conn);

// Waits for the result of the query sent on conn, in slices of at most 0.2 s. A termination
// signal cancels the statement at once, and so does a wait past limit_ms (none when negative);
// after 0.2 s of waiting, lasting is called once. out keeps the first result, or the last one
// that holds rows. Returns 0, the code of the first failed result, or 59 when the connection
// broke or no result came.
int wait_result(PGconn* conn, Result* out, int64_t limit_ms, const std::function<void()>& lasting);

// COPY ... FROM STDIN on a connection, its rows sent in pieces as they are made. Every wait
// ends as wait_result's do: a termination signal, or the server taking nothing for limit_ms,
// cancels the statement, and a cancel without effect gives the connection up (59; the server
// then ends its transaction, unwritten).
class CopyIn {
 public:
  CopyIn(PGconn* conn, int64_t limit_ms) : conn_(conn), limit_ms_(limit_ms) {}
  // A copy left unended gives the connection up: the server ends its transaction, unwritten.
  ~CopyIn();
  CopyIn(const CopyIn&) = delete;
  CopyIn& operator=(const CopyIn&) = delete;
  // Sends sql (a COPY ... FROM STDIN) and waits until the server takes the data: 0, or the code
  // of its failure with the server's words in out.
  int begin(const std::string& sql, Result* out);
  // Rows in COPY's text format, whole or in part: kept, and sent once there are enough of them.
  std::string& rows() { return rows_; }
  // Sends what rows() holds when it is enough to be worth a message (0, or 59).
  int send_if_full() { return rows_.size() >= kPiece ? send() : 0; }
  // Sends the rest, ends the data and waits for the statement's result (as wait_result).
  int end(Result* out, const std::function<void()>& lasting);

 private:
  static constexpr size_t kPiece = 256 * 1024;
  int send();
  // Waits until the connection can take more (0), or gives it up (59).
  int wait_writable();
  PGconn* conn_;
  int64_t limit_ms_;
  std::string rows_;
  bool copying_ = false;
};

}  // namespace platform::pg
