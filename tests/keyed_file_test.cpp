#include <gtest/gtest.h>
#include <signal.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/files.hpp"
#include "platform/cp437.hpp"
#include "platform/keyed_fault.hpp"
#include "platform/text.hpp"
#include "platform/waits.hpp"
#include "shell/form_commit.hpp"
#include "store/keyed_file.hpp"
#include "support/private_pg.hpp"
#include "support/temp_dir.hpp"

using platform::KeyedFile;
namespace fs = std::filesystem;
namespace kf = platform::keyed_fault;

namespace {

// When this program is started with TALVEN_KEYED_SHARE_AS set (by the permission test, under
// another user), it only shares the file named there and exits with the error code; 200 when the
// run does not have the precondition of the test (the file must not be writable for this user).
struct ShareHelper {
  ShareHelper() {
    const char* name = std::getenv("TALVEN_KEYED_SHARE_AS");
    if (!name) return;
    if (geteuid() == 0) _exit(200);
    bool file_writable = access(name, W_OK) == 0;
    bool dir_writable = access(".", W_OK) == 0;
    if (file_writable && dir_writable) _exit(200);
    auto layout = std::string(name) == "QUERY.DAT" ? data::query_layout() : data::printers_layout();
    KeyedFile f(layout, "helper");
    f.share();
    _exit(f.errcode());
  }
} share_helper;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Sets a blank-padded key field.
void name(KeyedFile& f, std::string_view n) {
  f.clear();
  data::assign(f.buffer() + f.layout().key_offset, f.layout().key_width, n);
}

std::string name_of(const KeyedFile& f) {
  return std::string(platform::trim_right({f.buffer() + f.layout().key_offset, size_t(f.layout().key_width)}));
}

long add_named(KeyedFile& f, std::string_view n) {
  name(f, n);
  EXPECT_TRUE(f.add()) << n << ": " << f.errtext();
  return f.position();
}

// Positions read by n calls of next() (or previous()), stopping at the first miss.
std::vector<long> read_seq(KeyedFile& f, bool forward, int n = 100) {
  std::vector<long> out;
  for (int i = 0; i < n; ++i) {
    if (!(forward ? f.next() : f.previous())) {
      EXPECT_EQ(f.errcode(), 33);
      break;
    }
    out.push_back(f.position());
  }
  return out;
}

// The names in the current directory, sorted.
std::vector<std::string> dir_entries() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(".")) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs one SQL statement (or several) on a data file outside the file layer.
void raw_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

std::string raw_text(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  std::string out = "<error>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 0);
    out.assign(t ? reinterpret_cast<const char*>(t) : "", size_t(sqlite3_column_bytes(s, 0)));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// The store the tests of a table run against.
enum class Engine { Sqlite, Postgres };
void PrintTo(Engine e, std::ostream* os) { *os << (e == Engine::Sqlite ? "SQLite" : "PostgreSQL"); }
Engine g_engine = Engine::Sqlite;
std::string g_schema;  // the test's schema on the server

std::string on_server(std::string sql) {
  for (size_t at; (at = sql.find("{S}")) != std::string::npos;) sql.replace(at, 3, "\"" + g_schema + "\"");
  return sql;
}

// SQL on the store of the current directory's QUERY file, outside the file layer: the SQLite
// file, or the test's schema on the server ({S} in pg stands for it).
void store_sql(const std::string& sqlite, const std::string& pg) {
  if (g_engine == Engine::Sqlite) {
    raw_sql("QUERY.DAT", sqlite);
  } else {
    ASSERT_EQ(testing_support::pg_exec(on_server(pg)), "");
  }
}

// Removes the data files' store: the SQLite file, or the test's schema on the server.
void remove_store() {
  if (g_engine == Engine::Sqlite) {
    fs::remove("QUERY.DAT");
    fs::remove("PRINTERS.DAT");
  } else {
    ASSERT_EQ(testing_support::pg_exec(on_server("DROP SCHEMA IF EXISTS {S} CASCADE")), "");
  }
}

// A lock on the QUERY file taken by another program in an open transaction: one that keeps
// every other connection out (readers too), or one that lets readers in but no writer (a
// sqlite3 shell in a read transaction; on the server, locks on the tables in EXCLUSIVE mode).
class OutsideLock {
 public:
  explicit OutsideLock(bool readers_too) {
    if (g_engine == Engine::Sqlite) {
      EXPECT_EQ(sqlite3_open("QUERY.DAT", &db_), SQLITE_OK);
      const char* sql = readers_too ? "BEGIN EXCLUSIVE" : "BEGIN; SELECT count(*) FROM QUERY;";
      EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    } else {
      pg_ = PQconnectdb(testing_support::pg_conninfo().c_str());
      const std::string sql = on_server(std::string("BEGIN; LOCK TABLE {S}.\"QUERY\", {S}.\"TALVEN_MARKS\" IN ") +
                                        (readers_too ? "ACCESS EXCLUSIVE" : "EXCLUSIVE") + " MODE");
      PGresult* r = PQexec(pg_, sql.c_str());
      EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(pg_);
      PQclear(r);
    }
  }
  ~OutsideLock() { end(); }
  void end() {
    if (db_) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db_);
      db_ = nullptr;
    }
    if (pg_) {
      PQclear(PQexec(pg_, "ROLLBACK"));
      PQfinish(pg_);
      pg_ = nullptr;
    }
  }

 private:
  sqlite3* db_ = nullptr;
  PGconn* pg_ = nullptr;
};

std::string store_text(const std::string& sqlite, const std::string& pg) {
  return g_engine == Engine::Sqlite ? raw_text("QUERY.DAT", sqlite)
                                    : testing_support::pg_text(on_server(pg));
}

// Each test runs in a fresh directory that is the current directory; on the server, with a
// TALVEN.INI there that names the server and a schema of the test's own.
class FileTest : public testing_support::TempDirTest {
 protected:
  FileTest() : TempDirTest("keyed_test_") {}
  virtual Engine engine() const = 0;
  void SetUp() override {
    TempDirTest::SetUp();
    work_in();
    KeyedFile::set_stale_mark_limit(0);
    kf::install();
    kf::clear();
    g_engine = engine();
    if (g_engine == Engine::Postgres) {
      const std::string conninfo = testing_support::pg_conninfo();
      if (conninfo.empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
      g_schema = testing_support::pg_new_schema();
      std::ofstream("TALVEN.INI") << "DATABASE=" << conninfo << "\r\nSCHEMA=" << g_schema << "\r\n";
    }
  }
  void TearDown() override {
    kf::clear();
    KeyedFile::set_stale_mark_limit(0);
    KeyedFile::set_busy_limit_ms(0);
    platform::note_termination(0);
    if (g_engine == Engine::Postgres && !g_schema.empty())
      testing_support::pg_exec(on_server("DROP SCHEMA IF EXISTS {S} CASCADE"));
    TempDirTest::TearDown();
  }
  // A created and shared file for a station.
  std::unique_ptr<KeyedFile> station(bool query, const std::string& id) {
    auto f = std::make_unique<KeyedFile>(query ? data::query_layout() : data::printers_layout(), id);
    if (!f->share() && f->errcode() == 2) {
      EXPECT_TRUE(f->create()) << f->errtext();
      EXPECT_TRUE(f->share()) << f->errtext();
    }
    EXPECT_EQ(f->errcode(), 0) << f->errtext();
    return f;
  }
};

// The tables that hold for every store.
class KeyedFileTest : public FileTest, public ::testing::WithParamInterface<Engine> {
 protected:
  Engine engine() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Stores, KeyedFileTest, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const ::testing::TestParamInfo<Engine>& i) {
                           return std::string(i.param == Engine::Sqlite ? "Sqlite" : "Postgres");
                         });

