/*
 * Passes bytes between a loopback port and a target port from a forked child process. Stopping
 * that child stalls the traffic while its connections stay open, so a client sees silence and not
 * a disconnect; continuing it lets the held bytes flow on.
 */
#include "support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace testing_support {
namespace {

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The relay's own loop: every accepted connection is joined to a new one to the target.
[[noreturn]] void relay(int listener, int target) {
  std::vector<int> fds;  // pairs: fds[2i] <-> fds[2i+1]
  char buf[65536];
  for (;;) {
    std::vector<pollfd> p{{listener, POLLIN, 0}};
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), -1) < 0) continue;
    if (p[0].revents & POLLIN) {
      const int in = ::accept(listener, nullptr, nullptr);
      const int out = in >= 0 ? connect_to(target) : -1;
      if (out >= 0) {
        fds.push_back(in);
        fds.push_back(out);
      } else if (in >= 0) {
        ::close(in);
      }
    }
    // p was built before the accept above, so a pair added in this round is first polled in the
    // next.
    for (size_t i = 1; i < p.size(); ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // p[0] is the listener, so p[3] belongs to fds[2], and 2 ^ 1 gives its peer 3.
      const size_t at = i - 1, peer = at ^ 1;
      // The peer's turn earlier in this round may have closed both ends.
      if (fds[at] < 0) continue;
      const ssize_t n = ::read(fds[at], buf, sizeof buf);
      if (n <= 0 || ::write(fds[peer], buf, size_t(n)) != n) {
        ::close(fds[at]);
        ::close(fds[peer]);
        fds[at] = fds[peer] = -1;
      }
    }
    std::vector<int> open;
    // Both ends become -1 together, so testing the first is enough.
    for (size_t i = 0; i + 1 < fds.size(); i += 2)
      if (fds[i] >= 0) {
        open.push_back(fds[i]);
        open.push_back(fds[i + 1]);
      }
    fds.swap(open);
  }
}

}  // namespace

TcpRelay::TcpRelay(int target_port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 in the bind lets the kernel choose a free port, which getsockname then reads back.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listener);
    return;
  }
  pid_ = ::fork();
  // The child stays in relay() and never returns into the test program.
  if (pid_ == 0) relay(listener, target_port);
  ::close(listener);
  if (pid_ > 0) port_ = ntohs(a.sin_port);
}

// SIGKILL also ends a stopped process, so a frozen relay needs no thaw first.
TcpRelay::~TcpRelay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void TcpRelay::freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void TcpRelay::thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace testing_support
