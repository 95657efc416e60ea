// Reads a host tensor of another process with Communicator::read_tensor over K MTCP lanes on
// 127.0.0.1 and prints "communicator lanes=K bytes=N secs=S" for the fastest of ROUNDS reads.
// The source is tests/communicator's source program; both tensors are prefaulted, so no read
// pays for first touch. Credit: buffers_per_flow = 4K staging units of SLICE_MIB (2 MiB) each by
// default, so every lane has four segments (8 MiB) in flight.
// usage: communicator_read SOURCE_BINARY K [GIB] [ROUNDS] [SLICE_MIB] [BUFFERS_PER_FLOW]

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/transport/read_request.h"
#include "glog/logging.h"

namespace testing = marrowgate::communicator::engine::testing;
using marrowgate::communicator::engine::Communicator;

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 1;  // warnings and above: the per-read info lines would cost time
  google::InitGoogleLogging(argv[0]);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOURCE_BINARY K [GIB] [ROUNDS] [SLICE_MIB]\n", argv[0]);
    return 2;
  }
  const std::string source_binary = argv[1];
  const int lanes = std::atoi(argv[2]);
  const uint64_t bytes = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4) << 30;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 2;
  const uint64_t slice = (argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 2) << 20;
  const int buffers_per_flow = argc > 6 ? std::atoi(argv[6]) : 4 * lanes;
  const std::string key = testing::random_key("bench-");

  int in[2], out[2];
  CHECK(::pipe(in) == 0 && ::pipe(out) == 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    // The source's log goes to a file beside the run, warnings and above only.
    const char* dir = std::getenv("TEST_TMPDIR");
    const std::string log = std::string(dir != nullptr ? dir : "/tmp") + "/communicator_source.log";
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log_fd >= 0) ::dup2(log_fd, STDERR_FILENO);
    ::setenv("GLOG_minloglevel", "1", 1);
    ::close(in[1]);
    ::close(out[0]);
    const std::string b = std::to_string(bytes), k = std::to_string(lanes),
                      f = std::to_string(buffers_per_flow), s = std::to_string(slice);
    execl(source_binary.c_str(), source_binary.c_str(), key.c_str(), "-", b.c_str(), "1", k.c_str(),
          f.c_str(), s.c_str(), "1", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  char line[64] = {};
  size_t got = 0;
  while (got < sizeof(line) - 1) {
    pollfd p{out[0], POLLIN, 0};
    CHECK(::poll(&p, 1, 600000) > 0) << "source program did not start";
    const ssize_t n = ::read(out[0], line + got, 1);
    CHECK(n == 1) << "source program ended early";
    if (line[got++] == '\n') break;
  }
  int port = 0;
  CHECK(std::sscanf(line, "READY %d", &port) == 1) << "bad source line: " << line;

  Communicator reader(testing::loopback_config(lanes, buffers_per_flow),
                      testing::loopback_pools(lanes, buffers_per_flow, slice), 0);
  CHECK(reader.init("127.0.0.1", 0, -1).ok());
  void* dst = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  CHECK(dst != MAP_FAILED);
  // A first small read sets the channel and its lanes up, outside the timed reads.
  auto warm = reader.read_tensor(key, reinterpret_cast<uint64_t>(dst), slice, 0, 0, "127.0.0.1",
                                 static_cast<uint16_t>(port), 0);
  CHECK(warm.get().status.ok());
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    auto future = reader.read_tensor(key, reinterpret_cast<uint64_t>(dst), bytes, 0, 0, "127.0.0.1",
                                     static_cast<uint16_t>(port), 0);
    const auto result = future.get();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    CHECK(result.status.ok()) << result.status;
    best = std::min(best, secs);
  }
  // A sample of every MiB and the tail: a whole check of 4 GiB would take longer than the reads.
  const auto* bytes_read = static_cast<const uint8_t*>(dst);
  for (uint64_t at = 0; at < bytes; at += uint64_t{1} << 20) {
    const uint64_t n = std::min<uint64_t>(4096, bytes - at);
    CHECK(testing::first_mismatch(bytes_read + at, n, 1, at) == n) << "bytes read differ at " << at;
  }
  CHECK(testing::first_mismatch(bytes_read + bytes - 64, 64, 1, bytes - 64) == 64);
  ::close(in[1]);  // the source unregisters and exits
  ::waitpid(pid, nullptr, 0);
  std::printf("communicator lanes=%d bytes=%llu secs=%.6f buffers_per_flow=%d slice_bytes=%llu\n",
              lanes, static_cast<unsigned long long>(bytes), best, buffers_per_flow,
              static_cast<unsigned long long>(slice));
  return 0;
}
