// Reading one directory into the text of its block of the listing. Each walking thread has its
// own DirectoryReader; nothing in it is shared between threads.
#pragma once
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "options.hpp"

namespace ndir {

// A file line of a block whose file has other names (hard links): the writing counts the file
// once, at the first of its names in the listing, and marks the others.
struct LinkedFile {
  size_t line_start;  // offsets in Block::text: the line's first character and its line feed
  size_t line_end;
  uint64_t dev;
  uint64_t ino;
  uint64_t size;
};

// The entries of a directory as read, kept compactly: names one after the other, each ended
// by a NUL, with where each starts and its type as the directory gives it.
struct Names {
  std::string text;
  std::vector<uint32_t> at;    // in the order read
  std::vector<uint8_t> type;   // d_type, with kShownFlag when the pattern lets the name through
  static constexpr uint8_t kShownFlag = 0x80;
  size_t size() const { return at.size(); }
  const char* name(size_t i) const { return text.data() + at[i]; }
  std::string_view view(size_t i) const {
    return std::string_view(text.data() + at[i], (i + 1 < at.size() ? at[i + 1] : text.size()) - at[i] - 1);
  }
};

// What reading one directory gives.
struct Block {
  std::string text;                  // header line, heading, entry lines, summary, empty line;
                                     // empty when the directory shows no block
  std::string notes;                 // messages for standard error, in the order they arose
  bool shown = false;                // the block is part of the listing (and of the totals)
  uint64_t files = 0;                // file lines of the block
  uint64_t bytes = 0;                // their sizes added up
  std::vector<LinkedFile> linked;    // file lines of files with other names, in listing order
  size_t summary_at = 0;             // where the summary line starts in text
  // A directory of more than big_directory_entries() entries is only read here; its statuses
  // are taken and its lines written as it is listed (DirectoryReader::list_big), its entries
  // shared among threads, its text never held whole.
  bool big = false;
  Names names;                       // big: its entries
  std::vector<std::string> subdirs;  // with /SUB: the subdirectories to enter, in byte order
                                     // (links to directories are never entered)
};

// The listing's tail: what a line carries past column 80, where the report does not read, for
// the run history. Each field is kTailMark, a key, "=" and a value; the first field starts in
// column 81 at the earliest (the line is filled with blanks to column 80 before it).
inline constexpr char kTailMark = '\x1F';
inline constexpr size_t kTailColumn = 81;

// Begins a field of the tail of the line that starts at text[line_start]: fills the line to
// column 80 when it is shorter, then appends kTailMark, key and "=".
void begin_tail_field(std::string& text, size_t line_start, const char* key);

// Marks the file lines given (of block.linked, in listing order) as other names of files counted
// before: their tails get "counted=no", they leave the block's files and bytes, and the block's
// summary line is written again.
void mark_counted_before(Block& block, const std::vector<const LinkedFile*>& lines);
// text with the lines given (LinkedFile offsets in text, in order) marked "counted=no", into out.
void mark_lines(const std::string& text, const std::vector<const LinkedFile*>& lines, std::string& out);

// Appends the summary line of a directory and the empty line after it.
void append_dir_summary(uint64_t files, uint64_t bytes, std::string& text);

// Appends "NDIR: <path>: <what>" and a line end to `notes`, with odd bytes of path as \xNN.
void add_note(std::string& notes, const std::string& path, const std::string& what);

// dir + "/" + name, without doubling the root's slash.
std::string join_path(const std::string& dir, const std::string& name);

// True when /OWNER can mean `name`: a number (a user id, with or without a name), or the name of
// a user of the host, case ignored.
bool known_owner(const std::string& name);

// The number of entries above which a directory is big (NDIR_SHARED_FROM in the environment,
// 1 to 2^31, else 4096).
size_t big_directory_entries();

// Where the lines of a big directory go as they are formed, in listing order.
struct LineSink {
  std::function<void(std::string_view)> put;  // text of whole lines
  // True the first time a file with several names (device, inode) is met in the listing.
  std::function<bool(uint64_t, uint64_t)> first_name;
};

class DirectoryReader {
 public:
  // `pattern`: the names listed (wildcards, case ignored); empty lists every name. `prefix`
  // starts every header line.
  DirectoryReader(const Options& options, const std::string& prefix, const std::string& pattern);

