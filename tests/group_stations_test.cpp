// Stations are people: two Unix users of one group, each with the usual umask 022, share one
// setgid, group-writable data directory, on both stores. A makes the files and a query and runs
// it; B lists it, runs it and changes it in the program (in a real terminal); A runs it again.
// Every file the program made is group-readable and group-writable; a third user outside the
// group is refused with a line that names the file, its owner and its mode, and nothing of the
// directory (or of the server's tables) changes. Run as root: the test makes the users and
// the group, and removes them afterwards.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/private_pg.hpp"
#include "support/real_terminal.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_all;
using testing_support::TmuxPane;

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The users and the group of this test program.
struct People {
  std::string group, a, b, c;  // a and b in the group, c not
  gid_t gid = 0;
  bool made = false;
};
People g_people;

// A command line that runs command as user, with umask 022, in their own group plus the
// groups /etc/group gives them (as a login does).
std::string as(const std::string& user, const std::string& command) {
  return "setpriv --reuid=" + user + " --regid=" + user + " --init-groups -- env HOME=/ sh -c " +
         quote("umask 022; exec " + command);
}

struct Ran {
  int status = -1;
  std::string out, err;
};

// The program run as user in dir with these arguments.
Ran talven_as(const std::string& user, const fs::path& dir, const std::string& args) {
  const fs::path out = dir.parent_path() / "out", err = dir.parent_path() / "err";
  Ran r;
  r.status = shell("cd " + quote(dir.string()) + " && " + as(user, testing_support::talven_program() + " " + args) +
                   " </dev/null >" + quote(out.string()) + " 2>" + quote(err.string()));
  r.out = read_all(out);
  r.err = read_all(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

// What can be seen of a directory's entries: names, owners, modes, sizes, times and contents.
std::vector<std::string> snapshot(const fs::path& dir) {
  std::vector<std::string> seen;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    seen.push_back(e.path().filename().string() + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                   " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                   std::to_string(std::hash<std::string>{}(read_all(e.path()))));
  }
  std::sort(seen.begin(), seen.end());
  return seen;
}

std::string owner_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "(none)";
  const struct passwd* pw = ::getpwuid(st.st_uid);
  return pw ? pw->pw_name : std::to_string(st.st_uid);
}

enum class Store { Files, Server };

class GroupStations : public ::testing::TestWithParam<Store> {
 public:
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || shell("command -v useradd groupadd setpriv >/dev/null") != 0) return;
    const std::string tag = std::to_string(::getpid() % 1000000);
    People p{"tlvg" + tag, "tlva" + tag, "tlvb" + tag, "tlvc" + tag};
    // (a few tries: another test run on this host may hold the lock of the user database)
    bool made = false;
    for (int attempt = 0; attempt < 5 && !made; ++attempt) {
      made = shell("(groupadd " + p.group + " && useradd -M -U -s /bin/sh -G " + p.group + " " + p.a +
                   " && useradd -M -U -s /bin/sh -G " + p.group + " " + p.b + " && useradd -M -U -s /bin/sh " + p.c +
                   ") 2>/dev/null") == 0;
      if (!made) {
        remove_people(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * (attempt + 1)));
      }
    }
    if (!made) return;
    const struct group* g = ::getgrnam(p.group.c_str());
    if (!g) return;
    p.gid = g->gr_gid;
    p.made = true;
    g_people = p;
  }
  static void TearDownTestSuite() {
    if (g_people.made) remove_people(g_people);
    g_people = People{};
  }
  static void remove_people(const People& p) {
    for (const std::string& u : {p.a, p.b, p.c}) shell("userdel " + u + " >/dev/null 2>&1");
    shell("groupdel " + p.group + " >/dev/null 2>&1");
  }
};

