/*
 * Keeps fixed-width records of code page 437 text in an SQLite table and reaches them by position,
 * by key or in key order through one record buffer. Reads decode a row into the buffer; writes
 * encode the buffer and derive the key value from it. Stations coordinate through rows of a marks
 * table, where position 0 stands for the whole file and other positions for held records, checked
 * and changed inside write transactions. Sequential reading keeps two anchors, one per direction,
 * apart from the position of the record last read, which put() and remove() act on. Outcomes end
 * up in errcode_ and errtext_.
 */
#include "platform/keyed_file.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <mutex>
#include <thread>

#include "platform/cp437.hpp"
#include "platform/keyed_fault.hpp"
#include "platform/waits.hpp"

namespace platform {
namespace {

// Stored in the database header by create() and compared by identify(); a database with another
// value is refused as not a data file.
constexpr int kApplicationId = 0x54414C56;  // "TALV"
constexpr int kFormat = 1;
// How long SQLite itself retries a locked database before it reports busy. Waiting for another
// station's mark is a separate loop that sleeps kPoll between tries.
constexpr int kBusyTimeoutMs = 10000;
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr const char* kMarks = "TALVEN_MARKS";
constexpr const char* kMeta = "TALVEN_FILE";

// Shared by every file object of the process; 0 means that marks never go stale.
std::atomic<int> g_stale_limit{0};

// These numbers are what callers see in errcode_, so they are part of the interface and cannot be
// renumbered freely.
enum Code {
  kOk = 0,
  kNotFound = 2,
  kAccess = 5,
  kMemory = 8,
  kSharing = 32,
  kNotAvailable = 33,
  kNoRecord = 35,
  kNotData = 36,
  kNotOpen = 37,
  kDiskFull = 39,
  kDupKey = 40,
  kHeld = 43,
  kRebuild = 46,
  kLayout = 47,
  kAlreadyOpen = 52,
  kDamaged = 57,
  kMemo = 73,
  kDiskError = 90,
};

const char* text_of(int code) {
  switch (code) {
    case kOk: return "";
    case kNotFound: return "FILE NOT FOUND";
    case kAccess: return "ACCESS DENIED";
    case kMemory: return "INSUFFICIENT MEMORY";
    case kSharing: return "SHARING VIOLATION";
    case kNotAvailable: return "RECORD NOT AVAILABLE";
    case kNoRecord: return "RECORD NOT FOUND";
    case kNotData: return "NOT A DATA FILE";
    case kNotOpen: return "FILE NOT OPEN";
    case kDiskFull: return "DISK FULL";
    case kDupKey: return "CREATES DUPLICATE KEY";
    case kHeld: return "RECORD IS ALREADY HELD";
    case kRebuild: return "KEY FILE MUST BE REBUILT";
    case kLayout: return "INVALID RECORD DECLARATION";
    case kAlreadyOpen: return "FILE ALREADY OPEN";
    case kDamaged: return "DATA FILE DAMAGED";
    case kMemo: return "MEMO FILE NOT FOUND";
    default: return "DISK ERROR";
  }
}

// Covers the causes that have a code of their own; everything else becomes the code the caller
// considers fitting for its situation.
int code_of_errno(int e, int otherwise) {
  switch (e) {
    case EACCES:
    case EPERM:
    case EROFS: return kAccess;
    case ENOSPC:
    case EDQUOT: return kDiskFull;
    case ENOENT: return kNotFound;
    default: return otherwise;
  }
}

// ---- Code page 437 <-> UTF-8, byte for byte ----

struct Codec {
  std::array<std::string, 256> utf8;
  Codec() {
    for (int b = 0; b < 256; ++b) {
      if (b < 0x20) {
        utf8[b] = std::string(1, char(b));  // control bytes stay themselves
      } else {
        char c = char(b);
        utf8[b] = cp437_to_utf8(std::string_view(&c, 1));
      }
    }
  }
};

const Codec& codec() {
  static const Codec c;
  return c;
}

// Writes all n bytes, trailing blanks included. Printable ASCII skips the table because its UTF-8
// form is the same byte; 0x7F and everything above goes through it.
void encode(const char* bytes, int n, std::string& out) {
  out.clear();
  const auto& c = codec();
  for (int i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x20 && b < 0x7F)
      out += char(b);
    else
      out += c.utf8[b];
  }
}

// Decodes UTF-8 text into at most width code page 437 bytes, padding with blanks. A character the
// code page lacks becomes '?'.
void decode(const unsigned char* s, int n, char* out, int width) {
  int o = 0, i = 0;
  while (i < n && o < width) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out[o++] = char(b);
      ++i;
      continue;
    }
    char32_t cp = 0;
    // The lead byte gives the length. For C3 A9 it is 2 and cp starts as 03; the next byte makes
    // it (03 << 6) | 29 = E9, which is code page byte 82. A stray continuation byte counts as
    // length 1 and as an unknown character.
    int len = (b >= 0xF0) ? 4 : (b >= 0xE0) ? 3 : (b >= 0xC0) ? 2 : 1;
    cp = (len == 4) ? (b & 0x07) : (len == 3) ? (b & 0x0F) : (len == 2) ? (b & 0x1F) : 0xFFFD;
    for (int k = 1; k < len; ++k) {
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) {
        // A broken sequence consumes only the bytes that belonged to it, so the next character
        // survives: C3 41 gives "?A".
        len = k;
        cp = 0xFFFD;
        break;
      }
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    i += len;
    auto m = unicode_to_cp437(cp);
    out[o++] = m ? char(*m) : '?';
  }
  while (o < width) out[o++] = ' ';
}

// The key value of a key field: a-z turned into capitals; empty when the field is entirely blank.
std::string key_value(const char* field, int width) {
  std::string k(field, size_t(width));
  bool blank = true;
  for (char& ch : k) {
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    if (ch != ' ') blank = false;
  }
  if (blank) k.clear();
  return k;
}

// SQL: talven_key(text, width) -> the key value (BLOB) of the field text, NULL when blank.
void sql_key(sqlite3_context* ctx, int, sqlite3_value** argv) {
  int width = sqlite3_value_int(argv[1]);
  // The width comes from SQL, so it is bounded before it becomes an allocation size.
  if (width <= 0 || width > 4096) {
    sqlite3_result_null(ctx);
    return;
  }
  // Starting from blanks makes a NULL field behave like an empty one, and both then yield a NULL
  // key. The text takes the same path as a record read into the buffer, so SQL and C++ derive
  // identical keys.
  std::string raw(size_t(width), ' ');
  if (sqlite3_value_type(argv[0]) != SQLITE_NULL) {
    const unsigned char* t = sqlite3_value_text(argv[0]);
    decode(t, sqlite3_value_bytes(argv[0]), raw.data(), width);
  }
  std::string k = key_value(raw.data(), width);
  if (k.empty())
    sqlite3_result_null(ctx);
  else
    sqlite3_result_blob(ctx, k.data(), int(k.size()), SQLITE_TRANSIENT);
}

