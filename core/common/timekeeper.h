#pragma once

#include <map>
#include <memory>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/future.h"

namespace marrowgate::common {

// Source of timed futures.
class Timekeeper {
 public:
  virtual ~Timekeeper() = default;
  // A future that completes with Unit once `delay` has passed (at once for a delay <= 0).
  virtual Future<Unit> after(absl::Duration delay) = 0;
};

// A timekeeper with one timer thread. Destroying it stops the thread; futures still pending
// then complete with a Cancelled error. Thread-safe.
class ThreadWheelTimekeeper final : public Timekeeper {
 public:
  explicit ThreadWheelTimekeeper(const std::string& thread_name = "mw-timekeeper");
  ~ThreadWheelTimekeeper() override;

  Future<Unit> after(absl::Duration delay) override;

 private:
  void run_();

  absl::Mutex mu_;
  std::multimap<absl::Time, Promise<Unit>> timers_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

template <typename T>
Future<T> Future<T>::within(absl::Duration timeout, Timekeeper* timekeeper) && {
  struct State {
    Promise<T> promise;
    std::atomic<bool> done{false};
  };
  auto state = std::make_shared<State>();
  Future<T> out = state->promise.get_future();
  out.core_->set_executor(core_->executor());
  core_->set_callback(
      [state](Try<T> result) {
        if (!state->done.exchange(true)) state->promise.set_try(std::move(result));
      },
      /*use_executor=*/false);
  core_.reset();
  timekeeper->after(timeout).then([state](Try<Unit> fired) {
    if (state->done.exchange(true)) return;
    state->promise.set_error(fired.ok() ? absl::DeadlineExceededError("future timed out")
                                        : fired.status());
  });
  return out;
}

}  // namespace marrowgate::common
