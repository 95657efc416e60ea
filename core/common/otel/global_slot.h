#pragma once

#include <memory>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace marrowgate::common::otel {

// A process-wide, lock-protected slot holding one shared provider; `Default` fills it initially
// and whenever null is set. Make one with `new` and never destroy it, so it can be read until the
// process exits.
template <typename T, typename Default>
class GlobalSlot {
 public:
  std::shared_ptr<T> get() {
    absl::MutexLock lock(&mu_);
    return value_;
  }
  // The previous value is released outside the lock: its destructor may flush and join threads.
  void set(std::shared_ptr<T> value) {
    if (value == nullptr) value = std::make_shared<Default>();
    std::shared_ptr<T> previous;
    {
      absl::MutexLock lock(&mu_);
      previous = std::exchange(value_, std::move(value));
    }
  }

 private:
  absl::Mutex mu_;
  std::shared_ptr<T> value_ ABSL_GUARDED_BY(mu_) = std::make_shared<Default>();
};

}  // namespace marrowgate::common::otel
