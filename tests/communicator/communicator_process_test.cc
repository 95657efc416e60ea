// Two communicators in two processes on 127.0.0.1: the source program registers a host tensor
// and a simulated-GPU tensor; this process reads them into host and simulated-GPU memory.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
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

// The source program as a child: stdin is its life line, stderr goes to a file.
class SourceProcess {
 public:
  SourceProcess(const std::string& host_key, const std::string& gpu_key, int lanes) {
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
      execl(MG_SOURCE_BINARY, MG_SOURCE_BINARY, host_key.c_str(), gpu_key.c_str(), bytes.c_str(),
            seed.c_str(), lane_text.c_str(), "4", slice.c_str(), static_cast<char*>(nullptr));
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
