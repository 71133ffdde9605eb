// The files the 1.0.0 release made (tests/fixtures/1.0.0, and make.sh there for how) open in
// this build on both stores: every record, run, owner total and big file reads back as 1.0.0
// read it, the files are brought to this build's version in one step that a failure leaves
// undone, a new run goes on after the old ones, and a file whose version was raised by hand is
// refused by name, left byte for byte as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "data/history.hpp"
#include "fixtures/1.0.0/dump.hpp"
#include "platform/keyed_fault.hpp"
#include "store/keyed_file.hpp"
#include "support/private_pg.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using platform::KeyedFile;
using testing_support::read_all;

namespace {

const fs::path kFixtures = fs::path(TALVEN_SOURCE_DIR) / "tests/fixtures/1.0.0";

// SQL on a file as another program would run it; its first value ("" for none).
std::string raw(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    const char* tail = sql.c_str();
    while (*tail && sqlite3_prepare_v2(db, tail, -1, &s, &tail) == SQLITE_OK && s) {
      if (sqlite3_step(s) == SQLITE_ROW && out.empty() && sqlite3_column_text(s, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      sqlite3_finalize(s);
    }
  }
  sqlite3_close(db);
  return out;
}

class FilesOf100 : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* f : {"QUERY.DAT", "PRINTERS.DAT", "HISTORY.DAT"}) fs::copy_file(kFixtures / "files" / f, dir_ / f);
    here_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    platform::keyed_fault::clear();
    fs::current_path(here_);
    TempDirTest::TearDown();
  }
  fs::path here_;
};

TEST_F(FilesOf100, EveryRecordAndRunReadsBackAsTheReleaseWroteItAndANewRunFollows) {
  EXPECT_EQ(raw("QUERY.DAT", "SELECT count(*) FROM TALVEN_FILE WHERE NAME='VERSION'"), "0");
  EXPECT_EQ(fixture_dump::all(), read_all(kFixtures / "files.txt"));
  // Brought to this build's version; the 1.0.0 release still finds its own rows as it left them.
  for (const char* f : {"QUERY.DAT", "PRINTERS.DAT"}) {
    EXPECT_EQ(raw(f, "SELECT VALUE FROM TALVEN_FILE WHERE NAME='VERSION'"), "2") << f;
    EXPECT_EQ(raw(f, "SELECT VALUE FROM TALVEN_FILE WHERE NAME='FORMAT'"), "1") << f;
  }
  // Once more, now that they are of this version.
  EXPECT_EQ(fixture_dump::all(), read_all(kFixtures / "files.txt"));

  std::vector<data::HistoryRun> old;
  ASSERT_EQ(data::history_runs("BIGFILES", &old), 0);
  ASSERT_EQ(old.size(), 3u);
  data::HistoryRun run;
  run.query = "BIGFILES";
  run.when = old.front().when + 86400;
  run.station = "here:1";
  run.lines_per_page = 59;
  run.line_count = 9;
  run.file_count = 2;
  run.total_bytes = 9002000;
  run.owners = {{"root", 2, 9002000}};
  run.big_files = {{"/SRV/TREE", "VIDEO.MP4", 9000000, "root"}};
  ASSERT_EQ(data::history_add(&run, data::kDefaultHistoryRuns), 0);
  std::vector<data::HistoryRun> now;
  ASSERT_EQ(data::history_runs("BIGFILES", &now), 0);
  ASSERT_EQ(now.size(), 4u);
  EXPECT_GT(now.front().id, old.front().id);
  data::HistoryRun previous;
  bool found = false;
  ASSERT_EQ(data::history_previous("BIGFILES", now.front().id, &previous, &found), 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(previous.id, old.front().id);
  // What changed against the newest run of 1.0.0: its three big files gone, the one of the new
  // run (in another directory) new.
  data::HistoryRun added;
  ASSERT_EQ(data::history_run("BIGFILES", now.front().id, &added), 0);
  const auto changes = data::big_file_changes(&previous, added);
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].kind, data::BigFileChange::Kind::New);
  EXPECT_EQ(changes[0].file.directory, "/SRV/TREE");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(changes[i].kind, data::BigFileChange::Kind::Gone);
}

