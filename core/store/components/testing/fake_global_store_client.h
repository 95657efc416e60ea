#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/store/components/global_store_client_interface.h"
#include "google/protobuf/message.h"
#include "marrowgate/common/v1/common.pb.h"

namespace marrowgate::store::components::testing {

// An in-memory global store client for tests of its users. Workers, replicas and transports get
// the ids "worker-<n>", "replica-<n>" and "transport-<n>" from one counter. A heartbeat of an
// unknown worker fails as the real client reports it (NOT_FOUND); transports name the first
// available registered replica of the artifact (of the view, for a view transport) as their
// source. Every operation is recorded by name;
// fail_next() makes the next operation, whichever it is, return that status once. The operations
// that the real client runs behind its connection check fail with FAILED_PRECONDITION
// "GlobalStoreClient not connected" after set_connected(false); the argument checks it shares
// with the real client (global_store_checks.h) refuse the same arguments with the same texts.
// Thread-safe.
class FakeGlobalStoreClient final : public IGlobalStoreClient {
 public:
  FakeGlobalStoreClient();
  ~FakeGlobalStoreClient() override;

  struct Replica {
    std::string replica_id;
    std::string artifact_id;
    std::string worker_id;
    DeviceKey device;
    common::memory::MemoryLocation location = common::memory::MemoryLocation::kNone;
    uint64_t memory_size = 0;
    std::optional<std::string> view_id;
    bool available = true;
    // What the registration carried beyond the replica's identity.
    uint32_t max_concurrency = 0;
    std::optional<std::string> client_request_id;
    std::vector<std::string> remote_memory_keys;  // memory replicas only
    std::vector<uint64_t> buffer_sizes;
    std::string verification_json;
    uint64_t export_generation = 0;
    std::optional<common::v1::ArtifactDescriptor> descriptor;
  };

  // Test controls and records.
  void fail_next(absl::Status status);
  void set_connected(bool connected);
  void set_cluster_id(std::string cluster_id);  // "fake-cluster" until set; empty fails
  void set_instances(std::vector<ActiveInstanceRecord> instances);
  std::vector<std::string> calls() const;  // operation names in call order
  std::vector<ActiveWorkerRecord> workers() const;
  std::vector<Replica> replicas() const;
  std::vector<ArtifactViewStateUpdate> view_updates() const;
  std::vector<ChunkStateUpdateRecord> chunk_updates() const;
  struct CompletedTransport {
    std::string transport_id;
    TransportCompletionOutcome outcome = TransportCompletionOutcome::kUnspecified;
    std::string detail;
  };
  std::vector<CompletedTransport> completed_transports() const;
  // Transport requests as they were asked for (refused ones included). A grant carries the source
  // replica's memory keys, buffer sizes and verification text; queued answers are given first,
  // in order, to either transport request.
  struct TransportRequestCall {
    std::string operation;  // "request_replica_transport" or "request_view_transport"
    std::string artifact_id;
    std::optional<std::string> view_id;
    std::string source_node_id;
    std::string source_address;
    uint32_t source_port = 0;
    DeviceKey device;
    uint32_t timeout_ms = 0;
    std::optional<TransportSchedulingGroup> scheduling_group;
    std::string requester_worker_id;
    std::string request_id;
  };
  std::vector<TransportRequestCall> transport_requests() const;
  void push_transport_answer(absl::StatusOr<ReplicaTransportAssignment> answer);
  RegistrationIdentity identity() const;

  // Worker registrations and heartbeats as they were asked for, in call order (failed calls
  // included). set_heartbeat_reply() sets the answer of later heartbeats of known workers.
  struct WorkerRegistrationCall {
    std::string node_address;
    uint32_t grpc_port = 0;
    uint32_t p2p_port = 0;
    uint64_t mem_pool_total_size = 0;
    bool is_recovery_registration = false;
    std::string previous_worker_id;
    std::string daemon_id;
  };
  struct WorkerHeartbeatCall {
    std::string worker_id;
    bool accepting_new_requests = false;
    uint64_t state_version = 0;
    std::optional<absl::Duration> timeout;
    std::optional<int32_t> max_retries;
    std::string state_checksum;
    std::vector<std::string> registered_artifact_ids;
  };
  std::vector<WorkerRegistrationCall> registration_calls() const;
  std::vector<WorkerHeartbeatCall> heartbeat_calls() const;
  void set_heartbeat_reply(global_store::v1::WorkerHeartbeatResponse reply);
  // While not OK, every worker registration fails with this status (after being recorded).
  void set_registration_error(absl::Status status);
  // Worker listings as they were asked for; set_listed_workers() makes later listings answer
  // these records instead of the registered workers (std::nullopt returns to those).
  struct WorkerListingCall {
    bool include_unavailable = false;
    std::optional<absl::Duration> timeout;
    uint64_t required_capability_flags = 0;
  };
  std::vector<WorkerListingCall> worker_listing_calls() const;
  void set_listed_workers(std::optional<std::vector<ActiveWorkerRecord>> workers);

