#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/common/memory/memory_location.h"
#include "core/store/device_key.h"

// The schema types this interface names, declared here so that its users need not parse the
// generated schema headers; the files that build or read these types include them.
namespace marrowgate::common::v1 {
class ArtifactDescriptor;
class ReplicaInfo;
}  // namespace marrowgate::common::v1

namespace marrowgate::global_store::v1 {
enum ArtifactBindingKind : int;
enum ConnectionStatus : int;
enum DiskLocationKind : int;
enum PersistenceState : int;
enum PlacementPolicy : int;
enum PlacementTargetState : int;
enum ReconcileResultKind : int;
enum TransportRouteKind : int;
class AbortGroupRealizationRequest;
class AbortGroupRealizationResponse;
class AssemblyLayoutBinding;
class BeginOrJoinGroupRealizationRequest;
class BeginOrJoinGroupRealizationResponse;
class CheckProofCommitmentsMatchRequest;
class CheckProofCommitmentsMatchResponse;
class CompleteProgressiveAssignmentRequest;
class CompleteProgressiveAssignmentResponse;
class ExpireProgressiveStateRequest;
class ExpireProgressiveStateResponse;
class FindProgressiveSourceRequest;
class FindProgressiveSourceResponse;
class GetGroupRealizationRequest;
class GetGroupRealizationResponse;
class LeafWrite;
class PieceProofDigestWrite;
class PublishGroupRealizationRequest;
class PublishGroupRealizationResponse;
class RegisterGroupVersionSetRequest;
class RegisterGroupVersionSetResponse;
class ReportGroupRealizationPreparedRequest;
class ReportGroupRealizationPreparedResponse;
class ReportProgressiveCoverageRequest;
class ReportProgressiveCoverageResponse;
class RetireProgressiveCoverageRequest;
class RetireProgressiveCoverageResponse;
class StateChange;
class WaitGroupRealizationPublishedRequest;
class WaitGroupRealizationPublishedResponse;
class WorkerHeartbeatResponse;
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

// Per-call overrides of one global store operation. Unset fields take the client's settings; an
// empty `is_cancelled` never cancels. Read by constant reference, never changed.
struct GlobalStoreRpcOptions {
  std::optional<absl::Duration> timeout;        // time budget of the whole call
  std::optional<int32_t> max_retries;           // attempts after the first; negative is refused
  std::optional<absl::Duration> retry_backoff;  // back-off base
  // Polled before every attempt and every back-off slice; true ends the call as CANCELLED. While
  // set, no single attempt waits longer than one second.
  std::function<bool()> is_cancelled;
};

// The names under which this daemon describes its replicas to the store.
struct RegistrationIdentity {
  std::string node_id;
  std::string node_address;
  uint32_t grpc_port = 0;
  uint32_t p2p_port = 0;
  // Takes each non-empty string and non-zero port; the other values stay.
  void update(std::string new_node_id, std::string new_node_address, uint32_t new_grpc_port,
              uint32_t new_p2p_port);
};

// The answer to a worker registration.
struct WorkerRegistration {
  std::string worker_id;
  uint64_t reconcile_generation = 1;  // never 0
  uint64_t expected_state_version = 0;
  bool state_sync_required = false;
  uint32_t heartbeat_interval_ms = 0;  // 0 when the store names none
};

struct ActiveWorkerRecord {
  std::string worker_id;
  std::string node_id;
  std::string node_address;
  uint32_t grpc_port = 0;
  uint32_t p2p_port = 0;
  bool accepting_new_requests = false;
  std::string daemon_id;
  uint64_t capability_flags = 0;
};

struct ActiveInstanceRecord {
  std::string instance_id;
  std::string daemon_id;
  std::string worker_id;
  std::string engine;
  std::string signals_endpoint;
  std::string execution_endpoint;
  std::string execution_host_kind;
  uint64_t capability_flags = 0;
};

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

struct ReplicaDrainStatus {
  bool drained = false;
  uint32_t current_requests = 0;
  std::optional<uint64_t> oldest_transport_age_ms;
};

// The caller's scheduling group of a grouped transport.
struct TransportSchedulingGroup {
  std::string group_id;
  std::string group_kind;
  uint32_t total_parts = 0;
  std::string part_id;
  uint32_t priority = 0;
  uint64_t epoch = 0;
};

// How a replica transport ended; the numbers of the wire enumeration.
enum class TransportCompletionOutcome : uint8_t {
  kUnspecified = 0,
  kSuccess = 1,
  kFailed = 2,
  kExpired = 3,
  kCancelled = 4,
};

struct ViewTransportInfo {
  std::string view_id;
  uint64_t view_size_bytes = 0;
  std::optional<std::string> view_data_hash;
};

// One replica's memory as the global store reports it.
struct RemoteMemoryInfo {
  std::string replica_id;
  std::string node_id;
  std::string location_key;  // node id scoped to the device; empty when the node id is
  std::string node_address;
  uint32_t node_port = 0;  // the holder's peer-transfer port
  uint32_t grpc_port = 0;  // set only by the transport requests
  uint64_t memory_size = 0;
  common::memory::MemoryLocation memory_location = common::memory::MemoryLocation::kDisk;
  int32_t device_id = 0;
  std::vector<std::string> remote_memory_keys;
  std::vector<uint64_t> buffer_sizes;
  std::string verification_json;
  std::optional<std::string> view_id;
};

struct ReplicaTransportAssignment {
  std::string transport_id;
  RemoteMemoryInfo source;
  absl::Time granted_at;
  global_store::v1::TransportRouteKind route_kind{};  // TRANSPORT_ROUTE_KIND_UNSPECIFIED
  std::optional<ViewTransportInfo> view;
};

// Chunk-state codes kept by the store: 0 hot, 1 and 4 cold, 2 locked for a transfer, 3 copied to
// a GPU, 5 evicted.
struct ChunkStateUpdateRecord {
  std::string artifact_id;
  uint32_t chunk_idx = 0;
  uint8_t state = 0;
  std::string device_uuid;
  uint32_t replica = 0;
};

struct ChunkLocationRecord {
  uint32_t chunk_idx = 0;
  std::string node_id;
  std::string node_address;
  uint32_t p2p_port = 0;
  uint8_t state = 0;
  float node_load_ratio = 0;
  std::string device_uuid;
  uint32_t replica = 0;
};

// The global store's verdict on a worker's inventory; acting on it is the caller's work.
struct ReconcileWorkerStateResult {
  global_store::v1::ReconcileResultKind result_kind{};  // RECONCILE_RESULT_KIND_UNSPECIFIED
  uint32_t retry_after_ms = 0;
  uint64_t new_state_version = 0;
  std::string new_state_checksum;
  std::vector<global_store::v1::StateChange> state_changes;
  std::vector<common::v1::ReplicaInfo> expected_replicas;
};

// Memory-tier records. Each field mirrors the memory-tier message field of the same name; the
// enums map onto the service's enums as the client's .cc says.
enum class MemoryTierLeaseKind : int32_t { kStable = 0, kPreemptible = 1 };
enum class MemoryTierLeaseState : int32_t {
  kPending = 0,
  kActive = 1,
  kRevoking = 2,
  kExpired = 3
};
enum class MemoryTierLeaseAckAction : int32_t { kAcquired = 0, kReleased = 1 };

struct MemoryTierChunkRange {
  uint32_t start = 0;
  uint32_t count = 0;
  bool operator==(const MemoryTierChunkRange&) const = default;
};

// One node's memory-tier report.
struct MemoryTierStatus {
  std::string node_id;
  std::string worker_id;
  uint64_t stable_total_bytes = 0;
  uint64_t stable_used_bytes = 0;
  uint64_t preemptible_total_bytes = 0;
  uint64_t preemptible_marked_bytes = 0;
  double faults_per_sec = 0;
  uint64_t rehydrate_p99_ns = 0;
  bool enable_preemptible = false;
  std::string memory_tier_config_json;
  uint64_t epoch_ns = 0;  // nanoseconds since the Unix epoch; 0 stands for the time of the call
};

// A lease on chunks of an artifact, as the memory-tier service keeps it.
struct MemoryTierLease {
  std::string lease_id;
  std::string node_id;
  MemoryTierLeaseKind kind = MemoryTierLeaseKind::kStable;
  std::string artifact_id;
  MemoryTierChunkRange chunk_range;
  std::vector<uint32_t> chunk_ids;
  uint64_t ledger_version = 0;
  uint64_t bytes = 0;
  std::string workload_id;
  MemoryTierLeaseState state = MemoryTierLeaseState::kPending;
  std::string request_id;
  uint64_t ack_epoch_ns = 0;  // non-zero once the node has acknowledged the lease
  uint64_t issued_at_ns = 0;
  uint64_t expires_at_ns = 0;
  bool operator==(const MemoryTierLease&) const = default;
};

// What the node did with a lease.
struct MemoryTierLeaseAck {
  std::string lease_id;
  std::string node_id;
  MemoryTierLeaseAckAction action = MemoryTierLeaseAckAction::kAcquired;
  std::string artifact_id;  // required
  std::vector<uint32_t> chunk_ids;
  MemoryTierChunkRange chunk_range;
  uint64_t ledger_version = 0;
  uint64_t bytes = 0;
  std::string request_id;
  uint64_t ack_epoch_ns = 0;
};

// A durable key mapping as the global store answers it.
struct KeyMappingRecord {
  std::string artifact_id;
  std::string replica_uuid;    // empty when none is stored
  std::string daemon_address;  // empty when none is stored
  uint64_t generation = 0;
  uint32_t cache_ttl_seconds = 0;
  bool operator==(const KeyMappingRecord&) const = default;
};

// The outcome of a compare-and-swap of a key mapping: `ok` false is a lost swap, with the mapping
// the store holds.
struct KeyMappingSwapResult {
  bool ok = false;
  std::string artifact_id;
  uint64_t generation = 0;
  bool operator==(const KeyMappingSwapResult&) const = default;
};

// The metadata of one view of an artifact.
struct ViewMetadataRecord {
  std::string view_spec_json;  // never empty in a returned record
  uint64_t view_size = 0;
  std::optional<std::string> view_data_hash;  // present only when the store reports one
  bool operator==(const ViewMetadataRecord&) const = default;
};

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

struct PlacementTargetRecord {
  std::string node_id;
  std::string lease_id;
  // PLACEMENT_TARGET_STATE_PENDING, by number (global_store_catalog_calls.cc checks it).
  global_store::v1::PlacementTargetState target_state =
      static_cast<global_store::v1::PlacementTargetState>(1);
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

// Shard-home leases of the byte artifacts. A missing time reads as the Unix epoch.
struct ShardHomeLeaseRecord {
  uint64_t shard_id = 0;
  std::string holder_daemon_id;
  std::string lease_token;
  uint64_t lease_generation = 0;
  absl::Time expires_at = absl::UnixEpoch();
  bool operator==(const ShardHomeLeaseRecord&) const = default;
};

// The public view of a shard-home lease, without its token.
struct ShardHomeRouteRecord {
  uint64_t shard_id = 0;
  std::string holder_daemon_id;  // empty: no holder
  uint64_t lease_generation = 0;
  absl::Time expires_at = absl::UnixEpoch();
  bool operator==(const ShardHomeRouteRecord&) const = default;
};

struct AcquireShardHomeLeaseResult {
  bool acquired = false;
  ShardHomeLeaseRecord lease;
  bool operator==(const AcquireShardHomeLeaseResult&) const = default;
};

struct ShardHomeLeaseKeepaliveItem {
  uint64_t shard_id = 0;
  uint64_t lease_generation = 0;
  std::string lease_token;
};

// The store's answer for one lease of a batch keepalive; a refusal has `ok` false.
struct ShardHomeLeaseKeepaliveOutcomeRecord {
  uint64_t shard_id = 0;
  uint64_t lease_generation = 0;
  std::string lease_token;
  bool ok = false;
  ShardHomeLeaseRecord lease;
  std::string message;
  bool operator==(const ShardHomeLeaseKeepaliveOutcomeRecord&) const = default;
};

// Everything the daemon asks of the global store and of the memory-tier service beside it. Every
// remote operation is a blocking call bounded by its time budget and may run on any thread, also
// concurrently. Failures come back as absl::Status with the gRPC code kept (a transaction conflict
// becomes ABORTED); refusals that the store reports in a response are mapped per operation.
class IGlobalStoreClient {
 public:
  virtual ~IGlobalStoreClient() = default;

