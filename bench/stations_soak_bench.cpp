// A soak of many stations on one QUERY.DAT, for minutes, with stations killed at random and
// started again. Each station commits as the forms do: it reads a record, and later holds it,
// reads it again, compares the bytes with what it read first and writes only when they agree.
// Every write increments a counter in the record, so at the end each counter must equal the
// number of commits the stations logged (a counter below it is a lost update; above it by more
// than the number of kills is a write nobody made). Stations also add and delete names of their
// own, which must never give a duplicate. A station that makes no progress for 30 s is stuck.
//
//   stations_soak_bench [SECONDS [STATIONS [DIR]]]      (defaults: 60 s, 18 stations, a new
//                                                        temporary directory; a DIR whose
//                                                        TALVEN.INI names a server soaks that)
// Exit status 0 when no check failed. Prints the figures on standard output. With SOAK_BLIND=1
// the stations write without comparing, which shows that the check sees lost updates. With
// SOAK_USERS="USER1 USER2 ..." (run as root) the stations are spread over those Unix users, each
// with umask 022, station i being user i modulo their number; the first one makes QUERY.DAT.
//
// Across hosts (bench/hosts_soak.sh): SOAK_NET=1 makes a failed operation (the server gone, the
// network cut) one a station meets and goes on from, as a user closes the stop box and tries
// again; SOAK_ROLE=setup, run or check does only that part (the stations of several hosts write
// their logs into one DIR; check reads them all). Some ends of stations are a SIGTERM instead of
// a SIGKILL: a station that has not ended 1 s after it is stuck past a signal.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data/files.hpp"
#include "platform/settings.hpp"
#include "platform/text.hpp"
#include "platform/waits.hpp"
#include "store/keyed_file.hpp"

namespace fs = std::filesystem;
using platform::KeyedFile;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRecords = 12;   // shared records whose counters the stations increment
constexpr int kStuckSeconds = 30;

bool net_mode() { return std::getenv("SOAK_NET") && std::strcmp(std::getenv("SOAK_NET"), "1") == 0; }

// A field's text without its padding.
std::string field(const char* at, int width) { return std::string(platform::trim_right(std::string_view(at, size_t(width)))); }

std::string record_name(int r) { return "SHARED" + std::to_string(r); }

void set_name(KeyedFile& f, const std::string& name) {
  f.clear();
  data::assign(f.buffer(), 15, name);
}

long counter_of(const KeyedFile& f) { return std::atol(field(f.buffer() + 15, 50).c_str()); }

// The users of SOAK_USERS, none when it is not set.
std::vector<std::string> soak_users() {
  std::vector<std::string> users;
  if (const char* u = std::getenv("SOAK_USERS")) {
    std::istringstream in(u);
    for (std::string name; in >> name;) users.push_back(name);
  }
  return users;
}

