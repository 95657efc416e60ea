// Two communicators in two processes on 127.0.0.1: the source program registers a host tensor
// and a simulated-GPU tensor; this process reads them into host and simulated-GPU memory.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/engine/testing/communicator_peers.h"
#include "core/communicator/transport/read_request.h"
#include "core/cuda/cuda_backend.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

using common::memory::testing::LogCapture;
using transport::ReadResult;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kSlice = 1 * kMiB;
constexpr uint64_t kTensorBytes = 64 * kMiB + 3;
constexpr uint32_t kSeed = 21;
constexpr auto kBound = std::chrono::seconds(60);

// What the source program is started with beyond its tensors' keys.
struct SourceOptions {
  int lanes = 2;
  int64_t lane_send_bound_ms = 0;  // 0: the communicator's own
  int gpu_channels = 0;            // MTCP channels at once; 0: as many as the pool allows
  int64_t staging_wait_ms = 0;     // 0: the communicator's own
};

// The source program as a child: stdin is its life line, stderr goes to a file.
class SourceProcess {
 public:
  SourceProcess(const std::string& host_key, const std::string& gpu_key, int lanes)
      : SourceProcess(host_key, gpu_key, SourceOptions{lanes}) {}
  SourceProcess(const std::string& host_key, const std::string& gpu_key,
                const SourceOptions& options) {
    const int lanes = options.lanes;
    const char* dir = std::getenv("TEST_TMPDIR");
    log_path_ = absl::StrCat(dir ? dir : "/tmp", "/source-", lanes, "-", ::getpid(), ".log");
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      const int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, STDERR_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      const std::string bytes = std::to_string(kTensorBytes);
      const std::string seed = std::to_string(kSeed);
      const std::string lane_text = std::to_string(lanes);
      const std::string slice = std::to_string(kSlice);
      const std::string bound = std::to_string(options.lane_send_bound_ms);
      const std::string channels = std::to_string(options.gpu_channels);
      const std::string wait = std::to_string(options.staging_wait_ms);
      execl(MG_SOURCE_BINARY, MG_SOURCE_BINARY, host_key.c_str(), gpu_key.c_str(), bytes.c_str(),
            seed.c_str(), lane_text.c_str(), "4", slice.c_str(), "0", bound.c_str(),
            channels.c_str(), wait.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // The port, within the bound.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c[64];
      const ssize_t n = ::read(stdout_, c, sizeof(c));
      if (n <= 0) break;
      line.append(c, static_cast<size_t>(n));
    }
    if (absl::StartsWith(line, "READY "))
      port_ = static_cast<uint16_t>(std::atoi(line.c_str() + 6));
  }

