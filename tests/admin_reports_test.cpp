// The run history where admins look: "talven html" (one page per query), "--csv" of history,
// changes and owners, and "talven metrics" for the monitoring, run as the real program on
// runs built from listings in NDIR's layout that hold hostile names: markup, quotes, "&",
// commas and control bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app/html_report.hpp"
#include "data/files.hpp"
#include "platform/cp437.hpp"
#include "store/keyed_file.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::read_all;

namespace {

using testing_support::Ran;

// One file line of NDIR's layout: name in 1-17 (a longer one shortened, its full name from
// column 64), size right-aligned in 19-31, date in 34-49, owner from 51.
std::string file_line(const std::string& name, long long size, const std::string& owner) {
  std::string digits = std::to_string(size), sized;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) sized += ',';
    sized += digits[i];
  }
  std::string line = name.size() > 17 ? name.substr(0, 14) + "..." : name;
  line.resize(18, ' ');
  line += std::string(13 - sized.size(), ' ') + sized + "  2026-12-01 10:00 " + owner;
  if (name.size() > 17) {
    line.resize(std::max<size_t>(line.size() + 1, 63), ' ');
    line += name;
  }
  return line + "\n";
}

// Hostile file names: markup, quotes and "&" over 17 columns; control bytes (SOH, BEL, ESC).
const std::string kHostileName = "<script>alert(\"x\")</script>&'.iso";
const std::string kControlName = "\x01\x07\x1b[31mx.iso";
const std::string kHostileOwner = "<b>\"o'&\\</b>";  // 12 columns
const std::string kHostileDir = "/srv/R&D <i>\"dept\"</i>";

