// A thin SQLite file system layer over the system's own: forwards every call, and fails the one call
// chosen by fail_nth().
#include "platform/keyed_fault.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace platform::keyed_fault {
namespace {

// The armed kind of call as an int, or -1 when nothing is armed. The arming is spread over several
// atomics, and this one acts as the switch for the rest.
std::atomic<int> g_call{-1};
std::atomic<int> g_left{0};
std::atomic<int> g_fault{0};
std::atomic<bool> g_fired{false};
// The fault that fired and was not yet collected, as an int, or -1. It is separate from g_fired,
// which stays true after the fault has been collected.
std::atomic<int> g_unreported{-1};
std::atomic<int> g_errno{0};  // errno of the last injected fault, for xGetLastError
std::atomic<int> g_held_read{0};

// Counts down on calls of the armed kind only. With n = 3 the successive calls see 3, 2 and 1, and
// the one that sees 1 fails; later calls see 0 and below, so they pass through although g_call is
// still set.
bool should_fail(Call c) {
  if (g_call.load() != int(c)) return false;
  if (g_left.fetch_sub(1) != 1) return false;
  g_fired = true;
  g_unreported = g_fault.load();
  return true;
}

int fault_errno(Fault f) {
  switch (f) {
    case Fault::DiskFull: return ENOSPC;
    case Fault::AccessDenied: return EACCES;
    case Fault::Locked: return EAGAIN;
    case Fault::IoError: break;
  }
  return EIO;
}

// The SQLite result of the injected fault on a call of the given kind.
int injected(Call c) {
  auto f = Fault(g_fault.load());
  g_errno = fault_errno(f);
  // A full disk on open is reported as SQLITE_CANTOPEN instead, with ENOSPC left in g_errno to
  // carry the reason.
  if (f == Fault::DiskFull && c != Call::Open) return SQLITE_FULL;
  switch (c) {
    case Call::Open: return SQLITE_CANTOPEN;
    case Call::Read: return SQLITE_IOERR_READ;
    case Call::Write: return SQLITE_IOERR_WRITE;
    case Call::Sync: return SQLITE_IOERR_FSYNC;
  }
  return SQLITE_IOERR;
}

// SQLite allocates this block and passes it around as a sqlite3_file pointer, so base has to stay
// the first member.
struct WrapFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;

sqlite3_file* R(sqlite3_file* f) { return reinterpret_cast<WrapFile*>(f)->real; }

int w_close(sqlite3_file* f) { return R(f)->pMethods->xClose(R(f)); }
int w_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  if (should_fail(Call::Read)) return injected(Call::Read);
  return R(f)->pMethods->xRead(R(f), buf, amt, off);
}
int w_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  if (should_fail(Call::Write)) return injected(Call::Write);
  return R(f)->pMethods->xWrite(R(f), buf, amt, off);
}
int w_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return R(f)->pMethods->xTruncate(R(f), size);
}
int w_sync(sqlite3_file* f, int flags) {
  if (should_fail(Call::Sync)) return injected(Call::Sync);
  return R(f)->pMethods->xSync(R(f), flags);
}
int w_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return R(f)->pMethods->xFileSize(R(f), size);
}
int w_lock(sqlite3_file* f, int lock) { return R(f)->pMethods->xLock(R(f), lock); }
int w_unlock(sqlite3_file* f, int lock) { return R(f)->pMethods->xUnlock(R(f), lock); }
int w_check_reserved(sqlite3_file* f, int* out) {
  return R(f)->pMethods->xCheckReservedLock(R(f), out);
}
int w_file_control(sqlite3_file* f, int op, void* arg) {
  return R(f)->pMethods->xFileControl(R(f), op, arg);
}
int w_sector_size(sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); }
int w_device(sqlite3_file* f) { return R(f)->pMethods->xDeviceCharacteristics(R(f)); }
int w_shm_map(sqlite3_file* f, int pg, int sz, int extend, void volatile** out) {
  // g_methods announces version 3 whatever the real file supports, so the calls added in versions
  // 2 and 3 must check the real version before using its pointers.
  if (R(f)->pMethods->iVersion < 2) return SQLITE_IOERR;
  return R(f)->pMethods->xShmMap(R(f), pg, sz, extend, out);
}
int w_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  if (R(f)->pMethods->iVersion < 2) return SQLITE_IOERR;
  return R(f)->pMethods->xShmLock(R(f), offset, n, flags);
}
void w_shm_barrier(sqlite3_file* f) {
  if (R(f)->pMethods->iVersion >= 2) R(f)->pMethods->xShmBarrier(R(f));
}
int w_shm_unmap(sqlite3_file* f, int del) {
  if (R(f)->pMethods->iVersion < 2) return SQLITE_OK;
  return R(f)->pMethods->xShmUnmap(R(f), del);
}
int w_fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
  // A null page with SQLITE_OK tells SQLite that no mapping is available, and it reads through
  // xRead instead.
  if (R(f)->pMethods->iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return R(f)->pMethods->xFetch(R(f), off, amt, out);
}
int w_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  if (R(f)->pMethods->iVersion < 3) return SQLITE_OK;
  return R(f)->pMethods->xUnfetch(R(f), off, p);
}

