// The run history: the summary collected from listings (NDIR's layout and others), the changes
// from one run to the next, and the HISTORY store on both engines (SQLite file and PostgreSQL
// server): runs kept whole, newest first, the oldest beyond the limit removed, two stations
// adding at once.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/history.hpp"
#include "data/listing.hpp"
#include "platform/waits.hpp"
#include "store/keyed_holds.hpp"
#include "report/report_builder.hpp"
#include "support/private_pg.hpp"
#include "support/scenario.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using data::BigFile;
using data::HistoryRun;
using data::OwnerTotal;

namespace {

// A directory of its own as the current directory, removed afterwards.
struct InDir {
  explicit InDir(fs::path d) : dir(std::move(d)), old(fs::current_path()) { fs::current_path(dir); }
  ~InDir() {
    fs::current_path(old);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir, old;
};

// A file line of NDIR's layout: name in columns 1-17 (a longer one as its first 14 characters
// and "..."), size right-aligned in 19-31 ("+" in 32 when marked), date in 34-49, owner from
// 51, and a shortened name's full name from 64 (one blank after a longer owner).
std::string file_line(const std::string& name, const std::string& size, const std::string& owner,
                      bool plus = false) {
  const std::string shown = name.size() > 17 ? name.substr(0, 14) + "..." : name;
  std::string l = shown + std::string(17 - shown.size(), ' ') + " " + std::string(13 - size.size(), ' ') + size +
                  (plus ? "+" : " ") + " 2026-12-01 10:00 " + owner;
  if (name.size() > 17) {
    if (l.size() < 62) l.resize(62, ' ');
    l += " " + name;
  }
  return l;
}

const std::string kHeading = "Name                      Bytes  Last modified    Owner";

// A file line with other text in its date's columns 34-49.
std::string without_time(std::string line, const std::string& shown) { return line.replace(33, 16, shown); }

// The summary as one text, to compare whole.
std::string describe(const HistoryRun& r) {
  std::ostringstream s;
  s << "lines " << r.line_count << ", files " << r.file_count << ", bytes " << r.total_bytes << ", unusual "
    << r.unusual_count << "\n";
  for (const OwnerTotal& o : r.owners) s << "owner " << o.owner << " " << o.files << " " << o.bytes << "\n";
  data::for_each_big_file(r, [&s](const BigFile& f, int64_t) {
    s << "big " << f.directory << " | " << f.name << " " << f.size << " " << f.owner << "\n";
    return 0;
  });
  return s.str();
}

HistoryRun collect(const std::string& prefix, const std::vector<std::string>& lines) {
  data::RunSummary summary(prefix);
  for (const std::string& l : lines) summary.add_line(l);
  return summary.take();
}

struct ListingCase {
  const char* what;
  std::string prefix;
  std::vector<std::string> lines;
  std::string expected;
};

TEST(RunSummary, TakesFilesOwnersAndBigFilesFromNdirsLayoutOnly) {
  const std::string long_name = "quarterly-report-final-version-2.xlsx";
  const std::string dotted = "ABCDEFGHIJKLMN...";  // 17 characters: shown whole, not shortened
  const std::vector<ListingCase> cases = {
      {"NDIR's layout, owners by name and by id, sizes at the 2000000 boundary",
       "ZEL/SYS",
       {"ZEL/SYS:/home/audit", kHeading, file_line("BIG.DAT", "2,000,001", "alice"),
        file_line("EDGE.DAT", "2,000,000", "1001"), file_line("SMALL.DAT", "999", "alice"),
        "DOCS                      <DIR>  2026-12-01 10:00 alice",
        "LINKED               <DIR LINK>  2026-12-01 10:00 alice",
        "                3 files in dir, 4,001,000 bytes", "",
        "                3 files in all, 4,001,000 bytes in 1 directory"},
       "lines 10, files 3, bytes 4001000, unusual 0\n"
       "owner alice 2 2001000\nowner 1001 1 2000000\n"
       "big /home/audit | BIG.DAT 2000001 alice\n"},
      {"shortened names: the full name from column 64, or one blank after a longer owner",
       "ZEL/SYS",
       {"ZEL/SYS:/srv", kHeading, file_line(long_name, "3,000,000", "bob"),
        file_line("another-rather-long-name.iso", "12,345,678", "a-very-long-owner"),
        file_line(dotted, "2,500,000", "bob")},
       "lines 5, files 3, bytes 17845678, unusual 0\n"
       "owner a-very-long-owner 1 12345678\nowner bob 2 5500000\n"
       "big /srv | " + long_name + " 3000000 bob\n"
       "big /srv | another-rather-long-name.iso 12345678 a-very-long-owner\n"
       "big /srv | " + dotted + " 2500000 bob\n"},
      {"the same file name in several directories",
       "ZEL/SYS",
       {"ZEL/SYS:/a", kHeading, file_line("DUP.DAT", "3,000,000", "carol"), "ZEL/SYS:/a/b", kHeading,
        file_line("DUP.DAT", "4,000,000", "carol")},
       "lines 6, files 2, bytes 7000000, unusual 0\n"
       "owner carol 2 7000000\n"
       "big /a | DUP.DAT 3000000 carol\nbig /a/b | DUP.DAT 4000000 carol\n"},
      {"a size above 9,999,999,999, and a path header starting in column 33",
       "ZEL/SYS",
       {"ZEL/SYS:                        /srv/q/99999999999", kHeading,
        file_line("HUGE.IMG", "9,999,999,999", "0", true), file_line("TINY", "0", "0")},
       "lines 4, files 2, bytes 9999999999, unusual 0\n"
       "owner 0 2 9999999999\n"
       "big /srv/q/99999999999 | HUGE.IMG 9999999999 0\n"},
      {"another prefix: only its own headers name the directory",
       "SRV/VOL1",
       {"ZEL/SYS:/elsewhere", file_line("A.DAT", "2,000,002", "dave"), "SRV/VOL1:/data", kHeading,
        file_line("B.DAT", "2,000,003", "dave")},
       "lines 5, files 2, bytes 4000005, unusual 0\n"
       "owner dave 2 4000005\n"
       "big  | A.DAT 2000002 dave\nbig /data | B.DAT 2000003 dave\n"},
      {"owners from 1 to 40 characters, ending the line or followed by other text; names filling "
       "columns 1-17, or with a blank inside",
       "ZEL/SYS",
       {"ZEL/SYS:/w", file_line("A", "2,000,001", "o"), file_line("MY FILE.TXT", "2,000,002", "owner-fifteen-c"),
        file_line("ABCDEFGHIJKLMNOP", "2,000,003", "owner-sixteen-ch"),
        file_line("ABCDEFGHIJKLMNOPQ", "2,000,004", "owner-seventeen-c"),
        file_line("X", "2,000,005", std::string(40, 'w')), file_line("Y", "2,000,006", "ann") + "   more words"},
       "lines 7, files 6, bytes 12000021, unusual 0\n"
       "owner ann 1 2000006\nowner " + std::string(40, 'w') + " 1 2000005\nowner owner-seventeen-c 1 2000004\n"
       "owner owner-sixteen-ch 1 2000003\nowner owner-fifteen-c 1 2000002\nowner o 1 2000001\n"
       "big /w | A 2000001 o\nbig /w | MY FILE.TXT 2000002 owner-fifteen-c\n"
       "big /w | ABCDEFGHIJKLMNOP 2000003 owner-sixteen-ch\nbig /w | ABCDEFGHIJKLMNOPQ 2000004 owner-seventeen-c\n"
       "big /w | X 2000005 " + std::string(40, 'w') + "\nbig /w | Y 2000006 ann\n"},
      {"a time NDIR could not show: 16 dashes in its columns",
       "ZEL/SYS",
       {"ZEL/SYS:/t", without_time(file_line("NOTIME.DAT", "3,000,000", "ann"), "----------------"),
        without_time(file_line("HALF.DAT", "3,000,000", "ann"), "2026-12-01 -----")},
       "lines 3, files 1, bytes 3000000, unusual 0\n"
       "owner ann 1 3000000\n"
       "big /t | NOTIME.DAT 3000000 ann\n"},
      {"other layouts count only as lines",
       "ZEL/SYS",
       {"F0000007.DAT         2,345,678   3-08-93   3:07p [RW-A----]", "BIG.DAT           12,345,678",
        "BAD.DAT            1,23,456  2026-12-01 10:00 eve", "BAD2.DAT           12,3456  2026-12-01 10:00 eve",
        "BAD3.DAT          12,34x,678  2026-12-01 10:00 eve", "NODATE.DAT        12,345,678  yesterday        eve",
        "NOOWNER.DAT       12,345,678  2026-12-01 10:00 ", "                  12,345,678  2026-12-01 10:00 eve",
        "SHORT...          12,345,678  2026-12-01 10:00 eve   notthesamename", ""},
       "lines 10, files 0, bytes 0, unusual 0\n"},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(collect(c.prefix, c.lines)), c.expected);
  }
}

// The quick reading of the usual lines says what the whole reading says, wherever it decides:
// lines of every kind, each changed in every column to each of the bytes the layout's rules look
// at, and cut at every length. It decides the usual lines themselves.
TEST(RunSummary, TheQuickReadingOfUsualLinesAgreesWithTheWholeReading) {
  const std::string big = "9,999,999,999";
  const std::vector<std::string> lines = {
      file_line("F0000007.DAT", "1,234,567", "alice"),
      file_line("A", "0", "o"),
      file_line("ABCDEFGHIJKLMNOPQ", "12,345,678", "owner-fifteen-c"),
      file_line("MY FILE.TXT", "2,000,001", "owner-sixteen-ch"),
      file_line("report-of-the-quarter-0000007.xlsx", "3,000,000", "bob"),
      file_line("another-rather-long-name.iso", "12,345,678", "a-very-long-owner"),
      file_line("another-rather-long-name.iso", "12,345,678", "owner-twelve"),
      file_line("another-rather-long-name.iso", "2,345,678", "owner-fifteen-c"),
      file_line("ABCDEFGHIJKLMN...", "2,500,000", "bob"),
      file_line("HUGE.IMG", big, "root", true) + std::string(80 - 54, ' ') + "\x1fsize=20000000000",
      file_line("Y", "2,000,006", "ann") + "   more words",
      without_time(file_line("NOTIME.DAT", "3,000,000", "ann"), "----------------"),
      "ZEL/SYS:/srv/audit",
      "ZEL/SYS:                        /srv/q/99999999999",
      kHeading,
      "                3 files in dir, 4,001,000 bytes",
      "DOCS                      <DIR>  2026-12-01 10:00 alice",
  };
  const std::string bytes = std::string(" 09,+-:.Z") + '\x1f' + '\0' + '\xff';
  std::vector<std::string> cases;
  for (const std::string& l : lines) {
    cases.push_back(l);
    for (size_t n = 0; n < l.size(); ++n) cases.push_back(l.substr(0, n));
    for (size_t at = 0; at < l.size(); ++at)
      for (char c : bytes) {
        std::string changed = l;
        changed[at] = c;
        cases.push_back(changed);
      }
  }
  size_t decided = 0;
  for (const std::string& header : {std::string("ZEL/SYS:"), std::string(":"), std::string("F")}) {
    for (const std::string& c : cases) {
      SCOPED_TRACE("header " + header + ", line '" + c + "'");
      listing::UsualFile f{"unset", "unset", -7, true};
      const listing::Usual u = listing::read_usual_line(c, static_cast<unsigned char>(header[0]), f);
      const listing::NdirLine whole = listing::read_ndir_line(c, header);
      if (u == listing::Usual::Undecided) continue;
      ++decided;
      if (u == listing::Usual::Other) {
        EXPECT_EQ(int(whole.kind), int(listing::NdirLine::Kind::Other));
        continue;
      }
      ASSERT_EQ(int(whole.kind), int(listing::NdirLine::Kind::File));
      EXPECT_EQ(f.name, whole.name);
      EXPECT_EQ(f.owner, whole.owner);
      EXPECT_EQ(f.size, whole.size);
      EXPECT_EQ(f.shortened, whole.shortened);
      EXPECT_TRUE(whole.exact.empty());
      EXPECT_FALSE(whole.counted_before);
    }
  }
  // The usual lines are decided by the quick reading.
  for (size_t i : {0, 1, 2, 4, 6, 7, 8, 10, 11}) {
    listing::UsualFile f{};
    EXPECT_EQ(int(listing::read_usual_line(lines[i], 'Z', f)), int(listing::Usual::File)) << lines[i];
  }
  EXPECT_GT(decided, cases.size());
  // Any column of the date other than the layout says leaves no file line.
  const std::string date = "2026-12-01 10:00";
  for (size_t at = 0; at < date.size(); ++at)
    for (char c : std::string("/:;- x\xb0")) {  // no digit: each is wrong in a digit's place
      if (c == date[at]) continue;
      std::string l = lines[0];
      l[33 + at] = c;
      listing::UsualFile f{};
      EXPECT_EQ(int(listing::read_usual_line(l, 'Z', f)), int(listing::Usual::Other)) << l;
      EXPECT_EQ(int(listing::read_ndir_line(l, "ZEL/SYS:").kind), int(listing::NdirLine::Kind::Other)) << l;
    }
}

// A line with NDIR's tail: filled to column 80, then each field after a \x1F.
std::string with_tail(std::string line, const std::vector<std::string>& fields) {
  if (line.size() < 80) line.resize(80, ' ');
  for (const std::string& f : fields) line += "\x1f" + f;
  return line;
}

// The tail past column 80 gives exact sizes, exact names and the files counted before; what the
// columns show stands where the tail says nothing or does not fit them.
TEST(RunSummary, TheTailGivesExactSizesAndNames) {
  const std::string big = "9,999,999,999";
  const std::string japan = "\xe6\x97\xa5\xe6\x9c\xac.txt", china = "\xe4\xb8\xad\xe6\x96\x87.txt";
  const std::vector<ListingCase> cases = {
      {"sizes too large for the columns",
       "ZEL/SYS",
       {"ZEL/SYS:/vm", kHeading, with_tail(file_line("A.IMG", big, "root", true), {"size=10000000000"}),
        with_tail(file_line("B.IMG", big, "root", true), {"size=20000000000"}),
        file_line("C.IMG", big, "root", true),                                       // no tail: as shown
        with_tail(file_line("D.IMG", "3,000,000", "root"), {"size=40000000000"}),    // not a size too large
        with_tail(file_line("E.IMG", big, "root"), {"size=50000000000"}),            // no "+"
        with_tail(file_line("F.IMG", big, "root", true), {"size=12x"}),              // not a number
        with_tail(file_line("G.IMG", big, "root", true), {"size=999"})},             // not past the columns
       "lines 9, files 7, bytes 70002999996, unusual 0\n"
       "owner root 7 70002999996\n"
       "big /vm | A.IMG 10000000000 root\nbig /vm | B.IMG 20000000000 root\nbig /vm | C.IMG 9999999999 root\n"
       "big /vm | D.IMG 3000000 root\nbig /vm | E.IMG 9999999999 root\nbig /vm | F.IMG 9999999999 root\n"
       "big /vm | G.IMG 9999999999 root\n"},
      {"names the columns show alike, and directories",
       "ZEL/SYS",
       {with_tail("ZEL/SYS:/srv/??", {"path=/srv/" + japan}), kHeading,
        with_tail(file_line("??.txt", "3,000,000", "ann"), {"name=" + japan}),
        with_tail(file_line("??.txt", "4,000,000", "ann"), {"name=" + china}),
        file_line("tb", "5,000,000", "ann"), with_tail(file_line("tb", "6,000,000", "ann"), {"name=tb "}),
        with_tail(file_line("bad?", "7,000,000", "ann"), {"name=bad\xff\x01"}),
        with_tail(file_line("   ", "8,000,000", "ann"), {"name=   "}),
        with_tail(file_line("a-long-name-with-" + japan, "9,000,000", "ann"), {"name=a-long-name-with-" + japan}),
        "ZEL/SYS:/srv/caf\x82", file_line("r\x82sum\x82", "2,500,000", "ann")},
       "lines 11, files 8, bytes 44500000, unusual 0\n"
       "owner ann 8 44500000\n"
       "big /srv/" + japan + " | " + japan + " 3000000 ann\nbig /srv/" + japan + " | " + china + " 4000000 ann\n"
       "big /srv/" + japan + " | tb 5000000 ann\nbig /srv/" + japan + " | tb  6000000 ann\n"
       "big /srv/" + japan + " | bad\\xFF\\x01 7000000 ann\nbig /srv/" + japan + " |     8000000 ann\n"
       "big /srv/" + japan + " | a-long-name-with-" + japan + " 9000000 ann\n"
       "big /srv/caf\xc3\xa9 | r\xc3\xa9sum\xc3\xa9 2500000 ann\n"},
      {"another name of a file counted before",
       "ZEL/SYS",
       {"ZEL/SYS:/a", kHeading, file_line("ONE", "3,000,000", "bo"),
        with_tail(file_line("TWO", "3,000,000", "bo"), {"counted=no"}),
        with_tail(file_line("THREE", big, "bo", true), {"size=30000000000", "counted=no"}),
        "LINK                <FILE LINK>  2026-12-01 10:00 bo"},
       "lines 6, files 1, bytes 3000000, unusual 0\n"
       "owner bo 1 3000000\n"
       "big /a | ONE 3000000 bo\n"},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(collect(c.prefix, c.lines)), c.expected);
  }
  // Sums past what 64 bits hold stay at the largest.
  std::vector<std::string> lines;
  for (int i = 0; i < 12; ++i)
    lines.push_back(with_tail(file_line("X" + std::to_string(i), big, "root", true), {"size=999999999999999999"}));
  const HistoryRun r = collect("ZEL/SYS", lines);
  EXPECT_EQ(r.total_bytes, LLONG_MAX);
  EXPECT_EQ(r.owners.at(0).bytes, LLONG_MAX);
}

