// Moves BYTES from pinned host memory to host memory between two MTCP transports on 127.0.0.1
// with K lanes and prints "mtcp lanes=K bytes=N secs=S". The source range is sent ROUNDS times
// (one read request each), so BYTES = ROUNDS * range. The stage unit is 4 MiB, or range / K when
// that is smaller, so that every lane carries a part of every range. DEPTH reads are in flight at
// once (default 1), each into its own destination range (DEPTH of them, re-used in turn), so
// that a small range does not leave the lanes idle between one read's end and the next's start.
// usage: mtcp_loopback K [RANGE_KIB] [ROUNDS] [DEPTH]   (RANGE_KIB defaults to 65536)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/common/memory/pinned_buffer_pool.h"
#include "core/communicator/transport/memory_stager.h"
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
using marrowgate::communicator::transport::ReadResult;

constexpr uint64_t kUnit = 4 << 20;
constexpr int kSegmentsPerWindow = 8;

std::shared_ptr<PinnedBufferPool> make_pool(uint64_t bytes) {
  auto pool = PinnedBufferPool::create((bytes + kUnit - 1) / kUnit * kUnit, kUnit);
  CHECK(pool.ok()) << pool.status();
  return *pool;
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 1;
  google::InitGoogleLogging(argv[0]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s K [RANGE_KIB] [ROUNDS] [DEPTH]\n", argv[0]);
    return 2;
  }
  const int k = std::atoi(argv[1]);
  const uint64_t range = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 65536) << 10;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 64;
  const int depth = std::max(1, argc > 4 ? std::atoi(argv[4]) : 1);
  CHECK(k >= 1 && range >= static_cast<uint64_t>(k) * 4096 && rounds >= 1);
  const uint64_t unit = std::min(kUnit, (range / k + 4095) / 4096 * 4096);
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
  std::vector<std::vector<uint8_t>> dst(depth, std::vector<uint8_t>(range));
  for (auto& d : dst) std::memset(d.data(), 0, d.size());

  // Posts read `round` on the receiver and queues its windows on the sender; both ends keep the
  // reads' order, so several may be in flight at once.
  struct InFlight {
    std::future<ReadResult> result;
    std::vector<std::future<void>> windows;
  };
  auto issue = [&](int round) {
    InFlight flight;
    auto tensor = std::make_shared<PartitionTensor>("bench", dst[round % depth].data(), range, 0,
                                                    nullptr);
    auto request = std::make_shared<ReadRequest>("bench", "127.0.0.1", port, tensor, 0, round, 0);
    request->stage_hint = unit;
    flight.result = request->get_future();
    CHECK_EQ(receiver->recv(request), 0);
    uint32_t index = 0;
    for (uint64_t u = 0; u < range; ++index) {
      auto done = std::make_shared<std::promise<void>>();
      flight.windows.push_back(done->get_future());
      MTcpTransport::StageSendWindow w;
      w.request_id = "bench";
      w.window_index = index;
      w.total_bytes = range;
      w.stage_unit = unit;
      w.pending = std::make_shared<std::atomic<int32_t>>(0);
      w.on_complete = [done] { done->set_value(); };
      for (int s = 0; s < kSegmentsPerWindow && u < range; ++s, u += unit) {
        MTcpTransport::StageSendSegment segment;
        segment.data = src + u;
        segment.bytes = std::min(unit, range - u);
        segment.offset = u;
        segment.on_done = [](int32_t status) { CHECK_EQ(status, 0); };
        w.segments.push_back(std::move(segment));
      }
      sender->enqueue_stage_window(std::move(w));
    }
    return flight;
  };

  const auto start = std::chrono::steady_clock::now();
  std::deque<InFlight> flights;
  for (int round = 0; round < rounds; ++round) {
    if (static_cast<int>(flights.size()) == depth) {
      for (auto& f : flights.front().windows) f.wait();
      CHECK(flights.front().result.get().status.ok());
      flights.pop_front();
    }
    flights.push_back(issue(round));
  }
  for (auto& flight : flights) {
    for (auto& f : flight.windows) f.wait();
    CHECK(flight.result.get().status.ok());
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int d = 0; d < std::min(depth, rounds); ++d) {
    CHECK(std::memcmp(src, dst[d].data(), range) == 0) << "received bytes differ";
  }
  std::printf("mtcp lanes=%d bytes=%llu secs=%.6f\n", k,
              static_cast<unsigned long long>(range * rounds), secs);
  CHECK_EQ(source_pool->deallocate(source_slices), 0);
  return 0;
}
