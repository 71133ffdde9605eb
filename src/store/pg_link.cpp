#include "store/pg_link.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "platform/system.hpp"
#include "platform/waits.hpp"
#include "store/keyed_error.hpp"
#include "store/keyed_holds.hpp"
#include "store/libpq_loader.hpp"
#include "store/store_ids.hpp"

namespace platform::pg {
namespace {

// How long a connection attempt may take when the connection string does not say (seconds).
constexpr int kDefaultConnectSeconds = 10;
// Unanswered data on the connection for this long means the server or the network is gone
// (the kernel gives up the connection; keepalives bound the same for an idle one).
constexpr const char* kUserTimeoutMs = "20000";
// After a cancel: how long the answer may take before the connection is given up (the backend
// may be frozen, or the cancel may not get through a network that drops it).
constexpr int64_t kCancelGraceMs = 5000;
// The same after a termination signal: the station ends within a second.
constexpr int64_t kSignalGraceMs = 500;

// The connect_timeout of a connection string in milliseconds: 10 s when it gives none (or 0,
// which libpq would take as no limit), and at least 2 s, as libpq counts it.
int64_t connect_limit_ms(const std::string& conninfo) {
  int seconds = kDefaultConnectSeconds;
  if (PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), nullptr)) {
    for (PQconninfoOption* o = opts; o->keyword; ++o)
      if (std::string(o->keyword) == "connect_timeout" && o->val && *o->val) {
        const long v = std::strtol(o->val, nullptr, 10);
        if (v > 0) seconds = int(std::min<long>(std::max<long>(v, 2), 86400));
      }
    PQconninfoFree(opts);
  }
  return int64_t(seconds) * 1000;
}

// Whether a failed connection's message (given with the server's SQLSTATE, see connect) names a
// refusal of this user: a state of class 28 (invalid authorization) or 42501 (no privilege, such
// as CONNECT on the database). The words around it are in the server's language; the state is not.
bool refused_state(const std::string& msg) {
  for (size_t at = msg.find(":  "); at != std::string::npos; at = msg.find(":  ", at + 1)) {
    const size_t s = at + 3;
    if (s + 6 > msg.size() || msg[s + 5] != ':') continue;
    const std::string state = msg.substr(s, 5);
    if (!std::all_of(state.begin(), state.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'Z'); }))
      continue;
    if (state.rfind("28", 0) == 0 || state == "42501") return true;
  }
  return false;
}

// Asks the server to cancel the statement running on conn, without waiting for it: libpq's cancel
// blocks (it connects anew, with no time limit), so it runs on a thread of its own that no wait
// depends on; the answer to the statement, or the grace after it, ends the wait.
void cancel_in_background(PGconn* conn) {
  PGcancel* c = PQgetCancel(conn);
  if (!c) return;
  const platform::SignalsBlocked quiet;
  try {
    std::thread([c] {
      char err[256];
      PQcancel(c, err, sizeof err);
      PQfreeCancel(c);
    }).detach();
  } catch (...) {
    PQfreeCancel(c);
  }
}

// The bounds of a wait on conn, as wait_result keeps them: the statement is cancelled on a
// termination signal or once the wait has lasted limit_ms (none when negative), and the
// connection is given up (shut) when the cancel has not ended the wait within its grace.
class Patience {
 public:
  Patience(PGconn* conn, int64_t limit_ms) : conn_(conn), limit_ms_(limit_ms), start_(holds::now_ms()) {}
  // true once the wait is to be given up.
  bool over() {
    const int64_t now = holds::now_ms();
    const bool signalled = termination_signal() != 0;
    if (cancelled_at_ < 0 && (signalled || (limit_ms_ >= 0 && now - start_ >= limit_ms_))) {
      cancel_in_background(conn_);
      cancelled_at_ = now;
    }
    if (cancelled_at_ < 0 || now - cancelled_at_ < (signalled ? kSignalGraceMs : kCancelGraceMs)) return false;
    ::shutdown(PQsocket(conn_), SHUT_RDWR);
    return true;
  }

 private:
  PGconn* conn_;
  int64_t limit_ms_, start_, cancelled_at_ = -1;
};

}  // namespace