// An exact name as bytes, as exact text and in the code page's glyphs.
TEST(RunSummary, ExactNamesAndTheirGlyphs) {
  struct Case {
    std::string bytes, exact, shown;
  } cases[] = {
      {"plain.txt", "plain.txt", "plain.txt"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\x82"},
      {"\xe6\x97\xa5.txt", "\xe6\x97\xa5.txt", "?.txt"},
      {"bad\xff\x01\x7f", "bad\\xFF\\x01\\x7F", "bad???"},
      {"\xc2\x85", "\\xC2\\x85", "?"},                          // a control character of the upper half
      {"\xed\xa0\x80", "\\xED\\xA0\\x80", "???"},               // a surrogate is no character
      {"\xc0\xaf", "\\xC0\\xAF", "??"},                         // nor is an overlong form
      {"a\\x41", "a\\x41", "aA"},                               // an escape already: kept
      {"a\\b\\x4", "a\\b\\x4", "a\\b\\x4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(data::exact_text(c.bytes), c.exact);
    EXPECT_EQ(data::exact_text(c.exact), c.exact);
    EXPECT_EQ(data::shown_text(c.exact), c.shown);
  }
}

TEST(RunSummary, OwnersComeLargestFirstThenByName) {
  const HistoryRun r = collect("ZEL/SYS", {file_line("A", "5", "zed"), file_line("B", "7", "amy"), file_line("C", "5", "bob"),
                                            file_line("D", "2", "zed")});
  EXPECT_EQ(describe(r), "lines 4, files 4, bytes 19, unusual 0\nowner amy 1 7\nowner zed 2 7\nowner bob 1 5\n");
  // Owners alike in their first bytes, or in all but their length, are owners of their own.
  std::vector<std::string> lines;
  // (an owner 32 characters longer than another of the same first 8 as well).
  const std::string longer = "administ" + std::string(32, 'x');
  const char* const owners[] = {"administrator1", "administrator2", "administ", "administr", "administrator1",
                                "1000", "10000", "1000", longer.c_str(), "administ"};
  for (int i = 0; i < 10; ++i) lines.push_back(file_line("F" + std::to_string(i), std::to_string(10 + i), owners[i]));
  EXPECT_EQ(describe(collect("ZEL/SYS", lines)),
            "lines 10, files 10, bytes 145, unusual 0\nowner 1000 2 32\nowner administ 2 31\n"
            "owner administrator1 2 24\nowner " + longer + " 1 18\n"
            "owner 10000 1 16\nowner administr 1 13\nowner administrator2 1 11\n");
  // Many owners, their files taking turns: owner i has i + 1 files of i + 1 bytes each. Given
  // line by line or all at once, the same summary.
  lines.clear();
  constexpr int kOwners = 300;
  for (int round = 0; round < kOwners; ++round)
    for (int i = round; i < kOwners; ++i)
      lines.push_back(file_line("F", std::to_string(i + 1), "user-" + std::to_string(i)));
  const HistoryRun many = collect("ZEL/SYS", lines);
  ASSERT_EQ(many.owners.size(), size_t(kOwners));
  for (int i = 0; i < kOwners; ++i) {
    const OwnerTotal& o = many.owners[size_t(kOwners - 1 - i)];
    EXPECT_EQ(o.owner, "user-" + std::to_string(i));
    EXPECT_EQ(o.files, i + 1);
    EXPECT_EQ(o.bytes, (i + 1) * (i + 1));
  }
  data::RunSummary at_once("ZEL/SYS");
  std::vector<std::string_view> views(lines.begin(), lines.end());
  at_once.add_lines(views.data(), views.size());
  EXPECT_EQ(describe(at_once.take()), describe(many));
}

// A listing's summary added line by line, or in parts cut anywhere, each part summed up on its
// own and the parts then added in order, is the same: lines before a part's first header belong
// to the directory of the part before (with an exact path, or one whose exact text comes from
// its glyphs), owners meet across the parts, and the big files keep their order, those beyond
// the ones kept in memory too.
TEST(RunSummary, APartsSummaryAddedInOrderIsTheWholeListings) {
  const std::string big = "9,999,999,999", japan = "\xe6\x97\xa5\xe6\x9c\xac.txt";
  const std::string long_owner = "administrator-of-the-file-server";
  const std::vector<std::string> lines = {
      file_line("LOOSE", "3,000,000", "ann"),  // before any header
      "ZEL/SYS:/a", kHeading, file_line("A1", "4,000,000", "ann"), file_line("A2", "12", long_owner),
      with_tail("ZEL/SYS:/srv/??", {"path=/srv/" + japan}), file_line("J1", "5,000,000", long_owner),
      with_tail(file_line("??.txt", "6,000,000", "bob"), {"name=" + japan}),
      with_tail(file_line("J3", big, "bob", true), {"size=30000000000"}),
      with_tail(file_line("J4", "7,000,000", "bob"), {"counted=no"}),
      "ZEL/SYS:/srv/caf\x82", file_line("r\x82sum\x82", "2,500,000", "ann"), file_line("small", "1", "cy"),
      "not a line of the layout", file_line("a-long-name-of-a-file.txt", "8,000,000", "cy"),
      "ZEL/SYS:/z", file_line("Z1", "9,000,000", "ann")};
  auto all = [](const HistoryRun& r) {
    std::string s = describe(r);
    EXPECT_EQ(data::for_each_big_file(r, [&](const BigFile& f, int64_t) {
                s += "each " + f.directory + " | " + f.name + " " + std::to_string(f.size) + " " + f.owner + "\n";
                return 0;
              }),
              0);
    return s;
  };
  for (const size_t in_memory : {size_t(100), size_t(3)}) {
    data::RunSummary whole("ZEL/SYS", in_memory);
    for (const std::string& l : lines) whole.add_line(l);
    const std::string want = all(whole.take());
    // Every cut into three: the first lines added one by one, then a part, then the rest as a
    // part again or one by one.
    for (size_t a = 0; a <= lines.size(); ++a) {
      for (size_t b = a; b <= lines.size(); ++b) {
        for (const bool rest_in_part : {true, false}) {
          SCOPED_TRACE("cut after lines " + std::to_string(a) + " and " + std::to_string(b) + ", " +
                       std::to_string(in_memory) + " big files in memory" + (rest_in_part ? ", the rest a part" : ""));
          data::RunSummary summary("ZEL/SYS", in_memory);
          const std::unique_ptr<data::RunSummary> part = summary.new_part();
          for (size_t i = 0; i < a; ++i) summary.add_line(lines[i]);
          for (size_t i = a; i < b; ++i) part->add_line(lines[i]);
          summary.add_part(*part);
          for (size_t i = b; i < lines.size(); ++i) (rest_in_part ? *part : summary).add_line(lines[i]);
          if (rest_in_part) summary.add_part(*part);
          EXPECT_EQ(all(summary.take()), want);
        }
      }
    }
  }
}

// The big files beyond those kept in memory on a file system that fills up: the run is not kept
// (the store's error), the runs kept before stay whole, and nothing is left behind. A small file
// system of its own (root mounts it; skipped where it cannot).
TEST(RunSummary, BigFilesOnAFullFileSystemKeepNoRun) {
  const fs::path dir = testing_support::make_temp_dir("talven-history-full-");
  ASSERT_FALSE(dir.empty());
  InDir in_dir(dir);
  fs::create_directory("small");
  const std::string small = (dir / "small").string();
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=96k,mode=0777") != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{small};
  fs::current_path(small);
  HistoryRun first = collect("ZEL/SYS", {"ZEL/SYS:/a", file_line("ONE", "3,000,000", "ann")});
  first.query = "FULL";
  ASSERT_EQ(data::history_add(&first, 10), 0);

  data::RunSummary summary("ZEL/SYS", 10);
  summary.add_line("ZEL/SYS:/srv/a-directory-with-a-rather-long-name");
  for (int i = 0; i < 4000; ++i)
    summary.add_line(file_line("a-file-with-a-long-name-" + std::to_string(i) + ".img", "3,000,000", "ann"));
  HistoryRun big = summary.take();
  big.query = "FULL";
  EXPECT_EQ(data::for_each_big_file(big, [](const BigFile&, int64_t) { return 0; }), 39);  // DISK FULL
  EXPECT_NE(data::history_add(&big, 10), 0);
  big = HistoryRun{};
  std::vector<HistoryRun> runs;
  ASSERT_EQ(data::history_runs("FULL", &runs), 0);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].id, first.id);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(".")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"HISTORY.DAT"});
  fs::current_path(dir);
}

