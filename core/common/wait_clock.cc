/*
 * Implements the real clock on std::chrono::steady_clock, so adjusting the system time doesn't
 * shift its readings or the waits measured with them.
 */
#include "core/common/wait_clock.h"

#include <chrono>

namespace marrowgate::common::memory {
namespace {

class MonotonicWaitClock final : public IWaitClock {
 public:
  absl::Time now() const override {
    const auto since_boot = std::chrono::steady_clock::now().time_since_epoch();
    // The epoch only turns the offset into an absl::Time; the result isn't a calendar date.
    return absl::UnixEpoch() + absl::FromChrono(since_boot);
  }

  void wait(absl::CondVar& cv, absl::Mutex& mu, absl::Duration timeout) const override
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    cv.WaitWithTimeout(&mu, timeout);
  }
};

}  // namespace

const IWaitClock& IWaitClock::real() {
  // Never deleted, so it stays usable during static destruction.
  static const MonotonicWaitClock* clock = new MonotonicWaitClock();
  return *clock;
}

}  // namespace marrowgate::common::memory
