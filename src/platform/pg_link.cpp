/*
 * Helpers over libpq for opening a connection, waiting for a query's answer and turning failures
 * into the program's error codes. connect() and wait_result() both poll the socket in slices of at
 * most 200 ms, so a termination signal is noticed while the server is silent. wait_result()
 * expects a query already sent and passes failed results to code_of().
 */
#include "platform/pg_link.hpp"

#include <poll.h>

#include "platform/keyed_error.hpp"
#include "platform/keyed_holds.hpp"
#include "platform/waits.hpp"

namespace platform::pg {

// Quotes an identifier for SQL text, doubling quotes inside it: a"b becomes "a""b".
std::string ident(const std::string& id) {
  std::string out = "\"";
  for (char c : id) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Bytes are read as unsigned so the result does not depend on the signedness of char, and the top
// bit is cleared to keep it from 0 to 2147483647.
int32_t hash32(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return int32_t(h & 0x7FFFFFFF);
}

int code_of(PGconn* conn, const PGresult* r) {
  // The connection is checked first: once it is lost, that outweighs whatever the result says.
  if (!conn || PQstatus(conn) != CONNECTION_OK) return kNetworkError;
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (!state) return kNetworkError;
  const std::string s(state);
  if (s == "23505") return kDuplicateKey;
  if (s == "42501" || s.rfind("28", 0) == 0) return kAccessDenied;
  // 57014 is a cancelled query, so a wait that wait_result() cancels at its limit is reported as a
  // sharing violation.
  if (s == "55P03" || s == "40P01" || s == "40001" || s == "57014") return kSharingViolation;
  if (s == "53100") return kDiskFull;
  if (s == "53200") return kInsufficientMemory;
  if (s.rfind("08", 0) == 0 || s.rfind("57P", 0) == 0) return kNetworkError;
  if (s == "42P01" || s == "42703" || s.rfind("XX", 0) == 0) return kDataFileDamaged;
  return kDiskError;
}

int connect(const std::string& conninfo, PGconn** out) {
  *out = nullptr;
  const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "application_name", "client_encoding", "dbname",
                        nullptr};
  // Pairs with keys by position. The caller's string is expanded from dbname, and standing last it
  // overrides the defaults before it.
  const char* values[] = {"10", "1", "10", "3", "3", "talven", "UTF8", conninfo.c_str(), nullptr};
  PGconn* conn = PQconnectStartParams(keys, values, 1);
  if (!conn) return kInsufficientMemory;
  if (PQstatus(conn) == CONNECTION_BAD) {
    PQfinish(conn);
    return kNetworkError;
  }
  // libpq requires the first wait to be for writing, before PQconnectPoll is called.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
    if (termination_signal() != 0) {
      PQfinish(conn);
      return kNetworkError;
    }
    pollfd pfd{PQsocket(conn), short(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (pfd.fd < 0) break;
    if (::poll(&pfd, 1, 200) == 0) continue;
    st = PQconnectPoll(conn);
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    const std::string msg = PQerrorMessage(conn);
    // A failed connection leaves no result to read an SQLSTATE from, so refusal is recognised by
    // the message text.
    const bool refused = PQconnectionNeedsPassword(conn) ||
                         msg.find("authentication failed") != std::string::npos ||
                         msg.find("permission denied") != std::string::npos ||
                         msg.find("no pg_hba.conf entry") != std::string::npos;
    PQfinish(conn);
    return refused ? kAccessDenied : kNetworkError;
  }
  PQsetnonblocking(conn, 0);
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  *out = conn;
  return kNoError;
}

int wait_result(PGconn* conn, Result* out, int64_t limit_ms, const std::function<void()>& lasting) {
  const int64_t start = holds::now_ms();
  bool cancelled = false, presented = false;
  for (;;) {
    if (!PQconsumeInput(conn) || !PQisBusy(conn)) break;
    const int64_t waited = holds::now_ms() - start;
    // A negative limit waits without end. The cancel is requested once, and the loop goes on until
    // the server answers it.
    if (!cancelled && (termination_signal() != 0 || (limit_ms >= 0 && waited >= limit_ms))) {
      if (PGcancel* c = PQgetCancel(conn)) {
        char err[256];
        PQcancel(c, err, sizeof err);
        PQfreeCancel(c);
      }
      cancelled = true;
    }
    if (waited >= 200 && !presented) {
      presented = true;
      if (lasting) lasting();
    }
    pollfd pfd{PQsocket(conn), POLLIN, 0};
    ::poll(&pfd, 1, 200);
  }
  int rc = kNoError;
  bool first = true;
  // Every result is fetched until null, since the connection takes no new command before that. The
  // first error decides the code.
  while (PGresult* r = PQgetResult(conn)) {
    const ExecStatusType st = PQresultStatus(r);
    if ((st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE) && rc == kNoError) rc = code_of(conn, r);
    // The first result is kept whatever its status; a later one replaces it only if it carries
    // rows.
    if (first || st == PGRES_TUPLES_OK) {
      out->reset(r);
      first = false;
    } else {
      PQclear(r);
    }
  }
  if (PQstatus(conn) != CONNECTION_OK) return kNetworkError;
  if (first && rc == kNoError) return kNetworkError;  // no result at all
  return rc;
}

}  // namespace platform::pg