  // One health check; refuses a store of another cluster when a cluster token is configured.
  virtual absl::Status connect() = 0;

  // Workers and the worker and instance directories.
  virtual absl::StatusOr<WorkerRegistration> register_worker(
      std::string_view node_id, std::string_view node_address, uint32_t grpc_port,
      uint32_t p2p_port, uint64_t mem_pool_total_size, uint64_t mem_pool_available_size,
      bool is_recovery_registration, std::string_view previous_worker_id,
      std::string_view daemon_id, uint64_t capability_flags) = 0;
  virtual absl::StatusOr<global_store::v1::WorkerHeartbeatResponse> worker_heartbeat(
      std::string_view worker_id, uint64_t mem_pool_available_size, bool accepting_new_requests,
      uint64_t state_version, std::string_view state_checksum,
      const std::vector<std::string>& registered_artifact_ids, int64_t last_successful_sync,
      global_store::v1::ConnectionStatus global_store_status, const GlobalStoreRpcOptions& options,
      std::string_view daemon_id, uint64_t capability_flags) = 0;
  virtual absl::Status unregister_worker(std::string_view worker_id, bool graceful) = 0;
  virtual absl::StatusOr<std::vector<ActiveWorkerRecord>> list_active_workers(
      bool include_unavailable, uint64_t required_capability_flags,
      const GlobalStoreRpcOptions& options) = 0;
  virtual absl::StatusOr<std::vector<ActiveInstanceRecord>> list_active_instances(
      bool include_unavailable, uint64_t required_capability_flags,
      const GlobalStoreRpcOptions& options) = 0;
  // Daemon ids and worker ids of the active workers, daemon id first, empty ids skipped.
  virtual absl::StatusOr<std::vector<std::string>> list_active_worker_ids(
      bool include_unavailable) = 0;
  virtual absl::Status unregister_worker(std::string_view worker_id, bool graceful,
                                         std::optional<std::string_view> client_request_id) = 0;
  // The same within the given call options.
  virtual absl::Status unregister_worker(std::string_view worker_id, bool graceful,
                                         std::optional<std::string_view> client_request_id,
                                         const GlobalStoreRpcOptions& options) = 0;

