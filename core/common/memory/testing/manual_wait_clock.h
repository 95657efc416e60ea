#pragma once

#include <cstdint>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/wait_clock.h"

namespace marrowgate::common::memory::testing {

// A clock that moves only when the test advances it. A wait blocks until its own condition
// variable is signalled or until advance() moves the time; waits are counted so that a test can
// first make sure a thread has gone idle (await_waits) and then advance past its deadline, which
// makes timed behaviour deterministic without sleeping.
class ManualWaitClock final : public IWaitClock {
 public:
  absl::Time now() const override {
    absl::MutexLock lock(&mu_);
    return now_;
  }

  void wait(absl::CondVar& cv, absl::Mutex& mu, absl::Duration timeout) const override
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    uint64_t id;
    {
      absl::MutexLock lock(&mu_);
      if (timeout <= absl::ZeroDuration()) return;
      id = ++next_id_;
      waiters_.push_back(Waiter{id, &cv, &mu});
      ++waits_;
      waits_changed_.SignalAll();
    }
    // advance() signals `cv` with `mu` held, so it cannot slip in before this wait begins.
    cv.Wait(&mu);
    absl::MutexLock lock(&mu_);
    std::erase_if(waiters_, [id](const Waiter& w) { return w.id == id; });
  }

  // Moves the time forward and wakes every current waiter, which re-checks its deadline.
  void advance(absl::Duration by) {
    std::vector<Waiter> woken;
    {
      absl::MutexLock lock(&mu_);
      now_ += by;
      woken.swap(waiters_);
    }
    for (const Waiter& w : woken) {
      absl::MutexLock lock(w.mu);
      w.cv->SignalAll();
    }
  }

  // Blocks until `n` waits have begun in total since construction (bounded by `limit` of real
  // time; false when it passed).
  bool await_waits(uint64_t n, absl::Duration limit = absl::Seconds(30)) const {
    absl::MutexLock lock(&mu_);
    const absl::Time give_up = absl::Now() + limit;
    while (waits_ < n) {
      if (waits_changed_.WaitWithDeadline(&mu_, give_up)) return waits_ >= n;
    }
    return true;
  }

  uint64_t waits() const {
    absl::MutexLock lock(&mu_);
    return waits_;
  }

 private:
  struct Waiter {
    uint64_t id;
    absl::CondVar* cv;
    absl::Mutex* mu;
  };

  mutable absl::Mutex mu_;
  mutable absl::CondVar waits_changed_;
  absl::Time now_ ABSL_GUARDED_BY(mu_) = absl::UnixEpoch() + absl::Hours(1);
  mutable uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 0;
  mutable uint64_t waits_ ABSL_GUARDED_BY(mu_) = 0;
  mutable std::vector<Waiter> waiters_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::common::memory::testing
