#include "report/textfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/system.hpp"

namespace report {

namespace {

constexpr unsigned char kLf = 10, kCr = 13, kTab = 9, kCtrlZ = 26;

// Bytes that need attention while a line is formed.
constexpr std::array<bool, 256> make_special() {
  std::array<bool, 256> t{};
  t[kLf] = t[kCr] = t[kTab] = t[kCtrlZ] = true;
  return t;
}
constexpr std::array<bool, 256> kSpecial = make_special();

}  // namespace

TextStatus status_from_errno(int err) {
  switch (err) {
    case 0: return {};
    case ENOENT: return {TextError::FileNotFound, "FILE NOT FOUND"};
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return {TextError::PathNotFound, "PATH NOT FOUND"};
    case EMFILE:
    case ENFILE: return {TextError::TooManyOpenFiles, "TOO MANY OPEN FILES"};
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: return {TextError::AccessDenied, "ACCESS DENIED"};
    case EBADF: return {TextError::NotOpen, "FILE NOT OPEN"};
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return {TextError::DiskFull, "DISK FULL"};
    case EIO: return {TextError::DiskError, "DISK ERROR"};
    default: {
      std::string text = std::strerror(err);
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return {TextError::Other, text};
    }
  }
}

long long line_feeds(const char* p, std::size_t n) {
  long long count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Each lane counts the line feeds it meets, up to 255 blocks of 16 bytes at a time; then the
  // lanes are added up.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= n) {
    const std::size_t stop = i + std::min<std::size_t>((n - i) / 16, 255) * 16;
    __m128i lanes = zero;
    for (; i < stop; i += 16)
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), lf));
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    count += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
  }
#endif
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

// ---------------------------------------------------------------------------------- reader

TextReader::TextReader() = default;
TextReader::~TextReader() { close(); }

void TextReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  source_ = nullptr;
  if (view_) {
    view_ = false;
    buf_ = nullptr;
  }
  pos_ = len_ = 0;
  eof_ = true;
  drained_ = false;
  no_top_up_ = false;
  error_ = 0;
}

TextStatus TextReader::open(const std::string& path) {
  close();
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return status_from_errno(errno);
  fd_ = fd;
  start();
  return {};
}

TextStatus TextReader::open(ByteSource* source) {
  close();
  source_ = source;
  start();
  return {};
}

void TextReader::open_view(const char* p, std::size_t n) {
  close();
  view_ = true;
  buf_ = const_cast<char*>(p);  // only read
  pos_ = 0;
  len_ = n;
  drained_ = true;
  eof_ = n == 0 || static_cast<unsigned char>(p[0]) == kCtrlZ;
}

// The slack past kBufferSize lets a plain line be read 80 characters wide and the scan for line
// ends look at whole 16-byte groups; it is zeroed so that nothing uninitialised is ever read.
void TextReader::start() {
  if (!own_) own_.reset(new char[kBufferSize + kSlack]());
  buf_ = own_.get();
  eof_ = false;
  // Look at the first byte so that an empty file (or one that starts with Ctrl+Z) is at its end.
  if (!fill() && error_ == 0) eof_ = true;
  if (!eof_ && len_ > 0 && static_cast<unsigned char>(buf_[pos_]) == kCtrlZ) eof_ = true;
}

bool TextReader::fill() {
  if (view_) return false;  // all there is was there from the start
  if (!is_open()) {
    pos_ = len_ = 0;
    return false;
  }
  pos_ = len_ = 0;
  return read_behind();
}

