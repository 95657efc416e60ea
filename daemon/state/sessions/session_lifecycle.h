#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/otel/metrics.h"
#include "core/common/process_owner.h"
#include "core/store/records/replica_key.h"
#include "daemon/state/core/owner_shares.h"
#include "daemon/state/handles/use_leases.h"

namespace marrowgate::daemon {

class IKernelStore;
class ILeaseInPlaceOwners;
class PidMonitor;
class RefTracker;
class ReplicaSessionTable;

// The daemon's one book of claims that end by themselves. Every claim is a lease: a client
// process using a replica (USE, ended also by that process's exit, optionally by a deadline), a
// placement of a replica (PLACEMENT, deadline or manual), a client's commit of GPU memory leased
// in place (COMMIT, ended by its process's exit) or a timed daemon-side operation (OPERATION).
// A lease ends once, by release, deadline or process exit; it leaves every table in one critical
// section and then runs its finalizers in order, outside the lock (a finalizer may re-enter).
//
// Around the leases: per-key counts of live USE and PLACEMENT leases (the daemon's GPU replica of
// a key is unloaded once neither holds it; failed unloads are retried on every pass), TTL
// sessions by session id (removed from the session table when they lapse), and which owners the
// process monitor watches (process-guarded leases, outside references, replica holders).
//
// A USE or COMMIT lease is charged to an owner: a process, its pid with its start time, read when
// the lease is made (common::current_owner) for calls that pass a pid. Its process guard, the
// monitor's watch and the outside references are the owner's, so the exit of a process ends what
// that process held and nothing of a later process that took its pid. (Kept per pid, the exit of a
// dead process that was noticed late ended the leases of the live one under its pid.)
//
// The placement leases that clients make (create_charged_placement_lease) are charged to their
// callers: no caller holds more than a quarter of Options::placement_capacity, and all of them
// no more than all of it. Each costs a record whatever its artifact (the daemon need not know
// it), so that a caller pinning ids no replica has cannot grow the daemon without bound. A
// client's lease without a TTL has no deadline of its own but ends when the tokens that name it
// expire: past that no token renews or releases it, and it would stay for the daemon's life.
//
// An unload never takes a replica from under a lease: the counts are checked and the key marked
// as unloading in one critical section, and a USE or PLACEMENT lease created on a key while its
// unload runs waits for it; when that unload did remove the replica the creation fails with
// Unavailable "replica was unloaded while its lease was created; retry" instead of handing out
// a lease on nothing.
//
// Thread-safe: one mutex over every table; it is never held while calling the ref tracker, the
// session table, the store, the lease-in-place manager, the deadline callback or a finalizer.
// The process monitor's watch and unwatch are called under it (they never call back), in the
// same critical section as the table change that asks for them, so the monitor watches exactly
// the pids that hold something whatever the interleaving. Any collaborator may be null.
class SessionLifecycleManager final : public IUseLeases {
 public:
  enum class LeaseKind : uint8_t { kPlacement = 0, kUse = 1, kCommit = 2, kOperation = 3 };
  // kTokenExpiry: a client's placement lease without a TTL ends when its tokens expire; a
  // deadline that renew_lease leaves alone (the lease has none of its own) and that follows its
  // tokens (renew_placement_lease).
  enum class GuardKind : uint8_t { kDeadline = 1, kProcess = 2, kManual = 3, kTokenExpiry = 4 };
  using Clock = std::function<absl::Time()>;

  struct Options {
    // The placement leases clients hold, in all; each caller holds at most a quarter of them.
    uint64_t placement_capacity = 4096;
    Clock clock = &absl::Now;  // what every deadline is measured by
    // Whose user a caller's process is, for the reserve other users may take past the capacity.
    OwnerShares::UserOf user_of = common::process_user;
  };

  struct CommitSubject {
    std::string artifact_id;
    int32_t device_id = 0;  // GPU ordinal
  };

  SessionLifecycleManager(ReplicaSessionTable* sessions, RefTracker* ref_tracker,
                          ILeaseInPlaceOwners* lip, IKernelStore* store);
  SessionLifecycleManager(ReplicaSessionTable* sessions, RefTracker* ref_tracker,
                          ILeaseInPlaceOwners* lip, IKernelStore* store, Options options);
  SessionLifecycleManager(const SessionLifecycleManager&) = delete;
  SessionLifecycleManager& operator=(const SessionLifecycleManager&) = delete;

