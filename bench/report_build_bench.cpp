// Driver for bench/report_bench.sh: generates NDIR-like listings and times a whole report build
// (the builder, the COPY join, and the move of TEMP.FIL over the output file).
//
//   report_build_bench generate <lines> <file>   write a listing of <lines> lines
//   report_build_bench generate-ndir <lines> <file>   the same in NDIR's listing layout (directory
//                                                 headers, owners, shortened names, 2 % big files)
//   report_build_bench generate-big <files> <file>   a listing in NDIR's layout of that many files,
//                                                 every one above 2,000,000 bytes (100 a directory)
//   report_build_bench build <directory> <query> [--summary | --history | --history-in-memory]
//                                                 build the report of
//                                                 <query>.QRY in <directory>; with --summary,
//                                                 collect the run's summary as the program does;
//                                                 with --history, also add it to the run history
//                                                 (HISTORY.DAT in <directory>) as the program does;
//                                                 --history-in-memory: the same with every big
//                                                 file kept in memory until it is added
//   report_build_bench summary <file> [rounds]   the run's summary alone of the listing <file>
//                                                 (read into memory first, lines given whole as
//                                                 the build gives them, one by one and in
//                                                 batches of 256): the best of [rounds] (default
//                                                 7), in seconds and nanoseconds a line
//   report_build_bench query <directory> <name> <command>   make QUERY.DAT and PRINTERS.DAT in
//                                                 <directory> with one query (for report_run_bench.sh)
//
// "build" prints: seconds, lines, pages, unusual lines, peak resident set size in KiB, then in
// parentheses the seconds of the builder itself, of the COPY join and of the move of TEMP.FIL
// over the output file; with --summary also the files and big files of the summary, and with
// --history the seconds of adding it to the run history (part of the first figure); last, when
// the replaced output file was freed (beside the summary's end and the history's add), counted
// from the move.
// "f2" prints the seconds until the main screen is back and until the run's replaced report and
// its listing are freed.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "data/files.hpp"
#include "data/history.hpp"
#include "platform/command.hpp"
#include "platform/headless.hpp"
#include "platform/released_files.hpp"
#include "report/file_names.hpp"
#include "report/report_builder.hpp"
#include "run/run.hpp"
#include "shell/globals.hpp"
#include "store/keyed_file.hpp"

namespace {

volatile long g_shown = 0;  // where the benchmark's progress callback puts the row count

// Sizes right-aligned in 13 columns with commas, like 9,999,999,999.
std::string with_commas(unsigned long long v) {
  std::string digits = std::to_string(v), out;
  int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    out += digits[static_cast<std::size_t>(i)];
    if ((n - i - 1) % 3 == 0 && i != n - 1) out += ',';
  }
  return out;
}

int generate(long lines, const char* path) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) {
    std::perror(path);
    return 1;
  }
  static char buf[1 << 20];
  std::setvbuf(f, buf, _IOFBF, sizeof buf);
  unsigned long long seed = 12345;
  for (long i = 0; i < lines; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    unsigned long long size = (seed >> 33) % 1500000;
    if (i % 50 == 7) size += 2000000 + (seed >> 40) % 900000000;  // some above 2,000,000
    char name[16];
    std::snprintf(name, sizeof name, "F%07ld.DAT", i % 10000000);
    std::fprintf(f, "%-18s%13s  %2d-%02d-93  %2d:%02dp [RW-A----]\r\n", name, with_commas(size).c_str(),
                 static_cast<int>(i % 12) + 1, static_cast<int>(i % 28) + 1, static_cast<int>(i % 12) + 1,
                 static_cast<int>(i % 60));
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

// NDIR's layout: a header and heading line per directory of 40 files, file lines with a
// size in columns 19-31, date, owner (8 names and 2 user ids) and, for one name in 8, a
// shortened name with the full name at the end; the summary and empty line after each.
int generate_ndir(long lines, const char* path) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) {
    std::perror(path);
    return 1;
  }
  static char buf[1 << 20];
  std::setvbuf(f, buf, _IOFBF, sizeof buf);
  static const char* const kOwners[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi", "1001", "65534"};
  unsigned long long seed = 12345;
  long written = 0, dir = 0;
  while (written < lines) {
    std::fprintf(f, "ZEL/SYS:/srv/audit/projects/p%05ld/data\n", dir++);
    std::fputs("Name                      Bytes  Last modified    Owner\n", f);
    written += 2;
    unsigned long long bytes = 0;
    int files = 0;
    for (; files < 40 && written < lines - 2; ++files, ++written) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      unsigned long long size = (seed >> 33) % 1500000;
      if (written % 50 == 7) size += 2000000 + (seed >> 40) % 900000000;  // 2 % above 2,000,000
      bytes += size;
      const char* owner = kOwners[(seed >> 20) % 10];
      char name[64];
      if (files % 8 == 3) {
        std::snprintf(name, sizeof name, "report-of-the-quarter-%07ld.xlsx", written);
        std::fprintf(f, "%.14s... %13s  2026-%02d-%02d %02d:%02d %-12s %s\n", name, with_commas(size).c_str(),
                     int(written % 12) + 1, int(written % 28) + 1, int(written % 24), int(written % 60), owner, name);
      } else {
        std::snprintf(name, sizeof name, "F%07ld.DAT", written);
        std::fprintf(f, "%-17s %13s  2026-%02d-%02d %02d:%02d %s\n", name, with_commas(size).c_str(), int(written % 12) + 1,
                     int(written % 28) + 1, int(written % 24), int(written % 60), owner);
      }
    }
    std::fprintf(f, "%17d files in dir, %s bytes\n\n", files, with_commas(bytes).c_str());
    written += 2;
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

int generate_big(long files, const char* path) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) {
    std::perror(path);
    return 1;
  }
  static char buf[1 << 20];
  std::setvbuf(f, buf, _IOFBF, sizeof buf);
  static const char* const kOwners[] = {"alice", "bob", "carol", "dave", "erin", "1001"};
  unsigned long long seed = 54321;
  for (long done = 0, dir = 0; done < files; ++dir) {
    std::fprintf(f, "ZEL/SYS:/srv/images/group-%04ld/machine-%05ld\n", dir / 100, dir);
    std::fputs("Name                      Bytes  Last modified    Owner\n", f);
    unsigned long long bytes = 0;
    int n = 0;
    for (; n < 100 && done < files; ++n, ++done) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      const unsigned long long size = 2000001 + (seed >> 33) % 4000000000ULL;
      bytes += size;
      char name[64];
      std::snprintf(name, sizeof name, "disk-image-%08ld.qcow2", done);
      std::fprintf(f, "%.14s... %13s  2026-%02d-%02d %02d:%02d %-12s %s\n", name, with_commas(size).c_str(),
                   int(done % 12) + 1, int(done % 28) + 1, int(done % 24), int(done % 60), kOwners[(seed >> 20) % 6], name);
    }
    std::fprintf(f, "%17d files in dir, %s bytes\n\n", n, with_commas(bytes).c_str());
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

