// The copy-free paths of the report's text files: lines taken straight from the read buffer
// must be the lines read_line forms, with the end of the file known at the same moment, across
// buffer edges; lines taken into the write buffer must be written as write_line writes them;
// and the size test must read a short line's missing columns as blanks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "data/listing.hpp"
#include "report/report_builder.hpp"
#include "report/textfile.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using report::TextReader;
using report::TextWriter;

namespace {

class PlainLinesTest : public testing_support::TempDirTest {};

// One step of reading: the line (80 characters) and whether the file was at its end after it.
struct Step {
  std::string line;
  bool at_end;
  bool operator==(const Step&) const = default;
};

std::vector<Step> with_read_line(const std::string& file) {
  TextReader r;
  EXPECT_TRUE(r.open(file).ok());
  std::vector<Step> steps;
  std::string line;
  while (!r.at_end()) {
    EXPECT_TRUE(r.read_line(line).ok());
    steps.push_back({line, r.at_end()});
  }
  return steps;
}

// Plain lines in batches, read_line for the others; taken counts the lines of the batches.
std::vector<Step> with_batches(const std::string& file, std::size_t batch, std::size_t& taken) {
  TextReader r;
  EXPECT_TRUE(r.open(file).ok());
  std::vector<Step> steps;
  std::vector<std::string_view> views(batch);
  std::string line;
  taken = 0;
  while (!r.at_end()) {
    const std::size_t n = r.next_plain_lines(views.data(), batch);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_LE(views[i].size(), report::kLineWidth);
      std::string l(views[i]);
      l.resize(report::kLineWidth, ' ');
      steps.push_back({l, i + 1 == n && r.at_end()});
    }
    taken += n;
    if (n > 0) continue;
    EXPECT_TRUE(r.read_line(line).ok());
    steps.push_back({line, r.at_end()});
  }
  return steps;
}

// A listing of several read buffers, lines of every kind at random places, so that line ends,
// CR LF pairs and Ctrl+Z fall on and around the edges of the buffer.
std::string mixed_listing(unsigned seed, std::size_t size, const std::string& ending) {
  std::mt19937 rng(seed);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  std::string s;
  while (s.size() < size) {
    std::string body(20 + pick(70), 'a' + static_cast<char>(pick(26)));
    switch (pick(12)) {
      case 0: body += "   "; break;                      // trailing blanks
      case 1: body = std::string(60 + pick(60), 'L'); break;  // up to 119 characters, cut at 80
      case 2: body.insert(pick(static_cast<unsigned>(body.size())), "\t"); break;
      case 3: body += "\rXY"; break;                     // CR inside the line
      case 4: body.clear(); break;                       // empty line
      case 5: body.insert(3, "\f"); break;               // other control characters stay
      default: break;
    }
    s += body;
    s += pick(3) == 0 ? "\n" : "\r\n";
  }
  return s + ending;
}

TEST_F(PlainLinesTest, BatchesGiveTheLinesAndTheEndOfReadLine) {
  const std::size_t size = 2 * TextReader::kBufferSize + 1000;
  struct Case {
    const char* what;
    std::string ending;
  } cases[] = {
      {"ends with a line feed", ""},
      {"last line without line feed", "last line"},
      {"last line ends in a lone CR", "last\r"},
      {"Ctrl+Z after a line", "\x1a" "after the end\n"},
      {"Ctrl+Z in the middle of the last line", "half\x1a" "gone\n"},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    for (std::size_t batch : {std::size_t{1}, std::size_t{256}}) {
      SCOPED_TRACE(std::string(c.what) + ", batch " + std::to_string(batch));
      put("listing", mixed_listing(seed++, size, c.ending));
      std::size_t taken = 0;
      const std::vector<Step> want = with_read_line(path("listing"));
      const std::vector<Step> got = with_batches(path("listing"), batch, taken);
      ASSERT_EQ(got.size(), want.size());
      if (got != want) {
        std::size_t i = 0;
        while (got[i] == want[i]) ++i;
        ADD_FAILURE() << "line " << i + 1 << ": \"" << got[i].line << "\" at end " << got[i].at_end
                      << ", read_line: \"" << want[i].line << "\" at end " << want[i].at_end;
      }
      EXPECT_GT(taken, want.size() / 2);  // most lines came without being formed
    }
  }
}