  // Replicas and views.
  virtual absl::StatusOr<std::string> register_replica(
      std::string_view artifact_id, std::string_view worker_id, const DeviceKey& device,
      common::memory::MemoryLocation location, uint64_t memory_size, uint32_t max_concurrency,
      std::optional<std::string_view> view_id) = 0;
  virtual absl::StatusOr<std::string> register_replica(
      std::string_view artifact_id, std::string_view worker_id, const DeviceKey& device,
      common::memory::MemoryLocation location, uint64_t memory_size, uint32_t max_concurrency,
      std::optional<std::string_view> view_id,
      std::optional<std::string_view> client_request_id) = 0;
  virtual absl::Status record_view_residency(std::string_view canonical_artifact_id,
                                             std::string_view view_id, uint64_t view_size_bytes,
                                             std::optional<std::string_view> view_data_hash) = 0;
  virtual absl::StatusOr<std::string> register_memory_replica(
      std::string_view artifact_id, std::string_view worker_id, const DeviceKey& device,
      uint64_t memory_size, std::string_view tensor_index_key,
      const std::vector<std::string>& remote_memory_keys, const std::vector<uint64_t>& buffer_sizes,
      const std::optional<std::string>& tensor_index_data, std::string_view encoding,
      std::string_view schema_version, uint32_t max_concurrency,
      const std::optional<std::string>& verification_json, std::optional<std::string_view> view_id,
      const std::optional<common::v1::ArtifactDescriptor>& descriptor,
      uint64_t export_generation) = 0;
  virtual absl::StatusOr<std::string> register_memory_replica(
      std::string_view artifact_id, std::string_view worker_id, const DeviceKey& device,
      uint64_t memory_size, std::string_view tensor_index_key,
      const std::vector<std::string>& remote_memory_keys, const std::vector<uint64_t>& buffer_sizes,
      const std::optional<std::string>& tensor_index_data, std::string_view encoding,
      std::string_view schema_version, uint32_t max_concurrency,
      const std::optional<std::string>& verification_json, std::optional<std::string_view> view_id,
      const std::optional<common::v1::ArtifactDescriptor>& descriptor,
      std::optional<std::string_view> client_request_id, uint64_t export_generation) = 0;
  virtual absl::Status unregister_replica(std::string_view artifact_id,
                                          std::string_view replica_id) = 0;
  virtual absl::Status unregister_replica_by_worker(
      std::string_view artifact_id, std::string_view worker_id,
      std::optional<common::memory::MemoryLocation> memory_type,
      std::optional<uint32_t> device_id) = 0;
  // The response's `updated` flag.
  virtual absl::StatusOr<bool> mark_replica_unavailable(
      std::string_view artifact_id, std::string_view replica_id,
      std::optional<std::string_view> reason, std::optional<std::string_view> operation_id) = 0;
  virtual absl::StatusOr<ReplicaDrainStatus> wait_replica_drain(
      std::string_view replica_id, uint32_t timeout_ms,
      std::optional<std::string_view> operation_id) = 0;

