/*
 * Answers the cluster runtime client's calls from memory, with no network behind them. The calls
 * defined here with a body of their own take mu_, pass a gate such as enter_ that can end them
 * with an error, and then read or change vectors and maps of workers, replicas and shard leases.
 * Tests steer the replies through setters and queued answers, and read back copies of the recorded
 * calls. State carries over between calls: a heartbeat needs a worker registered earlier, and a
 * transport is built by joining a registered replica to its worker. One counter, next_id_, numbers
 * workers, replicas, transports, lease tokens and reconcile versions alike, so numbers within one
 * kind can have gaps.
 */
#include "core/store/components/testing/fake_cluster_runtime_client.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/status_macros.h"
#include "core/store/components/global_store_support.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::store::components::testing {

namespace gs = ::marrowgate::global_store::v1;
using common::memory::MemoryLocation;

// Defined here and held through a unique_ptr, so the class definition needs no complete type for
// the protobuf message inside it.
struct FakeClusterRuntimeClient::SchemaRecords {
  // Empty means worker_heartbeat builds a plain STATUS_OK response itself.
  std::optional<gs::WorkerHeartbeatResponse> heartbeat_reply;
};

FakeClusterRuntimeClient::FakeClusterRuntimeClient() : schema_(std::make_unique<SchemaRecords>()) {}
// Defaulted here, after SchemaRecords is complete, because destroying the unique_ptr has to delete
// that type.
FakeClusterRuntimeClient::~FakeClusterRuntimeClient() = default;

// Replaces the whole list that list_active_instances returns. That call ignores its filter
// arguments, so the test must pass in exactly the records it wants back.
void FakeClusterRuntimeClient::set_instances(std::vector<ActiveInstanceRecord> instances) {
  absl::MutexLock lock(&mu_);
  instances_ = std::move(instances);
}

// Returns a copy made under mu_, as the other accessors do. The caller can walk it without the
// lock, and later calls on the fake do not change it. This is the list built by registrations, not
// the override given to set_listed_workers.
std::vector<ActiveWorkerRecord> FakeClusterRuntimeClient::workers() const {
  absl::MutexLock lock(&mu_);
  return workers_;
}

std::vector<FakeClusterRuntimeClient::Replica> FakeClusterRuntimeClient::replicas() const {
  absl::MutexLock lock(&mu_);
  return replicas_;
}

// Updates from successive batches are joined into one flat list in arrival order, so batch
// boundaries are not visible here.
std::vector<ChunkStateUpdateRecord> FakeClusterRuntimeClient::chunk_updates() const {
  absl::MutexLock lock(&mu_);
  return chunk_updates_;
}

std::vector<FakeClusterRuntimeClient::CompletedTransport>
FakeClusterRuntimeClient::completed_transports() const {
  absl::MutexLock lock(&mu_);
  return completed_;
}

RegistrationIdentity FakeClusterRuntimeClient::identity() const {
  absl::MutexLock lock(&mu_);
  return identity_;
}

std::vector<FakeClusterRuntimeClient::WorkerRegistrationCall>
FakeClusterRuntimeClient::registration_calls() const {
  absl::MutexLock lock(&mu_);
  return registration_calls_;
}

std::vector<FakeClusterRuntimeClient::WorkerHeartbeatCall>
FakeClusterRuntimeClient::heartbeat_calls() const {
  absl::MutexLock lock(&mu_);
  return heartbeat_calls_;
}

// The reply stays in force for later heartbeats rather than being used up by one. It is returned
// as it stands, but a heartbeat from an unregistered worker still gets NotFound first.
void FakeClusterRuntimeClient::set_heartbeat_reply(gs::WorkerHeartbeatResponse reply) {
  absl::MutexLock lock(&mu_);
  schema_->heartbeat_reply = std::move(reply);
}

// A non-OK status makes each later registration fail until it is replaced. Passing an OK status
// lifts the failure.
void FakeClusterRuntimeClient::set_registration_error(absl::Status status) {
  absl::MutexLock lock(&mu_);
  registration_error_ = std::move(status);
}

// The answer is kept across registrations, unlike the queued transport and reconcile answers.
// Passing nullopt returns to generated worker ids.
void FakeClusterRuntimeClient::set_registration_answer(std::optional<WorkerRegistration> answer) {
  absl::MutexLock lock(&mu_);
  registration_answer_ = std::move(answer);
}