  void set_pid_monitor(PidMonitor* monitor);
  // Told whenever the earliest deadline changes (infinite future when none is left).
  void set_deadline_callback(std::function<void(absl::Time)> callback);
  absl::Time next_deadline() const;

  // IUseLeases.
  absl::StatusOr<uint64_t> create_use_lease(const store::loading::ReplicaKey& key,
                                            const common::ProcessOwner& owner,
                                            std::vector<Finalizer> finalizers) override;
  // InvalidArgument "ttl must be > 0".
  absl::StatusOr<uint64_t> create_ttl_use_lease(const store::loading::ReplicaKey& key,
                                                const common::ProcessOwner& owner,
                                                absl::Duration ttl,
                                                std::vector<Finalizer> finalizers) override;
  void release_lease(uint64_t lease_id) override;
  // release_lease that tells whether this call ended the lease: false for an unknown id or a
  // lease already ended (released, lapsed or ended with its process).
  bool try_release_lease(uint64_t lease_id);
  void retain_pid(const common::ProcessOwner& owner) override;
  void release_pid(const common::ProcessOwner& owner) override;
  // The same for the process that `pid` names now.
  using IUseLeases::create_ttl_use_lease;
  using IUseLeases::create_use_lease;
  using IUseLeases::release_pid;
  using IUseLeases::retain_pid;

  // ttl <= 0: a lease that never lapses. For the daemon's own holds, charged to nobody.
  absl::StatusOr<uint64_t> create_placement_lease(const store::loading::ReplicaKey& key,
                                                  absl::Duration ttl,
                                                  std::vector<Finalizer> finalizers = {});
  // A client's placement lease, charged to `owner` until it ends, however it ends. With ttl > 0
  // it ends at its deadline; otherwise at `tokens_expire_at`, when the token made with it
  // expires. Refused when all clients hold the capacity, ResourceExhausted "placement lease
  // capacity exceeded: <capacity> entries held by all callers", or when `owner` holds its share,
  // "placement lease capacity exceeded for <owner>: <share> entries per process, a quarter of
  // the <capacity>" (OwnerShares::admit; "per host" for a remote host, nothing for the two
  // buckets).
  absl::StatusOr<uint64_t> create_charged_placement_lease(const store::loading::ReplicaKey& key,
                                                          absl::Duration ttl,
                                                          absl::Time tokens_expire_at,
                                                          const ShareOwner& owner);
  absl::StatusOr<uint64_t> create_commit_lease(const CommitSubject& subject,
                                               const common::ProcessOwner& owner);
  absl::StatusOr<uint64_t> create_commit_lease(const CommitSubject& subject, int pid) {
    return create_commit_lease(subject, common::current_owner(pid));
  }
  // Ends a commit lease without its revocation, for a caller that has taken the committed
  // registration down itself: by then the artifact's lease-in-place key may hold a newer commit
  // of the same owner, which the revocation would end too. Unknown ids and other kinds: nothing.
  void drop_commit_lease(uint64_t lease_id);
  // InvalidArgument "ttl must be > 0".
  absl::StatusOr<uint64_t> create_operation_lease(absl::Duration ttl,
                                                  std::vector<Finalizer> finalizers);

  // NotFound "lease not found"; InvalidArgument "ttl must be > 0".
  absl::Status renew_lease(uint64_t lease_id, absl::Duration ttl);
  // renew_lease for a placement lease whose token now expires at `token_expires_at`: a lease
  // that ends with its tokens then ends at that time when `sole_token` (the token renewed in
  // place is the only one that names the lease), else at the later of its end and that time
  // (the earlier tokens stay valid until their own expiry).
  absl::Status renew_placement_lease(uint64_t lease_id, absl::Duration ttl,
                                     absl::Time token_expires_at, bool sole_token);
  // InvalidArgument "finalizer is required"; NotFound "lease not found".
  absl::Status add_finalizer(uint64_t lease_id, Finalizer finalizer);
  // NotFound "use lease not found". Releases one lease per call. Returns once no use lease of
  // the owner on the key is still running its finalizers on another thread (one that its
  // process's exit or its deadline ended): OK when it released one or waited for one. Not for
  // finalizers. The pid form releases a lease of the process that `pid` names now.
  absl::Status release_use_lease(const store::loading::ReplicaKey& key,
                                 const common::ProcessOwner& owner);
  absl::Status release_use_lease(const store::loading::ReplicaKey& key, int pid) {
    return release_use_lease(key, common::current_owner(pid));
  }

