/*
 * Registers capabilities, checks the credentials presented for them, and keeps a capability in
 * place while use guards hold it. Registration stores an entry and makes it findable through the
 * address index or a binding record; validation follows that path back, applies expiry, epochs and
 * constraints, and counts the guard it returns on the entry. Revocation closes the path at once,
 * but the entry is erased when its count is zero, which may be at the last release. Because an
 * address or binding id can pass to a newer capability, cleanup first checks who owns it now.
 */
#include "daemon/state/capabilities/lifecycle_kernel.h"

#include "absl/strings/str_cat.h"
#include "core/common/string_view.h"

namespace marrowgate::daemon {
namespace {

using routed_authority::BindingMode;
using routed_authority::PortableBindingAddress;
using routed_authority::PortableConstraintClaims;
using routed_authority::RoutedFencingContext;
using routed_authority::RoutePrincipalKind;

// Two unset fencing contexts count as equal; a context on one side alone does not match.
// Registration and validation share this rule.
bool same_epochs(uint64_t generation, const std::optional<RoutedFencingContext>& fencing,
                 const PortableBindingAddress& address) {
  return generation == address.subject_generation && fencing == address.fencing_context;
}

// The binding id a record names: its own, else its address's, else none.
std::optional<std::string> effective_binding_id(const LifecycleKernel::CapabilityRecord& record) {
  // A present but empty id still wins over the address's id, so such a record is refused in mode
  // binding_record instead of falling back.
  if (record.binding_id.has_value()) return record.binding_id;
  if (record.address.binding_id.has_value()) return record.address.binding_id;
  return std::nullopt;
}

// Returns the first failure, so the order of the checks decides the error: with capability_id and
// subject_id both empty, the answer names capability_id.
absl::Status validate_capability_record(const LifecycleKernel::CapabilityRecord& record,
                                        const std::string& issuer_id) {
  if (record.capability_id.empty()) {
    return absl::InvalidArgumentError("capability_id is required");
  }
  if (record.subject.subject_id.empty()) {
    return absl::InvalidArgumentError("subject.subject_id is required");
  }
  if (record.address.route_principal_id.empty()) {
    return absl::InvalidArgumentError("address.route_principal.principal_id is required");
  }
  if (record.address.route_principal_kind != RoutePrincipalKind::kIssuerDaemon ||
      record.address.route_principal_id != issuer_id) {
    return absl::FailedPreconditionError("lifecycle kernel only mints issuer-local capabilities");
  }
  if (record.address.binding_key.empty()) {
    return absl::InvalidArgumentError("address.binding_key is required");
  }
  // Validation later compares a credential's address with the stored subject alone. A record whose
  // two sides differed would refuse the very address it was registered with.
  if (!same_epochs(record.subject.generation, record.subject.fencing, record.address)) {
    return absl::InvalidArgumentError("subject epochs must match binding address epochs");
  }
  // InfinitePast is the field's default and means unset. A time that has merely passed is accepted
  // here, and the capability then fails its first validation.
  if (record.capability_expires_at == absl::InfinitePast()) {
    return absl::InvalidArgumentError("capability_expires_at is required");
  }
  if (record.binding_mode == BindingMode::kBindingRecord) {
    std::optional<std::string> binding_id = effective_binding_id(record);
    if (!binding_id.has_value() || binding_id->empty()) {
      return absl::InvalidArgumentError("binding_record mode requires binding_id");
    }
    if (!record.credential_expires_at.has_value()) {
      return absl::InvalidArgumentError("binding_record mode requires credential_expires_at");
    }
  }
  return absl::OkStatus();
}

// An empty text on either side stands for no constraint: held "a" conflicts with presented "b",
// but not with an empty text.
bool texts_conflict(const std::string& held, const std::string& presented) {
  return !held.empty() && !presented.empty() && held != presented;
}

absl::Status check_constraint_claims(const PortableConstraintClaims& held,
                                     const PortableConstraintClaims& presented) {
  if (texts_conflict(held.artifact_id, presented.artifact_id)) {
    return absl::FailedPreconditionError("artifact_id constraint mismatch");
  }
  if (texts_conflict(held.digest_alg, presented.digest_alg)) {
    return absl::FailedPreconditionError("digest_alg constraint mismatch");
  }
  if (texts_conflict(held.digest_hex, presented.digest_hex)) {
    return absl::FailedPreconditionError("digest_hex constraint mismatch");
  }
  if (texts_conflict(held.direction, presented.direction)) {
    return absl::FailedPreconditionError("direction constraint mismatch");
  }
  if (texts_conflict(held.operation_id, presented.operation_id)) {
    return absl::FailedPreconditionError("operation_id constraint mismatch");
  }
  if (texts_conflict(held.holder_scope, presented.holder_scope)) {
    return absl::PermissionDeniedError("holder_scope constraint mismatch");
  }
  // One-way, unlike the texts: a held local_only must be presented, while a credential that offers
  // it unasked passes.
  if (held.local_only && !presented.local_only) {
    return absl::FailedPreconditionError("local_only constraint mismatch");
  }
  return absl::OkStatus();
}

}  // namespace

// Epochs and binding id stay out, so generations 1 and 9 of one address share a key and collide in
// address_index_.
std::string binding_address_key(const PortableBindingAddress& address) {
  return absl::StrCat(static_cast<unsigned>(address.route_principal_kind), "|",
                      address.route_principal_id, "|", static_cast<unsigned>(address.family), "|",
                      static_cast<unsigned>(address.binding_space), "|",
                      static_cast<unsigned>(address.binding_key_kind), "|", address.binding_key);
}

absl::StatusOr<LifecycleKernel::CapabilityGrant> LifecycleKernel::register_capability(
    const CapabilityRecord& record) {
  // Read before mu_ is taken, because the clock is a supplied callback and absl::Mutex is not
  // reentrant: a clock that called into the kernel under the lock would deadlock.
  const absl::Time now = clock_();
  absl::MutexLock lock(&mu_);
  if (absl::Status valid = validate_capability_record(record, issuer_id_); !valid.ok()) {
    return valid;
  }
  if (capabilities_.contains(record.capability_id)) {
    return absl::AlreadyExistsError("capability_id already exists");
  }
  const std::string key = binding_address_key(record.address);
  const bool address_derived = record.binding_mode == BindingMode::kAddressDerived;
  // Mode binding_record skips this check and the index, so several such capabilities may share an
  // address; the binding id tells their credentials apart.
  if (address_derived && address_index_.contains(key)) {
    return absl::AlreadyExistsError("binding address already exists");
  }

  CapabilityEntry entry;
  entry.grant.capability_id = record.capability_id;
  entry.grant.family = record.address.family;
  entry.grant.front_door_kind = record.front_door_kind;
  entry.grant.subject_id = record.subject.subject_id;
  entry.grant.generation = record.address.subject_generation;
  entry.grant.fencing = record.address.fencing_context;
  entry.grant.lease_id = record.lease_id;
  entry.grant.issuer_id = issuer_id_;
  entry.grant.created_at = now;
  entry.grant.capability_expires_at = record.capability_expires_at;
  entry.grant.state = CapabilityState::kActive;
  entry.grant.attributes = record.attributes;
  entry.grant.constraints = record.constraints;
  entry.subject = record.subject;
  entry.address = record.address;
  entry.binding_mode = record.binding_mode;
  entry.binding_id = effective_binding_id(record);
  CapabilityGrant grant = entry.grant;
  capabilities_.emplace(record.capability_id, std::move(entry));

  if (address_derived) {
    address_index_[key] = record.capability_id;
  } else {
    // The dereferences rely on validate_capability_record having refused this mode without a
    // binding id or credential expiry. The assignment replaces a record already under the id,
    // which hands the id over to the new capability.
    const std::string binding_id = *effective_binding_id(record);
    binding_records_[binding_id] = BindingRecord{binding_id,
                                                 record.capability_id,
                                                 record.address,
                                                 now,
                                                 *record.credential_expires_at,
                                                 BindingState::kLive,
                                                 record.binding_fencing};
  }
  return grant;
}

// Finds the entry without judging the capability's own state, expiry or epochs, which
// validate_credential does next. The pointer leads into capabilities_, so it holds only under mu_
// and until that map is next changed.
absl::StatusOr<LifecycleKernel::CapabilityEntry*> LifecycleKernel::resolve_credential_(
    const routed_authority::PortableParsedCredential& credential, absl::Time now) {
  const PortableBindingAddress& address = credential.address;
  if (address.route_principal_kind != RoutePrincipalKind::kIssuerDaemon ||
      address.route_principal_id != issuer_id_) {
    return absl::FailedPreconditionError("credential issuer is not local to this lifecycle kernel");
  }
  std::string capability_id;
  if (credential.binding_mode == BindingMode::kBindingRecord) {
    if (!address.binding_id.has_value() || address.binding_id->empty()) {
      return absl::InvalidArgumentError("binding_record credential missing binding_id");
    }
    auto it = binding_records_.find(*address.binding_id);
    if (it == binding_records_.end()) return absl::NotFoundError("binding_id not found");
    BindingRecord& record = it->second;
    // Knowing the binding id is not enough: the rest of the presented address must agree with the
    // registered one. Epochs are left to validate_credential.
    if (record.address.family != address.family ||
        record.address.binding_space != address.binding_space ||
        record.address.binding_key_kind != address.binding_key_kind ||
        record.address.binding_key != address.binding_key) {
      return absl::FailedPreconditionError("binding_id address mismatch");
    }
    // Tested ahead of expiry, so a revoked record past its time still answers revoked and is not
    // overwritten with kExpired.
    if (record.state == BindingState::kRevoked) {
      return absl::PermissionDeniedError("binding_id revoked");
    }
    if (now >= record.credential_expires_at) {
      record.state = BindingState::kExpired;
      return absl::PermissionDeniedError("binding_id expired");
    }
    capability_id = record.capability_id;
  } else {
    auto it = address_index_.find(binding_address_key(address));
    if (it == address_index_.end()) return absl::NotFoundError("binding address not found");
    capability_id = it->second;
  }
  auto entry = capabilities_.find(capability_id);
  if (entry == capabilities_.end()) return absl::NotFoundError("binding capability not found");
  return &entry->second;
}

absl::StatusOr<LifecycleKernel::ValidatedCredential> LifecycleKernel::validate_credential(
    const routed_authority::PortableParsedCredential& credential) {
  const absl::Time now = clock_();
  absl::MutexLock lock(&mu_);
  absl::StatusOr<CapabilityEntry*> resolved = resolve_credential_(credential, now);
  if (!resolved.ok()) return resolved.status();
  CapabilityEntry& entry = **resolved;

  if (now >= entry.grant.capability_expires_at) {
    entry.grant.state = CapabilityState::kExpired;
    if (BindingRecord* record = own_binding_record_(entry)) record->state = BindingState::kExpired;
  }
  // The stored state decides here, not the time, so a capability once marked expired stays refused
  // even if the clock goes back.
  if (entry.grant.state != CapabilityState::kActive) {
    return absl::FailedPreconditionError("capability is not active");
  }
  if (!same_epochs(entry.subject.generation, entry.subject.fencing, credential.address)) {
    return absl::FailedPreconditionError("credential epoch mismatch");
  }
  if (absl::Status claims =
          check_constraint_claims(entry.grant.constraints, credential.portable_constraint_claims);
      !claims.ok()) {
    return claims;
  }

  ValidatedCredential out;
  // Numbers are spent on successes alone. The guard entry and the use count must rise together,
  // since release_use_guard takes back both.
  out.use_guard_id = absl::StrCat("lkg-", next_guard_number_++);
  use_guards_[out.use_guard_id] = entry.grant.capability_id;
  ++entry.use_count;
  entry.subject.last_used_at = now;
  out.grant = entry.grant;
  out.subject = entry.subject;
  if (BindingRecord* record = own_binding_record_(entry)) out.binding_record = *record;
  out.capability_id = entry.grant.capability_id;
  return out;
}

absl::Status LifecycleKernel::release_use_guard(const std::string& use_guard_id) {
  absl::MutexLock lock(&mu_);
  auto guard = use_guards_.find(use_guard_id);
  if (guard == use_guards_.end()) return absl::NotFoundError("use_guard not found");
  // Copied, because erasing the guard destroys the string that guard->second refers to, and the id
  // is still needed below.
  const std::string capability_id = guard->second;
  use_guards_.erase(guard);
  auto entry = capabilities_.find(capability_id);
  if (entry != capabilities_.end() && entry->second.use_count > 0) {
    // The last guard purges an entry marked expired as well as a revoked one, and a later renewal
    // then finds nothing. An active entry stays at count zero and can be validated again.
    if (--entry->second.use_count == 0 && entry->second.grant.state != CapabilityState::kActive) {
      purge_capability_(capability_id);
    }
  }
  return absl::OkStatus();
}

absl::Status LifecycleKernel::revoke_capability(std::string_view capability_id) {
  absl::MutexLock lock(&mu_);
  auto it = capabilities_.find(common::av(capability_id));
  if (it == capabilities_.end()) return absl::OkStatus();
  CapabilityEntry& entry = it->second;
  entry.grant.state = CapabilityState::kRevoked;
  // The record stays, marked, until the purge, so its credentials answer "binding_id revoked"
  // meanwhile; in mode address_derived they find no index entry and answer "binding address not
  // found".
  if (BindingRecord* record = own_binding_record_(entry)) record->state = BindingState::kRevoked;
  // The address can be registered again from here on.
  unindex_address_(entry.address, entry.grant.capability_id);
  if (entry.use_count == 0) purge_capability_(std::string(capability_id));
  return absl::OkStatus();
}

// A binding id a later registration took over belongs to that capability: were the earlier one's
// expiry, revocation or purge to mark or erase the record, a live capability's credentials would
// fail ("binding_id revoked", "binding_id not found") while its lease still holds.
LifecycleKernel::BindingRecord* LifecycleKernel::own_binding_record_(const CapabilityEntry& entry) {
  if (!entry.binding_id.has_value()) return nullptr;
  auto record = binding_records_.find(*entry.binding_id);
  if (record == binding_records_.end()) return nullptr;
  return record->second.capability_id == entry.grant.capability_id ? &record->second : nullptr;
}

void LifecycleKernel::unindex_address_(const PortableBindingAddress& address,
                                       const std::string& capability_id) {
  // Only this capability's own entries: after a revocation the address, and in mode
  // binding_record the binding id, may already belong to a newer capability.
  auto indexed = address_index_.find(binding_address_key(address));
  if (indexed != address_index_.end() && indexed->second == capability_id) {
    address_index_.erase(indexed);
  }
}

// Callers purge at use count zero, so no outstanding guard still names the id. Both cleanups read
// the entry's address and binding id, so the entry itself is erased last.
void LifecycleKernel::purge_capability_(const std::string& capability_id) {
  auto it = capabilities_.find(capability_id);
  if (it == capabilities_.end()) return;
  unindex_address_(it->second.address, capability_id);
  if (it->second.binding_id.has_value() && own_binding_record_(it->second) != nullptr) {
    binding_records_.erase(*it->second.binding_id);
  }
  it->second.grant.state = CapabilityState::kPurged;
  capabilities_.erase(it);
}

absl::StatusOr<LifecycleKernel::CapabilityGrant> LifecycleKernel::renew_capability(
    const RenewRequest& request) {
  absl::MutexLock lock(&mu_);
  auto it = capabilities_.find(request.capability_id);
  if (it == capabilities_.end()) return absl::NotFoundError("capability_id not found");
  CapabilityEntry& entry = it->second;
  // Not compared with the clock. If the binding lookup below fails, the state change at the end is
  // not reached, so an expired capability stays expired despite its new time.
  entry.grant.capability_expires_at = request.capability_expires_at;
  if (entry.binding_mode == BindingMode::kBindingRecord &&
      request.credential_expires_at.has_value()) {
    std::string binding_id = request.binding_id.value_or(entry.binding_id.value_or(""));
    auto record = binding_records_.find(binding_id);
    // A binding id that another capability has taken over is not this one's to renew.
    if (record == binding_records_.end() ||
        record->second.capability_id != entry.grant.capability_id) {
      return absl::NotFoundError("binding_id not found");
    }
    record->second.credential_expires_at = *request.credential_expires_at;
    record->second.state = BindingState::kLive;
  }
  // Takes back the mark validation left; without this a renewed capability would still be refused
  // as not active, whatever its new expiry.
  if (entry.grant.state == CapabilityState::kExpired) entry.grant.state = CapabilityState::kActive;
  return entry.grant;
}

// Includes revoked and expired entries that have not been purged yet.
size_t LifecycleKernel::capability_count() const {
  absl::MutexLock lock(&mu_);
  return capabilities_.size();
}

size_t LifecycleKernel::use_guard_count() const {
  absl::MutexLock lock(&mu_);
  return use_guards_.size();
}

}  // namespace marrowgate::daemon
