/*
 * Carries gRPC calls and protobuf messages to the wire rules and turns their verdicts into the
 * daemon's records. A call is reduced to a snapshot, the snapshot to a derived peer, and that peer
 * is what the later checks judge. admit_routed_stage runs the receiving daemon's checks in a fixed
 * order and hands out a stage once the last has passed; admit_owner_stage_reply does the same for
 * the requester when the owner answers. Peers and authorities go back to wire form when a rule is
 * asked, so the two directions of conversion must agree. Calls share no state.
 */
#include "daemon/service/payload_transport/routed_authority_admission.h"

#include <memory>
#include <utility>

#include "daemon/service/rpc/peer_locality.h"
#include "grpcpp/client_context.h"
#include "grpcpp/security/auth_context.h"
#include "grpcpp/server_context.h"

namespace marrowgate::daemon {
namespace {

namespace ra = routed_authority;
using materialization_target_storage::is_local_peer;
using materialization_target_storage::peer_address_equals;

// The wire enumerations count from 1 (0 is unspecified); the daemon's from 0. Both read
// unspecified and unlisted values as the internal authority.
ra::AuthorityKind native_kind(int wire_kind) {
  // Wire 5 becomes native 4; 0 and 42 are both read as 6 first and become 5. The subtraction
  // relies on the reader returning a listed kind, since a 0 passed through would become -1.
  return static_cast<ra::AuthorityKind>(wire::read_authority_kind(wire_kind) - 1);
}
ra::FencingPrincipalKind native_principal_kind(int wire_kind) {
  return static_cast<ra::FencingPrincipalKind>(wire::read_fencing_principal_kind(wire_kind) - 1);
}

// The native kinds are one byte; a byte past the listed kinds goes out as the wire's unspecified
// value, never as a neighbouring enum number that a peer would read as some other kind.
template <typename Kind>
int wire_kind_of(Kind kind) {
  // Native 5 goes out as 6, while 6 and 200 go out as 0. The limit serves both kind enumerations,
  // so a kind added past 5 in either needs it raised, or it leaves as unspecified and is read back
  // as internal.
  const int k = static_cast<int>(kind);
  return k <= 5 ? k + 1 : 0;
}

ra::TransportPeerSnapshot snapshot_of(std::string peer,
                                      const std::shared_ptr<const grpc::AuthContext>& auth) {
  ra::TransportPeerSnapshot snapshot;
  snapshot.peer = std::move(peer);
  // Without a context the defaults stand: not authenticated, no property name, no identities. The
  // peer can then be classed by its address alone.
  if (auth == nullptr) return snapshot;
  snapshot.is_peer_authenticated = auth->IsPeerAuthenticated();
  snapshot.peer_identity_property_name = auth->GetPeerIdentityPropertyName();
  // A string_ref points into memory of the authentication context, so each value is copied by
  // pointer and length; the snapshot can then outlive the call. The order is kept because the
  // first matching identity decides the peer's authority.
  for (const grpc::string_ref& value : auth->GetPeerIdentity()) {
    snapshot.peer_identities.emplace_back(value.data(), value.size());
  }
  return snapshot;
}

wire::TransportPeer wire_peer(const ra::TransportPeerSnapshot& snapshot) {
  // Locality is settled here from the peer URI and handed over as a plain flag. The fields are
  // filled by position, so the order must follow the struct's declaration.
  return wire::TransportPeer{snapshot.peer, snapshot.is_peer_authenticated,
                             snapshot.peer_identity_property_name, snapshot.peer_identities,
                             is_local_peer(snapshot.peer)};
}

ra::TransportDerivedPeer from_hop(const wire::DerivedHop& hop) {
  ra::TransportDerivedPeer peer;
  peer.peer_auth_class = static_cast<ra::PeerAuthClass>(wire::hop_class_attribute(hop.auth_class));
  // The transport kind takes the class's number, which works while both enumerations count alike:
  // 1 is the trusted channel in one and local in the other.
  peer.transport_kind = static_cast<ra::TransportKind>(peer.peer_auth_class);
  peer.principal = hop.principal;
  peer.authenticated_identity = hop.authenticated_identity;
  if (hop.presented_authority.has_value()) {
    peer.authority_ref = authority_ref_from_proto(*hop.presented_authority);
  }
  peer.transport_peer = hop.transport_peer;
  return peer;
}

// The way back from from_hop, used whenever a rule needs the peer again. The transport kind is
// dropped because the class already determines it.
wire::DerivedHop to_hop(const ra::TransportDerivedPeer& peer) {
  wire::DerivedHop hop;
  switch (peer.peer_auth_class) {
    case ra::PeerAuthClass::kDaemonMutualAuth:
      hop.auth_class = v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DAEMON_MUTUAL_AUTH;
      break;
    case ra::PeerAuthClass::kDeploymentTrustedChannel:
      hop.auth_class = v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DEPLOYMENT_TRUSTED_CHANNEL;
      break;
    // A class outside the enumeration falls to the weakest one, so an odd value can't gain
    // strength on the way to the rules.
    default:
      hop.auth_class = v2::ROUTED_DAEMON_HOP_AUTH_CLASS_LEGACY_UNAUTHENTICATED;
      break;
  }
  hop.principal = peer.principal;
  hop.authenticated_identity = peer.authenticated_identity;
  if (peer.authority_ref.has_value()) {
    hop.presented_authority = authority_ref_to_proto(*peer.authority_ref);
  }
  hop.transport_peer = peer.transport_peer;
  return hop;
}

// Mapped by name because the numbers differ: a cast would turn replicated, 2 in the continuity
// class, into presented successor, which is 2 in the result.
ra::AuthorityBindingContinuity binding_continuity(ra::ContinuityClass continuity) {
  switch (continuity) {
    case ra::ContinuityClass::kReplicatedAuthority:
      return ra::AuthorityBindingContinuity::kReplicated;
    case ra::ContinuityClass::kPresentedAuthoritySuccessor:
      return ra::AuthorityBindingContinuity::kPresentedSuccessor;
    default:
      return ra::AuthorityBindingContinuity::kDirect;
  }
}

ra::AuthorityBinding make_binding(ra::AuthorityRef authority, const ra::TransportDerivedPeer& peer,
                                  ra::AuthorityBindingContinuity continuity, absl::string_view kind,
                                  absl::Time now) {
  ra::AuthorityBinding binding;
  binding.authority = std::move(authority);
  binding.peer = peer;
  binding.continuity = continuity;
  binding.binding_kind = std::string(kind);
  binding.bound_at = now;
  return binding;
}

// Shared by the two reply channel refusals, so a requester gets the same answer for a wrong local
// endpoint and for a channel too weak to judge.
absl::Status reply_peer_unbound() {
  return absl::UnauthenticatedError("reply peer identity does not satisfy authority binding");
}

}  // namespace

ra::AuthorityRef authority_ref_from_proto(const v2::AuthorityRef& ref) {
  ra::AuthorityRef out;
  out.kind = native_kind(ref.authority_kind());
  out.authority_id = ref.authority_id();
  // Presence is carried over as well as content: a fencing context with epoch 0 and no context at
  // all are different authorities when compared.
  if (ref.has_fencing_context()) {
    const v2::RoutedFencingContext& fencing = ref.fencing_context();
    out.fencing_context = ra::RoutedFencingContext{native_principal_kind(fencing.principal_kind()),
                                                   fencing.principal_id(), fencing.epoch()};
  }
  return out;
}

v2::AuthorityRef authority_ref_to_proto(const ra::AuthorityRef& ref) {
  v2::AuthorityRef out;
  out.set_authority_kind(static_cast<v2::RoutedAuthorityKind>(wire_kind_of(ref.kind)));
  out.set_authority_id(ref.authority_id);
  if (ref.fencing_context.has_value()) {
    // The mutable accessor creates the message, so it must stay behind the presence check;
    // otherwise a reference without fencing would come back with an empty one and no longer equal
    // itself.
    v2::RoutedFencingContext* fencing = out.mutable_fencing_context();
    fencing->set_principal_kind(static_cast<v2::RoutedFencingPrincipalKind>(
        wire_kind_of(ref.fencing_context->principal_kind)));
    fencing->set_principal_id(ref.fencing_context->principal_id);
    fencing->set_epoch(ref.fencing_context->epoch);
  }
  return out;
}

ra::TransportPeerSnapshot snapshot_server_transport_peer(const grpc::ServerContext& context) {
  return snapshot_of(context.peer(), context.auth_context());
}

ra::TransportPeerSnapshot snapshot_client_transport_peer(const grpc::ClientContext& context) {
  return snapshot_of(context.peer(), context.auth_context());
}

ra::TransportDerivedPeer derive_transport_peer(const ra::TransportPeerSnapshot& snapshot) {
  return from_hop(wire::derive_hop_class(wire_peer(snapshot)));
}

absl::Status check_sender_hop_auth(const v2::RoutedAuthorityRequest& request,
                                   const ra::TransportDerivedPeer& peer) {
  // A request without a report claims nothing that the channel could contradict.
  if (!request.has_hop_auth_context()) return absl::OkStatus();
  return wire::check_hop_report(request.hop_auth_context(), to_hop(peer));
}

v2::BatchItemStatus route_admission_item_status(const absl::Status& status) {
  return wire::route_stage_status_for(status);
}

absl::StatusOr<ra::AuthorityBinding> bind_receiver_local_authority(
    const v2::AuthorityRef& requested, absl::string_view own_daemon_id,
    const ra::TransportDerivedPeer& peer, ra::ContinuityClass continuity, absl::Time now) {
  if (absl::Status s = wire::check_receiver_binding(requested, own_daemon_id); !s.ok()) return s;
  // The recorded continuity is the one the caller's policy gives. Nothing about the peer was
  // proved, so even an unauthenticated remote peer is recorded with a valid binding.
  return make_binding(authority_ref_from_proto(requested), peer, binding_continuity(continuity),
                      ra::kReceiverLocalAuthorityBinding, now);
}

absl::StatusOr<ra::AuthorityBinding> bind_peer_authority(
    const ra::AuthorityRef& requested, const ra::TransportDerivedPeer& peer,
    const std::optional<ra::IssuerRoute>& route, ra::ContinuityClass continuity, absl::Time now) {
  std::optional<v2::AuthorityRef> located;
  // Without a route `located` stays empty, and there is no located authority to compare with the
  // requested one.
  if (route.has_value()) located = authority_ref_to_proto(route->authority);
  absl::StatusOr<wire::PeerBindingKind> kind = wire::bind_peer_authority(
      authority_ref_to_proto(requested), to_hop(peer), located, continuity);
  if (!kind.ok()) return kind.status();
  // Kind and continuity follow the proof the rules accepted, not the continuity the caller asked
  // for. The direct case leaves the switch and shares the final return.
  switch (*kind) {
    case wire::PeerBindingKind::kReplicated:
      return make_binding(requested, peer, ra::AuthorityBindingContinuity::kReplicated,
                          ra::kReplicatedAuthorityBinding, now);
    case wire::PeerBindingKind::kPresentedSuccessor:
      return make_binding(requested, peer, ra::AuthorityBindingContinuity::kPresentedSuccessor,
                          ra::kPresentedAuthoritySuccessorBinding, now);
    case wire::PeerBindingKind::kDirect:
      break;
  }
  return make_binding(requested, peer, ra::AuthorityBindingContinuity::kDirect,
                      ra::kDirectPeerBinding, now);
}

absl::StatusOr<ra::AuthorityBinding> bind_peer_authority(
    const v2::AuthorityRef& requested, const ra::TransportDerivedPeer& peer,
    const std::optional<ra::IssuerRoute>& route, ra::ContinuityClass continuity, absl::Time now) {
  // Converting first lets both overloads judge the same form, so an unspecified wire kind is
  // treated as internal authority here too.
  return bind_peer_authority(authority_ref_from_proto(requested), peer, route, continuity, now);
}

ra::StageDisclosurePolicy resolve_stage_disclosure_policy(absl::string_view path_family,
                                                          absl::string_view stage_ref,
                                                          const std::optional<std::string>& edge) {
  return wire::stage_policy(path_family, stage_ref, edge);
}

ra::StageDisclosurePolicy resolve_stage_disclosure_policy(const v2::RoutedAuthorityRequest& request,
                                                          const std::optional<std::string>& edge) {
  return resolve_stage_disclosure_policy(request.path_family(), request.stage_ref(), edge);
}

absl::Status admit_stage_disclosure(const v2::RoutedAuthorityRequest& request,
                                    const ra::StageDisclosurePolicy& policy,
                                    const std::optional<ra::AuthorityBinding>& binding,
                                    absl::Time now) {
  // The rules learn whether a binding exists, not what it says, so callers must pass the one
  // obtained for this very request.
  return wire::check_disclosure(request, policy, binding.has_value(), now);
}

absl::StatusOr<AdmittedRoutedStage> admit_routed_stage(
    const v2::RoutedAuthorityRequest& request, const ra::TransportPeerSnapshot& snapshot,
    const std::optional<std::string>& receiver_id, absl::Time now, RoutedStageTrace* trace) {
  RoutedStageTrace unused;
  // A throwaway trace stands in when the caller wants none, which lets the steps below record
  // without null checks.
  RoutedStageTrace& seen = trace != nullptr ? *trace : unused;
  // Conversion goes first, so a malformed request is refused with the trace untouched. The result
  // is set aside until the end; the checks below work on the request as received.
  absl::StatusOr<v2::RoutedAuthorityRequest> read = wire::read_routed_request(request);
  if (!read.ok()) return read.status();
  seen.converted = true;
  AdmittedRoutedStage stage;
  stage.peer = derive_transport_peer(snapshot);
  // Neither deriving the peer nor looking up the policy can fail, so both are traced before the
  // hop check and are known even when that check refuses.
  stage.policy = resolve_stage_disclosure_policy(request, wire::request_edge(request));
  seen.peer_auth_class = stage.peer.peer_auth_class;
  seen.continuity = stage.policy.continuity;
  if (absl::Status s = check_sender_hop_auth(request, stage.peer); !s.ok()) return s;
  // Placed after the hop check: a request with a false report gets that refusal even when there is
  // no broker.
  if (!receiver_id.has_value()) {
    return absl::FailedPreconditionError("payload transport broker unavailable");
  }
  absl::StatusOr<ra::AuthorityBinding> binding = bind_receiver_local_authority(
      request.authority_ref(), *receiver_id, stage.peer, stage.policy.continuity, now);
  if (!binding.ok()) {
    seen.binding_failure = std::string(binding.status().message());
    return binding.status();
  }
  if (absl::Status s = admit_stage_disclosure(request, stage.policy, *binding, now); !s.ok()) {
    // The flag has three states: unset when an earlier step refused, true when the disclosure was
    // refused, false when it passed.
    seen.disclosure_blocked = true;
    return s;
  }
  seen.disclosure_blocked = false;
  // Binding and request move into the result after the last check, so a refused request leaves
  // nothing behind.
  stage.binding = *std::move(binding);
  stage.request = *std::move(read);
  return stage;
}

absl::Status admit_owner_stage_reply(const v2::RoutedAuthorityRequest& request,
                                     const v2::OwnerStageReply& reply,
                                     const ra::TransportDerivedPeer& reply_peer,
                                     const std::optional<ra::IssuerRoute>& route_at_send,
                                     const std::optional<ra::IssuerRoute>& current_route,
                                     ra::ContinuityClass continuity, absl::Time now) {
  if (absl::Status s = wire::check_reply_echo(request, reply); !s.ok()) return s;
  // Required for every continuity, because the cases below take the authority or the endpoint from
  // the current route.
  if (!current_route.has_value()) {
    return absl::UnavailableError("issuer route unavailable during reply admission");
  }
  if (continuity == ra::ContinuityClass::kDirect && route_at_send.has_value() &&
      (route_at_send->issuer_daemon_id != current_route->issuer_daemon_id ||
       route_at_send->endpoint_address != current_route->endpoint_address)) {
    return absl::UnavailableError("issuer continuity lost during reply admission");
  }
  // The reply channel must prove the authority: a mutually authenticated peer binds it; a local
  // trusted channel passes on a direct stage when it answered from the route's endpoint.
  switch (reply_peer.peer_auth_class) {
    case ra::PeerAuthClass::kDaemonMutualAuth:
      // The route passed is the current one, so a route that meanwhile names another authority
      // fails here even with a matching peer.
      if (absl::StatusOr<ra::AuthorityBinding> bound = bind_peer_authority(
              request.authority_ref(), reply_peer, current_route, continuity, now);
          !bound.ok()) {
        return bound.status();
      }
      break;
    case ra::PeerAuthClass::kDeploymentTrustedChannel:
      // Being local isn't enough: a reply from another port on the same host fails the address
      // comparison.
      if (continuity == ra::ContinuityClass::kDirect && is_local_peer(reply_peer.transport_peer) &&
          peer_address_equals(reply_peer.transport_peer, current_route->endpoint_address)) {
        break;
      }
      return reply_peer_unbound();
    default:
      return reply_peer_unbound();
  }
  // Judged last, so what a reply says about the next authority counts only after its channel has
  // proved who sent it.
  return wire::check_continuation(request, reply, now);
}

absl::Status admit_authority_continuation(const v2::RoutedAuthorityRequest& request,
                                          const v2::OwnerStageReply& reply, absl::string_view edge,
                                          absl::Time now) {
  // The edge comes separately from the reply, and a continuation whose own edge_ref differs is
  // refused.
  return wire::check_authority_continuation(request, reply, edge, now);
}

}  // namespace marrowgate::daemon
