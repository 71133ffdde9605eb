// Running a query end to end on the headless screen: the "Running:" screen and the command run,
// the lines-per-page prompt and how it is left, the report built from the listing with its
// progress window, and moving the finished report over the output file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/files.hpp"
#include "platform/command.hpp"
#include "platform/headless.hpp"
#include "platform/released_files.hpp"
#include "platform/waits.hpp"
#include "report/file_names.hpp"
#include "report/report.hpp"
#include "report/report_builder.hpp"
#include "run/run.hpp"
#include "shell/globals.hpp"
#include "support/scenario.hpp"
#include "support/screen_support.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::read_all;
using platform::attr;
using platform::Headless;
using platform::Key;
using platform::Screen;
using testing_support::attr_at;
using testing_support::colour_of_span;
using testing_support::dump;
using testing_support::text_at;
using namespace talven;

namespace {

void write_all(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The lines of a report file (CR LF ends each line).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// Each scenario in a fresh current directory, with the recording test program as the only
// stand-in tool, and a query in the QUERY buffer.
class Run : public testing_support::TempDirTest {
 protected:
  Run() : TempDirTest("talven-run.") {}
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    work_in();
    platform::set_tools_dir(std::string(TALVEN_BUILD_DIR) + "/tools-test");
    ASSERT_TRUE(fs::exists(platform::tools_dir() + "/RECORD")) << "build the target talven_testrec";
    setenv("RECORD_FILE", (dir_ / "record.txt").c_str(), 1);
    reset_globals();
    query("MONTHLY", "Monthly audit", {"", "", "", ""});
  }
  void TearDown() override {
    leave();
    unsetenv("RECORD_FILE");
    Screen::get().reset();
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    TempDirTest::TearDown();
  }

  static void query(const std::string& name, const std::string& description,
                    const std::vector<std::string>& lines) {
    data::QueRecord& q = data::QUE();
    data::assign(q.QUERYFIL, 15, name);
    data::assign(q.QUERYDES, 50, description);
    data::assign(q.QUERYLIN1, 60, lines[0]);
    data::assign(q.QUERYLIN2, 60, lines[1]);
    data::assign(q.QUERYLIN3, 60, lines[2]);
    data::assign(q.QUERYLIN4, 60, lines[3]);
  }
  std::string record() { return read_all(dir_ / "record.txt"); }
};

// ---------------------------------------------------------------- RUNQRY and GETLINES

TEST_F(Run, ShowsTheCommandAsksThePageLengthRunsItAndBuildsTheReport) {
  query("MONTHLY", "Monthly audit", {"RECORD ABC \"two words\"", "", "", ""});
  Headless h;
  const platform::Grid before = Screen::get().grid();
  REQUEST_CODE = 2;
  h.then([&] {
    // The "Running:" screen: block frame blue on blue, bright white on blue inside.
    EXPECT_EQ(Screen::get().grid().at(1, 1).ch, 0xdb);
    EXPECT_EQ(attr_at(1, 1), attr(1, 1));
    EXPECT_EQ(Screen::get().grid().at(25, 80).ch, 0xdb);
    EXPECT_TRUE(colour_of_span(24, 2, 78, attr(15, 1)));
    EXPECT_EQ(text_at(5, 4, 69), pad("Running: RECORD ABC \"two words\" > MONTHLY.QRY", 69));
    for (int row = 5; row <= 8; ++row) EXPECT_TRUE(colour_of_span(row, 4, 69, attr(15, 1))) << row;
    // The prompt below the command, centred across (it fits neither right nor left of it).
    EXPECT_EQ(text_at(9, 16, 50), "┌" + repeat("─", 48) + "┐");
    EXPECT_EQ(text_at(14, 16, 50), "└" + repeat("─", 48) + "┘");
    EXPECT_EQ(attr_at(9, 16), attr(0, 7));
    EXPECT_EQ(text_at(11, 19, 38), "Please Enter Lines Per Page For Output");
    EXPECT_EQ(text_at(12, 19, 8), "File: 59");
    EXPECT_TRUE(colour_of_span(12, 19, 5, attr(0, 7)));
    EXPECT_EQ(attr_at(12, 25), platform::selected(attr(15, 0))) << dump();
  });
  h.press(Key::Enter);
  RUNQRY();
  EXPECT_FALSE(h.ran_out());
  EXPECT_EQ(trim_right(text_of(COMMAND_LINE)), "RECORD ABC \"two words\" > MONTHLY.QRY");
  EXPECT_EQ(trim_right(text_of(OUTPUT_FILE)), "MONTHLY.QRY");
  EXPECT_EQ(record().substr(0, 28), "argc=2\n[ABC]\n[two words]\nSER");
  EXPECT_EQ(LINES_PER_PAGE, 59);
  EXPECT_EQ(REQUEST_CODE, 0);
  // The empty listing became a report: title page, one empty page, the section's form feed.
  const auto lines = lines_of(read_all("MONTHLY.QRY"));
  ASSERT_EQ(lines.size(), 16u + 57u + 3u + 1u);
  EXPECT_EQ(lines[4], " Report File Name: MONTHLY.QRY");
  EXPECT_EQ(lines[73], "*Query File: MONTHLY.QRY");
  EXPECT_EQ(lines[76], "\f");
  EXPECT_FALSE(fs::exists("TEMP.FIL"));
  EXPECT_TRUE(Screen::get().grid() == before) << dump();
}

// How the prompt is left decides whether the query runs, with what page length, and what
// REQUEST_CODE says afterwards.
TEST_F(Run, ThePromptsKeysDecideTheRun) {
  struct Case {
    const char* name;
    std::string typed;
    Key last;
    bool runs;
    int lines_per_page;
    bool completed;
  } cases[] = {
      {"Enter", "", Key::Enter, true, 59, true},
      {"66 Enter", "66", Key::Enter, true, 66, true},
      {"0 Enter", "0", Key::Enter, true, 0, true},
      {"4 Ctrl+Enter", "4", Key::CtrlEnter, true, 4, true},
      {"Esc", "", Key::Esc, false, 59, false},
      {"66 Esc", "66", Key::Esc, false, -1, false},
      {"Ctrl+Esc", "", Key::CtrlEsc, true, 59, false},
      {"66 Ctrl+Esc", "66", Key::CtrlEsc, true, 59, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove("record.txt");
    write_all("MONTHLY.QRY", "OLD REPORT\r\n");
    reset_globals();
    LINES_PER_PAGE = 12;  // each run starts again from 59
    REQUEST_CODE = 3;
    query("MONTHLY", "Monthly audit", {"RECORD RUN; printf '%s\\n' one two three", "", "", ""});
    Headless h;
    h.type(c.typed).press(c.last);
    RUNQRY();
    EXPECT_FALSE(h.ran_out());
    EXPECT_EQ(REQUEST_CODE, c.completed ? 0 : 3);
    if (c.lines_per_page >= 0) {
      EXPECT_EQ(LINES_PER_PAGE, c.lines_per_page);
    }
    const auto lines = lines_of(read_all("MONTHLY.QRY"));
    if (!c.runs) {
      EXPECT_FALSE(fs::exists("record.txt"));
      EXPECT_EQ(read_all("MONTHLY.QRY"), "OLD REPORT\r\n");
      continue;
    }
    EXPECT_NE(record().find("[RUN]"), std::string::npos);
    ASSERT_GT(lines.size(), 20u);
    EXPECT_EQ(ROW_COUNT, 3);
    const int n = c.lines_per_page;
    if (n >= 8) {
      EXPECT_EQ(lines[16], "one");
      // The three lines fit page 1, filled with empty lines up to n - 2 before its footer.
      EXPECT_EQ(lines[size_t(16 + n - 2)], "*Query File: MONTHLY.QRY");
      EXPECT_EQ(lines[size_t(16 + n - 3)], "");
      EXPECT_EQ(lines[size_t(16 + n - 1)].substr(34), "Page: 1");
    } else {
      // Small pages: page 1 holds no listing line, each later page exactly one.
      EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("*Printed: ") +
                              report::format_run_date(report::local_today()) +
                              "                Page: 4"),
                lines.end());
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "*Query File: MONTHLY.QRY"), 4);
    }
  }
}

