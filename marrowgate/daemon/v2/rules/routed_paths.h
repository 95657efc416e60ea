#pragma once

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// The two routed authority paths the daemon serves: the payload_ref issuer validation
// ("immediate_lowering") and the target publication workflow ("gate_continue_then_adopt"). These
// are the path rules that need no daemon state; token verification and the publication registry
// stay with their owners. Pure and thread-safe.
namespace marrowgate::daemon::wire {

namespace v2 = ::marrowgate::daemon::v2;

// The issuer authority a payload_ref credential names: an "issuer_daemon" route principal with an
// id, as an ISSUER_DAEMON authority without fencing; the credential must be address-derived.
// FailedPrecondition otherwise.
absl::StatusOr<v2::AuthorityRef> payload_ref_issuer_authority(
    const v2::PortableParsedCredential& credential);

// The stage request a requester sends to a payload_ref's issuer: the issuer authority, the
// immediate_lowering/issuer_validate stage, the credential, the token as raw evidence, the hop
// report, the root request id and both envelopes (bootstrap-safe and owner-scoped sensitive),
// addressed to the issuer and expiring with the credential.
v2::RoutedAuthorityRequest build_payload_ref_issuer_request(
    const v2::AuthorityRef& issuer, const v2::PortableParsedCredential& credential,
    absl::string_view token, const v2::DaemonHopAuthContext& hop,
    absl::string_view root_request_id);

// The issuer's first checks of an admitted request: raw evidence is present. Returns the token.
absl::StatusOr<std::string> payload_ref_issuer_evidence(const v2::RoutedAuthorityRequest& request);

// The target publication stages' first checks: the authority is this daemon without fencing, as
// the workflow owner at "workflow_gate" and as the issuer at "issuer_validate", and raw evidence is
// present. Returns the token. FailedPrecondition.
absl::StatusOr<std::string> target_publication_stage_evidence(
    const v2::RoutedAuthorityRequest& request, absl::string_view own_daemon_id);

// The state of the publish workflow operation a workflow gate finds for the publication.
enum class PublishWorkflowState {
  kNone,
  kPending,
  kRunning,
  kDegraded,
  kSucceeded,
  kFailed,
  kCancelled
};

struct WorkflowGateFacts {
  PublishWorkflowState state = PublishWorkflowState::kNone;
  std::string publication_id;
  // A failed or cancelled operation's error: its code name in lower snake case and its message.
  std::string error_code;
  std::string error_message;
  // The issuer to continue with, and when the presented credential expires.
  v2::AuthorityRef issuer;
  absl::Time credential_expires_at = absl::InfinitePast();
};

// The workflow gate's reply by the operation state: attach to running work, replay a finished
// one as terminal, or continue with the issuer over "workflow_to_issuer" with one
// publish_workflow_gate claim and its envelope.
v2::OwnerStageReply workflow_gate_reply(const v2::RoutedAuthorityRequest& request,
                                        const WorkflowGateFacts& facts);

// A terminal reply of the publication path: SEMANTIC_SUCCESS for "ok", SEMANTIC_REJECT otherwise,
// answered by the requested authority.
v2::OwnerStageReply publication_terminal_reply(const v2::RoutedAuthorityRequest& request,
                                               absl::string_view status_code,
                                               absl::string_view family_payload,
                                               absl::string_view diagnostics);

}  // namespace marrowgate::daemon::wire