int build(const char* dir, const char* query, bool with_summary, bool keep, bool in_memory = false) {
  if (chdir(dir) != 0) {
    std::perror(dir);
    return 1;
  }
  report::ReportInput in;
  in.query_name = query;
  in.description = "Benchmark listing";
  in.query_lines = {"NDIR ZEL/SYS:*.* /SIZE GR 0", "", "", ""};
  in.output_file = report::output_file_name(in.query_name);
  in.lines_per_page = 59;
  const std::string output = in.output_file;
  // The progress callback as cheap as one can be, so that the figures show the cost of the
  // call itself, not of a window; as often as the program's window asks for it.
  using Clock = std::chrono::steady_clock;
  Clock::time_point t_join{}, t_rename{};
  report::ReportCallbacks cb;
  cb.progress = [](long row_count) { g_shown = row_count; };
  cb.progress_every = 256;
  cb.run_command = [&](const std::vector<std::string>& words) {
    t_join = Clock::now();
    std::string message;
    platform::run_program(words, &message);
    return message;
  };
  cb.rename_tmp = [&, output] {
    t_rename = Clock::now();
    platform::rename_releasing("TEMP.FIL", output);  // as F_RENAME_TMP moves the report into place
  };
  data::RunSummary summary(in.server_volume_prefix, in_memory ? size_t(-1) : data::kBigFilesInMemory);
  if (with_summary) in.summary = &summary;
  auto t0 = Clock::now();
  report::ReportResult r = report::build_report(in, cb);
  auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::string kept;
  if (with_summary) {
    data::HistoryRun run = summary.take();
    run.query = query;
    run.when = std::time(nullptr);
    run.station = data::history_station();
    run.lines_per_page = in.lines_per_page;
    const auto t2 = Clock::now();
    const int rc = keep ? data::history_add(&run, data::kDefaultHistoryRuns) : 0;
    const auto t3 = Clock::now();
    char text[160];
    std::snprintf(text, sizeof text, ", summary: %lld files, %lld big", run.file_count,
                  static_cast<long long>(data::big_file_count(run)));
    kept = text;
    if (keep) {
      std::snprintf(text, sizeof text, ", kept in %.3f s%s", secs(t3 - t2), rc == 0 ? "" : " FAILED");
      kept += text;
    }
  }
  auto t1 = Clock::now();
  // The replaced output file is freed beside the history's add; the build ends once it is.
  platform::wait_for_released_files();
  const auto t_freed = Clock::now();
  {
    char text[64];
    std::snprintf(text, sizeof text, ", freed %.3f s after the move", secs(t_freed - t_rename));
    kept += text;
  }
  t1 = t_freed;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.3f %ld %ld %ld %ld  (builder %.3f, join %.3f, move %.3f%s)\n", secs(t1 - t0),
              r.row_count, r.page_count, r.unusual_count, ru.ru_maxrss, secs(t_join - t0),
              secs(t_rename - t_join), secs(t1 - t_rename), kept.c_str());
  return 0;
}

