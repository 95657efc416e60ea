#include "core/store/components/testing/fake_global_store_client.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/status_macros.h"
#include "core/store/components/global_store_checks.h"
#include "core/store/components/global_store_support.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/util/message_differencer.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/layout/v1/layout.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"

namespace marrowgate::store::components::testing {

namespace gs = ::marrowgate::global_store::v1;
using common::memory::MemoryLocation;

struct FakeGlobalStoreClient::Operation {
  operation::v1::GetOperationResponse record;  // ref, status, snapshot and the lease fields
  std::string lease_token;                     // empty while no lease is held
  uint64_t ttl_ms = 0;
};

struct FakeGlobalStoreClient::SchemaRecords {
  std::optional<gs::WorkerHeartbeatResponse> heartbeat_reply;
  std::map<std::string, gs::AssemblyLayoutBinding> layout_bindings;
  std::map<std::string, layout::v1::LayoutSpecRecord> layout_specs;
  std::map<std::string, Operation> operations;
};

FakeGlobalStoreClient::FakeGlobalStoreClient() : schema_(std::make_unique<SchemaRecords>()) {}
FakeGlobalStoreClient::~FakeGlobalStoreClient() = default;

void FakeGlobalStoreClient::fail_next(absl::Status status) {
  absl::MutexLock lock(&mu_);
  next_error_ = std::move(status);
}

void FakeGlobalStoreClient::set_connected(bool connected) {
  absl::MutexLock lock(&mu_);
  connected_ = connected;
}

void FakeGlobalStoreClient::set_cluster_id(std::string cluster_id) {
  absl::MutexLock lock(&mu_);
  cluster_id_ = std::move(cluster_id);
}

void FakeGlobalStoreClient::set_instances(std::vector<ActiveInstanceRecord> instances) {
  absl::MutexLock lock(&mu_);
  instances_ = std::move(instances);
}

std::vector<std::string> FakeGlobalStoreClient::calls() const {
  absl::MutexLock lock(&mu_);
  return calls_;
}

std::vector<ActiveWorkerRecord> FakeGlobalStoreClient::workers() const {
  absl::MutexLock lock(&mu_);
  return workers_;
}

std::vector<FakeGlobalStoreClient::Replica> FakeGlobalStoreClient::replicas() const {
  absl::MutexLock lock(&mu_);
  return replicas_;
}

std::vector<ArtifactViewStateUpdate> FakeGlobalStoreClient::view_updates() const {
  absl::MutexLock lock(&mu_);
  return view_updates_;
}

std::vector<ChunkStateUpdateRecord> FakeGlobalStoreClient::chunk_updates() const {
  absl::MutexLock lock(&mu_);
  return chunk_updates_;
}

std::vector<FakeGlobalStoreClient::CompletedTransport> FakeGlobalStoreClient::completed_transports()
    const {
  absl::MutexLock lock(&mu_);
  return completed_;
}

RegistrationIdentity FakeGlobalStoreClient::identity() const {
  absl::MutexLock lock(&mu_);
  return identity_;
}

std::vector<FakeGlobalStoreClient::WorkerRegistrationCall>
FakeGlobalStoreClient::registration_calls() const {
  absl::MutexLock lock(&mu_);
  return registration_calls_;
}

std::vector<FakeGlobalStoreClient::WorkerHeartbeatCall> FakeGlobalStoreClient::heartbeat_calls()
    const {
  absl::MutexLock lock(&mu_);
  return heartbeat_calls_;
}

void FakeGlobalStoreClient::set_heartbeat_reply(gs::WorkerHeartbeatResponse reply) {
  absl::MutexLock lock(&mu_);
  schema_->heartbeat_reply = std::move(reply);
}

void FakeGlobalStoreClient::set_registration_error(absl::Status status) {
  absl::MutexLock lock(&mu_);
  registration_error_ = std::move(status);
}

void FakeGlobalStoreClient::add_memory_tier_lease(MemoryTierLease lease) {
  absl::MutexLock lock(&mu_);
  memory_tier_leases_.push_back(std::move(lease));
}

std::vector<MemoryTierLease> FakeGlobalStoreClient::memory_tier_leases() const {
  absl::MutexLock lock(&mu_);
  return memory_tier_leases_;
}

std::vector<MemoryTierStatus> FakeGlobalStoreClient::memory_tier_statuses() const {
  absl::MutexLock lock(&mu_);
  return memory_tier_statuses_;
}

std::vector<MemoryTierLeaseAck> FakeGlobalStoreClient::memory_tier_acks() const {
  absl::MutexLock lock(&mu_);
  return memory_tier_acks_;
}

absl::Status FakeGlobalStoreClient::enter_(std::string_view operation) {
  calls_.emplace_back(operation);
  absl::Status status = std::move(next_error_);
  next_error_ = absl::OkStatus();
  return status;
}

std::string FakeGlobalStoreClient::add_replica_(Replica replica) {
  replica.replica_id = absl::StrCat("replica-", next_id_++);
  replicas_.push_back(std::move(replica));
  return replicas_.back().replica_id;
}

absl::Status FakeGlobalStoreClient::connect() {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("connect"));
  connected_ = true;
  return absl::OkStatus();
}

absl::StatusOr<WorkerRegistration> FakeGlobalStoreClient::register_worker(
    std::string_view node_id, std::string_view node_address, uint32_t grpc_port, uint32_t p2p_port,
    uint64_t mem_pool_total_size, uint64_t, bool is_recovery_registration,
    std::string_view previous_worker_id, std::string_view daemon_id, uint64_t capability_flags) {
  absl::MutexLock lock(&mu_);
  registration_calls_.push_back({std::string(node_address), grpc_port, p2p_port,
                                 mem_pool_total_size, is_recovery_registration,
                                 std::string(previous_worker_id), std::string(daemon_id)});
  MG_RETURN_IF_ERROR(enter_("register_worker"));
  MG_RETURN_IF_ERROR(registration_error_);
  ActiveWorkerRecord worker;
  worker.worker_id = absl::StrCat("worker-", next_id_++);
  worker.node_id = std::string(node_id);
  worker.node_address = std::string(node_address);
  worker.grpc_port = grpc_port;
  worker.p2p_port = p2p_port;
  worker.accepting_new_requests = true;
  worker.daemon_id = std::string(daemon_id);
  worker.capability_flags = capability_flags;
  workers_.push_back(worker);
  identity_ = RegistrationIdentity{worker.node_id, worker.node_address, grpc_port, p2p_port};
  WorkerRegistration registration;
  registration.worker_id = worker.worker_id;
  registration.expected_state_version = 1;
  return registration;
}

absl::StatusOr<gs::WorkerHeartbeatResponse> FakeGlobalStoreClient::worker_heartbeat(
    std::string_view worker_id, uint64_t, bool accepting_new_requests, uint64_t state_version,
    std::string_view state_checksum, const std::vector<std::string>& registered_artifact_ids,
    int64_t, gs::ConnectionStatus, const GlobalStoreRpcOptions& options, std::string_view,
    uint64_t) {
  absl::MutexLock lock(&mu_);
  heartbeat_calls_.push_back({std::string(worker_id), accepting_new_requests, state_version,
                              options.timeout, options.max_retries, std::string(state_checksum),
                              registered_artifact_ids});
  MG_RETURN_IF_ERROR(wait_while_stalled_(options));
  MG_RETURN_IF_ERROR(enter_("worker_heartbeat"));
  const bool known = std::any_of(workers_.begin(), workers_.end(),
                                 [&](const auto& worker) { return worker.worker_id == worker_id; });
  if (!known) {
    return absl::NotFoundError("WorkerHeartbeat(enhanced) failed: STATUS_NOT_FOUND (1)");
  }
  if (schema_->heartbeat_reply.has_value()) return *schema_->heartbeat_reply;
  gs::WorkerHeartbeatResponse response;
  response.set_status(gs::STATUS_OK);
  return response;
}

absl::Status FakeGlobalStoreClient::unregister_worker(std::string_view worker_id, bool graceful) {
  return unregister_worker(worker_id, graceful, std::nullopt);
}

absl::Status FakeGlobalStoreClient::unregister_worker(
    std::string_view worker_id, bool graceful, std::optional<std::string_view> client_request_id) {
  return unregister_worker(worker_id, graceful, client_request_id, GlobalStoreRpcOptions{});
}

absl::Status FakeGlobalStoreClient::unregister_worker(std::string_view worker_id, bool,
                                                      std::optional<std::string_view>,
                                                      const GlobalStoreRpcOptions& options) {
  absl::MutexLock lock(&mu_);
  ++unregister_attempts_;
  MG_RETURN_IF_ERROR(wait_while_stalled_(options));
  MG_RETURN_IF_ERROR(enter_("unregister_worker"));
  std::erase_if(workers_, [&](const auto& worker) { return worker.worker_id == worker_id; });
  return absl::OkStatus();
}

absl::StatusOr<std::vector<ActiveWorkerRecord>> FakeGlobalStoreClient::list_active_workers(
    bool include_unavailable, uint64_t required_capability_flags,
    const GlobalStoreRpcOptions& options) {
  absl::MutexLock lock(&mu_);
  listing_calls_.push_back({include_unavailable, options.timeout, required_capability_flags});
  MG_RETURN_IF_ERROR(enter_("list_active_workers"));
  return listed_workers_.has_value() ? *listed_workers_ : workers_;
}

