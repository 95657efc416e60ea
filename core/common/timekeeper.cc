/*
 * Completes futures after a delay from one background thread that sleeps until the earliest
 * deadline. after() puts a promise into timers_, a multimap ordered by deadline, and run_() moves
 * the due promises out under mu_ and completes them once the lock is released. The destructor sets
 * stopping_, joins the thread and only then cancels what is left in the map.
 */
#include "core/common/timekeeper.h"

#include <pthread.h>

#include <utility>
#include <vector>

#include "absl/time/clock.h"

namespace marrowgate::common {

ThreadWheelTimekeeper::ThreadWheelTimekeeper(const std::string& thread_name) {
  // Linux limits a thread name to 15 characters plus the NUL, and pthread_setname_np rejects a
  // longer one.
  thread_ = std::thread([this, name = thread_name.substr(0, 15)] {
    pthread_setname_np(pthread_self(), name.c_str());
    run_();
  });
}

ThreadWheelTimekeeper::~ThreadWheelTimekeeper() {
  std::multimap<absl::Time, Promise<Unit>> pending;
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  // Joined without mu_ held: run_() needs the mutex to see stopping_ and return.
  thread_.join();
  {
    absl::MutexLock lock(&mu_);
    pending.swap(timers_);
  }
  for (auto& [when, promise] : pending) {
    promise.set_error(absl::CancelledError("timekeeper destroyed before the timer fired"));
  }
}

Future<Unit> ThreadWheelTimekeeper::after(absl::Duration delay) {
  Promise<Unit> promise;
  Future<Unit> future = promise.get_future();
  if (delay <= absl::ZeroDuration()) {
    promise.set_value(Unit{});
    return future;
  }
  absl::MutexLock lock(&mu_);
  if (stopping_) {
    promise.set_error(absl::CancelledError("timekeeper is stopping"));
    return future;
  }
  timers_.emplace(absl::Now() + delay, std::move(promise));
  return future;
}

void ThreadWheelTimekeeper::run_() {
  while (true) {
    std::vector<Promise<Unit>> due;
    {
      absl::MutexLock lock(&mu_);
      while (!stopping_) {
        const absl::Time now = absl::Now();
        if (!timers_.empty() && timers_.begin()->first <= now) break;
        // Wakes on a new timer, on stop, or when the earliest timer is due.
        const absl::Time until = timers_.empty() ? absl::InfiniteFuture() : timers_.begin()->first;
        // Compares against the state seen before sleeping, so a new timer ends the wait and the
        // deadline is worked out again.
        auto changed = [this, size = timers_.size(), first = until]()
                           ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
                             return stopping_ || timers_.size() != size ||
                                    (!timers_.empty() && timers_.begin()->first != first);
                           };
        mu_.AwaitWithDeadline(absl::Condition(&changed), until);
      }
      if (stopping_) return;
      const absl::Time now = absl::Now();
      // With deadlines at 10, 10 and 12 ms and now at 11, the first two are taken.
      while (!timers_.empty() && timers_.begin()->first <= now) {
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
    }
    for (auto& promise : due) promise.set_value(Unit{});
  }
}

}  // namespace marrowgate::common