  // Reads the open directory `fd` (left open) whose absolute path is `path` into `block`: the
  // status of each entry (type, size, modification time, owner), the entries the pattern and
  // the /SIZE, /OWNER and /UPDATE filters let through, in /SORT order, formatted as the block
  // when `always`, when the block has a line, or when neither pattern nor filter is given.
  // Problems with single entries become notes; the rest of the directory is still read.
  void read(int fd, const std::string& path, bool always, Block& block);

  // Lists a big block read by read (block.big): the statuses of its entries are taken by
  // `threads` threads at once (this one included), in name order, and its lines go to sink as
  // they are formed, the other names of files counted before marked. Afterwards the block is as
  // read would have made it (notes, shown, files, bytes, subdirs) but for its text, which sink
  // has had, and its entries, which are gone. The listing and the notes are those read would
  // give.
  void list_big(int fd, const std::string& path, bool always, Block& block, const LineSink& sink,
                unsigned threads);

 private:
  enum class Kind { FILE, DIR, DIR_LINK, FILE_LINK };
  struct Entry {
    std::string_view name;  // in the directory's Names, which outlive it
    uint64_t size;  // apparent size, or under /ALLOC the bytes allocated
    time_t mtime;
    uid_t uid;
    Kind kind;
    bool linked;    // a file with other names (hard links)
    uint64_t dev;   // for a linked file: its device and inode
    uint64_t ino;
  };
  struct DateSlot {
    long long minute;
    char text[16];
  };

  // The status of one entry, as take needs it; safe on several threads at once.
  struct Status {
    enum What : uint8_t { SKIP, OK, GONE, LINK_GONE } what = SKIP;  // GONE: no status (err);
                                                                   // LINK_GONE: no target (err)
    Kind kind = Kind::FILE;
    bool linked = false;
    int err = 0;
    uid_t uid = 0;
    uint64_t size = 0;
    time_t mtime = 0;
    uint64_t dev = 0, ino = 0;
  };
  void status(int fd, const char* name, bool shown, unsigned char type, Status& st) const;
  // Takes one entry by its status: its notes, its subdirectory to enter; true with e set when it
  // has a line (is_file: a file line, else a line after the files).
  bool take(const std::string& path, std::string_view name, bool shown, const Status& st, std::string& notes,
            std::vector<std::string>& subdirs, Entry& e, bool& is_file);
  // True when a file with this status passes every /SIZE, /OWNER and /UPDATE filter.
  bool wanted_file(uint64_t size, time_t mtime, uid_t uid);
  // Orders the file lines by the /SORT key, ties by name, reversed under /REV.
  void sort_files();
  void append_header(const std::string& path, Block& block);
  // A part of a big directory's listing: kPartEntries entries in name order from b's.
  struct Part {
    Block out;  // the file lines formed (format) and the names' notes
    std::vector<std::pair<uint32_t, std::string>> stat_notes;  // by place in the Names
    std::vector<LinkedFile> linked;  // in out.text
    std::vector<std::string> subdirs;
    std::vector<Entry> others;  // lines after the files
    std::vector<Entry> files;   // without format: the files listed, to be sorted
    uint64_t file_count = 0, bytes = 0;
  };
  void make_part(int fd, const std::string& path, const Names& names, const std::vector<uint32_t>& order, size_t b,
                 bool format, Part& p);
  // One entry's line; counted_before: another name of a file counted before (marked so).
  void append_entry(const Entry& e, const std::string& dir_path, Block& block, bool counted_before = false);
  // Appends t as "yyyy-mm-dd hh:mm", local time (16 characters).
  void append_date(time_t t, std::string& text);
  // The user name of uid (code page 437), or the uid in digits when it has none; looked up once.
  const std::string& owner_name(uid_t uid);

  const Options& options_;
  const std::string& prefix_;
  const std::string& pattern_;
  const bool show_all_;
  const bool dir_lines_;
  const unsigned stat_fields_;  // what statx is asked for
  std::vector<uint64_t> buffer_;  // directory records as the kernel gives them
  std::vector<Entry> files_;
  std::vector<Entry> subdir_lines_;
  std::string shown_;
  std::unordered_map<uid_t, std::string> owners_;
  uid_t last_uid_ = 0;                  // the owner looked up last
  const std::string* last_owner_ = nullptr;
  std::array<DateSlot, 64> dates_;
};

}  // namespace ndir