// A run kept by the last release (its names its code page text as UTF-8, as stored then) and a
// run of today's listing of the same files: the same files, compared size for size.
TEST(RunSummary, RunsKeptBeforeCompareWithTodaysListings) {
  const fs::path dir = testing_support::make_temp_dir("talven-history-upgrade-");
  ASSERT_FALSE(dir.empty());
  InDir in_dir(dir);
  // The names as the last release stored them (its code page text as UTF-8, which is also
  // their exact text).
  HistoryRun old;
  old.query = "UPGRADE";
  old.file_count = 2;
  old.big_files = {{"/srv/r\xc3\xa9sum\xc3\xa9s", "caf\xc3\xa9.dat", 3000000, "ann"},
                   {"/srv/r\xc3\xa9sum\xc3\xa9s", "plain.dat", 3000000, "ann"}};
  ASSERT_EQ(data::history_add(&old, 10), 0);
  HistoryRun before;
  ASSERT_EQ(data::history_run("UPGRADE", old.id, &before), 0);
  const HistoryRun now = collect("ZEL/SYS", {"ZEL/SYS:/srv/r\x82sum\x82s", kHeading,
                                             file_line("caf\x82.dat", "4,000,000", "ann"),
                                             file_line("plain.dat", "3,000,000", "ann")});
  const auto changes = data::big_file_changes(&before, now);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].kind, data::BigFileChange::Kind::Grown);
  EXPECT_EQ(changes[0].file.name, "caf\xc3\xa9.dat");
  EXPECT_EQ(changes[0].change, 1000000);
}