bool TextReader::read_behind() {
  for (;;) {
    const long n = read_some(buf_ + len_, kBufferSize - len_);
    if (n > 0) {
      len_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      drained_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    error_ = errno;
    return false;
  }
}

bool TextReader::top_up() {
  if (!is_open() || drained_ || no_top_up_) return false;
  const std::size_t rest = len_ - pos_;
  if (rest == kBufferSize) return false;  // one line fills the whole buffer: read_line's case
  if (rest > 0 && pos_ > 0) std::memmove(buf_, buf_ + pos_, rest);
  pos_ = 0;
  len_ = rest;
  for (;;) {
    const long n = read_some(buf_ + len_, kBufferSize - len_);
    if (n > 0) {
      len_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      drained_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    no_top_up_ = true;  // read_line meets the failure again and reports it with its line
    return false;
  }
}

namespace {

// The offset of the first line feed, carriage return, tab or Ctrl+Z in [p, end), or end - p.
// May look at up to 31 bytes past end (the buffer's slack).
inline std::size_t first_special(const char* p, const char* end) {
  const char* const start = p;
#if defined(__SSE2__)
  // The four bytes looked for are control characters: each step finds the control characters
  // (bytes 0 to 31, one comparison) and only those are looked at one by one. In a listing the
  // first is nearly always the line's end.
  const __m128i below_space = _mm_set1_epi8(31);
  auto controls = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v)));
  };
  const std::size_t all = static_cast<std::size_t>(end - start);
  // 32 bytes a step: most listing lines end in the second step.
  for (; p < end; p += 32) {
    for (std::uint32_t mask = controls(p) | (controls(p + 16) << 16); mask != 0; mask &= mask - 1) {
      const std::size_t at = static_cast<std::size_t>(p - start) + static_cast<std::size_t>(__builtin_ctz(mask));
      if (at >= all) return all;
      if (kSpecial[static_cast<unsigned char>(start[at])]) return at;
    }
  }
  return all;
#else
  while (p < end && !kSpecial[static_cast<unsigned char>(*p)]) ++p;
  return static_cast<std::size_t>(p - start);
#endif
}

}  // namespace

std::size_t TextReader::next_plain_lines(std::string_view* out, std::size_t max) {
  return next_plain_lines(out, nullptr, max);
}

std::size_t TextReader::next_plain_lines(std::string_view* out, std::string_view* whole, std::size_t max) {
  std::size_t count = 0;
  if (eof_ || error_ != 0) return 0;
  while (count < max) {
    const char* const base = buf_;
    const char* s = base + pos_;
    const char* const end = base + len_;
    const std::size_t at = first_special(s, end);
    const char* p = s + at;
    const char* next = nullptr;  // past the line feed, when the line is plain
    if (p < end) {
      if (*p == static_cast<char>(kLf)) next = p + 1;
      else if (*p == static_cast<char>(kCr) && p + 1 < end && p[1] == static_cast<char>(kLf)) next = p + 2;
      else if (!(*p == static_cast<char>(kCr) && p + 1 == end)) break;  // not plain: read_line's
    }
    // The line's end, or the test for the end of the file after it, lies past the data read:
    // read more, unless texts handed out in this call still point into the buffer.
    if (next == nullptr || (next == end && !drained_)) {
      if (count == 0 && top_up()) continue;  // scan the same line again, more data behind it
      break;
    }
    const std::size_t body = static_cast<std::size_t>(p - s);
    if (whole != nullptr) whole[count] = std::string_view(s, body);
    out[count++] = std::string_view(s, body < kLineWidth ? body : kLineWidth);
    pos_ = static_cast<std::size_t>(next - base);
    if (next == end || *next == static_cast<char>(kCtrlZ)) {  // drained_ holds when next == end
      eof_ = true;
      break;
    }
  }
  return count;
}

bool TextReader::at_end() const { return eof_ && error_ == 0; }

// After a line: is the file at its end (followed by the physical end or by Ctrl+Z)?
void TextReader::check_end() {
  if (eof_) return;
  if (pos_ == len_ && !fill()) eof_ = true;
  else if (static_cast<unsigned char>(buf_[pos_]) == kCtrlZ) eof_ = true;
}

