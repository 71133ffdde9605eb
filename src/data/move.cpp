#include "data/move.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "data/files.hpp"
#include "data/history_store.hpp"
#include "platform/system.hpp"
#include "store/keyed_error.hpp"
#include "store/keyed_store.hpp"
#include "store/sqlite_link.hpp"

namespace data {
namespace {

using namespace platform;

void (*g_step_hook)(int) = nullptr;
int g_step = 0;

void step() {
  ++g_step;
  if (g_step_hook) g_step_hook(g_step);
}

// A batch of a file's records (or runs) in position order, as a move copies them.
struct Batch {
  std::vector<int64_t> positions;
  std::string records;                          // a data file's records, record_size bytes each
  std::vector<history_detail::KeyedRun> runs;  // the history's runs whole
  bool empty() const { return positions.empty(); }
};

// One file of the directory in one store, as the move sees it. As a source it is kept from the
// stations' writes from begin() until close(); as a target it takes the copy in one transaction,
// from begin() to end().
class MoveFile {
 public:
  virtual ~MoveFile() = default;
  // 0, or 2 when the file is not there (and create is false).
  virtual int open(bool create) = 0;
  virtual int count(int64_t* n) = 0;
  virtual int begin(bool source) = 0;
  virtual int scan(int64_t after, Batch* b) = 0;
  virtual int put(const Batch& b) = 0;
  // The highest position (number) ever given, 0 when the store cannot tell beyond its records.
  virtual int high_water(int64_t* pos) = 0;
  virtual int end(bool commit, int64_t high) = 0;
  virtual int destroy() = 0;
  virtual void close() = 0;
  virtual std::string reason(int code) const = 0;
};

class KeyedMoveFile final : public MoveFile {
 public:
  KeyedMoveFile(const KeyedLayout& layout, const StoreChoice& store)
      : station_(holds::this_station()) {
    store_ = make_store(store, layout, station_, &wait_);
  }
  ~KeyedMoveFile() override { close(); }
  int open(bool create) override {
    int rc = store_->attach();
    if (rc == kFileNotFound && create) {
      if ((rc = store_->create()) == kNoError) rc = store_->attach();
    }
    return rc;
  }
  int count(int64_t* n) override { return store_->count(n); }
  int begin(bool source) override {
    if (!source) return store_->begin(Txn::Exclusive);
    // The source opened for the move alone: no station writes it meanwhile.
    int rc = store_->begin(Txn::Exclusive);
    holds::Mark mark;
    bool marked = false;
    if (rc == kNoError) rc = store_->read_mark(0, &mark, &marked);
    if (rc == kNoError && marked && !store_->owner_dead(mark)) rc = kSharingViolation;
    if (rc == kNoError) rc = store_->set_mark(0);
    if (rc == kNoError) rc = store_->commit();
    if (rc != kNoError) store_->rollback();
    marked_ = rc == kNoError;
    return rc;
  }
  int scan(int64_t after, Batch* b) override {
    b->runs.clear();
    return store_->scan(after, 5000, &b->positions, &b->records);
  }
  int put(const Batch& b) override { return store_->insert_many(b.positions, b.records); }
  int high_water(int64_t* pos) override { return store_->high_water(pos); }
  int end(bool commit, int64_t high) override {
    if (!commit) {
      store_->rollback();
      return kNoError;
    }
    int rc = store_->raise_high_water(high);
    if (rc == kNoError) rc = store_->commit();
    if (rc != kNoError) store_->rollback();
    return rc;
  }
  int destroy() override {
    marked_ = false;
    return store_->destroy();
  }
  void close() override {
    if (store_->attached() && marked_ && store_->begin(Txn::Write) == kNoError) {
      if (store_->drop_own_marks(false) == kNoError)
        store_->commit();
      else
        store_->rollback();
    }
    marked_ = false;
    store_->detach();
  }
  std::string reason(int code) const override { return store_->reason(code); }

