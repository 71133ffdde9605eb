// The interpreter's own commands COPY and ERASE, run inside the program.
#include "platform/internal_commands.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/cp437.hpp"
#include "platform/screen.hpp"
#include "platform/system.hpp"

namespace platform {
namespace {

// Where an internal command writes its messages: the file of a "> F" / ">> F" redirection, else
// the caller's text (messages joined by "; "), else standard error. Messages to the terminal are
// written with the terminal handed back to its normal state for the moment.
class Messages {
 public:
  explicit Messages(std::string* caught = nullptr) : caught_(caught) {}
  bool redirect(const std::string& name, bool append) {
    Fd fd(append ? create_new_file(name, O_WRONLY | O_APPEND) : replace_file(name, O_WRONLY));
    if (!fd.ok() && append && errno == EEXIST) fd = Fd(::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd.ok()) return false;
    file_ = std::move(fd);
    return true;
  }
  void say(const std::string& text) {
    std::string line = text + "\n";
    if (file_.ok()) {
      write_all(file_.get(), line);
    } else if (caught_ != nullptr) {
      if (!caught_->empty()) *caught_ += "; ";
      *caught_ += text;
    } else {
      // On the terminal the text shows as the screen shows it: a control byte of a file name
      // is its code page glyph, never a control sequence.
      Screen::get().leave_for_child();
      write_all(STDERR_FILENO, cp437_to_utf8(text) + "\n");
      Screen::get().back_from_child();
    }
  }

 private:
  Fd file_;
  std::string* caught_;
};

std::string error_text(int err, const std::string& name) {
  switch (err) {
    case ENOENT:
      return "File not found - " + name;
    case ENOTDIR:
      return "Invalid path - " + name;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return "Access denied - " + name;
    case ENOSPC:
    case EDQUOT:
      return "Insufficient disk space";
    default:
      return std::string(std::strerror(err)) + " - " + name;
  }
}

// Copies from in's offset to out's offset: `limit` bytes at most (or up to the end of the
// input when limit < 0). Done in the kernel where it can be; returns 0 or an errno value.
int copy_data(int in, int out, off_t limit) {
  constexpr size_t kChunk = size_t{1} << 30;
  auto chunk = [&] { return limit < 0 ? kChunk : std::min(kChunk, static_cast<size_t>(limit)); };
  auto done = [&](ssize_t n) {
    if (limit >= 0) limit -= n;
  };
  bool try_range = true, try_sendfile = true;
  while (limit != 0) {
    if (try_range) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, chunk(), 0);
      if (n > 0) { done(n); continue; }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
        return errno;
      try_range = false;
    }
    if (try_sendfile) {
      ssize_t n = ::sendfile(out, in, nullptr, chunk());
      if (n > 0) { done(n); continue; }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
      try_sendfile = false;
    }
    // Last resort (the same file on both sides, or files the kernel cannot splice).
    std::vector<char> buf(size_t{1} << 20);
    while (limit != 0) {
      size_t want = std::min(buf.size(), chunk());
      ssize_t n = ::read(in, buf.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return 0;
      ssize_t put = 0;
      while (put < n) {
        ssize_t w = ::write(out, buf.data() + put, static_cast<size_t>(n - put));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        put += w;
      }
      done(n);
    }
  }
  return 0;
}

struct Source {
  std::string name;
  Fd fd;
  struct stat st {};
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_copy_switch(const std::string& arg) {
  std::string u = upper(arg);
  return u == "/A" || u == "/B" || u == "/V" || u == "/Y" || u == "/-Y";
}

int internal_copy(const std::vector<std::string>& args, Messages& msg) {
  // Group the names: "A+B", "A +B", "A+ B" and "A + B" are one group of sources.
  std::vector<std::vector<std::string>> groups;
  bool join_next = false;
  for (const std::string& arg : args) {
    if (is_copy_switch(arg)) continue;
    if (arg == "+") {
      join_next = true;
      continue;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t plus = arg.find('+', start);
      std::string part = arg.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
      if (!part.empty()) parts.push_back(part);
      if (plus == std::string::npos) break;
      start = plus + 1;
    }
    if (groups.empty() || !(join_next || arg.front() == '+')) groups.emplace_back();
    for (auto& p : parts) groups.back().push_back(std::move(p));
    join_next = arg.back() == '+';
  }
  std::erase_if(groups, [](const auto& g) { return g.empty(); });
  if (groups.empty()) {
    msg.say("Required parameter missing");
    return 1;
  }
  if (groups.size() > 2 || (groups.size() == 2 && groups[1].size() > 1)) {
    msg.say("Too many parameters - " + groups.back().back());
    return 1;
  }

  // Open every source before the destination is touched.
  std::vector<Source> sources;
  for (const std::string& name : groups[0]) {
    Source s;
    s.name = name;
    s.fd = Fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!s.fd.ok()) {
      msg.say(error_text(errno, name));
      return 1;
    }
    if (::fstat(s.fd.get(), &s.st) != 0) {
      msg.say(error_text(errno, name));
      return 1;
    }
    if (S_ISDIR(s.st.st_mode)) {
      msg.say("Access denied - " + name);
      return 1;
    }
    sources.push_back(std::move(s));
  }