TEST_F(Run, ParameterLinesJoinAtFullWidthAndWrapEverySixtyCharacters) {
  query("BIGFILES", "", {"NDIR ABC", "/X", "", ""});
  Headless h;
  h.then([] {
    EXPECT_EQ(text_at(5, 4, 9), "Running: ");
    EXPECT_EQ(text_at(5, 13, 60), pad("NDIR ABC", 60));
    EXPECT_EQ(text_at(6, 13, 60), pad("/X > BIGFILES.QRY", 60));
    EXPECT_EQ(text_at(7, 13, 60), std::string(60, ' '));
  });
  h.press(Key::Esc);
  RUNQRY();
  EXPECT_EQ(trim_right(text_of(COMMAND_LINE)), pad("NDIR ABC", 60) + "/X > BIGFILES.QRY");
  EXPECT_FALSE(fs::exists("BIGFILES.QRY"));
}

// A command line longer than 122 characters reaches the interpreter whole: its arguments and
// the redirection into the output file (of a name cut to 8 characters) are not lost.
TEST_F(Run, ALongCommandLineIsRunWhole) {
  const std::string a(53, 'a'), b(60, 'b'), c(59, 'c');
  query("USERDIRECTORY", "", {"RECORD " + a, b, " " + c, "X"});
  Headless h;
  h.press(Key::Enter);
  RUNQRY();
  EXPECT_EQ(trim_right(text_of(OUTPUT_FILE)), "USERDIRE.QRY");
  const std::string expected = "argc=2\n[" + a + b + "]\n[" + c + "X]\n";
  EXPECT_EQ(record().substr(0, expected.size()), expected);
  EXPECT_EQ(lines_of(read_all("USERDIRE.QRY")).at(4), " Report File Name: USERDIRE.QRY");
  EXPECT_FALSE(fs::exists("TEMP.FIL"));
}

// The output file is opened by the program and given to the command as its standard output:
// a stored name that a shell would run (a damaged or edited file can hold one; the form refuses
// it) is only ever a file name, and the screen still shows the redirection.
TEST_F(Run, AStoredNameNeverReachesTheShell) {
  write_all("P", "#!/bin/sh\necho ran > ran.txt\n");
  fs::permissions("P", fs::perms::owner_all);
  const struct {
    const char* name;
    const char* file;  // the output file, "" when it cannot be made
    std::string stop;
  } cases[] = {
      {"`./P`", "", "Cannot Create `./P`.QRY - Error: FILE NOT FOUND; the query was not run"},
      {"`sh P`", "`sh P`.QRY", ""},
      {"$(sh P)", "$(sh P).QRY", ""},
      {"A;sh P", "A;sh P.QRY", ""},
      {"BIG FILES", "BIG FILE.QRY", ""},  // a blank inside: still one file, joined and moved
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    query(c.name, "", {"printf 'one\\n'", "", "", ""});
    Headless h;
    std::string shown, stop = "<no stop box>";
    h.then([&] { shown = trim_right(text_at(5, 4, 69)); }).press(Key::Enter);
    h.then([&] { stop = testing_support::stop_message(); }).press(Key::Enter);
    RUNQRY();
    EXPECT_EQ(shown, "Running: printf 'one\\n' > " + report::output_file_name(c.name));
    EXPECT_FALSE(fs::exists("ran.txt"));
    if (*c.file == 0) {
      EXPECT_EQ(stop, c.stop);
      continue;
    }
    EXPECT_EQ(stop, "<no stop box>");
    EXPECT_EQ(lines_of(read_all(c.file)).at(16), "one");  // the report of the listing
  }
  // An output file that is a directory: the stop box, nothing runs, the directory stays.
  fs::create_directory("MONTHLY.QRY");
  query("MONTHLY", "", {"./P", "", "", ""});
  Headless h;
  std::string stop;
  h.press(Key::Enter).then([&] { stop = testing_support::stop_message(); }).press(Key::Enter);
  RUNQRY();
  EXPECT_EQ(stop, "Cannot Create MONTHLY.QRY - Error: ACCESS DENIED; the query was not run");
  EXPECT_FALSE(fs::exists("ran.txt"));
  EXPECT_TRUE(fs::is_directory("MONTHLY.QRY"));
}