  // Ends the program the orderly way (stdin closed) and returns its exit status.
  int stop() {
    if (pid_ <= 0) return -1;
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  ~SourceProcess() {
    if (pid_ > 0) {
      kill();
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  uint16_t port() const { return port_; }
  std::string log() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  uint16_t port_ = 0;
  std::string log_path_;
};

struct Destination {
  Destination(uint64_t bytes, bool gpu) : bytes(bytes), gpu(gpu) {
    if (gpu) {
      EXPECT_TRUE(cuda::set_device(0).ok());
      EXPECT_TRUE(cuda::malloc(&ptr, std::max<uint64_t>(bytes, 1)).ok());
    } else {
      host.resize(std::max<uint64_t>(bytes, 1));
      ptr = host.data();
    }
  }
  ~Destination() {
    if (gpu) {
      EXPECT_TRUE(cuda::free(ptr).ok());
    }
  }
  uint8_t* data() { return static_cast<uint8_t*>(ptr); }
  uint64_t bytes;
  bool gpu;
  void* ptr = nullptr;
  std::vector<uint8_t> host;
};

ReadResult await(std::future<ReadResult>& future) {
  CHECK(future.wait_for(kBound) == std::future_status::ready) << "read did not complete";
  return future.get();
}

std::unique_ptr<Communicator> make_reader(int lanes) {
  auto reader = std::make_unique<Communicator>(testing::loopback_config(lanes, 4),
                                               testing::loopback_pools(lanes, 4, kSlice), 0);
  EXPECT_TRUE(reader->init("127.0.0.1", 0, -1).ok());
  return reader;
}

TEST(CommunicatorProcessTest, ReadsHostAndGpuTensorsOfAnotherProcess) {
  struct Range {
    uint64_t offset, bytes;
  };
  const Range ranges[] = {
      {kTensorBytes, 0}, {0, 1}, {5, 100003}, {kSlice - 7, 5 * kSlice + 11}, {3, 64 * kMiB}};
  for (int lanes : {2, 8}) {
    const std::string host_key = testing::random_key("host-");
    const std::string gpu_key = testing::random_key("gpu-");
    SourceProcess source(host_key, gpu_key, lanes);
    ASSERT_NE(source.port(), 0) << source.log();
    auto reader = make_reader(8);  // asks for 8 lanes; the source grants at most its own count
    LogCapture log;
    for (const Range& r : ranges) {
      for (const auto& [key, seed] : {std::pair{host_key, kSeed}, std::pair{gpu_key, kSeed + 1}}) {
        for (bool gpu : {false, true}) {
          // The large range once per key: host tensor into GPU memory and back.
          if (r.bytes >= 64 * kMiB && gpu == (key == gpu_key)) continue;
          SCOPED_TRACE(absl::StrCat("lanes=", lanes, " key=", key, " offset=", r.offset,
                                    " bytes=", r.bytes, " gpu=", gpu));
          Destination dst(r.bytes, gpu);
          auto future = reader->read_tensor(key, reinterpret_cast<uint64_t>(dst.ptr), r.bytes,
                                            gpu ? 1 : 0, 0, "127.0.0.1", source.port(), r.offset);
          ReadResult result = await(future);
          ASSERT_TRUE(result.status.ok()) << result.status;
          EXPECT_EQ(testing::first_mismatch(dst.data(), r.bytes, seed, r.offset), r.bytes);
        }
      }
    }
    // The granted lanes, on the requester's line (not counted: the transport's VLOG line, which
    // names them too when the suite runs with GLOG_v set).
    const std::string granted = absl::StrCat(" with conn_count=", lanes);
    EXPECT_EQ(log.count(granted) - log.count("MTCP ready" + granted), 1);
    log.wait_for("[xfer_progress] side=target transport=mtcp state=done");
    EXPECT_EQ(log.count("[xfer_progress] side=target transport=mtcp state=start"), 2);

    // A refused large read writes a failed line; the source's answer names the reason.
    Destination big(64 * kMiB, false);
    auto refused = reader->read_tensor(testing::random_key(), reinterpret_cast<uint64_t>(big.ptr),
                                       big.bytes, 0, 0, "127.0.0.1", source.port(), 0);
    EXPECT_EQ(await(refused).status.code(), absl::StatusCode::kNotFound);
    log.wait_for("[xfer_progress] side=target transport=mtcp state=failed");

    reader.reset();
    const int status = source.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << source.log();
    const std::string source_log = source.log();
    EXPECT_TRUE(
        absl::StrContains(source_log, "[xfer_progress] side=source transport=mtcp state=start"));
    EXPECT_TRUE(
        absl::StrContains(source_log, "[xfer_progress] side=source transport=mtcp state=done"));
  }
}

// A peer that asks the source for a GPU tensor over MTCP, connects its lanes and then never reads
// them holds nothing for long: each lane's send ends at the send bound (1 s here, far below the
// staging credit wait of 10 minutes that would otherwise be the only end), the read fails with
// its reason, and the channel goes with its control connection, its lanes, its staging units and
// its GPU channel lease. The source allows one GPU MTCP channel: while the stalled one held its
// lease, every other reader was refused; afterwards a reader is served, byte-exact.
TEST(CommunicatorProcessTest, APeerThatStopsReadingFreesItsLanesStagingAndGpuLease) {
  const std::string gpu_key = testing::random_key("gpu-");
  SourceOptions options;
  options.lanes = 2;
  options.lane_send_bound_ms = 1000;
  options.gpu_channels = 1;
  options.staging_wait_ms = 600000;
  SourceProcess source(testing::random_key("host-"), gpu_key, options);
  ASSERT_NE(source.port(), 0) << source.log();

  {
    testing::RawPeer stalled(source.port());
    ReadRequestPayload read{};
    write_key(read.key, gpu_key);
    read.req_rail = -1;
    read.size = 64 * kMiB;
    read.request_id = 1;
    stalled.send(READ_REQUEST, &read, sizeof(read));
    ASSERT_EQ(stalled.receive().first, READ_RESPONSE_EX) << source.log();
    const MtcpConnectRequestPayload ask{2};
    stalled.send(MTCP_CONNECT_REQUEST, &ask, sizeof(ask));
    auto [type, payload] = stalled.receive();
    ASSERT_EQ(type, MTCP_CONNECT_RESPONSE) << source.log();
    const auto granted = *reinterpret_cast<const MtcpConnectResponsePayload*>(payload.data());
    ASSERT_EQ(granted.lanes, 2);
    // The lanes take a little each and are never read.
    std::vector<int> lanes;
    absl::Cleanup close_lanes = [&] {
      for (int fd : lanes) ::close(fd);
    };
    for (int i = 0; i < granted.lanes; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      lanes.push_back(fd);
      const int small = 64 << 10;
      ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
      const timeval bound{30, 0};
      ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound)), 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(granted.port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    }
    // The source ends the control connection (after its READ_FAILED), then each lane: what the
    // lane holds is drained and ends.
    EXPECT_TRUE(stalled.wait_ended()) << "the control connection outlived the send bound\n"
                                      << source.log();
    for (int fd : lanes) {
      char sink[64 << 10];
      ssize_t n = 0;
      while ((n = ::recv(fd, sink, sizeof(sink), 0)) > 0) {
      }
      EXPECT_FALSE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "a lane stayed open";
    }
    const std::string stalled_log = source.log();
    EXPECT_TRUE(absl::StrContains(stalled_log, "MTcpTransportTask send timed out: the peer moved "))
        << stalled_log;
    EXPECT_TRUE(absl::StrContains(stalled_log,
                                  "closing transport: staged send timed out on a lane: the peer "
                                  "took too few bytes"))
        << stalled_log;
    EXPECT_TRUE(absl::StrContains(stalled_log,
                                  "error=MTCP transport of the channel has failed: staged send "
                                  "timed out on a lane"))
        << stalled_log;

    // While the stalled peer still holds its sockets, the lease and the staging units are back:
    // another reader's GPU read is served.
    auto reader = make_reader(2);
    Destination dst(4 * kMiB + 5, true);
    auto future = reader->read_tensor(gpu_key, reinterpret_cast<uint64_t>(dst.ptr), dst.bytes, 1, 0,
                                      "127.0.0.1", source.port(), 3);
    ReadResult result = await(future);
    ASSERT_TRUE(result.status.ok()) << result.status << "\n" << source.log();
    EXPECT_EQ(testing::first_mismatch(dst.data(), dst.bytes, kSeed + 1, 3), dst.bytes);
  }
  const int status = source.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << source.log();
}

TEST(CommunicatorProcessTest, AReadEndsWhenTheSourceProcessDies) {
  const std::string host_key = testing::random_key("host-");
  SourceProcess source(host_key, "-", 4);
  ASSERT_NE(source.port(), 0) << source.log();
  auto reader = make_reader(4);
  Destination dst(64 * kMiB, false);
  std::memset(dst.data(), 0xEE, dst.bytes);
  auto future = reader->read_tensor(host_key, reinterpret_cast<uint64_t>(dst.ptr), dst.bytes, 0, 0,
                                    "127.0.0.1", source.port(), 0);
  // Once bytes have started to land, the source goes away.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (dst.data()[0] == 0xEE && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  source.kill();
  ReadResult result = await(future);
  uint64_t wrong = 0;
  for (uint64_t i = 0; i < dst.bytes; ++i) {
    wrong += dst.data()[i] != 0xEE && dst.data()[i] != testing::pattern_byte(i, kSeed);
  }
  EXPECT_EQ(wrong, 0u);
  if (result.status.ok()) GTEST_SKIP() << "the transfer finished before the source died";
}

}  // namespace
}  // namespace marrowgate::communicator::engine
