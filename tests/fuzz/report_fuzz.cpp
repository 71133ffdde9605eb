// The listing reader and the report builder: any listing in, the report and its section out.
//
// Input: one byte for the lines per page (0..99), one that chooses the server/volume prefix
// (and with its bit 2, that the listing comes in pieces, as from a command still writing it),
// then the listing as the query's command wrote it.
//
// Checked, against a reading of the listing made here from the text-file rules: the report is
// the 16-line title page and then pages of the listing in order, each page as long as the page
// rule makes it (N lines, the last N + 1; with N of 5 or less one listing line a page) and
// ending in its footer with the next page number; the section holds exactly the listing's lines
// whose size is above 2000000 and that do not begin with the prefix, 40 to a page behind the
// heading block, and ends with a form-feed line; the join and the move ran, TEMP.FIL is gone,
// nothing stopped, and the counts of the result agree. The run's summary the build collects
// (handed its lines in the build's own buffers) equals one given the same lines one by one.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "data/history.hpp"
#include "platform/command.hpp"
#include "report/report_builder.hpp"
#include "report/textfile.hpp"

namespace fs = std::filesystem;

namespace {

constexpr size_t kWidth = 80;

// The listing's lines, 80 characters each, by the reading rules: a line ends at a line feed, a
// carriage return goes back to column 1, Ctrl+Z or the physical end ends the file, tabs go to
// the next stop of 8 after the line is formed, then the line is cut or filled to 80.
std::vector<std::string> reference_lines(std::string_view s) {
  const size_t stop = s.find('\x1a');
  if (stop != std::string_view::npos) s = s.substr(0, stop);
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < s.size()) {
    std::string raw;
    size_t col = 0;
    for (; i < s.size() && s[i] != '\n'; ++i) {
      if (s[i] == '\r') {
        col = 0;
        continue;
      }
      if (col < raw.size()) raw[col] = s[i];
      else raw.push_back(s[i]);
      ++col;
    }
    if (i < s.size()) ++i;  // the line feed
    std::string line;
    for (char c : raw) {
      if (c == '\t') line.append(8 - line.size() % 8, ' ');
      else line.push_back(c);
    }
    line.resize(kWidth, ' ');
    lines.push_back(line);
  }
  return lines;
}

// As written: trailing blanks removed.
std::string written(const std::string& line) {
  size_t n = line.find_last_not_of(' ');
  return n == std::string::npos ? std::string() : line.substr(0, n + 1);
}

bool unusual(const std::string& line, const std::string& prefix) {
  long long value = 0;
  for (int col : {19, 21, 22, 23, 25, 26, 27, 29, 30, 31}) {
    const char c = line[size_t(col - 1)];
    value = value * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
  }
  if (value <= 2000000) return false;
  return prefix.empty() || line.compare(0, prefix.size(), prefix) != 0;
}

