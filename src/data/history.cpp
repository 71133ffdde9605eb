#include "data/history.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <optional>
#include <cstring>
#include <map>
#include <unordered_map>

#include "data/history_store.hpp"
#include "data/listing.hpp"
#include "data/move.hpp"
#include "platform/cp437.hpp"
#include "platform/settings.hpp"
#include "store/keyed_error.hpp"
#include "store/keyed_holds.hpp"
#include "store/keyed_layout.hpp"
#include "store/sqlite_link.hpp"

namespace data {

namespace {


inline bool digit(char c) { return c >= '0' && c <= '9'; }

inline long long plus(long long a, long long b) {
  long long r;
  return __builtin_add_overflow(a, b, &r) ? (b < 0 ? LLONG_MIN : LLONG_MAX) : r;
}

inline bool hex(char c) { return digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
inline unsigned hex_value(char c) { return digit(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10); }
inline bool escape_at(std::string_view s, size_t at) {
  return at + 3 < s.size() && s[at] == '\\' && s[at + 1] == 'x' && hex(s[at + 2]) && hex(s[at + 3]);
}

// The length (1 to 4) of the valid UTF-8 character at the start of s and its code point, or 0.
size_t utf8_char(std::string_view s, char32_t& cp) {
  const platform::Utf8Char u = platform::utf8_char(s);
  cp = u.cp;
  return u.valid ? u.len : 0;
}

inline bool control(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0); }

// The exact text of a name the columns show exactly: its code page 437 text as UTF-8.
std::string exact_of_shown(std::string_view cp437) {
  bool plain = true;
  for (char c : cp437) plain &= c >= 0x20 && c < 0x7F;
  return plain ? std::string(cp437) : exact_text(platform::cp437_to_utf8(cp437));
}

struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

bool owner_order(const OwnerTotal& a, const OwnerTotal& b) {
  if (a.bytes != b.bytes) return a.bytes > b.bytes;
  return a.owner < b.owner;
}

}  // namespace

std::string exact_text(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  // Printable ASCII stands as it is (a backslash too: an escape is kept, and so is one alone).
  size_t plain = 0;
  while (plain < bytes.size() && bytes[plain] >= 0x20 && bytes[plain] < 0x7F) ++plain;
  if (plain == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, plain));
  for (size_t at = plain; at < bytes.size();) {
    char32_t cp = 0;
    size_t len = escape_at(bytes, at) ? 4 : utf8_char(bytes.substr(at), cp);
    if (len == 0 || (len < 4 && control(cp))) {
      const unsigned char c = static_cast<unsigned char>(bytes[at]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      len = 1;
    } else {
      out.append(bytes.substr(at, len));
    }
    at += len;
  }
  return out;
}

std::string shown_text(std::string_view exact) {
  // The bytes first (escapes undone), then their characters.
  std::string bytes;
  bytes.reserve(exact.size());
  for (size_t at = 0; at < exact.size(); ++at) {
    if (escape_at(exact, at)) {
      bytes += char(hex_value(exact[at + 2]) * 16 + hex_value(exact[at + 3]));
      at += 3;
    } else {
      bytes += exact[at];
    }
  }
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    char32_t cp = 0;
    const platform::Utf8Char u = platform::utf8_char(std::string_view(bytes).substr(at));
    at += u.len;
    if (!u.valid) {
      out += '?';
      continue;
    }
    cp = u.cp;
    if (cp >= 0x20 && cp < 0x7F) {
      out += char(cp);
    } else {
      const auto b = control(cp) ? std::nullopt : platform::unicode_to_cp437(cp);
      out += b && *b >= 0x80 ? char(*b) : '?';
    }
  }
  return out;
}

// A summary's big files as records: of a directory ('D', its length, its text) before the first
// of its files, and of each file ('F', then the name, the size and the owner: lengths as 4 bytes,
// the size as 8, in this machine's order). The first in_memory files in memory, the others in a
// file of the data directory that has no name, written through a buffer; the first failure
// stands.
class BigFileList {
 public:
  explicit BigFileList(size_t in_memory) : in_memory_(in_memory) {}
  ~BigFileList() {
    if (fd_ >= 0) ::close(fd_);
  }
  BigFileList(const BigFileList&) = delete;
  BigFileList& operator=(const BigFileList&) = delete;

