// The private PostgreSQL server of the tests (private_pg.sh): the one the test run started, or
// one started for this process when the test program runs on its own.
#pragma once

#include <string>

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
  OwnServer();  // started; conninfo() "" when it could not start
  ~OwnServer();
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;
  const std::string& conninfo() const { return conninfo_; }
  bool stop();   // fast shutdown: every connection is cut
  bool start();  // on the same port again

 private:
  std::string dir_, conninfo_, bin_, port_;
};

}  // namespace testing_support
