#pragma once

// Two communicators in one process and a peer that speaks the engine protocol by hand: the
// helpers of the communicator's tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/transport/mtcp_transport.h"
#include "core/communicator/transport/read_request.h"
#include "core/cuda/cuda_backend.h"
#include "glog/logging.h"
#include "gtest/gtest.h"
#include "marrowgate/communicator/v1/communicator_config.pb.h"

namespace marrowgate::communicator::engine::testing {

using transport::ReadResult;

constexpr uint64_t kSlice = 256 << 10;
constexpr uint64_t kMiB = 1 << 20;
constexpr auto kBound = std::chrono::seconds(60);

// A communicator listening on 127.0.0.1 with a port the system chose.
struct Node {
  explicit Node(int lanes = 4, int buffers_per_flow = 4,
                marrowgate::communicator::v1::CommunicatorConfig config = {}, int channels = 4,
                std::string sysfs_root = "/sys", unsigned int channel_ttl_seconds = 0)
      : comm(std::make_unique<Communicator>(
            config.has_stager() ? config : loopback_config(lanes, buffers_per_flow),
            loopback_pools(lanes, buffers_per_flow, kSlice, channels), channel_ttl_seconds,
            std::move(sysfs_root))) {
    EXPECT_TRUE(comm->init("127.0.0.1", 0, -1).ok());
    port = static_cast<uint16_t>(comm->local_port());
  }
  std::unique_ptr<Communicator> comm;
  uint16_t port = 0;
};

// Memory of `bytes` bytes in host memory or on simulated GPU 0.
struct Buffer {
  Buffer(uint64_t bytes, bool gpu) : bytes(bytes), gpu(gpu) {
    if (gpu) {
      EXPECT_TRUE(cuda::set_device(0).ok());
      EXPECT_TRUE(cuda::malloc(&ptr, std::max<uint64_t>(bytes, 1)).ok());
    } else {
      host.resize(std::max<uint64_t>(bytes, 1));
      ptr = host.data();
    }
  }
  ~Buffer() {
    if (gpu) {
      EXPECT_TRUE(cuda::free(ptr).ok());
    }
  }
  uint8_t* data() { return static_cast<uint8_t*>(ptr); }  // host-addressable in both cases
  uint64_t address() const { return reinterpret_cast<uint64_t>(ptr); }
  int mem_type() const { return gpu ? Communicator::kGpuMemory : 0; }

