// The command line: talven run, print and list against a data directory, with their exit
// codes, and the report of "talven run" byte for byte the one F2 builds on the screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/files.hpp"
#include "platform/command.hpp"
#include "platform/headless.hpp"
#include "run/run.hpp"
#include "shell/globals.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::read_all;
using platform::Key;

namespace {

using testing_support::Ran;

// A query as the form stores it (the command given in code page 437, cut into its four lines).
struct Query {
  std::string name, description, command;
};

// The printf command of a listing: two ordinary lines, one over 2000000, a message on standard
// error.
const std::string kCommand =
    "printf 'SMALL.DAT              1,234\\nBIG.DAT           12,345,678\\nLAST.DAT\\n'; echo 'a note' >&2";

class CommandLine : public testing_support::TempDirTest {
 protected:
  CommandLine() : TempDirTest("talven-cli-") {}
  void TearDown() override {
    leave();
    data::QUERY().close();
    data::PRINTERS().close();
    platform::Screen::get().reset();
    TempDirTest::TearDown();
  }

  // A data directory under dir_ holding these queries and printers.
  fs::path data_dir(const std::string& name, const std::vector<Query>& queries,
                    const std::vector<std::string>& printers = {}) {
    const fs::path d = dir_ / name;
    fs::create_directories(d);
    const testing_support::InDirectory in_d(d);
    platform::KeyedFile q(data::query_layout(), "setup");
    EXPECT_TRUE(q.create()) << q.errtext();
    EXPECT_TRUE(q.share()) << q.errtext();
    for (const Query& query : queries) {
      auto* rec = reinterpret_cast<data::QueRecord*>(q.buffer());
      q.clear();
      data::assign(rec->QUERYFIL, 15, query.name);
      data::assign(rec->QUERYDES, 50, query.description);
      char* lines[4] = {rec->QUERYLIN1, rec->QUERYLIN2, rec->QUERYLIN3, rec->QUERYLIN4};
      for (size_t i = 0; i < 4 && i * 60 < query.command.size(); ++i)
        data::assign(lines[i], 60, query.command.substr(i * 60, 60));
      EXPECT_TRUE(q.add()) << q.errtext();
    }
    q.close();
    platform::KeyedFile p(data::printers_layout(), "setup");
    EXPECT_TRUE(p.create()) << p.errtext();
    EXPECT_TRUE(p.share()) << p.errtext();
    for (const std::string& printer : printers) {
      p.clear();
      data::assign(reinterpret_cast<data::PriRecord*>(p.buffer())->PRINTERNAM, 15, printer);
      EXPECT_TRUE(p.add()) << p.errtext();
    }
    p.close();
    return d;
  }

  // Runs the program with these arguments in dir, standard input from /dev/null (as: a command
  // the program is started through, such as setpriv with its options).
  Ran talven(const fs::path& dir, const std::string& args, const std::string& as = "") {
    return testing_support::run_talven(dir, args, dir_, as);
  }
  // Runs a shell command line in dir, standard input from /dev/null.
  Ran shell(const fs::path& dir, const std::string& command) { return testing_support::run_shell(dir, command, dir_); }
};

// "talven run" builds what F2 and Enter build on the screen, byte for byte: the report, the
// unusual section and the command's messages.
TEST_F(CommandLine, RunBuildsTheReportThatTheScreenBuilds) {
  const std::vector<Query> queries = {{"MONTHLY", "Files over two million bytes", kCommand}};
  for (const char* lines : {"", "66", "3"}) {
    SCOPED_TRACE(std::string("--lines ") + lines);
    const fs::path screen = data_dir(std::string("screen") + lines, queries);
    const fs::path command = data_dir(std::string("command") + lines, queries);

    // On the screen: the query read as the main screen reads it, F2, the page length, Enter.
    work_in(screen);
    talven::reset_globals();
    ASSERT_TRUE(data::QUERY().share()) << data::QUERY().errtext();
    data::QUERY().clear();
    data::assign(data::QUE().QUERYFIL, 15, "MONTHLY");
    ASSERT_TRUE(data::QUERY().get_key());
    {
      platform::Headless h;
      h.type(lines).press(Key::Enter);
      talven::RUNQRY();
      EXPECT_FALSE(h.ran_out());
    }
    data::QUERY().close();
    leave();

    const Ran r = talven(command, std::string("run monthly") + (*lines ? std::string(" --lines ") + lines : ""));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "a note\n");  // the command's message; no progress when not a terminal
    EXPECT_EQ(r.out, "");
    for (const char* file : {"MONTHLY.QRY", "MONTHLY.ERR", "MONTHLY.LOG"}) {
      SCOPED_TRACE(file);
      const std::string want = read_all(screen / file);
      EXPECT_FALSE(want.empty());
      EXPECT_TRUE(read_all(command / file) == want);
    }
    EXPECT_NE(read_all(command / "MONTHLY.QRY").find("BIG.DAT           12,345,678"), std::string::npos);
    EXPECT_FALSE(fs::exists(command / "TEMP.FIL"));
  }
}

