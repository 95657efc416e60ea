#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/communicator/transport/memory_stager.h"

namespace marrowgate::common::memory {
class PinnedBufferPool;
class StreamingPinnedBuffer;
}  // namespace marrowgate::common::memory

namespace marrowgate::communicator::engine {

// GPU tensors, copied device-to-host into chunks of a streaming pinned buffer over a pinned
// pool, so that the MTCP lanes can send them. The buffer (num_buffers chunks of chunk_size
// bytes) is made on the first stage that needs it; a first initialisation that fails (the pool
// short at that moment) is tried again by the next stage. stage copies synchronously and makes
// the tensor's GPU current on the calling thread. Thread-safe; held by shared ownership.
class HostPinnedGpuStager final : public MemoryStager {
 public:
  // chunk_size > 0, num_buffers > 0 and a pool are preconditions (fatal otherwise).
  HostPinnedGpuStager(uint64_t chunk_size, uint64_t num_buffers,
                      std::shared_ptr<common::memory::PinnedBufferPool> pool);
  ~HostPinnedGpuStager() override;

  absl::StatusOr<void*> stage(std::shared_ptr<transport::PartitionTensor> tensor, uint64_t offset,
                              uint64_t bytes, StageMode mode) override;
  absl::Status release_staged_buffer(void* exposed_ptr) override;
  std::optional<StagingRegion> find_staging_region(const void* address) override;
  uint64_t staging_unit_bytes() override { return chunk_size_; }
  uint64_t staging_capacity() override { return num_buffers_; }

 private:
  // The initialised buffer, making it on first use.
  absl::StatusOr<std::shared_ptr<common::memory::StreamingPinnedBuffer>> buffer_();

  const uint64_t chunk_size_;
  const uint64_t num_buffers_;
  const std::shared_ptr<common::memory::PinnedBufferPool> pool_;

  absl::Mutex mu_;  // the exposure map and making the buffer
  std::shared_ptr<common::memory::StreamingPinnedBuffer> buffer_obj_ ABSL_GUARDED_BY(mu_);
  bool buffer_ready_ ABSL_GUARDED_BY(mu_) = false;
  absl::flat_hash_map<void*, int32_t> exposed_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::communicator::engine
