#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <utility>

#include "absl/time/time.h"
#include "core/store/materialization/dataplane/sources/remote_key_source.h"

namespace marrowgate::store::loader::testing {

// A clock whose waits never block: a wait on a future that is not ready moves simulated time
// forward by the whole timeout, as if the peer had stayed silent. Budgets of seconds therefore
// run out at once and deterministically. Thread-safe.
class SimulatedRemoteReadClock final : public RemoteReadClock {
 public:
  absl::Time now() const override {
    return absl::UnixEpoch() + absl::Nanoseconds(nanos_.load(std::memory_order_relaxed));
  }
  std::future_status wait_for(const std::shared_future<communicator::transport::ReadResult>& future,
                              absl::Duration timeout) const override {
    waits_.fetch_add(1, std::memory_order_relaxed);
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      return std::future_status::ready;
    }
    if (timeout > absl::ZeroDuration()) {
      nanos_.fetch_add(absl::ToInt64Nanoseconds(timeout), std::memory_order_relaxed);
    }
    if (after_wait_) after_wait_(elapsed());
    return std::future_status::timeout;
  }

  // Runs after every wait that moved the time (a peer answering at a given time, say). Set
  // before the clock is used.
  void set_after_wait(std::function<void(absl::Duration elapsed)> fn) {
    after_wait_ = std::move(fn);
  }

  void advance(absl::Duration by) {
    nanos_.fetch_add(absl::ToInt64Nanoseconds(by), std::memory_order_relaxed);
  }
  absl::Duration elapsed() const { return now() - absl::UnixEpoch(); }
  uint64_t waits() const { return waits_.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<int64_t> nanos_{0};
  mutable std::atomic<uint64_t> waits_{0};
  std::function<void(absl::Duration)> after_wait_;
};

}  // namespace marrowgate::store::loader::testing
