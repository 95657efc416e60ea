#pragma once

#include <cstdint>
#include <memory>

#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/runtime/async_runtime.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/store/components/communication_manager.h"
#include "core/store/store_engine.h"
#include "glog/logging.h"

// The live store engine the byte-artifact body benchmarks stage on, as the daemon runs it: host
// replicas in shared memory (with a prefaulted reserve of `prefault_bytes`, 0: none), 64 MiB
// chunks, a pinned pool of 4 MiB slices and a communicator on 127.0.0.1. The engine must go
// before `runtime` drains.
namespace marrowgate::bench {

inline std::shared_ptr<store::StoreEngine> make_body_bench_engine(
    std::shared_ptr<common::AsyncRuntime> runtime, uint64_t prefault_bytes = 0) {
  namespace fixtures = communicator::engine::testing;
  constexpr uint64_t kSliceBytes = 4 << 20;
  auto manager = std::make_shared<store::components::CommunicationManager>();
  CHECK(manager
            ->initialize_with_pools("127.0.0.1", 0, fixtures::loopback_config(2, 4),
                                    fixtures::loopback_pools(2, 4, 1 << 20, 2))
            .ok());
  store::StoreEngineOptions options;
  auto pool = common::memory::PinnedBufferPool::create(16 * kSliceBytes, kSliceBytes, {});
  CHECK(pool.ok()) << pool.status();
  options.memory_pool = std::move(*pool);
  options.tx_slice_bytes = kSliceBytes;
  options.artifact_chunk_bytes = uint64_t{64} << 20;
  options.async_runtime = std::move(runtime);
  options.communication_manager = std::move(manager);
  options.p2p_host = "127.0.0.1";
  options.io_threads = 4;
  options.cpu_shared_memory_prefault_bytes = prefault_bytes;
  return std::make_shared<store::StoreEngine>(std::move(options));
}

}  // namespace marrowgate::bench
