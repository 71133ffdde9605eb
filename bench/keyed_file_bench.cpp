// Cost of the reads a list page needs, on files of 10, 10,000 and 1,000,000 records: it must not
// grow with the file. The files are made once per size in a temporary directory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "data/files.hpp"
#include "query_fixture.hpp"
#include "store/keyed_file.hpp"

namespace fs = std::filesystem;
using platform::KeyedFile;

namespace {

bench_fixture::QueryFiles& files() { return bench_fixture::query_files(); }

// Opens the file of n records; the page starts in the middle of the key order.
std::unique_ptr<KeyedFile> open_file(benchmark::State& state, long n) {
  fs::current_path(files().with(n));
  auto f = std::make_unique<KeyedFile>(data::query_layout(), "bench");
  if (!f->share()) state.SkipWithError(f->errtext().c_str());
  return f;
}

void set_name(KeyedFile& f, long i) {
  char name[32];
  std::snprintf(name, sizeof name, "Q%09ld     ", i);
  f.clear();
  std::memcpy(f.buffer(), name, 15);
}

enum class Page { Forward, Backward, Last };

// One list page: position (by key value and record position in the middle of the file, or at
// the highest values for the last page), then up to six reads, each after an end test, as the
// lists read them; optionally inside one read batch.
void read_page(benchmark::State& state, Page page, bool batched) {
  long n = state.range(0);
  auto f = open_file(state, n);
  long start = n / 2 + 1;
  for (auto _ : state) {
    std::optional<KeyedFile::ReadBatch> batch;
    if (batched) batch.emplace(*f);
    if (page == Page::Last) {
      f->clear_high();
      f->set_key();
    } else {
      set_name(*f, start);
      f->set_key(start);
    }
    const bool forward = page == Page::Forward;
    for (int i = 0; i < 6; ++i) {
      if (forward ? f->eof() : f->bof()) break;
      forward ? f->next() : f->previous();
    }
    benchmark::DoNotOptimize(f->buffer()[0]);
  }
  state.SetLabel(std::to_string(n) + " records");
}

void BM_PageForward(benchmark::State& s) { read_page(s, Page::Forward, false); }
void BM_PageForwardBatch(benchmark::State& s) { read_page(s, Page::Forward, true); }
void BM_PageBackward(benchmark::State& s) { read_page(s, Page::Backward, false); }
void BM_LastPage(benchmark::State& s) { read_page(s, Page::Last, false); }

// Opening with the key check, which reads the whole file once.
void BM_ShareWithKeyCheck(benchmark::State& state) {
  long n = state.range(0);
  fs::current_path(files().with(n));
  for (auto _ : state) {
    KeyedFile f(data::query_layout(), "bench");
    if (!f.share()) state.SkipWithError(f.errtext().c_str());
  }
  state.SetLabel(std::to_string(n) + " records");
}

}  // namespace

BENCHMARK(BM_PageForward)->Arg(10)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageForwardBatch)->Arg(10)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageBackward)->Arg(10)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LastPage)->Arg(10)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShareWithKeyCheck)->Arg(10)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
