#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/components/global_store_support.h"

namespace grpc {
class Channel;
class ClientContext;
class Status;
}  // namespace grpc

namespace marrowgate::store::components {

// Time source of the retry loop: the call budget and the back-off pauses. The real one reads the
// wall clock and sleeps; tests pass a manual one so that pauses are measured, not waited for.
class IRetryClock {
 public:
  virtual ~IRetryClock() = default;
  virtual absl::Time now() = 0;
  virtual void sleep_for(absl::Duration duration) = 0;
  static std::shared_ptr<IRetryClock> real();
};

// The global store client: one plaintext gRPC channel to one address with the stubs of the five
// global store services and the memory-tier service.
//
// Every remote operation runs one procedure (call_with_retries_): one time budget for the whole
// call, a fresh deadline per attempt, the cluster-token header on every attempt, one client span
// per attempt whose context travels in the call metadata, retries of UNKNOWN, DEADLINE_EXCEEDED,
// INTERNAL and UNAVAILABLE with jittered exponential back-off, and one translation of the last
// gRPC status. A negative retry limit is refused with INVALID_ARGUMENT before any attempt.
//
// The operations on views, assemblies, layouts, proofs, operation leases, bindings, group
// realizations, progressive coverage and replica availability first check the connection; that
// check fails before any argument is looked at.
//
// Thread-safe: the channel and stubs never change after construction; the only lock guards the
// registration identity and is never held across a call. Users hold the client by shared
// pointer; calls must have returned before it is destroyed. The cluster token is never logged.
class GlobalStoreClient final : public IGlobalStoreClient {
 public:
  struct Options {
    std::string global_store_addr = "localhost:50051";   // "host:port"
    absl::Duration connect_timeout = absl::Seconds(30);  // whole seconds are used
    absl::Duration rpc_timeout = absl::Seconds(60);
    int32_t max_retries = 3;
    absl::Duration retry_backoff = absl::Milliseconds(100);
    std::string cluster_token;  // sent as "x-marrowgate-cluster-token" when not empty
    // How long a channel without calls stays connected; zero keeps gRPC's default.
    absl::Duration channel_idle_timeout = absl::ZeroDuration();
  };

  // Cannot fail: an unusable address shows up as failing calls.
  explicit GlobalStoreClient(Options options, std::shared_ptr<IRetryClock> clock = nullptr);
  ~GlobalStoreClient() override;
  GlobalStoreClient(const GlobalStoreClient&) = delete;
  GlobalStoreClient& operator=(const GlobalStoreClient&) = delete;

  absl::Status connect() override;

