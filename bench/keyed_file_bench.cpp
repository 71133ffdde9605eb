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

namespace fs = std::filesystem;
using platform::KeyedFile;

namespace {

struct Files {
  fs::path dir;
  std::map<long, std::string> made;
  Files() {
    char tmpl[] = "/tmp/keyed_bench_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The directory holding a QUERY.DAT of n records named Q000000001.. (every other name in small
  // letters), made in one transaction.
  std::string with(long n) {
    auto it = made.find(n);
    if (it != made.end()) return it->second;
    fs::path d = dir / std::to_string(n);
    fs::create_directories(d);
    fs::current_path(d);
    {
      KeyedFile f(data::query_layout(), "bench");
      f.create();
    }
    sqlite3* db = nullptr;
    sqlite3_open("QUERY.DAT", &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO QUERY(QUERYFIL,QUERYDES,QUERYLIN1,QUERYLIN2,QUERYLIN3,QUERYLIN4,"
                       "FILENAM_KEY) VALUES(?1,?2,?3,?3,?3,?3,?4)",
                       -1, &s, nullptr);
    std::string desc(50, ' '), line(60, ' ');
    std::memcpy(desc.data(), "Files larger than two megabytes", 31);
    std::memcpy(line.data(), "SYS:*.* /SIZE GR 2000000 /SUB", 29);
    for (long i = 1; i <= n; ++i) {
      char name[32], key[32];
      std::snprintf(name, sizeof name, i % 2 ? "Q%09ld     " : "q%09ld     ", i);
      std::snprintf(key, sizeof key, "Q%09ld     ", i);
      sqlite3_bind_text(s, 1, name, 15, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, desc.data(), 50, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 3, line.data(), 60, SQLITE_TRANSIENT);
      sqlite3_bind_blob(s, 4, key, 15, SQLITE_TRANSIENT);
      sqlite3_step(s);
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    made[n] = d.string();
    return d.string();
  }
};

Files& files() {
  static Files f;
  return f;
}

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
BENCHMARK(BM_PageBackward)->Arg(10)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LastPage)->Arg(10)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShareWithKeyCheck)->Arg(10)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
