// The PostgreSQL client library, loaded when the program first speaks to a server rather than
// when it starts: libpq brings some twenty libraries of its own (Kerberos, LDAP, TLS), and
// loading them at every start cost each command about 6 ms, on one host too where no server is
// used. Each function the program calls is defined here with libpq's own signature and goes to
// the library's, found once. Where the library cannot be loaded, a connection is never made:
// PQconnectdb and PQconnectStartParams give none, PQstatus says CONNECTION_BAD, PQerrorMessage
// and PQconninfoParse say why, and the rest answer as for a connection that failed.
#include <dlfcn.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "store/libpq_loader.hpp"

namespace {

// The library's name; a test build may be told another (TALVEN_LIBPQ), to see a station where
// it is missing.
const char* library_name() {
#if defined(TALVEN_FAULTS)
  if (const char* name = std::getenv("TALVEN_LIBPQ"); name != nullptr && *name != '\0') return name;
#endif
  return "libpq.so.5";
}

struct Library {
  void* handle = nullptr;
  std::string failure;  // why it could not be loaded, as a message of libpq's ends ("...\n")
};

const Library& library() {
  static Library lib;
  static std::once_flag once;
  std::call_once(once, [] {
    lib.handle = ::dlopen(library_name(), RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) {
      const char* why = ::dlerror();
      lib.failure = std::string("the PostgreSQL client library cannot be loaded: ") + (why != nullptr ? why : library_name()) + "\n";
    }
  });
  return lib;
}

template <typename F>
F* function(const char* name) {
  const Library& lib = library();
  return lib.handle != nullptr ? reinterpret_cast<F*>(::dlsym(lib.handle, name)) : nullptr;
}

char* failure_text() { return const_cast<char*>(library().failure.c_str()); }

}  // namespace

std::string platform::pg::client_library_failure() {
  std::string why = library().failure;
  if (!why.empty()) why.pop_back();  // its line end
  return why;
}

// One function of libpq: name, its return type, its parameters, the arguments passed on, and
// what it gives without the library.
#define TALVEN_LIBPQ(ret, name, params, args, without)       \
  extern "C" ret name params {                              \
    static auto* const f = function<ret params>(#name);     \
    if (f == nullptr) without;                              \
    return f args;                                          \
  }

TALVEN_LIBPQ(PGconn*, PQconnectdb, (const char* conninfo), (conninfo), return nullptr)
TALVEN_LIBPQ(PGconn*, PQconnectStartParams, (const char* const* keywords, const char* const* values, int expand_dbname),
             (keywords, values, expand_dbname), return nullptr)
TALVEN_LIBPQ(PostgresPollingStatusType, PQconnectPoll, (PGconn * conn), (conn), return PGRES_POLLING_FAILED)
TALVEN_LIBPQ(ConnStatusType, PQstatus, (const PGconn* conn), (conn), return CONNECTION_BAD)
TALVEN_LIBPQ(PGTransactionStatusType, PQtransactionStatus, (const PGconn* conn), (conn), return PQTRANS_UNKNOWN)
TALVEN_LIBPQ(char*, PQerrorMessage, (const PGconn* conn), (conn), return failure_text())
TALVEN_LIBPQ(int, PQsocket, (const PGconn* conn), (conn), return -1)
TALVEN_LIBPQ(int, PQconnectionNeedsPassword, (const PGconn* conn), (conn), return 0)
TALVEN_LIBPQ(void, PQfinish, (PGconn * conn), (conn), return)
TALVEN_LIBPQ(PQnoticeProcessor, PQsetNoticeProcessor, (PGconn * conn, PQnoticeProcessor proc, void* arg), (conn, proc, arg),
             return nullptr)
TALVEN_LIBPQ(PGVerbosity, PQsetErrorVerbosity, (PGconn * conn, PGVerbosity verbosity), (conn, verbosity), return verbosity)
TALVEN_LIBPQ(int, PQsetnonblocking, (PGconn * conn, int arg), (conn, arg), return -1)
TALVEN_LIBPQ(int, PQflush, (PGconn * conn), (conn), return -1)
TALVEN_LIBPQ(int, PQconsumeInput, (PGconn * conn), (conn), return 0)
TALVEN_LIBPQ(int, PQisBusy, (PGconn * conn), (conn), return 0)
TALVEN_LIBPQ(PGresult*, PQexec, (PGconn * conn, const char* query), (conn, query), return nullptr)
TALVEN_LIBPQ(int, PQsendQuery, (PGconn * conn, const char* query), (conn, query), return 0)
TALVEN_LIBPQ(int, PQsendQueryParams,
             (PGconn * conn, const char* command, int nParams, const Oid* paramTypes, const char* const* paramValues,
              const int* paramLengths, const int* paramFormats, int resultFormat),
             (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat), return 0)
TALVEN_LIBPQ(int, PQsendPrepare, (PGconn * conn, const char* stmtName, const char* query, int nParams, const Oid* paramTypes),
             (conn, stmtName, query, nParams, paramTypes), return 0)
TALVEN_LIBPQ(int, PQsendQueryPrepared,
             (PGconn * conn, const char* stmtName, int nParams, const char* const* paramValues, const int* paramLengths,
              const int* paramFormats, int resultFormat),
             (conn, stmtName, nParams, paramValues, paramLengths, paramFormats, resultFormat), return 0)
TALVEN_LIBPQ(PGresult*, PQgetResult, (PGconn * conn), (conn), return nullptr)
TALVEN_LIBPQ(int, PQputCopyData, (PGconn * conn, const char* buffer, int nbytes), (conn, buffer, nbytes), return -1)
TALVEN_LIBPQ(int, PQputCopyEnd, (PGconn * conn, const char* errormsg), (conn, errormsg), return -1)
TALVEN_LIBPQ(ExecStatusType, PQresultStatus, (const PGresult* res), (res), return PGRES_FATAL_ERROR)
TALVEN_LIBPQ(char*, PQresultErrorMessage, (const PGresult* res), (res), return failure_text())
TALVEN_LIBPQ(char*, PQresultErrorField, (const PGresult* res, int fieldcode), (res, fieldcode), return nullptr)
TALVEN_LIBPQ(int, PQntuples, (const PGresult* res), (res), return 0)
TALVEN_LIBPQ(char*, PQgetvalue, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num),
             return const_cast<char*>(""))
TALVEN_LIBPQ(int, PQgetlength, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num), return 0)
TALVEN_LIBPQ(int, PQgetisnull, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num), return 1)
TALVEN_LIBPQ(char*, PQcmdTuples, (PGresult * res), (res), return const_cast<char*>(""))
TALVEN_LIBPQ(void, PQclear, (PGresult * res), (res), return)
TALVEN_LIBPQ(PGcancel*, PQgetCancel, (PGconn * conn), (conn), return nullptr)
TALVEN_LIBPQ(int, PQcancel, (PGcancel * cancel, char* errbuf, int errbufsize), (cancel, errbuf, errbufsize), return 0)
TALVEN_LIBPQ(void, PQfreeCancel, (PGcancel * cancel), (cancel), return)
// Without the library, what it would have allocated is the C library's (PQconninfoParse's
// message below).
TALVEN_LIBPQ(void, PQfreemem, (void* ptr), (ptr), return std::free(ptr))
TALVEN_LIBPQ(PQconninfoOption*, PQconninfoParse, (const char* conninfo, char** errmsg), (conninfo, errmsg), {
  if (errmsg != nullptr) *errmsg = ::strdup(failure_text());
  return nullptr;
})
TALVEN_LIBPQ(void, PQconninfoFree, (PQconninfoOption * connOptions), (connOptions), return)
