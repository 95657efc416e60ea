// The session lifecycle manager. Ordering it keeps: a lease leaves every table (counts, guards,
// pid sets) in one critical section before its finalizers run, so a second release finds nothing
// and finalizers run once; the deadline heap is lazy (stale entries are dropped when they come
// due); every call out happens with the mutex released, except the process monitor's watch and
// unwatch: those are made in the critical section that changes what a pid holds, so that the
// monitor's set follows the tables. Made after unlocking, the unwatch of a pid's last lease could
// land after the watch of a lease the same pid took meanwhile (the monitor keeps a set, not a
// count): the pid would hold a lease unwatched, and its exit would never end it. The monitor
// never calls back while holding its own mutex, so taking it inside mu_ cannot deadlock. Stale
// heap entries that come to outnumber the live ones are dropped at once (push_deadline_).
#include "daemon/state/sessions/session_lifecycle.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/state/core/ref_tracker.h"
#include "daemon/state/sessions/kernel_store.h"
#include "daemon/state/sessions/pid_monitor.h"
#include "daemon/state/sessions/sessions_service.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace {

using store::DeviceKey;
using store::loading::ReplicaKey;

// Takes a plain int because that is what the store's state query returns, so a value outside the
// four named cases still prints, as UNKNOWN. The text is used for the unload log line only.
const char* gpu_state_name(int state) {
  switch (state) {
    case IKernelStore::kAllocated:
      return "ALLOCATED";
    case IKernelStore::kLoading:
      return "LOADING";
    case IKernelStore::kLoaded:
      return "LOADED";
    case IKernelStore::kFailed:
      return "FAILED";
    default:
      return "UNKNOWN";
  }
}

absl::Status ttl_error() { return absl::InvalidArgumentError("ttl must be > 0"); }

}  // namespace

SessionLifecycleManager::SessionLifecycleManager(ReplicaSessionTable* sessions,
                                                 RefTracker* ref_tracker,
                                                 ILeaseInPlaceOwners* lip, IKernelStore* store)
    : SessionLifecycleManager(sessions, ref_tracker, lip, store, Options()) {}

SessionLifecycleManager::SessionLifecycleManager(ReplicaSessionTable* sessions,
                                                 RefTracker* ref_tracker, ILeaseInPlaceOwners* lip,
                                                 IKernelStore* store, Options options)
    : sessions_(sessions),
      ref_tracker_(ref_tracker),
      lip_(lip),
      store_(store),
      clock_(std::move(options.clock)),
      placement_shares_("placement lease", options.placement_capacity,
                        std::move(options.user_of)) {
  unload_failed_counter_ =
      common::otel::get_meter_provider()
          ->get_meter(common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "")
          ->create_double_counter("mw_unload_failed_total", "", "");
}

bool SessionLifecycleManager::is_gpu_(const ReplicaKey& key) {
  return key.device.kind == DeviceKey::Kind::kGpu;
}

// Only table changes made after this call reach the new monitor: leases already in the book are
// not replayed to it here. It is therefore set before the first lease or retain_pid that names a
// process.
void SessionLifecycleManager::set_pid_monitor(PidMonitor* monitor) {
  absl::MutexLock lock(&mu_);
  pid_monitor_ = monitor;
}

void SessionLifecycleManager::set_deadline_callback(std::function<void(absl::Time)> callback) {
  absl::MutexLock lock(&mu_);
  deadline_callback_ = std::move(callback);
}

// The top may be a stale entry of a renewed or released lease, so the result can be earlier than
// the first real expiry. That costs at most a pass that ends nothing, because expire_due checks
// the generation before it ends anything.
absl::Time SessionLifecycleManager::top_deadline_() const {
  return deadlines_.empty() ? absl::InfiniteFuture() : deadlines_.top().deadline;
}

absl::Time SessionLifecycleManager::next_deadline() const {
  absl::MutexLock lock(&mu_);
  return top_deadline_();
}

void SessionLifecycleManager::push_deadline_(const DeadlineEntry& entry) {
  deadlines_.push(entry);
  // The heap drops an entry that a release or renewal left stale only when it comes due, which
  // may be weeks on: a client renewing one lease, or making and releasing leases, in a loop
  // would grow it without bound meanwhile. So once it holds more than twice what can still be
  // live, the stale entries go at once (each push pays for this once, amortized).
  const size_t live = guards_.size() + sessions_by_id_.size();
  // The live figure is an upper bound, since it also counts guards without a deadline (process and
  // manual ones). With 10 guards and sessions the limit is 2 * 10 + 64 = 84 entries: the push that
  // makes 85 starts the sweep. The slack keeps a small table from being swept on nearly every
  // push.
  if (deadlines_.size() <= 2 * live + kDeadlineSlack) return;
  std::vector<DeadlineEntry> kept;
  kept.reserve(live);
  // A priority_queue cannot be iterated, so it is drained from the top. Each kept entry is copied
  // before the loop's pop destroys the one it refers to.
  for (; !deadlines_.empty(); deadlines_.pop()) {
    const DeadlineEntry& top = deadlines_.top();
    const auto session = sessions_by_id_.find(top.id);
    const auto guard = guards_.find(top.id);
    // An id belongs to a session or to a guard but not to both, because both draw from
    // next_guard_id_. The generation must match as well: a renewed guard keeps its id, and its
    // older entries differ only in that number.
    if ((session != sessions_by_id_.end() && session->second.generation == top.generation) ||
        (guard != guards_.end() && guard->second.generation == top.generation)) {
      kept.push_back(top);
    }
  }
  deadlines_ = decltype(deadlines_)(std::greater<DeadlineEntry>(), std::move(kept));
}

