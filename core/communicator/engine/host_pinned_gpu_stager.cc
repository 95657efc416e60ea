/*
 * Copies pieces of GPU tensors into pinned host chunks and hands out the chunk addresses until the
 * caller gives them back. A chunk's slot passes from the pinned buffer to a guard inside stage,
 * then to the exposed_ map under the chunk's address, and release_staged_buffer sends it back to
 * the buffer. The mutex covers the map and the making of the buffer, but not waiting for a chunk
 * or copying.
 */
#include "core/communicator/engine/host_pinned_gpu_stager.h"

#include <chrono>
#include <utility>

#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/streaming_chunk_guard.h"
#include "core/common/memory/streaming_pinned_buffer.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/cuda/cuda_backend.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {

HostPinnedGpuStager::HostPinnedGpuStager(uint64_t chunk_size, uint64_t num_buffers,
                                         std::shared_ptr<common::memory::PinnedBufferPool> pool)
    : chunk_size_(chunk_size), num_buffers_(num_buffers), pool_(std::move(pool)) {
  CHECK(chunk_size_ > 0) << "HostPinnedGpuStager chunk_size must be > 0";
  CHECK(num_buffers_ > 0) << "HostPinnedGpuStager num_buffers must be > 0";
  CHECK(pool_ != nullptr) << "HostPinnedGpuStager pool must not be null";
}

HostPinnedGpuStager::~HostPinnedGpuStager() = default;

absl::StatusOr<std::shared_ptr<common::memory::StreamingPinnedBuffer>>
HostPinnedGpuStager::buffer_() {
  // Held across the pool allocation: concurrent first callers make one buffer between them, and
  // a failed initialisation leaves the buffer for the next caller to try again.
  absl::MutexLock lock(&mu_);
  // buffer_ready_ is separate from the pointer because the object exists before initialize has
  // succeeded; a non-null buffer_obj_ alone does not mean it is usable.
  if (buffer_ready_) return buffer_obj_;
  if (buffer_obj_ == nullptr) {
    buffer_obj_ = std::make_shared<common::memory::StreamingPinnedBuffer>(
        static_cast<size_t>(num_buffers_), static_cast<size_t>(chunk_size_), pool_);
  }
  absl::Status init = buffer_obj_->initialize(std::chrono::milliseconds(0), {});
  if (!init.ok()) return init;
  buffer_ready_ = true;
  return buffer_obj_;
}

absl::StatusOr<void*> HostPinnedGpuStager::stage(std::shared_ptr<transport::PartitionTensor> tensor,
                                                 uint64_t offset, uint64_t bytes, StageMode mode) {
  if (bytes == 0 || bytes > chunk_size_) {
    return absl::InvalidArgumentError("HostPinnedGpuStager: bytes must be within (0, chunk_size]");
  }
  // Subtracting after the first test avoids wrap-around: offset 2^64-1 with 2 bytes would sum to 1
  // and look in range.
  if (offset > tensor->bytes() || bytes > tensor->bytes() - offset) {
    return absl::InvalidArgumentError("HostPinnedGpuStager: staging beyond tensor bounds");
  }
  absl::StatusOr<std::shared_ptr<common::memory::StreamingPinnedBuffer>> buffer = buffer_();
  if (!buffer.ok()) return buffer.status();

  // Until release_for_async, the guard owns the chunk, so each early return below gives it back.
  common::memory::StreamingChunkGuard guard(*buffer);
  absl::StatusOr<void*> chunk = mode == kStageModeFailFast ? guard.try_acquire() : guard.acquire();
  if (!chunk.ok()) return chunk.status();
  // A negative device_id is treated as GPU 0.
  const int device = tensor->device_id <= 0 ? 0 : tensor->device_id;
  absl::Status status = cuda::set_device(device);
  if (!status.ok()) return status;
  status = cuda::memcpy(*chunk, static_cast<const char*>(tensor->addr()) + offset, bytes,
                        cuda::cudaMemcpyDeviceToHost);
  if (!status.ok()) return status;
  // The chunk index comes from rounding down: with 4096-byte chunks, offset 12288 gives 3 and
  // offset 5 gives 0.
  status = guard.promote(offset / chunk_size_, bytes);
  if (!status.ok()) return status;
  // From here the guard no longer returns the chunk; the map entry is what lets
  // release_staged_buffer find the slot.
  const int slot = guard.release_for_async();
  {
    absl::MutexLock lock(&mu_);
    exposed_.insert_or_assign(*chunk, slot);
  }
  return *chunk;
}

absl::Status HostPinnedGpuStager::release_staged_buffer(void* exposed_ptr) {
  CHECK(exposed_ptr != nullptr) << "release_staged_buffer of a null pointer";
  int32_t slot = -1;
  std::shared_ptr<common::memory::StreamingPinnedBuffer> buffer;
  {
    absl::MutexLock lock(&mu_);
    auto it = exposed_.find(exposed_ptr);
    if (it == exposed_.end()) {
      return absl::NotFoundError("HostPinnedGpuStager: exposed ptr not found");
    }
    slot = it->second;
    // The entry must go before the chunk does: once returned, the same address can be staged
    // again, and a late erase would remove the new entry.
    exposed_.erase(it);
    buffer = buffer_obj_;
  }
  return buffer->return_chunk(slot);
}

std::optional<StagingRegion> HostPinnedGpuStager::find_staging_region(const void* address) {
  CHECK(address != nullptr) << "find_staging_region of a null pointer";
  // No lock is needed, since pool_ is const and the exposure map is not consulted.
  auto region = pool_->find_region(address);
  if (!region) return std::nullopt;
  return StagingRegion{region->base, region->length};
}

}  // namespace marrowgate::communicator::engine