std::string ident(const std::string& id) {
  std::string out = "\"";
  for (char c : id) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

int32_t hash32(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return int32_t(h & 0x7FFFFFFF);
}

int32_t schema_lock(const std::string& schema) { return hash32(schema); }
int32_t file_lock(const std::string& schema, const std::string& table) { return hash32(schema + "." + table); }
int32_t history_lock(const std::string& schema) { return hash32(schema); }

int check_setting(const std::string& conninfo, const std::string& schema, std::string* reason) {
  reason->clear();
  if (std::string why = client_library_failure(); !why.empty()) {
    *reason = std::move(why);
    return kNetworkError;
  }
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (!opts) {
    std::string why = err ? err : "out of memory";
    PQfreemem(err);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    *reason = "DATABASE= in TALVEN.INI cannot be read: " + why;
    return kDiskError;
  }
  bool secret = false;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    const std::string k = o->keyword;
    if ((k == "password" || k == "sslpassword") && o->val && *o->val) secret = true;
  }
  PQconninfoFree(opts);
  if (secret) {
    *reason = "DATABASE= in TALVEN.INI holds a password, which every station's user can read: "
              "keep it in ~/.pgpass, the file PGPASSFILE names, or a service file";
    return kAccessDenied;
  }
  if (int(schema.size()) > store_ids::kServerNameLimit) {
    *reason = "SCHEMA= in TALVEN.INI is " + std::to_string(schema.size()) +
              " bytes long: the server keeps names of at most " +
              std::to_string(store_ids::kServerNameLimit) + " bytes";
    return kDiskError;
  }
  return kNoError;
}

int code_of(PGconn* conn, const PGresult* r) {
  if (!conn || PQstatus(conn) != CONNECTION_OK) return kNetworkError;
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (!state) return kNetworkError;
  const std::string s(state);
  if (s == "23505") return kDuplicateKey;
  if (s == "42501" || s.rfind("28", 0) == 0) return kAccessDenied;
  if (s == "55P03" || s == "40P01" || s == "40001" || s == "57014") return kSharingViolation;
  if (s == "53100") return kDiskFull;
  if (s == "53200") return kInsufficientMemory;
  if (s.rfind("08", 0) == 0 || s.rfind("57P", 0) == 0) return kNetworkError;
  if (s == "42P01" || s == "42703" || s.rfind("XX", 0) == 0) return kDataFileDamaged;
  return kDiskError;
}

int connect(const std::string& conninfo, PGconn** out) {
  *out = nullptr;
  if (termination_signal() != 0) return kNetworkError;
  const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "application_name",
                        "client_encoding", "dbname", nullptr};
  const char* values[] = {"10", "1", "10", "3", "3", kUserTimeoutMs, "talven", "UTF8", conninfo.c_str(),
                          nullptr};
  PGconn* conn = PQconnectStartParams(keys, values, 1);
  if (!conn) return kInsufficientMemory;
  if (PQstatus(conn) == CONNECTION_BAD) {
    PQfinish(conn);
    return kNetworkError;
  }
  // The server's SQLSTATE in the messages of a refused connection (its words are translated).
  PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
  // libpq leaves the connection's time limit to a caller that polls: it is kept here.
  const int64_t deadline = holds::now_ms() + connect_limit_ms(conninfo);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  bool expired = false;
  while (st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
    const int64_t left = deadline - holds::now_ms();
    if (termination_signal() != 0 || left <= 0) {
      expired = true;
      break;
    }
    pollfd pfd{PQsocket(conn), short(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (pfd.fd < 0) break;
    if (::poll(&pfd, 1, int(std::min<int64_t>(left, 200))) == 0) continue;
    st = PQconnectPoll(conn);
  }
  if (expired || PQstatus(conn) != CONNECTION_OK) {
    const bool refused = !expired && (PQconnectionNeedsPassword(conn) || refused_state(PQerrorMessage(conn)));
    PQfinish(conn);
    return refused ? kAccessDenied : kNetworkError;
  }
  PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
  PQsetnonblocking(conn, 0);
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  *out = conn;
  return kNoError;
}

int wait_result(PGconn* conn, Result* out, int64_t limit_ms, const std::function<void()>& lasting) {
  const int64_t start = holds::now_ms();
  int64_t cancelled_at = -1;
  bool presented = false, abandoned = false;
  for (;;) {
    if (!PQconsumeInput(conn) || !PQisBusy(conn)) break;
    const int64_t now = holds::now_ms();
    const bool signalled = termination_signal() != 0;
    if (cancelled_at < 0 && (signalled || (limit_ms >= 0 && now - start >= limit_ms))) {
      cancel_in_background(conn);
      cancelled_at = now;
    }
    // A statement that does not end once cancelled: the server or the network is gone (or the
    // station is to end now). The connection is given up; the server ends its transaction,
    // unwritten, as soon as it sees the connection gone.
    if (cancelled_at >= 0 && now - cancelled_at >= (signalled ? kSignalGraceMs : kCancelGraceMs)) {
      ::shutdown(PQsocket(conn), SHUT_RDWR);
      PQconsumeInput(conn);
      abandoned = true;
      break;
    }
    if (now - start >= 200 && !presented) {
      presented = true;
      if (lasting) lasting();
    }
    pollfd pfd{PQsocket(conn), POLLIN, 0};
    ::poll(&pfd, 1, 100);
  }
  int rc = kNoError;
  bool first = true;
  std::string error;
  while (PGresult* r = PQgetResult(conn)) {
    const ExecStatusType st = PQresultStatus(r);
    if ((st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE) && rc == kNoError) {
      rc = code_of(conn, r);
      if (const char* m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)) error = m;
    }
    if (first || st == PGRES_TUPLES_OK) {
      out->reset(r);
      first = false;
    } else {
      PQclear(r);
    }
  }
  out->error = error;
  if (abandoned || PQstatus(conn) != CONNECTION_OK) return kNetworkError;
  if (first && rc == kNoError) return kNetworkError;  // no result at all
  return rc;
}

