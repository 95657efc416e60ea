#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/wait_clock.h"

namespace marrowgate::common::memory {

// A fixed ring of equally sized pinned chunks (one pool slice each) that producers and consumers
// hand to each other. Each chunk is a slot 0 .. num_chunks - 1 in one of four states: free (in
// the free queue), producer-owned, ready (in the ready queue) or consumer-owned.
//
// A production cycle: producers take free slots (get_free_chunk blocks, try_get_free_chunk does
// not), fill chunk_data(slot) and end each slot with mark_chunk_ready, a promotion straight to a
// consumer, or abort_producer_slot; consumers loop on get_ready_chunk and return_chunk; the
// producer side ends the cycle with mark_production_complete, after which consumers drain the
// ready queue and then get OUT_OF_RANGE. reset_for_new_production starts the next cycle;
// release() (or the destructor) gives the chunks back to the pool once every slot is free.
//
// Thread-safe; one mutex serialises every state change, including the pool calls of initialize
// and release (lock order: buffer, then pool). chunk_data takes no lock.
class StreamingPinnedBuffer {
 public:
  enum class SlotState : uint8_t {
    kFree = 0,
    kProducerOwned = 1,
    kReady = 2,
    kConsumerOwned = 3,
  };

  struct ReadyChunk {
    int32_t slot_id = -1;
    uint64_t chunk_id = 0;  // the producer's label, e.g. the chunk's index within its source
    uint64_t bytes = 0;     // valid bytes in the chunk
    void* data = nullptr;
  };

  // `clock` times the producer-wait warnings and release's 30 s limit; null: the real clock.
  StreamingPinnedBuffer(size_t num_chunks, size_t chunk_size,
                        std::shared_ptr<PinnedBufferPool> pool, const IWaitClock* clock = nullptr);
  StreamingPinnedBuffer(const StreamingPinnedBuffer&) = delete;
  StreamingPinnedBuffer& operator=(const StreamingPinnedBuffer&) = delete;
  // Releases the chunks when initialized; may block up to 30 s for slots still held.
  ~StreamingPinnedBuffer();

  // Takes num_chunks slices from the pool, waiting up to `timeout` when it is positive.
  // ALREADY_EXISTS when initialized; DEADLINE_EXCEEDED when the pool stayed short through a
  // positive timeout; RESOURCE_EXHAUSTED when the pool refused otherwise; INTERNAL when the pool
  // slice size does not give exactly num_chunks slices.
  absl::Status initialize(const std::chrono::milliseconds& timeout,
                          absl::string_view request_context = {});

  // Blocks while no slot is free and production is not complete; OUT_OF_RANGE once the free
  // queue is empty after mark_production_complete.
  absl::StatusOr<int> get_free_chunk();
  // UNAVAILABLE "No free chunks available" on an empty free queue.
  absl::StatusOr<int> try_get_free_chunk();
  absl::Status mark_chunk_ready(int slot_id, uint64_t chunk_id, uint64_t bytes);
  // Hands a producer-owned slot straight to a consumer arranged by the caller, which later ends
  // it with return_chunk. bytes_in_chunk must be within (0, chunk_size].
  absl::Status promote_producer_slot_to_consumer(int slot_id, uint64_t chunk_id,
                                                 uint64_t bytes_in_chunk);
  absl::Status abort_producer_slot(int slot_id);
  // Blocks while the ready queue is empty and production is not complete.
  absl::StatusOr<ReadyChunk> get_ready_chunk();
  absl::Status return_chunk(int slot_id);
  void mark_production_complete();
  // Clears the completion flag and counters and puts every slot back on the free queue, taking
  // back slots still held by producers or consumers.
  absl::Status reset_for_new_production();
  // Waits up to 30 s for every slot to be free, then gives the chunks back to the pool.
  // DEADLINE_EXCEEDED leaves the buffer initialized. INTERNAL when the pool refused a chunk: the
  // buffer then drops all its chunks (never reusing one the pool may hand out again) and is no
  // longer initialized.
  absl::Status release();

  // The chunk of slot_id, or null when out of range or not initialized.
  void* chunk_data(int slot_id) const;
  size_t num_chunks() const { return num_chunks_; }
  size_t chunk_size() const { return chunk_size_; }

 private:
  absl::Status check_initialized_() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status check_slot_(int slot_id) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status check_state_(int slot_id, SlotState want, absl::string_view prefix) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Appends a slot to the free queue and wakes one producer (and release, once all are free).
  void push_free_(int slot_id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void drop_chunks_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const size_t num_chunks_;
  const size_t chunk_size_;
  const std::shared_ptr<PinnedBufferPool> pool_;
  const IWaitClock* const clock_;
  // One entry per slot, written by initialize and release under mu_ and read by chunk_data
  // without it.
  std::unique_ptr<std::atomic<void*>[]> chunk_ptrs_;

  mutable absl::Mutex mu_;
  absl::CondVar free_cv_;                           // producers waiting for a free slot
  absl::CondVar ready_cv_;                          // consumers waiting for a ready chunk
  absl::CondVar all_free_cv_;                       // release waiting for every slot to come back
  std::vector<void*> chunks_ ABSL_GUARDED_BY(mu_);  // the pool slices held while initialized
  std::vector<SlotState> states_ ABSL_GUARDED_BY(mu_);
  std::deque<int> free_ ABSL_GUARDED_BY(mu_);
  std::deque<ReadyChunk> ready_ ABSL_GUARDED_BY(mu_);
  bool initialized_ ABSL_GUARDED_BY(mu_) = false;
  bool production_complete_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t chunks_produced_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t chunks_consumed_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace marrowgate::common::memory
