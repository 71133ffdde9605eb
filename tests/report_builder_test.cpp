// The audit report as written to disk: title page, listing pages and footers, the unusual
// section, the failure cases, and two builds in one directory at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "data/listing.hpp"
#include "platform/command.hpp"
#include "report/report_builder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::read_all;
using report::ReportResult;

namespace {

// ---- expected bytes, written from the report layouts ----

std::string L(const std::string& text) { return text + "\r\n"; }
std::string empties(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\r\n";
  return s;
}
const std::string kStars =
    "********************************************************************************";

// Title page of the query MONTHLY used throughout, run on 7 March 1993.
std::string title_monthly() {
  return L(kStars) + L("") + L(" ZEL - LAN Disk Audit Report - Run:  3/07/93") + L("") +
         L(" Report File Name: MONTHLY.QRY") + L("") + L("") +
         L(" QUERY DESCRIPTION: Files over two million bytes") + L("") +
         L("   Query: NDIR ZEL/SYS:*.* /SIZE GR 0") + L("   Query:     /SORT SIZE") +
         L("   Query:") + L("   Query:") + L("") + L(kStars) + L("\f");
}
std::string footer(const std::string& page) {
  return L("*Query File: MONTHLY.QRY") + L("*Printed:  3/07/93                Page: " + page) + L("\f");
}
std::string heading_monthly() {
  return L(kStars) + L("") + L(" ZEL - LAN Disk Audit Report - Run:  3/07/93") + L("") +
         L(" Report File Name: MONTHLY.QRY") + L("") + L("") +
         L("*********************** Capture of unusual Occurrances ************************") +
         L("") + L("   Currently set to look for files > 2000000") + L("") +
         L("   Note: The criterion of this report is hard coded in the SETUPFIL Program.") + L("") +
         L("") + L(kStars) + L("");
}

// An ordinary listing line i with a small size (never unusual).
std::string item(int i) {
  std::string n = std::to_string(i);
  return "FILE" + std::string(4 - std::min<std::size_t>(4, n.size()), '0') + n + ".DAT          1,234  1-01-93";
}
// A listing line with a size over 2000000 in columns 19..31.
std::string big(int i) {
  std::string n = std::to_string(i);
  return "BIG" + std::string(5 - std::min<std::size_t>(5, n.size()), '0') + n + ".DAT     12,345,678  1-01-93";
}

// ---- running a build in a scratch directory ----

void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

struct Built {
  ReportResult result;
  std::string output;   // the query's output file after the build
  std::string unusual;  // the .ERR file after the build
  bool temp_left = true;
  std::vector<long> progress;
  std::vector<std::string> stops;
  std::vector<std::string> commands;
  std::optional<std::string> listing_at_rename;  // the listing just before it was replaced
};

report::ReportInput monthly(int lines_per_page) {
  report::ReportInput in;
  in.query_name = "MONTHLY";
  in.description = "Files over two million bytes";
  in.query_lines = {"NDIR ZEL/SYS:*.* /SIZE GR 0", "    /SORT SIZE", "", ""};
  in.output_file = "MONTHLY.QRY";
  in.lines_per_page = lines_per_page;
  in.server_volume_prefix = "ZEL/SYS";
  return in;
}

// A command's words as one text.
std::string words_text(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// COPY A+B A, as the command interpreter does it: B appended to A.
bool join(const std::string& command) {
  const std::string head = "COPY TEMP.FIL+", tail = " TEMP.FIL";
  if (command.rfind(head, 0) != 0 || command.size() < head.size() + tail.size() ||
      command.compare(command.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  std::string second = command.substr(head.size(), command.size() - head.size() - tail.size());
  if (!fs::is_regular_file("TEMP.FIL") || !fs::is_regular_file(second)) return false;
  std::string b = read_all(second);
  std::ofstream("TEMP.FIL", std::ios::binary | std::ios::app) << b;
  return true;
}

// F_RENAME_TMP: TEMP.FIL copied over the output file, then erased.
void rename_tmp(const std::string& output) {
  if (!fs::is_regular_file("TEMP.FIL")) return;
  fs::copy_file("TEMP.FIL", output, fs::copy_options::overwrite_existing);
  fs::remove("TEMP.FIL");
}

class ReportBuilderTest : public testing_support::TempDirTest {
 protected:
  ReportBuilderTest() : TempDirTest("talven-report-") {}
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    work_in();
  }

  // Builds the report of MONTHLY from listing (none: no listing file) and collects the outcome.
  Built build(const std::optional<std::string>& listing, const report::ReportInput& in, bool go_on = true) {
    if (listing) write_all(in.output_file, *listing);
    Built run;
    report::ReportCallbacks cb;
    cb.today = [] { return report::RunDate{1993, 3, 7}; };
    cb.progress = [&](long n) { run.progress.push_back(n); };
    cb.progress_every = progress_every;
    cb.stop = [&](const std::string& text) {
      run.stops.push_back(text);
      return go_on;
    };
    cb.run_command = [&](const std::vector<std::string>& words) {
      const std::string text = words_text(words);
      run.commands.push_back(text);
      return join(text) ? std::string() : std::string("File not found");
    };
    cb.rename_tmp = [&] {
      run.commands.push_back("F_RENAME_TMP");
      if (fs::exists(in.output_file)) run.listing_at_rename = read_all(in.output_file);
      rename_tmp(in.output_file);
    };
    run.result = report::build_report(in, cb);
    run.output = read_all(in.output_file);
    run.unusual = read_all(in.output_file.substr(0, in.output_file.size() - 4) + ".ERR");
    run.temp_left = fs::exists("TEMP.FIL");
    return run;
  }

  long progress_every = 1;  // for the builds of build()

  static std::string listing_of(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += item(i) + "\r\n";
    return s;
  }
  static std::string report_lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += L(item(i));
    return s;
  }
};

TEST_F(ReportBuilderTest, EmptyAndMissingListingGiveTitlePageAndOneEmptyPage) {
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing listing" : "empty listing");
    fs::remove("MONTHLY.QRY");
    Built run = build(missing ? std::nullopt : std::optional<std::string>(""), monthly(59));
    EXPECT_EQ(run.result.outcome, ReportResult::Outcome::Completed);
    EXPECT_EQ(run.output, title_monthly() + empties(57) + footer("1") + L("\f"));
    EXPECT_EQ(run.unusual, L("\f"));
    EXPECT_EQ(run.listing_at_rename, std::optional<std::string>(""));  // created empty when missing
    EXPECT_TRUE(run.stops.empty());
    EXPECT_TRUE(run.progress.empty());
    EXPECT_FALSE(run.temp_left);
    EXPECT_EQ(run.commands, (std::vector<std::string>{"COPY TEMP.FIL+MONTHLY.ERR TEMP.FIL", "F_RENAME_TMP"}));
  }
}

TEST_F(ReportBuilderTest, FiftyFourLinesFillPageOneAndTheFiftyFifthStartsPageTwo) {
  Built run = build(listing_of(1, 54), monthly(59));
  EXPECT_EQ(run.output, title_monthly() + report_lines(1, 54) + empties(3) + footer("1") + L("\f"));
  EXPECT_EQ(run.result.page_count, 1);

  // Line 55 is a full 80-character line: written whole as the first line of page 2.
  std::string line55 = item(55) + std::string(80 - item(55).size() - 3, '-') + "END";
  ASSERT_EQ(line55.size(), 80u);
  run = build(listing_of(1, 54) + line55 + "\r\n", monthly(59));
  EXPECT_EQ(run.output, title_monthly() + report_lines(1, 54) + empties(2) + footer("1") + L(line55) +
                            empties(56) + footer("2") + L("\f"));
  EXPECT_EQ(run.result.row_count, 55);
  // The line that opened page 2 did not refresh the progress window.
  std::vector<long> shown;
  for (long i = 1; i <= 54; ++i) shown.push_back(i);
  EXPECT_EQ(run.progress, shown);
}

TEST_F(ReportBuilderTest, PageLengthOfFiveOrLessPutsOneLinePerPageAfterAnEmptyPageOne) {
  // N = 0: no empty lines at all. N = 5: a page closed by the next line is filled to 3 lines,
  // counting that line; the last page to 3 lines of its own.
  Built run = build(listing_of(1, 2), monthly(0));
  EXPECT_EQ(run.output, title_monthly() + footer("1") + L(item(1)) + footer("2") + L(item(2)) + footer("3") +
                            L("\f"));
  EXPECT_TRUE(run.progress.empty());

  run = build(listing_of(1, 2), monthly(5));
  EXPECT_EQ(run.output, title_monthly() + empties(2) + footer("1") + L(item(1)) + empties(1) + footer("2") +
                            L(item(2)) + empties(2) + footer("3") + L("\f"));
  EXPECT_EQ(run.result.page_count, 3);
}

TEST_F(ReportBuilderTest, PageNumbersHaveNoLeadingBlanks) {
  // N = 6: one listing line per page, so ten lines give pages 1 to 10.
  Built run = build(listing_of(1, 10), monthly(6));
  std::string want = title_monthly();
  const char* pages[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};
  for (int i = 1; i <= 9; ++i) want += L(item(i)) + empties(2) + footer(pages[i - 1]);
  want += L(item(10)) + empties(3) + footer("10") + L("\f");
  EXPECT_EQ(run.output, want);
  EXPECT_NE(run.output.find("Page: 9\r\n"), std::string::npos);
  EXPECT_NE(run.output.find("Page: 10\r\n"), std::string::npos);
}

TEST(UnusualTest, SizeColumnsAndServerVolumePrefix) {
  // Columns 1..18 are "FILENAME.EXT      ", 19..31 the size field.
  auto line = [](const std::string& first18, const std::string& size13) {
    std::string l = first18 + size13 + "  1-01-93";
    l.resize(80, ' ');
    return l;
  };
  const std::string f = "FILENAME.EXT      ";
  struct Case {
    const char* what;
    std::string line;
    long long value;
    bool unusual;
  } cases[] = {
      {"four blanks and 2,000,001", line(f, "    2,000,001"), 2000001, true},
      {"four blanks and 2,000,000", line(f, "    2,000,000"), 2000000, false},
      {"three blanks and 12,345,678", line(f, "   12,345,678"), 12345678, true},
      {"2000001 from column 19 read by position", line(f, "2000001      "), 2000100000, true},
      {"non-digits count 0", line(f, "x,xxx,xx9,999"), 9999, false},
      {"separator columns skipped whatever they hold", line(f, "    29999x999"), 2999999, true},
      {"largest value", line(f, "9,999,999,999"), 9999999999LL, true},
      {"largest value after the server prefix", line("ZEL/SYS:BIG.DAT   ", "9,999,999,999"), 9999999999LL,
       false},
      {"prefix in lower case is another text", line("zel/sys:BIG.DAT   ", "9,999,999,999"), 9999999999LL,
       true},
      {"nothing outside columns 19..31", line("99999999999999999 ", "            0") + "", 0, false},
      {"blank line", std::string(80, ' '), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(listing::size_value(c.line), c.value);
    EXPECT_EQ(listing::is_unusual(c.line, "ZEL/SYS"), c.unusual);
  }
  // Prefixes of other lengths compare that many characters; an empty one excludes nothing.
  const std::string l = line("ZEL/SYS:BIG.DAT   ", "9,999,999,999");
  EXPECT_FALSE(listing::is_unusual(l, "ZEL/SYS:"));
  EXPECT_FALSE(listing::is_unusual(l, "ZEL"));
  EXPECT_TRUE(listing::is_unusual(l, "ZEL/SYS:X"));
  EXPECT_TRUE(listing::is_unusual(l, ""));
}

TEST_F(ReportBuilderTest, LinesAsReadGoToBothFiles) {
  // The listing holds: a CR-overwritten line whose final form is unusual, a tab-aligned size
  // that is unusual only once tabs are expanded (the same text without the tab is not), a line
  // over 80 characters, a server line, and after Ctrl+Z a line that must never be read.
  const std::string over80 = "LONG.DAT              2,500,000  1-01-93 " + std::string(50, 'L');
  const std::string listing =
      "SMALL.DAT                   100  1-01-93\rCR.DAT               30,000,000\r\n"
      "TABS.DAT\t      2,000,001\r\n"
      "TABS.DAT       2,000,001\r\n" +
      over80 + "\r\n" +
      "ZEL/SYS:SERVER        9,999,999,999\r\n"
      "\x1a" "AFTER.DAT          99,999,999\r\n";
  Built run = build(listing, monthly(59));
  const std::string cr = "CR.DAT               30,000,000  1-01-93";
  const std::string tab = "TABS.DAT              2,000,001";
  const std::string cut = over80.substr(0, 80);
  const std::string section = heading_monthly() + L(cr) + L(tab) + L(cut) + L("\f");
  EXPECT_EQ(run.output, title_monthly() + L(cr) + L(tab) + L("TABS.DAT       2,000,001") + L(cut) +
                            L("ZEL/SYS:SERVER        9,999,999,999") + empties(52) + footer("1") + section);
  EXPECT_EQ(run.unusual, section);
  EXPECT_EQ(run.result.row_count, 5);
  EXPECT_EQ(run.result.unusual_count, 3);
}

TEST_F(ReportBuilderTest, AnEmptyPrefixExcludesNoLineFromTheSection) {
  report::ReportInput in = monthly(59);
  in.server_volume_prefix = "";
  const std::string server = "ZEL/SYS:SERVER        9,999,999,999";
  Built run = build(server + "\r\n", in);
  EXPECT_EQ(run.result.unusual_count, 1);
  EXPECT_EQ(run.unusual, heading_monthly() + L(server) + L("\f"));
}

TEST_F(ReportBuilderTest, UnusualSectionPagesHoldFortyLinesUnderTheHeading) {
  struct Case {
    int count;
    std::vector<int> pages;  // unusual lines per section page
  } cases[] = {{40, {40}}, {41, {40, 1}}, {85, {40, 40, 5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::string listing;
    for (int i = 1; i <= c.count; ++i) listing += big(i) + "\r\n" + item(i) + "\r\n";
    Built run = build(listing, monthly(99));
    std::string want;
    int n = 0;
    for (std::size_t p = 0; p < c.pages.size(); ++p) {
      if (p > 0) want += L("\f");
      want += heading_monthly();
      for (int k = 0; k < c.pages[p]; ++k) want += L(big(++n));
    }
    want += L("\f");
    EXPECT_EQ(run.unusual, want);
    EXPECT_EQ(run.result.unusual_count, c.count);
  }
}

TEST_F(ReportBuilderTest, RowCountGoesOnPastNineHundredNinetyNine) {
  Built run = build(listing_of(1, 1200), monthly(59));
  EXPECT_EQ(run.result.row_count, 1200);
  std::vector<long> want;
  for (long i = 1; i <= 1200; ++i)
    if (i == 1 || (i - 1) % 54 != 0) want.push_back(i);  // lines 55, 109, ... open a page
  EXPECT_EQ(run.progress, want);
  EXPECT_EQ(run.result.page_count, 23);  // 22 full pages of 54, then 12 lines
  EXPECT_NE(run.output.find(L(item(1200)) + empties(45) + footer("23") + L("\f")), std::string::npos);
}

// Progress now and then: the counts below 256 and the multiples of 256 (of lines that do not
// open a page), then the whole count once the listing is read, before the join; the report is
// the same.
TEST_F(ReportBuilderTest, ProgressNowAndThenEndsWithTheWholeCount) {
  const Built every_line = build(listing_of(1, 1200), monthly(59));
  progress_every = 256;
  Built run = build(listing_of(1, 1200), monthly(59));
  std::vector<long> want;
  for (long i = 1; i <= 1200; ++i)
    if ((i == 1 || (i - 1) % 54 != 0) && (i < 256 || i % 256 == 0)) want.push_back(i);
  want.push_back(1200);
  EXPECT_EQ(run.progress, want);
  EXPECT_EQ(run.output, every_line.output);

  // A stop box is told the count so far: the listing cannot be read on after line 300.
  struct Failing : report::ByteSource {
    std::string bytes = listing_of(1, 300);
    std::size_t at = 0;
    long read(char* buf, std::size_t n) override {
      if (at == bytes.size()) {
        errno = EIO;
        return -1;
      }
      n = std::min(n, bytes.size() - at);
      std::memcpy(buf, bytes.data() + at, n);
      at += n;
      return long(n);
    }
  } failing;
  report::ReportInput in = monthly(59);
  in.listing_source = &failing;
  run = build(std::nullopt, in);
  ASSERT_EQ(run.stops.size(), 1u);
  EXPECT_TRUE(run.stops[0].starts_with("Cannot Read MONTHLY.QRY - Error: DISK ERROR")) << run.stops[0];
  ASSERT_FALSE(run.progress.empty());
  EXPECT_EQ(run.progress.back(), 300);
}

// A file of the build that cannot be created or read stops the build at once, with one stop
// box that names the file and the cause: nothing is joined or moved, the listing stays as the
// command wrote it, and no TEMP.FIL of the build is left.
TEST_F(ReportBuilderTest, AFileThatCannotBeMadeOrReadStopsTheBuildOnce) {
  const std::string tail = "; report not built, MONTHLY.QRY left as it was";
  const struct {
    const char* name;
    const char* blocked;  // a directory under this name
    std::string stop;
  } cases[] = {
      {"TEMP.FIL", "TEMP.FIL", "Cannot Create TEMP.FIL - Error: ACCESS DENIED" + tail},
      {".ERR file", "MONTHLY.ERR", "Cannot Create MONTHLY.ERR - Error: ACCESS DENIED" + tail},
      {"listing", "MONTHLY.QRY", "Cannot Read MONTHLY.QRY - Error: ACCESS DENIED" + tail},
  };
  for (const auto& c : cases) {
    for (bool go_on : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (go_on ? " Enter" : " Esc"));
      for (const char* f : {"TEMP.FIL", "MONTHLY.ERR", "MONTHLY.QRY"}) fs::remove_all(f);
      fs::create_directory(c.blocked);
      const bool listing_blocked = std::string(c.blocked) == "MONTHLY.QRY";
      Built run = build(listing_blocked ? std::nullopt : std::optional(listing_of(1, 56)), monthly(59), go_on);
      EXPECT_EQ(run.stops, std::vector<std::string>{c.stop});
      EXPECT_EQ(run.result.outcome, go_on ? ReportResult::Outcome::Stopped : ReportResult::Outcome::ProgramEnded);
      EXPECT_TRUE(run.commands.empty());
      if (!listing_blocked) {
        EXPECT_EQ(run.output, listing_of(1, 56));
      }
      EXPECT_TRUE(fs::is_directory(c.blocked));  // not ours: left alone
      for (const char* made : {"TEMP.FIL", "MONTHLY.ERR"})
        if (std::string(c.blocked) != made) {
          EXPECT_FALSE(fs::exists(made)) << made;
        }
    }
  }
}

// The join fails: TEMP.FIL (which would lack its section) is removed, the listing stays.
TEST_F(ReportBuilderTest, AFailedJoinLeavesTheListing) {
  report::ReportInput in = monthly(59);
  write_all(in.output_file, listing_of(1, 2));
  std::vector<std::string> stops;
  bool renamed = false;
  report::ReportCallbacks cb;
  cb.stop = [&](const std::string& t) {
    stops.push_back(t);
    return true;
  };
  cb.run_command = [](const std::vector<std::string>&) { return std::string("Insufficient disk space"); };
  cb.rename_tmp = [&] { renamed = true; };
  ReportResult r = report::build_report(in, cb);
  EXPECT_EQ(r.outcome, ReportResult::Outcome::Stopped);
  EXPECT_EQ(stops, std::vector<std::string>{"Cannot Join MONTHLY.ERR to TEMP.FIL - Insufficient disk space; "
                                            "report not built, MONTHLY.QRY left as it was"});
  EXPECT_FALSE(renamed);
  EXPECT_FALSE(fs::exists("TEMP.FIL"));
  EXPECT_FALSE(fs::exists("MONTHLY.ERR"));
  EXPECT_EQ(read_all("MONTHLY.QRY"), listing_of(1, 2));
}

TEST(RunDate, MonthWithBlankDayAndYearWithZeros) {
  struct Case {
    report::RunDate d;
    const char* text;
  } cases[] = {{{1993, 3, 7}, " 3/07/93"}, {{1992, 12, 25}, "12/25/92"}, {{2000, 1, 1}, " 1/01/00"},
               {{2024, 10, 5}, "10/05/24"}};
  for (const Case& c : cases) EXPECT_EQ(report::format_run_date(c.d), c.text);
  EXPECT_EQ(report::format_run_date(report::local_today()).size(), 8u);
}

// ---- two builds in one directory ----

// The listing and the expected report of a second query, OTHER, with a fixed layout.
report::ReportInput other_input() {
  report::ReportInput in = monthly(59);
  in.query_name = "OTHER";
  in.output_file = "OTHER.QRY";
  return in;
}

// Waits until fd is readable (or 20 s pass); true when a byte was read.
bool wait_byte(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return poll(&p, 1, 20000) == 1 && read(fd, &c, 1) == 1;
}

report::ReportCallbacks plain_callbacks(const std::string& output) {
  report::ReportCallbacks cb;
  cb.today = [] { return report::RunDate{1993, 3, 7}; };
  cb.run_command = [](const std::vector<std::string>& w) {
    return join(words_text(w)) ? std::string() : std::string("File not found");
  };
  cb.rename_tmp = [output] { rename_tmp(output); };
  return cb;
}

// What both builds must leave: each output whole, with its own name in its footers.
void expect_whole(const std::string& output, const std::string& listing_lines, int n) {
  std::string got = read_all(output);
  std::string name = output.substr(0, output.size() - 4);
  std::string want = title_monthly() + listing_lines + empties(57 - n) + footer("1") + L("\f");
  // The second query's report carries its own name.
  for (std::size_t at = 0; (at = want.find("MONTHLY", at)) != std::string::npos; at += name.size())
    want.replace(at, 7, name);
  EXPECT_EQ(got, want) << output;
}

TEST_F(ReportBuilderTest, TwoProcessesBuildOneAfterTheOther) {
  write_all("MONTHLY.QRY", listing_of(1, 30));
  write_all("OTHER.QRY", listing_of(101, 130));
  int go[2], waiting[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(waiting), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The second station: starts when the first holds the lock, says when it waits.
    if (!wait_byte(go[0])) _exit(3);
    report::ReportCallbacks cb = plain_callbacks("OTHER.QRY");
    std::vector<bool> states;
    cb.waiting = [&](bool on) {
      states.push_back(on);
      if (on) (void)!write(waiting[1], "w", 1);
    };
    report::build_report(other_input(), cb);
    _exit(states == std::vector<bool>{true, false} ? 0 : 4);
  }
  report::ReportCallbacks cb = plain_callbacks("MONTHLY.QRY");
  bool other_waited = false;
  cb.progress = [&](long n) {
    if (n != 1) return;
    (void)!write(go[1], "g", 1);
    other_waited = wait_byte(waiting[0]);  // the other build is now blocked on the lock
  };
  report::build_report(monthly(59), cb);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(other_waited);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  expect_whole("MONTHLY.QRY", report_lines(1, 30), 30);
  expect_whole("OTHER.QRY", report_lines(101, 130), 30);
  EXPECT_FALSE(fs::exists("TEMP.FIL"));
  EXPECT_TRUE(fs::exists("TEMP.LCK"));
  for (int fd : {go[0], go[1], waiting[0], waiting[1]}) close(fd);
}

TEST_F(ReportBuilderTest, TwoThreadsBuildOneAfterTheOther) {
  write_all("MONTHLY.QRY", listing_of(1, 30));
  write_all("OTHER.QRY", listing_of(101, 130));
  std::promise<void> started, blocked;
  std::thread second([&] {
    started.get_future().wait();
    report::ReportCallbacks cb = plain_callbacks("OTHER.QRY");
    cb.waiting = [&](bool on) {
      if (on) blocked.set_value();
    };
    report::build_report(other_input(), cb);
  });
  report::ReportCallbacks cb = plain_callbacks("MONTHLY.QRY");
  std::future<void> other_blocked = blocked.get_future();
  bool waited = false;
  cb.progress = [&](long n) {
    if (n != 1) return;
    started.set_value();
    waited = other_blocked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };
  report::build_report(monthly(59), cb);
  second.join();
  EXPECT_TRUE(waited);
  expect_whole("MONTHLY.QRY", report_lines(1, 30), 30);
  expect_whole("OTHER.QRY", report_lines(101, 130), 30);
}

// A station whose build stopped at a failure shows its stop box without the lock: a second
// station in the same process builds meanwhile without waiting; one that waits can give up.
TEST_F(ReportBuilderTest, ABuildAtItsStopBoxLetsTheOtherStationBuild) {
  write_all("MONTHLY.QRY", listing_of(1, 30));
  write_all("OTHER.QRY", listing_of(101, 130));
  fs::create_directory("MONTHLY.ERR");  // the first build stops
  std::promise<void> at_box, other_done;
  std::thread second([&] {
    at_box.get_future().wait();
    report::ReportCallbacks cb = plain_callbacks("OTHER.QRY");
    bool waited = false;
    cb.waiting = [&](bool on) { waited = waited || on; };
    const ReportResult r = report::build_report(other_input(), cb);
    EXPECT_FALSE(waited);
    EXPECT_EQ(r.outcome, ReportResult::Outcome::Completed);
    other_done.set_value();
  });
  report::ReportCallbacks cb = plain_callbacks("MONTHLY.QRY");
  std::future<void> done = other_done.get_future();
  bool other_built = false;
  cb.stop = [&](const std::string&) {
    at_box.set_value();
    other_built = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    return true;
  };
  EXPECT_EQ(report::build_report(monthly(59), cb).outcome, ReportResult::Outcome::Stopped);
  second.join();
  EXPECT_TRUE(other_built);
  expect_whole("OTHER.QRY", report_lines(101, 130), 30);
  EXPECT_EQ(read_all("MONTHLY.QRY"), listing_of(1, 30));

  // The first station holds the lock (at its progress); the second gives up its wait.
  fs::remove("MONTHLY.ERR");
  std::promise<void> holding, gave_up;
  std::thread third([&] {
    holding.get_future().wait();
    report::ReportCallbacks other = plain_callbacks("OTHER.QRY");
    int asked = 0;
    other.give_up = [&] { return ++asked == 3; };
    EXPECT_EQ(report::build_report(other_input(), other).outcome, ReportResult::Outcome::GaveUp);
    EXPECT_EQ(asked, 3);
    gave_up.set_value();
  });
  report::ReportCallbacks first = plain_callbacks("MONTHLY.QRY");
  std::future<void> given_up = gave_up.get_future();
  bool third_gave_up = false;
  first.progress = [&](long n) {
    if (n != 1) return;
    holding.set_value();
    third_gave_up = given_up.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };
  EXPECT_EQ(report::build_report(monthly(59), first).outcome, ReportResult::Outcome::Completed);
  third.join();
  EXPECT_TRUE(third_gave_up);
  expect_whole("OTHER.QRY", report_lines(101, 130), 30);  // the first build's, untouched
}

TEST_F(ReportBuilderTest, EndToEndWithTheCommandInterpreter) {
  // The join and the move into place done by the interpreter's COPY and ERASE.
  write_all("MONTHLY.QRY", item(1) + "\r\n" + big(1) + "\r\n");
  report::ReportCallbacks cb;
  cb.today = [] { return report::RunDate{1993, 3, 7}; };
  cb.run_command = [](const std::vector<std::string>& w) {
    EXPECT_EQ(platform::run_program(w), 0) << words_text(w);
    return std::string();
  };
  cb.rename_tmp = [] {
    EXPECT_EQ(platform::run_command("COPY TEMP.FIL MONTHLY.QRY"), 0);
    EXPECT_EQ(platform::run_command("ERASE TEMP.FIL"), 0);
  };
  ReportResult r = report::build_report(monthly(59), cb);
  EXPECT_EQ(r.outcome, ReportResult::Outcome::Completed);
  const std::string section = heading_monthly() + L(big(1)) + L("\f");
  EXPECT_EQ(read_all("MONTHLY.QRY"),
            title_monthly() + L(item(1)) + L(big(1)) + empties(55) + footer("1") + section);
  EXPECT_EQ(read_all("MONTHLY.ERR"), section);
  EXPECT_FALSE(fs::exists("TEMP.FIL"));
}

}  // namespace
