// Every slot is in exactly one place while initialized: the free queue, the ready queue, or held
// by one producer or one consumer; its state byte says which. Operations check the state before
// changing anything, so a refused call leaves slots, queues and counters as they were (except
// get_ready_chunk, which drops the queue entry it rejects).
#include "core/common/memory/streaming_pinned_buffer.h"

#include <algorithm>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "glog/logging.h"

namespace marrowgate::common::memory {
namespace {

// The first three values pace get_free_chunk(). The clock is read only after a wake-up, so without
// a signal the first warning comes after about 1 s rather than 100 ms, and later ones at least 5 s
// apart.
constexpr absl::Duration kFirstWaitWarning = absl::Milliseconds(100);
constexpr absl::Duration kWaitWarningInterval = absl::Seconds(5);
constexpr absl::Duration kWaitRecheck = absl::Seconds(1);
constexpr absl::Duration kReleaseTimeout = absl::Seconds(30);

// Rounds to whole microseconds for the logs; a negative difference between two clock readings is
// reported as 0.
int64_t whole_micros(absl::Duration d) {
  return std::max<int64_t>(0, absl::ToInt64Microseconds(d));
}

}  // namespace

// Sets up bookkeeping only; pinned memory is taken in initialize(). A null clock selects the real
// one, and a null pool is accepted here but refused by initialize().
StreamingPinnedBuffer::StreamingPinnedBuffer(size_t num_chunks, size_t chunk_size,
                                             std::shared_ptr<PinnedBufferPool> pool,
                                             const IWaitClock* clock)
    : num_chunks_(num_chunks),
      chunk_size_(chunk_size),
      pool_(std::move(pool)),
      clock_(clock != nullptr ? clock : &IWaitClock::real()),
      chunk_ptrs_(new std::atomic<void*>[num_chunks]) {
  // The array's elements are set explicitly so that chunk_data() returns null until initialize()
  // has run. Relaxed order is enough, as no other thread can see the object yet.
  for (size_t i = 0; i < num_chunks_; ++i) chunk_ptrs_[i].store(nullptr, std::memory_order_relaxed);
  absl::MutexLock lock(&mu_);
  states_.assign(num_chunks_, SlotState::kFree);
  chunks_.reserve(num_chunks_);
  // Only a warning: a pool chunk size of 1000, which leaves 488 over 512, is still accepted.
  if (pool_ != nullptr && pool_->chunk_size() % 512 != 0) {
    LOG(WARNING) << "StreamingPinnedBuffer: Pool chunk size " << pool_->chunk_size()
                 << " is not aligned for DIRECT_IO";
  }
}

// Reads the flag in a scope of its own, because release() takes mu_ again and absl::Mutex is not
// reentrant. With slots still out, destruction can block for the whole release timeout; the
// failure is then logged and the chunks are not handed back to the pool.
StreamingPinnedBuffer::~StreamingPinnedBuffer() {
  bool initialized = false;
  {
    absl::MutexLock lock(&mu_);
    initialized = initialized_;
  }
  if (!initialized) return;
  if (absl::Status released = release(); !released.ok()) {
    LOG(ERROR) << "Failed to release streaming buffer: " << released;
  }
}

// Like the other private helpers below, it reads guarded state without locking, so callers must
// hold mu_.
absl::Status StreamingPinnedBuffer::check_initialized_() const {
  if (!initialized_) return absl::FailedPreconditionError("StreamingPinnedBuffer not initialized");
  return absl::OkStatus();
}

// Has to pass before check_state_() or push_free_() indexes states_ with the id. With three
// chunks, 0 to 2 are accepted, while -1 and 3 are INVALID_ARGUMENT.
absl::Status StreamingPinnedBuffer::check_slot_(int slot_id) const {
  if (absl::Status s = check_initialized_(); !s.ok()) return s;
  if (slot_id < 0 || static_cast<size_t>(slot_id) >= num_chunks_) {
    return absl::InvalidArgumentError("Invalid slot_id");
  }
  return absl::OkStatus();
}

// Expects an id that check_slot_() has accepted. The state is printed as a number, as in
// "abort_producer_slot expects producer-owned slot; slot=0 state=0".
absl::Status StreamingPinnedBuffer::check_state_(int slot_id, SlotState want,
                                                 absl::string_view prefix) const {
  const SlotState state = states_[static_cast<size_t>(slot_id)];
  if (state == want) return absl::OkStatus();
  return absl::FailedPreconditionError(
      absl::StrCat(prefix, "; slot=", slot_id, " state=", static_cast<int>(state)));
}

// Shared end of return_chunk() and abort_producer_slot(): state and queue change together. One
// slot can serve one waiter, hence Signal; release() waits on the other condition, which is
// signalled only once the last slot is back.
void StreamingPinnedBuffer::push_free_(int slot_id) {
  states_[static_cast<size_t>(slot_id)] = SlotState::kFree;
  free_.push_back(slot_id);
  free_cv_.Signal();
  if (free_.size() >= num_chunks_) all_free_cv_.SignalAll();
}

// Takes all chunks from the pool in one request and ties slot i to the i-th slice. A failure
// leaves the buffer uninitialized, so the call can be repeated. mu_ is held while the pool waits,
// so the other locking methods block for up to the timeout.
absl::Status StreamingPinnedBuffer::initialize(const std::chrono::milliseconds& timeout,
                                               absl::string_view request_context) {
  absl::MutexLock lock(&mu_);
  if (initialized_) return absl::AlreadyExistsError("StreamingPinnedBuffer already initialized");
  const std::string ctx =
      request_context.empty() ? std::string("<unspecified>") : std::string(request_context);
  if (pool_ == nullptr) {
    return absl::FailedPreconditionError(
        absl::StrCat("StreamingPinnedBuffer has no pinned memory pool request_context=", ctx));
  }
  const std::string suffix =
      pool_->name().empty() ? "" : absl::StrCat("[name=", pool_->name(), "]");
  size_t bytes = 0;
  // An overflowing size is asked as zero bytes, which the pool refuses.
  if (__builtin_mul_overflow(num_chunks_, chunk_size_, &bytes)) bytes = 0;
  const int result = pool_->allocate(bytes, &chunks_, timeout, ctx);
  if (result != 0) {
    // A positive result is the number of slices still awaited. It becomes DEADLINE_EXCEEDED only
    // if the caller allowed time to wait; with a zero timeout the same shortage is
    // RESOURCE_EXHAUSTED.
    if (result > 0 && timeout.count() > 0) {
      return absl::DeadlineExceededError(
          absl::StrCat("Timeout waiting for ", result, " pinned slices from pool", suffix,
                       " request_context=", ctx, " after ", timeout.count(), "ms"));
    }
    return absl::ResourceExhaustedError(absl::StrCat("Failed to allocate pinned slices from pool",
                                                     suffix, " request_context=", ctx));
  }
  // The pool hands out slices of its own size, so the count can differ when chunk_size_ is not
  // that size: 4 chunks of 1 MiB fit in 2 slices of 2 MiB. Slots need one slice each, so the
  // slices go back.
  if (chunks_.size() != num_chunks_) {
    (void)pool_->deallocate(chunks_);
    chunks_.clear();
    return absl::InternalError("Allocated chunk count mismatch");
  }
  free_.clear();
  for (size_t i = 0; i < num_chunks_; ++i) {
    // A second copy of the pointer lets chunk_data() read it without mu_; this release store pairs
    // with the acquire load there.
    chunk_ptrs_[i].store(chunks_[i], std::memory_order_release);
    states_[i] = SlotState::kFree;
    free_.push_back(static_cast<int>(i));
  }
  initialized_ = true;
  VLOG(1) << "Initialized streaming buffer with " << num_chunks_ << " chunks of " << chunk_size_
          << " bytes each"
          << (timeout.count() > 0 ? absl::StrCat(" (timeout: ", timeout.count(), "ms)") : "")
          << " request_context=" << ctx;
  return absl::OkStatus();
}

// Blocks until a slot is free or production is marked complete. Completion only ends the waiting:
// a slot that is free is still handed out, and OUT_OF_RANGE needs an empty queue as well.
absl::StatusOr<int> StreamingPinnedBuffer::get_free_chunk() {
  absl::MutexLock lock(&mu_);
  if (absl::Status s = check_initialized_(); !s.ok()) return s;
  // Decided once before the loop, so the clock is not read when a slot is there at once. start is
  // meaningful only when this is true.
  const bool waited = free_.empty() && !production_complete_;
  absl::Time start;
  absl::Time next_report;
  bool warned = false;
  if (waited) {
    start = clock_->now();
    next_report = start + kFirstWaitWarning;
  }
  // Tests the queue again after each wake-up, since the wait also ends after kWaitRecheck without
  // a signal, and another caller may have taken the slot first.
  while (free_.empty() && !production_complete_) {
    const absl::Time now = clock_->now();
    if (now >= next_report) {
      if (!warned) {
        LOG(WARNING) << "StreamingPinnedBuffer capacity exhausted (num_chunks=" << num_chunks_
                     << ", chunk_size=" << chunk_size_
                     << ") \u2014 waiting for consumer to return staging buffers";
      } else {
        LOG(WARNING) << "StreamingPinnedBuffer still waiting for free chunk after "
                     << absl::FormatDuration(now - start) << " (produced=" << chunks_produced_
                     << ", consumed=" << chunks_consumed_ << ")";
      }
      warned = true;
      next_report = now + kWaitWarningInterval;
    }
    clock_->wait(free_cv_, mu_, kWaitRecheck);
  }
  if (free_.empty()) {
    return absl::OutOfRangeError("No more free chunks and production is complete");
  }
  // Slots leave at the front and come back at the back, so the one that has been free longest is
  // reused first.
  const int slot = free_.front();
  free_.pop_front();
  states_[static_cast<size_t>(slot)] = SlotState::kProducerOwned;
  if (warned) {
    LOG(INFO) << "StreamingPinnedBuffer wait resolved after "
              << absl::FormatDuration(clock_->now() - start) << ": slot=" << slot
              << " now available";
  }
  if (waited) {
    VLOG(2) << "streaming_buffer.get_free_chunk.wait_resolved slot=" << slot
            << " wait_us=" << whole_micros(clock_->now() - start)
            << " free_queue_size=" << free_.size() << " ready_queue_size=" << ready_.size()
            << " chunks_produced=" << chunks_produced_ << " chunks_consumed=" << chunks_consumed_;
  }
  return slot;
}

// Does not look at production_complete_: an empty queue is UNAVAILABLE before and after
// completion, never OUT_OF_RANGE.
absl::StatusOr<int> StreamingPinnedBuffer::try_get_free_chunk() {
  absl::MutexLock lock(&mu_);
  if (absl::Status s = check_initialized_(); !s.ok()) return s;
  if (free_.empty()) return absl::UnavailableError("No free chunks available");
  const int slot = free_.front();
  free_.pop_front();
  states_[static_cast<size_t>(slot)] = SlotState::kProducerOwned;
  return slot;
}

// Queues the filled slot for whichever consumer calls get_ready_chunk() next; chunks are delivered
// in the order of these calls.
absl::Status StreamingPinnedBuffer::mark_chunk_ready(int slot_id, uint64_t chunk_id,
                                                     uint64_t bytes) {
  absl::MutexLock lock(&mu_);
  if (absl::Status s = check_slot_(slot_id); !s.ok()) return s;
  if (absl::Status s = check_state_(slot_id, SlotState::kProducerOwned,
                                    "mark_chunk_ready expects producer-owned slot");
      !s.ok()) {
    return s;
  }
  // The entry carries the chunk's address, so the consumer needs no separate chunk_data() call.
  ready_.push_back(ReadyChunk{slot_id, chunk_id, bytes, chunks_[static_cast<size_t>(slot_id)]});
  states_[static_cast<size_t>(slot_id)] = SlotState::kReady;
  ++chunks_produced_;
  ready_cv_.Signal();
  VLOG(2) << "streaming_buffer.mark_chunk_ready slot=" << slot_id << " chunk_id=" << chunk_id
          << " bytes=" << bytes << " ready_queue_size=" << ready_.size()
          << " free_queue_size=" << free_.size() << " chunks_produced=" << chunks_produced_
          << " chunks_consumed=" << chunks_consumed_;
  return absl::OkStatus();
}

// Moves the slot straight from producer to consumer. It never enters the ready queue, so
// get_ready_chunk() does not deliver it and no waiter is signalled. It still counts as produced,
// to match the count that return_chunk() adds later.
absl::Status StreamingPinnedBuffer::promote_producer_slot_to_consumer(int slot_id,
                                                                      uint64_t chunk_id,
                                                                      uint64_t bytes_in_chunk) {
  absl::MutexLock lock(&mu_);
  if (absl::Status s = check_slot_(slot_id); !s.ok()) return s;
  // With 4096-byte chunks, 1 and 4096 pass while 0 and 4097 fail. This comes before the state
  // check, so a bad size is INVALID_ARGUMENT whatever state the slot is in.
  if (bytes_in_chunk == 0 || bytes_in_chunk > chunk_size_) {
    return absl::InvalidArgumentError("bytes_in_chunk must be within (0, chunk_size]");
  }
  if (absl::Status s =
          check_state_(slot_id, SlotState::kProducerOwned,
                       "promote_producer_slot_to_consumer requires producer-owned slot");
      !s.ok()) {
    return s;
  }
  (void)chunk_id;  // the consumer was arranged by the caller and knows its chunk
  states_[static_cast<size_t>(slot_id)] = SlotState::kConsumerOwned;
  ++chunks_produced_;
  return absl::OkStatus();
}

// For a slot that was taken but yielded no chunk: it goes to the back of the free queue and
// neither counter moves.
absl::Status StreamingPinnedBuffer::abort_producer_slot(int slot_id) {
  absl::MutexLock lock(&mu_);
  if (absl::Status s = check_slot_(slot_id); !s.ok()) return s;
  if (absl::Status s = check_state_(slot_id, SlotState::kProducerOwned,
                                    "abort_producer_slot expects producer-owned slot");
      !s.ok()) {
    return s;
  }
  push_free_(slot_id);
  return absl::OkStatus();
}

// Blocks until an entry is ready or production is complete. Entries queued before completion are
// still delivered, so OUT_OF_RANGE tells a consumer that the queue is drained.
absl::StatusOr<StreamingPinnedBuffer::ReadyChunk> StreamingPinnedBuffer::get_ready_chunk() {
  absl::MutexLock lock(&mu_);
  if (absl::Status s = check_initialized_(); !s.ok()) return s;
  const bool waited = ready_.empty() && !production_complete_;
  const absl::Time start = waited ? clock_->now() : absl::Time();
  while (ready_.empty() && !production_complete_) ready_cv_.Wait(&mu_);
  if (ready_.empty()) {
    return absl::OutOfRangeError("No more ready chunks and production is complete");
  }
  const ReadyChunk entry = ready_.front();
  // Removed before the checks, so that a rejected entry does not stand in the way of those behind
  // it.
  ready_.pop_front();
  if (entry.slot_id < 0 || static_cast<size_t>(entry.slot_id) >= num_chunks_) {
    return absl::InvalidArgumentError("Invalid slot_id");
  }
  const SlotState state = states_[static_cast<size_t>(entry.slot_id)];
  if (state != SlotState::kReady) {
    return absl::FailedPreconditionError(
        absl::StrCat("get_ready_chunk found slot in unexpected state=", static_cast<int>(state),
                     " slot=", entry.slot_id));
  }
  states_[static_cast<size_t>(entry.slot_id)] = SlotState::kConsumerOwned;
  if (waited) {
    VLOG(2) << "streaming_buffer.get_ready_chunk.wait_resolved slot=" << entry.slot_id
            << " chunk_id=" << entry.chunk_id << " wait_us=" << whole_micros(clock_->now() - start)
            << " ready_queue_size=" << ready_.size() << " chunks_produced=" << chunks_produced_
            << " chunks_consumed=" << chunks_consumed_;
  }
  return entry;
}

// Ends a consumer's hold on a slot, whether it came through get_ready_chunk() or by promotion. A
// second return finds the slot no longer consumer-owned and is refused, which keeps an id from
// entering the free queue twice.
absl::Status StreamingPinnedBuffer::return_chunk(int slot_id) {
  absl::MutexLock lock(&mu_);
  if (absl::Status s = check_slot_(slot_id); !s.ok()) return s;
  if (absl::Status s = check_state_(slot_id, SlotState::kConsumerOwned,
                                    "return_chunk expects consumer-owned slot");
      !s.ok()) {
    return s;
  }
  ++chunks_consumed_;
  push_free_(slot_id);
  VLOG(2) << "streaming_buffer.return_chunk slot=" << slot_id << " free_queue_size=" << free_.size()
          << " ready_queue_size=" << ready_.size() << " chunks_produced=" << chunks_produced_
          << " chunks_consumed=" << chunks_consumed_;
  return absl::OkStatus();
}

// Wakes all waiters, since each has to see the flag for itself. Consumers wait on ready_cv_
// without a timeout, so one left out could sleep on for good.
void StreamingPinnedBuffer::mark_production_complete() {
  absl::MutexLock lock(&mu_);
  production_complete_ = true;
  ready_cv_.SignalAll();
  free_cv_.SignalAll();
  VLOG(1) << "Production complete. Total chunks produced: " << chunks_produced_
          << " chunks_consumed=" << chunks_consumed_ << " free_queue_size=" << free_.size()
          << " ready_queue_size=" << ready_.size();
}

// Starts another round on the same chunks without going back to the pool. Undelivered ready
// entries are discarded, both counters restart at zero, and a slot's former holder has its return
// or abort refused while the slot is free.
absl::Status StreamingPinnedBuffer::reset_for_new_production() {
  absl::MutexLock lock(&mu_);
  if (absl::Status s = check_initialized_(); !s.ok()) return s;
  production_complete_ = false;
  chunks_produced_ = 0;
  chunks_consumed_ = 0;
  for (const ReadyChunk& entry : ready_) {
    states_[static_cast<size_t>(entry.slot_id)] = SlotState::kFree;
    free_.push_back(entry.slot_id);
  }
  ready_.clear();
  // With three slots, 0 free, 1 held and 2 ready, the loop above gives {0, 2}. That is one short,
  // so the queue is rebuilt as {0, 1, 2}. If nothing was held, the existing order is kept.
  if (free_.size() != num_chunks_) {
    // Slots still held by producers or consumers are taken back.
    free_.clear();
    for (size_t i = 0; i < num_chunks_; ++i) {
      free_.push_back(static_cast<int>(i));
      states_[i] = SlotState::kFree;
    }
  }
  // Waiters in get_free_chunk() and release() may now go on; those in get_ready_chunk() find no
  // entry and wait again.
  ready_cv_.SignalAll();
  free_cv_.SignalAll();
  all_free_cv_.SignalAll();
  return absl::OkStatus();
}

// Returns the object to its state before initialize(), which may then be called again. It gives
// nothing to the pool, so release() must deallocate first.
void StreamingPinnedBuffer::drop_chunks_() {
  for (size_t i = 0; i < num_chunks_; ++i) {
    chunk_ptrs_[i].store(nullptr, std::memory_order_release);
    states_[i] = SlotState::kFree;
  }
  chunks_.clear();
  free_.clear();
  ready_.clear();
  initialized_ = false;
  production_complete_ = false;
  chunks_produced_ = 0;
  chunks_consumed_ = 0;
}

// Returns the chunks to the pool once all slots are free. On a timeout nothing has been given up
// and the buffer stays initialized, so the call can be repeated after the holders are done.
absl::Status StreamingPinnedBuffer::release() {
  absl::MutexLock lock(&mu_);
  if (absl::Status s = check_initialized_(); !s.ok()) return s;
  // Only free slots count as returned: a chunk left in the ready queue holds up the release just
  // as one in use does.
  while (free_.size() < num_chunks_) {
    LOG(WARNING) << "Waiting for " << (num_chunks_ - free_.size())
                 << " chunks to be returned before release";
    // Fixed before the inner loop so that wake-ups do not extend it: a wait woken after 12 s
    // continues for the remaining 18 s only.
    const absl::Time deadline = clock_->now() + kReleaseTimeout;
    absl::Time now = clock_->now();
    while (free_.size() < num_chunks_ && now < deadline) {
      clock_->wait(all_free_cv_, mu_, deadline - now);
      now = clock_->now();
    }
    if (free_.size() < num_chunks_) {
      const size_t missing = num_chunks_ - free_.size();
      const std::string counts = absl::StrCat(
          "missing_chunks=", missing, " total_chunks=", num_chunks_, " free_chunks=", free_.size(),
          " chunks_produced=", chunks_produced_, " chunks_consumed=", chunks_consumed_);
      LOG(ERROR) << "StreamingPinnedBuffer::release() timed out after "
                 << absl::FormatDuration(kReleaseTimeout) << " " << counts
                 << " (refusing to deallocate buffers while chunks are still in use)";
      return absl::DeadlineExceededError(
          absl::StrCat("StreamingPinnedBuffer::release timed out: ", counts));
    }
  }
  // The pool takes back the chunks it recognises even when it refuses one, so on a refusal the
  // buffer keeps none of them: kept, it would go on handing out chunks the pool already gives to
  // other users, and two owners would write the same memory.
  const int result = pool_->deallocate(chunks_);
  // Runs after deallocate(), which still needs chunks_, and before the result is examined, so that
  // it also happens on a refusal.
  drop_chunks_();
  if (result != 0) return absl::InternalError("Failed to deallocate chunks to pinned memory pool");
  VLOG(1) << "Released streaming buffer";
  return absl::OkStatus();
}

// Takes no lock, so mapping a slot does not wait behind other calls. Null means an id out of range
// or a buffer that holds no chunks; the slot's state is not checked, so the caller must own the
// slot.
void* StreamingPinnedBuffer::chunk_data(int slot_id) const {
  if (slot_id < 0 || static_cast<size_t>(slot_id) >= num_chunks_) return nullptr;
  return chunk_ptrs_[static_cast<size_t>(slot_id)].load(std::memory_order_acquire);
}

}  // namespace marrowgate::common::memory