  // Transports between daemons.
  virtual absl::StatusOr<ReplicaTransportAssignment> request_replica_transport(
      std::string_view artifact_id, std::string_view source_node_id,
      std::string_view source_address, uint32_t source_port, const DeviceKey& device,
      uint32_t timeout_ms, const std::optional<TransportSchedulingGroup>& scheduling_group,
      std::string_view requester_worker_id, std::string_view request_id) = 0;
  virtual absl::StatusOr<ReplicaTransportAssignment> request_view_transport(
      std::string_view artifact_id, std::string_view view_id, std::string_view source_node_id,
      std::string_view source_address, uint32_t source_port, const DeviceKey& device,
      uint32_t timeout_ms, const std::optional<TransportSchedulingGroup>& scheduling_group,
      std::string_view requester_worker_id, std::string_view request_id) = 0;
  virtual absl::Status complete_replica_transport(std::string_view transport_id,
                                                  TransportCompletionOutcome outcome,
                                                  std::string_view outcome_detail) = 0;

  // Artifact information, chunks and reconciliation.
  virtual absl::StatusOr<std::vector<RemoteMemoryInfo>> get_artifact_info_by_id(
      std::string_view artifact_id, std::optional<std::string_view> view_id) = 0;
  virtual absl::StatusOr<std::vector<ChunkLocationRecord>> query_chunk_locations(
      std::string_view artifact_id, const std::vector<uint32_t>& chunk_indices) = 0;
  // `sequence` is (generation, request sequence number).
  virtual absl::StatusOr<ReconcileWorkerStateResult> reconcile_worker_state(
      std::string_view worker_id, std::string_view daemon_id,
      const std::vector<common::v1::ReplicaInfo>& inventory, bool snapshot,
      const std::pair<uint64_t, uint64_t>& sequence, const GlobalStoreRpcOptions& options) = 0;

