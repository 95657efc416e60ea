#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/communicator/transport/gpu_vram_staging_pool.h"

namespace marrowgate::common::memory {
class PinnedBufferPool;
}

namespace marrowgate::communicator::transport {
class PartitionTensor;
}

namespace marrowgate::communicator::engine {

// 1: answer Unavailable at once when the stager's pool has no free unit; anything else lets the
// stager try the allocation.
using StageMode = int32_t;
inline constexpr StageMode kStageModeFailFast = 1;

// Owns fixed-size staging units: stage copies one range of a registered source tensor into a free
// unit and returns its address (the exposed pointer, which the peer reads); release_staged_buffer
// gives the unit back; find_staging_region maps an exposed pointer to the region that contains
// it, so that the region is registered for RDMA once. Every failed stage leaves no unit behind.
// Unavailable and ResourceExhausted mean "no unit free now, retry"; other errors end the transfer.
// Null pointers passed to release_staged_buffer or find_staging_region are a programming error.
// Implementations are thread-safe. Held by shared ownership.
class MemoryStager {
 public:
  virtual ~MemoryStager() = default;
  virtual absl::StatusOr<void*> stage(std::shared_ptr<transport::PartitionTensor> tensor,
                                      uint64_t offset, uint64_t bytes, StageMode mode) = 0;
  virtual absl::Status release_staged_buffer(void* exposed_ptr) = 0;
  virtual std::optional<StagingRegion> find_staging_region(const void* address) = 0;
  virtual uint64_t staging_unit_bytes() = 0;
  virtual uint64_t staging_capacity() = 0;
};

// GPU tensors, copied device-to-device into slices of a VRAM pool on the same GPU. Ignores the
// mode. Changes the calling thread's current device in stage.
class GpuVramRdmaStager final : public MemoryStager {
 public:
  explicit GpuVramRdmaStager(std::shared_ptr<GpuVramStagingPool> pool);

  absl::StatusOr<void*> stage(std::shared_ptr<transport::PartitionTensor> tensor, uint64_t offset,
                              uint64_t bytes, StageMode mode) override;
  absl::Status release_staged_buffer(void* exposed_ptr) override;
  std::optional<StagingRegion> find_staging_region(const void* address) override;
  uint64_t staging_unit_bytes() override { return pool_->slice_bytes(); }
  uint64_t staging_capacity() override { return pool_->slice_count(); }

 private:
  const std::shared_ptr<GpuVramStagingPool> pool_;
  absl::Mutex mu_;
  absl::flat_hash_map<void*, int32_t> slices_ ABSL_GUARDED_BY(mu_);
};

struct StageTimings {
  uint64_t bytes = 0;
  int64_t alloc_us = 0;
  int64_t lease_us = 0;
  int64_t memcpy_us = 0;
  int64_t total_us = 0;
};

// Host tensors, copied into whole chunks of a pinned pool.
class HostPinnedCpuStager final : public MemoryStager {
 public:
  // Held for the duration of one copy.
  class LeaseHandle {
   public:
    virtual ~LeaseHandle() = default;
  };
  // Consulted around each copy (for example to keep the source range from being retired).
  class LeaseProvider {
   public:
    virtual ~LeaseProvider() = default;
    virtual std::unique_ptr<LeaseHandle> acquire_lease(const std::string& key, uint64_t offset,
                                                       uint64_t bytes) = 0;
  };
  // The process's one provider whose leases do nothing.
  static const std::shared_ptr<LeaseProvider>& no_op_lease_provider();

  // pool must not be null; capacity is the number of units the stager is meant to hold at once.
  HostPinnedCpuStager(std::shared_ptr<common::memory::PinnedBufferPool> pool, uint64_t capacity);

  absl::StatusOr<void*> stage(std::shared_ptr<transport::PartitionTensor> tensor, uint64_t offset,
                              uint64_t bytes, StageMode mode) override;
  absl::Status release_staged_buffer(void* exposed_ptr) override;
  std::optional<StagingRegion> find_staging_region(const void* address) override;
  uint64_t staging_unit_bytes() override { return chunk_size_; }
  uint64_t staging_capacity() override { return capacity_; }

  std::optional<StageTimings> stage_timings(const void* exposed_ptr) const;
  void set_lease_provider(std::shared_ptr<LeaseProvider> provider);

 private:
  struct Record {
    std::vector<void*> buffers;  // as the pool returned them; the first is the exposed pointer
    StageTimings timings;
  };

  const std::shared_ptr<common::memory::PinnedBufferPool> pool_;
  const uint64_t chunk_size_;
  const uint64_t capacity_;
  mutable absl::Mutex mu_;
  absl::flat_hash_map<const void*, Record> records_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<LeaseProvider> lease_provider_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::communicator::engine
