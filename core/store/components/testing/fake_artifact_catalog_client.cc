#include "core/store/components/testing/fake_artifact_catalog_client.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/store/components/global_store_checks.h"
#include "core/store/components/global_store_support.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::store::components::testing {

namespace gs = ::marrowgate::global_store::v1;

FakeArtifactCatalogClient::FakeArtifactCatalogClient() {}
FakeArtifactCatalogClient::~FakeArtifactCatalogClient() = default;

// ---------------------------------------------------------------------------------------------
// Group realizations.

absl::StatusOr<gs::RegisterGroupVersionSetResponse>
FakeArtifactCatalogClient::register_group_version_set(
    const gs::RegisterGroupVersionSetRequest& request, const GlobalStoreRpcOptions& options) {
  return carry_<gs::RegisterGroupVersionSetResponse>("register_group_version_set", request, true,
                                                     nullptr, &options);
}

absl::StatusOr<gs::BeginOrJoinGroupRealizationResponse>
FakeArtifactCatalogClient::begin_or_join_group_realization(
    const gs::BeginOrJoinGroupRealizationRequest& request, const GlobalStoreRpcOptions& options) {
  return carry_<gs::BeginOrJoinGroupRealizationResponse>("begin_or_join_group_realization", request,
                                                         true, nullptr, &options);
}

absl::StatusOr<gs::ReportGroupRealizationPreparedResponse>
FakeArtifactCatalogClient::report_group_realization_prepared(
    const gs::ReportGroupRealizationPreparedRequest& request,
    const GlobalStoreRpcOptions& options) {
  return carry_<gs::ReportGroupRealizationPreparedResponse>("report_group_realization_prepared",
                                                            request, true, nullptr, &options);
}

absl::StatusOr<gs::PublishGroupRealizationResponse>
FakeArtifactCatalogClient::publish_group_realization(
    const gs::PublishGroupRealizationRequest& request, const GlobalStoreRpcOptions& options) {
  return carry_<gs::PublishGroupRealizationResponse>("publish_group_realization", request, true,
                                                     nullptr, &options);
}

absl::StatusOr<gs::WaitGroupRealizationPublishedResponse>
FakeArtifactCatalogClient::wait_group_realization_published(
    const gs::WaitGroupRealizationPublishedRequest& request, const GlobalStoreRpcOptions& options) {
  return carry_<gs::WaitGroupRealizationPublishedResponse>("wait_group_realization_published",
                                                           request, true, nullptr, &options);
}

absl::StatusOr<gs::AbortGroupRealizationResponse>
FakeArtifactCatalogClient::abort_group_realization(const gs::AbortGroupRealizationRequest& request,
                                                   const GlobalStoreRpcOptions& options) {
  return carry_<gs::AbortGroupRealizationResponse>("abort_group_realization", request, true,
                                                   nullptr, &options);
}

absl::StatusOr<gs::GetGroupRealizationResponse> FakeArtifactCatalogClient::get_group_realization(
    const gs::GetGroupRealizationRequest& request, const GlobalStoreRpcOptions& options) {
  return carry_<gs::GetGroupRealizationResponse>("get_group_realization", request, true, nullptr,
                                                 &options);
}

// ---------------------------------------------------------------------------------------------
// Artifact metadata.

void FakeArtifactCatalogClient::put_artifact_metadata(common::v1::ArtifactDescriptor descriptor,
                                                      std::string index) {
  absl::MutexLock lock(&mu_);
  std::string id = descriptor.artifact_id();
  metadata_[std::move(id)] = Metadata{std::move(descriptor), std::move(index)};
}

absl::Status FakeArtifactCatalogClient::upsert_artifact_metadata(
    const common::v1::ArtifactDescriptor& descriptor, std::string_view canonical_index_data) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("upsert_artifact_metadata"));
  MG_RETURN_IF_ERROR(check_artifact_metadata(descriptor, canonical_index_data));
  metadata_[descriptor.artifact_id()] = Metadata{descriptor, std::string(canonical_index_data)};
  return absl::OkStatus();
}

absl::StatusOr<common::v1::ArtifactDescriptor> FakeArtifactCatalogClient::get_artifact_descriptor(
    std::string_view artifact_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("get_artifact_descriptor"));
  MG_RETURN_IF_ERROR(check_required("get_artifact_descriptor", "artifact_id", artifact_id));
  auto it = metadata_.find(std::string(artifact_id));
  if (it == metadata_.end()) {
    return absl::NotFoundError(absl::StrCat("Artifact not found: ", av(artifact_id)));
  }
  return it->second.descriptor;
}

absl::StatusOr<std::string> FakeArtifactCatalogClient::get_artifact_index_by_id(
    std::string_view artifact_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("get_artifact_index_by_id"));
  auto it = metadata_.find(std::string(artifact_id));
  if (it == metadata_.end() || it->second.index.empty()) {
    return absl::NotFoundError("artifact index not found");
  }
  return it->second.index;
}

// ---------------------------------------------------------------------------------------------
// Disk locations.