// Copies the callback under the mutex and calls it after unlocking. The mutex is not reentrant, so
// a callback that asks for next_deadline would otherwise block on its own thread. Callers must not
// hold mu_.
void SessionLifecycleManager::notify_deadline_(absl::Time deadline) {
  std::function<void(absl::Time)> callback;
  {
    absl::MutexLock lock(&mu_);
    callback = deadline_callback_;
  }
  if (callback) callback(deadline);
}

absl::StatusOr<uint64_t> SessionLifecycleManager::create_(LeaseKind kind, const ReplicaKey& key,
                                                          const common::ProcessOwner& owner,
                                                          const std::vector<GuardSpec>& guards,
                                                          std::vector<Finalizer> finalizers,
                                                          const ShareOwner* charged) {
  // Only these two kinds keep a replica loaded. Commit and operation leases skip the wait for a
  // running unload, leave the counts alone and do not cancel a pending retry.
  const bool counted = kind == LeaseKind::kUse || kind == LeaseKind::kPlacement;
  uint64_t id = 0;
  bool pushed_deadline = false;
  absl::Time before = absl::InfiniteFuture();
  absl::Time after = absl::InfiniteFuture();
  {
    absl::MutexLock lock(&mu_);
    if (auto flight = unloading_.find(key); counted && flight != unloading_.end()) {
      // The replica the caller is about to lease may be the one being removed. A lease handed
      // out once that unload removed it would report success on memory that is gone; the caller
      // is told to retry instead, and its retry loads the replica again.
      std::shared_ptr<UnloadInFlight> unload = flight->second;
      auto done = [&unload]() { return unload->done; };
      ++creations_waiting_;
      // Await gives up the mutex while it blocks, which lets the unloading thread take it to set
      // done. That thread also erases the map entry, so the shared_ptr copied above is what keeps
      // the flag alive for the condition.
      mu_.Await(absl::Condition(&done));
      --creations_waiting_;
      if (unload->removed) {
        return absl::UnavailableError("replica was unloaded while its lease was created; retry");
      }
    }
    // The charge comes after the wait, so a creation refused because its replica was removed costs
    // the caller nothing. Past this block no path returns an error, so a charge that was taken
    // always belongs to a stored lease and is given back in remove_lease_.
    if (charged != nullptr) {
      if (absl::Status admitted = placement_shares_.admit(*charged, charged_leases_);
          !admitted.ok()) {
        // The bare refusal of a full table says how many all callers hold; one that names a
        // share or the other users' reserve says why already.
        if (charged_leases_ < placement_shares_.capacity() ||
            !absl::EndsWith(admitted.message(), " capacity exceeded")) {
          return admitted;
        }
        return absl::ResourceExhaustedError(
            absl::StrCat(admitted.message(), ": ", charged_leases_, " entries held by all callers"));
      }
      ++charged_leases_;
    }
    before = top_deadline_();
    id = next_lease_id_++;
    const absl::Time now = clock_();
    Lease lease;
    lease.id = id;
    lease.kind = kind;
    lease.key = key;
    const bool owned = kind == LeaseKind::kUse || kind == LeaseKind::kCommit;
    if (owned) lease.owner = owner;
    for (const GuardSpec& spec : guards) {
      Guard guard;
      guard.id = next_guard_id_++;
      guard.kind = spec.kind;
      guard.lease_id = id;
      if (spec.kind == GuardKind::kProcess) {
        guard.owner = owner;
        // An owner without a real pid gets the guard record but no entry here, so no process exit
        // can end its lease; release, or a deadline if it has one, still does.
        if (owner.pid > 0) guards_by_owner_[owner].insert(guard.id);
      } else if (spec.kind == GuardKind::kDeadline || spec.kind == GuardKind::kTokenExpiry) {
        // A TTL counts from the manager's clock at creation, whereas a token expiry is already a
        // point in time and is taken as it is.
        guard.deadline = spec.kind == GuardKind::kDeadline ? now + spec.ttl : spec.at;
        push_deadline_({guard.deadline, guard.id, guard.generation});
        pushed_deadline = true;
      }
      lease.guards.push_back(guard.id);
      guards_.emplace(guard.id, guard);
    }
    lease.finalizers = std::move(finalizers);
    if (charged != nullptr) lease.charged = *charged;
    const ReplicaKey lease_key = key;
    switch (kind) {
      case LeaseKind::kUse:
        // Finalizers run in list order, so the caller's own come first, then the reference is
        // dropped, and only then is the unload tried. The reference itself is not taken in this
        // method: whoever creates the lease has to have added it. The lambda holds a bare this, so
        // the manager must outlive the release.
        lease.finalizers.push_back([this, lease_key, owner]() {
          if (ref_tracker_ != nullptr) ref_tracker_->remove_ref(lease_key, owner);
          if (is_gpu_(lease_key)) try_unload_daemon_replica_(lease_key);
          return absl::OkStatus();
        });
        break;
      case LeaseKind::kPlacement:
        // Same unload attempt as for a use lease, but with no reference to drop, since a placement
        // has no owning process. The device check is left to try_unload_daemon_replica_, which
        // returns at once for a key that is not on a GPU.
        lease.finalizers.push_back([this, lease_key]() {
          try_unload_daemon_replica_(lease_key);
          return absl::OkStatus();
        });
        break;
      case LeaseKind::kCommit:
        lease.finalizers.push_back(
            [this, lease_key, owner]() { return commit_finalizer_(lease_key, owner); });
        break;
      case LeaseKind::kOperation:
        break;
    }
    leases_.emplace(id, std::move(lease));
    if (counted) {
      ReplicaUseCounts& counts = replica_counts_[key];
      (kind == LeaseKind::kUse ? counts.uses : counts.pins) += 1;
      // A lease now wants the replica, so an earlier failed unload must not be retried under it.
      // Nothing is lost for a GPU key: when the last lease ends, its finalizer tries the unload
      // again.
      pending_unloads_.erase(key);
    }
    after = top_deadline_();
    // Under mu_, in the section that gives the owner its guard (the monitor never calls back
    // under its own lock): told after unlocking, an unwatch of an earlier release could land after
    // this watch, and the process's exit would go unnoticed with its leases held for good.
    if (owned && owner.pid > 0 && pid_monitor_ != nullptr) pid_monitor_->watch(owner);
  }
  // A later deadline needs no notice, because whoever waits for the earlier one learns the next
  // time from expire_due. Example: with the top at 10:00, a lease ending at 10:05 is silent, while
  // one ending at 9:55 is announced.
  if (pushed_deadline && after < before) notify_deadline_(after);
  return id;
}

