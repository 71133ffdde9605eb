// Many stations at once on one QUERY file, in the SQLite file and on the PostgreSQL server:
// processes adding, changing and deleting queries with holds, as the forms do. Afterwards the
// file is whole, its keys agree with its records, and every station's own last writes are there.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "data/files.hpp"
#include "platform/text.hpp"
#include "store/keyed_file.hpp"
#include "support/private_pg.hpp"

namespace fs = std::filesystem;
using platform::KeyedFile;

namespace {

constexpr int kStations = 6;
constexpr int kRounds = 60;

void set_name(KeyedFile& f, const std::string& name) {
  f.clear();
  data::assign(f.buffer(), 15, name);
}

// One station: adds its own queries, changes and deletes some under a hold, and meanwhile
// changes one query that every station shares. Exit status 0 when every operation ended as
// the file layer promises (ok, or 43 while another station holds the shared record).
int station(int id) {
  KeyedFile f(data::query_layout());
  if (!f.share()) return 10;
  for (int i = 0; i < kRounds; ++i) {
    const std::string name = "S" + std::to_string(id) + "Q" + std::to_string(i);
    set_name(f, name);
    if (!f.add()) return 11;
    const long pos = f.position();
    // Change it under a hold, as the form's commit does.
    f.hold(5);
    if (!f.get(pos)) return 12;
    data::assign(f.buffer() + 15, 50, "CHANGED BY " + std::to_string(id));
    if (!f.put()) return 13;
    // Every third one is deleted again.
    if (i % 3 == 0) {
      f.hold(5);
      if (!f.get(pos) || !f.remove()) return 14;
    }
    // The shared query: whoever holds it changes it; the others see 43 or wait for it.
    set_name(f, "SHARED");
    f.hold(0);
    if (f.get_key()) {
      data::assign(f.buffer() + 15, 50, "LAST CHANGED BY " + std::to_string(id));
      if (!f.put()) return 15;
    } else if (f.errcode() != 43) {
      return 16;
    }
    // Reading a few pages of the list as it is now, as the main screen does.
    f.set();
    for (int n = 0; n < 30 && !f.eof(); ++n)
      if (!f.next()) break;
  }
  return f.close() ? 0 : 17;
}

}  // namespace

class ManyStations : public ::testing::TestWithParam<bool> {};  // on the server or not

INSTANTIATE_TEST_SUITE_P(Stores, ManyStations, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Postgres" : "Sqlite");
                         });

TEST_P(ManyStations, WritingAtOnceLeavesTheFileWholeAndItsKeysRight) {
  const bool server = GetParam();
  std::string conninfo, schema;
  if (server) {
    conninfo = testing_support::pg_conninfo();
    if (conninfo.empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
    schema = testing_support::pg_new_schema();
  }
  const fs::path dir = fs::temp_directory_path() / ("talven-stress-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path here = fs::current_path();
  fs::current_path(dir);
  if (server) std::ofstream("TALVEN.INI") << "DATABASE=" << conninfo << "\nSCHEMA=" << schema << "\n";
  {
    KeyedFile f(data::query_layout(), "setup");
    ASSERT_TRUE(f.create());
    ASSERT_TRUE(f.share());
    set_name(f, "SHARED");
    ASSERT_TRUE(f.add());
  }
  std::vector<pid_t> children;
  for (int id = 0; id < kStations; ++id) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(station(id));
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "station exit " << WEXITSTATUS(status);
  }

  // The SQLite database is whole.
  if (!server) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open("QUERY.DAT", &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok");
    sqlite3_finalize(s);
    sqlite3_close(db);
  }

  // The keys agree with the records (a fresh share checks them all), no marks are left, and
  // exactly the queries that were not deleted are there, in key order, each changed.
  KeyedFile f(data::query_layout(), "check");
  ASSERT_TRUE(f.share()) << f.errtext();
  std::set<std::string> want{"SHARED"};
  for (int id = 0; id < kStations; ++id)
    for (int i = 0; i < kRounds; ++i)
      if (i % 3 != 0) want.insert("S" + std::to_string(id) + "Q" + std::to_string(i));
  std::set<std::string> got;
  std::string previous;
  f.set();
  while (!f.eof() && f.next()) {
    const std::string name = std::string(platform::trim_right({f.buffer(), 15}));
    EXPECT_LT(previous, name);
    previous = name;
    got.insert(name);
    if (name != "SHARED") {
      EXPECT_EQ(std::string(platform::trim_right({f.buffer() + 15, 50})).rfind("CHANGED BY ", 0), 0u) << name;
    }
  }
  EXPECT_EQ(got, want);
  set_name(f, "SHARED");
  f.hold(0);
  EXPECT_TRUE(f.get_key()) << "a hold was left behind: " << f.errtext();
  f.close();
  fs::current_path(here);
  fs::remove_all(dir);
  if (server) testing_support::pg_exec("DROP SCHEMA \"" + schema + "\" CASCADE", conninfo);
}
