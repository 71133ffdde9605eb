#include "store/keyed_holds.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

#include "platform/waits.hpp"

namespace platform::holds {
namespace {

constexpr int kDefaultBusyMs = 10000;
std::atomic<int> g_stale_limit{0};
std::atomic<int> g_busy_ms{kDefaultBusyMs};

// The host's name, or otherwise when the system cannot tell it.
std::string host_or(const char* otherwise) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, otherwise);
  return host;
}

// The host part of an identity: a ':' of the name would read as the end of the part.
std::string host_name() {
  std::string host = host_or("station");
  for (char& c : host)
    if (c == ':') c = '_';
  return host;
}

std::string pid_space() {
  char link[128] = {};
  ssize_t n = readlink("/proc/self/ns/pid", link, sizeof link - 1);
  std::string digits;
  for (ssize_t i = 0; i < n; ++i)
    if (link[i] >= '0' && link[i] <= '9') digits += link[i];
  return digits.empty() ? "0" : digits;
}

// Field 22 of /proc/<pid>/stat (the start time), or "" when the process does not exist.
std::string process_start(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  size_t at = line.rfind(')');
  if (at == std::string::npos) return {};
  ++at;
  for (int field = 3; field < 22; ++field) {  // fields 3 to 21 come after the ')' of field 2
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos) return {};
    at = line.find(' ', at);
    if (at == std::string::npos) return {};
  }
  at = line.find_first_not_of(' ', at);
  if (at == std::string::npos) return {};
  return line.substr(at, line.find(' ', at) - at);
}

}  // namespace

// Seeded anew in every process: a forked station must not draw its parent's numbers.
uint64_t random64() {
  static thread_local std::mt19937_64 gen;
  static thread_local pid_t seeded = 0;
  if (seeded != getpid()) {
    seeded = getpid();
    gen.seed(std::random_device{}() ^ (uint64_t(seeded) << 32) ^
             uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  }
  return gen();
}

int64_t new_stamp() { return int64_t(random64() >> 1); }

std::string this_station() {
  static std::mutex m;
  static pid_t pid = 0;
  static std::string id;
  std::lock_guard<std::mutex> lock(m);
  if (pid != getpid()) {
    pid = getpid();
    char tail[32];
    std::snprintf(tail, sizeof tail, "%08llx",
                  static_cast<unsigned long long>(random64() & 0xFFFFFFFFu));
    id = host_name() + ":" + pid_space() + ":" + std::to_string(long(pid)) + ":" +
         process_start(long(pid)) + ":" + tail;
  }
  return id;
}

std::string station_name() { return host_or("localhost") + ":" + std::to_string(long(getpid())); }

bool station_dead(const std::string& station) {
  static const std::string host = host_name();
  static const std::string space = pid_space();
  // host:space:pid:start:random, split from the right.
  std::vector<std::string> parts;
  size_t end = station.size();
  for (int i = 0; i < 4; ++i) {
    if (end == 0) return false;
    size_t colon = station.rfind(':', end - 1);
    if (colon == std::string::npos) return false;
    parts.push_back(station.substr(colon + 1, end - colon - 1));
    end = colon;
  }
  const std::string& start = parts[1];
  const std::string& pid = parts[2];
  if (station.substr(0, end) != host || parts[3] != space) return false;
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  long p = std::atol(pid.c_str());
  if (p <= 0 || p == long(getpid())) return false;
  return process_start(p) != start;
}

void set_stale_limit(int seconds) { g_stale_limit = seconds > 0 ? seconds : 0; }
int stale_limit() { return g_stale_limit.load(); }
void set_busy_limit_ms(int ms) { g_busy_ms = ms > 0 ? ms : kDefaultBusyMs; }
int busy_limit_ms() { return g_busy_ms.load(); }

bool MarkWatch::stale(int64_t position, const Mark& mark) {
  // Only time spent watching counts: after a gap between two looks (a wait for the file's lock,
  // during which the holder may have been about to write) the count starts again.
  constexpr int64_t kGapMs = 2000;
  const int64_t now = now_ms();
  if (!seen_ || position != position_ || mark.station != mark_.station ||
      mark.stamp != mark_.stamp || now - last_ms_ > kGapMs) {
    seen_ = true;
    position_ = position;
    mark_ = mark;
    since_ms_ = now;
  }
  last_ms_ = now;
  const int limit = stale_limit();
  return limit > 0 && now - since_ms_ >= int64_t(limit) * 1000;
}

void WaitNotice::show(bool waiting) {
  if (waiting == shown_) return;
  shown_ = waiting;
  wait_notice(waiting ? kWaitingText : nullptr);
}

}  // namespace platform::holds
