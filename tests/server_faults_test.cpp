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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "app/talven.hpp"
#include "data/files.hpp"
#include "data/history.hpp"
#include "data/move.hpp"
#include "platform/waits.hpp"
#include "printers/printers.hpp"
#include "queries/queries.hpp"
#include "shell/globals.hpp"
#include "store/keyed_file.hpp"
#include "support/private_pg.hpp"
#include "support/scenario.hpp"
#include "support/tcp_relay.hpp"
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

class ServerSetting : public testing_support::TempDirTest {
 protected:
  ServerSetting() : TempDirTest("talven-setting-") {}
  void TearDown() override {
    for (const auto& [schema, conninfo] : dropped_)
      testing_support::pg_exec("DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE", conninfo);
    TempDirTest::TearDown();
  }
  void ini(const std::string& text) { std::ofstream(dir_ / "TALVEN.INI") << text; }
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
  const Outcome o = run_in(dir_, "talven", "run NOSUCH");  // run makes the files (list only reads)
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(testing_support::pg_text("SELECT count(*) FROM pg_tables WHERE schemaname = '" + whole + "'", conninfo),
            "5")
      << "QUERY, PRINTERS, TALVEN_FILE, TALVEN_MARKS and TALVEN_VERSION in the schema of that very name";
}

// A schema the server will not let this user make tables in: the stop carries the server's reason.
TEST_F(ServerSetting, ASchemaTheUserMayNotCreateInStopsWithTheServersReason) {
  const std::string conninfo = testing_support::pg_conninfo();
  if (conninfo.empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
  ini("DATABASE=" + conninfo + "\nSCHEMA=pg_catalog\n");
  Outcome o = run_in(dir_, "talven", "run NOSUCH");  // run makes the files (list only reads)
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

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A port on loopback where connections are taken and never answered (a listener that never
// accepts: the kernel completes the handshake, nothing more comes).
struct SilentListener {
  int fd = -1, port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

// Waits for pid to end, up to limit seconds (then kills it): its exit status, -1 when killed.
int wait_for_end(pid_t pid, double limit) {
  const auto t0 = Clock::now();
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (seconds_since(t0) > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A station in a process of its own in dir: it shares QUERY.DAT (made when missing), says 'R',
// then for every byte it is sent reads the file through in key order and answers with the error
// code that ended the reading (0 at the end of the file). It ends once a termination signal came.
class Station {
 public:
  Station(const fs::path& dir, int busy_ms) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      if (::chdir(dir.c_str()) != 0) _exit(9);
      platform::install_termination_handlers();
      platform::KeyedFile::set_busy_limit_ms(busy_ms);
      platform::KeyedFile f(data::query_layout(), platform::KeyedFile::default_station());
      if (!f.share() && f.errcode() == 2 && f.create()) f.share();
      char c = f.errcode() == 0 ? 'R' : char(f.errcode());
      if (::write(up[1], &c, 1) != 1 || c != 'R') _exit(0);
      while (::read(down[0], &c, 1) == 1) {
        f.set();
        while (f.next()) {
        }
        c = char(f.errcode() == 33 ? 0 : f.errcode());
        if (::write(up[1], &c, 1) != 1) _exit(8);
        if (platform::termination_signal() != 0) _exit(0);
      }
      _exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~Station() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(to_);
    ::close(from_);
  }
  pid_t pid() const { return pid_; }
  // The next byte from the station ('R', or an error code), -1 when none came within limit seconds.
  int answer(double limit) {
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, int(limit * 1000)) != 1) return -1;
    unsigned char c = 0;
    return ::read(from_, &c, 1) == 1 ? c : -1;
  }
  void read_through() {
    const char c = 'r';
    (void)!::write(to_, &c, 1);
  }
  // SIGTERM, then the seconds until the process ended (-1 when it did not within 10 s).
  double terminate() {
    const auto t0 = Clock::now();
    ::kill(pid_, SIGTERM);
    const int status = wait_for_end(pid_, 10);
    pid_ = 0;
    return status < 0 ? -1 : seconds_since(t0);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

class ServerWaits : public ServerSetting {
 protected:
  void on(const std::string& conninfo) {
    schema_ = testing_support::pg_new_schema();
    ini("DATABASE=" + conninfo + "\nSCHEMA=" + schema_ + "\n");
  }
  std::string schema_;
};

// Connecting to a server that takes the connection and never answers ends at the connection
// string's connect_timeout, 10 s when it has none, with NETWORK ERROR (exit 3 for a command).
TEST_F(ServerWaits, ConnectingEndsAtTheConnectTimeout) {
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  const fs::path other = dir_ / "other";
  fs::create_directory(other);
  const std::string base = "host=127.0.0.1 port=" + std::to_string(silent.port) + " user=talven dbname=talven";
  std::ofstream(other / "TALVEN.INI") << "DATABASE=" << base << "\n";
  ini("DATABASE=" + base + " connect_timeout=3\n");
  double given = 0, unset = 0;
  Outcome o3, o10;
  std::thread t([&] {
    const auto t0 = Clock::now();
    o10 = run_in(other, "talven", "list");
    unset = seconds_since(t0);
  });
  const auto t0 = Clock::now();
  o3 = run_in(dir_, "talven", "list");
  given = seconds_since(t0);
  t.join();
  for (const Outcome* o : {&o3, &o10}) {
    EXPECT_EQ(o->status, 3);
    EXPECT_NE(o->err.find("Cannot Share QUERY.DAT"), std::string::npos) << o->err;
    EXPECT_NE(o->err.find("- Error: NETWORK ERROR"), std::string::npos) << o->err;
  }
  EXPECT_GE(given, 2.9);
  EXPECT_LT(given, 8.0);
  EXPECT_GE(unset, 9.9);
  EXPECT_LT(unset, 16.0);
}

// A termination signal ends every wait on the server within a second, the cancel of a statement
// included: while connecting to a server that never answers, and while a statement waits on a
// frozen server or behind a frozen network (where the cancel itself gets no answer either).
TEST_F(ServerWaits, ASignalEndsEveryWaitOnTheServerWithinASecond) {
  testing_support::OwnServer server;
  if (server.conninfo().empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
  const std::string port = server.conninfo().substr(server.conninfo().find("port=") + 5, 5);
  testing_support::TcpRelay relay(std::stoi(port));
  ASSERT_NE(relay.port(), 0);
  std::string relayed = server.conninfo();
  relayed.replace(relayed.find("port=") + 5, port.size(), std::to_string(relay.port()));
  {
    SCOPED_TRACE("connecting");
    SilentListener silent;
    ini("DATABASE=host=127.0.0.1 port=" + std::to_string(silent.port) + " user=talven dbname=talven\n");
    Station s(dir_, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const double took = s.terminate();
    EXPECT_GE(took, 0.0) << "it ended";
    EXPECT_LT(took, 1.5);
  }
  for (const bool network : {false, true}) {
    SCOPED_TRACE(network ? "a frozen network" : "a frozen server");
    on(network ? relayed : server.conninfo());
    Station s(dir_, 0);
    ASSERT_EQ(s.answer(20), 'R');
    s.read_through();
    ASSERT_EQ(s.answer(20), 0);
    if (network) relay.freeze(); else server.freeze_backends();
    s.read_through();
    EXPECT_EQ(s.answer(1.0), -1) << "the reading waits";
    const double took = s.terminate();
    EXPECT_GE(took, 0.0) << "it ended";
    EXPECT_LT(took, 1.5);
    if (network) relay.thaw(); else server.thaw_backends();
  }
}

// A step that gets no answer (a frozen server, a network that drops everything) ends after a
// bounded time with NETWORK ERROR; once the server answers again, the station goes on.
TEST_F(ServerWaits, AStepWithoutAnswerEndsWithNetworkErrorAndTheStationGoesOn) {
  testing_support::OwnServer server;
  if (server.conninfo().empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
  const std::string port = server.conninfo().substr(server.conninfo().find("port=") + 5, 5);
  testing_support::TcpRelay relay(std::stoi(port));
  ASSERT_NE(relay.port(), 0);
  std::string relayed = server.conninfo();
  relayed.replace(relayed.find("port=") + 5, port.size(), std::to_string(relay.port()));
  for (const bool network : {false, true}) {
    SCOPED_TRACE(network ? "a frozen network" : "a frozen server");
    on(network ? relayed : server.conninfo());
    Station s(dir_, 1000);
    ASSERT_EQ(s.answer(20), 'R');
    if (network) relay.freeze(); else server.freeze_backends();
    const auto t0 = Clock::now();
    s.read_through();
    EXPECT_EQ(s.answer(30), 59);
    EXPECT_LT(seconds_since(t0), 15.0) << "the busy limit, and the grace after the cancel";
    if (network) relay.thaw(); else server.thaw_backends();
    s.read_through();
    EXPECT_EQ(s.answer(20), 0) << "it goes on";
  }
}

// Whether the server refused this user does not hang on the language of its messages: a
// server that speaks German refuses a role it does not know, and that is ACCESS DENIED.
TEST_F(ServerWaits, ARefusedUserIsAccessDeniedInTheServersLanguageToo) {
  const fs::path locales = dir_ / "locales";
  fs::create_directory(locales);
  if (std::system(("localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "no German locale can be made here";
  ASSERT_EQ(std::system(("chmod -R a+rX '" + dir_.string() + "'").c_str()), 0);
  testing_support::OwnServer server("-c lc_messages=de_DE.UTF-8", "LOCPATH='" + locales.string() + "'");
  if (server.conninfo().empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
  std::string stranger = server.conninfo();
  stranger.replace(stranger.find("user=talven"), 11, "user=nobody_here");
  EXPECT_NE(testing_support::pg_exec("SELECT 1", stranger).find("existiert nicht"), std::string::npos)
      << "the server speaks German: " << testing_support::pg_exec("SELECT 1", stranger);
  ini("DATABASE=" + stranger + "\n");
  const Outcome o = run_in(dir_, "talven", "list");
  EXPECT_EQ(o.status, 3);
  EXPECT_NE(o.err.find("- Error: ACCESS DENIED"), std::string::npos) << o.err;
}

// The whole program when the server goes away under it: a read that fails is the stop box with
// NETWORK ERROR, the list stays as it was shown, and no form opens because of it; once the server
// is back the program goes on.
class ListsOnAServer : public testing_support::Scenario {};

using platform::Key;
using testing_support::dump;
using testing_support::stop_message;
using testing_support::text_at;

bool shows(const std::string& text) { return dump().find(text) != std::string::npos; }

TEST_F(ListsOnAServer, TheMainListShowsTheStopBoxAndNeverAnEmptyList) {
  testing_support::OwnServer server;
  if (server.conninfo().empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
  std::ofstream("TALVEN.INI") << "DATABASE=" << server.conninfo() << "\n";
  make_files({{"ALPHA", "FIRST", "NDIR A"}, {"BETA", "SECOND", "NDIR B"}});
  const char* kStop = "Cannot Read QUERY.DAT - Error: NETWORK ERROR";
  auto rows_as_shown = [] {
    EXPECT_EQ(text_at(10, 8, 5), "ALPHA") << dump();
    EXPECT_EQ(text_at(11, 8, 4), "BETA") << dump();
  };
  platform::Headless h;
  h.then([&] {
    rows_as_shown();
    ASSERT_TRUE(server.stop());
  });
  for (Key k : {Key::PgDn, Key::CtrlPgDn, Key::PgUp, Key::Enter, Key::Del}) {
    h.press(k).then([&] { EXPECT_EQ(stop_message(), kStop) << dump(); });
    h.press(Key::Enter).then([&] {
      EXPECT_EQ(stop_message(), "<no stop box>");
      rows_as_shown();
      EXPECT_FALSE(shows("Record will be")) << dump();
      EXPECT_FALSE(shows("Press Enter to Delete")) << dump();
    });
  }
  h.press(Key::F2).then([&] {
    EXPECT_EQ(stop_message(), kStop) << "nothing is run on a query that could not be read";
    ASSERT_TRUE(server.start());
  });
  h.press(Key::Enter).press(Key::Enter).then([&] {
    EXPECT_TRUE(shows("Record will be Changed")) << dump();
    EXPECT_TRUE(shows("Query Name: ALPHA")) << dump();
  });
  h.press(Key::CtrlEsc).press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_FALSE(h.ran_out());
  data::QUERY().close();
  data::PRINTERS().close();
}

// A first page that cannot be read is no empty file: the list stays blank with the stop box, and
// a key on it reads the page again instead of opening the form to add a query.
TEST_F(ListsOnAServer, AFirstPageThatCannotBeReadOpensNoAddForm) {
  testing_support::OwnServer server;
  if (server.conninfo().empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
  std::ofstream("TALVEN.INI") << "DATABASE=" << server.conninfo() << "\n";
  make_files({{"ALPHA", "FIRST", "NDIR A"}});
  ASSERT_TRUE(data::QUERY().share()) << data::QUERY().errtext();
  ASSERT_TRUE(server.stop());
  const char* kStop = "Cannot Read QUERY.DAT - Error: NETWORK ERROR";
  platform::Headless h;
  h.then([&] { EXPECT_EQ(stop_message(), kStop) << dump(); });
  h.press(Key::Enter).then([&] { EXPECT_EQ(stop_message(), "<no stop box>"); });
  for (Key k : {Key::Enter, Key::Ins}) {
    h.press(k).then([&] {
      EXPECT_EQ(stop_message(), kStop) << dump();
      EXPECT_FALSE(shows("Record will be Added")) << dump();
    });
    h.press(Key::Enter);
  }
  h.then([&] { ASSERT_TRUE(server.start()); });
  h.press(Key::Enter).then([&] { EXPECT_EQ(text_at(10, 8, 5), "ALPHA") << dump(); });
  h.press(Key::CtrlEsc);
  talven::MAIN();
  EXPECT_FALSE(h.ran_out());
  data::QUERY().close();
}

TEST_F(ListsOnAServer, ThePrinterListShowsTheStopBoxAndKeepsItsPage) {
  testing_support::OwnServer server;
  if (server.conninfo().empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
  std::ofstream("TALVEN.INI") << "DATABASE=" << server.conninfo() << "\n";
  make_files({});
  auto& P = data::PRINTERS();
  ASSERT_TRUE(P.share()) << P.errtext();
  for (const char* n : {"EPSON", "LASER1", "LASER2"}) {
    P.clear();
    data::assign(P.buffer(), 15, n);
    ASSERT_TRUE(P.add()) << P.errtext();
  }
  P.clear();
  const char* kStop = "Cannot Read PRINTERS.DAT - Error: NETWORK ERROR";
  platform::Headless h;
  h.then([&] {
    EXPECT_TRUE(shows("LASER2")) << dump();
    ASSERT_TRUE(server.stop());
  });
  for (Key k : {Key::PgDn, Key::CtrlPgUp, Key::Enter, Key::Del}) {
    h.press(k).then([&] { EXPECT_EQ(stop_message(), kStop) << dump(); });
    h.press(Key::Enter).then([&] {
      EXPECT_TRUE(shows("EPSON") && shows("LASER1") && shows("LASER2")) << dump();
      EXPECT_FALSE(shows("Record will be")) << dump();
    });
  }
  h.then([&] { ASSERT_TRUE(server.start()); });
  h.press(Key::Enter);
  talven::REQUEST_CODE = 4;
  talven::PRINTERLIST();
  EXPECT_EQ(talven::REQUEST_CODE, 0) << "a printer chosen once the server is back";
  EXPECT_FALSE(h.ran_out());
  P.close();
}

// talven-dbmove tells its use as the program does: --help on standard output with its exit
// codes, --version with the program's version, a wrong command line the same text on standard
// error and exit 2.
TEST_F(ServerSetting, TheMoveToolsHelpAndVersionAreThoseOfTheProgram) {
  const std::string out = (dir_ / "out.txt").string();
  auto stdout_of = [&](const std::string& program, const std::string& args, int* status) {
    const std::string cmd = "'" + std::string(TALVEN_BUILD_DIR) + "/" + program + "' " + args + " >'" + out + "' 2>/dev/null";
    const int s = std::system(cmd.c_str());
    *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return testing_support::read_all(out);
  };
  int status = -1;
  const std::string version = stdout_of("talven", "--version", &status);
  ASSERT_EQ(version.rfind("talven ", 0), 0u) << version;
  EXPECT_EQ(stdout_of("talven-dbmove", "--version", &status), "talven-dbmove " + version.substr(7));
  EXPECT_EQ(status, 0);
  const std::string help = stdout_of("talven-dbmove", "--help", &status);
  EXPECT_EQ(status, 0);
  for (const char* part : {"Usage: talven-dbmove to-server [DIR]", "talven-dbmove to-files [DIR]",
                           "talven-dbmove --help | --version", "Exit codes: 0 moved"})
    EXPECT_NE(help.find(part), std::string::npos) << part << " in " << help;
  const Outcome wrong = run_in(dir_, "talven-dbmove", "sideways");
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.err, help);
}

// ---- Moving, cut short at every step ----

void add_named(platform::KeyedFile& f, const std::string& n) {
  f.clear();
  data::assign(f.buffer() + f.layout().key_offset, f.layout().key_width, n);
  ASSERT_TRUE(f.add()) << f.errtext();
}

// What the stations of the current directory see: every record of both files as
// "position:name", and every run of the history as "number:query:files".
std::string what_stations_see() {
  std::string out;
  for (bool query : {true, false}) {
    platform::KeyedFile f(query ? data::query_layout() : data::printers_layout(), "reader");
    if (!f.share()) return "<" + f.errtext() + ">";
    f.set();
    while (f.next())
      out += std::to_string(f.position()) + ":" +
             std::string(f.buffer() + f.layout().key_offset, size_t(f.layout().key_width)) + "\n";
  }
  for (const char* q : {"MONTHLY", "WEEKLY"}) {
    std::vector<data::HistoryRun> runs;
    if (int rc = data::history_runs(q, &runs); rc != 0) return "<history " + std::to_string(rc) + ">";
    for (const auto& r : runs) out += std::to_string(r.id) + ":" + q + ":" + std::to_string(r.file_count) + "\n";
  }
  return out;
}

// Makes the three files in the current directory, with a gap in the positions and the highest
// position given no longer there.
void make_directory_files() {
  {
    platform::KeyedFile q(data::query_layout(), "maker");
    ASSERT_TRUE(q.create() && q.share()) << q.errtext();
    for (const char* n : {"ALPHA", "GONE", "BETA", "LAST"}) add_named(q, n);
    for (long p : {2L, 4L}) {
      ASSERT_TRUE(q.get(p));
      ASSERT_TRUE(q.remove());
    }
    platform::KeyedFile p(data::printers_layout(), "maker");
    ASSERT_TRUE(p.create() && p.share()) << p.errtext();
    for (const char* n : {"LASER", "LASER", "INKJET"}) add_named(p, n);
  }
  for (int i = 1; i <= 3; ++i) {
    data::HistoryRun r;
    r.query = i % 2 ? "MONTHLY" : "WEEKLY";
    r.when = 1797900000 + i;
    r.station = "maker";
    r.lines_per_page = 59;
    r.file_count = 100 + i;
    r.owners = {{"alice", 10, 3000000}};
    r.big_files = {{"/srv", "big" + std::to_string(i), 2000001, "alice"}};
    ASSERT_EQ(data::history_add(&r, 100), 0);
  }
}

int g_cut_at = 0;

// A move that is cut short at one of its steps as a kill would (the process ends there, its
// connections with it): 10 when the move ended before that step came.
int cut_move(bool to_server, int step) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    g_cut_at = step;
    data::set_move_step_hook([](int n) {
      if (n == g_cut_at) _exit(9);
    });
    data::MoveOutcome out;
    const int rc = data::move_files(to_server, &out);
    _exit(rc == 0 ? 10 : 11);
  }
  return wait_for_end(pid, 60);
}

// A move cut short at any of its steps, either way, is finished by the next talven-dbmove: the
// files are all in the target exactly as they were, none is left in the source, and adds go on
// above the highest positions ever given.
TEST_F(ServerSetting, AMoveCutShortAtAnyStepIsFinishedByTheNext) {
  const std::string conninfo = testing_support::pg_conninfo();
  if (conninfo.empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
  const fs::path old = fs::current_path();
  struct Back {
    fs::path p;
    ~Back() { fs::current_path(p); }
  } back{old};
  int cuts = 0;
  for (const bool to_server : {true, false}) {
    for (int step = 1;; ++step) {
      SCOPED_TRACE(std::string(to_server ? "to-server" : "to-files") + ", cut at step " + std::to_string(step));
      const fs::path dir = dir_ / (std::to_string(to_server) + "_" + std::to_string(step));
      fs::create_directory(dir);
      fs::current_path(dir);
      const std::string schema = testing_support::pg_new_schema();
      dropped_.push_back({schema, conninfo});
      const std::string ini_text = "DATABASE=" + conninfo + "\nSCHEMA=" + schema + "\n";
      make_directory_files();
      const std::string before = what_stations_see();
      std::ofstream("TALVEN.INI") << ini_text;
      if (!to_server) {
        data::MoveOutcome whole;
        ASSERT_EQ(data::move_files(true, &whole), 0) << whole.failed;
        ASSERT_EQ(what_stations_see(), before);
      }
      const int cut = cut_move(to_server, step);
      if (cut == 10) break;  // every step has been cut
      ASSERT_EQ(cut, 9) << "the move stopped at the step";
      ++cuts;
      // Cut short with its note down: the next move finishes it; after the note went, the move
      // was whole, and the next one finds nothing to move and says so.
      const bool under_way = fs::exists(dir / data::kMoveNote);
      const Outcome again = run_in(dir, "talven-dbmove", to_server ? "to-server" : "to-files");
      EXPECT_EQ(again.status, under_way ? 0 : 1) << again.err;
      if (!under_way) {
        EXPECT_NE(again.err.find("nothing moved"), std::string::npos) << again.err;
      }
      EXPECT_FALSE(fs::exists(dir / data::kMoveNote));
      for (const char* f : {"QUERY.DAT", "PRINTERS.DAT", "HISTORY.DAT"})
        EXPECT_EQ(fs::exists(dir / f), !to_server) << f;
      if (!to_server) fs::remove("TALVEN.INI");
      EXPECT_EQ(what_stations_see(), before);
      if (to_server)
        EXPECT_EQ(testing_support::pg_text("SELECT count(*) FROM pg_tables WHERE schemaname = '" + schema +
                                               "' AND tablename IN ('QUERY','PRINTERS','HISTORY_RUNS')", conninfo),
                  "3");
      else
        EXPECT_EQ(testing_support::pg_text("SELECT count(*) FROM pg_tables WHERE schemaname = '" + schema +
                                               "' AND tablename IN ('QUERY','PRINTERS','HISTORY_RUNS')", conninfo),
                  "0");
      platform::KeyedFile q(data::query_layout(), "after");
      ASSERT_TRUE(q.share()) << q.errtext();
      add_named(q, "NEW");
      EXPECT_EQ(q.position(), 5) << "above the highest position ever given";
      q.close();
      fs::current_path(old);
    }
  }
  EXPECT_GE(cuts, 16) << "both ways, at every step of three files";
}

}  // namespace
