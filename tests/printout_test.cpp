// What the printer prints is the report: real reports at several page lengths, holding
// accented letters and frame characters, printed with NPRINT on a private CUPS scheduler,
// on a page printer (PDF) and a text printer. Every sheet is one page of the report, and
// the printed text is the report's text in UTF-8. With TALVEN_ALL_PAGE_LENGTHS=1 every
// page length from 1 to 99 is printed too (about a minute; not in the default run).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/command.hpp"
#include "platform/cp437.hpp"
#include "report/report_builder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::read_all;

namespace {

// Standard output of a shell command line.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Text of a page with the layout's spacing left out: each line trimmed and its runs of blanks
// made one, empty lines dropped, lines ending in "\n".
std::string words_of(const std::string& page) {
  std::string out, line;
  auto flush = [&] {
    std::string squeezed;
    for (char c : line) {
      if (c == ' ' && (squeezed.empty() || squeezed.back() == ' ')) continue;
      squeezed += c;
    }
    while (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
    if (!squeezed.empty()) out += squeezed + "\n";
    line.clear();
  };
  for (char c : page) {
    if (c == '\n') flush();
    else if (c != '\r') line += c;
  }
  flush();
  return out;
}

// The pages of a text cut at form feeds, pages without any text left out.
std::vector<std::string> pages_of(const std::string& text) {
  std::vector<std::string> pages;
  size_t start = 0;
  for (;;) {
    const size_t ff = text.find('\f', start);
    std::string page = words_of(text.substr(start, ff == std::string::npos ? std::string::npos : ff - start));
    if (!page.empty()) pages.push_back(page);
    if (ff == std::string::npos) return pages;
    start = ff + 1;
  }
}

// The report in UTF-8 as it should print: line ends and form feeds kept as they are.
std::string printed_form(const std::string& report) {
  std::string out;
  for (char c : report) {
    if (c == '\n' || c == '\f') out += c;
    else if (c != '\r') out += platform::cp437_to_utf8(std::string(1, c));
  }
  return out;
}

// NDIR-like listing lines holding code page 437 letters and frame characters; every fifth
// is over 2000000 bytes, so the section of unusual occurrences has lines too.
std::string listing(int lines, bool with_unusual) {
  std::string s;
  for (int i = 1; i <= lines; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "CAF\x82%04d", i);  // CAFé0001
    const bool big = with_unusual && i % 5 == 0;
    s += std::string(name) + (big ? ".B\x81R     12,345,678  1-01-93 \xda\xc4\xbf"  // .BüR ┌─┐
                                  : ".DAT          1,234  1-01-93 \xb3\xdb\xb3");    // │█│
    s += "\r\n";
  }
  return s;
}

class Printout : public testing_support::TempDirTest {
 protected:
  Printout() : TempDirTest("talven-printout-") {}
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    work_in();
    platform::set_tools_dir(std::string(TALVEN_BUILD_DIR) + "/tools");
  }

  // Builds the report of query `name` at `lines_per_page` with the real report builder.
  std::string build(const std::string& name, int lines_per_page, int listing_lines, bool with_unusual) {
    report::ReportInput in;
    in.query_name = name;
    in.description = "Caf\x82 und B\x81ro";
    in.query_lines = {"NDIR SYS:*.* /SIZE GR 0", "", "", ""};
    in.output_file = name + ".QRY";
    in.lines_per_page = lines_per_page;
    std::ofstream(in.output_file, std::ios::binary) << listing(listing_lines, with_unusual);
    report::ReportCallbacks cb;
    cb.today = [] { return report::RunDate{1993, 3, 7}; };
    cb.run_command = [](const std::vector<std::string>& words) {
      std::string message;
      platform::run_program(words, &message);
      return message;
    };
    cb.rename_tmp = [&] {
      platform::run_command("COPY TEMP.FIL " + in.output_file);
      platform::run_command("ERASE TEMP.FIL");
    };
    report::build_report(in, cb);
    return in.output_file;
  }