  absl::StatusOr<WorkerRegistration> register_worker(
      const WorkerRegistrationRequest& worker) override;
  absl::StatusOr<global_store::v1::WorkerHeartbeatResponse> worker_heartbeat(
      const WorkerHeartbeatReport& report, const GlobalStoreRpcOptions& options) override;
  absl::Status unregister_worker(std::string_view worker_id, bool graceful) override;
  absl::StatusOr<std::vector<ActiveWorkerRecord>> list_active_workers(
      bool include_unavailable, uint64_t required_capability_flags,
      const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<std::vector<ActiveInstanceRecord>> list_active_instances(
      bool include_unavailable, uint64_t required_capability_flags,
      const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<std::vector<std::string>> list_active_worker_ids(
      bool include_unavailable) override;
  absl::Status unregister_worker(std::string_view worker_id, bool graceful,
                                 std::optional<std::string_view> client_request_id) override;
  absl::Status unregister_worker(std::string_view worker_id, bool graceful,
                                 std::optional<std::string_view> client_request_id,
                                 const GlobalStoreRpcOptions& options) override;

  absl::StatusOr<std::string> register_replica(std::string_view artifact_id,
                                               std::string_view worker_id, const DeviceKey& device,
                                               common::memory::MemoryLocation location,
                                               uint64_t memory_size, uint32_t max_concurrency,
                                               std::optional<std::string_view> view_id) override;
  absl::StatusOr<std::string> register_replica(
      std::string_view artifact_id, std::string_view worker_id, const DeviceKey& device,
      common::memory::MemoryLocation location, uint64_t memory_size, uint32_t max_concurrency,
      std::optional<std::string_view> view_id,
      std::optional<std::string_view> client_request_id) override;
  absl::Status record_view_residency(std::string_view canonical_artifact_id,
                                     std::string_view view_id, uint64_t view_size_bytes,
                                     std::optional<std::string_view> view_data_hash) override;
  using IClusterRuntimeClient::register_memory_replica;
  absl::StatusOr<std::string> register_memory_replica(
      const MemoryReplicaRegistration& replica,
      std::optional<std::string_view> client_request_id) override;
  absl::Status unregister_replica(std::string_view artifact_id,
                                  std::string_view replica_id) override;
  absl::Status unregister_replica_by_worker(
      std::string_view artifact_id, std::string_view worker_id,
      std::optional<common::memory::MemoryLocation> memory_type,
      std::optional<uint32_t> device_id) override;
  absl::StatusOr<bool> mark_replica_unavailable(
      std::string_view artifact_id, std::string_view replica_id,
      std::optional<std::string_view> reason,
      std::optional<std::string_view> operation_id) override;
  absl::StatusOr<ReplicaDrainStatus> wait_replica_drain(
      std::string_view replica_id, uint32_t timeout_ms,
      std::optional<std::string_view> operation_id,
      std::function<bool()> is_cancelled = {}) override;

  absl::StatusOr<ReplicaTransportAssignment> request_replica_transport(
      const ReplicaTransportRequest& transport) override;
  absl::StatusOr<ReplicaTransportAssignment> request_view_transport(
      std::string_view view_id, const ReplicaTransportRequest& transport) override;
  absl::Status complete_replica_transport(std::string_view transport_id,
                                          TransportCompletionOutcome outcome,
                                          std::string_view outcome_detail) override;

  absl::StatusOr<std::vector<RemoteMemoryInfo>> get_artifact_info_by_id(
      std::string_view artifact_id, std::optional<std::string_view> view_id) override;
  absl::StatusOr<std::vector<ChunkLocationRecord>> query_chunk_locations(
      std::string_view artifact_id, const std::vector<uint32_t>& chunk_indices) override;
  absl::StatusOr<ReconcileWorkerStateResult> reconcile_worker_state(
      std::string_view worker_id, std::string_view daemon_id,
      const std::vector<common::v1::ReplicaInfo>& inventory, bool snapshot,
      const std::pair<uint64_t, uint64_t>& sequence, const GlobalStoreRpcOptions& options) override;

  absl::StatusOr<AcquireShardHomeLeaseResult> acquire_shard_home_lease(
      uint64_t shard_id, std::string_view holder_daemon_id, uint64_t ttl_ms,
      const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<ShardHomeLeaseRecord> keepalive_shard_home_lease(
      std::string_view lease_token, uint64_t ttl_ms, const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<std::vector<ShardHomeLeaseKeepaliveOutcomeRecord>>
  batch_keepalive_shard_home_leases(const std::vector<ShardHomeLeaseKeepaliveItem>& leases,
                                    uint64_t ttl_ms, const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<bool> release_shard_home_lease(std::string_view lease_token,
                                                const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<ShardHomeRouteRecord> get_shard_home_lease(
      uint64_t shard_id, const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<std::vector<ShardHomeRouteRecord>> batch_get_shard_home_leases(
      const std::vector<uint64_t>& shard_ids, const GlobalStoreRpcOptions& options) override;

  bool is_connected() override;
  absl::Status batch_update_chunk_states(
      std::string_view worker_id, std::string_view node_id,
      const std::vector<ChunkStateUpdateRecord>& updates) override;

  absl::StatusOr<std::string> get_server_info() override;

  void set_registration_identity(std::string node_id, std::string node_address, uint32_t grpc_port,
                                 uint32_t p2p_port) override;
  absl::Status update_artifact_view_state(const ArtifactViewStateUpdate& update) override;

  absl::StatusOr<std::vector<ArtifactViewRecord>> list_views(std::string_view artifact_id) override;

  absl::StatusOr<KeyMappingRecord> resolve_key_mapping(std::string_view key) override;
  absl::StatusOr<KeyMappingRecord> resolve_key_mapping(
      std::string_view key, const GlobalStoreRpcOptions& options) override;
  absl::Status upsert_key_mapping(std::string_view key, std::string_view artifact_id,
                                  absl::Duration ttl) override;
  absl::StatusOr<KeyMappingSwapResult> swap_key_mapping(
      std::string_view key, std::string_view new_artifact_id,
      std::optional<std::string_view> expected_artifact_id,
      std::optional<uint64_t> expected_generation) override;
  absl::Status revoke_key_mapping(std::string_view key) override;

  absl::Status upsert_artifact_metadata(const common::v1::ArtifactDescriptor& descriptor,
                                        std::string_view canonical_index_data) override;
  absl::StatusOr<common::v1::ArtifactDescriptor> get_artifact_descriptor(
      std::string_view artifact_id) override;
  absl::StatusOr<std::string> get_artifact_index_by_id(std::string_view artifact_id) override;
  absl::StatusOr<ViewMetadataRecord> get_view_metadata(std::string_view artifact_id,
                                                       std::string_view view_id) override;

  absl::Status upsert_artifact_disk_location(std::string_view artifact_id,
                                             std::string_view cluster_id,
                                             std::string_view relative_path,
                                             global_store::v1::DiskLocationKind kind,
                                             bool is_deleted) override;
  absl::StatusOr<std::vector<ArtifactDiskLocationRecord>> list_artifact_disk_locations(
      std::string_view artifact_id, bool include_deleted) override;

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

  absl::StatusOr<global_store::v1::ReportProgressiveCoverageResponse> report_progressive_coverage(
      const global_store::v1::ReportProgressiveCoverageRequest& request,
      const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<global_store::v1::FindProgressiveSourceResponse> find_progressive_source(
      const global_store::v1::FindProgressiveSourceRequest& request,
      const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<global_store::v1::CompleteProgressiveAssignmentResponse>
  complete_progressive_assignment(
      const global_store::v1::CompleteProgressiveAssignmentRequest& request,
      const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<global_store::v1::RetireProgressiveCoverageResponse> retire_progressive_coverage(
      const global_store::v1::RetireProgressiveCoverageRequest& request,
      const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<global_store::v1::ExpireProgressiveStateResponse> expire_progressive_state(
      const global_store::v1::ExpireProgressiveStateRequest& request,
      const GlobalStoreRpcOptions& options) override;

  absl::Status publish_memory_tier_status(const MemoryTierStatus& status) override;
  absl::StatusOr<MemoryTierLease> request_memory_tier_lease(const MemoryTierLease& wanted) override;
  absl::StatusOr<MemoryTierLease> acknowledge_memory_tier_lease(
      const MemoryTierLeaseAck& ack) override;
  absl::StatusOr<std::vector<MemoryTierLease>> list_outstanding_leases(
      std::string_view node_id) override;
  absl::StatusOr<MemoryTierLease> revoke_memory_tier_lease(std::string_view lease_id) override;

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

  absl::StatusOr<ArtifactBindingRecord> get_artifact_binding(std::string_view artifact_id) override;
  absl::StatusOr<ArtifactBindingUpsertResult> upsert_artifact_binding(
      const ArtifactBindingRecord& binding) override;

  absl::StatusOr<PlacementPlanRecord> plan_placement(
      std::string_view artifact_id, global_store::v1::PlacementPolicy placement_policy,
      const std::vector<PlacementShardRecord>& shards, std::string_view source_node_id) override;
  absl::Status report_persistence_status(const PersistenceStatusReport& report) override;

 private:
  struct Stubs;

  // Runs `attempt` (grpc::Status(grpc::ClientContext*)) under the retry procedure; the request
  // and response it binds are built once by the caller and reused by every attempt.
  template <typename Attempt>
  absl::Status call_with_retries_(std::string_view rpc, const GlobalStoreRpcOptions& options,
                                  Attempt&& attempt);

  // One call of `method` on `stub` that sends `request` unchanged and hands the response back
  // whole: the operations that only carry messages.
  template <typename Stub, typename Request, typename Response>
  absl::StatusOr<Response> carry_(std::string_view rpc, const GlobalStoreRpcOptions& options,
                                  Stub& stub,
                                  grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&,
                                                               Response*),
                                  const Request& request);

  // The connection check of the operations that need a live store: OK when the channel is
  // ready, else FAILED_PRECONDITION "GlobalStoreClient not connected". A channel that went idle
  // (or never connected) is asked to connect and given a short bounded wait first, so that a
  // quiet minute does not fail the next call.
  absl::Status require_connected_();

  // Describes this daemon's memory of one replica from the registration identity. Fails with
  // FAILED_PRECONDITION, leaving `info` unchanged, without a routable address or a P2P port.
  absl::Status export_memory_info_(common::v1::MemoryInfo* info, const DeviceKey& device,
                                   common::memory::MemoryLocation location, uint64_t memory_size,
                                   std::optional<std::string_view> view_id);
  // Both transport requests: `view_id` set asks for that view of the artifact.
  absl::StatusOr<ReplicaTransportAssignment> request_transport_(
      std::string_view rpc, std::optional<std::string_view> view_id,
      const ReplicaTransportRequest& transport);

  const Options options_;  // constant after construction
  const std::shared_ptr<IRetryClock> clock_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Stubs> stubs_;
  absl::Mutex identity_mu_;
  RegistrationIdentity identity_ ABSL_GUARDED_BY(identity_mu_);
};

}  // namespace marrowgate::store::components
