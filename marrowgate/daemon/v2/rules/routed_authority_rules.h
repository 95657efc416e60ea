#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// The routed authority protocol between daemons: reading its records (lenient enums, closed label
// sets), the declared paths and their disclosure policies, the transport-derived hop class, the
// admission of a stage request on the receiving daemon, and the reply rules on both ends. All
// functions are pure and thread-safe; `now` is passed in so callers own the clock.
namespace marrowgate::daemon::wire {

namespace v2 = ::marrowgate::daemon::v2;

inline constexpr absl::string_view kPathImmediateLowering = "immediate_lowering";
inline constexpr absl::string_view kPathGateContinueThenAdopt = "gate_continue_then_adopt";
inline constexpr absl::string_view kStageIssuerValidate = "issuer_validate";
inline constexpr absl::string_view kStageWorkflowGate = "workflow_gate";
inline constexpr absl::string_view kEdgeWorkflowToIssuer = "workflow_to_issuer";

// Peers whose authenticated SPIFFE identity begins with this prefix present the internal
// authority named by the rest of the identity.
inline constexpr absl::string_view kAuthorityTrustDomainPrefix =
    "spiffe://marrowgate.internal/authority/";

// Lenient enum reading: zero and unlisted values take the enum's fixed default.
v2::RoutedAuthorityKind read_authority_kind(int value);
v2::RoutedFencingPrincipalKind read_fencing_principal_kind(int value);
v2::RoutedCredentialEvidenceKind read_evidence_kind(int value);
v2::RoutedDaemonHopAuthClass read_hop_auth_class(int value);
v2::RoutedForwardedClaimProvenance read_claim_provenance(int value);
v2::RoutedDelegationPayloadKind read_delegation_payload_kind(int value);
v2::RoutedDelegationClass read_delegation_class(int value);

// An authority reference with its enums read; an absent fencing context stays absent.
v2::AuthorityRef read_authority_ref(const v2::AuthorityRef& ref);
// Equal kind and id, and fencing contexts both absent or equal in kind, id and epoch.
bool same_authority(const v2::AuthorityRef& a, const v2::AuthorityRef& b);

// The label texts of a credential's closed sets, by the daemon's code (the index in the set's
// order); any other code takes the set's last label, binding modes "address_derived".
enum class CredentialLabelSet {
  kRoutePrincipalKind,
  kFamily,
  kBindingSpace,
  kBindingKeyKind,
  kFrontDoorKind,
  kBindingMode,
};
absl::string_view credential_label(CredentialLabelSet set, int code);

// Reads a parsed credential into the daemon's form: address required, labels from their closed
// sets (in the order route principal kind, family, binding space, key kind, front door kind,
// binding mode), credential_expires_at required, and the claims copied as they are (an absent
// message reads as empty claims). InvalidArgument on failure.
absl::StatusOr<v2::PortableParsedCredential> read_portable_credential(
    const v2::PortableParsedCredential& credential);
absl::StatusOr<v2::DelegationEnvelope> read_delegation_envelope(const v2::DelegationEnvelope& env);
absl::StatusOr<v2::ForwardedClaim> read_forwarded_claim(const v2::ForwardedClaim& claim);

// Step 1 of admission: the request's required parts and the reading of its records, in message
// order (credential, evidence, the credential and evidence envelopes, each forwarded claim, the
// claims envelope, the request metadata with its deadline), then the required texts. Returns the
// request in the daemon's form.
absl::StatusOr<v2::RoutedAuthorityRequest> read_routed_request(
    const v2::RoutedAuthorityRequest& request);

// What delegated material an envelope scopes.
enum class DelegationPayloadKind : uint8_t {
  kPortableCredential = 0,
  kForwardableEvidence = 1,
  kForwardedClaim = 2,
};

// How sensitive a stage is: the two upper classes need an authority binding before anything is
// disclosed.
enum class DisclosureClass : uint8_t {
  kBootstrapSafe = 0,
  kOwnerScopedSensitive = 1,
  kIssuerSecret = 2,
};

// Where a forwarded claim comes from (its provenance: UNSPECIFIED and unlisted values read as
// ingress-local).
enum class ClaimProvenance : uint8_t {
  kAuthorityAuthenticated = 0,
  kRelayAuthenticated = 1,
  kIngressLocal = 2,
};
ClaimProvenance claim_provenance_of(int wire_provenance);

// How the authority of a stage may answer: only itself (direct), or also a peer presenting it as
// its successor or as a replica of it.
enum class ContinuityClass : uint8_t {
  kDirect = 0,
  kPresentedAuthoritySuccessor = 1,
  kReplicatedAuthority = 2,
};

// The disclosure policy of one stage, as the table of declared stages gives it.
struct StagePolicy {
  std::string path_family;
  std::string stage_ref;
  // The edge every admitted envelope is scoped to; nullopt: envelopes carry no edge.
  std::optional<std::string> declared_edge;
  std::vector<DelegationPayloadKind> allowed_payload_kinds = {
      DelegationPayloadKind::kPortableCredential};
  DisclosureClass disclosure_class = DisclosureClass::kBootstrapSafe;
  std::vector<ClaimProvenance> allowed_claim_provenances = {ClaimProvenance::kIngressLocal};
  ContinuityClass continuity = ContinuityClass::kDirect;
  bool declared = false;  // false: the default policy of an undeclared stage

