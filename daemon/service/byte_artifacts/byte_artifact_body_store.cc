/*
 * Keeps, under one mutex, a map from artifact id to entry and a second map from backing identity
 * to the record that holds the body's handle; a reference set per backing links the two. A put
 * joins a matching entry or binds a new body, reads check scope, expiry and the backing's
 * lifecycle, and a backing whose last reference goes is drained and then retired. Handles to
 * retire are collected in a DeferredRetirements declared before the lock, so the retirement calls
 * run after the mutex is released. Backings whose handle is still held elsewhere wait in
 * `retire_pending` until run_maintenance tries them again. Methods ending in `_locked_` expect the
 * caller to hold the mutex.
 */
#include "daemon/service/byte_artifacts/byte_artifact_body_store.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "core/common/hex.h"
#include "core/common/string_view.h"
#include "core/common/otel/metrics.h"
#include "glog/logging.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"

namespace marrowgate::daemon {
namespace {

// The retirement of a record's old handle when the same identity is bound to a new body.
constexpr char kRebindReason[] = "rebind";

std::shared_ptr<common::otel::IUInt64Counter> make_counter(const char* name) {
  return common::otel::get_meter_provider()
      ->get_meter(common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "")
      ->create_uint64_counter(name, "", "");
}

// The counter is created on first use and deliberately not deleted, so code that runs during
// process shutdown can still reach it. The two accessors below work the same way.
const std::shared_ptr<common::otel::IUInt64Counter>& lifecycle_counter() {
  static const auto* const counter = new std::shared_ptr<common::otel::IUInt64Counter>(
      make_counter("mw_backing_lifecycle_transition_total"));
  return *counter;
}
const std::shared_ptr<common::otel::IUInt64Counter>& policy_counter() {
  static const auto* const counter =
      new std::shared_ptr<common::otel::IUInt64Counter>(make_counter("mw_policy_visibility_total"));
  return *counter;
}
const std::shared_ptr<common::otel::IUInt64Counter>& retire_counter() {
  static const auto* const counter =
      new std::shared_ptr<common::otel::IUInt64Counter>(make_counter("mw_body_store_retire_total"));
  return *counter;
}

// The expiry instant itself counts as expired: an entry with expiry 100 is live at 99 and gone at
// 100. An infinite expiry is tested first so that it holds even for an infinite `now`.
bool expired(const BodyEntry& entry, absl::Time now) {
  return entry.expires_at != absl::InfiniteFuture() && now >= entry.expires_at;
}

bool absent(const BodyEntry& entry) {
  return entry.state == BodyEntryState::kNone || entry.state == BodyEntryState::kRemoved;
}

// Digests are compared as text, so both are brought to lower case. Records and entries store only
// normalized descriptors, which lets same_body compare against the stored side directly.
BodyDescriptor normalized(const BodyDescriptor& descriptor) {
  BodyDescriptor out = descriptor;
  out.digest_alg = absl::AsciiStrToLower(out.digest_alg);
  out.digest_hex = absl::AsciiStrToLower(out.digest_hex);
  return out;
}

// The mode a put asks for: unspecified reads strict.
int32_t put_mode(const v2::PutIfAbsentInvariant& invariant) {
  return invariant.verification_mode() == v2::BYTE_ARTIFACT_VERIFICATION_MODE_UNSPECIFIED
             ? v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256
             : invariant.verification_mode();
}

// Whether a put with `invariant` and its staged body agree with a stored entry of its scope.
bool same_body(const BodyEntry& entry, const v2::PutIfAbsentInvariant& invariant,
               const StagedBody& body) {
  const BodyDescriptor& stored = entry.descriptor;
  const int32_t mode = put_mode(invariant);
  // The mode is compared after an unspecified one has been read as strict, so a put that leaves it
  // out can join an entry stored as strict.
  if (mode != stored.verification_mode || invariant.layout_id() != stored.layout_id ||
      invariant.byte_length() != stored.byte_length) {
    return false;
  }
  // The caller's own digest counts only for an unspecified or strict mode; for other modes the
  // invariant is matched on mode, layout and length alone.
  const int32_t raw = invariant.verification_mode();
  if (raw == v2::BYTE_ARTIFACT_VERIFICATION_MODE_UNSPECIFIED ||
      raw == v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256) {
    if (absl::AsciiStrToLower(invariant.payload_digest_alg()) != stored.digest_alg ||
        absl::AsciiStrToLower(invariant.payload_digest_hex()) != stored.digest_hex) {
      return false;
    }
  }
  const BodyDescriptor staged = normalized(body.descriptor);
  if (staged.verification_mode != stored.verification_mode ||
      staged.layout_id != stored.layout_id || staged.byte_length != stored.byte_length) {
    return false;
  }
  // For stored modes of 2 and above, digests are ignored in the staged descriptor and in the
  // verified content; layout and length still have to agree.
  const bool digested = stored.verification_mode < 2;
  if (digested && (staged.digest_alg != stored.digest_alg || staged.digest_hex != stored.digest_hex)) {
    return false;
  }
  // The verified content is checked separately from the descriptor, so a body whose descriptor
  // matches but whose content was verified with another layout, size or digest is still a
  // conflict.
  const VerifiedContentDescriptor& content = body.content;
  if (content.layout_kind != 1 || content.layout_value != stored.layout_id ||
      content.logical_size_bytes != staged.byte_length) {
    return false;
  }
  if (digested && (absl::AsciiStrToLower(content.digest_alg) != stored.digest_alg ||
                   common::to_lower_hex(content.digest_hex) != stored.digest_hex)) {
    return false;
  }
  return true;
}

// The backing id has to repeat the artifact id of its replica key; an empty id is refused even if
// both are empty.
bool usable_identity(const BackingIdentity& identity) {
  return !identity.backing_id.empty() && identity.backing_id == identity.replica_key.artifact_id;
}

// Copies what a caller may need, so the result stays usable after the lock is released. `visible`
// needs both a visibility and the ready state: an entry that lost its backing still yields a
// snapshot, with `visible` false.
BodySnapshot snapshot_of(std::string_view artifact_id, const BodyEntry& entry) {
  BodySnapshot s;
  s.artifact_id = std::string(artifact_id);
  s.descriptor = entry.descriptor;
  s.content = entry.content;
  s.scope = entry.scope;
  s.expires_at = entry.expires_at;
  s.visibility = entry.visibility;
  s.visible = entry.visibility != BodyVisibility::kNone && entry.state == BodyEntryState::kReady;
  s.backing_identity = entry.backing_identity;
  s.policy_visibility = entry.policy_visibility;
  return s;
}

// A staged handle the store does not keep is retired unless something besides the put's own body
// holds it (a reused body shares the handle of the body it reuses).
void retire_staged_if_unshared(StagedBody& body, std::string_view reason,
                               DeferredRetirements& retirements) {
  if (!body.handle.is_sole_holder()) return;
  retirements.add(std::move(body.handle), std::string(reason));
  // The body belongs to the caller, so the moved-from handle is replaced by a defined empty one.
  body.handle = BodyHandle();
}

std::string_view path_kind_name(uint8_t kind) {
  switch (kind) {
    case kPolicyPathSharedDisk:
      return "shared_disk";
    case kPolicyPathRemoteStable:
      return "remote_stable";
    default:
      return "unspecified";
  }
}

}  // namespace

std::string_view backing_lifecycle_name(BackingLifecycle lifecycle) {
  switch (lifecycle) {
    case BackingLifecycle::kActive:
      return "active";
    case BackingLifecycle::kInvalidated:
      return "invalidated";
    case BackingLifecycle::kSuperseded:
      return "superseded";
    case BackingLifecycle::kDraining:
      return "draining";
    case BackingLifecycle::kRetired:
      return "retired";
  }
  // Reached only by a value that matches no case above.
  return "active";
}

DeferredRetirements::~DeferredRetirements() { run(); }

void DeferredRetirements::add(BodyHandle handle, std::string reason) {
  // Callers may pass the handle of a record that has none; there is nothing to retire then, and no
  // retirement is counted.
  if (handle.empty()) return;
  pending_.emplace_back(std::move(handle), std::move(reason));
}

void DeferredRetirements::run() {
  std::vector<std::pair<BodyHandle, std::string>> pending;
  // The list is emptied before any handle is retired, so a later run, such as the destructor's
  // after an explicit call, does not retire the same handles twice.
  pending.swap(pending_);
  for (auto& [handle, reason] : pending) {
    // The store's own retire function is used when one is set, otherwise the handle retires its
    // backing itself.
    const absl::Status retired =
        retire_ != nullptr && *retire_ ? (*retire_)(handle) : handle.retire_backing();
    // Only successes are counted. A failure is logged and not queued again; the handle is dropped
    // when `pending` goes out of scope.
    if (retired.ok()) {
      ByteArtifactBodyStore::record_retire(reason);
    } else if (reason == kRebindReason) {
      LOG(WARNING) << "Failed to retire rebound byte-artifact backing handle: " << retired;
    } else {
      LOG(WARNING) << "Failed to retire byte-artifact backing handle: " << retired;
    }
  }
}

void ByteArtifactBodyStore::record_backing_transition(BackingRecord& record, BackingLifecycle to,
                                                      std::string_view reason) {
  // Repeating the current state is a no-op, so callers may request a transition without checking
  // first and the metric counts real changes. Whether a transition makes sense is left to the
  // caller.
  if (record.lifecycle == to) return;
  const BackingLifecycle from = record.lifecycle;
  record.lifecycle = to;
  if (const auto& counter = lifecycle_counter(); counter != nullptr) {
    counter->add(uint64_t{1}, {{"from", std::string(backing_lifecycle_name(from))},
                               {"to", std::string(backing_lifecycle_name(to))},
                               {"reason", std::string(reason)}});
  }
}

void ByteArtifactBodyStore::record_policy_visibility(std::string_view operation,
                                                     uint8_t path_kind) {
  if (const auto& counter = policy_counter(); counter != nullptr) {
    counter->add(uint64_t{1}, {{"operation", std::string(operation)},
                               {"path_kind", std::string(path_kind_name(path_kind))}});
  }
}

void ByteArtifactBodyStore::record_retire(std::string_view reason) {
  if (const auto& counter = retire_counter(); counter != nullptr) {
    counter->add(uint64_t{1}, {{"reason", std::string(reason)}});
  }
}

// --- writes ---

PutIfAbsentResult ByteArtifactBodyStore::put_if_absent(std::string_view artifact_id,
                                                       const v2::PutIfAbsentInvariant& invariant,
                                                       StagedBody& body, const BodyScope& scope,
                                                       absl::Time now,
                                                       std::optional<uint64_t> ttl_ms) {
  DeferredRetirements retirements(&retire_);
  // Checked before the lock is taken because it depends on the staged body alone.
  if (!usable_identity(body.backing)) {
    retire_staged_if_unshared(body, "invalid_backing_identity", retirements);
    return PutIfAbsentResult::kConflict;
  }
  absl::MutexLock lock(&state_->mutex);
  // An entry past its expiry is removed here and comes back as null, so the put goes on to create
  // a fresh one.
  BodyEntry* entry = live_entry_locked_(artifact_id, now, retirements);
  if (entry != nullptr && entry->scope == scope) {
    if (!same_body(*entry, invariant, body)) {
      retire_staged_if_unshared(body, "conflict", retirements);
      return PutIfAbsentResult::kConflict;
    }
    // A missing or zero TTL leaves the expiry of a joined entry as it was.
    if (ttl_ms.has_value() && *ttl_ms != 0) {
      // The wire rule expresses "does not expire" as an empty optional, the entry as
      // InfiniteFuture, so the value is converted on the way in and back on the way out.
      const std::optional<absl::Time> current =
          entry->expires_at == absl::InfiniteFuture() ? std::nullopt
                                                      : std::optional<absl::Time>(entry->expires_at);
      entry->expires_at =
          wire::expiry_after_put(current, false, ttl_ms, now).value_or(absl::InfiniteFuture());
    }
    if (entry->visibility == BodyVisibility::kBacking && entry->state == BodyEntryState::kReady &&
        entry->backing_identity.has_value()) {
      auto record = state_->backings.find(*entry->backing_identity);
      if (record != state_->backings.end() &&
          record->second.lifecycle == BackingLifecycle::kActive) {
        // The entry already has an active backing, so a body with another identity is surplus.
        // With the same identity the staged handle is left alone, since it names the backing that
        // the entry is using.
        if (!(body.backing == *entry->backing_identity)) {
          retire_staged_if_unshared(body, "join_duplicate", retirements);
        }
        return PutIfAbsentResult::kJoined;
      }
    }
    // The entry matches but is not served from an active backing: it was invalidated, say, or is
    // visible through a policy. The put then binds it to the new body and still reports a join.
    rebind_locked_(artifact_id, *entry, body, retirements);
    return PutIfAbsentResult::kJoined;
  }

  // Create: a new entry, or over a live entry of another scope, which first lets go of its
  // backing as a rebind does (else that backing would stay referenced, never retired).
  const absl::Time expires_at =
      wire::expiry_after_put(std::nullopt, true, ttl_ms, now).value_or(absl::InfiniteFuture());
  if (entry == nullptr) {
    // No entry, or one in state 0 or 3, which counts for no shard.
    entry = &state_->entries[std::string(artifact_id)];
    *entry = BodyEntry{};
    ++state_->shard_entry_counts[scope.shard_id];
  } else {
    // Shard counts follow the entry. Going from shard 1 to shard 2 lowers one count and raises the
    // other; within a shard the count stays, as the entry is reused.
    if (entry->scope.shard_id != scope.shard_id) {
      decrement_shard_count_locked_(entry->scope.shard_id);
      ++state_->shard_entry_counts[scope.shard_id];
    }
    // This clears the entry's identity, so rebind_locked_ skips its own handling of a previous
    // backing. With an equal identity the reference is kept, and rebind_locked_ replaces the
    // record in place.
    if (entry->backing_identity.has_value() && !(*entry->backing_identity == body.backing)) {
      release_backing_locked_(artifact_id, *entry, "rebind_old_identity", retirements);
    }
    // Reset directly, so the clear in rebind_locked_ finds nothing and neither counts nor logs one
    // for the old scope.
    entry->policy_visibility.reset();
  }
  entry->scope = scope;
  entry->expires_at = expires_at;
  // This only ever lowers the value. It may stay too early after its entry is removed, which costs
  // one sweep that recomputes it.
  state_->earliest_expiry = std::min(state_->earliest_expiry, expires_at);
  entry->visibility = BodyVisibility::kBacking;
  entry->state = BodyEntryState::kReady;
  rebind_locked_(artifact_id, *entry, body, retirements);
  return PutIfAbsentResult::kCreated;
}

void ByteArtifactBodyStore::rebind_locked_(std::string_view artifact_id, BodyEntry& entry,
                                           StagedBody& body, DeferredRetirements& retirements) {
  const BackingIdentity& identity = body.backing;
  if (entry.backing_identity.has_value() && !(*entry.backing_identity == identity)) {
    // A copy, because the entry's optional is reset before the identity is used for the last time
    // below.
    const BackingIdentity previous = *entry.backing_identity;
    auto record = state_->backings.find(previous);
    if (record != state_->backings.end()) {
      // Superseded is one of the states try_retire_backing_locked_ may finish; an active record
      // would be left in place even without references.
      record_backing_transition(record->second, BackingLifecycle::kSuperseded,
                                "rebind_new_identity");
    }
    release_ref_locked_(artifact_id, previous);
    record = state_->backings.find(previous);
    if (record != state_->backings.end() && !state_->backing_refs.contains(previous)) {
      record_backing_transition(record->second, BackingLifecycle::kDraining, "authority_released");
    }
    entry.backing_identity.reset();
    try_retire_backing_locked_(previous, "rebind_old_identity", retirements);
  }
  auto existing = state_->backings.find(identity);
  if (existing != state_->backings.end()) {
    BackingRecord& record = existing->second;
    // Has to be asked before `old` is copied, since that copy is itself another holder and the
    // answer would turn false.
    const bool unshared = record.handle.is_sole_holder();
    BodyHandle old = record.handle;
    // If old and new handle stand on the same replica, retiring the old one would take away the
    // replica that the new record uses.
    const bool same_replica =
        !old.empty() && old.replica_handle().key == body.handle.replica_handle().key;
    // A new body under a known identity raises the generation, for example from 1 to 2, so a
    // caller that kept the generation from resolve_backing can tell that the body behind the
    // identity was replaced.
    const uint64_t generation = record.instance_generation;
    record = BackingRecord{identity,     generation + 1,         body.content,
                           body.stamp,   normalized(body.descriptor), body.observation,
                           body.handle,  BackingLifecycle::kActive};
    if (unshared && !same_replica) retirements.add(std::move(old), kRebindReason);
  } else {
    state_->backings.emplace(identity, BackingRecord{identity, 1, body.content, body.stamp,
                                                     normalized(body.descriptor), body.observation,
                                                     body.handle, BackingLifecycle::kActive});
    // Index by replica, through which invalidate_replica and forget_replica find their backings.
    // It has to gain and lose identities together with `backings`.
    state_->backings_by_replica[identity.replica_key].insert(identity);
  }
  // The backing is in use again, so it no longer waits for maintenance.
  state_->retire_pending.erase(identity);
  state_->backing_refs[identity].insert(std::string(artifact_id));
  entry.descriptor = normalized(body.descriptor);
  entry.content = body.content;
  entry.stamp = body.stamp;
  entry.backing_identity = identity;
  // Has to come before the two assignments below: clearing a policy reference marks the entry
  // unavailable, which would otherwise undo them.
  clear_policy_visibility_locked_(entry, "ready_backing_rebound");
  entry.visibility = BodyVisibility::kBacking;
  entry.state = BodyEntryState::kReady;
}

void ByteArtifactBodyStore::release_backing_locked_(std::string_view artifact_id,
                                                    BodyEntry& entry, std::string_view reason,
                                                    DeferredRetirements& retirements) {
  if (!entry.backing_identity.has_value()) return;
  // Copied before the reset, which destroys the value inside the optional.
  const BackingIdentity identity = *entry.backing_identity;
  entry.backing_identity.reset();
  release_ref_locked_(artifact_id, identity);
  auto record = state_->backings.find(identity);
  // Draining starts only with the last reference. If another artifact still uses the backing, its
  // record stays as it is and the retirement attempt below does nothing.
  if (record != state_->backings.end() && !state_->backing_refs.contains(identity)) {
    record_backing_transition(record->second, BackingLifecycle::kDraining, reason);
  }
  try_retire_backing_locked_(identity, reason, retirements);
}

void ByteArtifactBodyStore::expire_locked_(std::string_view artifact_id, std::string_view reason,
                                           DeferredRetirements& retirements) {
  // Removes an entry completely: its backing reference, its place in the shard count and the entry
  // itself. `artifact_id` must not point into the map's own key, as the erase at the end would
  // destroy it; callers therefore pass their own copies.
  auto it = state_->entries.find(common::av(artifact_id));
  if (it == state_->entries.end()) return;
  BodyEntry& entry = it->second;
  entry.visibility = BodyVisibility::kNone;
  entry.state = BodyEntryState::kRemoved;
  entry.policy_visibility.reset();
  if (entry.backing_identity.has_value()) {
    const BackingIdentity identity = *entry.backing_identity;
    auto record = state_->backings.find(identity);
    if (record != state_->backings.end()) {
      record_backing_transition(record->second, BackingLifecycle::kDraining, reason);
    }
    // The reference goes first, because a backing that still has one is not retired.
    release_ref_locked_(artifact_id, identity);
    try_retire_backing_locked_(identity, reason, retirements);
    entry.backing_identity.reset();
  }
  decrement_shard_count_locked_(entry.scope.shard_id);
  // Comes last, since `entry` refers into this element until here.
  state_->entries.erase(it);
}

void ByteArtifactBodyStore::try_retire_backing_locked_(const BackingIdentity& identity,
                                                       std::string_view reason,
                                                       DeferredRetirements& retirements) {
  // Finishes a backing that has no references and is superseded, draining or retired. An active or
  // invalidated one stays, even unreferenced.
  auto record = state_->backings.find(identity);
  if (record != state_->backings.end() && !state_->backing_refs.contains(identity)) {
    BackingRecord& r = record->second;
    const bool finishable = r.lifecycle == BackingLifecycle::kSuperseded ||
                            r.lifecycle == BackingLifecycle::kDraining ||
                            r.lifecycle == BackingLifecycle::kRetired;
    if (finishable) {
      // While someone else holds the handle, such as a reader that got it from resolve_backing,
      // the backing cannot be retired. It then waits in `retire_pending`, and run_maintenance
      // repeats this check.
      if (r.handle.empty() || r.handle.is_sole_holder()) {
        record_backing_transition(r, BackingLifecycle::kRetired, reason);
        // Only queued here; the retirement itself runs once the caller has released the mutex.
        retirements.add(std::move(r.handle), std::string(reason));
        auto by_replica = state_->backings_by_replica.find(identity.replica_key);
        if (by_replica != state_->backings_by_replica.end()) {
          by_replica->second.erase(identity);
          if (by_replica->second.empty()) state_->backings_by_replica.erase(by_replica);
        }
        // `identity` is used once more after this erase, so callers must pass a copy and not the
        // identity stored in the record.
        state_->backings.erase(record);
      } else {
        record_backing_transition(r, BackingLifecycle::kDraining, reason);
        state_->retire_pending.insert(identity);
        return;
      }
    }
  }
  // Reached when the backing was retired, is unknown, is still referenced or is not in a state to
  // finish; in none of these cases should maintenance try it again.
  state_->retire_pending.erase(identity);
}

void ByteArtifactBodyStore::release_ref_locked_(std::string_view artifact_id,
                                                const BackingIdentity& identity) {
  auto refs = state_->backing_refs.find(identity);
  if (refs == state_->backing_refs.end()) return;
  refs->second.erase(common::av(artifact_id));
  // An empty set must not stay behind: the other methods read the mere presence of the key as
  // "still referenced", and the backing would never be retired.
  if (refs->second.empty()) state_->backing_refs.erase(refs);
}

void ByteArtifactBodyStore::decrement_shard_count_locked_(uint64_t shard_id) {
  auto it = state_->shard_entry_counts.find(shard_id);
  if (it == state_->shard_entry_counts.end()) return;
  // A shard without entries has no key: a count of 2 becomes 1, a count of 1 is removed. The shard
  // methods at the end rely on this to return early.
  if (it->second <= 1) {
    state_->shard_entry_counts.erase(it);
  } else {
    --it->second;
  }
}

// --- reads ---

BodyEntry* ByteArtifactBodyStore::live_entry_locked_(std::string_view artifact_id, absl::Time now,
                                                     DeferredRetirements& retirements) {
  // Expiry is applied on access, so callers never see an entry past its time, even if no sweep has
  // run. The pointer refers into the map and is valid only under the lock, until entries are added
  // or removed.
  auto it = state_->entries.find(common::av(artifact_id));
  if (it == state_->entries.end() || absent(it->second)) return nullptr;
  if (expired(it->second, now)) {
    expire_locked_(artifact_id, "expired", retirements);
    return nullptr;
  }
  return &it->second;
}

// The entry keeps its descriptor, scope, expiry and backing reference, so a later matching put can
// bind it again.
void ByteArtifactBodyStore::mark_unavailable_locked_(BodyEntry& entry) {
  entry.visibility = BodyVisibility::kNone;
  if (!absent(entry)) entry.state = BodyEntryState::kUnavailable;
}

std::optional<BodySnapshot> ByteArtifactBodyStore::lookup_locked_(
    std::string_view artifact_id, const BodyScope& scope, absl::Time now,
    DeferredRetirements& retirements) {
  BodyEntry* entry = live_entry_locked_(artifact_id, now, retirements);
  // An entry of another scope is reported as absent and left untouched.
  if (entry == nullptr || !(entry->scope == scope)) return std::nullopt;
  // A policy reference can lapse before its entry does. Clearing it makes the entry unavailable,
  // so the result below is a snapshot that is not visible.
  if (entry->policy_visibility.has_value() &&
      entry->policy_visibility->valid_until != absl::InfiniteFuture() &&
      now >= entry->policy_visibility->valid_until) {
    clear_policy_visibility_locked_(*entry, "expired");
  }
  // The lifecycle is checked at read time, because a backing can leave the active state without
  // its entries being updated. Once the entry is marked unavailable its visibility is gone, and
  // later lookups skip this check.
  if (entry->visibility == BodyVisibility::kBacking) {
    auto record = entry->backing_identity.has_value()
                      ? state_->backings.find(*entry->backing_identity)
                      : state_->backings.end();
    if (record != state_->backings.end() && record->second.lifecycle == BackingLifecycle::kActive) {
      entry->state = BodyEntryState::kReady;
    } else {
      if (record != state_->backings.end()) {
        record_backing_transition(record->second, BackingLifecycle::kInvalidated,
                                  "backing_invalidated");
      }
      mark_unavailable_locked_(*entry);
    }
  }
  return snapshot_of(artifact_id, *entry);
}

std::optional<BodySnapshot> ByteArtifactBodyStore::lookup(std::string_view artifact_id,
                                                          const BodyScope& scope, absl::Time now) {
  DeferredRetirements retirements(&retire_);
  absl::MutexLock lock(&state_->mutex);
  return lookup_locked_(artifact_id, scope, now, retirements);
}

bool ByteArtifactBodyStore::contains_visible(std::string_view artifact_id, const BodyScope& scope,
                                             absl::Time now) {
  std::optional<BodySnapshot> snapshot = lookup(artifact_id, scope, now);
  return snapshot.has_value() && snapshot->visible;
}

std::optional<ResolvedBacking> ByteArtifactBodyStore::resolve_backing(std::string_view artifact_id,
                                                                      const BodyScope& scope,
                                                                      absl::Time now) {
  DeferredRetirements retirements(&retire_);
  absl::MutexLock lock(&state_->mutex);
  std::optional<BodySnapshot> snapshot = lookup_locked_(artifact_id, scope, now, retirements);
  // An entry visible only through a policy has no backing to hand out and gives no result,
  // although contains_visible reports it as visible.
  if (!snapshot.has_value() || !snapshot->visible ||
      snapshot->visibility != BodyVisibility::kBacking || !snapshot->backing_identity.has_value()) {
    return std::nullopt;
  }
  auto record = state_->backings.find(*snapshot->backing_identity);
  if (record == state_->backings.end()) return std::nullopt;
  ResolvedBacking out;
  out.backing_identity = record->second.identity;
  out.backing_instance_generation = record->second.instance_generation;
  out.descriptor = record->second.descriptor;
  // This copy makes the caller a holder, which keeps the backing from being retired until the
  // caller lets go.
  out.handle = record->second.handle;
  // Moved last, since the identity inside the snapshot is needed for the search above.
  out.snapshot = *std::move(snapshot);
  return out;
}

std::optional<BodyPersistenceSource> ByteArtifactBodyStore::persistence_source(
    std::string_view artifact_id) {
  // Takes neither scope nor time, so unlike lookup it checks no expiry and changes no state. It
  // answers only for a ready entry on an active backing.
  absl::MutexLock lock(&state_->mutex);
  auto it = state_->entries.find(common::av(artifact_id));
  if (it == state_->entries.end()) return std::nullopt;
  const BodyEntry& entry = it->second;
  if (entry.state != BodyEntryState::kReady || entry.visibility != BodyVisibility::kBacking ||
      !entry.backing_identity.has_value()) {
    return std::nullopt;
  }
  auto record = state_->backings.find(*entry.backing_identity);
  if (record == state_->backings.end() || record->second.lifecycle != BackingLifecycle::kActive) {
    return std::nullopt;
  }
  // The id returned is that of the backing's replica, which need not be the artifact id that was
  // asked for.
  return BodyPersistenceSource{record->second.identity.replica_key.artifact_id,
                               record->second.descriptor.byte_length, entry.content};
}

bool ByteArtifactBodyStore::touch_ttl(std::string_view artifact_id, const BodyScope& scope,
                                      absl::Time now, uint64_t ttl_ms) {
  DeferredRetirements retirements(&retire_);
  absl::MutexLock lock(&state_->mutex);
  BodyEntry* entry = live_entry_locked_(artifact_id, now, retirements);
  if (entry == nullptr || !(entry->scope == scope)) return false;
  // An entry without expiry stays that way: a touch does not give it one, yet still returns true
  // because the entry was found.
  if (entry->expires_at != absl::InfiniteFuture()) {
    entry->expires_at = wire::expiry_after_touch(entry->expires_at, ttl_ms, now)
                            .value_or(absl::InfiniteFuture());
  }
  return true;
}

void ByteArtifactBodyStore::invalidate_backing(std::string_view artifact_id, absl::Time now) {
  DeferredRetirements retirements(&retire_);
  absl::MutexLock lock(&state_->mutex);
  BodyEntry* entry = live_entry_locked_(artifact_id, now, retirements);
  if (entry == nullptr) return;
  // The entry and its reference stay, so the record is not retired here. A later put of the same
  // body under the same identity revives it with the next generation.
  if (entry->backing_identity.has_value()) {
    auto record = state_->backings.find(*entry->backing_identity);
    if (record != state_->backings.end()) {
      record_backing_transition(record->second, BackingLifecycle::kInvalidated,
                                "backing_invalidated");
    }
  }
  mark_unavailable_locked_(*entry);
}

std::vector<BackingIdentity> ByteArtifactBodyStore::backings_of_replica_locked_(
    const store::loading::ReplicaKey& key) const {
  auto by_replica = state_->backings_by_replica.find(key);
  if (by_replica == state_->backings_by_replica.end()) return {};
  // Returned as a copy, because callers change the records and the index while they go through the
  // list.
  return {by_replica->second.begin(), by_replica->second.end()};
}

void ByteArtifactBodyStore::invalidate_replica(const store::loading::ReplicaKey& key,
                                               absl::Time now, std::string_view reason) {
  DeferredRetirements retirements(&retire_);
  absl::MutexLock lock(&state_->mutex);
  for (const BackingIdentity& identity : backings_of_replica_locked_(key)) {
    if (auto record = state_->backings.find(identity); record != state_->backings.end()) {
      record_backing_transition(record->second, BackingLifecycle::kInvalidated, reason);
    }
    auto refs = state_->backing_refs.find(identity);
    if (refs == state_->backing_refs.end()) continue;
    // Copied because live_entry_locked_ may remove an expired entry, which changes this very set
    // or erases it.
    const std::vector<std::string> ids(refs->second.begin(), refs->second.end());
    for (const std::string& id : ids) {
      BodyEntry* entry = live_entry_locked_(id, now, retirements);
      if (entry == nullptr) continue;
      if (entry->backing_identity.has_value()) {
        if (auto record = state_->backings.find(*entry->backing_identity);
            record != state_->backings.end()) {
          record_backing_transition(record->second, BackingLifecycle::kInvalidated,
                                    "backing_invalidated");
        }
      }
      mark_unavailable_locked_(*entry);
    }
  }
}

void ByteArtifactBodyStore::forget_replica(const store::loading::ReplicaKey& key,
                                           std::string_view reason) {
  DeferredRetirements retirements(&retire_);
  absl::MutexLock lock(&state_->mutex);
  // Taken before the index key is erased on the next line. In contrast to invalidate_replica,
  // which keeps the entries as unavailable, this removes records and entries alike.
  const std::vector<BackingIdentity> identities = backings_of_replica_locked_(key);
  state_->backings_by_replica.erase(key);
  for (const BackingIdentity& identity : identities) {
    // The record goes first, so that removing its entries finds nothing left to retire.
    if (auto record = state_->backings.find(identity); record != state_->backings.end()) {
      // The handle is destroyed with the record and no retirement is queued for it.
      record_backing_transition(record->second, BackingLifecycle::kRetired, reason);
      state_->backings.erase(record);
    }
    state_->retire_pending.erase(identity);
    auto refs = state_->backing_refs.find(identity);
    if (refs == state_->backing_refs.end()) continue;
    const std::vector<std::string> ids(refs->second.begin(), refs->second.end());
    for (const std::string& id : ids) expire_locked_(id, reason, retirements);
  }
}

bool ByteArtifactBodyStore::install_policy_visibility(std::string_view artifact_id,
                                                      const BodyScope& scope, absl::Time now,
                                                      const PolicyVisibilityRef& reference) {
  DeferredRetirements retirements(&retire_);
  absl::MutexLock lock(&state_->mutex);
  BodyEntry* entry = live_entry_locked_(artifact_id, now, retirements);
  if (entry == nullptr || !(entry->scope == scope)) return false;
  // Worked out before the assignments below overwrite the old values. Installing the same
  // reference on a ready, policy-visible entry is no change: nothing is counted or logged, and the
  // result is false, as it is for an entry that was not found.
  const bool changed = !(entry->policy_visibility.has_value() &&
                         *entry->policy_visibility == reference &&
                         entry->visibility == BodyVisibility::kPolicy) ||
                       entry->state != BodyEntryState::kReady;
  entry->policy_visibility = reference;
  entry->visibility = BodyVisibility::kPolicy;
  entry->state = BodyEntryState::kReady;
  if (!changed) return false;
  record_policy_visibility("install", reference.path_kind);
  // Both values come from the reference and are escaped, so that unusual bytes cannot break up the
  // log line.
  LOG(INFO) << "byte_artifact.policy_visibility.installed path_id="
            << absl::CEscape(reference.path_id)
            << " control_ref=" << absl::CEscape(reference.control_ref);
  return true;
}

bool ByteArtifactBodyStore::clear_policy_visibility(std::string_view artifact_id,
                                                    const BodyScope& scope, absl::Time now,
                                                    std::string_view reason) {
  DeferredRetirements retirements(&retire_);
  absl::MutexLock lock(&state_->mutex);
  BodyEntry* entry = live_entry_locked_(artifact_id, now, retirements);
  if (entry == nullptr || !(entry->scope == scope)) return false;
  return clear_policy_visibility_locked_(*entry, reason);
}

bool ByteArtifactBodyStore::clear_policy_visibility_locked_(BodyEntry& entry,
                                                            std::string_view reason) {
  if (!entry.policy_visibility.has_value()) return false;
  record_policy_visibility("clear", entry.policy_visibility->path_kind);
  entry.policy_visibility.reset();
  // This happens even if the entry still has an active backing: lookup does not bring it back by
  // itself, so it takes a new put or a new policy to make the entry visible.
  mark_unavailable_locked_(entry);
  LOG(INFO) << "byte_artifact.policy_visibility.cleared reason=" << reason;
  return true;
}

void ByteArtifactBodyStore::run_maintenance(uint64_t max_items) {
  std::vector<BackingIdentity> batch;
  {
    absl::MutexLock lock(&state_->mutex);
    // Identities leave the pending set as they are taken, so a run handles each at most once. With
    // 5 waiting and max_items 2, this run takes 2 and leaves 3.
    for (auto it = state_->retire_pending.begin();
         it != state_->retire_pending.end() && batch.size() < max_items;) {
      batch.push_back(*it);
      // The iterator is advanced before the erase, which would otherwise invalidate it.
      state_->retire_pending.erase(it++);
    }
  }
  for (const BackingIdentity& identity : batch) {
    // One scope per identity: the lock is given up between items, so a long batch does not block
    // other callers throughout. A handle still held elsewhere puts its identity back into the
    // pending set for a later run.
    DeferredRetirements retirements(&retire_);
    absl::MutexLock lock(&state_->mutex);
    try_retire_backing_locked_(identity, "maintenance", retirements);
    // The lock is released before `retirements` runs (declared first, destroyed last).
  }
}

uint64_t ByteArtifactBodyStore::remove_expired(absl::Time now) {
  DeferredRetirements retirements(&retire_);
  absl::MutexLock lock(&state_->mutex);
  // Spares a walk over all entries while the earliest recorded expiry lies ahead.
  if (now < state_->earliest_expiry) return 0;
  // The ids are collected first because expire_locked_ erases from the map being walked.
  std::vector<std::string> gone;
  absl::Time earliest = absl::InfiniteFuture();
  for (const auto& [id, entry] : state_->entries) {
    if (absent(entry)) continue;
    if (expired(entry, now)) {
      gone.push_back(id);
    } else {
      earliest = std::min(earliest, entry.expires_at);
    }
  }
  for (const std::string& id : gone) expire_locked_(id, "expired", retirements);
  // Recomputed from the entries that remain. With expiries 5, 12 and 20 and `now` at 10, one entry
  // goes and the value becomes 12, so calls before 12 return at once.
  state_->earliest_expiry = earliest;
  return gone.size();
}

uint64_t ByteArtifactBodyStore::migrate_shard_locked_(uint64_t shard_id, uint64_t generation,
                                                      uint64_t routing_epoch) {
  uint64_t migrated = 0;
  if (!state_->shard_entry_counts.contains(shard_id)) return 0;
  // Entries move to the new generation and epoch in place and keep body and expiry. Scopes are
  // compared as a whole, so without this, reads under the new scope would not find them.
  for (auto& [id, entry] : state_->entries) {
    if (entry.scope.shard_id != shard_id) continue;
    // Already current, so not part of the returned count.
    if (entry.scope.lease_generation == generation && entry.scope.routing_epoch == routing_epoch) {
      continue;
    }
    entry.scope.lease_generation = generation;
    entry.scope.routing_epoch = routing_epoch;
    ++migrated;
  }
  return migrated;
}

uint64_t ByteArtifactBodyStore::drop_unreachable_shard_entries_locked_(
    uint64_t shard_id, uint64_t generation, uint64_t routing_epoch,
    DeferredRetirements& retirements) {
  if (!state_->shard_entry_counts.contains(shard_id)) return 0;
  std::vector<std::string> stale;
  for (const auto& [id, entry] : state_->entries) {
    // One differing field is enough. After migrate_shard_locked_ with the same generation and
    // epoch, nothing is left to drop here.
    if (entry.scope.shard_id == shard_id &&
        (entry.scope.lease_generation != generation || entry.scope.routing_epoch != routing_epoch)) {
      stale.push_back(id);
    }
  }
  for (const std::string& id : stale) expire_locked_(id, "shard_lease_replaced", retirements);
  return stale.size();
}

}  // namespace marrowgate::daemon