// The caller must hold mu_. The id is assigned here, so whatever the caller put in replica_id is
// overwritten. Equal registrations are not merged: registering the same artifact twice gives two
// replicas with different ids.
std::string FakeClusterRuntimeClient::add_replica_(Replica replica) {
  replica.replica_id = absl::StrCat("replica-", next_id_++);
  replicas_.push_back(std::move(replica));
  // Read the id from the stored element, because the parameter has been moved from.
  return replicas_.back().replica_id;
}

// Adds a worker to workers_, where heartbeats, listings and transports find it, and takes over the
// identity from the request. A repeated registration appends another record instead of replacing
// the earlier one.
absl::StatusOr<WorkerRegistration> FakeClusterRuntimeClient::register_worker(
    const WorkerRegistrationRequest& request) {
  absl::MutexLock lock(&mu_);
  // Logged ahead of the checks below, so a registration that fails still shows up in
  // registration_calls().
  registration_calls_.push_back(
      {std::string(request.node_address), request.grpc_port, request.p2p_port,
       request.mem_pool_total_size, request.is_recovery_registration,
       std::string(request.previous_worker_id), std::string(request.daemon_id)});
  MG_RETURN_IF_ERROR(enter_("register_worker"));
  // Returning before the record is built means a failed registration leaves workers_, identity_
  // and next_id_ as they were.
  MG_RETURN_IF_ERROR(registration_error_);
  ActiveWorkerRecord worker;
  // The stored record must carry the same id the caller is told. With a scripted answer that is
  // the answer's id, otherwise a heartbeat using the returned id would not find its worker.
  worker.worker_id = registration_answer_.has_value() ? registration_answer_->worker_id
                                                      : absl::StrCat("worker-", next_id_++);
  worker.node_id = std::string(request.node_id);
  worker.node_address = std::string(request.node_address);
  worker.grpc_port = request.grpc_port;
  worker.p2p_port = request.p2p_port;
  worker.accepting_new_requests = true;
  worker.daemon_id = std::string(request.daemon_id);
  worker.capability_flags = request.capability_flags;
  workers_.push_back(worker);
  identity_ =
      RegistrationIdentity{worker.node_id, worker.node_address, worker.grpc_port, worker.p2p_port};
  if (registration_answer_.has_value()) return *registration_answer_;
  WorkerRegistration registration;
  registration.worker_id = worker.worker_id;
  registration.expected_state_version = 1;
  return registration;
}

absl::StatusOr<gs::WorkerHeartbeatResponse> FakeClusterRuntimeClient::worker_heartbeat(
    const WorkerHeartbeatReport& report, const GlobalStoreRpcOptions& options) {
  absl::MutexLock lock(&mu_);
  // The views and the artifact id range in the report are copied into owned strings, since the log
  // outlives the call.
  heartbeat_calls_.push_back({std::string(report.worker_id), report.accepting_new_requests,
                              report.state_version, options.timeout, options.max_retries,
                              std::string(report.state_checksum),
                              std::vector<std::string>(report.registered_artifact_ids.begin(),
                                                       report.registered_artifact_ids.end()),
                              report.last_successful_sync});
  // The stall comes after the call is logged and before the worker lookup, so the lookup sees
  // workers_ as it is once the wait is over.
  MG_RETURN_IF_ERROR(wait_while_stalled_(options));
  MG_RETURN_IF_ERROR(enter_("worker_heartbeat"));
  const bool known = std::any_of(workers_.begin(), workers_.end(), [&](const auto& worker) {
    return worker.worker_id == report.worker_id;
  });
  // Known means present in workers_. A worker that was unregistered, or that appears just in the
  // set_listed_workers override, is refused here even when a heartbeat reply has been set.
  if (!known) {
    return absl::NotFoundError("WorkerHeartbeat(enhanced) failed: STATUS_NOT_FOUND (1)");
  }
  if (schema_->heartbeat_reply.has_value()) return *schema_->heartbeat_reply;
  gs::WorkerHeartbeatResponse response;
  response.set_status(gs::STATUS_OK);
  return response;
}

// The shorter overloads forward step by step to the four-argument one, which does the locking and
// counting. An attempt is therefore counted once whichever overload is called.
absl::Status FakeClusterRuntimeClient::unregister_worker(std::string_view worker_id,
                                                         bool graceful) {
  return unregister_worker(worker_id, graceful, std::nullopt);
}

absl::Status FakeClusterRuntimeClient::unregister_worker(
    std::string_view worker_id, bool graceful, std::optional<std::string_view> client_request_id) {
  return unregister_worker(worker_id, graceful, client_request_id, GlobalStoreRpcOptions{});
}

