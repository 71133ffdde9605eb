// The PostgreSQL client library is loaded when a server is first used. Where it cannot be
// loaded, a server named in TALVEN.INI is refused with why, and no connection is made (each
// test runs in a process of its own: the library is looked for once a process).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <string>

#include "store/keyed_error.hpp"
#include "store/pg_link.hpp"

namespace {

TEST(ClientLibrary, WithoutItAServerIsRefusedWithWhyAndNoConnectionIsMade) {
  ASSERT_EQ(::setenv("TALVEN_LIBPQ", "libpq-missing.so.5", 1), 0);
  std::string reason;
  EXPECT_EQ(platform::pg::check_setting("host=127.0.0.1 dbname=talven", "talven", &reason), platform::kNetworkError);
  EXPECT_NE(reason.find("the PostgreSQL client library cannot be loaded: libpq-missing.so.5"), std::string::npos) << reason;

  PGconn* conn = PQconnectdb("host=127.0.0.1 dbname=talven");
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(PQstatus(conn), CONNECTION_BAD);
  EXPECT_NE(std::string(PQerrorMessage(conn)).find("cannot be loaded"), std::string::npos);
  PQfinish(conn);
  char* err = nullptr;
  EXPECT_EQ(PQconninfoParse("host=127.0.0.1", &err), nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err).find("cannot be loaded"), std::string::npos);
  PQfreemem(err);
}

// Where it can, it is the library's own answers that come back.
TEST(ClientLibrary, WithItTheLibrarysOwnAnswersComeBack) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse("host=127.0.0.1 dbname='a b'", &err);
  ASSERT_NE(opts, nullptr) << (err != nullptr ? err : "");
  std::string dbname;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o)
    if (std::string(o->keyword) == "dbname" && o->val != nullptr) dbname = o->val;
  EXPECT_EQ(dbname, "a b");
  PQconninfoFree(opts);
  EXPECT_EQ(PQconninfoParse("nosuchword=1", &err), nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err).find("nosuchword"), std::string::npos) << err;
  PQfreemem(err);
}

}  // namespace
