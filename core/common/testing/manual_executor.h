#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/common/executor.h"

namespace marrowgate::common::testing {

// Holds submitted tasks until the test runs them, or drops them unrun (a stopped executor).
// Thread-safe.
class ManualExecutor final : public Executor {
 public:
  explicit ManualExecutor(bool drop = false) : drop_(drop) {}
  void add(Func func) override {
    if (drop_) return;  // destroyed unrun
    absl::MutexLock lock(&mu_);
    tasks_.push_back(std::move(func));
  }
  size_t pending() {
    absl::MutexLock lock(&mu_);
    return tasks_.size();
  }
  // Runs the tasks held now (not the ones they add) on the calling thread.
  void run_all() {
    std::vector<Func> tasks;
    {
      absl::MutexLock lock(&mu_);
      tasks.swap(tasks_);
    }
    for (Func& f : tasks) f();
  }

 private:
  const bool drop_;
  absl::Mutex mu_;
  std::vector<Func> tasks_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::common::testing
