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
#include "daemon/state/core/background_scheduler.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/handles/use_leases.h"

namespace marrowgate::daemon {
class IKernelStore;
class RefTracker;
class SessionLifecycleManager;
class TransportLockTable;
class VerificationTracker;
}  // namespace marrowgate::daemon

namespace marrowgate::daemon {

// Clears the transport locks whose time is up: each token of a snapshot is checked again under
// the table's mutex, so a lock unlocked meanwhile (or still live) is left alone. Each cleared
// lock is logged at verbosity 1; a cleared lock of a view ends its derived-view fetch, any other
// the staged lease-in-place export its token may name.
class LockTtlTask final : public IBackgroundTask {
 public:
  // Called with the token and "lock_ttl_expired" for each expired lock of a view: the end of its
  // derived-view fetch.
  using EndViewFetch = std::function<void(const std::string& token, const std::string& reason)>;
  // Called with the token of each expired lock of no view: the release of the staged export
  // under that token, when there is one.
  using EndStagedExport = std::function<void(const std::string& token)>;
  explicit LockTtlTask(TransportLockTable* locks, EndViewFetch end_view_fetch = {},
                       EndStagedExport end_staged_export = {})
      : locks_(locks),
        end_view_fetch_(std::move(end_view_fetch)),
        end_staged_export_(std::move(end_staged_export)) {}
  void run() override;
  std::string name() const override { return "LockTtlTask"; }

 private:
  TransportLockTable* const locks_;
  const EndViewFetch end_view_fetch_;
  const EndStagedExport end_staged_export_;
};

// Removes the regions whose time to live has passed (a referenced region gets a fresh expiry
// instead), logs each at verbosity 1 and drops the watch reference on its owner that its
// registration took from `owners` (when given).
class RegionRegistrySweepTask final : public IBackgroundTask {
 public:
  using Clock = std::function<absl::Time()>;
  explicit RegionRegistrySweepTask(RegionRegistry* registry, Clock clock = &absl::Now,
                                   IUseLeases* owners = nullptr)
      : registry_(registry), clock_(std::move(clock)), owners_(owners) {}
  void run() override;
  std::string name() const override { return "RegionRegistrySweepTask"; }

 private:
  RegionRegistry* const registry_;
  const Clock clock_;
  IUseLeases* const owners_;
};

// Prunes the kernel's verification results: expired entries, then the oldest beyond capacity.
class VerificationTask final : public IBackgroundTask {
 public:
  explicit VerificationTask(VerificationTracker* tracker) : tracker_(tracker) {}
  void run() override;
  std::string name() const override { return "VerificationTask"; }

 private:
  VerificationTracker* const tracker_;
};

// Frees GPU memory above a usage threshold (a fraction of each GPU's total) by unloading idle
// GPU replicas, least recently used first, until the usage is back at or below it. A replica
// with a holder in the reference tracker, or a use or pin count in the session lifecycle
// manager, is never unloaded. A failed unload is logged, counted in "mw_unload_failed_total" and
// the walk goes on; a failed memory query skips (or ends the walk on) that GPU.
class EvictionTask final : public IBackgroundTask {
 public:
  // `lifecycle` may be null.
  EvictionTask(IKernelStore* store, RefTracker* refs, SessionLifecycleManager* lifecycle,
               double threshold)
      : store_(store), refs_(refs), lifecycle_(lifecycle), threshold_(threshold) {}
  void run() override;
  std::string name() const override { return "EvictionTask"; }

 private:
  IKernelStore* const store_;
  RefTracker* const refs_;
  SessionLifecycleManager* const lifecycle_;
  const double threshold_;
};

}  // namespace marrowgate::daemon
