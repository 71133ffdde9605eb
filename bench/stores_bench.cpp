// The two stores side by side: the SQLite files in a data directory and a PostgreSQL server
// (loopback TCP). The start of the program (both files shared as at start, and the main
// screen's first page of queries drawn, headless) and a share alone on 10 and 1,000,000
// records; a list page (set by key and position, then six reads, each after an end test,
// in one read batch as the lists read) on 10, 10,000 and 1,000,000 records; a commit (hold and
// re-read, compare, put); and, with --stations N --seconds S, N stations adding, changing and
// deleting at once for S seconds, with the operations per second and a check that nothing was
// lost, and the 99th percentile of the commits' times. The server is the one TALVEN_BENCH_DATABASE names (bench/stores_bench.sh starts one).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/talven.hpp"
#include "data/files.hpp"
#include "platform/headless.hpp"
#include "platform/text.hpp"
#include "queries/queries.hpp"
#include "query_fixture.hpp"
#include "shell/globals.hpp"
#include "store/keyed_file.hpp"

namespace fs = std::filesystem;
using platform::KeyedFile;

namespace {

const char* server() { return std::getenv("TALVEN_BENCH_DATABASE"); }

bool sql(const std::string& text) {
  PGconn* c = PQconnectdb(server());
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  PGresult* r = PQexec(c, text.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s\n", PQerrorMessage(c));
  PQclear(r);
  PQfinish(c);
  return ok;
}

// A data directory on the server holding n queries named as in the SQLite fixture.
class ServerFiles {
 public:
  ServerFiles() {
    char tmpl[] = "/tmp/talven_bench_pg_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~ServerFiles() {
    for (const auto& [n, d] : made_) sql("DROP SCHEMA IF EXISTS bench_" + std::to_string(n) + " CASCADE");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string with(long n) {
    auto it = made_.find(n);
    if (it != made_.end()) return it->second;
    const fs::path d = dir_ / std::to_string(n);
    fs::create_directories(d);
    fs::current_path(d);
    const std::string schema = "bench_" + std::to_string(n);
    sql("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    std::ofstream("TALVEN.INI") << "DATABASE=" << server() << "\nSCHEMA=" << schema << "\n";
    {
      KeyedFile q(data::query_layout(), "bench");
      q.create();
      KeyedFile p(data::printers_layout(), "bench");
      p.create();
    }
    // Straight into the table (names of ASCII letters and digits: the key is the name in
    // capitals), in one statement.
    sql("INSERT INTO " + schema +
        ".\"QUERY\"(\"QUERYFIL\",\"QUERYDES\",\"QUERYLIN1\",\"QUERYLIN2\",\"QUERYLIN3\",\"QUERYLIN4\","
        "\"FILENAM_KEY\") SELECT n, rpad('Files larger than two megabytes', 50), l, l, l, l, "
        "convert_to(upper(n), 'UTF8') FROM (SELECT rpad(CASE WHEN i % 2 = 1 THEN 'Q' ELSE 'q' END "
        "|| lpad(i::text, 9, '0'), 15) AS n, rpad('SYS:*.* /SIZE GR 2000000 /SUB', 60) AS l FROM "
        "generate_series(1, " + std::to_string(n) + ") i) s; ANALYZE " + schema + ".\"QUERY\"");
    made_[n] = d.string();
    return d.string();
  }

 private:
  fs::path dir_;
  std::map<long, std::string> made_;
};

ServerFiles& server_files() {
  static ServerFiles f;
  return f;
}

// The directory of n records in the store (0: SQLite, 1: server), or "" to skip. Its records
// were put in by another program: the first share checks every key, once.
std::string directory(benchmark::State& state, long n) {
  std::string d;
  if (state.range(0) == 1) {
    if (!server()) {
      state.SkipWithError("TALVEN_BENCH_DATABASE not set");
      return {};
    }
    d = server_files().with(n);
  } else {
    d = bench_fixture::query_files().with(n);
  }
  fs::current_path(d);
  KeyedFile first(data::query_layout(), "bench");
  if (!first.share()) state.SkipWithError(first.errtext().c_str());
  return d;
}

std::unique_ptr<KeyedFile> open_file(benchmark::State& state, long n) {
  const std::string d = directory(state, n);
  if (d.empty()) return nullptr;
  fs::current_path(d);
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

// The program's start: from its first step to the main screen waiting for a key with the first
// page of queries drawn (both files shared as at every start, headless).
void BM_StartToFirstPage(benchmark::State& state) {
  const long n = state.range(1);
  if (directory(state, n).empty()) return;
  for (auto _ : state) {
    platform::Headless h;
    talven::reset_globals();
    std::chrono::steady_clock::time_point shown;
    h.then([&] { shown = std::chrono::steady_clock::now(); });
    h.press(platform::Key::CtrlEsc);
    const auto start = std::chrono::steady_clock::now();
    talven::TALVEN();
    state.SetIterationTime(std::chrono::duration<double>(shown - start).count());
  }
  state.SetLabel(std::string(state.range(0) ? "server" : "files") + ", " + std::to_string(n) + " records");
}

// One share of QUERY alone (a station's open, on the server with its connection).
void BM_Share(benchmark::State& state) {
  const long n = state.range(1);
  if (directory(state, n).empty()) return;
  for (auto _ : state) {
    KeyedFile f(data::query_layout(), "bench");
    if (!f.share()) state.SkipWithError(f.errtext().c_str());
  }
  state.SetLabel(std::string(state.range(0) ? "server" : "files") + ", " + std::to_string(n) + " records");
}

void BM_ListPage(benchmark::State& state) {
  const long n = state.range(1);
  auto f = open_file(state, n);
  if (!f) return;
  const long start = n / 2 + 1;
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
  state.SetLabel(std::string(state.range(0) ? "server" : "files") + ", " + std::to_string(n) + " records");
}

// The forms' commit of a change: hold and re-read by position, compare with the copy taken when
// the form opened, write over it.
void BM_Commit(benchmark::State& state) {
  auto f = open_file(state, 10000);
  if (!f) return;
  const long pos = 5000;
  if (!f->get(pos)) state.SkipWithError(f->errtext().c_str());
  std::string reference(f->buffer(), size_t(f->record_size()));
  int flip = 0;
  for (auto _ : state) {
    std::string edited = reference;
    edited[20] = "AB"[flip ^= 1];
    f->hold(0);
    if (!f->get(pos)) state.SkipWithError(f->errtext().c_str());
    if (std::memcmp(f->buffer(), reference.data(), reference.size()) != 0)
      state.SkipWithError("changed by another station");
    std::memcpy(f->buffer(), edited.data(), edited.size());
    if (!f->put()) state.SkipWithError(f->errtext().c_str());
    reference = edited;
  }
  state.SetLabel(state.range(0) ? "server" : "files");
}

// ---- Many stations at once ----

struct StationTally {
  long ops = 0, lost = 0, failures = 0;
  int last_code = 0;  // the error code of the last failure
  long commits = 0;   // the times of the commits (put under a hold) that follow, in microseconds
};
constexpr long kMostCommits = 200000;

// One station for the time given: adds its own queries, changes them under a hold and checks
// that what it reads back is what it wrote last, deletes every third; counts operations.
StationTally run_station(int id, double seconds, std::vector<float>* commit_us) {
  StationTally t;
  KeyedFile f(data::query_layout());
  if (!f.share()) {
    t.failures = 1;
    t.last_code = f.errcode();
    return t;
  }
  std::vector<long> mine;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (long i = 0; std::chrono::steady_clock::now() < end; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "S%02dN%08ld", id, i);
    f.clear();
    data::assign(f.buffer(), 15, name);
    auto failed = [&] {
      ++t.failures;
      t.last_code = f.errcode();
    };
    if (!f.add()) {
      failed();
      continue;
    }
    ++t.ops;
    const long pos = f.position();
    f.hold(-1);
    if (!f.get(pos)) {
      failed();
      continue;
    }
    const std::string text = "CHANGE " + std::to_string(i);
    data::assign(f.buffer() + 15, 50, text);
    const auto put_start = std::chrono::steady_clock::now();
    const bool written = f.put();
    if (commit_us->size() < size_t(kMostCommits))
      commit_us->push_back(float(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - put_start).count()));
    if (!written) failed();
    ++t.ops;
    if (!f.get(pos))
      failed();
    else if (!written)
      ;  // nothing to compare with
    else if (std::string(platform::trim_right({f.buffer() + 15, size_t(50)})) != text)
      ++t.lost;  // read back otherwise than written: an update lost
    ++t.ops;
    if (i % 3 == 0) {
      f.hold(-1);
      if (!f.get(pos) || !f.remove()) failed();
      ++t.ops;
    }
  }
  return t;
}

void many_stations(const char* label, const std::string& dir, int stations, double seconds) {
  fs::current_path(dir);
  {
    KeyedFile q(data::query_layout(), "setup");
    if (!q.share() && q.errcode() == 2) q.create();
  }
  std::vector<std::pair<pid_t, int>> kids;
  for (int id = 0; id < stations; ++id) {
    int p[2];
    if (pipe(p) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      ::close(p[0]);
      std::vector<float> times;
      StationTally t = run_station(id, seconds, &times);
      t.commits = long(times.size());
      if (write(p[1], &t, sizeof t) != ssize_t(sizeof t)) _exit(1);
      const char* at = reinterpret_cast<const char*>(times.data());
      for (size_t left = times.size() * sizeof(float); left > 0;) {
        const ssize_t w = write(p[1], at, left);
        if (w <= 0) _exit(1);
        at += w;
        left -= size_t(w);
      }
      _exit(0);
    }
    ::close(p[1]);
    kids.emplace_back(pid, p[0]);
  }
  StationTally sum;
  std::vector<float> commits;
  for (auto [pid, fd] : kids) {
    StationTally t;
    if (read(fd, &t, sizeof t) == ssize_t(sizeof t)) {
      std::vector<float> times(size_t(std::clamp(t.commits, 0L, kMostCommits)));
      char* at = reinterpret_cast<char*>(times.data());
      for (size_t left = times.size() * sizeof(float); left > 0;) {
        const ssize_t r = read(fd, at, left);
        if (r <= 0) break;
        at += r;
        left -= size_t(r);
      }
      commits.insert(commits.end(), times.begin(), times.end());
      sum.ops += t.ops;
      sum.lost += t.lost;
      sum.failures += t.failures;
      if (t.last_code) sum.last_code = t.last_code;
    } else {
      ++sum.failures;
    }
    ::close(fd);
    waitpid(pid, nullptr, 0);
  }
  // The keys agree with the records (a fresh share checks every one).
  KeyedFile check(data::query_layout(), "check");
  const bool whole = check.share();
  std::sort(commits.begin(), commits.end());
  auto percentile = [&](double p) {
    return commits.empty() ? 0.0 : double(commits[std::min(commits.size() - 1, size_t(p * double(commits.size())))]) / 1000;
  };
  std::printf("%-8s %3d stations %5.0f s: %9ld operations, %8.0f per second; lost %ld, failed %ld "
              "(last error %d), keys %s; commit ms: median %.2f, 99th percentile %.2f, longest %.1f\n",
              label, stations, seconds, sum.ops, double(sum.ops) / seconds, sum.lost, sum.failures,
              sum.last_code, whole ? "right" : check.errtext().c_str(), percentile(0.5), percentile(0.99),
              commits.empty() ? 0.0 : double(commits.back()) / 1000);
}

}  // namespace

BENCHMARK(BM_StartToFirstPage)
    ->ArgsProduct({{0, 1}, {10, 1000000}})
    ->ArgNames({"server", "records"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Share)->ArgsProduct({{0, 1}, {10, 1000000}})->ArgNames({"server", "records"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListPage)
    ->ArgsProduct({{0, 1}, {10, 10000, 1000000}})
    ->ArgNames({"server", "records"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Commit)->Arg(0)->Arg(1)->ArgName("server")->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  int stations = 0;
  double seconds = 60;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--stations") && i + 1 < argc)
      stations = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else
      rest.push_back(argv[i]);
  }
  if (stations > 0) {
    char tmpl[] = "/tmp/talven_stations_XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    fs::create_directories(dir / "files");
    many_stations("files", (dir / "files").string(), stations, seconds);
    if (server()) {
      fs::create_directories(dir / "server");
      sql("DROP SCHEMA IF EXISTS bench_stations CASCADE");
      std::ofstream((dir / "server" / "TALVEN.INI").string())
          << "DATABASE=" << server() << "\nSCHEMA=bench_stations\n";
      many_stations("server", (dir / "server").string(), stations, seconds);
      sql("DROP SCHEMA IF EXISTS bench_stations CASCADE");
    }
    fs::current_path("/");
    fs::remove_all(dir);
    return 0;
  }
  int n = int(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
