// DOS text files as the report builder reads and writes them: lines of 80 characters.
//
// Reading: a line ends at a line feed (10), which is not part of it. A carriage return (13)
// sends the writing position back to column 1, so later characters overwrite the line; the
// line is as long as the furthest column reached. Ctrl+Z (26) ends the file, as does its
// physical end; a last line without a line feed still counts. Tabs of the line so formed
// become blanks up to the next stop (columns 9, 17, 25, ...), then the line is cut or filled
// with blanks to 80 characters. The file is at its end as soon as the line just read is
// followed by the physical end or by Ctrl+Z; an empty file is at its end before any line.
//
// Writing: the 80-character text with its trailing blanks removed, then CR LF.
//
// Both sides stream through one large buffer with read(2)/write(2); memory does not grow with
// the file or with the length of its lines. Failures come back as a TextStatus, never thrown.
//
// For long listings both sides also have a path without copies: TextReader::next_plain_lines
// hands out the ordinary lines straight from the read buffer, and TextWriter::append_line
// takes a line into the write buffer when nothing can go wrong.
#pragma once
#include <cstddef>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace report {

constexpr std::size_t kLineWidth = 80;

// The size of the read and write buffers. The fuzz build makes it small, so that small files
// reach the buffers' edges.
#ifndef TALVEN_TEXT_BUFFER_SIZE
#define TALVEN_TEXT_BUFFER_SIZE (1 << 20)
#endif

// Error codes of text-file operations; the text is what the stop box shows.
enum class TextError : int {
  None = 0,
  FileNotFound = 2,       // "FILE NOT FOUND"
  PathNotFound = 3,       // "PATH NOT FOUND"
  TooManyOpenFiles = 4,   // "TOO MANY OPEN FILES"
  AccessDenied = 5,       // "ACCESS DENIED"
  NotOpen = 6,            // "FILE NOT OPEN"
  DiskFull = 7,           // "DISK FULL"
  DiskError = 8,          // "DISK ERROR" (input/output error)
  Other = 9,              // the system's own description, in capitals
};

struct TextStatus {
  TextError code = TextError::None;
  std::string text;  // empty when code is None
  bool ok() const { return code == TextError::None; }
};

// The status for an errno value (0 gives the empty status).
TextStatus status_from_errno(int err);

// The line feeds in n bytes from p.
long long line_feeds(const char* p, std::size_t n);

// A line as it is written: its first 80 characters, trailing blanks removed, then CR LF.
// The characters of text kept (the first 80 at most, without the blanks that end them).
inline std::size_t written_width(std::string_view text) noexcept {
  std::size_t n = text.size() < kLineWidth ? text.size() : kLineWidth;
  const char* s = text.data();
  while (n >= 8 && std::memcmp(s + n - 8, "        ", 8) == 0) n -= 8;  // eight at a time
  while (n > 0 && s[n - 1] == ' ') --n;
  return n;
}
// The line of text put at d; the bytes put (written_width + 2).
inline std::size_t put_line(char* d, std::string_view text) noexcept {
  const std::size_t n = written_width(text);
  if (n > 0) std::memcpy(d, text.data(), n);
  d[n] = '\r';
  d[n + 1] = '\n';
  return n + 2;
}
// put_line for text whose first 80 characters can be read from text.data() even when it is
// shorter (a plain line of TextReader, an 80-character string): all 80 are moved at once, so
// 82 bytes must be writable at d (what lies past the line's end is for the next line to
// overwrite).
inline std::size_t put_plain_line(char* d, std::string_view text) noexcept {
  const std::size_t n = written_width(text);
  std::memcpy(d, text.data(), kLineWidth);
  d[n] = '\r';
  d[n + 1] = '\n';
  return n + 2;
}

// Where a reader takes its bytes from when it does not read a file of its own (TextReader::open
// with a source): a listing that its command is still writing, or a copy of another reader's.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes into buf: how many came (0 at the end), or -1 with errno set.
  virtual long read(char* buf, std::size_t n) = 0;
};

// Reads a text file line by line. Not copyable; the file is closed by close() or on destruction.
class TextReader {
 public:
  static constexpr std::size_t kBufferSize = TALVEN_TEXT_BUFFER_SIZE;
  // Readable bytes past the end of the data in the buffer (see next_plain_lines).
  static constexpr std::size_t kSlack = 128;

  TextReader();
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Opens path for reading, positioned at its start. On failure the reader stays closed and
  // at_end() is true. Reopening closes the previous file first.
  TextStatus open(const std::string& path);
  // Reads from source instead (not owned; it must outlive the reading), from its next byte to
  // the first read that gives 0.
  TextStatus open(ByteSource* source);
  // Reads the n bytes at p in place, as a file that holds just them: nothing is copied and the
  // texts handed out point into them. They must stay as they are while read, and kSlack bytes
  // past them must be readable.
  void open_view(const char* p, std::size_t n);

  // Reads the next line into line (always exactly 80 characters afterwards). On a read error
  // the line holds what was formed before the error and the reader is at its end.
  // Reading at the end, or on a closed reader, gives an empty (all-blank) line.
  TextStatus read_line(std::string& line) { return read_line(line, nullptr); }