// Neither the graceful flag nor the request id affects the result. Removing an id that is not
// registered succeeds, and the worker's replicas stay in replicas_.
absl::Status FakeClusterRuntimeClient::unregister_worker(std::string_view worker_id, bool,
                                                         std::optional<std::string_view>,
                                                         const GlobalStoreRpcOptions& options) {
  absl::MutexLock lock(&mu_);
  // Counted before the stall and the gate, so attempts that end in an error are included in
  // unregister_attempts().
  ++unregister_attempts_;
  MG_RETURN_IF_ERROR(wait_while_stalled_(options));
  MG_RETURN_IF_ERROR(enter_("unregister_worker"));
  std::erase_if(workers_, [&](const auto& worker) { return worker.worker_id == worker_id; });
  return absl::OkStatus();
}

// The availability and capability arguments are recorded but not applied as filters. A test that
// needs a filtered result supplies it through set_listed_workers.
absl::StatusOr<std::vector<ActiveWorkerRecord>> FakeClusterRuntimeClient::list_active_workers(
    bool include_unavailable, uint64_t required_capability_flags,
    const GlobalStoreRpcOptions& options) {
  absl::MutexLock lock(&mu_);
  listing_calls_.push_back({include_unavailable, options.timeout, required_capability_flags});
  MG_RETURN_IF_ERROR(enter_("list_active_workers"));
  // An override holding an empty vector yields an empty list. Just nullopt falls back to the
  // registered workers.
  return listed_workers_.has_value() ? *listed_workers_ : workers_;
}

std::vector<FakeClusterRuntimeClient::WorkerListingCall>
FakeClusterRuntimeClient::worker_listing_calls() const {
  absl::MutexLock lock(&mu_);
  return listing_calls_;
}

// Changes what the listing calls return and nothing else: heartbeats and transports go on using
// workers_.
void FakeClusterRuntimeClient::set_listed_workers(
    std::optional<std::vector<ActiveWorkerRecord>> workers) {
  absl::MutexLock lock(&mu_);
  listed_workers_ = std::move(workers);
}

absl::StatusOr<std::vector<ActiveInstanceRecord>> FakeClusterRuntimeClient::list_active_instances(
    bool, uint64_t, const GlobalStoreRpcOptions&) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("list_active_instances"));
  return instances_;
}

// Takes no lock itself because list_active_workers does, and absl::Mutex is not reentrant. The
// call therefore appears in worker_listing_calls() with capability flags 0, and passes the gate
// under the name list_active_workers.
absl::StatusOr<std::vector<std::string>> FakeClusterRuntimeClient::list_active_worker_ids(
    bool include_unavailable) {
  MG_ASSIGN_OR_RETURN(std::vector<ActiveWorkerRecord> workers,
                      list_active_workers(include_unavailable, 0, GlobalStoreRpcOptions{}));
  return active_worker_ids(std::move(workers));
}

absl::StatusOr<std::string> FakeClusterRuntimeClient::register_replica(
    std::string_view artifact_id, std::string_view worker_id, const DeviceKey& device,
    MemoryLocation location, uint64_t memory_size, uint32_t max_concurrency,
    std::optional<std::string_view> view_id) {
  return register_replica(artifact_id, worker_id, device, location, memory_size, max_concurrency,
                          view_id, std::nullopt);
}

absl::StatusOr<std::string> FakeClusterRuntimeClient::register_replica(
    std::string_view artifact_id, std::string_view worker_id, const DeviceKey& device,
    MemoryLocation location, uint64_t memory_size, uint32_t max_concurrency,
    std::optional<std::string_view> view_id, std::optional<std::string_view> client_request_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("register_replica"));
  // Fields are given by position. The empty first one is replica_id, which add_replica_ fills in.
  Replica replica{"",          std::string(artifact_id), std::string(worker_id), device, location,
                  memory_size, view_of(view_id)};
  replica.max_concurrency = max_concurrency;
  replica.client_request_id = view_of(client_request_id);
  return add_replica_(std::move(replica));
}