  // Worker state reconciliations as they were asked for. Queued answers are given in order (a
  // status fails the call); without one the call is APPLIED with a new state version.
  struct ReconcileCall {
    std::string worker_id;
    std::vector<common::v1::ReplicaInfo> inventory;
    std::pair<uint64_t, uint64_t> sequence;
    std::optional<absl::Duration> timeout;
    std::optional<int32_t> max_retries;
  };
  std::vector<ReconcileCall> reconcile_calls() const;
  void push_reconcile_answer(absl::StatusOr<ReconcileWorkerStateResult> answer);
  // While stalled, worker heartbeats, reconciliations, unregistrations and the carriers that take
  // call options (group realizations, progressive sources and coverage) do not answer: they
  // wait until the stall ends, end CANCELLED once their options' is_cancelled says so (polled
  // every 5 ms), or DEADLINE_EXCEEDED when their options' timeout has passed, as the real
  // client's budget and cancellation do. Calls are recorded before they wait.
  void set_stalled(bool stalled);
  int stalled_calls() const;  // calls waiting in a stall now
  int unregister_attempts() const;  // unregistrations asked for, answered or not
  // While a drain is pending, a drain wait answers only when its timeout has passed (not
  // drained, one request) or the pending drain ends (drained), as the store's wait does.
  void set_drain_pending(bool pending);
  std::vector<uint32_t> drain_wait_timeouts() const;  // timeout_ms of every drain wait

  // Memory tier: leases the service hands out get the ids "mt-lease-<n>" and start pending;
  // add_memory_tier_lease() puts a lease of the service's own (for example one being revoked).
  // An acquired acknowledgement makes a lease active, a released one expired.
  void add_memory_tier_lease(MemoryTierLease lease);
  std::vector<MemoryTierLease> memory_tier_leases() const;
  std::vector<MemoryTierStatus> memory_tier_statuses() const;
  std::vector<MemoryTierLeaseAck> memory_tier_acks() const;

  // The time of the fake's leases, expiries and records; the wall clock until set.
  void set_clock(std::function<absl::Time()> now);

  // Key mappings: every write raises the mapping's generation by one; a swap compares a given
  // non-empty expected artifact and a given expected generation, like the store.
  void put_key_mapping(std::string key, std::string artifact_id, uint64_t generation,
                       uint32_t cache_ttl_seconds = 0);
  std::map<std::string, KeyMappingRecord> key_mappings() const;

  // Views: update_artifact_view_state with a view id writes the view (its verification time is
  // the fake's clock); get_view_metadata reads it.
  void put_view(std::string artifact_id, ArtifactViewRecord view);
  std::vector<ArtifactViewRecord> views(std::string_view artifact_id) const;

  // Catalog: descriptors with their canonical index, disk locations, placement and reports.
  void put_artifact_metadata(common::v1::ArtifactDescriptor descriptor, std::string index);
  std::vector<ArtifactDiskLocationRecord> disk_locations() const;
  // The plan that plan_placement answers; without one it answers "plan-<n>" with the policy
  // asked for and one pending target, the source node, per shard.
  void set_placement_plan(PlacementPlanRecord plan);
  std::vector<PersistenceStatusReport> persistence_reports() const;

  // Carriers (group realizations, progressive coverage, proof commitments): each records its
  // request and answers with the reply set for its operation, else with an empty reply whose
  // status, when it has one, is STATUS_OK.
  void set_reply(std::string_view operation, const google::protobuf::Message& reply);
  template <typename Request>
  std::vector<Request> requests(std::string_view operation) const {
    std::vector<Request> out;
    absl::MutexLock lock(&mu_);
    for (const auto& [name, request] : carried_) {
      if (name == operation) out.push_back(dynamic_cast<const Request&>(*request));
    }
    return out;
  }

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
  // the generation. An update needs the generation of the live lease.
  std::optional<operation::v1::GetOperationResponse> operation_record(
      std::string_view operation_id) const;

  // Artifact bindings: the first binding of a from-side id stays; a later upsert answers it with
  // `created` false.
  void put_artifact_binding(ArtifactBindingRecord binding);
  std::map<std::string, ArtifactBindingRecord> artifact_bindings() const;