// The file split at its CR LF pairs (the written lines hold neither CR nor LF).
std::vector<std::string> split_lines(const std::string& bytes) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find("\r\n", at);
    if (end == std::string::npos) fuzz::fail("a written line without CR LF");
    out.push_back(bytes.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

struct Cursor {
  const std::vector<std::string>& lines;
  size_t at = 0;
  const char* what;
  const std::string& take() {
    if (at >= lines.size()) fuzz::fail(std::string(what) + " ends too early");
    return lines[at++];
  }
  void expect(const std::string& want, const std::string& where) {
    const std::string& got = take();
    if (got != want) fuzz::fail(std::string(what) + ", " + where + ": '" + got + "' where '" + want + "' belongs");
  }
};

const std::string kPrefixes[] = {"ZEL/SYS", "", "F", "ZEL/SYS:PUBLIC"};

// The summary of the listing's whole lines, read one at a time.
data::HistoryRun summary_line_by_line(const std::string& path, const std::string& prefix) {
  data::RunSummary summary(prefix);
  report::TextReader reader;
  if (!reader.open(path).ok()) fuzz::fail("the listing cannot be read again");
  std::string line, whole;
  while (!reader.at_end()) {
    if (!reader.read_line(line, &whole).ok()) fuzz::fail("the listing cannot be read again");
    summary.add_line(whole);
  }
  return summary.take();
}

void expect_same(const data::HistoryRun& got, const data::HistoryRun& want) {
  if (got.line_count != want.line_count || got.file_count != want.file_count ||
      got.total_bytes != want.total_bytes || got.unusual_count != want.unusual_count)
    fuzz::fail("the summary's counts differ from the lines' own");
  if (got.owners.size() != want.owners.size()) fuzz::fail("the summary's owners differ");
  for (size_t i = 0; i < got.owners.size(); ++i)
    if (got.owners[i].owner != want.owners[i].owner || got.owners[i].files != want.owners[i].files ||
        got.owners[i].bytes != want.owners[i].bytes)
      fuzz::fail("owner " + std::to_string(i) + " of the summary differs");
  std::vector<data::BigFile> got_big, want_big;
  if (data::all_big_files(got, &got_big) != 0 || data::all_big_files(want, &want_big) != 0)
    fuzz::fail("the summary's big files cannot be read");
  if (got_big.size() != want_big.size()) fuzz::fail("the summary's big files differ");
  for (size_t i = 0; i < got_big.size(); ++i) {
    const data::BigFile &a = got_big[i], &b = want_big[i];
    if (a.directory != b.directory || a.name != b.name || a.size != b.size || a.owner != b.owner)
      fuzz::fail("big file " + std::to_string(i) + " of the summary differs");
  }
}

// The listing as a running command hands it over: in pieces of 1 to 61 bytes, their sizes
// taken from the listing's own bytes.
class Pieces : public report::ByteSource {
 public:
  explicit Pieces(std::string_view bytes) : bytes_(bytes) {}
  long read(char* buf, size_t n) override {
    if (at_ >= bytes_.size()) return 0;
    size_t take = 1 + static_cast<unsigned char>(bytes_[(at_ * 7) % bytes_.size()]) % 61;
    take = std::min({take, n, bytes_.size() - at_});
    std::memcpy(buf, bytes_.data() + at_, take);
    at_ += take;
    return static_cast<long>(take);
  }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz::InDirectory in_scratch(fuzz::scratch_dir());

  const int n = data[0] % 100;
  const std::string prefix = kPrefixes[data[1] % 4];
  const std::string_view listing(reinterpret_cast<const char*>(data + 2), size - 2);
  fuzz::write_file("FUZZ.QRY", listing);
  std::error_code ec;
  fs::remove("FUZZ.ERR", ec);

  report::ReportInput in;
  in.query_name = "FUZZ";
  in.description = "Fuzzed listing";
  in.query_lines = {"NDIR ZEL/SYS:*.* /SIZE GR 0", "", "", ""};
  in.output_file = "FUZZ.QRY";
  in.lines_per_page = n;
  in.server_volume_prefix = prefix;
  // Bit 2 of the prefix byte: the listing comes in pieces, as a running command writes it.
  Pieces pieces(listing);
  if (data[1] & 4) in.listing_source = &pieces;

  std::vector<long> progress;
  bool joined = false, moved = false;
  report::ReportCallbacks cb;
  cb.today = [] { return report::RunDate{1993, 3, 7}; };
  cb.progress = [&](long row) { progress.push_back(row); };
  // Bit 3 of the prefix byte: progress now and then, as a run asks for it (a long listing is
  // then built in parts where there are several processors).
  if (data[1] & 8) cb.progress_every = 4;
  cb.stop = [](const std::string& text) -> bool { fuzz::fail("the build stopped: " + text); };
  cb.run_command = [&](const std::vector<std::string>& words) {
    joined = true;
    std::string message;
    platform::run_program(words, &message);
    return message;
  };
  cb.rename_tmp = [&] {
    moved = true;
    std::string message;
    if (platform::run_program({"COPY", "TEMP.FIL", "FUZZ.QRY"}, &message) != 0) fuzz::fail(message);
    if (platform::run_program({"ERASE", "TEMP.FIL"}, &message) != 0) fuzz::fail(message);
  };
  data::RunSummary summary(prefix);
  in.summary = &summary;
  const data::HistoryRun by_line = summary_line_by_line("FUZZ.QRY", prefix);
  const report::ReportResult result = report::build_report(in, cb);

  if (result.outcome != report::ReportResult::Outcome::Completed) fuzz::fail("the build did not complete");
  if (!joined || !moved) fuzz::fail("the join or the move did not run");
  if (fs::exists("TEMP.FIL")) fuzz::fail("TEMP.FIL left behind");

  const std::vector<std::string> listing_lines = reference_lines(listing);
  std::vector<std::string> big;
  for (const std::string& l : listing_lines)
    if (unusual(l, prefix)) big.push_back(l);
  const long total = long(listing_lines.size());
  if (result.row_count != total) fuzz::fail("row count " + std::to_string(result.row_count) + " of " + std::to_string(total) + " lines");
  if (result.unusual_count != long(big.size())) fuzz::fail("unusual count differs");
  data::HistoryRun built = summary.take();
  if (built.unusual_count != result.unusual_count) fuzz::fail("the summary's unusual count differs");
  built.unusual_count = 0;  // the report's count, which the line by line summary has not
  expect_same(built, by_line);
  for (size_t i = 0; i < progress.size(); ++i)
    if (progress[i] < 1 || progress[i] > total || (i > 0 && progress[i] <= progress[i - 1]))
      fuzz::fail("progress out of order");

  // The output file: the report, then the section as the .ERR file holds it.
  const std::string output = fuzz::read_file("FUZZ.QRY");
  const std::string section = fuzz::read_file("FUZZ.ERR");
  if (output.size() < section.size() || output.compare(output.size() - section.size(), section.size(), section) != 0)
    fuzz::fail("the output does not end with the section");
  const std::vector<std::string> report_lines = split_lines(output.substr(0, output.size() - section.size()));
  const std::vector<std::string> section_lines = split_lines(section);

  Cursor r{report_lines, 0, "the report"};
  const std::string stars(80, '*');
  r.expect(stars, "title line 1");
  for (int i = 2; i <= 14; ++i) r.take();
  r.expect(stars, "title line 15");
  r.expect("\f", "title line 16");
  // The pages: N - 5 listing lines each (N of 6 or more), or with N of 5 or less none on page 1
  // and one on each later page.
  std::vector<size_t> per_page;
  if (n >= 6) {
    for (long left = total; left > 0; left -= n - 5) per_page.push_back(size_t(std::min<long>(left, n - 5)));
    if (per_page.empty()) per_page.push_back(0);
  } else {
    per_page.push_back(0);
    for (long i = 0; i < total; ++i) per_page.push_back(1);
  }
  if (result.page_count != long(per_page.size())) fuzz::fail("page count differs");
  size_t next_line = 0;
  for (size_t page = 0; page < per_page.size(); ++page) {
    const bool last = page + 1 == per_page.size();
    const size_t k = per_page[page];
    const std::string where = "page " + std::to_string(page + 1);
    for (size_t i = 0; i < k; ++i) r.expect(written(listing_lines[next_line++]), where + " listing line");
    // Empty lines up to N - 2 lines counted; a page closed by the next line counts that line.
    const long counted = long(k) + (last ? 0 : 1);
    for (long e = counted; e < n - 2; ++e) r.expect("", where + " empty line");
    r.expect("*Query File: FUZZ.QRY", where + " footer");
    r.expect("*Printed:  3/07/93                Page: " + std::to_string(page + 1), where + " footer");
    r.expect("\f", where + " form feed");
  }
  if (r.at != report_lines.size()) fuzz::fail("the report goes on after its last page");

  Cursor u{section_lines, 0, "the section"};
  for (size_t i = 0; i < big.size(); ++i) {
    if (i % 40 == 0) {
      if (i > 0) u.expect("\f", "form feed between pages");
      u.expect(stars, "heading line 1");
      for (int h = 2; h <= 7; ++h) u.take();
      u.expect("*********************** Capture of unusual Occurrances ************************", "heading line 8");
      for (int h = 9; h <= 14; ++h) u.take();
      u.expect(stars, "heading line 15");
      u.expect("", "heading line 16");
    }
    u.expect(written(big[i]), "unusual line " + std::to_string(i + 1));
  }
  u.expect("\f", "the closing form feed");
  if (u.at != section_lines.size()) fuzz::fail("the section goes on after its form feed");
  return 0;
}
