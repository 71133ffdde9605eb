// Buffered standard output for the listing: written to the descriptor in 64 KiB blocks.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace ndir {

class Output {
 public:
  // Writes to fd, which stays owned by the caller. Flushes what is left on destruction.
  explicit Output(int fd) : fd_(fd) {}
  ~Output() { flush(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Appends text; a full buffer is written out first. After a write error nothing more is written.
  void put(std::string_view text) {
    while (!text.empty()) {
      if (len_ == kSize && !flush()) return;
      size_t n = text.size() < kSize - len_ ? text.size() : kSize - len_;
      std::memcpy(buf_ + len_, text.data(), n);
      len_ += n;
      text.remove_prefix(n);
    }
  }
  void put(char c) {
    if (len_ == kSize && !flush()) return;
    buf_[len_++] = c;
  }

  // Writes the buffer out. Returns false (and stays failed) when a write fails; errno_ then holds why.
  bool flush() {
    size_t done = 0;
    while (!failed_ && done < len_) {
      ssize_t w = ::write(fd_, buf_ + done, len_ - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        error_ = errno;
      } else {
        done += static_cast<size_t>(w);
      }
    }
    len_ = 0;
    return !failed_;
  }

  bool failed() const { return failed_; }
  int error() const { return error_; }

 private:
  static constexpr size_t kSize = 64 * 1024;
  int fd_;
  size_t len_ = 0;
  bool failed_ = false;
  int error_ = 0;
  char buf_[kSize];
};

}  // namespace ndir