const sqlite3_io_methods g_methods = {
    3,           w_close,        w_read,          w_write,          w_truncate,    w_sync,
    w_file_size, w_lock,         w_unlock,        w_check_reserved, w_file_control,
    w_sector_size, w_device,     w_shm_map,       w_shm_lock,       w_shm_barrier, w_shm_unmap,
    w_fetch,     w_unfetch};

int w_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* w = reinterpret_cast<WrapFile*>(file);
  // The real file object lives directly behind the wrapper in the same allocation, for which
  // install() enlarges szOsFile.
  w->real = reinterpret_cast<sqlite3_file*>(w + 1);
  w->real->pMethods = nullptr;
  if (should_fail(Call::Open)) {
    w->base.pMethods = nullptr;
    return injected(Call::Open);
  }
  int rc = g_real->xOpen(g_real, name, w->real, flags, out_flags);
  // SQLite calls xClose after a failed open too if pMethods is set, so the wrapper has methods
  // exactly when the real file has them.
  w->base.pMethods = w->real->pMethods ? &g_methods : nullptr;
  return rc;
}

int w_last_error(sqlite3_vfs*, int n, char* out) {
  // The injected errno is handed out once; after that the real layer answers again.
  int e = g_errno.exchange(0);
  if (e != 0) return e;
  return g_real->xGetLastError(g_real, n, out);
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_real = sqlite3_vfs_find(nullptr);
    // Starts as a copy of the default layer, so the entries not replaced below go straight to the
    // system's functions.
    g_vfs = *g_real;
    g_vfs.szOsFile = int(sizeof(WrapFile)) + g_real->szOsFile;
    g_vfs.zName = "talven-fault";
    g_vfs.pNext = nullptr;
    g_vfs.xOpen = w_open;
    g_vfs.xGetLastError = w_last_error;
    sqlite3_vfs_register(&g_vfs, 1);  // the default from now on
  });
}

void fail_held_reads(int code) { g_held_read = code; }

void fail_nth(Call call, int n, Fault fault) {
  install();
  // Disarms first and sets the kind last, so that a call on another thread does not meet a
  // half-written arming.
  g_call = -1;
  g_fault = int(fault);
  g_left = n;
  g_fired = false;
  g_unreported = -1;
  g_call = int(call);
}

// The layer stays registered; with nothing armed it only forwards.
void clear() {
  g_held_read = 0;
  g_call = -1;
  g_left = 0;
  g_fired = false;
  g_unreported = -1;
}

bool fired() { return g_fired.load(); }

namespace detail {

int held_read_fault() { return g_held_read.load(); }

// Reading also clears it, so one injected fault names one failure and cannot colour a later, real
// one.
int take_unreported() { return g_unreported.exchange(-1); }

}  // namespace detail
}  // namespace platform::keyed_fault
