#include "platform/released_files.hpp"

#include "platform/system.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

namespace {

// The files being closed: one thread each, joined by whoever hands over the next or waits. A
// process made by fork() starts with none (the threads stay with the parent).
struct Closing {
  std::mutex mutex;
  std::condition_variable done;
  int under_way = 0;
  std::vector<pthread_t> threads;

  void join_all() {
    std::vector<pthread_t> joining;
    {
      std::unique_lock lock(mutex);
      done.wait(lock, [this] { return under_way == 0; });
      joining.swap(threads);
    }
    for (pthread_t t : joining) pthread_join(t, nullptr);
  }
  ~Closing() { join_all(); }
};

Closing& closing() {
  static Closing c;
  static const bool forks = [] {
    pthread_atfork([] { closing().mutex.lock(); }, [] { closing().mutex.unlock(); },
                   [] {
                     Closing& child = closing();
                     child.under_way = 0;
                     child.threads.clear();
                     child.mutex.unlock();
                   });
    return true;
  }();
  (void)forks;
  return c;
}

void* release(void* arg) {
  {
    const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
    (*work)();
  }
  Closing& c = closing();
  std::lock_guard lock(c.mutex);
  --c.under_way;
  c.done.notify_all();
  return nullptr;
}

// File systems that keep a file removed while open under a name of their own until it is
// closed (network and user-space ones).
bool keeps_open_files_named(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE
      return true;
    default:
      return false;
  }
}

}  // namespace

void release_in_background(std::function<void()> work) {
  Closing& c = closing();
  std::vector<pthread_t> finished;
  {
    std::lock_guard lock(c.mutex);
    // Threads that have ended are joined here, so that they do not pile up.
    if (c.under_way == 0) finished.swap(c.threads);
    ++c.under_way;
  }
  for (pthread_t t : finished) pthread_join(t, nullptr);
  auto* arg = new std::function<void()>(std::move(work));
  pthread_t thread;
  bool started;
  {
    const SignalsBlocked quiet;
    started = pthread_create(&thread, nullptr, release, arg) == 0;
  }
  if (!started) {
    (*arg)();
    delete arg;
  }
  std::lock_guard lock(c.mutex);
  if (started) {
    c.threads.push_back(thread);
  } else {
    --c.under_way;
    c.done.notify_all();
  }
}

void close_in_background(int fd) {
  if (fd < 0) return;
  release_in_background([fd] { ::close(fd); });
}

int rename_releasing(const std::string& from, const std::string& to) {
  // Only a plain file is opened (a device or a pipe is never touched), and not waited for.
  struct stat named {};
  int held = ::lstat(to.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
                     static_cast<long long>(named.st_blocks) * 512 >= kHeldSize
                 ? ::open(to.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)
                 : -1;
  if (held >= 0) {
    struct stat st {};
    if (::fstat(held, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        static_cast<long long>(st.st_blocks) * 512 < kHeldSize || keeps_open_files_named(held)) {
      ::close(held);
      held = -1;
    }
  }
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    if (held >= 0) ::close(held);
    return err;
  }
  close_in_background(held);
  return 0;
}

void wait_for_released_files() { closing().join_all(); }

}  // namespace platform