// Becomes station id's user (a child process, run as root), with that user's groups and umask
// 022, as a person at a station of their own would be.
void become_user_of(int id) {
  static const std::vector<std::string> users = soak_users();
  if (users.empty()) return;
  const std::string& name = users[size_t(id) % users.size()];
  const struct passwd* pw = ::getpwnam(name.c_str());
  if (!pw || ::initgroups(name.c_str(), pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0)
    _exit(27);
  ::umask(022);
}

// Appends one line to the station's log and makes it durable before the next operation, so a
// kill loses at most the line of the commit in flight.
void log_line(int fd, const std::string& line) {
  const std::string l = line + "\n";
  if (::write(fd, l.data(), l.size()) != ssize_t(l.size())) _exit(20);
}

// What a stuck station waits in, on standard error: its kernel wait channel and stack (root
// reads the stack) and, when gdb is there, every thread's backtrace.
void show_waits(pid_t p) {
  const std::string proc = "/proc/" + std::to_string(p);
  for (const char* what : {"wchan", "stack"}) {
    std::ifstream in(proc + "/" + what);
    std::stringstream text;
    text << in.rdbuf();
    std::fprintf(stderr, "  %s: %s\n", what, in ? text.str().c_str() : "(not readable)");
  }
  std::fflush(stderr);
  const std::string gdb = "command -v gdb >/dev/null && timeout 60 gdb -batch -nx -p " + std::to_string(p) +
                          " -ex 'thread apply all bt' 2>&1 | grep -v '^\\[' >&2";
  if (std::system(gdb.c_str()) != 0) std::fprintf(stderr, "  (no backtrace)\n");
}

// One station, until killed or until the deadline. Logs "C r" for every commit of record r,
// "A name" / "D name" for its own adds and deletes, "P" for progress of any kind.
[[noreturn]] void station(int id, int generation, const fs::path& logdir, int64_t deadline_ms) {
  become_user_of(id);
  const int fd = ::open((logdir / (std::to_string(id) + "." + std::to_string(generation))).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (fd < 0) _exit(21);
  KeyedFile::set_stale_mark_limit(2);  // marks of killed stations are cleared after 2 s
  platform::install_termination_handlers();
  const bool net = net_mode();
  KeyedFile f(data::query_layout());
  auto now_ms0 = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  };
  while (!f.share()) {
    if (!net || platform::termination_signal() != 0 || now_ms0() >= deadline_ms) _exit(net ? 0 : 22);
    log_line(fd, "E " + std::to_string(f.errcode()));
    usleep(200000);
  }
  // A failure met: the next step goes on (across hosts, where the server or the network may be
  // gone for a while), else the station fails with code.
  auto met = [&](int code) {
    if (!net) {
      // What the station met, for the report: the step (the exit status) and the file's code and text.
      std::fprintf(stderr, "station %d.%d: step %d failed with %d: %s\n", id, generation, code, f.errcode(),
                   f.errtext().c_str());
      log_line(fd, "F " + std::to_string(code) + " " + std::to_string(f.errcode()) + " " + f.errtext());
      _exit(code);
    }
    log_line(fd, "E " + std::to_string(f.errcode()));
    if (f.errcode() == 59) usleep(100000);
  };
  std::mt19937 rng(unsigned(id * 7919 + generation * 104729 + getpid()));
  int own = 0;
  const bool blind = std::getenv("SOAK_BLIND") && std::strcmp(std::getenv("SOAK_BLIND"), "1") == 0;
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  };
  while (now_ms() < deadline_ms && platform::termination_signal() == 0) {
    const int what = int(rng() % 10);
    if (what < 7) {
      // A form's change: read, "edit", then hold, re-read, compare, write.
      const int r = int(rng() % kRecords);
      set_name(f, record_name(r));
      if (!f.get_key()) {
        if (f.errcode() == 43 || f.errcode() == 32) continue;
        met(23);
        continue;
      }
      const long pos = f.position();
      std::string seen(f.buffer(), size_t(f.record_size()));
      if (rng() % 4 == 0) usleep(useconds_t(rng() % 20000));
      f.hold(1);
      if (!f.get(pos)) {
        if (f.errcode() == 43 || f.errcode() == 32) continue;
        met(24);
        continue;
      }
      if (!blind && std::memcmp(seen.data(), f.buffer(), seen.size()) != 0) {
        f.release();  // "CHANGED BY ANOTHER STATION": the form shows the new values
        log_line(fd, "P");
        continue;
      }
      const long next = (blind ? std::atol(field(seen.data() + 15, 50).c_str()) : counter_of(f)) + 1;
      data::assign(f.buffer() + 15, 50, std::to_string(next));
      if (!f.put()) {
        if (f.errcode() == 43 || f.errcode() == 32) continue;
        // The connection broke under the write: it may have been made or not.
        if (net && f.errcode() == 59) log_line(fd, "U " + std::to_string(r));
        met(25);
        continue;
      }
      log_line(fd, "C " + std::to_string(r));
    } else if (what < 9) {
      // An add of a name of its own; now and then a delete of it again.
      const std::string name = "S" + std::to_string(id) + "G" + std::to_string(generation) + "N" + std::to_string(own++);
      set_name(f, name);
      if (!f.add()) {
        if (f.errcode() == 32) continue;
        met(26);
        continue;
      }
      log_line(fd, "A " + name);
      if (rng() % 2) {
        const long pos = f.position();
        log_line(fd, "X " + name);  // a delete about to be made: the name may be gone
        f.hold(1);
        if (f.get(pos) && f.remove()) log_line(fd, "D " + name);
      }
    } else {
      // A page of the list, as the main screen reads it.
      f.set();
      for (int i = 0; i < 13 && !f.eof(); ++i)
        if (!f.next()) break;
      log_line(fd, "P");
    }
  }
  f.close();
  ::close(fd);
  _exit(0);
}

}  // namespace

