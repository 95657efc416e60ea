#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace marrowgate::common {
class AsyncRuntime;
}  // namespace marrowgate::common

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

// What stands for a contribution after its call returned: the "accepted" slot occupancy in the
// global store, renewed every period while the contributor's use lease is held, and marked
// "stale" by that lease's finalizer when it ends. Callbacks own what they touch (tracker and client
// by shared pointer), so they stay valid after the call and the service are gone.
namespace marrowgate::daemon::binding_contribution {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The running keepalive loops by contribution lease id. Thread-safe; the mutex is held for one
// insert or one look-up-and-erase, never across a call out.
class ContributionLeaseKeepaliveTracker {
 public:
  // Inserts or replaces the entry of `lease_id`.
  void insert(const std::string& lease_id, CancelFlag cancel);
  // Erases the entry only while it still holds this very flag.
  void erase_if_holds(const std::string& lease_id, const CancelFlag& cancel);
  bool contains(const std::string& lease_id) const;
  size_t size() const;

 private:
  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, CancelFlag> loops_ ABSL_GUARDED_BY(mu_);
};

// The contribution leases this process took, by lease id text, with the slot each was taken for.
// Lease ids count from 1 again in every process while occupancies outlive it, so an occupancy's
// lease id names a lease of this process only when it is listed here for the same slot; an
// earlier life's number may belong to an unrelated lease now. Thread-safe.
class OwnContributionLeases {
 public:
  void add(const std::string& lease_id, const std::string& attempt_id, const std::string& slot_id);
  void erase(const std::string& lease_id);
  // The lease's number when `lease_id` is this process's lease of the slot.
  std::optional<uint64_t> find(const std::string& lease_id, const std::string& attempt_id,
                               const std::string& slot_id) const;

 private:
  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, std::pair<std::string, std::string>> slots_ ABSL_GUARDED_BY(mu_);
};

// The occupancy's lease as the contribution call learns it: set once the use lease exists and the
// occupancy was accepted; the finalizer may read it from another thread at any time.
class ContributionLeaseHolder {
 public:
  void set(std::string lease_id, uint64_t lease_generation);
  // Empty until set.
  std::optional<std::pair<std::string, uint64_t>> get() const;

 private:
  mutable absl::Mutex mu_;
  std::string lease_id_ ABSL_GUARDED_BY(mu_);
  uint64_t lease_generation_ ABSL_GUARDED_BY(mu_) = 0;
};

// When and where ticks run. `schedule(delay, task)` runs `task` once, `delay` from now, on the
// CPU executor; `stopping` answers true once the runtime shuts down (empty: never).
struct KeepaliveTiming {
  absl::Duration period = absl::Seconds(5);
  absl::Duration lease_ttl = absl::Seconds(20);
  std::function<void(absl::Duration, std::function<void()>)> schedule;
  std::function<bool()> stopping;
  std::function<absl::Time()> clock = &absl::Now;
};

// The runtime's timekeeper, continuing on its CPU executor; its shutdown stops the loops.
KeepaliveTiming runtime_keepalive_timing(common::AsyncRuntime* runtime);

// The use lease's finalizer: sets the flag first, then marks the occupancy "stale" (from
// "accepted" only, fenced by the lease id and the generation it was accepted with). OK without a
// connected client or before the lease is known, and for an occupancy already gone.
absl::Status finalize_contribution_lease(
    const std::shared_ptr<store::components::IGlobalStoreClient>& client,
    const std::string& attempt_id, const std::string& slot_id, const ContributionLeaseHolder& lease,
    const CancelFlag& cancel);

struct SlotKeepalive {
  std::string attempt_id;
  std::string slot_id;
  std::string lease_id;
  uint64_t lease_generation = 0;
};

// Starts the loop: its first tick comes one period from now, each later one a period after the
// previous ended. A tick renews the occupancy to now + the lease's life. A renewal that fails
// reads the occupancy back: gone, held by another lease or no longer "accepted" (sealed, taken
// over) ends the loop silently; a failed read keeps it (WARNING; the next tick retries). The loop
// also ends once its flag is set or the runtime is stopping; it then leaves the tracker.
void start_slot_keepalive(std::shared_ptr<ContributionLeaseKeepaliveTracker> tracker,
                          std::shared_ptr<store::components::IGlobalStoreClient> client,
                          CancelFlag cancel, SlotKeepalive slot, KeepaliveTiming timing);

}  // namespace marrowgate::daemon::binding_contribution
