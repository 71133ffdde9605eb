#include "store/keyed_file.hpp"

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "platform/keyed_fault.hpp"
#include "platform/waits.hpp"

namespace platform {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

std::unique_ptr<KeyedStore> make_store(const StoreChoice& store, const KeyedLayout& layout,
                                       const std::string& station, holds::LockWait* wait) {
  if (!store.server) return make_sqlite_store(layout, station, wait);
  return make_postgres_store(layout, station, store.conninfo, store.schema, wait);
}

// ---- Construction ----

KeyedFile::KeyedFile(KeyedLayout layout, std::string station, char* buffer)
    : layout_(std::move(layout)), station_(std::move(station)) {
  if (buffer) {
    buf_ = buffer;
  } else {
    own_buf_ = std::make_unique<char[]>(size_t(layout_.record_size));
    buf_ = own_buf_.get();
  }
  clear();
  key_field_ = key_field_index(layout_);
}

KeyedFile::~KeyedFile() { close(); }

std::string KeyedFile::default_station() { return holds::this_station(); }

void KeyedFile::set_stale_mark_limit(int seconds) { holds::set_stale_limit(seconds); }
int KeyedFile::stale_mark_limit() { return holds::stale_limit(); }
void KeyedFile::set_busy_limit_ms(int ms) { holds::set_busy_limit_ms(ms); }
int KeyedFile::busy_limit_ms() { return holds::busy_limit_ms(); }

// ---- Error state ----

bool KeyedFile::ok() {
  errcode_ = kNoError;
  errtext_.clear();
  return true;
}

bool KeyedFile::fail(int code) {
  if (code == kNoError) return ok();
  errcode_ = code;
  errtext_ = error_text(code);
  if (store_)
    if (const std::string why = store_->reason(code); !why.empty()) errtext_ += ": " + why;
  return false;
}

bool KeyedFile::not_open() { return fail(kFileNotOpen); }

// A closed file takes its store afresh from the settings of the current directory.
bool KeyedFile::ensure_store() {
  if (is_open()) return true;
  store_ = make_store(chosen_store(), layout_, station_, &wait_);
  return store_ != nullptr;
}

// ---- Batches ----

KeyedFile::ReadBatch::ReadBatch(KeyedFile& file) : file_(file) {
  if (file_.is_open() && !file_.store_->in_transaction())
    began_ = file_.store_->begin(Txn::Read) == kNoError;
  if (began_) {
    file_.batch_ = true;
    file_.ahead_.valid = false;
  }
}

KeyedFile::ReadBatch::~ReadBatch() {
  if (!began_) return;
  file_.batch_ = false;
  file_.ahead_.valid = false;
  if (!file_.is_open() || !file_.store_->in_transaction()) return;
  file_.store_->commit();
}

namespace {

bool same(const KeyAnchor& a, const KeyAnchor& b) {
  return a.pos == b.pos && a.inclusive == b.inclusive && a.key == b.key;
}

}  // namespace

// Within a read batch: the record next in the direction from the sequential position, from the
// run found before when the position is where that run goes on, else from a new look-up of a
// run. Returns whether there is one (ahead_.code tells a failure).
bool KeyedFile::look_ahead(bool forward) {
  constexpr int kRun = 8;  // a page of six, and the end test after it
  const KeyAnchor& from = forward ? next_ : prev_;
  if (ahead_.valid && ahead_.forward == forward && same(ahead_.from, from)) {
    if (ahead_.next < ahead_.rows.size()) return true;
    if (ahead_.to_end) {
      ahead_.code = kRecordNotAvailable;
      return false;
    }
  }
  bool at_end = false;
  ahead_.code = store_->seek_run(forward, from, kRun, &ahead_.records, &ahead_.rows, &at_end);
  ahead_.forward = forward;
  ahead_.from = from;
  ahead_.next = 0;
  ahead_.valid = ahead_.code == kNoError;
  ahead_.to_end = at_end;
  if (ahead_.code == kNoError && ahead_.rows.empty()) ahead_.code = kRecordNotAvailable;
  return ahead_.code == kNoError;
}

// ---- Opening ----

bool KeyedFile::share() { return open_file(false); }
bool KeyedFile::open() { return open_file(true); }

bool KeyedFile::open_file(bool exclusive) {
  before_wait();
  if (is_open()) return fail(kFileAlreadyOpen);
  if (key_field_ < 0) return fail(kInvalidRecordDeclaration);
  if (!ensure_store()) return fail(kDiskError);
  if (int rc = store_->attach(); rc != kNoError) return fail(rc);
  if (!wait_file_mark(exclusive)) {
    int code = errcode_;
    store_->detach();
    return fail(code);
  }
  hold_armed_ = false;
  held_pos_ = 0;
  position_ = 0;
  set();
  if (int rc = store_->check_keys(); rc != kNoError) {
    if (rc == kKeysMustBeRebuilt) return fail(rc);  // stays open: close() or build() follow
    // Refused: left as it was found. A shared open set no mark, so there is none to drop.
    if (exclusive) close();
    else store_->detach();
    return fail(rc);
  }
  return ok();
}

// Waits while another station has the file opened exclusively (see stale_mark_limit(); a mark
// of a station known dead is cleared at once); with exclusive, then marks it as opened
// exclusively by this station. Ends within a second on a termination signal (32).
bool KeyedFile::wait_file_mark(bool exclusive) {
  holds::MarkWatch watch;
  for (;;) {
    if (int rc = store_->begin(exclusive ? Txn::Exclusive : Txn::Write); rc != kNoError)
      return fail(rc);
    holds::Mark mark;
    bool marked = false, cleared = false;
    if (int rc = store_->read_mark(0, &mark, &marked); rc != kNoError) {
      store_->rollback();
      return fail(rc);
    }
    if (marked && mark.station != station_) {
      const bool dead = store_->owner_dead(mark);
      const bool first = !watch.seen();
      const bool stale = watch.stale(0, mark);
      if (!dead && !stale) {
        store_->rollback();
        if (stale_mark_limit() <= 0) return fail(kSharingViolation);
        if (termination_signal() != 0) return fail(kSharingViolation);
        if (first) before_wait();
        std::this_thread::sleep_for(kPoll);
        continue;
      }
      // Left over from a station that ended or failed: clear it.
      if (int rc = store_->drop_mark(0, mark); rc != kNoError) {
        store_->rollback();
        return fail(rc);
      }
      cleared = true;
    }
    if (exclusive) {
      if (int rc = store_->set_mark(0); rc != kNoError) {
        store_->rollback();
        return fail(rc);
      }
    }
    // Nothing written: the transaction ends without a commit, which could still write the file
    // (SQLite's bookkeeping of a damaged header), before the file is known to be whole.
    if (!exclusive && !cleared) {
      store_->rollback();
      return fail(kNoError);
    }
    return fail(store_->commit());
  }
}

bool KeyedFile::close() {
  if (is_open()) {
    // Leave no marks behind (a lost connection to a server took them with it: not connected
    // again only to say goodbye).
    if (store_->reachable() && store_->begin(Txn::Write) == kNoError) {
      if (store_->drop_own_marks(false) == kNoError)
        store_->commit();
      else
        store_->rollback();
    }
    store_->detach();
  }
  hold_armed_ = false;
  held_pos_ = 0;
  return ok();
}

bool KeyedFile::create() {
  if (is_open()) return fail(kFileAlreadyOpen);
  if (key_field_ < 0) return fail(kInvalidRecordDeclaration);
  if (!ensure_store()) return fail(kDiskError);
  return fail(store_->create());
}

bool KeyedFile::build() {
  if (!is_open()) return not_open();
  before_wait();
  return fail(store_->build());
}

// ---- Buffer ----

void KeyedFile::clear() { std::memset(buf_, ' ', size_t(layout_.record_size)); }
void KeyedFile::clear_low() { std::memset(buf_, 0x00, size_t(layout_.record_size)); }
void KeyedFile::clear_high() { std::memset(buf_, 0xFF, size_t(layout_.record_size)); }

// ---- Sequential positioning ----

bool KeyedFile::set() {
  if (!is_open()) return not_open();
  next_ = KeyAnchor{std::string(), INT64_MIN, true};
  prev_ = KeyAnchor{std::string(size_t(layout_.key_width + 1), '\xFF'), INT64_MAX, true};
  on_record_ = false;
  return ok();
}

bool KeyedFile::set_key() {
  if (!is_open()) return not_open();
  std::string k = key_for_position(buf_ + layout_.key_offset, layout_.key_width);
  next_ = KeyAnchor{k, INT64_MIN, true};
  prev_ = KeyAnchor{k, INT64_MAX, true};
  on_record_ = false;
  return ok();
}

bool KeyedFile::set_key(long position) {
  if (!is_open()) return not_open();
  std::string k = key_for_position(buf_ + layout_.key_offset, layout_.key_width);
  next_ = KeyAnchor{k, int64_t(position), true};
  prev_ = KeyAnchor{k, int64_t(position), true};
  on_record_ = false;
  return ok();
}

void KeyedFile::land_on(const std::string& key, int64_t pos) {
  next_ = KeyAnchor{key, pos, false};
  prev_ = KeyAnchor{key, pos, false};
  on_record_ = true;
  cur_key_ = key;
  cur_pos_ = pos;
  position_ = long(pos);
}

bool KeyedFile::next() { return sequential(true); }
bool KeyedFile::previous() { return sequential(false); }

bool KeyedFile::sequential(bool forward) {
  if (!is_open()) return not_open();
  if (hold_armed_) return held_read(forward ? kReadNext : kReadPrev, 0);
  if (batch_) {
    if (!look_ahead(forward)) return fail(ahead_.code);
    const size_t size = size_t(layout_.record_size);
    std::memcpy(buf_, ahead_.records.data() + ahead_.next * size, size);
    const FoundRow& row = ahead_.rows[ahead_.next++];
    land_on(row.key, row.pos);
    ahead_.code = kNoError;
    ahead_.from = forward ? next_ : prev_;  // the rest of the run goes on from here
    return ok();
  }
  FoundRow row;
  if (int rc = store_->seek(forward, forward ? next_ : prev_, buf_, &row); rc != kNoError)
    return fail(rc);
  land_on(row.key, row.pos);
  return ok();
}

bool KeyedFile::skip(long count) {
  if (!is_open()) return not_open();
  while (count != 0) {
    bool forward = count > 0;
    std::string key;
    int64_t pos;
    if (on_record_) {
      key = cur_key_;
      pos = cur_pos_;
    } else {
      FoundRow row;
      int rc = store_->seek(forward, forward ? next_ : prev_, nullptr, &row);
      if (rc != kNoError) {
        if (rc != kRecordNotAvailable) return fail(rc);
        // Ran over an end: stay there.
        if (forward) {
          prev_ = KeyAnchor{std::string(size_t(layout_.key_width + 1), '\xFF'), INT64_MAX, true};
          next_ = KeyAnchor{prev_.key, INT64_MAX, false};
        } else {
          next_ = KeyAnchor{std::string(), INT64_MIN, true};
          prev_ = KeyAnchor{std::string(), INT64_MIN, false};
        }
        on_record_ = false;
        break;
      }
      key = row.key;
      pos = row.pos;
    }
    if (forward) {
      prev_ = KeyAnchor{key, pos, true};
      next_ = KeyAnchor{key, pos, false};
      --count;
    } else {
      next_ = KeyAnchor{key, pos, true};
      prev_ = KeyAnchor{key, pos, false};
      ++count;
    }
    on_record_ = false;
  }
  return ok();
}

bool KeyedFile::eof() {
  if (!is_open()) {
    not_open();
    return true;
  }
  if (batch_) {
    if (look_ahead(true)) return false;
    if (ahead_.code != kRecordNotAvailable) fail(ahead_.code);
    return true;
  }
  FoundRow row;
  int rc = store_->seek(true, next_, nullptr, &row);
  if (rc == kNoError) return false;
  if (rc != kRecordNotAvailable) fail(rc);
  return true;
}

bool KeyedFile::bof() {
  if (!is_open()) {
    not_open();
    return true;
  }
  if (batch_) {
    if (look_ahead(false)) return false;
    if (ahead_.code != kRecordNotAvailable) fail(ahead_.code);
    return true;
  }
  FoundRow row;
  int rc = store_->seek(false, prev_, nullptr, &row);
  if (rc == kNoError) return false;
  if (rc != kRecordNotAvailable) fail(rc);
  return true;
}

// ---- Direct reads ----

bool KeyedFile::get(long position) {
  if (!is_open()) return not_open();
  if (position == 0) {
    hold_armed_ = false;
    position_ = 0;
    if (!release()) return false;
    return fail(kRecordNotFound);
  }
  if (hold_armed_) return held_read(kReadPos, position);
  if (int rc = store_->get(position, buf_); rc != kNoError) return fail(rc);
  position_ = position;
  return ok();
}

bool KeyedFile::get_key() {
  if (!is_open()) return not_open();
  if (hold_armed_) return held_read(kReadKey, 0);
  std::string k = key_value(buf_ + layout_.key_offset, layout_.key_width);
  if (k.empty()) return fail(kRecordNotFound);
  FoundRow row;
  if (int rc = store_->get_key(k, buf_, &row); rc != kNoError) return fail(rc);
  position_ = long(row.pos);
  return ok();
}

bool KeyedFile::duplicate() {
  if (!is_open()) {
    not_open();
    return false;
  }
  ok();
  if (!layout_.unique_key) return false;
  std::string k = key_value(buf_ + layout_.key_offset, layout_.key_width);
  if (k.empty()) return false;
  bool found = false;
  if (int rc = store_->duplicate(k, position_, &found); rc != kNoError) {
    fail(rc);
    return false;
  }
  return found;
}

// ---- Holds ----

void KeyedFile::hold(int seconds) {
  hold_armed_ = true;
  hold_wait_ = seconds;
}

bool KeyedFile::release() {
  if (!is_open()) return not_open();
  if (int rc = store_->begin(Txn::Write); rc != kNoError) return fail(rc);
  if (int rc = store_->drop_own_marks(true); rc != kNoError) {
    store_->rollback();
    return fail(rc);
  }
  const int rc = store_->commit();
  if (rc == kNoError) held_pos_ = 0;
  return fail(rc);
}

// Within the hold-read's transaction: the record to hold, locked against others' changes and
// read as it is now (into staged).
int KeyedFile::find_for_hold(int kind, long position, const std::string& key, char* staged,
                             FoundRow* row) {
  for (;;) {
    int rc;
    if (kind == kReadNext || kind == kReadPrev) {
      bool fwd = kind == kReadNext;
      rc = store_->seek(fwd, fwd ? next_ : prev_, nullptr, row);
    } else if (kind == kReadKey) {
      rc = store_->get_key(key, staged, row);
    } else {
      row->pos = position;
      rc = kNoError;
    }
    if (rc != kNoError) return rc;
    if ((rc = store_->lock_row(row->pos)) != kNoError) return rc;
    rc = store_->get(row->pos, staged);
    // Deleted between the look-up and the lock: look again.
    if (rc == kRecordNotFound && kind != kReadPos) continue;
    return rc;
  }
}

// A read that also holds the record it reads: in one write transaction, find the record, check
// its mark, mark it for this station (ending this station's other hold), read it. Waits while
// another station holds it (hold_wait_ seconds, negative without limit; stale marks per the
// limit; marks of stations known dead count as none); a wait without limit also outlasts a lock
// kept past the busy limit. A termination signal ends any wait within a second with the code it
// would end with (43 held, 32 locked), nothing written. While it waits, the status line says so.
bool KeyedFile::held_read(int kind, long position) {
  hold_armed_ = false;
  if (int code = keyed_fault::detail::held_read_fault(); code != 0) return fail(code);
  const int wait = hold_wait_;
  holds::WaitNotice notice;
  struct Scope {
    holds::LockWait& w;
    Scope(holds::LockWait& lw, bool unlimited, holds::WaitNotice* n) : w(lw) {
      w.unlimited = unlimited;
      w.notice = n;
    }
    ~Scope() {
      w.unlimited = false;
      w.notice = nullptr;
    }
  } scope(wait_, wait < 0, &notice);
  const auto start = Clock::now();
  holds::MarkWatch watch;
  std::string key;
  if (kind == kReadKey) {
    key = key_value(buf_ + layout_.key_offset, layout_.key_width);
    if (key.empty()) return fail(kRecordNotFound);
  }
  std::vector<char> staged(size_t(layout_.record_size));
  // A lock that outlasted the busy limit: tried again when the hold waits without limit.
  auto again = [&](int rc) {
    return wait < 0 && rc == kSharingViolation && termination_signal() == 0;
  };
  // A wait for a record seen held that a termination signal ends is a hold wait ended (43),
  // whichever step of the file it was in when the signal came.
  bool seen_held = false;
  auto failed = [&](int rc) {
    return fail(seen_held && termination_signal() != 0 ? int(kRecordHeld) : rc);
  };
  for (;;) {
    int rc = store_->begin(Txn::Write);
    if (rc != kNoError) {
      if (again(rc)) continue;
      return failed(rc);
    }
    std::memcpy(staged.data(), buf_, staged.size());
    FoundRow row;
    rc = find_for_hold(kind, position, key, staged.data(), &row);
    holds::Mark mark;
    bool marked = false;
    if (rc == kNoError) rc = store_->read_mark(row.pos, &mark, &marked);
    if (rc != kNoError) {
      store_->rollback();
      if (again(rc)) continue;
      return failed(rc);
    }
    if (marked && mark.station != station_ && !store_->owner_dead(mark)) {
      if (!watch.stale(row.pos, mark)) {
        store_->rollback();
        seen_held = true;
        if (wait == 0 || (wait > 0 && seconds_since(start) >= wait)) return fail(kRecordHeld);
        if (termination_signal() != 0) return fail(kRecordHeld);
        notice.show(true);
        std::this_thread::sleep_for(kPoll);
        continue;
      }
    }
    rc = store_->drop_own_marks(true);
    if (rc == kNoError && marked && mark.station != station_) rc = store_->drop_mark(row.pos, mark);
    if (rc == kNoError) rc = store_->set_mark(row.pos);
    if (rc == kNoError) rc = store_->commit();
    if (rc != kNoError) {
      store_->rollback();
      if (again(rc)) continue;
      return failed(rc);
    }
    std::memcpy(buf_, staged.data(), staged.size());
    held_pos_ = row.pos;
    if (kind == kReadNext || kind == kReadPrev)
      land_on(row.key, row.pos);
    else
      position_ = long(row.pos);
    return ok();
  }
}

// Within a write transaction: another station's exclusive open refuses the write (32); another
// station's hold on the record refuses it (43). A mark of a station known dead is cleared and
// counts as none.
int KeyedFile::write_guard(int64_t recno) {
  for (int64_t at : {int64_t(0), recno}) {
    holds::Mark mark;
    bool marked = false;
    if (int rc = store_->read_mark(at, &mark, &marked); rc != kNoError) return rc;
    if (marked && mark.station != station_) {
      if (!store_->owner_dead(mark)) return at == 0 ? kSharingViolation : kRecordHeld;
      if (int rc = store_->drop_mark(at, mark); rc != kNoError) return rc;
    }
    if (recno == 0) break;
  }
  return kNoError;
}

// Within a write transaction, for the record this station hold-read: 43 when its mark is no
// longer this station's (taken over as stale by another station, or gone with a lost
// connection), so that a write never goes over a change made meanwhile.
int KeyedFile::still_held(int64_t recno) {
  holds::Mark mark;
  bool marked = false;
  if (int rc = store_->read_mark(recno, &mark, &marked); rc != kNoError) return rc;
  return marked && mark.station == station_ ? kNoError : kRecordHeld;
}

// ---- Writing ----

bool KeyedFile::add() {
  if (!is_open()) return not_open();
  if (int rc = store_->begin(Txn::Write); rc != kNoError) return fail(rc);
  int64_t recno = 0;
  int rc = write_guard(0);
  if (rc == kNoError) rc = store_->insert(buf_, &recno);
  if (rc == kNoError) rc = store_->commit();
  if (rc != kNoError) {
    store_->rollback();
    return fail(rc);
  }
  position_ = long(recno);
  return ok();
}

bool KeyedFile::put() { return change_current(false); }
bool KeyedFile::remove() { return change_current(true); }

// Writes over or deletes the record last read, in one transaction: refused while another
// station holds it, 35 when it is gone meanwhile; ends this station's hold.
bool KeyedFile::change_current(bool erase) {
  if (!is_open()) return not_open();
  if (position_ == 0) return fail(kRecordNotAvailable);
  if (int rc = store_->begin(Txn::Write); rc != kNoError) return fail(rc);
  int rc = store_->lock_row(position_);
  if (rc == kNoError) rc = write_guard(position_);
  if (rc == kNoError && held_pos_ != 0 && held_pos_ == position_) rc = still_held(position_);
  if (rc == kNoError) rc = erase ? store_->erase(position_) : store_->update(position_, buf_);
  if (rc == kNoError) rc = store_->drop_own_marks(true);
  if (rc == kNoError) rc = store_->commit();
  if (rc != kNoError) {
    store_->rollback();
    return fail(rc);
  }
  held_pos_ = 0;
  return ok();
}

}  // namespace platform
