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
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace report {

constexpr std::size_t kLineWidth = 80;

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

// Reads a text file line by line. Not copyable; the file is closed by close() or on destruction.
class TextReader {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;

  TextReader();
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Opens path for reading, positioned at its start. On failure the reader stays closed and
  // at_end() is true. Reopening closes the previous file first.
  TextStatus open(const std::string& path);

  // Reads the next line into line (always exactly 80 characters afterwards). On a read error
  // the line holds what was formed before the error and the reader is at its end.
  // Reading at the end, or on a closed reader, gives an empty (all-blank) line.
  TextStatus read_line(std::string& line);

  // True when no line is left: see the rule above.
  bool at_end() const;

  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  void check_end();
  bool fill();  // refills the buffer; false at physical end or on error (error_ set)
  int fd_ = -1;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = true;   // physical end or Ctrl+Z reached (nothing left to read)
  int error_ = 0;     // errno of a failed read, reported by the next read_line
};

// Writes a text file line by line. Not copyable; close() or destruction flushes and closes.
class TextWriter {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;

  TextWriter();
  ~TextWriter();
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  // Creates path (emptying it if it exists), mode 0666 less the umask.
  TextStatus create(const std::string& path);

  // Appends the first 80 characters of text, trailing blanks removed, then CR LF. Lines are
  // buffered: a write failure is reported by the call whose line made the buffer go out (the
  // lines of that buffer and this line are lost); from then on lines are written one at a time
  // so that each failing line reports its own failure, until one goes through again.
  // On a writer that is not open: NotOpen.
  TextStatus write_line(std::string_view text);

  // Writes out the buffer; reports a failure as write_line does.
  TextStatus flush();

  // Flushes and closes; returns the flush's status. A closed writer gives None.
  TextStatus close();

  bool is_open() const { return fd_ >= 0; }

 private:
  TextStatus write_out(const char* data, std::size_t n);
  int fd_ = -1;
  std::unique_ptr<char[]> buf_;
  std::size_t len_ = 0;
  bool direct_ = false;  // a write failed: write each line at once from now on
};

}  // namespace report