  bool allows(DelegationPayloadKind kind) const;
  bool accepts(ClaimProvenance provenance) const;
  bool requires_binding() const { return disclosure_class != DisclosureClass::kBootstrapSafe; }
};

// The edge by which a request reaches its stage: the bound_edge of its claims envelope, if any.
std::optional<std::string> request_edge(const v2::RoutedAuthorityRequest& request);
// The one table of declared stages. A stage reached along any edge other than the ones declared
// for it takes the default policy, whose declared edge is the edge it was reached by.
StagePolicy stage_policy(absl::string_view path_family, absl::string_view stage_ref,
                         const std::optional<std::string>& edge);

// What the daemon's own transport shows about a peer: the gRPC peer text and the channel's
// authentication context, taken once per call.
struct TransportPeer {
  std::string peer;                     // the gRPC peer text; empty when the call has no transport
  bool authenticated = false;           // the channel authenticated the peer
  std::string identity_property_name;   // the property carrying the peer identity; may be empty
  std::vector<std::string> identities;  // its values, in the authentication context's order
  // The daemon's locality decision for `peer` (is_local_peer of the service layer), made by the
  // caller: these rules never judge locality themselves. Not local unless set.
  bool local = false;
};

struct DerivedHop {
  v2::RoutedDaemonHopAuthClass auth_class = v2::ROUTED_DAEMON_HOP_AUTH_CLASS_LEGACY_UNAUTHENTICATED;
  // The name the peer is bound by: an authenticated peer's first identity value (else its peer
  // text), otherwise its peer text.
  std::string principal;
  // "<identity property>:<principal>" for an authenticated peer with an identity property.
  std::optional<std::string> authenticated_identity;
  // The internal authority named by the first identity value under the authority trust domain
  // (kAuthorityTrustDomainPrefix); later values are not looked at.
  std::optional<v2::AuthorityRef> presented_authority;
  std::string transport_peer;  // the peer text, unchanged
};

// Daemon mutual auth when the channel authenticated the peer; a deployment trusted channel when
// the caller found the peer local (`TransportPeer::local`, from is_local_peer, which holds for no
// empty or "unknown" peer: such a peer may be any host); legacy unauthenticated otherwise, its
// principal the peer text or "unknown" when that is empty. An unauthenticated channel never
// presents an authority or an authenticated identity, whatever its identity fields say.
DerivedHop derive_hop_class(const TransportPeer& peer);
// The span attribute value of a hop class: 0 legacy, 1 trusted channel, 2 mutual auth.
int hop_class_attribute(v2::RoutedDaemonHopAuthClass auth_class);

// Step 3: the sender's hop report must not claim more than the transport shows.
absl::Status check_hop_report(const v2::DaemonHopAuthContext& report, const DerivedHop& hop);

// Step 4: the requested authority must be this daemon (Unauthenticated otherwise).
absl::Status check_receiver_binding(const v2::AuthorityRef& requested,
                                    absl::string_view own_daemon_id);

// What one envelope is checked against.
struct EnvelopeExpectation {
  v2::AuthorityRef audience;
  std::string root_request_id;
  std::string path_family;
  std::optional<std::string> declared_edge;
  v2::RoutedDelegationPayloadKind payload_kind =
      v2::ROUTED_DELEGATION_PAYLOAD_KIND_PORTABLE_CREDENTIAL;
};
absl::Status check_delegation_envelope(const v2::DelegationEnvelope& envelope,
                                       const EnvelopeExpectation& expected, absl::Time now);
// A delegation timestamp as a time: InvalidArgument "delegation timestamp nanos is out of range"
// for nanos outside 0..999,999,999.
absl::StatusOr<absl::Time> delegation_timestamp_to_time(const google::protobuf::Timestamp& t);

// Step 5: what the stage may be told, with each present envelope checked (step 6).
absl::Status check_disclosure(const v2::RoutedAuthorityRequest& request, const StagePolicy& policy,
                              bool authority_bound, absl::Time now);

// Who handles an admitted stage; kNone is FailedPrecondition "undeclared routed authority
// path/stage: <path>/<stage>" from undeclared_stage_error.
enum class StageHandler { kNone, kTargetPublication, kPayloadTransport };
StageHandler stage_handler(absl::string_view path_family, absl::string_view stage_ref);
absl::Status undeclared_stage_error(absl::string_view path_family, absl::string_view stage_ref);

// The response status of a failed stage, and the error a requester reads back from one.
v2::BatchItemStatus route_stage_status_for(const absl::Status& status);
absl::Status status_from_route_stage(v2::BatchItemStatus status, absl::string_view message);

// The shape rules of a reply: answered_by id, path family and stage, then exactly the payload of
// its kind; a kind that is none of the five is not judged. InvalidArgument.
absl::Status check_owner_stage_reply_shape(const v2::OwnerStageReply& reply);

// Reading a reply on the requester: presence and kinds first, then the shape rules, then a
// carried capability document must parse. InvalidArgument.
absl::Status read_owner_stage_reply(const v2::OwnerStageReply& reply);

// R1 and R2 of reply admission: the reply answers the request that was sent.
absl::Status check_reply_echo(const v2::RoutedAuthorityRequest& sent,
                              const v2::OwnerStageReply& reply);

// How a mutually authenticated peer binds the requested authority.
enum class PeerBindingKind : uint8_t {
  kDirect,              // its principal is the authority id
  kReplicated,          // it presents the authority, on a replicated-authority stage
  kPresentedSuccessor,  // it presents the authority, on a presented-successor stage
};
// Binds `requested` to the peer at the other end of the channel, in this order: a located
// authority that is not `requested` is InvalidArgument "locator result authority_ref does not
// match requested authority_ref"; a peer without daemon mutual auth is Unauthenticated "authority
// binding requires daemon_mutual_auth transport"; a kind other than shard home, issuer daemon and
// internal authority is FailedPrecondition "requested authority does not support direct peer
// binding"; then the principal, or (by continuity) the presented authority, must name it, else
// Unauthenticated "authenticated peer does not match requested authority".
absl::StatusOr<PeerBindingKind> bind_peer_authority(
    const v2::AuthorityRef& requested, const DerivedHop& hop,
    const std::optional<v2::AuthorityRef>& located_authority, ContinuityClass continuity);

// R5: a continuation is admitted only on the declared edge, with its claims enveloped for the
// next authority. `edge` is the edge the reply continues along.
absl::Status check_authority_continuation(const v2::RoutedAuthorityRequest& sent,
                                          const v2::OwnerStageReply& reply, absl::string_view edge,
                                          absl::Time now);
// check_authority_continuation along the reply's own edge for a continue-with-authority reply;
// OK for every other kind.
absl::Status check_continuation(const v2::RoutedAuthorityRequest& sent,
                                const v2::OwnerStageReply& reply, absl::Time now);

// RouteAuthorityStage without routed_request fails the call: InvalidArgument "routed_request is
// required".
absl::Status require_routed_request(const v2::RouteAuthorityStageRequest& request);

// The reply of an owner as it goes on the wire: the shape rules first (a failure leaves `out`
// untouched), then the reply unchanged, its kind written 0 (unspecified) when it is none of the
// five.
absl::Status owner_stage_reply_to_proto(const v2::OwnerStageReply& reply, v2::OwnerStageReply* out);

// The payload_ref issuer path: a ready reply's capability must carry the very token that was
// validated (FailedPrecondition "payload_ref issuer reply payload_ref mismatch").
absl::Status check_issuer_capability_token(absl::string_view capability_json,
                                           absl::string_view payload_ref);

// The canonical code named by lower snake case text ("not_found"), or nullopt.
std::optional<absl::StatusCode> status_code_from_snake_name(absl::string_view name);

// The payload_ref issuer path's reading of a non-ready reply kind: the error the requester ends
// with (a continuation, retry_later, attach_existing with or without its reference, a terminal
// reply by its projection's status code or kind, DataLoss for a terminal reply without one; any
// other kind FailedPrecondition "payload_ref issuer reply kind is unsupported"). A ready reply
// yields OK (its capability is checked by the caller).
absl::Status payload_ref_issuer_reply_error(const v2::OwnerStageReply& reply);

}  // namespace marrowgate::daemon::wire