// The tables about the SQLite file itself.
class SqliteFileTest : public FileTest {
 protected:
  Engine engine() const override { return Engine::Sqlite; }
};

// ---------------------------------------------------------------- key order and positioning

TEST_P(KeyedFileTest, KeyOrderIgnoresCaseOfAtoZOnlyAndSkipsBlankKeys) {
  auto q = station(true, "A");
  // Stored order scrambled; the key compares converted bytes: "ALPHA" < "A[" < "A_B" since
  // 'L' (0x4C) < '[' (0x5B) < '_' (0x5F), and "a_b" sorts among the A's only because a-z are
  // converted ('a' is 0x61); code page bytes above 0x7F (0x81 u-umlaut) sort after all letters.
  const std::vector<std::string> names = {"zeta", "\x81mlaut", "Alpha", "a_b", "A[", "beta  ", "BETA2",
                                          "", "Gamma"};
  std::vector<long> pos;
  for (const auto& n : names) pos.push_back(add_named(*q, n));
  // A second blank-named record is allowed too: blank keys are not in the key.
  long blank2 = add_named(*q, "");
  const std::vector<long> expected = {pos[2], pos[4], pos[3], pos[5], pos[6], pos[8], pos[0], pos[1]};

  q->set();
  EXPECT_EQ(read_seq(*q, true), expected);
  q->set();
  EXPECT_EQ(read_seq(*q, false), std::vector<long>(expected.rbegin(), expected.rend()));

  // The blank records are stored and readable by position, with their other fields.
  for (long p : {pos[7], blank2}) {
    ASSERT_TRUE(q->get(p)) << q->errtext();
    EXPECT_EQ(name_of(*q), "");
  }
  // The field is stored as typed; only the key converts.
  ASSERT_TRUE(q->get(pos[0]));
  EXPECT_EQ(name_of(*q), "zeta");
}

TEST_P(KeyedFileTest, UniqueKeyRefusesDuplicatesInAnyCaseDuplicatesKeyOrdersByPosition) {
  auto q = station(true, "A");
  add_named(*q, "Report");
  for (std::string dup : {"REPORT", "report", "Report         "}) {
    name(*q, dup);
    EXPECT_FALSE(q->add()) << dup;
    EXPECT_EQ(q->errcode(), 40);
    EXPECT_EQ(q->errtext(), "CREATES DUPLICATE KEY");
  }
  long other = add_named(*q, "Other");
  // put that renames onto an existing name is refused; a put keeping its own name passes.
  ASSERT_TRUE(q->get(other));
  name(*q, "REPORT");
  EXPECT_TRUE(q->duplicate());
  EXPECT_FALSE(q->put());
  EXPECT_EQ(q->errcode(), 40);
  ASSERT_TRUE(q->get(other));
  EXPECT_FALSE(q->duplicate());
  std::memcpy(q->buffer() + 15, "a new description", 17);
  EXPECT_TRUE(q->put()) << q->errtext();
  ASSERT_TRUE(q->get(other));
  EXPECT_EQ(std::string(q->buffer() + 15, 17), "a new description");

  auto p = station(false, "A");
  long a = add_named(*p, "laser");
  long b = add_named(*p, "LASER");
  long c = add_named(*p, "Laser");
  add_named(*p, "ink");
  name(*p, "LASER");
  EXPECT_FALSE(p->duplicate());
  name(*p, "lASER");
  p->set_key();
  EXPECT_EQ(read_seq(*p, true, 3), (std::vector<long>{a, b, c}));
  name(*p, "laser");
  ASSERT_TRUE(p->get_key());
  EXPECT_EQ(p->position(), a);  // the first among equal keys
}

TEST_P(KeyedFileTest, PositioningByKeyValueAndPosition) {
  auto p = station(false, "A");
  long alpha = add_named(*p, "ALPHA");
  long b1 = add_named(*p, "beta");
  long b2 = add_named(*p, "BETA");
  long b3 = add_named(*p, "Beta");
  long gamma = add_named(*p, "GAMMA");
  enum How { Low, High, Key, KeyPos };
  struct Case {
    const char* what;
    How how;
    std::string key;
    long pos;  // with KeyPos; -1 = one past the last position
    std::vector<long> forward, backward;
  } cases[] = {
      {"first page", Low, "", 0, {alpha, b1, b2, b3, gamma}, {}},
      {"last page", High, "", 0, {}, {gamma, b3, b2, b1, alpha}},
      {"key, equal keys", Key, "BETA", 0, {b1, b2, b3, gamma}, {b3, b2, b1, alpha}},
      {"key between keys", Key, "BE", 0, {b1, b2, b3, gamma}, {alpha}},
      {"key before all", Key, "A", 0, {alpha, b1, b2, b3, gamma}, {}},
      {"key after all", Key, "ZZ", 0, {}, {gamma, b3, b2, b1, alpha}},
      {"key and position", KeyPos, "beta", 0, {b2, b3, gamma}, {b2, b1, alpha}},
      {"key and deleted-gap position", KeyPos, "BETA", -1, {gamma}, {b3, b2, b1, alpha}},
      {"key and position zero", KeyPos, "BETA", -2, {b1, b2, b3, gamma}, {alpha}},
  };
  for (const auto& c : cases) {
    for (bool forward : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (forward ? " forward" : " backward"));
      long pos = c.pos == -1 ? gamma + 1 : c.pos == -2 ? 0 : b2;
      switch (c.how) {
        case Low: p->clear_low(); p->set_key(); break;
        case High: p->clear_high(); p->set_key(); break;
        case Key: name(*p, c.key); p->set_key(); break;
        case KeyPos: name(*p, c.key); p->set_key(pos); break;
      }
      EXPECT_EQ(p->errcode(), 0);
      EXPECT_EQ(forward ? p->eof() : p->bof(), (forward ? c.forward : c.backward).empty());
      EXPECT_EQ(read_seq(*p, forward), forward ? c.forward : c.backward);
      EXPECT_TRUE(forward ? p->eof() : p->bof());
    }
  }
}