std::string quoted(const std::string& id) { return "\"" + id + "\""; }

uint64_t random64() {
  static thread_local std::mt19937_64 gen{std::random_device{}() ^
                                          (uint64_t(getpid()) << 32) ^
                                          uint64_t(std::chrono::steady_clock::now()
                                                       .time_since_epoch()
                                                       .count())};
  return gen();
}

// Dropping the lowest bit leaves 63 bits, so the stamp is not negative as an int64_t. A fresh
// stamp per mark shows whether a mark has been renewed since it was last seen.
int64_t new_stamp() { return int64_t(random64() >> 1); }

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

// ---- Prepared statements ----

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
  kBegin,
  kCommit,
  kRollback,
  kStmtCount
};

// Prepares each statement on first use and keeps it for the life of the connection. The object
// must be destroyed before the connection is closed, and the sql texts must be filled in before
// get() is called.
struct KeyedFile::Statements {
  sqlite3* db;
  std::array<std::string, kStmtCount> sql;
  std::array<sqlite3_stmt*, kStmtCount> st{};
  explicit Statements(sqlite3* d) : db(d) {}
  ~Statements() {
    for (auto* s : st)
      if (s) sqlite3_finalize(s);
  }
  // The prepared, reset statement, or null (the failure is in the connection's error state).
  sqlite3_stmt* get(int id, int* rc) {
    if (!st[id]) {
      *rc = sqlite3_prepare_v3(db, sql[id].c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st[id], nullptr);
      if (*rc != SQLITE_OK) {
        st[id] = nullptr;
        return nullptr;
      }
    } else {
      // Each id has a single statement object, so asking for it again ends a row still being read
      // from it. Copy the columns out before reusing the id.
      sqlite3_reset(st[id]);
      sqlite3_clear_bindings(st[id]);
    }
    *rc = SQLITE_OK;
    return st[id];
  }
};

namespace {

// Resets a statement when leaving scope, so it holds no read lock.
struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    if (s) sqlite3_reset(s);
  }
};

}  // namespace

// ---- Construction ----

KeyedFile::KeyedFile(KeyedLayout layout, std::string station, char* buffer)
    : layout_(std::move(layout)), station_(std::move(station)) {
  // The table is named after the file up to its first dot: "ITEMS.DAT" gives ITEMS, and a name
  // without a dot is used whole.
  table_ = layout_.dos_name.substr(0, layout_.dos_name.find('.'));
  if (buffer) {
    // A caller's buffer is used directly. It must hold record_size bytes and outlive the use of
    // this object, and its contents are blanked below.
    buf_ = buffer;
  } else {
    own_buf_ = std::make_unique<char[]>(size_t(layout_.record_size));
    buf_ = own_buf_.get();
  }
  clear();
  set_key_field_index();
}

KeyedFile::~KeyedFile() { close(); }

// The key must coincide with one whole field in offset and width, since SQL recomputes it from
// that column. Without such a field key_field_ stays -1, and opening and creating are refused with
// code 47.
void KeyedFile::set_key_field_index() {
  key_field_ = -1;
  for (size_t i = 0; i < layout_.fields.size(); ++i)
    if (layout_.fields[i].offset == layout_.key_offset &&
        layout_.fields[i].width == layout_.key_width)
      key_field_ = int(i);
}

std::string KeyedFile::default_station() {
  static std::mutex m;
  static pid_t pid = 0;
  static std::string id;
  std::lock_guard<std::mutex> lock(m);
  // A forked child inherits the static id, so a changed process id forces a new one; otherwise
  // parent and child would treat each other's marks as their own.
  if (pid != getpid()) {
    pid = getpid();
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "station");
    char tail[64];
    // Gives host, process id and eight random hex digits, for example "host:1234:0a1b2c3d". The
    // random part tells apart two processes that got the same id one after the other.
    std::snprintf(tail, sizeof tail, ":%ld:%08llx", long(pid),
                  static_cast<unsigned long long>(random64() & 0xFFFFFFFFu));
    id = std::string(host) + tail;
  }
  return id;
}

// Zero and negative values switch the expiry off.
void KeyedFile::set_stale_mark_limit(int seconds) { g_stale_limit = seconds > 0 ? seconds : 0; }
int KeyedFile::stale_mark_limit() { return g_stale_limit.load(); }

// ---- Error state ----

bool KeyedFile::ok() {
  errcode_ = kOk;
  errtext_.clear();
  return true;
}

bool KeyedFile::fail(int code) {
  errcode_ = code;
  errtext_ = text_of(code);
  return false;
}

// Turns an SQLite result into one of the codes above. An injected fault is looked at first,
// because the result code alone may not tell which fault was chosen.
bool KeyedFile::fail_sqlite(int rc) {
  int injected = keyed_fault::detail::take_unreported();
  if (injected >= 0) {
    switch (keyed_fault::Fault(injected)) {
      case keyed_fault::Fault::DiskFull: return fail(kDiskFull);
      case keyed_fault::Fault::AccessDenied: return fail(kAccess);
      case keyed_fault::Fault::IoError: return fail(kDiskError);
      case keyed_fault::Fault::Locked: return fail(kSharing);
    }
  }
  int sys = db_ ? sqlite3_system_errno(db_) : 0;
  // The low byte is the primary code, the bits above it the extended detail. A unique violation is
  // 2067, whose low byte is 19, SQLITE_CONSTRAINT.
  switch (rc & 0xFF) {
    case SQLITE_FULL: return fail(kDiskFull);
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return fail(kAccess);
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return fail(kSharing);
    case SQLITE_NOMEM: return fail(kMemory);
    case SQLITE_CORRUPT:
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
    case SQLITE_ERROR: return fail(kDamaged);
    case SQLITE_NOTADB: return fail(kNotData);
    case SQLITE_CONSTRAINT:
      // The whole code is needed here: only a clash in a unique index is a duplicate key, and any
      // other broken constraint counts as damage.
      return fail(rc == SQLITE_CONSTRAINT_UNIQUE ? kDupKey : kDamaged);
    case SQLITE_CANTOPEN:
    // These results say only that input or output failed, so the system's errno decides between
    // access, disk full, not found and disk error.
    case SQLITE_IOERR: return fail(code_of_errno(sys, kDiskError));
    default: return fail(kDiskError);
  }
}

bool KeyedFile::not_open() { return fail(kNotOpen); }

// ---- SQL texts ----

namespace {

struct SqlParts {
  std::string t, k, cols, fetch, insert_cols, insert_vals, update_set;
};

}  // namespace

// check_keys() compares this text with the stored one character by character. A change in spelling
// or spacing makes existing files report code 46 until they are rebuilt.
std::string KeyedFile::index_sql() const {
  return std::string("CREATE ") + (layout_.unique_key ? "UNIQUE " : "") + "INDEX " +
         quoted(table_ + "_" + layout_.key_name) + " ON " + quoted(table_) + "(" +
         quoted(layout_.key_name) + ")";
}

