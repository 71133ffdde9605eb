/*
 * Reads one directory and turns it into lines of the listing. Entries are collected with
 * getdents64, looked up with statx, passed through pattern and filters, sorted and formatted into
 * a Block, whose notes gather the messages. DirectoryReader::read does this in one go up to a
 * threshold; above it, it stops after the names, and list_big takes them over, lets helper threads
 * form parts and gives the text to a sink in listing order. Entries refer to the text of the
 * names, which must therefore outlive them. Helpers have readers of their own, because the owner
 * and date caches have no lock.
 */
#include "reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "names.hpp"

namespace ndir {
namespace {

// One blank follows the name, so the size begins in column 17 + 1 + 1 = 19 and ends in column 31.
// These widths, kSizeFirst, kSizeLast and the heading in append_header have to change together.
constexpr size_t kNameWidth = 17;
constexpr size_t kSizeWidth = 13;
constexpr size_t kOwnerWidth = 12;
// The largest number that fits the size column: 9,999,999,999 takes 13 characters with its commas.
constexpr uint64_t kLargestShown = 9999999999ULL;
// The columns (from 1) where the report reads a size.
constexpr size_t kSizeFirst = 19;
constexpr size_t kSizeLast = 31;
// Only what the listing shows, so that network file systems need fetch no more.
constexpr unsigned kStatFields =
    STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_UID | STATX_NLINK | STATX_INO;
constexpr size_t kDirBufferBytes = 64 * 1024;

// Appends value with commas between the thousands, right-aligned in `width` columns.
void append_number(std::string& text, uint64_t value, size_t width) {
  // Filled from the right, since the digits come out lowest first. The largest uint64_t needs 20
  // digits and 6 commas, which fits. For 1234567 a comma goes in before the 4th and the 7th digit
  // from the right, giving "1,234,567".
  char buf[32];
  size_t at = sizeof buf;
  int digits = 0;
  do {
    if (digits > 0 && digits % 3 == 0) buf[--at] = ',';
    buf[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
    ++digits;
  } while (value != 0);
  const size_t len = sizeof buf - at;
  // A number wider than the column is kept whole and pushes the rest of the line to the right.
  if (len < width) text.append(width - len, ' ');
  text.append(buf + at, len);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a name the way the user names them: one with only digits is a user id.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// A lookup that fails, for instance because the record is larger than the buffer, counts as no
// such user.
bool user_named(const char* name) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  return getpwnam_r(name, &pw, buf.data(), buf.size(), &found) == 0 && found;
}

}  // namespace

void add_note(std::string& notes, const std::string& path, const std::string& what) {
  notes += "NDIR: ";
  notes += escaped(path);
  notes += ": ";
  notes += what;
  notes += '\n';
}

// The number of entries above which read leaves a directory to list_big. The environment is looked
// at once, on the first call; a value with trailing characters or outside 1 to 2^31 gives 4096.
size_t big_directory_entries() {
  static const size_t entries = [] {
    const char* env = std::getenv("NDIR_SHARED_FROM");
    if (!env || !*env) return size_t{4096};
    char* end = nullptr;
    const unsigned long long v = std::strtoull(env, &end, 10);
    return *end == 0 && v >= 1 && v <= (1ull << 31) ? size_t(v) : size_t{4096};
  }();
  return entries;
}

// Pads the line that begins at line_start so that the mark stands in column kTailColumn. A line
// already longer, or one that has a field, gets the new field right behind its text, so several
// calls for one line chain their fields.
void begin_tail_field(std::string& text, size_t line_start, const char* key) {
  if (text.size() < line_start + kTailColumn - 1) text.resize(line_start + kTailColumn - 1, ' ');
  text += kTailMark;
  text += key;
  text += '=';
}

// Ends a directory's listing with the totals and an empty line. The width of 0 leaves the byte
// count without padding.
void append_dir_summary(uint64_t files, uint64_t bytes, std::string& text) {
  append_number(text, files, kNameWidth);
  text += files == 1 ? " file in dir, " : " files in dir, ";
  append_number(text, bytes, 0);
  text += " bytes\n\n";
}

// Copies text to out and adds the "counted" field to the given lines. They must come in the order
// of the text, since the copying moves forward from one line's end to the next.
void mark_lines(const std::string& text, const std::vector<const LinkedFile*>& lines, std::string& out) {
  size_t from = 0;
  for (const LinkedFile* f : lines) {
    out.append(text, from, f->line_end - from);
    // line_end is the place of the newline, not yet copied, so the field lands inside the line.
    // Its start in out is found by counting back the line's length, because fields added earlier
    // have shifted everything after them.
    begin_tail_field(out, out.size() - (f->line_end - f->line_start), "counted");
    out += "no";
    from = f->line_end;
  }
  out.append(text, from, std::string::npos);
}

// Takes files already counted elsewhere out of the block's totals and marks their lines. The
// summary is cut off at summary_at and written anew with the smaller totals. This works once per
// block: summary_at and the line places describe the text as read formed it.
void mark_counted_before(Block& block, const std::vector<const LinkedFile*>& lines) {
  if (lines.empty()) return;
  std::string text;
  text.reserve(block.text.size() + lines.size() * 40);
  for (const LinkedFile* f : lines) {
    --block.files;
    block.bytes -= f->size;
  }
  block.text.resize(block.summary_at);
  mark_lines(block.text, lines, text);
  append_dir_summary(block.files, block.bytes, text);
  block.text = std::move(text);
}

// The root is a case of its own, so that "/" and "etc" give "/etc" and not "//etc".
std::string join_path(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Tries the cheap lookups first: the name as typed, then in lower and in upper case. A number is
// accepted without a lookup, since files can belong to an id that has no user.
bool known_owner(const std::string& name) {
  if (all_digits(name)) return true;
  std::string lower = name, upper = name;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (user_named(name.c_str()) || user_named(lower.c_str()) || user_named(upper.c_str()))
    return true;
  // Mixed case: go through the users (the listing compares the names shown, in code page 437).
  bool known = false;
  // getpwent moves a position shared by the whole process, so the walk begins with a rewind here
  // and is closed by endpwent also after an early break.
  setpwent();
  while (struct passwd* pw = getpwent()) {
    std::string shown;
    append_cp437(pw->pw_name, shown);
    if (equal_ignoring_case(shown, name)) {
      known = true;
      break;
    }
  }
  endpwent();
  return known;
}

DirectoryReader::DirectoryReader(const Options& options, const std::string& prefix,
                                 const std::string& pattern)
    : options_(options),
      prefix_(prefix),
      pattern_(pattern),
      show_all_(!options.filtering() && pattern.empty()),
      dir_lines_(!options.files_only && !options.filtering()),
      stat_fields_(kStatFields | (options.allocated ? STATX_BLOCKS : 0u)),
      buffer_() {
  // A value that no real time has, so that an unfilled slot can't pass for a cached one. With 0
  // the first minute of 1970 would match a slot without text.
  for (DateSlot& d : dates_) d.minute = LLONG_MIN;
}

// Fills block with one directory's lines, summary, notes and subdirectories. fd is read from its
// present position and isn't closed. A read error adds a note, and the names got until then are
// still listed.
void DirectoryReader::read(int fd, const std::string& path, bool always, Block& block) {
  block = Block{};
  files_.clear();
  subdir_lines_.clear();
  Names& names = block.names;
  // The buffer consists of uint64_t so that the dirent64 records in it are properly aligned. It is
  // made on first use and kept for later directories.
  if (buffer_.empty()) buffer_.resize(kDirBufferBytes / sizeof(uint64_t));
  char* const records = reinterpret_cast<char*>(buffer_.data());
  for (;;) {
    const ssize_t n = getdents64(fd, records, kDirBufferBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      add_note(block.notes, path, std::string("reading the directory: ") + std::strerror(errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(records + at);
      // Records differ in length, so the next one is found through d_reclen. It is added here,
      // before the `continue`s below can skip it.
      at += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      const bool shown = pattern_.empty() || wildcard_match(pattern_, name);
      // An entry the pattern leaves out matters only as a directory to walk into.
      if (!shown && (!options_.subdirectories || (d->d_type != DT_DIR && d->d_type != DT_UNKNOWN))) continue;
      // A name is kept as its offset into one long text, with its terminating zero, so that it can
      // go straight to statx. The offset has to be taken before the append.
      names.at.push_back(static_cast<uint32_t>(names.text.size()));
      names.text.append(name, std::strlen(name) + 1);
      // The type and the pattern's verdict share one byte; the loops over the names separate them
      // again with kShownFlag.
      names.type.push_back(static_cast<uint8_t>(d->d_type | (shown ? Names::kShownFlag : 0)));
    }
  }
  // Too many entries for one go: the names stay in the block for list_big, and nothing has been
  // looked up or formatted yet.
  if (names.size() > big_directory_entries()) {
    block.big = true;
    return;
  }
  Status st;
  Entry e;
  bool is_file = false;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool shown = names.type[i] & Names::kShownFlag;
    status(fd, names.name(i), shown, names.type[i] & ~Names::kShownFlag, st);
    if (!take(path, names.view(i), shown, st, block.notes, block.subdirs, e, is_file)) continue;
    // e may be used again after the move, because take sets its fields anew whenever it returns
    // true.
    if (!is_file) subdir_lines_.push_back(std::move(e));
    else if (wanted_file(e.size, e.mtime, e.uid)) files_.push_back(std::move(e));
  }
  std::sort(block.subdirs.begin(), block.subdirs.end());
  // The entries' names are those of block.names, which go with them.
  struct Drop {
    Block& b;
    DirectoryReader& r;
    // Runs on both ways out below. The entries go first, because their names point into the text
    // that is dropped last.
    ~Drop() {
      r.files_.clear();
      r.subdir_lines_.clear();
      b.names = Names{};
    }
  } drop{block, *this};

  // A directory with nothing to show gets no header, but block.subdirs is already filled, so the
  // walk can still go deeper.
  if (!always && !show_all_ && files_.empty() && subdir_lines_.empty()) return;
  sort_files();
  std::sort(subdir_lines_.begin(), subdir_lines_.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  block.shown = true;
  // An estimate to save reallocations; longer lines merely make the text grow.
  block.text.reserve((files_.size() + subdir_lines_.size() + 5) * 72 + path.size());
  append_header(path, block);
  for (const Entry& f : files_) {
    const size_t start = block.text.size();
    append_entry(f, path, block);
    block.bytes += f.size;
    // Remembers where the line begins and where its newline stands, so that mark_lines can add a
    // field later if the file turns out to be counted already.
    if (f.linked) block.linked.push_back({start, block.text.size() - 1, f.dev, f.ino, f.size});
  }
  for (const Entry& f : subdir_lines_) append_entry(f, path, block);
  block.files = files_.size();
  // Has to be noted before the summary is added, as mark_counted_before cuts the text here.
  block.summary_at = block.text.size();
  append_dir_summary(block.files, block.bytes, block.text);
}

// Looks the entry up without following a link, and a second time through it if it is one. Failures
// are returned in r with errno and become messages in take.
void DirectoryReader::status(int fd, const char* name, bool shown, unsigned char type, Status& r) const {
  (void)type;
  r = Status{};
  struct statx st;
  if (statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, stat_fields_, &st) != 0) {
    r.what = Status::GONE;
    r.err = errno;
    return;
  }
  // An entry outside the pattern was kept because it might be a directory; now that it proves to
  // be none, it is dropped without a message.
  if (!shown && !S_ISDIR(st.stx_mode)) return;  // SKIP
  r.what = Status::OK;
  if (S_ISDIR(st.stx_mode)) {
    r.kind = Kind::DIR;
  } else if (S_ISLNK(st.stx_mode)) {
    struct statx to;
    if (statx(fd, name, AT_STATX_SYNC_AS_STAT, stat_fields_, &to) != 0) {
      r.what = Status::LINK_GONE;
      r.err = errno;
      return;
    }
    // From here on size, time and owner are those of the link's target.
    st = to;
    r.kind = S_ISDIR(st.stx_mode) ? Kind::DIR_LINK : Kind::FILE_LINK;
  }
  // stx_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes.
  r.size = options_.allocated ? uint64_t(st.stx_blocks) * 512 : st.stx_size;
  r.mtime = static_cast<time_t>(st.stx_mtime.tv_sec);
  r.uid = st.stx_uid;
  // Only plain files with several names are noted for counting once, and only if the file system
  // did report the link count. Device and inode number together identify the file.
  if (r.kind == Kind::FILE && st.stx_nlink > 1 && (st.stx_mask & STATX_NLINK)) {
    r.linked = true;
    r.dev = (uint64_t(st.stx_dev_major) << 32) | st.stx_dev_minor;
    r.ino = st.stx_ino;
  }
}

// Turns a status into an entry, a note or nothing. True means that e is filled and gets a line,
// with is_file telling which list it belongs to; after false e must not be used.
bool DirectoryReader::take(const std::string& path, std::string_view name, bool shown, const Status& st,
                           std::string& notes, std::vector<std::string>& subdirs, Entry& e, bool& is_file) {
  switch (st.what) {
    case Status::SKIP: return false;
    case Status::GONE:
      add_note(notes, join_path(path, std::string(name)),
               st.err == ENOENT ? std::string("vanished during the listing") : std::string(std::strerror(st.err)));
      return false;
    case Status::LINK_GONE: {
      const std::string where = join_path(path, std::string(name));
      if (st.err == ENOENT) add_note(notes, where, "broken link, not listed");
      else if (st.err == ELOOP) add_note(notes, where, "link loop, not listed");
      else add_note(notes, where, std::string("link not followed: ") + std::strerror(st.err));
      return false;
    }
    case Status::OK: break;
  }
  // Comes before the test of shown, so that directories the pattern leaves out are still walked
  // into. Links to directories are not added, which keeps the walk from running in circles.
  if (st.kind == Kind::DIR && options_.subdirectories) subdirs.emplace_back(name);
  if (!shown) return false;
  is_file = st.kind == Kind::FILE;
  // Links to files count as directory lines here, so /FO and the filters leave them out too.
  if (!is_file && !dir_lines_) return false;
  e.name = name;
  e.size = is_file ? st.size : 0;
  e.mtime = st.mtime;
  e.uid = st.uid;
  e.kind = st.kind;
  e.linked = st.linked;
  e.dev = st.dev;
  e.ino = st.ino;
  return true;
}

namespace {

// Parts of a big directory's listing made ahead of the writing by helper threads: part b is
// at(b), asked for in increasing b. The helpers make parts in order, at most kRing ahead of the
// one asked for; with no helper the asking thread makes each part itself. make(worker, b, part)
// makes part b; worker is the helper's number (from 1), 0 for the asking thread.
template <typename Part, typename Make>
class PartsAhead {
 public:
  PartsAhead(size_t parts, unsigned helpers, Make make)
      : parts_(parts), make_(std::move(make)), ring_(kRing), ready_(kRing, 0) {
    try {
      // If the system refuses a thread, the work goes on with those already started, or with none.
      for (unsigned i = 0; i < helpers && i < parts; ++i) helpers_.emplace_back([this, i] { help(i + 1); });
    } catch (const std::system_error&) {
    }
  }
  // Helpers finish the part they are making and then stop; parts not yet begun are left unmade.
  // The join keeps them from using members that are about to go.
  ~PartsAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }
  PartsAhead(const PartsAhead&) = delete;
  PartsAhead& operator=(const PartsAhead&) = delete;

  unsigned helpers() const { return unsigned(helpers_.size()); }

  // The reference stays good until the next call: while done_ is b, helpers go no further than
  // part b + 63, and the place of part b is used again by b + 64.
  Part& at(size_t b) {
    Part& part = ring_[b % kRing];
    if (helpers_.empty()) {
      make_(0, b, part);
      return part;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_ = b;  // the parts before b are written: room for as many more
    // One more part may now be made, so waking one helper is enough.
    if (idle_ > 0) work_.notify_one();
    asking_ = true;
    // The part number is checked as well as the place: parts 6 and 70 share place 6, and only the
    // value 71 says that part 70 is there.
    ready_cv_.wait(lock, [&] { return ready_[b % kRing] == b + 1; });
    asking_ = false;
    return part;
  }

 private:
  static constexpr size_t kRing = 64;

  void help(unsigned worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return stopping_ || (next_ < parts_ && next_ < done_ + kRing); });
      --idle_;
      if (stopping_) return;
      const size_t b = next_++;
      // The part is made without the lock, so helpers work side by side. No one else touches its
      // place of the ring until ready_ is set under the lock again.
      lock.unlock();
      make_(worker, b, ring_[b % kRing]);
      lock.lock();
      ready_[b % kRing] = b + 1;
      if (asking_) ready_cv_.notify_one();
    }
  }

  const size_t parts_;
  Make make_;
  std::vector<Part> ring_;
  std::vector<size_t> ready_;  // for each place of the ring: 1 + the part it holds, when made
  size_t next_ = 0;            // the next part to make
  size_t done_ = 0;            // the parts before it are written
  bool stopping_ = false;
  unsigned idle_ = 0;    // helpers waiting for room
  bool asking_ = false;  // the writing waits for a part
  std::mutex mutex_;
  std::condition_variable work_, ready_cv_;
  std::vector<std::thread> helpers_;
};

// Sorts v by less: in parts on up to `threads` threads at once, then merged pairwise.
template <typename Less>
void sort_in_parts(std::vector<uint32_t>& v, Less less, unsigned threads) {
  // Doubles the parts while there are threads for them and at least 16384 entries in each: 100000
  // entries on 8 threads give 4 parts, cut at 0, 25000, 50000, 75000 and 100000. A power of two
  // lets the merging below pair them evenly.
  size_t parts = 1;
  while (parts * 2 <= threads && v.size() / (parts * 2) >= 16384) parts *= 2;
  std::vector<size_t> cut(parts + 1);
  for (size_t i = 0; i <= parts; ++i) cut[i] = v.size() * i / parts;
  // Runs job(i) for i < count, each on a thread of its own where one can be had.
  auto at_once = [](size_t count, const auto& job) {
    std::vector<std::thread> running;
    size_t i = 1;
    try {
      for (; i < count; ++i) running.emplace_back(job, i);
    } catch (const std::system_error&) {
    }
    // The calling thread does job 0 itself, then those from i on for which no thread could be
    // started.
    job(0);
    for (; i < count; ++i) job(i);
    for (std::thread& t : running) t.join();
  };
  at_once(parts, [&](size_t i) { std::sort(v.begin() + long(cut[i]), v.begin() + long(cut[i + 1]), less); });
  // Each round merges neighbouring runs of `width` parts: with 4 parts first 0 with 1 and 2 with
  // 3, then both halves. A round ends before the next begins, since at_once joins its threads.
  for (size_t width = 1; width < parts; width *= 2)
    at_once(parts / (2 * width), [&](size_t i) {
      const size_t a = cut[2 * width * i], m = cut[2 * width * i + width], b = cut[2 * width * (i + 1)];
      std::inplace_merge(v.begin() + long(a), v.begin() + long(m), v.begin() + long(b), less);
    });
}

constexpr size_t kPartEntries = 512;

}  // namespace

// Handles entries b * 512 up to (b + 1) * 512 of the order, the last part being shorter. With
// format the files become lines at once; without it they are kept in p.files for sorting. names
// and order are shared between threads and only read; the reader's caches are changed, so a reader
// serves one thread at a time.
void DirectoryReader::make_part(int fd, const std::string& path, const Names& names, const std::vector<uint32_t>& order,
                                size_t b, bool format, Part& p) {
  // p is a place of the ring and may still hold an earlier part.
  p.out.text.clear();
  p.out.notes.clear();
  p.stat_notes.clear();
  p.linked.clear();
  p.subdirs.clear();
  p.others.clear();
  p.files.clear();
  p.file_count = 0;
  p.bytes = 0;
  Status st;
  Entry e;
  bool is_file = false;
  std::string notes;
  const size_t end = std::min(order.size(), (b + 1) * kPartEntries);
  for (size_t k = b * kPartEntries; k < end; ++k) {
    const uint32_t i = order[k];
    // In sorted order the names lie scattered over the text, so the one needed 8 steps later is
    // fetched into the cache early.
    if (k + 8 < end) __builtin_prefetch(names.name(order[k + 8]));
    const bool shown = names.type[i] & Names::kShownFlag;
    status(fd, names.name(i), shown, static_cast<unsigned char>(names.type[i] & ~Names::kShownFlag), st);
    notes.clear();
    const bool line = take(path, names.view(i), shown, st, notes, p.subdirs, e, is_file);
    // Kept with the entry's place in names, so that list_big can put the messages back into the
    // order of the directory.
    if (!notes.empty()) p.stat_notes.emplace_back(i, notes);
    if (!line) continue;
    if (!is_file) {
      p.others.push_back(e);
    } else if (wanted_file(e.size, e.mtime, e.uid)) {
      if (!format) {
        p.files.push_back(e);
        continue;
      }
      const size_t start = p.out.text.size();
      append_entry(e, path, p.out);
      ++p.file_count;
      p.bytes += e.size;
      if (e.linked) p.linked.push_back({start, p.out.text.size() - 1, e.dev, e.ino, e.size});
    }
  }
}

// Continues where read stopped, with block.names filled. Text goes to the sink while the work
// runs, and the block ends up with totals, notes and subdirectories but not with the lines. The
// sink is called from this thread alone, in listing order, which is what decides the name a linked
// file is counted under.
void DirectoryReader::list_big(int fd, const std::string& path, bool always, Block& block, const LineSink& sink,
                               unsigned threads) {
  Names names = std::move(block.names);
  block.names = Names{};
  block.big = false;
  files_.clear();
  subdir_lines_.clear();
  const size_t n = names.size();
  // The entries in name order (byte order), kept as their places in names.
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  sort_in_parts(order, [&](uint32_t a, uint32_t b) { return std::strcmp(names.name(a), names.name(b)) < 0; },
                threads);

  // Files in name order are formed by the helpers, part by part; other orders need them all
  // first, and are formed here.
  const bool streaming = options_.sort == SortKey::NAME && !options_.reverse;
  std::vector<std::pair<uint32_t, std::string>> stat_notes;  // by their entry's place in names
  Block out;  // lines formed here, and the header's and the names' notes in listing order
  bool header = false;
  auto start = [&] {
    if (header) return;
    header = true;
    append_header(path, out);
  };
  // Lines waiting in out go first, so that the header comes before the first part's text.
  auto give = [&](std::string_view text) {
    if (!out.text.empty()) {
      sink.put(out.text);
      out.text.clear();
    }
    if (!text.empty()) sink.put(text);
  };
  auto file_line = [&](const Entry& e) {
    start();
    // A file whose first name was listed before gets its line with a mark, but doesn't enter the
    // totals.
    const bool again = e.linked && !sink.first_name(e.dev, e.ino);
    append_entry(e, path, out, again);
    if (!again) {
      ++block.files;
      block.bytes += e.size;
    }
    if (out.text.size() >= (64u << 10)) give({});
  };

  {
    // Helpers each with a reader of their own (the names of owners and the dates they keep).
    const unsigned helpers = threads > 1 ? threads : 0;
    // Declared before parts, so that it is destroyed after it: the helpers are joined while their
    // readers still exist.
    std::vector<std::unique_ptr<DirectoryReader>> readers;
    for (unsigned h = 0; h < helpers; ++h) readers.push_back(std::make_unique<DirectoryReader>(options_, prefix_, pattern_));
    auto make = [&](unsigned worker, size_t b, Part& p) {
      DirectoryReader& r = worker == 0 ? *this : *readers[worker - 1];
      r.make_part(fd, path, names, order, b, streaming, p);
    };
    PartsAhead<Part, decltype(make)> parts((n + kPartEntries - 1) / kPartEntries, helpers, make);
    std::string marked;
    std::vector<const LinkedFile*> again;
    for (size_t b = 0; b * kPartEntries < n; ++b) {
      Part& p = parts.at(b);
      for (auto& note : p.stat_notes) stat_notes.push_back(std::move(note));
      // No sorting is needed as in read: the parts arrive in name order, and so do their
      // subdirectories.
      for (std::string& d : p.subdirs) block.subdirs.push_back(std::move(d));
      for (const Entry& e : p.others) subdir_lines_.push_back(e);
      for (const Entry& e : p.files) files_.push_back(e);
      if (p.out.text.empty()) continue;
      start();
      out.notes += p.out.notes;
      block.files += p.file_count;
      // The part's totals include all its files; those counted before are taken off again just
      // below.
      block.bytes += p.bytes;
      again.clear();
      for (const LinkedFile& f : p.linked) {
        if (sink.first_name(f.dev, f.ino)) continue;
        again.push_back(&f);
        --block.files;
        block.bytes -= f.size;
      }
      if (again.empty()) {
        give(p.out.text);
      } else {
        marked.clear();
        mark_lines(p.out.text, again, marked);
        give(marked);
      }
    }
  }
  // Released only now that the helpers, which read it, have ended.
  order = {};
  if (!streaming) {
    sort_files();
    for (const Entry& f : files_) file_line(f);
    files_ = {};
  }
  // The same rule as in read: a header already out calls for a summary, and an empty directory
  // gets both only when asked for by always or show_all_.
  if (header || always || show_all_ || !subdir_lines_.empty()) {
    start();
    for (const Entry& f : subdir_lines_) append_entry(f, path, out);
    append_dir_summary(block.files, block.bytes, out.text);
    block.shown = true;
  }
  give({});
  // The entries go before the names they point into.
  subdir_lines_ = {};
  names = Names{};
  // The notes as read gives them: those of the statuses in the order the directory gave the
  // entries, then those of the header and the names.
  std::sort(stat_notes.begin(), stat_notes.end());
  std::string notes = std::move(block.notes);
  for (const auto& [i, text] : stat_notes) notes += text;
  block.notes = notes + out.notes;
}

// A file must pass every filter given; without filters it passes at once. It may look up the
// owner's name and so change the cache.
bool DirectoryReader::wanted_file(uint64_t size, time_t mtime, uid_t uid) {
  for (const SizeFilter& f : options_.sizes) {
    bool ok = false;
    switch (f.op) {
      case Compare::EQ: ok = size == f.value; break;
      case Compare::NE: ok = size != f.value; break;
      case Compare::GR: ok = size > f.value; break;
      case Compare::GE: ok = size >= f.value; break;
      case Compare::LT: ok = size < f.value; break;
      case Compare::LE: ok = size <= f.value; break;
    }
    if (!ok) return false;
  }
  for (const OwnerFilter& f : options_.owners) {
    // Either the name as shown or the plain uid matches, so "1000" finds the files of user 1000
    // whatever name that user has.
    bool match = equal_ignoring_case(owner_name(uid), f.name) || f.name == std::to_string(uid);
    if (match != f.equal) return false;
  }
  for (const DateFilter& f : options_.dates) {
    bool ok = false;
    switch (f.kind) {
      case DateFilter::BEFORE: ok = mtime < f.day_start; break;
      // Later than the whole day: a file changed on the day itself is neither before nor after it.
      case DateFilter::AFTER: ok = mtime >= f.day_end; break;
      case DateFilter::ON: ok = mtime >= f.day_start && mtime < f.day_end; break;
    }
    if (!ok) return false;
  }
  return true;
}

// Equal sizes, dates or owners are ordered by name, which is unique in a directory, so the result
// doesn't depend on the order of reading. /REV swaps the arguments and thereby reverses the names
// among equals as well.
void DirectoryReader::sort_files() {
  auto less = [this](const Entry& a, const Entry& b) {
    switch (options_.sort) {
      case SortKey::NAME: break;
      case SortKey::SIZE:
        if (a.size != b.size) return a.size < b.size;
        break;
      case SortKey::DATE:
        if (a.mtime != b.mtime) return a.mtime < b.mtime;
        break;
      case SortKey::OWNER: {
        const std::string& oa = owner_name(a.uid);
        const std::string& ob = owner_name(b.uid);
        if (oa != ob) return oa < ob;
        break;
      }
    }
    return a.name < b.name;
  };
  if (options_.reverse)
    std::sort(files_.begin(), files_.end(), [&](const Entry& a, const Entry& b) { return less(b, a); });
  else
    std::sort(files_.begin(), files_.end(), less);
}

// Asks the last uid first, then the cache, then the user database; a uid without a user shows as
// its number. last_owner_ points into owners_, so that container must leave its elements in place
// when it grows.
const std::string& DirectoryReader::owner_name(uid_t uid) {
  if (last_owner_ != nullptr && last_uid_ == uid) return *last_owner_;
  last_uid_ = uid;
  auto it = owners_.find(uid);
  if (it != owners_.end()) return *(last_owner_ = &it->second);
  std::string name = std::to_string(uid);
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name[0]) {
    name.clear();
    append_cp437(found->pw_name, name);
  }
  return *(last_owner_ = &owners_.emplace(uid, std::move(name)).first->second);
}

