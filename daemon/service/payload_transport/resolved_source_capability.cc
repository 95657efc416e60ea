/*
 * Validates a resolved source in two stages: first the rules common to every source form, then
 * those of the single form found present, returning at the first rule broken.
 */
#include "daemon/service/payload_transport/resolved_source_capability.h"

namespace marrowgate::daemon {
namespace {

absl::Status invalid(const char* message) { return absl::InvalidArgumentError(message); }

}  // namespace

absl::Status ResolvedSourceCapability::validate() const {
  if (selection_identity.artifact_id.empty()) {
    return invalid("ResolvedSourceCapability requires selection_identity.artifact_id");
  }
  // Presence is counted per form, so none (0) and, say, a token plus an inline copy (2) are both
  // refused. An inline payload of zero bytes still counts, since the test is on the pointer.
  const int forms = (policy_source_ref.has_value() ? 1 : 0) + (payload_ref.empty() ? 0 : 1) +
                    (inline_payload != nullptr ? 1 : 0) + (local_body.has_value() ? 1 : 0);
  if (forms != 1)
    return invalid("ResolvedSourceCapability requires exactly one concrete source form");
  if (serving_capability.capability_id.empty()) {
    return invalid("ResolvedSourceCapability requires serving_capability");
  }
  if (local_body.has_value()) {
    if (!local_body->has_local_handle || local_body->body_handle.empty()) {
      return invalid("ResolvedSourceCapability local body source requires a local body_handle");
    }
    // Zero doubles as "not set" and kSourcePolicyPath, so it is refused here and for the next two
    // forms but accepted for a policy-backed source.
    if (source_kind == 0) {
      return invalid("ResolvedSourceCapability local body source requires source_kind");
    }
  }
  if (inline_payload != nullptr && source_kind == 0) {
    return invalid("ResolvedSourceCapability inline payload source requires source_kind");
  }
  if (!payload_ref.empty() && source_kind == 0) {
    return invalid("ResolvedSourceCapability payload_ref source requires source_kind");
  }
  if (policy_source_ref.has_value() && policy_source_ref->path_id.empty()) {
    return invalid("ResolvedSourceCapability policy-backed source requires policy_source_ref");
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::daemon