  // Shard-home leases of the byte artifacts. Answers that the store gives in the response are
  // passed on as records; no reply field is judged except that a grant needs a lease token.
  virtual absl::StatusOr<AcquireShardHomeLeaseResult> acquire_shard_home_lease(
      uint64_t shard_id, std::string_view holder_daemon_id, uint64_t ttl_ms,
      const GlobalStoreRpcOptions& options) = 0;
  virtual absl::StatusOr<ShardHomeLeaseRecord> keepalive_shard_home_lease(
      std::string_view lease_token, uint64_t ttl_ms, const GlobalStoreRpcOptions& options) = 0;
  // One outcome per lease the store answered for, in its order; refusals have `ok` false.
  virtual absl::StatusOr<std::vector<ShardHomeLeaseKeepaliveOutcomeRecord>>
  batch_keepalive_shard_home_leases(const std::vector<ShardHomeLeaseKeepaliveItem>& leases,
                                    uint64_t ttl_ms, const GlobalStoreRpcOptions& options) = 0;
  // The response's `released`.
  virtual absl::StatusOr<bool> release_shard_home_lease(std::string_view lease_token,
                                                        const GlobalStoreRpcOptions& options) = 0;
  virtual absl::StatusOr<ShardHomeRouteRecord> get_shard_home_lease(
      uint64_t shard_id, const GlobalStoreRpcOptions& options) = 0;
  virtual absl::StatusOr<std::vector<ShardHomeRouteRecord>> batch_get_shard_home_leases(
      const std::vector<uint64_t>& shard_ids, const GlobalStoreRpcOptions& options) = 0;

