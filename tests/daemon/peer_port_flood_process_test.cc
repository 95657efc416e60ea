// A daemon whose peer port is flooded by one local process: 1,100 connections, more than the
// daemon keeps accepted at once, each sending nothing, one byte, a message header and part of
// its payload, or one whole request whose answer it reads before it goes quiet, and reopened as
// soon as the daemon closes it. While the flood goes on a peer connects again and again, asks for
// a tensor the daemon does not have and must be answered (READ_FAILED) each time: the flood's
// connections, unfinished or idle, do not keep it out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/testing/eventually.h"
#include "core/communicator/engine/engine_message.h"
#include "gtest/gtest.h"
#include "tests/support/daemon_harness.h"

namespace marrowgate::testing::peer_port_flood {
namespace {

namespace engine = communicator::engine;

constexpr int kFloodConnections = 1100;
constexpr int kPeerAttempts = 40;
// How long a peer waits to connect and, once more, for its answer; far beyond what an answer
// takes on a loaded host.
constexpr int kPeerBoundSeconds = 10;

// A READ_REQUEST for a key the daemon does not hold, header first.
std::vector<uint8_t> read_request_bytes() {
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

sockaddr_in loopback(uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

// `connections` non-blocking connections to 127.0.0.1:port on one thread of its own: each sends
// the first `first_bytes` bytes of a READ_REQUEST once it is connected, then nothing more, and is
// opened again as soon as the daemon closes (or refuses) it.
class Flood {
 public:
  Flood(uint16_t port, int connections, size_t first_bytes)
      : to_(loopback(port)), bytes_(read_request_bytes()), first_bytes_(first_bytes),
        fds_(connections, -1), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    for (int slot = 0; slot < connections; ++slot) open_(slot);
    thread_ = std::thread([this] { run_(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    ::close(epoll_);
  }

  // Every connection has been made once and the daemon has let one of them go: the flood fills
  // the daemon's bound.
  bool wait_until_on() {
    return common::testing::eventually(
        [&] { return connected_.load() >= static_cast<int64_t>(fds_.size()) && drops_ > 0; },
        absl::Seconds(60));
  }
  int64_t drops() const { return drops_.load(); }

 private:
  void open_(int slot) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fds_[slot] = fd;
    if (fd < 0) return;
    ::connect(fd, reinterpret_cast<const sockaddr*>(&to_), sizeof(to_));  // EINPROGRESS
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.u32 = static_cast<uint32_t>(slot);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }
  void reopen_(int slot) {
    ::close(fds_[slot]);
    drops_.fetch_add(1);
    open_(slot);
  }
  void run_() {
    std::vector<bool> sent(fds_.size(), false);
    epoll_event events[256];
    while (!stop_) {
      const int n = ::epoll_wait(epoll_, events, 256, 100);
      for (int i = 0; i < n; ++i) {
        const int slot = static_cast<int>(events[i].data.u32);
        const int fd = fds_[slot];
        if (!sent[slot] && (events[i].events & EPOLLOUT) != 0) {
          int error = 0;
          socklen_t length = sizeof(error);
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
          if (error != 0) {
            reopen_(slot);
            continue;
          }
          connected_.fetch_add(1);
          if (first_bytes_ > 0) ::send(fd, bytes_.data(), first_bytes_, MSG_NOSIGNAL);
          sent[slot] = true;
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u32 = static_cast<uint32_t>(slot);
          ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
        }
        if ((events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) continue;
        char buffer[256];
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        sent[slot] = false;
        reopen_(slot);
      }
    }
  }

  const sockaddr_in to_;
  const std::vector<uint8_t> bytes_;
  const size_t first_bytes_;
  std::vector<int> fds_;  // by slot; the flood's thread only, once it runs
  const int epoll_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> connected_{0};
  std::atomic<int64_t> drops_{0};
  std::thread thread_;
};

// One peer: connects, sends its READ_REQUEST whole and waits for the daemon's answer. True when
// the answer is READ_FAILED (the daemon has no such tensor): the daemon kept the peer.
bool peer_kept(uint16_t port) {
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
      const ssize_t n =
          ::recv(fd, reinterpret_cast<char*>(&header) + got, sizeof(header) - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    kept = got == sizeof(header) && header.magic == engine::kEngineMagic &&
           header.type == engine::READ_FAILED;
  }
  ::close(fd);
  return kept;
}

TEST(PeerPortFloodProcessTest, AFloodOfUnfinishedOrIdleConnectionsNeverKeepsAPeerOut) {
  ASSERT_TRUE(descriptors_for(kFloodConnections + 256)) << "RLIMIT_NOFILE too low for the flood";
  auto daemon = TestDaemon::start({.name = "peer-port-flood"});
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  const uint16_t port = (*daemon)->p2p_port();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(peer_kept(port)) << "a peer is not answered even without a flood";

  struct Case {
    const char* name;
    size_t first_bytes;  // of the READ_REQUEST each flood connection sends
    int least_kept;      // of kPeerAttempts
  };
  const Case cases[] = {
      {"connections that send nothing", 0, kPeerAttempts},
      {"connections that send one byte", 1, kPeerAttempts},
      {"connections that send a header and part of its payload",
       sizeof(engine::EngineMessageHeader) + 3, kPeerAttempts},
      // Each of these is a peer as prompt as the one measured, from the same address: while the
      // flood's requests wait for the daemon's event loop, every place of the address's share can
      // be at work, and a newcomer then is refused, the peer as any other.
      {"connections that send a whole request, read its answer and go quiet",
       read_request_bytes().size(), kPeerAttempts * 9 / 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flood flood(port, kFloodConnections, c.first_bytes);
    ASSERT_TRUE(flood.wait_until_on()) << "the flood never filled the daemon's bound";
    int kept = 0;
    for (int i = 0; i < kPeerAttempts; ++i) kept += peer_kept(port) ? 1 : 0;
    std::cout << "peer kept " << kept << " of " << kPeerAttempts << " times under "
              << kFloodConnections << " reconnecting " << c.name << " (" << flood.drops()
              << " of them closed by the daemon)" << std::endl;
    EXPECT_GE(kept, c.least_kept);
  }
  EXPECT_TRUE((*daemon)->serving());
  EXPECT_EQ((*daemon)->stop(), 0) << (*daemon)->process().all();
}

}  // namespace
}  // namespace marrowgate::testing::peer_port_flood
