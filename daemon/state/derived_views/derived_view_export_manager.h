#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/store/records/replica_key.h"
#include "daemon/state/core/owner_shares.h"
#include "daemon/state/derived_views/derived_view_exports.h"

namespace marrowgate::common {
class AsyncRuntime;
}  // namespace marrowgate::common

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

class SessionLifecycleManager;

// What the derived-view export manager needs of the store engine. The engine implements it
// (daemon/app); tests use an in-memory fake. Thread-safe.
class IDerivedViewStore {
 public:
  struct Budget {
    uint64_t stable_total_bytes = 0;
    uint64_t stable_used_bytes = 0;
  };
  virtual ~IDerivedViewStore() = default;
  // Absent when the engine has no memory-tier budget.
  virtual std::optional<Budget> memory_tier_budget_snapshot() = 0;
  virtual absl::StatusOr<uint64_t> get_replica_size(const store::loading::ReplicaKey& key) = 0;
  virtual std::optional<std::string> get_global_replica_id(
      const store::loading::ReplicaKey& key) = 0;
  virtual void set_replica_publish_state(const store::loading::ReplicaKey& key, uint8_t state) = 0;
  virtual absl::Status retire_replica(const store::loading::ReplicaKey& key) = 0;
};

// One derived-view export: artifact, view (never empty) and device (GPU index, -1 for the host).
struct ArtifactDeviceKey {
  std::string artifact_id;
  std::string view_id;
  int32_t device_id = -1;

  friend bool operator==(const ArtifactDeviceKey&, const ArtifactDeviceKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const ArtifactDeviceKey& key) {
    return H::combine(std::move(h), key.artifact_id, key.view_id, key.device_id);
  }
};

// The key of a replica's view; none without a (non-empty) view id. The replica number and the GPU
// UUID take no part.
std::optional<ArtifactDeviceKey> make_artifact_device_key(const store::loading::ReplicaKey& key);

// The table of derived views this daemon exports for peers to fetch, kept within a budget carved
// out of the stable memory tier. An Active export holds a use lease on its replica (it stays
// loaded) and a TTL lease whose expiry retires it; remote fetches are counted against it and a
// retirement (TTL expiry, budget pressure) withdraws its route at the global store, waits for its
// fetches, unregisters it and retires the replica.
//
// Threads and locks: one mutex guards the tables; it is held while leases are created, renewed or
// a use lease released (lease creation never runs a finalizer), never across a global store call
// or a retirement. Retirements that a lease's expiry starts run on the runtime's blocking
// executor, not on the thread that expires the lease (they may block for the global store's and
// the local drain waits). A preparation that must wait for prepare budget waits as a queued
// request, not on a thread: the release that makes room hands it on to the runtime's CPU executor,
// and an operation lease that ends at its deadline refuses it there. A fetch binding that is never
// ended (its peer died) is ended after the export's TTL with the reason "fetch_ttl_expired", so it
// cannot pin its export for ever. Every timer carries the generation of the entry it was made for
// and does nothing to a newer one. The destructor waits for the retirements it started.
//
// Fetches are begun by remote peers (a lock of a view, a replica fetch), so the bindings are
// bounded as the daemon's other client tables are: kFetchCapacity in all, a quarter of them a
// caller (OwnerShares), each ending at the latest with the export's TTL.
class DerivedViewExportManager final : public IDerivedViewExports {
 public:
  enum class State : int32_t { kPending = 0, kActive = 1, kDraining = 2 };

  struct Options {
    absl::Duration ttl = absl::Seconds(600);
    absl::Duration retry_retire_ttl = absl::Seconds(30);
    std::optional<uint64_t> budget_bytes;
    std::optional<uint64_t> headroom_bytes;
    // How long a retirement waits for the global store to drain an export's route, and for its
    // local fetches to end.
    uint32_t store_drain_timeout_ms = 30000;
    absl::Duration local_drain_timeout = absl::Seconds(30);
    std::function<absl::Time()> now;  // absl::Now when empty
  };

  struct Entry {
    store::loading::ReplicaKey replica_key;
    uint64_t use_lease_id = 0;
    uint64_t ttl_lease_id = 0;
    State state = State::kPending;
    uint64_t generation = 0;
    absl::Duration ttl;
    uint64_t resident_bytes = 0;
    uint64_t active_fetches = 0;
    bool attach_open = true;
    absl::Time last_touched_at;
    absl::Time expires_at = absl::InfiniteFuture();
  };