// Takes the memory keys, buffer sizes, verification data and descriptor that register_replica has
// no parameters for. The keys, sizes and verification data are later copied into a transport's
// source.
absl::StatusOr<std::string> FakeClusterRuntimeClient::register_memory_replica(
    const MemoryReplicaRegistration& registration,
    std::optional<std::string_view> client_request_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("register_memory_replica"));
  const DeviceKey& device = registration.device;
  // The location is derived from the device kind alone: kCpu gives CPU memory, and any other kind
  // counts as GPU memory.
  const MemoryLocation location =
      device.kind == DeviceKey::Kind::kCpu ? MemoryLocation::kCpu : MemoryLocation::kGpu;
  Replica replica{"",
                  std::string(registration.artifact_id),
                  std::string(registration.worker_id),
                  device,
                  location,
                  registration.memory_size,
                  view_of(registration.view_id)};
  replica.max_concurrency = registration.max_concurrency;
  replica.client_request_id = view_of(client_request_id);
  replica.remote_memory_keys.assign(registration.remote_memory_keys.begin(),
                                    registration.remote_memory_keys.end());
  replica.buffer_sizes.assign(registration.buffer_sizes.begin(), registration.buffer_sizes.end());
  // A missing verification string and an empty one are stored alike, as an empty string.
  replica.verification_json = std::string(registration.verification_json.value_or(""));
  replica.export_generation = registration.export_generation;
  // The descriptor is optional. A null pointer leaves the replica's own field at its initial
  // value.
  if (registration.descriptor != nullptr) replica.descriptor = *registration.descriptor;
  return add_replica_(std::move(replica));
}

absl::Status FakeClusterRuntimeClient::unregister_replica(std::string_view artifact_id,
                                                          std::string_view replica_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("unregister_replica"));
  // Both ids have to match, so a valid replica id paired with the wrong artifact removes nothing
  // and reports NotFound.
  const size_t removed = std::erase_if(replicas_, [&](const Replica& replica) {
    return replica.artifact_id == artifact_id && replica.replica_id == replica_id;
  });
  if (removed == 0) {
    return absl::NotFoundError(absl::StrCat("UnregisterReplica target not found: artifact_id=",
                                            av(artifact_id), " replica_id=", av(replica_id)));
  }
  return absl::OkStatus();
}

// Removes every replica of the artifact on that worker, narrowed by memory type and device when
// those are given. Matching nothing is still success, in contrast to unregister_replica.
absl::Status FakeClusterRuntimeClient::unregister_replica_by_worker(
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

// The replica stays in replicas_ but transport_ passes over it from now on. The artifact id is not
// compared.
absl::StatusOr<bool> FakeClusterRuntimeClient::mark_replica_unavailable(
    std::string_view, std::string_view replica_id, std::optional<std::string_view> reason,
    std::optional<std::string_view> operation_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_guarded_("mark_replica_unavailable"));
  if (replica_id.empty()) return absl::InvalidArgumentError("replica_id is required");
  for (Replica& replica : replicas_) {
    if (replica.replica_id != replica_id) continue;
    // The result says whether this call changed anything: the first call returns true and a repeat
    // returns false. A repeat still overwrites the reason and operation id when they are supplied.
    const bool updated = replica.available;
    replica.available = false;
    if (reason.has_value()) replica.unavailable_reason = std::string(*reason);
    if (operation_id.has_value()) replica.unavailable_operation_id = std::string(*operation_id);
    return updated;
  }
  return absl::NotFoundError("replica not found");
}

// Reports on the single drain_pending_ flag, which is shared by all replicas. The replica id is
// not looked up, so an unknown one gets the same answer. Running out of time is not an error: the
// status is OK with drained false and one current request.
absl::StatusOr<ReplicaDrainStatus> FakeClusterRuntimeClient::wait_replica_drain(
    std::string_view replica_id, uint32_t timeout_ms, std::optional<std::string_view> operation_id,
    std::function<bool()> is_cancelled) {
  absl::MutexLock lock(&mu_);
  drain_waits_.push_back({std::string(replica_id), timeout_ms,
                          operation_id.has_value() ? std::optional<std::string>(*operation_id)
                                                   : std::nullopt});
  MG_RETURN_IF_ERROR(enter_guarded_("wait_replica_drain"));
  if (replica_id.empty()) return absl::InvalidArgumentError("replica_id is required");
  const absl::Time deadline = absl::Now() + absl::Milliseconds(timeout_ms);
  // With timeout_ms 0 the deadline has already been reached, so the loop is skipped and the
  // present state is returned at once.
  while (drain_pending_ && absl::Now() < deadline) {
    // The callback runs with mu_ held, so it must not call methods of this fake that lock mu_.
    if (is_cancelled && is_cancelled()) return absl::CancelledError("drain wait cancelled");
    // AwaitWithTimeout gives up mu_ while it waits, which lets set_drain_pending run. It wakes
    // when the flag clears. The 5 ms cap is there for is_cancelled, whose change would not wake
    // the mutex: a 12 ms timeout is waited out in slices of about 5, 5 and 2 ms, with the callback
    // polled before each.
    mu_.AwaitWithTimeout(absl::Condition(
                             +[](bool* pending) { return !*pending; }, &drain_pending_),
                         std::min(deadline - absl::Now(), absl::Milliseconds(5)));
  }
  ReplicaDrainStatus drained;
  drained.drained = !drain_pending_;
  drained.current_requests = drain_pending_ ? 1 : 0;
  return drained;
}