// The report build gives the summary every line whole, also past column 80, at the read
// buffer's edges and where a line needs forming (tabs, carriage returns); the unusual count is
// the report's own.
TEST(RunSummary, TheReportBuildGivesEveryLineWhole) {
  const fs::path dir = testing_support::make_temp_dir("talven-history-build-");
  ASSERT_FALSE(dir.empty());
  InDir in_dir(dir);
  std::string listing = "ZEL/SYS:/data/a-rather-long-directory-name\n" + kHeading + "\r\n";
  long long bytes = 0;
  const int kFiles = 20000;  // about 2 MiB: lines cross the read buffer's edge
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back("file-with-a-long-name-number-" + std::to_string(i) + ".dat");
    const long long size = 2000001 + i;
    bytes += size;
    listing += file_line(names.back(), report::with_separators(size), "alice") + (i % 2 ? "\r\n" : "\n");
  }
  // A line the reader forms: a tab in the heading, and a carriage return that writes the
  // start of the line again.
  listing += "Name\t\t  Bytes\n";
  listing += "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\r" +
             file_line("last-file-with-a-long-name-too.dat", "2,000,000", "bob") + "\n";
  // A plain file is read a second time for the summary, a pipe only once: both give it all.
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "a pipe" : "a plain file");
    fs::remove("LISTING.QRY");
    std::thread writer;
    if (pipe) {
      ASSERT_EQ(::mkfifo("LISTING.QRY", 0600), 0);
      writer = std::thread([&listing] { std::ofstream("LISTING.QRY", std::ios::binary) << listing; });
    } else {
      std::ofstream("LISTING.QRY", std::ios::binary) << listing;
    }
    report::ReportInput in;
    in.query_name = "LISTING";
    in.output_file = "LISTING.QRY";
    data::RunSummary summary(in.server_volume_prefix);
    in.summary = &summary;
    report::ReportCallbacks cb;
    cb.rename_tmp = [] { fs::remove("TEMP.FIL"); };
    const report::ReportResult result = report::build_report(in, cb);
    if (writer.joinable()) writer.join();
    ASSERT_EQ(result.outcome, report::ReportResult::Outcome::Completed);
    const HistoryRun r = summary.take();
    EXPECT_EQ(r.line_count, result.row_count);
    EXPECT_EQ(r.line_count, kFiles + 4);
    EXPECT_EQ(r.unusual_count, result.unusual_count);
    EXPECT_EQ(r.unusual_count, kFiles);
    EXPECT_EQ(r.file_count, kFiles + 1);
    EXPECT_EQ(r.total_bytes, bytes + 2000000);
    std::vector<BigFile> big;
    ASSERT_EQ(data::all_big_files(r, &big), 0);
    ASSERT_EQ(big.size(), size_t(kFiles));
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_EQ(big[size_t(i)].name, names[size_t(i)]) << i;
      ASSERT_EQ(big[size_t(i)].directory, "/data/a-rather-long-directory-name");
    }
    ASSERT_EQ(r.owners.size(), 2u);
    EXPECT_EQ(r.owners[1].owner, "bob");
    EXPECT_EQ(r.owners[1].bytes, 2000000);
  }
}