TextStatus TextReader::read_line(std::string& line, std::string* whole) {
  // The usual line: its line feed in the buffer, no Ctrl+Z, no carriage return but one just
  // before the line feed, no tab in the first 80 characters. Taken as it stands.
  if (!eof_ && pos_ < len_) {
    const char* s = buf_ + pos_;
    const char* lf = static_cast<const char*>(std::memchr(s, kLf, len_ - pos_));
    if (lf != nullptr) {
      const std::size_t seg = static_cast<std::size_t>(lf - s);
      std::size_t body = seg;
      if (body > 0 && s[body - 1] == static_cast<char>(kCr)) --body;
      const std::size_t n = body < kLineWidth ? body : kLineWidth;
      if (std::memchr(s, kCr, body) == nullptr && std::memchr(s, kCtrlZ, body) == nullptr &&
          std::memchr(s, kTab, whole != nullptr ? body : n) == nullptr) {
        if (whole != nullptr) whole->assign(s, body < kWholeLimit ? body : kWholeLimit);
        line.resize(kLineWidth);
        std::memcpy(line.data(), s, n);
        std::memset(line.data() + n, ' ', kLineWidth - n);
        pos_ += seg + 1;
        check_end();
        return {};
      }
    }
  }

  // The raw line: only its first 80 characters can reach the expanded line, since expanding
  // tabs never moves a character to the left.
  char raw[kLineWidth];
  std::size_t col = 0, extent = 0;
  bool line_done = false;
  std::string whole_raw;  // the whole line before its tabs are expanded, when asked for

  while (!eof_ && !line_done) {
    if (pos_ == len_ && !fill()) {
      eof_ = true;
      break;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf_);
    std::size_t i = pos_;
    const std::size_t end = len_;
    while (i < end) {
      unsigned char c = p[i];
      if (!kSpecial[c] || c == kTab) {
        if (col < kLineWidth) raw[col] = static_cast<char>(c);
        if (whole != nullptr && col < kWholeLimit) {
          if (col >= whole_raw.size()) whole_raw.resize(col + 1, ' ');
          whole_raw[col] = static_cast<char>(c);
        }
        ++col;
        if (col > extent) extent = col;
        ++i;
        continue;
      }
      ++i;
      if (c == kCr) {
        col = 0;
      } else if (c == kLf) {
        line_done = true;
        break;
      } else {  // Ctrl+Z: the file ends here
        eof_ = true;
        break;
      }
    }
    pos_ = i;
  }

  check_end();

  // Expand tabs (stops every 8 columns) and fill to 80.
  line.assign(kLineWidth, ' ');
  std::size_t out = 0;
  const std::size_t n = extent < kLineWidth ? extent : kLineWidth;
  for (std::size_t k = 0; k < n && out < kLineWidth; ++k) {
    if (static_cast<unsigned char>(raw[k]) == kTab) {
      out = (out / 8 + 1) * 8;
    } else {
      line[out++] = raw[k];
    }
  }

  if (whole != nullptr) {
    whole->clear();
    for (char c : whole_raw) {
      if (whole->size() >= kWholeLimit) break;
      if (static_cast<unsigned char>(c) == kTab) whole->append(8 - whole->size() % 8, ' ');
      else *whole += c;
    }
    if (whole->size() > kWholeLimit) whole->resize(kWholeLimit);
  }

  if (error_ != 0) {
    TextStatus st = status_from_errno(error_);
    error_ = 0;
    eof_ = true;
    return st;
  }
  return {};
}

// ---------------------------------------------------------------------------------- writer

namespace {

TextStatus write_all_of(int fd, const char* data, std::size_t n) {
  return platform::write_all(fd, std::string_view(data, n)) ? TextStatus{} : status_from_errno(errno);
}

}  // namespace

// The thread that writes a writer's full buffers behind it, in the order handed over. After a
// failure nothing more is written: the buffers still to go are dropped.
struct TextWriter::Behind {
  explicit Behind(int fd) : fd(fd), thread([this] { run(); }) {}
  ~Behind() {
    {
      std::lock_guard<std::mutex> lock(m);
      quit = true;
    }
    cv.notify_all();
    thread.join();
  }
  // Hands data over, then waits while `most` buffers or more are still to be written. The first
  // failure known so far (None while there is none).
  TextStatus write(const char* d, std::size_t size, std::size_t most) {
    std::unique_lock<std::mutex> lock(m);
    queued.push_back({d, size});
    cv.notify_all();
    cv.wait(lock, [&] { return queued.size() < most; });
    return status;
  }
  // Waits until every buffer handed over is written (or dropped): the first failure, if any.
  TextStatus wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return queued.empty(); });
    return status;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return !queued.empty() || quit; });
      if (queued.empty()) return;
      const auto [d, size] = queued.front();
      const bool failed = !status.ok();
      lock.unlock();
      TextStatus st = failed ? TextStatus{} : write_all_of(fd, d, size);
      lock.lock();
      if (!st.ok()) status = std::move(st);
      queued.pop_front();
      cv.notify_all();
    }
  }

  const int fd;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<const char*, std::size_t>> queued;  // the one being written first
  bool quit = false;
  TextStatus status;  // the first failure
  std::thread thread;  // last: started once the rest is set
};

