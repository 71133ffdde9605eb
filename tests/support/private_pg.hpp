// The private PostgreSQL server of the tests (private_pg.sh): the one the test run started, or
// one started for this process when the test program runs on its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// Its connection string; "" when no server can be started here (the caller skips).
std::string pg_conninfo();
// A schema name of its own for one test ("t_<pid>_<n>").
std::string pg_new_schema();
// Runs SQL on the server: "" when it worked, else the server's message.
std::string pg_exec(const std::string& sql, const std::string& conninfo = pg_conninfo());
// The first value of the first row ("<none>" when there is none, "<error> ..." on failure).
std::string pg_text(const std::string& sql, const std::string& conninfo = pg_conninfo());

// A server of a test's own, for tests that stop and start it under a running station.
class OwnServer {
 public:
  // Started (with the server options and environment settings given, "-c name=value ..." and
  // "NAME=value ..."); conninfo() "" when it could not start.
  explicit OwnServer(const std::string& options = "", const std::string& environment = "");
  ~OwnServer();
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;
  const std::string& conninfo() const { return conninfo_; }
  bool stop();   // fast shutdown: every connection is cut
  bool start();  // on the same port again
  // Every backend of the program's connections stopped (SIGSTOP) as a frozen server, and on again.
  void freeze_backends();
  void thaw_backends();

 private:
  std::vector<pid_t> backends() const;  // the server processes of the program's connections
  std::vector<pid_t> frozen_;
  std::string dir_, conninfo_, bin_, port_, options_, environment_;
};

}  // namespace testing_support
