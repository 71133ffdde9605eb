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
#include <cstring>

#include "names.hpp"

namespace ndir {
namespace {

constexpr size_t kNameWidth = 17;
constexpr size_t kSizeWidth = 13;
constexpr size_t kOwnerWidth = 12;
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
  if (len < width) text.append(width - len, ' ');
  text.append(buf + at, len);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a name the way the user names them: one with only digits is a user id.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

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

void begin_tail_field(std::string& text, size_t line_start, const char* key) {
  if (text.size() < line_start + kTailColumn - 1) text.resize(line_start + kTailColumn - 1, ' ');
  text += kTailMark;
  text += key;
  text += '=';
}

void append_dir_summary(uint64_t files, uint64_t bytes, std::string& text) {
  append_number(text, files, kNameWidth);
  text += files == 1 ? " file in dir, " : " files in dir, ";
  append_number(text, bytes, 0);
  text += " bytes\n\n";
}

void mark_counted_before(Block& block, const std::vector<const LinkedFile*>& lines) {
  if (lines.empty()) return;
  std::string text;
  text.reserve(block.text.size() + lines.size() * 40);
  size_t from = 0;
  for (const LinkedFile* f : lines) {
    text.append(block.text, from, f->line_end - from);
    begin_tail_field(text, text.size() - (f->line_end - f->line_start), "counted");
    text += "no";
    from = f->line_end;
    --block.files;
    block.bytes -= f->size;
  }
  text.append(block.text, from, block.summary_at - from);
  append_dir_summary(block.files, block.bytes, text);
  block.text = std::move(text);
}

std::string join_path(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

bool known_owner(const std::string& name) {
  if (all_digits(name)) return true;
  std::string lower = name, upper = name;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (user_named(name.c_str()) || user_named(lower.c_str()) || user_named(upper.c_str()))
    return true;
  // Mixed case: go through the users (the listing compares the names shown, in code page 437).
  bool known = false;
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
      buffer_(kDirBufferBytes / sizeof(uint64_t)) {
  for (DateSlot& d : dates_) d.minute = LLONG_MIN;
}

void DirectoryReader::read(int fd, const std::string& path, bool always, Block& block) {
  block = Block{};
  files_.clear();
  subdir_lines_.clear();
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
      at += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      take(fd, path, name, d->d_type, block);
    }
  }
  std::sort(block.subdirs.begin(), block.subdirs.end());

  if (!always && !show_all_ && files_.empty() && subdir_lines_.empty()) return;
  sort_files();
  std::sort(subdir_lines_.begin(), subdir_lines_.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  block.shown = true;
  block.text.reserve((files_.size() + subdir_lines_.size() + 5) * 72 + path.size());
  append_header(path, block);
  for (const Entry& e : files_) {
    const size_t start = block.text.size();
    append_entry(e, path, block);
    block.bytes += e.size;
    if (e.linked) block.linked.push_back({start, block.text.size() - 1, e.dev, e.ino, e.size});
  }
  for (const Entry& e : subdir_lines_) append_entry(e, path, block);
  block.files = files_.size();
  block.summary_at = block.text.size();
  append_dir_summary(block.files, block.bytes, block.text);
}

void DirectoryReader::take(int fd, const std::string& path, const char* name, unsigned char type,
                           Block& block) {
  const bool shown = pattern_.empty() || wildcard_match(pattern_, name);
  // An entry the pattern leaves out matters only as a directory to walk into.
  if (!shown && (!options_.subdirectories || (type != DT_DIR && type != DT_UNKNOWN))) return;
  struct statx st;
  if (statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, stat_fields_, &st) != 0) {
    add_note(block.notes, join_path(path, name),
             errno == ENOENT ? std::string("vanished during the listing")
                             : std::string(std::strerror(errno)));
    return;
  }
  if (!shown && !S_ISDIR(st.stx_mode)) return;
  Kind kind = Kind::FILE;
  if (S_ISDIR(st.stx_mode)) {
    if (options_.subdirectories) block.subdirs.emplace_back(name);
    kind = Kind::DIR;
  } else if (S_ISLNK(st.stx_mode)) {
    struct statx to;
    if (statx(fd, name, AT_STATX_SYNC_AS_STAT, stat_fields_, &to) != 0) {
      const int err = errno;
      const std::string where = join_path(path, name);
      if (err == ENOENT) add_note(block.notes, where, "broken link, not listed");
      else if (err == ELOOP) add_note(block.notes, where, "link loop, not listed");
      else add_note(block.notes, where, std::string("link not followed: ") + std::strerror(err));
      return;
    }
    st = to;
    kind = S_ISDIR(st.stx_mode) ? Kind::DIR_LINK : Kind::FILE_LINK;
  }
  if (!shown) return;
  const uint64_t size = options_.allocated ? uint64_t(st.stx_blocks) * 512 : st.stx_size;
  Entry e{name, size, static_cast<time_t>(st.stx_mtime.tv_sec), st.stx_uid, kind, false, 0, 0};
  if (kind == Kind::FILE && st.stx_nlink > 1 && (st.stx_mask & STATX_NLINK)) {
    e.linked = true;
    e.dev = (uint64_t(st.stx_dev_major) << 32) | st.stx_dev_minor;
    e.ino = st.stx_ino;
  }
  if (kind == Kind::FILE) {
    if (wanted_file(e.size, e.mtime, e.uid)) files_.push_back(std::move(e));
  } else if (dir_lines_) {
    e.size = 0;
    subdir_lines_.push_back(std::move(e));
  }
}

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
    bool match = equal_ignoring_case(owner_name(uid), f.name) || f.name == std::to_string(uid);
    if (match != f.equal) return false;
  }
  for (const DateFilter& f : options_.dates) {
    bool ok = false;
    switch (f.kind) {
      case DateFilter::BEFORE: ok = mtime < f.day_start; break;
      case DateFilter::AFTER: ok = mtime >= f.day_end; break;
      case DateFilter::ON: ok = mtime >= f.day_start && mtime < f.day_end; break;
    }
    if (!ok) return false;
  }
  return true;
}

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