std::vector<FakeGlobalStoreClient::WorkerListingCall> FakeGlobalStoreClient::worker_listing_calls()
    const {
  absl::MutexLock lock(&mu_);
  return listing_calls_;
}

void FakeGlobalStoreClient::set_listed_workers(
    std::optional<std::vector<ActiveWorkerRecord>> workers) {
  absl::MutexLock lock(&mu_);
  listed_workers_ = std::move(workers);
}

absl::StatusOr<std::vector<ActiveInstanceRecord>> FakeGlobalStoreClient::list_active_instances(
    bool, uint64_t, const GlobalStoreRpcOptions&) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("list_active_instances"));
  return instances_;
}

absl::StatusOr<std::vector<std::string>> FakeGlobalStoreClient::list_active_worker_ids(
    bool include_unavailable) {
  MG_ASSIGN_OR_RETURN(std::vector<ActiveWorkerRecord> workers,
                      list_active_workers(include_unavailable, 0, GlobalStoreRpcOptions{}));
  return active_worker_ids(std::move(workers));
}

absl::StatusOr<std::string> FakeGlobalStoreClient::register_replica(
    std::string_view artifact_id, std::string_view worker_id, const DeviceKey& device,
    MemoryLocation location, uint64_t memory_size, uint32_t max_concurrency,
    std::optional<std::string_view> view_id) {
  return register_replica(artifact_id, worker_id, device, location, memory_size, max_concurrency,
                          view_id, std::nullopt);
}

namespace {
std::optional<std::string> view_of(std::optional<std::string_view> view_id) {
  if (!view_id.has_value() || view_id->empty()) return std::nullopt;
  return std::string(*view_id);
}
}  // namespace

absl::StatusOr<std::string> FakeGlobalStoreClient::register_replica(
    std::string_view artifact_id, std::string_view worker_id, const DeviceKey& device,
    MemoryLocation location, uint64_t memory_size, uint32_t max_concurrency,
    std::optional<std::string_view> view_id, std::optional<std::string_view> client_request_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("register_replica"));
  Replica replica{"",          std::string(artifact_id), std::string(worker_id), device, location,
                  memory_size, view_of(view_id)};
  replica.max_concurrency = max_concurrency;
  replica.client_request_id = view_of(client_request_id);
  return add_replica_(std::move(replica));
}

absl::Status FakeGlobalStoreClient::record_view_residency(
    std::string_view canonical_artifact_id, std::string_view view_id, uint64_t view_size_bytes,
    std::optional<std::string_view> view_data_hash) {
  {
    absl::MutexLock lock(&mu_);
    MG_RETURN_IF_ERROR(enter_("record_view_residency"));
  }
  ArtifactViewStateUpdate update;
  update.artifact_id = std::string(canonical_artifact_id);
  update.view_id = std::string(view_id);
  update.view_size_bytes = view_size_bytes;
  update.view_data_hash = view_of(view_data_hash);
  return update_artifact_view_state(update);
}

absl::StatusOr<std::string> FakeGlobalStoreClient::register_memory_replica(
    std::string_view artifact_id, std::string_view worker_id, const DeviceKey& device,
    uint64_t memory_size, std::string_view tensor_index_key,
    const std::vector<std::string>& remote_memory_keys, const std::vector<uint64_t>& buffer_sizes,
    const std::optional<std::string>& tensor_index_data, std::string_view encoding,
    std::string_view schema_version, uint32_t max_concurrency,
    const std::optional<std::string>& verification_json, std::optional<std::string_view> view_id,
    const std::optional<common::v1::ArtifactDescriptor>& descriptor, uint64_t export_generation) {
  return register_memory_replica(artifact_id, worker_id, device, memory_size, tensor_index_key,
                                 remote_memory_keys, buffer_sizes, tensor_index_data, encoding,
                                 schema_version, max_concurrency, verification_json, view_id,
                                 descriptor, std::nullopt, export_generation);
}

absl::StatusOr<std::string> FakeGlobalStoreClient::register_memory_replica(
    std::string_view artifact_id, std::string_view worker_id, const DeviceKey& device,
    uint64_t memory_size, std::string_view, const std::vector<std::string>& remote_memory_keys,
    const std::vector<uint64_t>& buffer_sizes, const std::optional<std::string>&, std::string_view,
    std::string_view, uint32_t max_concurrency,
    const std::optional<std::string>& verification_json, std::optional<std::string_view> view_id,
    const std::optional<common::v1::ArtifactDescriptor>& descriptor,
    std::optional<std::string_view> client_request_id, uint64_t export_generation) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("register_memory_replica"));
  const MemoryLocation location =
      device.kind == DeviceKey::Kind::kCpu ? MemoryLocation::kCpu : MemoryLocation::kGpu;
  Replica replica{"",          std::string(artifact_id), std::string(worker_id), device, location,
                  memory_size, view_of(view_id)};
  replica.max_concurrency = max_concurrency;
  replica.client_request_id = view_of(client_request_id);
  replica.remote_memory_keys = remote_memory_keys;
  replica.buffer_sizes = buffer_sizes;
  replica.verification_json = verification_json.value_or("");
  replica.export_generation = export_generation;
  replica.descriptor = descriptor;
  return add_replica_(std::move(replica));
}

absl::Status FakeGlobalStoreClient::unregister_replica(std::string_view artifact_id,
                                                       std::string_view replica_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("unregister_replica"));
  const size_t removed = std::erase_if(replicas_, [&](const Replica& replica) {
    return replica.artifact_id == artifact_id && replica.replica_id == replica_id;
  });
  if (removed == 0) {
    return absl::NotFoundError(absl::StrCat("UnregisterReplica target not found: artifact_id=",
                                            av(artifact_id), " replica_id=", av(replica_id)));
  }
  return absl::OkStatus();
}

absl::Status FakeGlobalStoreClient::unregister_replica_by_worker(
    std::string_view artifact_id, std::string_view worker_id,
    std::optional<MemoryLocation> memory_type, std::optional<uint32_t> device_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("unregister_replica_by_worker"));
  std::erase_if(replicas_, [&](const Replica& replica) {
    return replica.artifact_id == artifact_id && replica.worker_id == worker_id &&
           (!memory_type.has_value() || replica.location == *memory_type) &&
           (!device_id.has_value() || replica.device.device_id == static_cast<int32_t>(*device_id));
  });
  return absl::OkStatus();
}

absl::StatusOr<bool> FakeGlobalStoreClient::mark_replica_unavailable(
    std::string_view, std::string_view replica_id, std::optional<std::string_view>,
    std::optional<std::string_view>) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("mark_replica_unavailable"));
  if (!connected_) return absl::FailedPreconditionError("GlobalStoreClient not connected");
  if (replica_id.empty()) return absl::InvalidArgumentError("replica_id is required");
  for (Replica& replica : replicas_) {
    if (replica.replica_id != replica_id) continue;
    const bool updated = replica.available;
    replica.available = false;
    return updated;
  }
  return absl::NotFoundError("replica not found");
}

absl::StatusOr<ReplicaDrainStatus> FakeGlobalStoreClient::wait_replica_drain(
    std::string_view replica_id, uint32_t timeout_ms, std::optional<std::string_view>) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("wait_replica_drain"));
  if (!connected_) return absl::FailedPreconditionError("GlobalStoreClient not connected");
  if (replica_id.empty()) return absl::InvalidArgumentError("replica_id is required");
  drain_wait_timeouts_.push_back(timeout_ms);
  mu_.AwaitWithTimeout(absl::Condition(
                           +[](bool* pending) { return !*pending; }, &drain_pending_),
                       absl::Milliseconds(timeout_ms));
  ReplicaDrainStatus drained;
  drained.drained = !drain_pending_;
  drained.current_requests = drain_pending_ ? 1 : 0;
  return drained;
}

void FakeGlobalStoreClient::set_drain_pending(bool pending) {
  absl::MutexLock lock(&mu_);
  drain_pending_ = pending;
}

std::vector<uint32_t> FakeGlobalStoreClient::drain_wait_timeouts() const {
  absl::MutexLock lock(&mu_);
  return drain_wait_timeouts_;
}