absl::StatusOr<uint64_t> SessionLifecycleManager::create_use_lease(
    const ReplicaKey& key, const common::ProcessOwner& owner, std::vector<Finalizer> finalizers) {
  return create_(LeaseKind::kUse, key, owner, {{GuardKind::kProcess, absl::ZeroDuration()}},
                 std::move(finalizers));
}

absl::StatusOr<uint64_t> SessionLifecycleManager::create_ttl_use_lease(
    const ReplicaKey& key, const common::ProcessOwner& owner, absl::Duration ttl,
    std::vector<Finalizer> finalizers) {
  // Checked before create_, so a bad TTL neither uses up a lease id nor waits for a running
  // unload. The caller's finalizers are then discarded without being run.
  if (ttl <= absl::ZeroDuration()) return ttl_error();
  // Two guards on one lease: whichever comes first, process exit or deadline, ends it, and
  // remove_lease_ then takes the other guard out too.
  return create_(LeaseKind::kUse, key, owner,
                 {{GuardKind::kProcess, absl::ZeroDuration()}, {GuardKind::kDeadline, ttl}},
                 std::move(finalizers));
}

absl::StatusOr<uint64_t> SessionLifecycleManager::create_placement_lease(
    const ReplicaKey& key, absl::Duration ttl, std::vector<Finalizer> finalizers) {
  // The manual guard has no deadline and gets no heap entry. renew_ passes over it, so renewing
  // such a lease with a positive TTL returns OK and changes nothing.
  const GuardSpec guard = ttl > absl::ZeroDuration() ? GuardSpec{GuardKind::kDeadline, ttl}
                                                     : GuardSpec{GuardKind::kManual, ttl};
  return create_(LeaseKind::kPlacement, key, {}, {guard}, std::move(finalizers));
}

absl::StatusOr<uint64_t> SessionLifecycleManager::create_charged_placement_lease(
    const ReplicaKey& key, absl::Duration ttl, absl::Time tokens_expire_at,
    const ShareOwner& owner) {
  // Every charged lease gets an end in time: its own TTL, or the expiry of its tokens. The choice
  // is fixed here, so a later renewal with a TTL does not turn a token-bound lease into a TTL one.
  const GuardSpec guard = ttl > absl::ZeroDuration()
                              ? GuardSpec{GuardKind::kDeadline, ttl}
                              : GuardSpec{GuardKind::kTokenExpiry, ttl, tokens_expire_at};
  return create_(LeaseKind::kPlacement, key, {}, {guard}, {}, &owner);
}

absl::StatusOr<uint64_t> SessionLifecycleManager::create_commit_lease(
    const CommitSubject& subject, const common::ProcessOwner& owner) {
  // The key is built from the artifact and the GPU's registered location, and commit_finalizer_
  // later reads the same two fields to find the registration to revoke.
  ReplicaKey key;
  key.artifact_id = subject.artifact_id;
  key.device = store::replica::GpuUuidRegistry::instance().gpu_location(subject.device_id);
  return create_(LeaseKind::kCommit, key, owner, {{GuardKind::kProcess, absl::ZeroDuration()}}, {});
}

