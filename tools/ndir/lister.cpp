#include "lister.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "names.hpp"

namespace ndir {
namespace {

constexpr size_t kNameWidth = 17;
constexpr size_t kSizeWidth = 13;
constexpr size_t kOwnerWidth = 12;
constexpr uint64_t kLargestShown = 9999999999ULL;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

void note(const std::string& path, const std::string& what) {
  std::string msg = "NDIR: " + escaped(path) + ": " + what + "\n";
  std::fputs(msg.c_str(), stderr);
}

std::string join_path(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

void pad_to(std::string& s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
}

void right_aligned(std::string& line, const std::string& text, size_t width) {
  if (text.size() < width) line.append(width - text.size(), ' ');
  line += text;
}

bool resolve(const std::string& arg, Target& target, std::string& error, bool quiet) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : arg) {
    if (c == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(part);

  std::string cur = "/";
  if (arg.empty() || arg[0] != '/') {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) {
      error = std::string("current directory: ") + std::strerror(errno);
      return false;
    }
    cur = buf;
  }
  target.pattern.clear();
  if (!parts.empty() && has_wildcard(parts.back())) {
    target.pattern = parts.back();
    parts.pop_back();
  }
  for (const std::string& p : parts) {
    if (p == ".") continue;
    if (p == "..") {
      cur = parent_of(cur);
      continue;
    }
    std::string exact = join_path(cur, p);
    struct stat st;
    if (lstat(exact.c_str(), &st) == 0) {
      cur = exact;
      continue;
    }
    if (errno != ENOENT) {
      error = escaped(arg) + ": " + std::strerror(errno);
      return false;
    }
    std::vector<std::string> matches;
    if (DirHandle d{opendir(cur.c_str())}) {
      while (dirent* e = readdir(d.get()))
        if (equal_ignoring_case(e->d_name, p)) matches.emplace_back(e->d_name);
    }
    if (matches.empty()) {
      error = escaped(arg) + ": no such file or directory";
      return false;
    }
    std::sort(matches.begin(), matches.end());
    if (matches.size() > 1 && !quiet)
      note(join_path(cur, p), std::to_string(matches.size()) +
                                  " names match regardless of case; taking '" +
                                  escaped(matches.front()) + "'");
    cur = join_path(cur, matches.front());
  }
  struct stat st;
  if (stat(cur.c_str(), &st) != 0) {
    error = escaped(arg) + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    target.directory = cur;
  } else if (!target.pattern.empty()) {
    error = escaped(arg) + ": not a directory";
    return false;
  } else {
    target.directory = parent_of(cur);
    target.pattern = parts.back();
  }
  return true;
}

}  // namespace

bool resolve_path(const std::string& arg, Target& target, std::string& error) {
  return resolve(arg, target, error, false);
}

bool path_exists(const std::string& arg) {
  Target t;
  std::string error;
  return resolve(arg, t, error, true);
}

Lister::Lister(const Options& options, Output& out, std::string prefix)
    : options_(options), out_(out), prefix_(std::move(prefix)) {}

std::string Lister::join(const std::string& dir, const std::string& name) {
  return join_path(dir, name);
}

void Lister::warn(const std::string& path, const std::string& what) { note(path, what); }

bool Lister::list(const Target& target) {
  int fd = open(target.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    warn(target.directory, std::string("cannot open the directory: ") + std::strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    warn(target.directory, std::strerror(errno));
    close(fd);
    return false;
  }
  std::vector<DevIno> ancestors{{st.st_dev, st.st_ino}};
  list_directory(fd, target.directory, target, true, ancestors);
  return true;
}

void Lister::list_directory(int fd, const std::string& path, const Target& target, bool top,
                            std::vector<DevIno>& ancestors) {
  DirHandle dir{fdopendir(fd)};
  if (!dir) {
    warn(path, std::string("cannot read the directory: ") + std::strerror(errno));
    close(fd);
    return;
  }
  const int dfd = dirfd(dir.get());
  const bool dir_lines = !options_.files_only && !options_.filtering();
  std::vector<Entry> files;
  std::vector<Entry> subdir_lines;
  std::vector<std::string> subdirs;

  for (;;) {
    errno = 0;
    dirent* d = readdir(dir.get());
    if (!d) {
      if (errno != 0) warn(path, std::string("reading the directory: ") + std::strerror(errno));
      break;
    }
    const char* name = d->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    const bool shown = target.pattern.empty() || wildcard_match(target.pattern, name);
    // An entry the pattern leaves out matters only as a directory to walk into.
    if (!shown && (!options_.subdirectories || (d->d_type != DT_DIR && d->d_type != DT_UNKNOWN)))
      continue;
    struct stat st;
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      warn(join(path, name), errno == ENOENT ? std::string("vanished during the listing")
                                             : std::string(std::strerror(errno)));
      continue;
    }
    if (!shown && !S_ISDIR(st.st_mode)) continue;
    Kind kind = Kind::FILE;
    if (S_ISDIR(st.st_mode)) {
      if (options_.subdirectories) subdirs.emplace_back(name);
      kind = Kind::DIR;
    } else if (S_ISLNK(st.st_mode)) {
      struct stat to;
      if (fstatat(dfd, name, &to, 0) != 0) {
        int err = errno;
        if (err == ENOENT) warn(join(path, name), "broken link, not listed");
        else if (err == ELOOP) warn(join(path, name), "link loop, not listed");
        else warn(join(path, name), std::string("link not followed: ") + std::strerror(err));
        continue;
      }
      st = to;
      if (S_ISDIR(st.st_mode)) kind = Kind::DIR_LINK;
    }
    if (!shown) continue;
    Entry e{name, static_cast<uint64_t>(st.st_size), st.st_mtime, st.st_uid, kind};
    if (kind == Kind::FILE) {
      if (wanted_file(st)) files.push_back(std::move(e));
    } else if (dir_lines) {
      e.size = 0;
      subdir_lines.push_back(std::move(e));
    }
  }

  if (top || !files.empty() || !subdir_lines.empty()) {
    sort_entries(files);
    std::sort(subdir_lines.begin(), subdir_lines.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    write_header(path);
    uint64_t bytes = 0;
    for (const Entry& e : files) {
      write_entry(e, path);
      bytes += e.size;
    }
    for (const Entry& e : subdir_lines) write_entry(e, path);
    write_summary(files.size(), bytes);
    total_files_ += files.size();
    total_bytes_ += bytes;
    ++total_dirs_;
  }
  files = {};
  subdir_lines = {};

  std::sort(subdirs.begin(), subdirs.end());
  for (const std::string& name : subdirs) {
    std::string child = join(path, name);
    int cfd = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (cfd < 0) {
      int err = errno;
      if (err == ENOENT) warn(child, "vanished during the listing");
      else if (err == ENOTDIR || err == ELOOP) warn(child, "replaced during the listing, skipped");
      else warn(child, std::string("cannot open the directory: ") + std::strerror(err));
      continue;
    }
    struct stat st;
    if (fstat(cfd, &st) != 0) {
      warn(child, std::strerror(errno));
      close(cfd);
      continue;
    }
    bool loop = std::any_of(ancestors.begin(), ancestors.end(), [&](const DevIno& a) {
      return a.dev == st.st_dev && a.ino == st.st_ino;
    });
    if (loop) {
      warn(child, "directory loop, not entered");
      close(cfd);
      continue;
    }
    ancestors.push_back({st.st_dev, st.st_ino});
    list_directory(cfd, child, target, false, ancestors);
    ancestors.pop_back();
  }
}

bool Lister::wanted_file(const struct stat& st) {
  const uint64_t size = static_cast<uint64_t>(st.st_size);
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
    bool match = equal_ignoring_case(owner_name(st.st_uid), f.name) ||
                 f.name == std::to_string(st.st_uid);
    if (match != f.equal) return false;
  }
  for (const DateFilter& f : options_.dates) {
    bool ok = false;
    switch (f.kind) {
      case DateFilter::BEFORE: ok = st.st_mtime < f.day_start; break;
      case DateFilter::AFTER: ok = st.st_mtime >= f.day_end; break;
      case DateFilter::ON: ok = st.st_mtime >= f.day_start && st.st_mtime < f.day_end; break;
    }
    if (!ok) return false;
  }
  return true;
}

void Lister::sort_entries(std::vector<Entry>& files) {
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
    std::sort(files.begin(), files.end(), [&](const Entry& a, const Entry& b) { return less(b, a); });
  else
    std::sort(files.begin(), files.end(), less);
}

const std::string& Lister::owner_name(uid_t uid) {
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

void Lister::append_date(time_t t) {
  long long minute = t >= 0 ? t / 60 : -((-static_cast<long long>(t) + 59) / 60);
  if (minute != date_minute_) {
    date_minute_ = minute;
    std::tm tm{};
    char buf[64];
    int n = -1;
    if (localtime_r(&t, &tm))
      n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    if (n == 16) std::memcpy(date_text_, buf, 16);
    else std::memcpy(date_text_, "----------------", 16);
  }
  line_.append(date_text_, 16);
}

void Lister::write_header(const std::string& path) {
  line_ = prefix_;
  line_ += ':';
  if (append_cp437(path, line_))
    warn(path, "name has control characters or invalid UTF-8; shown with '?'");
  line_ += '\n';
  line_ += "Name             " " " "        Bytes" "  " "Last modified   " " " "Owner\n";
  out_.put(line_);
}

void Lister::write_entry(const Entry& e, const std::string& dir_path) {
  std::string shown;
  if (append_cp437(e.name, shown))
    warn(join(dir_path, e.name), "name has control characters or invalid UTF-8; shown with '?'");
  const bool shortened = shown.size() > kNameWidth;
  line_.assign(shown, 0, shortened ? kNameWidth - 3 : shown.size());
  if (shortened) line_ += "...";
  pad_to(line_, kNameWidth);
  line_ += ' ';
  bool saturated = false;
  if (e.kind == Kind::FILE) {
    saturated = e.size > kLargestShown;
    right_aligned(line_, with_commas(saturated ? kLargestShown : e.size), kSizeWidth);
  } else {
    right_aligned(line_, e.kind == Kind::DIR ? "<DIR>" : "<DIR LINK>", kSizeWidth);
  }
  line_ += saturated ? '+' : ' ';
  line_ += ' ';
  append_date(e.mtime);
  line_ += ' ';
  line_ += owner_name(e.uid);
  if (shortened) {
    pad_to(line_, kNameWidth + 1 + kSizeWidth + 2 + 16 + 1 + kOwnerWidth);
    line_ += ' ';
    line_ += shown;
  }
  line_ += '\n';
  out_.put(line_);
}

void Lister::write_summary(uint64_t files, uint64_t bytes) {
  line_.clear();
  right_aligned(line_, with_commas(files), kNameWidth);
  line_ += " files in dir, ";
  line_ += with_commas(bytes);
  line_ += " bytes\n\n";
  out_.put(line_);
}

void Lister::grand_total() {
  line_.clear();
  right_aligned(line_, with_commas(total_files_), kNameWidth);
  line_ += " files in all, ";
  line_ += with_commas(total_bytes_);
  line_ += " bytes in ";
  line_ += with_commas(total_dirs_);
  line_ += total_dirs_ == 1 ? " directory\n" : " directories\n";
  out_.put(line_);
}

}  // namespace ndir