absl::StatusOr<ReplicaTransportAssignment> FakeGlobalStoreClient::transport_(
    TransportRequestCall request) {
  absl::MutexLock lock(&mu_);
  const std::string operation = request.operation;
  const std::string artifact_id = request.artifact_id;
  const std::optional<std::string> view_id = request.view_id;
  transport_requests_.push_back(std::move(request));
  MG_RETURN_IF_ERROR(enter_(operation));
  if (!transport_answers_.empty()) {
    absl::StatusOr<ReplicaTransportAssignment> answer = std::move(transport_answers_.front());
    transport_answers_.erase(transport_answers_.begin());
    return answer;
  }
  for (const Replica& replica : replicas_) {
    if (replica.artifact_id != artifact_id || !replica.available) continue;
    if (view_id.has_value() && replica.view_id != std::optional<std::string>(*view_id)) continue;
    ReplicaTransportAssignment assignment;
    assignment.transport_id = absl::StrCat("transport-", next_id_++);
    assignment.source.replica_id = replica.replica_id;
    assignment.source.memory_size = replica.memory_size;
    assignment.source.memory_location = replica.location;
    assignment.source.device_id = replica.device.device_id;
    assignment.source.view_id = replica.view_id;
    assignment.source.remote_memory_keys = replica.remote_memory_keys;
    assignment.source.buffer_sizes = replica.buffer_sizes;
    assignment.source.verification_json = replica.verification_json;
    for (const ActiveWorkerRecord& worker : workers_) {
      if (worker.worker_id != replica.worker_id) continue;
      assignment.source.node_id = worker.node_id;
      assignment.source.node_address = worker.node_address;
      assignment.source.node_port = worker.p2p_port;
      assignment.source.grpc_port = worker.grpc_port;
    }
    assignment.source.location_key = device_scoped_key(
        assignment.source.node_id, assignment.source.memory_location, assignment.source.device_id);
    assignment.granted_at = absl::Now();
    assignment.route_kind = resolve_transport_route_kind(
        0, assignment.source,
        view_id.has_value() ? std::optional<std::string_view>(*view_id) : std::nullopt);
    if (assignment.route_kind == gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW) {
      assignment.view = ViewTransportInfo{*replica.view_id, replica.memory_size, std::nullopt};
    }
    return assignment;
  }
  return absl::NotFoundError(absl::StrCat("No available replicas for replica: ", av(artifact_id)));
}

absl::StatusOr<ReplicaTransportAssignment> FakeGlobalStoreClient::request_replica_transport(
    std::string_view artifact_id, std::string_view source_node_id, std::string_view source_address,
    uint32_t source_port, const DeviceKey& device, uint32_t timeout_ms,
    const std::optional<TransportSchedulingGroup>& scheduling_group,
    std::string_view requester_worker_id, std::string_view request_id) {
  return transport_(TransportRequestCall{
      "request_replica_transport", std::string(artifact_id), std::nullopt,
      std::string(source_node_id), std::string(source_address), source_port, device, timeout_ms,
      scheduling_group, std::string(requester_worker_id), std::string(request_id)});
}

absl::StatusOr<ReplicaTransportAssignment> FakeGlobalStoreClient::request_view_transport(
    std::string_view artifact_id, std::string_view view_id, std::string_view source_node_id,
    std::string_view source_address, uint32_t source_port, const DeviceKey& device,
    uint32_t timeout_ms, const std::optional<TransportSchedulingGroup>& scheduling_group,
    std::string_view requester_worker_id, std::string_view request_id) {
  if (view_id.empty()) {
    return absl::InvalidArgumentError("view_id must be non-empty for view transport");
  }
  return transport_(TransportRequestCall{
      "request_view_transport", std::string(artifact_id), std::string(view_id),
      std::string(source_node_id), std::string(source_address), source_port, device, timeout_ms,
      scheduling_group, std::string(requester_worker_id), std::string(request_id)});
}

void FakeGlobalStoreClient::push_transport_answer(
    absl::StatusOr<ReplicaTransportAssignment> answer) {
  absl::MutexLock lock(&mu_);
  transport_answers_.push_back(std::move(answer));
}

std::vector<FakeGlobalStoreClient::TransportRequestCall>
FakeGlobalStoreClient::transport_requests() const {
  absl::MutexLock lock(&mu_);
  return transport_requests_;
}

absl::Status FakeGlobalStoreClient::complete_replica_transport(std::string_view transport_id,
                                                               TransportCompletionOutcome outcome,
                                                               std::string_view detail) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("complete_replica_transport"));
  if (outcome == TransportCompletionOutcome::kUnspecified) {
    return absl::InvalidArgumentError(
        "complete_replica_transport requires explicit completion outcome");
  }
  completed_.push_back({std::string(transport_id), outcome, std::string(detail)});
  return absl::OkStatus();
}

absl::StatusOr<std::vector<RemoteMemoryInfo>> FakeGlobalStoreClient::get_artifact_info_by_id(
    std::string_view artifact_id, std::optional<std::string_view> view_id) {
  std::vector<RemoteMemoryInfo> found;
  {
    absl::MutexLock lock(&mu_);
    MG_RETURN_IF_ERROR(enter_("get_artifact_info_by_id"));
    for (const Replica& replica : replicas_) {
      if (replica.artifact_id != artifact_id) continue;
      if (view_id.has_value() && replica.view_id != std::optional<std::string>(*view_id)) continue;
      RemoteMemoryInfo info;
      info.replica_id = replica.replica_id;
      info.memory_size = replica.memory_size;
      info.memory_location = replica.location;
      info.device_id = replica.device.device_id;
      info.view_id = replica.view_id;
      found.push_back(std::move(info));
    }
  }
  if (found.empty()) {
    return absl::NotFoundError(absl::StrCat("Artifact not found: ", av(artifact_id)));
  }
  return found;
}

absl::StatusOr<std::vector<ChunkLocationRecord>> FakeGlobalStoreClient::query_chunk_locations(
    std::string_view, const std::vector<uint32_t>&) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("query_chunk_locations"));
  return std::vector<ChunkLocationRecord>{};
}

absl::StatusOr<ReconcileWorkerStateResult> FakeGlobalStoreClient::reconcile_worker_state(
    std::string_view worker_id, std::string_view,
    const std::vector<common::v1::ReplicaInfo>& inventory, bool,
    const std::pair<uint64_t, uint64_t>& sequence, const GlobalStoreRpcOptions& options) {
  absl::MutexLock lock(&mu_);
  reconcile_calls_.push_back(
      {std::string(worker_id), inventory, sequence, options.timeout, options.max_retries});
  MG_RETURN_IF_ERROR(wait_while_stalled_(options));
  MG_RETURN_IF_ERROR(enter_("reconcile_worker_state"));
  if (!reconcile_answers_.empty()) {
    absl::StatusOr<ReconcileWorkerStateResult> answer = std::move(reconcile_answers_.front());
    reconcile_answers_.erase(reconcile_answers_.begin());
    return answer;
  }
  ReconcileWorkerStateResult result;
  result.result_kind = gs::RECONCILE_RESULT_KIND_APPLIED;
  result.new_state_version = next_id_++;
  result.expected_replicas = inventory;
  return result;
}

std::vector<FakeGlobalStoreClient::ReconcileCall> FakeGlobalStoreClient::reconcile_calls() const {
  absl::MutexLock lock(&mu_);
  return reconcile_calls_;
}

void FakeGlobalStoreClient::push_reconcile_answer(
    absl::StatusOr<ReconcileWorkerStateResult> answer) {
  absl::MutexLock lock(&mu_);
  reconcile_answers_.push_back(std::move(answer));
}

void FakeGlobalStoreClient::set_stalled(bool stalled) {
  absl::MutexLock lock(&mu_);
  stalled_ = stalled;
}

int FakeGlobalStoreClient::unregister_attempts() const {
  absl::MutexLock lock(&mu_);
  return unregister_attempts_;
}

int FakeGlobalStoreClient::stalled_calls() const {
  absl::MutexLock lock(&mu_);
  return stalled_calls_;
}

absl::Status FakeGlobalStoreClient::wait_while_stalled_(const GlobalStoreRpcOptions& options) {
  ++stalled_calls_;
  const absl::Time deadline =
      options.timeout.has_value() ? absl::Now() + *options.timeout : absl::InfiniteFuture();
  while (stalled_) {
    if (options.is_cancelled && options.is_cancelled()) {
      --stalled_calls_;
      return absl::CancelledError("call cancelled");
    }
    if (absl::Now() >= deadline) {
      --stalled_calls_;
      return absl::DeadlineExceededError("call budget exhausted");
    }
    mu_.AwaitWithTimeout(absl::Condition(
                             +[](bool* stalled) { return !*stalled; }, &stalled_),
                         absl::Milliseconds(5));
  }
  --stalled_calls_;
  return absl::OkStatus();
}

bool FakeGlobalStoreClient::is_connected() {
  absl::MutexLock lock(&mu_);
  return connected_;
}

absl::Status FakeGlobalStoreClient::batch_update_chunk_states(
    std::string_view, std::string_view, const std::vector<ChunkStateUpdateRecord>& updates) {
  if (updates.empty()) return absl::OkStatus();
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("batch_update_chunk_states"));
  chunk_updates_.insert(chunk_updates_.end(), updates.begin(), updates.end());
  return absl::OkStatus();
}

absl::StatusOr<std::string> FakeGlobalStoreClient::get_server_info() {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("get_server_info"));
  if (cluster_id_.empty()) return absl::NotFoundError("cluster_id unavailable");
  return cluster_id_;
}

void FakeGlobalStoreClient::set_registration_identity(std::string node_id, std::string node_address,
                                                      uint32_t grpc_port, uint32_t p2p_port) {
  absl::MutexLock lock(&mu_);
  calls_.emplace_back("set_registration_identity");
  identity_.update(std::move(node_id), std::move(node_address), grpc_port, p2p_port);
}

