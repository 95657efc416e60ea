/*
 * Tracks one buffer slot through slot_, which is negative while nothing is held, and promoted_,
 * which mirrors whether the buffer regards the slot as consumer-owned. Acquiring fills the slot,
 * promote moves it on, and then either release_for_async forgets it or the destructor gives it
 * back.
 */
#include "core/common/memory/streaming_chunk_guard.h"

#include <utility>

#include "glog/logging.h"

namespace marrowgate::common::memory {

// owner_ is declared before buffer_ and so is initialised first; the pointer is read from it
// because the parameter has been moved from.
StreamingChunkGuard::StreamingChunkGuard(std::shared_ptr<StreamingPinnedBuffer> buffer)
    : owner_(std::move(buffer)), buffer_(owner_.get()) {}

StreamingChunkGuard::StreamingChunkGuard(StreamingPinnedBuffer* buffer) : buffer_(buffer) {}

StreamingChunkGuard::~StreamingChunkGuard() {
  if (buffer_ != nullptr && slot_ >= 0) {
    // The call must match the slot's state, as the buffer refuses the other one. Only return_chunk
    // counts the chunk as consumed.
    const absl::Status status =
        promoted_ ? buffer_->return_chunk(slot_) : buffer_->abort_producer_slot(slot_);
    if (!status.ok()) {
      LOG(WARNING) << "StreamingChunkGuard cleanup failed slot=" << slot_ << ": " << status;
    }
  }
  slot_ = -1;
  data_ = nullptr;
  promoted_ = false;
  owner_.reset();
}

absl::StatusOr<void*> StreamingChunkGuard::acquire() { return acquire_with_(/*blocking=*/true); }

absl::StatusOr<void*> StreamingChunkGuard::try_acquire() {
  return acquire_with_(/*blocking=*/false);
}

absl::StatusOr<void*> StreamingChunkGuard::acquire_with_(bool blocking) {
  if (buffer_ == nullptr) {
    return absl::FailedPreconditionError("StreamingChunkGuard buffer is null");
  }
  if (slot_ >= 0) return absl::FailedPreconditionError("StreamingChunkGuard already acquired");
  absl::StatusOr<int> slot = blocking ? buffer_->get_free_chunk() : buffer_->try_get_free_chunk();
  if (!slot.ok()) return slot.status();
  slot_ = *slot;
  data_ = buffer_->chunk_data(slot_);
  if (data_ != nullptr) return data_;
  // Done here because clearing slot_ below keeps the destructor from giving the slot back.
  if (absl::Status aborted = buffer_->abort_producer_slot(slot_); !aborted.ok()) {
    LOG(WARNING) << "StreamingChunkGuard abort_producer_slot failed slot=" << slot_ << ": "
                 << aborted;
  }
  slot_ = -1;
  return absl::InternalError("StreamingChunkGuard failed to map chunk pointer");
}

absl::Status StreamingChunkGuard::promote(uint64_t chunk_id, uint64_t bytes) {
  if (slot_ < 0) return absl::FailedPreconditionError("StreamingChunkGuard has no active slot");
  if (promoted_) return absl::FailedPreconditionError("StreamingChunkGuard already promoted");
  absl::Status status = buffer_->promote_producer_slot_to_consumer(slot_, chunk_id, bytes);
  // Set only on success, so a slot whose promotion was refused is still aborted by the destructor.
  if (status.ok()) promoted_ = true;
  return status;
}

int StreamingChunkGuard::release_for_async() {
  if (slot_ < 0) return -1;
  if (!promoted_) LOG(FATAL) << "StreamingChunkGuard::release_for_async requires promoted slot";
  const int slot = slot_;
  // From here on the destructor leaves the slot alone, and the receiver must return it.
  slot_ = -1;
  data_ = nullptr;
  return slot;
}

}  // namespace marrowgate::common::memory