TEST_P(KeyedFileTest, ReadsInEitherDirectionAndSkipMoveFromTheRecordRead) {
  auto p = station(false, "A");
  std::vector<long> r;
  for (auto n : {"A", "B", "C", "D"}) r.push_back(add_named(*p, n));
  p->set();
  ASSERT_TRUE(p->next());
  ASSERT_TRUE(p->next());  // B
  ASSERT_TRUE(p->previous());
  EXPECT_EQ(p->position(), r[0]);  // the one before B
  ASSERT_TRUE(p->next());
  EXPECT_EQ(p->position(), r[1]);  // the one after A

  // The list's "set next": position at the last entry's key and position, read it again, so that
  // the following read returns the one after it.
  name(*p, "C");
  p->set_key(r[2]);
  ASSERT_TRUE(p->next());
  EXPECT_EQ(p->position(), r[2]);
  ASSERT_TRUE(p->next());
  EXPECT_EQ(p->position(), r[3]);

  // skip(-1) after a next that read R: next returns R again, previous the one before R.
  name(*p, "B");
  p->set_key();
  ASSERT_TRUE(p->next());
  ASSERT_TRUE(p->skip(-1));
  EXPECT_FALSE(p->bof());
  ASSERT_TRUE(p->next());
  EXPECT_EQ(p->position(), r[1]);
  ASSERT_TRUE(p->skip(-1));
  ASSERT_TRUE(p->previous());
  EXPECT_EQ(p->position(), r[0]);
  // skip(1) after a previous that read R: previous returns R again.
  ASSERT_TRUE(p->skip(1));
  ASSERT_TRUE(p->previous());
  EXPECT_EQ(p->position(), r[0]);
  // Skipping over the beginning stops there.
  ASSERT_TRUE(p->skip(-5));
  EXPECT_TRUE(p->bof());
  ASSERT_TRUE(p->next());
  EXPECT_EQ(p->position(), r[0]);

  // Reads by position do not move the sequence.
  ASSERT_TRUE(p->get(r[3]));
  ASSERT_TRUE(p->next());
  EXPECT_EQ(p->position(), r[1]);
}

TEST_P(KeyedFileTest, EndAndBeginningFollowTheFileAsItIsNow) {
  auto a = station(false, "A");
  auto b = station(false, "B");
  a->set();
  EXPECT_TRUE(a->eof());
  EXPECT_TRUE(a->bof());
  EXPECT_FALSE(a->next());
  EXPECT_EQ(a->errtext(), "RECORD NOT AVAILABLE");
  long m = add_named(*b, "M");
  EXPECT_FALSE(a->eof());  // another station's record is seen at once
  ASSERT_TRUE(a->next());
  EXPECT_EQ(a->position(), m);
  EXPECT_TRUE(a->eof());
  EXPECT_TRUE(a->bof());
  add_named(*b, "Z");
  add_named(*b, "A");
  EXPECT_FALSE(a->eof());
  EXPECT_FALSE(a->bof());
  // A record deleted under the position: the next read goes on from its place.
  ASSERT_TRUE(b->get(m));
  ASSERT_TRUE(b->remove());
  ASSERT_TRUE(a->next());
  EXPECT_EQ(name_of(*a), "Z");
}

TEST_P(KeyedFileTest, DirectReadsWritesAndPositions) {
  auto q = station(true, "A");
  long a = add_named(*q, "A");
  long b = add_named(*q, "B");
  long c = add_named(*q, "C");
  ASSERT_TRUE(q->get(c));
  ASSERT_TRUE(q->remove());
  long d = add_named(*q, "D");
  EXPECT_GT(d, c);  // positions are never reused
  for (long gone : {c, d + 100, -1L}) {
    q->clear();
    EXPECT_FALSE(q->get(gone));
    EXPECT_EQ(q->errcode(), 35);
    EXPECT_EQ(q->errtext(), "RECORD NOT FOUND");
    EXPECT_EQ(name_of(*q), "");  // buffer unchanged
  }
  EXPECT_FALSE(q->get(0));
  EXPECT_EQ(q->errcode(), 35);
  EXPECT_EQ(q->position(), 0);
  EXPECT_FALSE(q->put());
  EXPECT_EQ(q->errcode(), 33);

  name(*q, "b");
  ASSERT_TRUE(q->get_key());
  EXPECT_EQ(q->position(), b);
  EXPECT_EQ(name_of(*q), "B");
  name(*q, "none");
  EXPECT_FALSE(q->get_key());
  EXPECT_EQ(q->errcode(), 35);
  name(*q, "");
  EXPECT_FALSE(q->get_key());
  EXPECT_EQ(q->errcode(), 35);

  // A record deleted by another station: put and remove report it.
  auto other = station(true, "B");
  ASSERT_TRUE(q->get(a));
  ASSERT_TRUE(other->get(a));
  ASSERT_TRUE(other->remove());
  EXPECT_FALSE(q->put());
  EXPECT_EQ(q->errcode(), 35);
  EXPECT_FALSE(q->remove());
  EXPECT_EQ(q->errcode(), 35);

  KeyedFile closed(data::query_layout(), "C");
  EXPECT_FALSE(closed.next());
  EXPECT_EQ(closed.errtext(), "FILE NOT OPEN");
  EXPECT_FALSE(closed.add());
  EXPECT_EQ(closed.errcode(), 37);
}

TEST_F(SqliteFileTest, RecordsComeBackByteForByteAndReadableAsUtf8) {
  auto q = station(true, "A");
  data::QueRecord rec;
  std::memset(&rec, ' ', sizeof rec);
  std::memcpy(rec.QUERYFIL, "\x80\x9A\xE1x", 4);  // Ç Ü ß x
  // Every byte value 0x00..0xFF somewhere in the record.
  auto* bytes = reinterpret_cast<unsigned char*>(&rec);
  for (int i = 0; i < 256; ++i) bytes[15 + i] = static_cast<unsigned char>(i);
  std::memcpy(q->buffer(), &rec, sizeof rec);
  ASSERT_TRUE(q->add()) << q->errtext();
  long p = q->position();
  q->clear();
  ASSERT_TRUE(q->get(p));
  EXPECT_EQ(std::memcmp(q->buffer(), &rec, sizeof rec), 0);
  EXPECT_EQ(raw_text("QUERY.DAT", "SELECT QUERYFIL FROM QUERY"),
            platform::cp437_to_utf8(std::string_view("\x80\x9A\xE1x           ", 15)));
  // Small letters of the code page above 0x7F are not converted: \x87 (c cedilla) differs from \x80.
  name(*q, "\x87\x9A\xE1x");
  EXPECT_FALSE(q->get_key());
  name(*q, "\x80\x9A\xE1X");
  EXPECT_TRUE(q->get_key());
}

// ---------------------------------------------------------------- holds

TEST_P(KeyedFileTest, SecondStationInProcessHoldWaitsOrFails) {
  auto a = station(false, "A");
  auto b = station(false, "B");
  long r = add_named(*a, "LASER");
  a->hold(0);
  ASSERT_TRUE(a->get(r));

  name(*b, "untouched");
  b->hold(0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(b->get(r));
  EXPECT_EQ(b->errcode(), 43);
  EXPECT_EQ(b->errtext(), "RECORD IS ALREADY HELD");
  EXPECT_LT(seconds_since(t0), 0.5);
  EXPECT_EQ(name_of(*b), "untouched");
  // Unheld reads go on; writes of the held record are refused.
  ASSERT_TRUE(b->get(r));
  EXPECT_FALSE(b->put());
  EXPECT_EQ(b->errcode(), 43);
  EXPECT_FALSE(b->remove());
  EXPECT_EQ(b->errcode(), 43);

  // A hold with a time limit goes ahead when the holder releases within it.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    a->release();
  });
  b->hold(5);
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(b->get(r)) << b->errtext();
  releaser.join();
  EXPECT_GE(seconds_since(t0), 0.25);
  // Now b holds it: a's hold fails after its limit with the stale-mark limit off.
  a->hold(1);
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(a->get(r));
  EXPECT_EQ(a->errcode(), 43);
  EXPECT_GE(seconds_since(t0), 0.9);
}

