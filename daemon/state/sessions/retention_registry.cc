/*
 * Issues, renews, releases and expires retention handles, which hold a selection's replica in the
 * stable cache under a store policy. handles_ has a record per handle and selections_ groups the
 * handle ids by selection; both change under mu_, and the recomputed combined policy goes to the
 * backend after unlocking. A handle also has a lease, whose finalizers call back into
 * expire_handle, and, when there is a lifecycle kernel, a capability. Clients present a capability
 * token, from which renew and release read the handle id.
 */
#include "daemon/state/sessions/retention_registry.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/os_random.h"
#include "core/common/otel/metrics.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "glog/logging.h"
#include "marrowgate/common/v1/capability_token.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// Acquire order: lease, token, admission, capability, then the record. A failure after the
// admission gives the lease back and re-applies the selection's combined policy over the
// handles that remain (the zero policy when none does), so no replica stays admitted for a
// handle that never came to exist.

namespace marrowgate::daemon {
namespace {

using store::StableOverflow;
using store::StableRetention;

// Derived from the handle id alone, so renew and release can rebuild it without a field in the
// record: handle "ab12" gives "retention:ab12".
std::string capability_id_of(const std::string& handle_id) {
  return absl::StrCat("retention:", handle_id);
}

// active and bytes move both ways, up in acquire and down in remove_handle_, while expired only
// grows.
struct RetentionMetrics {
  std::shared_ptr<common::otel::IInt64UpDownCounter> active;
  std::shared_ptr<common::otel::IInt64UpDownCounter> bytes;
  std::shared_ptr<common::otel::IUInt64Counter> expired;
};

// The instruments, made once from the process-wide provider on first use.
const RetentionMetrics& metrics() {
  // The static's initialiser runs once even when several threads make the first call together, so
  // the provider is asked only then and later calls reuse the same instruments.
  static const RetentionMetrics instruments = [] {
    auto meter =
        common::otel::get_meter_provider()->get_meter(common::otel::kInstrumentationName, "", "");
    return RetentionMetrics{
        meter->create_int64_up_down_counter("mw_retention_handles_active", "", ""),
        meter->create_int64_up_down_counter("mw_retention_bytes_charged", "", ""),
        meter->create_uint64_counter("mw_retention_handles_expired_total", "", "")};
  }();
  return instruments;
}

// Adapts the kernel store to RetentionBackend. The store pointer is borrowed and may be null:
// resolving then answers NotFound, while admission and policy updates answer FailedPrecondition.
class StoreEngineRetentionBackend final : public RetentionBackend {
 public:
  explicit StoreEngineRetentionBackend(IKernelStore* store) : store_(store) {}

  absl::StatusOr<ResolvedReplica> resolve_replica(
      const marrowgate::common::v1::ArtifactSelection& selection) override {
    if (selection.artifact_id().empty()) {
      return absl::InvalidArgumentError("selection.artifact_id is required");
    }
    ResolvedReplica resolved;
    resolved.replica.artifact_id = selection.artifact_id();
    // view_id is set only for a selection that names a view; otherwise the key keeps its default.
    if (!selection.view_id().empty()) resolved.replica.view_id = selection.view_id();
    // The device is fixed to the CPU here, so a handle covers the replica in host memory whatever
    // the selection says.
    resolved.replica.device = store::DeviceKey{store::DeviceKey::Kind::kCpu, -1, ""};
    if (store_ == nullptr) return absl::NotFoundError("Replica not found");
    // The size lookup doubles as the existence check, since its error is returned in place of a
    // replica. The size becomes the bytes charged to the handle.
    MG_ASSIGN_OR_RETURN(resolved.size_bytes, store_->get_replica_size(resolved.replica));
    return resolved;
  }
  absl::StatusOr<StableAdmission> admit_to_stable_cache(
      const store::loading::ReplicaKey& key, const store::StableRequirement& requirement) override {
    if (store_ == nullptr) return absl::FailedPreconditionError("stable cache manager unavailable");
    return store_->admit_stable_cache(key, requirement);
  }
  absl::Status update_stable_cache_policy(const store::loading::ReplicaKey& key,
                                          const store::StableRequirement& requirement,
                                          absl::Time expires_at, bool expiry_applies) override {
    if (store_ == nullptr) return absl::FailedPreconditionError("stable cache manager unavailable");
    return store_->update_stable_cache_policy(key, requirement, expires_at, expiry_applies);
  }