// Clearing the flag ends a wait in progress without an explicit signal, because absl::Mutex
// rechecks waiters' conditions when the lock is released.
void FakeClusterRuntimeClient::set_drain_pending(bool pending) {
  absl::MutexLock lock(&mu_);
  drain_pending_ = pending;
}

std::vector<FakeClusterRuntimeClient::DrainWaitCall> FakeClusterRuntimeClient::drain_waits()
    const {
  absl::MutexLock lock(&mu_);
  return drain_waits_;
}

// Shared path of the artifact and the view request. It logs the request, then returns the oldest
// queued answer if there is one, and otherwise builds an assignment from the first matching
// replica in registration order.
absl::StatusOr<ReplicaTransportAssignment> FakeClusterRuntimeClient::transport_(
    TransportRequestCall request) {
  absl::MutexLock lock(&mu_);
  // These copies are taken first because the request is moved into the log a few lines down.
  const std::string operation = request.operation;
  const std::string artifact_id = request.artifact_id;
  const std::optional<std::string> view_id = request.view_id;
  transport_requests_.push_back(std::move(request));
  MG_RETURN_IF_ERROR(enter_(operation));
  // Queued answers are used once each, first in first out, and may be errors. A call stopped by
  // enter_ does not use one up.
  if (!transport_answers_.empty()) {
    absl::StatusOr<ReplicaTransportAssignment> answer = std::move(transport_answers_.front());
    transport_answers_.erase(transport_answers_.begin());
    return answer;
  }
  for (const Replica& replica : replicas_) {
    if (replica.artifact_id != artifact_id || !replica.available) continue;
    // Without a requested view, replicas of any view qualify. With one, a replica that has no view
    // does not match.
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
    // Joins the replica to its worker for the network address. If the worker is no longer
    // registered, the address fields keep their initial values and the assignment is still
    // returned. If several records share the id, the last one wins.
    for (const ActiveWorkerRecord& worker : workers_) {
      if (worker.worker_id != replica.worker_id) continue;
      assignment.source.node_id = worker.node_id;
      assignment.source.node_address = worker.node_address;
      assignment.source.node_port = worker.p2p_port;
      assignment.source.grpc_port = worker.grpc_port;
    }
    // Has to follow the worker lookup, since the key is made from the node id found there.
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

namespace {
// A transport request as the fake records it.
FakeClusterRuntimeClient::TransportRequestCall transport_call(
    std::string operation, std::optional<std::string> view_id,
    const ReplicaTransportRequest& transport) {
  // The values follow the field order of TransportRequestCall, so a change to that struct's order
  // has to be repeated here.
  return {std::move(operation),
          std::string(transport.artifact_id),
          std::move(view_id),
          std::string(transport.source_node_id),
          std::string(transport.source_address),
          transport.source_port,
          transport.device,
          transport.timeout_ms,
          transport.scheduling_group,
          std::string(transport.requester_worker_id),
          std::string(transport.request_id)};
}
}  // namespace

absl::StatusOr<ReplicaTransportAssignment> FakeClusterRuntimeClient::request_replica_transport(
    const ReplicaTransportRequest& transport) {
  return transport_(transport_call("request_replica_transport", std::nullopt, transport));
}

absl::StatusOr<ReplicaTransportAssignment> FakeClusterRuntimeClient::request_view_transport(
    std::string_view view_id, const ReplicaTransportRequest& transport) {
  // Rejected before transport_ is reached, so a request with an empty view id is neither logged
  // nor able to use up a queued answer.
  if (view_id.empty()) {
    return absl::InvalidArgumentError("view_id must be non-empty for view transport");
  }
  return transport_(transport_call("request_view_transport", std::string(view_id), transport));
}

// Queue one answer per expected request. Once the queue is empty, requests are served from the
// registered replicas again.
void FakeClusterRuntimeClient::push_transport_answer(
    absl::StatusOr<ReplicaTransportAssignment> answer) {
  absl::MutexLock lock(&mu_);
  transport_answers_.push_back(std::move(answer));
}

std::vector<FakeClusterRuntimeClient::TransportRequestCall>
FakeClusterRuntimeClient::transport_requests() const {
  absl::MutexLock lock(&mu_);
  return transport_requests_;
}

// Logs accepted completions alone: a call stopped by the gate or by an unspecified outcome leaves
// no entry. The transport id is not checked against those handed out.
absl::Status FakeClusterRuntimeClient::complete_replica_transport(
    std::string_view transport_id, TransportCompletionOutcome outcome, std::string_view detail) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("complete_replica_transport"));
  if (outcome == TransportCompletionOutcome::kUnspecified) {
    return absl::InvalidArgumentError(
        "complete_replica_transport requires explicit completion outcome");
  }
  completed_.push_back({std::string(transport_id), outcome, std::string(detail)});
  return absl::OkStatus();
}

