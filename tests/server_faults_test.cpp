// The PostgreSQL server as an admin of several hosts meets it: settings the server cannot be
// used with, a server or a network that stops answering, signals meanwhile, and what the user
// then sees. The commands run as the admin runs them; the stops are their lines on standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/private_pg.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string err;  // what it wrote on standard error
};

// Runs a program of the build (talven, talven-dbmove) in dir with the arguments given.
Outcome run_in(const fs::path& dir, const std::string& program, const std::string& args) {
  const fs::path err = dir / "stderr.txt";
  const std::string cmd = "cd '" + dir.string() + "' && '" + std::string(TALVEN_BUILD_DIR) + "/" + program +
                          "' " + args + " >/dev/null 2>'" + err.string() + "' </dev/null";
  const int status = std::system(cmd.c_str());
  Outcome o;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.err = testing_support::read_all(err);
  fs::remove(err);
  return o;
}

class ServerSetting : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::make_temp_dir("talven-setting-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    for (const auto& [schema, conninfo] : dropped_)
      testing_support::pg_exec("DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE", conninfo);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void ini(const std::string& text) { std::ofstream(dir_ / "TALVEN.INI") << text; }
  fs::path dir_;
  std::vector<std::pair<std::string, std::string>> dropped_;
};

// A password in DATABASE= is refused before anything is sent to a server (the port is one no
// server listens on: a connection would end in NETWORK ERROR), by the program and by the move,
// with the file, the setting and where a password belongs; a password file is no password.
TEST_F(ServerSetting, APasswordInTheSharedSettingsIsRefused) {
  const char* with_password[] = {
      "host=127.0.0.1 port=1 user=talven password=secret dbname=talven",
      "postgresql://talven:secret@127.0.0.1:1/talven",
      "postgresql://talven@127.0.0.1:1/talven?password=secret",
      "postgresql://talven@127.0.0.1:1/talven?sslmode=disable&password=secret",
  };
  for (const char* conninfo : with_password) {
    SCOPED_TRACE(conninfo);
    ini(std::string("DATABASE=") + conninfo + "\n");
    const Outcome list = run_in(dir_, "talven", "list");
    EXPECT_EQ(list.status, 3);
    EXPECT_NE(list.err.find("Cannot Share QUERY.DAT"), std::string::npos) << list.err;
    for (const char* word : {"ACCESS DENIED: DATABASE= in TALVEN.INI holds a password", "~/.pgpass",
                             "PGPASSFILE", "a service file"})
      EXPECT_NE(list.err.find(word), std::string::npos) << word << " in " << list.err;
    EXPECT_EQ(list.err.find("secret"), std::string::npos) << "the password is never shown";
    const Outcome move = run_in(dir_, "talven-dbmove", "to-server");
    EXPECT_EQ(move.status, 1);
    EXPECT_NE(move.err.find("DATABASE= in TALVEN.INI holds a password"), std::string::npos) << move.err;
    EXPECT_NE(move.err.find("~/.pgpass"), std::string::npos) << move.err;
  }
  ini("DATABASE=host=127.0.0.1 port=1 user=talven passfile=/nowhere dbname=talven connect_timeout=2\n");
  const Outcome list = run_in(dir_, "talven", "list");
  EXPECT_EQ(list.status, 3);
  EXPECT_NE(list.err.find("- Error: NETWORK ERROR"), std::string::npos) << list.err;
}

// The server cuts names to 63 bytes: a longer SCHEMA= is refused (two directories whose names
// share their first 63 bytes would share tables but not holds); 63 bytes are kept whole.
TEST_F(ServerSetting, ASchemaNameTheServerWouldCutIsRefused) {
  const std::string conninfo = testing_support::pg_conninfo();
  if (conninfo.empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
  const std::string tail = testing_support::pg_new_schema();
  const std::string prefix = std::string(63 - tail.size(), 's');
  for (const std::string end : {"AAAA", "BBBB"}) {
    ini("DATABASE=" + conninfo + "\nSCHEMA=" + prefix + tail + end + "\n");
    const Outcome o = run_in(dir_, "talven", "list");
    EXPECT_EQ(o.status, 3);
    EXPECT_NE(o.err.find("DISK ERROR: SCHEMA= in TALVEN.INI is 67 bytes long: the server keeps names "
                         "of at most 63 bytes"),
              std::string::npos)
        << o.err;
  }
  EXPECT_EQ(testing_support::pg_text("SELECT count(*) FROM pg_namespace WHERE nspname LIKE '" + prefix + "%'",
                                     conninfo),
            "0")
      << "nothing made on the server";
  const std::string whole = prefix + tail;
  ASSERT_EQ(whole.size(), 63u);
  dropped_.push_back({whole, conninfo});
  ini("DATABASE=" + conninfo + "\nSCHEMA=" + whole + "\n");
  const Outcome o = run_in(dir_, "talven", "list");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(testing_support::pg_text("SELECT count(*) FROM pg_tables WHERE schemaname = '" + whole + "'", conninfo),
            "4")
      << "QUERY, PRINTERS, TALVEN_FILE and TALVEN_MARKS in the schema of that very name";
}

// A schema the server will not let this user make tables in: the stop carries the server's reason.
TEST_F(ServerSetting, ASchemaTheUserMayNotCreateInStopsWithTheServersReason) {
  const std::string conninfo = testing_support::pg_conninfo();
  if (conninfo.empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
  ini("DATABASE=" + conninfo + "\nSCHEMA=pg_catalog\n");
  Outcome o = run_in(dir_, "talven", "list");
  EXPECT_EQ(o.status, 3);
  const size_t at = o.err.find("Cannot Create QUERY.DAT");
  ASSERT_NE(at, std::string::npos) << o.err;
  // (the schema is there, so it is not made again: the first table is what the server refuses)
  const std::string refused = "- Error: ACCESS DENIED: permission denied to create ";
  const size_t reason = o.err.find(refused, at);
  ASSERT_NE(reason, std::string::npos) << o.err;
  EXPECT_GT(o.err.find('\n', reason) - reason, refused.size() + 5) << o.err;

  // Another role, in a schema that is not its own.
  const std::string schema = testing_support::pg_new_schema(), role = schema + "_r";
  dropped_.push_back({schema, conninfo});
  ASSERT_EQ(testing_support::pg_exec("CREATE SCHEMA \"" + schema + "\"", conninfo), "");
  ASSERT_EQ(testing_support::pg_exec("DROP ROLE IF EXISTS \"" + role + "\"; CREATE ROLE \"" + role + "\" LOGIN", conninfo), "");
  std::string theirs = conninfo;
  theirs.replace(theirs.find("user=talven"), 11, "user=" + role);
  ini("DATABASE=" + theirs + "\nSCHEMA=" + schema + "\n");
  o = run_in(dir_, "talven", "list");
  EXPECT_EQ(o.status, 3);
  EXPECT_NE(o.err.find("Cannot Share QUERY.DAT"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("- Error: ACCESS DENIED: permission denied for schema " + schema), std::string::npos) << o.err;
  testing_support::pg_exec("DROP ROLE \"" + role + "\"", conninfo);
}

}  // namespace
