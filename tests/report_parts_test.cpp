// A long listing is built in parts by several threads at once; on one processor (or for short
// pages, or a progress call for every line) line by line. Both builds must give the same report
// and section byte for byte, the same counts, the same progress calls and the same run summary,
// for every kind of listing: lines across the parts' edges, tabs and carriage returns, Ctrl+Z
// inside a line and at a line's start, a last line without line feed, a line longer than a part,
// read from the file or as a running command writes it, in pieces.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "data/history.hpp"
#include "report/report_builder.hpp"
#include "report/textfile.hpp"
#include "support/temp_dir.hpp"

namespace {

class ReportInParts : public testing_support::TempDirTest {
 public:
  using TempDirTest::get;
  using TempDirTest::put;
};

// The calling thread held to the processor it runs on while it lives (the build then sees one).
class OneProcessor {
 public:
  OneProcessor() {
    held_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(std::max(0, ::sched_getcpu()), &one);
    held_ = held_ && ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneProcessor() {
    if (held_) (void)::sched_setaffinity(0, sizeof before_, &before_);
  }
  bool held() const { return held_; }

 private:
  cpu_set_t before_;
  bool held_ = false;
};

// The listing as a running command gives it: in pieces of changing sizes.
class Pieces : public report::ByteSource {
 public:
  explicit Pieces(const std::string& bytes) : bytes_(bytes) {}
  long read(char* buf, std::size_t n) override {
    static constexpr std::size_t kSizes[] = {1, 4093, 77, 300000, 16, 65536, 2};
    const std::size_t take = std::min({n, bytes_.size() - at_, kSizes[turn_++ % std::size(kSizes)]});
    std::memcpy(buf, bytes_.data() + at_, take);
    at_ += take;
    return long(take);
  }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0, turn_ = 0;
};

struct Built {
  std::string report, section;
  long rows = 0, pages = 0, unusual = 0;
  std::vector<long> progress;
  std::vector<std::string> stops;
  data::HistoryRun summary;
  std::vector<std::string> big_files;  // directory, name, size and owner of each, in order
  bool operator==(const Built& o) const {
    auto owners = [](const data::HistoryRun& r) {
      std::vector<std::string> v;
      for (const auto& o : r.owners) v.push_back(o.owner + "/" + std::to_string(o.files) + "/" + std::to_string(o.bytes));
      return v;
    };
    return report == o.report && section == o.section && rows == o.rows && pages == o.pages && unusual == o.unusual &&
           progress == o.progress && stops == o.stops && summary.line_count == o.summary.line_count &&
           summary.file_count == o.summary.file_count && summary.total_bytes == o.summary.total_bytes &&
           summary.unusual_count == o.summary.unusual_count && owners(summary) == owners(o.summary) &&
           big_files == o.big_files;
  }
};

struct Case {
  const char* what;
  std::string listing;
};

class Builds {
 public:
  explicit Builds(ReportInParts& t) : t_(t) {}
  Built build(const Case& c, int lines_per_page, bool summary, bool pieces, bool one_processor) {
    t_.put("PARTS.QRY", c.listing);
    report::ReportInput in;
    in.query_name = "PARTS";
    in.description = "Parts";
    in.output_file = "PARTS.QRY";
    in.lines_per_page = lines_per_page;
    Pieces source(c.listing);
    if (pieces) in.listing_source = &source;
    data::RunSummary run_summary("ZEL/SYS");
    if (summary) in.summary = &run_summary;
    Built b;
    report::ReportCallbacks cb;
    cb.today = [] { return report::RunDate{1993, 3, 7}; };
    cb.progress_every = 256;
    cb.progress = [&](long row) { b.progress.push_back(row); };
    cb.stop = [&](const std::string& text) {
      b.stops.push_back(text);
      return true;
    };
    cb.rename_tmp = [&] { b.report = t_.get("TEMP.FIL"); };
    report::ReportResult r;
    {
      std::optional<OneProcessor> one;
      if (one_processor) {
        one.emplace();
        if (!one->held()) ADD_FAILURE() << "cannot hold the build to one processor";
      }
      r = report::build_report(in, cb);
    }
    b.section = t_.get("PARTS.ERR");
    b.rows = r.row_count;
    b.pages = r.page_count;
    b.unusual = r.unusual_count;
    if (summary) {
      b.summary = run_summary.take();
      EXPECT_EQ(data::for_each_big_file(b.summary, [&](const data::BigFile& f, int64_t) {
                  b.big_files.push_back(f.directory + "|" + f.name + "|" + std::to_string(f.size) + "|" + f.owner);
                  return 0;
                }),
                0);
    }
    return b;
  }