absl::StatusOr<uint64_t> SessionLifecycleManager::create_operation_lease(
    absl::Duration ttl, std::vector<Finalizer> finalizers) {
  if (ttl <= absl::ZeroDuration()) return ttl_error();
  // The empty key is never looked up: operation leases are not counted, do not wait for unloads
  // and get no built-in finalizer, so they do only what the caller's finalizers do.
  return create_(LeaseKind::kOperation, ReplicaKey{}, {}, {{GuardKind::kDeadline, ttl}},
                 std::move(finalizers));
}

// The id must be live: it is not checked here, and each caller looks it up under the same hold of
// mu_. Release, expiry, process exit and drop_commit_lease all come through this method, which is
// what keeps counts, charges and guards in step.
std::vector<SessionLifecycleManager::Finalizer> SessionLifecycleManager::remove_lease_(
    uint64_t lease_id) {
  auto it = leases_.find(lease_id);
  Lease& lease = it->second;
  // Moved out first, because the lease record is erased at the end. The caller decides whether
  // they run, and must do so after unlocking, since they take mu_ themselves.
  std::vector<Finalizer> finalizers = std::move(lease.finalizers);
  if (lease.kind == LeaseKind::kUse || lease.kind == LeaseKind::kPlacement) {
    auto counts = replica_counts_.find(lease.key);
    if (counts != replica_counts_.end()) {
      int32_t& count = lease.kind == LeaseKind::kUse ? counts->second.uses : counts->second.pins;
      if (count > 0) --count;
      // A key no lease holds reads as zero counts: kept, every artifact id ever leased would
      // stay in the table for the daemon's life.
      if (counts->second.uses == 0 && counts->second.pins == 0) replica_counts_.erase(counts);
    }
  }
  // The share goes back to the caller that was charged at creation, whoever ends the lease. Both
  // figures change together, as they did on admission.
  if (lease.charged.has_value()) {
    placement_shares_.release(*lease.charged);
    --charged_leases_;
  }
  for (uint64_t guard_id : lease.guards) {
    auto guard = guards_.find(guard_id);
    if (guard == guards_.end()) continue;
    if (guard->second.kind == GuardKind::kProcess && guard->second.owner.pid > 0) {
      const common::ProcessOwner owner = guard->second.owner;
      auto set = guards_by_owner_.find(owner);
      if (set != guards_by_owner_.end()) {
        set->second.erase(guard_id);
        if (set->second.empty()) {
          // An owner is held exactly when it has a key in this map, so an empty set must not stay.
          // It has to go before the next call, which tests for the key: left in place, the process
          // would stay watched.
          guards_by_owner_.erase(set);
          unwatch_if_idle_(owner);
        }
      }
    }
    guards_.erase(guard);
  }
  leases_.erase(it);
  return finalizers;
}

void SessionLifecycleManager::release_lease(uint64_t lease_id) { try_release_lease(lease_id); }

// Of several threads ending the same lease, the one that finds it in leases_ removes it and runs
// its finalizers; the others get false at once, possibly while those finalizers still run.
// release_use_lease is the call that waits for them.
bool SessionLifecycleManager::try_release_lease(uint64_t lease_id) {
  std::vector<Finalizer> finalizers;
  std::optional<std::pair<ReplicaKey, common::ProcessOwner>> use;
  {
    absl::MutexLock lock(&mu_);
    auto it = leases_.find(lease_id);
    if (it == leases_.end()) return false;
    if (it->second.kind == LeaseKind::kUse) {
      use.emplace(it->second.key, it->second.owner);
      // Raised in the same critical section that removes the lease, so release_use_lease sees
      // either the lease or this mark and never a gap between them. It is a count because one
      // owner may hold several use leases on a key, ended by different threads.
      ++finalizing_uses_[*use];
    }
    finalizers = remove_lease_(lease_id);
  }
  for (Finalizer& finalizer : finalizers) {
    absl::Status status = finalizer();
    // A failure is logged and the loop goes on, because the lease has already left the tables:
    // stopping would skip the later steps, such as dropping the reference or trying the unload.
    if (!status.ok()) LOG(WARNING) << "SessionLifecycle finalizer failed: " << status;
  }
  if (use.has_value()) {
    absl::MutexLock lock(&mu_);
    auto count = finalizing_uses_.find(*use);
    // The entry is erased at zero because waiters test for its presence, not its value. Unlocking
    // then lets their conditions be evaluated again.
    if (--count->second == 0) finalizing_uses_.erase(count);
  }
  return true;
}

void SessionLifecycleManager::drop_commit_lease(uint64_t lease_id) {
  // Declared before the lock, so it is destroyed after the lock is released. The order of these
  // two lines matters, because destroying a finalizer may run destructors of whatever it captured.
  std::vector<Finalizer> dropped;  // destroyed outside the lock, never run
  absl::MutexLock lock(&mu_);
  auto it = leases_.find(lease_id);
  if (it == leases_.end() || it->second.kind != LeaseKind::kCommit) return;
  dropped = remove_lease_(lease_id);
}

absl::Status SessionLifecycleManager::renew_lease(uint64_t lease_id, absl::Duration ttl) {
  return renew_(lease_id, ttl, std::nullopt, false);
}

absl::Status SessionLifecycleManager::renew_placement_lease(uint64_t lease_id, absl::Duration ttl,
                                                            absl::Time token_expires_at,
                                                            bool sole_token) {
  return renew_(lease_id, ttl, token_expires_at, sole_token);
}