  // InvalidArgument "ttl must be > 0".
  absl::Status keepalive_session(const std::string& session_id, absl::Duration ttl);
  void release_session(const std::string& session_id);

  // The eviction sweep's unload: under the same exclusion as the manager's own unloads, so a
  // lease made meanwhile is refused rather than left on a removed replica. The store's
  // try_unload_replica result (0 unloaded, 1 not found, -1 failed), or kSkippedHeld when a use
  // or placement lease holds the key or its unload already runs.
  static constexpr int kSkippedHeld = 2;
  int evict_if_unheld(const store::loading::ReplicaKey& key);

  // Live USE and PLACEMENT leases of a GPU key; 0 for other keys.
  int32_t use_count(const store::loading::ReplicaKey& key) const;
  int32_t pin_count(const store::loading::ReplicaKey& key) const;

  // The process-exit step: ends the owner's process-guarded leases, its outside references and
  // its replica references, then runs the lease-in-place dead-owner sweep. The pid form does so
  // for every owner under the pid (for callers that know no more than the pid).
  void on_pid_exit(const common::ProcessOwner& owner);
  void on_pid_exit(int pid);
  // One pass of the background task: watch replica holders (or, without a monitor in pidfd
  // mode, drop the references of holders without a /proc entry), expire due leases and sessions,
  // retry pending GPU unloads.
  void run_once();
  void expire_due(absl::Time now);

  // For tests and status.
  size_t lease_count() const;
  size_t pending_unload_count() const;
  // Whether an owner under `pid` (the pid form), or the owner, holds a process guard.
  bool watches_pid_for_guards(int pid) const;
  bool watches_owner_for_guards(const common::ProcessOwner& owner) const;
  size_t creations_waiting() const;
  size_t releases_waiting() const;
  uint64_t placement_leases_held_by(const ShareOwner& owner) const;
  // Keys with a live USE or PLACEMENT lease (a key no lease holds keeps no entry).
  size_t counted_key_count() const;
  // Entries of the deadline heap, stale ones included.
  size_t deadline_entry_count() const;

 private:
  struct Lease {
    uint64_t id = 0;
    LeaseKind kind = LeaseKind::kOperation;
    store::loading::ReplicaKey key;
    common::ProcessOwner owner{-1, std::nullopt};  // USE and COMMIT only
    std::vector<uint64_t> guards;
    std::vector<Finalizer> finalizers;
    std::optional<ShareOwner> charged;  // a client's PLACEMENT lease
  };
  struct Guard {
    uint64_t id = 0;
    GuardKind kind = GuardKind::kManual;
    uint64_t lease_id = 0;
    uint64_t generation = 1;
    absl::Time deadline = absl::InfinitePast();
    common::ProcessOwner owner{-1, std::nullopt};  // PROCESS only
  };
  struct Session {
    uint64_t id = 0;
    std::string session_id;
    uint64_t generation = 1;
    absl::Time deadline;
  };
  struct DeadlineEntry {
    absl::Time deadline;
    uint64_t id = 0;
    uint64_t generation = 0;
    bool operator>(const DeadlineEntry& other) const { return deadline > other.deadline; }
  };
  struct ReplicaUseCounts {
    int32_t uses = 0;
    int32_t pins = 0;
  };
  struct GuardSpec {
    GuardKind kind;
    absl::Duration ttl;                    // kDeadline
    absl::Time at = absl::InfinitePast();  // kTokenExpiry
  };