// "talven run" ended by SIGINT or SIGTERM while its command runs: the command's whole process
// group goes with it, nothing of the run is kept (NAME.QRY as it was, no run in the history, no
// file of the run), and the exit code is 7.
TEST_F(CommandLine, ASignalStopsARunAndKeepsNothing) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const fs::path d = data_dir("signal" + std::to_string(sig),
                                {{"MONTHLY", "", "echo $$ > sh.pid; sleep 30 & echo $! > bg.pid; printf 'one\\n'; sleep 30"}});
    std::ofstream(d / "MONTHLY.QRY", std::ios::binary) << "OLD REPORT\r\n";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::chdir(d.c_str()) != 0) ::_exit(120);
      const std::string program = std::string(TALVEN_BUILD_DIR) + "/talven";
      ::execl(program.c_str(), program.c_str(), "run", "MONTHLY", static_cast<char*>(nullptr));
      ::_exit(121);
    }
    for (int i = 0; i < 200 && read_all(d / "bg.pid").empty(); ++i) ::usleep(25000);
    ASSERT_FALSE(read_all(d / "bg.pid").empty());
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    for (const char* f : {"sh.pid", "bg.pid"}) {
      const std::string p = read_all(d / f);
      const std::string stat = read_all("/proc/" + p.substr(0, p.find('\n')) + "/stat");
      const size_t paren = stat.rfind(')');
      EXPECT_TRUE(stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0)) << f;
    }
    EXPECT_EQ(read_all(d / "MONTHLY.QRY"), "OLD REPORT\r\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename());
    for (const std::string& n : names)
      EXPECT_TRUE(n == "MONTHLY.QRY" || n == "QUERY.DAT" || n == "PRINTERS.DAT" || n.ends_with(".LCK") ||
                  n.ends_with(".pid"))
          << n;
  }
}

// The query's standard error reaches the terminal in glyphs, never as a control sequence (one
// that would set the terminal's title and colour); NAME.LOG keeps the bytes as written.
TEST_F(CommandLine, TheQuerysMessagesReachTheTerminalAsGlyphs) {
  const fs::path d = data_dir(
      "hostile", {{"MONTHLY", "", "printf '\\033]2;PWNED\\007\\033[31m\\tred\\n\\233x\\n' >&2; printf 'ONE\\n'"}});
  const Ran r = talven(d, "run MONTHLY");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "←]2;PWNED•←[31m red\n?x\n");  // the tab to column 17
  EXPECT_EQ(r.err.find_first_of("\x1b\x07\x9b"), std::string::npos);
  EXPECT_EQ(read_all(d / "MONTHLY.LOG"), "\x1b]2;PWNED\x07\x1b[31m\tred\n\x9bx\n");
}

