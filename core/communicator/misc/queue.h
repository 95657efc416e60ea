#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "glog/logging.h"

namespace marrowgate::communicator::misc {

// FIFO through which the communicator's threads hand work to each other. Thread-safe: any number
// of producers and consumers. A negative capacity (the default) means unbounded; an unbounded
// queue never makes a producer wait. Once closed, the queue accepts and delivers nothing more;
// `drain` still hands out what is left so that shutdown paths can fail or release it. (Not
// common/mpmc_queue.h: that one is always bounded, cannot close and waits to absolute deadlines.)
//
// Every push and pop wakes all waiters itself; `notify_all` exists for callers that want to wake
// waiters after changing something else they wait on (for example a stop flag).
template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(int32_t capacity = -1) : capacity_(capacity) {}
  ~BlockingQueue() { close(); }
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // 0 when the item was appended, -1 when it was refused (queue closed, or still full after the
  // optional wait of at most `timeout_ms`). A full queue logs a warning; a closed one does not.
  int push(T item, bool wait = false, uint32_t timeout_ms = 0) {
    {
      absl::MutexLock lock(&mu_);
      if (wait && capacity_ > 0) {
        const absl::Time deadline = absl::Now() + absl::Milliseconds(timeout_ms);
        ++waiters_;
        while (!closed_ && items_.size() >= static_cast<size_t>(capacity_)) {
          if (cond_.WaitWithDeadline(&mu_, deadline)) break;
        }
        --waiters_;
      }
      if (closed_) return -1;
      if (capacity_ >= 0 && items_.size() >= static_cast<size_t>(capacity_)) {
        LOG(WARNING) << "failed to push a element into a full queue!";
        return -1;
      }
      items_.push_back(std::move(item));
    }
    cond_.SignalAll();
    return 0;
  }

  // The front item, or nothing when the queue is closed (even with items left) or still empty
  // after the optional wait of at most `timeout_ms`.
  std::optional<T> pop(bool wait = false, uint32_t timeout_ms = 0) {
    std::optional<T> out;
    {
      absl::MutexLock lock(&mu_);
      if (wait) {
        const absl::Time deadline = absl::Now() + absl::Milliseconds(timeout_ms);
        ++waiters_;
        while (!closed_ && items_.empty()) {
          if (cond_.WaitWithDeadline(&mu_, deadline)) break;
        }
        --waiters_;
      }
      if (closed_ || items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    cond_.SignalAll();
    return out;
  }

  // Waits at most `timeout_ms` for an item without taking it: true when one is queued (and the
  // queue is open). Lets a consumer take the item later under a lock of its own.
  bool wait_for_item(uint32_t timeout_ms) {
    absl::MutexLock lock(&mu_);
    const absl::Time deadline = absl::Now() + absl::Milliseconds(timeout_ms);
    ++waiters_;
    while (!closed_ && items_.empty()) {
      if (cond_.WaitWithDeadline(&mu_, deadline)) break;
    }
    --waiters_;
    return !closed_ && !items_.empty();
  }

  // Final: wakes every waiter; later pushes are refused and pops return nothing.
  void close() {
    {
      absl::MutexLock lock(&mu_);
      closed_ = true;
    }
    cond_.SignalAll();
  }

  // Removes and returns every remaining item in FIFO order, closed or not.
  std::vector<T> drain() {
    std::vector<T> out;
    {
      absl::MutexLock lock(&mu_);
      out.reserve(items_.size());
      for (T& item : items_) out.push_back(std::move(item));
      items_.clear();
    }
    cond_.SignalAll();
    return out;
  }

  void notify_all() { cond_.SignalAll(); }

  bool closed() const {
    absl::MutexLock lock(&mu_);
    return closed_;
  }

  size_t size() const {
    absl::MutexLock lock(&mu_);
    return items_.size();
  }

  // Threads blocked in a waiting push or pop right now (tests use it to know that a waiter
  // waits before they wake it).
  size_t waiters() const {
    absl::MutexLock lock(&mu_);
    return waiters_;
  }

 private:
  const int32_t capacity_;
  mutable absl::Mutex mu_;
  absl::CondVar cond_;
  std::deque<T> items_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  size_t waiters_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace marrowgate::communicator::misc