  // A file in directory (exact text), the directory_number-th of the listing. name: exact text,
  // or with shown the name as the columns show it exactly (code page 437).
  void add(int64_t directory_number, std::string_view directory, std::string_view name, bool shown, long long size,
           std::string_view owner) {
    if (error_ != 0) return;
    if (count_ == int64_t(in_memory_) && !to_disk_) start_disk();
    if (error_ != 0) return;
    std::string& out = to_disk_ ? buf_ : memory_;
    if (!has_directory_ || directory_number != directory_number_) {
      directory_number_ = directory_number;
      has_directory_ = true;
      out += 'D';
      text(out, directory);
    }
    std::string exact;
    if (shown && !history_detail::printable_ascii(name)) [[unlikely]] {
      exact = exact_text(platform::cp437_to_utf8(name));
      name = exact;
    }
    // 'F', the name, the size and the owner, in one piece.
    const size_t at = out.size();
    out.resize(at + 1 + 4 + name.size() + sizeof size + 4 + owner.size());
    char* w = out.data() + at;
    *w++ = 'F';
    w = put_text(w, name);
    std::memcpy(w, &size, sizeof size);
    put_text(w + sizeof size, owner);
    ++count_;
    if (to_disk_ && buf_.size() >= kBuffer) flush();
  }
  // Writes out what the buffer holds: 0 or the first failure.
  int finish() {
    if (to_disk_) flush();
    return error_;
  }
  int64_t count() const { return count_; }

  int for_each(const std::function<int(const BigFile&, int64_t)>& visit, int64_t first) const {
    if (error_ != 0) return error_;
    BigFile f;
    int64_t place = first, seen = 0;
    // Those in memory.
    {
      size_t at = 0;
      auto take = [&](size_t n, std::string_view& out) {
        if (memory_.size() - at < n) return false;
        out = std::string_view(memory_).substr(at, n);
        at += n;
        return true;
      };
      if (const int rc = visit_records(take, f, place, seen, visit); rc != 0) return rc;
    }
    if (!to_disk_) return seen == count_ ? 0 : platform::kDiskError;
    // Those on disk.
    std::string chunk;
    size_t at = 0;
    off_t offset = 0;
    // n bytes from the file, at what the chunk holds next (false at its end or on a failure).
    int failure = 0;
    auto take = [&](size_t n, std::string_view& out) {
      while (chunk.size() - at < n) {
        chunk.erase(0, at);
        at = 0;
        const size_t had = chunk.size();
        chunk.resize(had + std::max(n, kBuffer));
        const ssize_t got = ::pread(fd_, chunk.data() + had, chunk.size() - had, offset);
        if (got < 0 && errno == EINTR) {
          chunk.resize(had);
          continue;
        }
        if (got <= 0) {
          if (got < 0) failure = platform::sqlite::code_of_errno(errno, platform::kDiskError);
          chunk.resize(had);
          return false;
        }
        chunk.resize(had + size_t(got));
        offset += got;
      }
      out = std::string_view(chunk).substr(at, n);
      at += n;
      return true;
    };
    if (const int rc = visit_records(take, f, place, seen, visit); rc != 0) return rc;
    if (seen == count_) return 0;
    return failure != 0 ? failure : platform::kDiskError;
  }

 private:
  static constexpr size_t kBuffer = 1 << 16;