TEST_P(KeyedFileTest, EveryEndOfAHoldFreesTheRecord) {
  struct Case {
    const char* what;
    std::function<void(KeyedFile&, long)> end;
  } cases[] = {
      {"put", [](KeyedFile& f, long) { EXPECT_TRUE(f.put()) << f.errtext(); }},
      {"remove", [](KeyedFile& f, long) { EXPECT_TRUE(f.remove()) << f.errtext(); }},
      {"release", [](KeyedFile& f, long) { EXPECT_TRUE(f.release()); }},
      {"get(0)", [](KeyedFile& f, long) { EXPECT_FALSE(f.get(0)); }},
      {"close", [](KeyedFile& f, long) { EXPECT_TRUE(f.close()); }},
      {"hold of another record", [](KeyedFile& f, long other) {
         f.hold(0);
         EXPECT_TRUE(f.get(other));
       }},
  };
  auto a = station(false, "A");
  auto b = station(false, "B");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!a->is_open()) {
      ASSERT_TRUE(a->share());
    }
    long r = add_named(*a, "R");
    long other = add_named(*a, "S");
    a->hold(0);
    ASSERT_TRUE(a->get(r));
    b->hold(0);
    ASSERT_FALSE(b->get(r));
    c.end(*a, other);
    b->hold(0);
    bool got = b->get(r);
    if (std::string(c.what) == "remove") {
      EXPECT_EQ(b->errcode(), 35);
    } else {
      EXPECT_TRUE(got) << b->errtext();
    }
    b->release();
    a->release();
  }
  // A hold is taken by the read it is armed for, including reads in key order and by key.
  a->set();
  a->hold(0);
  ASSERT_TRUE(a->next());
  long first = a->position();
  b->hold(0);
  EXPECT_FALSE(b->get(first));
  name(*b, name_of(*a));
  b->hold(0);
  EXPECT_FALSE(b->get_key());
  EXPECT_EQ(b->errcode(), 43);
}

TEST_P(KeyedFileTest, StaleMarkLimitOverridesAHoldThatStaysUnchanged) {
  auto a = station(true, "A");
  auto b = station(true, "B");
  long r = add_named(*a, "Q");
  a->hold(0);
  ASSERT_TRUE(a->get(r));
  KeyedFile::set_stale_mark_limit(1);
  EXPECT_EQ(KeyedFile::stale_mark_limit(), 1);
  b->hold(0);  // 0 does not wait, whatever the limit
  EXPECT_FALSE(b->get(r));
  EXPECT_EQ(b->errcode(), 43);
  b->hold(-1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(b->get(r)) << b->errtext();
  EXPECT_GE(seconds_since(t0), 0.9);
  // b holds it now; a's put is refused.
  EXPECT_FALSE(a->put());
  EXPECT_EQ(a->errcode(), 43);
  // Once b has written, a's hold is still gone: a's put and delete stay refused and b's change
  // stands (a never writes over a change it did not see).
  data::assign(b->buffer() + 15, 50, "BY B");
  ASSERT_TRUE(b->put()) << b->errtext();
  data::assign(a->buffer() + 15, 50, "BY A");
  EXPECT_FALSE(a->put());
  EXPECT_EQ(a->errcode(), 43);
  EXPECT_FALSE(a->remove());
  EXPECT_EQ(a->errcode(), 43);
  auto c = station(true, "C");
  ASSERT_TRUE(c->get(r)) << c->errtext();
  EXPECT_EQ(std::string(platform::trim_right({c->buffer() + 15, size_t(50)})), "BY B");
  // A new hold-read gives a a hold again, and its write goes through.
  a->hold(0);
  ASSERT_TRUE(a->get(r)) << a->errtext();
  data::assign(a->buffer() + 15, 50, "BY A AFTER B");
  EXPECT_TRUE(a->put()) << a->errtext();
}

// ---------------------------------------------------------------- two processes

// A station in a child process: shares the file, holds record r (or opens the file exclusively when
// r is 0), tells the parent through a pipe, then waits for a byte on the other pipe to release.
struct Child {
  pid_t pid = -1;
  int to_child = -1, from_child = -1;
  bool start(bool query, long r) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return false;
    pid = fork();
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      KeyedFile f(query ? data::query_layout() : data::printers_layout());
      bool ok = r == 0 ? f.open() : f.share();
      if (ok && r != 0) {
        f.hold(0);
        ok = f.get(r);
      }
      char c = ok ? 'y' : 'n';
      if (write(up[1], &c, 1) != 1) _exit(3);
      if (read(down[0], &c, 1) != 1) _exit(4);
      f.close();
      _exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    to_child = down[1];
    from_child = up[0];
    char c = 0;
    return read(from_child, &c, 1) == 1 && c == 'y';
  }
  void release() {
    char c = 'r';
    EXPECT_EQ(write(to_child, &c, 1), 1);
  }
  void kill_hard() { ::kill(pid, SIGKILL); }
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    ::close(to_child);
    ::close(from_child);
    return status;
  }
};

TEST_P(KeyedFileTest, HoldsBetweenTwoProcesses) {
  // No connection of this process is open while it forks: the child must not inherit one.
  auto a = station(false, "parent");
  long r = add_named(*a, "LASER");
  a->close();
  {
    Child c;
    ASSERT_TRUE(c.start(false, r));
    ASSERT_TRUE(a->share());
    a->hold(0);
    EXPECT_FALSE(a->get(r));
    EXPECT_EQ(a->errcode(), 43);
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      c.release();
    });
    a->hold(10);
    EXPECT_TRUE(a->get(r)) << a->errtext();
    t.join();
    int st = c.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ASSERT_TRUE(a->release());
  }
  a->close();
  {
    // A station of this host killed while it holds the record: its mark is known dead and the
    // record is free at once, with the stale-mark limit off.
    Child c;
    ASSERT_TRUE(c.start(false, r));
    ASSERT_TRUE(a->share());
    a->hold(0);
    EXPECT_FALSE(a->get(r));
    c.kill_hard();
    int st = c.wait();
    ASSERT_TRUE(WIFSIGNALED(st));
    a->hold(0);
    EXPECT_TRUE(a->get(r)) << a->errtext();
  }
}