  // The printouts of file on both printers (left by print_jobs.sh): NPRINT said "Queued",
  // the page printer printed one sheet per expected page holding that page's text, and the
  // text printer printed each page followed by a form feed.
  void expect_printed(const std::string& file, const std::vector<std::string>& expected) {
    for (const std::string ext : {"pdf", "prn"}) {
      SCOPED_TRACE(ext);
      const std::string said = read_all(file + "." + ext + ".said");
      EXPECT_EQ(said.rfind("Queued " + file + " on ", 0), 0u) << said;
      // Printed within NPRINT's wait, or (a machine very busy) still under way when it ended.
      const bool printed = said.substr(said.size() - 2) == "0\n";
      const bool under_way = said.substr(said.size() - 2) == "3\n" &&
                             (said.find("\nThe job is still printing") != std::string::npos ||
                              said.find("\nThe job waits for its printer") != std::string::npos);
      EXPECT_TRUE(printed || under_way) << said;
      ASSERT_TRUE(fs::exists(file + "." + ext)) << "nothing reached the printer";
    }
    // The page printer: one sheet per page, and the sheets' text is the pages' text.
    const std::string info = output_of("pdfinfo '" + file + ".pdf'");
    const size_t at = info.find("Pages:");
    ASSERT_NE(at, std::string::npos) << info;
    EXPECT_EQ(std::stol(info.substr(at + 6)), long(expected.size()));
    const std::vector<std::string> on_sheets = pages_of(output_of("pdftotext -layout -enc UTF-8 '" + file + ".pdf' -"));
    ASSERT_EQ(on_sheets.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      if (on_sheets[i] == expected[i]) continue;
      ADD_FAILURE() << "sheet " << i + 1 << " holds\n" << on_sheets[i] << "instead of\n" << expected[i];
      break;
    }
    // The text printer: one form feed per page, and the text in UTF-8.
    const std::string printed = read_all(file + ".prn");
    long printed_feeds = 0;
    for (char ch : printed) printed_feeds += ch == '\f';
    EXPECT_EQ(printed_feeds, long(expected.size()));
    EXPECT_EQ(pages_of(printed), expected);
  }
};

TEST_F(Printout, EverySheetIsOnePageOfTheReportWithItsCharacters) {
  struct Case {
    std::string name;
    int lines_per_page;
    int listing_lines;
    bool with_unusual;
    int empty_pages;  // form-feed pages that hold nothing and print no sheet
  };
  std::vector<Case> cases = {
      {"P5", 5, 12, true, 0},   {"P59", 59, 130, true, 0}, {"P66", 66, 130, true, 0},
      {"P99", 99, 200, true, 0}, {"P1", 1, 5, true, 0},
      // no unusual line: the section is a lone form-feed line, which is no page
      {"NONE", 66, 70, false, 1},
  };
  // TALVEN_ALL_PAGE_LENGTHS=1: every page length from 1 to 99 (a minute or so).
  if (const char* all = std::getenv("TALVEN_ALL_PAGE_LENGTHS"); all && std::string(all) == "1")
    for (int n = 1; n <= 99; ++n) cases.push_back({"L" + std::to_string(n), n, 2 * n + 7, true, 0});
  std::string files;
  for (const auto& c : cases) files += " " + build(c.name, c.lines_per_page, c.listing_lines, c.with_unusual);
  // Control bytes print as their glyphs, a tab as blanks; a form feed inside a line ends the
  // page there; the empty pages at the end and the closing ^Z print nothing.
  std::ofstream("ODD.QRY", std::ios::binary) << "\x1b]2;T\x07 one\tX\r\nlone\rCR\r\ntail\fnext page\r\n\f\r\n\f\r\n\x1a";
  files += " ODD.QRY";
  const int rc = std::system(("bash '" TALVEN_SOURCE_DIR "/tests/support/print_jobs.sh' '" TALVEN_BUILD_DIR
                              "/tools/NPRINT' '" + dir_.string() + "'" + files + " > jobs.txt 2>&1").c_str());
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) GTEST_SKIP() << read_all("jobs.txt");
  ASSERT_EQ(rc, 0) << read_all("jobs.txt");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = c.name + ".QRY";
    const std::string report = read_all(file);
    long form_feeds = 0;
    for (char ch : report) form_feeds += ch == '\f';
    const std::vector<std::string> expected = pages_of(printed_form(report));
    ASSERT_EQ(long(expected.size()), form_feeds - c.empty_pages);
    ASSERT_NE(expected.front().find("Caf\u00e9 und B\u00fcro"), std::string::npos);

    expect_printed(file, expected);
  }
  SCOPED_TRACE("ODD.QRY");
  expect_printed("ODD.QRY", {"\u2190]2;T\u2022 one X\nlone\u266aCR\ntail\n", "next page\n"});
}

}  // namespace
