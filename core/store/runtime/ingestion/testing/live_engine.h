#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/common/memory/memory_location.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/runtime/async_runtime.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/records/device_key.h"
#include "core/store/records/store_engine_options.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/ingestion/materialization_facade.h"
#include "core/store/runtime/ingestion/materialize_request.h"
#include "core/store/store_engine.h"
#include "gtest/gtest.h"

// What tests of the materialization machinery share about a live store engine on the simulated
// GPU backend: its options and a look at the bytes a handed-out replica holds.
namespace marrowgate::store::runtime::ingestion::testing {

// Chunks of four test slices: a load of a few chunks crosses slice and chunk boundaries.
inline constexpr uint64_t kLiveEngineChunk = 4 * common::memory::testing::kTestSlice;

// The host, and GPU `ordinal` of the simulated backend, as requests name them.
inline const DeviceKey kCpu{DeviceKey::Kind::kCpu, -1, ""};
inline DeviceKey gpu(int32_t ordinal) { return DeviceKey{DeviceKey::Kind::kGpu, ordinal, ""}; }

// A 32-slice test pinned pool, test-sized slices and kLiveEngineChunk chunks, two I/O threads and
// peers on 127.0.0.1, running on `runtime`. No storage path and no global store client.
inline StoreEngineOptions live_engine_options(std::shared_ptr<common::AsyncRuntime> runtime) {
  StoreEngineOptions options;
  options.memory_pool = common::memory::testing::make_test_pool(32);
  options.tx_slice_bytes = common::memory::testing::kTestSlice;
  options.artifact_chunk_bytes = kLiveEngineChunk;
  options.async_runtime = std::move(runtime);
  options.p2p_host = "127.0.0.1";
  options.io_threads = 2;
  return options;
}

// The configuration of a second facade over `engine`'s components, with `hooks` (which the
// engine's own facade has none of) and `storage_path` as its disk root.
inline MaterializationFacade::Config facade_config(
    StoreEngine& engine, std::shared_ptr<MaterializationFacade::Hooks> hooks,
    std::filesystem::path storage_path = {}) {
  MaterializationFacade::Config config;
  config.runtime_context = engine.runtime_context();
  config.replica_runtime = &engine.replica_runtime();
  config.metadata_gateway = &engine.metadata_gateway();
  config.storage_path = std::move(storage_path);
  config.load = {.artifact_chunk_bytes = kLiveEngineChunk,
                 .pinned_allocation_timeout_ms = 1000,
                 .io_threads = 2};
  config.options = &engine.options();
  config.hooks = std::move(hooks);
  return config;
}

// The bytes the handle's replica holds at its target once its load finished (waiting at most 30 s
// when the handle has a ready signal); empty, with a test failure, when the load failed or the
// replica is not registered. Simulated device memory is host memory, so both are read in place.
inline std::string loaded_replica_bytes(ReplicaInstanceRegistry& registry,
                                        const loading::ReplicaHandle& handle) {
  if (handle.ready != nullptr) {
    std::optional<absl::Status> done = handle.ready->wait_for(absl::Seconds(30));
    EXPECT_TRUE(done.has_value() && done->ok()) << (done ? done->ToString() : "pending");
  }
  absl::StatusOr<std::shared_ptr<replica::Replica>> found = registry.find(handle.key);
  EXPECT_TRUE(found.ok()) << found.status();
  if (!found.ok()) return "";
  const common::memory::MemoryLocation where = handle.key.device.kind == DeviceKey::Kind::kGpu
                                                   ? common::memory::MemoryLocation::kGpu
                                                   : common::memory::MemoryLocation::kCpu;
  std::vector<void*> pointers = (*found)->get_pointer(where);
  EXPECT_FALSE(pointers.empty());
  if (pointers.empty()) return "";
  return std::string(static_cast<const char*>(pointers[0]), *(*found)->artifact_size());
}

// Device memory of the simulated GPU 0, freed at the end.
class DeviceBuffer {
 public:
  explicit DeviceBuffer(uint64_t n) : size_(n) {
    EXPECT_TRUE(cuda::set_device(0).ok());
    EXPECT_TRUE(cuda::malloc(&ptr_, n).ok());
  }
  ~DeviceBuffer() { (void)cuda::free(ptr_); }
  uint64_t address() const { return reinterpret_cast<uint64_t>(ptr_); }
  std::string bytes() const {
    std::string out(size_, '\0');
    EXPECT_TRUE(cuda::memcpy(out.data(), ptr_, size_, cuda::cudaMemcpyDeviceToHost).ok());
    return out;
  }

 private:
  void* ptr_ = nullptr;
  uint64_t size_;
};

}  // namespace marrowgate::store::runtime::ingestion::testing