// ---- What changed ----

BigFile big(const std::string& dir, const std::string& name, long long size, const std::string& owner = "u") {
  return BigFile{dir, name, size, owner};
}

std::string describe(const std::vector<data::BigFileChange>& changes) {
  std::string s;
  for (const auto& c : changes) {
    const char* kind = c.kind == data::BigFileChange::Kind::New ? "new" : c.kind == data::BigFileChange::Kind::Grown ? "grown" : "gone";
    s += std::string(kind) + " " + c.file.directory + "/" + c.file.name + " " + std::to_string(c.file.size) + " " +
         std::to_string(c.before) + " " + std::to_string(c.change) + "\n";
  }
  return s;
}

TEST(HistoryChanges, BigFilesNewGrownAndGoneInTheirOrder) {
  HistoryRun before, now;
  before.big_files = {big("/a", "X", 3000000), big("/a", "Y", 5000000), big("/b", "X", 4000000),
                      big("/a", "Z", 2500000), big("/a", "S", 6000000), big("/a", "K", 2100000)};
  // X in /a stays, Y grows, X in /b goes, Z falls below the limit, S shrinks but stays big,
  // K stays; two new ones, and one that appears in a second directory under a known name.
  now.big_files = {big("/a", "X", 3000000), big("/a", "Y", 7000000), big("/a", "S", 5000000),
                   big("/c", "N", 9000000), big("/c", "M", 2100000), big("/a", "K", 2100000),
                   big("/d", "Y", 2200000)};
  EXPECT_EQ(describe(data::big_file_changes(&before, now)),
            "new /c/N 9000000 0 9000000\n"
            "new /d/Y 2200000 0 2200000\n"
            "new /c/M 2100000 0 2100000\n"
            "grown /a/Y 7000000 5000000 2000000\n"
            "gone /b/X 4000000 4000000 -4000000\n"
            "gone /a/Z 2500000 2500000 -2500000\n");
  // The first run: every big file is new; ties by directory and name.
  HistoryRun first;
  first.big_files = {big("/b", "B", 3000000), big("/a", "B", 3000000), big("/a", "A", 3000000)};
  EXPECT_EQ(describe(data::big_file_changes(nullptr, first)),
            "new /a/A 3000000 0 3000000\nnew /a/B 3000000 0 3000000\nnew /b/B 3000000 0 3000000\n");
}

// A query that lists a directory twice names its files twice: each time is matched with the same
// time in the run before, so a file that stayed is no change, however often it is named.
TEST(HistoryChanges, AFileNamedTwiceIsMatchedTimeForTime) {
  HistoryRun before, now;
  before.big_files = {big("/a", "X", 3000000), big("/a", "Y", 3000000), big("/a", "X", 3000000),
                      big("/a", "Y", 3000000)};
  now.big_files = {big("/a", "X", 3000000), big("/a", "Y", 4000000), big("/a", "X", 3000000),
                   big("/a", "Y", 3000000), big("/a", "X", 3000000)};
  EXPECT_EQ(describe(data::big_file_changes(&before, now)),
            "new /a/X 3000000 0 3000000\n"
            "grown /a/Y 4000000 3000000 1000000\n");
  EXPECT_EQ(describe(data::big_file_changes(&now, before)),
            "gone /a/X 3000000 3000000 -3000000\n");
}

TEST(HistoryChanges, OwnersLargestFirstThenThoseGone) {
  HistoryRun before, now;
  before.owners = {{"alice", 4, 10}, {"bob", 2, 5}, {"carol", 1, 1}, {"1001", 1, 2}};
  now.owners = {{"alice", 4, 10}, {"bob", 3, 8}, {"dave", 1, 3}};
  std::string s;
  for (const auto& c : data::owner_changes(&before, now))
    s += c.total.owner + " " + std::to_string(c.total.files) + " " + std::to_string(c.total.bytes) + " " +
         std::to_string(c.files_change) + " " + std::to_string(c.bytes_change) + (c.is_new ? " new" : "") + "\n";
  EXPECT_EQ(s, "alice 4 10 0 0\nbob 3 8 1 3\ndave 1 3 1 3 new\n1001 0 0 -1 -2\ncarol 0 0 -1 -1\n");
  std::string first;
  for (const auto& c : data::owner_changes(nullptr, now)) first += c.total.owner + (c.is_new ? " new\n" : "\n");
  EXPECT_EQ(first, "alice new\nbob new\ndave new\n");
}

// ---- The store ----

enum class Engine { Sqlite, Postgres };

class HistoryStore : public testing_support::TempDirTest, public ::testing::WithParamInterface<Engine> {
 protected:
  HistoryStore() : TempDirTest("talven-history-") {}
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    work_in();
    if (GetParam() == Engine::Postgres) {
      conninfo_ = testing_support::pg_conninfo();
      if (conninfo_.empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
      schema_ = testing_support::pg_new_schema();
      std::ofstream("TALVEN.INI") << "DATABASE=" << conninfo_ << "\nSCHEMA=" << schema_ << "\n";
    }
  }
  void TearDown() override {
    if (!schema_.empty()) testing_support::pg_exec("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE", conninfo_);
    TempDirTest::TearDown();
  }
  // The rows of a table of the store.
  long long rows(const std::string& table) {
    const std::string sql = "SELECT count(*) FROM ";
    const std::string text = GetParam() == Engine::Sqlite
                                 ? testing_support::query_sql("HISTORY.DAT", sql + "\"" + table + "\"")
                                 : testing_support::pg_text(sql + "\"" + schema_ + "\".\"" + table + "\"", conninfo_);
    return std::stoll(text);
  }
  std::string conninfo_, schema_;
};