// Shared by both renewals. An unknown lease is reported before a bad TTL, so NotFound wins when
// both apply. The TTL must be positive even when the lease follows only its tokens and the value
// is not used.
absl::Status SessionLifecycleManager::renew_(uint64_t lease_id, absl::Duration ttl,
                                             std::optional<absl::Time> token_expires_at,
                                             bool sole_token) {
  absl::Time before, after;
  {
    absl::MutexLock lock(&mu_);
    auto it = leases_.find(lease_id);
    if (it == leases_.end()) return absl::NotFoundError("lease not found");
    if (ttl <= absl::ZeroDuration()) return ttl_error();
    before = top_deadline_();
    const absl::Time now = clock_();
    for (uint64_t guard_id : it->second.guards) {
      auto guard = guards_.find(guard_id);
      if (guard == guards_.end()) continue;
      absl::Time deadline;
      if (guard->second.kind == GuardKind::kDeadline) {
        deadline = now + ttl;
      } else if (guard->second.kind == GuardKind::kTokenExpiry && token_expires_at.has_value()) {
        deadline =
            sole_token ? *token_expires_at : std::max(guard->second.deadline, *token_expires_at);
        if (deadline == guard->second.deadline) continue;
      } else {
        continue;
      }
      // The heap cannot change an entry in place. Raising the generation makes the old entry
      // stale, and the one pushed below carries the new number.
      ++guard->second.generation;
      guard->second.deadline = deadline;
      push_deadline_({guard->second.deadline, guard_id, guard->second.generation});
    }
    after = top_deadline_();
  }
  if (after < before) notify_deadline_(after);
  return absl::OkStatus();
}

// Added at the end of the list, so it runs after the built-in finalizer that create_ appended: for
// a use or placement lease, after the unload attempt. A step that needs the replica still loaded
// belongs in the list given at creation.
absl::Status SessionLifecycleManager::add_finalizer(uint64_t lease_id, Finalizer finalizer) {
  if (!finalizer) return absl::InvalidArgumentError("finalizer is required");
  absl::MutexLock lock(&mu_);
  auto it = leases_.find(lease_id);
  if (it == leases_.end()) return absl::NotFoundError("lease not found");
  it->second.finalizers.push_back(std::move(finalizer));
  return absl::OkStatus();
}

absl::Status SessionLifecycleManager::release_use_lease(const ReplicaKey& key,
                                                        const common::ProcessOwner& owner) {
  const std::pair<ReplicaKey, common::ProcessOwner> use{key, owner};
  uint64_t found = 0;
  {
    absl::MutexLock lock(&mu_);
    // A scan over all leases, since there is no index by key and owner. If the owner holds several
    // matching leases, whichever comes first in the map's order is taken.
    for (const auto& [id, lease] : leases_) {
      if (lease.kind == LeaseKind::kUse && lease.owner == owner && lease.key == key) {
        found = id;
        break;
      }
    }
    // No lease in the table but a mark in finalizing_uses_ means another thread is ending it right
    // now. That counts as found, and the call waits below.
    if (found == 0 && !finalizing_uses_.contains(use)) {
      return absl::NotFoundError("use lease not found");
    }
  }
  // Another thread may end this lease between the unlock and this call. The release then does
  // nothing, and the wait below covers that thread's finalizers.
  if (found != 0) release_lease(found);
  // A lease of the owner that another thread ends meanwhile (its process exited) has left the
  // tables before its finalizers withdraw its export and drop its reference: a caller that goes
  // on to unload the replica must find that done.
  absl::MutexLock lock(&mu_);
  // Tested with mu_ held, also while this thread is blocked. A finalizer of the same key and owner
  // must not come here: its own mark is cleared only after it returns, so it would wait for
  // itself.
  auto done = [this, &use]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return !finalizing_uses_.contains(use);
  };
  if (!done()) {
    ++releases_waiting_;
    mu_.Await(absl::Condition(&done));
    --releases_waiting_;
  }
  return absl::OkStatus();
}

// Creates the session on first sight and extends it afterwards. Example: a 30 s TTL at time 0,
// renewed at 20, leaves entries for 30 (generation 1) and 50 (generation 2). The pass at 30 drops
// the first as stale, and the session lapses at 50.
absl::Status SessionLifecycleManager::keepalive_session(const std::string& session_id,
                                                        absl::Duration ttl) {
  if (ttl <= absl::ZeroDuration()) return ttl_error();
  absl::Time before, after;
  {
    absl::MutexLock lock(&mu_);
    before = top_deadline_();
    const absl::Time deadline = clock_() + ttl;
    auto known = session_ids_.find(session_id);
    Session* session;
    if (known != session_ids_.end()) {
      session = &sessions_by_id_[known->second];
      ++session->generation;
      session->deadline = deadline;
    } else {
      // Sessions take their ids from the guard counter because both share one deadline heap, whose
      // entries carry only an id. With separate counters, an entry could match a guard and a
      // session at once.
      const uint64_t id = next_guard_id_++;
      session = &sessions_by_id_[id];
      *session = Session{id, session_id, 1, deadline};
      session_ids_.emplace(session_id, id);
    }
    push_deadline_({deadline, session->id, session->generation});
    after = top_deadline_();
  }
  if (after < before) notify_deadline_(after);
  return absl::OkStatus();
}

