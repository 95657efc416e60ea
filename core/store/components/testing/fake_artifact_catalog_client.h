#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/store/components/artifact_catalog_client.h"
#include "core/store/components/testing/fake_global_store_core.h"
#include "marrowgate/common/v1/common.pb.h"

namespace marrowgate::store::components::testing {

// An in-memory artifact catalog: descriptors with their canonical index, disk locations,
// artifact bindings, group realizations (carriers) and placement plans with persistence reports.
// The argument checks it shares with the real client (global_store_checks.h) refuse the same
// arguments with the same texts. Thread-safe.
class FakeArtifactCatalogClient : public virtual IArtifactCatalogClient,
                                  public virtual FakeGlobalStoreCore {
 public:
  FakeArtifactCatalogClient();
  ~FakeArtifactCatalogClient() override;

  // Test controls and records.
  void put_artifact_metadata(common::v1::ArtifactDescriptor descriptor, std::string index);
  std::vector<ArtifactDiskLocationRecord> disk_locations() const;
  // The plan that plan_placement answers; without one it answers "plan-<n>" with the policy
  // asked for and one pending target, the source node, per shard.
  void set_placement_plan(PlacementPlanRecord plan);
  std::vector<PersistenceStatusReport> persistence_reports() const;
  // Artifact bindings: the first binding of a from-side id stays; a later upsert answers it with
  // `created` false.
  void put_artifact_binding(ArtifactBindingRecord binding);
  std::map<std::string, ArtifactBindingRecord> artifact_bindings() const;

  absl::Status upsert_artifact_metadata(const common::v1::ArtifactDescriptor& descriptor,
                                        std::string_view canonical_index_data) override;
  absl::StatusOr<common::v1::ArtifactDescriptor> get_artifact_descriptor(
      std::string_view artifact_id) override;
  absl::StatusOr<std::string> get_artifact_index_by_id(std::string_view artifact_id) override;
  absl::Status upsert_artifact_disk_location(std::string_view artifact_id,
                                             std::string_view cluster_id,
                                             std::string_view relative_path,
                                             global_store::v1::DiskLocationKind kind,
                                             bool is_deleted) override;
  absl::StatusOr<std::vector<ArtifactDiskLocationRecord>> list_artifact_disk_locations(
      std::string_view artifact_id, bool include_deleted) override;
  absl::StatusOr<ArtifactBindingRecord> get_artifact_binding(std::string_view artifact_id) override;
  absl::StatusOr<ArtifactBindingUpsertResult> upsert_artifact_binding(
      const ArtifactBindingRecord& binding) override;
  absl::StatusOr<global_store::v1::RegisterGroupVersionSetResponse> register_group_version_set(
      const global_store::v1::RegisterGroupVersionSetRequest& request,
      const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<global_store::v1::BeginOrJoinGroupRealizationResponse>
  begin_or_join_group_realization(
      const global_store::v1::BeginOrJoinGroupRealizationRequest& request,
      const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<global_store::v1::ReportGroupRealizationPreparedResponse>
  report_group_realization_prepared(
      const global_store::v1::ReportGroupRealizationPreparedRequest& request,
      const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<global_store::v1::PublishGroupRealizationResponse> publish_group_realization(
      const global_store::v1::PublishGroupRealizationRequest& request,
      const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<global_store::v1::WaitGroupRealizationPublishedResponse>
  wait_group_realization_published(
      const global_store::v1::WaitGroupRealizationPublishedRequest& request,
      const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<global_store::v1::AbortGroupRealizationResponse> abort_group_realization(
      const global_store::v1::AbortGroupRealizationRequest& request,
      const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<global_store::v1::GetGroupRealizationResponse> get_group_realization(
      const global_store::v1::GetGroupRealizationRequest& request,
      const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<PlacementPlanRecord> plan_placement(
      std::string_view artifact_id, global_store::v1::PlacementPolicy placement_policy,
      const std::vector<PlacementShardRecord>& shards, std::string_view source_node_id) override;
  absl::Status report_persistence_status(const PersistenceStatusReport& report) override;

 private:
  struct Metadata {
    common::v1::ArtifactDescriptor descriptor;
    std::string index;
  };
  std::map<std::string, Metadata> metadata_ ABSL_GUARDED_BY(mu_);
  std::vector<ArtifactDiskLocationRecord> disk_locations_ ABSL_GUARDED_BY(mu_);
  std::optional<PlacementPlanRecord> placement_plan_ ABSL_GUARDED_BY(mu_);
  std::vector<PersistenceStatusReport> persistence_reports_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, ArtifactBindingRecord> artifact_bindings_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::store::components::testing