INSTANTIATE_TEST_SUITE_P(Stores, HistoryStore, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const ::testing::TestParamInfo<Engine>& i) {
                           return std::string(i.param == Engine::Sqlite ? "Sqlite" : "Postgres");
                         });

HistoryRun sample_run(const std::string& query, int n, int big_files = 2) {
  HistoryRun r;
  r.query = query;
  r.when = 1797900000 + n;
  r.station = "host-" + std::to_string(n) + ":" + std::to_string(100 + n);
  r.lines_per_page = 59;
  r.line_count = 1000 + n;
  r.file_count = 900 + n;
  r.total_bytes = 12345678901LL + n;
  r.unusual_count = 7 + n;
  r.owners = {{"alice", 500, 9000000000LL}, {"1001", 400 + n, 3345678901LL + n}};
  for (int i = 0; i < big_files; ++i)
    r.big_files.push_back({"/srv/r\xc3\xa9sum\xc3\xa9s/it's \"here\"",
                           "f" + std::to_string(i) + (i % 2 ? "-\xe6\x97\xa5\\xFF.dat" : "-\xc3\x84.dat "),
                           2000001LL + i, i % 2 ? "1001" : "alice"});
  return r;
}

// Runs are kept whole, per query (case ignored), newest first; code page 437 text, exact names
// and quotes come back as they went in.
TEST_P(HistoryStore, KeepsEveryRunWholePerQuery) {
  std::vector<HistoryRun> runs;
  ASSERT_EQ(data::history_runs("MONTHLY", &runs), 0);  // creates the file: no runs yet
  EXPECT_TRUE(runs.empty());
  HistoryRun a = sample_run("Monthly  ", 1), b = sample_run("MONTHLY", 2), c = sample_run("weekly", 3, 0);
  c.owners.clear();
  ASSERT_EQ(data::history_add(&a, 100), 0);
  ASSERT_EQ(data::history_add(&b, 100), 0);
  ASSERT_EQ(data::history_add(&c, 100), 0);
  EXPECT_GT(a.id, 0);
  EXPECT_GT(b.id, a.id);
  EXPECT_GT(c.id, b.id);

  ASSERT_EQ(data::history_runs("monthly", &runs), 0);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].id, b.id);
  EXPECT_EQ(runs[1].id, a.id);
  EXPECT_EQ(runs[1].query, "Monthly");
  EXPECT_EQ(runs[1].station, a.station);
  EXPECT_EQ(runs[1].when, a.when);
  EXPECT_EQ(runs[1].lines_per_page, 59);
  EXPECT_EQ(describe(runs[1]), "lines 1001, files 901, bytes 12345678902, unusual 8\n");

  HistoryRun got;
  ASSERT_EQ(data::history_run("MONTHLY", a.id, &got), 0);
  EXPECT_EQ(describe(got), describe(a));
  EXPECT_EQ(got.big_files[1].directory, "/srv/r\xc3\xa9sum\xc3\xa9s/it's \"here\"");
  EXPECT_EQ(got.big_files[1].name, "f1-\xe6\x97\xa5\\xFF.dat");
  EXPECT_EQ(got.big_files[0].name, "f0-\xc3\x84.dat ");
  EXPECT_EQ(data::history_run("WEEKLY", a.id, &got), 35);
  EXPECT_EQ(data::history_run("MONTHLY", c.id + 100, &got), 35);
  ASSERT_EQ(data::history_run("WEEKLY", c.id, &got), 0);
  EXPECT_EQ(describe(got), describe(c));

  bool found = false;
  ASSERT_EQ(data::history_previous("monthly", b.id, &got, &found), 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(got.id, a.id);
  EXPECT_EQ(describe(got), describe(a));
  ASSERT_EQ(data::history_previous("MONTHLY", a.id, &got, &found), 0);
  EXPECT_FALSE(found);
}

