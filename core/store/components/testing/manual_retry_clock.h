#pragma once

#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/store/components/global_store_client.h"

namespace marrowgate::store::components::testing {

// A retry clock that only moves when the client sleeps: back-off pauses cost no real time and
// their lengths can be read off the clock. Thread-safe.
class ManualRetryClock final : public IRetryClock {
 public:
  absl::Time now() override {
    absl::MutexLock lock(&mu_);
    return now_;
  }
  void sleep_for(absl::Duration duration) override {
    absl::MutexLock lock(&mu_);
    now_ += duration;
    sleeps_.push_back(duration);
  }
  absl::Duration elapsed() {
    absl::MutexLock lock(&mu_);
    return now_ - start_;
  }
  std::vector<absl::Duration> sleeps() {
    absl::MutexLock lock(&mu_);
    return sleeps_;
  }

 private:
  absl::Mutex mu_;
  const absl::Time start_ = absl::FromUnixSeconds(1'700'000'000);
  absl::Time now_ ABSL_GUARDED_BY(mu_) = start_;
  std::vector<absl::Duration> sleeps_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::store::components::testing
