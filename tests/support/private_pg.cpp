/*
 * Finds or starts a PostgreSQL server for the tests through a shell script, and runs SQL on it
 * over a connection opened and closed within each call. The server shared by a process is settled
 * on the first request and remembered, even when none was found. A test's own server keeps its
 * directory and port across stop and start, and its backends can be paused by signals.
 */
#include "support/private_pg.hpp"

#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace testing_support {
namespace {

std::string script() { return std::string(TALVEN_SOURCE_DIR) + "/tests/support/private_pg.sh"; }

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// env holds shell assignments placed before bash, so they reach the script alone. A shell ended by
// a signal gives -1, which no exit status can equal.
int run_script(const std::string& what, const std::string& dir, const std::string& env = "") {
  const std::string cmd = env + " bash '" + script() + "' " + what + " '" + dir + "' >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The server of this process when the test run started none; stopped at the end by the process
// that started it.
struct ProcessServer {
  std::string dir;
  pid_t owner = 0;
  // A forked child inherits this object; the pid check keeps its exit from stopping the parent's
  // server.
  ~ProcessServer() {
    if (!dir.empty() && owner == getpid()) run_script("stop", dir);
  }
};

}  // namespace

std::string pg_conninfo() {
  static std::mutex m;
  static std::string conninfo;
  static bool tried = false;
  static ProcessServer own;
  std::lock_guard<std::mutex> lock(m);
  if (tried) return conninfo;
  tried = true;
  const std::string shared = std::string(TALVEN_BUILD_DIR) + "/pg-server";
  conninfo = read_line(shared + "/conninfo");
  // The file can outlast its server, so a query must succeed before the string is used.
  if (!conninfo.empty() && pg_exec("SELECT 1", conninfo).empty()) return conninfo;
  conninfo.clear();
  // Set before the start, so that the destructor runs the stop script even after a failed start.
  own.dir = "/tmp/talven_pg_" + std::to_string(getpid());
  own.owner = getpid();
  if (run_script("start", own.dir) == 0) conninfo = read_line(own.dir + "/conninfo");
  return conninfo;
}

std::string pg_new_schema() {
  static std::atomic<int> n{0};
  return "t_" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

static void quiet(void*, const char*) {}

std::string pg_exec(const std::string& sql, const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  PQsetNoticeProcessor(c, quiet, nullptr);
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) {
    err = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  return err;
}

std::string pg_text(const std::string& sql, const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  std::string out;
  if (PQstatus(c) != CONNECTION_OK) {
    out = std::string("<error> ") + PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK)
      out = std::string("<error> ") + PQresultErrorMessage(r);
    else if (PQntuples(r) == 0 || PQgetisnull(r, 0, 0))
      out = "<none>";
    else
      out = PQgetvalue(r, 0, 0);
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

OwnServer::OwnServer(const std::string& options, const std::string& environment)
    : options_(options), environment_(environment) {
  static std::atomic<int> n{0};
  dir_ = "/tmp/talven_pg_own_" + std::to_string(getpid()) + "_" + std::to_string(++n);
  if (run_script("start", dir_, environment_ + " PG_EXTRA='" + options_ + "'") != 0) return;
  conninfo_ = read_line(dir_ + "/conninfo");
  bin_ = read_line(dir_ + "/bin");
  // In "port=5433 user=a", p is 0 and the space is at 9, so 9 - 0 - 5 = 4 characters are taken.
  // With no space after the port, substr stops at the end of the string.
  const size_t p = conninfo_.find("port=");
  port_ = conninfo_.substr(p + 5, conninfo_.find(' ', p) - p - 5);
}

OwnServer::~OwnServer() {
  // A stopped process does not act on a shutdown signal until it is continued, so the backends
  // must run again first.
  thaw_backends();
  run_script("stop", dir_);
}

namespace {

int pg_ctl(const std::string& bin, const std::string& dir, const std::string& args, const std::string& env = "") {
  // PostgreSQL refuses to run as root, so root takes on the user and group that own the directory.
  const std::string as = getuid() == 0 ? "setpriv --reuid=$(stat -c %u '" + dir +
                                             "') --regid=$(stat -c %g '" + dir + "') --clear-groups -- "
                                       : "";
  const std::string cmd = env + " " + as + "'" + bin + "/pg_ctl' -D '" + dir + "/data' " + args + " >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool OwnServer::stop() { return pg_ctl(bin_, dir_, "-m fast -w stop") == 0; }

bool OwnServer::start() {
  return pg_ctl(bin_, dir_, "-l '" + dir_ + "/server.log' -w -t 30 -o \"-p " + port_ + " -k " + dir_ +
                                " -c listen_addresses=127.0.0.1 -c fsync=off " + options_ + "\" start",
                environment_) == 0;
}

std::vector<pid_t> OwnServer::backends() const {
  std::vector<pid_t> pids;
  const std::string list = pg_text("SELECT string_agg(pid::text, ' ') FROM pg_stat_activity WHERE application_name = 'talven'", conninfo_);
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = list.find(' ', at);
    const std::string one = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!one.empty() && one.find_first_not_of("0123456789") == std::string::npos) pids.push_back(pid_t(std::stol(one)));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return pids;
}

void OwnServer::freeze_backends() {
  // Kept so that thawing signals these same processes.
  frozen_ = backends();
  for (pid_t p : frozen_) ::kill(p, SIGSTOP);
}

void OwnServer::thaw_backends() {
  for (pid_t p : frozen_) ::kill(p, SIGCONT);
  frozen_.clear();
}

}  // namespace testing_support
