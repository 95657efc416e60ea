#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/store/components/global_store_connection.h"

// The schema types this interface names, declared here so that its users need not parse the
// generated schema headers; the files that build or read these types include them.
namespace marrowgate::global_store::v1 {
class AssemblyLayoutBinding;
class CheckProofCommitmentsMatchRequest;
class CheckProofCommitmentsMatchResponse;
class LeafWrite;
class PieceProofDigestWrite;
class WriteTensorProofCommitmentsRequest;
class WriteTensorProofCommitmentsResponse;
}  // namespace marrowgate::global_store::v1

namespace marrowgate::layout::v1 {
class LayoutSpec;
class LayoutSpecRecord;
}  // namespace marrowgate::layout::v1

namespace marrowgate::operation::v1 {
class AcquireOperationLeaseRequest;
class AcquireOperationLeaseResponse;
class GetOperationRequest;
class GetOperationResponse;
class KeepaliveOperationLeaseRequest;
class KeepaliveOperationLeaseResponse;
class ReleaseOperationLeaseRequest;
class ReleaseOperationLeaseResponse;
class UpdateOperationRequest;
}  // namespace marrowgate::operation::v1

namespace marrowgate::store::components {

// The state of one view of an artifact, written by update_artifact_view_state. The view payload
// is every field but the ids and the two lists of writes.
struct ArtifactViewStateUpdate {
  std::string artifact_id;
  std::string view_id;  // empty: the update carries no view part
  std::string view_spec_json;
  uint64_t view_size_bytes = 0;
  std::optional<std::string> view_data_hash;
  bool mark_verified = false;  // stamps the view verified when the request is built
  uint64_t canonical_total_bytes = 0;
  uint64_t canonical_covered_bytes = 0;
  std::vector<std::pair<uint64_t, uint64_t>> canonical_ranges;  // (offset, length)
  std::vector<global_store::v1::LeafWrite> leaf_writes;
  std::vector<global_store::v1::PieceProofDigestWrite> proof_digests;
};

// The metadata of one view of an artifact.
struct ViewMetadataRecord {
  std::string view_spec_json;  // never empty in a returned record
  uint64_t view_size = 0;
  std::optional<std::string> view_data_hash;  // present only when the store reports one
  bool operator==(const ViewMetadataRecord&) const = default;
};

// One view of an artifact as list_views returns it.
struct ArtifactViewRecord {
  std::string view_id;
  std::string view_spec_json;
  uint64_t view_size_bytes = 0;
  std::optional<std::string> view_data_hash;  // present only when non-empty
  std::optional<absl::Time> verified_at;
  uint64_t canonical_total_bytes = 0;
  uint64_t canonical_covered_bytes = 0;
  std::vector<std::pair<uint64_t, uint64_t>> canonical_ranges;  // (offset, length)
  bool operator==(const ArtifactViewRecord&) const = default;
};

// An assembly attempt as the store keeps it. The times are the store's and are never sent.
struct AssemblyAttemptEntry {
  std::string attempt_id;
  std::string workspace_assembly_id;
  std::string layout_id;
  std::string attempt_intent_digest;
  std::string coordinator_operation_id;
  std::string attempt_record_proto;  // serialized bytes, opaque to the client
  std::optional<absl::Time> created_at;
  std::optional<absl::Time> updated_at;
  bool operator==(const AssemblyAttemptEntry&) const = default;
};

// The readiness cut of one assembly attempt. The times are the store's and are never sent.
struct AssemblyReadinessCutEntry {
  std::string attempt_id;
  std::string readiness_cut_proto;  // serialized bytes, opaque to the client
  std::optional<absl::Time> created_at;
  std::optional<absl::Time> updated_at;
  bool operator==(const AssemblyReadinessCutEntry&) const = default;
};

// One occupancy of an assembly slot; (`attempt_id`, `slot_id`) names it. An "accepted" occupancy
// needs a lease expiry. `created_at` and `updated_at` are the store's and are never sent.
struct AssemblySlotOccupancyRecord {
  std::string attempt_id;
  std::string slot_id;
  std::optional<std::string> structural_view_id;
  std::string binding_id;
  std::string binding_value_id;
  std::string coverage_plan_hash;
  std::string contributor_daemon_id;
  std::string coordinator_operation_id;
  uint64_t coordinator_generation = 0;
  std::string lease_id;
  uint64_t lease_generation = 0;
  std::optional<absl::Time> lease_expires_at;
  std::string state;
  std::optional<absl::Time> created_at;
  std::optional<absl::Time> updated_at;
  bool operator==(const AssemblySlotOccupancyRecord&) const = default;
};

// Views and assemblies: the state and metadata of an artifact's views, assembly layout bindings,
// attempts, readiness cuts and slot occupancies, layout specs, tensor proof commitments, and the
// operation leases and records of long-running assembly work.
class IAssemblyViewClient : public virtual IGlobalStoreConnection {
 public:
  // Views.
  virtual absl::Status update_artifact_view_state(const ArtifactViewStateUpdate& update) = 0;
  virtual absl::Status record_view_residency(std::string_view canonical_artifact_id,
                                             std::string_view view_id, uint64_t view_size_bytes,
                                             std::optional<std::string_view> view_data_hash) = 0;
  // Every view the store holds for the artifact, in its order, read in pages of 200.
  virtual absl::StatusOr<std::vector<ArtifactViewRecord>> list_views(
      std::string_view artifact_id) = 0;
  // The metadata of one view (GetArtifactInfoById with the view id).
  virtual absl::StatusOr<ViewMetadataRecord> get_view_metadata(std::string_view artifact_id,
                                                               std::string_view view_id) = 0;

