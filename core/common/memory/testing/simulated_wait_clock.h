#pragma once

#include <atomic>
#include <cstdint>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/wait_clock.h"

namespace marrowgate::common::memory::testing {

// A clock whose waits never block: each wait moves simulated time forward by its whole timeout,
// as if nothing had signalled. A wait of many seconds therefore finishes at once and the waiting
// code walks its schedule (progress logs, deadlines) deterministically.
class SimulatedWaitClock final : public IWaitClock {
 public:
  absl::Time now() const override {
    return absl::UnixEpoch() + absl::Nanoseconds(nanos_.load(std::memory_order_relaxed));
  }

  void wait(absl::CondVar& cv, absl::Mutex& mu, absl::Duration timeout) const override
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    (void)cv;
    if (timeout > absl::ZeroDuration()) {
      nanos_.fetch_add(absl::ToInt64Nanoseconds(timeout), std::memory_order_relaxed);
    }
    waits_.fetch_add(1, std::memory_order_relaxed);
  }

  // Simulated time passed since construction.
  absl::Duration elapsed() const { return now() - absl::UnixEpoch(); }
  uint64_t waits() const { return waits_.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<int64_t> nanos_{0};
  mutable std::atomic<uint64_t> waits_{0};
};

}  // namespace marrowgate::common::memory::testing