TEST_F(CommandLine, ExitCodes) {
  const fs::path d = data_dir("data", {{"MONTHLY", "", kCommand}}, {"LASER1"});
  const fs::path blocked = data_dir("blocked", {{"MONTHLY", "", kCommand}});
  fs::create_directory(blocked / "MONTHLY.QRY");
  const fs::path no_section = data_dir("no_section", {{"MONTHLY", "", kCommand}});
  fs::create_directory(no_section / "MONTHLY.ERR");
  const fs::path spoiled = dir_ / "spoiled";
  fs::create_directory(spoiled);
  std::ofstream(spoiled / "QUERY.DAT") << "not a data file at all, but not empty either\n";
  const struct {
    const fs::path* dir;
    const char* args;
    int code;
    std::string err;  // the first line of standard error
  } cases[] = {
      {&d, "run NOPE", 1, "talven: no such query: NOPE"},
      {&spoiled, "run MONTHLY", 3, "talven: Cannot Share " + (fs::canonical(spoiled) / "QUERY.DAT").string() + " - Error: NOT A DATA FILE"},
      {&spoiled, "list", 3, "talven: Cannot Share " + (fs::canonical(spoiled) / "QUERY.DAT").string() + " - Error: NOT A DATA FILE"},
      {&blocked, "run MONTHLY", 4,
       "talven: Cannot Create MONTHLY.QRY - Error: ACCESS DENIED; the query was not run"},
      {&no_section, "run MONTHLY", 4, "a note\ntalven: Cannot Move MONTHLY."},
      {&d, "print NOPE LASER1", 1, "talven: no such query: NOPE"},
      {&d, "print MONTHLY NOPE", 1, "talven: no such printer: NOPE"},
      {&d, "run monthly --lines 0", 0, "a note"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Ran r = talven(*c.dir, c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
  }
  EXPECT_TRUE(fs::is_directory(blocked / "MONTHLY.QRY"));
  // The section cannot go into place: the report is kept in the run's file, the listing is in
  // the output file.
  EXPECT_EQ(read_all(no_section / "MONTHLY.QRY"), "SMALL.DAT              1,234\nBIG.DAT           12,345,678\nLAST.DAT\n");
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(no_section))
    if (e.path().extension() == ".RPT") kept.push_back(read_all(e.path()));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].substr(0, 82), std::string(80, '*') + "\r\n");
}

