#include "lister.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <vector>

#include "names.hpp"

namespace ndir {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

void note(const std::string& path, const std::string& what) {
  std::string msg = "NDIR: " + escaped(path) + ": " + what + "\n";
  std::fputs(msg.c_str(), stderr);
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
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

namespace {

// Directories read ahead of the writing, at most, and the bytes of their blocks: the memory of a
// walk stays within this window whatever the size of the tree. The directory the writing waits
// for is always read, so a block larger than the window still comes out.
constexpr size_t kWindowDirs = 256;
constexpr size_t kWindowBytes = 16u << 20;
constexpr unsigned kMostThreads = 64;
constexpr unsigned kDefaultMostThreads = 16;

// An open directory, closed with its last user: the directory itself while it is read, then
// each subdirectory until that one is opened.
struct DirFd {
  explicit DirFd(int f) : fd(f) {}
  ~DirFd() { close(fd); }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  const int fd;
};

// A directory of the walk. The writing owns the tree; a node goes when its subtree is written.
struct Node {
  Node* parent = nullptr;          // lives at least as long as this node
  std::string name;                // in the parent
  std::string path;                // absolute
  std::vector<uint32_t> order;     // its place among its siblings, at each level from the top
  std::shared_ptr<DirFd> open_parent;  // until this directory is opened
  std::shared_ptr<DirFd> open_self;    // the top directory, opened before the walk
  dev_t dev = 0;
  ino_t ino = 0;
  bool taken = false;  // being read or read (guarded by the walk's mutex)
  bool done = false;   // read: block and children are set (guarded by the walk's mutex)
  size_t window_bytes = 0;  // what the block counts in the window (the writing may change it)
  Block block;
  std::vector<std::unique_ptr<Node>> children;
};

void add_children(Node& n, const std::shared_ptr<DirFd>& self);

// Reads the directory of `n`: opens it in its parent (unless it is the top), skips it with a
// note when it is one of its own ancestors, and reads it into n.block and n.children.
void read_node(Node& n, DirectoryReader& reader) {
  std::shared_ptr<DirFd> self = std::move(n.open_self);
  if (n.parent) {
    const int fd = openat(n.open_parent->fd, n.name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    n.open_parent.reset();
    if (fd < 0) {
      if (err == ENOENT) add_note(n.block.notes, n.path, "vanished during the listing");
      else if (err == ENOTDIR || err == ELOOP)
        add_note(n.block.notes, n.path, "replaced during the listing, skipped");
      else add_note(n.block.notes, n.path, std::string("cannot open the directory: ") + std::strerror(err));
      return;
    }
    self = std::make_shared<DirFd>(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      add_note(n.block.notes, n.path, std::strerror(errno));
      return;
    }
    n.dev = st.st_dev;
    n.ino = st.st_ino;
    for (const Node* a = n.parent; a; a = a->parent) {
      if (a->dev == n.dev && a->ino == n.ino) {
        add_note(n.block.notes, n.path, "directory loop, not entered");
        return;
      }
    }
  }
  reader.read(self->fd, n.path, n.parent == nullptr, n.block);
  if (n.block.big) {
    n.open_self = std::move(self);  // listed, and its subdirectories known, in its turn
    return;
  }
  add_children(n, self);
}

// The nodes of n's subdirectories (n.block.subdirs, then emptied), opened in `self`.
void add_children(Node& n, const std::shared_ptr<DirFd>& self) {
  const std::vector<std::string>& subdirs = n.block.subdirs;
  n.children.reserve(subdirs.size());
  for (size_t i = 0; i < subdirs.size(); ++i) {
    auto child = std::make_unique<Node>();
    child->parent = &n;
    child->name = subdirs[i];
    child->path = join_path(n.path, subdirs[i]);
    child->order.reserve(n.order.size() + 1);
    child->order = n.order;
    child->order.push_back(static_cast<uint32_t>(i));
    child->open_parent = self;
    n.children.push_back(std::move(child));
  }
  n.block.subdirs = {};
}

// The walk of one target. With more than one thread, that many threads read: each takes the
// directory first in listing order among those known and not yet taken, while the window
// allows, and the caller's thread writes the blocks in order. With one thread, or when the
// window is full, the writing reads the directory it needs itself.
class Walk {
 public:
  // `threads` read directories; `sharing` take the statuses of a big directory's entries.
  Walk(const Options& options, const std::string& prefix, const std::string& pattern,
       unsigned threads, unsigned sharing)
      : options_(options), prefix_(prefix), pattern_(pattern), sharing_(sharing),
        own_reader_(options, prefix, pattern) {
    // Threads the system refuses are done without: the writing reads what no thread takes.
    try {
      if (threads > 1)
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    }
  }
  ~Walk() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // Walks the tree below `top`, depth first in name order, calling emit(block) for each directory
  // in that order; a big directory's lines go to sink first, as they are formed.
  template <typename Emit>
  void run(std::unique_ptr<Node> top, Emit emit, const LineSink& sink) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push(top.get());
    }
    work_ready_.notify_one();
    struct Level {
      Node* node;
      size_t next;
    };
    std::vector<Level> stack;
    obtain(*top);
    if (top->block.big) list_big(*top, sink);
    emit(top->block);
    release(*top);
    stack.push_back({top.get(), 0});
    while (!stack.empty()) {
      Level& level = stack.back();
      if (level.next == level.node->children.size()) {
        stack.pop_back();
        if (!stack.empty()) stack.back().node->children[stack.back().next - 1].reset();
        continue;
      }
      Node& child = *level.node->children[level.next++];
      obtain(child);
      if (child.block.big) list_big(child, sink);
      emit(child.block);
      release(child);
      if (!child.children.empty()) stack.push_back({&child, 0});
      else level.node->children[level.next - 1].reset();
    }
  }

 private:
  struct LaterInListing {
    bool operator()(const Node* a, const Node* b) const { return a->order > b->order; }
  };

  // Lists a big directory in its turn, then hands its subdirectories to the threads.
  void list_big(Node& n, const LineSink& sink) {
    std::shared_ptr<DirFd> self = std::move(n.open_self);
    own_reader_.list_big(self->fd, n.path, n.parent == nullptr, n.block, sink, sharing_);
    add_children(n, self);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : n.children) pending_.push(c.get());
    if (!n.children.empty() && !workers_.empty()) work_ready_.notify_all();
  }

  // Reads a taken node and hands its subdirectories to the threads.
  void read_taken(Node& n, DirectoryReader& reader, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    read_node(n, reader);
    lock.lock();
    n.done = true;
    n.window_bytes = n.block.text.size() + n.block.names.text.size() + n.block.names.size() * 5;
    window_bytes_ += n.window_bytes;
    for (const auto& c : n.children) pending_.push(c.get());
    if (!n.children.empty() && !workers_.empty()) work_ready_.notify_all();
    if (wanted_ == &n) read_done_.notify_one();
  }

  // Returns when n is read: reads it here when no thread has taken it yet.
  void obtain(Node& n) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!n.taken) {
      // Every directory before n in the listing is written, so n is the first one waiting.
      pending_.pop();
      n.taken = true;
      ++window_dirs_;
      read_taken(n, own_reader_, lock);
      return;
    }
    wanted_ = &n;
    read_done_.wait(lock, [&] { return n.done; });
    wanted_ = nullptr;
  }

  bool window_open() const { return window_dirs_ < kWindowDirs && window_bytes_ < kWindowBytes; }

  // After n is written: its block leaves the window.
  void release(Node& n) {
    const size_t bytes = n.window_bytes;
    n.block = Block{};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --window_dirs_;
      window_bytes_ -= bytes;
    }
    if (!workers_.empty()) work_ready_.notify_one();
  }

  void work() {
    DirectoryReader reader(options_, prefix_, pattern_);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [&] {
        return stopping_ || (!pending_.empty() && window_open());
      });
      if (stopping_) return;
      Node& n = *pending_.top();
      pending_.pop();
      n.taken = true;
      ++window_dirs_;
      read_taken(n, reader, lock);
    }
  }

  const Options& options_;
  const std::string& prefix_;
  const std::string& pattern_;
  const unsigned sharing_;
  DirectoryReader own_reader_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable read_done_;
  std::priority_queue<Node*, std::vector<Node*>, LaterInListing> pending_;
  size_t window_dirs_ = 0;
  size_t window_bytes_ = 0;
  Node* wanted_ = nullptr;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