absl::Status FakeGlobalStoreClient::update_artifact_view_state(
    const ArtifactViewStateUpdate& update) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("update_artifact_view_state"));
  if (!connected_) return absl::FailedPreconditionError("GlobalStoreClient not connected");
  MG_RETURN_IF_ERROR(check_view_state_update(update));
  view_updates_.push_back(update);
  if (update.view_id.empty()) return absl::OkStatus();
  ArtifactViewRecord view;
  view.view_id = update.view_id;
  view.view_spec_json = update.view_spec_json;
  view.view_size_bytes = update.view_size_bytes;
  if (update.view_data_hash.has_value() && !update.view_data_hash->empty()) {
    view.view_data_hash = update.view_data_hash;
  }
  if (update.mark_verified) view.verified_at = now_locked_();
  view.canonical_total_bytes = update.canonical_total_bytes;
  view.canonical_covered_bytes = update.canonical_covered_bytes;
  view.canonical_ranges = update.canonical_ranges;
  put_view_(update.artifact_id, std::move(view));
  return absl::OkStatus();
}

void FakeGlobalStoreClient::put_view(std::string artifact_id, ArtifactViewRecord view) {
  absl::MutexLock lock(&mu_);
  put_view_(std::move(artifact_id), std::move(view));
}

void FakeGlobalStoreClient::put_view_(std::string artifact_id, ArtifactViewRecord view) {
  std::vector<ArtifactViewRecord>& views = views_[std::move(artifact_id)];
  for (ArtifactViewRecord& known : views) {
    if (known.view_id == view.view_id) {
      known = std::move(view);
      return;
    }
  }
  views.push_back(std::move(view));
}

std::vector<ArtifactViewRecord> FakeGlobalStoreClient::views(std::string_view artifact_id) const {
  absl::MutexLock lock(&mu_);
  auto it = views_.find(artifact_id);
  return it == views_.end() ? std::vector<ArtifactViewRecord>{} : it->second;
}

absl::StatusOr<ViewMetadataRecord> FakeGlobalStoreClient::get_view_metadata(
    std::string_view artifact_id, std::string_view view_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("get_view_metadata"));
  MG_RETURN_IF_ERROR(check_view_metadata_ids(artifact_id, view_id));
  const std::string where = absl::StrCat("artifact_id=", av(artifact_id), " view_id=", av(view_id));
  auto it = views_.find(artifact_id);
  if (it != views_.end()) {
    for (const ArtifactViewRecord& view : it->second) {
      if (view.view_id != view_id) continue;
      if (view.view_spec_json.empty()) {
        return absl::NotFoundError(absl::StrCat("view_spec_json missing for ", where));
      }
      return ViewMetadataRecord{view.view_spec_json, view.view_size_bytes, view.view_data_hash};
    }
  }
  return absl::NotFoundError(absl::StrCat("View metadata not found for ", where));
}

// ---------------------------------------------------------------------------------------------
// Memory tier.

MemoryTierLease* FakeGlobalStoreClient::find_memory_tier_lease_(std::string_view lease_id) {
  for (MemoryTierLease& lease : memory_tier_leases_) {
    if (lease.lease_id == lease_id) return &lease;
  }
  return nullptr;
}

absl::Status FakeGlobalStoreClient::publish_memory_tier_status(const MemoryTierStatus& status) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("publish_memory_tier_status"));
  memory_tier_statuses_.push_back(status);
  if (memory_tier_statuses_.back().epoch_ns == 0) {
    memory_tier_statuses_.back().epoch_ns = static_cast<uint64_t>(absl::ToUnixNanos(now_locked_()));
  }
  return absl::OkStatus();
}

absl::StatusOr<MemoryTierLease> FakeGlobalStoreClient::request_memory_tier_lease(
    const MemoryTierLease& wanted) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("request_memory_tier_lease"));
  MemoryTierLease granted = wanted;
  granted.lease_id = absl::StrCat("mt-lease-", next_id_++);
  granted.state = MemoryTierLeaseState::kPending;
  granted.ack_epoch_ns = 0;
  if (granted.issued_at_ns == 0) {
    granted.issued_at_ns = static_cast<uint64_t>(absl::ToUnixNanos(now_locked_()));
  }
  memory_tier_leases_.push_back(granted);
  return granted;
}

absl::StatusOr<MemoryTierLease> FakeGlobalStoreClient::acknowledge_memory_tier_lease(
    const MemoryTierLeaseAck& ack) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("acknowledge_memory_tier_lease"));
  MG_RETURN_IF_ERROR(check_memory_tier_lease_ack(ack));
  MemoryTierLease* lease = find_memory_tier_lease_(ack.lease_id);
  if (lease == nullptr) {
    return absl::NotFoundError(absl::StrCat("memory-tier lease not found: ", ack.lease_id));
  }
  memory_tier_acks_.push_back(ack);
  lease->state = ack.action == MemoryTierLeaseAckAction::kReleased ? MemoryTierLeaseState::kExpired
                                                                   : MemoryTierLeaseState::kActive;
  lease->ack_epoch_ns = ack.ack_epoch_ns != 0
                            ? ack.ack_epoch_ns
                            : static_cast<uint64_t>(absl::ToUnixNanos(now_locked_()));
  return *lease;
}

absl::StatusOr<std::vector<MemoryTierLease>> FakeGlobalStoreClient::list_outstanding_leases(
    std::string_view node_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("list_outstanding_leases"));
  std::vector<MemoryTierLease> outstanding;
  for (const MemoryTierLease& lease : memory_tier_leases_) {
    if (lease.node_id == node_id && lease.state != MemoryTierLeaseState::kExpired) {
      outstanding.push_back(lease);
    }
  }
  return outstanding;
}

absl::StatusOr<MemoryTierLease> FakeGlobalStoreClient::revoke_memory_tier_lease(
    std::string_view lease_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("revoke_memory_tier_lease"));
  MemoryTierLease* lease = find_memory_tier_lease_(lease_id);
  if (lease == nullptr) {
    return absl::NotFoundError(absl::StrCat("memory-tier lease not found: ", av(lease_id)));
  }
  lease->state = MemoryTierLeaseState::kRevoking;
  return *lease;
}

// ---------------------------------------------------------------------------------------------
// Time and carriers.

void FakeGlobalStoreClient::set_clock(std::function<absl::Time()> now) {
  absl::MutexLock lock(&mu_);
  now_ = std::move(now);
}

absl::Time FakeGlobalStoreClient::now_locked_() { return now_ ? now_() : absl::Now(); }

void FakeGlobalStoreClient::set_reply(std::string_view operation,
                                      const google::protobuf::Message& reply) {
  std::unique_ptr<google::protobuf::Message> copy(reply.New());
  copy->CopyFrom(reply);
  absl::MutexLock lock(&mu_);
  replies_[std::string(operation)] = std::move(copy);
}

template <typename Response, typename Request>
absl::StatusOr<Response> FakeGlobalStoreClient::carry_(
    std::string_view operation, const Request& request, bool guarded,
    absl::Status (*check)(const std::type_identity_t<Request>&),
    const GlobalStoreRpcOptions* options) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_(operation));
  if (guarded && !connected_)
    return absl::FailedPreconditionError("GlobalStoreClient not connected");
  if (check != nullptr) MG_RETURN_IF_ERROR(check(request));
  carried_.emplace_back(std::string(operation), std::make_shared<Request>(request));
  if (options != nullptr) MG_RETURN_IF_ERROR(wait_while_stalled_(*options));
  Response response;
  if (auto it = replies_.find(operation); it != replies_.end()) {
    if (it->second->GetDescriptor() != Response::descriptor()) {
      return absl::InternalError(absl::StrCat("fake reply for ", av(operation), " is a ",
                                              it->second->GetDescriptor()->full_name()));
    }
    response.CopyFrom(*it->second);
  } else if (const auto* field = Response::descriptor()->FindFieldByName("status");
             field != nullptr && field->enum_type() == gs::Status_descriptor()) {
    response.GetReflection()->SetEnumValue(&response, field, gs::STATUS_OK);
  }
  return response;
}

// ---------------------------------------------------------------------------------------------
// Key mappings.

void FakeGlobalStoreClient::put_key_mapping(std::string key, std::string artifact_id,
                                            uint64_t generation, uint32_t cache_ttl_seconds) {
  absl::MutexLock lock(&mu_);
  key_mappings_[std::move(key)] =
      KeyMappingRecord{std::move(artifact_id), "", "", generation, cache_ttl_seconds};
}

std::map<std::string, KeyMappingRecord> FakeGlobalStoreClient::key_mappings() const {
  absl::MutexLock lock(&mu_);
  return key_mappings_;
}

absl::StatusOr<KeyMappingRecord> FakeGlobalStoreClient::resolve_key_mapping(std::string_view key) {
  return resolve_key_mapping(key, GlobalStoreRpcOptions{});
}

absl::StatusOr<KeyMappingRecord> FakeGlobalStoreClient::resolve_key_mapping(
    std::string_view key, const GlobalStoreRpcOptions&) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("resolve_key_mapping"));
  auto it = key_mappings_.find(std::string(key));
  if (it == key_mappings_.end()) return absl::NotFoundError("key not found");
  return it->second;
}