// Lists each replica of the artifact, including those marked unavailable, which transport_ would
// skip. No match at all is NotFound rather than an empty list.
absl::StatusOr<std::vector<RemoteMemoryInfo>> FakeClusterRuntimeClient::get_artifact_info_by_id(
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

absl::StatusOr<std::vector<ChunkLocationRecord>> FakeClusterRuntimeClient::query_chunk_locations(
    std::string_view, const std::vector<uint32_t>&) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("query_chunk_locations"));
  return std::vector<ChunkLocationRecord>{};
}

// Without a queued answer, the reported inventory is accepted as it is: it comes back as the
// expected replicas, under a version drawn from next_id_.
absl::StatusOr<ReconcileWorkerStateResult> FakeClusterRuntimeClient::reconcile_worker_state(
    std::string_view worker_id, std::string_view,
    const std::vector<common::v1::ReplicaInfo>& inventory, bool,
    const std::pair<uint64_t, uint64_t>& sequence, const GlobalStoreRpcOptions& options) {
  absl::MutexLock lock(&mu_);
  // Logged before the stall and the gate, so reconcile_calls() includes calls that go on to fail.
  reconcile_calls_.push_back(
      {std::string(worker_id), inventory, sequence, options.timeout, options.max_retries});
  MG_RETURN_IF_ERROR(wait_while_stalled_(options));
  MG_RETURN_IF_ERROR(enter_("reconcile_worker_state"));
  // An answer is taken from the queue after the stall and the gate have passed, so a failed call
  // leaves it for the next one.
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

std::vector<FakeClusterRuntimeClient::ReconcileCall> FakeClusterRuntimeClient::reconcile_calls()
    const {
  absl::MutexLock lock(&mu_);
  return reconcile_calls_;
}

void FakeClusterRuntimeClient::push_reconcile_answer(
    absl::StatusOr<ReconcileWorkerStateResult> answer) {
  absl::MutexLock lock(&mu_);
  reconcile_answers_.push_back(std::move(answer));
}

int FakeClusterRuntimeClient::unregister_attempts() const {
  absl::MutexLock lock(&mu_);
  return unregister_attempts_;
}

absl::Status FakeClusterRuntimeClient::batch_update_chunk_states(
    std::string_view, std::string_view, const std::vector<ChunkStateUpdateRecord>& updates) {
  // An empty batch succeeds before the gate, so an error set up there does not affect it.
  if (updates.empty()) return absl::OkStatus();
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("batch_update_chunk_states"));
  chunk_updates_.insert(chunk_updates_.end(), updates.begin(), updates.end());
  return absl::OkStatus();
}

void FakeClusterRuntimeClient::set_registration_identity(std::string node_id,
                                                         std::string node_address,
                                                         uint32_t grpc_port, uint32_t p2p_port) {
  absl::MutexLock lock(&mu_);
  record_("set_registration_identity");
  identity_.update(std::move(node_id), std::move(node_address), grpc_port, p2p_port);
}

// ---------------------------------------------------------------------------------------------
// Progressive coverage.

absl::StatusOr<gs::ReportProgressiveCoverageResponse>
FakeClusterRuntimeClient::report_progressive_coverage(
    const gs::ReportProgressiveCoverageRequest& request, const GlobalStoreRpcOptions& options) {
  // The progressive calls hand their request to carry_ with the same flags and differ just in
  // operation name and response type. They take no lock here, and the name passed must stay that
  // of the method.
  return carry_<gs::ReportProgressiveCoverageResponse>("report_progressive_coverage", request, true,
                                                       nullptr, &options);
}

