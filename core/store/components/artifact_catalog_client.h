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
namespace marrowgate::common::v1 {
class ArtifactDescriptor;
}  // namespace marrowgate::common::v1

namespace marrowgate::global_store::v1 {
enum ArtifactBindingKind : int;
enum DiskLocationKind : int;
enum PersistenceState : int;
enum PlacementPolicy : int;
enum PlacementTargetState : int;
class AbortGroupRealizationRequest;
class AbortGroupRealizationResponse;
class BeginOrJoinGroupRealizationRequest;
class BeginOrJoinGroupRealizationResponse;
class GetGroupRealizationRequest;
class GetGroupRealizationResponse;
class PublishGroupRealizationRequest;
class PublishGroupRealizationResponse;
class RegisterGroupVersionSetRequest;
class RegisterGroupVersionSetResponse;
class ReportGroupRealizationPreparedRequest;
class ReportGroupRealizationPreparedResponse;
class WaitGroupRealizationPublishedRequest;
class WaitGroupRealizationPublishedResponse;
}  // namespace marrowgate::global_store::v1

namespace marrowgate::store::components {

// One shared-disk copy of an artifact, as the catalog records it. `relative_path` comes from the
// store unchecked: whoever makes a path of it resolves it under its trusted root.
struct ArtifactDiskLocationRecord {
  std::string artifact_id;
  std::string cluster_id;
  std::string relative_path;  // relative to the cluster's object directory
  global_store::v1::DiskLocationKind kind{};  // DISK_LOCATION_KIND_UNSPECIFIED
  bool is_deleted = false;  // a tombstone
  std::optional<absl::Time> created_at;
  std::optional<absl::Time> updated_at;
  std::optional<absl::Time> deleted_at;
  bool operator==(const ArtifactDiskLocationRecord&) const = default;
};

// Placement planning and persistence reports. Enumeration fields hold the wire values unchanged.
struct PlacementShardRecord {
  std::string shard_id;
  uint32_t shard_idx = 0;
  uint64_t size_bytes = 0;
  std::string content_digest;
  uint64_t byte_range_start = 0;
  uint64_t byte_range_length = 0;
  std::vector<uint64_t> chunk_ids;
  bool operator==(const PlacementShardRecord&) const = default;
};

// PLACEMENT_TARGET_STATE_PENDING by number: this header names no schema
// (global_store_catalog_calls.cc checks the number against it).
inline constexpr int kPlacementTargetStatePending = 1;

struct PlacementTargetRecord {
  std::string node_id;
  std::string lease_id;
  global_store::v1::PlacementTargetState target_state =
      static_cast<global_store::v1::PlacementTargetState>(kPlacementTargetStatePending);
  std::string degraded_reason;
  bool operator==(const PlacementTargetRecord&) const = default;
};

struct ShardPlacementRecord {
  PlacementShardRecord shard;
  std::vector<PlacementTargetRecord> targets;  // in the store's order
  std::string degraded_reason;
  bool operator==(const ShardPlacementRecord&) const = default;
};

struct PlacementPlanRecord {
  std::string plan_id;  // never empty in a returned plan
  global_store::v1::PlacementPolicy effective_policy{};  // PLACEMENT_POLICY_UNSPECIFIED
  bool degraded = false;
  std::string degraded_reason;
  std::vector<ShardPlacementRecord> placements;  // in the store's order
};

struct PersistenceShardStatusRecord {
  std::string shard_id;
  uint32_t shard_idx = 0;
  global_store::v1::PersistenceState state{};  // PERSISTENCE_STATE_UNSPECIFIED
  double progress = 0;
  std::string degraded_reason;
  std::string last_error;
  std::vector<PlacementTargetRecord> targets;
};

struct PersistenceStatusReport {
  std::string task_id;
  std::string artifact_id;
  std::string plan_id;
  global_store::v1::PersistenceState state{};  // PERSISTENCE_STATE_UNSPECIFIED
  double progress = 0;
  std::string last_error;
  std::string degraded_reason;
  std::vector<PersistenceShardStatusRecord> shard_statuses;
};

// A binding of one artifact id (the from side) to another. `created_at` is the store's and is
// never sent.
struct ArtifactBindingRecord {
  std::string from_artifact_id;
  std::string to_artifact_id;
  global_store::v1::ArtifactBindingKind kind{};  // ARTIFACT_BINDING_KIND_UNSPECIFIED
  std::optional<absl::Time> created_at;
  bool operator==(const ArtifactBindingRecord&) const = default;
};

// The binding the store holds after an upsert, and whether this call created it.
struct ArtifactBindingUpsertResult {
  ArtifactBindingRecord binding;
  bool created = false;
  bool operator==(const ArtifactBindingUpsertResult&) const = default;
};

// The artifact catalog: an artifact's metadata (descriptor and canonical index), its shared-disk
// copies, bindings between artifact ids, group realizations, and the placement plans and
// persistence reports of persisting an artifact to shared disk.
class IArtifactCatalogClient : public virtual IGlobalStoreConnection {
 public:
  // Catalog metadata of an artifact: its descriptor and its canonical tensor index ("v3" schema
  // only).
  virtual absl::Status upsert_artifact_metadata(const common::v1::ArtifactDescriptor& descriptor,
                                                std::string_view canonical_index_data) = 0;
  virtual absl::StatusOr<common::v1::ArtifactDescriptor> get_artifact_descriptor(
      std::string_view artifact_id) = 0;
  virtual absl::StatusOr<std::string> get_artifact_index_by_id(std::string_view artifact_id) = 0;

