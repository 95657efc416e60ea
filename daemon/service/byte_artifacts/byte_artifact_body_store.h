#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "daemon/service/byte_artifacts/home_body_store.h"

// The home daemon's table of byte-artifact bodies: which artifact id has which body, under which
// shard-home lease (its scope), until when, and through which backing (a body replica held by its
// BodyHandle) or policy-backed location its bytes can be read. The bytes live in the store
// engine's replicas; the table keeps identities, records, handles and states only. It lives in
// memory and is learnt again after a restart.
namespace marrowgate::daemon {

struct BackingIdentityHash {
  size_t operator()(const BackingIdentity& identity) const {
    return absl::Hash<std::tuple<const std::string&, const store::loading::ReplicaKey&>>()(
        std::tie(identity.backing_id, identity.replica_key));
  }
};

// 0 none, 1 ready, 2 unavailable (its backing or policy path was lost), 3 removed. Entries in
// state 0 or 3 are absent everywhere.
enum class BodyEntryState : uint8_t { kNone = 0, kReady = 1, kUnavailable = 2, kRemoved = 3 };

// A backing moves from active to invalidated (its replica left, a read failed), superseded (its
// entry was rebound to another backing), draining (no entry uses it; waiting for its last holder)
// and retired (erased). Only superseded, draining and retired backings are ever retired.
enum class BackingLifecycle : uint8_t {
  kActive = 0,
  kInvalidated = 1,
  kSuperseded = 2,
  kDraining = 3,
  kRetired = 4,
};
std::string_view backing_lifecycle_name(BackingLifecycle lifecycle);

struct BodyEntry {
  BodyDescriptor descriptor;  // digest texts in lower case
  VerifiedContentDescriptor content;
  BodyVerificationStamp stamp;
  std::optional<BackingIdentity> backing_identity;
  std::optional<PolicyVisibilityRef> policy_visibility;
  absl::Time expires_at = absl::InfiniteFuture();  // the infinite future: no TTL
  BodyScope scope;
  BodyVisibility visibility = BodyVisibility::kNone;
  BodyEntryState state = BodyEntryState::kNone;
};

struct BackingRecord {
  BackingIdentity identity;
  uint64_t instance_generation = 1;  // raised by each rebind of the same identity
  VerifiedContentDescriptor content;
  BodyVerificationStamp stamp;
  BodyDescriptor descriptor;
  BackingObservation observation;
  BodyHandle handle;  // the store's share
  BackingLifecycle lifecycle = BackingLifecycle::kActive;
};

// A shard's lease as this daemon last saw it: `holder` is the holder's daemon id in the route
// cache and the lease token in the table of leases this daemon holds.
struct CachedShardLease {
  uint64_t lease_generation = 0;  // 0: none
  std::string holder;
  uint64_t routing_epoch = 0;
  absl::Time expires_at = absl::UnixEpoch();  // the Unix epoch: no expiry known
  absl::Time observed_at = absl::UnixEpoch();
};

// The one state record of the home side, shared by the body store and the route resolver; its
// mutex guards every table of both.
struct ByteArtifactHomeState {
  absl::Mutex mutex;
  absl::flat_hash_map<std::string, BodyEntry> entries ABSL_GUARDED_BY(mutex);
  absl::flat_hash_map<BackingIdentity, BackingRecord, BackingIdentityHash> backings
      ABSL_GUARDED_BY(mutex);
  // The ids whose entries use each backing.
  absl::flat_hash_map<BackingIdentity, absl::flat_hash_set<std::string>, BackingIdentityHash>
      backing_refs ABSL_GUARDED_BY(mutex);
  // Backings left draining because a reader still shares their handle.
  absl::flat_hash_set<BackingIdentity, BackingIdentityHash> retire_pending ABSL_GUARDED_BY(mutex);
  absl::flat_hash_map<store::loading::ReplicaKey,
                      absl::flat_hash_set<BackingIdentity, BackingIdentityHash>>
      backings_by_replica ABSL_GUARDED_BY(mutex);
  absl::flat_hash_map<uint64_t, uint64_t> shard_entry_counts ABSL_GUARDED_BY(mutex);
  // No entry expires before this (a TTL only ever grows, so a put's expiry lowers it and
  // remove_expired makes it exact again).
  absl::Time earliest_expiry ABSL_GUARDED_BY(mutex) = absl::InfiniteFuture();
  // The route resolver's: the last known home of each shard, and the leases this daemon holds.
  absl::flat_hash_map<uint64_t, CachedShardLease> route_cache ABSL_GUARDED_BY(mutex);
  absl::flat_hash_map<uint64_t, CachedShardLease> owned_leases ABSL_GUARDED_BY(mutex);
};

// What the persistence manager copies of a body: the replica's artifact id, its length and
// verified content.
struct BodyPersistenceSource {
  std::string artifact_id;
  uint64_t size_bytes = 0;
  VerifiedContentDescriptor content;
};

// Carries out one retirement; empty: the handle's own retire_backing.
using RetireBacking = std::function<absl::Status(const BodyHandle&)>;

// Replica retirements decided under the state's mutex and carried out after it is released: a
// retirement publishes the replica's removal, and with the event ring full it waits for the
// dispatcher, which may be delivering an eviction to invalidate_replica, waiting for this very
// mutex: a deadlock that no deadline ends. A slow retirement must not stall every home call
// either.
class DeferredRetirements {
 public:
  DeferredRetirements() = default;
  // `retire` (may be null or empty) outlives this.
  explicit DeferredRetirements(const RetireBacking* retire) : retire_(retire) {}
  DeferredRetirements(const DeferredRetirements&) = delete;
  DeferredRetirements& operator=(const DeferredRetirements&) = delete;
  // Runs whatever was not run yet.
  ~DeferredRetirements();