// Its heap entry stays behind and is dropped when it comes due or in a sweep. A session the
// manager does not know is left alone in the session table too.
void SessionLifecycleManager::release_session(const std::string& session_id) {
  {
    absl::MutexLock lock(&mu_);
    auto known = session_ids_.find(session_id);
    if (known == session_ids_.end()) return;
    sessions_by_id_.erase(known->second);
    session_ids_.erase(known);
  }
  if (sessions_ != nullptr && !sessions_->erase(session_id)) {
    VLOG(2) << "release_session: session not found for sid=" << session_id;
  }
}

void SessionLifecycleManager::expire_due(absl::Time now) {
  std::vector<uint64_t> lease_ids;
  std::vector<std::string> session_ids;
  absl::Time next = absl::InfiniteFuture();
  {
    absl::MutexLock lock(&mu_);
    while (!deadlines_.empty()) {
      // Copied, not referenced, because the entry is still needed after the pop.
      const DeadlineEntry top = deadlines_.top();
      // An entry whose deadline equals now is due: only a strictly later one stops the loop. The
      // heap is ordered by time, so nothing behind that one can be due either.
      if (now < top.deadline) {
        next = top.deadline;
        break;
      }
      deadlines_.pop();
      auto session = sessions_by_id_.find(top.id);
      if (session != sessions_by_id_.end()) {
        if (session->second.generation == top.generation) {
          session_ids.push_back(session->second.session_id);
          // Erased before the session record, since the name used for the lookup lives inside that
          // record.
          session_ids_.erase(session->second.session_id);
          sessions_by_id_.erase(session);
        }
        continue;
      }
      auto guard = guards_.find(top.id);
      if (guard != guards_.end() && guard->second.generation == top.generation) {
        lease_ids.push_back(guard->second.lease_id);
      }
    }
  }
  // The ids were only collected under the lock, because release_lease takes mu_ itself and runs
  // finalizers that call other components.
  for (uint64_t id : lease_ids) release_lease(id);
  for (const std::string& sid : session_ids) {
    if (sessions_ != nullptr && !sessions_->erase(sid)) {
      VLOG(2) << "expire_due: session not found for sid=" << sid;
    }
  }
  notify_deadline_(next);
}

void SessionLifecycleManager::retain_pid(const common::ProcessOwner& owner) {
  if (owner.pid <= 0) return;
  absl::MutexLock lock(&mu_);
  ++watch_refs_[owner];
  if (pid_monitor_ != nullptr) pid_monitor_->watch(owner);
}

// Lowers the count, and only the last reference touches the monitor: with two retains, the first
// release goes from 2 to 1 and returns. An owner without an entry is ignored, which covers a
// holder that releases after the process's exit has already cleared its references.
void SessionLifecycleManager::release_pid(const common::ProcessOwner& owner) {
  if (owner.pid <= 0) return;
  absl::MutexLock lock(&mu_);
  auto it = watch_refs_.find(owner);
  if (it == watch_refs_.end()) return;
  if (it->second > 1) {
    --it->second;
    return;
  }
  watch_refs_.erase(it);
  unwatch_if_idle_(owner);
}

// Call it after the table change, not before: it reads both maps and unwatches only when neither
// still names the owner. A process that lost its last lease but is still retained stays watched,
// and the reverse holds too.
void SessionLifecycleManager::unwatch_if_idle_(const common::ProcessOwner& owner) {
  if (guards_by_owner_.contains(owner) || watch_refs_.contains(owner)) return;
  if (pid_monitor_ != nullptr) pid_monitor_->unwatch(owner);
}

// The table counts leases on any device, so a placement outside a GPU has an entry there, yet this
// returns 0 for it without looking.
int32_t SessionLifecycleManager::use_count(const ReplicaKey& key) const {
  if (!is_gpu_(key)) return 0;
  absl::MutexLock lock(&mu_);
  auto it = replica_counts_.find(key);
  return it == replica_counts_.end() ? 0 : it->second.uses;
}

int32_t SessionLifecycleManager::pin_count(const ReplicaKey& key) const {
  if (!is_gpu_(key)) return 0;
  absl::MutexLock lock(&mu_);
  auto it = replica_counts_.find(key);
  return it == replica_counts_.end() ? 0 : it->second.pins;
}

void SessionLifecycleManager::on_pid_exit(const common::ProcessOwner& owner) {
  end_owners_([&owner](const common::ProcessOwner& held) { return held == owner; },
              absl::StrCat(owner.pid));
}

void SessionLifecycleManager::on_pid_exit(int pid) {
  end_owners_([pid](const common::ProcessOwner& held) { return held.pid == pid; },
              absl::StrCat(pid));
}