const std::string& DirectoryReader::owner_name(uid_t uid) {
  auto it = owners_.find(uid);
  if (it != owners_.end()) return it->second;
  std::string name = std::to_string(uid);
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name[0]) {
    name.clear();
    append_cp437(found->pw_name, name);
  }
  return owners_.emplace(uid, std::move(name)).first->second;
}

void DirectoryReader::append_date(time_t t, std::string& text) {
  const long long minute = t >= 0 ? t / 60 : -((-static_cast<long long>(t) + 59) / 60);
  DateSlot& slot = dates_[static_cast<unsigned long long>(minute) % dates_.size()];
  if (slot.minute != minute) {
    slot.minute = minute;
    std::tm tm{};
    char buf[64];
    int n = -1;
    if (localtime_r(&t, &tm))
      n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    if (n == 16) std::memcpy(slot.text, buf, 16);
    else std::memcpy(slot.text, "----------------", 16);
  }
  text.append(slot.text, 16);
}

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

void DirectoryReader::append_entry(const Entry& e, const std::string& dir_path, Block& block) {
  std::string& text = block.text;
  const size_t start = text.size();
  bool lossy = false;
  if (append_cp437(e.name, text, lossy))
    add_note(block.notes, join_path(dir_path, e.name),
             "name has control characters or invalid UTF-8; shown with '?'");
  const bool shortened = text.size() - start > kNameWidth;
  if (shortened) {
    shown_.assign(text, start, std::string::npos);
    text.resize(start + kNameWidth - 3);
    text += "...";
  }
  if (text.size() < start + kNameWidth) text.append(start + kNameWidth - text.size(), ' ');
  text += ' ';
  bool saturated = false;
  if (e.kind == Kind::FILE) {
    saturated = e.size > kLargestShown;
    append_number(text, saturated ? kLargestShown : e.size, kSizeWidth);
  } else {
    const char* word = e.kind == Kind::DIR ? "<DIR>" : e.kind == Kind::DIR_LINK ? "<DIR LINK>" : "<FILE LINK>";
    text.append(kSizeWidth - std::strlen(word), ' ');
    text += word;
  }
  text += saturated ? '+' : ' ';
  text += ' ';
  append_date(e.mtime, text);
  text += ' ';
  text += owner_name(e.uid);
  if (shortened) {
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
  text += '\n';
}


}  // namespace ndir