TEST_P(KeyedFileTest, ExclusiveOpenKeepsOtherStationsOut) {
  auto b = station(true, "B");  // shared before the exclusive open
  {
    auto a = std::make_unique<KeyedFile>(data::query_layout(), "A");
    ASSERT_TRUE(a->open()) << a->errtext();
    KeyedFile c(data::query_layout(), "C");
    EXPECT_FALSE(c.share());
    EXPECT_EQ(c.errtext(), "SHARING VIOLATION");
    EXPECT_FALSE(c.is_open());
    name(*b, "X");
    EXPECT_FALSE(b->add());
    EXPECT_EQ(b->errcode(), 32);
    a->close();
    EXPECT_TRUE(c.share()) << c.errtext();
    EXPECT_TRUE(b->add()) << b->errtext();
  }
  // A station of this host killed while it has the file opened exclusively (in a key rebuild):
  // the stations that share it go on writing and sharing at once, with the limit off.
  Child killed;
  ASSERT_TRUE(killed.start(true, 0));
  killed.kill_hard();
  killed.wait();
  name(*b, "Y");
  EXPECT_TRUE(b->add()) << b->errtext();
  KeyedFile c(data::query_layout(), "C");
  EXPECT_TRUE(c.share()) << c.errtext();
  c.close();
  b->close();
  // A left-over mark of a station on another host cannot be judged: shares fail until the limit
  // is set, then go ahead once the mark has stood unchanged for it.
  store_sql("INSERT INTO TALVEN_MARKS VALUES(0,'elsewhere:1:2:3:4',7)",
            "INSERT INTO {S}.\"TALVEN_MARKS\" VALUES('QUERY',0,'elsewhere:1:2:3:4',7,0)");
  EXPECT_FALSE(c.share());
  EXPECT_EQ(c.errcode(), 32);
  KeyedFile::set_stale_mark_limit(1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.share()) << c.errtext();
  EXPECT_GE(seconds_since(t0), 0.9);
  ASSERT_TRUE(b->share()) << b->errtext();
  name(*b, "Z");
  EXPECT_TRUE(b->add()) << b->errtext();
}

TEST_P(KeyedFileTest, StationKilledInTheMiddleOfWritesLeavesTheFileIntact) {
  auto a = station(true, "parent");
  a->close();
  pid_t pid = fork();
  if (pid == 0) {
    KeyedFile f(data::query_layout());
    if (!f.share()) _exit(2);
    for (long i = 0;; ++i) {
      char n[32];
      std::snprintf(n, sizeof n, "Q%09ld", i % 1000000000L);
      name(f, n);
      std::memset(f.buffer() + 15, 'A' + int(i % 26), 290);
      if (!f.add()) _exit(3);
      if (i % 3 == 0) {
        std::memset(f.buffer() + 15, 'z', 50);
        if (!f.put()) _exit(4);
      }
      if (i % 5 == 0 && !f.remove()) _exit(5);
    }
  }
  ASSERT_GT(pid, 0);
  // Let it write a while, then kill it.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (std::atoi(store_text("SELECT count(*) FROM QUERY", "SELECT count(*) FROM {S}.\"QUERY\"").c_str()) >= 200)
      break;
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << WEXITSTATUS(status);
  if (g_engine == Engine::Sqlite) {
    EXPECT_EQ(raw_text("QUERY.DAT", "PRAGMA integrity_check"), "ok");
  }
  ASSERT_TRUE(a->share()) << a->errtext();
  long total = std::atol(store_text("SELECT count(*) FROM QUERY", "SELECT count(*) FROM {S}.\"QUERY\"").c_str());
  EXPECT_GE(total, 100);
  a->set();
  long seen = 0;
  while (!a->eof() && a->next()) {
    ++seen;
    // Each record is whole: its description is one letter throughout.
    std::string d(a->buffer() + 15, 50);
    EXPECT_EQ(d.find_first_not_of(d[0]), std::string::npos) << d;
  }
  EXPECT_EQ(seen, total);
  add_named(*a, "after");
  EXPECT_EQ(a->errcode(), 0);
}

// ---------------------------------------------------------------- opening failures

TEST_F(SqliteFileTest, MissingFileIsCreatedAndSharedEmpty) {
  KeyedFile f(data::printers_layout(), "A");
  EXPECT_FALSE(f.share());
  EXPECT_EQ(f.errcode(), 2);
  EXPECT_EQ(f.errtext(), "FILE NOT FOUND");
  ASSERT_TRUE(f.create()) << f.errtext();
  EXPECT_FALSE(f.is_open());
  ASSERT_TRUE(f.share()) << f.errtext();
  f.set();
  EXPECT_TRUE(f.eof());
  // create on an existing file of ours (another station made it meanwhile) keeps its records.
  add_named(f, "KEEP");
  KeyedFile g(data::printers_layout(), "B");
  ASSERT_TRUE(g.create());
  ASSERT_TRUE(g.share());
  name(g, "KEEP");
  EXPECT_TRUE(g.get_key());
  // Readable with the sqlite3 shell: a table named after the file, one column per field.
  EXPECT_EQ(raw_text("PRINTERS.DAT", "SELECT PRINTERNAM FROM PRINTERS"), "KEEP           ");
  EXPECT_EQ(raw_text("PRINTERS.DAT", "PRAGMA journal_mode"), "delete");
}

TEST_F(SqliteFileTest, ForeignFilesAreRefusedAndLeftUnchanged) {
  struct Case {
    const char* what;
    std::function<void()> make;
    int code;
  } cases[] = {
      {"text file",
       [] { std::ofstream("QUERY.DAT", std::ios::binary) << "NDIR listing, not a data file\r\n"; },
       36},
      {"another program's database",
       [] { raw_sql("QUERY.DAT", "CREATE TABLE QUERY(x); INSERT INTO QUERY VALUES(1);"); }, 36},
      {"ours for another layout",
       [] {
         auto l = data::query_layout();
         l.fields[1].width = 40;
         l.record_size = 295;
         for (size_t i = 2; i < l.fields.size(); ++i) l.fields[i].offset -= 10;
         KeyedFile f(l, "X");
         ASSERT_TRUE(f.create()) << f.errtext();
       },
       47},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("QUERY.DAT");
    c.make();
    std::string before = file_bytes("QUERY.DAT");
    KeyedFile f(data::query_layout(), "A");
    EXPECT_FALSE(f.share());
    EXPECT_EQ(f.errcode(), c.code) << f.errtext();
    EXPECT_FALSE(f.open());
    EXPECT_EQ(f.errcode(), c.code);
    // create refuses it too.
    EXPECT_FALSE(f.create());
    EXPECT_EQ(f.errcode(), c.code);
    EXPECT_EQ(f.errtext(), c.code == 36 ? "NOT A DATA FILE" : "INVALID RECORD DECLARATION");
    EXPECT_EQ(file_bytes("QUERY.DAT"), before);
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"QUERY.DAT"});
  }
}

