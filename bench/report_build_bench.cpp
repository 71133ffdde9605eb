// Driver for bench/report_bench.sh: generates NDIR-like listings and times a whole report build
// (the builder, the COPY join, and the move of TEMP.FIL over the output file).
//
//   report_build_bench generate <lines> <file>   write a listing of <lines> lines
//   report_build_bench build <directory> <query>  build the report of <query>.QRY in <directory>
//   report_build_bench query <directory> <name> <command>   make QUERY.DAT and PRINTERS.DAT in
//                                                 <directory> with one query (for report_run_bench.sh)
//
// "build" prints: seconds, lines, pages, unusual lines, peak resident set size in KiB, then in
// parentheses the seconds of the builder itself, of the COPY join and of the move of TEMP.FIL
// over the output file.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "data/files.hpp"
#include "platform/command.hpp"
#include "platform/keyed_file.hpp"
#include "report/file_names.hpp"
#include "report/report_builder.hpp"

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

int build(const char* dir, const char* query) {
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
  // call itself, not of a window.
  using Clock = std::chrono::steady_clock;
  Clock::time_point t_join{}, t_rename{};
  report::ReportCallbacks cb;
  cb.progress = [](long row_count) { g_shown = row_count; };
  cb.run_command = [&](const std::vector<std::string>& words) {
    t_join = Clock::now();
    std::string message;
    platform::run_program(words, &message);
    return message;
  };
  cb.rename_tmp = [&, output] {
    t_rename = Clock::now();
    std::rename("TEMP.FIL", output.c_str());  // as F_RENAME_TMP moves the report into place
  };
  auto t0 = Clock::now();
  report::ReportResult r = report::build_report(in, cb);
  auto t1 = Clock::now();
  auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.3f %ld %ld %ld %ld  (builder %.3f, join %.3f, move %.3f)\n", secs(t1 - t0),
              r.row_count, r.page_count, r.unusual_count, ru.ru_maxrss, secs(t_join - t0),
              secs(t_rename - t_join), secs(t1 - t_rename));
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "query") == 0) return make_query(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "generate") == 0) return generate(std::atol(argv[2]), argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "build") == 0) return build(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s generate <lines> <file> | build <directory> <query>\n", argv[0]);
  return 2;
}
