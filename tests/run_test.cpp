// Running a query end to end on the headless screen: the "Running:" screen and the command run,
// the lines-per-page prompt and how it is left, the report built from the listing with its
// progress window, and moving the finished report over the output file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/files.hpp"
#include "platform/command.hpp"
#include "platform/headless.hpp"
#include "report/report.hpp"
#include "report/report_builder.hpp"
#include "run/run.hpp"
#include "shell/globals.hpp"
#include "support/screen_support.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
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

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    dir_ = testing_support::make_temp_dir("talven-run.");
    ASSERT_FALSE(dir_.empty());
    fs::current_path(dir_);
    platform::set_tools_dir(std::string(TALVEN_BUILD_DIR) + "/tools-test");
    ASSERT_TRUE(fs::exists(platform::tools_dir() + "/RECORD")) << "build the target talven_testrec";
    setenv("RECORD_FILE", (dir_ / "record.txt").c_str(), 1);
    reset_globals();
    query("MONTHLY", "Monthly audit", {"", "", "", ""});
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    unsetenv("RECORD_FILE");
    Screen::get().reset();
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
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

  fs::path dir_, old_cwd_;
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

// TEMP.FIL cannot be created (a directory stands under its name): the stop box comes up over
// the progress window, and again for every listing line that cannot be written; the window
// shows the count of the line at hand, with thousands separators once it passes 999.
TEST_F(Run, TheProgressWindowShowsTheRowBeingProcessed) {
  fs::create_directory("TEMP.FIL");
  set_text(OUTPUT_FILE, "MONTHLY.QRY");
  LINES_PER_PAGE = 99;
  std::string listing;
  for (int i = 1; i <= 1001; ++i) listing += "LINE " + std::to_string(i) + "\r\n";
  write_all("MONTHLY.QRY", listing);
  Screen::get().reset();
  Headless h;
  Screen::get().set_last_area(15, 5, 10);
  std::vector<std::string> counts;
  bool layout_checked = false;
  for (int i = 0; i < 1100; ++i) {
    h.then([&] {
      // The progress window opens below and to the right of the area used last; the stop box
      // stands above it.
      if (!layout_checked) {
        layout_checked = true;
        EXPECT_EQ(Screen::get().grid().at(16, 15).ch, 0xc9) << dump();
        EXPECT_EQ(attr_at(16, 15), attr(15, 1));
        EXPECT_EQ(text_at(16, 15, 33), "╔" + repeat("═", 31) + "╗");
        EXPECT_EQ(text_at(19, 15, 33), "║" + std::string(31, ' ') + "║");
        EXPECT_EQ(text_at(25, 15, 33), "╚" + repeat("═", 31) + "╝");
        EXPECT_EQ(text_at(18, 20, 19), "Row Being Processed");
        EXPECT_TRUE(colour_of_span(18, 20, 19, attr(11, 1)));
        EXPECT_NE(dump().find("Press Esc to quit program, Enter to continue"), std::string::npos);
      }
      EXPECT_TRUE(colour_of_span(20, 29, 6, attr(15, 1)));
      counts.push_back(text_at(20, 29, 6));
    });
    h.press(Key::Enter);
  }
  O_SETUPFIL();
  EXPECT_FALSE(h.ran_out());
  EXPECT_EQ(ROW_COUNT, 1001);
  ASSERT_GE(counts.size(), 900u);
  auto seen = [&](const char* shown) { return std::find(counts.begin(), counts.end(), shown) != counts.end(); };
  EXPECT_EQ(counts[0], "     0");  // TEMP.FIL not created: before any line
  EXPECT_EQ(counts[1], "     1");
  EXPECT_TRUE(seen("   999"));
  EXPECT_TRUE(seen(" 1,000"));
  EXPECT_EQ(counts.back(), " 1,001");
  EXPECT_EQ(read_all("MONTHLY.QRY"), listing);  // no report was made: the listing stays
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
    const int fd = ::open("TEMP.LCK", O_RDWR | O_CREAT, 0666);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0) ::_exit(2);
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

// The copy over the output file fails: the report stays in TEMP.FIL and the stop box says so.
// (The output name is a directory, so the copy goes into it, where a directory TEMP.FIL
// stands in its way: a failure for every user.)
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
      EXPECT_NE(dump().find("'Error: report kept in TEMP.FIL, copy to MONTHLY.QRY failed'"),
                std::string::npos)
          << dump();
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