 private:
  std::string station_;
  holds::LockWait wait_;
  std::unique_ptr<KeyedStore> store_;
  bool marked_ = false;
};

class HistoryMoveFile final : public MoveFile {
 public:
  explicit HistoryMoveFile(const StoreChoice& store) : store_(history_detail::make_history(store)) {}
  int open(bool create) override { return store_->open(create); }
  int count(int64_t* n) override { return store_->count(n); }
  // Both sides in a write transaction: no station adds a run meanwhile.
  int begin(bool) override { return store_->begin_move(); }
  int scan(int64_t after, Batch* b) override {
    // A run carries its owners and big files (a tree's may run into the hundred thousands):
    // a few runs at a time.
    int rc = store_->scan(after, 16, &b->runs);
    b->positions.clear();
    b->records.clear();
    for (const auto& r : b->runs) b->positions.push_back(r.run.id);
    return rc;
  }
  int put(const Batch& b) override {
    for (const auto& r : b.runs)
      if (int rc = store_->put(r); rc != kNoError) return rc;
    return kNoError;
  }
  int high_water(int64_t* pos) override {
    *pos = 0;  // the runs' numbers go on above the highest run moved
    return kNoError;
  }
  int end(bool commit, int64_t high) override { return store_->end_move(commit, high); }
  int destroy() override { return store_->destroy(); }
  void close() override { store_->end_move(false, 0); }
  std::string reason(int) const override { return store_->reason(); }

 private:
  std::unique_ptr<history_detail::HistoryStore> store_;
};

struct Item {
  std::string name;
  bool runs;
  std::unique_ptr<MoveFile> from, to;
};

std::unique_ptr<MoveFile> side(const std::string& name, bool server) {
  const StoreChoice store = store_side(server);
  if (name == "QUERY.DAT") return std::make_unique<KeyedMoveFile>(query_layout(), store);
  if (name == "PRINTERS.DAT") return std::make_unique<KeyedMoveFile>(printers_layout(), store);
  return std::make_unique<HistoryMoveFile>(store);
}

// The note of a move under way: "to-server" or "to-files", "" when there is none.
std::string read_note() {
  std::ifstream in(kMoveNote);
  std::string way;
  std::getline(in, way);
  return way;
}

// Put down whole (written aside, synced, renamed into place) or not at all.
int write_note(const std::string& way) {
  const std::string temp = std::string(kMoveNote) + ".new";
  const int fd = platform::replace_file(temp, O_WRONLY);
  if (fd < 0) return kDiskError;
  const std::string text = way + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), kMoveNote) != 0) {
    ::unlink(temp.c_str());
    return kDiskError;
  }
  sqlite::sync_directory(kMoveNote);
  return kNoError;
}

// Copies from into to whole, in one transaction of to: the records moved, or the failure.
int copy(Item& item, int64_t* copied) {
  *copied = 0;
  if (int rc = item.to->begin(false); rc != kNoError) return rc;
  Batch b;
  int64_t after = 0;
  for (;;) {
    if (int rc = item.from->scan(after, &b); rc != kNoError) {
      item.to->end(false, 0);
      return rc;
    }
    if (b.empty()) break;
    if (int rc = item.to->put(b); rc != kNoError) {
      item.to->end(false, 0);
      return rc;
    }
    *copied += int64_t(b.positions.size());
    after = b.positions.back();
    step();
  }
  int64_t highest = 0;
  if (int rc = item.from->high_water(&highest); rc != kNoError) {
    item.to->end(false, 0);
    return rc;
  }
  if (int rc = item.to->end(true, std::max(highest, after)); rc != kNoError) return rc;
  step();
  return kNoError;
}

}  // namespace

void set_move_step_hook(void (*hook)(int)) {
  g_step_hook = hook;
  g_step = 0;
}

