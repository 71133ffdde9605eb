// Driver for bench/history_page_bench.sh: a data directory with a long run history of many big
// files, as a file server audited nightly for months would have.
//
//   history_page_bench fill <directory> <query> <runs> <big> [--all-grow]
//
// In <directory> (where QUERY.DAT holds <query>, whose command is "cat listing.txt"): adds runs
// 1 .. runs-1 of <query> to HISTORY.DAT, one a day up to yesterday, each of <big> files above
// 2000000 bytes in 100 directories, 50 owners; from one run to the next 1 % of the files are new,
// 1 % gone and 10 % grown (with --all-grow every file grows). Writes listing.txt, the listing of
// run <runs> in NDIR's layout, for "talven run <query>" to build the newest run from.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "data/history.hpp"

namespace {

bool g_all_grow = false;

std::string with_commas(long long v) {
  std::string digits = std::to_string(v), out;
  const int n = int(digits.size());
  for (int i = 0; i < n; ++i) {
    out += digits[size_t(i)];
    if ((n - i - 1) % 3 == 0 && i != n - 1) out += ',';
  }
  return out;
}

// File id's directory, name, owner and size in run k.
std::string directory_of(long id) {
  return "/srv/audit/dept" + std::to_string((id / 200) % 40) + "/project" + std::to_string(id / 200);
}
std::string name_of(long id) {
  char buf[64];
  if (id % 5 == 0) std::snprintf(buf, sizeof buf, "report-of-%07ld-final-version.pdf", id);
  else std::snprintf(buf, sizeof buf, "f%07ld.dat", id);
  return buf;
}
std::string owner_of(long id) { return "user" + std::to_string(id % 50); }
long long size_of(long id, int k) {
  long long s = 2000001 + (long long)(id * 7919 % 50000000);
  if (g_all_grow || id % 10 == 0) s += (long long)k * 65536;
  return s;
}

// The first file id of run k: 1 % of the files change their ids from one run to the next.
long first_id(int k, long big) { return long(k) * (big / 100); }

data::HistoryRun run_of(const char* query, int k, int runs, long big) {
  data::HistoryRun r;
  r.query = query;
  r.when = int64_t(std::time(nullptr)) - int64_t(runs - k) * 86400;
  r.station = "bench:1";
  r.lines_per_page = 59;
  std::map<std::string, data::OwnerTotal> owners;
  std::string dir;
  long dirs = 0;
  for (long id = first_id(k, big); id < first_id(k, big) + big; ++id) {
    data::BigFile f{directory_of(id), name_of(id), size_of(id, k), owner_of(id)};
    if (f.directory != dir) {
      dir = f.directory;
      ++dirs;
    }
    data::OwnerTotal& o = owners[f.owner];
    o.owner = f.owner;
    ++o.files;
    o.bytes += f.size;
    r.total_bytes += f.size;
    r.big_files.push_back(std::move(f));
  }
  r.file_count = big;
  r.unusual_count = big;
  r.line_count = big + dirs * 4 + 1;
  for (auto& [name, o] : owners) r.owners.push_back(o);
  return r;
}

int fill(const char* dir, const char* query, int runs, long big) {
  if (chdir(dir) != 0) {
    std::perror(dir);
    return 1;
  }
  for (int k = 1; k < runs; ++k) {
    data::HistoryRun r = run_of(query, k, runs, big);
    if (int rc = data::history_add(&r, 100000); rc != 0) {
      std::fprintf(stderr, "HISTORY.DAT: error %d\n", rc);
      return 1;
    }
  }
  // The newest run's listing.
  std::FILE* f = std::fopen("listing.txt", "wb");
  if (!f) {
    std::perror("listing.txt");
    return 1;
  }
  std::string dir_now;
  long in_dir = 0;
  long long dir_bytes = 0, all_bytes = 0;
  long dirs = 0;
  auto close_dir = [&] {
    if (dir_now.empty()) return;
    std::fprintf(f, "%10ld files in dir, %s bytes\n\n", in_dir, with_commas(dir_bytes).c_str());
  };
  for (long id = first_id(runs, big); id < first_id(runs, big) + big; ++id) {
    const std::string d = directory_of(id);
    if (d != dir_now) {
      close_dir();
      dir_now = d;
      in_dir = 0;
      dir_bytes = 0;
      ++dirs;
      std::fprintf(f, "ZEL/SYS:%s\nFiles                          Size  Last modified    Owner\n", d.c_str());
    }
    const std::string name = name_of(id), owner = owner_of(id), size = with_commas(size_of(id, runs));
    const long long s = size_of(id, runs);
    if (name.size() > 17)
      std::fprintf(f, "%-14.14s... %13s  2026-12-01 10:00 %-12s %s\n", name.c_str(), size.c_str(), owner.c_str(),
                   name.c_str());
    else
      std::fprintf(f, "%-17s %13s  2026-12-01 10:00 %s\n", name.c_str(), size.c_str(), owner.c_str());
    ++in_dir;
    dir_bytes += s;
    all_bytes += s;
  }
  close_dir();
  std::fprintf(f, "%10ld files in all, %s bytes in %ld directories\n", big, with_commas(all_bytes).c_str(), dirs);
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 6 || (argc == 7 && std::strcmp(argv[6], "--all-grow") == 0)) && std::strcmp(argv[1], "fill") == 0) {
    g_all_grow = argc == 7;
    return fill(argv[2], argv[3], std::atoi(argv[4]), std::atol(argv[5]));
  }
  std::fprintf(stderr, "usage: %s fill <directory> <query> <runs> <big> [--all-grow]\n", argv[0]);
  return 2;
}