CopyIn::~CopyIn() {
  if (copying_) ::shutdown(PQsocket(conn_), SHUT_RDWR);
}

int CopyIn::begin(const std::string& sql, Result* out) {
  if (!PQsendQuery(conn_, sql.c_str())) return kNetworkError;
  // The answer to a COPY is the server's readiness for the data (libpq keeps giving that
  // result while the copy lasts, so wait_result, which takes every result, cannot wait here).
  Patience patience(conn_, limit_ms_);
  for (;;) {
    if (!PQconsumeInput(conn_)) return kNetworkError;
    if (!PQisBusy(conn_)) break;
    if (patience.over()) return kNetworkError;
    pollfd pfd{PQsocket(conn_), POLLIN, 0};
    ::poll(&pfd, 1, 100);
  }
  PGresult* r = PQgetResult(conn_);
  if (r && PQresultStatus(r) == PGRES_COPY_IN) {
    PQclear(r);
    copying_ = true;
    // The data goes without blocking, so that every wait for the server stays bounded.
    return PQsetnonblocking(conn_, 1) == 0 ? kNoError : kNetworkError;
  }
  // Refused: the failure, then the rest of the answer.
  int rc = r ? code_of(conn_, r) : kNetworkError;
  if (rc == kNoError) rc = kNetworkError;
  out->reset(r);
  if (const char* m = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr) out->error = m;
  while (PGresult* rest = PQgetResult(conn_)) PQclear(rest);
  return rc;
}

int CopyIn::wait_writable() {
  Patience patience(conn_, limit_ms_);
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed == 0) return kNoError;
    if (flushed < 0 || PQstatus(conn_) != CONNECTION_OK) return kNetworkError;
    if (patience.over()) return kNetworkError;
    // The server may answer meanwhile (a failure that ends the copy): read it as it comes.
    pollfd pfd{PQsocket(conn_), POLLIN | POLLOUT, 0};
    if (::poll(&pfd, 1, 100) > 0 && (pfd.revents & POLLIN) && !PQconsumeInput(conn_)) return kNetworkError;
  }
}

int CopyIn::send() {
  if (!copying_) return kNetworkError;
  size_t done = 0;
  while (done < rows_.size()) {
    const size_t n = std::min(rows_.size() - done, size_t(1) << 30);
    const int put = PQputCopyData(conn_, rows_.data() + done, int(n));
    if (put < 0) return kNetworkError;
    if (put == 1) done += n;
    if (const int rc = wait_writable(); rc != kNoError) return rc;
  }
  rows_.clear();
  return kNoError;
}

int CopyIn::end(Result* out, const std::function<void()>& lasting) {
  if (const int rc = send(); rc != kNoError) return rc;
  for (;;) {
    const int put = PQputCopyEnd(conn_, nullptr);
    if (put < 0) return kNetworkError;
    if (const int rc = wait_writable(); rc != kNoError) return rc;
    if (put == 1) break;
  }
  copying_ = false;
  if (PQsetnonblocking(conn_, 0) != 0) return kNetworkError;
  return wait_result(conn_, out, limit_ms_, lasting);
}

}  // namespace platform::pg