// Names holding what a store's own formats give a meaning to (tabs, line ends,
// backslashes, escapes of their own, quotes) and bytes that are not UTF-8, and owners with
// backslashes, quotes and the code page's letters, come back exactly, among many rows.
TEST_P(HistoryStore, AnyNameComesBackExactly) {
  const std::vector<std::string> names = {
      "tab\there", "line\nfeed", "carriage\rreturn", "back\\slash", "\\N", "\\.", "\\x41 not A",
      "\\\\two", "'single' \"double\"", "raw \xff\xfe bytes", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5", "end\\"};
  const std::vector<std::string> owners = {"end\\", "b\\s", "\x94ne", "q'\"", "\\N"};
  HistoryRun run;
  run.query = "ODD";
  for (size_t i = 0; i < owners.size(); ++i) run.owners.push_back({owners[i], (long long)(i + 1), 2000001LL * (long long)(i + 1)});
  for (int copy = 0; copy < 300; ++copy)
    for (size_t i = 0; i < names.size(); ++i)
      run.big_files.push_back({"/srv/" + names[(i + 1) % names.size()], names[i] + std::to_string(copy),
                               2000001LL + copy, owners[i % owners.size()]});
  ASSERT_EQ(data::history_add(&run, 10), 0);
  HistoryRun got;
  ASSERT_EQ(data::history_run("ODD", run.id, &got), 0);
  ASSERT_EQ(got.owners.size(), owners.size());
  for (size_t i = 0; i < owners.size(); ++i) EXPECT_EQ(got.owners[i].owner, owners[i]) << i;
  ASSERT_EQ(got.big_files.size(), run.big_files.size());
  for (size_t i = 0; i < got.big_files.size(); ++i) {
    SCOPED_TRACE(i);
    const BigFile& want = run.big_files[i];
    EXPECT_EQ(got.big_files[i].directory, data::exact_text(want.directory));
    EXPECT_EQ(got.big_files[i].name, data::exact_text(want.name));
    EXPECT_EQ(got.big_files[i].size, want.size);
    EXPECT_EQ(got.big_files[i].owner, want.owner);
    if (::testing::Test::HasFailure()) return;
  }
  // The escapes stand for themselves; the bytes that are not text are escaped once.
  EXPECT_EQ(got.big_files[3].name, "back\\slash0");
  EXPECT_EQ(got.big_files[4].name, "\\N0");
  EXPECT_EQ(got.big_files[6].name, "\\x41 not A0");
  EXPECT_EQ(got.big_files[0].name, "tab\\x09here0");
  EXPECT_EQ(got.big_files[9].name, "raw \\xFF\\xFE bytes0");
}

// A server that takes the run's big files no further (here: a trigger that sleeps as the copy
// begins, the data filling the connection meanwhile) holds the run up no longer than the busy
// limit, or than a second after a termination signal; nothing of the run is kept, and the
// next run is kept whole.
TEST_P(HistoryStore, ACopyTheServerStopsTakingEndsAtTheBusyLimitOrASignal) {
  if (GetParam() != Engine::Postgres) GTEST_SKIP() << "waits on the server only";
  HistoryRun first = sample_run("SLOW", 1);
  ASSERT_EQ(data::history_add(&first, 10), 0);
  const std::string q = "\"" + schema_ + "\"";
  ASSERT_EQ(testing_support::pg_exec("CREATE FUNCTION " + q + ".slow() RETURNS trigger LANGUAGE plpgsql AS "
                                     "$$ BEGIN PERFORM pg_sleep(60); RETURN NULL; END $$; "
                                     "CREATE TRIGGER slow BEFORE INSERT ON " + q + ".\"HISTORY_BIG\" "
                                     "FOR EACH STATEMENT EXECUTE FUNCTION " + q + ".slow()",
                                     conninfo_),
            "");
  // More than the connection holds: 200,000 rows of about 100 bytes.
  HistoryRun big = sample_run("SLOW", 2, 0);
  for (int i = 0; i < 200000; ++i)
    big.big_files.push_back({"/srv/a-directory-of-some-length/and-deeper", "file-number-" + std::to_string(i) + "-of-many.dat",
                             2000001LL + i, "alice"});
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  {
    SCOPED_TRACE("the busy limit");
    platform::holds::set_busy_limit_ms(1000);
    const auto t0 = Clock::now();
    EXPECT_NE(data::history_add(&big, 10), 0);
    EXPECT_LT(seconds_since(t0), 5.0) << "the limit, and the cancel ending the copy";
    platform::holds::set_busy_limit_ms(0);
  }
  {
    SCOPED_TRACE("a termination signal");
    const pid_t child = ::fork();
    if (child == 0) {
      platform::install_termination_handlers();
      platform::holds::set_busy_limit_ms(60000);
      _exit(data::history_add(&big, 10) == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "it waits for the server";
    const auto t0 = Clock::now();
    ::kill(child, SIGTERM);
    while (::waitpid(child, &status, WNOHANG) == 0 && seconds_since(t0) < 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LT(seconds_since(t0), 1.5);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  }
  EXPECT_EQ(rows("HISTORY_RUNS"), 1);
  EXPECT_EQ(rows("HISTORY_BIG"), 2);
  ASSERT_EQ(testing_support::pg_exec("DROP TRIGGER slow ON " + q + ".\"HISTORY_BIG\"", conninfo_), "");
  ASSERT_EQ(data::history_add(&big, 10), 0);
  EXPECT_EQ(rows("HISTORY_BIG"), 200002);
}

// A summary of more big files than it keeps in memory keeps the others on disk until the run is
// added: the run kept is the one kept from memory alone, file for file.
TEST_P(HistoryStore, BigFilesBeyondMemoryAreKeptAsFromMemory) {
  std::vector<std::string> lines;
  for (int d = 0; d < 30; ++d) {
    lines.push_back(with_tail("ZEL/SYS:/srv/d" + std::to_string(d) + "/??", {"path=/srv/d" + std::to_string(d) + "/\xe6\x97\xa5"}));
    for (int i = 0; i < 100; ++i) {
      const std::string name = "file-with-a-long-name-" + std::to_string(d * 100 + i) + ".dat";
      std::string line = file_line(name, report::with_separators(2000001 + d * 1000 + i), i % 3 ? "alice" : "b\x94" "b");
      if (i % 7 == 0) line = with_tail(line, {"name=" + name + "\\xFF"});
      lines.push_back(line);
      if (i % 10 == 0) lines.push_back(file_line("small" + std::to_string(i), "10", "carol"));
    }
  }
  data::RunSummary bounded("ZEL/SYS", 100), whole("ZEL/SYS", 1000000);
  for (const std::string& l : lines) {
    bounded.add_line(l);
    whole.add_line(l);
  }
  HistoryRun a = bounded.take(), b = whole.take();
  EXPECT_EQ(data::big_file_count(a), 3000);
  EXPECT_EQ(data::big_file_count(b), 3000);
  EXPECT_EQ(describe(a), describe(b));
  a.query = b.query = "BIG";
  ASSERT_EQ(data::history_add(&b, 10), 0);
  ASSERT_EQ(data::history_add(&a, 10), 0);
  HistoryRun from_memory, from_disk;
  ASSERT_EQ(data::history_run("BIG", b.id, &from_memory), 0);
  ASSERT_EQ(data::history_run("BIG", a.id, &from_disk), 0);
  EXPECT_EQ(from_disk.big_files.size(), 3000u);
  EXPECT_EQ(describe(from_disk), describe(from_memory));
  EXPECT_TRUE(data::big_file_changes(&from_memory, from_disk).empty());
  // Every file in its own directory, with its own name, size and owner, whichever rows were
  // stored together.
  for (int d = 0, at = 0; d < 30; ++d)
    for (int i = 0; i < 100; ++i, ++at) {
      SCOPED_TRACE(at);
      const BigFile& f = from_disk.big_files[size_t(at)];
      EXPECT_EQ(f.directory, "/srv/d" + std::to_string(d) + "/\xe6\x97\xa5");
      EXPECT_EQ(f.name, "file-with-a-long-name-" + std::to_string(d * 100 + i) + ".dat" + (i % 7 == 0 ? "\\xFF" : ""));
      EXPECT_EQ(f.size, 2000001 + d * 1000 + i);
      EXPECT_EQ(f.owner, i % 3 ? "alice" : "b\x94" "b");
      if (::testing::Test::HasFailure()) return;
    }
}

// Adding a run removes the oldest runs of that query beyond the limit, with their owners and
// big files; other queries keep theirs.
TEST_P(HistoryStore, KeepsTheNewestRunsOfEachQuery) {
  HistoryRun other = sample_run("OTHER", 0);
  ASSERT_EQ(data::history_add(&other, 3), 0);
  std::vector<int64_t> ids;
  for (int i = 1; i <= 5; ++i) {
    HistoryRun r = sample_run("MONTHLY", i);
    ASSERT_EQ(data::history_add(&r, 3), 0);
    ids.push_back(r.id);
  }
  std::vector<HistoryRun> runs;
  ASSERT_EQ(data::history_runs("MONTHLY", &runs), 0);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].id, ids[4]);
  EXPECT_EQ(runs[2].id, ids[2]);
  HistoryRun got;
  EXPECT_EQ(data::history_run("MONTHLY", ids[1], &got), 35);
  EXPECT_EQ(data::history_run("OTHER", other.id, &got), 0);
  EXPECT_EQ(rows("HISTORY_RUNS"), 4);
  EXPECT_EQ(rows("HISTORY_BIG"), 8);
  EXPECT_EQ(rows("HISTORY_OWNERS"), 8);
  // A smaller limit later trims at the next run.
  HistoryRun r = sample_run("MONTHLY", 6);
  ASSERT_EQ(data::history_add(&r, 1), 0);
  ASSERT_EQ(data::history_runs("MONTHLY", &runs), 0);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].id, r.id);
}

// Two stations adding runs of the same query at once: every run whole, numbers unique.
TEST_P(HistoryStore, TwoStationsAddingAtOnceKeepEveryRunWhole) {
  std::vector<HistoryRun> runs;
  ASSERT_EQ(data::history_runs("MONTHLY", &runs), 0);  // the file exists before they start
  constexpr int kRuns = 8, kBig = 400;
  std::vector<pid_t> children;
  for (int station = 0; station < 2; ++station) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kRuns; ++i) {
        HistoryRun r = sample_run("MONTHLY", station * 100 + i, kBig);
        failed += data::history_add(&r, 100) != 0;
      }
      ::_exit(failed);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ASSERT_EQ(data::history_runs("MONTHLY", &runs), 0);
  ASSERT_EQ(runs.size(), size_t(2 * kRuns));
  for (size_t i = 1; i < runs.size(); ++i) EXPECT_LT(runs[i].id, runs[i - 1].id);
  for (const HistoryRun& listed : runs) {
    HistoryRun got;
    ASSERT_EQ(data::history_run("MONTHLY", listed.id, &got), 0);
    const int n = int(got.when - 1797900000);
    EXPECT_EQ(describe(got), describe(sample_run("MONTHLY", n, kBig))) << listed.id;
  }
}

