// A relay between a station and the server on loopback, in a process of its own, that a test can
// freeze: the station's connections stay open and its bytes are taken (the kernel accepts them),
// but nothing goes on and nothing comes back, as on a network that drops every packet without
// a reset. Thawed, it goes on where it was.
#pragma once

#include <sys/types.h>

namespace testing_support {

class TcpRelay {
 public:
  explicit TcpRelay(int target_port);  // port() 0 when it could not start
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;
  int port() const { return port_; }
  void freeze();
  void thaw();

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace testing_support