absl::Status FakeGlobalStoreClient::upsert_key_mapping(std::string_view key,
                                                       std::string_view artifact_id,
                                                       absl::Duration) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("upsert_key_mapping"));
  KeyMappingRecord& mapping = key_mappings_[std::string(key)];
  mapping.artifact_id = std::string(artifact_id);
  ++mapping.generation;
  return absl::OkStatus();
}

absl::StatusOr<KeyMappingSwapResult> FakeGlobalStoreClient::swap_key_mapping(
    std::string_view key, std::string_view new_artifact_id,
    std::optional<std::string_view> expected_artifact_id,
    std::optional<uint64_t> expected_generation) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("swap_key_mapping"));
  const bool expects_artifact = expected_artifact_id.has_value() && !expected_artifact_id->empty();
  auto it = key_mappings_.find(std::string(key));
  if (it == key_mappings_.end()) {
    if (expects_artifact || expected_generation.value_or(0) != 0) {
      return KeyMappingSwapResult{false, "", 0};
    }
    it = key_mappings_.emplace(std::string(key), KeyMappingRecord{}).first;
  } else if ((expects_artifact && *expected_artifact_id != it->second.artifact_id) ||
             (expected_generation.has_value() && *expected_generation != it->second.generation)) {
    return KeyMappingSwapResult{false, it->second.artifact_id, it->second.generation};
  }
  it->second.artifact_id = std::string(new_artifact_id);
  ++it->second.generation;
  return KeyMappingSwapResult{true, it->second.artifact_id, it->second.generation};
}

absl::Status FakeGlobalStoreClient::revoke_key_mapping(std::string_view key) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("revoke_key_mapping"));
  if (key_mappings_.erase(std::string(key)) == 0) return absl::NotFoundError("key not found");
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Group realizations.

absl::StatusOr<gs::RegisterGroupVersionSetResponse>
FakeGlobalStoreClient::register_group_version_set(const gs::RegisterGroupVersionSetRequest& request,
                                                  const GlobalStoreRpcOptions& options) {
  return carry_<gs::RegisterGroupVersionSetResponse>("register_group_version_set", request, true,
                                                     nullptr, &options);
}

absl::StatusOr<gs::BeginOrJoinGroupRealizationResponse>
FakeGlobalStoreClient::begin_or_join_group_realization(
    const gs::BeginOrJoinGroupRealizationRequest& request, const GlobalStoreRpcOptions& options) {
  return carry_<gs::BeginOrJoinGroupRealizationResponse>("begin_or_join_group_realization", request,
                                                         true, nullptr, &options);
}

absl::StatusOr<gs::ReportGroupRealizationPreparedResponse>
FakeGlobalStoreClient::report_group_realization_prepared(
    const gs::ReportGroupRealizationPreparedRequest& request,
    const GlobalStoreRpcOptions& options) {
  return carry_<gs::ReportGroupRealizationPreparedResponse>("report_group_realization_prepared",
                                                            request, true, nullptr, &options);
}

absl::StatusOr<gs::PublishGroupRealizationResponse>
FakeGlobalStoreClient::publish_group_realization(const gs::PublishGroupRealizationRequest& request,
                                                 const GlobalStoreRpcOptions& options) {
  return carry_<gs::PublishGroupRealizationResponse>("publish_group_realization", request, true,
                                                     nullptr, &options);
}

absl::StatusOr<gs::WaitGroupRealizationPublishedResponse>
FakeGlobalStoreClient::wait_group_realization_published(
    const gs::WaitGroupRealizationPublishedRequest& request, const GlobalStoreRpcOptions& options) {
  return carry_<gs::WaitGroupRealizationPublishedResponse>("wait_group_realization_published",
                                                           request, true, nullptr, &options);
}

absl::StatusOr<gs::AbortGroupRealizationResponse> FakeGlobalStoreClient::abort_group_realization(
    const gs::AbortGroupRealizationRequest& request, const GlobalStoreRpcOptions& options) {
  return carry_<gs::AbortGroupRealizationResponse>("abort_group_realization", request, true,
                                                   nullptr, &options);
}

absl::StatusOr<gs::GetGroupRealizationResponse> FakeGlobalStoreClient::get_group_realization(
    const gs::GetGroupRealizationRequest& request, const GlobalStoreRpcOptions& options) {
  return carry_<gs::GetGroupRealizationResponse>("get_group_realization", request, true, nullptr,
                                                 &options);
}

// ---------------------------------------------------------------------------------------------
// Progressive coverage.

absl::StatusOr<gs::ReportProgressiveCoverageResponse>
FakeGlobalStoreClient::report_progressive_coverage(
    const gs::ReportProgressiveCoverageRequest& request, const GlobalStoreRpcOptions& options) {
  return carry_<gs::ReportProgressiveCoverageResponse>("report_progressive_coverage", request, true,
                                                       nullptr, &options);
}

absl::StatusOr<gs::FindProgressiveSourceResponse> FakeGlobalStoreClient::find_progressive_source(
    const gs::FindProgressiveSourceRequest& request, const GlobalStoreRpcOptions& options) {
  return carry_<gs::FindProgressiveSourceResponse>("find_progressive_source", request, true,
                                                   nullptr, &options);
}

absl::StatusOr<gs::CompleteProgressiveAssignmentResponse>
FakeGlobalStoreClient::complete_progressive_assignment(
    const gs::CompleteProgressiveAssignmentRequest& request, const GlobalStoreRpcOptions& options) {
  return carry_<gs::CompleteProgressiveAssignmentResponse>("complete_progressive_assignment",
                                                           request, true, nullptr, &options);
}

absl::StatusOr<gs::RetireProgressiveCoverageResponse>
FakeGlobalStoreClient::retire_progressive_coverage(
    const gs::RetireProgressiveCoverageRequest& request, const GlobalStoreRpcOptions& options) {
  return carry_<gs::RetireProgressiveCoverageResponse>("retire_progressive_coverage", request, true,
                                                       nullptr, &options);
}

absl::StatusOr<gs::ExpireProgressiveStateResponse> FakeGlobalStoreClient::expire_progressive_state(
    const gs::ExpireProgressiveStateRequest& request, const GlobalStoreRpcOptions& options) {
  return carry_<gs::ExpireProgressiveStateResponse>("expire_progressive_state", request, true,
                                                    nullptr, &options);
}

// ---------------------------------------------------------------------------------------------
// Artifact metadata.

void FakeGlobalStoreClient::put_artifact_metadata(common::v1::ArtifactDescriptor descriptor,
                                                  std::string index) {
  absl::MutexLock lock(&mu_);
  std::string id = descriptor.artifact_id();
  metadata_[std::move(id)] = Metadata{std::move(descriptor), std::move(index)};
}

absl::Status FakeGlobalStoreClient::upsert_artifact_metadata(
    const common::v1::ArtifactDescriptor& descriptor, std::string_view canonical_index_data) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("upsert_artifact_metadata"));
  MG_RETURN_IF_ERROR(check_artifact_metadata(descriptor, canonical_index_data));
  metadata_[descriptor.artifact_id()] = Metadata{descriptor, std::string(canonical_index_data)};
  return absl::OkStatus();
}

absl::StatusOr<common::v1::ArtifactDescriptor> FakeGlobalStoreClient::get_artifact_descriptor(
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

absl::StatusOr<std::string> FakeGlobalStoreClient::get_artifact_index_by_id(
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

std::vector<ArtifactDiskLocationRecord> FakeGlobalStoreClient::disk_locations() const {
  absl::MutexLock lock(&mu_);
  return disk_locations_;
}

absl::Status FakeGlobalStoreClient::upsert_artifact_disk_location(std::string_view artifact_id,
                                                                  std::string_view cluster_id,
                                                                  std::string_view relative_path,
                                                                  gs::DiskLocationKind kind,
                                                                  bool is_deleted) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("upsert_artifact_disk_location"));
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
FakeGlobalStoreClient::list_artifact_disk_locations(std::string_view artifact_id,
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

void FakeGlobalStoreClient::set_placement_plan(PlacementPlanRecord plan) {
  absl::MutexLock lock(&mu_);
  placement_plan_ = std::move(plan);
}

std::vector<PersistenceStatusReport> FakeGlobalStoreClient::persistence_reports() const {
  absl::MutexLock lock(&mu_);
  return persistence_reports_;
}

absl::StatusOr<PlacementPlanRecord> FakeGlobalStoreClient::plan_placement(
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

absl::Status FakeGlobalStoreClient::report_persistence_status(
    const PersistenceStatusReport& report) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("report_persistence_status"));
  persistence_reports_.push_back(report);
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Shard-home leases.

std::map<uint64_t, ShardHomeLeaseRecord> FakeGlobalStoreClient::shard_home_leases() const {
  absl::MutexLock lock(&mu_);
  return shard_home_leases_;
}

ShardHomeLeaseRecord* FakeGlobalStoreClient::find_shard_lease_(std::string_view token) {
  if (token.empty()) return nullptr;
  for (auto& [shard, lease] : shard_home_leases_) {
    if (lease.lease_token == token) return &lease;
  }
  return nullptr;
}

absl::StatusOr<AcquireShardHomeLeaseResult> FakeGlobalStoreClient::acquire_shard_home_lease(
    uint64_t shard_id, std::string_view holder_daemon_id, uint64_t ttl_ms,
    const GlobalStoreRpcOptions&) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("acquire_shard_home_lease"));
  const absl::Time now = now_locked_();
  ShardHomeLeaseRecord& lease = shard_home_leases_[shard_id];
  const bool live = !lease.lease_token.empty() && lease.expires_at > now;
  if (live && lease.holder_daemon_id != holder_daemon_id) {
    ShardHomeLeaseRecord held = lease;
    held.lease_token.clear();  // another daemon's token is not handed out
    return AcquireShardHomeLeaseResult{false, std::move(held)};
  }
  if (!live || lease.holder_daemon_id != holder_daemon_id) {
    lease.shard_id = shard_id;
    lease.holder_daemon_id = std::string(holder_daemon_id);
    lease.lease_token = absl::StrCat("shard-lease-", next_id_++);
    ++lease.lease_generation;
  }
  lease.expires_at = now + absl::Milliseconds(ttl_ms);
  return AcquireShardHomeLeaseResult{true, lease};
}

