#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"

namespace marrowgate::communicator::engine {

// A contiguous memory region that staging units live in (a pinned slab, a VRAM pool).
struct StagingRegion {
  void* base = nullptr;
  uint64_t length = 0;
};

struct VramSlice {
  void* address = nullptr;
  uint64_t bytes = 0;
  int32_t index = -1;
};

// One device allocation on one GPU, cut into fixed slices handed out from a free stack (the last
// freed is reused first). Thread-safe: one mutex guards the free stack, the in-use bits and the
// initialized flag; the device calls in init/shutdown run outside it. Shared by the GPU VRAM
// stager and the communicator, which registers region() for RDMA once.
class GpuVramStagingPool {
 public:
  // Nothing is allocated until init. A negative device_id means device 0 when made current.
  GpuVramStagingPool(int32_t device_id, uint64_t pool_bytes, uint64_t slice_bytes);
  ~GpuVramStagingPool();
  GpuVramStagingPool(const GpuVramStagingPool&) = delete;
  GpuVramStagingPool& operator=(const GpuVramStagingPool&) = delete;

  // FailedPrecondition when already initialized; InvalidArgument for a zero slice or a pool below
  // one slice; a device error is returned unchanged.
  absl::Status init();
  // ResourceExhausted when every slice is out.
  absl::StatusOr<VramSlice> acquire();
  // InvalidArgument for an index outside the pool, NotFound for a slice that is not out.
  absl::Status release(int32_t index);
  // Frees the allocation; the pool can be initialized again afterwards. On a device error the pool
  // keeps its state.
  absl::Status shutdown();
  std::optional<StagingRegion> region() const;

  int32_t device_id() const { return device_id_; }
  uint64_t pool_bytes() const { return pool_bytes_; }
  uint64_t slice_bytes() const { return slice_bytes_; }
  uint64_t slice_count() const { return slice_count_; }
  bool initialized() const { return initialized_.load(); }

 private:
  int device_for_calls_() const { return device_id_ < 0 ? 0 : device_id_; }

  const int32_t device_id_;
  const uint64_t pool_bytes_;
  const uint64_t slice_bytes_;
  const uint64_t slice_count_;
  std::atomic<void*> base_{nullptr};

  mutable absl::Mutex mu_;
  std::vector<int32_t> free_ ABSL_GUARDED_BY(mu_);
  std::vector<bool> in_use_ ABSL_GUARDED_BY(mu_);
  std::atomic<bool> initialized_{false};
};

}  // namespace marrowgate::communicator::engine