// SQLite's own word on a fault the stations meet (the extended code, and the system call and
// its errno for a disk error), on standard error; the everyday busy and duplicate-key ones aside.
static void sqlite_says(void*, int code, const char* text) {
  const int primary = code & 0xFF;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_CONSTRAINT || primary == SQLITE_SCHEMA ||
      primary == SQLITE_NOTICE || primary == SQLITE_WARNING)
    return;
  const int e = errno;  // (often still the failed call's)
  std::fprintf(stderr, "pid %d: sqlite %d: %s\n", int(getpid()), code, text);
  if (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) {
    // The journal as it stands at the fault, and whether this user may write it.
    struct stat st{};
    if (::lstat("QUERY.DAT-journal", &st) == 0)
      std::fprintf(stderr, "pid %d (uid %d): errno %d; QUERY.DAT-journal: uid %d gid %d mode %o size %lld, %s\n",
                   int(getpid()), int(geteuid()), e, int(st.st_uid), int(st.st_gid), unsigned(st.st_mode & 07777),
                   static_cast<long long>(st.st_size),
                   ::access("QUERY.DAT-journal", R_OK | W_OK) == 0 ? "writable" : "not writable");
    else
      std::fprintf(stderr, "pid %d (uid %d): errno %d; no QUERY.DAT-journal\n", int(getpid()), int(geteuid()), e);
  }
}