// Stored when the file is created and compared as a whole on opening, so a change to this format
// makes existing files fail with code 47.
std::string KeyedFile::layout_text() const {
  std::string s = layout_.dos_name + ";" + std::to_string(layout_.record_size);
  for (const auto& f : layout_.fields)
    s += ";" + f.name + "@" + std::to_string(f.offset) + "+" + std::to_string(f.width);
  s += ";" + layout_.key_name + "@" + std::to_string(layout_.key_offset) + "+" +
       std::to_string(layout_.key_width) + (layout_.unique_key ? ":UNIQUE" : ":DUP");
  return s;
}

std::string KeyedFile::key_sql_expr() const {
  const auto& f = layout_.fields[size_t(key_field_)];
  return "talven_key(" + quoted(f.name) + "," + std::to_string(f.width) + ")";
}

// Builds every statement text once per connection. Parameters are numbered so that bind_record()
// fits both insert and update: with 3 fields, ?1 to ?3 are the fields, ?4 is the key, and ?5 is
// the RECNO of the update.
void KeyedFile::prepare_texts() {
  SqlParts p;
  p.t = quoted(table_);
  p.k = quoted(layout_.key_name);
  std::string fields;
  for (size_t i = 0; i < layout_.fields.size(); ++i) {
    fields += "," + quoted(layout_.fields[i].name);
    p.insert_cols += quoted(layout_.fields[i].name) + ",";
    p.insert_vals += "?" + std::to_string(i + 1) + ",";
    p.update_set += quoted(layout_.fields[i].name) + "=?" + std::to_string(i + 1) + ",";
  }
  int nk = int(layout_.fields.size()) + 1;  // parameter number of the key value
  p.insert_cols += p.k;
  p.insert_vals += "?" + std::to_string(nk);
  p.update_set += p.k + "=?" + std::to_string(nk);
  std::string all = "\"RECNO\"," + p.k + fields;
  std::string keyonly = "\"RECNO\"," + p.k;

  // Take the records A/1, B/2, B/5 and C/3. Forward from B/2 exclusive, the first half finds B/5;
  // from B/5 it finds nothing and the second half gives C/3. A NULL key satisfies neither
  // comparison, so records with a blank key do not appear in sequential reading.
  auto seq = [&](bool fwd, bool inc, const std::string& cols) {
    // Two index seeks in one statement: the rest of the run of equal keys, then the next key.
    std::string rel1 = fwd ? (inc ? ">=" : ">") : (inc ? "<=" : "<");
    std::string rel2 = fwd ? ">" : "<";
    std::string dir = fwd ? "" : " DESC";
    return "SELECT * FROM (SELECT " + cols + " FROM " + p.t + " WHERE " + p.k +
           "=?1 AND \"RECNO\"" + rel1 + "?2 ORDER BY \"RECNO\"" + dir +
           " LIMIT 1) UNION ALL SELECT * FROM (SELECT " + cols + " FROM " + p.t + " WHERE " + p.k +
           rel2 + "?1 ORDER BY " + p.k + dir + ",\"RECNO\"" + dir + " LIMIT 1) LIMIT 1";
  };
  auto& s = st_->sql;
  s[kSeqFwdExc] = seq(true, false, all);
  s[kSeqFwdInc] = seq(true, true, all);
  s[kSeqBackExc] = seq(false, false, all);
  s[kSeqBackInc] = seq(false, true, all);
  // These four return only position and key, both present in the index, so skip(), eof() and bof()
  // need not read the record itself.
  s[kSeqFwdExcKey] = seq(true, false, keyonly);
  s[kSeqFwdIncKey] = seq(true, true, keyonly);
  s[kSeqBackExcKey] = seq(false, false, keyonly);
  s[kSeqBackIncKey] = seq(false, true, keyonly);
  s[kGetPos] = "SELECT " + all + " FROM " + p.t + " WHERE \"RECNO\"=?1";
  // Among equal keys the lowest RECNO wins, which makes a read by key repeatable in files that
  // allow duplicates.
  s[kGetKey] = "SELECT " + all + " FROM " + p.t + " WHERE " + p.k + "=?1 ORDER BY \"RECNO\" LIMIT 1";
  s[kDup] = "SELECT 1 FROM " + p.t + " WHERE " + p.k + "=?1 AND \"RECNO\"<>?2 LIMIT 1";
  s[kInsert] = "INSERT INTO " + p.t + "(" + p.insert_cols + ") VALUES(" + p.insert_vals + ")";
  s[kUpdate] = "UPDATE " + p.t + " SET " + p.update_set + " WHERE \"RECNO\"=?" +
               std::to_string(nk + 1);
  s[kDelete] = "DELETE FROM " + p.t + " WHERE \"RECNO\"=?1";
  std::string m = quoted(kMarks);
  s[kMarkGet] = "SELECT \"STATION\",\"STAMP\" FROM " + m + " WHERE \"RECNO\"=?1";
  s[kMarkSet] = "INSERT OR REPLACE INTO " + m + "(\"RECNO\",\"STATION\",\"STAMP\") VALUES(?1,?2,?3)";
  // Position 0 is left out, so ending the holds does not give up an exclusive open.
  s[kMarkDropOwnHolds] = "DELETE FROM " + m + " WHERE \"STATION\"=?1 AND \"RECNO\"<>0";
  s[kMarkDropOwnAll] = "DELETE FROM " + m + " WHERE \"STATION\"=?1";
  s[kMarkDropExact] =
      "DELETE FROM " + m + " WHERE \"RECNO\"=?1 AND \"STATION\"=?2 AND \"STAMP\"=?3";
  // Takes the write lock at the start, so no other station can change a mark between its check and
  // the write that depends on it.
  s[kBegin] = "BEGIN IMMEDIATE";
  s[kCommit] = "COMMIT";
  s[kRollback] = "ROLLBACK";
}

// ---- Small SQL helpers ----