TEST_F(SqliteFileTest, ADamagedFileIsRefusedAndLeftAsItWasFound) {
  {
    KeyedFile f(data::query_layout(), "A");
    ASSERT_TRUE(f.create()) << f.errtext();
    ASSERT_TRUE(f.share()) << f.errtext();
    for (auto n : {"a", "b", "c"}) add_named(f, n);
  }
  // Switched to write-ahead logging by another tool, then the table's first page damaged.
  raw_sql("QUERY.DAT", "PRAGMA journal_mode=WAL");
  const long page_size = std::stol(raw_text("QUERY.DAT", "PRAGMA page_size"));
  const long root = std::stol(raw_text("QUERY.DAT", "SELECT rootpage FROM sqlite_master WHERE name='QUERY'"));
  std::string bytes = file_bytes("QUERY.DAT");
  ASSERT_GT(bytes.size(), size_t(root * page_size));
  bytes[size_t((root - 1) * page_size)] = '\x7f';  // no kind of page
  std::ofstream("QUERY.DAT", std::ios::binary | std::ios::trunc) << bytes;

  KeyedFile f(data::query_layout(), "A");
  EXPECT_FALSE(f.share());
  EXPECT_EQ(f.errcode(), 57);
  EXPECT_EQ(f.errtext(), "DATA FILE DAMAGED");
  f.close();
  EXPECT_TRUE(file_bytes("QUERY.DAT") == bytes) << "the damaged file was written";
  // (Beside it only the writers' lock file of a file found to be ours.)
  EXPECT_EQ(dir_entries(), (std::vector<std::string>{"QUERY.DAT", "QUERY.LCK"}));
}

TEST_F(SqliteFileTest, ADamagedHeaderIsRefusedWithoutAWrite) {
  // A file of ours cut short in the middle of a page, with a header that claims auto-vacuum and
  // a page count it does not have: SQLite would set it right with any commit, even an empty
  // one. (The input the data-file fuzz target found.)
  const std::string bytes =
      file_bytes(std::string(TALVEN_SOURCE_DIR) + "/tests/fuzz/corpus/datafile/damaged-header-cut-short");
  ASSERT_EQ(bytes.size(), 5465u);
  std::ofstream("QUERY.DAT", std::ios::binary) << bytes;
  KeyedFile f(data::query_layout(), "A");
  EXPECT_FALSE(f.share());
  EXPECT_EQ(f.errcode(), 57) << f.errtext();
  f.close();
  EXPECT_TRUE(file_bytes("QUERY.DAT") == bytes) << "the damaged file was written";
  // (Beside it only the writers' lock file of a file found to be ours.)
  EXPECT_EQ(dir_entries(), (std::vector<std::string>{"QUERY.DAT", "QUERY.LCK"}));
}

TEST_P(KeyedFileTest, DamagedKeysGiveRebuildAndBuildRepairs) {
  struct Case {
    const char* what;
    const char* sqlite;
    const char* pg;
  } cases[] = {
      {"key dropped", "DROP INDEX QUERY_FILENAM_KEY", "DROP INDEX {S}.\"QUERY_FILENAM_KEY\""},
      {"key not ours", "DROP INDEX QUERY_FILENAM_KEY; CREATE INDEX QUERY_FILENAM_KEY ON QUERY(QUERYFIL)",
       "DROP INDEX {S}.\"QUERY_FILENAM_KEY\"; CREATE INDEX \"QUERY_FILENAM_KEY\" ON {S}.\"QUERY\"(\"QUERYFIL\")"},
      {"extra key", "CREATE INDEX OTHER ON QUERY(QUERYDES)",
       "CREATE INDEX \"OTHER\" ON {S}.\"QUERY\"(\"QUERYDES\")"},
      {"key value changed", "UPDATE QUERY SET FILENAM_KEY=x'41' WHERE QUERYFIL LIKE 'b%'",
       "UPDATE {S}.\"QUERY\" SET \"FILENAM_KEY\"='\\x41' WHERE \"QUERYFIL\" LIKE 'b%'"},
      {"key value missing", "UPDATE QUERY SET FILENAM_KEY=NULL WHERE QUERYFIL LIKE 'c%'",
       "UPDATE {S}.\"QUERY\" SET \"FILENAM_KEY\"=NULL WHERE \"QUERYFIL\" LIKE 'c%'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remove_store();
    {
      auto q = station(true, "A");
      for (auto n : {"c", "a", "b"}) add_named(*q, n);
    }
    store_sql(c.sqlite, c.pg);
    KeyedFile q(data::query_layout(), "A");
    EXPECT_FALSE(q.share());
    EXPECT_EQ(q.errcode(), 46);
    EXPECT_EQ(q.errtext(), "KEY FILE MUST BE REBUILT");
    EXPECT_TRUE(q.is_open());
    q.close();
    EXPECT_FALSE(q.open());
    EXPECT_EQ(q.errcode(), 46);
    ASSERT_TRUE(q.build()) << q.errtext();
    q.close();
    ASSERT_TRUE(q.share()) << q.errtext();
    q.set();
    std::vector<std::string> order;
    while (q.next()) order.push_back(name_of(q));
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    name(q, "A");
    EXPECT_FALSE(q.add());
    EXPECT_EQ(q.errcode(), 40);
  }
  // Duplicate names slipped in while the key was missing: the rebuild cannot make a unique key.
  store_sql("DROP INDEX QUERY_FILENAM_KEY; UPDATE QUERY SET QUERYFIL='A              '",
            "DROP INDEX {S}.\"QUERY_FILENAM_KEY\"; UPDATE {S}.\"QUERY\" SET \"QUERYFIL\"='A              '");
  KeyedFile q(data::query_layout(), "A");
  EXPECT_FALSE(q.open());
  EXPECT_EQ(q.errcode(), 46);
  EXPECT_FALSE(q.build());
  EXPECT_EQ(q.errcode(), 40);
}

TEST_F(SqliteFileTest, PermissionFailureEvenForTheAdministrator) {
  // Run the share as an unprivileged user in a copy of this program: root may write anything.
  ASSERT_EQ(access("/usr/bin/setpriv", X_OK), 0) << "setpriv (util-linux) is needed";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string copy = (dir_ / "helper").string();
  fs::copy_file(self, copy);
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  struct Case {
    const char* what;
    mode_t file_mode, dir_mode;
  } cases[] = {{"file read-only", 0644, 0755}, {"directory read-only", 0666, 0755}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("PRINTERS.DAT");
    { station(false, "A"); }
    ASSERT_EQ(chmod("PRINTERS.DAT", c.file_mode), 0);
    ASSERT_EQ(chmod(dir_.c_str(), c.dir_mode), 0);
    std::string before = file_bytes("PRINTERS.DAT");
    pid_t pid = fork();
    if (pid == 0) {
      setenv("TALVEN_KEYED_SHARE_AS", "PRINTERS.DAT", 1);
      execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            copy.c_str(), static_cast<char*>(nullptr));
      _exit(201);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 200) << "the helper could write the file: no permission failure";
    ASSERT_NE(WEXITSTATUS(status), 201) << "setpriv did not start";
    EXPECT_EQ(WEXITSTATUS(status), 5) << "expected ACCESS DENIED";
    EXPECT_EQ(file_bytes("PRINTERS.DAT"), before);
  }
}