TextWriter::TextWriter() : store_(new char[kBufferSize]), buf_(store_.get()) {}
TextWriter::~TextWriter() { close(); }

TextStatus TextWriter::create(const std::string& path) {
  close();
  const int fd = platform::replace_file(path, O_WRONLY);
  if (fd < 0) return status_from_errno(errno);
  fd_ = fd;
  len_ = 0;
  failed_ = false;
  failure_ = {};
  parts_ = behind_wanted_ && platform::several_processors();
  buf_ = store_.get();
  cap_ = parts_ ? kBufferSize / kBehindParts : kBufferSize;
  return {};
}

TextStatus TextWriter::settle() {
  if (!behind_) return {};
  const TextStatus st = behind_->wait();
  if (!st.ok() && !failed_) {
    failed_ = true;
    failure_ = st;
  }
  return failed_ ? failure_ : TextStatus{};
}

TextStatus TextWriter::go_out() {
  if (parts_ && !behind_) {
    try {
      behind_ = std::make_unique<Behind>(fd_);
    } catch (const std::system_error&) {
      parts_ = false;  // no thread to be had: written here, from now on the whole buffer
    }
  }
  if (!behind_) {
    TextStatus st = write_all_of(fd_, buf_, len_);
    len_ = 0;
    if (!parts_) {
      buf_ = store_.get();
      cap_ = kBufferSize;
    }
    if (!st.ok()) {
      failed_ = true;
      failure_ = st;
    }
    return st;
  }
  // The next part is free once fewer than all the parts are still to be written.
  TextStatus st = behind_->write(buf_, len_, kBehindParts);
  buf_ += cap_;
  if (buf_ == store_.get() + cap_ * kBehindParts) buf_ = store_.get();
  len_ = 0;
  if (!st.ok()) {
    failed_ = true;
    failure_ = st;
  }
  return st;
}

TextStatus TextWriter::flush() {
  if (fd_ < 0) return {TextError::NotOpen, "FILE NOT OPEN"};
  if (failed_) return failure_;
  if (len_ > 0) {
    if (TextStatus st = go_out(); !st.ok()) return st;
  }
  return settle();
}

TextStatus TextWriter::write_line(std::string_view text) {
  if (fd_ < 0) return {TextError::NotOpen, "FILE NOT OPEN"};
  if (failed_) return failure_;
  text = text.substr(0, written_width(text));
  if (len_ + text.size() + 2 > cap_) {
    TextStatus st = go_out();
    if (!st.ok()) return st;  // this line is lost with the buffer's; the file stays incomplete
  }
  len_ += put_line(buf_ + len_, text);
  return {};
}

TextStatus TextWriter::write_bytes(const char* p, std::size_t n) {
  if (fd_ < 0) return {TextError::NotOpen, "FILE NOT OPEN"};
  if (TextStatus st = flush(); !st.ok()) return st;
  TextStatus st = write_all_of(fd_, p, n);
  if (!st.ok()) {
    failed_ = true;
    failure_ = st;
  }
  return st;
}

TextStatus TextWriter::close() {
  if (fd_ < 0) return {};
  TextStatus st = flush();
  behind_.reset();
  if (::close(fd_) != 0 && st.ok() && errno != EINTR) st = status_from_errno(errno);
  fd_ = -1;
  len_ = 0;
  failed_ = false;
  failure_ = {};
  parts_ = false;
  buf_ = store_.get();
  cap_ = kBufferSize;
  return st;
}

}  // namespace report