// The history moved from the file onto the server and back: every run whole under its number,
// numbers given later above them; a target that holds runs is never written.
TEST(HistoryMove, TheRunsGoToTheServerAndBackWhole) {
  const std::string conninfo = testing_support::pg_conninfo();
  if (conninfo.empty()) GTEST_SKIP() << "no PostgreSQL server can be started here";
  const fs::path dir = testing_support::make_temp_dir("talven-history-move-");
  ASSERT_FALSE(dir.empty());
  InDir in_dir(dir);
  const std::string schema = testing_support::pg_new_schema();
  struct Drop {
    std::string schema, conninfo;
    ~Drop() { testing_support::pg_exec("DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE", conninfo); }
  } drop{schema, conninfo};
  auto server = [&](bool on) {
    if (on) std::ofstream("TALVEN.INI") << "DATABASE=" << conninfo << "\nSCHEMA=" << schema << "\n";
    else fs::remove("TALVEN.INI");
  };
  auto all_runs = [] {
    std::string s;
    for (const char* q : {"MONTHLY", "WEEKLY"}) {
      std::vector<HistoryRun> runs;
      EXPECT_EQ(data::history_runs(q, &runs), 0);
      for (const HistoryRun& listed : runs) {
        HistoryRun r;
        EXPECT_EQ(data::history_run(q, listed.id, &r), 0);
        s += std::to_string(r.id) + " " + r.query + " " + r.station + "\n" + describe(r);
      }
    }
    return s;
  };
  int64_t moved = 0;
  server(true);
  ASSERT_EQ(data::history_move(true, &moved), 0);
  EXPECT_EQ(moved, -1);  // no history yet: nothing to move
  server(false);
  int64_t last = 0;
  for (int i = 1; i <= 5; ++i) {
    HistoryRun r = sample_run(i % 2 ? "MONTHLY" : "WEEKLY", i, 3);
    ASSERT_EQ(data::history_add(&r, 2), 0);
    last = r.id;
  }
  const std::string files = all_runs();
  server(true);
  ASSERT_EQ(data::history_move(true, &moved), 0);
  EXPECT_EQ(moved, 4);
  EXPECT_FALSE(fs::exists("HISTORY.DAT"));
  EXPECT_EQ(all_runs(), files);
  HistoryRun later = sample_run("MONTHLY", 9, 1);
  ASSERT_EQ(data::history_add(&later, 100), 0);
  EXPECT_EQ(later.id, last + 1);
  const std::string on_server = all_runs();

  // Back, with talven-dbmove (the data files go with it).
  const std::string dbmove = std::string(TALVEN_BUILD_DIR) + "/talven-dbmove to-files '" + dir.string() + "' >out 2>err";
  ASSERT_EQ(std::system(dbmove.c_str()), 0);
  std::ifstream out("out");
  const std::string said((std::istreambuf_iterator<char>(out)), {});
  EXPECT_NE(said.find("HISTORY.DAT: 5 runs moved to the files\n"), std::string::npos) << said;
  EXPECT_EQ(testing_support::pg_text("SELECT to_regclass('\"" + schema + "\".\"HISTORY_RUNS\"')::text", conninfo), "<none>");
  server(false);
  EXPECT_EQ(all_runs(), on_server);
  HistoryRun again = sample_run("WEEKLY", 10, 1);
  ASSERT_EQ(data::history_add(&again, 100), 0);
  EXPECT_EQ(again.id, later.id + 1);

  // A target with runs: refused, both left as they were.
  server(true);
  HistoryRun there = sample_run("MONTHLY", 11, 1);
  ASSERT_EQ(data::history_add(&there, 100), 0);
  EXPECT_EQ(data::history_check_target(false), 80);
  EXPECT_EQ(data::history_move(false, &moved), 80);
  EXPECT_EQ(data::history_move(true, &moved), 80);
  server(false);
  std::vector<HistoryRun> runs;
  ASSERT_EQ(data::history_runs("WEEKLY", &runs), 0);
  EXPECT_EQ(runs.size(), 3u);
}

// A HISTORY.DAT that is not this program's run history is never changed.
TEST(HistoryFile, AFileNotOursIsRefusedAndLeftAsItIs) {
  const fs::path dir = testing_support::make_temp_dir("talven-history-file-");
  ASSERT_FALSE(dir.empty());
  InDir in_dir(dir);
  std::vector<HistoryRun> runs;
  std::ofstream("HISTORY.DAT") << "not a database at all, just text\n";
  HistoryRun r = sample_run("MONTHLY", 1);
  EXPECT_EQ(data::history_add(&r, 100), 36);
  EXPECT_EQ(data::history_runs("MONTHLY", &runs), 36);
  // Another data file of the program under the name.
  fs::remove("HISTORY.DAT");
  ASSERT_EQ(testing_support::exec_sql("HISTORY.DAT",
                                      "CREATE TABLE \"TALVEN_FILE\"(\"NAME\" TEXT PRIMARY KEY,\"VALUE\" TEXT NOT NULL);"
                                      "INSERT INTO \"TALVEN_FILE\" VALUES('FORMAT','1'),('LAYOUT','QUERY');"
                                      "PRAGMA application_id=1413565526;"),
            0);
  EXPECT_EQ(data::history_add(&r, 100), 36);
  EXPECT_EQ(testing_support::query_sql("HISTORY.DAT", "SELECT group_concat(name) FROM sqlite_master WHERE type='table'"),
            "TALVEN_FILE");
  // A 0-byte file (a station that died making it) is made anew.
  fs::remove("HISTORY.DAT");
  std::ofstream("HISTORY.DAT").close();
  EXPECT_EQ(data::history_add(&r, 100), 0);
  EXPECT_EQ(data::history_runs("MONTHLY", &runs), 0);
  EXPECT_EQ(runs.size(), 1u);
}

TEST(HistoryFile, TheRunsKeptComeFromTalvenIni) {
  const fs::path dir = testing_support::make_temp_dir("talven-history-ini-");
  ASSERT_FALSE(dir.empty());
  InDir in_dir(dir);
  EXPECT_EQ(data::history_keep(), 100);
  const std::vector<std::pair<std::string, int>> cases = {
      {"HISTORY_RUNS=3", 3},          {"history_runs = 250\r", 250}, {"HISTORY_RUNS=100000", 100000},
      {"HISTORY_RUNS=100001", 100},   {"HISTORY_RUNS=0", 100},       {"HISTORY_RUNS=-5", 100},
      {"HISTORY_RUNS=ten", 100},      {"HISTORY_RUNS=", 100},        {"; HISTORY_RUNS=3", 100},
  };
  for (const auto& [line, keep] : cases) {
    std::ofstream("TALVEN.INI") << "SERVER_VOLUME_PREFIX=ZEL/SYS\n" << line << "\n";
    EXPECT_EQ(data::history_keep(), keep) << line;
  }
}

}  // namespace
