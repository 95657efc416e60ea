#pragma once

#include <cstdint>
#include <string>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon::wire::testing {

// Parses a message from text format, failing the test on a parse error.
template <typename T>
T parse_text(const std::string& text) {
  T message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// A request to issuer "issuer-1" that the issuer admits for (immediate_lowering, issuer_validate)
// at Unix time 1000 s over a loopback hop: a portable credential with a bootstrap-safe envelope
// and raw evidence with an owner-scoped one, both addressed to the issuer, expiring at 2000 s, and
// a hop report of a deployment trusted channel.
inline ::marrowgate::daemon::v2::RoutedAuthorityRequest issuer_validate_request() {
  return parse_text<v2::RoutedAuthorityRequest>(R"(
    authority_ref { authority_kind: ROUTED_AUTHORITY_KIND_ISSUER_DAEMON authority_id: "issuer-1" }
    path_family: "immediate_lowering" stage_ref: "issuer_validate"
    portable_credential {
      address { route_principal_kind: "issuer_daemon" route_principal_id: "issuer-1"
                family: "serve" binding_space: "payload" binding_key_kind: "payload_id" binding_key: "p1" }
      front_door_kind: "payload_ref" binding_mode: "address_derived"
      credential_expires_at { seconds: 2000 } }
    forwardable_evidence { evidence_kind: ROUTED_CREDENTIAL_EVIDENCE_KIND_RAW_CREDENTIAL raw_credential_bytes: "tok" }
    hop_auth_context { auth_class: ROUTED_DAEMON_HOP_AUTH_CLASS_DEPLOYMENT_TRUSTED_CHANNEL }
    request_metadata { root_request_id: "payload-ref:p1" }
    portable_credential_envelope {
      audience_authority_ref { authority_kind: ROUTED_AUTHORITY_KIND_ISSUER_DAEMON authority_id: "issuer-1" }
      bound_root_request_id: "payload-ref:p1" bound_path_family: "immediate_lowering"
      payload_kind: ROUTED_DELEGATION_PAYLOAD_KIND_PORTABLE_CREDENTIAL
      delegation_class: ROUTED_DELEGATION_CLASS_BOOTSTRAP_SAFE expires_at { seconds: 2000 } }
    forwardable_evidence_envelope {
      audience_authority_ref { authority_kind: ROUTED_AUTHORITY_KIND_ISSUER_DAEMON authority_id: "issuer-1" }
      bound_root_request_id: "payload-ref:p1" bound_path_family: "immediate_lowering"
      payload_kind: ROUTED_DELEGATION_PAYLOAD_KIND_FORWARDABLE_EVIDENCE
      delegation_class: ROUTED_DELEGATION_CLASS_OWNER_SCOPED_SENSITIVE expires_at { seconds: 2000 } })");
}

// The same request addressed to `authority_id` (the authority, the credential's route principal
// and both envelopes' audience), its credential and envelopes expiring at Unix time
// `expires_at_s`.
inline ::marrowgate::daemon::v2::RoutedAuthorityRequest issuer_validate_request(
    const std::string& authority_id, int64_t expires_at_s) {
  v2::RoutedAuthorityRequest request = issuer_validate_request();
  request.mutable_authority_ref()->set_authority_id(authority_id);
  request.mutable_portable_credential()->mutable_address()->set_route_principal_id(authority_id);
  request.mutable_portable_credential()->mutable_credential_expires_at()->set_seconds(expires_at_s);
  for (v2::DelegationEnvelope* envelope : {request.mutable_portable_credential_envelope(),
                                           request.mutable_forwardable_evidence_envelope()}) {
    envelope->mutable_audience_authority_ref()->set_authority_id(authority_id);
    envelope->mutable_expires_at()->set_seconds(expires_at_s);
  }
  return request;
}

}  // namespace marrowgate::daemon::wire::testing
