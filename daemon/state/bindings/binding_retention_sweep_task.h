#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "daemon/state/core/background_scheduler.h"

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {
class BindingRegistry;

// Retires retained bindings past their deadlines, drops expired staged values, and drops the
// staged values of group realizations that the Global Store reports as gone or finished (at most
// 64 transactions a pass, one second and no retry each). Without a Global Store client the group
// check counts 0. A failed query is logged at verbosity 1 and retried on a later pass.
class BindingRetentionSweepTask final : public IBackgroundTask {
 public:
  using Clock = std::function<absl::Time()>;
  static constexpr size_t kMaxTransactionsPerPass = 64;

  // `global_store` may be empty.
  BindingRetentionSweepTask(BindingRegistry* registry,
                            std::shared_ptr<store::components::IGlobalStoreClient> global_store,
                            Clock clock = &absl::Now)
      : registry_(registry), global_store_(std::move(global_store)), clock_(std::move(clock)) {}
  void run() override;
  std::string name() const override { return "BindingRetentionSweepTask"; }

 private:
  // Returns the number of staged values dropped.
  size_t check_group_realizations_();

  BindingRegistry* const registry_;
  const std::shared_ptr<store::components::IGlobalStoreClient> global_store_;
  const Clock clock_;
};

}  // namespace marrowgate::daemon
