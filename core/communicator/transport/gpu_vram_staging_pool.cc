/*
 * Carves one device allocation into equal slices and hands them out by index from a stack of free
 * indices. init() allocates and fills the stack, acquire() pops an index and turns it into an
 * address, release() pushes it back, and shutdown() frees the memory and returns the pool to its
 * state before init(). The in-use bits mirror the stack: an index is either on the stack with its
 * bit clear, or out with its bit set.
 */
#include "core/communicator/transport/gpu_vram_staging_pool.h"

#include "absl/strings/str_cat.h"
#include "core/cuda/cuda_backend.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {

// A zero slice size is accepted here without dividing by it; init() is what refuses it. Division
// rounds down: 10 MiB in 4 MiB slices gives 2.
GpuVramStagingPool::GpuVramStagingPool(int32_t device_id, uint64_t pool_bytes, uint64_t slice_bytes)
    : device_id_(device_id),
      pool_bytes_(pool_bytes),
      slice_bytes_(slice_bytes),
      slice_count_(slice_bytes == 0 ? 0 : pool_bytes / slice_bytes) {}

GpuVramStagingPool::~GpuVramStagingPool() {
  absl::Status status = shutdown();
  if (!status.ok()) LOG(WARNING) << "Failed to release VRAM staging pool: " << status;
}

absl::Status GpuVramStagingPool::init() {
  if (initialized_.load()) {
    return absl::FailedPreconditionError("GpuVramStagingPool already initialized");
  }
  if (slice_bytes_ == 0) {
    return absl::InvalidArgumentError("GpuVramStagingPool slice_bytes must be > 0");
  }
  if (pool_bytes_ < slice_bytes_) {
    return absl::InvalidArgumentError("GpuVramStagingPool pool_bytes must be >= slice_bytes");
  }
  if (pool_bytes_ % slice_bytes_ != 0) {
    LOG(WARNING) << "GpuVramStagingPool pool_bytes not aligned to slice_bytes; truncating "
                    "remainder. pool_bytes="
                 << pool_bytes_ << " slice_bytes=" << slice_bytes_;
  }
  absl::Status status = cuda::set_device(device_for_calls_());
  if (!status.ok()) return status;
  void* base = nullptr;
  // The full pool_bytes_ is allocated, including a remainder too short to be a slice.
  status = cuda::malloc(&base, pool_bytes_);
  if (!status.ok()) return status;
  base_.store(base);
  absl::MutexLock lock(&mu_);
  free_.clear();
  free_.reserve(slice_count_);
  // Indices go in ascending and come off the back, so a fresh pool hands out its highest slice
  // first.
  for (uint64_t i = 0; i < slice_count_; ++i) free_.push_back(static_cast<int32_t>(i));
  in_use_.assign(slice_count_, false);
  initialized_.store(true);
  return absl::OkStatus();
}

absl::StatusOr<VramSlice> GpuVramStagingPool::acquire() {
  absl::MutexLock lock(&mu_);
  if (!initialized_.load())
    return absl::FailedPreconditionError("GpuVramStagingPool not initialized");
  if (free_.empty()) {
    return absl::ResourceExhaustedError(
        absl::StrCat("GpuVramStagingPool exhausted: device_id=", device_id_,
                     " slice_bytes=", slice_bytes_, " pool_bytes=", pool_bytes_));
  }
  const int32_t index = free_.back();
  free_.pop_back();
  in_use_[index] = true;
  return VramSlice{static_cast<char*>(base_.load()) + static_cast<uint64_t>(index) * slice_bytes_,
                   slice_bytes_, index};
}

absl::Status GpuVramStagingPool::release(int32_t index) {
  absl::MutexLock lock(&mu_);
  if (!initialized_.load())
    return absl::FailedPreconditionError("GpuVramStagingPool not initialized");
  if (index < 0 || static_cast<uint64_t>(index) >= slice_count_) {
    return absl::InvalidArgumentError("GpuVramStagingPool slice index out of range");
  }
  // Without this check a double release would put the index on the stack twice, and two callers
  // would then share one slice.
  if (!in_use_[index]) return absl::NotFoundError("GpuVramStagingPool slice not in use");
  in_use_[index] = false;
  free_.push_back(index);
  return absl::OkStatus();
}

absl::Status GpuVramStagingPool::shutdown() {
  void* base = base_.load();
  // A pool that was not initialized, or is already shut down, has nothing to free, so repeated
  // calls succeed.
  if (base == nullptr) return absl::OkStatus();
  absl::Status status = cuda::set_device(device_for_calls_());
  if (!status.ok()) return status;
  status = cuda::free(base);
  if (!status.ok()) return status;
  // Cleared after the free has succeeded: the error returns above leave base_ set, so shutdown can
  // be tried again.
  base_.store(nullptr);
  absl::MutexLock lock(&mu_);
  free_.clear();
  in_use_.clear();
  initialized_.store(false);
  return absl::OkStatus();
}

std::optional<StagingRegion> GpuVramStagingPool::region() const {
  void* base = base_.load();
  if (base == nullptr || pool_bytes_ == 0) return std::nullopt;
  return StagingRegion{base, pool_bytes_};
}

}  // namespace marrowgate::communicator::engine