absl::StatusOr<gs::FindProgressiveSourceResponse> FakeClusterRuntimeClient::find_progressive_source(
    const gs::FindProgressiveSourceRequest& request, const GlobalStoreRpcOptions& options) {
  return carry_<gs::FindProgressiveSourceResponse>("find_progressive_source", request, true,
                                                   nullptr, &options);
}

absl::StatusOr<gs::CompleteProgressiveAssignmentResponse>
FakeClusterRuntimeClient::complete_progressive_assignment(
    const gs::CompleteProgressiveAssignmentRequest& request, const GlobalStoreRpcOptions& options) {
  return carry_<gs::CompleteProgressiveAssignmentResponse>("complete_progressive_assignment",
                                                           request, true, nullptr, &options);
}

absl::StatusOr<gs::RetireProgressiveCoverageResponse>
FakeClusterRuntimeClient::retire_progressive_coverage(
    const gs::RetireProgressiveCoverageRequest& request, const GlobalStoreRpcOptions& options) {
  return carry_<gs::RetireProgressiveCoverageResponse>("retire_progressive_coverage", request, true,
                                                       nullptr, &options);
}

absl::StatusOr<gs::ExpireProgressiveStateResponse>
FakeClusterRuntimeClient::expire_progressive_state(const gs::ExpireProgressiveStateRequest& request,
                                                   const GlobalStoreRpcOptions& options) {
  return carry_<gs::ExpireProgressiveStateResponse>("expire_progressive_state", request, true,
                                                    nullptr, &options);
}

// ---------------------------------------------------------------------------------------------
// Shard-home leases.

std::map<uint64_t, ShardHomeLeaseRecord> FakeClusterRuntimeClient::shard_home_leases() const {
  absl::MutexLock lock(&mu_);
  return shard_home_leases_;
}

// The caller must hold mu_ and keep holding it while using the pointer, which refers to the map
// entry itself and dies when that entry is erased. Expiry is not checked, so callers that care
// compare expires_at themselves.
ShardHomeLeaseRecord* FakeClusterRuntimeClient::find_shard_lease_(std::string_view token) {
  // Without this, an empty token would match an entry whose own token is empty.
  if (token.empty()) return nullptr;
  for (auto& [shard, lease] : shard_home_leases_) {
    if (lease.lease_token == token) return &lease;
  }
  return nullptr;
}

// Grants a free or expired shard, renews it for its current holder, and refuses it to another
// daemon while the lease is live. Say daemon a acquires at 0 ms with a ttl of 1000 and renews at
// 400, moving expiry to 1400. Daemon b is refused at 500, but at 1400 gets the shard with a new
// token and the next generation.
absl::StatusOr<AcquireShardHomeLeaseResult> FakeClusterRuntimeClient::acquire_shard_home_lease(
    uint64_t shard_id, std::string_view holder_daemon_id, uint64_t ttl_ms,
    const GlobalStoreRpcOptions&) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("acquire_shard_home_lease"));
  // A forced refusal comes before any lease is looked at. It returns an empty record, while a
  // refusal caused by another holder returns that holder's lease.
  if (ungranted_acquisitions_ > 0) {
    --ungranted_acquisitions_;
    return AcquireShardHomeLeaseResult{false, {}};
  }
  const absl::Time now = now_locked_();
  // Creates an entry on first use. Its token is then empty, so it counts as not live and is filled
  // in below.
  ShardHomeLeaseRecord& lease = shard_home_leases_[shard_id];
  // A lease whose expiry equals the current time has already ended.
  const bool live = !lease.lease_token.empty() && lease.expires_at > now;
  if (live && lease.holder_daemon_id != holder_daemon_id) {
    // Work on a copy, so that clearing the token leaves the holder's stored one intact.
    ShardHomeLeaseRecord held = lease;
    held.lease_token.clear();  // another daemon's token is not handed out
    return AcquireShardHomeLeaseResult{false, std::move(held)};
  }
  // A new tenure gets a new token and a higher generation. A renewal by the live holder skips this
  // and keeps both. Expired entries stay in the map, so the generation goes on counting across
  // them.
  if (!live || lease.holder_daemon_id != holder_daemon_id) {
    lease.shard_id = shard_id;
    lease.holder_daemon_id = std::string(holder_daemon_id);
    lease.lease_token = absl::StrCat("shard-lease-", next_id_++);
    ++lease.lease_generation;
  }
  lease.expires_at = now + absl::Milliseconds(ttl_ms);
  return AcquireShardHomeLeaseResult{true, lease};
}