void DirectoryReader::append_date(time_t t, std::string& text) {
  // Rounds down for times before 1970 too, where plain division would round towards zero: -1 and
  // -60 give minute -1, -61 gives -2.
  const long long minute = t >= 0 ? t / 60 : -((-static_cast<long long>(t) + 59) / 60);
  // The unsigned conversion keeps the index in range for negative minutes. A slot holds one
  // minute, and a different one with the same remainder replaces it.
  DateSlot& slot = dates_[static_cast<unsigned long long>(minute) % dates_.size()];
  if (slot.minute != minute) {
    slot.minute = minute;
    std::tm tm{};
    char buf[64];
    int n = -1;
    if (localtime_r(&t, &tm))
      n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    // A date of the usual form has exactly 16 characters. A failed conversion or a five-digit year
    // gives dashes, so the owner's column stays in place.
    if (n == 16) std::memcpy(slot.text, buf, 16);
    else std::memcpy(slot.text, "----------------", 16);
  }
  text.append(slot.text, 16);
}

// Adds the line with prefix and path, and the column heads. With prefix "NODE" the path
// "/var/log/archive/2024" begins in column 6 and its digits fall in columns 23 to 26, so 27 blanks
// go in after the colon and move it to column 33.
void DirectoryReader::append_header(const std::string& path, Block& block) {
  std::string& text = block.text;
  const size_t start = text.size();
  text += prefix_;
  text += ':';
  const size_t path_at = text.size();
  bool lossy = false;
  if (append_cp437(path, text, lossy))
    add_note(block.notes, path, "name has control characters or invalid UTF-8; shown with '?'");
  // The report reads a size from columns 19 to 31 of every line: a path that would put a digit
  // there starts in column 33 instead, after blanks.
  const size_t first = std::max(start + kSizeFirst - 1, path_at);
  const size_t last = std::min(start + kSizeLast, text.size());
  if (first < last && std::any_of(text.begin() + static_cast<long>(first),
                                  text.begin() + static_cast<long>(last), is_digit))
    if (path_at < start + kSizeLast + 1)
      text.insert(path_at, start + kSizeLast + 1 - path_at, ' ');
  if (needs_exact(path, lossy)) {
    begin_tail_field(text, start, "path");
    append_exact(path, text);
  }
  text += '\n';
  text += "Name             " " " "        Bytes" "  " "Last modified   " " " "Owner\n";
}