  // Shard-home leases: an acquisition is granted when the shard has no live lease or its holder
  // asks again; tokens are "shard-lease-<n>" and a new holder raises the generation.
  std::map<uint64_t, ShardHomeLeaseRecord> shard_home_leases() const;

  absl::Status connect() override;

  absl::StatusOr<WorkerRegistration> register_worker(
      std::string_view node_id, std::string_view node_address, uint32_t grpc_port,
      uint32_t p2p_port, uint64_t mem_pool_total_size, uint64_t mem_pool_available_size,
      bool is_recovery_registration, std::string_view previous_worker_id,
      std::string_view daemon_id, uint64_t capability_flags) override;
  absl::StatusOr<global_store::v1::WorkerHeartbeatResponse> worker_heartbeat(
      std::string_view worker_id, uint64_t mem_pool_available_size, bool accepting_new_requests,
      uint64_t state_version, std::string_view state_checksum,
      const std::vector<std::string>& registered_artifact_ids, int64_t last_successful_sync,
      global_store::v1::ConnectionStatus global_store_status, const GlobalStoreRpcOptions& options,
      std::string_view daemon_id, uint64_t capability_flags) override;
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
  absl::StatusOr<std::string> register_memory_replica(
      std::string_view artifact_id, std::string_view worker_id, const DeviceKey& device,
      uint64_t memory_size, std::string_view tensor_index_key,
      const std::vector<std::string>& remote_memory_keys, const std::vector<uint64_t>& buffer_sizes,
      const std::optional<std::string>& tensor_index_data, std::string_view encoding,
      std::string_view schema_version, uint32_t max_concurrency,
      const std::optional<std::string>& verification_json, std::optional<std::string_view> view_id,
      const std::optional<common::v1::ArtifactDescriptor>& descriptor,
      uint64_t export_generation) override;
  absl::StatusOr<std::string> register_memory_replica(
      std::string_view artifact_id, std::string_view worker_id, const DeviceKey& device,
      uint64_t memory_size, std::string_view tensor_index_key,
      const std::vector<std::string>& remote_memory_keys, const std::vector<uint64_t>& buffer_sizes,
      const std::optional<std::string>& tensor_index_data, std::string_view encoding,
      std::string_view schema_version, uint32_t max_concurrency,
      const std::optional<std::string>& verification_json, std::optional<std::string_view> view_id,
      const std::optional<common::v1::ArtifactDescriptor>& descriptor,
      std::optional<std::string_view> client_request_id, uint64_t export_generation) override;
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
      std::optional<std::string_view> operation_id) override;

  absl::StatusOr<ReplicaTransportAssignment> request_replica_transport(
      std::string_view artifact_id, std::string_view source_node_id,
      std::string_view source_address, uint32_t source_port, const DeviceKey& device,
      uint32_t timeout_ms, const std::optional<TransportSchedulingGroup>& scheduling_group,
      std::string_view requester_worker_id, std::string_view request_id) override;
  absl::StatusOr<ReplicaTransportAssignment> request_view_transport(
      std::string_view artifact_id, std::string_view view_id, std::string_view source_node_id,
      std::string_view source_address, uint32_t source_port, const DeviceKey& device,
      uint32_t timeout_ms, const std::optional<TransportSchedulingGroup>& scheduling_group,
      std::string_view requester_worker_id, std::string_view request_id) override;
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
  struct Operation;
  // The records of the store's own schema messages (defined beside the fake's code, so that its
  // users parse no more of the generated schema than they use).
  struct SchemaRecords;

  // Records `operation` and takes a pending failure, if any.
  absl::Status enter_(std::string_view operation) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::string add_replica_(Replica replica) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Waits while stalled; CANCELLED when `options` cancels the call meanwhile.
  absl::Status wait_while_stalled_(const GlobalStoreRpcOptions& options)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  MemoryTierLease* find_memory_tier_lease_(std::string_view lease_id)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Time now_locked_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void put_view_(std::string artifact_id, ArtifactViewRecord view)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The carrier answer of `operation`; `guarded` adds the connection check, after which `check`
  // (when given) judges the request. A call made with `options` waits while stalled once recorded.
  template <typename Response, typename Request>
  absl::StatusOr<Response> carry_(
      std::string_view operation, const Request& request, bool guarded,
      absl::Status (*check)(const std::type_identity_t<Request>&) = nullptr,
      const GlobalStoreRpcOptions* options = nullptr);
  ShardHomeLeaseRecord* find_shard_lease_(std::string_view token)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  AssemblySlotOccupancyRecord* find_occupancy_(std::string_view attempt_id,
                                               std::string_view slot_id)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Operation* find_operation_lease_(std::string_view token) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool operation_lease_live_(const Operation& operation) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::StatusOr<ReplicaTransportAssignment> transport_(TransportRequestCall request);

