#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/common/executor.h"
#include "core/common/request_context.h"

namespace marrowgate::common {

// Runs its functions one at a time, in submission order, on a parent executor. Each function
// runs under the request context that was current when it was added. While work is queued or
// running, one task of the serial executor is queued or running on the parent.
//
// Lives as long as a keep-alive handle on it exists (create() returns the first). When the
// parent drops the serial executor's task (a stopped pool), the functions queued behind it are
// destroyed unrun.
class SerialExecutor final : public Executor {
 public:
  static KeepAlive create(KeepAlive parent);

  void add(Func func) override;
  void addWithPriority(Func func, int8_t priority) override;
  uint8_t getNumPriorities() const override;

 protected:
  bool keepAliveAcquire() noexcept override;
  void keepAliveRelease() noexcept override;

 private:
  struct Task {
    Func func;
    std::shared_ptr<RequestContext> context;
  };
  class Runner;

  explicit SerialExecutor(KeepAlive parent) : parent_(std::move(parent)) {}
  ~SerialExecutor() override = default;
  void run_queue_();
  void drop_queue_();

  const KeepAlive parent_;
  std::atomic<int64_t> keep_alive_count_{1};
  absl::Mutex mu_;
  std::deque<Task> queue_ ABSL_GUARDED_BY(mu_);
  bool scheduled_ ABSL_GUARDED_BY(mu_) = false;  // a runner is queued or running on the parent
};

}  // namespace marrowgate::common