  // Visits the files of the records take gives, into f (one BigFile for them all): 0 at their
  // end, or the first visit's code other than 0.
  template <typename Take>
  int visit_records(Take& take, BigFile& f, int64_t& place, int64_t& seen,
                    const std::function<int(const BigFile&, int64_t)>& visit) const {
    auto text = [&](std::string& out) {
      std::string_view v;
      uint32_t len = 0;
      if (!take(sizeof len, v)) return false;
      std::memcpy(&len, v.data(), sizeof len);
      if (!take(len, v)) return false;
      out.assign(v);
      return true;
    };
    std::string_view v;
    while (seen < count_ && take(1, v)) {
      if (v[0] == 'D') {
        if (!text(f.directory)) break;
        continue;
      }
      if (!text(f.name) || !take(sizeof f.size, v)) break;
      std::memcpy(&f.size, v.data(), sizeof f.size);
      if (!text(f.owner)) break;
      if (const int rc = visit(f, place++); rc != 0) return rc;
      ++seen;
    }
    return 0;
  }

  static char* put_text(char* w, std::string_view t) {
    const uint32_t len = uint32_t(t.size());
    std::memcpy(w, &len, sizeof len);
    std::memcpy(w + sizeof len, t.data(), t.size());
    return w + sizeof len + t.size();
  }
  static void text(std::string& out, std::string_view t) {
    const uint32_t len = uint32_t(t.size());
    out.append(reinterpret_cast<const char*>(&len), sizeof len);
    out.append(t);
  }
  void start_disk() {
    to_disk_ = true;
    has_directory_ = false;  // the file's records begin with their directory
    fd_ = ::open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // A file system without nameless files: a named one, its name removed at once.
      char name[] = "TALVEN-BIG-XXXXXX";
      fd_ = ::mkstemp(name);
      if (fd_ >= 0) ::unlink(name);
    }
    if (fd_ < 0) error_ = platform::sqlite::code_of_errno(errno, platform::kDiskError);
  }
  void flush() {
    size_t done = 0;
    while (error_ == 0 && done < buf_.size()) {
      const ssize_t w = ::write(fd_, buf_.data() + done, buf_.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) error_ = platform::sqlite::code_of_errno(errno, platform::kDiskError);
      else done += size_t(w);
    }
    buf_.clear();
  }

  size_t in_memory_;
  std::string memory_;  // the records of the first in_memory_ files
  bool to_disk_ = false;
  int fd_ = -1;
  int error_ = 0;
  int64_t count_ = 0;
  std::string buf_;
  int64_t directory_number_ = 0;  // of the directory of the last record, when has_directory_
  bool has_directory_ = false;
};

int for_each_big_file(const HistoryRun& run, const std::function<int(const BigFile&, int64_t)>& visit) {
  int64_t place = 0;
  for (const BigFile& f : run.big_files)
    if (const int rc = visit(f, place++); rc != 0) return rc;
  return run.more_big_files ? run.more_big_files->for_each(visit, place) : 0;
}

int all_big_files(const HistoryRun& run, std::vector<BigFile>* files) {
  files->clear();
  files->reserve(size_t(big_file_count(run)));
  return for_each_big_file(run, [files](const BigFile& f, int64_t) {
    files->push_back(f);
    return 0;
  });
}

int64_t big_file_count(const HistoryRun& run) {
  return int64_t(run.big_files.size()) + (run.more_big_files ? run.more_big_files->count() : 0);
}

struct RunSummary::State {
  std::string header;  // the prefix and ":" that begin a directory header line
  int header_first = -1;  // its first byte
  std::string directory;  // as the header line shows it
  std::string directory_exact;  // its exact text, when directory_known
  bool directory_known = false;
  int64_t directory_number = 0;  // of the header lines read
  size_t in_memory = kBigFilesInMemory;  // big files kept in memory, at most
  std::shared_ptr<BigFileList> big_files;  // made at the first
  std::vector<OwnerTotal> owners;
  // The owners of 16 bytes or more: their places in owners.
  std::unordered_map<std::string, size_t, TransparentHash, std::equal_to<>> owner_at;
  // The owners shorter than 16 bytes, found by their keys (OwnerKey) in a table open to
  // probing (a power of 2 in size, at most an eighth full, so that most are found at once), each
  // with 1 + its place in owners (0: a free slot) and its files and bytes, added to owners when
  // the summary is taken.
  struct Slot {
    uint64_t lo = 0, hi = 0;
    uint32_t place = 0;
    long long files = 0, bytes = 0;
  };
  std::vector<Slot> slots = std::vector<Slot>(1024);
  size_t slots_used = 0;
  // The owners of the parts added (add_part), by name, added to owners when the summary is taken.
  std::vector<OwnerTotal> part_owners;
  std::unordered_map<std::string, size_t, TransparentHash, std::equal_to<>> part_owner_at;
};

