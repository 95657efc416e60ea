#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "daemon/state/capabilities/routed_authority_records.h"

namespace marrowgate::daemon {

// The daemon's issuer-local authority over capabilities. Whatever the daemon hands out to be
// presented back later (an exported handle lease, a placement lease, a retention handle, a
// payload reference, a publication) is registered here as a capability, indexed by its binding
// address (mode address_derived) or by a binding record keyed by a binding id (mode
// binding_record). A presented credential is validated against it (issuer, binding, expiry,
// epochs, constraints) and a successful validation hands out a use guard that keeps the
// capability alive until it is released. Owners revoke capabilities when what they stand for
// ends, and may renew their expiry. Expiry is evaluated only at validation; there is no thread.
//
// Thread-safe: one mutex guards everything and is held for each whole operation; nothing
// outside the kernel is called under it; results are copies. Failures change nothing, except
// that validation keeps the expired marks it sets and renewal keeps a new capability expiry when
// the binding record is missing.
class LifecycleKernel {
 public:
  using Clock = std::function<absl::Time()>;

  enum class CapabilityState : uint8_t { kActive = 1, kRevoked = 2, kExpired = 3, kPurged = 4 };
  enum class BindingState : uint8_t { kLive = 0, kExpired = 1, kRevoked = 2 };

  // What the capability is about; supplied by the minting caller. The last three fields are
  // caller data, stored and returned unchanged.
  struct CapabilitySubject {
    std::string subject_id;
    uint64_t generation = 0;  // must equal the address's subject_generation
    std::optional<routed_authority::RoutedFencingContext> fencing;
    uint8_t kind = 0;  // 0 handle-lease export, 2 payload ref, 3 placement lease, 4 retention
    absl::Time issued_at;
    absl::Time last_used_at;  // refreshed by every successful validation
    std::optional<std::string> artifact_id;
    std::optional<std::string> label;
    uint64_t flags = 1;
  };

  // Caller data of a record: stored and returned unchanged.
  struct RecordAttributes {
    std::optional<std::string> note;
    bool binding_mode_explicit = true;
  };

  struct CapabilityRecord {
    CapabilitySubject subject;
    routed_authority::PortableBindingAddress address;  // its principal must be this issuer
    routed_authority::FrontDoorKind front_door_kind = routed_authority::FrontDoorKind::kPayloadRef;
    std::string capability_id;
    uint64_t lease_id = 0;
    // Required: InfinitePast stands for unset, InfiniteFuture for no expiry.
    absl::Time capability_expires_at = absl::InfinitePast();
    routed_authority::BindingMode binding_mode = routed_authority::BindingMode::kAddressDerived;
    routed_authority::PortableConstraintClaims constraints;
    std::optional<absl::Time> credential_expires_at;  // required in mode binding_record
    std::optional<std::string> binding_id;            // else the address's binding id
    std::optional<routed_authority::RoutedFencingContext> binding_fencing;
    RecordAttributes attributes;
  };

  struct CapabilityGrant {
    std::string capability_id;
    routed_authority::RouteFamily family = routed_authority::RouteFamily::kServe;
    routed_authority::FrontDoorKind front_door_kind = routed_authority::FrontDoorKind::kPayloadRef;
    std::string subject_id;
    uint64_t generation = 0;
    std::optional<routed_authority::RoutedFencingContext> fencing;
    uint64_t lease_id = 0;
    std::string issuer_id;
    absl::Time created_at;
    absl::Time capability_expires_at;
    CapabilityState state = CapabilityState::kActive;
    RecordAttributes attributes;
    routed_authority::PortableConstraintClaims constraints;
  };

  struct BindingRecord {
    std::string binding_id;
    std::string capability_id;
    routed_authority::PortableBindingAddress address;
    absl::Time created_at;
    absl::Time credential_expires_at;
    BindingState state = BindingState::kLive;
    std::optional<routed_authority::RoutedFencingContext> binding_fencing;
  };

  struct RenewRequest {
    std::string capability_id;
    absl::Time capability_expires_at;
    std::optional<absl::Time> credential_expires_at;
    std::optional<std::string> binding_id;
  };

  struct ValidatedCredential {
    CapabilityGrant grant;
    CapabilitySubject subject;
    std::optional<BindingRecord> binding_record;
    std::string use_guard_id;  // "lkg-" + a per-kernel number counted from 1
    std::string capability_id;
  };

  explicit LifecycleKernel(std::string issuer_id, Clock clock = &absl::Now)
      : issuer_id_(std::move(issuer_id)), clock_(std::move(clock)) {}

  const std::string& issuer_id() const { return issuer_id_; }

  // InvalidArgument / FailedPrecondition for a malformed record (first failing check, in the
  // order of validate_capability_record); AlreadyExists "capability_id already exists", or
  // "binding address already exists" for a second address_derived capability on one address.
  absl::StatusOr<CapabilityGrant> register_capability(const CapabilityRecord& record);
  // NotFound "capability_id not found" or "binding_id not found".
  absl::StatusOr<CapabilityGrant> renew_capability(const RenewRequest& request);
  absl::StatusOr<ValidatedCredential> validate_credential(
      const routed_authority::PortableParsedCredential& credential);
  // NotFound "use_guard not found".
  absl::Status release_use_guard(const std::string& use_guard_id);
  // Always OK; an unknown id changes nothing. The entry goes once no use guard holds it.
  absl::Status revoke_capability(std::string_view capability_id);

  // For tests and diagnostics: the number of capabilities and of outstanding use guards.
  size_t capability_count() const;
  size_t use_guard_count() const;

 private:
  struct CapabilityEntry {
    CapabilityGrant grant;
    CapabilitySubject subject;
    routed_authority::PortableBindingAddress address;
    routed_authority::BindingMode binding_mode = routed_authority::BindingMode::kAddressDerived;
    std::optional<std::string> binding_id;
    uint64_t use_count = 0;
  };

  absl::StatusOr<CapabilityEntry*> resolve_credential_(
      const routed_authority::PortableParsedCredential& credential, absl::Time now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void purge_capability_(const std::string& capability_id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The binding record of the entry's binding id, unless a later registration took it over.
  BindingRecord* own_binding_record_(const CapabilityEntry& entry)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void unindex_address_(const routed_authority::PortableBindingAddress& address,
                        const std::string& capability_id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string issuer_id_;
  const Clock clock_;
  mutable absl::Mutex mu_;
  uint64_t next_guard_number_ ABSL_GUARDED_BY(mu_) = 1;
  absl::flat_hash_map<std::string, CapabilityEntry> capabilities_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, std::string> address_index_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, BindingRecord> binding_records_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, std::string> use_guards_ ABSL_GUARDED_BY(mu_);
};

// The key of a binding address: route principal kind, principal id, family, binding space,
// binding key kind and binding key joined with "|", the enums as unsigned decimal numbers.
std::string binding_address_key(const routed_authority::PortableBindingAddress& address);

}  // namespace marrowgate::daemon