// The rows of the "Running:" screen below the command at every presentation while it is up.
class RunningScreen : public Headless {
 public:
  void present(const platform::Grid& grid, const platform::Cursor& cursor) override {
    Headless::present(grid, cursor);
    if (text_at(5, 4, 9) != "Running: " || grid.at(9, 16).ch == 0xda) return;  // not while the prompt is up
    std::vector<std::string> rows;
    for (int r = 10; r <= 23; ++r) rows.emplace_back(trim_right(text_at(r, 4, 74)));
    EXPECT_TRUE(colour_of_span(10, 4, 74, attr(15, 1)));
    EXPECT_TRUE(colour_of_span(23, 4, 74, attr(15, 1)));
    if (seen.empty() || seen.back() != rows) seen.push_back(rows);
  }
  std::vector<std::vector<std::string>> seen;  // rows 10..23
};

// While the command runs, row 10 says how far it has got and rows 12-23 show its messages,
// scrolling within them; the messages are kept in MONTHLY.LOG, which a run without messages
// removes. Keys typed meanwhile are dropped.
TEST_F(Run, TheRunningScreenShowsProgressAndMessagesKeptInTheLog) {
  const std::string command =
      "printf 'one\\ntwo\\n'; echo 'note 1' >&2; sleep 1; for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14; "
      "do echo \"msg $i\" >&2; done; printf 'three\\n'; sleep 0.5";
  query("MONTHLY", "", {command.substr(0, 60), command.substr(60, 60), command.substr(120, 60), ""});
  RunningScreen h;
  h.press(Key::Enter).type("x");
  RUNQRY();
  EXPECT_EQ(h.keys_left(), 0u);  // typed during the run: dropped, not left for later
  auto shows = [&](const std::vector<std::string>& rows) {
    return std::find_if(h.seen.begin(), h.seen.end(), [&](const std::vector<std::string>& seen) {
             return seen[0].starts_with(rows[0]) && std::equal(rows.begin() + 1, rows.end(), seen.begin() + 1);
           }) != h.seen.end();
  };
  std::vector<std::string> early(14, ""), late(14, "");
  early[0] = "Listing so far: 2 lines, 8 bytes   Elapsed: 0:0";
  early[2] = "note 1";
  late[0] = "Listing so far: 3 lines, 14 bytes   Elapsed: 0:0";
  for (int i = 3; i <= 14; ++i) late[size_t(i - 1)] = "msg " + std::to_string(i);
  EXPECT_TRUE(shows(early)) << ::testing::PrintToString(h.seen);
  EXPECT_TRUE(shows(late)) << ::testing::PrintToString(h.seen);
  std::string log = "note 1\n";
  for (int i = 1; i <= 14; ++i) log += "msg " + std::to_string(i) + "\n";
  EXPECT_EQ(read_all("MONTHLY.LOG"), log);
  EXPECT_EQ(lines_of(read_all("MONTHLY.QRY")).at(18), "three");

  query("MONTHLY", "", {"printf 'quiet\\n'", "", "", ""});
  Headless quiet;
  quiet.press(Key::Enter);
  RUNQRY();
  EXPECT_FALSE(fs::exists("MONTHLY.LOG"));
  EXPECT_EQ(lines_of(read_all("MONTHLY.QRY")).at(16), "quiet");
}

// A termination signal while the command runs ends the command (its whole process group), the
// run and the program: nothing is kept, the output file stays as it was and no file of the run
// is left.
TEST_F(Run, ATerminationSignalEndsTheCommandAndTheRun) {
  platform::install_termination_handlers();
  // The command starts a process of its own in the background, then the signal comes.
  query("MONTHLY", "", {"printf 'one\\n'; sleep 30 & echo $! > bg.pid; ", "kill -TERM $PPID; wait", "", ""});
  write_all("MONTHLY.QRY", "OLD REPORT\r\n");
  Headless h;
  h.press(Key::Enter);
  RUNQRY();
  EXPECT_TRUE(Screen::get().quitting());
  // The background process went with the command's process group (gone, or only waiting to
  // be reaped), long before its 30 s.
  const std::string bg = read_all("bg.pid");
  ASSERT_FALSE(bg.empty());
  const std::string stat = "/proc/" + bg.substr(0, bg.find('\n')) + "/stat";
  bool ended = false;
  for (int i = 0; i < 60 && !ended; ++i) {
    const std::string s = read_all(stat);
    const size_t paren = s.rfind(')');
    ended = s.empty() || (paren != std::string::npos && s.compare(paren + 2, 1, "Z") == 0);
    if (!ended) ::usleep(50000);
  }
  EXPECT_TRUE(ended) << "the command's background process still runs";
  EXPECT_EQ(read_all("MONTHLY.QRY"), "OLD REPORT\r\n");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator("."))
    if (e.path().filename().string().starts_with("MONTHLY.")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"MONTHLY.QRY"});
  platform::note_termination(0);
}