// The summary alone: every line of the listing given to RunSummary::add_line from memory.
int summary_alone(const char* path, int rounds) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::perror(path);
    return 1;
  }
  std::string bytes;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  std::fclose(f);
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    size_t stop = end;
    if (stop > at && bytes[stop - 1] == '\r') --stop;
    lines.emplace_back(bytes.data() + at, stop - at);
    at = end + 1;
  }
  using Clock = std::chrono::steady_clock;
  // Line by line (add_line), and in batches of 256 (add_lines), taking turns.
  double best[2] = {1e9, 1e9};
  long long files = 0, big = 0;
  for (int r = 0; r < rounds; ++r)
    for (int batches = 0; batches < 2; ++batches) {
      data::RunSummary summary("ZEL/SYS");
      const auto t0 = Clock::now();
      if (batches != 0) {
        for (size_t at = 0; at < lines.size(); at += 256) summary.add_lines(lines.data() + at, std::min<size_t>(256, lines.size() - at));
      } else {
        for (const std::string_view line : lines) summary.add_line(line);
      }
      data::HistoryRun run = summary.take();
      best[batches] = std::min(best[batches], std::chrono::duration<double>(Clock::now() - t0).count());
      files = run.file_count;
      big = data::big_file_count(run);
    }
  std::printf("%.4f s, %.2f ns a line; in batches of 256 %.4f s, %.2f ns a line (%zu lines, %lld files, %lld big)\n",
              best[0], best[0] * 1e9 / double(lines.size()), best[1], best[1] * 1e9 / double(lines.size()), lines.size(),
              files, big);
  return 0;
}

int make_query(const char* dir, const char* name, const std::string& command) {
  if (chdir(dir) != 0) {
    std::perror(dir);
    return 1;
  }
  platform::KeyedFile q(data::query_layout(), "bench");
  if (!q.create() || !q.share()) {
    std::fprintf(stderr, "QUERY.DAT: %s\n", q.errtext().c_str());
    return 1;
  }
  auto* rec = reinterpret_cast<data::QueRecord*>(q.buffer());
  q.clear();
  data::assign(rec->QUERYFIL, 15, name);
  char* lines[4] = {rec->QUERYLIN1, rec->QUERYLIN2, rec->QUERYLIN3, rec->QUERYLIN4};
  for (std::size_t i = 0; i < 4 && i * 60 < command.size(); ++i) data::assign(lines[i], 60, command.substr(i * 60, 60));
  if (!q.add()) return 1;
  q.close();
  platform::KeyedFile p(data::printers_layout(), "bench");
  return p.create() ? 0 : 1;
}

// F2 and Enter on the main screen for the query name of the directory's QUERY.DAT: RUNQRY on the
// headless screen, the page length prompt answered with Enter.
int f2(const char* dir, const char* name) {
  if (chdir(dir) != 0) {
    std::perror(dir);
    return 1;
  }
  if (!data::QUERY().share()) {
    std::fprintf(stderr, "QUERY.DAT: %s\n", data::QUERY().errtext().c_str());
    return 1;
  }
  data::QUERY().clear();
  data::assign(data::QUE().QUERYFIL, 15, name);
  if (!data::QUERY().get_key()) return 1;
  const int moved = talven::reports_moved();
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  {
    platform::Headless h;
    h.press(platform::Key::Enter);
    talven::RUNQRY();
  }
  const auto t1 = Clock::now();
  data::QUERY().close();
  platform::wait_for_released_files();
  const auto t2 = Clock::now();
  auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  // The seconds until the main screen is back, and until the run's old files are freed.
  std::printf("%.3f %.3f\n", secs(t1 - t0), secs(t2 - t0));
  return talven::reports_moved() == moved + 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "f2") == 0) return f2(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "query") == 0) return make_query(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "generate") == 0) return generate(std::atol(argv[2]), argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "generate-ndir") == 0) return generate_ndir(std::atol(argv[2]), argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "build") == 0) return build(argv[2], argv[3], false, false);
  if (argc == 5 && std::strcmp(argv[1], "build") == 0 && std::strcmp(argv[4], "--summary") == 0)
    return build(argv[2], argv[3], true, false);
  if (argc == 5 && std::strcmp(argv[1], "build") == 0 && std::strcmp(argv[4], "--history") == 0)
    return build(argv[2], argv[3], true, true);
  if (argc == 5 && std::strcmp(argv[1], "build") == 0 && std::strcmp(argv[4], "--history-in-memory") == 0)
    return build(argv[2], argv[3], true, true, true);
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "summary") == 0)
    return summary_alone(argv[2], argc == 4 ? std::atoi(argv[3]) : 7);
  if (argc == 4 && std::strcmp(argv[1], "generate-big") == 0) return generate_big(std::atol(argv[2]), argv[3]);
  std::fprintf(stderr, "usage: %s generate[-ndir] <lines> <file> | build <directory> <query> [--summary | --history] | summary <file> [rounds] | f2 <directory> <query>\n",
               argv[0]);
  return 2;
}
