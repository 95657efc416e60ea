#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace marrowgate::common::testing {

// A forked child of the test that runs `in_child` (async-signal-safe calls only: the test's
// threads are not in the child), writes one byte to say it has, and waits until the test
// destroys it; the destructor then reaps it. ready() says whether the child got that far within
// 30 s (false too when the pipes or the fork failed, pid() then -1).
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<void()>& in_child = [] {}) {
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    if (pipe2(hold, O_CLOEXEC) != 0) {
      close(ready[0]);
      close(ready[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);  // the test's end: its close is what ends the child
      in_child();
      char byte = 1;
      (void)!write(ready[1], &byte, 1);
      (void)!read(hold[0], &byte, 1);  // returns once the test closes its end
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    if (pid_ > 0) {
      char byte = 0;
      pollfd p{ready[0], POLLIN, 0};
      ready_ = poll(&p, 1, 30000) == 1 && read(ready[0], &byte, 1) == 1;
    }
    close(ready[0]);
  }
  ~ForkedChild() {
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ready_ = false;
};

// A forked child holding the only client end of a loopback TCP connection to `listener`, a
// listening IPv4 loopback socket of this process; its server end is accepted here. peer() names
// the connection as gRPC names a caller ("ipv4:127.0.0.1:<the child's port>"); empty when the
// child or the connection could not be made.
class LoopbackClientChild {
 public:
  explicit LoopbackClientChild(int listener)
      : server_(bound_address_(listener)), child_([this] { connect_(); }) {
    if (!child_.ready()) return;
    // Bounded: a child whose connect failed leaves nothing to accept.
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return;
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    accepted_ = accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    if (accepted_ < 0) return;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    peer_ = std::string("ipv4:") + text + ":" + std::to_string(ntohs(from.sin_port));
  }
  ~LoopbackClientChild() {
    if (accepted_ >= 0) close(accepted_);
  }
  LoopbackClientChild(const LoopbackClientChild&) = delete;
  LoopbackClientChild& operator=(const LoopbackClientChild&) = delete;

  pid_t pid() const { return child_.pid(); }
  const std::string& peer() const { return peer_; }

 private:
  static sockaddr_in bound_address_(int listener) {
    sockaddr_in server{};
    socklen_t length = sizeof(server);
    getsockname(listener, reinterpret_cast<sockaddr*>(&server), &length);
    return server;
  }
  // In the child: connects to the listener's address, read before the fork.
  void connect_() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<const sockaddr*>(&server_), sizeof(server_));
  }

  const sockaddr_in server_;  // read before the child is forked
  ForkedChild child_;
  int accepted_ = -1;
  std::string peer_;
};

}  // namespace marrowgate::common::testing