  void add(BodyHandle handle, std::string reason);
  // Retires each handle, counting successes and logging failures. Call without the mutex.
  void run();

 private:
  const RetireBacking* retire_ = nullptr;
  std::vector<std::pair<BodyHandle, std::string>> pending_;
};

// Thread-safe: each public operation takes the state's mutex for its own run (the sweep once per
// item) and calls the store engine only after releasing it. Operations ending in `_locked_` expect
// the caller to hold it.
class ByteArtifactBodyStore final : public IHomeBodyStore {
 public:
  explicit ByteArtifactBodyStore(ByteArtifactHomeState* state) : state_(state) {}

  ByteArtifactHomeState* state() const { return state_; }
  // The state's mutex, which the `_locked_` operations expect held.
  absl::Mutex& mutex() const ABSL_LOCK_RETURNED(state_->mutex) { return state_->mutex; }
  // How this store's retirements are carried out, for callers collecting their own.
  const RetireBacking* retire_hook() const { return &retire_; }
  // Tests: carries out every retirement in place of the handle's own. Set before the first call.
  void set_retire_backing_for_testing(RetireBacking retire) { retire_ = std::move(retire); }

  std::optional<BodySnapshot> lookup(std::string_view artifact_id, const BodyScope& scope,
                                     absl::Time now) override;
  bool contains_visible(std::string_view artifact_id, const BodyScope& scope,
                        absl::Time now) override;
  std::optional<ResolvedBacking> resolve_backing(std::string_view artifact_id,
                                                 const BodyScope& scope, absl::Time now) override;
  // Lengthens a finite expiry to now + ttl_ms (saturating: a huge TTL never wraps to the past);
  // an entry without TTL keeps none. Unavailable entries of the scope are touched too.
  bool touch_ttl(std::string_view artifact_id, const BodyScope& scope, absl::Time now,
                 uint64_t ttl_ms) override;
  PutIfAbsentResult put_if_absent(std::string_view artifact_id,
                                  const v2::PutIfAbsentInvariant& invariant, StagedBody& body,
                                  const BodyScope& scope, absl::Time now,
                                  std::optional<uint64_t> ttl_ms) override;