absl::StatusOr<ShardHomeLeaseRecord> FakeGlobalStoreClient::keepalive_shard_home_lease(
    std::string_view lease_token, uint64_t ttl_ms, const GlobalStoreRpcOptions&) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("keepalive_shard_home_lease"));
  const absl::Time now = now_locked_();
  ShardHomeLeaseRecord* lease = find_shard_lease_(lease_token);
  if (lease == nullptr || lease->expires_at <= now) {
    return absl::NotFoundError("shard-home lease not found");
  }
  lease->expires_at = now + absl::Milliseconds(ttl_ms);
  return *lease;
}

absl::StatusOr<std::vector<ShardHomeLeaseKeepaliveOutcomeRecord>>
FakeGlobalStoreClient::batch_keepalive_shard_home_leases(
    const std::vector<ShardHomeLeaseKeepaliveItem>& leases, uint64_t ttl_ms,
    const GlobalStoreRpcOptions&) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("batch_keepalive_shard_home_leases"));
  const absl::Time now = now_locked_();
  std::vector<ShardHomeLeaseKeepaliveOutcomeRecord> outcomes;
  for (const ShardHomeLeaseKeepaliveItem& item : leases) {
    ShardHomeLeaseKeepaliveOutcomeRecord outcome{item.shard_id, item.lease_generation,
                                                 item.lease_token};
    ShardHomeLeaseRecord* lease = find_shard_lease_(item.lease_token);
    if (lease == nullptr || lease->shard_id != item.shard_id || lease->expires_at <= now) {
      outcome.message = "unknown or expired lease token";
    } else if (lease->lease_generation != item.lease_generation) {
      outcome.message = "lease generation mismatch";
    } else {
      lease->expires_at = now + absl::Milliseconds(ttl_ms);
      outcome.ok = true;
      outcome.lease = *lease;
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

absl::StatusOr<bool> FakeGlobalStoreClient::release_shard_home_lease(std::string_view lease_token,
                                                                     const GlobalStoreRpcOptions&) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("release_shard_home_lease"));
  ShardHomeLeaseRecord* lease = find_shard_lease_(lease_token);
  if (lease == nullptr) return false;
  shard_home_leases_.erase(lease->shard_id);
  return true;
}

namespace {
ShardHomeRouteRecord route_of(const ShardHomeLeaseRecord& lease) {
  return ShardHomeRouteRecord{lease.shard_id, lease.holder_daemon_id, lease.lease_generation,
                              lease.expires_at};
}
}  // namespace

absl::StatusOr<ShardHomeRouteRecord> FakeGlobalStoreClient::get_shard_home_lease(
    uint64_t shard_id, const GlobalStoreRpcOptions&) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("get_shard_home_lease"));
  auto it = shard_home_leases_.find(shard_id);
  if (it == shard_home_leases_.end()) return ShardHomeRouteRecord{};
  return route_of(it->second);
}

absl::StatusOr<std::vector<ShardHomeRouteRecord>>
FakeGlobalStoreClient::batch_get_shard_home_leases(const std::vector<uint64_t>& shard_ids,
                                                   const GlobalStoreRpcOptions&) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("batch_get_shard_home_leases"));
  std::vector<ShardHomeRouteRecord> routes;
  for (uint64_t shard_id : shard_ids) {
    auto it = shard_home_leases_.find(shard_id);
    if (it != shard_home_leases_.end()) routes.push_back(route_of(it->second));
  }
  return routes;
}

// ---------------------------------------------------------------------------------------------
// Views.

absl::StatusOr<std::vector<ArtifactViewRecord>> FakeGlobalStoreClient::list_views(
    std::string_view artifact_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("list_views"));
  if (!connected_) return absl::FailedPreconditionError("GlobalStoreClient not connected");
  MG_RETURN_IF_ERROR(check_required("list_views", "artifact_id", artifact_id));
  auto it = views_.find(artifact_id);
  return it == views_.end() ? std::vector<ArtifactViewRecord>{} : it->second;
}

// ---------------------------------------------------------------------------------------------
// Assembly layout bindings, attempts, readiness cuts and slot occupancies.

std::map<std::string, gs::AssemblyLayoutBinding> FakeGlobalStoreClient::layout_bindings() const {
  absl::MutexLock lock(&mu_);
  return schema_->layout_bindings;
}

std::map<std::string, AssemblyAttemptEntry> FakeGlobalStoreClient::assembly_attempts() const {
  absl::MutexLock lock(&mu_);
  return attempts_;
}

std::map<std::string, AssemblyReadinessCutEntry> FakeGlobalStoreClient::readiness_cuts() const {
  absl::MutexLock lock(&mu_);
  return cuts_;
}

std::vector<AssemblySlotOccupancyRecord> FakeGlobalStoreClient::slot_occupancies() const {
  absl::MutexLock lock(&mu_);
  return occupancies_;
}

// Shorthand of the guarded operations: record, take a pending failure, check the connection.
#define MG_FAKE_GUARDED_ENTER(operation)                                     \
  MG_RETURN_IF_ERROR(enter_(operation));                                     \
  if (!connected_) {                                                         \
    return absl::FailedPreconditionError("GlobalStoreClient not connected"); \
  }

absl::StatusOr<gs::AssemblyLayoutBinding> FakeGlobalStoreClient::get_assembly_layout_binding(
    std::string_view assembly_id) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("get_assembly_layout_binding");
  MG_RETURN_IF_ERROR(check_required("get_assembly_layout_binding", "assembly_id", assembly_id));
  auto it = schema_->layout_bindings.find(std::string(assembly_id));
  if (it == schema_->layout_bindings.end()) {
    return absl::NotFoundError(
        absl::StrCat("assembly layout binding not found for ", av(assembly_id)));
  }
  return it->second;
}

absl::StatusOr<gs::AssemblyLayoutBinding> FakeGlobalStoreClient::update_assembly_layout_binding(
    std::string_view assembly_id, std::string_view layout_id, uint64_t expected_binding_version) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("update_assembly_layout_binding");
  MG_RETURN_IF_ERROR(check_required_all("update_assembly_layout_binding",
                                        "assembly_id and layout_id", {assembly_id, layout_id}));
  auto it = schema_->layout_bindings.find(std::string(assembly_id));
  const uint64_t current = it == schema_->layout_bindings.end() ? 0 : it->second.binding_version();
  if (expected_binding_version != current) {
    return reply_status_failure("UpdateAssemblyLayoutBinding", gs::STATUS_ERROR,
                                absl::StatusCode::kFailedPrecondition);
  }
  gs::AssemblyLayoutBinding& binding = schema_->layout_bindings[std::string(assembly_id)];
  binding.set_assembly_id(std::string(assembly_id));
  binding.set_layout_id(std::string(layout_id));
  binding.set_binding_version(current + 1);
  set_request_time(now_locked_(), binding.mutable_updated_at());
  return binding;
}

absl::StatusOr<AssemblyAttemptEntry> FakeGlobalStoreClient::get_assembly_attempt(
    std::string_view attempt_id) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("get_assembly_attempt");
  MG_RETURN_IF_ERROR(check_required("get_assembly_attempt", "attempt_id", attempt_id));
  auto it = attempts_.find(std::string(attempt_id));
  if (it == attempts_.end()) {
    return absl::NotFoundError(absl::StrCat("assembly attempt not found for ", av(attempt_id)));
  }
  return it->second;
}

absl::StatusOr<AssemblyAttemptEntry> FakeGlobalStoreClient::get_assembly_attempt_by_workspace(
    std::string_view workspace_assembly_id) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("get_assembly_attempt_by_workspace");
  MG_RETURN_IF_ERROR(check_required("get_assembly_attempt_by_workspace", "workspace_assembly_id",
                                    workspace_assembly_id));
  for (const auto& [id, attempt] : attempts_) {
    if (attempt.workspace_assembly_id == workspace_assembly_id) return attempt;
  }
  return absl::NotFoundError(
      absl::StrCat("assembly attempt not found for workspace ", av(workspace_assembly_id)));
}

