#include "core/store/components/global_store_checks.h"

#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::store::components {

using ::marrowgate::common::av;

absl::Status check_required(std::string_view operation, std::string_view field,
                            std::string_view value) {
  if (!value.empty()) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(av(operation), " requires ", av(field)));
}

absl::Status check_required_all(std::string_view operation, std::string_view fields,
                                std::initializer_list<std::string_view> values) {
  for (std::string_view value : values) {
    if (value.empty()) {
      return absl::InvalidArgumentError(absl::StrCat(av(operation), " requires ", av(fields)));
    }
  }
  return absl::OkStatus();
}

absl::Status check_memory_tier_lease_ack(const MemoryTierLeaseAck& ack) {
  if (!ack.artifact_id.empty()) return absl::OkStatus();
  return absl::InvalidArgumentError("artifact_id is required for MemoryTierLease acknowledgements");
}

absl::Status check_artifact_metadata(const common::v1::ArtifactDescriptor& descriptor,
                                     std::string_view canonical_index_data) {
  MG_RETURN_IF_ERROR(check_required("upsert_artifact_metadata", "descriptor.artifact_id",
                                    descriptor.artifact_id()));
  return check_required("upsert_artifact_metadata", "canonical_index_data", canonical_index_data);
}

absl::Status check_view_state_update(const ArtifactViewStateUpdate& update) {
  MG_RETURN_IF_ERROR(
      check_required("update_artifact_view_state", "artifact_id", update.artifact_id));
  if (!update.view_id.empty()) return absl::OkStatus();
  // A present data hash is a payload even when it is empty.
  const bool payload = update.view_size_bytes != 0 || !update.view_spec_json.empty() ||
                       update.view_data_hash.has_value() || update.mark_verified ||
                       update.canonical_total_bytes != 0 || update.canonical_covered_bytes != 0 ||
                       !update.canonical_ranges.empty();
  if (payload) {
    return absl::InvalidArgumentError("update_artifact_view_state view payload requires view_id");
  }
  if (!update.proof_digests.empty()) {
    return absl::InvalidArgumentError("update_artifact_view_state proof digests require view_id");
  }
  return absl::OkStatus();
}

absl::Status check_view_metadata_ids(std::string_view artifact_id, std::string_view view_id) {
  return check_required_all("get_view_metadata", "artifact_id and view_id", {artifact_id, view_id});
}

absl::Status check_slot_occupancy_upsert(const AssemblySlotOccupancyRecord& occupancy) {
  MG_RETURN_IF_ERROR(check_required_all("upsert_assembly_slot_occupancy", "attempt_id and slot_id",
                                        {occupancy.attempt_id, occupancy.slot_id}));
  // An accepted contribution without an expiry would hold its slot for ever.
  if (occupancy.state == "accepted" && !occupancy.lease_expires_at.has_value()) {
    return absl::InvalidArgumentError("accepted slot occupancies require lease_expires_at");
  }
  return absl::OkStatus();
}

absl::Status check_proof_commitments_write(
    const global_store::v1::WriteTensorProofCommitmentsRequest& request) {
  MG_RETURN_IF_ERROR(check_required("write_tensor_proof_commitments", "mi2_id", request.mi2_id()));
  return check_required("write_tensor_proof_commitments", "proof_schema_version",
                        request.proof_schema_version());
}

absl::Status check_proof_commitments_check(
    const global_store::v1::CheckProofCommitmentsMatchRequest& request) {
  constexpr std::string_view kOperation = "check_proof_commitments_match";
  MG_RETURN_IF_ERROR(check_required_all(kOperation, "assembly_id and mi2_id",
                                        {request.assembly_id(), request.mi2_id()}));
  MG_RETURN_IF_ERROR(
      check_required(kOperation, "proof_schema_version", request.proof_schema_version()));
  if (request.tensor_names().empty()) {
    return absl::InvalidArgumentError("check_proof_commitments_match requires tensor_names");
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::store::components