// Sets the number of refusals still to come rather than adding to it. Zero ends them.
void FakeClusterRuntimeClient::grant_no_shard_home_leases(int times) {
  absl::MutexLock lock(&mu_);
  ungranted_acquisitions_ = times;
}

absl::StatusOr<ShardHomeLeaseRecord> FakeClusterRuntimeClient::keepalive_shard_home_lease(
    std::string_view lease_token, uint64_t ttl_ms, const GlobalStoreRpcOptions&) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("keepalive_shard_home_lease"));
  const absl::Time now = now_locked_();
  ShardHomeLeaseRecord* lease = find_shard_lease_(lease_token);
  if (lease == nullptr || lease->expires_at <= now) {
    return absl::NotFoundError("shard-home lease not found");
  }
  // The ttl counts from now and is not added to the time left. A lease with 800 ms remaining that
  // is renewed with a ttl of 500 then has 500 ms.
  lease->expires_at = now + absl::Milliseconds(ttl_ms);
  return *lease;
}

// Judges each lease separately and returns one outcome per item, in input order. A bad item is
// reported in its own outcome while the call as a whole still returns OK.
absl::StatusOr<std::vector<ShardHomeLeaseKeepaliveOutcomeRecord>>
FakeClusterRuntimeClient::batch_keepalive_shard_home_leases(
    const std::vector<ShardHomeLeaseKeepaliveItem>& leases, uint64_t ttl_ms,
    const GlobalStoreRpcOptions&) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("batch_keepalive_shard_home_leases"));
  // Read once, so all items are measured against the same instant and the renewed ones share one
  // expiry.
  const absl::Time now = now_locked_();
  std::vector<ShardHomeLeaseKeepaliveOutcomeRecord> outcomes;
  for (const ShardHomeLeaseKeepaliveItem& item : leases) {
    ShardHomeLeaseKeepaliveOutcomeRecord outcome{item.shard_id, item.lease_generation,
                                                 item.lease_token};
    ShardHomeLeaseRecord* lease = find_shard_lease_(item.lease_token);
    // The token must also belong to the shard the item names. Generations are compared last, so a
    // mismatch message means the token itself is still live.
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

// Frees the shard for any daemon at once. The result is false if no entry has the token, as on a
// second release. Expiry is not checked, so a lease that has run out but is still stored also
// returns true.
absl::StatusOr<bool> FakeClusterRuntimeClient::release_shard_home_lease(
    std::string_view lease_token, const GlobalStoreRpcOptions&) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("release_shard_home_lease"));
  ShardHomeLeaseRecord* lease = find_shard_lease_(lease_token);
  if (lease == nullptr) return false;
  shard_home_leases_.erase(lease->shard_id);
  return true;
}

namespace {
// Copies what is needed to locate the holder and leaves out the lease token, which is what
// renewing and releasing require.
ShardHomeRouteRecord route_of(const ShardHomeLeaseRecord& lease) {
  return ShardHomeRouteRecord{lease.shard_id, lease.holder_daemon_id, lease.lease_generation,
                              lease.expires_at};
}
}  // namespace

absl::StatusOr<ShardHomeRouteRecord> FakeClusterRuntimeClient::get_shard_home_lease(
    uint64_t shard_id, const GlobalStoreRpcOptions&) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("get_shard_home_lease"));
  auto it = shard_home_leases_.find(shard_id);
  // A shard with no entry gives a default record with an OK status, not NotFound. An expired lease
  // is still returned, so callers have to look at expires_at.
  if (it == shard_home_leases_.end()) return ShardHomeRouteRecord{};
  return route_of(it->second);
}

absl::StatusOr<std::vector<ShardHomeRouteRecord>>
FakeClusterRuntimeClient::batch_get_shard_home_leases(const std::vector<uint64_t>& shard_ids,
                                                      const GlobalStoreRpcOptions&) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("batch_get_shard_home_leases"));
  std::vector<ShardHomeRouteRecord> routes;
  // Shards without an entry are left out, so the result can be shorter than the input and has to
  // be matched by shard id, not by position. For ids 3, 4 and 5 with no entry for 4, the result
  // holds 3 and then 5.
  for (uint64_t shard_id : shard_ids) {
    auto it = shard_home_leases_.find(shard_id);
    if (it != shard_home_leases_.end()) routes.push_back(route_of(it->second));
  }
  return routes;
}

}  // namespace marrowgate::store::components::testing
