// The main screen's paging keys, headless, on a QUERY.DAT of 10 and of 100,000 queries: each
// key must cost about the same whatever the size of the file. One iteration is one key; the
// screen is started once per batch of keys and its start is not counted.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "data/files.hpp"
#include "platform/headless.hpp"
#include "queries/queries.hpp"
#include "query_fixture.hpp"
#include "shell/globals.hpp"

using platform::Key;

namespace {

constexpr int kBatch = 200;

// Runs MAIN with `setup` keys (not timed), then kBatch keys cycling through `keys`, timed per
// key. The cycles go back and forth, so on the small file too every key moves the page.
void run_keys(benchmark::State& state, std::vector<Key> setup, std::vector<Key> keys) {
  const long n = state.range(0);
  std::filesystem::current_path(bench_fixture::query_files().with(n));
  auto& Q = data::QUERY();
  if (!Q.share()) {
    state.SkipWithError(Q.errtext().c_str());
    return;
  }
  while (state.KeepRunningBatch(kBatch)) {
    platform::Headless h;
    talven::reset_globals();
    for (Key k : setup) h.press(k);
    std::chrono::steady_clock::time_point start;
    h.then([&] { start = std::chrono::steady_clock::now(); });
    for (int i = 0; i < kBatch; ++i) h.press(keys[size_t(i) % keys.size()]);
    h.then([&] {
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    });
    h.press(Key::CtrlEsc);
    talven::MAIN();
  }
  Q.close();
}

// PgDn and PgUp from the first page: the next six queries, then back.
void BM_PgDnPgUp(benchmark::State& s) { run_keys(s, {}, {Key::PgDn, Key::PgUp}); }
// The last page and the first page in turn.
void BM_CtrlPgDnCtrlPgUp(benchmark::State& s) { run_keys(s, {}, {Key::CtrlPgDn, Key::CtrlPgUp}); }
// Down on the last row scrolls by one query; Home, Up on the first row scrolls back; End.
void BM_DownAtPageEnd(benchmark::State& s) { run_keys(s, {Key::End}, {Key::Down, Key::Home, Key::Up, Key::End}); }

}  // namespace

BENCHMARK(BM_PgDnPgUp)->Arg(10)->Arg(100000)->UseManualTime();
BENCHMARK(BM_CtrlPgDnCtrlPgUp)->Arg(10)->Arg(100000)->UseManualTime();
BENCHMARK(BM_DownAtPageEnd)->Arg(10)->Arg(100000)->UseManualTime();
BENCHMARK_MAIN();