int main(int argc, char** argv) {
  sqlite3_config(SQLITE_CONFIG_LOG, sqlite_says, nullptr);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int stations = argc > 2 ? std::atoi(argv[2]) : 18;
  fs::path dir = argc > 3 ? fs::path(argv[3])
                          : fs::temp_directory_path() / ("talven-soak-" + std::to_string(getpid()));
  const std::string role = std::getenv("SOAK_ROLE") ? std::getenv("SOAK_ROLE") : "all";
  const bool setup = role == "all" || role == "setup", running = role == "all" || role == "run",
             checking = role == "all" || role == "check";
  fs::create_directories(dir);
  fs::current_path(dir);
  const fs::path logdir = dir / "soak-logs";
  fs::create_directories(logdir);
  if (role == "probe-hold" || role == "probe-take") {
    // The hold of a station whose host is cut off: probe-hold holds the record PROBE and waits to
    // be cut off; probe-take, on another host, says after how many ms it could hold it itself.
    KeyedFile f(data::query_layout());
    if (!f.share()) return 2;
    set_name(f, "PROBE");
    if (!f.get_key()) return 2;
    const long pos = f.position();
    const auto t0 = Clock::now();
    for (;;) {
      f.hold(role == "probe-hold" ? 5 : 0);
      if (f.get(pos)) break;
      if (Clock::now() - t0 > std::chrono::seconds(180)) return 3;
      usleep(100000);
    }
    if (role == "probe-take") {
      std::printf("%ld\n", long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
      f.release();
      return 0;
    }
    std::printf("held\n");
    std::fflush(stdout);
    pause();
    return 0;
  }
  fs::permissions(logdir, fs::perms::all);  // (every station's user writes its log there)
  if (setup) {
    // The file and its shared records, made by the first station's user.
    const pid_t maker = fork();
    if (maker == 0) {
      become_user_of(0);
      KeyedFile f(data::query_layout(), "setup");
      if (!f.create() || !f.share()) {
        std::fprintf(stderr, "cannot set up QUERY.DAT: %s\n", f.errtext().c_str());
        _exit(2);
      }
      for (int r = 0; r < kRecords; ++r) {
        set_name(f, record_name(r));
        data::assign(f.buffer() + 15, 50, "0");
        if (!f.add()) _exit(2);
      }
      set_name(f, "PROBE");
      if (!f.add()) _exit(2);
      f.close();
      _exit(0);
    }
    int made = -1;
    if (maker < 0 || waitpid(maker, &made, 0) != maker || !WIFEXITED(made) || WEXITSTATUS(made) != 0) return 2;
  }
  const auto start = Clock::now();
  int kills = 0, failures = 0, stuck = 0, terms = 0, stuck_signal = 0, journals_left = 0;
  long longest_term_ms = 0;
  if (running) {
    const int64_t deadline_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>((start + std::chrono::seconds(seconds)).time_since_epoch()).count();
    // Stations of this host: their logs are named after it, so hosts sharing DIR never meet.
    char host[64] = "h";
    if (const char* h = std::getenv("SOAK_HOST")) std::snprintf(host, sizeof host, "%s", h);
    const int base = std::atoi(host + std::strspn(host, "abcdefghijklmnopqrstuvwxyz")) * 1000;
    std::vector<pid_t> pid(size_t(stations), 0);
    std::vector<int> generation(size_t(stations), 0);
    auto start_station = [&](int id) {
      const pid_t p = fork();
      if (p == 0) station(base + id, generation[size_t(id)], logdir, deadline_ms);
      pid[size_t(id)] = p;
    };
    for (int id = 0; id < stations; ++id) start_station(id);

    std::mt19937 rng(12345u + unsigned(base));
    std::vector<uintmax_t> last_size(size_t(stations), 0);
    std::vector<Clock::time_point> last_progress(size_t(stations), start);
    // Whether the station's current log ends with its failure ("F ...").
    auto logged_failure = [&](int id) {
      std::ifstream in(logdir / (std::to_string(base + id) + "." + std::to_string(generation[size_t(id)])));
      std::string line, last;
      while (std::getline(in, line)) last = line;
      return last.rfind("F ", 0) == 0;
    };
    // A station that ended by itself: a failure unless it ended well (at the deadline). It
    // fails at once and is started again, as a user starts the program again; a station that
    // has ended is never taken for a stuck one.
    auto ended = [&](int id, int status) {
      pid[size_t(id)] = 0;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
      std::fprintf(stderr, "station %d.%d ended with status %d\n", base + id, generation[size_t(id)],
                   WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      ++failures;
      ++generation[size_t(id)];
      start_station(id);
      last_progress[size_t(id)] = Clock::now();
      last_size[size_t(id)] = 0;
    };
    while (Clock::now() < start + std::chrono::seconds(seconds)) {
      usleep(200000);
      for (int id = 0; id < stations; ++id) {
        int status = 0;
        if (pid[size_t(id)] > 0 && waitpid(pid[size_t(id)], &status, WNOHANG) == pid[size_t(id)]) ended(id, status);
      }
      // Now and then a station is killed in the middle of whatever it does (or told to end with
      // SIGTERM, which it must act on within a second), and started again.
      if (rng() % 5 == 0) {
        const int id = int(rng() % unsigned(stations));
        const pid_t p = pid[size_t(id)];
        const bool term = net_mode() && rng() % 3 == 0;
        if (p > 0 && kill(p, term ? SIGTERM : SIGKILL) == 0) {
          if (term) {
            const auto t0 = Clock::now();
            int status = 0;
            while (waitpid(p, &status, WNOHANG) == 0 && Clock::now() - t0 < std::chrono::seconds(5)) usleep(5000);
            const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
            longest_term_ms = std::max(longest_term_ms, ms);
            if (ms > 1000) {
              std::fprintf(stderr, "station %d ended %ld ms after SIGTERM\n", base + id, ms);
              ++stuck_signal;
            }
            if (waitpid(p, &status, WNOHANG) == 0) {
              kill(p, SIGKILL);
              waitpid(p, nullptr, 0);
            }
            ++terms;
          } else {
            int status = 0;
            waitpid(p, &status, 0);
            // What the kill left: an empty journal without the group's write access (made, not
            // yet given the file's mode), which the next writer of another user must get past.
            struct stat js{};
            if (::lstat("QUERY.DAT-journal", &js) == 0 && js.st_size == 0 && (js.st_mode & S_IWGRP) == 0) {
              std::fprintf(stderr, "the kill of station %d.%d left an empty journal of mode %04o\n", base + id,
                           generation[size_t(id)], unsigned(js.st_mode & 07777));
              ++journals_left;
            }
            // It had failed just before (the kill may even have come while it wrote down why).
            if ((WIFEXITED(status) && WEXITSTATUS(status) != 0) || logged_failure(id)) {
              std::fprintf(stderr, "station %d.%d ended with status %d\n", base + id, generation[size_t(id)],
                           WIFEXITED(status) ? WEXITSTATUS(status) : -1);
              ++failures;
            }
          }
          ++kills;
          ++generation[size_t(id)];
          start_station(id);
          last_progress[size_t(id)] = Clock::now();
          last_size[size_t(id)] = 0;
        }
      }
      // Progress: each station's current log grows.
      for (int id = 0; id < stations; ++id) {
        if (pid[size_t(id)] <= 0) continue;
        std::error_code ec;
        const auto sz = fs::file_size(logdir / (std::to_string(base + id) + "." + std::to_string(generation[size_t(id)])), ec);
        if (!ec && sz != last_size[size_t(id)]) {
          last_size[size_t(id)] = sz;
          last_progress[size_t(id)] = Clock::now();
        } else if (Clock::now() - last_progress[size_t(id)] > std::chrono::seconds(kStuckSeconds)) {
          std::fprintf(stderr, "station %d made no progress for %d s\n", base + id, kStuckSeconds);
          show_waits(pid[size_t(id)]);
          ++stuck;
          last_progress[size_t(id)] = Clock::now();
        }
      }
    }
    for (int id = 0; id < stations; ++id) {
      int status = 0;
      if (pid[size_t(id)] <= 0) continue;
      waitpid(pid[size_t(id)], &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "station %d ended with status %d\n", base + id, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        ++failures;
      }
    }
    std::ofstream(fs::canonical(logdir).parent_path() / ("soak-run-" + std::string(host) + ".txt"))
        << kills << " " << terms << " " << stuck_signal << " " << longest_term_ms << " " << stuck << " " << failures << "\n";
    if (!checking) {
      std::printf("host %s: stations %d, kills %d (SIGTERM %d, longest end after it %ld ms), stuck past a signal %d, "
                  "stuck stations %d, failed stations %d\n",
                  host, stations, kills, terms, longest_term_ms, stuck_signal, stuck, failures);
      return stuck + failures + stuck_signal == 0 ? 0 : 1;
    }
  }
  if (!checking) return 0;
  if (!running) {
    // The figures of every host's run.
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind("soak-run-", 0) != 0) continue;
      std::ifstream in(e.path());
      int k = 0, t = 0, ss = 0, st = 0, fl = 0;
      long ms = 0;
      in >> k >> t >> ss >> ms >> st >> fl;
      kills += k;
      terms += t;
      stuck_signal += ss;
      longest_term_ms = std::max(longest_term_ms, ms);
      stuck += st;
      failures += fl;
    }
  }

  // What the stations say they did.
  std::map<int, long> commits, unknown;
  std::set<std::string> added, deleted;
  long operations = 0, errors = 0;
  for (const auto& e : fs::directory_iterator(logdir)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      ++operations;
      if (line.rfind("C ", 0) == 0) ++commits[std::atoi(line.c_str() + 2)];
      else if (line.rfind("U ", 0) == 0) ++unknown[std::atoi(line.c_str() + 2)];
      else if (line.rfind("E ", 0) == 0) ++errors;
      else if (line.rfind("A ", 0) == 0) added.insert(line.substr(2));
      else if (line.rfind("D ", 0) == 0 || line.rfind("X ", 0) == 0) deleted.insert(line.substr(2));
    }
  }

  // The database is whole (an SQLite file; a server keeps its own tables whole).
  int integrity = 0;
  if (platform::database_setting().conninfo.empty()) {
    sqlite3* db = nullptr;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_open("QUERY.DAT", &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      if (std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok") != 0) ++integrity;
    } else {
      ++integrity;
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
  }
  // The keys agree with the records, names are unique, counters are right.
  int duplicates = 0, lost = 0, phantom = 0, missing = 0;
  KeyedFile f(data::query_layout(), "check");
  if (!f.share()) {
    std::fprintf(stderr, "check: %s\n", f.errtext().c_str());
    ++integrity;
  } else {
    std::set<std::string> names;
    f.set();
    while (!f.eof() && f.next()) {
      const std::string name = field(f.buffer(), 15);
      if (!names.insert(name).second) ++duplicates;
      if (name.rfind("SHARED", 0) == 0) {
        const int r = std::atoi(name.c_str() + 6);
        const long got = counter_of(f), want = commits[r];
        if (got < want) {
          std::fprintf(stderr, "%s: counter %ld, %ld commits logged\n", name.c_str(), got, want);
          ++lost;
        }
        if (got > want + kills + unknown[r]) {
          std::fprintf(stderr, "%s: counter %ld, only %ld commits logged, %d kills, %ld writes cut off\n", name.c_str(),
                       got, want, kills, unknown[r]);
          ++phantom;
        }
      }
    }
    for (const auto& n : added)
      if (!deleted.count(n) && !names.count(n)) ++missing;
  }
  long total_commits = 0;
  for (auto& [r, n] : commits) total_commits += n;
  const double secs = running ? std::chrono::duration<double>(Clock::now() - start).count() : double(seconds);
  long cut_off = 0;
  for (auto& [r, n] : unknown) cut_off += n;
  std::printf("stations %d (users %zu), %.0f s, kills %d (leaving an empty journal without the group's access %d), "
              "operations %ld (%.0f/s), commits %ld, failed operations %ld, writes cut off %ld\n",
              stations, std::max<size_t>(1, soak_users().size()), secs, kills, journals_left, operations,
              double(operations) / secs, total_commits, errors, cut_off);
  std::printf("integrity failures %d, duplicates %d, lost updates %d, writes nobody made %d, "
              "lost adds %d, stuck stations %d, failed stations %d, stuck past a signal %d (of %d SIGTERM, "
              "longest end after it %ld ms)\n",
              integrity, duplicates, lost, phantom, missing, stuck, failures, stuck_signal, terms, longest_term_ms);
  if (argc <= 3) fs::remove_all(dir);
  return integrity + duplicates + lost + phantom + missing + stuck + failures + stuck_signal == 0 ? 0 : 1;
}