void SessionLifecycleManager::end_owners_(
    const std::function<bool(const common::ProcessOwner&)>& ends, const std::string& what) {
  size_t guards = 0;
  // A set, so that a lease is released and logged once. The ids are gathered first because
  // releasing changes guards_by_owner_, the map being walked here.
  absl::flat_hash_set<uint64_t> lease_ids;
  {
    absl::MutexLock lock(&mu_);
    for (const auto& [owner, guard_ids] : guards_by_owner_) {
      if (!ends(owner)) continue;
      guards += guard_ids.size();
      for (uint64_t guard_id : guard_ids) {
        auto guard = guards_.find(guard_id);
        if (guard != guards_.end()) lease_ids.insert(guard->second.lease_id);
      }
    }
    // Its outside watch references end with the process.
    absl::erase_if(watch_refs_, [&](const auto& entry) { return ends(entry.first); });
  }
  for (uint64_t id : lease_ids) release_lease(id);
  size_t ref_keys = 0;
  // Runs after the leases are released, whose finalizers drop their own references. What is left
  // are references without a lease behind them, and ref_keys in the log counts only those.
  if (ref_tracker_ != nullptr) ref_keys = ref_tracker_->remove_owners(ends);
  VLOG(1) << "SessionLifecycle: pid_exit pid=" << what << " guards=" << guards
          << " leases=" << lease_ids.size() << " ref_keys=" << ref_keys;
  if (lip_ != nullptr) lip_->sweep_dead_owners();
}

void SessionLifecycleManager::run_once() {
  PidMonitor* monitor;
  {
    absl::MutexLock lock(&mu_);
    // The pointer is used after unlocking, for the rest of the pass, so a monitor must stay alive
    // until a running pass is over even if another has been set meanwhile.
    monitor = pid_monitor_;
  }
  if (ref_tracker_ != nullptr) {
    const std::vector<ReplicaKey> keys = ref_tracker_->keys();
    if (monitor != nullptr) {
      for (const ReplicaKey& key : keys) {
        for (const common::ProcessOwner& owner : ref_tracker_->holder_owners(key)) {
          // Holders known only to the ref tracker have no process guard, so nothing in create_
          // would have them watched. Repeating this on each pass adds nothing for an owner already
          // in the monitor's set.
          monitor->watch(owner);
        }
      }
    }
    // Without pidfd notice of exits, each holder is probed instead. The owners are read anew for
    // each key, and removing a reference during the loop does not disturb it, since keys is a
    // snapshot taken earlier.
    if (monitor == nullptr || !monitor->pidfd_enabled()) {
      for (const ReplicaKey& key : keys) {
        for (const common::ProcessOwner& owner : ref_tracker_->holder_owners(key)) {
          // Gone from /proc, or its pid names another process.
          const bool none = access(absl::StrCat("/proc/", owner.pid).c_str(), F_OK) != 0;
          // Read as the monitor reads it, when there is one: one judge of which process a pid is.
          const common::ProcessOwner now = none ? common::ProcessOwner{owner.pid, {}, {}}
                                           : monitor != nullptr ? monitor->owner_of(owner.pid)
                                                                : common::current_owner(owner.pid);
          if (probed_owner_gone(none, owner, now)) ref_tracker_->remove_ref(key, owner);
        }
      }
    }
  }
  if ((monitor == nullptr || !monitor->pidfd_enabled()) && lip_ != nullptr) {
    lip_->sweep_dead_owners();
  }
  // Before the retries on purpose: an unload that fails while a lapsed lease is being ended lands
  // in pending_unloads_ and is tried again in this same pass.
  expire_due(clock_());
  std::vector<ReplicaKey> pending;
  {
    absl::MutexLock lock(&mu_);
    if (pending_unloads_.empty()) return;
    // Copied because each retry below takes mu_ and inserts into or erases from this very set.
    pending.assign(pending_unloads_.begin(), pending_unloads_.end());
  }
  VLOG(1) << "SessionLifecycle: retrying pending GPU unloads count=" << pending.size();
  for (const ReplicaKey& key : pending) try_unload_daemon_replica_(key);
}

absl::Status SessionLifecycleManager::commit_finalizer_(const ReplicaKey& key,
                                                        const common::ProcessOwner& owner) {
  // The lease-in-place lease of this owner only: a later process under its pid may hold a lease
  // of its own under the same key.
  if (lip_ != nullptr && lip_->revoke_commit_lease_if_owner_matches(
                             key.artifact_id, key.device.device_id, owner, std::nullopt)) {
    VLOG(2) << "Commit lease revoked for artifact=" << key.artifact_id
            << " dev=" << key.device.device_id << " owner_pid=" << owner.pid;
  }
  return absl::OkStatus();
}