absl::StatusOr<AssemblyAttemptEntry> FakeGlobalStoreClient::upsert_assembly_attempt(
    const AssemblyAttemptEntry& attempt) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("upsert_assembly_attempt");
  MG_RETURN_IF_ERROR(check_required_all("upsert_assembly_attempt",
                                        "attempt_id and workspace_assembly_id",
                                        {attempt.attempt_id, attempt.workspace_assembly_id}));
  const absl::Time now = now_locked_();
  AssemblyAttemptEntry& stored = attempts_[attempt.attempt_id];
  const std::optional<absl::Time> created = stored.created_at.value_or(now);
  stored = attempt;
  stored.created_at = created;
  stored.updated_at = now;
  return stored;
}

absl::StatusOr<AssemblyReadinessCutEntry> FakeGlobalStoreClient::get_assembly_readiness_cut(
    std::string_view attempt_id) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("get_assembly_readiness_cut");
  MG_RETURN_IF_ERROR(check_required("get_assembly_readiness_cut", "attempt_id", attempt_id));
  auto it = cuts_.find(std::string(attempt_id));
  if (it == cuts_.end()) {
    return absl::NotFoundError(
        absl::StrCat("assembly readiness cut not found for ", av(attempt_id)));
  }
  return it->second;
}

absl::StatusOr<AssemblyReadinessCutEntry> FakeGlobalStoreClient::upsert_assembly_readiness_cut(
    const AssemblyReadinessCutEntry& readiness_cut) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("upsert_assembly_readiness_cut");
  MG_RETURN_IF_ERROR(
      check_required("upsert_assembly_readiness_cut", "attempt_id", readiness_cut.attempt_id));
  const absl::Time now = now_locked_();
  AssemblyReadinessCutEntry& stored = cuts_[readiness_cut.attempt_id];
  const std::optional<absl::Time> created = stored.created_at.value_or(now);
  stored = readiness_cut;
  stored.created_at = created;
  stored.updated_at = now;
  return stored;
}

AssemblySlotOccupancyRecord* FakeGlobalStoreClient::find_occupancy_(std::string_view attempt_id,
                                                                    std::string_view slot_id) {
  for (AssemblySlotOccupancyRecord& occupancy : occupancies_) {
    if (occupancy.attempt_id == attempt_id && occupancy.slot_id == slot_id) return &occupancy;
  }
  return nullptr;
}

namespace {
absl::Status occupancy_not_found(std::string_view attempt_id, std::string_view slot_id) {
  return absl::NotFoundError(
      absl::StrCat("assembly slot occupancy not found for ", av(attempt_id), "/", av(slot_id)));
}
}  // namespace

absl::StatusOr<AssemblySlotOccupancyRecord> FakeGlobalStoreClient::get_assembly_slot_occupancy(
    std::string_view attempt_id, std::string_view slot_id) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("get_assembly_slot_occupancy");
  MG_RETURN_IF_ERROR(check_required_all("get_assembly_slot_occupancy", "attempt_id and slot_id",
                                        {attempt_id, slot_id}));
  const AssemblySlotOccupancyRecord* occupancy = find_occupancy_(attempt_id, slot_id);
  if (occupancy == nullptr) return occupancy_not_found(attempt_id, slot_id);
  return *occupancy;
}

absl::StatusOr<AssemblySlotOccupancyRecord> FakeGlobalStoreClient::upsert_assembly_slot_occupancy(
    const AssemblySlotOccupancyRecord& occupancy) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("upsert_assembly_slot_occupancy");
  MG_RETURN_IF_ERROR(check_slot_occupancy_upsert(occupancy));
  const absl::Time now = now_locked_();
  AssemblySlotOccupancyRecord* stored = find_occupancy_(occupancy.attempt_id, occupancy.slot_id);
  if (stored == nullptr) {
    stored = &occupancies_.emplace_back();
    stored->created_at = now;
  }
  const std::optional<absl::Time> created = stored->created_at;
  *stored = occupancy;
  stored->created_at = created;
  stored->updated_at = now;
  return *stored;
}

absl::StatusOr<std::vector<AssemblySlotOccupancyRecord>>
FakeGlobalStoreClient::list_assembly_slot_occupancies(
    std::optional<std::string_view> attempt_id, std::optional<std::string_view> slot_id,
    std::optional<std::string_view> binding_id, std::optional<std::string_view> binding_value_id,
    const std::vector<std::string>& states) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("list_assembly_slot_occupancies");
  // An empty filter is not sent, so it matches everything, as at the store.
  auto matches = [](std::optional<std::string_view> filter, const std::string& value) {
    return !filter.has_value() || filter->empty() || *filter == value;
  };
  std::vector<AssemblySlotOccupancyRecord> found;
  for (const AssemblySlotOccupancyRecord& occupancy : occupancies_) {
    if (!matches(attempt_id, occupancy.attempt_id) || !matches(slot_id, occupancy.slot_id) ||
        !matches(binding_id, occupancy.binding_id) ||
        !matches(binding_value_id, occupancy.binding_value_id)) {
      continue;
    }
    if (!states.empty() &&
        std::find(states.begin(), states.end(), occupancy.state) == states.end()) {
      continue;
    }
    found.push_back(occupancy);
  }
  return found;
}

absl::StatusOr<AssemblySlotOccupancyRecord>
FakeGlobalStoreClient::update_assembly_slot_occupancy_state(
    std::string_view attempt_id, std::string_view slot_id, std::string_view state,
    std::optional<std::string_view> expected_lease_id,
    std::optional<uint64_t> expected_lease_generation, std::optional<absl::Time> lease_expires_at,
    const std::vector<std::string>& current_states) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("update_assembly_slot_occupancy_state");
  MG_RETURN_IF_ERROR(check_required_all("update_assembly_slot_occupancy_state",
                                        "attempt_id, slot_id, and state",
                                        {attempt_id, slot_id, state}));
  AssemblySlotOccupancyRecord* occupancy = find_occupancy_(attempt_id, slot_id);
  if (occupancy == nullptr) return occupancy_not_found(attempt_id, slot_id);
  const bool fenced =
      (expected_lease_id.has_value() && !expected_lease_id->empty() &&
       *expected_lease_id != occupancy->lease_id) ||
      (expected_lease_generation.value_or(0) != 0 &&
       *expected_lease_generation != occupancy->lease_generation) ||
      (!current_states.empty() && std::find(current_states.begin(), current_states.end(),
                                            occupancy->state) == current_states.end());
  if (fenced) return reply_status_failure("UpdateAssemblySlotOccupancyState", gs::STATUS_ERROR);
  occupancy->state = std::string(state);
  if (lease_expires_at.has_value()) occupancy->lease_expires_at = lease_expires_at;
  occupancy->updated_at = now_locked_();
  return *occupancy;
}

// ---------------------------------------------------------------------------------------------
// Layout specs, artifact layouts and proof commitments.

std::map<std::string, layout::v1::LayoutSpecRecord> FakeGlobalStoreClient::layout_specs() const {
  absl::MutexLock lock(&mu_);
  return schema_->layout_specs;
}

absl::StatusOr<layout::v1::LayoutSpecRecord> FakeGlobalStoreClient::get_layout_spec(
    std::string_view layout_id) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("get_layout_spec");
  MG_RETURN_IF_ERROR(check_required("get_layout_spec", "layout_id", layout_id));
  auto it = schema_->layout_specs.find(std::string(layout_id));
  if (it == schema_->layout_specs.end()) {
    return absl::NotFoundError(absl::StrCat("layout spec not found for ", av(layout_id)));
  }
  return it->second;
}

absl::StatusOr<std::string> FakeGlobalStoreClient::put_layout_spec(
    const layout::v1::LayoutSpec& layout, std::string_view, std::string_view layout_json) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("put_layout_spec");
  MG_RETURN_IF_ERROR(
      check_required("put_layout_spec", "layout.index_multihash", layout.index_multihash()));
  for (const auto& [id, record] : schema_->layout_specs) {
    if (google::protobuf::util::MessageDifferencer::Equals(record.layout(), layout)) return id;
  }
  layout::v1::LayoutSpecRecord record;
  record.set_layout_id(absl::StrCat("layout-", next_id_++));
  *record.mutable_layout() = layout;
  record.set_layout_json(std::string(layout_json));
  const std::string id = record.layout_id();
  schema_->layout_specs[id] = std::move(record);
  return id;
}