  // True only while the channel is READY; never starts a connection.
  virtual bool is_connected() = 0;
  virtual absl::Status batch_update_chunk_states(
      std::string_view worker_id, std::string_view node_id,
      const std::vector<ChunkStateUpdateRecord>& updates) = 0;

  // The id of the cluster the global store serves.
  virtual absl::StatusOr<std::string> get_server_info() = 0;

  // Replaces the non-empty strings and non-zero ports of the identity under which this daemon's
  // replicas are described to the store; the other values stay.
  virtual void set_registration_identity(std::string node_id, std::string node_address,
                                         uint32_t grpc_port, uint32_t p2p_port) = 0;
  virtual absl::Status update_artifact_view_state(const ArtifactViewStateUpdate& update) = 0;

  // Every view the store holds for the artifact, in its order, read in pages of 200.
  virtual absl::StatusOr<std::vector<ArtifactViewRecord>> list_views(
      std::string_view artifact_id) = 0;

  // Key mappings: a key bound to one artifact id with a generation. resolve_key_mapping answers
  // NOT_FOUND for an unknown key; a lost compare-and-swap is an OK result with `ok` false.
  virtual absl::StatusOr<KeyMappingRecord> resolve_key_mapping(std::string_view key) = 0;
  virtual absl::StatusOr<KeyMappingRecord> resolve_key_mapping(
      std::string_view key, const GlobalStoreRpcOptions& options) = 0;
  // A time to live of zero or less sends none; a refusal is ALREADY_EXISTS.
  virtual absl::Status upsert_key_mapping(std::string_view key, std::string_view artifact_id,
                                          absl::Duration ttl) = 0;
  virtual absl::StatusOr<KeyMappingSwapResult> swap_key_mapping(
      std::string_view key, std::string_view new_artifact_id,
      std::optional<std::string_view> expected_artifact_id,
      std::optional<uint64_t> expected_generation) = 0;
  virtual absl::Status revoke_key_mapping(std::string_view key) = 0;

  // Catalog metadata of an artifact: its descriptor, its canonical tensor index ("v3" schema
  // only) and the metadata of its views.
  virtual absl::Status upsert_artifact_metadata(const common::v1::ArtifactDescriptor& descriptor,
                                                std::string_view canonical_index_data) = 0;
  virtual absl::StatusOr<common::v1::ArtifactDescriptor> get_artifact_descriptor(
      std::string_view artifact_id) = 0;
  virtual absl::StatusOr<std::string> get_artifact_index_by_id(std::string_view artifact_id) = 0;
  virtual absl::StatusOr<ViewMetadataRecord> get_view_metadata(std::string_view artifact_id,
                                                               std::string_view view_id) = 0;