Lister::Lister(const Options& options, Output& out, std::string prefix, unsigned threads)
    : options_(options), out_(out), prefix_(std::move(prefix)), threads_(std::max(1u, threads)) {}

bool Lister::list(const Target& target) {
  int fd = open(target.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    note(target.directory, std::string("cannot open the directory: ") + std::strerror(errno));
    return false;
  }
  auto top = std::make_unique<Node>();
  top->open_self = std::make_shared<DirFd>(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    note(target.directory, std::strerror(errno));
    return false;
  }
  top->dev = st.st_dev;
  top->ino = st.st_ino;
  top->path = target.directory;
  Walk walk(options_, prefix_, target.pattern, options_.subdirectories ? threads_ : 1, threads_);
  LineSink sink;
  sink.put = [this](std::string_view text) { out_.put(text); };
  sink.first_name = [this](uint64_t dev, uint64_t ino) { return counted_.insert(FileId{dev, ino}).second; };
  walk.run(std::move(top), [this](Block& b) { emit(b); }, sink);
  return true;
}

void Lister::emit(Block& block) {
  if (!block.notes.empty()) std::fputs(block.notes.c_str(), stderr);
  if (!block.shown) return;
  // A file with several names counts at the first of them in the listing.
  std::vector<const LinkedFile*> again;
  for (const LinkedFile& f : block.linked)
    if (!counted_.insert(FileId{f.dev, f.ino}).second) again.push_back(&f);
  mark_counted_before(block, again);
  out_.put(block.text);
  total_files_ += block.files;
  total_bytes_ += block.bytes;
  ++total_dirs_;
}

void Lister::grand_total() {
  std::string line;
  const std::string files = with_commas(total_files_);
  if (files.size() < 17) line.append(17 - files.size(), ' ');
  line += files;
  line += total_files_ == 1 ? " file in all, " : " files in all, ";
  line += with_commas(total_bytes_);
  line += " bytes in ";
  line += with_commas(total_dirs_);
  line += total_dirs_ == 1 ? " directory\n" : " directories\n";
  out_.put(line);
}

unsigned walk_threads(std::string& error) {
  if (const char* env = std::getenv("NDIR_THREADS")) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(env, &end, 10);
    if (errno != 0 || end == env || *end != 0 || n < 1 || n > static_cast<long>(kMostThreads)) {
      error = "NDIR_THREADS must be a number from 1 to " + std::to_string(kMostThreads);
      return 0;
    }
    return static_cast<unsigned>(n);
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  if (count < 1) count = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(static_cast<unsigned>(count), 1u, kDefaultMostThreads);
}

}  // namespace ndir