  // Assembly layout bindings: an assembly bound to one layout under a version.
  virtual absl::StatusOr<global_store::v1::AssemblyLayoutBinding> get_assembly_layout_binding(
      std::string_view assembly_id) = 0;
  virtual absl::StatusOr<global_store::v1::AssemblyLayoutBinding> update_assembly_layout_binding(
      std::string_view assembly_id, std::string_view layout_id,
      uint64_t expected_binding_version) = 0;

  // Assembly attempts, readable by attempt id or by workspace assembly id.
  virtual absl::StatusOr<AssemblyAttemptEntry> get_assembly_attempt(
      std::string_view attempt_id) = 0;
  virtual absl::StatusOr<AssemblyAttemptEntry> get_assembly_attempt_by_workspace(
      std::string_view workspace_assembly_id) = 0;
  virtual absl::StatusOr<AssemblyAttemptEntry> upsert_assembly_attempt(
      const AssemblyAttemptEntry& attempt) = 0;

  // Readiness cuts of assembly attempts.
  virtual absl::StatusOr<AssemblyReadinessCutEntry> get_assembly_readiness_cut(
      std::string_view attempt_id) = 0;
  virtual absl::StatusOr<AssemblyReadinessCutEntry> upsert_assembly_readiness_cut(
      const AssemblyReadinessCutEntry& readiness_cut) = 0;

  // Assembly slot occupancies. The store applies the fencing values of a state update.
  virtual absl::StatusOr<AssemblySlotOccupancyRecord> get_assembly_slot_occupancy(
      std::string_view attempt_id, std::string_view slot_id) = 0;
  virtual absl::StatusOr<AssemblySlotOccupancyRecord> upsert_assembly_slot_occupancy(
      const AssemblySlotOccupancyRecord& occupancy) = 0;
  // Filters not given are not sent; `states` go out in the caller's order.
  virtual absl::StatusOr<std::vector<AssemblySlotOccupancyRecord>> list_assembly_slot_occupancies(
      std::optional<std::string_view> attempt_id, std::optional<std::string_view> slot_id,
      std::optional<std::string_view> binding_id, std::optional<std::string_view> binding_value_id,
      const std::vector<std::string>& states) = 0;
  virtual absl::StatusOr<AssemblySlotOccupancyRecord> update_assembly_slot_occupancy_state(
      std::string_view attempt_id, std::string_view slot_id, std::string_view state,
      std::optional<std::string_view> expected_lease_id,
      std::optional<uint64_t> expected_lease_generation, std::optional<absl::Time> lease_expires_at,
      const std::vector<std::string>& current_states) = 0;

  // Layout specs and the layouts attached to artifacts.
  virtual absl::StatusOr<layout::v1::LayoutSpecRecord> get_layout_spec(
      std::string_view layout_id) = 0;
  // The layout id the store assigned.
  virtual absl::StatusOr<std::string> put_layout_spec(const layout::v1::LayoutSpec& layout,
                                                      std::string_view canonical_index_data,
                                                      std::string_view layout_json) = 0;
  virtual absl::Status attach_layout_to_artifact(std::string_view mi2_id,
                                                 std::string_view layout_id) = 0;
  virtual absl::StatusOr<std::vector<std::string>> list_artifact_layouts(
      std::string_view mi2_id) = 0;

  // Tensor proof commitments; the reply comes back whole (`inserted`, `match` unread).
  virtual absl::StatusOr<global_store::v1::WriteTensorProofCommitmentsResponse>
  write_tensor_proof_commitments(
      const global_store::v1::WriteTensorProofCommitmentsRequest& request) = 0;
  virtual absl::StatusOr<global_store::v1::CheckProofCommitmentsMatchResponse>
  check_proof_commitments_match(
      const global_store::v1::CheckProofCommitmentsMatchRequest& request) = 0;

  // Operation leases and operation records: the caller's request goes out unchanged and the
  // reply comes back whole (`acquired` or `released` false is an answer, not a failure).
  virtual absl::StatusOr<operation::v1::AcquireOperationLeaseResponse> acquire_operation_lease(
      const operation::v1::AcquireOperationLeaseRequest& request) = 0;
  virtual absl::StatusOr<operation::v1::KeepaliveOperationLeaseResponse> keepalive_operation_lease(
      const operation::v1::KeepaliveOperationLeaseRequest& request) = 0;
  virtual absl::StatusOr<operation::v1::ReleaseOperationLeaseResponse> release_operation_lease(
      const operation::v1::ReleaseOperationLeaseRequest& request) = 0;
  virtual absl::StatusOr<operation::v1::GetOperationResponse> get_operation(
      const operation::v1::GetOperationRequest& request) = 0;
  virtual absl::Status update_operation(const operation::v1::UpdateOperationRequest& request) = 0;

};

}  // namespace marrowgate::store::components
