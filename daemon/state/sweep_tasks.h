#pragma once

// The periodic jobs that clean up the daemon's ageing tables. The kernel creates each once when
// it registers its periodic work and hands it to the background scheduler inside an entry of the
// matching kind; the scheduler calls run on its one thread. Tasks hold plain pointers to
// kernel-owned objects (the kernel outlives the scheduler thread) and keep no state between
// runs; none reports an error (an exception is the scheduler's to log).

#include <functional>
#include <string>
#include <utility>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "daemon/state/region_registry.h"

namespace marrowgate::daemon {

class IBackgroundTask {
 public:
  virtual ~IBackgroundTask() = default;
  virtual void run() = 0;
  virtual std::string name() const = 0;
};

// Removes the regions whose time to live has passed (a referenced region gets a fresh expiry
// instead) and logs each at verbosity 1.
class RegionRegistrySweepTask final : public IBackgroundTask {
 public:
  using Clock = std::function<absl::Time()>;
  explicit RegionRegistrySweepTask(RegionRegistry* registry, Clock clock = &absl::Now)
      : registry_(registry), clock_(std::move(clock)) {}
  void run() override;
  std::string name() const override { return "RegionRegistrySweepTask"; }

 private:
  RegionRegistry* const registry_;
  const Clock clock_;
};

}  // namespace marrowgate::daemon
