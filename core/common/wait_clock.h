#pragma once

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace marrowgate::common::memory {

// Time source of the pinned-memory waits (pool allocation, streaming-buffer hand-offs and
// release). The real clock is monotonic and blocks on the condition variable; tests pass a
// simulated clock so that waits of many seconds finish at once. Implementations are thread-safe.
class IWaitClock {
 public:
  virtual ~IWaitClock() = default;

  // Current time; only differences between two readings are meaningful.
  virtual absl::Time now() const = 0;

  // Blocks on `cv` (with `mu` held by the caller) until signalled or until `timeout` has passed.
  // May return early; callers re-check their condition and the clock.
  virtual void wait(absl::CondVar& cv, absl::Mutex& mu, absl::Duration timeout) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) = 0;

  // The process-wide monotonic clock.
  static const IWaitClock& real();
};

}  // namespace marrowgate::common::memory