// Runs a statement to completion; SQLite's result code.
int KeyedFile::run(int id, const std::function<void(sqlite3_stmt*)>& bind) {
  int rc;
  sqlite3_stmt* s = st_->get(id, &rc);
  if (!s) return rc;
  if (bind) bind(s);
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  sqlite3_reset(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int KeyedFile::exec(const std::string& sql) {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

bool KeyedFile::begin() {
  int rc = run(kBegin, nullptr);
  if (rc != SQLITE_OK) return fail_sqlite(rc);
  return true;
}

bool KeyedFile::commit() {
  int rc = run(kCommit, nullptr);
  if (rc != SQLITE_OK) {
    // A COMMIT that fails as busy leaves the transaction open; without the rollback the next
    // begin() on this connection would fail.
    if (!sqlite3_get_autocommit(db_)) run(kRollback, nullptr);
    return fail_sqlite(rc);
  }
  return true;
}

// Groups several reads under one read transaction. If one is already open, it does nothing and
// leaves the ending to its owner. Held reads and writes do not fit inside, because begin() would
// ask SQLite for a nested transaction.
KeyedFile::ReadBatch::ReadBatch(KeyedFile& file) : file_(file) {
  if (file_.db_ && sqlite3_get_autocommit(file_.db_))
    began_ = sqlite3_exec(file_.db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
}

KeyedFile::ReadBatch::~ReadBatch() {
  // A serious error may already have ended the transaction; autocommit being on again shows that
  // nothing is left to commit.
  if (!began_ || !file_.db_ || sqlite3_get_autocommit(file_.db_)) return;
  if (sqlite3_exec(file_.db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    sqlite3_exec(file_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void KeyedFile::rollback() {
  // SQLite rolls back by itself after some errors, so this first checks that a transaction is
  // still open. The recorded error code is left alone, which lets callers roll back before or
  // after setting it.
  if (db_ && !sqlite3_get_autocommit(db_)) run(kRollback, nullptr);
}

// The mark on a position (0 = the file): station and stamp; false when none. rc receives failures.
bool KeyedFile::read_mark(int64_t recno, std::string* station, int64_t* stamp, int* rc) {
  sqlite3_stmt* s = st_->get(kMarkGet, rc);
  if (!s) return false;
  Reset r{s};
  sqlite3_bind_int64(s, 1, recno);
  int step = sqlite3_step(s);
  if (step == SQLITE_ROW) {
    station->assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                    size_t(sqlite3_column_bytes(s, 0)));
    *stamp = sqlite3_column_int64(s, 1);
    *rc = SQLITE_OK;
    return true;
  }
  *rc = step == SQLITE_DONE ? SQLITE_OK : step;
  return false;
}

// RECNO is the primary key of the marks, so this replaces a mark that is already there, whoever
// owns it. Callers must have checked the owner in the same transaction.
int KeyedFile::set_mark(int64_t recno) {
  return run(kMarkSet, [&](sqlite3_stmt* s) {
    sqlite3_bind_int64(s, 1, recno);
    sqlite3_bind_text(s, 2, station_.c_str(), int(station_.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, new_stamp());
  });
}

// Serves both statements that take just the station: one drops the record holds, the other the
// mark on the file as well.
int KeyedFile::drop_own(int id) {
  return run(id, [&](sqlite3_stmt* s) {
    sqlite3_bind_text(s, 1, station_.c_str(), int(station_.size()), SQLITE_TRANSIENT);
  });
}

// Matching station and stamp removes only the mark that was judged stale, not one renewed since.
int KeyedFile::drop_exact(int64_t recno, const std::string& station, int64_t stamp) {
  return run(kMarkDropExact, [&](sqlite3_stmt* s) {
    sqlite3_bind_int64(s, 1, recno);
    sqlite3_bind_text(s, 2, station.c_str(), int(station.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, stamp);
  });
}

// ---- Opening ----

bool KeyedFile::share() { return open_file(false); }
bool KeyedFile::open() { return open_file(true); }

bool KeyedFile::connect(int flags) {
  int rc = sqlite3_open_v2(layout_.dos_name.c_str(), &db_, flags, keyed_fault::detail::vfs_name());
  if (rc != SQLITE_OK) {
    int sys = db_ ? sqlite3_system_errno(db_) : 0;
    int injected = keyed_fault::detail::take_unreported();
    // SQLite usually hands back a handle even when opening fails, and it has to be closed. The
    // system errno is read before that because it belongs to the handle.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    if (injected >= 0) {
      keyed_fault::detail::take_unreported();
      if (keyed_fault::Fault(injected) == keyed_fault::Fault::DiskFull) return fail(kDiskFull);
      if (keyed_fault::Fault(injected) == keyed_fault::Fault::AccessDenied) return fail(kAccess);
      return fail(kDiskError);
    }
    if ((rc & 0xFF) == SQLITE_CANTOPEN) return fail(code_of_errno(sys ? sys : errno, kDiskError));
    return fail_sqlite(rc);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // Has to be registered before check_keys() or build() runs, as both call talven_key in their
  // SQL.
  sqlite3_create_function(db_, "talven_key", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                          sql_key, nullptr, nullptr);
  st_ = std::make_unique<Statements>(db_);
  prepare_texts();
  // SQLite falls back to read-only access when it cannot open for writing, so success alone does
  // not prove that the file can be written.
  if (sqlite3_db_readonly(db_, "main") == 1) {
    disconnect();
    return fail(kAccess);
  }
  return true;
}

void KeyedFile::disconnect() {
  // The statements are finalized first; SQLite would otherwise keep the connection alive behind
  // the closed handle.
  st_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  exclusive_ = false;
}

// Reads a one-value pragma or query as an integer; SQLite's result code.
int KeyedFile::query_int(const std::string& sql, int64_t* out, bool* found) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(s);
  *found = rc == SQLITE_ROW;
  if (rc == SQLITE_ROW) *out = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return (rc == SQLITE_ROW || rc == SQLITE_DONE) ? SQLITE_OK : rc;
}

int KeyedFile::query_text(const std::string& sql, std::string* out, bool* found) {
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

// Whether the open database is one of ours for this layout: 0, or the error code.
int KeyedFile::identify() {
  int64_t app = 0;
  bool found = false;
  int rc = query_int("PRAGMA application_id", &app, &found);
  if (rc != SQLITE_OK) {
    fail_sqlite(rc);
    return errcode_;
  }
  if (app != kApplicationId) return kNotData;
  std::string format, layout;
  rc = query_text(std::string("SELECT \"VALUE\" FROM ") + quoted(kMeta) + " WHERE \"NAME\"='FORMAT'",
                  &format, &found);
  if (rc != SQLITE_OK || !found) return kDamaged;
  if (format != std::to_string(kFormat)) return kLayout;
  rc = query_text(std::string("SELECT \"VALUE\" FROM ") + quoted(kMeta) + " WHERE \"NAME\"='LAYOUT'",
                  &layout, &found);
  if (rc != SQLITE_OK || !found) return kDamaged;
  if (layout != layout_text()) return kLayout;
  // The table's columns must be those of the layout.
  sqlite3_stmt* s = nullptr;
  rc = sqlite3_prepare_v2(db_, ("PRAGMA table_info(" + quoted(table_) + ")").c_str(), -1, &s,
                          nullptr);
  if (rc != SQLITE_OK) return kDamaged;
  std::vector<std::string> cols;
  while (sqlite3_step(s) == SQLITE_ROW)
    cols.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
  sqlite3_finalize(s);
  // The order matters as well as the names, and it repeats the column order of the table made by
  // create().
  std::vector<std::string> want{"RECNO"};
  for (const auto& f : layout_.fields) want.push_back(f.name);
  want.push_back(layout_.key_name);
  if (cols != want) return kDamaged;
  return kOk;
}

bool KeyedFile::open_file(bool exclusive) {
  before_wait();
  if (db_) return fail(kAlreadyOpen);
  // Checked before the disk is touched: without a key field, key_sql_expr() would index the field
  // list with -1.
  if (key_field_ < 0) return fail(kLayout);
  struct stat sb;
  if (::stat(layout_.dos_name.c_str(), &sb) != 0) return fail(code_of_errno(errno, kDiskError));
  if (!S_ISREG(sb.st_mode)) return fail(kNotData);
  if (::access(layout_.dos_name.c_str(), R_OK | W_OK) != 0) return fail(code_of_errno(errno, kAccess));
  {
    // The journal lives beside the file, so the directory must be writable too.
    std::string dir = layout_.dos_name.find('/') == std::string::npos
                          ? std::string(".")
                          : layout_.dos_name.substr(0, layout_.dos_name.rfind('/') + 1);
    if (::access(dir.c_str(), W_OK) != 0) return fail(code_of_errno(errno, kAccess));
  }
  if (!connect(SQLITE_OPEN_READWRITE)) return false;
  int id = identify();
  if (id != kOk) {
    disconnect();
    return fail(id);
  }
  // Only now that the file is known to be ours: settings that may write.
  exec("PRAGMA journal_mode=DELETE");
  exec("PRAGMA synchronous=FULL");
  if (!wait_file_mark(exclusive)) {
    // The code is saved so that the failure reported is the one from waiting, whatever the
    // clean-up does to the error state.
    int code = errcode_;
    disconnect();
    return fail(code);
  }
  exclusive_ = exclusive;
  hold_armed_ = false;
  position_ = 0;
  set();
  if (!check_keys()) {
    // A false result with code 46 is the one failure that keeps the connection, since build()
    // needs it to repair the index.
    if (errcode_ == kRebuild) return false;  // stays open: close() or build() follow
    int code = errcode_;
    close();
    return fail(code);
  }
  return ok();
}

// Waits while another station has the file opened exclusively (see stale_mark_limit()); with
// exclusive, then marks it as opened exclusively by this station.
bool KeyedFile::wait_file_mark(bool exclusive) {
  std::string seen_station;
  int64_t seen_stamp = 0;
  bool seen = false;
  auto since = Clock::now();
  for (;;) {
    if (!begin()) return false;
    std::string station;
    int64_t stamp = 0;
    int rc;
    bool marked = read_mark(0, &station, &stamp, &rc);
    if (rc != SQLITE_OK) {
      rollback();
      return fail_sqlite(rc);
    }
    if (marked && station != station_) {
      // The age is measured on this station's clock from the first sight of this exact mark, so
      // clocks need not agree between machines. With a limit of 30 seconds, a mark renewed after
      // 20 starts a new 30.
      if (!seen || station != seen_station || stamp != seen_stamp) {
        seen = true;
        seen_station = station;
        seen_stamp = stamp;
        since = Clock::now();
      }
      int limit = stale_mark_limit();
      // Without a limit there is no waiting: a file opened exclusively elsewhere is refused at
      // once with code 32.
      if (limit <= 0) {
        rollback();
        return fail(kSharing);
      }
      if (seconds_since(since) < limit) {
        // The write lock is given up before sleeping, as the other station needs it to remove its
        // mark.
        rollback();
        std::this_thread::sleep_for(kPoll);
        continue;
      }
      // Left over from a failed station: clear it.
      rc = drop_exact(0, station, stamp);
      if (rc != SQLITE_OK) {
        rollback();
        return fail_sqlite(rc);
      }
    }
    if (exclusive) {
      rc = set_mark(0);
      if (rc != SQLITE_OK) {
        rollback();
        return fail_sqlite(rc);
      }
    }
    return commit();
  }
}

// Code 46 when the index is not exactly ours or a key value is not the conversion of its field.
bool KeyedFile::check_keys() {
  sqlite3_stmt* s = nullptr;
  std::string q = "SELECT \"name\",\"sql\" FROM \"sqlite_master\" WHERE \"type\"='index' AND "
                  "\"tbl_name\"=?1 AND \"sql\" IS NOT NULL";
  int rc = sqlite3_prepare_v2(db_, q.c_str(), -1, &s, nullptr);
  if (rc != SQLITE_OK) return fail_sqlite(rc);
  sqlite3_bind_text(s, 1, table_.c_str(), -1, SQLITE_TRANSIENT);
  int count = 0;
  bool same = true;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    ++count;
    const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    if (!sql || index_sql() != sql) same = false;
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return fail_sqlite(rc);
  // Exactly one explicit index may exist on the table. Indexes that SQLite makes by itself have no
  // SQL text and were left out by the query.
  if (count != 1 || !same) return fail(kRebuild);
  int64_t bad = 0;
  bool found = false;
  // NOT INDEXED makes SQLite test the rows themselves instead of the index under suspicion. IS NOT
  // treats two NULLs as equal, so a blank key field with a NULL key passes. The test may read the
  // whole table.
  rc = query_int("SELECT \"RECNO\" FROM " + quoted(table_) + " NOT INDEXED WHERE " +
                     quoted(layout_.key_name) + " IS NOT " + key_sql_expr() + " LIMIT 1",
                 &bad, &found);
  if (rc != SQLITE_OK) return fail_sqlite(rc);
  if (found) return fail(kRebuild);
  return true;
}

bool KeyedFile::close() {
  if (db_) {
    // Leave no marks behind.
    if (begin()) {
      if (drop_own(kMarkDropOwnAll) == SQLITE_OK)
        commit();
      else
        rollback();
    }
    disconnect();
  }
  hold_armed_ = false;
  return ok();
}

// Makes the file and closes it again, whatever the outcome. A file that already fits the layout
// counts as success and keeps its records.
bool KeyedFile::create() {
  if (db_) return fail(kAlreadyOpen);
  if (key_field_ < 0) return fail(kLayout);
  if (!connect(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) return false;
  // Common exit: the code is saved, the connection dropped, and the code set again.
  auto done = [&](bool result) {
    int code = errcode_;
    disconnect();
    if (!result) return fail(code);
    return ok();
  };
  // The write lock makes stations that create at the same time take turns; the second one finds
  // the application id already set.
  if (!begin()) return done(false);
  int64_t app = 0, tables = 0;
  bool found = false;
  int rc = query_int("PRAGMA application_id", &app, &found);
  if (rc != SQLITE_OK) {
    rollback();
    fail_sqlite(rc);
    return done(false);
  }
  if (app == kApplicationId) {
    // Another station made it meanwhile: use it as it is.
    rollback();
    int id = identify();
    if (id != kOk) fail(id);
    return done(id == kOk);
  }
  rc = query_int("SELECT count(*) FROM \"sqlite_master\"", &tables, &found);
  // Only an empty database may be filled. Tables or an application id of someone else's are
  // refused, so nothing foreign is overwritten.
  if (rc != SQLITE_OK || app != 0 || tables != 0) {
    rollback();
    fail(kNotData);
    return done(false);
  }
  // AUTOINCREMENT keeps the number of a deleted record from being given to a new one, so an old
  // position cannot come to mean another record.
  std::string schema = "CREATE TABLE " + quoted(table_) +
                       "(\"RECNO\" INTEGER PRIMARY KEY AUTOINCREMENT";
  for (const auto& f : layout_.fields) schema += "," + quoted(f.name) + " TEXT NOT NULL";
  schema += "," + quoted(layout_.key_name) + " BLOB);";
  schema += index_sql() + ";";
  schema += std::string("CREATE TABLE ") + quoted(kMeta) +
            "(\"NAME\" TEXT PRIMARY KEY,\"VALUE\" TEXT NOT NULL);";
  schema += std::string("INSERT INTO ") + quoted(kMeta) + " VALUES('FORMAT','" +
            std::to_string(kFormat) + "'),('LAYOUT','" + layout_text() + "');";
  schema += std::string("CREATE TABLE ") + quoted(kMarks) +
            "(\"RECNO\" INTEGER PRIMARY KEY,\"STATION\" TEXT NOT NULL,\"STAMP\" INTEGER NOT NULL);";
  // Belongs to the same transaction as the tables, so other stations see either no data file or a
  // complete one.
  schema += "PRAGMA application_id=" + std::to_string(kApplicationId) + ";";
  rc = exec(schema);
  if (rc != SQLITE_OK) {
    fail_sqlite(rc);
    rollback();
    return done(false);
  }
  return done(commit());
}

bool KeyedFile::build() {
  before_wait();
  if (!db_) return not_open();
  // Everything up to the commit is one transaction: if the new index cannot be made, the old
  // indexes and key values come back.
  if (!begin()) return false;
  std::vector<std::string> names;
  {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_,
                                "SELECT \"name\" FROM \"sqlite_master\" WHERE \"type\"='index' AND "
                                "\"tbl_name\"=?1 AND \"sql\" IS NOT NULL",
                                -1, &s, nullptr);
    if (rc != SQLITE_OK) {
      rollback();
      return fail_sqlite(rc);
    }
    sqlite3_bind_text(s, 1, table_.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW)
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
  }
  std::string sql;
  // The indexes go first, so that correcting the keys one after the other cannot clash with a
  // unique index over old values.
  for (const auto& n : names) sql += "DROP INDEX " + quoted(n) + ";";
  sql += "UPDATE " + quoted(table_) + " SET " + quoted(layout_.key_name) + "=" + key_sql_expr() +
         " WHERE " + quoted(layout_.key_name) + " IS NOT " + key_sql_expr() + ";";
  sql += index_sql() + ";";
  int rc = exec(sql);
  if (rc != SQLITE_OK) {
    // The extended code is fetched before the rollback replaces it; it tells a duplicate key, 40,
    // from damage, 57.
    int ext = sqlite3_extended_errcode(db_);
    rollback();
    return fail_sqlite(ext ? ext : rc);
  }
  if (!commit()) return false;
  return ok();
}

// ---- Buffer ----

void KeyedFile::clear() { std::memset(buf_, ' ', size_t(layout_.record_size)); }
void KeyedFile::clear_low() { std::memset(buf_, 0x00, size_t(layout_.record_size)); }
void KeyedFile::clear_high() { std::memset(buf_, 0xFF, size_t(layout_.record_size)); }

std::string KeyedFile::buffer_key() const {
  return key_value(buf_ + layout_.key_offset, layout_.key_width);
}

// Unlike buffer_key(), this keeps a blank key as blanks: a starting point needs a value to compare
// with, while an empty key means that there is none.
std::string KeyedFile::buffer_key_for_position() const {
  std::string k(buf_ + layout_.key_offset, size_t(layout_.key_width));
  for (char& ch : k)
    if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
  return k;
}

void KeyedFile::bind_record(sqlite3_stmt* s) {
  std::string text;
  for (size_t i = 0; i < layout_.fields.size(); ++i) {
    const auto& f = layout_.fields[i];
    encode(buf_ + f.offset, f.width, text);
    // The same string is reused for each field, so SQLite must take its own copy, which
    // SQLITE_TRANSIENT requests.
    sqlite3_bind_text(s, int(i + 1), text.data(), int(text.size()), SQLITE_TRANSIENT);
  }
  std::string k = buffer_key();
  int nk = int(layout_.fields.size()) + 1;
  if (k.empty())
    sqlite3_bind_null(s, nk);
  else
    sqlite3_bind_blob(s, nk, k.data(), int(k.size()), SQLITE_TRANSIENT);
}

// Decodes the current row (RECNO, key, fields...) into dst.
void KeyedFile::decode_row(sqlite3_stmt* s, char* dst) const {
  for (size_t i = 0; i < layout_.fields.size(); ++i) {
    const auto& f = layout_.fields[i];
    // Column 0 is RECNO and column 1 the key, so field i is column i + 2. Only the bytes of the
    // fields are written; gaps between them keep their contents.
    int col = int(i + 2);
    const unsigned char* t = sqlite3_column_text(s, col);
    decode(t ? t : reinterpret_cast<const unsigned char*>(""), sqlite3_column_bytes(s, col),
           dst + f.offset, f.width);
  }
}

namespace {

std::string column_blob(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  int n = sqlite3_column_bytes(s, col);
  return p ? std::string(static_cast<const char*>(p), size_t(n)) : std::string();
}

}  // namespace

// ---- Sequential positioning ----

bool KeyedFile::set() {
  if (!db_) return not_open();
  // An empty key sorts below every stored key, and one of key_width + 1 bytes FF above every one,
  // even a key consisting only of FF. So next() starts at the first record and previous() at the
  // last.
  next_ = Anchor{std::string(), INT64_MIN, true};
  prev_ = Anchor{std::string(size_t(layout_.key_width + 1), '\xFF'), INT64_MAX, true};
  on_record_ = false;
  return ok();
}

bool KeyedFile::set_key() {
  if (!db_) return not_open();
  std::string k = buffer_key_for_position();
  // The extreme positions include the whole run of equal keys: next() gives its first record and
  // previous() its last. If the key does not occur, they give its nearest neighbours.
  next_ = Anchor{k, INT64_MIN, true};
  prev_ = Anchor{k, INT64_MAX, true};
  on_record_ = false;
  return ok();
}

bool KeyedFile::set_key(long position) {
  if (!db_) return not_open();
  std::string k = buffer_key_for_position();
  // Both anchors include the position itself, so either direction can return exactly that record
  // if it carries this key.
  next_ = Anchor{k, int64_t(position), true};
  prev_ = Anchor{k, int64_t(position), true};
  on_record_ = false;
  return ok();
}

int KeyedFile::seq_stmt(bool forward, bool inclusive, bool fetch) {
  int base = fetch ? kSeqFwdExc : kSeqFwdExcKey;
  // Forward exclusive is the base; backward adds 2 and inclusive adds 1. Backward, inclusive and
  // without the fields is 4 + 2 + 1 = 7, kSeqBackIncKey.
  return base + (forward ? 0 : 2) + (inclusive ? 1 : 0);
}

// One index look-up from an anchor. Returns the prepared statement positioned on the row (caller
// resets), or null with *rc set (SQLITE_DONE when no record).
sqlite3_stmt* KeyedFile::seek(bool forward, const Anchor& a, bool fetch, int* rc) {
  sqlite3_stmt* s = st_->get(seq_stmt(forward, a.inclusive, fetch), rc);
  if (!s) return nullptr;
  sqlite3_bind_blob(s, 1, a.key.data(), int(a.key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 2, a.pos);
  int step = sqlite3_step(s);
  if (step == SQLITE_ROW) {
    *rc = SQLITE_ROW;
    return s;
  }
  sqlite3_reset(s);
  *rc = step;
  return nullptr;
}

// Both anchors exclude the record just read, so next() and previous() move off it in either
// direction. on_record_ lets skip() know that the current record is still to be counted.
void KeyedFile::land_on(const std::string& key, int64_t pos) {
  next_ = Anchor{key, pos, false};
  prev_ = Anchor{key, pos, false};
  on_record_ = true;
  cur_key_ = key;
  cur_pos_ = pos;
  position_ = long(pos);
}

bool KeyedFile::next() { return sequential(true); }
bool KeyedFile::previous() { return sequential(false); }

bool KeyedFile::sequential(bool forward) {
  if (!db_) return not_open();
  // An armed hold turns this read into a held one, which needs a write transaction.
  if (hold_armed_) return held_read(forward ? kReadNext : kReadPrev, 0);
  int rc;
  sqlite3_stmt* s = seek(forward, forward ? next_ : prev_, true, &rc);
  if (!s) return rc == SQLITE_DONE ? fail(kNotAvailable) : fail_sqlite(rc);
  Reset r{s};
  decode_row(s, buf_);
  land_on(column_blob(s, 1), sqlite3_column_int64(s, 0));
  return ok();
}

// Moves the anchors without touching the buffer or position_. The record just read counts as the
// first one passed: on record 2 of 5, skip(2) passes 2 and 3, so next() gives 4 and previous()
// gives 3.
bool KeyedFile::skip(long count) {
  if (!db_) return not_open();
  while (count != 0) {
    bool forward = count > 0;
    std::string key;
    int64_t pos;
    if (on_record_) {
      key = cur_key_;
      pos = cur_pos_;
    } else {
      int rc;
      sqlite3_stmt* s = seek(forward, forward ? next_ : prev_, false, &rc);
      if (!s) {
        if (rc != SQLITE_DONE) return fail_sqlite(rc);
        // Ran over an end: stay there.
        if (forward) {
          // Past the last record, next() finds nothing while previous() gives the last one. The
          // backward case mirrors this, and the remaining count is dropped without an error.
          prev_ = Anchor{std::string(size_t(layout_.key_width + 1), '\xFF'), INT64_MAX, true};
          next_ = Anchor{prev_.key, INT64_MAX, false};
        } else {
          next_ = Anchor{std::string(), INT64_MIN, true};
          prev_ = Anchor{std::string(), INT64_MIN, false};
        }
        on_record_ = false;
        break;
      }
      key = column_blob(s, 1);
      pos = sqlite3_column_int64(s, 0);
      sqlite3_reset(s);
    }
    if (forward) {
      prev_ = Anchor{key, pos, true};
      next_ = Anchor{key, pos, false};
      --count;
    } else {
      next_ = Anchor{key, pos, true};
      prev_ = Anchor{key, pos, false};
      ++count;
    }
    on_record_ = false;
  }
  return ok();
}

// Probes for a following record without moving. A failed look-up also answers true, so that a
// reading loop ends, with the cause in the error code.
bool KeyedFile::eof() {
  if (!db_) {
    not_open();
    return true;
  }
  int rc;
  sqlite3_stmt* s = seek(true, next_, false, &rc);
  if (s) {
    sqlite3_reset(s);
    return false;
  }
  if (rc != SQLITE_DONE) fail_sqlite(rc);
  return true;
}

bool KeyedFile::bof() {
  if (!db_) {
    not_open();
    return true;
  }
  int rc;
  sqlite3_stmt* s = seek(false, prev_, false, &rc);
  if (s) {
    sqlite3_reset(s);
    return false;
  }
  if (rc != SQLITE_DONE) fail_sqlite(rc);
  return true;
}

// ---- Direct reads ----

bool KeyedFile::get(long position) {
  if (!db_) return not_open();
  if (position == 0) {
    // Position 0 means no record: it ends this station's holds, forgets the current record and
    // reports code 35, or the code of the release if that failed.
    hold_armed_ = false;
    position_ = 0;
    if (!release()) return false;
    return fail(kNoRecord);
  }
  if (hold_armed_) return held_read(kReadPos, position);
  int rc;
  sqlite3_stmt* s = st_->get(kGetPos, &rc);
  if (!s) return fail_sqlite(rc);
  Reset r{s};
  sqlite3_bind_int64(s, 1, position);
  rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return fail(kNoRecord);
  if (rc != SQLITE_ROW) return fail_sqlite(rc);
  decode_row(s, buf_);
  // The sequential anchors are not changed, so direct reads can be mixed into a sequential pass.
  // After a miss, the buffer and position_ stay as they were.
  position_ = position;
  return ok();
}

bool KeyedFile::get_key() {
  if (!db_) return not_open();
  if (hold_armed_) return held_read(kReadKey, 0);
  // A blank key is stored as NULL, which equals nothing in SQL, so the search is answered here
  // without a query.
  std::string k = buffer_key();
  if (k.empty()) return fail(kNoRecord);
  int rc;
  sqlite3_stmt* s = st_->get(kGetKey, &rc);
  if (!s) return fail_sqlite(rc);
  Reset r{s};
  sqlite3_bind_blob(s, 1, k.data(), int(k.size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return fail(kNoRecord);
  if (rc != SQLITE_ROW) return fail_sqlite(rc);
  decode_row(s, buf_);
  position_ = long(sqlite3_column_int64(s, 0));
  return ok();
}

bool KeyedFile::duplicate() {
  if (!db_) {
    not_open();
    return false;
  }
  // Clears the error state first: false means either no duplicate or a failed look-up, and only
  // the error code tells them apart.
  ok();
  if (!layout_.unique_key) return false;
  std::string k = buffer_key();
  if (k.empty()) return false;
  int rc;
  sqlite3_stmt* s = st_->get(kDup, &rc);
  if (!s) {
    fail_sqlite(rc);
    return false;
  }
  Reset r{s};
  sqlite3_bind_blob(s, 1, k.data(), int(k.size()), SQLITE_TRANSIENT);
  // The record last read is excluded, so rewriting it with its own key is no duplicate. At
  // position 0 no record is excluded.
  sqlite3_bind_int64(s, 2, position_);
  rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) fail_sqlite(rc);
  return false;
}

// ---- Holds ----

void KeyedFile::hold(int seconds) {
  hold_armed_ = true;
  hold_wait_ = seconds;
}

bool KeyedFile::release() {
  if (!db_) return not_open();
  if (!begin()) return false;
  int rc = drop_own(kMarkDropOwnHolds);
  if (rc != SQLITE_OK) {
    rollback();
    return fail_sqlite(rc);
  }
  if (!commit()) return false;
  return ok();
}

// A read that also holds the record it reads: in one write transaction, find the record, check its
// mark, mark it for this station (ending this station's other hold), read it. Waits while another
// station holds it (hold_wait_ seconds, negative without limit; stale marks per the limit).
bool KeyedFile::held_read(int kind, long position) {
  // Disarmed before anything can fail, so a failed read must be armed again by another hold().
  hold_armed_ = false;
  const int wait = hold_wait_;
  const auto start = Clock::now();
  std::string seen_station;
  int64_t seen_stamp = 0, seen_recno = 0;
  bool seen = false;
  auto since = start;
  std::string key = kind == kReadKey ? buffer_key() : std::string();
  if (kind == kReadKey && key.empty()) return fail(kNoRecord);
  // The record is decoded here first, so the caller's buffer changes only after the hold has been
  // committed.
  std::vector<char> staged(size_t(layout_.record_size));
  for (;;) {
    if (!begin()) return false;
    int rc;
    sqlite3_stmt* s = nullptr;
    if (kind == kReadNext || kind == kReadPrev) {
      bool fwd = kind == kReadNext;
      // The record is looked up anew on every round, because it may have changed, gone or been
      // preceded by another while waiting; hence seen_recno is compared too.
      s = seek(fwd, fwd ? next_ : prev_, true, &rc);
      if (!s) {
        rollback();
        return rc == SQLITE_DONE ? fail(kNotAvailable) : fail_sqlite(rc);
      }
    } else {
      s = st_->get(kind == kReadPos ? kGetPos : kGetKey, &rc);
      if (!s) {
        rollback();
        return fail_sqlite(rc);
      }
      if (kind == kReadPos)
        sqlite3_bind_int64(s, 1, position);
      else
        sqlite3_bind_blob(s, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
      rc = sqlite3_step(s);
      if (rc != SQLITE_ROW) {
        sqlite3_reset(s);
        rollback();
        return rc == SQLITE_DONE ? fail(kNoRecord) : fail_sqlite(rc);
      }
    }
    // Starts from the present buffer so that bytes outside the fields survive the copy back.
    std::memcpy(staged.data(), buf_, staged.size());
    decode_row(s, staged.data());
    int64_t recno = sqlite3_column_int64(s, 0);
    std::string rkey = column_blob(s, 1);
    sqlite3_reset(s);

    std::string station;
    int64_t stamp = 0;
    bool marked = read_mark(recno, &station, &stamp, &rc);
    if (rc != SQLITE_OK) {
      rollback();
      return fail_sqlite(rc);
    }
    if (marked && station != station_) {
      if (!seen || station != seen_station || stamp != seen_stamp || recno != seen_recno) {
        seen = true;
        seen_station = station;
        seen_stamp = stamp;
        seen_recno = recno;
        since = Clock::now();
      }
      int limit = stale_mark_limit();
      bool stale = limit > 0 && seconds_since(since) >= limit;
      if (!stale) {
        // The lock must be free during the sleep, or the holder could not release the record.
        rollback();
        if (wait == 0 || (wait > 0 && seconds_since(start) >= wait)) return fail(kHeld);
        std::this_thread::sleep_for(kPoll);
        continue;
      }
    }
    // A station holds one record at a time, so the earlier hold goes in the same transaction that
    // takes the new one. Here set_mark() also replaces a stale mark of another station.
    rc = drop_own(kMarkDropOwnHolds);
    if (rc == SQLITE_OK) rc = set_mark(recno);
    if (rc != SQLITE_OK) {
      rollback();
      return fail_sqlite(rc);
    }
    if (!commit()) return false;
    std::memcpy(buf_, staged.data(), staged.size());
    if (kind == kReadNext || kind == kReadPrev)
      land_on(rkey, recno);
    else
      position_ = long(recno);
    return ok();
  }
}

// Inside a write transaction: another station's exclusive open refuses the write (32); another
// station's hold on the record refuses it (43).
bool KeyedFile::write_guard(int64_t recno) {
  std::string station;
  int64_t stamp;
  int rc;
  // The mark on the file is checked before the one on the record. Unlike the reads, this neither
  // waits nor applies the stale limit: another station's mark refuses the write at once.
  if (read_mark(0, &station, &stamp, &rc) && station != station_) return fail(kSharing);
  if (rc != SQLITE_OK) return fail_sqlite(rc);
  if (recno != 0) {
    if (read_mark(recno, &station, &stamp, &rc) && station != station_) return fail(kHeld);
    if (rc != SQLITE_OK) return fail_sqlite(rc);
  }
  return true;
}

// ---- Writing ----

bool KeyedFile::add() {
  if (!db_) return not_open();
  if (!begin()) return false;
  // A new record has no position yet, so only the mark on the file can refuse it.
  if (!write_guard(0)) {
    rollback();
    return false;
  }
  int rc = run(kInsert, [&](sqlite3_stmt* s) { bind_record(s); });
  if (rc != SQLITE_OK) {
    rollback();
    return fail_sqlite(rc);
  }
  int64_t recno = sqlite3_last_insert_rowid(db_);
  if (!commit()) return false;
  // Set only after the commit, so a failed add() leaves the earlier record current. The new record
  // then is the one put() and remove() act on.
  position_ = long(recno);
  return ok();
}

bool KeyedFile::put() {
  return change_current(kUpdate, [&](sqlite3_stmt* s) {
    bind_record(s);
    // The position follows the fields and the key: with 3 fields it is parameter 5.
    sqlite3_bind_int64(s, int(layout_.fields.size()) + 2, position_);
  });
}

bool KeyedFile::remove() {
  return change_current(kDelete, [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, position_); });
}

// Writes over or deletes the record last read, in one transaction: refused while another
// station holds it, 35 when it is gone meanwhile; ends this station's hold.
bool KeyedFile::change_current(int statement, const std::function<void(sqlite3_stmt*)>& bind) {
  if (!db_) return not_open();
  if (position_ == 0) return fail(kNotAvailable);
  if (!begin()) return false;
  if (!write_guard(position_)) {
    rollback();
    return false;
  }
  int rc = run(statement, bind);
  // Must be tested before the holds are dropped, because that DELETE would replace the count of
  // changed rows.
  if (rc == SQLITE_OK && sqlite3_changes(db_) == 0) {
    rollback();
    return fail(kNoRecord);
  }
  if (rc == SQLITE_OK) rc = drop_own(kMarkDropOwnHolds);
  if (rc != SQLITE_OK) {
    rollback();
    return fail_sqlite(rc);
  }
  if (!commit()) return false;
  // position_ is kept, even after a deletion; a second remove() then finds no row and gives code
  // 35.
  return ok();
}

}  // namespace platform
