// The run history in the SQLite file "HISTORY.DAT" of the data directory (rollback journal),
// beside QUERY.DAT and PRINTERS.DAT: a file of its own, so that adding a run never waits for a
// station that edits a query or a printer, nor makes one wait. The file is built under a name of
// its own and moved into place in one step, so no station ever opens it half made.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "data/history_store.hpp"
#include "platform/keyed_fault.hpp"
#include "platform/system.hpp"
#include "platform/waits.hpp"
#include "store/keyed_error.hpp"
#include "store/keyed_holds.hpp"
#include "store/sqlite_link.hpp"
#include "store/store_ids.hpp"

namespace data::history_detail {
namespace {

using namespace platform;
using sqlite::code_of_errno;

using store_ids::kApplicationId;  // as the other data files
using store_ids::kFileTable;

// The table that names the file, as every file of this program has it.
std::string file_table_text() {
  return std::string("CREATE TABLE \"") + kFileTable + "\"(\"NAME\" TEXT PRIMARY KEY,\"VALUE\" TEXT NOT NULL);" +
         "INSERT INTO \"" + kFileTable + "\" VALUES('FILE','HISTORY'),('FORMAT','" +
         std::to_string(kHistoryFormat) + "');";
}

// The history's own tables.
const char* const kTables =
    "CREATE TABLE \"HISTORY_RUNS\"(\"RUNID\" INTEGER PRIMARY KEY AUTOINCREMENT,"
    "\"QUERYKEY\" TEXT NOT NULL,\"QUERY\" TEXT NOT NULL,\"WHEN_UTC\" INTEGER NOT NULL,"
    "\"STATION\" TEXT NOT NULL,\"LINES_PER_PAGE\" INTEGER NOT NULL,\"LINE_COUNT\" INTEGER NOT NULL,"
    "\"FILE_COUNT\" INTEGER NOT NULL,\"TOTAL_BYTES\" INTEGER NOT NULL,\"UNUSUAL_COUNT\" INTEGER NOT NULL);"
    "CREATE INDEX \"HISTORY_RUNS_QUERY\" ON \"HISTORY_RUNS\"(\"QUERYKEY\",\"RUNID\");"
    "CREATE TABLE \"HISTORY_OWNERS\"(\"RUNID\" INTEGER NOT NULL,\"SEQ\" INTEGER NOT NULL,"
    "\"OWNER\" TEXT NOT NULL,\"FILES\" INTEGER NOT NULL,\"BYTES\" INTEGER NOT NULL,"
    "PRIMARY KEY(\"RUNID\",\"SEQ\")) WITHOUT ROWID;"
    "CREATE TABLE \"HISTORY_BIG\"(\"RUNID\" INTEGER NOT NULL,\"SEQ\" INTEGER NOT NULL,"
    "\"DIRECTORY\" TEXT NOT NULL,\"NAME\" TEXT NOT NULL,\"SIZE\" INTEGER NOT NULL,"
    "\"OWNER\" TEXT NOT NULL,PRIMARY KEY(\"RUNID\",\"SEQ\")) WITHOUT ROWID;";

const char* const kRunColumns =
    "\"RUNID\",\"QUERY\",\"WHEN_UTC\",\"STATION\",\"LINES_PER_PAGE\",\"LINE_COUNT\","
    "\"FILE_COUNT\",\"TOTAL_BYTES\",\"UNUSUAL_COUNT\"";

// The runs of a query beyond the newest ?2.
const char* const kOldRuns =
    "SELECT \"RUNID\" FROM \"HISTORY_RUNS\" WHERE \"QUERYKEY\"=?1 ORDER BY \"RUNID\" DESC LIMIT -1 OFFSET ?2";

// A prepared statement, finalized when it goes out of scope.
class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) { rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  int prepared() const { return rc_; }
  sqlite3_stmt* get() const { return s_; }
  void text(int i, const std::string& cp437) {
    const std::string t = stored_text(cp437);
    sqlite3_bind_text(s_, i, t.data(), int(t.size()), SQLITE_TRANSIENT);
  }
  void num(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  int step() { return sqlite3_step(s_); }
  // Runs it to its end and makes it ready again: SQLITE_OK or the failure.
  int run() {
    int rc;
    while ((rc = sqlite3_step(s_)) == SQLITE_ROW) {
    }
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
  int64_t col(int i) const { return sqlite3_column_int64(s_, i); }
  std::string col_exact(int i) const {
    const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return std::string(t ? t : "", t ? size_t(sqlite3_column_bytes(s_, i)) : 0);
  }
  std::string col_text(int i) const {
    return loaded_text(reinterpret_cast<const char*>(sqlite3_column_text(s_, i)),
                       size_t(sqlite3_column_bytes(s_, i)));
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_OK;
};

class SqliteHistory final : public HistoryStore {
 public:
  explicit SqliteHistory(std::string path) : path_(std::move(path)) {}
  ~SqliteHistory() override { close(); }

  int open(bool create) override;
  int add(const std::string& key, HistoryRun* run, int keep) override;
  int runs(const std::string& key, std::vector<HistoryRun>* runs) override;
  int run(const std::string& key, int64_t id, bool before, HistoryRun* run, bool* found) override;
  int count(int64_t* runs) override;
  int begin_move() override { return code(begin_write()); }
  int scan(int64_t after, int limit, std::vector<KeyedRun>* runs) override;
  int put(const KeyedRun& run) override;
  int end_move(bool commit, int64_t high) override;
  int destroy() override;

 private:
  int insert_rows(int64_t id, const HistoryRun& r);
  int insert_big_files(int64_t id, const HistoryRun& r);
  int load_rows(HistoryRun* r);
  int code(int rc) const;
  int connect(const std::string& path);
  void close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  // BEGIN IMMEDIATE, with an empty journal this user may not write cleared away.
  int begin_write() {
    const int rc = exec("BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) sqlite::clear_unwritable_journal(db_);
    return rc;
  }
  int identify();
  int build_new_file(std::string* temp);
  int fail(int rc) {
    const int c = code(rc);
    exec("ROLLBACK");
    return c;
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite::BusyWait busy_;
};

int SqliteHistory::code(int rc) const {
  const int c = sqlite::code_of(rc, db_ ? sqlite3_system_errno(db_) : 0);
  if (c == kAccessDenied) note_access_fault(path_, EACCES);
  return c;
}

int SqliteHistory::connect(const std::string& path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const int c = code_of_errno(db_ ? sqlite3_system_errno(db_) : 0, rc == SQLITE_CANTOPEN ? kDiskError : code(rc));
    close();
    if (c == kAccessDenied) note_access_fault(path, EACCES);
    return c;
  }
  sqlite3_busy_handler(db_, &sqlite::BusyWait::handler, &busy_);
  return kNoError;
}

int SqliteHistory::identify() {
  Stmt app(db_, "PRAGMA application_id");
  int rc = app.prepared() == SQLITE_OK ? app.step() : app.prepared();
  if (rc != SQLITE_ROW) return code(rc);
  if (app.col(0) != kApplicationId) return kNotADataFile;
  Stmt meta(db_, std::string("SELECT \"NAME\",\"VALUE\" FROM \"") + kFileTable + "\"");
  if (meta.prepared() != SQLITE_OK) return kNotADataFile;  // another of this program's files, or none
  bool ours = false;
  std::string format, version;
  while ((rc = meta.step()) == SQLITE_ROW) {
    const std::string name = meta.col_text(0), value = meta.col_text(1);
    if (name == "FILE") ours = value == "HISTORY";
    if (name == "FORMAT") format = value;
    if (name == "VERSION") version = value;
  }
  if (rc != SQLITE_DONE) return code(rc);
  if (!ours) return kNotADataFile;
  return version_check(format, version, path_);
}

}  // namespace

// FORMAT and VERSION of a history: 0 when this program reads it, 48 when it is newer, 47 when
// they are no version numbers.
int version_check(const std::string& format, const std::string& version, const std::string& file) {
  const long long f = platform::store_ids::version_number(format),
                  v = version.empty() ? f : platform::store_ids::version_number(version);
  if (f < 1 || v < 1) return kInvalidRecordDeclaration;
  if (f > kHistoryFormat || v > kHistoryVersion) {
    note_newer_version(file, std::max(f, v), kHistoryVersion);
    return kNewerVersion;
  }
  return kNoError;
}

namespace {

int SqliteHistory::build_new_file(std::string* temp) {
  char tail[32];
  std::snprintf(tail, sizeof tail, ".%016llx.new", static_cast<unsigned long long>(holds::random64()));
  *temp = path_ + tail;
  int fd = platform::create_new_file(*temp, O_RDWR);
  if (fd < 0) {
    const int e = errno;
    temp->clear();
    return code_of_errno(e, kDiskError);
  }
  ::close(fd);
  int rc = connect(*temp);
  if (rc == kNoError) {
    const int r = exec((std::string("BEGIN IMMEDIATE;") + file_table_text() + kTables + "PRAGMA application_id=" +
                        std::to_string(kApplicationId) + ";COMMIT;").c_str());
    if (r != SQLITE_OK) rc = fail(r);
  }
  close();
  if (rc != kNoError) sqlite::remove_new_file(temp);
  return rc;
}

// Opens the file, or makes it: a new file is moved into place only where there is none (or a
// 0-byte one, replaced under a lock the other makers wait for).
int SqliteHistory::open(bool create) {
  if (db_) return kNoError;
  std::string temp;
  struct Unlink {
    std::string* t;
    ~Unlink() { sqlite::remove_new_file(t); }
  } drop{&temp};
  for (int attempt = 0; attempt < 50; ++attempt) {
    struct stat sb;
    const bool present = ::stat(path_.c_str(), &sb) == 0;
    if (!present && errno != ENOENT) return code_of_errno(errno, kDiskError);
    if (present && !S_ISREG(sb.st_mode)) return kNotADataFile;
    if (present && sb.st_size > 0) {
      if (::access(path_.c_str(), R_OK) != 0) {
        note_access_fault(path_, errno);
        return code_of_errno(errno, kAccessDenied);
      }
      if (int rc = connect(path_); rc != kNoError) return rc;
      if (int rc = identify(); rc != kNoError) {
        close();
        return rc;
      }
      exec("PRAGMA journal_mode=DELETE");
      exec("PRAGMA synchronous=FULL");
      return kNoError;
    }
    if (!create) return kFileNotFound;
    if (temp.empty())
      if (int rc = build_new_file(&temp); rc != kNoError) return rc;
    const int placed = sqlite::place_new_file(temp, path_, present);
    if (placed < 0) return -placed;
    if (placed == 1) temp.clear();
  }
  return kSharingViolation;
}

int SqliteHistory::add(const std::string& key, HistoryRun* r, int keep) {
  // The rows of a run of up to 65,536 big files stay in memory (4 MiB of pages at most) until
  // the commit, so that it is kept with the commit's syncs alone, not with those of a spill
  // midway as well; a larger run spills as SQLite would, and memory stays as it was. The file is
  // as durable at the commit either way.
  if (big_file_count(*r) <= int64_t(kBigFilesInMemory)) exec("PRAGMA cache_spill=1024");
  int rc = begin_write();
  if (rc != SQLITE_OK) return fail(rc);
  {
    Stmt ins(db_,
             "INSERT INTO \"HISTORY_RUNS\"(\"QUERYKEY\",\"QUERY\",\"WHEN_UTC\",\"STATION\","
             "\"LINES_PER_PAGE\",\"LINE_COUNT\",\"FILE_COUNT\",\"TOTAL_BYTES\",\"UNUSUAL_COUNT\") "
             "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)");
    if (ins.prepared() != SQLITE_OK) return fail(ins.prepared());
    ins.text(1, key);
    ins.text(2, r->query);
    ins.num(3, r->when);
    ins.text(4, r->station);
    ins.num(5, r->lines_per_page);
    ins.num(6, r->line_count);
    ins.num(7, r->file_count);
    ins.num(8, r->total_bytes);
    ins.num(9, r->unusual_count);
    if ((rc = ins.run()) != SQLITE_OK) return fail(rc);
  }
  const int64_t id = sqlite3_last_insert_rowid(db_);
  if ((rc = insert_rows(id, *r)) != kNoError) {
    exec("ROLLBACK");
    return rc;
  }
  // The oldest runs of the query beyond keep go in the same transaction.
  for (const char* table : {"HISTORY_BIG", "HISTORY_OWNERS", "HISTORY_RUNS"}) {
    Stmt del(db_, std::string("DELETE FROM \"") + table + "\" WHERE \"RUNID\" IN (" + kOldRuns + ")");
    if (del.prepared() != SQLITE_OK) return fail(del.prepared());
    del.text(1, key);
    del.num(2, keep);
    if ((rc = del.run()) != SQLITE_OK) return fail(rc);
  }
  if ((rc = exec("COMMIT")) != SQLITE_OK) return fail(rc);
  r->id = id;
  return kNoError;
}

// The owners and big files of run id.
int SqliteHistory::insert_rows(int64_t id, const HistoryRun& r) {
  int rc;
  Stmt own(db_, "INSERT INTO \"HISTORY_OWNERS\" VALUES(?1,?2,?3,?4,?5)");
  if (own.prepared() != SQLITE_OK) return code(own.prepared());
  for (size_t i = 0; i < r.owners.size(); ++i) {
    const OwnerTotal& o = r.owners[i];
    own.num(1, id);
    own.num(2, int64_t(i));
    own.text(3, o.owner);
    own.num(4, o.files);
    own.num(5, o.bytes);
    if ((rc = own.run()) != SQLITE_OK) return code(rc);
  }
  return insert_big_files(id, r);
}

namespace {

// Appends text as it is stored: exact text (exact_text) or code page 437 (stored_text); printable
// ASCII as it is, without a string of its own.
void append_exact(std::string& to, const std::string& exact) {
  if (printable_ascii(exact)) to += exact;
  else to += exact_text(exact);
}
void append_stored(std::string& to, const std::string& cp437) {
  if (printable_ascii(cp437)) to += cp437;
  else to += stored_text(cp437);
}

// The insert of n big files at once.
std::string big_insert_sql(int n) {
  std::string sql = "INSERT INTO \"HISTORY_BIG\" VALUES";
  for (int i = 0; i < n; ++i) sql += i == 0 ? "(?,?,?,?,?,?)" : ",(?,?,?,?,?,?)";
  return sql;
}

}  // namespace

// The big files of run id, many rows to a statement. Texts are bound where they lie: those of
// big_files (a run as a move puts it) in place when they are stored as they are (printable
// ASCII), the others as stored in one buffer of the batch; a directory is taken once for the
// files after it.
int SqliteHistory::insert_big_files(int64_t id, const HistoryRun& r) {
  constexpr int kRows = 64;
  // A text of a row: in place (at), or in the batch's buffer (at null, from offset).
  struct Text {
    const char* at;
    size_t offset, len;
  };
  struct Row {
    int64_t place;
    long long size;
    Text directory, name, owner;
  };
  Row rows[kRows];
  int n = 0;
  std::string texts;
  Stmt many(db_, big_insert_sql(kRows));
  if (many.prepared() != SQLITE_OK) return code(many.prepared());

  auto send = [&](Stmt& s) -> int {
    sqlite3_stmt* st = s.get();
    const char* t = texts.data();
    auto bind = [&](int at, const Text& x) {
      sqlite3_bind_text(st, at, x.at ? x.at : t + x.offset, int(x.len), SQLITE_STATIC);
    };
    for (int i = 0; i < n; ++i) {
      const Row& row = rows[i];
      const int p = i * 6;
      sqlite3_bind_int64(st, p + 1, id);
      sqlite3_bind_int64(st, p + 2, row.place);
      bind(p + 3, row.directory);
      bind(p + 4, row.name);
      sqlite3_bind_int64(st, p + 5, row.size);
      bind(p + 6, row.owner);
    }
    const int rc = s.step();
    sqlite3_reset(st);
    n = 0;
    texts.clear();
    return rc == SQLITE_DONE ? kNoError : code(rc);
  };
  // Texts kept until the batch is sent: in place when they outlive it and are stored as they are.
  auto keep_exact = [&](const std::string& exact, bool lasting) {
    if (lasting && printable_ascii(exact)) return Text{exact.data(), 0, exact.size()};
    const size_t at = texts.size();
    append_exact(texts, exact);
    return Text{nullptr, at, texts.size() - at};
  };
  auto keep_stored = [&](const std::string& cp437, bool lasting) {
    if (lasting && printable_ascii(cp437)) return Text{cp437.data(), 0, cp437.size()};
    const size_t at = texts.size();
    append_stored(texts, cp437);
    return Text{nullptr, at, texts.size() - at};
  };
  bool has_directory = false;  // in directory: that of the batch's last file, as it is kept
  std::string last_directory;
  Text directory{};
  auto add = [&](const BigFile& f, int64_t place, bool lasting) -> int {
    Row& row = rows[n];
    row.place = place;
    row.size = f.size;
    if (!has_directory || f.directory != last_directory) {
      directory = keep_exact(f.directory, lasting);
      last_directory = f.directory;
      has_directory = true;
    }
    row.directory = directory;
    row.name = keep_exact(f.name, lasting);
    row.owner = keep_stored(f.owner, lasting);
    if (++n < kRows) return kNoError;
    has_directory = false;  // a directory in the buffer goes with it
    return send(many);
  };
  // Those of big_files, then those of a summary's list (one BigFile, given anew for each).
  int rc = kNoError;
  const int64_t in_memory = int64_t(r.big_files.size());
  for (int64_t i = 0; i < in_memory && rc == kNoError; ++i) rc = add(r.big_files[size_t(i)], i, true);
  if (rc == kNoError && r.more_big_files) {
    has_directory = false;
    HistoryRun listed;
    listed.more_big_files = r.more_big_files;
    rc = for_each_big_file(listed, [&](const BigFile& f, int64_t place) { return add(f, in_memory + place, false); });
  }
  if (rc != kNoError || n == 0) return rc;
  Stmt rest(db_, big_insert_sql(n));
  if (rest.prepared() != SQLITE_OK) return code(rest.prepared());
  return send(rest);
}

HistoryRun run_of(const Stmt& s) {
  HistoryRun r;
  r.id = s.col(0);
  r.query = s.col_text(1);
  r.when = s.col(2);
  r.station = s.col_text(3);
  r.lines_per_page = int(s.col(4));
  r.line_count = s.col(5);
  r.file_count = s.col(6);
  r.total_bytes = s.col(7);
  r.unusual_count = s.col(8);
  return r;
}

int SqliteHistory::load_rows(HistoryRun* r) {
  int rc;
  Stmt own(db_, "SELECT \"OWNER\",\"FILES\",\"BYTES\" FROM \"HISTORY_OWNERS\" WHERE \"RUNID\"=?1 ORDER BY \"SEQ\"");
  if (own.prepared() != SQLITE_OK) return code(own.prepared());
  own.num(1, r->id);
  while ((rc = own.step()) == SQLITE_ROW) r->owners.push_back({own.col_text(0), own.col(1), own.col(2)});
  if (rc != SQLITE_DONE) return code(rc);
  Stmt big(db_,
           "SELECT \"DIRECTORY\",\"NAME\",\"SIZE\",\"OWNER\" FROM \"HISTORY_BIG\" WHERE \"RUNID\"=?1 ORDER BY \"SEQ\"");
  if (big.prepared() != SQLITE_OK) return code(big.prepared());
  big.num(1, r->id);
  while ((rc = big.step()) == SQLITE_ROW)
    r->big_files.push_back({big.col_exact(0), big.col_exact(1), big.col(2), big.col_text(3)});
  return rc == SQLITE_DONE ? kNoError : code(rc);
}

int SqliteHistory::count(int64_t* n) {
  Stmt s(db_, "SELECT count(*) FROM \"HISTORY_RUNS\"");
  if (s.prepared() != SQLITE_OK) return code(s.prepared());
  const int rc = s.step();
  if (rc != SQLITE_ROW) return code(rc);
  *n = s.col(0);
  return kNoError;
}

int SqliteHistory::scan(int64_t after, int limit, std::vector<KeyedRun>* out) {
  out->clear();
  Stmt s(db_, std::string("SELECT ") + kRunColumns +
                  ",\"QUERYKEY\" FROM \"HISTORY_RUNS\" WHERE \"RUNID\">?1 ORDER BY \"RUNID\" LIMIT ?2");
  if (s.prepared() != SQLITE_OK) return code(s.prepared());
  s.num(1, after);
  s.num(2, limit);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) out->push_back({s.col_text(9), run_of(s)});
  if (rc != SQLITE_DONE) return code(rc);
  for (KeyedRun& k : *out)
    if ((rc = load_rows(&k.run)) != kNoError) return rc;
  return kNoError;
}

int SqliteHistory::put(const KeyedRun& k) {
  const HistoryRun& r = k.run;
  Stmt ins(db_,
           "INSERT INTO \"HISTORY_RUNS\"(\"RUNID\",\"QUERYKEY\",\"QUERY\",\"WHEN_UTC\",\"STATION\","
           "\"LINES_PER_PAGE\",\"LINE_COUNT\",\"FILE_COUNT\",\"TOTAL_BYTES\",\"UNUSUAL_COUNT\") "
           "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
  if (ins.prepared() != SQLITE_OK) return code(ins.prepared());
  ins.num(1, r.id);
  ins.text(2, k.key);
  ins.text(3, r.query);
  ins.num(4, r.when);
  ins.text(5, r.station);
  ins.num(6, r.lines_per_page);
  ins.num(7, r.line_count);
  ins.num(8, r.file_count);
  ins.num(9, r.total_bytes);
  ins.num(10, r.unusual_count);
  if (int rc = ins.run(); rc != SQLITE_OK) return code(rc);
  return insert_rows(r.id, r);
}

int SqliteHistory::end_move(bool commit, int64_t high) {
  if (!db_ || sqlite3_get_autocommit(db_)) return kNoError;
  if (!commit) {
    exec("ROLLBACK");
    return kNoError;
  }
  // AUTOINCREMENT keeps the highest number given in sqlite_sequence.
  Stmt up(db_, "UPDATE \"sqlite_sequence\" SET \"seq\"=max(\"seq\",?1) WHERE \"name\"='HISTORY_RUNS'");
  int rc = up.prepared() == SQLITE_OK ? (up.num(1, high), up.run()) : up.prepared();
  if (rc == SQLITE_OK && sqlite3_changes(db_) == 0) {
    Stmt ins(db_, "INSERT INTO \"sqlite_sequence\"(\"name\",\"seq\") VALUES('HISTORY_RUNS',?1)");
    rc = ins.prepared() == SQLITE_OK ? (ins.num(1, high), ins.run()) : ins.prepared();
  }
  if (rc != SQLITE_OK) return fail(rc);
  if ((rc = exec("COMMIT")) != SQLITE_OK) return fail(rc);
  return kNoError;
}

int SqliteHistory::destroy() {
  if (db_ && !sqlite3_get_autocommit(db_)) exec("ROLLBACK");
  close();
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return code_of_errno(errno, kDiskError);
  ::unlink((path_ + "-journal").c_str());
  return kNoError;
}

int SqliteHistory::runs(const std::string& key, std::vector<HistoryRun>* out) {
  Stmt s(db_, std::string("SELECT ") + kRunColumns +
                  " FROM \"HISTORY_RUNS\" WHERE \"QUERYKEY\"=?1 ORDER BY \"RUNID\" DESC");
  if (s.prepared() != SQLITE_OK) return code(s.prepared());
  s.text(1, key);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) out->push_back(run_of(s));
  return rc == SQLITE_DONE ? kNoError : code(rc);
}

int SqliteHistory::run(const std::string& key, int64_t id, bool before, HistoryRun* out, bool* found) {
  *found = false;
  // One read transaction: the run and its owners and big files as one station wrote them.
  int rc = exec("BEGIN");
  if (rc != SQLITE_OK) return fail(rc);
  Stmt s(db_, std::string("SELECT ") + kRunColumns + " FROM \"HISTORY_RUNS\" WHERE \"QUERYKEY\"=?1 AND " +
                  (before ? "\"RUNID\"<?2 ORDER BY \"RUNID\" DESC LIMIT 1" : "\"RUNID\"=?2"));
  if (s.prepared() != SQLITE_OK) return fail(s.prepared());
  s.text(1, key);
  s.num(2, id);
  rc = s.step();
  if (rc == SQLITE_DONE) {
    exec("COMMIT");
    return kNoError;
  }
  if (rc != SQLITE_ROW) return fail(rc);
  HistoryRun r = run_of(s);
  sqlite3_reset(s.get());
  if ((rc = load_rows(&r)) != kNoError) {
    exec("ROLLBACK");
    return rc;
  }
  exec("COMMIT");
  *out = std::move(r);
  *found = true;
  return kNoError;
}

}  // namespace

std::unique_ptr<HistoryStore> make_sqlite_history(const std::string& path) {
  return std::make_unique<SqliteHistory>(path);
}

}  // namespace data::history_detail