class AdminReports : public testing_support::TempDirTest {
 protected:
  AdminReports() : TempDirTest("talven-admin-reports-") {}
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    dir_ = fs::canonical(dir_);
    data_ = dir_ / "data";
    fs::create_directories(data_);
    work_in(data_);
    platform::KeyedFile q(data::query_layout(), "setup");
    ASSERT_TRUE(q.create()) << q.errtext();
    ASSERT_TRUE(q.share()) << q.errtext();
    struct Query {
      const char* name;
      const char* description;
      const char* command;
    };
    for (const Query& query : {Query{"MONTHLY", "Big files </title><script>alert(1)</script> & co", "cat listing.txt"},
                               Query{"WEEKLY", "Weekly", "cat weekly.txt"}, Query{"EMPTY", "Never run", "true"}}) {
      auto* rec = reinterpret_cast<data::QueRecord*>(q.buffer());
      q.clear();
      data::assign(rec->QUERYFIL, 15, query.name);
      data::assign(rec->QUERYDES, 50, query.description);
      data::assign(rec->QUERYLIN1, 60, query.command);
      ASSERT_TRUE(q.add()) << q.errtext();
    }
    q.close();
    platform::KeyedFile p(data::printers_layout(), "setup");
    ASSERT_TRUE(p.create()) << p.errtext();
    p.close();
  }
  Ran talven(const std::string& args) { return testing_support::run_talven(data_, args, dir_); }

  void listing(const std::string& file, const std::string& text) {
    std::ofstream(data_ / file, std::ios::binary) << text;
  }

  // Two runs of MONTHLY: the hostile file grows, a file with a comma and quotes is new, one
  // starting with "=" goes; the hostile owner is new in the second run, dave is gone.
  void two_runs() {
    const std::string head = "ZEL/SYS:" + kHostileDir + "\nFiles                 Size  Last modified    Owner\n";
    const std::string small = file_line("small.txt", 10, "bob") + file_line(kControlName, 20, "bob");
    listing("listing.txt", head + file_line(kHostileName, 3000000, "alice") + file_line("=SUM(A1).iso", 2500000, "dave") +
                               small + "\n");
    ASSERT_EQ(talven("run MONTHLY").code, 0);
    listing("listing.txt", head + file_line(kHostileName, 4000000, "alice") +
                               file_line("a,b \"quoted\".iso", 2100000, kHostileOwner) + small + "\n");
    const Ran r = talven("run MONTHLY");
    ASSERT_EQ(r.code, 0) << r.err;
  }

  fs::path data_;
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(AdminReports, ThePageEscapesEveryValueAndFetchesNothing) {
  two_runs();
  Ran r = talven("html monthly -o page.html");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string page = read_all(data_ / "page.html");
  ASSERT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
  // Only the page's own script; every hostile text as text.
  EXPECT_EQ(count_of(page, "<script"), 1u);
  EXPECT_EQ(count_of(page, "<b>"), 0u);
  EXPECT_EQ(count_of(page, "<i>"), 0u);
  EXPECT_NE(page.find("<td>&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#39;.iso</tr>"),
            std::string::npos);
  // Control bytes as the code page's glyphs (in the report: SOH, BEL, ESC).
  EXPECT_NE(page.find("\n\xe2\x98\xba\xe2\x80\xa2\xe2\x86\x90[31mx.iso  "), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;&quot;o&#39;&amp;\\&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.find("/srv/R&amp;D &lt;i&gt;&quot;dept&quot;&lt;/i&gt;"), std::string::npos);
  EXPECT_NE(page.find("Big files &lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt; &amp; co"), std::string::npos);
  // No control byte but the line feed reaches the page, and nothing names a place to fetch from.
  for (unsigned char c : page) ASSERT_TRUE(c >= 0x20 || c == '\n') << int(c);
  for (const char* fetch : {"src=", "href=", "url(", "@import", "http:", "https:", "//"})
    EXPECT_EQ(page.find(fetch), std::string::npos) << fetch;
  // The policy allows no source but the script with this page's own nonce.
  const std::regex policy("default-src 'none'; script-src 'nonce-([0-9a-f]{32})'");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, policy));
  EXPECT_NE(page.find("<script nonce=\"" + m[1].str() + "\">"), std::string::npos);

  // The report, one folded block per page: the title page, page 1, the unusual section.
  EXPECT_EQ(count_of(page, "<details class=\"page\">"), 3u);
  EXPECT_EQ(count_of(page, "<details class=\"page\" open"), 0u);
  for (const char* label : {"<summary>Title page</summary>", "<summary>Page 1</summary>",
                            "<summary>Unusual occurrences, page 1</summary>"})
    EXPECT_NE(page.find(label), std::string::npos) << label;
  EXPECT_NE(page.find("*Query File: MONTHLY.QRY"), std::string::npos);

  // Heading and tables: the run against the one before; New marks the hostile owner.
  EXPECT_NE(page.find("<dt>Run</dt><dd>2, of "), std::string::npos);
  EXPECT_NE(page.find("<dt>Compared with</dt><dd>run 1, of "), std::string::npos);
  EXPECT_NE(page.find("<dt>Command</dt><dd><code>cat listing.txt</code>"), std::string::npos);
  EXPECT_NE(page.find("<dt>Lines per page</dt><dd>59</dd>"), std::string::npos);
  EXPECT_NE(page.find("1 new, 1 grown, 1 gone"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;&quot;o&#39;&amp;\\&lt;/b&gt;</td><td class=\"n\">1</td><td class=\"n\">2,100,000</td>"),
            std::string::npos);
  EXPECT_EQ(count_of(page, "<span class=\"new\">New</span>"), 1u);
  EXPECT_NE(page.find("<tr><td>dave</td><td class=\"n\">0</td><td class=\"n\">0</td><td class=\"share\"><span class=\"bar\" "
                      "style=\"width:0.0%\"></span></td><td class=\"n\">-1</td><td class=\"n\">-2,500,000</td><td><span "
                      "class=\"gone\">Gone</span></td></tr>"),
            std::string::npos);
  EXPECT_EQ(count_of(page, "<circle "), 4u);  // two runs, two charts

  // Nothing left beside the page.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data_)) names.push_back(e.path().filename().string());
  for (const std::string& n : names) EXPECT_NE(n[0], '.') << n;

  // The first run: no run before, and its report is no longer the one in MONTHLY.QRY.
  r = talven("html MONTHLY 1");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("<dt>Compared with</dt><dd>none: the first run kept</dd>"), std::string::npos);
  EXPECT_NE(r.out.find("MONTHLY.QRY holds the report of the newest run, 2; the report of this run is not kept."),
            std::string::npos);
  EXPECT_EQ(count_of(r.out, "<details"), 0u);

  // A report too large for a page: said, not included.
  {
    std::ofstream big(data_ / "MONTHLY.QRY", std::ios::binary | std::ios::trunc);
    big << std::string(80, '*') << "\r\n";
    const std::string line = std::string(79, 'x') + "\r\n";
    for (int i = 0; i < 200000; ++i) big << line;
  }
  r = talven("html MONTHLY");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("MONTHLY.QRY holds the report of this run, 16,200,082 bytes: too large for this page"),
            std::string::npos);
  EXPECT_EQ(count_of(r.out, "<details"), 0u);
  EXPECT_LT(r.out.size(), 100000u);

  // A big file whose name holds control bytes: in the table as the code page's glyphs, as in
  // the report (the JSON of "changes" gives them as \xNN).
  listing("listing.txt", "ZEL/SYS:/srv\nheading\n" + file_line(kControlName, 3000000, "bob") + "\n");
  ASSERT_EQ(talven("run MONTHLY").code, 0);
  r = talven("html MONTHLY");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("<td>/srv<td>\xe2\x98\xba\xe2\x80\xa2\xe2\x86\x90[31mx.iso</tr>"), std::string::npos);
}