  uint64_t bytes;
  bool gpu;
  void* ptr = nullptr;
  std::vector<uint8_t> host;
};

inline ReadResult await(std::future<ReadResult>& future) {
  CHECK(future.wait_for(kBound) == std::future_status::ready) << "read did not complete";
  return future.get();
}

inline ReadResult read(Node& reader, const Node& source, const std::string& key, Buffer& dst,
                       uint64_t offset = 0) {
  auto future = reader.comm->read_tensor(key, dst.address(), dst.bytes, dst.mem_type(), 0,
                                         "127.0.0.1", source.port, offset);
  return await(future);
}

inline absl::Status register_buffer(Node& node, const std::string& key, Buffer& buffer) {
  Communicator::RegisterTensorOptions options;
  options.gpu_tcp_staging = buffer.gpu;
  return node.comm->register_tensor(key, buffer.address(), buffer.bytes, buffer.mem_type(), 0,
                                    options);
}

// A peer speaking the engine protocol by hand over a plain socket.
class RawPeer {
 public:
  // Owns an accepted connection.
  explicit RawPeer(int fd) : fd_(fd) {
    const timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  explicit RawPeer(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    const timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~RawPeer() { ::close(fd_); }

  // The port of this end of the connection (what the other side names as the peer's port).
  uint16_t local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  void send(uint32_t type, const void* payload, uint32_t size) {
    const EngineMessageHeader header{kEngineMagic, 0, type, size};
    ASSERT_EQ(::send(fd_, &header, sizeof(header), MSG_NOSIGNAL), 16);
    ASSERT_EQ(::send(fd_, payload, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
  }
  // The header of a `size`-byte payload and only its first `sent` bytes: a peer stalled inside a
  // message.
  void send_cut(uint32_t type, uint32_t size, uint32_t sent) {
    const EngineMessageHeader header{kEngineMagic, 0, type, size};
    ASSERT_EQ(::send(fd_, &header, sizeof(header), MSG_NOSIGNAL), 16);
    const std::vector<uint8_t> payload(sent, 0);
    ASSERT_EQ(::send(fd_, payload.data(), sent, MSG_NOSIGNAL), static_cast<ssize_t>(sent));
  }
  // Drops whatever comes until the connection ends: true once it ended (closed or reset), false
  // when the 30 s receive time-out passed first.
  bool wait_ended() {
    char sink[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, sink, sizeof(sink), 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
  // The next message: its type and payload (type 0 when the connection ended or timed out).
  std::pair<uint32_t, std::vector<uint8_t>> receive() {
    EngineMessageHeader header{};
    if (!read_exact(&header, sizeof(header))) return {0, {}};
    std::vector<uint8_t> payload(header.payload_size);
    if (!read_exact(payload.data(), payload.size())) return {0, {}};
    return {header.type, payload};
  }

 private:
  bool read_exact(void* data, size_t size) {
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::recv(fd_, static_cast<char*>(data) + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
};

// A listening socket on 127.0.0.1 with a port the system chose, for peers played by hand.
// `backlog` 0 with one connection left unaccepted (`fill_backlog`) makes a peer that never
// answers a connect: the kernel drops every further SYN until a connection is accepted.
class Listener {
 public:
  explicit Listener(int backlog = 4) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    const timeval timeout{30, 0};  // accept waits at most this long
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~Listener() { close(); }

  uint16_t port() const { return port_; }
  // A connection of our own that nobody accepts, taking the backlog's one place.
  void fill_backlog() { filler_ = std::make_unique<RawPeer>(port_); }
  // The next connection, as a peer speaking the engine protocol by hand (null after 30 s).
  std::unique_ptr<RawPeer> accept() {
    const int fd = ::accept(fd_, nullptr, nullptr);
    return fd < 0 ? nullptr : std::make_unique<RawPeer>(fd);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    filler_.reset();
  }

 private:
  int fd_ = -1;
  std::unique_ptr<RawPeer> filler_;
  uint16_t port_ = 0;
};

// Holds the MTCP lane sends of this process (only a source sends on lanes): the first `pass`
// chunks go out, every later one waits on its lane's send thread until release(), so a transfer
// that began while the gate stands cannot finish by itself. Released and removed when it goes.
class LaneSendGate {
 public:
  explicit LaneSendGate(int pass) : state_(std::make_shared<State>(pass)) {
    // The hook keeps the state alive for a send thread still inside it after the gate went.
    transport::MTcpTransportTask::set_send_hook_for_testing(
        [state = state_](const transport::MTcpTransportChunk&) { state->pass_or_hold(); });
  }
  ~LaneSendGate() {
    release();
    transport::MTcpTransportTask::set_send_hook_for_testing(nullptr);
  }
  LaneSendGate(const LaneSendGate&) = delete;
  LaneSendGate& operator=(const LaneSendGate&) = delete;

  // Waits (bounded) until a send is held: the transfer is under way and stopped at the gate.
  bool wait_until_holding() {
    absl::MutexLock lock(&state_->mu);
    return state_->mu.AwaitWithTimeout(absl::Condition(state_.get(), &State::holding),
                                       absl::Seconds(60));
  }
  // Every held send goes out, and so does every later one.
  void release() {
    absl::MutexLock lock(&state_->mu);
    state_->released = true;
  }

 private:
  struct State {
    explicit State(int pass) : pass(pass) {}
    void pass_or_hold() {
      absl::MutexLock lock(&mu);
      if (passed < pass) {
        ++passed;
        return;
      }
      ++held;
      mu.Await(absl::Condition(&released));
    }
    bool holding() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return held > 0; }
    absl::Mutex mu;
    const int pass;
    int passed ABSL_GUARDED_BY(mu) = 0;
    int held ABSL_GUARDED_BY(mu) = 0;  // sends that waited at the gate
    bool released ABSL_GUARDED_BY(mu) = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace marrowgate::communicator::engine::testing
