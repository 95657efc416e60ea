#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace marrowgate::common {

// A bounded first-in first-out queue for any number of producers and consumers. Writers block
// (or fail, with the non-blocking forms) while it holds `capacity` elements; readers block (or
// fail) while it is empty. Thread-safe. (communicator/misc/queue.h's BlockingQueue is the
// communicator's closable, drainable, optionally unbounded queue; this one never closes.)
template <typename T>
class MPMCQueue {
 public:
  explicit MPMCQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  MPMCQueue(const MPMCQueue&) = delete;
  MPMCQueue& operator=(const MPMCQueue&) = delete;

  size_t capacity() const { return capacity_; }

  // False (and `value` untouched) when the queue is full.
  bool write(T&& value) {
    absl::MutexLock lock(&mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    return true;
  }
  void blocking_write(T value) {
    absl::MutexLock lock(&mu_);
    mu_.Await(absl::Condition(this, &MPMCQueue::has_room_));
    items_.push_back(std::move(value));
  }
  // False (and `value` untouched) when no room appeared before `deadline`.
  bool write_until(T&& value, absl::Time deadline) {
    absl::MutexLock lock(&mu_);
    if (!mu_.AwaitWithDeadline(absl::Condition(this, &MPMCQueue::has_room_), deadline)) {
      return false;
    }
    items_.push_back(std::move(value));
    return true;
  }

  // False when the queue is empty.
  bool read(T& out) {
    absl::MutexLock lock(&mu_);
    if (items_.empty()) return false;
    pop_(out);
    return true;
  }
  void blocking_read(T& out) {
    absl::MutexLock lock(&mu_);
    mu_.Await(absl::Condition(this, &MPMCQueue::has_items_));
    pop_(out);
  }
  // False when nothing arrived before `deadline`.
  bool read_until(T& out, absl::Time deadline) {
    absl::MutexLock lock(&mu_);
    if (!mu_.AwaitWithDeadline(absl::Condition(this, &MPMCQueue::has_items_), deadline)) {
      return false;
    }
    pop_(out);
    return true;
  }

  size_t size() const {
    absl::MutexLock lock(&mu_);
    return items_.size();
  }
  bool empty() const { return size() == 0; }

 private:
  bool has_room_() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return items_.size() < capacity_; }
  bool has_items_() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !items_.empty(); }
  void pop_(T& out) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    out = std::move(items_.front());
    items_.pop_front();
  }

  const size_t capacity_;
  mutable absl::Mutex mu_;
  std::deque<T> items_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::common
