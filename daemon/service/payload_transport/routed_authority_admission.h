#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "daemon/state/capabilities/routed_authority_records.h"
#include "marrowgate/daemon/v2/rules/routed_authority_rules.h"

namespace grpc {
class ClientContext;
class ServerContext;
}  // namespace grpc

// Who is on the other end of a routed stage, as this daemon's own transport shows it, and what
// the stage may therefore be told: the receiving daemon's admission of a RouteAuthorityStage
// request (hop report, receiver-local binding, disclosure) and the requester's admission of the
// owner's reply (echo, issuer route continuity, the reply channel's binding, continuation).
//
// The decisions are the wire rules' (marrowgate/daemon/v2/rules/routed_authority_rules.h, same
// texts); this unit reads the gRPC call into them and keeps the daemon's records of the result.
// The hop class comes from the transport alone: an authenticated channel is daemon mutual auth,
// a peer is_local_peer finds local is a deployment trusted channel (never an empty or "unknown"
// peer), anything else is legacy unauthenticated, and nothing a sender reports raises it.
//
// The receiving daemon's steps read the request as it came; the stage's owners get it in the
// daemon's form (wire::read_routed_request).
//
// Delegation envelopes are judged as the peers send them (their authenticator is neither filled
// nor checked, their expiry optional): an envelope only scopes what may be disclosed, it grants
// nothing. The issuer acts only on a token it verifies itself, and between hosts the channel is
// mutual TLS.
//
// Everything here is a pure function of its arguments and of `now` (the wall clock unless a
// caller passes its own); any thread. Failures change nothing; the first failing rule wins.
namespace marrowgate::daemon {

namespace routed_authority {

// What a gRPC call reports about its peer, taken once per call.
struct TransportPeerSnapshot {
  std::string peer;  // the peer URI ("ipv4:...", "ipv6:...", "unix:..."); empty without transport
  bool is_peer_authenticated = false;
  std::string peer_identity_property_name;   // empty when there is none
  std::vector<std::string> peer_identities;  // in the authentication context's order
};

enum class TransportKind : uint8_t {
  kUnauthenticatedRemote = 0,
  kLocal = 1,
  kAuthenticated = 2,
};

// Ordered by strength; always the same number as the transport kind.
enum class PeerAuthClass : uint8_t {
  kLegacyUnauthenticated = 0,
  kDeploymentTrustedChannel = 1,
  kDaemonMutualAuth = 2,
};

// The peer as the admission rules see it.
struct TransportDerivedPeer {
  TransportKind transport_kind = TransportKind::kUnauthenticatedRemote;
  std::string principal;
  PeerAuthClass peer_auth_class = PeerAuthClass::kLegacyUnauthenticated;
  std::optional<std::string> authenticated_identity;  // "<identity property>:<principal>"
  std::optional<AuthorityRef> authority_ref;  // named by the first in-domain SPIFFE identity
  std::string transport_peer;                 // the snapshot's peer, unchanged
};

// The stage disclosure policy is the wire rules' table row (one table, one record).
using ContinuityClass = wire::ContinuityClass;
using DelegationPayloadKind = wire::DelegationPayloadKind;
using DisclosureClass = wire::DisclosureClass;
using ClaimProvenance = wire::ClaimProvenance;
using StageDisclosurePolicy = wire::StagePolicy;

// Numbered apart from ContinuityClass: replicated is 1 here and 2 there.
enum class AuthorityBindingContinuity : uint8_t {
  kDirect = 0,
  kReplicated = 1,
  kPresentedSuccessor = 2,
};

inline constexpr absl::string_view kDirectPeerBinding = "direct_peer_binding";
inline constexpr absl::string_view kReplicatedAuthorityBinding = "replicated_authority_binding";
inline constexpr absl::string_view kPresentedAuthoritySuccessorBinding =
    "presented_authority_successor_binding";
inline constexpr absl::string_view kReceiverLocalAuthorityBinding =
    "receiver_local_authority_binding";

// The requested authority tied to something this daemon vouches for: itself, or the peer over
// which the binding was made. Every binding made here sets `binding_kind` and `bound_at`.
struct AuthorityBinding {
  AuthorityRef authority;
  TransportDerivedPeer peer;
  AuthorityBindingContinuity continuity = AuthorityBindingContinuity::kDirect;
  std::optional<std::string> binding_kind;
  std::optional<absl::Time> bound_at;
};

// Where the requester found an issuing authority: its reference, its daemon id and the address
// the worker directory gives for that id. The requester resolves one before it sends a stage and
// again once the reply arrived.
struct IssuerRoute {
  AuthorityRef authority;
  std::string issuer_daemon_id;
  std::string endpoint_address;
};

}  // namespace routed_authority

// A wire authority reference in the daemon's form: unspecified and unlisted kinds read as
// internal authority (fencing principal kinds likewise); never fails.
routed_authority::AuthorityRef authority_ref_from_proto(const v2::AuthorityRef& ref);
v2::AuthorityRef authority_ref_to_proto(const routed_authority::AuthorityRef& ref);

// The peer of the call being served, and of a client call that has completed. Without an
// authentication context the snapshot holds only the peer URI.
routed_authority::TransportPeerSnapshot snapshot_server_transport_peer(
    const grpc::ServerContext& context);
routed_authority::TransportPeerSnapshot snapshot_client_transport_peer(
    const grpc::ClientContext& context);

// Never fails; locality is is_local_peer's.
routed_authority::TransportDerivedPeer derive_transport_peer(
    const routed_authority::TransportPeerSnapshot& snapshot);

// OK without a hop report; otherwise the report must not claim a stronger class, another
// authenticated daemon id or another transport peer than the channel shows (FailedPrecondition).
absl::Status check_sender_hop_auth(const v2::RoutedAuthorityRequest& request,
                                   const routed_authority::TransportDerivedPeer& peer);

// The BatchItemStatus of a failed admission: InvalidArgument, NotFound (MISS), Internal and
// Unavailable keep their own, every other code is FAILED_PRECONDITION.
v2::BatchItemStatus route_admission_item_status(const absl::Status& status);

// The request names this very daemon (Unauthenticated "requested authority does not match the
// receiving daemon" otherwise, also for an empty id); the peer is only recorded.
absl::StatusOr<routed_authority::AuthorityBinding> bind_receiver_local_authority(
    const v2::AuthorityRef& requested, absl::string_view own_daemon_id,
    const routed_authority::TransportDerivedPeer& peer,
    routed_authority::ContinuityClass continuity, absl::Time now = absl::Now());

// The peer at the other end of the channel proves the requested authority (rules and texts of
// wire::bind_peer_authority); of the route only its authority is read.
absl::StatusOr<routed_authority::AuthorityBinding> bind_peer_authority(
    const routed_authority::AuthorityRef& requested,
    const routed_authority::TransportDerivedPeer& peer,
    const std::optional<routed_authority::IssuerRoute>& route,
    routed_authority::ContinuityClass continuity, absl::Time now = absl::Now());
absl::StatusOr<routed_authority::AuthorityBinding> bind_peer_authority(
    const v2::AuthorityRef& requested, const routed_authority::TransportDerivedPeer& peer,
    const std::optional<routed_authority::IssuerRoute>& route,
    routed_authority::ContinuityClass continuity, absl::Time now = absl::Now());

// The policy of a stage reached along `edge`: the receiving handler passes the bound_edge of the
// request's claims envelope (wire::request_edge), the requester none.
routed_authority::StageDisclosurePolicy resolve_stage_disclosure_policy(
    absl::string_view path_family, absl::string_view stage_ref,
    const std::optional<std::string>& edge);
routed_authority::StageDisclosurePolicy resolve_stage_disclosure_policy(
    const v2::RoutedAuthorityRequest& request, const std::optional<std::string>& edge);

// What the stage may be told, given the binding obtained for it (none: nothing sensitive).
absl::Status admit_stage_disclosure(
    const v2::RoutedAuthorityRequest& request,
    const routed_authority::StageDisclosurePolicy& policy,
    const std::optional<routed_authority::AuthorityBinding>& binding, absl::Time now = absl::Now());

// A request that the receiving daemon admitted, in the daemon's form.
struct AdmittedRoutedStage {
  v2::RoutedAuthorityRequest request;  // as the wire rules read it
  routed_authority::StageDisclosurePolicy policy;
  routed_authority::TransportDerivedPeer peer;
  routed_authority::AuthorityBinding binding;  // receiver-local
};

// How far the receiving side got with one request, for the call's span: what it learnt on the
// way is set, the rest stays empty.
struct RoutedStageTrace {
  bool converted = false;  // the request read into the daemon's form
  std::optional<routed_authority::PeerAuthClass> peer_auth_class;  // of the derived peer
  std::optional<routed_authority::ContinuityClass> continuity;     // of the stage's policy
  std::optional<std::string> binding_failure;  // the receiver-local binding's refusal
  std::optional<bool> disclosure_blocked;      // once the disclosure was judged
};

// The receiving side in order: read the request (the conversion's refusal), derive the peer, look
// the policy up (edge from the claims envelope), check the hop report, bind the authority to
// this daemon and admit the disclosure. `receiver_id` is the daemon id the payload transport
// broker holds; without a broker there is none, and a request that passed the hop check is
// refused with FailedPrecondition "payload transport broker unavailable". The first failure is
// returned and nothing is bound; `trace`, when given, says how far it got.
absl::StatusOr<AdmittedRoutedStage> admit_routed_stage(
    const v2::RoutedAuthorityRequest& request,
    const routed_authority::TransportPeerSnapshot& snapshot,
    const std::optional<std::string>& receiver_id, absl::Time now = absl::Now(),
    RoutedStageTrace* trace = nullptr);

// The requester's admission of an owner's reply: it answers the stage that was sent
// (wire::check_reply_echo), the issuer's route is still there (Unavailable "issuer route
// unavailable during reply admission") and, on a direct stage, unchanged in daemon id and
// address since the stage was sent (Unavailable "issuer continuity lost during reply admission"),
// the reply channel proves the authority (a mutually authenticated peer binds it; a local
// trusted channel passes on a direct stage when the peer's address is the route's endpoint;
// otherwise Unauthenticated "reply peer identity does not satisfy authority binding"), and a
// continuation is admitted (admit_authority_continuation).
absl::Status admit_owner_stage_reply(
    const v2::RoutedAuthorityRequest& request, const v2::OwnerStageReply& reply,
    const routed_authority::TransportDerivedPeer& reply_peer,
    const std::optional<routed_authority::IssuerRoute>& route_at_send,
    const std::optional<routed_authority::IssuerRoute>& current_route,
    routed_authority::ContinuityClass continuity, absl::Time now = absl::Now());

// A continuation along `edge` (reply admission passes the continuation's own edge_ref): the one
// declared edge, the parts the reply kind requires, and its claims enveloped for the next
// authority (wire::check_authority_continuation).
absl::Status admit_authority_continuation(const v2::RoutedAuthorityRequest& request,
                                          const v2::OwnerStageReply& reply, absl::string_view edge,
                                          absl::Time now = absl::Now());

}  // namespace marrowgate::daemon
