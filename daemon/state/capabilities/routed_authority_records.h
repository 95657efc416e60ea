#pragma once

// Native records of the routed authority protocol that the daemon's issuers and verifiers
// compare: authority references, binding addresses, fencing contexts, constraint claims and
// parsed credentials. Plain values; every enumeration is one byte wide and compared as a number.

#include <cstdint>
#include <optional>
#include <string>

#include "absl/time/time.h"

namespace marrowgate::daemon::routed_authority {

enum class RoutePrincipalKind : uint8_t {
  kIssuerDaemon = 0,
  kWorkflowOwner = 1,
  kInternalAuthority = 2,
};

enum class RouteFamily : uint8_t {
  kServe = 0,
  kExport = 1,
  kPlacement = 2,
  kRetention = 3,
  kPublish = 4,
  kInternal = 5,
};

enum class BindingSpace : uint8_t {
  kPayload = 0,
  kExportHandle = 1,
  kPlacementLease = 2,
  kRetentionHandle = 3,
  kPublication = 4,
  kInternalRecord = 5,
};

enum class BindingKeyKind : uint8_t {
  kPayloadId = 0,
  kLeaseId = 1,
  kHandleId = 2,
  kPublicationId = 3,
  kOpaqueLocalToken = 4,
  kInternalRecordId = 5,
};

enum class FrontDoorKind : uint8_t {
  kPayloadRef = 0,
  kLocalCpuMemfdExport = 1,
  kLocalCudaIpcExport = 2,
  kPlacementLeaseEnvelope = 3,
  kPlacementLeaseLocalToken = 4,
  kRetentionHandleToken = 5,
  kBindingCurrentValuePublicationToken = 6,
  kInternalRecord = 7,
};

enum class BindingMode : uint8_t {
  kAddressDerived = 0,
  kBindingRecord = 1,
};

enum class FencingPrincipalKind : uint8_t {
  kIssuerDaemon = 0,
  kWorkflowOwner = 1,
  kOperation = 2,
  kQueueLeader = 3,
  kBindingRecord = 4,
  kInternalAuthority = 5,
};

struct RoutedFencingContext {
  FencingPrincipalKind principal_kind = FencingPrincipalKind::kInternalAuthority;
  std::string principal_id;
  uint64_t epoch = 0;
  friend bool operator==(const RoutedFencingContext&, const RoutedFencingContext&) = default;
};

enum class AuthorityKind : uint8_t {
  kCatalogOwner = 0,
  kShardHomeDaemon = 1,
  kWorkflowOwner = 2,
  kOperationOwner = 3,
  kIssuerDaemon = 4,
  kInternalAuthority = 5,
};

// The authority a routed stage names. Two references are equal when kinds and ids are equal and
// their fencing contexts are both absent or both present and equal.
struct AuthorityRef {
  AuthorityKind kind = AuthorityKind::kInternalAuthority;
  std::string authority_id;
  std::optional<RoutedFencingContext> fencing_context;
  friend bool operator==(const AuthorityRef&, const AuthorityRef&) = default;
};

// Where credentials of a capability are bound. The generation and the fencing context are its
// epochs; neither they nor the binding id take part in its key.
struct PortableBindingAddress {
  RoutePrincipalKind route_principal_kind = RoutePrincipalKind::kIssuerDaemon;
  std::string route_principal_id;
  RouteFamily family = RouteFamily::kServe;
  BindingSpace binding_space = BindingSpace::kPayload;
  BindingKeyKind binding_key_kind = BindingKeyKind::kPayloadId;
  std::string binding_key;  // bytes
  uint64_t subject_generation = 0;
  std::optional<RoutedFencingContext> fencing_context;
  std::optional<std::string> binding_id;
};

// Constraints of a capability and the claims a credential presents; an empty text is
// unconstrained.
struct PortableConstraintClaims {
  std::string artifact_id;
  std::string digest_alg;
  std::string digest_hex;
  std::string direction;
  std::string operation_id;
  std::string holder_scope;
  bool local_only = false;
};

struct PortableParsedCredential {
  PortableBindingAddress address;
  FrontDoorKind front_door_kind = FrontDoorKind::kPayloadRef;
  absl::Time credential_expires_at = absl::InfiniteFuture();
  BindingMode binding_mode = BindingMode::kAddressDerived;
  PortableConstraintClaims portable_constraint_claims;
};

}  // namespace marrowgate::daemon::routed_authority