  // No scope check: the body of a ready, backed entry, for the persistence manager.
  std::optional<BodyPersistenceSource> persistence_source(std::string_view artifact_id);
  // Reading the entry's body failed: it is no longer visible through its backing.
  void invalidate_backing(std::string_view artifact_id, absl::Time now);
  // The replica left the runtime: every entry it backs becomes unavailable.
  void invalidate_replica(const store::loading::ReplicaKey& key, absl::Time now,
                          std::string_view reason);
  // The replica is gone for good (ClearMem): every entry it backs is removed with its backing, as
  // a restart forgets them, so a later put of the id creates it whatever its bytes. Nothing is
  // retired: the runtime has let go of the replica already.
  void forget_replica(const store::loading::ReplicaKey& key, std::string_view reason);
  // True when the entry's visibility changed.
  bool install_policy_visibility(std::string_view artifact_id, const BodyScope& scope,
                                 absl::Time now, const PolicyVisibilityRef& reference);
  bool clear_policy_visibility(std::string_view artifact_id, const BodyScope& scope,
                               absl::Time now, std::string_view reason);
  // Retries at most `max_items` backings waiting for their last holder.
  void run_maintenance(uint64_t max_items);
  // One pass over the entries when one may have expired, nothing otherwise.
  uint64_t remove_expired(absl::Time now) override;

  // For the route resolver, under the mutex. A shard taken under `generation` after an older one
  // of this daemon: its entries move to the new scope (the count moved). A shard taken with no
  // older generation known: entries of other scopes can never be seen again and are removed.
  uint64_t migrate_shard_locked_(uint64_t shard_id, uint64_t generation, uint64_t routing_epoch)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mutex);
  uint64_t drop_unreachable_shard_entries_locked_(uint64_t shard_id, uint64_t generation,
                                                  uint64_t routing_epoch,
                                                  DeferredRetirements& retirements)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mutex);

  // Counters.
  static void record_policy_visibility(std::string_view operation, uint8_t path_kind);
  static void record_retire(std::string_view reason);

 private:
  std::optional<BodySnapshot> lookup_locked_(std::string_view artifact_id, const BodyScope& scope,
                                             absl::Time now, DeferredRetirements& retirements)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mutex);
  // The entry of the id when present and not removed; an expired one is removed (and null).
  BodyEntry* live_entry_locked_(std::string_view artifact_id, absl::Time now,
                                DeferredRetirements& retirements)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mutex);
  void rebind_locked_(std::string_view artifact_id, BodyEntry& entry, StagedBody& body,
                      DeferredRetirements& retirements)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mutex);
  // Detaches the entry from its backing, which drains (and retires when nothing holds it).
  void release_backing_locked_(std::string_view artifact_id, BodyEntry& entry,
                               std::string_view reason, DeferredRetirements& retirements)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mutex);
  void expire_locked_(std::string_view artifact_id, std::string_view reason,
                      DeferredRetirements& retirements)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mutex);
  void try_retire_backing_locked_(const BackingIdentity& identity, std::string_view reason,
                                  DeferredRetirements& retirements)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mutex);
  void release_ref_locked_(std::string_view artifact_id, const BackingIdentity& identity)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mutex);
  void decrement_shard_count_locked_(uint64_t shard_id)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mutex);
  bool clear_policy_visibility_locked_(BodyEntry& entry, std::string_view reason)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mutex);
  void mark_unavailable_locked_(BodyEntry& entry) ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mutex);
  // A copy of the identities whose bytes sit in the replica (none when it backs nothing).
  std::vector<BackingIdentity> backings_of_replica_locked_(
      const store::loading::ReplicaKey& key) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mutex);
  // Moves the record to `to` and counts the move; nothing when it is there already.
  static void record_backing_transition(BackingRecord& record, BackingLifecycle to,
                                        std::string_view reason);

  ByteArtifactHomeState* const state_;
  RetireBacking retire_;
};

}  // namespace marrowgate::daemon
