// A QUERY.DAT of n queries for the benchmarks, made once per size in a temporary directory
// (one transaction straight through SQLite, so a million records take seconds).
#pragma once
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "data/files.hpp"
#include "store/keyed_file.hpp"

namespace bench_fixture {

class QueryFiles {
 public:
  QueryFiles() {
    char tmpl[] = "/tmp/talven_bench_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~QueryFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The directory holding a QUERY.DAT of n queries named Q000000001.. (every other name in
  // small letters) and an empty PRINTERS.DAT.
  std::string with(long n) {
    auto it = made_.find(n);
    if (it != made_.end()) return it->second;
    const std::filesystem::path d = dir_ / std::to_string(n);
    std::filesystem::create_directories(d);
    std::filesystem::current_path(d);
    {
      platform::KeyedFile q(data::query_layout(), "bench");
      q.create();
      platform::KeyedFile p(data::printers_layout(), "bench");
      p.create();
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
    made_[n] = d.string();
    return d.string();
  }

 private:
  std::filesystem::path dir_;
  std::map<long, std::string> made_;
};

inline QueryFiles& query_files() {
  static QueryFiles f;
  return f;
}

}  // namespace bench_fixture