// Adds one line and its newline to block.text, and a note to block.notes if the name can't be
// shown. Code page 437 has one byte per character, so lengths in bytes are columns here. Tail
// fields follow in the order size, name, counted; "counted" has to be last, as mark_lines adds it
// there to finished lines.
void DirectoryReader::append_entry(const Entry& e, const std::string& dir_path, Block& block, bool counted_before) {
  std::string& text = block.text;
  const size_t start = text.size();
  bool lossy = false;
  if (append_cp437(e.name, text, lossy))
    add_note(block.notes, join_path(dir_path, std::string(e.name)),
             "name has control characters or invalid UTF-8; shown with '?'");
  const bool shortened = text.size() - start > kNameWidth;
  if (shortened) {
    shown_.assign(text, start, std::string::npos);
    // A name of more than 17 characters keeps its first 14 and gets three dots; the whole of it
    // follows after the owner.
    text.resize(start + kNameWidth - 3);
    text += "...";
  }
  if (text.size() < start + kNameWidth) text.append(start + kNameWidth - text.size(), ' ');
  text += ' ';
  bool saturated = false;
  if (e.kind == Kind::FILE) {
    // A size beyond the column shows as 9,999,999,999+ and has its exact digits in the tail.
    saturated = e.size > kLargestShown;
    append_number(text, saturated ? kLargestShown : e.size, kSizeWidth);
  } else {
    const char* word = e.kind == Kind::DIR ? "<DIR>" : e.kind == Kind::DIR_LINK ? "<DIR LINK>" : "<FILE LINK>";
    // The longest word, "<FILE LINK>", has 11 characters. One longer than kSizeWidth would make
    // this unsigned difference wrap round.
    text.append(kSizeWidth - std::strlen(word), ' ');
    text += word;
  }
  text += saturated ? '+' : ' ';
  text += ' ';
  append_date(e.mtime, text);
  text += ' ';
  text += owner_name(e.uid);
  if (shortened) {
    // 17 + 1 + 13 + 2 + 16 + 1 + 12 = 62, so the full name begins in column 64, or one blank after
    // an owner longer than 12 characters.
    const size_t owner_end = start + kNameWidth + 1 + kSizeWidth + 2 + 16 + 1 + kOwnerWidth;
    if (text.size() < owner_end) text.append(owner_end - text.size(), ' ');
    text += ' ';
    text += shown_;
  }
  if (saturated) {
    begin_tail_field(text, start, "size");
    char digits[24];
    const int len = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(e.size));
    text.append(digits, static_cast<size_t>(len));
  }
  if (needs_exact(e.name, lossy)) {
    begin_tail_field(text, start, "name");
    append_exact(e.name, text);
  }
  if (counted_before) {
    begin_tail_field(text, start, "counted");
    text += "no";
  }
  text += '\n';
}


}  // namespace ndir
