/*
 * Checks that a serving capability is complete for its subject kind, then counts it and hands it
 * back. The check stops at the first gap, and a refused record returns before the metric is
 * touched. The label helpers turn the numeric kinds into metric attributes.
 */
#include "daemon/service/payload_transport/mint_serving_capability.h"

#include <memory>
#include <string>
#include <utility>

#include "core/common/otel/metrics.h"

namespace marrowgate::daemon {
namespace {

// A value without a case of its own is labelled "backing", so the attribute takes just three
// values whatever number comes in. owner_label does the same with "inline_copy_window".
const char* subject_label(uint8_t kind) {
  switch (kind) {
    case kSubjectCopiedPayload:
      return "copied_payload";
    case kSubjectPolicyBackedPath:
      return "policy_backed_path";
    default:
      return "backing";
  }
}

const char* owner_label(uint8_t kind) {
  switch (kind) {
    case kOwnerPayloadRefToken:
      return "payload_ref_token";
    case kOwnerRetentionHandle:
      return "retention_handle";
    case kOwnerPersistenceTask:
      return "persistence_task";
    default:
      return "inline_copy_window";
  }
}

void record_serving_capability_metric(const char* operation, uint8_t subject_kind,
                                      uint8_t owner_kind) {
  // Built once on first use, under the language's guarantee for local statics, and never freed, so
  // it can still be used during process exit. It keeps the meter provider of that first call; one
  // installed later is not picked up.
  static const std::shared_ptr<common::otel::IUInt64Counter>* const counter = [] {
    return new std::shared_ptr<common::otel::IUInt64Counter>(
        common::otel::get_meter_provider()
            ->get_meter(common::otel::kInstrumentationName, common::otel::kInstrumentationVersion,
                        "")
            ->create_uint64_counter("mw_serving_capability_total", "", ""));
  }();
  // Without a counter the mint still succeeds and merely goes uncounted.
  if (*counter == nullptr) return;
  (*counter)->add(uint64_t{1}, {{"operation", std::string(operation)},
                                {"subject_kind", std::string(subject_label(subject_kind))},
                                {"owner_kind", std::string(owner_label(owner_kind))}});
}

absl::Status invalid(const char* message) { return absl::InvalidArgumentError(message); }

absl::Status check(const ServingCapability& c) {
  if (c.capability_id.empty()) return invalid("capability_id is required");
  if (c.lifecycle_owner_ref.owner_id.empty()) {
    return invalid("lifecycle_owner_ref.owner_id is required");
  }
  if (c.subject_kind == kSubjectPolicyBackedPath) {
    if (!c.policy_visibility_ref.has_value()) {
      return invalid("policy-backed capability requires policy_visibility_ref");
    }
    if (c.policy_visibility_ref->path_id.empty() || c.policy_visibility_ref->control_ref.empty()) {
      return invalid("policy_visibility_ref is incomplete");
    }
    return absl::OkStatus();
  }
  // The policy-backed kind has returned by now, so what passes here needs no more than the two ids
  // checked at the top.
  if (c.subject_kind != kSubjectBacking) return absl::OkStatus();
  if (!c.backing_identity.has_value()) {
    return invalid("backing capability requires backing_identity");
  }
  // Emptiness is tested on its own because two empty ids would be equal and pass the comparison.
  if (c.backing_identity->backing_id.empty() ||
      c.backing_identity->backing_id != c.backing_identity->replica_key.artifact_id) {
    return invalid("backing_identity must match replica_key.artifact_id");
  }
  if (c.backing_instance_generation == 0) {
    return invalid("backing capability requires backing_instance_generation");
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<ServingCapability> mint_serving_capability(ServingCapability candidate) {
  // Checked before the move, while candidate still holds its fields; the metric below reads its
  // kinds from minted for the same reason.
  if (absl::Status valid = check(candidate); !valid.ok()) return valid;
  ServingCapability minted = std::move(candidate);
  record_serving_capability_metric("mint", minted.subject_kind,
                                   minted.lifecycle_owner_ref.owner_kind);
  return minted;
}

}  // namespace marrowgate::daemon