// F2 at two stations at once (two processes in one data directory), round after round: the
// output file holds one whole report of one station's own listing, and no file of either run is
// left behind.
TEST_F(Run, TwoStationsRunningAtOnceEachBuildFromTheirOwnListing) {
  const std::string command =
      "n=$(( $$ % 40 + 5 )); i=0; while [ $i -lt $n ]; do echo LINE $i; i=$((i+1)); done; echo $n >> COUNTS; sleep 0.2";
  query("MONTHLY", "", {command.substr(0, 60), command.substr(60, 60), "", ""});
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove("COUNTS");
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {  // the other station
      Headless h;
      std::string box;
      h.press(Key::Enter).then([&] { box = testing_support::stop_message(); }).press(Key::Enter);
      const int moved = reports_moved();
      RUNQRY();
      if (reports_moved() != moved + 1) std::ofstream("CHILD.TXT") << box;
      ::_exit(reports_moved() == moved + 1 ? 0 : 1);
    }
    bool built = false;
    {
      Headless h;
      h.press(Key::Enter);
      const int moved = reports_moved();
      RUNQRY();
      built = reports_moved() == moved + 1;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_all("CHILD.TXT");
    EXPECT_TRUE(built);
    std::vector<size_t> counts;
    std::istringstream said(read_all("COUNTS"));
    for (size_t n; said >> n;) counts.push_back(n);
    ASSERT_EQ(counts.size(), 2u);
    const auto lines = lines_of(read_all("MONTHLY.QRY"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), " ZEL - LAN Disk Audit Report - Run: " +
                                                          report::format_run_date(report::local_today())),
              1);
    const size_t listed = size_t(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("LINE "); }));
    EXPECT_TRUE(listed == counts[0] || listed == counts[1]) << listed;
    for (const auto& e : fs::directory_iterator(".")) {
      const std::string name = e.path().filename();
      EXPECT_TRUE(name == "MONTHLY.QRY" || name == "MONTHLY.ERR" || !name.starts_with("MONTHLY.")) << name;
    }
  }
}

// The files of a run that was killed are removed by the next run of the query; those of a run
// still going (its listing held by its process) and of other queries stay.
TEST_F(Run, TheNextRunRemovesTheFilesOfAKilledRun) {
  for (const char* f : {"MONTHLY.1-0000dead.LST", "MONTHLY.1-0000dead.RPT", "MONTHLY.1-0000dead.ERR",
                        "MONTHLY.1-0000dead.LOG", "MONTHLY.2-0000live.LST", "MONTHLY.2-0000live.RPT",
                        "WEEKLY.1-0000dead.LST"})
    write_all(f, "left\n");
  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t live = ::fork();
  ASSERT_GE(live, 0);
  if (live == 0) {  // the run still going holds its listing
    const int fd = ::open("MONTHLY.2-0000live.LST", O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0) ::_exit(2);
    (void)!::write(held[1], "h", 1);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  query("MONTHLY", "", {"printf 'one\\n'", "", "", ""});
  Headless h;
  h.press(Key::Enter);
  RUNQRY();
  (void)!::write(release[1], "r", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(live, &status, 0), live);
  for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator("."))
    if (e.path().filename().string().find(".LST") != std::string::npos ||
        e.path().filename().string().find("-0000") != std::string::npos)
      left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"MONTHLY.2-0000live.LST", "MONTHLY.2-0000live.RPT", "WEEKLY.1-0000dead.LST"}));
  EXPECT_EQ(lines_of(read_all("MONTHLY.QRY")).at(16), "one");
}

// ---------------------------------------------------------------- O_SETUPFIL

TEST_F(Run, BuildsTheReportFromTheListingIntoTheOutputFile) {
  query("MONTHLY", "Files over two million bytes", {"NDIR ZEL/SYS:*.*", "", "", ""});
  set_text(OUTPUT_FILE, "MONTHLY.QRY");
  LINES_PER_PAGE = 59;
  const std::string big = pad("HUGE.DAT", 18) + "   12,345,678  1-01-93";
  write_all("MONTHLY.QRY", pad("SMALL.DAT", 18) + "        1,234  1-01-93\r\n" + big + "\r\nLAST.DAT\r\n");
  Headless h;
  O_SETUPFIL();
  EXPECT_FALSE(h.ran_out());
  EXPECT_EQ(ROW_COUNT, 3);
  EXPECT_EQ(PAGE_LINE, 1);
  const auto lines = lines_of(read_all("MONTHLY.QRY"));
  const std::string date = report::format_run_date(report::local_today());
  ASSERT_GT(lines.size(), 16u + 57u + 3u + 16u);
  EXPECT_EQ(lines[0], std::string(80, '*'));
  EXPECT_EQ(lines[2], " ZEL - LAN Disk Audit Report - Run: " + date);
  EXPECT_EQ(lines[4], " Report File Name: MONTHLY.QRY");
  EXPECT_EQ(lines[7], " QUERY DESCRIPTION: Files over two million bytes");
  EXPECT_EQ(lines[9], "   Query: NDIR ZEL/SYS:*.*");
  EXPECT_EQ(lines[10], "   Query:");
  EXPECT_EQ(lines[15], "\f");
  EXPECT_EQ(lines[17], big);
  EXPECT_EQ(lines[74], "*Printed: " + date + "                Page: 1");
  // The unusual section follows the last page, as it stands in the .ERR file.
  const std::string section = read_all("MONTHLY.ERR");
  EXPECT_NE(section.find(big + "\r\n\f\r\n"), std::string::npos);
  EXPECT_EQ(lines[76 + 7], "*********************** Capture of unusual Occurrances ************************");
  EXPECT_EQ(read_all("MONTHLY.QRY").substr(read_all("MONTHLY.QRY").size() - section.size()), section);
  EXPECT_FALSE(fs::exists("TEMP.FIL"));
}