  // Shared-disk copies of artifacts.
  virtual absl::Status upsert_artifact_disk_location(std::string_view artifact_id,
                                                     std::string_view cluster_id,
                                                     std::string_view relative_path,
                                                     global_store::v1::DiskLocationKind kind,
                                                     bool is_deleted) = 0;
  virtual absl::StatusOr<std::vector<ArtifactDiskLocationRecord>> list_artifact_disk_locations(
      std::string_view artifact_id, bool include_deleted) = 0;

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

  // Progressive coverage: pass-through carriers, connection checked first.
  virtual absl::StatusOr<global_store::v1::ReportProgressiveCoverageResponse>
  report_progressive_coverage(const global_store::v1::ReportProgressiveCoverageRequest& request,
                              const GlobalStoreRpcOptions& options) = 0;
  virtual absl::StatusOr<global_store::v1::FindProgressiveSourceResponse> find_progressive_source(
      const global_store::v1::FindProgressiveSourceRequest& request,
      const GlobalStoreRpcOptions& options) = 0;
  virtual absl::StatusOr<global_store::v1::CompleteProgressiveAssignmentResponse>
  complete_progressive_assignment(
      const global_store::v1::CompleteProgressiveAssignmentRequest& request,
      const GlobalStoreRpcOptions& options) = 0;
  virtual absl::StatusOr<global_store::v1::RetireProgressiveCoverageResponse>
  retire_progressive_coverage(const global_store::v1::RetireProgressiveCoverageRequest& request,
                              const GlobalStoreRpcOptions& options) = 0;
  virtual absl::StatusOr<global_store::v1::ExpireProgressiveStateResponse> expire_progressive_state(
      const global_store::v1::ExpireProgressiveStateRequest& request,
      const GlobalStoreRpcOptions& options) = 0;

  // The memory-tier service, over the same channel.
  virtual absl::Status publish_memory_tier_status(const MemoryTierStatus& status) = 0;
  // `lease_id`, `state`, `ack_epoch_ns` and `expires_at_ns` of the wanted lease are not sent. An
  // answer without a lease id is not a grant (INTERNAL).
  virtual absl::StatusOr<MemoryTierLease> request_memory_tier_lease(
      const MemoryTierLease& wanted) = 0;
  // The lease after the acknowledgement.
  virtual absl::StatusOr<MemoryTierLease> acknowledge_memory_tier_lease(
      const MemoryTierLeaseAck& ack) = 0;
  // Pending, active and revoking leases of the node, in the service's order.
  virtual absl::StatusOr<std::vector<MemoryTierLease>> list_outstanding_leases(
      std::string_view node_id) = 0;
  virtual absl::StatusOr<MemoryTierLease> revoke_memory_tier_lease(std::string_view lease_id) = 0;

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

  // Artifact bindings: NOT_FOUND from get_artifact_binding is the ordinary "no binding" answer.
  virtual absl::StatusOr<ArtifactBindingRecord> get_artifact_binding(
      std::string_view artifact_id) = 0;
  virtual absl::StatusOr<ArtifactBindingUpsertResult> upsert_artifact_binding(
      const ArtifactBindingRecord& binding) = 0;

  // Placement plans for persisting an artifact's shards, and the persistence task's reports.
  virtual absl::StatusOr<PlacementPlanRecord> plan_placement(
      std::string_view artifact_id, global_store::v1::PlacementPolicy placement_policy,
      const std::vector<PlacementShardRecord>& shards, std::string_view source_node_id) = 0;
  virtual absl::Status report_persistence_status(const PersistenceStatusReport& report) = 0;
};

}  // namespace marrowgate::store::components
