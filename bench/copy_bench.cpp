// COPY through the command interpreter stand-in on a 500 MB report: the join into the first
// file (COPY TEMP.FIL+X.ERR TEMP.FIL) appends in place and so costs the size of the appended
// file only; "cat X.ERR >> TEMP.FIL" through the shell is the yardstick. A whole copy of the
// 500 MB file (COPY TEMP.FIL X.QRY) shows the cost of the kernel copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/command.hpp"

namespace fs = std::filesystem;

namespace {

constexpr off_t kReport = off_t{500} << 20;
constexpr off_t kUnusual = off_t{4} << 20;

void make_file(const char* name, off_t size, char fill) {
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string block(1 << 20, fill);
  for (off_t done = 0; done < size; done += static_cast<off_t>(block.size()))
    if (::write(fd, block.data(), block.size()) < 0) break;
  ::close(fd);
}

// A private directory with TEMP.FIL (500 MB) and X.ERR (4 MB), current while it lives.
struct Files {
  Files() {
    old = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "talven-copy.XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::current_path(dir);
    make_file("TEMP.FIL", kReport, 'r');
    make_file("X.ERR", kUnusual, 'u');
  }
  ~Files() {
    fs::current_path(old);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path old, dir;
};

void join(benchmark::State& state, const char* command) {
  Files files;
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::run_command(command));
    state.PauseTiming();
    if (::truncate("TEMP.FIL", kReport) != 0) state.SkipWithError("truncate failed");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kUnusual);
}

void BM_CopyJoinInPlace(benchmark::State& state) { join(state, "COPY TEMP.FIL+X.ERR TEMP.FIL"); }
void BM_ShellCatAppend(benchmark::State& state) { join(state, "cat X.ERR >> TEMP.FIL"); }

void BM_CopyWholeReport(benchmark::State& state) {
  Files files;
  for (auto _ : state) benchmark::DoNotOptimize(platform::run_command("COPY TEMP.FIL X.QRY"));
  state.SetBytesProcessed(state.iterations() * kReport);
}

BENCHMARK(BM_CopyJoinInPlace)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ShellCatAppend)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CopyWholeReport)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
