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
#include "absl/types/span.h"
#include "core/common/memory/memory_location.h"
#include "core/store/components/global_store_connection.h"
#include "core/store/records/device_key.h"

// The schema types this interface names, declared here so that its users need not parse the
// generated schema headers; the files that build or read these types include them.
namespace marrowgate::common::v1 {
class ArtifactDescriptor;
class ReplicaInfo;
}  // namespace marrowgate::common::v1

namespace marrowgate::global_store::v1 {
enum ConnectionStatus : int;
enum ReconcileResultKind : int;
enum TransportRouteKind : int;
class CompleteProgressiveAssignmentRequest;
class CompleteProgressiveAssignmentResponse;
class ExpireProgressiveStateRequest;
class ExpireProgressiveStateResponse;
class FindProgressiveSourceRequest;
class FindProgressiveSourceResponse;
class ReportProgressiveCoverageRequest;
class ReportProgressiveCoverageResponse;
class RetireProgressiveCoverageRequest;
class RetireProgressiveCoverageResponse;
class StateChange;
class WorkerHeartbeatResponse;
}  // namespace marrowgate::global_store::v1

namespace marrowgate::store::components {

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

// What a worker registration tells the store of this daemon. The texts are the caller's, read
// during the call only.
struct WorkerRegistrationRequest {
  std::string_view node_id;
  std::string_view node_address;  // routable: no loopback or unspecified address
  uint32_t grpc_port = 0;         // not 0
  uint32_t p2p_port = 0;          // not 0
  uint64_t mem_pool_total_size = 0;
  uint64_t mem_pool_available_size = 0;
  // A registration after a lost one; `previous_worker_id` (when not empty) names the old worker.
  bool is_recovery_registration = false;
  std::string_view previous_worker_id;
  std::string_view daemon_id;  // not empty
  uint64_t capability_flags = 0;
};

// What one worker heartbeat reports. The texts and the list are the caller's, read during the
// call only.
struct WorkerHeartbeatReport {
  std::string_view worker_id;
  uint64_t mem_pool_available_size = 0;
  bool accepting_new_requests = false;
  uint64_t state_version = 0;
  std::string_view state_checksum;
  absl::Span<const std::string> registered_artifact_ids;
  int64_t last_successful_sync = 0;
  global_store::v1::ConnectionStatus global_store_status{};  // CONNECTION_STATUS_UNSPECIFIED
  std::string_view daemon_id;                                // sent when not empty
  uint64_t capability_flags = 0;
};

// One replica in this daemon's memory, as it is registered with the store: its artifact and
// worker, the device and size of the memory, the tensor index, and what a peer needs to read it
// (memory keys and buffer sizes, verification). The texts, lists and descriptor are the caller's,
// read during the call only.
struct MemoryReplicaRegistration {
  std::string_view artifact_id;
  std::string_view worker_id;
  DeviceKey device;  // the host for a CPU replica, else the GPU
  uint64_t memory_size = 0;
  std::string_view tensor_index_key;  // sent when not empty
  absl::Span<const std::string> remote_memory_keys;
  absl::Span<const uint64_t> buffer_sizes;
  // Sent with `encoding` and `schema_version` (each when not empty) when present and not empty.
  std::optional<std::string_view> tensor_index_data;
  std::string_view encoding;
  std::string_view schema_version;
  uint32_t max_concurrency = 0;
  std::optional<std::string_view> verification_json;  // sent when present and not empty
  std::optional<std::string_view> view_id;
  const common::v1::ArtifactDescriptor* descriptor = nullptr;  // nullptr: none
  uint64_t export_generation = 0;  // sent as at least 1
};

// A transport of a replica's bytes from another daemon to this one: the artifact, the source the
// caller would like, the device that receives, how long the store may wait for a free source, the
// scheduling group, and who asks. The texts are the caller's, read during the call only.
struct ReplicaTransportRequest {
  std::string_view artifact_id;
  std::string_view source_node_id;
  std::string_view source_address;
  uint32_t source_port = 0;
  DeviceKey device;
  // How long the store may wait for a free source; the call's deadline is a second more (0: the
  // default deadline).
  uint32_t timeout_ms = 0;
  std::optional<TransportSchedulingGroup> scheduling_group;
  std::string_view requester_worker_id;  // sent when not empty
  std::string_view request_id;           // empty: a fresh random id
};

// The cluster runtime service: workers and the worker and instance directories, replicas, the
// transports between daemons, chunk states, progressive coverage, worker-state reconciliation
// and the shard-home leases of the byte artifacts.
class IClusterRuntimeClient : public virtual IGlobalStoreConnection {
 public:
  // Workers and the worker and instance directories.
  virtual absl::StatusOr<WorkerRegistration> register_worker(
      const WorkerRegistrationRequest& worker) = 0;
  virtual absl::StatusOr<global_store::v1::WorkerHeartbeatResponse> worker_heartbeat(
      const WorkerHeartbeatReport& report, const GlobalStoreRpcOptions& options) = 0;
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