  mutable absl::Mutex mu_;
  absl::Status next_error_ ABSL_GUARDED_BY(mu_);
  bool connected_ ABSL_GUARDED_BY(mu_) = true;
  std::string cluster_id_ ABSL_GUARDED_BY(mu_) = "fake-cluster";
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 1;
  std::vector<std::string> calls_ ABSL_GUARDED_BY(mu_);
  std::vector<ActiveWorkerRecord> workers_ ABSL_GUARDED_BY(mu_);
  std::vector<WorkerRegistrationCall> registration_calls_ ABSL_GUARDED_BY(mu_);
  std::vector<WorkerHeartbeatCall> heartbeat_calls_ ABSL_GUARDED_BY(mu_);
  std::vector<WorkerListingCall> listing_calls_ ABSL_GUARDED_BY(mu_);
  std::vector<ReconcileCall> reconcile_calls_ ABSL_GUARDED_BY(mu_);
  std::vector<absl::StatusOr<ReconcileWorkerStateResult>> reconcile_answers_ ABSL_GUARDED_BY(mu_);
  bool stalled_ ABSL_GUARDED_BY(mu_) = false;
  int stalled_calls_ ABSL_GUARDED_BY(mu_) = 0;
  int unregister_attempts_ ABSL_GUARDED_BY(mu_) = 0;
  std::optional<std::vector<ActiveWorkerRecord>> listed_workers_ ABSL_GUARDED_BY(mu_);
  absl::Status registration_error_ ABSL_GUARDED_BY(mu_);
  std::vector<ActiveInstanceRecord> instances_ ABSL_GUARDED_BY(mu_);
  std::vector<Replica> replicas_ ABSL_GUARDED_BY(mu_);
  std::vector<ArtifactViewStateUpdate> view_updates_ ABSL_GUARDED_BY(mu_);
  std::vector<ChunkStateUpdateRecord> chunk_updates_ ABSL_GUARDED_BY(mu_);
  std::vector<CompletedTransport> completed_ ABSL_GUARDED_BY(mu_);
  std::vector<TransportRequestCall> transport_requests_ ABSL_GUARDED_BY(mu_);
  std::vector<absl::StatusOr<ReplicaTransportAssignment>> transport_answers_ ABSL_GUARDED_BY(mu_);
  RegistrationIdentity identity_ ABSL_GUARDED_BY(mu_);
  bool drain_pending_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<uint32_t> drain_wait_timeouts_ ABSL_GUARDED_BY(mu_);
  std::vector<MemoryTierLease> memory_tier_leases_ ABSL_GUARDED_BY(mu_);
  std::vector<MemoryTierStatus> memory_tier_statuses_ ABSL_GUARDED_BY(mu_);
  std::vector<MemoryTierLeaseAck> memory_tier_acks_ ABSL_GUARDED_BY(mu_);
  std::function<absl::Time()> now_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, KeyMappingRecord> key_mappings_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::vector<ArtifactViewRecord>, std::less<>> views_ ABSL_GUARDED_BY(mu_);
  struct Metadata {
    common::v1::ArtifactDescriptor descriptor;
    std::string index;
  };
  std::map<std::string, Metadata> metadata_ ABSL_GUARDED_BY(mu_);
  std::vector<ArtifactDiskLocationRecord> disk_locations_ ABSL_GUARDED_BY(mu_);
  std::optional<PlacementPlanRecord> placement_plan_ ABSL_GUARDED_BY(mu_);
  std::vector<PersistenceStatusReport> persistence_reports_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<google::protobuf::Message>, std::less<>> replies_
      ABSL_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<const google::protobuf::Message>>> carried_
      ABSL_GUARDED_BY(mu_);
  std::map<uint64_t, ShardHomeLeaseRecord> shard_home_leases_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, AssemblyAttemptEntry> attempts_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, AssemblyReadinessCutEntry> cuts_ ABSL_GUARDED_BY(mu_);
  std::vector<AssemblySlotOccupancyRecord> occupancies_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>, std::less<>> artifact_layouts_
      ABSL_GUARDED_BY(mu_);
  std::map<std::string, ArtifactBindingRecord> artifact_bindings_ ABSL_GUARDED_BY(mu_);
  const std::unique_ptr<SchemaRecords> schema_ ABSL_PT_GUARDED_BY(mu_);
};

}  // namespace marrowgate::store::components::testing
