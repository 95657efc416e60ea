// Pinned-memory throughput: pool slices allocated and freed per second with 1, 4 and 16 threads
// (against malloc/free of the same size on the same threads, the cost a component would pay
// without a pool), and streaming-buffer hand-offs per second with N producers and M consumers.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/streaming_pinned_buffer.h"
#include "glog/logging.h"

namespace {

using marrowgate::common::memory::PinnedBufferPool;
using marrowgate::common::memory::StreamingPinnedBuffer;

constexpr size_t kSlice = 64 << 10;

std::shared_ptr<PinnedBufferPool> make_pool(size_t slices) {
  auto pool = PinnedBufferPool::create(slices * kSlice, kSlice);
  CHECK(pool.ok()) << pool.status();
  return *pool;
}

// One pool shared by every thread of a run, never destroyed.
PinnedBufferPool& shared_pool() {
  static auto* pool = new std::shared_ptr<PinnedBufferPool>(make_pool(256));
  return **pool;
}

void BM_PoolSliceAllocateFree(benchmark::State& state) {
  PinnedBufferPool& pool = shared_pool();
  std::vector<void*> slices;
  slices.reserve(1);
  for (auto _ : state) {
    if (pool.allocate(kSlice, &slices, std::chrono::milliseconds(60000), "bench") != 0) {
      state.SkipWithError("allocate failed");
      break;
    }
    pool.deallocate(slices);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolSliceAllocateFree)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_MallocFreeBaseline(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(kSlice);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFreeBaseline)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// One production cycle per iteration: producers fill and publish kHandOffs chunks between them,
// consumers take and return them, and the cycle ends with the end-of-production status.
void BM_StreamingHandOff(benchmark::State& state) {
  constexpr int kHandOffs = 20000;
  constexpr size_t kSlots = 16;
  const int producers = static_cast<int>(state.range(0));
  const int consumers = static_cast<int>(state.range(1));
  auto pool = make_pool(kSlots);
  StreamingPinnedBuffer buffer(kSlots, kSlice, pool);
  CHECK(buffer.initialize(std::chrono::milliseconds(0), "bench").ok());

  for (auto _ : state) {
    CHECK(buffer.reset_for_new_production().ok());
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c) {
      threads.emplace_back([&] {
        for (auto chunk = buffer.get_ready_chunk(); chunk.ok(); chunk = buffer.get_ready_chunk()) {
          CHECK(buffer.return_chunk(chunk->slot_id).ok());
        }
      });
    }
    std::vector<std::thread> producing;
    for (int p = 0; p < producers; ++p) {
      producing.emplace_back([&, p] {
        for (int i = p; i < kHandOffs; i += producers) {
          auto slot = buffer.get_free_chunk();
          CHECK(slot.ok()) << slot.status();
          static_cast<char*>(buffer.chunk_data(*slot))[0] = static_cast<char>(i);
          CHECK(buffer.mark_chunk_ready(*slot, static_cast<uint64_t>(i), 1).ok());
        }
      });
    }
    for (std::thread& t : producing) t.join();
    buffer.mark_production_complete();
    for (std::thread& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kHandOffs);
  CHECK(buffer.release().ok());
}
BENCHMARK(BM_StreamingHandOff)
    ->ArgNames({"producers", "consumers"})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({4, 1})
    ->Args({4, 4})
    ->Args({16, 16})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
