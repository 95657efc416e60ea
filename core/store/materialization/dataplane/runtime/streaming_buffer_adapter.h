#pragma once

#include <memory>

#include "core/common/memory/streaming_pinned_buffer.h"
#include "core/store/materialization/dataplane/runtime/data_plane.h"

// The BufferPool over a streaming pinned buffer, for the length of one pump call. Holds no lock
// or state of its own; as thread-safe as the buffer.
namespace marrowgate::store::loader {

class StreamingBufferAdapter final : public BufferPool {
 public:
  explicit StreamingBufferAdapter(std::shared_ptr<common::memory::StreamingPinnedBuffer> buffer);

  uint64_t chunk_bytes() override;
  uint32_t chunk_count() override;
  absl::StatusOr<int32_t> get_free_chunk() override;
  // Returns a consumer-owned slot, or a producer-owned one; failures are only logged.
  void abort_producer_slot(int32_t slot) override;
  absl::Status mark_chunk_ready(int32_t slot, uint64_t chunk_id, uint64_t bytes) override;
  absl::StatusOr<ReadyChunk> get_ready_chunk() override;
  void mark_production_complete() override;
  void abort_production() override;
  uint8_t* chunk_data(int32_t slot) override;

 private:
  const std::shared_ptr<common::memory::StreamingPinnedBuffer> buffer_;
};

}  // namespace marrowgate::store::loader