namespace {
// The directory of a part's lines before its first header line, the one of the lines before the
// part: no exact text holds a control character as it is.
const std::string kBeforePart = "\x01";
}  // namespace

RunSummary::RunSummary(std::string prefix, size_t in_memory) : state_(std::make_unique<State>()) {
  state_->header = std::move(prefix) + ":";
  state_->header_first = static_cast<unsigned char>(state_->header[0]);
  state_->in_memory = in_memory;
}

std::unique_ptr<RunSummary> RunSummary::new_part() const {
  std::unique_ptr<RunSummary> part(new RunSummary(state_->header.substr(0, state_->header.size() - 1), SIZE_MAX));
  part->state_->directory_exact = kBeforePart;
  part->state_->directory_known = true;
  return part;
}

void RunSummary::add_part(RunSummary& part) {
  State& st = *state_;
  State& ps = *part.state_;
  // The directory the part ends in, when it has a header line of its own; the part begins
  // again before its first.
  const bool header_seen = !(ps.directory_known && ps.directory_exact == kBeforePart);
  std::string directory = std::move(ps.directory), directory_exact = std::move(ps.directory_exact);
  const bool directory_known = ps.directory_known;
  ps.directory.clear();
  ps.directory_exact = kBeforePart;
  ps.directory_known = true;
  HistoryRun r = part.take();

  run_.line_count += r.line_count;
  run_.file_count += r.file_count;
  run_.total_bytes = plus(run_.total_bytes, r.total_bytes);
  run_.unusual_count += r.unusual_count;
  for (OwnerTotal& o : r.owners) {
    const auto it = st.part_owner_at.find(o.owner);
    if (it == st.part_owner_at.end()) {
      st.part_owner_at.emplace(o.owner, st.part_owners.size());
      st.part_owners.push_back(std::move(o));
    } else {
      OwnerTotal& t = st.part_owners[it->second];
      t.files += o.files;
      t.bytes = plus(t.bytes, o.bytes);
    }
  }
  // The part's big files after those added here, in order; their directories numbered anew
  // wherever they change, and once more after them for the lines added here next.
  std::string last_directory;
  bool any = false;
  (void)for_each_big_file(r, [&](const BigFile& f, int64_t) {
    if (f.directory == kBeforePart && !st.directory_known) {
      st.directory_exact = exact_of_shown(st.directory);
      st.directory_known = true;
    }
    const std::string& directory = f.directory == kBeforePart ? st.directory_exact : f.directory;
    if (!any || directory != last_directory) {
      ++st.directory_number;
      last_directory = directory;
      any = true;
    }
    if (!st.big_files) st.big_files = std::make_shared<BigFileList>(st.in_memory);
    st.big_files->add(st.directory_number, directory, f.name, false, f.size, f.owner);
    return 0;
  });
  ++st.directory_number;
  if (header_seen) {
    st.directory = std::move(directory);
    st.directory_exact = std::move(directory_exact);
    st.directory_known = directory_known;
  }
}

RunSummary::~RunSummary() = default;

