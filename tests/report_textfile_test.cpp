// Reading and writing the report's DOS text files: line splitting, carriage returns, Ctrl+Z,
// tabs, the 80-column cut, the end-of-file test, and written lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "report/file_names.hpp"
#include "report/textfile.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using report::TextError;
using report::TextReader;
using report::TextWriter;

namespace {

class TextFileTest : public testing_support::TempDirTest {
 protected:
  // All lines of a file as the reader gives them, trailing blanks removed for readability
  // (each line is also checked to be exactly 80 characters).
  std::vector<std::string> lines_of(const std::string& bytes) {
    put("in.txt", bytes);
    TextReader r;
    EXPECT_TRUE(r.open(path("in.txt")).ok());
    std::vector<std::string> out;
    std::string line;
    while (!r.at_end() && out.size() < 100000) {
      EXPECT_TRUE(r.read_line(line).ok());
      EXPECT_EQ(line.size(), 80u);
      line.erase(line.find_last_not_of(' ') + 1);
      out.push_back(line);
    }
    return out;
  }
};

using Lines = std::vector<std::string>;

TEST_F(TextFileTest, SplitsLinesByTheDosRules) {
  const std::string x100(100, 'x');
  struct Case {
    const char* what;
    std::string bytes;
    Lines expected;
  } cases[] = {
      {"empty file has no line", "", {}},
      {"last line without line feed counts", "abc", {"abc"}},
      {"final line feed adds no line", "abc\n", {"abc"}},
      {"empty line in the middle and at the end", "a\n\nb\n\n", {"a", "", "b", ""}},
      {"CR LF ends a line", "one\r\ntwo\r\n", {"one", "two"}},
      {"CR overwrites from column 1, longest extent kept", "abcdef\rXY\n", {"XYcdef"}},
      {"several CRs", "1234567\rab\rX\n", {"Xb34567"}},
      {"Ctrl+Z ends the file mid-line", "abc\x1a" "def\nghi\n", {"abc"}},
      {"Ctrl+Z after a line ends the file", "abc\r\n\x1a" "more\n", {"abc"}},
      {"Ctrl+Z first: nothing to read", "\x1a" "abc\n", {}},
      {"tab to column 9", "\tX", {"        X"}},
      {"tab after text to the next stop", "ab\tX\tY", {"ab      X       Y"}},
      {"tab on column 8 goes to 9, on 9 to 17", "1234567\tA\n12345678\tB\n",
       {"1234567 A", "12345678        B"}},
      {"tabs expanded after CR handling", "zzzzzzzzzzzz\rb\tc\n", {"b       czzzzzzzzz"}},
      {"line over 80 cut", x100 + "\n", {std::string(80, 'x')}},
      {"tabs pushing past 80 cut", std::string(75, 'a') + "\tbbbbbbbbbb", {std::string(75, 'a') + "     "}},
      {"CR far beyond column 80 still overwrites", x100 + "\rAB\n", {"AB" + std::string(78, 'x')}},
      {"other control characters kept", "a\fb\x01\n", {"a\fb\x01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines got = lines_of(c.bytes);
    // The expected texts carry no trailing blanks, as lines_of strips them.
    Lines want;
    for (std::string w : c.expected) {
      w.erase(w.find_last_not_of(' ') + 1);
      want.push_back(w);
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(TextFileTest, EndOfFileIsKnownRightAfterTheLastLine) {
  put("one.txt", "only\n");
  TextReader r;
  ASSERT_TRUE(r.open(path("one.txt")).ok());
  EXPECT_FALSE(r.at_end());
  std::string line;
  ASSERT_TRUE(r.read_line(line).ok());
  EXPECT_TRUE(r.at_end());
  // Reading at the end gives a blank line and no error.
  EXPECT_TRUE(r.read_line(line).ok());
  EXPECT_EQ(line, std::string(80, ' '));

  put("empty.txt", "");
  ASSERT_TRUE(r.open(path("empty.txt")).ok());
  EXPECT_TRUE(r.at_end());
}

TEST_F(TextFileTest, LinesAcrossBufferBoundariesAndCtrlZAtTheBoundary) {
  // A line feed exactly at the end of the first buffer and Ctrl+Z as the first byte of the next:
  // the file is at its end right after that line.
  const std::size_t n = TextReader::kBufferSize;
  std::string bytes;
  std::size_t count = 0;
  while (bytes.size() + 50 < n) {
    bytes += "line " + std::to_string(++count);
    bytes.resize(bytes.size() + (39 - bytes.size() % 40), '.');
    bytes += '\n';
  }
  std::string last(n - bytes.size() - 1, 'q');
  bytes += last + "\n";
  ASSERT_EQ(bytes.size(), n);
  bytes += "\x1a" "ignored\n";
  Lines got = lines_of(bytes);
  ASSERT_EQ(got.size(), count + 1);
  EXPECT_EQ(got.back(), last.substr(0, 80));
  EXPECT_EQ(got[count - 1].substr(0, 5 + std::to_string(count).size()), "line " + std::to_string(count));

  // A line that straddles two buffers, with a CR in the second half.
  std::string straddle(n - 10, 'a');
  straddle += "\n0123456789abcdefghij\rXY\n";
  got = lines_of(straddle);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "XY23456789abcdefghij");
}

TEST_F(TextFileTest, ReportsOpenAndReadErrorsByCodeAndText) {
  TextReader r;
  report::TextStatus st = r.open(path("missing.txt"));
  EXPECT_EQ(st.code, TextError::FileNotFound);
  EXPECT_EQ(st.text, "FILE NOT FOUND");
  EXPECT_TRUE(r.at_end());

  st = r.open(path("nodir/x.txt"));
  EXPECT_EQ(st.text, "FILE NOT FOUND");
  put("plain", "x");
  st = r.open(path("plain/x.txt"));
  EXPECT_EQ(st.code, TextError::PathNotFound);

  // A directory opens but cannot be read: one failed read, then the end.
  fs::create_directory(path("adir"));
  ASSERT_TRUE(r.open(path("adir")).ok());
  EXPECT_FALSE(r.at_end());
  std::string line;
  st = r.read_line(line);
  EXPECT_EQ(st.code, TextError::AccessDenied);
  EXPECT_EQ(st.text, "ACCESS DENIED");
  EXPECT_TRUE(r.at_end());
}

TEST_F(TextFileTest, WritesTrimmedLinesWithCrLfAndEmptiesOnCreate) {
  put("out.txt", "old content that must go\r\n");
  {
    TextWriter w;
    ASSERT_TRUE(w.create(path("out.txt")).ok());
    EXPECT_TRUE(w.write_line("abc   ").ok());
    EXPECT_TRUE(w.write_line(std::string(80, ' ')).ok());
    EXPECT_TRUE(w.write_line("\f" + std::string(79, ' ')).ok());
    EXPECT_TRUE(w.write_line(std::string(79, 'y') + "z" + "beyond").ok());
    EXPECT_TRUE(w.write_line(std::string(78, 'y') + "  tail").ok());
    EXPECT_TRUE(w.write_line("  lead").ok());
  }  // closed by the destructor
  EXPECT_EQ(get("out.txt"), "abc\r\n\r\n\f\r\n" + std::string(79, 'y') + "z\r\n" + std::string(78, 'y') +
                                "\r\n  lead\r\n");
}

TEST_F(TextFileTest, WriteFailuresAreReported) {
  TextWriter w;
  report::TextStatus st = w.write_line("x");
  EXPECT_EQ(st.code, TextError::NotOpen);
  EXPECT_EQ(st.text, "FILE NOT OPEN");

  fs::create_directory(path("adir"));
  st = w.create(path("adir"));
  EXPECT_EQ(st.text, "ACCESS DENIED");
  EXPECT_FALSE(w.is_open());

  // A full disk: the failure comes with the line that sends the buffer out; it then stands for
  // every following line, the flush and the close, and nothing more is written.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ASSERT_TRUE(w.create("/dev/full").ok());
  const std::string line(78, 'f');
  std::size_t written = 0;
  while (w.write_line(line).ok() && written < 2 * TextWriter::kBufferSize / 80) ++written;
  EXPECT_EQ(written, TextWriter::kBufferSize / 80);
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.failure().text, "DISK FULL");
  st = w.write_line(line);
  EXPECT_EQ(st.code, TextError::DiskFull);
  EXPECT_EQ(st.text, "DISK FULL");
  EXPECT_FALSE(w.append_line(line));
  EXPECT_EQ(w.flush().code, TextError::DiskFull);
  EXPECT_EQ(w.close().code, TextError::DiskFull);
  EXPECT_FALSE(w.failed());  // closed: the next file starts clean

  ASSERT_TRUE(w.create("/dev/full").ok());
  ASSERT_TRUE(w.write_line("short").ok());
  EXPECT_EQ(w.close().code, TextError::DiskFull);
}

// Writing behind: the same file as written in place, whatever the mix of calls; a full disk is
// reported by a later call (the writer goes on into its other buffer meanwhile), then stands.
TEST_F(TextFileTest, WritingBehindGivesTheSameFileAndReportsItsFailureLater) {
  {
    TextWriter behind, here;
    behind.write_behind(true);
    ASSERT_TRUE(behind.create(path("behind")).ok());
    ASSERT_TRUE(here.create(path("here")).ok());
    const std::size_t lines = 3 * TextWriter::kBufferSize / 60;
    for (std::size_t i = 0; i < lines; ++i) {
      std::string text = std::to_string(i) + std::string(i % 70, 'x') + "   ";
      text.resize(text.size() + 100, ' ');  // 80 characters readable behind the line
      const std::string_view line(text.data(), text.size() - 100);
      if (i % 3 == 0 || !behind.append_line(line)) {
        ASSERT_TRUE(behind.write_line(line).ok()) << i;
      }
      ASSERT_TRUE(here.write_line(line).ok());
      if (i == lines / 2) {  // a flush in between waits for all before it
        ASSERT_TRUE(behind.flush().ok());
        ASSERT_TRUE(here.flush().ok());
        EXPECT_EQ(get("behind"), get("here"));
      }
    }
    EXPECT_TRUE(behind.close().ok());
  }
  EXPECT_EQ(get("behind"), get("here"));

  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TextWriter w;
  w.write_behind(true);
  ASSERT_TRUE(w.create("/dev/full").ok());
  const std::string line(78, 'f');
  std::size_t written = 0;
  while (w.write_line(line).ok() && written < 4 * TextWriter::kBufferSize / 80) ++written;
  // The first buffer out (one part of the whole, or all of it where the writer cannot write
  // behind) fails; the failure comes at the latest when every part has gone out once.
  EXPECT_GE(written, TextWriter::kBufferSize / TextWriter::kBehindParts / 80);
  EXPECT_LE(written, TextWriter::kBufferSize / 80 + 1);
  EXPECT_EQ(w.failure().code, TextError::DiskFull);
  EXPECT_EQ(w.write_line(line).code, TextError::DiskFull);
  EXPECT_FALSE(w.append_line(line));
  EXPECT_EQ(w.close().code, TextError::DiskFull);
  ASSERT_TRUE(w.create("/dev/full").ok());  // a failure behind the last line: the close's
  ASSERT_TRUE(w.write_line("short").ok());
  EXPECT_EQ(w.close().code, TextError::DiskFull);
}

TEST(FileNames, FirstEightCharactersWithoutTrailingBlanks) {
  struct Case {
    const char* query;
    const char* output;
    const char* unusual;
  } cases[] = {
      {"MONTHLY        ", "MONTHLY.QRY", "MONTHLY.ERR"},
      {"USERDIRECTORY", "USERDIRE.QRY", "USERDIRE.ERR"},
      {"BIG FILES", "BIG FILE.QRY", "BIG FILE.ERR"},
      {"AB      XYZ", "AB.QRY", "AB.ERR"},
      {"Q1", "Q1.QRY", "Q1.ERR"},
      {"", ".QRY", ".ERR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(report::output_file_name(c.query), c.output);
    EXPECT_EQ(report::unusual_file_name(c.query), c.unusual);
  }
}

}  // namespace
