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
#include "marrowgate/global_store/v1/global_store.pb.h"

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
  global_store::v1::TransportRouteKind route_kind =
      global_store::v1::TRANSPORT_ROUTE_KIND_UNSPECIFIED;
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
  global_store::v1::ReconcileResultKind result_kind =
      global_store::v1::RECONCILE_RESULT_KIND_UNSPECIFIED;
  uint32_t retry_after_ms = 0;
  uint64_t new_state_version = 0;
  std::string new_state_checksum;
  std::vector<global_store::v1::StateChange> state_changes;
  std::vector<common::v1::ReplicaInfo> expected_replicas;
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
};

}  // namespace marrowgate::store::components
