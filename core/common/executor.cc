/*
 * Handles release a counted executor exactly as often as they acquired it: a copy acquires afresh
 * through get_keep_alive_token, while a move hands over the pointer and the counted flag and
 * leaves the source empty.
 */
#include "core/common/executor.h"

namespace marrowgate::common {

void Executor::addWithPriority(Func func, int8_t /*priority*/) { add(std::move(func)); }

Executor::KeepAlive Executor::get_keep_alive_token(Executor* executor) {
  if (executor == nullptr) return KeepAlive();
  return KeepAlive(executor, executor->keepAliveAcquire());
}

Executor::KeepAlive& Executor::KeepAlive::operator=(const KeepAlive& other) {
  if (this == &other) return *this;
  KeepAlive copy = get_keep_alive_token(other.executor_);
  return *this = std::move(copy);
}

Executor::KeepAlive& Executor::KeepAlive::operator=(KeepAlive&& other) noexcept {
  if (this == &other) return *this;
  // The handle's current executor is released first, because the next two lines overwrite the
  // fields that say what to release.
  reset();
  executor_ = std::exchange(other.executor_, nullptr);
  counted_ = std::exchange(other.counted_, false);
  return *this;
}

void Executor::KeepAlive::reset() {
  Executor* executor = std::exchange(executor_, nullptr);
  if (executor != nullptr && std::exchange(counted_, false)) executor->keepAliveRelease();
}

}  // namespace marrowgate::common