int move_files(bool to_server, MoveOutcome* out, const std::vector<std::string>& only) {
  *out = MoveOutcome{};
  g_step = 0;
  const std::string way = to_server ? "to-server" : "to-files";
  const std::string note = read_note();
  if (!note.empty() && note != way) {
    out->failed = "a move " + note + " was cut short: finish it first with talven-dbmove " + note;
    return kInvalidRecordDeclaration;
  }
  const bool resuming = note == way;
  std::vector<Item> items;
  for (const char* name : {"QUERY.DAT", "PRINTERS.DAT", "HISTORY.DAT"}) {
    if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
    const bool runs = std::string(name) == "HISTORY.DAT";
    items.push_back(Item{name, runs, side(name, !to_server), side(name, to_server)});
    out->files.push_back(MovedFile{name, runs, -1, false});
  }
  auto fail = [&](size_t i, int rc, const MoveFile* f) {
    std::string why = error_text(rc);
    if (f) {
      const std::string r = f->reason(rc);
      if (!r.empty()) why += ": " + r;
    }
    out->failed = items[i].name + ": " + why;
    return rc;
  };

  // What is where: the sources kept from the stations, the targets looked at. A target that
  // holds records refuses the move, unless this very move was cut short and left them there.
  std::vector<bool> source(items.size(), false);
  std::vector<int64_t> in_source(items.size(), 0), in_target(items.size(), 0);
  for (size_t i = 0; i < items.size(); ++i) {
    Item& it = items[i];
    int rc = it.from->open(false);
    if (rc == kNoError) {
      source[i] = true;
      if ((rc = it.from->begin(true)) == kNoError) rc = it.from->count(&in_source[i]);
      if (rc != kNoError) return fail(i, rc, it.from.get());
    } else if (rc != kFileNotFound) {
      return fail(i, rc, it.from.get());
    }
    rc = it.to->open(false);
    if (rc == kNoError) {
      rc = it.to->count(&in_target[i]);
      it.to->close();
    }
    if (rc != kNoError && rc != kFileNotFound) return fail(i, rc, it.to.get());
    if (in_target[i] > 0 && !resuming) {
      out->failed = it.name + ": the target already holds " + (it.runs ? "runs" : "records");
      return kFileExists;
    }
    if (in_target[i] > 0 && source[i] && in_target[i] != in_source[i]) {
      out->failed = it.name + ": the target holds " + std::to_string(in_target[i]) + " of its " +
                    std::to_string(in_source[i]) + (it.runs ? " runs" : " records") +
                    " and the move cannot tell which";
      return kFileExists;
    }
  }
  out->finished = resuming;
  out->started = true;
  if (!resuming) {
    if (int rc = write_note(way); rc != kNoError) {
      out->started = false;
      out->failed = std::string(kMoveNote) + ": " + error_text(rc);
      return rc;
    }
  }
  step();

  // Each file whole into its target (a file found whole there is left as it is).
  for (size_t i = 0; i < items.size(); ++i) {
    Item& it = items[i];
    if (!source[i] || in_target[i] > 0) {
      if (in_target[i] > 0) {
        out->files[i].there = true;
        out->files[i].moved = 0;
      }
      continue;
    }
    int rc = it.to->open(true);
    int64_t copied = 0;
    if (rc == kNoError) rc = copy(it, &copied);
    if (rc == kNoError) {
      int64_t total = 0;
      rc = it.to->count(&total);
      if (rc == kNoError && total != in_source[i]) rc = kDiskError;
    }
    it.to->close();
    if (rc != kNoError) return fail(i, rc, it.to.get());
    out->files[i].moved = copied;
  }

  // Only now the sources go, then the note.
  for (size_t i = 0; i < items.size(); ++i) {
    if (!source[i]) continue;
    if (int rc = items[i].from->destroy(); rc != kNoError) return fail(i, rc, items[i].from.get());
    items[i].from->close();
    step();
  }
  if (::unlink(kMoveNote) != 0 && errno != ENOENT) {
    out->failed = std::string(kMoveNote) + ": " + error_text(kDiskError);
    return kDiskError;
  }
  sqlite::sync_directory(kMoveNote);
  step();
  return kNoError;
}

}  // namespace data