// The ROW_COUNT field of the progress window (at screen row 20, column 29, for the window
// opened from the area 15, 5, 10) at every presentation of the screen.
class CountingScreen : public Headless {
 public:
  void present(const platform::Grid& grid, const platform::Cursor& cursor) override {
    Headless::present(grid, cursor);
    if (grid.at(16, 15).ch != 0xc9) return;  // the window is not up
    if (!layout_checked) {
      layout_checked = true;
      // The progress window opens below and to the right of the area used last.
      EXPECT_EQ(attr_at(16, 15), attr(15, 1));
      EXPECT_EQ(text_at(16, 15, 33), "╔" + repeat("═", 31) + "╗");
      EXPECT_EQ(text_at(19, 15, 33), "║" + std::string(31, ' ') + "║");
      EXPECT_EQ(text_at(25, 15, 33), "╚" + repeat("═", 31) + "╝");
      EXPECT_EQ(text_at(18, 20, 19), "Row Being Processed");
      EXPECT_TRUE(colour_of_span(18, 20, 19, attr(11, 1)));
    }
    EXPECT_TRUE(colour_of_span(20, 29, 6, attr(15, 1)));
    const std::string shown = text_at(20, 29, 6);
    if (counts.empty() || counts.back() != shown) counts.push_back(shown);
  }
  bool layout_checked = false;
  std::vector<std::string> counts;
};

// The listing comes through a pipe in bursts, with pauses longer than the window's refresh
// interval: the window shows the count of the line at hand whenever the screen is presented,
// with thousands separators once it passes 999.
TEST_F(Run, TheProgressWindowShowsTheRowBeingProcessed) {
  ASSERT_EQ(::mkfifo("MONTHLY.QRY", 0600), 0);
  set_text(OUTPUT_FILE, "MONTHLY.QRY");
  LINES_PER_PAGE = 99;
  auto lines = [](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += "LINE " + std::to_string(i) + "\r\n";
    return s;
  };
  std::thread feeder([&] {
    const int fd = ::open("MONTHLY.QRY", O_WRONLY);
    if (fd < 0) return;
    for (auto [from, to] : {std::pair{1, 2}, {3, 600}, {601, 1000}, {1001, 1100}}) {
      const std::string burst = lines(from, to);
      (void)!::write(fd, burst.data(), burst.size());
      ::usleep(200000);
    }
    ::close(fd);
  });
  CountingScreen h;
  Screen::get().set_last_area(15, 5, 10);
  O_SETUPFIL();
  feeder.join();
  EXPECT_FALSE(h.ran_out());
  EXPECT_EQ(ROW_COUNT, 1100);
  EXPECT_TRUE(h.layout_checked);
  // Each pause shows the first count due after it: line 1, line 2, 768 (the first multiple of
  // 256 after 600) and 1,024; the counts only grow.
  auto at = [&](const char* shown) { return std::find(h.counts.begin(), h.counts.end(), shown) - h.counts.begin(); };
  const long one = at("     1"), two = at("     2"), mid = at("   768"), last = at(" 1,024");
  EXPECT_LT(one, two);
  EXPECT_LT(two, mid);
  EXPECT_LT(mid, last);
  EXPECT_LT(last, long(h.counts.size())) << ::testing::PrintToString(h.counts);
  EXPECT_EQ(lines_of(read_all("MONTHLY.QRY")).at(16), "LINE 1");
}

// The screen as it is presented, and a byte to a pipe once the waiting text shows.
class WatchingScreen : public Headless {
 public:
  explicit WatchingScreen(int signal_fd) : fd_(signal_fd) {}
  void present(const platform::Grid& grid, const platform::Cursor& cursor) override {
    Headless::present(grid, cursor);
    const std::string row = text_at(7 + top - 1, left, 33);
    shown.push_back(row);
    if (!signalled && row.find("Waiting for another station") != std::string::npos) {
      signalled = true;
      (void)!::write(fd_, "w", 1);
    }
  }
  int top = 1, left = 1;
  std::vector<std::string> shown;  // row 7 of the progress window at each presentation
  bool signalled = false;

 private:
  int fd_;
};

// Takes the report lock as another station does (an exclusive flock on TEMP.LCK, opened read
// only), for as long as this process lives; false when it is held.
bool take_report_lock() {
  const int fd = ::open("TEMP.LCK", O_RDONLY | O_CREAT, 0666);
  return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Another station holds the report lock: the progress window says so until it is free.
TEST_F(Run, WhileAnotherStationBuildsTheProgressWindowSaysItWaits) {
  set_text(OUTPUT_FILE, "MONTHLY.QRY");
  LINES_PER_PAGE = 59;
  write_all("MONTHLY.QRY", "ONE\r\nTWO\r\n");
  int held[2], seen[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(seen), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // The other station: holds the lock until the waiting text has been shown (or, should it
    // never show, for a long while, so that the run fails instead of hanging).
    ::close(held[0]);
    ::close(seen[1]);
    if (!take_report_lock()) ::_exit(2);
    (void)!::write(held[1], "h", 1);
    struct pollfd p {seen[0], POLLIN, 0};
    char c;
    const bool told = ::poll(&p, 1, 60000) == 1 && ::read(seen[0], &c, 1) == 1;
    ::_exit(told ? 0 : 3);
  }
  ::close(held[1]);
  ::close(seen[0]);
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  WatchingScreen h(seen[1]);
  Screen::get().set_last_area(15, 5, 10);  // the window opens at row 16, column 15
  h.top = 16;
  h.left = 15;
  O_SETUPFIL();
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(h.signalled);
  const std::string waiting = "║  Waiting for another station  ║";
  const auto said = std::find(h.shown.begin(), h.shown.end(), waiting);
  EXPECT_NE(said, h.shown.end());
  // Gone once the lock was taken: the window shows the row blank afterwards (later screens,
  // such as the one shown while the report is moved into place, may follow).
  const auto last_said = std::find(h.shown.rbegin(), h.shown.rend(), waiting).base();
  EXPECT_NE(std::find(last_said, h.shown.end(), "║" + std::string(31, ' ') + "║"), h.shown.end());
  EXPECT_EQ(ROW_COUNT, 2);
  EXPECT_EQ(lines_of(read_all("MONTHLY.QRY")).at(16), "ONE");
  for (int fd : {held[0], seen[1]}) ::close(fd);
}

// Another process holds the report lock until it reads a byte from `release` (or 20 s pass);
// it writes a byte to `held` once it holds the lock. Returns its process id.
pid_t hold_report_lock(int held, int release) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (!take_report_lock()) ::_exit(2);
  (void)!::write(held, "h", 1);
  struct pollfd p {release, POLLIN, 0};
  ::poll(&p, 1, 20000);
  ::_exit(0);
}