std::vector<ArtifactDiskLocationRecord> FakeArtifactCatalogClient::disk_locations() const {
  absl::MutexLock lock(&mu_);
  return disk_locations_;
}

absl::Status FakeArtifactCatalogClient::upsert_artifact_disk_location(
    std::string_view artifact_id, std::string_view cluster_id, std::string_view relative_path,
    gs::DiskLocationKind kind, bool is_deleted) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("upsert_artifact_disk_location"));
  MG_RETURN_IF_ERROR(wait_while_stalled_({}));
  const absl::Time now = now_locked_();
  auto it = std::find_if(disk_locations_.begin(), disk_locations_.end(), [&](const auto& entry) {
    return entry.artifact_id == artifact_id && entry.cluster_id == cluster_id &&
           entry.relative_path == relative_path;
  });
  if (it == disk_locations_.end()) {
    ArtifactDiskLocationRecord created;
    created.artifact_id = std::string(artifact_id);
    created.cluster_id = std::string(cluster_id);
    created.relative_path = std::string(relative_path);
    created.created_at = now;
    it = disk_locations_.insert(disk_locations_.end(), std::move(created));
  }
  it->kind = kind;
  it->updated_at = now;
  if (is_deleted && !it->is_deleted) it->deleted_at = now;
  if (!is_deleted) it->deleted_at.reset();
  it->is_deleted = is_deleted;
  return absl::OkStatus();
}

absl::StatusOr<std::vector<ArtifactDiskLocationRecord>>
FakeArtifactCatalogClient::list_artifact_disk_locations(std::string_view artifact_id,
                                                        bool include_deleted) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("list_artifact_disk_locations"));
  std::vector<ArtifactDiskLocationRecord> found;
  for (const ArtifactDiskLocationRecord& entry : disk_locations_) {
    if (entry.artifact_id == artifact_id && (include_deleted || !entry.is_deleted)) {
      found.push_back(entry);
    }
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// Placement plans and persistence reports.

void FakeArtifactCatalogClient::set_placement_plan(PlacementPlanRecord plan) {
  absl::MutexLock lock(&mu_);
  placement_plan_ = std::move(plan);
}

std::vector<PersistenceStatusReport> FakeArtifactCatalogClient::persistence_reports() const {
  absl::MutexLock lock(&mu_);
  return persistence_reports_;
}

absl::StatusOr<PlacementPlanRecord> FakeArtifactCatalogClient::plan_placement(
    std::string_view, gs::PlacementPolicy placement_policy,
    const std::vector<PlacementShardRecord>& shards, std::string_view source_node_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("plan_placement"));
  if (placement_plan_.has_value()) return *placement_plan_;
  PlacementPlanRecord plan;
  plan.plan_id = absl::StrCat("plan-", next_id_++);
  plan.effective_policy = placement_policy;
  for (const PlacementShardRecord& shard : shards) {
    plan.placements.push_back(
        ShardPlacementRecord{shard,
                             {PlacementTargetRecord{std::string(source_node_id), "",
                                                    gs::PLACEMENT_TARGET_STATE_PENDING, ""}},
                             ""});
  }
  return plan;
}

absl::Status FakeArtifactCatalogClient::report_persistence_status(
    const PersistenceStatusReport& report) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("report_persistence_status"));
  persistence_reports_.push_back(report);
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Artifact bindings.

void FakeArtifactCatalogClient::put_artifact_binding(ArtifactBindingRecord binding) {
  absl::MutexLock lock(&mu_);
  std::string from = binding.from_artifact_id;
  artifact_bindings_[std::move(from)] = std::move(binding);
}

std::map<std::string, ArtifactBindingRecord> FakeArtifactCatalogClient::artifact_bindings() const {
  absl::MutexLock lock(&mu_);
  return artifact_bindings_;
}

absl::StatusOr<ArtifactBindingRecord> FakeArtifactCatalogClient::get_artifact_binding(
    std::string_view artifact_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("get_artifact_binding"));
  MG_RETURN_IF_ERROR(check_required("get_artifact_binding", "artifact_id", artifact_id));
  auto it = artifact_bindings_.find(std::string(artifact_id));
  if (it == artifact_bindings_.end()) {
    return absl::NotFoundError(absl::StrCat("artifact binding not found for ", av(artifact_id)));
  }
  return it->second;
}

absl::StatusOr<ArtifactBindingUpsertResult> FakeArtifactCatalogClient::upsert_artifact_binding(
    const ArtifactBindingRecord& binding) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("upsert_artifact_binding"));
  MG_RETURN_IF_ERROR(check_required_all("upsert_artifact_binding", "from/to artifact ids",
                                        {binding.from_artifact_id, binding.to_artifact_id}));
  auto [it, created] = artifact_bindings_.try_emplace(binding.from_artifact_id, binding);
  if (created) it->second.created_at = now_locked_();
  return ArtifactBindingUpsertResult{it->second, created};
}

}  // namespace marrowgate::store::components::testing