  // The budget figures of one decision; the names are those of the log lines.
  struct BudgetView {
    uint64_t stable_total_bytes = 0;
    uint64_t stable_used_bytes = 0;
    uint64_t resident_derived_bytes = 0;
    uint64_t non_derived_stable_bytes = 0;
    uint64_t base_budget_bytes = 0;
    uint64_t headroom_bytes = 0;
    uint64_t budget_bytes = 0;
  };

  // `store` and `leases` must outlive the manager; `runtime` (may be null: retirements then run on
  // the expiring thread) carries the expiry-driven retirements.
  DerivedViewExportManager(std::shared_ptr<IDerivedViewStore> store,
                           SessionLifecycleManager* leases,
                           std::shared_ptr<common::AsyncRuntime> runtime, Options options);
  ~DerivedViewExportManager() override;
  DerivedViewExportManager(const DerivedViewExportManager&) = delete;
  DerivedViewExportManager& operator=(const DerivedViewExportManager&) = delete;

  void set_global_store_client(std::shared_ptr<store::components::IGlobalStoreClient> client);

  // Reservation, the prepare-budget gate, commit, cancel and retention (the asynchronous
  // no-lease materialization of a view calls them).
  absl::Status reserve(const store::loading::ReplicaKey& key, uint64_t reserved_bytes) override;
  // The wait ends at the caller's deadline: a gate that never failed would hold a request, its
  // reservation and its thread for as long as earlier preparations keep the budget.
  // A queued request needs the session lifecycle manager for its deadline (FailedPrecondition
  // "session lifecycle manager unavailable" without one); one left when the manager goes is told
  // Unavailable.
  void acquire_prepare_budget(uint64_t bytes, absl::Time deadline,
                              PrepareAdmission admitted) override;
  void release_prepare_budget(uint64_t bytes) override;
  absl::Status commit(const store::loading::ReplicaKey& key) override;
  absl::Status cancel(const store::loading::ReplicaKey& key) override;
  absl::Status retain_or_refresh(const store::loading::ReplicaKey& key) override;

  // The fetch bindings of all exports together.
  static constexpr uint64_t kFetchCapacity = 4096;

  // Remote fetches of an export (lock tokens and transport ids share one table), charged to
  // `caller` until they end. ResourceExhausted "derived view export fetch capacity exceeded..."
  // (OwnerShares' words) past the caller's share or the table; a fetch id bound already is not
  // counted again.
  absl::Status begin_fetch(const store::loading::ReplicaKey& key, const std::string& fetch_id,
                           const ShareOwner& caller = ShareOwner::daemon());
  void end_fetch(const std::string& fetch_id, const std::string& reason);

  absl::Status enforce_pressure_budget(const std::optional<ArtifactDeviceKey>& excluded);

  // For tests and status.
  std::optional<Entry> entry(const store::loading::ReplicaKey& key) const;
  size_t fetch_count() const;
  uint64_t pending_prepare_bytes() const;
  void wait_for_retirements();

 private:
  struct FetchBinding {
    ArtifactDeviceKey key;
    uint64_t generation = 0;
    uint64_t timer_lease_id = 0;  // ends the binding after the export's TTL
    uint64_t sequence = 0;        // which binding of the fetch id the timer was made for
    ShareOwner caller = ShareOwner::daemon();  // whose share it counts in
  };
  struct RetireContext;
  // A preparation queued for prepare budget, and the operation lease that ends its wait.
  struct PrepareWaiter {
    uint64_t id = 0;
    uint64_t bytes = 0;
    uint64_t timer_lease_id = 0;
    PrepareAdmission admitted;
  };
  // The finalizers' way back into the manager; closed (and a running finalizer waited for) when
  // the manager goes.
  struct Gate {
    absl::Mutex mu;
    DerivedViewExportManager* manager ABSL_GUARDED_BY(mu) = nullptr;
  };