// Whether another process could take the report lock right now.
bool lock_is_free() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(take_report_lock() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The wait for another station's build can be given up with Esc (other keys beep), and ends on
// SIGTERM and SIGHUP: nothing is built, the listing stays, no TEMP.FIL is made.
TEST_F(Run, TheWaitForTheReportLockCanBeGivenUp) {
  platform::install_termination_handlers();
  const struct {
    const char* name;
    int signal;  // 0: Esc
  } cases[] = {{"Esc", 0}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_text(OUTPUT_FILE, "MONTHLY.QRY");
    LINES_PER_PAGE = 59;
    write_all("MONTHLY.QRY", "ONE\r\nTWO\r\n");
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t other = hold_report_lock(held[1], release[0]);
    ASSERT_GT(other, 0);
    char byte = 0;
    ASSERT_EQ(::read(held[0], &byte, 1), 1);
    Headless h;
    bool waiting_shown = false;
    h.then([&] {
      waiting_shown = dump().find("Waiting for another station") != std::string::npos &&
                      dump().find("Press Esc to give up") != std::string::npos;
      if (c.signal != 0) ::kill(::getpid(), c.signal);
    });
    if (c.signal == 0) h.type("x").press(Key::Esc);
    else h.press(Key::Char);  // a key that only beeps; the signal ends the wait
    O_SETUPFIL();
    EXPECT_TRUE(waiting_shown);
    EXPECT_TRUE(::kill(other, 0) == 0 && !lock_is_free());  // still held by the other station
    EXPECT_EQ(Screen::get().beeps(), 1);
    EXPECT_EQ(Screen::get().quitting(), c.signal != 0);  // a signal ends the program
    EXPECT_EQ(read_all("MONTHLY.QRY"), "ONE\r\nTWO\r\n");
    EXPECT_FALSE(fs::exists("TEMP.FIL"));
    (void)!::write(release[1], "r", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
    platform::note_termination(0);
  }
}

// While a stop box of the build or of the move into place is up, another station can build.
TEST_F(Run, TheReportLockIsFreeWhileAStopBoxShows) {
  set_text(OUTPUT_FILE, "MONTHLY.QRY");
  LINES_PER_PAGE = 59;
  {  // the build stops: the .ERR file cannot be made
    fs::create_directory("MONTHLY.ERR");
    write_all("MONTHLY.QRY", "ONE\r\n");
    Headless h;
    bool box = false, free = false;
    h.then([&] {
      box = testing_support::stop_message().starts_with("Cannot Create MONTHLY.ERR");
      free = lock_is_free();
    });
    h.press(Key::Enter);
    O_SETUPFIL();
    EXPECT_TRUE(box);
    EXPECT_TRUE(free);
    fs::remove("MONTHLY.ERR");
  }
  {  // the move fails: the output file has become a directory that holds a file
    write_all("MONTHLY.QRY", "ONE\r\n");
    Headless h;
    bool box = false, free = false;
    report::ReportInput in;
    in.query_name = "MONTHLY";
    in.output_file = "MONTHLY.QRY";
    report::ReportCallbacks cb;
    cb.rename_tmp = [] {
      fs::remove("MONTHLY.QRY");
      fs::create_directories("MONTHLY.QRY/X");
      F_RENAME_TMP();
    };
    h.then([&] {
      box = testing_support::stop_message().starts_with("Cannot Move TEMP.FIL to MONTHLY.QRY");
      free = lock_is_free();
    });
    h.press(Key::Enter);
    report::build_report(in, cb);
    EXPECT_TRUE(box);
    EXPECT_TRUE(free);
    EXPECT_TRUE(fs::is_regular_file("TEMP.FIL"));  // the whole report is kept
  }
}

// ---------------------------------------------------------------- a full disk

// What this process holds open of files whose last name is gone, under dir.
std::vector<std::string> held_without_a_name(const fs::path& dir) {
  std::vector<std::string> held;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with(dir.string() + "/") && target.ends_with(" (deleted)")) held.push_back(target);
  }
  return held;
}

// The bytes a tmpfs at dir has in use, and those of the files it names.
long long used_bytes(const fs::path& dir) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return -1;
  return static_cast<long long>(v.f_blocks - v.f_bfree) * static_cast<long long>(v.f_frsize);
}
long long named_bytes(const fs::path& dir) {
  long long bytes = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0) bytes += static_cast<long long>(st.st_blocks) * 512;
  }
  return bytes;
}


// A tmpfs of `bytes` mounted on dir/small and made the current directory; unmounted at the end.
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, size_t bytes) : path_(dir / "small") {
    fs::create_directory(path_);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (mounted_) fs::current_path(path_);
  }
  ~SmallDisk() {
    fs::current_path(path_.parent_path());
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path path_;
  bool mounted_ = false;
};