// Called by finalizers after their lease has left the counts, and by run_once for retries.
// Example: with two use leases on a key, the first release finds uses at 1 and returns; the second
// finds no entry and goes on to unload.
void SessionLifecycleManager::try_unload_daemon_replica_(const ReplicaKey& key) {
  if (store_ == nullptr || !is_gpu_(key)) return;
  std::shared_ptr<UnloadInFlight> flight;
  {
    absl::MutexLock lock(&mu_);
    auto counts = replica_counts_.find(key);
    if (counts != replica_counts_.end() && (counts->second.uses > 0 || counts->second.pins > 0)) {
      pending_unloads_.erase(key);
      return;
    }
    // Another thread unloads this key already; its outcome covers this call.
    if (unloading_.contains(key)) return;
    flight = std::make_shared<UnloadInFlight>();
    // Marked in the same critical section that found the counts at zero. A use or placement lease
    // created from here on meets the mark and waits; with a gap between check and mark, one could
    // slip in and lose its replica.
    unloading_.emplace(key, flight);
  }
  bool unloaded = false;
  bool failed = false;
  absl::Status status;
  // The store is called without the mutex, as an unload may take long. The mark keeps a second
  // unload of this key out in the meantime.
  const int state = store_->get_replica_memory_state(key, /*gpu=*/true);
  if (state != IKernelStore::kUninitialized && state != IKernelStore::kUnallocated) {
    LOG(INFO) << "SessionLifecycle: attempting daemon replica unload key=" << key
              << " uses=0 pins=0 gpu_state=" << gpu_state_name(state);
    status = store_->unload_replica(key);
    unloaded = status.ok();
    // NotFound means the replica is gone already, which is the wanted result, so it is not queued
    // for a retry. It does not count as removed either, so a creation waiting on this unload goes
    // ahead.
    failed = !status.ok() && !absl::IsNotFound(status);
  }
  bool was_pending = false;
  {
    absl::MutexLock lock(&mu_);
    // Both flags are set and the mark erased in one critical section, so a waiter that wakes reads
    // the final outcome. This must be reached whatever the store answered, or creations on the key
    // would wait for good.
    flight->done = true;
    flight->removed = unloaded;
    unloading_.erase(key);
    if (failed) {
      // insert reports whether the key was new, which separates a first failure (a warning) from a
      // repeated one (verbose log only), so a replica that keeps failing does not fill the log.
      was_pending = !pending_unloads_.insert(key).second;
    } else {
      pending_unloads_.erase(key);
    }
  }
  if (!failed) return;
  // A pending key has no entry in the deadline heap, so the callback is given a time for the retry
  // directly, one second from now.
  notify_deadline_(clock_() + absl::Seconds(1));
  if (!was_pending) {
    LOG(WARNING) << "SessionLifecycle: unload failed; queued retry for key=" << key
                 << " status=" << status;
  } else {
    VLOG(1) << "SessionLifecycle: unload retry still failing for key=" << key
            << " status=" << status;
  }
  // Counts failed attempts, not keys: a replica that fails three times adds three.
  unload_failed_counter_->add(1.0, {});
}

// Differs from the manager's own unload in that it hands the store's result back, queues no retry
// on failure and does not check the device kind. Without a store it reports the key as skipped.
int SessionLifecycleManager::evict_if_unheld(const ReplicaKey& key) {
  if (store_ == nullptr) return kSkippedHeld;
  auto flight = std::make_shared<UnloadInFlight>();
  {
    absl::MutexLock lock(&mu_);
    auto counts = replica_counts_.find(key);
    if (counts != replica_counts_.end() && (counts->second.uses > 0 || counts->second.pins > 0)) {
      return kSkippedHeld;
    }
    // emplace tests and marks in one step: if an unload of the key is already running, nothing is
    // inserted and the sweep leaves the key to it.
    if (!unloading_.emplace(key, flight).second) return kSkippedHeld;
  }
  const int rc = store_->try_unload_replica(key);
  absl::MutexLock lock(&mu_);
  flight->done = true;
  flight->removed = rc == 0;
  unloading_.erase(key);
  // Unloaded or not found, there is nothing left to retry. After a failure, a retry queued earlier
  // stays in place.
  if (rc == 0 || rc == 1) pending_unloads_.erase(key);
  return rc;
}

size_t SessionLifecycleManager::lease_count() const {
  absl::MutexLock lock(&mu_);
  return leases_.size();
}

size_t SessionLifecycleManager::pending_unload_count() const {
  absl::MutexLock lock(&mu_);
  return pending_unloads_.size();
}

size_t SessionLifecycleManager::creations_waiting() const {
  absl::MutexLock lock(&mu_);
  return creations_waiting_;
}

size_t SessionLifecycleManager::releases_waiting() const {
  absl::MutexLock lock(&mu_);
  return releases_waiting_;
}

uint64_t SessionLifecycleManager::placement_leases_held_by(const ShareOwner& owner) const {
  absl::MutexLock lock(&mu_);
  return placement_shares_.held_by(owner);
}

size_t SessionLifecycleManager::counted_key_count() const {
  absl::MutexLock lock(&mu_);
  return replica_counts_.size();
}

// Stale entries are included, so the number can exceed that of leases and sessions with a
// deadline: a lease renewed three times may account for four entries.
size_t SessionLifecycleManager::deadline_entry_count() const {
  absl::MutexLock lock(&mu_);
  return deadlines_.size();
}

// The map is keyed by the whole owner, not the pid, so this has to scan. More than one owner can
// share a pid when an earlier process's leases have not yet been ended; the first match is enough.
bool SessionLifecycleManager::watches_pid_for_guards(int pid) const {
  absl::MutexLock lock(&mu_);
  for (const auto& [owner, guard_ids] : guards_by_owner_) {
    if (owner.pid == pid) return true;
  }
  return false;
}

bool SessionLifecycleManager::watches_owner_for_guards(const common::ProcessOwner& owner) const {
  absl::MutexLock lock(&mu_);
  return guards_by_owner_.contains(owner);
}

}  // namespace marrowgate::daemon