  absl::Time now_() const { return options_.now ? options_.now() : absl::Now(); }
  BudgetView compute_budget_(const std::optional<IDerivedViewStore::Budget>& snapshot,
                             bool active_only) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  uint64_t current_derived_bytes_() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Counts `bytes` of preparation when they fit the gate's budget; otherwise, with
  // `waiting_line`, writes the line that says the request waits.
  bool admit_prepare_(const IDerivedViewStore::Budget& snapshot, uint64_t bytes, bool waiting_line)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Admits the queued requests that fit now, in arrival order, and hands each on.
  void admit_waiters_();
  // The lease finalizer that refuses waiter `id` once its deadline passed.
  std::function<absl::Status()> prepare_deadline_finalizer_(uint64_t id);
  // Tells `admitted` on the runtime's CPU executor (on this thread without a runtime).
  void hand_over_(PrepareAdmission admitted, absl::Status status);
  absl::Status activate_reserved_entry_(const ArtifactDeviceKey& key, Entry& entry)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status renew_entry_(const ArtifactDeviceKey& key, Entry& entry)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status install_active_entry_(const ArtifactDeviceKey& key,
                                     const store::loading::ReplicaKey& replica_key)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Entry new_entry_(const store::loading::ReplicaKey& replica_key, uint64_t resident_bytes)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Copies of the Active exports without fetches, but for `excluded`: the eviction candidates.
  std::vector<std::pair<ArtifactDeviceKey, Entry>> idle_exports_(
      const std::optional<ArtifactDeviceKey>& excluded) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Sets the victim Draining when the table still holds it Active with the copy's generation:
  // the copy then mirrors it and its bytes leave `current_bytes`.
  bool mark_victim_(const ArtifactDeviceKey& key, Entry& copy, uint64_t& current_bytes)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Marks the listed victims back Active (those still Draining with their generation).
  void restore_victims_(const std::vector<std::pair<ArtifactDeviceKey, Entry>>& victims)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Ends a binding; the id of its timer lease, for the caller to release without the mutex.
  uint64_t end_fetch_locked_(const std::string& fetch_id, const std::string& reason)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The timer of a fetch that never ended.
  void expire_fetch_(const std::string& fetch_id, uint64_t sequence);

  // Retirement.
  absl::Status drain_and_retire_(const ArtifactDeviceKey& key, const Entry& entry,
                                 const std::string& reason, bool retry_retention);
  absl::Status withdraw_route_(const Entry& entry, const std::string& reason);
  absl::Status unregister_export_(const Entry& entry);
  absl::Status handle_retire_step_failure_(const RetireContext& context,
                                           const absl::Status& status);
  absl::Status arm_retry_retention_(const ArtifactDeviceKey& key, uint64_t generation)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status arm_retry_retire_(const ArtifactDeviceKey& key, uint64_t generation)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // A lease of `retry_retire_ttl` running `step`, stored as the entry's ttl_lease_id; the entry, or
  // null (nothing armed) when the table holds no entry of this generation.
  absl::StatusOr<Entry*> arm_retry_timer_(
      const ArtifactDeviceKey& key, uint64_t generation,
      absl::Status (DerivedViewExportManager::*step)(const ArtifactDeviceKey&, uint64_t))
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status on_ttl_expired_(const ArtifactDeviceKey& key, uint64_t generation);
  absl::Status retry_retire_(const ArtifactDeviceKey& key, uint64_t generation);
  // A lease finalizer that hands `step` (on_ttl_expired_ or retry_retire_) to the executor.
  std::function<absl::Status()> timer_finalizer_(
      absl::Status (DerivedViewExportManager::*step)(const ArtifactDeviceKey&, uint64_t),
      const ArtifactDeviceKey& key, uint64_t generation);
  void run_retirement_(std::function<void()> work);
  std::shared_ptr<store::components::IGlobalStoreClient> client_() const;

  const std::shared_ptr<IDerivedViewStore> store_;
  SessionLifecycleManager* const leases_;
  const std::shared_ptr<common::AsyncRuntime> runtime_;
  const Options options_;
  const int32_t pid_;
  const std::shared_ptr<Gate> gate_;

  mutable absl::Mutex client_mu_;
  std::shared_ptr<store::components::IGlobalStoreClient> global_store_client_
      ABSL_GUARDED_BY(client_mu_);

  mutable absl::Mutex mu_;
  absl::flat_hash_map<ArtifactDeviceKey, Entry> entries_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, FetchBinding> fetches_ ABSL_GUARDED_BY(mu_);
  OwnerShares fetch_shares_ ABSL_GUARDED_BY(mu_){"derived view export fetch", kFetchCapacity};
  uint64_t pending_prepare_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<PrepareWaiter> prepare_waiters_ ABSL_GUARDED_BY(mu_);  // in arrival order
  uint64_t next_prepare_waiter_ ABSL_GUARDED_BY(mu_) = 1;
  uint64_t next_generation_ ABSL_GUARDED_BY(mu_) = 1;
  uint64_t next_binding_ ABSL_GUARDED_BY(mu_) = 1;

  absl::Mutex jobs_mu_;
  int jobs_running_ ABSL_GUARDED_BY(jobs_mu_) = 0;
};

}  // namespace marrowgate::daemon