size_t pages(size_t bytes) { return (bytes + 4095) / 4096 * 4096; }

// The disk fills while TEMP.FIL is written, or while the section is joined to it: one stop
// box names the file and the cause when it happens, the listing stays byte for byte as the
// command wrote it, and the TEMP.FIL that is not whole is removed.
TEST_F(Run, AFullDiskLeavesTheListingAsTheCommandWroteIt) {
  std::string small_listing, big_listing;
  for (int i = 0; i < 30000; ++i) small_listing += pad("FILE" + std::to_string(i) + ".DAT", 18) + "        1,234  1-01-93\r\n";
  for (int i = 0; i < 3000; ++i) big_listing += pad("BIG" + std::to_string(i) + ".DAT", 18) + "   12,345,678  1-01-93\r\n";
  // What the build of big_listing writes: TEMP.FIL before the join, and the section.
  set_text(OUTPUT_FILE, "MONTHLY.QRY");
  LINES_PER_PAGE = 59;
  write_all("MONTHLY.QRY", big_listing);
  {
    Headless h;
    O_SETUPFIL();
  }
  const size_t section = fs::file_size("MONTHLY.ERR"), report = fs::file_size("MONTHLY.QRY") - section;
  ASSERT_GT(section, big_listing.size());

  const struct {
    const char* name;
    const std::string* listing;
    size_t disk;
    const char* stop;
  } cases[] = {
      {"TEMP.FIL", &small_listing, pages(small_listing.size()) + 512 * 1024,
       "Cannot Write TEMP.FIL - Error: DISK FULL; report not built, MONTHLY.QRY left as it was"},
      {"join", &big_listing, pages(big_listing.size()) + pages(report) + pages(section) + pages(section / 2),
       "Cannot Join MONTHLY.ERR to TEMP.FIL - Insufficient disk space; report not built, MONTHLY.QRY left as it was"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk(dir_, c.disk);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    write_all("MONTHLY.QRY", *c.listing);
    ASSERT_EQ(fs::file_size("MONTHLY.QRY"), c.listing->size());
    Headless h;
    std::string stop;
    h.then([&] { stop = testing_support::stop_message(); }).press(Key::Enter);
    O_SETUPFIL();
    EXPECT_FALSE(h.ran_out());
    EXPECT_EQ(stop, c.stop);
    EXPECT_FALSE(Screen::get().quitting());
    EXPECT_TRUE(read_all("MONTHLY.QRY") == *c.listing);
    EXPECT_FALSE(fs::exists("TEMP.FIL"));
    EXPECT_FALSE(fs::exists("MONTHLY.ERR"));
  }
}

// The disk fills while a run's report is built as its command writes: once the command has
// ended, the output file holds the listing byte for byte as the command wrote it, the stop box
// names the run's report file and the cause, and no file of the run is left.
TEST_F(Run, AFullDiskDuringARunLeavesTheListingInTheOutputFile) {
  std::string listing;
  for (int i = 0; i < 30000; ++i) listing += pad("FILE" + std::to_string(i) + ".DAT", 18) + "        1,234  1-01-93\n";
  write_all(dir_ / "listing.txt", listing);
  SmallDisk disk(dir_, pages(listing.size()) + 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  // The report of the listing's first 1000000 bytes does not fit beside them: it fills the disk
  // while the command pauses, and the rest of the listing still fits once the report is gone.
  const std::string file = "'" + (dir_ / "listing.txt").string() + "'";
  const std::string command = "head -c 1000000 " + file + "; sleep 0.3; tail -c +1000001 " + file + "; sleep 0.3";
  ASSERT_LE(command.size(), 240u);
  std::vector<std::string> lines;  // the four lines at their full width
  for (size_t at = 0; at < 240; at += 60) lines.push_back(at < command.size() ? command.substr(at, 60) : "");
  query("MONTHLY", "", lines);
  Headless h;
  std::string stop;
  std::vector<std::string> held;
  h.press(Key::Enter)
      .then([&] {
        stop = testing_support::stop_message();
        held = held_without_a_name(fs::current_path());  // nothing of the report given up
      })
      .press(Key::Enter);
  RUNQRY();
  EXPECT_FALSE(h.ran_out());
  EXPECT_EQ(held, std::vector<std::string>{});
  EXPECT_TRUE(stop.starts_with("Cannot Write MONTHLY.")) << stop;
  EXPECT_TRUE(stop.ends_with(".RPT - Error: DISK FULL; report not built, MONTHLY.QRY left as it was")) << stop;
  EXPECT_FALSE(Screen::get().quitting());
  EXPECT_TRUE(read_all("MONTHLY.QRY") == listing);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(".")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"MONTHLY.QRY"});
}

// ---------------------------------------------------------------- files given up

// A file replaced by a rename: the new one is in place at once, the old one's space is freed
// beside what follows, and once that is done nothing of it is held; a rename that fails leaves
// the target as it was and holds nothing. A process killed before the freeing leaves nothing.
TEST_F(Run, AFileReplacedIsFreedBesideWhatFollows) {
  const std::string big(3 << 20, 'x');
  const struct {
    const char* name;
    bool old_file, fifo, new_file;
    int rc;
    bool killed;
  } cases[] = {
      {"a large file replaced", true, false, true, 0, false},
      {"nothing there", false, false, true, 0, false},
      {"a pipe there", false, true, true, 0, false},
      {"no new file", true, false, false, ENOENT, false},
      {"killed before the freeing", true, false, true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk(dir_, 16 << 20);
    const fs::path here = disk.mounted() ? dir_ / "small" : dir_;
    if (c.old_file) write_all("OLD.QRY", big);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo("OLD.QRY", 0600), 0);
    }
    if (c.new_file) write_all("NEW.RPT", "THE REPORT\r\n");
    if (c.killed) {
      const pid_t child = ::fork();
      if (child == 0) {
        const int rc = platform::rename_releasing("NEW.RPT", "OLD.QRY");
        ::kill(::getpid(), SIGKILL);
        ::_exit(rc);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status));
    } else {
      EXPECT_EQ(platform::rename_releasing("NEW.RPT", "OLD.QRY"), c.rc);
      platform::wait_for_released_files();
    }
    EXPECT_EQ(read_all("OLD.QRY"), c.new_file ? "THE REPORT\r\n" : big);
    EXPECT_FALSE(fs::exists("NEW.RPT"));
    EXPECT_EQ(held_without_a_name(here), std::vector<std::string>{});
    if (disk.mounted()) {
      EXPECT_EQ(used_bytes(here), named_bytes(here));
    }
    fs::remove("OLD.QRY");
  }
}

