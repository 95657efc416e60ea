#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace marrowgate::common {

// A bounded first-in first-out queue for any number of producers and consumers: a ring of
// `capacity` slots allocated once at construction, so no write allocates. `write` and `read` take
// no lock: a ticket counter hands each writer and reader its slot, and the slot's turn tells when
// it may be filled or emptied, so a writer never waits for a reader still moving an element out of
// another slot. Writers block (or fail, with the non-blocking forms) while it holds `capacity`
// elements; readers block (or fail) while it is empty; only the blocking forms take a mutex, to
// sleep. Thread-safe. (communicator/misc/queue.h's BlockingQueue is the communicator's closable,
// drainable, optionally unbounded queue; this one never closes.)
template <typename T>
class MPMCQueue {
 public:
  explicit MPMCQueue(size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity),
        stride_(stride_for(capacity_)),
        slots_(new Slot[capacity_]) {}
  MPMCQueue(const MPMCQueue&) = delete;
  MPMCQueue& operator=(const MPMCQueue&) = delete;
  ~MPMCQueue() {
    for (uint64_t t = head_.load(); t < tail_.load(); ++t) {
      std::launder(reinterpret_cast<T*>(slot_of(t).storage()))->~T();
    }
  }

  size_t capacity() const { return capacity_; }

  // False (and `value` untouched) when the queue is full.
  bool write(T&& value) {
    if (!try_write_(value)) return false;
    wake_(readers_waiting_);
    return true;
  }
  void blocking_write(T value) { write_until(std::move(value), absl::InfiniteFuture()); }
  // False (and `value` untouched) when no room appeared before `deadline`.
  bool write_until(T&& value, absl::Time deadline) {
    if (!wait_for_([&] { return try_write_(value); }, writers_waiting_, deadline)) return false;
    wake_(readers_waiting_);
    return true;
  }

  // False when the queue is empty.
  bool read(T& out) {
    if (!try_read_(out)) return false;
    wake_(writers_waiting_);
    return true;
  }
  void blocking_read(T& out) { read_until(out, absl::InfiniteFuture()); }
  // False when nothing arrived before `deadline`.
  bool read_until(T& out, absl::Time deadline) {
    if (!wait_for_([&] { return try_read_(out); }, readers_waiting_, deadline)) return false;
    wake_(writers_waiting_);
    return true;
  }

  // Elements written and not yet taken by a reader; exact only while nobody writes or reads.
  size_t size() const {
    const uint64_t head = head_.load(std::memory_order_acquire);
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    return tail > head ? static_cast<size_t>(tail - head) : 0;
  }
  bool empty() const { return size() == 0; }

 private:
  // The lock-free halves; the callers wake the other side once they hold no lock.
  bool try_write_(T& value) {
    uint64_t ticket = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slot_of(ticket);
      const uint64_t want = 2 * turn_of(ticket);  // empty, waiting for this turn's writer
      const uint64_t seen = slot.seq.load(std::memory_order_acquire);
      if (seen == want) {
        if (tail_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_relaxed)) {
          ::new (slot.storage()) T(std::move(value));
          slot.seq.store(want + 1, std::memory_order_release);
          return true;
        }
      } else if (seen < want) {
        return false;  // the slot still holds the element of the turn before: full
      } else {
        ticket = tail_.load(std::memory_order_relaxed);
      }
    }
  }
  bool try_read_(T& out) {
    uint64_t ticket = head_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slot_of(ticket);
      const uint64_t want = 2 * turn_of(ticket) + 1;  // full, waiting for this turn's reader
      const uint64_t seen = slot.seq.load(std::memory_order_acquire);
      if (seen == want) {
        if (head_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_relaxed)) {
          T* element = std::launder(reinterpret_cast<T*>(slot.storage()));
          out = std::move(*element);
          element->~T();
          slot.seq.store(want + 1, std::memory_order_release);  // empty for the next turn
          return true;
        }
      } else if (seen < want) {
        return false;  // this turn's writer has not filled the slot: empty
      } else {
        ticket = head_.load(std::memory_order_relaxed);
      }
    }
  }
  struct Slot {
    // 2 x turn while empty and waiting for that turn's writer, 2 x turn + 1 while full.
    std::atomic<uint64_t> seq{0};
    alignas(T) unsigned char bytes[sizeof(T)];
    void* storage() { return bytes; }
  };

  // Neighbouring tickets land in slots far apart, so producers and consumers working on
  // consecutive tickets do not share cache lines. A stride coprime with the capacity visits every
  // slot once per turn.
  static size_t stride_for(size_t capacity) {
    for (size_t stride : {23, 29, 31, 37, 41, 43, 47}) {
      size_t a = capacity, b = stride;
      while (b != 0) a = std::exchange(b, a % b);
      if (a == 1) return stride % capacity;
    }
    return 1;
  }
  Slot& slot_of(uint64_t ticket) const {
    return slots_[static_cast<size_t>((ticket % capacity_) * stride_ % capacity_)];
  }
  uint64_t turn_of(uint64_t ticket) const { return ticket / capacity_; }

  // Sleeps between tries only when the fast path failed; a waiter counts itself first so that the
  // other side knows to signal (the fences pair with those in `wake_`).
  template <typename Try>
  bool wait_for_(Try attempt, std::atomic<int>& waiting, absl::Time deadline) {
    if (attempt()) return true;
    waiting.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool done = false;
    {
      absl::MutexLock lock(&wait_mu_);
      while (!(done = attempt())) {
        if (wait_cv_.WaitWithDeadline(&wait_mu_, deadline)) {  // the deadline passed
          done = attempt();
          break;
        }
      }
    }
    waiting.fetch_sub(1, std::memory_order_relaxed);
    return done;
  }
  void wake_(std::atomic<int>& waiting) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiting.load(std::memory_order_relaxed) == 0) return;
    absl::MutexLock lock(&wait_mu_);
    wait_cv_.SignalAll();
  }

  const size_t capacity_;
  const size_t stride_;
  const std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<uint64_t> tail_{0};  // next writer's ticket
  alignas(64) std::atomic<uint64_t> head_{0};  // next reader's ticket
  std::atomic<int> writers_waiting_{0};
  std::atomic<int> readers_waiting_{0};
  absl::Mutex wait_mu_;
  absl::CondVar wait_cv_;
};

}  // namespace marrowgate::common
