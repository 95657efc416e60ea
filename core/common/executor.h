#pragma once

#include <cstdint>
#include <utility>

#include "absl/functional/any_invocable.h"

namespace marrowgate::common {

// A unit of work handed to an executor.
using Func = absl::AnyInvocable<void()>;

// Something that runs functions, now or later, on some thread. Implementations are thread-safe.
// An executor that is asked to run work after it has stopped drops the function: it is destroyed
// without being called (so promises it owns break and their futures complete with an error).
class Executor {
 public:
  class KeepAlive;

  static constexpr int8_t kLoPri = INT8_MIN;
  static constexpr int8_t kMidPri = 0;
  static constexpr int8_t kHiPri = INT8_MAX;

  virtual ~Executor() = default;

  virtual void add(Func func) = 0;
  // Runs `func` at `priority`; executors with a single priority treat this as `add`.
  virtual void addWithPriority(Func func, int8_t priority);
  virtual uint8_t getNumPriorities() const { return 1; }

  // A handle on `executor`. When the executor counts handles (keepAliveAcquire returns true) it
  // stays alive at least as long as the handle.
  static KeepAlive get_keep_alive_token(Executor* executor);

 protected:
  // Returns true when the executor counts keep-alive handles; every successful acquire is paired
  // with one keepAliveRelease.
  virtual bool keepAliveAcquire() noexcept { return false; }
  virtual void keepAliveRelease() noexcept {}

  friend class KeepAlive;
};

// Copyable, movable handle on an executor. Empty when default-constructed, moved from or reset.
class Executor::KeepAlive {
 public:
  KeepAlive() = default;
  KeepAlive(const KeepAlive& other) { *this = other; }
  KeepAlive(KeepAlive&& other) noexcept
      : executor_(std::exchange(other.executor_, nullptr)),
        counted_(std::exchange(other.counted_, false)) {}
  KeepAlive& operator=(const KeepAlive& other);
  KeepAlive& operator=(KeepAlive&& other) noexcept;
  ~KeepAlive() { reset(); }

  Executor* get() const { return executor_; }
  Executor* operator->() const { return executor_; }
  explicit operator bool() const { return executor_ != nullptr; }
  void reset();

 private:
  friend class Executor;
  KeepAlive(Executor* executor, bool counted) : executor_(executor), counted_(counted) {}

  Executor* executor_ = nullptr;
  bool counted_ = false;
};

}  // namespace marrowgate::common