// Runs one after another, each replacing the last one's report (which goes to the disk as it
// grows, while the command still runs): once the run's files are freed, the process holds nothing
// of the listings and reports gone, and the disk holds only the files in place.
TEST_F(Run, ARunFreesItsListingAndTheReportItReplaced) {
  std::string listing;
  for (int i = 0; i < 40000; ++i) listing += pad("FILE" + std::to_string(i) + ".DAT", 18) + "        1,234  1-01-93\r\n";
  ASSERT_GT(listing.size(), size_t(platform::kHeldSize));
  write_all(dir_ / "listing.txt", listing);
  SmallDisk disk(dir_, 64 << 20);
  const fs::path here = disk.mounted() ? dir_ / "small" : dir_;
  query("MONTHLY", "", {"cat '" + (dir_ / "listing.txt").string() + "'; sleep 0.2", "", "", ""});
  // The report of that listing, built from the file as it stands.
  set_text(OUTPUT_FILE, "MONTHLY.QRY");
  LINES_PER_PAGE = 59;
  write_all("MONTHLY.QRY", listing);
  {
    Headless h;
    O_SETUPFIL();
  }
  const std::string whole = read_all("MONTHLY.QRY");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Headless h;
    h.press(Key::Enter);
    RUNQRY();
    EXPECT_FALSE(h.ran_out());
    EXPECT_GT(fs::file_size("MONTHLY.QRY"), listing.size());
    EXPECT_TRUE(read_all("MONTHLY.QRY") == whole) << "the whole report";
    platform::wait_for_released_files();
    EXPECT_EQ(held_without_a_name(here), std::vector<std::string>{});
    if (disk.mounted()) {
      EXPECT_EQ(used_bytes(here), named_bytes(here));
    }
    for (const auto& e : fs::directory_iterator(here))
      EXPECT_FALSE(e.path().extension() == ".LST" || e.path().extension() == ".RPT") << e.path();
  }
}

// ---------------------------------------------------------------- F_RENAME_TMP

TEST_F(Run, TheReportIsCopiedOverTheOutputFileAndTheWorkFileErased) {
  const struct {
    const char* query;
    const char* file;
  } cases[] = {{"MONTHLY", "MONTHLY.QRY"}, {"USERDIRECTORY", "USERDIRE.QRY"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    query(c.query, "", {"", "", "", ""});
    write_all(c.file, "RAW LISTING\r\n");
    write_all("TEMP.FIL", "THE REPORT\r\n");
    Headless h;
    const platform::Grid before = Screen::get().grid();
    REQUEST_CODE = 4;
    F_RENAME_TMP();
    EXPECT_FALSE(h.ran_out());
    EXPECT_EQ(read_all(c.file), "THE REPORT\r\n");
    EXPECT_FALSE(fs::exists("TEMP.FIL"));
    EXPECT_EQ(REQUEST_CODE, 4);
    EXPECT_TRUE(Screen::get().grid() == before);
  }
}

TEST_F(Run, WithoutAWorkFileTheOutputFileStaysAsItWas) {
  write_all("MONTHLY.QRY", "RAW LISTING\r\n");
  Headless h;
  F_RENAME_TMP();
  EXPECT_FALSE(h.ran_out());  // no stop box: there was no report to keep
  EXPECT_EQ(read_all("MONTHLY.QRY"), "RAW LISTING\r\n");
  EXPECT_FALSE(fs::exists("TEMP.FIL"));
}

// The move over the output file fails: the report stays in TEMP.FIL and the stop box says so.
// (The output name is a directory that holds a file.)
TEST_F(Run, AFailedCopyKeepsTheReportInTheWorkFile) {
  for (Key answer : {Key::Enter, Key::Esc}) {
    SCOPED_TRACE(answer == Key::Enter ? "Enter" : "Esc");
    fs::remove_all("MONTHLY.QRY");
    fs::create_directories("MONTHLY.QRY/TEMP.FIL");
    write_all("TEMP.FIL", "THE REPORT\r\n");
    Headless h;
    h.then([] {
      // The plain blue screen stands behind the box: its frame drawn blue on blue.
      EXPECT_EQ(Screen::get().grid().at(1, 1).ch, 0xda);
      EXPECT_EQ(attr_at(1, 1), attr(1, 1));
      EXPECT_EQ(attr_at(2, 2), attr(1, 1));
      EXPECT_EQ(testing_support::stop_message(),
                "Cannot Move TEMP.FIL to MONTHLY.QRY - Error: ACCESS DENIED; the report is kept in TEMP.FIL");
    });
    h.press(answer);
    F_RENAME_TMP();
    EXPECT_FALSE(h.ran_out());
    EXPECT_EQ(read_all("TEMP.FIL"), "THE REPORT\r\n");
    EXPECT_TRUE(fs::is_directory("MONTHLY.QRY"));
    EXPECT_EQ(Screen::get().quitting(), answer == Key::Esc);
  }
}

}  // namespace