 private:
  ReportInParts& t_;
};

// A listing in NDIR's layout: directories of files, one in seven above 2000000 bytes.
std::string ndir_listing(int files) {
  std::string s;
  for (int i = 0; i < files; ++i) {
    if (i % 97 == 0) s += "ZEL/SYS:/srv/audit/d" + std::to_string(i / 97) + "\n";
    char line[160];
    const long long size = i % 7 == 0 ? 2000001LL + i : 1000LL + i % 900000;
    std::string shown = std::to_string(size);
    for (int at = int(shown.size()) - 3; at > 0; at -= 3) shown.insert(std::size_t(at), ",");
    std::snprintf(line, sizeof line, "F%07d.DAT      %13s  2026-03-03 02:02 %s\n", i, shown.c_str(),
                  i % 3 == 0 ? "alice" : i % 3 == 1 ? "bob" : "carol");
    s += line;
  }
  return s;
}

// Lines of every kind at random, so that line ends, CR LF pairs and long lines fall on and
// around the parts' edges.
std::string mixed_listing(unsigned seed, int lines) {
  std::mt19937 rng(seed);
  auto pick = [&](unsigned n) { return unsigned(rng() % n); };
  std::string s;
  for (int i = 0; i < lines; ++i) {
    std::string body = "N" + std::to_string(i) + std::string(17, ' ') + std::to_string(pick(10)) + ",";
    body += std::string(pick(90), char('a' + pick(26)));
    switch (pick(14)) {
      case 0: body += "   "; break;
      case 1: body.insert(pick(unsigned(body.size())), "\t"); break;
      case 2: body += "\rXY"; break;
      case 3: body.clear(); break;
      case 4: body.insert(3, "\f"); break;
      case 5: body += std::string(200, 'W') + "\tend"; break;
      default: break;
    }
    s += body + (pick(3) == 0 ? "\n" : "\r\n");
  }
  return s;
}

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"empty", ""});
  c.push_back({"one line feed", "\n"});
  c.push_back({"NDIR's layout across many parts", ndir_listing(30000)});
  c.push_back({"4096 lines: one part exactly", std::string(4096, '\n')});
  c.push_back({"4097 short lines", std::string(4096, '\n') + "LAST\n"});
  c.push_back({"every kind of line", mixed_listing(7, 20000)});
  c.push_back({"a last line without line feed", mixed_listing(8, 9000) + "NO END"});
  c.push_back({"a last line ending in a carriage return", mixed_listing(9, 9000) + "CR AT THE END\r"});
  c.push_back({"Ctrl+Z inside a line", mixed_listing(10, 9000) + "BEFORE\x1A AFTER\n" + mixed_listing(11, 9000)});
  c.push_back({"Ctrl+Z at a line's start", ndir_listing(9000) + "\x1A" + ndir_listing(100)});
  c.push_back({"a line longer than a part", ndir_listing(6000) + std::string(300000, 'X') + "\n" + ndir_listing(6000)});
  return c;
}

// The builds in parts and line by line agree, for every case, page length, source and with the
// summary on and off; and the build in parts did form the report in parts where it could (a
// fault there would show in the comparison, not only in a count of parts).
TEST_F(ReportInParts, EveryListingGivesTheSameReportInPartsAsLineByLine) {
  work_in();
  Builds b(*this);
  for (const Case& c : cases()) {
    for (int page : {6, 59, 99}) {
      for (bool pieces : {false, true}) {
        for (bool summary : {true, false}) {
          if (!summary && page != 59) continue;
          SCOPED_TRACE(std::string(c.what) + ", pages of " + std::to_string(page) + (pieces ? ", in pieces" : ", from the file") +
                       (summary ? ", with the summary" : ""));
          const Built line_by_line = b.build(c, page, summary, pieces, true);
          const Built in_parts = b.build(c, page, summary, pieces, false);
          EXPECT_TRUE(line_by_line.stops.empty()) << line_by_line.stops[0];
          EXPECT_FALSE(line_by_line.report.empty());
          EXPECT_EQ(in_parts.report.size(), line_by_line.report.size());
          EXPECT_TRUE(in_parts == line_by_line) << "rows " << in_parts.rows << " vs " << line_by_line.rows << ", unusual "
                                                << in_parts.unusual << " vs " << line_by_line.unusual;
        }
      }
    }
  }
}

}  // namespace