TEST_F(FilesOf100, AFailureInTheUpgradeLeavesTheFileWholeInItsOldVersion) {
  namespace kf = platform::keyed_fault;
  const std::string expected = read_all(kFixtures / "files.txt");
  int failures = 0;
  for (int n = 1; n < 60; ++n) {
    SCOPED_TRACE(n);
    kf::fail_nth(kf::Call::Write, n, kf::Fault::IoError);
    bool shared = false;
    {
      KeyedFile f(data::query_layout(), "A");
      shared = f.share();
    }
    const bool fired = kf::fired();
    kf::clear();
    if (!fired) {
      ASSERT_TRUE(shared);
      break;
    }
    if (shared) continue;  // (the fault hit a write after the upgrade)
    ++failures;
    // Another program opening it now finds it whole, still of version 1.
    EXPECT_EQ(raw("QUERY.DAT", "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw("QUERY.DAT", "SELECT count(*) FROM TALVEN_FILE WHERE NAME='VERSION'"), "0");
    EXPECT_EQ(raw("QUERY.DAT", "SELECT count(*) FROM QUERY"), "6");
  }
  EXPECT_GT(failures, 0);
  EXPECT_EQ(fixture_dump::all(), expected);
}

TEST_F(FilesOf100, AFileOfANewerVersionIsRefusedByNameAndLeftAsItWas) {
  struct Case {
    const char* file;
    const char* sql;
    const char* text;
  } cases[] = {
      {"QUERY.DAT", "UPDATE TALVEN_FILE SET VALUE='3' WHERE NAME='FORMAT'",
       "QUERY.DAT IS OF VERSION 3; THIS PROGRAM READS UP TO VERSION 2"},
      {"PRINTERS.DAT", "INSERT INTO TALVEN_FILE VALUES('VERSION','7')",
       "PRINTERS.DAT IS OF VERSION 7; THIS PROGRAM READS UP TO VERSION 2"},
      {"HISTORY.DAT", "INSERT INTO TALVEN_FILE VALUES('VERSION','2')",
       "HISTORY.DAT IS OF VERSION 2; THIS PROGRAM READS UP TO VERSION 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    raw(c.file, c.sql);
    const std::string before = read_all(c.file);
    if (std::string(c.file) == "HISTORY.DAT") {
      std::vector<data::HistoryRun> runs;
      EXPECT_EQ(data::history_runs("BIGFILES", &runs), 48);
      EXPECT_EQ(platform::error_text(48), std::string(c.text));
      data::HistoryRun run;
      run.query = "BIGFILES";
      EXPECT_EQ(data::history_add(&run, 10), 48);
    } else {
      KeyedFile f(std::string(c.file) == "QUERY.DAT" ? data::query_layout() : data::printers_layout(), "A");
      EXPECT_FALSE(f.share());
      EXPECT_EQ(f.errcode(), 48);
      EXPECT_EQ(f.errtext(), c.text);
      EXPECT_FALSE(f.open());
      EXPECT_EQ(f.errcode(), 48);
      EXPECT_FALSE(f.create());
      EXPECT_EQ(f.errcode(), 48);
    }
    EXPECT_TRUE(read_all(c.file) == before) << "the newer file was written";
    EXPECT_FALSE(fs::exists(std::string(c.file) + "-journal"));
  }
}

// After the upgrade a share reads no record to know the keys are right; a change by another
// program is still caught, and its keys rebuilt.
TEST_F(FilesOf100, KeysChangedByAnotherProgramAreFoundAfterTheUpgrade) {
  {
    KeyedFile f(data::query_layout(), "A");
    ASSERT_TRUE(f.share()) << f.errtext();
  }
  struct Case {
    const char* what;
    const char* sql;
    int code;
  } cases[] = {
      {"a key edited", "UPDATE QUERY SET FILENAM_KEY=x'5a5a' WHERE RECNO=1", 46},
      {"a row added with a key not of its name", "INSERT INTO QUERY(QUERYFIL,QUERYDES,QUERYLIN1,QUERYLIN2,QUERYLIN3,"
       "QUERYLIN4,FILENAM_KEY) VALUES('NEW','','','','','',x'7a7a7a')", 46},
      {"a description edited (the keys still right)", "UPDATE QUERY SET QUERYDES='edited' WHERE RECNO=2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    raw("QUERY.DAT", c.sql);
    KeyedFile f(data::query_layout(), "A");
    EXPECT_EQ(f.share(), c.code == 0);
    EXPECT_EQ(f.errcode(), c.code) << f.errtext();
    if (c.code == 0) continue;
    f.close();
    ASSERT_TRUE(f.open() || f.errcode() == 46) << f.errtext();
    ASSERT_TRUE(f.build()) << f.errtext();
    f.close();
    ASSERT_TRUE(f.share()) << f.errtext();
  }
  // The stamp is all a share looks at: a key wrong behind a stamp moved on with the file's
  // counter (as only this program's writes move it) is not looked for.
  const std::string counter = raw("QUERY.DAT", "SELECT VALUE FROM TALVEN_FILE WHERE NAME='CHANGE'");
  raw("QUERY.DAT", "BEGIN; UPDATE QUERY SET FILENAM_KEY=x'5a5a' WHERE RECNO=3; UPDATE TALVEN_FILE SET VALUE='" +
                       std::to_string(std::stoll(counter) + 1) + "' WHERE NAME='CHANGE'; COMMIT");
  KeyedFile f(data::query_layout(), "A");
  EXPECT_TRUE(f.share()) << f.errtext();
}

// ---- On the server ----

class ServerOf100 : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    conninfo_ = testing_support::pg_conninfo();
    if (conninfo_.empty()) GTEST_SKIP() << "no PostgreSQL server can start here";
    schema_ = testing_support::pg_new_schema();
    std::string dump = read_all(kFixtures / "server.sql");
    dump = std::regex_replace(dump, std::regex("talven\\.\""), schema_ + ".\"");
    dump = std::regex_replace(dump, std::regex("CREATE SCHEMA talven;"), "CREATE SCHEMA " + schema_ + ";");
    ASSERT_EQ(testing_support::pg_exec(dump), "");
    here_ = fs::current_path();
    fs::current_path(dir_);
    std::ofstream("TALVEN.INI") << "DATABASE=" << conninfo_ << "\nSCHEMA=" << schema_ << "\n";
  }
  void TearDown() override {
    if (!here_.empty()) fs::current_path(here_);
    if (!schema_.empty()) testing_support::pg_exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    TempDirTest::TearDown();
  }
  // Every row of every table of the schema, in one text.
  std::string contents() {
    return testing_support::pg_text(
        "SELECT string_agg(t, E'\\n' ORDER BY t) FROM (SELECT c.relname || ': ' || "
        "(xpath('/row', query_to_xml(format('SELECT * FROM %I.%I', n.nspname, c.relname), false, false, '')))"
        "::text AS t FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = '" + schema_ +
        "' AND c.relkind = 'r') s");
  }
  std::string conninfo_, schema_;
  fs::path here_;
};

TEST_F(ServerOf100, EveryRecordAndRunReadsBackAsTheReleaseWroteIt) {
  EXPECT_EQ(fixture_dump::all(), read_all(kFixtures / "server.txt"));
  EXPECT_EQ(testing_support::pg_text("SELECT \"VALUE\" FROM " + schema_ + ".\"TALVEN_VERSION\" WHERE \"NAME\"='SCHEMA'"), "2");
  EXPECT_EQ(fixture_dump::all(), read_all(kFixtures / "server.txt"));
  data::HistoryRun run;
  run.query = "OWNERS";
  run.when = 1900000000;
  run.station = "here:1";
  run.owners = {{"nobody", 2, 12064000}};
  ASSERT_EQ(data::history_add(&run, data::kDefaultHistoryRuns), 0);
  std::vector<data::HistoryRun> runs;
  ASSERT_EQ(data::history_runs("OWNERS", &runs), 0);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_GT(runs.front().id, runs[1].id);
  data::HistoryRun added, before;
  ASSERT_EQ(data::history_run("OWNERS", runs.front().id, &added), 0);
  ASSERT_EQ(data::history_run("OWNERS", runs[1].id, &before), 0);
  // Against the newest run of 1.0.0 (nobody, root, daemon): nobody's total the same, the others gone.
  const auto owners = data::owner_changes(&before, added);
  ASSERT_EQ(owners.size(), 3u);
  EXPECT_EQ(owners[0].total.owner, "nobody");
  EXPECT_EQ(owners[0].bytes_change, 0);
  EXPECT_EQ(owners[1].total.bytes, 0);
  EXPECT_EQ(owners[2].total.bytes, 0);
}

TEST_F(ServerOf100, ChangesByAnotherProgramAreCaughtAndASchemaOfANewerVersionRefused) {
  {
    KeyedFile f(data::query_layout(), "A");
    ASSERT_TRUE(f.share()) << f.errtext();
  }
  EXPECT_EQ(testing_support::pg_exec("UPDATE " + schema_ + ".\"QUERY\" SET \"FILENAM_KEY\"='\\x5a5a' WHERE \"RECNO\"=1"), "");
  {
    KeyedFile f(data::query_layout(), "A");
    EXPECT_FALSE(f.share());
    EXPECT_EQ(f.errcode(), 46);
    f.close();
    ASSERT_TRUE(f.open() || f.errcode() == 46) << f.errtext();
    ASSERT_TRUE(f.build()) << f.errtext();
    f.close();
    ASSERT_TRUE(f.share()) << f.errtext();
  }
  EXPECT_EQ(testing_support::pg_exec("UPDATE " + schema_ + ".\"TALVEN_VERSION\" SET \"VALUE\"='3' WHERE \"NAME\"='SCHEMA'"), "");
  const std::string before = contents();
  KeyedFile f(data::printers_layout(), "A");
  EXPECT_FALSE(f.share());
  EXPECT_EQ(f.errcode(), 48);
  EXPECT_EQ(f.errtext(), "SCHEMA " + schema_ + " IS OF VERSION 3; THIS PROGRAM READS UP TO VERSION 2");
  EXPECT_FALSE(f.create());
  EXPECT_EQ(f.errcode(), 48);
  std::vector<data::HistoryRun> runs;
  EXPECT_EQ(data::history_runs("OWNERS", &runs), 48);
  EXPECT_EQ(contents(), before);
}

}  // namespace