// The command line as Linux tools have it: short and long options in any order, "--" ending
// them, and a wrong command line told in one line that names the fault, then where the help is,
// with exit 2 and nothing else done.
TEST_F(CommandLine, OptionsInAnyOrderAndOneLineForAWrongCommandLine) {
  const fs::path d = data_dir("data", {{"MONTHLY", "", kCommand}, {"-WEEKLY", "", kCommand}});
  const struct {
    const char* args;
    const char* fault;  // the first line of standard error, after "talven: "
  } wrong[] = {
      {"--version extra", "unexpected argument: extra"},
      {"-V run", "unexpected argument: run"},
      {"run", "run needs a query name"},
      {"run MONTHLY extra", "unexpected argument: extra"},
      {"run MONTHLY --lines 100", "--lines takes a number from 0 to 99: 100"},
      {"run MONTHLY --lines=x", "--lines takes a number from 0 to 99: x"},
      {"run MONTHLY --lines", "option --lines needs a value (N)"},
      {"run MONTHLY --pages 3", "unknown option: --pages"},
      {"run MONTHLY --json", "run takes no option --json"},
      {"run -WEEKLY", "unknown option: -W"},
      {"print MONTHLY", "print needs a query name and a print queue"},
      {"list --xml", "unknown option: --xml"},
      {"list --json=yes", "option --json takes no value"},
      {"--json", "option --json belongs to a command, and none is given"},
      {"-x", "unknown option: -x"},
      {"-C", "option -C needs a value (DIR)"},
      {"frobnicate", "unknown command: frobnicate"},
      {"history", "history needs a query name"},
      {"changes MONTHLY 1 2", "unexpected argument: 2"},
      {"metrics -o", "option -o needs a value (FILE)"},
      {"list --csv", "list takes no option --csv"},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.args);
    const Ran r = talven(d, c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "talven: " + std::string(c.fault) + "\nTry 'talven --help'\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(d / "MONTHLY.QRY"));

  for (const char* args : {"--version", "-V", "-C /nonexistent -V"}) {
    SCOPED_TRACE(args);
    const Ran r = talven(d, args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string("talven ") + TALVEN_VERSION + "\n");
  }
  for (const char* args : {"--help", "-h", "run MONTHLY -h"}) {
    SCOPED_TRACE(args);
    const Ran r = talven(d, args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("Usage: talven [-C DIR] [COMMAND [ARGUMENT]...]\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  print NAME QUEUE  "), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(d / "MONTHLY.QRY"));

  // Every spelling of one run builds the same report, of 3 lines a page; "--" makes a name that
  // begins with "-" a name. -C names the data directory from elsewhere.
  const Ran plain = talven(d, "run MONTHLY --lines 3");
  ASSERT_EQ(plain.code, 0) << plain.err;
  const std::string report = read_all(d / "MONTHLY.QRY");
  const Ran longer = talven(d, "run MONTHLY");
  ASSERT_EQ(longer.code, 0) << longer.err;
  ASSERT_NE(read_all(d / "MONTHLY.QRY"), report);
  const std::string dir = d.string();
  for (const std::string& args : std::vector<std::string>{"run --lines 3 MONTHLY", "run MONTHLY --lines=3", "--lines 3 run MONTHLY",
                                 "run --lines 3 -- MONTHLY", "-C '" + dir + "' run MONTHLY --lines 3",
                                 "run MONTHLY --directory='" + dir + "' --lines 3", "-C'" + dir + "' run --lines=3 MONTHLY"}) {
    SCOPED_TRACE(args);
    fs::remove(d / "MONTHLY.QRY");
    const Ran r = talven(args.find(dir) == std::string::npos ? d : dir_, args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(read_all(d / "MONTHLY.QRY") == report);
  }
  // After "--" the rest are arguments: "--lines" too, which run then does not take.
  const Ran ended = talven(d, "run -- MONTHLY --lines 3 --");
  EXPECT_EQ(ended.code, 2);
  EXPECT_EQ(ended.err, "talven: unexpected argument: --lines\nTry 'talven --help'\n");
  const Ran dashed = talven(d, "run -- -WEEKLY");
  EXPECT_EQ(dashed.code, 0) << dashed.err;
  EXPECT_TRUE(fs::exists(d / "-WEEKLY.QRY"));
  const Ran json = talven(d, "list --json");
  EXPECT_EQ(talven(d, "--json list").out, json.out);
  EXPECT_NE(json.out.find("\"name\": \"-WEEKLY\""), std::string::npos);

  const Ran nowhere = talven(d, "-C /nonexistent list");
  EXPECT_EQ(nowhere.code, 3);
  EXPECT_EQ(nowhere.err, "talven: cannot use /nonexistent as the data directory: No such file or directory\n");
}

// The commands that only read never make data files: in a directory without them they say so
// and exit 3, and the directory stays as it was. A data directory without a run history is
// read as one with no runs, and none is made.
TEST_F(CommandLine, TheCommandsThatReadMakeNoDataFiles) {
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  const fs::path half = dir_ / "half";
  fs::create_directories(half);
  {
    const testing_support::InDirectory in_half(half);
    platform::KeyedFile q(data::query_layout(), "setup");
    ASSERT_TRUE(q.create()) << q.errtext();
  }
  for (const char* args : {"list", "list --json", "history MONTHLY", "changes MONTHLY", "owners MONTHLY 1",
                           "print MONTHLY LASER1"}) {
    SCOPED_TRACE(args);
    Ran r = talven(empty, args);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "talven: no TALVEN data files in " + fs::canonical(empty).string() + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_empty(empty));
    r = talven(half, args);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "talven: no PRINTERS.DAT in " + fs::canonical(half).string() + "\n");
    EXPECT_FALSE(fs::exists(half / "PRINTERS.DAT"));
  }
  const Ran elsewhere = talven(dir_, "-C '" + empty.string() + "' list");
  EXPECT_EQ(elsewhere.code, 3);
  EXPECT_TRUE(fs::is_empty(empty));

  const fs::path d = data_dir("data", {{"MONTHLY", "", kCommand}});
  for (const char* args : {"history MONTHLY", "history MONTHLY --json", "changes MONTHLY", "owners MONTHLY 2"}) {
    SCOPED_TRACE(args);
    const Ran r = talven(d, args);
    EXPECT_EQ(r.code, std::string(args) == "history MONTHLY" || std::string(args) == "history MONTHLY --json" ? 0 : 1);
    EXPECT_FALSE(fs::exists(d / "HISTORY.DAT"));
  }
  EXPECT_EQ(talven(d, "history MONTHLY").out, "No runs of MONTHLY are kept yet.\n");
  EXPECT_EQ(talven(d, "changes MONTHLY").err, "talven: no runs of MONTHLY are kept\n");
  // run writes: it makes the files it needs.
  const Ran run = talven(d, "run MONTHLY");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(fs::exists(d / "HISTORY.DAT"));
}

// A stop on standard error is one line that names the file by its full path and the cause,
// without the padding of the box's 64-character name: here a service user that may read the
// data directory but not write in it.
TEST_F(CommandLine, AStopIsOneLineWithTheFullPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  ASSERT_EQ(::access("/usr/bin/setpriv", X_OK), 0) << "setpriv (util-linux) is needed";
  const fs::path d = data_dir("data", {{"MONTHLY", "", kCommand}});
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                         fs::perms::others_exec);
  const std::string file = (fs::canonical(d) / "QUERY.DAT").string();
  // The cause: the program's error, and what of the file denies this user.
  const std::string line = "talven: Cannot Share " + file + " - Error: ACCESS DENIED (" + file +
                           ": owner root, group root, mode 0644, not writable by nobody)\n";
  for (const char* args : {"run MONTHLY", "list"}) {
    SCOPED_TRACE(args);
    const Ran r = talven(d, args, "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, line);
  }
}

// "talven ndir" runs the program's own NDIR with the arguments untouched, wherever the shell is;
// its exit status is NDIR's.
TEST_F(CommandLine, NdirRunsTheProgramsOwnLister) {
  const fs::path d = dir_ / "here";
  fs::create_directories(d / "tree");
  std::ofstream(d / "NDIR.HLP") << "THE HELP OF THIS DIRECTORY\r\n";
  std::ofstream(d / "tree" / "A.TXT") << "twelve bytes";
  const std::string ndir = "'" + std::string(TALVEN_BUILD_DIR) + "/tools/NDIR' ";
  for (const std::string args : {"/HELP", "tree /SUB", "--lines 3", "-- /HELP"}) {
    SCOPED_TRACE(args);
    const Ran want = shell(d, ndir + args);
    const Ran got = talven(d, "ndir " + args);
    EXPECT_EQ(got.code, want.code);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
  }
  EXPECT_NE(talven(d, "ndir /HELP").out.find("THE HELP OF THIS DIRECTORY"), std::string::npos);
  EXPECT_NE(talven(d, "ndir tree").out.find("A.TXT"), std::string::npos);
  EXPECT_EQ(talven(dir_, "-C here ndir /HELP").out, talven(d, "ndir /HELP").out);
  EXPECT_FALSE(fs::exists(d / "QUERY.DAT"));
}

// "talven print" runs NPRINT with the report and the printer as stored, as F3, P does; its
// outcome is the exit code. (The program runs from a folder whose tools are a recording NPRINT.)
TEST_F(CommandLine, PrintRunsNprintOnTheStoredPrinter) {
  const fs::path d = data_dir("data", {{"USERDIRECTORY", "", kCommand}}, {"Laser1"});
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin / "tools");
  fs::copy_file(std::string(TALVEN_BUILD_DIR) + "/talven", bin / "talven");
  fs::permissions(bin / "talven", fs::perms::owner_all);
  const fs::path log = dir_ / "nprint.log";
  std::ofstream(bin / "tools" / "NPRINT") << "#!/bin/sh\necho \"$# $1 $2\" >> '" << log.string()
                                          << "'\necho \"Queued $1\"\nexit ${NPRINT_STATUS:-0}\n";
  fs::permissions(bin / "tools" / "NPRINT", fs::perms::owner_all);
  auto print = [&](const std::string& env) {
    const std::string cmd = "cd '" + d.string() + "' && " + env + " '" + (bin / "talven").string() +
                            "' print userdirectory LASER1 </dev/null >'" + (dir_ / "out").string() + "' 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(print(""), 0);
  EXPECT_EQ(read_all(dir_ / "out"), "Queued USERDIRE.QRY\n");
  EXPECT_EQ(print("NPRINT_STATUS=1"), 4);
  EXPECT_EQ(print("NPRINT_STATUS=3"), 6);  // queued, not printed yet when NPRINT stopped waiting
  EXPECT_EQ(read_all(log), "2 USERDIRE.QRY Q=Laser1\n2 USERDIRE.QRY Q=Laser1\n2 USERDIRE.QRY Q=Laser1\n");
}

// Names stored in the data file that a shell would run (the form refuses them; an edited file
// holds them): the program opens the output file itself, so they are only ever file names.
TEST_F(CommandLine, AStoredNameIsOnlyEverAFileName) {
  const fs::path d = data_dir("data", {{"`./P`", "", "printf 'one\\n'"}, {"$(sh P)", "", "printf 'one\\n'"}});
  std::ofstream(d / "P") << "#!/bin/sh\necho ran > ran.txt\n";
  fs::permissions(d / "P", fs::perms::owner_all);
  const Ran blocked = talven(d, "run '`./P`'");
  EXPECT_EQ(blocked.code, 4);
  EXPECT_EQ(blocked.err, "talven: Cannot Create `./P`.QRY - Error: FILE NOT FOUND; the query was not run\n");
  const Ran named = talven(d, "run '$(sh P)'");
  EXPECT_EQ(named.code, 0) << named.err;
  EXPECT_NE(read_all(d / "$(sh P).QRY").find("\r\none\r\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(d / "ran.txt"));
}

TEST_F(CommandLine, ListShowsTheQueriesInKeyOrder) {
  const fs::path d = data_dir("data", {{"WEEKLY", "Caf\x82 \"share\"", "NDIR SYS:\\PUBLIC"},
                                       {"MONTHLY", "Monthly", std::string(60, 'a') + "bc"}});
  const Ran text = talven(d, "list");
  EXPECT_EQ(text.code, 0) << text.err;
  // Columns of 15 and 50 characters (é is one character, two bytes of UTF-8).
  EXPECT_EQ(text.out, "MONTHLY" + std::string(8, ' ') + "  Monthly" + std::string(43, ' ') + "  " +
                          std::string(60, 'a') + "bc\nWEEKLY" + std::string(9, ' ') + "  Café \"share\"" +
                          std::string(38, ' ') + "  NDIR SYS:\\PUBLIC\n");
  const Ran json = talven(d, "list --json");
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, "[\n  {\"name\": \"MONTHLY\", \"description\": \"Monthly\", \"command\": \"" +
                          std::string(60, 'a') + "bc\"},\n  {\"name\": \"WEEKLY\", \"description\": " +
                          "\"Café \\\"share\\\"\", \"command\": \"NDIR SYS:\\\\PUBLIC\"}\n]\n");
  const Ran empty = talven(data_dir("empty", {}), "list --json");
  EXPECT_EQ(empty.out, "[]\n");
}

// A name in TALVEN.INI that is no setting is one line on standard error, and the command goes on
// as without it (a typo of DATABASE= leaves the files here).
TEST_F(CommandLine, AnUnknownSettingIsNamedOnStandardError) {
  const fs::path d = data_dir("data", {{"MONTHLY", "Monthly", "NDIR X"}});
  std::ofstream(d / "TALVEN.INI") << "DATABSE=host=db\nSERVER_VOLUME_PREFIX=ZEL/SYS\n";
  const Ran r = talven(d, "list");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "talven: UNKNOWN SETTING IN TALVEN.INI IGNORED: DATABSE\n");
  EXPECT_EQ(r.out, "MONTHLY" + std::string(8, ' ') + "  Monthly" + std::string(43, ' ') + "  NDIR X\n");
  std::ofstream(d / "TALVEN.INI", std::ios::trunc) << "DATABASE=\n";
  EXPECT_EQ(talven(d, "list").err, "");
}

}  // namespace
