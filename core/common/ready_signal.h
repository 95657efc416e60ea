#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/executor.h"
#include "core/common/future.h"

namespace marrowgate::common {

namespace ready_signal_detail {

// What get_future() completes with: the value itself, except that a signal of absl::Status gives
// a Future<Unit> whose status is the value (our futures carry errors as their status, so a
// Future<absl::Status> could not hold an OK status as a value).
template <typename T>
struct FutureOf {
  using Value = T;
  static Try<T> wrap(const T& value) { return Try<T>(value); }
};

template <>
struct FutureOf<absl::Status> {
  using Value = Unit;
  static Try<Unit> wrap(const absl::Status& status) {
    if (status.ok()) return Unit{};
    return Try<Unit>(status);
  }
};

}  // namespace ready_signal_detail

// A result that becomes known once and that any number of threads may wait for or be told of
// (a future has one consumer; a request's readiness has many: the client's status calls, the
// verification tracker). The first set wins; later sets are ignored. Callbacks registered with
// on_ready run once, on the given executor (inline when it is empty), after the value is set.
// Waiters are completed outside the mutex, in the order they registered, so a continuation that
// runs inline may use the signal again. Thread-safe; shared by shared_ptr.
template <typename T>
class ReadySignal {
 public:
  using Callback = absl::AnyInvocable<void(const T&)>;
  using FutureValue = typename ready_signal_detail::FutureOf<T>::Value;

  static std::shared_ptr<ReadySignal> create() { return std::make_shared<ReadySignal>(); }

  // Returns false when a value was set already (this one is dropped, the first stays). A second
  // set is reported by the result, not thrown: set runs on load and completion threads, where
  // an exception no one catches ends the daemon. Callers log a refused set.
  bool set(T value) {
    std::vector<std::pair<Executor::KeepAlive, Callback>> callbacks;
    {
      absl::MutexLock lock(&mu_);
      if (value_.has_value()) return false;
      value_.emplace(std::move(value));
      callbacks.swap(callbacks_);
    }
    for (auto& [executor, callback] : callbacks)
      dispatch_(std::move(executor), std::move(callback));
    return true;
  }

  // A future that completes with the value: at once when it is set, else when set() runs.
  Future<FutureValue> get_future() {
    Promise<FutureValue> promise;
    Future<FutureValue> future = promise.get_future();
    on_ready(Executor::KeepAlive(), [promise = std::move(promise)](const T& value) mutable {
      promise.set_try(ready_signal_detail::FutureOf<T>::wrap(value));
    });
    return future;
  }

  bool ready() const {
    absl::MutexLock lock(&mu_);
    return value_.has_value();
  }

  // The value once set; nothing when `timeout` passes first (a zero timeout only looks).
  std::optional<T> wait_for(absl::Duration timeout) const {
    absl::MutexLock lock(&mu_);
    auto is_set = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return value_.has_value(); };
    if (!value_.has_value() && timeout > absl::ZeroDuration()) {
      ++waiters_;
      mu_.AwaitWithTimeout(absl::Condition(&is_set), timeout);
      --waiters_;
    }
    return value_;
  }

  T wait() const {
    absl::MutexLock lock(&mu_);
    auto is_set = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return value_.has_value(); };
    ++waiters_;
    mu_.Await(absl::Condition(&is_set));
    --waiters_;
    return *value_;
  }

  // Threads blocked in wait or wait_for right now (for tests that must act while one waits).
  int waiters() const {
    absl::MutexLock lock(&mu_);
    return waiters_;
  }

  void on_ready(Executor::KeepAlive executor, Callback callback) {
    {
      absl::MutexLock lock(&mu_);
      if (!value_.has_value()) {
        callbacks_.emplace_back(std::move(executor), std::move(callback));
        return;
      }
    }
    dispatch_(std::move(executor), std::move(callback));
  }

 private:
  // The task carries its own copy of the value, so it may outlive the signal.
  void dispatch_(Executor::KeepAlive executor, Callback callback) {
    T value;
    {
      absl::MutexLock lock(&mu_);
      value = *value_;
    }
    if (!executor) {
      callback(value);
      return;
    }
    Executor* target = executor.get();
    target->add([keep = std::move(executor), callback = std::move(callback),
                 value = std::move(value)]() mutable { callback(value); });
  }

  mutable absl::Mutex mu_;
  std::optional<T> value_ ABSL_GUARDED_BY(mu_);
  mutable int waiters_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::pair<Executor::KeepAlive, Callback>> callbacks_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::common
