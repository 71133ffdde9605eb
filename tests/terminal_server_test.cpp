// Two stations on two hosts, in real terminals (tmux): two data directories whose TALVEN.INI
// name the same PostgreSQL server, each with a program of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "data/files.hpp"
#include "store/keyed_file.hpp"
#include "support/private_pg.hpp"
#include "support/real_terminal.hpp"
#include "support/tcp_relay.hpp"
#include "support/tmux.hpp"

namespace fs = std::filesystem;
using testing_support::TmuxPane;

namespace {

using testing_support::make_query;

std::string program() { return testing_support::talven_program(); }

// A data directory of one "host": its TALVEN.INI names the server and the shared schema.
fs::path host_dir(const std::string& name, const std::string& conninfo, const std::string& schema) {
  fs::path d = fs::temp_directory_path() / ("talven-host-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  std::ofstream(d / "TALVEN.INI") << "DATABASE=" << conninfo << "\nSCHEMA=" << schema << "\n";
  return d;
}

}  // namespace

TEST(TwoHosts, StationsOfTwoDirectoriesOnOneServerMeetAsOnOneDirectory) {
  const std::string conninfo = testing_support::pg_conninfo();
  if (conninfo.empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
  const std::string schema = testing_support::pg_new_schema();
  const fs::path da = host_dir("a", conninfo, schema), db = host_dir("b", conninfo, schema);
  make_query(da, "MONTHLY", "AS IT WAS", "NDIR .");
  TmuxPane a(program(), da.string()), b(program(), db.string());
  if (!a.ok() || !b.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(a.wait_for("AS IT WAS")) << a.dump();
  ASSERT_TRUE(b.wait_for("AS IT WAS")) << b.dump();

  // A change against a change: the second commit shows the first station's version.
  for (TmuxPane* p : {&a, &b}) {
    p->keys({"Enter"});
    ASSERT_TRUE(p->wait_for("Record will be Changed")) << p->dump();
    p->keys({"Enter", "End"});
  }
  a.text(" BY A");
  a.keys({"C-Enter"});
  ASSERT_TRUE(a.wait_gone("Record will be Changed")) << a.dump();
  b.text(" BY B");
  b.keys({"C-Enter"});
  ASSERT_TRUE(b.wait_for("CHANGED BY ANOTHER STATION")) << b.dump();
  EXPECT_TRUE(b.wait_for("Query Desc: AS IT WAS BY A")) << b.dump();
  b.keys({"C-Escape"});
  ASSERT_TRUE(b.wait_gone("CHANGED BY ANOTHER STATION")) << b.dump();

  // A change against a delete: the change adds the query again.
  a.keys({"Enter"});
  ASSERT_TRUE(a.wait_for("Record will be Changed")) << a.dump();
  a.keys({"Enter", "End"});
  a.text(" AGAIN");
  b.keys({"C-PPage"});
  ASSERT_TRUE(b.wait_for("AS IT WAS BY A")) << b.dump();
  b.keys({"DC"});
  ASSERT_TRUE(b.wait_for("Press Enter to Delete")) << b.dump();
  b.keys({"Enter"});
  ASSERT_TRUE(b.wait_gone("MONTHLY")) << b.dump();
  a.keys({"C-Enter"});
  ASSERT_TRUE(a.wait_gone("Record will be Changed")) << a.dump();
  EXPECT_TRUE(a.wait_for("AS IT WAS BY A AGAIN")) << a.dump();

  // The same new name added by both: the one who writes second gets the duplicate key.
  b.keys({"IC"});
  ASSERT_TRUE(b.wait_for("Record will be Added")) << b.dump();
  b.text("TWIN");
  b.keys({"Enter"});
  b.text("FROM B");
  b.keys({"Enter"});
  b.text("NDIR B");
  a.keys({"IC"});
  ASSERT_TRUE(a.wait_for("Record will be Added")) << a.dump();
  a.text("TWIN");
  a.keys({"Enter"});
  a.text("FROM A");
  a.keys({"Enter"});
  a.text("NDIR A");
  a.keys({"C-Enter"});
  ASSERT_TRUE(a.wait_gone("Record will be Added")) << a.dump();
  ASSERT_TRUE(a.wait_for("FROM A")) << a.dump();
  b.keys({"Enter", "Enter", "Enter", "Enter"});  // lines 1 to 4, then the write
  EXPECT_TRUE(b.wait_for("CREATES DUPLICATE KEY")) << b.dump();
  b.keys({"C-Escape"});
  a.keys({"Escape"});
  b.keys({"Escape"});
  EXPECT_TRUE(a.wait_gone("ZEL DISK AUDIT")) << a.dump();
  fs::remove_all(da);
  fs::remove_all(db);
  testing_support::pg_exec("DROP SCHEMA \"" + schema + "\" CASCADE", conninfo);
}

// A station on its main screen when the network to the server freezes: PgDn waits on a server
// that never answers, and SIGTERM then ends the program within a second, with the terminal
// back in its modes (the cancel of the statement does not get through either).
TEST(TwoHosts, ASignalEndsAStationWaitingOnAFrozenNetworkAndRestoresTheTerminal) {
  testing_support::OwnServer server;
  if (server.conninfo().empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
  const std::string port = server.conninfo().substr(server.conninfo().find("port=") + 5, 5);
  testing_support::TcpRelay relay(std::stoi(port));
  ASSERT_NE(relay.port(), 0);
  std::string relayed = server.conninfo();
  relayed.replace(relayed.find("port=") + 5, port.size(), std::to_string(relay.port()));
  const fs::path d = host_dir("frozen", relayed, testing_support::pg_new_schema());
  make_query(d, "MONTHLY", "AS IT WAS", "NDIR .");
  const std::string command = "sh -c \"" + program() + "; stty -a > stty.out; echo PROGRAM-ENDED; sleep 30\"";
  TmuxPane pane(command, d.string());
  if (!pane.ok()) GTEST_SKIP() << "tmux cannot run here";
  ASSERT_TRUE(pane.wait_for("AS IT WAS")) << pane.dump();
  relay.freeze();
  pane.keys({"NPage"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_NE(pane.dump().find("AS IT WAS"), std::string::npos) << "the screen stays as it was: " << pane.dump();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system(("pkill -TERM -P " + std::to_string(pane.pane_pid())).c_str()), 0);
  ASSERT_TRUE(pane.wait_for("PROGRAM-ENDED", std::chrono::seconds(10))) << pane.dump();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.5);
  EXPECT_EQ(pane.dump().find("Sanitizer"), std::string::npos) << "it ended cleanly: " << pane.dump();
  std::ifstream in(d / "stty.out");
  const std::string modes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
  EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
  relay.thaw();
  fs::remove_all(d);
}
