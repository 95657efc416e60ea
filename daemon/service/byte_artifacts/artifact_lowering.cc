/*
 * Turns a request into a validated plan in two phases: it first settles the source's descriptor
 * and size, reading the request without changing its fields, then moves the request's contents
 * into the plan. Checks that can refuse early belong in the first phase, since after the moves the
 * caller's request is no longer usable for another try.
 */
#include "daemon/service/byte_artifacts/artifact_lowering.h"

#include <utility>

#include "core/common/status_macros.h"
#include "daemon/service/materialization/disk_import/materialization_disk_resolve_utils.h"

namespace marrowgate::daemon {

using store::runtime::ingestion::ArtifactLoweringPlan;
using store::runtime::ingestion::ResolvedSourceDescriptor;

absl::StatusOr<ArtifactLoweringPlan> lower_to_artifact_plan(ArtifactLoweringRequest& request) {
  if (request.source_loader == nullptr) {
    return absl::InvalidArgumentError("lower_to_artifact_plan requires source_loader");
  }
  // A reference into the request, not a copy, so it must be used before the moves below. With no
  // physical id, transport id "t1" and logical id "a", the name is "t1".
  const std::string& source_name =
      !request.physical_artifact_id.empty()   ? request.physical_artifact_id
      : !request.transport_request_id.empty() ? request.transport_request_id
                                              : request.logical_artifact_id;
  ResolvedSourceDescriptor resolved;
  if (request.resolved_source_descriptor.has_value()) {
    // Copied, so the request keeps its descriptor if a later check refuses.
    resolved = *request.resolved_source_descriptor;
  } else {
    // The loader is initialised before it is asked for its size.
    MG_RETURN_IF_ERROR(request.source_loader->initialize());
    MG_ASSIGN_OR_RETURN(const uint64_t size, request.source_loader->size_bytes());
    resolved = ResolvedSourceDescriptor{source_name,
                                        size,
                                        true,
                                        static_cast<uint8_t>(request.mode != 2 ? 1 : 0),
                                        static_cast<uint8_t>(request.mode == 2 ? 1 : 0),
                                        0,
                                        request.mode};
  }
  if (!resolved.authoritative_size) {
    return absl::InvalidArgumentError(
        "lower_to_artifact_plan requires authoritative resolved source size");
  }
  // An expectation of 100 against a resolved 96 is refused here. This runs before the zero check,
  // so an expected 100 against an empty source is reported as a mismatch.
  if (request.exact_size_bytes != 0 && request.exact_size_bytes != resolved.size_bytes) {
    return absl::FailedPreconditionError(
        "lower_to_artifact_plan exact source size does not match expected size");
  }
  const uint64_t size = resolved.size_bytes;
  if (size == 0) {
    return absl::InvalidArgumentError("lower_to_artifact_plan requires exact_size_bytes > 0");
  }

  ArtifactLoweringPlan plan;
  plan.logical_artifact_id = std::move(request.logical_artifact_id);
  plan.physical_artifact_id = std::move(request.physical_artifact_id);
  plan.transport_request_id = std::move(request.transport_request_id);
  plan.target_device = std::move(request.target_device);
  plan.source_loader = std::move(request.source_loader);
  // One source segment spans the whole payload from offset 0, so the bytes are taken in order and
  // without gaps.
  plan.byte_range_map = store::loader::ByteRangeMap{
      size, 1, {{store::loader::ByteRangeSegmentKind::kSource, 0, size, 0, 0}}};
  plan.selection_identity = std::move(request.selection_identity);
  plan.resolved_source_descriptor = std::move(resolved);
  plan.declared_layout = std::move(request.layout);
  // Uses the resolved size, since the request's exact_size_bytes may be 0 for "no expectation".
  plan.canonical_index_json =
      request.canonical_index_json.empty()
          ? materialization_disk_resolve::byte_payload_canonical_index_json(size)
          : std::move(request.canonical_index_json);
  plan.hints = std::move(request.hints);
  plan.source_kind = request.mode;
  plan.into_target = std::move(request.into_target);
  plan.replica_target = std::move(request.replica_target);
  // Validation needs the finished plan, so its refusal comes after the request has been emptied.
  MG_RETURN_IF_ERROR(store::runtime::ingestion::validate_artifact_lowering_plan(plan));
  return plan;
}

}  // namespace marrowgate::daemon