  // The next lines as they stand in the buffer, without forming them: stores up to max of them
  // in out and returns how many. Only plain lines are taken: the line feed is in the file, the
  // line holds no tab, no Ctrl+Z and no carriage return but one right before the line feed.
  // Each text is the line's first 80 characters at most, not filled (the columns past its
  // size are blanks, as read_line would fill them), and 80 characters from text.data() can
  // be read. The texts stay valid until the next call of next_plain_lines, read_line, open or
  // close (of bytes read in place, as long as the bytes). Returns 0 when the next line is not
  // plain, at the end, after a read error that read_line has still to report, and on a closed
  // reader: read_line then reads the next line.
  // at_end() holds after the last line taken, as after read_line.
  std::size_t next_plain_lines(std::string_view* out, std::size_t max);
  // The same, with whole[i] the whole of line i as it stands in the file, not cut at column 80
  // (without its line end), valid as long as out[i].
  std::size_t next_plain_lines(std::string_view* out, std::string_view* whole, std::size_t max);

  // read_line, with *whole the whole line as formed (tabs expanded, not cut at column 80; at
  // most kWholeLimit characters).
  static constexpr std::size_t kWholeLimit = 1 << 16;
  TextStatus read_line(std::string& line, std::string* whole);

  // True when no line is left: see the rule above.
  bool at_end() const;

  bool is_open() const { return fd_ >= 0 || source_ != nullptr || view_; }
  void close();

 private:
  long read_some(char* buf, std::size_t n) {
    return source_ != nullptr ? source_->read(buf, n) : static_cast<long>(::read(fd_, buf, n));
  }
  void check_end();
  bool fill();  // refills the buffer; false at physical end or on error (error_ set)
  bool top_up();  // moves the unread rest to the front and reads behind it; false if nothing came
  bool read_behind();  // reads behind the data; false at physical end or on error (error_ set)
  void start();  // the buffer of a reader just opened
  int fd_ = -1;
  ByteSource* source_ = nullptr;
  bool view_ = false;  // reading bytes in place (open_view)
  std::unique_ptr<char[]> own_;  // the reader's own buffer
  char* buf_ = nullptr;
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = true;      // physical end or Ctrl+Z reached (nothing left to read)
  bool drained_ = false; // a read came back empty: the data in the buffer is the file's last
  bool no_top_up_ = false;  // a read of top_up failed: leave the rest to read_line
  int error_ = 0;        // errno of a failed read, reported by the next read_line
};

// Writes a text file line by line. Not copyable; close() or destruction flushes and closes.
class TextWriter {
 public:
  static constexpr std::size_t kBufferSize = TALVEN_TEXT_BUFFER_SIZE;

  TextWriter();
  ~TextWriter();
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  // Creates path, a new empty file in place of any that stood there, with the data directory's
  // group access (platform::replace_file).
  TextStatus create(const std::string& path);

  // Set before create: a full buffer goes out on a thread of the writer's own while the next
  // lines go into another (the buffer is then cut into kBehindParts parts), so that the
  // writer's caller does not wait for the disk. A failure then comes back from a later call: the first write_line,
  // append_line, flush or close after it is known. flush and close still wait until every line
  // is written. Without a second processor (or a thread) the writer writes as it otherwise does.
  void write_behind(bool on) { behind_wanted_ = on; }
  static constexpr std::size_t kBehindParts = 4;

  // Appends the first 80 characters of text, trailing blanks removed, then CR LF. Lines are
  // buffered: a write failure is reported by the call whose line made the buffer go out. The
  // first failure stands: the file is then incomplete, nothing more is written to it, and every
  // later write_line, flush and close reports that same failure (failure() holds it).
  // On a writer that is not open: NotOpen.
  TextStatus write_line(std::string_view text);

  // write_line without its failure cases, for text whose first 80 characters can be read
  // from text.data() even when it is shorter (a plain line of TextReader, an 80-character
  // string): takes the line into the buffer and returns true when the writer is open, the line
  // fits and no failure is pending; returns false and takes nothing otherwise (write_line
  // must then be called for the line).
  bool append_line(std::string_view text) noexcept {
    if (fd_ < 0 || failed_ || len_ + kLineWidth + 2 > cap_) return false;
    len_ += put_plain_line(buf_ + len_, text);
    return true;
  }

  // Writes out the buffer (and waits for any going out behind); reports a failure as
  // write_line does.
  TextStatus flush();

  // Writes n bytes of lines already formed as write_line forms them, after the lines buffered
  // before them, straight from p (no copy); reports a failure as write_line does. For a writer
  // that is not writing behind.
  TextStatus write_bytes(const char* p, std::size_t n);

  // Flushes and closes; returns the first failure of the file (see write_line), or the close's
  // own. A closed writer gives None.
  TextStatus close();

  bool is_open() const { return fd_ >= 0; }
  // True once a write to the open file failed; failure() is that failure (None otherwise).
  bool failed() const { return failed_; }
  const TextStatus& failure() const { return failure_; }

 private:
  struct Behind;
  TextStatus go_out();   // the buffer out: written, or handed to the thread that writes behind
  TextStatus settle();   // waits for the buffer going out behind; its failure becomes the file's
  int fd_ = -1;
  std::unique_ptr<char[]> store_;
  char* buf_ = nullptr;  // the buffer being filled: all of store_, or one part of it
  std::size_t cap_ = kBufferSize;
  std::size_t len_ = 0;
  bool behind_wanted_ = false;
  bool parts_ = false;  // writing behind: buf_ is one of the kBehindParts parts of store_
  std::unique_ptr<Behind> behind_;
  bool failed_ = false;  // a write failed: the file is incomplete, nothing more goes out
  TextStatus failure_;   // the first failure
};

}  // namespace report