  // `charged`: the caller a PLACEMENT lease is charged to, or null.
  absl::StatusOr<uint64_t> create_(LeaseKind kind, const store::loading::ReplicaKey& key,
                                   const common::ProcessOwner& owner,
                                   const std::vector<GuardSpec>& guards,
                                   std::vector<Finalizer> finalizers,
                                   const ShareOwner* charged = nullptr);
  // `token_expires_at` absent: renew_lease.
  absl::Status renew_(uint64_t lease_id, absl::Duration ttl,
                      std::optional<absl::Time> token_expires_at, bool sole_token);
  // on_pid_exit over every owner that `ends` selects; `what` names them in the log line.
  void end_owners_(const std::function<bool(const common::ProcessOwner&)>& ends,
                   const std::string& what);
  // Takes a live lease out of every table (counts, guards, watched pids) and hands back its
  // finalizers, not run.
  std::vector<Finalizer> remove_lease_(uint64_t lease_id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Time top_deadline_() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Pushes onto deadlines_ and drops the stale entries once they outnumber the live ones.
  void push_deadline_(const DeadlineEntry& entry) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  static constexpr size_t kDeadlineSlack = 64;
  void notify_deadline_(absl::Time deadline);
  void try_unload_daemon_replica_(const store::loading::ReplicaKey& key);
  absl::Status commit_finalizer_(const store::loading::ReplicaKey& key,
                                 const common::ProcessOwner& owner);
  // Unwatches the owner once it holds neither a process guard nor an outside reference.
  void unwatch_if_idle_(const common::ProcessOwner& owner) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  static bool is_gpu_(const store::loading::ReplicaKey& key);

  ReplicaSessionTable* const sessions_;
  RefTracker* const ref_tracker_;
  ILeaseInPlaceOwners* const lip_;
  IKernelStore* const store_;
  const Clock clock_;

  mutable absl::Mutex mu_;
  uint64_t next_lease_id_ ABSL_GUARDED_BY(mu_) = 1;
  uint64_t next_guard_id_ ABSL_GUARDED_BY(mu_) = 1;
  absl::flat_hash_map<uint64_t, Lease> leases_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<uint64_t, Guard> guards_ ABSL_GUARDED_BY(mu_);
  std::priority_queue<DeadlineEntry, std::vector<DeadlineEntry>, std::greater<DeadlineEntry>>
      deadlines_ ABSL_GUARDED_BY(mu_);
  PidMonitor* pid_monitor_ ABSL_GUARDED_BY(mu_) = nullptr;
  absl::flat_hash_map<store::loading::ReplicaKey, ReplicaUseCounts> replica_counts_
      ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<common::ProcessOwner, absl::flat_hash_set<uint64_t>> guards_by_owner_
      ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<common::ProcessOwner, uint64_t> watch_refs_ ABSL_GUARDED_BY(mu_);
  std::function<void(absl::Time)> deadline_callback_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<uint64_t, Session> sessions_by_id_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, uint64_t> session_ids_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_set<store::loading::ReplicaKey> pending_unloads_ ABSL_GUARDED_BY(mu_);
  // Unloads in flight; a USE or PLACEMENT lease created on such a key waits until it is done.
  struct UnloadInFlight {
    bool done = false;     // guarded by mu_
    bool removed = false;  // the unload removed the replica
  };
  absl::flat_hash_map<store::loading::ReplicaKey, std::shared_ptr<UnloadInFlight>> unloading_
      ABSL_GUARDED_BY(mu_);
  size_t creations_waiting_ ABSL_GUARDED_BY(mu_) = 0;
  // USE leases (key, owner) that left the tables and still run their finalizers, with counts.
  absl::flat_hash_map<std::pair<store::loading::ReplicaKey, common::ProcessOwner>, int>
      finalizing_uses_ ABSL_GUARDED_BY(mu_);
  size_t releases_waiting_ ABSL_GUARDED_BY(mu_) = 0;
  // Clients' placement leases: each caller's count and, in charged_leases_, all of them.
  OwnerShares placement_shares_ ABSL_GUARDED_BY(mu_);
  uint64_t charged_leases_ ABSL_GUARDED_BY(mu_) = 0;

  std::shared_ptr<common::otel::ICounter> unload_failed_counter_;
};

// The scheduler's session task (kind 4): one pass of the manager.
class SessionLifecycleTask {
 public:
  explicit SessionLifecycleTask(SessionLifecycleManager* manager) : manager_(manager) {}
  void run() { manager_->run_once(); }

 private:
  SessionLifecycleManager* const manager_;
};

}  // namespace marrowgate::daemon