TEST_F(PlainLinesTest, LineFeedOnTheLastByteOfTheBufferAndCrLfAcrossIt) {
  const std::size_t n = TextReader::kBufferSize;
  struct Case {
    const char* what;
    std::string tail;
    std::size_t past;  // bytes of tail after the buffer's last byte
  } cases[] = {
      {"LF on the last byte", "x\n", 0},
      {"CR on the last byte, LF the first of the next", "x\r\n", 1},
      {"Ctrl+Z the first byte of the next", "x\n\x1a", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes;
    while (bytes.size() + 100 < n) bytes += std::string(40, 'p') + "\r\n";
    bytes += std::string(n + c.past - bytes.size() - c.tail.size(), 'q');
    bytes += c.tail;
    ASSERT_EQ(bytes[n - 1], c.past == 0 ? '\n' : c.tail[c.tail.size() - 2]);
    bytes += "next line\r\nend";
    put("edge", bytes);
    std::size_t taken = 0;
    EXPECT_EQ(with_batches(path("edge"), 256, taken), with_read_line(path("edge")));
  }
}

TEST_F(PlainLinesTest, NothingIsTakenFromAClosedOrFailedReader) {
  TextReader r;
  std::string_view views[4];
  EXPECT_EQ(r.next_plain_lines(views, 4), 0u);
  fs::create_directory(path("adir"));
  ASSERT_TRUE(r.open(path("adir")).ok());
  EXPECT_EQ(r.next_plain_lines(views, 4), 0u);  // the failed read is read_line's to report
  std::string line;
  EXPECT_EQ(r.read_line(line).code, report::TextError::AccessDenied);
}

TEST_F(PlainLinesTest, AppendedLinesAreWrittenAsWriteLineWritesThem) {
  const std::string texts[] = {"abc   ", std::string(80, ' '), "", std::string(79, 'y') + "z",
                               std::string(70, 'w') + std::string(10, ' '), "  lead", "\f"};
  {
    TextWriter a, b;
    ASSERT_TRUE(a.create(path("appended")).ok());
    ASSERT_TRUE(b.create(path("written")).ok());
    for (const std::string& t : texts) {
      std::string wide = t + std::string(100, ' ');  // 80 characters can be read behind t
      EXPECT_TRUE(a.append_line(std::string_view(wide.data(), t.size())));
      EXPECT_TRUE(b.write_line(t).ok());
    }
  }
  EXPECT_EQ(get("appended"), get("written"));

  TextWriter closed;
  EXPECT_FALSE(closed.append_line(std::string(80, 'x')));

  // On a full disk: taken until the buffer is full, then refused; write_line brings the failure,
  // and while it stands nothing more is taken.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TextWriter w;
  ASSERT_TRUE(w.create("/dev/full").ok());
  const std::string line(80, 'f');
  const std::string_view text(line.data(), 78);
  std::size_t taken = 0;
  while (w.append_line(text) && taken <= TextWriter::kBufferSize / 80) ++taken;
  // Refused only when the 80 characters of the copy and the CR LF no longer fit.
  const std::size_t room = TextWriter::kBufferSize - 80 * taken;
  EXPECT_LT(room, 82u);
  if (room >= 80) {
    EXPECT_TRUE(w.write_line(text).ok());  // the line itself still fits
  }
  EXPECT_EQ(w.write_line(text).code, report::TextError::DiskFull);
  EXPECT_FALSE(w.append_line(text));
}

// The size test on lines that end inside the size columns: what is missing counts as blanks.
TEST_F(PlainLinesTest, ShortLinesEndingInTheSizeColumns) {
  const std::string name(18, 'N');
  struct Case {
    std::string line;
    bool unusual;
  } cases[] = {
      {name + "3", true},          // 3,000,000,000 from column 19 alone
      {name + " , 2", true},       // 20,000,000: column 22
      {name + "    2", false},     // column 23: 2,000,000 exactly
      {name + "    2,  1", true},  // 2,000,100
      {name + "    3", true},      // 3,000,000
      {name + "    1,999,999", false},
      {name, false},
      {"ZEL/SYS" + std::string(11, ' ') + "9", false},  // the prefix keeps it out
  };
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  std::string listing;
  for (const Case& c : cases) listing += c.line + "\r\n";
  put("SHORT.QRY", listing);
  report::ReportInput in;
  in.query_name = "SHORT";
  in.output_file = "SHORT.QRY";
  report::ReportCallbacks cb;
  cb.today = [] { return report::RunDate{1993, 3, 7}; };
  const report::ReportResult r = report::build_report(in, cb);
  const std::string section = get("SHORT.ERR");
  fs::current_path(old);

  long expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(listing::is_unusual(c.line + std::string(80 - c.line.size(), ' '), "ZEL/SYS"), c.unusual);
    const bool in_section = section.find("\r\n" + c.line + "\r\n") != std::string::npos;
    EXPECT_EQ(in_section, c.unusual);
    expected += c.unusual ? 1 : 0;
  }
  EXPECT_EQ(r.unusual_count, expected);
}

}  // namespace