TEST_F(SqliteFileTest, InjectedFaultsAreReportedAndTheFileStaysIntact) {
  struct Case {
    kf::Call call;
    kf::Fault fault;
    int code;
    const char* text;
  } cases[] = {
      {kf::Call::Write, kf::Fault::DiskFull, 39, "DISK FULL"},
      {kf::Call::Sync, kf::Fault::IoError, 90, "DISK ERROR"},
      {kf::Call::Open, kf::Fault::AccessDenied, 5, "ACCESS DENIED"},
      {kf::Call::Write, kf::Fault::AccessDenied, 5, "ACCESS DENIED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove("QUERY.DAT");
    auto q = station(true, "A");
    for (auto n : {"ONE", "TWO"}) add_named(*q, n);
    ASSERT_TRUE(q->get(1));
    // Fail the 1st, 2nd, ... call of the kind in one write until the write gets through.
    int failures = 0;
    for (int n = 1; n < 50; ++n) {
      kf::fail_nth(c.call, n, c.fault);
      name(*q, "ONE");
      std::memset(q->buffer() + 15, 'x', 50);
      bool written = q->put();
      bool fired = kf::fired();
      kf::clear();
      if (!fired) {
        EXPECT_TRUE(written) << q->errtext();
        break;
      }
      ++failures;
      EXPECT_FALSE(written);
      EXPECT_EQ(q->errcode(), c.code);
      EXPECT_EQ(q->errtext(), c.text);
      EXPECT_EQ(raw_text("QUERY.DAT", "PRAGMA integrity_check"), "ok");
      ASSERT_TRUE(q->get(1)) << q->errtext();
      EXPECT_EQ(std::string(q->buffer() + 15, 3), "   ") << "a failed write must change nothing";
    }
    EXPECT_GT(failures, 0);
    ASSERT_TRUE(q->get(1));
    EXPECT_EQ(std::string(q->buffer() + 15, 3), "xxx");
    EXPECT_EQ(raw_text("QUERY.DAT", "PRAGMA integrity_check"), "ok");
  }
}


// ---------------------------------------------------------------- creation

// The names in the current directory other than the data files' own (and their writers' lock
// files, which stay): what a creation left.
std::vector<std::string> leftovers() {
  std::vector<std::string> out;
  for (const auto& n : dir_entries())
    if (n != "QUERY.DAT" && n != "PRINTERS.DAT" && n != "TALVEN.INI" && n != "QUERY.LCK" && n != "PRINTERS.LCK")
      out.push_back(n);
  return out;
}

TEST_F(SqliteFileTest, CreationThatFailsLeavesNothingThatStopsTheNextStart) {
  struct Case {
    kf::Call call;
    kf::Fault fault;
    int code;
  } cases[] = {
      {kf::Call::Write, kf::Fault::DiskFull, 39},
      {kf::Call::Sync, kf::Fault::IoError, 90},
      {kf::Call::Open, kf::Fault::AccessDenied, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.code));
    fs::remove("QUERY.DAT");
    fs::remove("QUERY.LCK");  // (the writers' lock file the case before left)
    // Fail the 1st, 2nd, ... call of the kind until the creation gets through.
    int failures = 0;
    for (int n = 1; n < 100; ++n) {
      KeyedFile f(data::query_layout(), "A");
      kf::fail_nth(c.call, n, c.fault);
      bool made = f.create();
      bool fired = kf::fired();
      kf::clear();
      if (!fired) {
        ASSERT_TRUE(made) << f.errtext();
        break;
      }
      ++failures;
      ASSERT_FALSE(made);
      EXPECT_EQ(f.errcode(), c.code) << f.errtext();
      EXPECT_EQ(dir_entries(), std::vector<std::string>{}) << "call " << n;
      // The next start finds no file and creates it.
      EXPECT_FALSE(f.share());
      EXPECT_EQ(f.errcode(), 2);
    }
    EXPECT_GT(failures, 0);
    auto q = station(true, "A");
    EXPECT_EQ(q->errcode(), 0);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  // A 0-byte file (left by an older creation) is not there yet: shares say 2, create makes it.
  fs::remove("QUERY.DAT");
  std::ofstream("QUERY.DAT").close();
  KeyedFile f(data::query_layout(), "A");
  EXPECT_FALSE(f.share());
  EXPECT_EQ(f.errcode(), 2);
  EXPECT_EQ(f.errtext(), "FILE NOT FOUND");
  ASSERT_TRUE(f.create()) << f.errtext();
  ASSERT_TRUE(f.share()) << f.errtext();
  add_named(f, "KEPT");
  f.close();
  KeyedFile g(data::query_layout(), "B");
  ASSERT_TRUE(g.create());  // a second creator keeps what is there now
  ASSERT_TRUE(g.share());
  name(g, "KEPT");
  EXPECT_TRUE(g.get_key()) << g.errtext();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A small file system of its own (root mounts it; skipped where it cannot): full, then read-only,
// then with room again.
TEST_F(SqliteFileTest, CreationOnAFullOrReadOnlyFileSystem) {
  fs::create_directory("small");
  const std::string small = (dir_ / "small").string();
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8k,mode=0777") != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{small};
  fs::current_path(small);
  KeyedFile f(data::query_layout(), "A");
  EXPECT_FALSE(f.create());
  EXPECT_EQ(f.errcode(), 39);
  EXPECT_EQ(f.errtext(), "DISK FULL");
  EXPECT_EQ(dir_entries(), std::vector<std::string>{});
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
  EXPECT_FALSE(f.create());
  EXPECT_EQ(f.errcode(), 5);
  EXPECT_EQ(f.errtext(), "ACCESS DENIED");
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, "size=1m"), 0);
  EXPECT_FALSE(f.share());
  EXPECT_EQ(f.errcode(), 2);
  ASSERT_TRUE(f.create()) << f.errtext();
  ASSERT_TRUE(f.share()) << f.errtext();
  add_named(f, "AFTER");
  f.close();
  fs::current_path(dir_);
}

// Ten stations (processes) started at once on an empty directory, as the program starts: share,
// create when missing, share again. Every one of them gets both files, in every round.
TEST_P(KeyedFileTest, TenStationsStartingAtOnceOnAnEmptyDirectoryAllShare) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    remove_store();
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < 10; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        ::close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 0) _exit(100);  // starts when the parent closes the pipe
        for (auto layout : {data::query_layout(), data::printers_layout()}) {
          KeyedFile f(layout);
          if (f.share()) continue;
          if (f.errcode() != 2) _exit(f.errcode());
          if (!f.create()) _exit(f.errcode());
          if (!f.share()) _exit(f.errcode());
        }
        _exit(0);
      }
      ASSERT_GT(pid, 0);
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : pids) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "station ended with error " << WEXITSTATUS(status);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------- waits and signals