TEST_F(AdminReports, WrongUseAndMissingRunsHaveTheirExitCodes) {
  two_runs();
  struct Case {
    const char* args;
    int code;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"html", 2, "talven: html needs a query name\n"},
      {"html MONTHLY -o", 2, "talven: option -o needs a value (FILE)\n"},
      {"html MONTHLY -o ''", 2, "talven: -o takes the name of the file to write\n"},
      {"html MONTHLY 0", 2, "talven: a run is given by its number: 0\n"},
      {"html MONTHLY 1 2", 2, "talven: unexpected argument: 2\n"},
      {"metrics WEEKLY", 2, "talven: unexpected argument: WEEKLY\n"},
      {"history MONTHLY --csv --json", 2, "talven: --json and --csv do not go together\n"},
      {"html NOSUCH", 1, "talven: no such query: NOSUCH\n"},
      {"html MONTHLY 9", 1, "talven: no such run of MONTHLY: 9\n"},
      {"html EMPTY -o page.html", 1, "talven: no runs of EMPTY are kept\n"},
      {"html MONTHLY -o nosuchdir/page.html", 4, "talven: cannot write nosuchdir/page.html: No such file or directory\n"},
      {"metrics -o nosuchdir/x.prom", 4, "talven: cannot write nosuchdir/x.prom: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Ran r = talven(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.said);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(data_ / "page.html"));
}

// With -o on a file system that is full: the old file stays whole, nothing is left beside it,
// and the command says so (exit 4). A tmpfs of its own in a mount namespace of its own.
TEST_F(AdminReports, AFullDiskLeavesTheOldFileWhole) {
  two_runs();
  const fs::path full = dir_ / "full";
  fs::create_directories(full);
  const std::string talven = "'" + std::string(TALVEN_BUILD_DIR) + "/talven'";
  const std::string script =
      "mount -t tmpfs -o size=256k tmpfs '" + full.string() + "' || exit 77\n"
      "cd '" + data_.string() + "'\n"
      "echo old page > '" + full.string() + "/page.html'\n"
      "echo old metrics > '" + full.string() + "/talven.prom'\n"
      "dd if=/dev/zero of='" + full.string() + "/filler' bs=4k 2>/dev/null\n"
      + talven + " html MONTHLY -o '" + full.string() + "/page.html' 2>'" + (dir_ / "html.err").string() + "'\n"
      "echo $? > '" + (dir_ / "html.rc").string() + "'\n"
      + talven + " metrics -o '" + full.string() + "/talven.prom' 2>'" + (dir_ / "metrics.err").string() + "'\n"
      "echo $? > '" + (dir_ / "metrics.rc").string() + "'\n"
      "cat '" + full.string() + "/page.html' '" + full.string() + "/talven.prom' > '" + (dir_ / "kept").string() + "'\n"
      "ls -A '" + full.string() + "' > '" + (dir_ / "listing").string() + "'\n";
  std::ofstream(dir_ / "full.sh") << script;
  const int status = std::system(("unshare -m sh '" + (dir_ / "full.sh").string() + "' 2>/dev/null").c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(read_all(dir_ / "html.rc"), "4\n");
  EXPECT_EQ(read_all(dir_ / "metrics.rc"), "4\n");
  EXPECT_EQ(read_all(dir_ / "html.err").rfind("talven: cannot write " + full.string() + "/page.html: No space left on device\n", 0), 0u)
      << read_all(dir_ / "html.err");
  EXPECT_EQ(read_all(dir_ / "metrics.err"), "talven: cannot write " + full.string() + "/talven.prom: No space left on device\n");
  EXPECT_EQ(read_all(dir_ / "kept"), "old page\nold metrics\n");
  EXPECT_EQ(read_all(dir_ / "listing"), "filler\npage.html\ntalven.prom\n");
}

// A file on the disk whose name holds control bytes and a byte that is not UTF-8, listed by the
// real NDIR: the page shows every such byte as the code page's glyph.
TEST_F(AdminReports, NamesOfAnyBytesShowAsTheCodePagesGlyphs) {
  const fs::path tree = dir_ / "tree";
  fs::create_directories(tree);
  const std::string odd = "ctl\x01\x1b[31m\xff<b>.bin";
  std::ofstream(tree / odd).close();
  fs::resize_file(tree / odd, 2100000);
  {
    fs::current_path(data_);
    platform::KeyedFile q(data::query_layout(), "setup");
    ASSERT_TRUE(q.share()) << q.errtext();
    auto* rec = reinterpret_cast<data::QueRecord*>(q.buffer());
    q.clear();
    data::assign(rec->QUERYFIL, 15, "TREE");
    data::assign(rec->QUERYLIN1, 60, "NDIR " + tree.string());
    ASSERT_TRUE(q.add()) << q.errtext();
  }
  Ran r = talven("run TREE");
  ASSERT_EQ(r.code, 0) << r.err;
  r = talven("html TREE");
  ASSERT_EQ(r.code, 0) << r.err;
  // SOH, ESC and 0xFF as the glyphs of code page 437: U+263A, U+2190, U+00A0.
  EXPECT_NE(r.out.find("<td>ctl\xe2\x98\xba\xe2\x86\x90[31m\xc2\xa0&lt;b&gt;.bin</tr>"), std::string::npos)
      << r.out.substr(r.out.find("<tbody>", r.out.find("id=\"changes\"")), 400);
}

// The report's blocks: one per page that holds anything, CR LF and trailing empty lines gone,
// labelled by the footer; a listing line that copies a footer (the last line of a page of the
// unusual section) stays text in the label too.
TEST(ReportBlocks, APageEachLabelledByItsFooterAndEscaped) {
  const std::string report = std::string(80, '*') + "\r\n\r\n\f\r\nZEL/SYS:/srv\r\n\r\n\r\n*Query File: M.QRY\r\n"
                             "*Printed: 12/26/26                Page: 1\r\n\f\r\n\f\r\n"
                             "*Printed: f.iso   9,999,999,999 Page: <b>2</b>\r\n\f\r\n";
  size_t count = 0, longest = 0;
  EXPECT_EQ(talven::report_blocks(report, &count, &longest),
            "<details class=\"page\"><summary>Title page</summary><pre>" + std::string(80, '*') + "\n</pre></details>\n"
            "<details class=\"page\"><summary>Page 1</summary><pre>ZEL/SYS:/srv\n\n\n*Query File: M.QRY\n"
            "*Printed: 12/26/26                Page: 1\n</pre></details>\n"
            "<details class=\"page\"><summary>Page &lt;b&gt;2&lt;/b&gt;</summary><pre>*Printed: f.iso   9,999,999,999 "
            "Page: &lt;b&gt;2&lt;/b&gt;\n</pre></details>\n");
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(longest, 5u);
}

// The spreadsheets: CR LF, one header row, plain integers, quotes where a field needs them,
// and a name a spreadsheet would take for a formula kept as text.
TEST_F(AdminReports, CsvOfTheThreeTables) {
  two_runs();
  const std::string dir = platform::cp437_to_utf8(kHostileDir);
  const std::string hostile = kHostileName;
  const std::string owner = "\"<b>\"\"o'&\\</b>\"";
  auto quoted = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  };
  Ran r = talven("changes MONTHLY --csv");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "kind,directory,name,size,before,change,owner\r\n"
                   "new," + quoted(dir) + "," + quoted("a,b \"quoted\".iso") + ",2100000,0,2100000," + owner + "\r\n"
                   "grown," + quoted(dir) + "," + quoted(hostile) + ",4000000,3000000,1000000,alice\r\n"
                   "gone," + quoted(dir) + ",'=SUM(A1).iso,2500000,2500000,-2500000,dave\r\n");
  r = talven("owners MONTHLY --csv");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "owner,files,bytes,files_change,bytes_change,new,gone\r\n"
                   "alice,1,4000000,0,1000000,false,false\r\n" +
                       owner + ",1,2100000,1,2100000,true,false\r\n"
                   "bob,2,30,0,0,false,false\r\n"
                   "dave,0,0,-1,-2500000,false,true\r\n");
  r = talven("history MONTHLY --csv");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::regex runs(
      "run,time_utc,station,lines_per_page,lines,files,bytes,unusual\r\n"
      "2,\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,[^,\r\n]+:\\d+,59,7,4,6100030,2\r\n"
      "1,\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,[^,\r\n]+:\\d+,59,7,4,5500030,2\r\n");
  EXPECT_TRUE(std::regex_match(r.out, runs)) << r.out;
  r = talven("history EMPTY --csv");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "run,time_utc,station,lines_per_page,lines,files,bytes,unusual\r\n");
}

