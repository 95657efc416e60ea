/*
 * Reads routed authority messages, derives who sent them and decides what a stage may disclose or
 * accept. read_routed_request gives a normalised copy, stage_policy gives the rules for its path,
 * stage and edge, and derive_hop_class turns transport facts into the hop that bind_peer_authority
 * matches with the requested authority. check_disclosure then takes the policy and the outcome of
 * the binding as arguments. Replies are judged by read_owner_stage_reply, check_reply_echo and
 * check_continuation. The functions keep no state between calls, and the current time is passed
 * in.
 */
#include "marrowgate/daemon/v2/rules/routed_authority_rules.h"

#include <algorithm>
#include <array>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "marrowgate/daemon/v2/rules/capability_document.h"
#include "marrowgate/daemon/v2/rules/payload_chunk_rules.h"
#include "marrowgate/daemon/v2/rules/rule_status.h"

namespace marrowgate::daemon::wire {
namespace {

// Maps a wire number to a defined enumerator. Zero is excluded separately because a defined zero
// enumerator would pass is_valid; zero and undefined numbers both give the fallback, so later
// comparisons need not handle them.
template <typename Enum>
Enum read_enum(int value, bool (*is_valid)(int), Enum fallback) {
  return value != 0 && is_valid(value) ? static_cast<Enum>(value) : fallback;
}

// The match is exact and case-sensitive, and an empty label is in none of the sets below.
template <size_t N>
bool in_set(absl::string_view label, const std::array<absl::string_view, N>& set) {
  return std::find(set.begin(), set.end(), label) != set.end();
}

// The order of entries in these label arrays matters: credential_label uses the code as an index
// and an end entry as fallback. Inserting or sorting entries would give existing codes other
// labels, and appending one would change the fallback of the sets that use the last entry.
constexpr std::array<absl::string_view, 3> kRoutePrincipalKinds = {
    "issuer_daemon", "workflow_owner", "internal_authority"};
constexpr std::array<absl::string_view, 6> kFamilies = {"serve",     "export",  "placement",
                                                        "retention", "publish", "internal"};
constexpr std::array<absl::string_view, 6> kBindingSpaces = {"payload",         "export_handle",
                                                             "placement_lease", "retention_handle",
                                                             "publication",     "internal_record"};
constexpr std::array<absl::string_view, 6> kBindingKeyKinds = {
    "payload_id",     "lease_id",           "handle_id",
    "publication_id", "opaque_local_token", "internal_record_id"};
constexpr std::array<absl::string_view, 8> kFrontDoorKinds = {
    "payload_ref",
    "local_cpu_memfd_export",
    "local_cuda_ipc_export",
    "placement_lease_envelope",
    "placement_lease_local_token",
    "retention_handle_token",
    "binding_current_value_publication_token",
    "internal_record"};
// Unlike the sets above, this one falls back to its first entry.
constexpr std::array<absl::string_view, 2> kBindingModes = {"address_derived", "binding_record"};

// Accepts 0 to 999999999, so 1000000000 and -1 are both refused. The seconds are not looked at.
bool nanos_in_range(const google::protobuf::Timestamp& t) {
  return t.nanos() >= 0 && t.nanos() < 1000000000;
}

bool is_sensitive(v2::RoutedDelegationClass c) {
  return c == v2::ROUTED_DELEGATION_CLASS_OWNER_SCOPED_SENSITIVE ||
         c == v2::ROUTED_DELEGATION_CLASS_ISSUER_SECRET;
}

}  // namespace

// Gives the label at index code within the chosen set, or the set's fallback when the code is
// negative or past the end. For kFamily, code 1 gives "export" and code 9 gives "internal".
absl::string_view credential_label(CredentialLabelSet set, int code) {
  auto pick = [code](const auto& labels, absl::string_view fallback) {
    return code >= 0 && static_cast<size_t>(code) < labels.size() ? labels[code] : fallback;
  };
  switch (set) {
    case CredentialLabelSet::kRoutePrincipalKind:
      return pick(kRoutePrincipalKinds, kRoutePrincipalKinds.back());
    case CredentialLabelSet::kFamily:
      return pick(kFamilies, kFamilies.back());
    case CredentialLabelSet::kBindingSpace:
      return pick(kBindingSpaces, kBindingSpaces.back());
    case CredentialLabelSet::kBindingKeyKind:
      return pick(kBindingKeyKinds, kBindingKeyKinds.back());
    case CredentialLabelSet::kFrontDoorKind:
      return pick(kFrontDoorKinds, kFrontDoorKinds.back());
    case CredentialLabelSet::kBindingMode:
      return pick(kBindingModes, kBindingModes.front());
  }
  // Reached when set holds a value that no case names.
  return "";
}

// This reader and those after it pair an enum with the value that unset and unknown numbers take.
// Comparisons elsewhere go through them, so that an authority kind of 0 and INTERNAL_AUTHORITY
// count as the same.
v2::RoutedAuthorityKind read_authority_kind(int value) {
  return read_enum(value, v2::RoutedAuthorityKind_IsValid,
                   v2::ROUTED_AUTHORITY_KIND_INTERNAL_AUTHORITY);
}
v2::RoutedFencingPrincipalKind read_fencing_principal_kind(int value) {
  return read_enum(value, v2::RoutedFencingPrincipalKind_IsValid,
                   v2::ROUTED_FENCING_PRINCIPAL_KIND_INTERNAL_AUTHORITY);
}
v2::RoutedCredentialEvidenceKind read_evidence_kind(int value) {
  return read_enum(value, v2::RoutedCredentialEvidenceKind_IsValid,
                   v2::ROUTED_CREDENTIAL_EVIDENCE_KIND_RAW_CREDENTIAL);
}
// A sender that leaves the class out is read as claiming no authentication, which is what
// check_hop_report then compares with the transport.
v2::RoutedDaemonHopAuthClass read_hop_auth_class(int value) {
  return read_enum(value, v2::RoutedDaemonHopAuthClass_IsValid,
                   v2::ROUTED_DAEMON_HOP_AUTH_CLASS_LEGACY_UNAUTHENTICATED);
}
v2::RoutedForwardedClaimProvenance read_claim_provenance(int value) {
  return read_enum(value, v2::RoutedForwardedClaimProvenance_IsValid,
                   v2::ROUTED_FORWARDED_CLAIM_PROVENANCE_INGRESS_LOCAL);
}
v2::RoutedDelegationPayloadKind read_delegation_payload_kind(int value) {
  return read_enum(value, v2::RoutedDelegationPayloadKind_IsValid,
                   v2::ROUTED_DELEGATION_PAYLOAD_KIND_PORTABLE_CREDENTIAL);
}
v2::RoutedDelegationClass read_delegation_class(int value) {
  return read_enum(value, v2::RoutedDelegationClass_IsValid,
                   v2::ROUTED_DELEGATION_CLASS_BOOTSTRAP_SAFE);
}

// Works on a copy, so the fields that need no normalising pass through unchanged.
v2::AuthorityRef read_authority_ref(const v2::AuthorityRef& ref) {
  v2::AuthorityRef out = ref;
  out.set_authority_kind(read_authority_kind(ref.authority_kind()));
  // The presence test matters: mutable_fencing_context would create an empty context, and
  // same_authority treats a ref with one as different from a ref without.
  if (ref.has_fencing_context()) {
    out.mutable_fencing_context()->set_principal_kind(
        read_fencing_principal_kind(ref.fencing_context().principal_kind()));
  }
  return out;
}

// Compares normalised kinds, so a raw ref equals its own result from read_authority_ref. A fencing
// context on one side only makes the refs differ. With one on both sides, principal kind,
// principal id and epoch must all agree, so epoch 4 does not match epoch 5.
bool same_authority(const v2::AuthorityRef& a, const v2::AuthorityRef& b) {
  if (read_authority_kind(a.authority_kind()) != read_authority_kind(b.authority_kind()) ||
      a.authority_id() != b.authority_id() || a.has_fencing_context() != b.has_fencing_context()) {
    return false;
  }
  if (!a.has_fencing_context()) return true;
  const v2::RoutedFencingContext& fa = a.fencing_context();
  const v2::RoutedFencingContext& fb = b.fencing_context();
  return read_fencing_principal_kind(fa.principal_kind()) ==
             read_fencing_principal_kind(fb.principal_kind()) &&
         fa.principal_id() == fb.principal_id() && fa.epoch() == fb.epoch();
}

// Checks in a fixed order and returns the first problem, or a copy. An unknown label is an error
// here, whereas unknown enum numbers elsewhere are replaced by a fallback. An empty binding_key
// passes; read_routed_request refuses it.
absl::StatusOr<v2::PortableParsedCredential> read_portable_credential(
    const v2::PortableParsedCredential& credential) {
  if (!credential.has_address()) return invalid("portable_credential.address is required");
  const v2::PortableBindingAddress& address = credential.address();
  if (!in_set(address.route_principal_kind(), kRoutePrincipalKinds)) {
    return invalid("unsupported route_principal_kind label");
  }
  if (!in_set(address.family(), kFamilies)) return invalid("unsupported family label");
  if (!in_set(address.binding_space(), kBindingSpaces)) {
    return invalid("unsupported binding_space label");
  }
  if (!in_set(address.binding_key_kind(), kBindingKeyKinds)) {
    return invalid("unsupported binding_key_kind label");
  }
  if (!in_set(credential.front_door_kind(), kFrontDoorKinds)) {
    return invalid("unsupported front_door_kind label");
  }
  if (!in_set(credential.binding_mode(), kBindingModes)) {
    return invalid("unsupported binding_mode label");
  }
  // Only presence and the range of the nanos are checked. An expiry in the past passes, as this
  // function is given no current time.
  if (!credential.has_credential_expires_at()) {
    return invalid("portable_credential.credential_expires_at is required");
  }
  if (!nanos_in_range(credential.credential_expires_at())) {
    return invalid("timestamp nanos is out of range");
  }
  v2::PortableParsedCredential out = credential;
  out.mutable_portable_constraint_claims();  // an absent message reads as empty claims
  return out;
}

// Normalises the audience and both enums in a copy and requires the audience to be present. The
// two times are optional and checked for range only; whether the envelope is in force is decided
// by check_delegation_envelope, which is given the time.
absl::StatusOr<v2::DelegationEnvelope> read_delegation_envelope(const v2::DelegationEnvelope& env) {
  if (!env.has_audience_authority_ref()) {
    return invalid("delegation_envelope.audience_authority_ref is required");
  }
  if ((env.has_not_before() && !nanos_in_range(env.not_before())) ||
      (env.has_expires_at() && !nanos_in_range(env.expires_at()))) {
    return invalid("timestamp nanos is out of range");
  }
  v2::DelegationEnvelope out = env;
  *out.mutable_audience_authority_ref() = read_authority_ref(env.audience_authority_ref());
  out.set_payload_kind(read_delegation_payload_kind(env.payload_kind()));
  out.set_delegation_class(read_delegation_class(env.delegation_class()));
  return out;
}

// Both authorities must be present, while the expiry is optional. An unset provenance comes out as
// INGRESS_LOCAL, which a stage that accepts only AUTHORITY_AUTHENTICATED claims then refuses.
absl::StatusOr<v2::ForwardedClaim> read_forwarded_claim(const v2::ForwardedClaim& claim) {
  if (!claim.has_minted_by_authority_ref()) {
    return invalid("forwarded_claim.minted_by_authority_ref is required");
  }
  if (!claim.has_audience_authority_ref()) {
    return invalid("forwarded_claim.audience_authority_ref is required");
  }
  if (claim.has_claim_expires_at() && !nanos_in_range(claim.claim_expires_at())) {
    return invalid("timestamp nanos is out of range");
  }
  v2::ForwardedClaim out = claim;
  out.set_provenance(read_claim_provenance(claim.provenance()));
  *out.mutable_minted_by_authority_ref() = read_authority_ref(claim.minted_by_authority_ref());
  *out.mutable_audience_authority_ref() = read_authority_ref(claim.audience_authority_ref());
  return out;
}

// Returns a copy with the nested messages normalised, or the first error met. Structure is read
// first and empty ids are refused last, so a request with both an unsupported label and an empty
// path_family is reported for the label. Whether each envelope comes with its payload is left to
// check_disclosure.
absl::StatusOr<v2::RoutedAuthorityRequest> read_routed_request(
    const v2::RoutedAuthorityRequest& request) {
  if (!request.has_authority_ref()) return invalid("routed_request.authority_ref is required");
  if (!request.has_portable_credential()) {
    return invalid("routed_request.portable_credential is required");
  }
  // Everything is copied up front, so fields not named below survive and each replaced part
  // already has its slot in the copy.
  v2::RoutedAuthorityRequest out = request;
  *out.mutable_authority_ref() = read_authority_ref(request.authority_ref());
  absl::StatusOr<v2::PortableParsedCredential> credential =
      read_portable_credential(request.portable_credential());
  if (!credential.ok()) return credential.status();
  *out.mutable_portable_credential() = *std::move(credential);
  // Assigns the slot only after a successful read. The mutable_ calls in the arguments add no
  // envelope, since each caller has tested that the request has one.
  auto read_envelope = [](const v2::DelegationEnvelope& in,
                          v2::DelegationEnvelope* slot) -> absl::Status {
    absl::StatusOr<v2::DelegationEnvelope> env = read_delegation_envelope(in);
    if (!env.ok()) return env.status();
    *slot = *std::move(env);
    return absl::OkStatus();
  };
  if (request.has_portable_credential_envelope()) {
    if (absl::Status s = read_envelope(request.portable_credential_envelope(),
                                       out.mutable_portable_credential_envelope());
        !s.ok()) {
      return s;
    }
  }
  if (request.has_forwardable_evidence_envelope()) {
    if (absl::Status s = read_envelope(request.forwardable_evidence_envelope(),
                                       out.mutable_forwardable_evidence_envelope());
        !s.ok()) {
      return s;
    }
  }
  // The copy holds as many claims as the request, so index i is valid in both and the order is
  // kept.
  for (int i = 0; i < request.forwarded_claims_size(); ++i) {
    absl::StatusOr<v2::ForwardedClaim> claim = read_forwarded_claim(request.forwarded_claims(i));
    if (!claim.ok()) return claim.status();
    *out.mutable_forwarded_claims(i) = *std::move(claim);
  }
  if (request.has_forwarded_claims_envelope()) {
    if (absl::Status s = read_envelope(request.forwarded_claims_envelope(),
                                       out.mutable_forwarded_claims_envelope());
        !s.ok()) {
      return s;
    }
  }
  // Only the form of the deadline is checked; it is not compared with the current time.
  if (request.has_request_metadata() && request.request_metadata().has_deadline() &&
      !nanos_in_range(request.request_metadata().deadline())) {
    return invalid("timestamp nanos is out of range");
  }
  // Without the presence test, mutable_forwardable_evidence would add an evidence message to the
  // copy. check_disclosure would then see evidence that was not sent and demand an envelope for
  // it.
  if (request.has_forwardable_evidence()) {
    out.mutable_forwardable_evidence()->set_evidence_kind(
        read_evidence_kind(request.forwardable_evidence().evidence_kind()));
  }
  if (request.has_hop_auth_context()) {
    out.mutable_hop_auth_context()->set_auth_class(
        read_hop_auth_class(request.hop_auth_context().auth_class()));
  }
  // The presence tests at the top show only that the messages exist; their ids may still be empty,
  // which is refused from here on.
  if (out.authority_ref().authority_id().empty()) {
    return invalid("routed_request.authority_ref.authority_id is required");
  }
  if (out.path_family().empty()) return invalid("routed_request.path_family is required");
  if (out.stage_ref().empty()) return invalid("routed_request.stage_ref is required");
  if (out.portable_credential().address().binding_key().empty()) {
    return invalid("routed_request.portable_credential.address.binding_key is required");
  }
  return out;
}

// Reads the wire number through read_claim_provenance first, so unset and unknown numbers arrive
// in the default branch as ingress-local.
ClaimProvenance claim_provenance_of(int wire_provenance) {
  switch (read_claim_provenance(wire_provenance)) {
    case v2::ROUTED_FORWARDED_CLAIM_PROVENANCE_AUTHORITY_AUTHENTICATED:
      return ClaimProvenance::kAuthorityAuthenticated;
    case v2::ROUTED_FORWARDED_CLAIM_PROVENANCE_RELAY_AUTHENTICATED:
      return ClaimProvenance::kRelayAuthenticated;
    default:
      return ClaimProvenance::kIngressLocal;
  }
}

// An empty list allows nothing, so a policy without payload kinds cannot get through
// check_disclosure.
bool StagePolicy::allows(DelegationPayloadKind kind) const {
  return std::find(allowed_payload_kinds.begin(), allowed_payload_kinds.end(), kind) !=
         allowed_payload_kinds.end();
}

bool StagePolicy::accepts(ClaimProvenance provenance) const {
  return std::find(allowed_claim_provenances.begin(), allowed_claim_provenances.end(),
                   provenance) != allowed_claim_provenances.end();
}

// The edge comes from the envelope of the forwarded claims alone; one bound on another envelope is
// not considered. An edge that is present but empty is returned as an empty string, which still
// counts as having an edge.
std::optional<std::string> request_edge(const v2::RoutedAuthorityRequest& request) {
  if (request.has_forwarded_claims_envelope() &&
      request.forwarded_claims_envelope().has_bound_edge()) {
    return request.forwarded_claims_envelope().bound_edge();
  }
  return std::nullopt;
}

// Looks up the disclosure rules for a path, a stage and an optional edge. The names and the edge
// are recorded even when no branch matches, but only a match runs declare, so callers have to look
// at declared to tell a known stage from an unknown one.
StagePolicy stage_policy(absl::string_view path_family, absl::string_view stage_ref,
                         const std::optional<std::string>& edge) {
  using Kind = DelegationPayloadKind;
  StagePolicy policy;
  policy.path_family = std::string(path_family);
  policy.stage_ref = std::string(stage_ref);
  policy.declared_edge = edge;
  const bool via_issuer_edge = edge.has_value() && *edge == kEdgeWorkflowToIssuer;
  const bool gate_path = path_family == kPathGateContinueThenAdopt;
  // Sets declared together with the rules that go with it, so that no branch can mark a stage as
  // declared with part of its rules unset.
  auto declare = [&](std::vector<Kind> kinds, DisclosureClass disclosure,
                     ClaimProvenance provenance, ContinuityClass continuity) {
    policy.declared = true;
    policy.allowed_payload_kinds = std::move(kinds);
    policy.disclosure_class = disclosure;
    policy.allowed_claim_provenances = {provenance};
    policy.continuity = continuity;
  };
  // The edge plays no part in this match, but it stays in declared_edge. check_disclosure then
  // requires each envelope to be bound to it.
  if (path_family == kPathImmediateLowering && stage_ref == kStageIssuerValidate) {
    declare({Kind::kPortableCredential, Kind::kForwardableEvidence},
            DisclosureClass::kOwnerScopedSensitive, ClaimProvenance::kIngressLocal,
            ContinuityClass::kDirect);
  } else if (gate_path && stage_ref == kStageWorkflowGate && !edge.has_value()) {
    // Without an edge the gate takes evidence next to the credential but no forwarded claims.
    declare({Kind::kPortableCredential, Kind::kForwardableEvidence},
            DisclosureClass::kOwnerScopedSensitive, ClaimProvenance::kIngressLocal,
            ContinuityClass::kDirect);
  } else if (gate_path && stage_ref == kStageWorkflowGate && via_issuer_edge) {
    // On the edge to the issuer, claims take the place of evidence, so a request that still
    // carries evidence is refused. The continuity also lets bind_peer_authority accept a peer that
    // presents the requested authority without being it.
    declare({Kind::kPortableCredential, Kind::kForwardedClaim}, DisclosureClass::kIssuerSecret,
            ClaimProvenance::kAuthorityAuthenticated,
            ContinuityClass::kPresentedAuthoritySuccessor);
  } else if (gate_path && stage_ref == kStageIssuerValidate &&
             (!edge.has_value() || via_issuer_edge)) {
    // The issuer stage takes all three kinds, with the workflow-to-issuer edge or with none. Any
    // other edge matches no branch.
    declare({Kind::kPortableCredential, Kind::kForwardableEvidence, Kind::kForwardedClaim},
            DisclosureClass::kOwnerScopedSensitive, ClaimProvenance::kAuthorityAuthenticated,
            ContinuityClass::kDirect);
  }
  return policy;
}

// Classifies the hop from transport facts alone. An authenticated peer returns early, so locality
// is consulted only for peers that did not authenticate.
DerivedHop derive_hop_class(const TransportPeer& peer) {
  DerivedHop hop;
  hop.transport_peer = peer.peer;
  if (peer.authenticated) {
    hop.auth_class = v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DAEMON_MUTUAL_AUTH;
    // The first identity becomes the principal, and the peer string stands in when there is none.
    // This is the name that bind_peer_authority compares with the requested authority id.
    hop.principal = peer.identities.empty() ? peer.peer : peer.identities.front();
    // A property name "san" and a principal "d1" give "san:d1"; without a property name the
    // identity stays unset.
    if (!peer.identity_property_name.empty()) {
      hop.authenticated_identity = absl::StrCat(peer.identity_property_name, ":", hop.principal);
    }
    // Only the first identity under the authority trust domain counts: a later one cannot
    // name an authority the first did not.
    for (const std::string& id : peer.identities) {
      // Identities outside the trust domain are skipped, so the presented authority may come from
      // a later identity than the principal.
      if (!absl::StartsWith(id, kAuthorityTrustDomainPrefix)) continue;
      // The ref gets a fixed kind and no fencing context. Since same_authority compares both, it
      // can match only a requested ref that reads as INTERNAL_AUTHORITY and has no fencing
      // context.
      v2::AuthorityRef ref;
      ref.set_authority_kind(v2::ROUTED_AUTHORITY_KIND_INTERNAL_AUTHORITY);
      ref.set_authority_id(id.substr(kAuthorityTrustDomainPrefix.size()));
      hop.presented_authority = std::move(ref);
      break;
    }
    return hop;
  }
  // The locality is the transport's (is_local_peer); nothing the sender reports raises it. A
  // peer the transport cannot name (empty, "unknown") is not local: it may be any host, and taken
  // as a trusted channel any remote caller whose address went unreported would pass as one. It
  // is a legacy hop whose principal reads "unknown".
  if (peer.local) {
    hop.auth_class = v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DEPLOYMENT_TRUSTED_CHANNEL;
    hop.principal = peer.peer;
  } else {
    hop.principal = peer.peer.empty() ? "unknown" : peer.peer;
  }
  return hop;
}

// Gives numbers that do not depend on the enum's own values. The legacy class, unspecified and
// unknown values all share 0.
int hop_class_attribute(v2::RoutedDaemonHopAuthClass auth_class) {
  switch (auth_class) {
    case v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DEPLOYMENT_TRUSTED_CHANNEL:
      return 1;
    case v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DAEMON_MUTUAL_AUTH:
      return 2;
    default:
      return 0;
  }
}

// Holds the sender's account of the hop against the derived one. A sender may claim less than the
// transport shows but not more. The classes are compared by enum number, so their values must stay
// in order of strength. The optional fields are checked only when present.
absl::Status check_hop_report(const v2::DaemonHopAuthContext& report, const DerivedHop& hop) {
  if (read_hop_auth_class(report.auth_class()) > hop.auth_class) {
    return precondition("sender-reported hop auth exceeds transport-derived peer auth");
  }
  // A daemon id may be reported only on a mutually authenticated hop, and it must equal the
  // principal; the presented authority does not count here.
  if (report.has_authenticated_peer_daemon_id() &&
      (hop.auth_class != v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DAEMON_MUTUAL_AUTH ||
       report.authenticated_peer_daemon_id() != hop.principal)) {
    return precondition("sender-reported authenticated_peer_daemon_id does not match transport");
  }
  if (report.has_transport_peer() && report.transport_peer() != hop.transport_peer) {
    return precondition("sender-reported transport_peer does not match transport");
  }
  return absl::OkStatus();
}

// Compares the ids only, not the kind or the fencing context. The empty own id is refused first,
// since it would otherwise match a request whose authority id is empty.
absl::Status check_receiver_binding(const v2::AuthorityRef& requested,
                                    absl::string_view own_daemon_id) {
  if (own_daemon_id.empty() || requested.authority_id() != own_daemon_id) {
    return absl::UnauthenticatedError("requested authority does not match the receiving daemon");
  }
  return absl::OkStatus();
}

// Checks audience, root request, payload kind, path, edge and time in that order and returns the
// first mismatch. Enums are normalised on reading, so a raw envelope with an unset payload_kind
// counts as one for a portable credential.
absl::Status check_delegation_envelope(const v2::DelegationEnvelope& envelope,
                                       const EnvelopeExpectation& expected, absl::Time now) {
  if (!envelope.has_audience_authority_ref()) {
    return precondition("delegation envelope audience_authority_ref is required");
  }
  if (!same_authority(envelope.audience_authority_ref(), expected.audience)) {
    return absl::PermissionDeniedError(
        "delegation envelope audience does not match requested authority");
  }
  if (envelope.bound_root_request_id() != expected.root_request_id) {
    return precondition("delegation envelope root_request_id mismatch");
  }
  if (read_delegation_payload_kind(envelope.payload_kind()) != expected.payload_kind) {
    return precondition("delegation envelope payload_kind mismatch");
  }
  // The path binding is optional: an envelope without one fits any path, and only a different path
  // is refused.
  if (envelope.has_bound_path_family() && envelope.bound_path_family() != expected.path_family) {
    return precondition("delegation envelope path_family mismatch");
  }
  // The edge has to agree in both directions, unlike the path. A declared edge needs an envelope
  // bound to exactly that edge, and without a declared edge even an empty bound_edge is refused.
  if (expected.declared_edge.has_value()) {
    if (!envelope.has_bound_edge() || envelope.bound_edge() != *expected.declared_edge) {
      return precondition("delegation envelope edge scope mismatch");
    }
  } else if (envelope.has_bound_edge()) {
    return precondition("delegation envelope unexpectedly scoped to an undeclared edge");
  }
  // The window includes its start and excludes its end. With not_before at 100 s and expires_at at
  // 200 s, a time of 100 s passes and 200 s is expired. An absent bound leaves its side open.
  if (envelope.has_not_before()) {
    absl::StatusOr<absl::Time> not_before = delegation_timestamp_to_time(envelope.not_before());
    if (!not_before.ok()) return not_before.status();
    if (now < *not_before) return precondition("delegation envelope is not yet valid");
  }
  if (envelope.has_expires_at()) {
    absl::StatusOr<absl::Time> expires_at = delegation_timestamp_to_time(envelope.expires_at());
    if (!expires_at.ok()) return expires_at.status();
    if (!(now < *expires_at)) return precondition("delegation envelope expired");
  }
  return absl::OkStatus();
}

// Adds the nanos forward from the seconds, so 5 s and 250000000 ns give 5.25 s after the Unix
// epoch, and -1 s with 500000000 ns gives half a second before it. The range is checked here again
// because an envelope may arrive without having gone through read_delegation_envelope.
absl::StatusOr<absl::Time> delegation_timestamp_to_time(const google::protobuf::Timestamp& t) {
  if (!nanos_in_range(t)) return invalid("delegation timestamp nanos is out of range");
  return absl::FromUnixSeconds(t.seconds()) + absl::Nanoseconds(t.nanos());
}

// Decides whether what the request carries may be disclosed at this stage. The binding comes
// first, then each envelope is paired with its payload and checked, and the policy's kinds and
// provenances come last, so an envelope error hides a policy error. authority_bound is the
// caller's finding and is not worked out here.
absl::Status check_disclosure(const v2::RoutedAuthorityRequest& request, const StagePolicy& policy,
                              bool authority_bound, absl::Time now) {
  if (policy.requires_binding() && !authority_bound) {
    return precondition("stage requires authority binding before disclosure");
  }
  // One expectation serves all three envelopes. The lambda below captures it by reference and
  // changes only the payload kind before each check, so the others must match the same audience,
  // root request, path and edge.
  EnvelopeExpectation expected;
  expected.audience = request.authority_ref();
  expected.root_request_id = request.request_metadata().root_request_id();
  expected.path_family = request.path_family();
  expected.declared_edge = policy.declared_edge;
  auto check = [&](const v2::DelegationEnvelope& envelope,
                   v2::RoutedDelegationPayloadKind kind) -> absl::Status {
    expected.payload_kind = kind;
    if (absl::Status s = check_delegation_envelope(envelope, expected, now); !s.ok()) return s;
    // The envelope's own class can demand a binding even at a stage whose policy does not.
    if (is_sensitive(read_delegation_class(envelope.delegation_class())) && !authority_bound) {
      return precondition("sensitive delegated disclosure requires authority binding");
    }
    return absl::OkStatus();
  };
  // The credential needs its envelope in every request, whereas evidence and claims need theirs
  // exactly when they are present.
  if (!request.has_portable_credential_envelope()) {
    return precondition("portable_credential delegation envelope is required");
  }
  if (absl::Status s = check(request.portable_credential_envelope(),
                             v2::ROUTED_DELEGATION_PAYLOAD_KIND_PORTABLE_CREDENTIAL);
      !s.ok()) {
    return s;
  }
  const bool has_evidence = request.has_forwardable_evidence();
  if (has_evidence && !request.has_forwardable_evidence_envelope()) {
    return precondition("forwardable_evidence delegation envelope is required");
  }
  if (!has_evidence && request.has_forwardable_evidence_envelope()) {
    return precondition(
        "forwardable_evidence delegation envelope present without evidence payload");
  }
  if (has_evidence) {
    if (absl::Status s = check(request.forwardable_evidence_envelope(),
                               v2::ROUTED_DELEGATION_PAYLOAD_KIND_FORWARDABLE_EVIDENCE);
        !s.ok()) {
      return s;
    }
  }
  // Claims are a repeated field, so they count as present from the first entry. request_edge takes
  // the edge from this envelope, and refusing it without claims means that a request cannot pass
  // with an edge but nothing sent over it.
  const bool has_claims = !request.forwarded_claims().empty();
  if (has_claims && !request.has_forwarded_claims_envelope()) {
    return precondition("forwarded_claims delegation envelope is required");
  }
  if (!has_claims && request.has_forwarded_claims_envelope()) {
    return precondition("forwarded_claims delegation envelope present without claims");
  }
  if (has_claims) {
    if (absl::Status s = check(request.forwarded_claims_envelope(),
                               v2::ROUTED_DELEGATION_PAYLOAD_KIND_FORWARDED_CLAIM);
        !s.ok()) {
      return s;
    }
  }
  if (has_evidence && !policy.allows(DelegationPayloadKind::kForwardableEvidence)) {
    return precondition("stage disclosure policy forbids forwarding evidence on this edge");
  }
  if (has_claims) {
    if (!policy.allows(DelegationPayloadKind::kForwardedClaim)) {
      return precondition("stage disclosure policy forbids forwarded claims on this edge");
    }
    // One claim with an unaccepted provenance refuses the whole request. A claim with no
    // provenance set is judged as ingress-local.
    for (const v2::ForwardedClaim& claim : request.forwarded_claims()) {
      if (!policy.accepts(claim_provenance_of(claim.provenance()))) {
        return precondition("forwarded claim provenance is not allowed by stage disclosure policy");
      }
    }
  }
  // A policy with no allowed kinds is refused here at the latest, even for a request that carries
  // only the credential.
  if (!policy.allows(DelegationPayloadKind::kPortableCredential)) {
    return precondition("stage disclosure policy must allow portable credential bootstrap");
  }
  return absl::OkStatus();
}

// Picks the handler from path and stage alone. The edge is not consulted, so a stage can have a
// handler while stage_policy leaves its edge undeclared. A new stage needs an entry in both
// functions.
StageHandler stage_handler(absl::string_view path_family, absl::string_view stage_ref) {
  if (path_family == kPathGateContinueThenAdopt &&
      (stage_ref == kStageWorkflowGate || stage_ref == kStageIssuerValidate)) {
    return StageHandler::kTargetPublication;
  }
  if (path_family == kPathImmediateLowering && stage_ref == kStageIssuerValidate) {
    return StageHandler::kPayloadTransport;
  }
  return StageHandler::kNone;
}

absl::Status undeclared_stage_error(absl::string_view path_family, absl::string_view stage_ref) {
  return precondition(
      absl::StrCat("undeclared routed authority path/stage: ", path_family, "/", stage_ref));
}

// Codes without a status of their own, such as PermissionDenied, Unauthenticated and DataLoss, all
// become FAILED_PRECONDITION. The original code cannot be recovered from the wire status, only
// from what the message says.
v2::BatchItemStatus route_stage_status_for(const absl::Status& status) {
  switch (status.code()) {
    case absl::StatusCode::kOk:
      return v2::BATCH_ITEM_STATUS_OK;
    case absl::StatusCode::kInvalidArgument:
      return v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT;
    case absl::StatusCode::kNotFound:
      return v2::BATCH_ITEM_STATUS_MISS;
    case absl::StatusCode::kInternal:
      return v2::BATCH_ITEM_STATUS_INTERNAL_ERROR;
    case absl::StatusCode::kUnavailable:
      return v2::BATCH_ITEM_STATUS_UNAVAILABLE;
    default:
      return v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION;
  }
}

absl::Status status_from_route_stage(v2::BatchItemStatus status, absl::string_view message) {
  return status_from_batch_item(status, message);
}

// Checks that a reply carries the parts its kind needs and none that the kind forbids. The
// capability counts as present when its string is non-empty, the other three when their message is
// set. The identity fields are checked before the kind, so they are required even when the kind is
// unknown.
absl::Status check_owner_stage_reply_shape(const v2::OwnerStageReply& reply) {
  if (reply.answered_by().authority_id().empty()) {
    return invalid("owner_stage_reply.answered_by.authority_id is required");
  }
  if (reply.path_family().empty()) return invalid("owner_stage_reply.path_family is required");
  if (reply.stage_ref().empty()) return invalid("owner_stage_reply.stage_ref is required");
  const bool capability = !reply.resolved_source_capability().empty();
  const bool continuation = reply.has_continuation();
  const bool attachment = reply.has_attachment_ref();
  const bool terminal = reply.has_terminal_projection();
  switch (reply.reply_kind()) {
    case v2::ROUTED_OWNER_STAGE_REPLY_KIND_READY_FOR_LOWERING:
      // Only presence is tested here; read_owner_stage_reply parses the content.
      if (!capability) return invalid("ready_for_lowering requires resolved_source_capability");
      if (continuation || attachment || terminal) {
        return invalid(
            "ready_for_lowering must not carry continuation, attachment_ref, or "
            "terminal_projection");
      }
      return absl::OkStatus();
    case v2::ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY:
      if (!continuation) return invalid("continue_with_authority requires continuation");
      if (capability || attachment || terminal) {
        return invalid("continue_with_authority must carry only continuation");
      }
      return absl::OkStatus();
    // This kind requires no part. An attachment is the one part it may carry, and it is passed
    // over without an error.
    case v2::ROUTED_OWNER_STAGE_REPLY_KIND_RETRY_LATER:
      if (capability || continuation || terminal) {
        return invalid(
            "retry_later must not carry resolved_source_capability, continuation, or "
            "terminal_projection");
      }
      return absl::OkStatus();
    case v2::ROUTED_OWNER_STAGE_REPLY_KIND_ATTACH_EXISTING:
      if (!attachment) return invalid("attach_existing requires attachment_ref");
      if (capability || continuation || terminal) {
        return invalid("attach_existing must carry only attachment_ref");
      }
      return absl::OkStatus();
    case v2::ROUTED_OWNER_STAGE_REPLY_KIND_TERMINAL:
      if (!terminal) return invalid("terminal requires terminal_projection");
      if (capability || continuation || attachment) {
        return invalid("terminal must carry only terminal_projection");
      }
      return absl::OkStatus();
    default:
      // No kind of the five: nothing to judge here (the requester refuses such a reply).
      return absl::OkStatus();
  }
}

// Judges a received reply without changing or copying it. Presence and enum values are checked
// first, then the shape, then the content of the capability. The kind has to be tested here
// because the shape check lets an unknown one through.
absl::Status read_owner_stage_reply(const v2::OwnerStageReply& reply) {
  if (!reply.has_answered_by()) return invalid("owner_stage_reply.answered_by is required");
  if (reply.reply_kind() == v2::ROUTED_OWNER_STAGE_REPLY_KIND_UNSPECIFIED ||
      !v2::RoutedOwnerStageReplyKind_IsValid(reply.reply_kind())) {
    return invalid("owner_stage_reply.reply_kind is unspecified");
  }
  if (reply.has_continuation()) {
    const v2::AuthorityContinuation& continuation = reply.continuation();
    if (!continuation.has_next_authority_ref()) {
      return invalid("continuation.next_authority_ref is required");
    }
    // Its claims and their envelope must read as a request's do.
    for (const v2::ForwardedClaim& claim : continuation.forwarded_claims()) {
      // Only the status of the read is used; the normalised copy is dropped.
      if (absl::StatusOr<v2::ForwardedClaim> read = read_forwarded_claim(claim); !read.ok()) {
        return read.status();
      }
    }
    if (continuation.has_forwarded_claims_envelope()) {
      absl::StatusOr<v2::DelegationEnvelope> read =
          read_delegation_envelope(continuation.forwarded_claims_envelope());
      if (!read.ok()) return read.status();
    }
  }
  if (reply.has_attachment_ref() && !reply.attachment_ref().has_authority_ref()) {
    return invalid("attachment_ref.authority_ref is required");
  }
  if (reply.has_terminal_projection()) {
    const int kind = reply.terminal_projection().projection_kind();
    if (kind == v2::ROUTED_TERMINAL_PROJECTION_KIND_UNSPECIFIED ||
        !v2::RoutedTerminalProjectionKind_IsValid(kind)) {
      return invalid("terminal_projection.projection_kind is unspecified");
    }
  }
  if (absl::Status s = check_owner_stage_reply_shape(reply); !s.ok()) return s;
  // The shape check has passed by now, and among the kinds it knows only READY_FOR_LOWERING may
  // carry a capability.
  if (!reply.resolved_source_capability().empty()) {
    absl::StatusOr<ResolvedSourceCapability> capability =
        parse_resolved_source_capability(reply.resolved_source_capability());
    if (!capability.ok()) return capability.status();
  }
  return absl::OkStatus();
}

// Ties a reply to the request that was sent, so that an answer from another authority, path or
// stage is not taken for this one. The authority is compared by id only. A ref missing from the
// request is InvalidArgument and one missing from the reply is DataLoss, so the code tells which
// side is incomplete.
absl::Status check_reply_echo(const v2::RoutedAuthorityRequest& sent,
                              const v2::OwnerStageReply& reply) {
  if (!sent.has_authority_ref()) {
    return invalid("routed_request.authority_ref is required for reply admission");
  }
  if (!reply.has_answered_by()) {
    return absl::DataLossError("owner_stage_reply.answered_by is required for reply admission");
  }
  if (reply.answered_by().authority_id() != sent.authority_ref().authority_id()) {
    return precondition("owner_stage_reply answered_by mismatch");
  }
  if (reply.path_family() != sent.path_family()) {
    return precondition("owner_stage_reply path_family mismatch");
  }
  if (reply.stage_ref() != sent.stage_ref()) {
    return precondition("owner_stage_reply stage_ref mismatch");
  }
  return absl::OkStatus();
}

// Decides in what way the peer may stand for the requested authority. The locator's result, the
// transport class and the authority kind are gates that apply to each binding. After them a direct
// match by id is tried first, and a presented authority counts only as far as the continuity
// permits.
absl::StatusOr<PeerBindingKind> bind_peer_authority(
    const v2::AuthorityRef& requested, const DerivedHop& hop,
    const std::optional<v2::AuthorityRef>& located_authority, ContinuityClass continuity) {
  // Without a located authority this test is skipped. With one, kind, id and fencing context must
  // all match.
  if (located_authority.has_value() && !same_authority(*located_authority, requested)) {
    return invalid("locator result authority_ref does not match requested authority_ref");
  }
  if (hop.auth_class != v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DAEMON_MUTUAL_AUTH) {
    return absl::UnauthenticatedError("authority binding requires daemon_mutual_auth transport");
  }
  // The kind is normalised first, so an unset one reads as INTERNAL_AUTHORITY and passes the gate
  // below.
  const v2::RoutedAuthorityKind kind = read_authority_kind(requested.authority_kind());
  if (kind != v2::ROUTED_AUTHORITY_KIND_SHARD_HOME_DAEMON &&
      kind != v2::ROUTED_AUTHORITY_KIND_ISSUER_DAEMON &&
      kind != v2::ROUTED_AUTHORITY_KIND_INTERNAL_AUTHORITY) {
    return precondition("requested authority does not support direct peer binding");
  }
  // A principal "d1" binds directly to a requested id "d1" under any continuity. The empty
  // principal is excluded because it would equal an empty requested id.
  if (!hop.principal.empty() && hop.principal == requested.authority_id()) {
    return PeerBindingKind::kDirect;
  }
  const bool presents =
      hop.presented_authority.has_value() && same_authority(*hop.presented_authority, requested);
  // Under kDirect neither this branch nor the next applies, so a presented authority does not help
  // and the peer is refused.
  if (presents && continuity == ContinuityClass::kReplicatedAuthority) {
    return PeerBindingKind::kReplicated;
  }
  if (presents && continuity == ContinuityClass::kPresentedAuthoritySuccessor) {
    return PeerBindingKind::kPresentedSuccessor;
  }
  return absl::UnauthenticatedError("authenticated peer does not match requested authority");
}

// Admits a continuation on one route only: the gate path, at the workflow gate stage, over the
// edge to the issuer. Claims are optional, but claims and their envelope must come together. The
// route is tested before the reply is looked at, so a wrong stage is reported even when the
// continuation is missing.
absl::Status check_authority_continuation(const v2::RoutedAuthorityRequest& sent,
                                          const v2::OwnerStageReply& reply, absl::string_view edge,
                                          absl::Time now) {
  if (sent.path_family() != kPathGateContinueThenAdopt || sent.stage_ref() != kStageWorkflowGate ||
      edge != kEdgeWorkflowToIssuer) {
    return precondition("continuation edge is not declared for this stage");
  }
  if (!reply.has_continuation()) {
    return absl::DataLossError("continue_with_authority reply omitted continuation");
  }
  const v2::AuthorityContinuation& continuation = reply.continuation();
  if (!continuation.has_next_authority_ref()) {
    return absl::DataLossError("continuation.next_authority_ref is required");
  }
  if (continuation.edge_ref() != edge) return precondition("continuation.edge_ref mismatch");
  const bool has_claims = !continuation.forwarded_claims().empty();
  if (!has_claims) {
    if (continuation.has_forwarded_claims_envelope()) {
      return precondition(
          "continuation forwarded_claims delegation envelope present without claims");
    }
    return absl::OkStatus();
  }
  if (!continuation.has_forwarded_claims_envelope()) {
    return precondition("continuation forwarded_claims delegation envelope is required");
  }
  // The claims are meant for the next hop, so the audience is the next authority and not the one
  // that replied. The root request id and the path are still those of the request that was sent,
  // which keeps an envelope from another request out.
  EnvelopeExpectation expected;
  expected.audience = continuation.next_authority_ref();
  expected.root_request_id = sent.request_metadata().root_request_id();
  expected.path_family = sent.path_family();
  expected.declared_edge = std::string(edge);
  expected.payload_kind = v2::ROUTED_DELEGATION_PAYLOAD_KIND_FORWARDED_CLAIM;
  return check_delegation_envelope(continuation.forwarded_claims_envelope(), expected, now);
}

// A reply of another kind has nothing to continue and passes. The edge is taken from the
// continuation itself, so what constrains it is the comparison with kEdgeWorkflowToIssuer. Without
// a continuation the getter reads a default message.
absl::Status check_continuation(const v2::RoutedAuthorityRequest& sent,
                                const v2::OwnerStageReply& reply, absl::Time now) {
  if (reply.reply_kind() != v2::ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY) {
    return absl::OkStatus();
  }
  return check_authority_continuation(sent, reply, reply.continuation().edge_ref(), now);
}

absl::Status require_routed_request(const v2::RouteAuthorityStageRequest& request) {
  if (!request.has_routed_request()) return invalid("routed_request is required");
  return absl::OkStatus();
}

// Writes to out only once the shape check has passed, so on an error out keeps what it held.
absl::Status owner_stage_reply_to_proto(const v2::OwnerStageReply& reply,
                                        v2::OwnerStageReply* out) {
  if (absl::Status s = check_owner_stage_reply_shape(reply); !s.ok()) return s;
  *out = reply;
  // The shape check passes kinds it does not know. They are folded into UNSPECIFIED here, which
  // read_owner_stage_reply refuses on the other side.
  if (reply.reply_kind() == v2::ROUTED_OWNER_STAGE_REPLY_KIND_UNSPECIFIED ||
      !v2::RoutedOwnerStageReplyKind_IsValid(reply.reply_kind())) {
    out->set_reply_kind(v2::ROUTED_OWNER_STAGE_REPLY_KIND_UNSPECIFIED);
  }
  return absl::OkStatus();
}

// A capability that parses may still belong to another payload, so its payload_ref has to equal
// the one asked for. Parse errors are returned as they are.
absl::Status check_issuer_capability_token(absl::string_view capability_json,
                                           absl::string_view payload_ref) {
  absl::StatusOr<ResolvedSourceCapability> capability =
      parse_resolved_source_capability(capability_json);
  if (!capability.ok()) return capability.status();
  if (capability->payload_ref != payload_ref) {
    return precondition("payload_ref issuer reply payload_ref mismatch");
  }
  return absl::OkStatus();
}

// The match is exact, so "not_found" gives kNotFound and "NOT_FOUND" gives nullopt. The name
// "unknown" is a code of its own and differs from nullopt, which means that the name is not in the
// table.
std::optional<absl::StatusCode> status_code_from_snake_name(absl::string_view name) {
  static constexpr std::pair<absl::string_view, absl::StatusCode> kCodes[] = {
      {"ok", absl::StatusCode::kOk},
      {"cancelled", absl::StatusCode::kCancelled},
      {"unknown", absl::StatusCode::kUnknown},
      {"invalid_argument", absl::StatusCode::kInvalidArgument},
      {"deadline_exceeded", absl::StatusCode::kDeadlineExceeded},
      {"not_found", absl::StatusCode::kNotFound},
      {"already_exists", absl::StatusCode::kAlreadyExists},
      {"permission_denied", absl::StatusCode::kPermissionDenied},
      {"resource_exhausted", absl::StatusCode::kResourceExhausted},
      {"failed_precondition", absl::StatusCode::kFailedPrecondition},
      {"aborted", absl::StatusCode::kAborted},
      {"out_of_range", absl::StatusCode::kOutOfRange},
      {"unimplemented", absl::StatusCode::kUnimplemented},
      {"internal", absl::StatusCode::kInternal},
      {"unavailable", absl::StatusCode::kUnavailable},
      {"data_loss", absl::StatusCode::kDataLoss},
      {"unauthenticated", absl::StatusCode::kUnauthenticated},
  };
  for (const auto& [text, code] : kCodes) {
    if (text == name) return code;
  }
  return std::nullopt;
}

// Turns the kind of an issuer's reply into the requester's outcome. Immediate lowering can go on
// only with READY_FOR_LOWERING, so the other kinds all become errors. A request to retry later
// gives Unavailable.
absl::Status payload_ref_issuer_reply_error(const v2::OwnerStageReply& reply) {
  switch (reply.reply_kind()) {
    case v2::ROUTED_OWNER_STAGE_REPLY_KIND_READY_FOR_LOWERING:
      return absl::OkStatus();
    case v2::ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY:
      return precondition(
          "payload_ref issuer route must not continue_with_authority to a third authority");
    case v2::ROUTED_OWNER_STAGE_REPLY_KIND_RETRY_LATER:
      return absl::UnavailableError(
          "payload_ref issuer replied retry_later; immediate lowering is not available");
    case v2::ROUTED_OWNER_STAGE_REPLY_KIND_ATTACH_EXISTING:
      if (!reply.has_attachment_ref()) {
        return precondition(
            "payload_ref issuer replied attach_existing; immediate lowering is not available");
      }
      // An attachment of kind "lease" with id "7" makes the text end in "via lease:7".
      return precondition(absl::StrCat("payload_ref issuer replied attach_existing via ",
                                       reply.attachment_ref().attachment_kind(), ":",
                                       reply.attachment_ref().attachment_id()));
    case v2::ROUTED_OWNER_STAGE_REPLY_KIND_TERMINAL: {
      if (!reply.has_terminal_projection()) {
        return absl::DataLossError("payload_ref issuer terminal reply omitted terminal_projection");
      }
      constexpr absl::string_view kText =
          "payload_ref issuer replied terminal; immediate lowering is not available";
      const v2::TerminalProjection& terminal = reply.terminal_projection();
      const std::optional<absl::StatusCode> named =
          terminal.has_status_code() ? status_code_from_snake_name(terminal.status_code())
                                     : std::nullopt;
      // A named code takes precedence over the projection kind: "not_found" gives NotFound even
      // for a SEMANTIC_REJECT. The name "ok" is set aside because an OK status would read as ready
      // for lowering, so "ok" with SEMANTIC_REJECT gives PermissionDenied. Names missing from the
      // table also fall through to the projection kind.
      if (named.has_value() && *named != absl::StatusCode::kOk) return absl::Status(*named, kText);
      switch (terminal.projection_kind()) {
        case v2::ROUTED_TERMINAL_PROJECTION_KIND_SEMANTIC_REJECT:
          return absl::PermissionDeniedError(kText);
        case v2::ROUTED_TERMINAL_PROJECTION_KIND_STATUS_SNAPSHOT:
          return absl::UnavailableError(kText);
        default:
          return precondition(kText);
      }
    }
    default:
      return precondition("payload_ref issuer reply kind is unsupported");
  }
}

}  // namespace marrowgate::daemon::wire
