// Moves BYTES from pinned host memory to host memory between two MTCP transports on 127.0.0.1
// with K lanes and prints "mtcp lanes=K bytes=N secs=S". The source range is sent ROUNDS times
// (one read request each), so BYTES = ROUNDS * range.
// usage: mtcp_loopback K [RANGE_MIB] [ROUNDS]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/common/memory/pinned_buffer_pool.h"
#include "core/communicator/engine/memory_stager.h"
#include "core/communicator/transport/mtcp_transport.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/read_request.h"
#include "glog/logging.h"

namespace {

using marrowgate::common::memory::PinnedBufferPool;
using marrowgate::communicator::engine::HostPinnedCpuStager;
using marrowgate::communicator::transport::MTcpTransport;
using marrowgate::communicator::transport::PartitionTensor;
using marrowgate::communicator::transport::ReadRequest;

constexpr uint64_t kUnit = 4 << 20;
constexpr int kSegmentsPerWindow = 8;

std::shared_ptr<PinnedBufferPool> make_pool(uint64_t bytes) {
  auto pool = PinnedBufferPool::create(bytes, kUnit);
  CHECK(pool.ok()) << pool.status();
  return *pool;
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 1;
  google::InitGoogleLogging(argv[0]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s K [RANGE_MIB] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int k = std::atoi(argv[1]);
  const uint64_t range = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64) << 20;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 64;
  // One lane is a two-lane transport limited to one lane per flow.
  const int conn_count = k < 2 ? 2 : k;
  const int buffers_per_flow = k < 2 ? 1 : 0;

  auto make_transport = [&] {
    auto pool = make_pool(static_cast<uint64_t>(conn_count + 2) * kUnit);
    auto stager = std::make_shared<HostPinnedCpuStager>(pool, conn_count);
    return std::make_shared<MTcpTransport>(conn_count, stager, stager, pool, buffers_per_flow);
  };
  auto receiver = make_transport();
  auto sender = make_transport();
  uint16_t port = 0;
  CHECK_EQ(receiver->listen("127.0.0.1", &port), 0);
  CHECK_EQ(sender->connect("127.0.0.1", port, 3), 0);
  while (!receiver->ready() || !sender->ready()) std::this_thread::yield();

  auto source_pool = make_pool(range);
  std::vector<void*> source_slices;
  CHECK_EQ(source_pool->allocate(range, &source_slices, std::chrono::milliseconds(0)), 0);
  auto* src = static_cast<uint8_t*>(source_slices.front());
  for (uint64_t i = 0; i < range; i += 4096) src[i] = static_cast<uint8_t>(i >> 12);
  std::vector<uint8_t> dst(range);
  std::memset(dst.data(), 0, dst.size());

  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    auto tensor = std::make_shared<PartitionTensor>("bench", dst.data(), range, 0, nullptr);
    auto request = std::make_shared<ReadRequest>("bench", "127.0.0.1", port, tensor, 0, round, 0);
    request->stage_hint = kUnit;
    auto result = request->get_future();
    CHECK_EQ(receiver->recv(request), 0);
    std::vector<std::future<void>> windows;
    uint32_t index = 0;
    for (uint64_t u = 0; u < range; ++index) {
      auto done = std::make_shared<std::promise<void>>();
      windows.push_back(done->get_future());
      MTcpTransport::StageSendWindow w;
      w.request_id = "bench";
      w.window_index = index;
      w.total_bytes = range;
      w.stage_unit = kUnit;
      w.pending = std::make_shared<std::atomic<int32_t>>(0);
      w.on_complete = [done] { done->set_value(); };
      for (int s = 0; s < kSegmentsPerWindow && u < range; ++s, u += kUnit) {
        MTcpTransport::StageSendSegment segment;
        segment.data = src + u;
        segment.bytes = std::min(kUnit, range - u);
        segment.offset = u;
        segment.on_done = [](int32_t status) { CHECK_EQ(status, 0); };
        w.segments.push_back(std::move(segment));
      }
      sender->enqueue_stage_window(std::move(w));
    }
    for (auto& f : windows) f.wait();
    CHECK(result.get().status.ok());
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  CHECK(std::memcmp(src, dst.data(), range) == 0) << "received bytes differ";
  std::printf("mtcp lanes=%d bytes=%llu secs=%.6f\n", k,
              static_cast<unsigned long long>(range * rounds), secs);
  CHECK_EQ(source_pool->deallocate(source_slices), 0);
  return 0;
}