  // Shared-disk copies of artifacts.
  virtual absl::Status upsert_artifact_disk_location(std::string_view artifact_id,
                                                     std::string_view cluster_id,
                                                     std::string_view relative_path,
                                                     global_store::v1::DiskLocationKind kind,
                                                     bool is_deleted) = 0;
  virtual absl::StatusOr<std::vector<ArtifactDiskLocationRecord>> list_artifact_disk_locations(
      std::string_view artifact_id, bool include_deleted) = 0;

  // Artifact bindings: NOT_FOUND from get_artifact_binding is the ordinary "no binding" answer.
  virtual absl::StatusOr<ArtifactBindingRecord> get_artifact_binding(
      std::string_view artifact_id) = 0;
  virtual absl::StatusOr<ArtifactBindingUpsertResult> upsert_artifact_binding(
      const ArtifactBindingRecord& binding) = 0;

  // Group realizations: the caller's request goes out unchanged and the store's response comes
  // back whole, its own status and state included. Connection checked first.
  virtual absl::StatusOr<global_store::v1::RegisterGroupVersionSetResponse>
  register_group_version_set(const global_store::v1::RegisterGroupVersionSetRequest& request,
                             const GlobalStoreRpcOptions& options) = 0;
  virtual absl::StatusOr<global_store::v1::BeginOrJoinGroupRealizationResponse>
  begin_or_join_group_realization(
      const global_store::v1::BeginOrJoinGroupRealizationRequest& request,
      const GlobalStoreRpcOptions& options) = 0;
  virtual absl::StatusOr<global_store::v1::ReportGroupRealizationPreparedResponse>
  report_group_realization_prepared(
      const global_store::v1::ReportGroupRealizationPreparedRequest& request,
      const GlobalStoreRpcOptions& options) = 0;
  virtual absl::StatusOr<global_store::v1::PublishGroupRealizationResponse>
  publish_group_realization(const global_store::v1::PublishGroupRealizationRequest& request,
                            const GlobalStoreRpcOptions& options) = 0;
  // The wait is bounded by the call's budget, not by the request's deadline.
  virtual absl::StatusOr<global_store::v1::WaitGroupRealizationPublishedResponse>
  wait_group_realization_published(
      const global_store::v1::WaitGroupRealizationPublishedRequest& request,
      const GlobalStoreRpcOptions& options) = 0;
  virtual absl::StatusOr<global_store::v1::AbortGroupRealizationResponse> abort_group_realization(
      const global_store::v1::AbortGroupRealizationRequest& request,
      const GlobalStoreRpcOptions& options) = 0;
  virtual absl::StatusOr<global_store::v1::GetGroupRealizationResponse> get_group_realization(
      const global_store::v1::GetGroupRealizationRequest& request,
      const GlobalStoreRpcOptions& options) = 0;

  // Placement plans for persisting an artifact's shards, and the persistence task's reports.
  virtual absl::StatusOr<PlacementPlanRecord> plan_placement(
      std::string_view artifact_id, global_store::v1::PlacementPolicy placement_policy,
      const std::vector<PlacementShardRecord>& shards, std::string_view source_node_id) = 0;
  virtual absl::Status report_persistence_status(const PersistenceStatusReport& report) = 0;
};

}  // namespace marrowgate::store::components
