/*
 * Passes BufferPool calls on to a shared streaming pinned buffer, converting types on the way.
 * Slots go from free to ready and back to free in the buffer, which keeps all the state; the one
 * decision made here is how a slot is released.
 */
#include "core/store/materialization/dataplane/runtime/streaming_buffer_adapter.h"

#include <utility>

#include "glog/logging.h"

namespace marrowgate::store::loader {

StreamingBufferAdapter::StreamingBufferAdapter(
    std::shared_ptr<common::memory::StreamingPinnedBuffer> buffer)
    : buffer_(std::move(buffer)) {
  // Ends the process on null, since the methods below use the pointer without testing it.
  CHECK(buffer_ != nullptr) << "StreamingBufferAdapter needs a buffer";
}

uint64_t StreamingBufferAdapter::chunk_bytes() { return buffer_->chunk_size(); }

uint32_t StreamingBufferAdapter::chunk_count() {
  return static_cast<uint32_t>(buffer_->num_chunks());
}

absl::StatusOr<int32_t> StreamingBufferAdapter::get_free_chunk() {
  // The local copy holds its own reference, so the buffer outlives this call even if the adapter
  // is destroyed meanwhile.
  auto buffer = buffer_;
  return buffer->get_free_chunk();
}

void StreamingBufferAdapter::abort_producer_slot(int32_t slot) {
  auto buffer = buffer_;
  absl::Status returned = buffer->return_chunk(slot);
  if (returned.ok()) return;
  // This code is taken to mean that the slot is still owned by the producer, so it is released by
  // the producer's route instead.
  if (absl::IsFailedPrecondition(returned)) {
    absl::Status aborted = buffer->abort_producer_slot(slot);
    if (aborted.ok()) {
      VLOG(1) << "Recovered producer-owned slot via abort_producer_slot slot=" << slot;
    } else {
      LOG(ERROR) << "Failed to release slot after return_chunk fallback slot=" << slot
                 << " return_status=" << returned << " abort_status=" << aborted;
    }
    return;
  }
  // For other errors no second attempt is made.
  LOG(ERROR) << "Failed to return chunk: " << returned;
}

absl::Status StreamingBufferAdapter::mark_chunk_ready(int32_t slot, uint64_t chunk_id,
                                                      uint64_t bytes) {
  auto buffer = buffer_;
  return buffer->mark_chunk_ready(slot, chunk_id, bytes);
}

absl::StatusOr<ReadyChunk> StreamingBufferAdapter::get_ready_chunk() {
  auto buffer = buffer_;
  auto chunk = buffer->get_ready_chunk();
  if (!chunk.ok()) return chunk.status();
  // Hands on a pointer into the slot without copying its bytes.
  return ReadyChunk{chunk->slot_id, chunk->chunk_id, chunk->bytes,
                    static_cast<uint8_t*>(chunk->data)};
}

void StreamingBufferAdapter::mark_production_complete() {
  auto buffer = buffer_;
  buffer->mark_production_complete();
}

void StreamingBufferAdapter::abort_production() {
  auto buffer = buffer_;
  // The same call as for a normal end, so the buffer itself does not tell the two apart.
  buffer->mark_production_complete();
}

uint8_t* StreamingBufferAdapter::chunk_data(int32_t slot) {
  return static_cast<uint8_t*>(buffer_->chunk_data(slot));
}

}  // namespace marrowgate::store::loader
