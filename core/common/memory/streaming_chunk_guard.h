#pragma once

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/common/memory/streaming_pinned_buffer.h"

namespace marrowgate::common::memory {

// Owns one producer slot of a StreamingPinnedBuffer for a scope, so that the slot goes back to
// the buffer on every early exit. Per chunk: acquire (or try_acquire), write into the returned
// chunk, promote, release_for_async, hand the slot id to the asynchronous consumer (which ends
// it with the buffer's return_chunk), destroy the guard. Destroyed while holding a slot, the
// guard aborts a producer-owned slot and returns a promoted one.
//
// One guard serves one chunk and belongs to one thread at a time; it has no lock of its own.
class StreamingChunkGuard {
 public:
  // Keeps the buffer alive until the guard is destroyed.
  explicit StreamingChunkGuard(std::shared_ptr<StreamingPinnedBuffer> buffer);
  // Does not keep the buffer alive; the caller does.
  explicit StreamingChunkGuard(StreamingPinnedBuffer* buffer);
  StreamingChunkGuard(const StreamingChunkGuard&) = delete;
  StreamingChunkGuard& operator=(const StreamingChunkGuard&) = delete;
  ~StreamingChunkGuard();

  // Takes a free slot (blocking) and returns its chunk. FAILED_PRECONDITION without a buffer or
  // when a slot is held already; the buffer's error unchanged when it refuses.
  absl::StatusOr<void*> acquire();
  // As acquire, without blocking.
  absl::StatusOr<void*> try_acquire();
  // Promotes the held slot to consumer-owned with `bytes` valid bytes labelled `chunk_id`.
  absl::Status promote(uint64_t chunk_id, uint64_t bytes);
  // Hands the promoted slot over and forgets it; -1 when no slot is held. Calling it on a held
  // slot that was not promoted is a programming error and stops the process.
  int release_for_async();

 private:
  absl::StatusOr<void*> acquire_with_(bool blocking);

  std::shared_ptr<StreamingPinnedBuffer> owner_;
  StreamingPinnedBuffer* const buffer_;
  void* data_ = nullptr;
  int slot_ = -1;
  bool promoted_ = false;
};

}  // namespace marrowgate::common::memory
