#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/store/components/assembly_view_client.h"
#include "core/store/components/testing/fake_global_store_core.h"

namespace marrowgate::store::components::testing {

// An in-memory assembly and view service: view states and view metadata, assembly layout
// bindings, attempts, readiness cuts and slot occupancies, layout specs, proof commitments
// (carriers) and operation leases. The argument checks it shares with the real client
// (global_store_checks.h) refuse the same arguments with the same texts. Thread-safe.
class FakeAssemblyViewClient : public virtual IAssemblyViewClient,
                               public virtual FakeGlobalStoreCore {
 public:
  FakeAssemblyViewClient();
  ~FakeAssemblyViewClient() override;

  // Test controls and records.
  std::vector<ArtifactViewStateUpdate> view_updates() const;
  // Views: update_artifact_view_state with a view id writes the view (its verification time is
  // the fake's clock); get_view_metadata reads it.
  void put_view(std::string artifact_id, ArtifactViewRecord view);
  std::vector<ArtifactViewRecord> views(std::string_view artifact_id) const;
  // Assemblies: layout bindings start at version 1 (an update names the version it expects, 0
  // for none yet), attempts, readiness cuts and slot occupancies keep the store's times (created
  // once, updated on every write). A state update applies the fencing of the store: a given
  // non-empty expected lease id and a given non-zero expected generation must match, and the
  // current state must be one of `current_states` when any are given.
  std::map<std::string, global_store::v1::AssemblyLayoutBinding> layout_bindings() const;
  std::map<std::string, AssemblyAttemptEntry> assembly_attempts() const;
  std::map<std::string, AssemblyReadinessCutEntry> readiness_cuts() const;
  std::vector<AssemblySlotOccupancyRecord> slot_occupancies() const;

  // Layout specs get the ids "layout-<n>", the same id again for an equal spec; attachments are
  // kept per artifact in order, without repeats.
  std::map<std::string, layout::v1::LayoutSpecRecord> layout_specs() const;

  // Operation leases: one live lease per operation; tokens "op-lease-<n>", a new holder raises
  // the generation. An update needs the generation of the live lease. A ttl of 0 (the daemon's
  // assembly operations send it) takes the store's default lease time.
  static constexpr absl::Duration kDefaultOperationLeaseTtl = absl::Seconds(30);
  std::optional<operation::v1::GetOperationResponse> operation_record(
      std::string_view operation_id) const;
  // Non-empty: an operation whose lease nobody holds is taken by `owner` just before anyone else
  // asks for it, as if another daemon had won it (an id the test cannot know beforehand).
  void set_operation_lease_holder(std::string owner);

  absl::Status update_artifact_view_state(const ArtifactViewStateUpdate& update) override;
  absl::Status record_view_residency(std::string_view canonical_artifact_id,
                                     std::string_view view_id, uint64_t view_size_bytes,
                                     std::optional<std::string_view> view_data_hash) override;
  absl::StatusOr<std::vector<ArtifactViewRecord>> list_views(std::string_view artifact_id) override;
  absl::StatusOr<ViewMetadataRecord> get_view_metadata(std::string_view artifact_id,
                                                       std::string_view view_id) override;
  absl::StatusOr<global_store::v1::AssemblyLayoutBinding> get_assembly_layout_binding(
      std::string_view assembly_id) override;
  absl::StatusOr<global_store::v1::AssemblyLayoutBinding> update_assembly_layout_binding(
      std::string_view assembly_id, std::string_view layout_id,
      uint64_t expected_binding_version) override;
  absl::StatusOr<AssemblyAttemptEntry> get_assembly_attempt(std::string_view attempt_id) override;
  absl::StatusOr<AssemblyAttemptEntry> get_assembly_attempt_by_workspace(
      std::string_view workspace_assembly_id) override;
  absl::StatusOr<AssemblyAttemptEntry> upsert_assembly_attempt(
      const AssemblyAttemptEntry& attempt) override;
  absl::StatusOr<AssemblyReadinessCutEntry> get_assembly_readiness_cut(
      std::string_view attempt_id) override;
  absl::StatusOr<AssemblyReadinessCutEntry> upsert_assembly_readiness_cut(
      const AssemblyReadinessCutEntry& readiness_cut) override;
  absl::StatusOr<AssemblySlotOccupancyRecord> get_assembly_slot_occupancy(
      std::string_view attempt_id, std::string_view slot_id) override;
  absl::StatusOr<AssemblySlotOccupancyRecord> upsert_assembly_slot_occupancy(
      const AssemblySlotOccupancyRecord& occupancy) override;
  absl::StatusOr<std::vector<AssemblySlotOccupancyRecord>> list_assembly_slot_occupancies(
      std::optional<std::string_view> attempt_id, std::optional<std::string_view> slot_id,
      std::optional<std::string_view> binding_id, std::optional<std::string_view> binding_value_id,
      const std::vector<std::string>& states) override;
  absl::StatusOr<AssemblySlotOccupancyRecord> update_assembly_slot_occupancy_state(
      std::string_view attempt_id, std::string_view slot_id, std::string_view state,
      std::optional<std::string_view> expected_lease_id,
      std::optional<uint64_t> expected_lease_generation, std::optional<absl::Time> lease_expires_at,
      const std::vector<std::string>& current_states) override;
  absl::StatusOr<layout::v1::LayoutSpecRecord> get_layout_spec(std::string_view layout_id) override;
  absl::StatusOr<std::string> put_layout_spec(const layout::v1::LayoutSpec& layout,
                                              std::string_view canonical_index_data,
                                              std::string_view layout_json) override;
  absl::Status attach_layout_to_artifact(std::string_view mi2_id,
                                         std::string_view layout_id) override;
  absl::StatusOr<std::vector<std::string>> list_artifact_layouts(std::string_view mi2_id) override;
  absl::StatusOr<global_store::v1::WriteTensorProofCommitmentsResponse>
  write_tensor_proof_commitments(
      const global_store::v1::WriteTensorProofCommitmentsRequest& request) override;
  absl::StatusOr<global_store::v1::CheckProofCommitmentsMatchResponse>
  check_proof_commitments_match(
      const global_store::v1::CheckProofCommitmentsMatchRequest& request) override;
  absl::StatusOr<operation::v1::AcquireOperationLeaseResponse> acquire_operation_lease(
      const operation::v1::AcquireOperationLeaseRequest& request) override;
  absl::StatusOr<operation::v1::KeepaliveOperationLeaseResponse> keepalive_operation_lease(
      const operation::v1::KeepaliveOperationLeaseRequest& request) override;
  absl::StatusOr<operation::v1::ReleaseOperationLeaseResponse> release_operation_lease(
      const operation::v1::ReleaseOperationLeaseRequest& request) override;
  absl::StatusOr<operation::v1::GetOperationResponse> get_operation(
      const operation::v1::GetOperationRequest& request) override;
  absl::Status update_operation(const operation::v1::UpdateOperationRequest& request) override;

 private:
  struct Operation;
  // The records of the store's own schema messages (defined beside the fake's code, so that its
  // users parse no more of the generated schema than they use).
  struct SchemaRecords;

  void put_view_(std::string artifact_id, ArtifactViewRecord view)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  AssemblySlotOccupancyRecord* find_occupancy_(std::string_view attempt_id,
                                               std::string_view slot_id)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Operation* find_operation_lease_(std::string_view token) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool operation_lease_live_(const Operation& operation) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  std::vector<ArtifactViewStateUpdate> view_updates_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::vector<ArtifactViewRecord>, std::less<>> views_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, AssemblyAttemptEntry> attempts_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, AssemblyReadinessCutEntry> cuts_ ABSL_GUARDED_BY(mu_);
  std::vector<AssemblySlotOccupancyRecord> occupancies_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>, std::less<>> artifact_layouts_
      ABSL_GUARDED_BY(mu_);
  const std::unique_ptr<SchemaRecords> schema_ ABSL_PT_GUARDED_BY(mu_);
  std::string operation_lease_holder_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::store::components::testing
