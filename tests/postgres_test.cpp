// The data files on a PostgreSQL server, where it differs from the files in a directory: holds
// of a station whose connection ends, a server that stops and comes back under a running
// station, and moving a directory's files onto the server and back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/talven.hpp"
#include "data/files.hpp"
#include "platform/text.hpp"
#include "store/keyed_file.hpp"
#include "support/private_pg.hpp"
#include "support/scenario.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using platform::KeyedFile;

namespace {

void name(KeyedFile& f, const std::string& n) {
  f.clear();
  data::assign(f.buffer() + f.layout().key_offset, f.layout().key_width, n);
}

std::string name_of(const KeyedFile& f) {
  return std::string(platform::trim_right({f.buffer() + f.layout().key_offset, size_t(f.layout().key_width)}));
}

// A data directory of its own as the current directory; on the server when a connection string
// is given.
class ServerTest : public testing_support::TempDirTest {
 protected:
  ServerTest() : TempDirTest("pg_test_") {}
  void SetUp() override {
    TempDirTest::SetUp();
    work_in();
    schema_ = testing_support::pg_new_schema();
  }
  void TearDown() override {
    KeyedFile::set_stale_mark_limit(0);
    if (!conninfo_.empty())
      testing_support::pg_exec("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE", conninfo_);
    TempDirTest::TearDown();
  }
  void use_server(const std::string& conninfo) {
    conninfo_ = conninfo;
    std::ofstream("TALVEN.INI") << "DATABASE=" << conninfo << "\nSCHEMA=" << schema_ << "\n";
  }
  std::unique_ptr<KeyedFile> station(bool query, const std::string& id) {
    auto f = std::make_unique<KeyedFile>(query ? data::query_layout() : data::printers_layout(), id);
    if (!f->share() && f->errcode() == 2) {
      EXPECT_TRUE(f->create()) << f->errtext();
      EXPECT_TRUE(f->share()) << f->errtext();
    }
    EXPECT_EQ(f->errcode(), 0) << f->errtext();
    return f;
  }
  std::string schema_, conninfo_;
};

// A station whose process is killed while it holds a record: the server sees its connection
// end and the record is free within seconds, with the stale-mark limit off, even when nothing
// on this host can tell that the station ended (its identity names another host).
TEST_F(ServerTest, AKilledStationsHoldIsFreeWithinSeconds) {
  const std::string conninfo = testing_support::pg_conninfo();
  if (conninfo.empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
  use_server(conninfo);
  long r;
  {
    auto a = station(false, "setup");
    name(*a, "LASER");
    ASSERT_TRUE(a->add());
    r = a->position();
  }
  int up[2];
  ASSERT_EQ(pipe(up), 0);
  pid_t pid = fork();
  if (pid == 0) {
    KeyedFile f(data::printers_layout(), "far-away-host:1:2:3:4");
    char c = 'n';
    if (f.share()) {
      f.hold(0);
      if (f.get(r)) c = 'y';
    }
    if (write(up[1], &c, 1) != 1) _exit(3);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(up[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto b = station(false, "B");
  b->hold(0);
  EXPECT_FALSE(b->get(r));
  EXPECT_EQ(b->errcode(), 43);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  const auto t0 = std::chrono::steady_clock::now();
  bool got = false;
  while (!got && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
    b->hold(0);
    got = b->get(r);
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(got) << b->errtext();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
  ::close(up[0]);
  ::close(up[1]);
}

// The server stops under a running station: every operation meanwhile fails with its error code
// and text; once the server is back, the station goes on where it was, with the next operation.
TEST_F(ServerTest, AServerStoppedUnderAStationIsAnErrorThenTheStationGoesOn) {
  testing_support::OwnServer server;
  if (server.conninfo().empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
  use_server(server.conninfo());
  auto a = station(true, "A");
  name(*a, "BEFORE");
  ASSERT_TRUE(a->add());
  const long before = a->position();
  ASSERT_TRUE(server.stop());
  name(*a, "WHILE STOPPED");
  EXPECT_FALSE(a->add());
  EXPECT_EQ(a->errcode(), 59);
  EXPECT_EQ(a->errtext(), "NETWORK ERROR");
  a->set();
  EXPECT_FALSE(a->next());
  EXPECT_EQ(a->errcode(), 59);
  EXPECT_TRUE(a->is_open()) << "the file stays shared";
  ASSERT_TRUE(server.start());
  name(*a, "AFTER");
  EXPECT_TRUE(a->add()) << a->errtext();
  ASSERT_TRUE(a->get(before)) << a->errtext();
  EXPECT_EQ(name_of(*a), "BEFORE");
  a->set();
  std::vector<std::string> names;
  while (a->next()) names.push_back(name_of(*a));
  EXPECT_EQ(names, (std::vector<std::string>{"AFTER", "BEFORE"}));
  conninfo_.clear();  // the schema goes with the server
}

int dbmove(const std::string& args) {
  const std::string cmd = std::string(TALVEN_BUILD_DIR) + "/talven-dbmove " + args + " >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a station of this directory sees of both files: "position:name" in position order of the
// key, the blank-named records too (read by position).
std::vector<std::string> contents(const std::vector<long>& blanks) {
  std::vector<std::string> out;
  for (bool query : {true, false}) {
    KeyedFile f(query ? data::query_layout() : data::printers_layout(), "reader");
    EXPECT_TRUE(f.share()) << f.errtext();
    f.set();
    while (f.next()) out.push_back(std::to_string(f.position()) + ":" + name_of(f));
    for (long p : blanks)
      if (query && f.get(p)) out.push_back(std::to_string(p) + ":(blank)" + std::string(f.buffer() + 15, 4));
  }
  return out;
}

TEST_F(ServerTest, MovingTheFilesToTheServerAndBack) {
  const std::string conninfo = testing_support::pg_conninfo();
  if (conninfo.empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
  // The files in the directory: gaps in the positions, a blank-named record, twin printers,
  // code page 437 text.
  long blank;
  {
    auto q = station(true, "A");
    for (const char* n : {"MONTHLY", "GONE", "\x81" "BER", "WEEKLY"}) {
      name(*q, n);
      ASSERT_TRUE(q->add());
    }
    ASSERT_TRUE(q->get(2));
    ASSERT_TRUE(q->remove());
    name(*q, "");
    std::memcpy(q->buffer() + 15, "DESC", 4);
    ASSERT_TRUE(q->add());
    blank = q->position();
    name(*q, "LAST");
    ASSERT_TRUE(q->add());
    ASSERT_TRUE(q->remove());  // the highest position given is gone, but never given again
    auto p = station(false, "A");
    for (const char* n : {"LASER", "laser", "INKJET"}) {
      name(*p, n);
      ASSERT_TRUE(p->add());
    }
  }
  const auto files = contents({blank});
  ASSERT_EQ(files.size(), 7u);

  use_server(conninfo);
  ASSERT_EQ(dbmove("to-server " + dir_.string()), 0);
  EXPECT_FALSE(fs::exists("QUERY.DAT"));
  EXPECT_FALSE(fs::exists("PRINTERS.DAT"));
  EXPECT_EQ(contents({blank}), files);
  {
    auto q = station(true, "B");
    name(*q, "NEW");
    ASSERT_TRUE(q->add());
    EXPECT_EQ(q->position(), 7) << "positions go on after the highest ever given";
  }
  // Again: the server holds records now, and nothing is changed.
  EXPECT_EQ(dbmove("to-server " + dir_.string()), 1);

  // Back into the files, with the record added on the server.
  std::ofstream("QUERY.DAT").close();  // a 0-byte file is no file
  ASSERT_EQ(dbmove("to-files " + dir_.string()), 0);
  EXPECT_EQ(testing_support::pg_text("SELECT to_regclass('\"" + schema_ + "\".\"QUERY\"')::text",
                                     conninfo),
            "<none>");
  fs::remove("TALVEN.INI");
  auto back = contents({blank});
  auto want = files;
  want.insert(want.begin() + 1, "7:NEW");
  EXPECT_EQ(back, want);
  {
    auto q = station(true, "C");
    name(*q, "NEWER");
    ASSERT_TRUE(q->add());
    EXPECT_EQ(q->position(), 8);
  }

  // A target that holds records is never written: files there and records on the server.
  use_server(conninfo);
  {
    KeyedFile q(data::query_layout(), "D");
    ASSERT_EQ(dbmove("to-server " + dir_.string()), 0);
    ASSERT_TRUE(q.create());
    ASSERT_TRUE(q.share());  // on the server
    fs::remove("TALVEN.INI");
    KeyedFile local(data::query_layout(), "D");
    ASSERT_TRUE(local.create());
    ASSERT_TRUE(local.share());
    name(local, "LOCAL");
    ASSERT_TRUE(local.add());
    use_server(conninfo);
  }
  EXPECT_EQ(dbmove("to-files " + dir_.string()), 1);
  EXPECT_EQ(dbmove("to-server " + dir_.string()), 1);
  EXPECT_EQ(testing_support::pg_text("SELECT count(*) FROM \"" + schema_ + "\".\"QUERY\"", conninfo), "6");
  fs::remove("TALVEN.INI");
  KeyedFile local(data::query_layout(), "E");
  ASSERT_TRUE(local.share()) << local.errtext();
  local.set();
  ASSERT_TRUE(local.next());
  EXPECT_EQ(name_of(local), "LOCAL");
  EXPECT_FALSE(local.next()) << "the file is as it was";
}

// Adds after a move go on above the highest position moved, in both files, also when the record
// at that position is still there (the server's sequence is raised, not only compared).
TEST_F(ServerTest, AddsAfterAMoveToTheServerGoOnAboveTheMovedPositions) {
  const std::string conninfo = testing_support::pg_conninfo();
  if (conninfo.empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
  {
    auto q = station(true, "A");
    for (const char* n : {"ONE", "TWO", "THREE"}) {
      name(*q, n);
      ASSERT_TRUE(q->add());
    }
    auto p = station(false, "A");
    for (const char* n : {"LASER", "INKJET"}) {
      name(*p, n);
      ASSERT_TRUE(p->add());
    }
  }
  use_server(conninfo);
  ASSERT_EQ(dbmove("to-server " + dir_.string()), 0);
  for (const bool query : {true, false}) {
    auto f = station(query, "B");
    name(*f, "NEW");
    EXPECT_TRUE(f->add()) << f->errtext();
    EXPECT_EQ(f->position(), query ? 4 : 3);
  }
}

// The whole program on a server: the server stops while a form writes. The stop box of the
// form says so; once the server is back, the program goes on with its next step.
class ProgramOnAServer : public testing_support::Scenario {};

TEST_F(ProgramOnAServer, AServerStoppedUnderTheProgramGivesTheStopBoxAndItGoesOn) {
  using platform::Headless;
  using platform::Key;
  using testing_support::stop_message;
  using testing_support::text_at;
  testing_support::OwnServer server;
  if (server.conninfo().empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
  std::ofstream("TALVEN.INI") << "DATABASE=" << server.conninfo() << "\n";
  make_files({{"ALPHA", "FIRST", "NDIR A"}});
  Headless h;
  h.then([&] {
    EXPECT_EQ(text_at(10, 8, 5), "ALPHA") << testing_support::dump();
    ASSERT_TRUE(server.stop());
  });
  h.press(Key::Ins).type("NEWONE").press(Key::Enter).type("D").press(Key::Enter).type("L");
  h.press(Key::CtrlEnter).then([&] {
    EXPECT_EQ(stop_message(), "Error: NETWORK ERROR Adding to Q") << testing_support::dump();
    ASSERT_TRUE(server.start());
  });
  h.press(Key::Enter).then([&] { EXPECT_EQ(text_at(10, 8, 5), "ALPHA") << testing_support::dump(); });
  h.press(Key::Ins).type("AFTER").press(Key::Enter).type("D").press(Key::Enter).type("L");
  h.press(Key::CtrlEnter).then([&] {
    EXPECT_EQ(stop_message(), "<no stop box>");
    EXPECT_EQ(text_at(10, 8, 5), "AFTER") << testing_support::dump();
  });
  h.press(Key::CtrlEsc);
  talven::TALVEN();
  EXPECT_FALSE(h.ran_out());
  EXPECT_EQ(stored(), (std::vector<std::string>{"AFTER|D|L", "ALPHA|FIRST|NDIR A"}));
  data::QUERY().close();
  data::PRINTERS().close();
}

}  // namespace
