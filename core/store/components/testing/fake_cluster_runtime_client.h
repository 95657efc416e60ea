#pragma once

#include <cstdint>
#include <functional>
#include <map>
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
#include "core/store/components/cluster_runtime_client.h"
#include "core/store/components/testing/fake_global_store_core.h"
#include "marrowgate/common/v1/common.pb.h"

namespace marrowgate::store::components::testing {

// An in-memory cluster runtime service. Workers, replicas and transports get the ids
// "worker-<n>", "replica-<n>" and "transport-<n>" from the shared counter. A heartbeat of an
// unknown worker fails as the real client reports it (NOT_FOUND); transports name the first
// available registered replica of the artifact (of the view, for a view transport) as their
// source. The argument checks it shares with the real client (global_store_checks.h) refuse the
// same arguments with the same texts. Thread-safe.
class FakeClusterRuntimeClient : public virtual IClusterRuntimeClient,
                                 public virtual FakeGlobalStoreCore {
 public:
  FakeClusterRuntimeClient();
  ~FakeClusterRuntimeClient() override;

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
    // What the last mark_replica_unavailable said.
    std::optional<std::string> unavailable_reason;
    std::optional<std::string> unavailable_operation_id;
  };

  // Test controls and records.
  void set_instances(std::vector<ActiveInstanceRecord> instances);
  std::vector<ActiveWorkerRecord> workers() const;
  std::vector<Replica> replicas() const;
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
    int64_t last_successful_sync = 0;
  };
  std::vector<WorkerRegistrationCall> registration_calls() const;
  std::vector<WorkerHeartbeatCall> heartbeat_calls() const;
  void set_heartbeat_reply(global_store::v1::WorkerHeartbeatResponse reply);
  // While not OK, every worker registration fails with this status (after being recorded).
  void set_registration_error(absl::Status status);
  // While set, every worker registration answers this (the worker is recorded under its id).
  void set_registration_answer(std::optional<WorkerRegistration> answer);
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
  int unregister_attempts() const;  // unregistrations asked for, answered or not
  // While a drain is pending, a drain wait answers only when its timeout has passed (not
  // drained, one request) or the pending drain ends (drained), as the store's wait does; it ends
  // CANCELLED once its is_cancelled says so (polled every 5 ms).
  void set_drain_pending(bool pending);
  struct DrainWaitCall {
    std::string replica_id;
    uint32_t timeout_ms = 0;
    std::optional<std::string> operation_id;
  };
  std::vector<DrainWaitCall> drain_waits() const;  // every drain wait as it was asked for
  // Shard-home leases: an acquisition is granted when the shard has no live lease or its holder
  // asks again; tokens are "shard-lease-<n>" and a new holder raises the generation.
  std::map<uint64_t, ShardHomeLeaseRecord> shard_home_leases() const;
  // The next `times` acquisitions grant nothing: not acquired, and no lease (generation 0, no
  // holder), as a store that leases the shard to nobody answers.
  void grant_no_shard_home_leases(int times);

  absl::StatusOr<WorkerRegistration> register_worker(
      const WorkerRegistrationRequest& worker) override;
  absl::StatusOr<global_store::v1::WorkerHeartbeatResponse> worker_heartbeat(
      const WorkerHeartbeatReport& report, const GlobalStoreRpcOptions& options) override;
  absl::Status unregister_worker(std::string_view worker_id, bool graceful) override;
  absl::Status unregister_worker(std::string_view worker_id, bool graceful,
                                 std::optional<std::string_view> client_request_id) override;
  absl::Status unregister_worker(std::string_view worker_id, bool graceful,
                                 std::optional<std::string_view> client_request_id,
                                 const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<std::vector<ActiveWorkerRecord>> list_active_workers(
      bool include_unavailable, uint64_t required_capability_flags,
      const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<std::vector<ActiveInstanceRecord>> list_active_instances(
      bool include_unavailable, uint64_t required_capability_flags,
      const GlobalStoreRpcOptions& options) override;
  absl::StatusOr<std::vector<std::string>> list_active_worker_ids(
      bool include_unavailable) override;
  void set_registration_identity(std::string node_id, std::string node_address, uint32_t grpc_port,
                                 uint32_t p2p_port) override;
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
  absl::Status batch_update_chunk_states(
      std::string_view worker_id, std::string_view node_id,
      const std::vector<ChunkStateUpdateRecord>& updates) override;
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

 private:
  // The records of the store's own schema messages (defined beside the fake's code, so that its
  // users parse no more of the generated schema than they use).
  struct SchemaRecords;

  std::string add_replica_(Replica replica) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  ShardHomeLeaseRecord* find_shard_lease_(std::string_view token)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::StatusOr<ReplicaTransportAssignment> transport_(TransportRequestCall request);

  std::vector<ActiveWorkerRecord> workers_ ABSL_GUARDED_BY(mu_);
  std::vector<WorkerRegistrationCall> registration_calls_ ABSL_GUARDED_BY(mu_);
  std::vector<WorkerHeartbeatCall> heartbeat_calls_ ABSL_GUARDED_BY(mu_);
  std::vector<WorkerListingCall> listing_calls_ ABSL_GUARDED_BY(mu_);
  std::vector<ReconcileCall> reconcile_calls_ ABSL_GUARDED_BY(mu_);
  std::vector<absl::StatusOr<ReconcileWorkerStateResult>> reconcile_answers_ ABSL_GUARDED_BY(mu_);
  int unregister_attempts_ ABSL_GUARDED_BY(mu_) = 0;
  std::optional<std::vector<ActiveWorkerRecord>> listed_workers_ ABSL_GUARDED_BY(mu_);
  absl::Status registration_error_ ABSL_GUARDED_BY(mu_);
  std::optional<WorkerRegistration> registration_answer_ ABSL_GUARDED_BY(mu_);
  std::vector<ActiveInstanceRecord> instances_ ABSL_GUARDED_BY(mu_);
  std::vector<Replica> replicas_ ABSL_GUARDED_BY(mu_);
  std::vector<ChunkStateUpdateRecord> chunk_updates_ ABSL_GUARDED_BY(mu_);
  std::vector<CompletedTransport> completed_ ABSL_GUARDED_BY(mu_);
  std::vector<TransportRequestCall> transport_requests_ ABSL_GUARDED_BY(mu_);
  std::vector<absl::StatusOr<ReplicaTransportAssignment>> transport_answers_ ABSL_GUARDED_BY(mu_);
  RegistrationIdentity identity_ ABSL_GUARDED_BY(mu_);
  bool drain_pending_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<DrainWaitCall> drain_waits_ ABSL_GUARDED_BY(mu_);
  std::map<uint64_t, ShardHomeLeaseRecord> shard_home_leases_ ABSL_GUARDED_BY(mu_);
  int ungranted_acquisitions_ ABSL_GUARDED_BY(mu_) = 0;
  const std::unique_ptr<SchemaRecords> schema_ ABSL_PT_GUARDED_BY(mu_);
};

}  // namespace marrowgate::store::components::testing
