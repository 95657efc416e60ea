// A source daemon's communicator in a process of its own, for the process-level tests and the
// benchmark: registers a host tensor and (unless the GPU key is empty) a simulated-GPU tensor,
// each filled with its byte pattern, prints "READY <port>" on stdout, serves until stdin ends,
// then unregisters both and exits 0.
//
// Usage: communicator_test_source <host_key> <gpu_key or -> <bytes> <seed> <lanes>
//        <buffers_per_flow> <slice_bytes> [prefault: 0|1] [lane_send_bound_ms] [gpu_channels]
//        [staging_wait_ms]
// (the last three: 0 or absent keeps the communicator's own value).

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "absl/time/time.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/communicator/engine/testing/communicator_test_peer.h"
#include "core/cuda/cuda_backend.h"
#include "glog/logging.h"

using marrowgate::communicator::engine::Communicator;
namespace testing = marrowgate::communicator::engine::testing;

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  google::InitGoogleLogging(argv[0]);
  FLAGS_minloglevel = 0;  // the test reads its lines, whatever GLOG_minloglevel says
  if (argc < 8) {
    std::fprintf(stderr, "usage: %s host_key gpu_key bytes seed lanes buffers_per_flow slice\n",
                 argv[0]);
    return 2;
  }
  const std::string host_key = argv[1];
  const std::string gpu_key = std::string(argv[2]) == "-" ? "" : argv[2];
  const uint64_t bytes = std::strtoull(argv[3], nullptr, 10);
  const uint32_t seed = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  const int lanes = std::atoi(argv[5]);
  const int buffers_per_flow = std::atoi(argv[6]);
  const uint64_t slice = std::strtoull(argv[7], nullptr, 10);
  const bool prefault = argc > 8 && std::atoi(argv[8]) != 0;
  const int64_t lane_send_bound_ms = argc > 9 ? std::atoll(argv[9]) : 0;
  const int gpu_channels = argc > 10 ? std::atoi(argv[10]) : 0;
  const int64_t staging_wait_ms = argc > 11 ? std::atoll(argv[11]) : 0;

  auto config = testing::loopback_config(lanes, buffers_per_flow);
  if (gpu_channels > 0) config.mutable_stager()->set_expected_gpu_channels(gpu_channels);
  auto pools = testing::loopback_pools(lanes, buffers_per_flow, slice);
  pools.staging_wait_timeout = absl::Milliseconds(staging_wait_ms);
  auto comm = std::make_unique<Communicator>(config, std::move(pools), 0);
  if (lane_send_bound_ms > 0) {
    marrowgate::communicator::transport::MTcpLaneBounds bounds;
    bounds.send = absl::Milliseconds(lane_send_bound_ms);
    marrowgate::communicator::engine::CommunicatorTestPeer(*comm).set_lane_bounds(bounds);
  }
  void* host = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | (prefault ? MAP_POPULATE : 0), -1, 0);
  CHECK(host != MAP_FAILED) << "no memory for the host tensor";
  testing::fill_pattern(static_cast<uint8_t*>(host), bytes, seed);
  Communicator::RegisterTensorOptions options;
  CHECK(
      comm->register_tensor(host_key, reinterpret_cast<uint64_t>(host), bytes, 0, 0, options).ok());
  void* gpu = nullptr;
  if (!gpu_key.empty()) {
    CHECK(marrowgate::cuda::set_device(0).ok());
    CHECK(marrowgate::cuda::malloc(&gpu, bytes).ok());
    // Device memory of the simulated backend is host-addressable.
    testing::fill_pattern(static_cast<uint8_t*>(gpu), bytes, seed + 1);
    options.gpu_tcp_staging = true;
    CHECK(
        comm->register_tensor(gpu_key, reinterpret_cast<uint64_t>(gpu), bytes, 1, 0, options).ok());
  }
  const absl::Status init = comm->init("127.0.0.1", 0, -1);
  CHECK(init.ok()) << init;
  std::printf("READY %d\n", comm->local_port());
  std::fflush(stdout);

  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
  }
  CHECK(comm->unregister_tensor(host_key).ok());
  if (!gpu_key.empty()) CHECK(comm->unregister_tensor(gpu_key).ok());
  comm.reset();
  if (gpu != nullptr) CHECK(marrowgate::cuda::free(gpu).ok());
  ::munmap(host, bytes);
  return 0;
}