 private:
  IKernelStore* const store_;
};

// Keeps the status code, so callers can still branch on the cause, and puts the failed step in
// front of the message.
absl::Status with_prefix(const absl::Status& cause, std::string_view prefix) {
  return absl::Status(cause.code(), absl::StrCat(common::av(prefix), cause.message()));
}

}  // namespace

std::unique_ptr<RetentionBackend> make_store_engine_retention_backend(IKernelStore* store) {
  return std::make_unique<StoreEngineRetentionBackend>(store);
}

// The lease manager, the kernel and the keys are raw pointers that the registry does not delete,
// so they must outlive its use of them. The kernel and the keys are checked for null before use;
// the lease manager is not, so acquire needs a real one.
RetentionRegistry::RetentionRegistry(Options options, std::unique_ptr<RetentionBackend> backend,
                                     SessionLifecycleManager* lease_manager,
                                     LifecycleKernel* lifecycle_kernel,
                                     const capability_token::CapabilityTokenKeys* keys,
                                     std::string daemon_id, Clock clock)
    : options_(options),
      backend_(std::move(backend)),
      lease_manager_(lease_manager),
      lifecycle_kernel_(lifecycle_kernel),
      keys_(keys),
      daemon_id_(std::move(daemon_id)),
      clock_(std::move(clock)) {}

RetentionRegistry::~RetentionRegistry() = default;

// The token carries only the handle id as its scope and is bound to this daemon's id and to the
// retention audience, the same two values that verify_handle_token_ passes when it checks one.
absl::StatusOr<std::string> RetentionRegistry::issue_handle_token_(const std::string& handle_id,
                                                                   absl::Time expiry) const {
  if (keys_ == nullptr || !capability_token::keys_configured(*keys_)) {
    return absl::FailedPreconditionError("capability tokens are not configured");
  }
  marrowgate::common::v1::RetentionHandleScope scope;
  scope.set_handle_id(handle_id);
  MG_ASSIGN_OR_RETURN(std::string scope_bytes, capability_token::serialize_deterministic(scope));
  // ToUnixMillis rounds down, so the token can expire up to a millisecond before the record's
  // expiry, never after it.
  return capability_token::issue(*keys_, daemon_id_,
                                 marrowgate::common::v1::CAPABILITY_AUDIENCE_RETENTION_HANDLE,
                                 static_cast<uint64_t>(absl::ToUnixMillis(expiry)), scope_bytes);
}

// Returns the handle id inside the token and says nothing about whether the handle still exists;
// callers look it up under mu_. With enforce_expiry false, as release passes it, a token past its
// expiry can still name its handle.
absl::StatusOr<std::string> RetentionRegistry::verify_handle_token_(std::string_view token,
                                                                    bool enforce_expiry) const {
  if (keys_ == nullptr || !capability_token::keys_configured(*keys_)) {
    return absl::FailedPreconditionError("capability tokens are not configured");
  }
  MG_ASSIGN_OR_RETURN(
      auto envelope,
      capability_token::verify(*keys_, token,
                               marrowgate::common::v1::CAPABILITY_AUDIENCE_RETENTION_HANDLE,
                               enforce_expiry, daemon_id_, clock_()));
  marrowgate::common::v1::RetentionHandleScope scope;
  if (!scope.ParseFromString(envelope.scope())) {
    return absl::InvalidArgumentError("invalid retention handle scope");
  }
  // A scope with no handle_id parses without error in protobuf, so the empty id is refused
  // separately.
  if (scope.handle_id().empty()) {
    return absl::InvalidArgumentError("retention handle scope missing handle_id");
  }
  return scope.handle_id();
}

// Combines the requirements of the given handles into the strictest one. Callers hold mu_, and ids
// without a record in handles_ are skipped. An empty set gives the default policy, which is what a
// selection falls back to when its last handle goes.
RetentionRegistry::EffectivePolicy RetentionRegistry::compute_effective_policy_(
    const absl::flat_hash_set<std::string>& ids) const {
  EffectivePolicy out;
  bool has_ttl_handle = false;
  std::optional<uint64_t> ttl_ms;
  for (const std::string& id : ids) {
    auto it = handles_.find(id);
    if (it == handles_.end()) continue;
    const store::StableRequirement& r = it->second.requirement;
    // Taking the maximum relies on the enums being declared from weakest to strongest, so a new
    // value must be put in at its rank.
    out.requirement.retention = std::max(out.requirement.retention, r.retention);
    out.requirement.overflow = std::max(out.requirement.overflow, r.overflow);
    out.requirement.must_local |= r.must_local;
    out.requirement.must_shared_disk |= r.must_shared_disk;
    out.requirement.must_remote |= r.must_remote;
    if (r.retention == StableRetention::kTtl) {
      // The latest expiry wins: handles ending at 12:10 and 12:30 give 12:30. The flag lets the
      // first TTL handle set the value whatever expires_at held by default.
      if (!has_ttl_handle || it->second.expires_at > out.expires_at) {
        out.expires_at = it->second.expires_at;
      }
      has_ttl_handle = true;
      if (r.has_retention_ttl) ttl_ms = std::max(ttl_ms.value_or(0), r.retention_ttl_ms);
    }
  }
  // TTL fields are filled in only when TTL is the strongest retention present. If another handle
  // asks for more, expires_at may still hold a time from a TTL handle, but expiry_applies is not
  // set, so readers must check that flag first.
  if (out.requirement.retention == StableRetention::kTtl) {
    if (ttl_ms.has_value()) {
      out.requirement.retention_ttl_ms = *ttl_ms;
      out.requirement.has_retention_ttl = true;
    }
    out.expiry_applies = has_ttl_handle;
  }
  return out;
}

// Calls the backend, so callers compute the policy under mu_ and call this after letting the lock
// go.
absl::Status RetentionRegistry::apply_policy_(const store::loading::ReplicaKey& key,
                                              const EffectivePolicy& policy) {
  if (backend_ == nullptr) return absl::FailedPreconditionError("retention backend unavailable");
  return backend_->update_stable_cache_policy(key, policy.requirement, policy.expires_at,
                                              policy.expiry_applies);
}

// Drops the handle from both maps and reports what the caller must still do outside the lock:
// which lease to release and which policy to apply. Callers hold mu_. An unknown id gives nullopt,
// which makes a second removal harmless to the gauges. handle_id is used again after the record is
// erased, so it must not refer to a string inside that record.
std::optional<RetentionRegistry::Removed> RetentionRegistry::remove_handle_(
    const std::string& handle_id) {
  auto it = handles_.find(handle_id);
  if (it == handles_.end()) return std::nullopt;
  Removed removed;
  removed.lease_id = it->second.lease_id;
  const uint64_t charged = it->second.charged_bytes;
  // Looked up before the erase below, because the selection key is read from the record.
  auto entry = selections_.find(it->second.selection);
  handles_.erase(it);
  metrics().active->add(-1, {});
  metrics().bytes->add(-static_cast<int64_t>(charged), {});
  if (entry != selections_.end()) {
    entry->second.handle_ids.erase(handle_id);
    // Computed after the id has left the set, so it covers only the handles that remain. The
    // replica key is copied along with it, since the selection entry may be erased on the next
    // line.
    removed.downgrade.emplace(entry->second.replica,
                              compute_effective_policy_(entry->second.handle_ids));
    // No selection stays without handles, which is why effective_policy can treat a missing entry
    // as having no policy.
    if (entry->second.handle_ids.empty()) selections_.erase(entry);
  }
  return removed;
}

// Creates a handle in steps that each undo the earlier ones on failure. The cheap checks and the
// replica lookup come first, so a bad request leaves no lease or admission behind.
absl::StatusOr<RetentionRegistry::HandleInfo> RetentionRegistry::acquire(
    const marrowgate::common::v1::ArtifactSelection& selection,
    const marrowgate::daemon::v2::StorePolicy* policy, uint64_t ttl_ms) {
  if (!options_.enabled) return absl::FailedPreconditionError("retention handles are disabled");
  if (backend_ == nullptr) return absl::FailedPreconditionError("retention backend unavailable");
  if (keys_ == nullptr || !capability_token::keys_configured(*keys_)) {
    return absl::FailedPreconditionError("capability tokens are not configured");
  }
  if (selection.artifact_id().empty()) {
    return absl::InvalidArgumentError("selection.artifact_id is required");
  }
  if (selection.logical_layout_hash().empty() || selection.selection_hash().empty()) {
    return absl::InvalidArgumentError(
        "selection logical_layout_hash and selection_hash are required");
  }
  MG_ASSIGN_OR_RETURN(rules::SelectionIdentityKey key,
                      rules::selection_identity_from_selection(selection));
  // A ttl_ms above INT64_MAX turns negative in the cast and is caught by the check below. Zero
  // asks for the default, and if that is not positive either, the caller is told that ttl_ms is
  // required.
  absl::Duration ttl =
      ttl_ms != 0 ? absl::Milliseconds(static_cast<int64_t>(ttl_ms)) : options_.default_ttl;
  if (ttl <= absl::ZeroDuration()) {
    return absl::InvalidArgumentError(ttl_ms == 0 ? "ttl_ms is required" : "ttl_ms must be > 0");
  }
  // A max_ttl that is not positive means no cap. With a request of 60 minutes, a cap of 30 and a
  // policy TTL of 10, the handle gets 30 here and 10 after the policy limit below.
  if (options_.max_ttl > absl::ZeroDuration()) ttl = std::min(ttl, options_.max_ttl);
  MG_ASSIGN_OR_RETURN(store::ResolvedStorePolicy resolved, store::normalize_store_policy(policy));
  std::optional<store::StableRequirement> requirement = store::to_stable_requirement(resolved);
  // Only a policy that yields a stable-cache requirement can be held by a handle; there would be
  // nothing to admit otherwise.
  if (!requirement.has_value()) {
    return absl::FailedPreconditionError("retention requires local stable_dram policy");
  }
  if (requirement->retention == StableRetention::kTtl && requirement->has_retention_ttl &&
      requirement->retention_ttl_ms > 0) {
    ttl = std::min(ttl, absl::Milliseconds(static_cast<int64_t>(requirement->retention_ttl_ms)));
  }
  // One clock reading serves the record, the token and the capability, so these three share the
  // same expiry.
  const absl::Time now = clock_();
  const absl::Time expiry = now + ttl;
  MG_ASSIGN_OR_RETURN(RetentionBackend::ResolvedReplica replica,
                      backend_->resolve_replica(selection));

  absl::StatusOr<std::string> minted = common::random_hex(32);
  if (!minted.ok()) return with_prefix(minted.status(), "retention: failed to mint handle id: ");
  const std::string handle_id = *std::move(minted);
  const std::string capability_id = capability_id_of(handle_id);

  // The finalizers tie the end of the lease to the handle: one removes its record and downgrades
  // the policy, the other revokes the capability. They copy the ids but capture this, so the
  // registry must still exist whenever the lease manager runs them.
  std::vector<IUseLeases::Finalizer> finalizers;
  finalizers.push_back([this, handle_id] { return expire_handle(handle_id); });
  finalizers.push_back([this, capability_id]() -> absl::Status {
    if (lifecycle_kernel_ == nullptr) return absl::OkStatus();
    return lifecycle_kernel_->revoke_capability(capability_id);
  });
  auto lease = lease_manager_->create_operation_lease(ttl, std::move(finalizers));
  if (!lease.ok()) {
    return with_prefix(lease.status(), "retention: failed to create retention lease: ");
  }
  const uint64_t lease_id = *lease;

  // Minted before the admission, so a failure here has only the lease to give back and leaves the
  // stable cache untouched.
  auto token = issue_handle_token_(handle_id, expiry);
  if (!token.ok()) {
    lease_manager_->release_lease(lease_id);
    return with_prefix(token.status(), "retention: failed to mint capability token: ");
  }
  auto admission = backend_->admit_to_stable_cache(replica.replica, *requirement);
  if (!admission.ok()) {
    lease_manager_->release_lease(lease_id);
    return with_prefix(admission.status(), "retention: stable cache admission failed: ");
  }

  if (lifecycle_kernel_ != nullptr) {
    LifecycleKernel::CapabilityRecord record;
    // Built from the selection, so handles on the same selection share a subject, while
    // capability_id and binding_key stay distinct for each handle.
    const std::string subject_id = absl::StrCat("selection:", key.artifact_id, "|",
                                                key.logical_layout_hash, "|", key.selection_hash);
    record.subject.subject_id = subject_id;
    record.subject.generation = 1;
    record.subject.kind = 4;
    record.subject.issued_at = now;
    record.subject.last_used_at = now;
    record.subject.artifact_id = key.artifact_id;
    record.subject.label = subject_id;
    record.subject.flags = 1;
    record.address.route_principal_kind = routed_authority::RoutePrincipalKind::kIssuerDaemon;
    record.address.route_principal_id = daemon_id_;
    record.address.family = routed_authority::RouteFamily::kRetention;
    record.address.binding_space = routed_authority::BindingSpace::kRetentionHandle;
    record.address.binding_key_kind = routed_authority::BindingKeyKind::kHandleId;
    record.address.binding_key = handle_id;
    record.address.subject_generation = 1;
    record.front_door_kind = routed_authority::FrontDoorKind::kRetentionHandleToken;
    record.capability_id = capability_id;
    // Links the capability to the lease whose finalizer revokes it.
    record.lease_id = lease_id;
    record.capability_expires_at = expiry;
    record.binding_mode = routed_authority::BindingMode::kAddressDerived;
    record.constraints.artifact_id = key.artifact_id;
    record.attributes.binding_mode_explicit = false;
    auto registered = lifecycle_kernel_->register_capability(record);
    if (!registered.ok()) {
      lease_manager_->release_lease(lease_id);
      // The admission above holds for no handle: give the selection back the policy of the
      // handles it still has. Left in place, a pinned admission would keep the replica in the
      // stable cache with no handle whose release or expiry could ever end it.
      std::optional<EffectivePolicy> remaining;
      {
        absl::MutexLock lock(&mu_);
        auto entry = selections_.find(key);
        // The new handle is not in selections_ yet, so this covers just the earlier handles. With
        // no entry the default policy is used.
        remaining = entry != selections_.end() ? compute_effective_policy_(entry->second.handle_ids)
                                               : EffectivePolicy{};
      }
      // A failed undo is only logged; the caller gets the registration error, which is the cause
      // it can act on.
      const absl::Status undo = apply_policy_(replica.replica, *remaining);
      if (!undo.ok()) {
        LOG(WARNING) << "retention: failed to apply downgraded policy: " << undo;
      }
      return registered.status();
    }
  }

  EffectivePolicy effective;
  store::loading::ReplicaKey entry_replica;
  {
    // From here the handle is visible to renew, release and expire_handle. Both maps are filled
    // under one lock, so no other thread sees an id in one and not in the other.
    absl::MutexLock lock(&mu_);
    auto [entry, created] = selections_.try_emplace(key);
    // Only the first handle of a selection sets the replica; later ones join the entry and use the
    // key it already has.
    if (created) {
      entry->second.replica = replica.replica;
      entry->second.charged_bytes = replica.size_bytes;
    }
    entry->second.handle_ids.insert(handle_id);
    handles_[handle_id] =
        HandleRecord{handle_id, key, *requirement, expiry, replica.size_bytes, lease_id};
    metrics().active->add(1, {});
    // Each handle is charged the full replica size, so two handles on a 100-byte replica add 200
    // to the gauge. The record keeps the amount, and remove_handle_ subtracts exactly that.
    metrics().bytes->add(static_cast<int64_t>(replica.size_bytes), {});
    // Runs after the record is stored, because ids without a record are skipped and the new
    // handle's own requirement would be missed.
    effective = compute_effective_policy_(entry->second.handle_ids);
    entry_replica = entry->second.replica;
  }
  // The admission carried this handle's requirement alone; this replaces it with the combination
  // over all handles of the selection. A failure is logged and the handle is still returned.
  const absl::Status applied = apply_policy_(entry_replica, effective);
  if (!applied.ok()) LOG(WARNING) << "retention: failed to apply effective policy: " << applied;

  HandleInfo info;
  info.handle_id = handle_id;
  info.expires_at_ms = static_cast<uint64_t>(absl::ToUnixMillis(expiry));
  info.capability_token = *std::move(token);
  info.charged_bytes = replica.size_bytes;
  // A skipped admission is not an error: the handle exists, and the caller learns from diagnostics
  // that the replica was not taken into the stable cache.
  if (!admission->admitted && admission->skipped) info.diagnostics = "stable_cache_skipped";
  return info;
}

// Sets a new expiry on a live handle and returns a fresh token for the same handle id. Unlike
// release, it refuses an expired token.
absl::StatusOr<RetentionRegistry::HandleInfo> RetentionRegistry::renew(std::string_view token,
                                                                       uint64_t extend_ttl_ms) {
  if (!options_.enabled) return absl::FailedPreconditionError("retention handles are disabled");
  if (extend_ttl_ms == 0) return absl::InvalidArgumentError("extend_ttl_ms is required");
  MG_ASSIGN_OR_RETURN(std::string handle_id, verify_handle_token_(token, true));
  HandleRecord record;
  store::loading::ReplicaKey replica;
  {
    absl::MutexLock lock(&mu_);
    auto it = handles_.find(handle_id);
    if (it == handles_.end()) return absl::FailedPreconditionError("retention handle not found");
    // The record and the replica key are copied, because the backend, lease and kernel calls below
    // run without mu_ and the originals may be erased meanwhile.
    record = it->second;
    auto entry = selections_.find(record.selection);
    if (entry == selections_.end()) {
      return absl::FailedPreconditionError("retention handle selection missing");
    }
    replica = entry->second.replica;
  }
  // Guards the signed cast below, where a larger value would turn negative.
  if (extend_ttl_ms > static_cast<uint64_t>(INT64_MAX)) {
    return absl::InvalidArgumentError("extend_ttl_ms must be > 0");
  }
  absl::Duration ttl = absl::Milliseconds(static_cast<int64_t>(extend_ttl_ms));
  // The limits of acquire apply again, so renewing cannot stretch a handle past max_ttl or its own
  // policy's TTL, counted from the renewal.
  if (options_.max_ttl > absl::ZeroDuration()) ttl = std::min(ttl, options_.max_ttl);
  if (record.requirement.retention == StableRetention::kTtl &&
      record.requirement.has_retention_ttl && record.requirement.retention_ttl_ms > 0) {
    ttl = std::min(ttl,
                   absl::Milliseconds(static_cast<int64_t>(record.requirement.retention_ttl_ms)));
  }
  // Admits the replica again before anything is extended, so a refusal leaves the lease and the
  // recorded expiry as they were.
  MG_RETURN_IF_ERROR(backend_->admit_to_stable_cache(replica, record.requirement).status());
  MG_RETURN_IF_ERROR(lease_manager_->renew_lease(record.lease_id, ttl));
  // Counted from now, not added to the old expiry: a renewal at 12:00 for 10 minutes gives 12:10,
  // however much time was left.
  const absl::Time expiry = clock_() + ttl;
  MG_ASSIGN_OR_RETURN(std::string new_token, issue_handle_token_(handle_id, expiry));
  if (lifecycle_kernel_ != nullptr) {
    LifecycleKernel::RenewRequest renew;
    renew.capability_id = capability_id_of(handle_id);
    renew.capability_expires_at = expiry;
    MG_RETURN_IF_ERROR(lifecycle_kernel_->renew_capability(renew).status());
  }
  std::optional<std::pair<store::loading::ReplicaKey, EffectivePolicy>> combined;
  {
    absl::MutexLock lock(&mu_);
    // Looked up again because the handle may have been released or expired while the lock was not
    // held; a renewal must not bring it back.
    auto it = handles_.find(handle_id);
    if (it == handles_.end()) return absl::FailedPreconditionError("retention handle not found");
    it->second.expires_at = expiry;
    auto entry = selections_.find(it->second.selection);
    if (entry != selections_.end()) {
      // Computed after the new expiry is stored, so the combined expires_at includes it.
      combined.emplace(entry->second.replica, compute_effective_policy_(entry->second.handle_ids));
    }
  }
  if (combined.has_value()) {
    const absl::Status applied = apply_policy_(combined->first, combined->second);
    if (!applied.ok()) LOG(WARNING) << "retention: failed to apply renewed policy: " << applied;
  }
  HandleInfo info;
  info.handle_id = handle_id;
  info.expires_at_ms = static_cast<uint64_t>(absl::ToUnixMillis(expiry));
  info.capability_token = std::move(new_token);
  info.charged_bytes = record.charged_bytes;
  return info;
}

// Returns true when this call removed the handle and false when it was already gone, so a repeated
// release is not an error.
absl::StatusOr<bool> RetentionRegistry::release(std::string_view token) {
  if (!options_.enabled) return absl::FailedPreconditionError("retention handles are disabled");
  MG_ASSIGN_OR_RETURN(std::string handle_id, verify_handle_token_(token, false));
  std::optional<Removed> removed;
  {
    absl::MutexLock lock(&mu_);
    // The record goes before the lease is released, so an expire_handle that comes later finds
    // nothing and does not count the release as an expiry.
    removed = remove_handle_(handle_id);
  }
  if (!removed.has_value()) return false;
  // Runs outside mu_, since the lease's finalizer takes that mutex in expire_handle.
  if (removed->lease_id != 0) lease_manager_->release_lease(removed->lease_id);
  if (lifecycle_kernel_ != nullptr) {
    MG_RETURN_IF_ERROR(lifecycle_kernel_->revoke_capability(capability_id_of(handle_id)));
  }
  if (removed->downgrade.has_value()) {
    const absl::Status applied =
        apply_policy_(removed->downgrade->first, removed->downgrade->second);
    if (!applied.ok()) LOG(WARNING) << "retention: failed to apply downgraded policy: " << applied;
  }
  return true;
}

// The lease finalizer's way in. A handle that release has already removed, or that acquire never
// recorded, gives OK with no metric, log line or policy change.
absl::Status RetentionRegistry::expire_handle(const std::string& handle_id) {
  std::optional<Removed> removed;
  {
    absl::MutexLock lock(&mu_);
    removed = remove_handle_(handle_id);
  }
  if (!removed.has_value()) return absl::OkStatus();
  metrics().expired->add(1, {});
  LOG(INFO) << "retention.handle_expired handle_id=" << handle_id;
  if (removed->downgrade.has_value()) {
    // Remaining handles keep their combined policy; after the last one the default policy is
    // applied. A failure is only logged, so the finalizer still reports OK.
    const absl::Status applied =
        apply_policy_(removed->downgrade->first, removed->downgrade->second);
    if (!applied.ok()) {
      LOG(WARNING) << "retention: failed to apply downgraded policy after expiry: " << applied;
    }
  }
  return absl::OkStatus();
}

size_t RetentionRegistry::handle_count() const {
  absl::MutexLock lock(&mu_);
  return handles_.size();
}

// Recomputed on each call from the live records instead of being cached, so it needs no upkeep
// when handles change. It shows what the registry wants, which can differ from the backend's state
// after a failed apply.
std::optional<RetentionRegistry::EffectivePolicy> RetentionRegistry::effective_policy(
    const rules::SelectionIdentityKey& key) const {
  absl::MutexLock lock(&mu_);
  auto entry = selections_.find(key);
  if (entry == selections_.end()) return std::nullopt;
  return compute_effective_policy_(entry->second.handle_ids);
}

}  // namespace marrowgate::daemon