namespace {

// An owner shorter than 16 bytes as two words: the 16 bytes that end with it, those before it
// cleared and the first of them given the owner's length (it is never one of the owner's). The
// owner lies in its line from column 51 on, so those 16 bytes can be read.
using OwnerKey = RunSummary::OwnerKey;
[[gnu::always_inline]] inline OwnerKey key_ending_at(const char* end, size_t length) {
  uint64_t lo, hi, mlo, mhi;
  const unsigned char* mask = listing::ndir_detail::kLastBytes + length;
  std::memcpy(&lo, end - 16, 8);
  std::memcpy(&hi, end - 8, 8);
  std::memcpy(&mlo, mask, 8);
  std::memcpy(&mhi, mask + 8, 8);
  return {(lo & mlo) | length, hi & mhi};
}

inline void add_up(OwnerTotal& o, long long files, long long bytes) {
  o.files += files;
  o.bytes = plus(o.bytes, bytes);
}

inline size_t slot_of(OwnerKey k, size_t mask) {
  const uint64_t mixed = k.lo ^ (k.hi * 0xC2B2AE3D27D4EB4Full);
  return size_t((mixed * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

}  // namespace

// The place in owners of an owner of 16 bytes or more (added when new).
[[gnu::noinline]] size_t RunSummary::owner_place(std::string_view owner) {
  State& st = *state_;
  auto it = st.owner_at.find(owner);
  if (it == st.owner_at.end()) {
    it = st.owner_at.emplace(std::string(owner), st.owners.size()).first;
    st.owners.push_back(OwnerTotal{std::string(owner), 0, 0});
  }
  return it->second;
}

// An owner shorter than 16 bytes not in the table: a new owner, in the free slot at.
[[gnu::noinline]] size_t RunSummary::new_owner(size_t at, OwnerKey k, std::string_view owner) {
  State& st = *state_;
  st.owners.push_back(OwnerTotal{std::string(owner), 0, 0});
  st.slots[at] = {k.lo, k.hi, uint32_t(st.owners.size()), 0, 0};
  if (++st.slots_used * 8 <= st.slots.size()) return at;
  // Twice the slots, each owner in its place again.
  std::vector<State::Slot> old(st.slots.size() * 2);
  old.swap(st.slots);
  const size_t mask = st.slots.size() - 1;
  for (const State::Slot& slot : old) {
    if (slot.place == 0) continue;
    size_t i = slot_of({slot.lo, slot.hi}, mask);
    while (st.slots[i].place != 0) i = (i + 1) & mask;
    st.slots[i] = slot;
    if (slot.place == st.owners.size()) at = i;
  }
  return at;
}

// A file of size for owner (key: owner's, when shorter than 16 bytes).
[[gnu::always_inline]] inline void RunSummary::add_to_owner(std::string_view owner, OwnerKey k, long long size) {
  State& st = *state_;
  if (owner.size() >= 16) [[unlikely]] {
    add_up(st.owners[owner_place(owner)], 1, size);
    return;
  }
  const size_t mask = st.slots.size() - 1;
  size_t i = slot_of(k, mask);
  for (;;) {
    State::Slot& slot = st.slots[i];
    if (slot.lo == k.lo && slot.hi == k.hi) [[likely]]  // a free slot's key is no owner's
      break;
    if (slot.place == 0) {
      i = new_owner(i, k, owner);
      break;
    }
    i = (i + 1) & mask;
  }
  State::Slot& slot = st.slots[i];
  ++slot.files;
  slot.bytes = plus(slot.bytes, size);
}

[[gnu::noinline]] void RunSummary::add_big_file(std::string_view name, std::string_view exact, long long size, std::string_view owner) {
  State& st = *state_;
  if (!st.directory_known) {
    st.directory_exact = exact_of_shown(st.directory);
    st.directory_known = true;
  }
  if (!st.big_files) st.big_files = std::make_shared<BigFileList>(st.in_memory);
  if (exact.empty()) st.big_files->add(st.directory_number, st.directory_exact, name, true, size, owner);
  else st.big_files->add(st.directory_number, st.directory_exact, exact_text(exact), false, size, owner);
}

[[gnu::always_inline]] inline void RunSummary::add_file(std::string_view name, std::string_view exact, long long size,
                                                        std::string_view owner, OwnerKey key) {
  ++run_.file_count;
  run_.total_bytes = plus(run_.total_bytes, size);
  add_to_owner(owner, key, size);
  if (size > kBigFileSize) [[unlikely]]
    add_big_file(name, exact, size, owner);
}

// A line the usual reading leaves: a directory's header, a line with a tail, a long owner.
[[gnu::noinline]] void RunSummary::add_other_line(std::string_view line) {
  State& st = *state_;
  const listing::NdirLine l = listing::read_ndir_line(line, st.header);
  if (l.kind == listing::NdirLine::Kind::Directory) {
    ++st.directory_number;
    st.directory.assign(l.directory);
    st.directory_known = !l.exact.empty();
    if (st.directory_known) st.directory_exact = exact_text(l.exact);
    return;
  }
  // Another name of a file counted before counts no more.
  if (l.kind != listing::NdirLine::Kind::File || l.counted_before) return;
  const OwnerKey key = l.owner.size() < 16 ? key_ending_at(l.owner.data() + l.owner.size(), l.owner.size()) : OwnerKey{};
  add_file(l.name, l.exact, l.size, l.owner, key);
}

// One line: a usual file line counted in files and bytes (its size added, at most 9999999999),
// any other line the usual reading leaves to the whole one.
[[gnu::always_inline]] inline void RunSummary::add_one(std::string_view line, long long& files, long long& bytes) {
  // The usual owner ends its line: its key is made from the line's end while the line is read.
  const char* end = line.data() + line.size();
  const size_t ending = line.size() - 51;
  const OwnerKey ending_key = ending < 15 ? key_ending_at(end, ending + 1) : OwnerKey{};
  listing::UsualFile f;
  switch (listing::read_usual_line(line, state_->header_first, f)) {
    case listing::Usual::File: {
      ++files;
      bytes += f.size;
      const char* owner_end = f.owner.data() + f.owner.size();
      add_to_owner(f.owner, owner_end == end ? ending_key : key_ending_at(owner_end, f.owner.size()), f.size);
      if (f.size > kBigFileSize) [[unlikely]]
        add_big_file(f.name, {}, f.size, f.owner);
      return;
    }
    case listing::Usual::Other:
      return;
    case listing::Usual::Undecided:
      add_other_line(line);
      return;
  }
}

void RunSummary::add_line(std::string_view line) {
  long long files = 0, bytes = 0;
  add_one(line, files, bytes);
  ++run_.line_count;
  run_.file_count += files;
  run_.total_bytes = plus(run_.total_bytes, bytes);
}

void RunSummary::add_lines(const std::string_view* lines, size_t n) {
  // The counts of usual lines kept here and added at the end: a million sizes of at most
  // 9999999999 add up within 64 bits.
  while (n > 0) {
    const size_t part = std::min<size_t>(n, 1 << 20);
    long long files = 0, bytes = 0;
    for (size_t i = 0; i < part; ++i) add_one(lines[i], files, bytes);
    run_.line_count += static_cast<long long>(part);
    run_.file_count += files;
    run_.total_bytes = plus(run_.total_bytes, bytes);
    lines += part;
    n -= part;
  }
}

HistoryRun RunSummary::take() {
  HistoryRun r = std::move(run_);
  if (state_->big_files) {
    state_->big_files->finish();  // a failure stands, and comes back from for_each_big_file
    r.more_big_files = std::move(state_->big_files);
  }
  for (const State::Slot& slot : state_->slots)
    if (slot.place != 0) add_up(state_->owners[slot.place - 1], slot.files, slot.bytes);
  r.owners = std::move(state_->owners);
  // The owners of the parts added: with those of the lines added here, by name.
  if (!state_->part_owners.empty()) {
    if (r.owners.empty()) {
      r.owners = std::move(state_->part_owners);
    } else {
      std::unordered_map<std::string, size_t, TransparentHash, std::equal_to<>> at;
      for (size_t i = 0; i < r.owners.size(); ++i) at.emplace(r.owners[i].owner, i);
      for (OwnerTotal& o : state_->part_owners) {
        const auto it = at.find(o.owner);
        if (it == at.end()) {
          r.owners.push_back(std::move(o));
        } else {
          OwnerTotal& t = r.owners[it->second];
          t.files += o.files;
          t.bytes = plus(t.bytes, o.bytes);
        }
      }
    }
    state_->part_owners.clear();
    state_->part_owner_at.clear();
  }
  std::sort(r.owners.begin(), r.owners.end(), owner_order);
  state_->owners.clear();
  state_->owner_at.clear();
  state_->slots.assign(1024, State::Slot{});
  state_->slots_used = 0;
  run_ = HistoryRun{};
  return r;
}

// ---- The store ----

namespace history_detail {

std::string stored_text(const std::string& cp437) {
  if (printable_ascii(cp437)) return cp437;
  std::string s = platform::cp437_to_utf8(cp437);
  std::replace(s.begin(), s.end(), '\0', '?');
  return s;
}

std::string loaded_text(const char* utf8, size_t n) {
  return platform::utf8_to_cp437(std::string_view(utf8 ? utf8 : "", utf8 ? n : 0));
}

std::unique_ptr<HistoryStore> make_history(const platform::StoreChoice& store) {
  if (store.server) return make_postgres_history(store.conninfo, store.schema);
  return make_sqlite_history(kHistoryFile);
}

}  // namespace history_detail

namespace {

using history_detail::HistoryStore;

// The query's key as QUERY's keys are made, of its name without trailing blanks.
std::string key_of(std::string_view query) {
  while (!query.empty() && query.back() == ' ') query.remove_suffix(1);
  return platform::key_for_position(query.data(), int(query.size()));
}

// Why the last failed call failed, in words (see history_error_text).
thread_local std::string g_reason;
thread_local int g_reason_code = 0;

int noted(int rc, const HistoryStore* store) {
  g_reason_code = rc;
  g_reason = rc != platform::kNoError && store ? store->reason() : std::string();
  return rc;
}

// The store of the current directory, opened (created when missing, unless only read: then 2).
int open_store(std::unique_ptr<HistoryStore>* store, bool create = true) {
  *store = history_detail::make_history(platform::chosen_store());
  return noted((*store)->open(create), store->get());
}

}  // namespace

int history_add(HistoryRun* run, int keep) {
  if (keep < 1) keep = 1;
  while (!run->query.empty() && run->query.back() == ' ') run->query.pop_back();
  std::unique_ptr<HistoryStore> store;
  if (int rc = open_store(&store); rc != platform::kNoError) return rc;
  return noted(store->add(key_of(run->query), run, keep), store.get());
}

// Reading makes no history: a missing one holds no runs.
int history_runs(std::string_view query, std::vector<HistoryRun>* runs) {
  runs->clear();
  std::unique_ptr<HistoryStore> store;
  if (int rc = open_store(&store, false); rc != platform::kNoError)
    return rc == platform::kFileNotFound ? noted(platform::kNoError, nullptr) : rc;
  return noted(store->runs(key_of(query), runs), store.get());
}

int history_run(std::string_view query, int64_t id, HistoryRun* run) {
  std::unique_ptr<HistoryStore> store;
  if (int rc = open_store(&store, false); rc != platform::kNoError)
    return rc == platform::kFileNotFound ? noted(platform::kRecordNotFound, nullptr) : rc;
  bool found = false;
  int rc = noted(store->run(key_of(query), id, false, run, &found), store.get());
  if (rc == platform::kNoError && !found) return platform::kRecordNotFound;
  return rc;
}

int history_previous(std::string_view query, int64_t id, HistoryRun* run, bool* found) {
  *found = false;
  std::unique_ptr<HistoryStore> store;
  if (int rc = open_store(&store, false); rc != platform::kNoError)
    return rc == platform::kFileNotFound ? noted(platform::kNoError, nullptr) : rc;
  return noted(store->run(key_of(query), id, true, run, found), store.get());
}

int history_keep() { return platform::history_runs(); }

namespace {

std::unique_ptr<HistoryStore> store_of(bool server) {
  return history_detail::make_history(platform::store_side(server));
}

}  // namespace

int history_check_target(bool to_server) {
  std::unique_ptr<HistoryStore> to = store_of(to_server);
  int rc = to->open(false);
  if (rc == platform::kFileNotFound) return platform::kNoError;
  int64_t n = 0;
  if (rc == platform::kNoError) rc = to->count(&n);
  if (rc != platform::kNoError) return rc;
  return n > 0 ? platform::kFileExists : platform::kNoError;
}

int history_move(bool to_server, int64_t* moved) {
  MoveOutcome out;
  const int rc = move_files(to_server, &out, {history_detail::kHistoryFile});
  *moved = rc == platform::kNoError && !out.files.empty() ? out.files.front().moved : -1;
  return rc;
}

std::string history_error_text(int code) {
  std::string text = platform::error_text(code);
  if (code == g_reason_code && !g_reason.empty()) text += ": " + g_reason;
  return text;
}

std::string history_station() { return platform::holds::station_name(); }

std::string history_file_name() {
  return platform::chosen_store().server ? "HISTORY" : history_detail::kHistoryFile;
}

// ---- What changed ----

std::vector<BigFileChange> big_file_changes(const HistoryRun* before, const HistoryRun& run) {
  // A listing may name the same file more than once (a query that lists a directory twice): the
  // n-th time a file is named in run is the same file as the n-th time in before.
  using Key = std::pair<std::string_view, std::string_view>;
  struct Seen {
    std::vector<const BigFile*> files;  // as named in before, in listing order
    size_t matched = 0;                 // how many of them run has named so far
  };
  // The big files of a run from a summary are gathered first.
  std::vector<BigFile> gathered_before, gathered;
  auto files_of = [](const HistoryRun& r, std::vector<BigFile>& gathered_files) -> const std::vector<BigFile>& {
    if (!r.more_big_files) return r.big_files;
    (void)all_big_files(r, &gathered_files);
    return gathered_files;
  };
  std::map<Key, Seen> old;
  if (before)
    for (const BigFile& f : files_of(*before, gathered_before)) old[Key(f.directory, f.name)].files.push_back(&f);
  std::vector<BigFileChange> out;
  for (const BigFile& f : files_of(run, gathered)) {
    auto it = old.find(Key(f.directory, f.name));
    if (it == old.end() || it->second.matched == it->second.files.size()) {
      out.push_back({BigFileChange::Kind::New, f, 0, f.size});
      continue;
    }
    const BigFile& was = *it->second.files[it->second.matched++];
    if (f.size > was.size) out.push_back({BigFileChange::Kind::Grown, f, was.size, f.size - was.size});
  }
  // Left: the big files of before that are not big files of run (gone, or shrunk below the limit).
  for (const auto& [key, seen] : old)
    for (size_t i = seen.matched; i < seen.files.size(); ++i)
      out.push_back({BigFileChange::Kind::Gone, *seen.files[i], seen.files[i]->size, -seen.files[i]->size});
  std::stable_sort(out.begin(), out.end(), [](const BigFileChange& a, const BigFileChange& b) {
    if (a.kind != b.kind) return int(a.kind) < int(b.kind);
    const long long ca = a.change < 0 ? -a.change : a.change, cb = b.change < 0 ? -b.change : b.change;
    if (ca != cb) return ca > cb;
    if (a.file.directory != b.file.directory) return a.file.directory < b.file.directory;
    return a.file.name < b.file.name;
  });
  return out;
}

std::vector<OwnerChange> owner_changes(const HistoryRun* before, const HistoryRun& run) {
  std::map<std::string_view, const OwnerTotal*> old;
  if (before)
    for (const OwnerTotal& o : before->owners) old.emplace(o.owner, &o);
  std::vector<OwnerTotal> now = run.owners;
  std::sort(now.begin(), now.end(), owner_order);
  std::vector<OwnerChange> out;
  for (const OwnerTotal& o : now) {
    auto it = old.find(o.owner);
    OwnerChange c{o, o.bytes, o.files, it == old.end()};
    if (it != old.end()) {
      c.bytes_change = o.bytes - it->second->bytes;
      c.files_change = o.files - it->second->files;
      old.erase(it);
    }
    out.push_back(std::move(c));
  }
  std::vector<OwnerTotal> gone;
  for (const auto& [name, o] : old) gone.push_back(*o);
  std::sort(gone.begin(), gone.end(), owner_order);
  for (const OwnerTotal& o : gone) out.push_back({OwnerTotal{o.owner, 0, 0}, -o.bytes, -o.files, false});
  return out;
}

}  // namespace data