// Every wait of the file layer ends within a second of a termination signal, with the code it
// would end with at its limit, and writes nothing.
TEST_P(KeyedFileTest, EveryWaitEndsWithinASecondOnATerminationSignal) {
  auto a = station(true, "A");
  auto b = station(true, "B");
  long r = add_named(*a, "HELD");
  a->close();
  b->close();
  struct Case {
    const char* what;
    std::function<void()> block;    // makes the operation wait
    std::function<bool()> operate;  // the waiting operation
    int code;
    std::function<void()> unblock;
  };
  std::unique_ptr<OutsideLock> locker;
  auto lock_file = [&] { locker = std::make_unique<OutsideLock>(true); };
  auto unlock_file = [&] { locker.reset(); };
  Case cases[] = {
      {"hold wait for a record another station holds",
       [&] {
         ASSERT_TRUE(a->share());
         a->hold(0);
         ASSERT_TRUE(a->get(r));
         ASSERT_TRUE(b->share());
         KeyedFile::set_stale_mark_limit(120);
       },
       [&] {
         b->hold(-1);
         return b->get(r);
       },
       43, [&] { a->close(); b->close(); }},
      {"start-up wait on a left-over exclusive mark",
       [&] {
         store_sql("INSERT INTO TALVEN_MARKS VALUES(0,'elsewhere:1:2:3:4',7)",
                   "INSERT INTO {S}.\"TALVEN_MARKS\" VALUES('QUERY',0,'elsewhere:1:2:3:4',7,0)");
         KeyedFile::set_stale_mark_limit(120);
       },
       [&] { return b->share(); }, 32,
       [&] { store_sql("DELETE FROM TALVEN_MARKS", "DELETE FROM {S}.\"TALVEN_MARKS\""); }},
      {"hold wait without limit on a file kept locked",
       [&] {
         ASSERT_TRUE(b->share());
         lock_file();
       },
       [&] {
         b->hold(-1);
         return b->get(r);
       },
       32, [&] { unlock_file(); b->close(); }},
      {"write on a file kept locked",
       [&] {
         ASSERT_TRUE(b->share());
         lock_file();
       },
       [&] {
         name(*b, "NEW");
         return b->add();
       },
       32, [&] { unlock_file(); b->close(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.block();
    std::chrono::steady_clock::time_point signalled;
    std::thread signaller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      signalled = std::chrono::steady_clock::now();
      platform::note_termination(SIGTERM);
    });
    bool done = c.operate();
    auto ended = std::chrono::steady_clock::now();
    signaller.join();
    EXPECT_FALSE(done);
    EXPECT_EQ(b->errcode(), c.code) << b->errtext();
    EXPECT_LT(std::chrono::duration<double>(ended - signalled).count(), 1.0);
    platform::note_termination(0);
    KeyedFile::set_stale_mark_limit(0);
    c.unblock();
  }
  EXPECT_EQ(store_text("SELECT group_concat(trim(QUERYFIL)) FROM QUERY",
                       "SELECT string_agg(trim(\"QUERYFIL\"), ',') FROM {S}.\"QUERY\""),
            "HELD");
  EXPECT_EQ(store_text("SELECT count(*) FROM TALVEN_MARKS", "SELECT count(*) FROM {S}.\"TALVEN_MARKS\""), "0");
}

// A lock another program keeps longer than the busy limit (a sqlite3 shell in a read
// transaction): a read that holds fails with 32 when it may not wait (the forms' re-read then
// writes nothing), one that waits without limit waits on until the lock is gone; a write fails
// with 32 and writes nothing.
TEST_P(KeyedFileTest, LockKeptPastTheBusyLimitNeverPassesSilently) {
  KeyedFile::set_busy_limit_ms(300);
  auto a = station(true, "A");
  long r = add_named(*a, "LOCKED");
  OutsideLock reader(false);
  a->hold(0);
  EXPECT_FALSE(a->get(r));
  EXPECT_EQ(a->errcode(), 32);
  EXPECT_EQ(a->errtext(), "SHARING VIOLATION");
  talven::hold_and_read(*a, r);
  EXPECT_EQ(a->errcode(), 32);
  ASSERT_TRUE(a->get(r));
  std::memset(a->buffer() + 15, 'x', 10);
  EXPECT_FALSE(a->put());
  EXPECT_EQ(a->errcode(), 32);

  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    reader.end();
  });
  auto t0 = std::chrono::steady_clock::now();
  a->hold(-1);
  EXPECT_TRUE(a->get(r)) << a->errtext();
  ender.join();
  EXPECT_GE(seconds_since(t0), 0.8);
  EXPECT_EQ(std::string(a->buffer() + 15, 3), "   ") << "the read shows the record as stored";
  auto b = station(true, "B");
  b->hold(0);
  EXPECT_FALSE(b->get(r));
  EXPECT_EQ(b->errcode(), 43) << "the read holds the record";
}

// The seam the forms' tests use: every read that holds fails with the chosen code, and nothing
// changes meanwhile (no hold is taken, the buffer stays).
TEST_P(KeyedFileTest, HeldReadFaultsFailWithTheirCodeAndChangeNothing) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{32, "SHARING VIOLATION"}, {39, "DISK FULL"}, {5, "ACCESS DENIED"}, {90, "DISK ERROR"}};
  auto a = station(false, "A");
  auto b = station(false, "B");
  long r = add_named(*a, "LASER");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    kf::fail_held_reads(c.code);
    name(*a, "as edited");
    talven::hold_and_read(*a, r);
    EXPECT_EQ(a->errcode(), c.code);
    EXPECT_EQ(a->errtext(), c.text);
    EXPECT_EQ(name_of(*a), "as edited");
    EXPECT_TRUE(a->get(r)) << "reads that do not hold go on";
    kf::clear();
    b->hold(0);
    EXPECT_TRUE(b->get(r)) << "no hold was left: " << b->errtext();
    b->release();
  }
}

// ---------------------------------------------------------------- the program's files

TEST_F(SqliteFileTest, ProgramFilesViewTheirRecordBuffers) {
  ASSERT_TRUE(data::QUERY().create());
  ASSERT_TRUE(data::QUERY().share()) << data::QUERY().errtext();
  data::QUERY().clear();
  data::assign(data::QUE().QUERYFIL, 15, "bigfiles");
  data::assign(data::QUE().QUERYLIN1, 60, "SYS:*.* /SIZE GR 2000000");
  ASSERT_TRUE(data::QUERY().add());
  data::QUERY().clear();
  EXPECT_EQ(std::string(platform::trim_right({data::QUE().QUERYFIL, 15})), "");
  data::assign(data::QUE().QUERYFIL, 15, "BIGFILES");
  ASSERT_TRUE(data::QUERY().get_key());
  EXPECT_EQ(std::string(platform::trim_right({data::QUE().QUERYLIN1, 60})), "SYS:*.* /SIZE GR 2000000");
  EXPECT_EQ(data::QUERY().record_size(), 305);
  data::QUERY().close();

  ASSERT_TRUE(data::PRINTERS().create());
  ASSERT_TRUE(data::PRINTERS().share());
  data::assign(data::PRI().PRINTERNAM, 15, "a-very-long-queue-name");
  EXPECT_EQ(std::string(data::PRINTERS().buffer(), 15), "a-very-long-que");
  data::PRINTERS().close();
  EXPECT_TRUE(fs::exists("QUERY.DAT"));
  EXPECT_TRUE(fs::exists("PRINTERS.DAT"));
}

}  // namespace
