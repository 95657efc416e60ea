// A flood of a daemon's peer port from this process, and a peer that asks it for a tensor, for
// the peer port flood process test and its benchmark (bench/peer_port_flood.cc).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "core/common/testing/eventually.h"
#include "core/communicator/engine/engine_message.h"

namespace marrowgate::testing::peer_port_flood {

// How long a peer waits to connect and, once more, for its answer; far beyond what an answer
// takes on a loaded host.
inline constexpr int kPeerBoundSeconds = 10;

// A READ_REQUEST for a key the daemon does not hold, header first.
inline std::vector<uint8_t> read_request_bytes() {
  namespace engine = communicator::engine;
  engine::ReadRequestPayload request{};
  engine::write_key(request.key, "peer-port-flood-probe");
  request.req_rail = -1;
  request.size = 4096;
  request.request_id = 7;
  const engine::EngineMessageHeader header{engine::kEngineMagic, 0, engine::READ_REQUEST,
                                           sizeof(request)};
  std::vector<uint8_t> bytes(sizeof(header) + sizeof(request));
  std::memcpy(bytes.data(), &header, sizeof(header));
  std::memcpy(bytes.data() + sizeof(header), &request, sizeof(request));
  return bytes;
}

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

// A whole READ_REQUEST followed by the first `begun` bytes of another: the next message kept begun.
inline std::vector<uint8_t> read_request_then_begun_bytes(size_t begun) {
  std::vector<uint8_t> bytes = read_request_bytes();
  const std::vector<uint8_t> next = read_request_bytes();
  bytes.insert(bytes.end(), next.begin(), next.begin() + static_cast<std::ptrdiff_t>(begun));
  return bytes;
}

// `connections` non-blocking connections to 127.0.0.1:port on one thread of its own: each sends
// `bytes` once it is connected (the first `first_bytes` bytes of a READ_REQUEST), then nothing
// more, reads whatever the daemon answers, and is opened again as soon as the daemon closes (or
// refuses) it, unless the flood is held.
class Flood {
 public:
  Flood(uint16_t port, int connections, size_t first_bytes)
      : Flood(port, connections, prefix(read_request_bytes(), first_bytes)) {}
  Flood(uint16_t port, int connections, std::vector<uint8_t> bytes)
      : to_(loopback(port)),
        bytes_(std::move(bytes)),
        slots_(connections),
        epoll_(epoll_create1(EPOLL_CLOEXEC)),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = kWake;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    for (int slot = 0; slot < connections; ++slot) open_(slot);
    thread_ = std::thread([this] { run_(); });
  }
  ~Flood() {
    stop_ = true;
    wake_thread_();
    thread_.join();
    for (const Slot& slot : slots_) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
    ::close(wake_);
    ::close(epoll_);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Every connection has been made once and the daemon has let one of them go: the flood fills
  // the daemon's bound.
  bool wait_until_on() {
    return common::testing::eventually(
        [&] { return connected_.load() >= static_cast<int64_t>(slots_.size()) && drops_ > 0; },
        absl::Seconds(60));
  }
  // Connections the daemon has closed or refused so far.
  int64_t drops() const { return drops_.load(); }

  // Holds the flood (a connection the daemon closes stays closed) and waits until every
  // connection still open has been answered: no request of the flood waits for the daemon any
  // more, and no connection of it is on its way. False when that does not come within `bound`
  // (for a flood whose requests are never whole, it never comes).
  bool hold_until_answered(absl::Duration bound) {
    held_ = true;
    return common::testing::eventually([&] { return unanswered_.load() == 0; }, bound);
  }
  // Opens again the connections closed while the flood was held, and lets it go on as before.
  void release() {
    held_ = false;
    wake_thread_();
  }

 private:
  static constexpr uint32_t kWake = ~uint32_t{0};
  static std::vector<uint8_t> prefix(std::vector<uint8_t> bytes, size_t length) {
    bytes.resize(std::min(length, bytes.size()));
    return bytes;
  }
  struct Slot {
    int fd = -1;
    bool sent = false;      // connected, and its bytes sent
    bool answered = false;  // the daemon has sent something on it
  };

  void wake_thread_() {
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof(one)) < 0) return;  // full: the thread is woken already
  }
  void open_(int slot) {
    Slot& s = slots_[slot];
    s = Slot{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return;
    unanswered_.fetch_add(1);
    ::connect(s.fd, reinterpret_cast<const sockaddr*>(&to_), sizeof(to_));  // EINPROGRESS
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.u32 = static_cast<uint32_t>(slot);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev);
  }
  void closed_(int slot) {
    Slot& s = slots_[slot];
    ::close(s.fd);
    s.fd = -1;
    if (!s.answered) unanswered_.fetch_sub(1);
    drops_.fetch_add(1);
    if (held_) {
      waiting_.push_back(slot);
    } else {
      open_(slot);
    }
  }
  void run_() {
    epoll_event events[256];
    while (!stop_) {
      if (!held_) {
        for (int slot : waiting_) open_(slot);
        waiting_.clear();
      }
      const int n = ::epoll_wait(epoll_, events, 256, 100);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u32 == kWake) {
          uint64_t count = 0;
          const ssize_t taken = ::read(wake_, &count, sizeof(count));
          static_cast<void>(taken);  // being woken is all it says
          continue;
        }
        const int slot = static_cast<int>(events[i].data.u32);
        Slot& s = slots_[slot];
        if (!s.sent && (events[i].events & EPOLLOUT) != 0) {
          int error = 0;
          socklen_t length = sizeof(error);
          ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
          if (error != 0) {
            closed_(slot);
            continue;
          }
          connected_.fetch_add(1);
          if (!bytes_.empty()) ::send(s.fd, bytes_.data(), bytes_.size(), MSG_NOSIGNAL);
          s.sent = true;
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u32 = static_cast<uint32_t>(slot);
          ::epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd, &ev);
        }
        if ((events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) continue;
        char buffer[256];
        const ssize_t got = ::recv(s.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0 && !s.answered) {
          s.answered = true;
          unanswered_.fetch_sub(1);
        }
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        closed_(slot);
      }
    }
  }

  const sockaddr_in to_;
  const std::vector<uint8_t> bytes_;
  std::vector<Slot> slots_;   // the flood's thread only, once it runs
  std::vector<int> waiting_;  // slots closed while held; the flood's thread only
  const int epoll_;
  const int wake_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<int64_t> connected_{0};
  std::atomic<int64_t> drops_{0};
  std::atomic<int64_t> unanswered_{0};  // open connections the daemon has not answered yet
  std::thread thread_;
};

// One peer: connects, sends its READ_REQUEST whole and waits for the daemon's answer. True when
// the answer is READ_FAILED (the daemon has no such tensor): the daemon kept the peer.
inline bool peer_kept(uint16_t port) {
  namespace engine = communicator::engine;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const timeval bound{kPeerBoundSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  const sockaddr_in to = loopback(port);
  bool kept = false;
  const std::vector<uint8_t> request = read_request_bytes();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    engine::EngineMessageHeader header{};
    size_t got = 0;
    while (got < sizeof(header)) {
      const ssize_t n = ::recv(fd, reinterpret_cast<char*>(&header) + got, sizeof(header) - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    kept = got == sizeof(header) && header.magic == engine::kEngineMagic &&
           header.type == engine::READ_FAILED;
  }
  ::close(fd);
  return kept;
}

}  // namespace marrowgate::testing::peer_port_flood