absl::Status FakeGlobalStoreClient::attach_layout_to_artifact(std::string_view mi2_id,
                                                              std::string_view layout_id) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("attach_layout_to_artifact");
  MG_RETURN_IF_ERROR(
      check_required_all("attach_layout_to_artifact", "mi2_id and layout_id", {mi2_id, layout_id}));
  if (!schema_->layout_specs.contains(std::string(layout_id))) {
    return absl::NotFoundError(absl::StrCat("AttachLayoutToArtifact not found: mi2_id=", av(mi2_id),
                                            " layout_id=", av(layout_id)));
  }
  std::vector<std::string>& layouts = artifact_layouts_[std::string(mi2_id)];
  if (std::find(layouts.begin(), layouts.end(), layout_id) == layouts.end()) {
    layouts.emplace_back(layout_id);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<std::string>> FakeGlobalStoreClient::list_artifact_layouts(
    std::string_view mi2_id) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("list_artifact_layouts");
  MG_RETURN_IF_ERROR(check_required("list_artifact_layouts", "mi2_id", mi2_id));
  auto it = artifact_layouts_.find(mi2_id);
  return it == artifact_layouts_.end() ? std::vector<std::string>{} : it->second;
}

absl::StatusOr<gs::WriteTensorProofCommitmentsResponse>
FakeGlobalStoreClient::write_tensor_proof_commitments(
    const gs::WriteTensorProofCommitmentsRequest& request) {
  MG_ASSIGN_OR_RETURN(
      gs::WriteTensorProofCommitmentsResponse response,
      carry_<gs::WriteTensorProofCommitmentsResponse>("write_tensor_proof_commitments", request,
                                                      true, &check_proof_commitments_write));
  if (response.status() != gs::STATUS_OK) {
    return reply_status_failure("WriteTensorProofCommitments", response.status());
  }
  return response;
}

absl::StatusOr<gs::CheckProofCommitmentsMatchResponse>
FakeGlobalStoreClient::check_proof_commitments_match(
    const gs::CheckProofCommitmentsMatchRequest& request) {
  MG_ASSIGN_OR_RETURN(
      gs::CheckProofCommitmentsMatchResponse response,
      carry_<gs::CheckProofCommitmentsMatchResponse>("check_proof_commitments_match", request, true,
                                                     &check_proof_commitments_check));
  if (response.status() == gs::STATUS_NOT_FOUND) {
    return absl::NotFoundError("CheckProofCommitmentsMatch not found");
  }
  if (response.status() != gs::STATUS_OK) {
    return reply_status_failure("CheckProofCommitmentsMatch", response.status());
  }
  return response;
}

// ---------------------------------------------------------------------------------------------
// Operation leases and operations.

bool FakeGlobalStoreClient::operation_lease_live_(const Operation& operation) {
  return !operation.lease_token.empty() &&
         time_from_reply(operation.record.lease_expires_at()).value_or(absl::UnixEpoch()) >
             now_locked_();
}

FakeGlobalStoreClient::Operation* FakeGlobalStoreClient::find_operation_lease_(
    std::string_view token) {
  if (token.empty()) return nullptr;
  for (auto& [id, operation] : schema_->operations) {
    if (operation.lease_token == token) return &operation;
  }
  return nullptr;
}

std::optional<operation::v1::GetOperationResponse> FakeGlobalStoreClient::operation_record(
    std::string_view operation_id) const {
  absl::MutexLock lock(&mu_);
  auto it = schema_->operations.find(std::string(operation_id));
  if (it == schema_->operations.end()) return std::nullopt;
  return it->second.record;
}

namespace {
operation::v1::OperationLease lease_of(const std::string& operation_id,
                                       const operation::v1::GetOperationResponse& record,
                                       const std::string& token) {
  operation::v1::OperationLease lease;
  lease.set_operation_id(operation_id);
  lease.set_lease_token(token);
  lease.set_owner_id(record.lease_owner());
  lease.set_lease_generation(record.lease_generation());
  *lease.mutable_expires_at() = record.lease_expires_at();
  return lease;
}
}  // namespace

absl::StatusOr<operation::v1::AcquireOperationLeaseResponse>
FakeGlobalStoreClient::acquire_operation_lease(
    const operation::v1::AcquireOperationLeaseRequest& request) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("acquire_operation_lease");
  Operation& operation = schema_->operations[request.operation_id()];
  operation::v1::OperationRef* ref = operation.record.mutable_ref();
  if (ref->operation_id().empty()) {
    ref->set_operation_id(request.operation_id());
    ref->set_kind(request.kind());
    ref->set_target_artifact_id(request.target_artifact_id());
  }
  operation::v1::AcquireOperationLeaseResponse response;
  const bool live = operation_lease_live_(operation);
  if (live && operation.record.lease_owner() != request.owner_id()) {
    *response.mutable_lease() = lease_of(request.operation_id(), operation.record, "");
    return response;  // held by another owner: not acquired, and its token stays hidden
  }
  if (!live || operation.record.lease_owner() != request.owner_id()) {
    operation.lease_token = absl::StrCat("op-lease-", next_id_++);
    operation.record.set_lease_owner(request.owner_id());
    operation.record.set_lease_generation(operation.record.lease_generation() + 1);
  }
  operation.ttl_ms = request.ttl_ms();
  set_request_time(now_locked_() + absl::Milliseconds(request.ttl_ms()),
                   operation.record.mutable_lease_expires_at());
  response.set_acquired(true);
  *response.mutable_lease() =
      lease_of(request.operation_id(), operation.record, operation.lease_token);
  return response;
}

absl::StatusOr<operation::v1::KeepaliveOperationLeaseResponse>
FakeGlobalStoreClient::keepalive_operation_lease(
    const operation::v1::KeepaliveOperationLeaseRequest& request) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("keepalive_operation_lease");
  Operation* operation = find_operation_lease_(request.lease_token());
  if (operation == nullptr || !operation_lease_live_(*operation)) {
    return absl::NotFoundError("operation lease not found");
  }
  set_request_time(now_locked_() + absl::Milliseconds(request.ttl_ms()),
                   operation->record.mutable_lease_expires_at());
  operation::v1::KeepaliveOperationLeaseResponse response;
  *response.mutable_lease() =
      lease_of(operation->record.ref().operation_id(), operation->record, operation->lease_token);
  return response;
}

absl::StatusOr<operation::v1::ReleaseOperationLeaseResponse>
FakeGlobalStoreClient::release_operation_lease(
    const operation::v1::ReleaseOperationLeaseRequest& request) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("release_operation_lease");
  operation::v1::ReleaseOperationLeaseResponse response;
  Operation* operation = find_operation_lease_(request.lease_token());
  if (operation != nullptr) {
    operation->lease_token.clear();
    operation->record.clear_lease_expires_at();
    response.set_released(true);
  }
  return response;
}

absl::StatusOr<operation::v1::GetOperationResponse> FakeGlobalStoreClient::get_operation(
    const operation::v1::GetOperationRequest& request) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("get_operation");
  const std::string& id =
      request.operation_id().empty() ? request.ref().operation_id() : request.operation_id();
  auto it = schema_->operations.find(id);
  if (it == schema_->operations.end())
    return absl::NotFoundError(absl::StrCat("operation not found: ", id));
  return it->second.record;
}

absl::Status FakeGlobalStoreClient::update_operation(
    const operation::v1::UpdateOperationRequest& request) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("update_operation");
  auto it = schema_->operations.find(request.operation_id());
  if (it == schema_->operations.end()) {
    return absl::NotFoundError(absl::StrCat("operation not found: ", request.operation_id()));
  }
  Operation& operation = it->second;
  if (!operation_lease_live_(operation) ||
      operation.record.lease_generation() != request.lease_generation()) {
    return absl::FailedPreconditionError(
        absl::StrCat("operation lease generation mismatch for ", request.operation_id()));
  }
  *operation.record.mutable_status() = request.status();
  *operation.record.mutable_snapshot() = request.snapshot();
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Artifact bindings.

void FakeGlobalStoreClient::put_artifact_binding(ArtifactBindingRecord binding) {
  absl::MutexLock lock(&mu_);
  std::string from = binding.from_artifact_id;
  artifact_bindings_[std::move(from)] = std::move(binding);
}

std::map<std::string, ArtifactBindingRecord> FakeGlobalStoreClient::artifact_bindings() const {
  absl::MutexLock lock(&mu_);
  return artifact_bindings_;
}

absl::StatusOr<ArtifactBindingRecord> FakeGlobalStoreClient::get_artifact_binding(
    std::string_view artifact_id) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("get_artifact_binding");
  MG_RETURN_IF_ERROR(check_required("get_artifact_binding", "artifact_id", artifact_id));
  auto it = artifact_bindings_.find(std::string(artifact_id));
  if (it == artifact_bindings_.end()) {
    return absl::NotFoundError(absl::StrCat("artifact binding not found for ", av(artifact_id)));
  }
  return it->second;
}

absl::StatusOr<ArtifactBindingUpsertResult> FakeGlobalStoreClient::upsert_artifact_binding(
    const ArtifactBindingRecord& binding) {
  absl::MutexLock lock(&mu_);
  MG_FAKE_GUARDED_ENTER("upsert_artifact_binding");
  MG_RETURN_IF_ERROR(check_required_all("upsert_artifact_binding", "from/to artifact ids",
                                        {binding.from_artifact_id, binding.to_artifact_id}));
  auto [it, created] = artifact_bindings_.try_emplace(binding.from_artifact_id, binding);
  if (created) it->second.created_at = now_locked_();
  return ArtifactBindingUpsertResult{it->second, created};
}

#undef MG_FAKE_GUARDED_ENTER

}  // namespace marrowgate::store::components::testing