  std::string dest = groups.size() == 2 ? groups[1][0] : (sources.size() > 1 ? sources[0].name : base_name(sources[0].name));
  struct stat dst {};
  bool dest_exists = ::stat(dest.c_str(), &dst) == 0;
  if (dest_exists && S_ISDIR(dst.st_mode)) {
    dest += "/" + base_name(sources[0].name);
    dest_exists = ::stat(dest.c_str(), &dst) == 0;
  }

  size_t first = 0;  // the first source to copy
  Fd out;
  if (dest_exists && same_file(dst, sources[0].st)) {
    if (sources.size() == 1) {
      msg.say("File cannot be copied onto itself");
      return 1;
    }
    // Join into the first source: append the others in place.
    out = Fd(::open(dest.c_str(), O_WRONLY | O_CLOEXEC));
    if (!out.ok() || ::lseek(out.get(), 0, SEEK_END) < 0) {
      msg.say(error_text(errno, dest));
      return 1;
    }
    first = 1;
  } else {
    if (dest_exists)
      for (const Source& s : sources)
        if (same_file(dst, s.st)) {
          msg.say("Content of destination lost before copy");
          return 1;
        }
    out = Fd(replace_file(dest, O_WRONLY));
    if (!out.ok()) {
      msg.say(error_text(errno, dest));
      return 1;
    }
  }
  for (size_t i = first; i < sources.size(); ++i) {
    const Source& s = sources[i];
    off_t limit = S_ISREG(s.st.st_mode) ? s.st.st_size : -1;
    if (int err = copy_data(s.fd.get(), out.get(), limit)) {
      msg.say(error_text(err, dest));
      return 1;
    }
  }
  if (out.close_now() != 0) {
    int err = errno;
    msg.say(error_text(err, dest));
    return 1;
  }
  return 0;
}

int internal_erase(const std::vector<std::string>& args, Messages& msg) {
  if (args.empty()) {
    msg.say("Required parameter missing");
    return 1;
  }
  int rc = 0;
  for (const std::string& name : args) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      msg.say("Access denied - " + name);
      rc = 1;
    } else if (::unlink(name.c_str()) != 0) {
      msg.say(error_text(errno, name));
      rc = 1;
    }
  }
  return rc;
}

int run_internal(const std::string& name, const std::vector<std::string>& args, Messages& msg) {
  return upper(name) == "COPY" ? internal_copy(args, msg) : internal_erase(args, msg);
}

}  // namespace

bool is_internal_command(std::string_view name) {
  const std::string u = upper(name);
  return u == "COPY" || u == "ERASE";
}

int run_internal_command(const std::vector<std::string>& words, std::string* caught) {
  Messages msg(caught);
  std::vector<std::string> args;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.front() != '>') {
      args.push_back(w);
      continue;
    }
    bool append = w.size() > 1 && w[1] == '>';
    std::string target = w.substr(append ? 2 : 1);
    if (target.empty() && i + 1 < words.size()) target = words[++i];
    if (target.empty()) {
      msg.say("Syntax error");
      return 1;
    }
    if (!msg.redirect(target, append)) {
      msg.say(error_text(errno, target));
      return 1;
    }
  }
  return run_internal(words[0], args, msg);
}

int run_internal_program(const std::vector<std::string>& argv, std::string* caught) {
  Messages msg(caught);
  return run_internal(argv[0], {argv.begin() + 1, argv.end()}, msg);
}

}  // namespace platform