TEST_P(GroupStations, TwoUsersOfOneGroupShareTheDataDirectory) {
  const People& p = g_people;
  if (!p.made) GTEST_SKIP() << "needs root with useradd, groupadd and setpriv, to make the stations' users";
  const bool server = GetParam() == Store::Server;
  std::string conninfo, schema;
  if (server) {
    conninfo = testing_support::pg_conninfo();
    if (conninfo.empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
    schema = "tlvs" + std::to_string(::getpid());
    // As the README sets a server up: a group role owns the schema, its members log in.
    const std::string made = testing_support::pg_exec(
        "CREATE ROLE " + p.group + " NOLOGIN; CREATE ROLE " + p.a + " LOGIN IN ROLE " + p.group + "; CREATE ROLE " +
        p.b + " LOGIN IN ROLE " + p.group + "; CREATE ROLE " + p.c + " LOGIN; CREATE SCHEMA " + schema +
        " AUTHORIZATION " + p.group);
    ASSERT_EQ(made, "");
  }
  struct Cleanup {
    std::string conninfo, schema;
    fs::path base;
    ~Cleanup() {
      if (!schema.empty()) {
        testing_support::pg_exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE", conninfo);
        for (const std::string& r : {g_people.a, g_people.b, g_people.c, g_people.group})
          testing_support::pg_exec("DROP ROLE IF EXISTS " + r, conninfo);
      }
      std::error_code ec;
      if (!base.empty()) fs::remove_all(base, ec);
    }
  } cleanup{conninfo, schema, {}};

  // The shared directory as the README makes it: install -d -m 2775 -g GROUP DIR.
  const fs::path base = testing_support::make_temp_dir("talven-group-");
  ASSERT_FALSE(base.empty());
  cleanup.base = base;
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const fs::path dir = base / "audit";
  ASSERT_EQ(shell("install -d -m 2775 -g " + p.group + " " + quote(dir.string())), 0);
  // What the query audits: a big file, and a path that is missing, so the command also writes
  // to its standard error (NAME.LOG).
  fs::create_directories(base / "tree");
  std::ofstream(base / "tree" / "big.dat").close();
  fs::resize_file(base / "tree" / "big.dat", 3000000);
  if (server) {
    // No user in the line: each station logs in as its own Unix user's role.
    std::string shared = conninfo;
    if (const size_t at = shared.find("user=talven"); at != std::string::npos) shared.erase(at, 11);
    std::ofstream(dir / "TALVEN.INI") << "DATABASE=" << shared << "\nSCHEMA=" << schema << "\n";
  }
  // (short enough for the form's first line; the form keeps it in capitals)
  const std::string command = "NDIR ../TREE ../MISSING /SUB";

  // A starts the program (the data files are made), adds the query and runs it.
  {
    TmuxPane a(as(p.a, testing_support::talven_program()), dir.string());
    if (!a.ok()) GTEST_SKIP() << "tmux cannot run here";
    ASSERT_TRUE(a.wait_for("ZEL DISK AUDIT")) << a.dump();
    a.keys({"IC"});
    ASSERT_TRUE(a.wait_for("Record will be Added")) << a.dump();
    a.text("groupq");
    a.keys({"Enter"});
    a.text("made by a");
    a.keys({"Enter"});
    a.text(command);
    a.keys({"C-Enter"});
    ASSERT_TRUE(a.wait_gone("Record will be Added")) << a.dump();
    ASSERT_TRUE(a.wait_for("MADE BY A")) << a.dump();
    a.keys({"Escape"});
    ASSERT_TRUE(a.wait_gone("ZEL DISK AUDIT")) << a.dump();
  }
  Ran r = talven_as(p.a, dir, "run GROUPQ --lines 30");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(owner_of(dir / "GROUPQ.QRY"), p.a);

  // B lists it, runs it and changes it, in A's files.
  r = talven_as(p.b, dir, "list");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("GROUPQ"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("MADE BY A"), std::string::npos) << r.out;
  {
    TmuxPane b(as(p.b, testing_support::talven_program()), dir.string());
    ASSERT_TRUE(b.wait_for("MADE BY A")) << b.dump();
    b.keys({"F2"});
    ASSERT_TRUE(b.wait_for("Please Enter Lines Per Page For Output")) << b.dump();
    b.keys({"Enter"});
    ASSERT_TRUE(b.wait_gone("Please Enter Lines Per Page")) << b.dump();
    ASSERT_TRUE(b.wait_for("MADE BY A")) << b.dump();
    // The report in place, made by B over A's: replaced, not written into.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end &&
           (owner_of(dir / "GROUPQ.QRY") != p.b || fs::exists(dir / "TEMP.FIL") ||
            read_all(dir / "GROUPQ.QRY").find("Capture of unusual Occurrances") == std::string::npos))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(owner_of(dir / "GROUPQ.QRY"), p.b);
    EXPECT_NE(read_all(dir / "GROUPQ.QRY").find("3,000,000"), std::string::npos) << read_all(dir / "GROUPQ.QRY");
    EXPECT_EQ(b.dump().find("ACCESS DENIED"), std::string::npos) << b.dump();
    b.keys({"Enter"});
    ASSERT_TRUE(b.wait_for("Record will be Changed")) << b.dump();
    b.keys({"Enter", "End"});
    b.text(" then b");
    b.keys({"C-Enter"});
    ASSERT_TRUE(b.wait_gone("Record will be Changed")) << b.dump();
    ASSERT_TRUE(b.wait_for("MADE BY A THEN B")) << b.dump();
    b.keys({"Escape"});
    ASSERT_TRUE(b.wait_gone("ZEL DISK AUDIT")) << b.dump();
  }

  // A runs it again, over B's files, and sees B's change and all three runs.
  r = talven_as(p.a, dir, "run GROUPQ");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(owner_of(dir / "GROUPQ.QRY"), p.a);
  r = talven_as(p.a, dir, "list");
  EXPECT_NE(r.out.find("MADE BY A THEN B"), std::string::npos) << r.out << r.err;
  r = talven_as(p.a, dir, "history GROUPQ --json");
  ASSERT_EQ(r.status, 0) << r.err;
  size_t runs = 0;
  for (size_t at = 0; (at = r.out.find("\"station\"", at)) != std::string::npos; ++at) ++runs;
  EXPECT_EQ(runs, 3u) << r.out;

  // Every file the program made: group-readable and group-writable, in the directory's group;
  // nothing half made is left.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    names.push_back(name);
    if (name == "TALVEN.INI") continue;  // the admin's
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0660, 0660u) << name;
    EXPECT_EQ(st.st_gid, p.gid) << name;
  }
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected =
      server ? std::vector<std::string>{"GROUPQ.ERR", "GROUPQ.LOG", "GROUPQ.QRY", "TALVEN.INI", "TEMP.LCK"}
             : std::vector<std::string>{"GROUPQ.ERR", "GROUPQ.LOG", "GROUPQ.QRY", "HISTORY.DAT", "PRINTERS.DAT",
                                        "PRINTERS.LCK", "QUERY.DAT", "QUERY.LCK", "TEMP.LCK"};
  EXPECT_EQ(names, expected);
  std::string tables;
  if (server) {
    // The tables belong to the group role: every member may use them (and change their keys).
    tables = testing_support::pg_text("SELECT string_agg(tablename || ':' || tableowner, ',' ORDER BY tablename) "
                                      "FROM pg_tables WHERE schemaname = '" + schema + "'");
    for (const char* t : {"QUERY", "PRINTERS", "HISTORY_RUNS", "TALVEN_MARKS"})
      EXPECT_NE(tables.find(std::string(t) + ":" + p.group), std::string::npos) << tables;
    EXPECT_EQ(tables.find(":" + p.a), std::string::npos) << tables;
  }

  // C, outside the group: refused at once, with the fault named; nothing changes.
  const std::vector<std::string> before = snapshot(dir);
  auto server_state = [&] {
    return server ? testing_support::pg_text("SELECT (SELECT string_agg(\"QUERYDES\", ',') FROM " + schema +
                                             ".\"QUERY\") || (SELECT count(*) FROM " + schema + ".\"HISTORY_RUNS\")")
                  : std::string();
  };
  const std::string server_before = server_state();
  // What the line says after ACCESS DENIED: the file, its owner and mode; or the server's reason.
  const std::string fault = server ? ": permission denied for schema " + schema
                                   : " (" + fs::canonical(dir).string() + "/QUERY.DAT: owner " + p.a + ", group " +
                                         p.group + ", mode 0664, not writable by " + p.c + ")";
  for (const char* args : {"list", "run GROUPQ"}) {
    SCOPED_TRACE(args);
    r = talven_as(p.c, dir, args);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The file by its full path (on the server, by its name).
    const std::string file = server ? "QUERY.DAT" : fs::canonical(dir).string() + "/QUERY.DAT";
    EXPECT_NE(r.err.find("Cannot Share " + file + " - Error: ACCESS DENIED" + fault), std::string::npos) << r.err;
  }
  {
    TmuxPane c(as(p.c, testing_support::talven_program()), dir.string());
    ASSERT_TRUE(c.wait_for("Press Esc to quit program, Enter to continue")) << c.dump();
    EXPECT_TRUE(c.wait_for("ACCESS DENIED")) << c.dump();
    c.keys({"Escape"});
    // The same line on the shell's screen (where the line may have scrolled on past the pane's
    // top row, it is in the pane's history).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string screen;
    while (std::chrono::steady_clock::now() < end && screen.find("ACCESS DENIED" + fault) == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      screen = c.scrollback();
    }
    EXPECT_NE(screen.find("ACCESS DENIED" + fault), std::string::npos) << screen;
  }
  EXPECT_EQ(snapshot(dir), before);
  EXPECT_EQ(server_state(), server_before);
}

INSTANTIATE_TEST_SUITE_P(Stores, GroupStations, ::testing::Values(Store::Files, Store::Server),
                         [](const auto& info) { return info.param == Store::Files ? "Files" : "Server"; });

}  // namespace