  // Replaces the non-empty strings and non-zero ports of the identity under which this daemon's
  // replicas are described to the store; the other values stay.
  virtual void set_registration_identity(std::string node_id, std::string node_address,
                                         uint32_t grpc_port, uint32_t p2p_port) = 0;

  // Replicas.
  virtual absl::StatusOr<std::string> register_replica(
      std::string_view artifact_id, std::string_view worker_id, const DeviceKey& device,
      common::memory::MemoryLocation location, uint64_t memory_size, uint32_t max_concurrency,
      std::optional<std::string_view> view_id) = 0;
  virtual absl::StatusOr<std::string> register_replica(
      std::string_view artifact_id, std::string_view worker_id, const DeviceKey& device,
      common::memory::MemoryLocation location, uint64_t memory_size, uint32_t max_concurrency,
      std::optional<std::string_view> view_id,
      std::optional<std::string_view> client_request_id) = 0;
  // Publishes one replica held in this daemon's memory under a client request id derived from
  // its content: the form below with no id. Not virtual, so that an implementation of that form
  // is reached through this one as well.
  absl::StatusOr<std::string> register_memory_replica(const MemoryReplicaRegistration& replica) {
    return register_memory_replica(replica, std::nullopt);
  }
  // The same under the caller's client request id; none or empty: an id derived from the
  // registration, so that a retry is the same request.
  virtual absl::StatusOr<std::string> register_memory_replica(
      const MemoryReplicaRegistration& replica,
      std::optional<std::string_view> client_request_id) = 0;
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
  // The store waits up to `timeout_ms` for the replica's transfers to end. A non-empty
  // `is_cancelled` is polled while the call waits; true ends it CANCELLED. Without it, a stop
  // that waits for a demotion would be held for the whole drain timeout (and its retries) by a
  // store that keeps the wait open or does not answer. Every implementation gives `is_cancelled`
  // the same empty default.
  virtual absl::StatusOr<ReplicaDrainStatus> wait_replica_drain(
      std::string_view replica_id, uint32_t timeout_ms,
      std::optional<std::string_view> operation_id, std::function<bool()> is_cancelled = {}) = 0;

  // Transports between daemons.
  virtual absl::StatusOr<ReplicaTransportAssignment> request_replica_transport(
      const ReplicaTransportRequest& transport) = 0;
  // The same for the view `view_id` of the artifact; InvalidArgument when `view_id` is empty.
  virtual absl::StatusOr<ReplicaTransportAssignment> request_view_transport(
      std::string_view view_id, const ReplicaTransportRequest& transport) = 0;
  virtual absl::Status complete_replica_transport(std::string_view transport_id,
                                                  TransportCompletionOutcome outcome,
                                                  std::string_view outcome_detail) = 0;

  // Replica information, chunks and reconciliation.
  virtual absl::StatusOr<std::vector<RemoteMemoryInfo>> get_artifact_info_by_id(
      std::string_view artifact_id, std::optional<std::string_view> view_id) = 0;
  virtual absl::StatusOr<std::vector<ChunkLocationRecord>> query_chunk_locations(
      std::string_view artifact_id, const std::vector<uint32_t>& chunk_indices) = 0;
  // `sequence` is (generation, request sequence number).
  virtual absl::StatusOr<ReconcileWorkerStateResult> reconcile_worker_state(
      std::string_view worker_id, std::string_view daemon_id,
      const std::vector<common::v1::ReplicaInfo>& inventory, bool snapshot,
      const std::pair<uint64_t, uint64_t>& sequence, const GlobalStoreRpcOptions& options) = 0;
  virtual absl::Status batch_update_chunk_states(
      std::string_view worker_id, std::string_view node_id,
      const std::vector<ChunkStateUpdateRecord>& updates) = 0;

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
};

}  // namespace marrowgate::store::components
