// Resolving the paths of an NDIR command line and listing their directories.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "options.hpp"
#include "output.hpp"

namespace ndir {

// What a path of the command line names once resolved.
struct Target {
  std::string directory;  // absolute, lexically normalised, in the case found on disk
  std::string pattern;    // wildcard pattern or file name (as typed) the entries must match
                          // regardless of case; empty: all entries
};

// Resolves `arg` (relative to the current directory unless absolute). Each component is taken
// with its exact spelling when that exists, else the first, in byte order, of the names in its
// parent that equal it regardless of case (a note on standard error when several do). A
// wildcard last component becomes the pattern; a last component naming a file becomes the pattern,
// as typed, in its directory. Returns false, with `error` set, when the path does not exist.
bool resolve_path(const std::string& arg, Target& target, std::string& error);

// True when resolve_path would find `arg`.
bool path_exists(const std::string& arg);

// Writes the listing of the targets to `out` and its messages to standard error.
class Lister {
 public:
  // `prefix` starts every directory header line.
  Lister(const Options& options, Output& out, std::string prefix);

  // Lists one target: its directory block, and with /SUB the blocks of the directories below it.
  // Returns false when the target's directory could not be opened (message on standard error).
  bool list(const Target& target);

  // Writes the line with the totals of everything listed so far.
  void grand_total();

 private:
  enum class Kind { FILE, DIR, DIR_LINK };
  struct Entry {
    std::string name;
    uint64_t size;
    time_t mtime;
    uid_t uid;
    Kind kind;
  };
  struct DevIno {
    dev_t dev;
    ino_t ino;
  };

  // Lists the open directory fd (taken over and closed) whose absolute path is `path`: its block
  // (always when `top`, else only when it shows a line), then with /SUB each subdirectory that
  // is not a link and not one of `ancestors` (the directories above it, itself included).
  void list_directory(int fd, const std::string& path, const Target& target, bool top,
                      std::vector<DevIno>& ancestors);
  // True when a file with this status passes every /SIZE, /OWNER and /UPDATE filter.
  bool wanted_file(const struct stat& st);
  // Orders one directory's file lines by the /SORT key, ties by name, reversed under /REV.
  void sort_entries(std::vector<Entry>& files);
  // Writes the header line (prefix, ':', path) and the column heading line.
  void write_header(const std::string& path);
  // Writes the line of one entry of the directory `dir_path`, with a note for a name that has
  // control characters or invalid UTF-8.
  void write_entry(const Entry& e, const std::string& dir_path);
  // Writes a directory's summary line and the empty line after it.
  void write_summary(uint64_t files, uint64_t bytes);
  // The user name of uid (code page 437), or the uid in digits when it has none; looked up once.
  const std::string& owner_name(uid_t uid);
  // Appends t as "yyyy-mm-dd hh:mm", local time (16 characters).
  void append_date(time_t t);
  // Writes "NDIR: <path>: <what>" to standard error, with odd bytes of path as \xNN.
  void warn(const std::string& path, const std::string& what);
  // dir + "/" + name, without doubling the root's slash.
  static std::string join(const std::string& dir, const std::string& name);

  const Options& options_;
  Output& out_;
  std::string prefix_;
  std::string line_;
  std::unordered_map<uid_t, std::string> owners_;
  long long date_minute_ = -1;
  char date_text_[17] = {};
  uint64_t total_files_ = 0;
  uint64_t total_bytes_ = 0;
  uint64_t total_dirs_ = 0;
};

}  // namespace ndir