TEST_F(AdminReports, MetricsOfTheNewestRunOfEveryQuery) {
  // Before any run: every metric's HELP and TYPE, no sample, and no run history made.
  Ran none = talven("metrics");
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(count_of(none.out, "# TYPE "), 7u);
  EXPECT_EQ(count_of(none.out, "\ntalven_"), 0u) << none.out;
  EXPECT_FALSE(fs::exists(data_ / "HISTORY.DAT"));
  two_runs();
  listing("weekly.txt", "ZEL/SYS:/srv/w\nheading\n" + file_line("w.bin", 5, "carol") + "\n");
  ASSERT_EQ(talven("run WEEKLY").code, 0);
  Ran r = talven("metrics");
  ASSERT_EQ(r.code, 0) << r.err;
  // Every sample line, without the times.
  std::string samples;
  for (size_t at = 0; at < r.out.size();) {
    const size_t end = r.out.find('\n', at);
    const std::string line = r.out.substr(at, end - at);
    at = end + 1;
    if (line.rfind("talven_run_timestamp_seconds{", 0) == 0) {
      EXPECT_TRUE(std::regex_match(line, std::regex("talven_run_timestamp_seconds\\{query=\"(MONTHLY|WEEKLY)\"\\} 1\\d{9}")))
          << line;
      continue;
    }
    if (line[0] != '#') samples += line + "\n";
  }
  EXPECT_EQ(samples,
            "talven_run_files{query=\"MONTHLY\"} 4\n"
            "talven_run_files{query=\"WEEKLY\"} 1\n"
            "talven_run_bytes{query=\"MONTHLY\"} 6100030\n"
            "talven_run_bytes{query=\"WEEKLY\"} 5\n"
            "talven_run_unusual_lines{query=\"MONTHLY\"} 2\n"
            "talven_run_unusual_lines{query=\"WEEKLY\"} 0\n"
            "talven_run_listing_lines{query=\"MONTHLY\"} 7\n"
            "talven_run_listing_lines{query=\"WEEKLY\"} 4\n"
            "talven_owner_files{query=\"MONTHLY\",owner=\"alice\"} 1\n"
            "talven_owner_files{query=\"MONTHLY\",owner=\"<b>\\\"o'&\\\\</b>\"} 1\n"
            "talven_owner_files{query=\"MONTHLY\",owner=\"bob\"} 2\n"
            "talven_owner_files{query=\"WEEKLY\",owner=\"carol\"} 1\n"
            "talven_owner_bytes{query=\"MONTHLY\",owner=\"alice\"} 4000000\n"
            "talven_owner_bytes{query=\"MONTHLY\",owner=\"<b>\\\"o'&\\\\</b>\"} 2100000\n"
            "talven_owner_bytes{query=\"MONTHLY\",owner=\"bob\"} 30\n"
            "talven_owner_bytes{query=\"WEEKLY\",owner=\"carol\"} 5\n");
  for (const char* name : {"talven_run_timestamp_seconds", "talven_run_files", "talven_run_bytes",
                           "talven_run_unusual_lines", "talven_run_listing_lines", "talven_owner_files",
                           "talven_owner_bytes"}) {
    EXPECT_EQ(count_of(r.out, std::string("# HELP ") + name + " "), 1u) << name;
    EXPECT_EQ(count_of(r.out, std::string("# TYPE ") + name + " gauge\n"), 1u) << name;
  }

  // With -o, the file replaced whole; the collector's check of the format passes.
  std::ofstream(data_ / "talven.prom") << "old\n";
  r = talven("metrics -o talven.prom");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string file = read_all(data_ / "talven.prom");
  EXPECT_EQ(file.find("talven_run_files{query=\"MONTHLY\"} 4\n"), file.find("talven_run_files{"));
  EXPECT_NE(file.find("talven_run_files{query=\"MONTHLY\"} 4\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "talven.prom").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is missing (package prometheus)";
  const std::string check = "promtool check metrics < '" + (data_ / "talven.prom").string() + "' > '" +
                            (dir_ / "promtool.out").string() + "' 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0) << read_all(dir_ / "promtool.out");
}

// The nightly run of examples/ that mails the page: the run built, what changed as the mail's
// text, the page attached whole; nothing mailed when the report cannot be built.
TEST_F(AdminReports, TheNightlyMailCarriesThePage) {
  two_runs();
  const std::string sendmail = (dir_ / "sendmail").string();
  std::ofstream(sendmail) << "#!/bin/sh\necho \"$@\" > '" << (dir_ / "mail.args").string() << "'\ncat > '"
                          << (dir_ / "mail.txt").string() << "'\n";
  fs::permissions(sendmail, fs::perms::owner_all);
  const std::string script = std::string(TALVEN_SOURCE_DIR) + "/examples/talven-mail-page";
  const std::string env = "TALVEN='" + std::string(TALVEN_BUILD_DIR) + "/talven' SENDMAIL='" + sendmail + "' ";
  const std::string mail = (dir_ / "mail.txt").string();
  ASSERT_EQ(std::system((env + "sh '" + script + "' '" + data_.string() + "' MONTHLY a@example.org b@example.org "
                                                                        ">/dev/null 2>&1").c_str()),
            0);
  EXPECT_EQ(read_all(dir_ / "mail.args"), "-oi -- a@example.org b@example.org\n");
  const std::string text = read_all(mail);
  EXPECT_EQ(text.rfind("To: a@example.org, b@example.org\nSubject: MONTHLY: disk audit of ", 0), 0u) << text;
  EXPECT_NE(text.find("\n\nMONTHLY: run 3 of "), std::string::npos) << text;
  EXPECT_NE(text.find("Content-Disposition: attachment; filename=\"MONTHLY.html\""), std::string::npos);
  // The attachment decoded is the page of run 3.
  const std::string decode = "sed -n '/^Content-Transfer-Encoding: base64$/,/^--/p' '" + mail +
                             "' | sed '1,2d;$d' | base64 -d > '" + (dir_ / "page.html").string() + "'";
  ASSERT_EQ(std::system(decode.c_str()), 0);
  const std::string page = read_all(dir_ / "page.html");
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
  EXPECT_NE(page.find("<dt>Run</dt><dd>3, of "), std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");

  fs::remove(mail);
  fs::remove(data_ / "MONTHLY.ERR");
  fs::create_directories(data_ / "MONTHLY.ERR");  // the build fails
  EXPECT_EQ(std::system((env + "sh '" + script + "' '" + data_.string() + "' MONTHLY a@example.org >/dev/null 2>&1").c_str()) >> 8,
            4);
  EXPECT_FALSE(fs::exists(mail));
}

// The page in a real browser (Debian's chromium, headless, driven by puppeteer-core that this
// test installs into the build folder): tests/browser/page_check.js compares what the reader
// sees with the JSON of the three commands, sorts, looks for requests, prints. A third run
// gives the tables rows enough to sort. Its screenshots stay in <build>/browser-output/.
TEST_F(AdminReports, ThePageInABrowserShowsWhatTheCommandsSay) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no browser: package chromium";
  two_runs();
  std::string files;
  const char* const owners[] = {"alice", "bob", "carol", "dave", "\x82mile"};
  for (int i = 0; i < 30; ++i)
    files += file_line("f" + std::to_string((i * 7) % 30) + (i % 3 ? ".iso" : "-long-name-of-the-file.dat"),
                       2000001 + 1000003LL * ((i * 13) % 30), owners[i % 5]);
  listing("listing.txt", "ZEL/SYS:" + kHostileDir + "\nheading\n" + file_line(kHostileName, 5000000, "alice") +
                             file_line("a,b \"quoted\".iso", 2100000, kHostileOwner) + files +
                             "\nZEL/SYS:/srv/other\nheading\n" + file_line("small.txt", 10, "bob") + "\n");
  ASSERT_EQ(talven("run MONTHLY --lines 20").code, 0);
  const std::string build = TALVEN_BUILD_DIR, out = build + "/browser-output";
  ASSERT_EQ(talven("html MONTHLY -o page.html").code, 0);
  for (const char* table : {"changes", "owners", "history"}) {
    const Ran r = talven(std::string(table) + " MONTHLY --json");
    ASSERT_EQ(r.code, 0) << r.err;
    std::ofstream(dir_ / (std::string(table) + ".json")) << r.out;
  }
  std::ofstream(dir_ / "hostile.txt", std::ios::binary) << kHostileName;
  const std::string driver = build + "/browser-driver";
  ASSERT_EQ(std::system(("bash '" + std::string(TALVEN_SOURCE_DIR) + "/tests/browser/install_driver.sh' '" + driver + "'").c_str()), 0);
  const std::string cmd = "NODE_PATH='" + driver + "/node_modules' node '" + std::string(TALVEN_SOURCE_DIR) +
                          "/tests/browser/page_check.js' '" + (data_ / "page.html").string() + "' '" +
                          (dir_ / "changes.json").string() + "' '" + (dir_ / "owners.json").string() + "' '" +
                          (dir_ / "history.json").string() + "' '" + out + "' '" + (dir_ / "hostile.txt").string() + "' 2>'" +
                          (dir_ / "browser.err").string() + "'";
  const int status = std::system(cmd.c_str());
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 77) GTEST_SKIP() << read_all(dir_ / "browser.err");
  EXPECT_EQ(code, 0) << read_all(dir_ / "browser.err");
}

}  // namespace
