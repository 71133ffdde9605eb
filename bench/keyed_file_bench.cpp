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
#include <string>

#include "data/files.hpp"
#include "platform/keyed_file.hpp"
#include "query_fixture.hpp"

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

// Next page: position by key value and record position, then six reads forward.
void BM_PageForward(benchmark::State& state) {
  long n = state.range(0);
  auto f = open_file(state, n);
  long start = n / 2 + 1;
  for (auto _ : state) {
    set_name(*f, start);
    f->set_key(start);
    for (int i = 0; i < 6; ++i) {
      if (f->eof()) break;
      f->next();
    }
    benchmark::DoNotOptimize(f->buffer()[0]);
  }
  state.SetLabel(std::to_string(n) + " records");
}

// The same page read in one batch, as the lists read their pages.
void BM_PageForwardBatch(benchmark::State& state) {
  long n = state.range(0);
  auto f = open_file(state, n);
  long start = n / 2 + 1;
  for (auto _ : state) {
    KeyedFile::ReadBatch batch(*f);
    set_name(*f, start);
    f->set_key(start);
    for (int i = 0; i < 6; ++i) {
      if (f->eof()) break;
      f->next();
    }
    benchmark::DoNotOptimize(f->buffer()[0]);
  }
  state.SetLabel(std::to_string(n) + " records");
}

// Previous page: position, then six reads backward.
void BM_PageBackward(benchmark::State& state) {
  long n = state.range(0);
  auto f = open_file(state, n);
  long start = n / 2 + 1;
  for (auto _ : state) {
    set_name(*f, start);
    f->set_key(start);
    for (int i = 0; i < 6; ++i) {
      if (f->bof()) break;
      f->previous();
    }
    benchmark::DoNotOptimize(f->buffer()[0]);
  }
  state.SetLabel(std::to_string(n) + " records");
}

// Last page: highest values, six reads backward from the end.
void BM_LastPage(benchmark::State& state) {
  long n = state.range(0);
  auto f = open_file(state, n);
  for (auto _ : state) {
    f->clear_high();
    f->set_key();
    for (int i = 0; i < 6; ++i) {
      if (f->bof()) break;
      f->previous();
    }
    benchmark::DoNotOptimize(f->buffer()[0]);
  }
  state.SetLabel(std::to_string(n) + " records");
}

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
