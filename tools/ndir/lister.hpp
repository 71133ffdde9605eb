// Resolving the paths of an NDIR command line and listing their directories.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_set>

#include "options.hpp"
#include "output.hpp"
#include "reader.hpp"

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

// Writes the listing of the targets to `out` and its messages to standard error. With /SUB the
// directories are read on several threads, ahead of the writing, while the listing comes out in
// the one order of a walk on one thread: depth first, in name order, notes included.
class Lister {
 public:
  // `prefix` starts every directory header line; `threads` (at least 1) read directories.
  Lister(const Options& options, Output& out, std::string prefix, unsigned threads);

  // Lists one target: its directory block, and with /SUB the blocks of the directories below it.
  // Returns false when the target's directory could not be opened (message on standard error).
  bool list(const Target& target);

  // Writes the line with the totals of everything listed so far.
  void grand_total();

 private:
  // Writes one directory's notes to standard error and its block to the listing, the other
  // names of files counted before marked as such.
  void emit(Block& block);

  struct FileId {
    uint64_t dev, ino;
    bool operator==(const FileId&) const = default;
  };
  struct FileIdHash {
    size_t operator()(const FileId& f) const noexcept { return std::hash<uint64_t>()(f.ino * 31 + f.dev); }
  };

  const Options& options_;
  Output& out_;
  std::string prefix_;
  unsigned threads_;
  uint64_t total_files_ = 0;
  uint64_t total_bytes_ = 0;
  uint64_t total_dirs_ = 0;
  std::unordered_set<FileId, FileIdHash> counted_;  // files with several names, met so far
};

// The number of threads that read directories: NDIR_THREADS from the environment when set (a
// number from 1 to 64), else one per processor the program may run on, at most 16. Returns 0,
// with `error` set, when NDIR_THREADS is not such a number.
unsigned walk_threads(std::string& error);

}  // namespace ndir
