// Construction, connection, and the worker, replica, transport, artifact-information and
// chunk-state operations. The call procedure is in global_store_call.h.

#include "core/store/components/global_store_client.h"

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "core/common/deadline.h"
#include "core/common/host_address.h"
#include "core/common/otel/grpc_client_carrier.h"
#include "core/common/otel/trace.h"
#include "core/common/status_macros.h"
#include "core/common/trace/trace_manager.h"
#include "core/common/trace/trace_scopes.h"
#include "core/store/components/global_store_call.h"
#include "core/store/components/global_store_checks.h"
#include "core/store/components/global_store_stubs.h"
#include "core/store/components/global_store_support.h"
#include "glog/logging.h"

namespace marrowgate::store::components {

namespace gs = ::marrowgate::global_store::v1;
namespace cv1 = ::marrowgate::common::v1;
namespace otel = ::marrowgate::common::otel;
using call_detail::kClusterTokenHeader;
using call_detail::kTracerName;
using common::memory::MemoryLocation;

namespace {

class RealRetryClock final : public IRetryClock {
 public:
  absl::Time now() override { return absl::Now(); }
  void sleep_for(absl::Duration duration) override { absl::SleepFor(duration); }
};

cv1::MemoryType memory_type_of(MemoryLocation location) {
  switch (location) {
    case MemoryLocation::kGpu:
      return cv1::MEMORY_TYPE_GPU;
    case MemoryLocation::kCpu:
      return cv1::MEMORY_TYPE_RAM;
    default:
      return cv1::MEMORY_TYPE_DISK;
  }
}

std::string status_text(int status) {
  return absl::StrFormat("%s (%d)", global_store_status_name(status), status);
}

absl::Status status_failure(std::string_view rpc, int status) {
  return absl::InternalError(absl::StrCat(av(rpc), " failed: ", status_text(status)));
}

std::string_view value_or_empty(std::optional<std::string_view> value) {
  return value.value_or(std::string_view());
}

}  // namespace

std::shared_ptr<IRetryClock> IRetryClock::real() {
  static const std::shared_ptr<IRetryClock> clock = std::make_shared<RealRetryClock>();
  return clock;
}

GlobalStoreClient::GlobalStoreClient(Options options, std::shared_ptr<IRetryClock> clock)
    : options_(std::move(options)),
      clock_(clock ? std::move(clock) : IRetryClock::real()),
      stubs_(std::make_unique<Stubs>()) {
  grpc::ChannelArguments arguments;
  arguments.SetInt("grpc.keepalive_time_ms", 30000);
  arguments.SetInt("grpc.keepalive_timeout_ms", 20000);
  arguments.SetInt("grpc.keepalive_permit_without_calls", 1);
  if (options_.channel_idle_timeout > absl::ZeroDuration()) {
    arguments.SetInt(
        GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS,
        static_cast<int>(std::min<int64_t>(absl::ToInt64Milliseconds(options_.channel_idle_timeout),
                                           std::numeric_limits<int>::max())));
  }
  channel_ = grpc::CreateCustomChannel(options_.global_store_addr,
                                       grpc::InsecureChannelCredentials(), arguments);
  stubs_->runtime = gs::ClusterRuntimeService::NewStub(channel_);
  stubs_->catalog = gs::ArtifactCatalogService::NewStub(channel_);
  stubs_->assembly = gs::AssemblyViewService::NewStub(channel_);
  stubs_->workflow = gs::WorkflowOrchestrationService::NewStub(channel_);
  stubs_->admin = gs::ClusterAdminService::NewStub(channel_);
  stubs_->memory_tier = memory_tier::v1::MemoryTierService::NewStub(channel_);
  if (!options_.cluster_token.empty()) {
    // The store speaks plaintext gRPC; say so once per process, never showing the token.
    static std::once_flag warned;
    std::call_once(warned, [&] {
      LOG(WARNING) << "global store channel to " << options_.global_store_addr
                   << " is plaintext: the cluster token travels unencrypted";
    });
  }
}

GlobalStoreClient::~GlobalStoreClient() = default;

absl::Status GlobalStoreClient::connect() {
  gs::HealthCheckRequest request;
  gs::HealthCheckResponse response;
  grpc::ClientContext context;
  // The budget counts whole seconds (the fraction dropped): below one second the deadline is now.
  const absl::Duration budget = absl::Seconds(absl::ToInt64Seconds(options_.connect_timeout));
  context.set_deadline(common::system_deadline_after(budget));
  if (!options_.cluster_token.empty()) {
    context.AddMetadata(kClusterTokenHeader, options_.cluster_token);
  }
  otel::StartSpanOptions span_options;
  span_options.kind = otel::SpanKind::kClient;
  const std::shared_ptr<otel::ISpan> span =
      otel::get_tracer_provider()
          ->get_tracer(kTracerName, "")
          ->start_span("GlobalStore/HealthCheck", {}, span_options);
  const absl::Cleanup end_span = [&span] { span->end(); };
  const otel::Scope scope(span);
  span->set_attribute("rpc.system", std::string("grpc"));
  span->set_attribute("rpc.service", std::string(global_store_service_for_rpc("HealthCheck")));
  span->set_attribute("rpc.method", std::string("HealthCheck"));
  otel::inject_client_trace_context(&context);

  // gRPC sees a due deadline only when its timer fires, so a quick loopback answer could still
  // beat it; a deadline that is due before the call is its failure, whatever the timing.
  const grpc::Status status =
      budget <= absl::ZeroDuration()
          ? grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")
          : stubs_->admin->HealthCheck(&context, request, &response);
  if (!status.ok()) {
    return absl::UnavailableError(absl::StrFormat("Failed to connect to Global Store at %s: %s",
                                                  options_.global_store_addr,
                                                  status.error_message()));
  }
  if (!options_.cluster_token.empty()) {
    if (response.cluster_token().empty()) {
      return absl::FailedPreconditionError(
          "Global Store health check did not return a cluster_token; refusing to continue with "
          "configured token.");
    }
    if (response.cluster_token() != options_.cluster_token) {
      return absl::FailedPreconditionError(absl::StrCat(
          "Global Store at ", options_.global_store_addr,
          " answered with a cluster_token that does not match the configured one; refusing to "
          "continue."));
    }
  }
  LOG(INFO) << "Successfully connected to Global Store at " << options_.global_store_addr;
  return absl::OkStatus();
}

bool GlobalStoreClient::is_connected() {
  const std::shared_ptr<grpc::Channel> channel = channel_;
  return channel->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_READY;
}

absl::Status GlobalStoreClient::require_connected_() {
  if (is_connected()) return absl::OkStatus();
  // gRPC moves a healthy channel to IDLE after its idle timeout. Refused without a wake, every
  // guarded call of a daemon that sends no heartbeat would fail "not connected" for good once the
  // channel went quiet, with the store up; waking it is cheap, and a store that is down shows up
  // at once as a transient failure.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(1);
  grpc_connectivity_state state = channel_->GetState(/*try_to_connect=*/true);
  while (state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING) {
    if (!channel_->WaitForStateChange(state, deadline)) break;
    state = channel_->GetState(/*try_to_connect=*/true);
  }
  if (state == GRPC_CHANNEL_READY) return absl::OkStatus();
  return absl::FailedPreconditionError("GlobalStoreClient not connected");
}

// ---------------------------------------------------------------------------------------------
// Workers.

absl::StatusOr<WorkerRegistration> GlobalStoreClient::register_worker(
    const WorkerRegistrationRequest& worker) {
  if (worker.daemon_id.empty()) {
    return absl::InvalidArgumentError(
        "register_worker requires a non-empty daemon_id; configure DaemonConfig.daemon_id.");
  }
  if (is_unroutable_address(worker.node_address)) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "Invalid node_address '%s'. Global Store requires a routable (non-loopback) address; "
        "configure --advertise_host or listen_addr accordingly.",
        worker.node_address));
  }
  if (worker.grpc_port == 0) {
    return absl::InvalidArgumentError(
        "register_worker requires a non-zero grpc_port; ensure the daemon listen_addr includes "
        "a port component.");
  }
  if (worker.p2p_port == 0) {
    return absl::InvalidArgumentError(
        "register_worker requires a non-zero p2p_port; configure the daemon with --p2p_listen "
        "or provide a valid port.");
  }
  gs::RegisterWorkerRequest request;
  request.set_node_id(std::string(worker.node_id));
  request.set_node_address(std::string(worker.node_address));
  request.set_grpc_port(worker.grpc_port);
  request.set_p2p_port(worker.p2p_port);
  request.set_mem_pool_total_size(worker.mem_pool_total_size);
  request.set_mem_pool_available_size(worker.mem_pool_available_size);
  if (worker.is_recovery_registration) {
    request.set_is_recovery_registration(true);
    if (!worker.previous_worker_id.empty()) {
      request.set_previous_worker_id(std::string(worker.previous_worker_id));
    }
  }
  request.set_daemon_id(std::string(worker.daemon_id));
  request.set_capability_flags(worker.capability_flags);
  gs::RegisterWorkerResponse response;
  MG_RETURN_IF_ERROR(call_with_retries_("RegisterWorker", {}, [&](grpc::ClientContext* context) {
    return stubs_->runtime->RegisterWorker(context, request, &response);
  }));
  if (response.status() != gs::STATUS_OK) {
    return absl::InternalError(absl::StrFormat(
        "RegisterWorker failed: %s (%d). This usually means the Global Store rejected the "
        "registration.\nCommon causes: duplicate worker on %s:%u from another host (node_id "
        "mismatch), or server-side error.\nSuggested actions: ensure no other daemon owns %s:%u, "
        "verify node_id/host configuration, and check Global Store logs.",
        global_store_status_name(response.status()), static_cast<int>(response.status()),
        worker.node_address, worker.grpc_port, worker.node_address, worker.grpc_port));
  }
  if (response.expected_state_version() == 0) {
    return absl::FailedPreconditionError(
        "RegisterWorker response missing expected_state_version; Global Store must return a "
        "non-zero state version.");
  }
  {
    absl::MutexLock lock(&identity_mu_);
    identity_ = RegistrationIdentity{std::string(worker.node_id), std::string(worker.node_address),
                                     worker.grpc_port, worker.p2p_port};
  }
  LOG(INFO) << "Registered worker with ID: " << response.worker_id();
  WorkerRegistration registration;
  registration.worker_id = response.worker_id();
  registration.reconcile_generation =
      response.reconcile_generation() == 0 ? 1 : response.reconcile_generation();
  registration.expected_state_version = response.expected_state_version();
  registration.state_sync_required = response.state_sync_required();
  registration.heartbeat_interval_ms = response.heartbeat_interval_ms();
  return registration;
}

absl::StatusOr<gs::WorkerHeartbeatResponse> GlobalStoreClient::worker_heartbeat(
    const WorkerHeartbeatReport& report, const GlobalStoreRpcOptions& options) {
  constexpr std::string_view kRpc = "WorkerHeartbeat(enhanced)";
  gs::WorkerHeartbeatRequest request;
  request.set_worker_id(std::string(report.worker_id));
  request.set_mem_pool_available_size(report.mem_pool_available_size);
  request.set_accepting_new_requests(report.accepting_new_requests);
  request.set_state_version(report.state_version);
  request.set_state_checksum(std::string(report.state_checksum));
  for (const std::string& id : report.registered_artifact_ids)
    request.add_registered_artifact_ids(id);
  request.set_last_successful_sync(report.last_successful_sync);
  request.set_global_store_status(report.global_store_status);
  if (!report.daemon_id.empty()) request.set_daemon_id(std::string(report.daemon_id));
  request.set_capability_flags(report.capability_flags);
  gs::WorkerHeartbeatResponse response;
  MG_RETURN_IF_ERROR(call_with_retries_(kRpc, options, [&](grpc::ClientContext* context) {
    return stubs_->runtime->WorkerHeartbeat(context, request, &response);
  }));
  const std::string message = absl::StrCat(av(kRpc), " failed: ", status_text(response.status()));
  switch (response.status()) {
    case gs::STATUS_OK:
    case gs::STATUS_STATE_SYNC_REQUIRED:
      return response;
    case gs::STATUS_NOT_FOUND:
      return absl::NotFoundError(message);
    case gs::STATUS_TIMED_OUT:
      return absl::DeadlineExceededError(message);
    case gs::STATUS_TOO_MANY_REQUESTS:
      return absl::ResourceExhaustedError(message);
    default:
      return absl::InternalError(message);
  }
}

absl::Status GlobalStoreClient::unregister_worker(std::string_view worker_id, bool graceful) {
  return unregister_worker(worker_id, graceful, std::nullopt);
}

absl::Status GlobalStoreClient::unregister_worker(
    std::string_view worker_id, bool graceful, std::optional<std::string_view> client_request_id) {
  return unregister_worker(worker_id, graceful, client_request_id, GlobalStoreRpcOptions{});
}

absl::Status GlobalStoreClient::unregister_worker(std::string_view worker_id, bool graceful,
                                                  std::optional<std::string_view> client_request_id,
                                                  const GlobalStoreRpcOptions& options) {
  gs::UnregisterWorkerRequest request;
  request.set_worker_id(std::string(worker_id));
  request.set_is_graceful_shutdown(graceful);
  if (client_request_id.has_value() && !client_request_id->empty()) {
    request.set_client_request_id(std::string(*client_request_id));
  } else {
    request.set_client_request_id(make_client_request_id(
        "unregister_worker", absl::StrCat(av(worker_id), "|", graceful ? "graceful" : "forced")));
  }
  gs::UnregisterWorkerResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("UnregisterWorker", options, [&](grpc::ClientContext* context) {
        return stubs_->runtime->UnregisterWorker(context, request, &response);
      }));
  if (response.status() == gs::STATUS_OK) {
    VLOG(1) << "Unregistered worker with ID: " << worker_id
            << (graceful ? " (graceful)" : " (non-graceful)");
    return absl::OkStatus();
  }
  if (response.status() == gs::STATUS_NOT_FOUND) {
    VLOG(1) << "UnregisterWorker returned NOT_FOUND for worker_id=" << worker_id
            << "; treating as success";
    return absl::OkStatus();
  }
  return status_failure("UnregisterWorker", response.status());
}

absl::StatusOr<std::vector<ActiveWorkerRecord>> GlobalStoreClient::list_active_workers(
    bool include_unavailable, uint64_t required_capability_flags,
    const GlobalStoreRpcOptions& options) {
  gs::ListActiveWorkersRequest request;
  request.set_include_unavailable(include_unavailable);
  request.set_required_capability_flags(required_capability_flags);
  gs::ListActiveWorkersResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("ListActiveWorkers", options, [&](grpc::ClientContext* context) {
        return stubs_->runtime->ListActiveWorkers(context, request, &response);
      }));
  std::vector<ActiveWorkerRecord> workers;
  workers.reserve(response.workers_size());
  for (const auto& info : response.workers()) {
    workers.push_back(ActiveWorkerRecord{
        info.worker_id(), info.node_id(), info.node_address(), info.grpc_port(), info.p2p_port(),
        info.accepting_new_requests(), info.daemon_id(), info.capability_flags()});
  }
  return workers;
}

absl::StatusOr<std::vector<ActiveInstanceRecord>> GlobalStoreClient::list_active_instances(
    bool include_unavailable, uint64_t required_capability_flags,
    const GlobalStoreRpcOptions& options) {
  gs::ListActiveInstancesRequest request;
  request.set_include_unavailable(include_unavailable);
  request.set_required_capability_flags(required_capability_flags);
  gs::ListActiveInstancesResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("ListActiveInstances", options, [&](grpc::ClientContext* context) {
        return stubs_->runtime->ListActiveInstances(context, request, &response);
      }));
  std::vector<ActiveInstanceRecord> instances;
  instances.reserve(response.instances_size());
  for (const auto& info : response.instances()) {
    instances.push_back(ActiveInstanceRecord{info.instance_id(), info.daemon_id(), info.worker_id(),
                                             info.engine(), info.signals_endpoint(),
                                             info.execution_endpoint(), info.execution_host_kind(),
                                             info.capability_flags()});
  }
  return instances;
}

absl::StatusOr<std::vector<std::string>> GlobalStoreClient::list_active_worker_ids(
    bool include_unavailable) {
  MG_ASSIGN_OR_RETURN(std::vector<ActiveWorkerRecord> workers,
                      list_active_workers(include_unavailable, 0, GlobalStoreRpcOptions{}));
  return active_worker_ids(std::move(workers));
}

absl::StatusOr<std::string> GlobalStoreClient::get_server_info() {
  gs::GetServerInfoRequest request;
  gs::GetServerInfoResponse response;
  MG_RETURN_IF_ERROR(call_with_retries_("GetServerInfo", {}, [&](grpc::ClientContext* context) {
    return stubs_->admin->GetServerInfo(context, request, &response);
  }));
  if (response.status() != gs::STATUS_OK) return absl::InternalError("GetServerInfo failed");
  if (response.cluster_id().empty()) return absl::NotFoundError("cluster_id unavailable");
  return response.cluster_id();
}

void GlobalStoreClient::set_registration_identity(std::string node_id, std::string node_address,
                                                  uint32_t grpc_port, uint32_t p2p_port) {
  absl::MutexLock lock(&identity_mu_);
  identity_.update(std::move(node_id), std::move(node_address), grpc_port, p2p_port);
}

// ---------------------------------------------------------------------------------------------
// Replicas and views.

absl::Status GlobalStoreClient::export_memory_info_(cv1::MemoryInfo* info, const DeviceKey& device,
                                                    MemoryLocation location, uint64_t memory_size,
                                                    std::optional<std::string_view> view_id) {
  RegistrationIdentity identity;
  {
    absl::MutexLock lock(&identity_mu_);
    identity = identity_;
  }
  if (identity.node_id.empty()) identity.node_id = common::host_name();
  if (is_unroutable_address(identity.node_address)) {
    std::string detected = common::first_up_ipv4_address();
    if (!detected.empty()) identity.node_address = std::move(detected);
  }
  if (is_unroutable_address(identity.node_address)) {
    return absl::FailedPreconditionError(
        "GlobalStoreClient requires a routable advertised address before exporting memory "
        "info.");
  }
  if (identity.p2p_port == 0) {
    return absl::FailedPreconditionError(
        "GlobalStoreClient requires a non-zero P2P port before exporting memory info; configure "
        "--p2p_listen or pass a valid p2p_port to register_worker().");
  }
  info->set_node_id(identity.node_id);
  info->set_node_address(identity.node_address);
  info->set_node_port(identity.p2p_port);
  info->set_memory_type(memory_type_of(location));
  info->set_memory_size(memory_size);
  if (device.kind == DeviceKey::Kind::kGpu)
    info->set_device_id(static_cast<uint32_t>(device.device_id));
  cv1::ByteSpaceRef* space = info->mutable_byte_space();
  if (view_id.has_value() && !view_id->empty()) {
    space->set_kind(cv1::BYTE_SPACE_KIND_VIEW);
    space->set_id(std::string(*view_id));
  } else {
    space->set_kind(cv1::BYTE_SPACE_KIND_CANONICAL);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> GlobalStoreClient::register_replica(
    std::string_view artifact_id, std::string_view worker_id, const DeviceKey& device,
    MemoryLocation location, uint64_t memory_size, uint32_t max_concurrency,
    std::optional<std::string_view> view_id) {
  return register_replica(artifact_id, worker_id, device, location, memory_size, max_concurrency,
                          view_id, std::nullopt);
}

absl::StatusOr<std::string> GlobalStoreClient::register_replica(
    std::string_view artifact_id, std::string_view worker_id, const DeviceKey& device,
    MemoryLocation location, uint64_t memory_size, uint32_t max_concurrency,
    std::optional<std::string_view> view_id, std::optional<std::string_view> client_request_id) {
  gs::RegisterReplicaRequest request;
  request.set_artifact_id(std::string(artifact_id));
  request.set_worker_id(std::string(worker_id));
  request.set_max_concurrency(max_concurrency);
  if (client_request_id.has_value() && !client_request_id->empty()) {
    request.set_client_request_id(std::string(*client_request_id));
  } else {
    const std::string key =
        absl::StrCat(av(worker_id), "|", av(artifact_id), "|", static_cast<int>(device.kind), "|",
                     device.device_id, "|", static_cast<int>(location), "|", memory_size, "|",
                     max_concurrency, "|", av(value_or_empty(view_id)));
    request.set_client_request_id(make_client_request_id("register_replica", key));
  }
  MG_RETURN_IF_ERROR(
      export_memory_info_(request.mutable_mem_info(), device, location, memory_size, view_id));
  request.mutable_mem_info()->mutable_transport()->set_export_state(
      cv1::ReplicaTransportMetadata::EXPORT_STATE_PRESENCE_ONLY);
  gs::RegisterReplicaResponse response;
  MG_RETURN_IF_ERROR(call_with_retries_("RegisterReplica", {}, [&](grpc::ClientContext* context) {
    return stubs_->runtime->RegisterReplica(context, request, &response);
  }));
  if (response.status() != gs::STATUS_OK) {
    return status_failure("RegisterReplica", response.status());
  }
  LOG(INFO) << "Registered replica: " << artifact_id << " with ID: " << response.replica_id();
  return response.replica_id();
}

absl::Status GlobalStoreClient::record_view_residency(
    std::string_view canonical_artifact_id, std::string_view view_id, uint64_t view_size_bytes,
    std::optional<std::string_view> view_data_hash) {
  MG_RETURN_IF_ERROR(require_connected_());
  if (canonical_artifact_id.empty()) {
    return absl::InvalidArgumentError("record_view_residency requires canonical_artifact_id");
  }
  if (view_id.empty()) return absl::InvalidArgumentError("record_view_residency requires view_id");
  if (view_size_bytes == 0) {
    return absl::InvalidArgumentError("record_view_residency requires view_size_bytes > 0");
  }
  ArtifactViewStateUpdate update;
  update.artifact_id = std::string(canonical_artifact_id);
  update.view_id = std::string(view_id);
  update.view_size_bytes = view_size_bytes;
  if (view_data_hash.has_value() && !view_data_hash->empty()) {
    update.view_data_hash = std::string(*view_data_hash);
  }
  return update_artifact_view_state(update);
}

absl::Status GlobalStoreClient::update_artifact_view_state(const ArtifactViewStateUpdate& update) {
  MG_RETURN_IF_ERROR(require_connected_());
  MG_RETURN_IF_ERROR(check_view_state_update(update));
  gs::UpdateArtifactViewStateRequest request;
  request.set_artifact_id(update.artifact_id);
  if (!update.view_id.empty()) {
    gs::ViewUpsert* view = request.mutable_view();
    view->set_view_id(update.view_id);
    view->set_view_spec_json(update.view_spec_json);
    view->set_view_size(update.view_size_bytes);
    if (update.view_data_hash.has_value()) view->set_view_data_hash(*update.view_data_hash);
    if (update.canonical_total_bytes != 0 || update.canonical_covered_bytes != 0) {
      view->mutable_canonical_coverage()->set_total_bytes(update.canonical_total_bytes);
      view->mutable_canonical_coverage()->set_covered_bytes(update.canonical_covered_bytes);
    }
    for (const auto& [offset, length] : update.canonical_ranges) {
      gs::Range* range = view->add_canonical_ranges();
      range->set_off(offset);
      range->set_len(length);
    }
    if (update.mark_verified) set_request_time(absl::Now(), view->mutable_verified_at());
  }
  for (const auto& write : update.leaf_writes) *request.add_leaf_writes() = write;
  for (const auto& digest : update.proof_digests) *request.add_proof_digests() = digest;
  gs::UpdateArtifactViewStateResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("UpdateArtifactViewState", {}, [&](grpc::ClientContext* context) {
        return stubs_->assembly->UpdateArtifactViewState(context, request, &response);
      }));
  if (response.status() != gs::STATUS_OK) {
    return reply_status_failure("UpdateArtifactViewState", response.status());
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> GlobalStoreClient::register_memory_replica(
    const MemoryReplicaRegistration& replica, std::optional<std::string_view> client_request_id) {
  constexpr std::string_view kRpc = "RegisterReplica(memory)";
  const bool cpu = replica.device.kind == DeviceKey::Kind::kCpu;
  const bool send_index =
      replica.tensor_index_data.has_value() && !replica.tensor_index_data->empty();
  const bool send_verification =
      replica.verification_json.has_value() && !replica.verification_json->empty();
  gs::RegisterReplicaRequest request;
  request.set_artifact_id(std::string(replica.artifact_id));
  request.set_worker_id(std::string(replica.worker_id));
  request.set_max_concurrency(replica.max_concurrency);
  if (client_request_id.has_value() && !client_request_id->empty()) {
    request.set_client_request_id(std::string(*client_request_id));
  } else {
    std::string keys_text;
    for (const std::string& key : replica.remote_memory_keys) {
      absl::StrAppend(&keys_text, key.size(), ":", key, ";");
    }
    std::string sizes_text;
    uint64_t sizes_sum = 0;
    for (uint64_t size : replica.buffer_sizes) {
      absl::StrAppend(&sizes_text, size, ";");
      sizes_sum += size;
    }
    const std::string canonical = absl::StrJoin(
        {std::string(replica.worker_id), std::string(replica.artifact_id),
         absl::StrCat(static_cast<int>(replica.device.kind)),
         absl::StrCat(replica.device.device_id), absl::StrCat(replica.memory_size),
         std::string(replica.tensor_index_key), std::string(replica.encoding),
         std::string(replica.schema_version), absl::StrCat(replica.max_concurrency),
         std::string(value_or_empty(replica.view_id)), absl::StrFormat("%016x", fnv1a64(keys_text)),
         absl::StrFormat("%016x", fnv1a64(sizes_text)), absl::StrCat(sizes_sum),
         absl::StrCat(replica.tensor_index_data.has_value() ? replica.tensor_index_data->size()
                                                            : 0),
         absl::StrCat(replica.verification_json.has_value() ? replica.verification_json->size()
                                                            : 0),
         replica.descriptor != nullptr ? replica.descriptor->artifact_id() : std::string()},
        "|");
    request.set_client_request_id(make_client_request_id("register_memory_replica", canonical));
  }
  cv1::MemoryInfo* info = request.mutable_mem_info();
  MG_RETURN_IF_ERROR(export_memory_info_(info, replica.device,
                                         cpu ? MemoryLocation::kCpu : MemoryLocation::kGpu,
                                         replica.memory_size, replica.view_id));
  info->set_is_memory_replica(true);
  if (!replica.tensor_index_key.empty())
    info->set_tensor_index_key(std::string(replica.tensor_index_key));
  info->mutable_creation_ts()->set_seconds(absl::ToUnixSeconds(absl::Now()));
  info->set_source_process_id(absl::StrCat(getpid()));
  if (!replica.remote_memory_keys.empty() || !replica.buffer_sizes.empty() || send_verification) {
    cv1::ReplicaTransportMetadata* transport = info->mutable_transport();
    transport->set_export_state(cv1::ReplicaTransportMetadata::EXPORT_STATE_EXPORTABLE);
    transport->set_export_generation(std::max<uint64_t>(replica.export_generation, 1));
    for (const std::string& key : replica.remote_memory_keys)
      transport->add_remote_memory_keys(key);
    for (uint64_t size : replica.buffer_sizes) transport->add_buffer_sizes(size);
    if (send_verification)
      transport->set_verification_json(std::string(*replica.verification_json));
  }
  if (replica.descriptor != nullptr) *request.mutable_artifact_descriptor() = *replica.descriptor;
  if (send_index) {
    request.set_tensor_index_data(std::string(*replica.tensor_index_data));
    if (!replica.encoding.empty()) request.set_encoding(std::string(replica.encoding));
    if (!replica.schema_version.empty())
      request.set_schema_version(std::string(replica.schema_version));
  }
  gs::RegisterReplicaResponse response;
  absl::Status called;
  {
    // Stage spans of the registration commit: one in the request trace, one in telemetry, which
    // is the parent of the attempts' client spans.
    constexpr char kStage[] = "registration_commit.gs.register_memory_replica.rpc";
    const common::trace::ScopedTraceSpan stage(common::trace::current_trace_artifact_id(), kStage);
    const common::trace::ScopedOtelSpan span(common::trace::current_trace_artifact_id(), kStage);
    called = call_with_retries_(kRpc, {}, [&](grpc::ClientContext* context) {
      return stubs_->runtime->RegisterReplica(context, request, &response);
    });
  }
  MG_RETURN_IF_ERROR(called);
  if (response.status() != gs::STATUS_OK) {
    return status_failure("RegisterMemoryReplica", response.status());
  }
  LOG(INFO) << "Registered memory replica: " << replica.artifact_id
            << " plan=" << (cpu ? "uma_single_ledger" : "vram_coalesced")
            << " device=" << (cpu ? "cpu" : "gpu") << ":" << replica.device.device_id;
  LOG(INFO) << kRpc << " request mem_info: \n" << info->DebugString();
  return response.replica_id();
}

absl::Status GlobalStoreClient::unregister_replica(std::string_view artifact_id,
                                                   std::string_view replica_id) {
  gs::UnregisterReplicaRequest request;
  request.set_artifact_id(std::string(artifact_id));
  request.set_replica_id(std::string(replica_id));
  gs::UnregisterReplicaResponse response;
  MG_RETURN_IF_ERROR(call_with_retries_("UnregisterReplica", {}, [&](grpc::ClientContext* context) {
    return stubs_->runtime->UnregisterReplica(context, request, &response);
  }));
  if (response.status() == gs::STATUS_OK) return absl::OkStatus();
  if (response.status() == gs::STATUS_NOT_FOUND) {
    return absl::NotFoundError(
        absl::StrFormat("UnregisterReplica target not found: artifact_id=%s replica_id=%s",
                        artifact_id, replica_id));
  }
  return absl::InternalError(absl::StrFormat("UnregisterReplica failed with status: %d",
                                             static_cast<int>(response.status())));
}

absl::Status GlobalStoreClient::unregister_replica_by_worker(
    std::string_view artifact_id, std::string_view worker_id,
    std::optional<MemoryLocation> memory_type, std::optional<uint32_t> device_id) {
  gs::UnregisterReplicaByWorkerRequest request;
  request.set_artifact_id(std::string(artifact_id));
  request.set_worker_id(std::string(worker_id));
  if (memory_type.has_value()) request.set_memory_type(memory_type_of(*memory_type));
  if (device_id.has_value()) request.set_device_id(*device_id);
  gs::UnregisterReplicaByWorkerResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("UnregisterReplicaByWorker", {}, [&](grpc::ClientContext* context) {
        return stubs_->runtime->UnregisterReplicaByWorker(context, request, &response);
      }));
  if (response.status() == gs::STATUS_OK) return absl::OkStatus();
  if (response.status() == gs::STATUS_NOT_FOUND) {
    VLOG(1) << "UnregisterReplicaByWorker returned NOT_FOUND for artifact_id=" << artifact_id
            << " worker_id=" << worker_id << "; treating as success";
    return absl::OkStatus();
  }
  return absl::InternalError(absl::StrFormat("UnregisterReplicaByWorker failed with status: %d",
                                             static_cast<int>(response.status())));
}

absl::StatusOr<bool> GlobalStoreClient::mark_replica_unavailable(
    std::string_view artifact_id, std::string_view replica_id,
    std::optional<std::string_view> reason, std::optional<std::string_view> operation_id) {
  MG_RETURN_IF_ERROR(require_connected_());
  if (replica_id.empty()) return absl::InvalidArgumentError("replica_id is required");
  gs::MarkReplicaUnavailableRequest request;
  request.set_artifact_id(std::string(artifact_id));
  request.set_replica_id(std::string(replica_id));
  if (reason.has_value()) request.set_reason(std::string(*reason));
  if (operation_id.has_value()) request.set_operation_id(std::string(*operation_id));
  gs::MarkReplicaUnavailableResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("MarkReplicaUnavailable", {}, [&](grpc::ClientContext* context) {
        return stubs_->runtime->MarkReplicaUnavailable(context, request, &response);
      }));
  if (response.status() == gs::STATUS_OK) return response.updated();
  if (response.status() == gs::STATUS_NOT_FOUND) {
    return absl::NotFoundError("replica not found");
  }
  return status_failure("MarkReplicaUnavailable", response.status());
}

absl::StatusOr<ReplicaDrainStatus> GlobalStoreClient::wait_replica_drain(
    std::string_view replica_id, uint32_t timeout_ms, std::optional<std::string_view> operation_id,
    std::function<bool()> is_cancelled) {
  MG_RETURN_IF_ERROR(require_connected_());
  if (replica_id.empty()) return absl::InvalidArgumentError("replica_id is required");
  gs::WaitReplicaDrainRequest request;
  request.set_replica_id(std::string(replica_id));
  request.set_timeout_ms(timeout_ms);
  if (operation_id.has_value()) request.set_operation_id(std::string(*operation_id));
  GlobalStoreRpcOptions options;
  if (timeout_ms != 0) options.timeout = absl::Milliseconds(timeout_ms) + absl::Seconds(1);
  options.is_cancelled = std::move(is_cancelled);
  gs::WaitReplicaDrainResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("WaitReplicaDrain", options, [&](grpc::ClientContext* context) {
        return stubs_->runtime->WaitReplicaDrain(context, request, &response);
      }));
  if (response.status() == gs::STATUS_OK || response.status() == gs::STATUS_TIMED_OUT) {
    ReplicaDrainStatus drain;
    drain.drained = response.drained();
    drain.current_requests = response.current_requests();
    if (response.has_oldest_transport_age_ms()) {
      drain.oldest_transport_age_ms = response.oldest_transport_age_ms();
    }
    return drain;
  }
  if (response.status() == gs::STATUS_NOT_FOUND) {
    return absl::NotFoundError("replica not found");
  }
  return status_failure("WaitReplicaDrain", response.status());
}

// ---------------------------------------------------------------------------------------------
// Transports.

absl::StatusOr<ReplicaTransportAssignment> GlobalStoreClient::request_replica_transport(
    const ReplicaTransportRequest& transport) {
  return request_transport_("RequestReplicaTransport", std::nullopt, transport);
}

absl::StatusOr<ReplicaTransportAssignment> GlobalStoreClient::request_view_transport(
    std::string_view view_id, const ReplicaTransportRequest& transport) {
  if (view_id.empty()) {
    return absl::InvalidArgumentError("view_id must be non-empty for view transport");
  }
  return request_transport_("RequestReplicaTransport(view)", view_id, transport);
}

absl::StatusOr<ReplicaTransportAssignment> GlobalStoreClient::request_transport_(
    std::string_view rpc, std::optional<std::string_view> view_id,
    const ReplicaTransportRequest& transport) {
  const bool view = view_id.has_value();
  const std::string id = transport.request_id.empty()
                             ? make_transport_request_id(view ? "view" : "canonical")
                             : std::string(transport.request_id);
  gs::RequestReplicaTransportRequest request;
  request.set_artifact_id(std::string(transport.artifact_id));
  request.set_source_node_id(std::string(transport.source_node_id));
  request.set_source_address(std::string(transport.source_address));
  request.set_source_port(transport.source_port);
  if (transport.scheduling_group.has_value()) {
    gs::TransportSchedulingGroup* group = request.mutable_scheduling_group();
    group->set_group_id(transport.scheduling_group->group_id);
    group->set_group_kind(transport.scheduling_group->group_kind);
    group->set_total_parts(transport.scheduling_group->total_parts);
    group->set_part_id(transport.scheduling_group->part_id);
    group->set_priority(transport.scheduling_group->priority);
    group->set_epoch(transport.scheduling_group->epoch);
  }
  if (!transport.requester_worker_id.empty()) {
    request.set_requester_worker_id(std::string(transport.requester_worker_id));
  }
  request.set_request_id(id);
  request.mutable_wait_timeout_dur()->set_seconds(transport.timeout_ms / 1000);
  request.mutable_wait_timeout_dur()->set_nanos(static_cast<int32_t>(transport.timeout_ms % 1000) *
                                                1000000);
  if (!view) {
    request.mutable_requested_byte_space()->set_kind(cv1::BYTE_SPACE_KIND_CANONICAL);
  }
  MG_RETURN_IF_ERROR(export_memory_info_(request.mutable_local_memory_info(), transport.device,
                                         MemoryLocation::kGpu, 0, std::nullopt));
  if (view) {
    request.mutable_requested_byte_space()->set_kind(cv1::BYTE_SPACE_KIND_VIEW);
    request.mutable_requested_byte_space()->set_id(std::string(*view_id));
  }
  GlobalStoreRpcOptions options;
  if (transport.timeout_ms != 0)
    options.timeout = absl::Milliseconds(transport.timeout_ms) + absl::Seconds(1);
  gs::RequestReplicaTransportResponse response;
  const absl::Status called = call_with_retries_(rpc, options, [&](grpc::ClientContext* context) {
    return stubs_->runtime->RequestReplicaTransport(context, request, &response);
  });
  const std::string where =
      view ? absl::StrCat("artifact_id=", av(transport.artifact_id), " view_id=", av(*view_id),
                          " source_node_id=", av(transport.source_node_id),
                          " source_address=", av(transport.source_address),
                          " source_port=", transport.source_port)
           : std::string();
  if (!called.ok()) {
    if (view) LOG(WARNING) << rpc << " rpc failed " << where << " error=" << called;
    return called;
  }
  if (response.status() != gs::STATUS_OK) {
    if (view) {
      LOG(WARNING) << rpc << " returned status " << where
                   << " response_status=" << global_store_status_name(response.status());
    }
    switch (response.status()) {
      case gs::STATUS_NOT_FOUND:
        return absl::NotFoundError(
            view ? absl::StrFormat("No available replicas for view transport: %s view_id=%s",
                                   transport.artifact_id, *view_id)
                 : absl::StrFormat("No available replicas for replica: %s", transport.artifact_id));
      case gs::STATUS_TIMED_OUT:
        return absl::DeadlineExceededError(
            view ? absl::StrFormat("%s timed out while waiting for source assignment: "
                                   "artifact=%s view_id=%s source=%s timeout_ms=%u",
                                   rpc, transport.artifact_id, *view_id, transport.source_node_id,
                                   transport.timeout_ms)
                 : absl::StrFormat("%s timed out while waiting for source assignment: "
                                   "artifact=%s source=%s timeout_ms=%u",
                                   rpc, transport.artifact_id, transport.source_node_id,
                                   transport.timeout_ms));
      default:
        return status_failure(rpc, response.status());
    }
  }
  ReplicaTransportAssignment assignment;
  assignment.transport_id = response.transport_id();
  assignment.source = remote_memory_info_from_proto(response.remote_memory_info());
  assignment.source.grpc_port = response.source_grpc_port();
  assignment.granted_at = absl::Now();
  assignment.route_kind =
      resolve_transport_route_kind(response.route_kind(), assignment.source, view_id);
  assignment.view = resolve_view_transport_info(response, assignment.source, view_id);
  if (view) {
    LOG(INFO) << "Started view transport " << assignment.transport_id << " from "
              << assignment.source.node_id << " view_id=" << *view_id;
  } else {
    LOG(INFO) << "Started P2P transport " << assignment.transport_id << " from "
              << assignment.source.node_id;
  }
  return assignment;
}

absl::Status GlobalStoreClient::complete_replica_transport(std::string_view transport_id,
                                                           TransportCompletionOutcome outcome,
                                                           std::string_view outcome_detail) {
  const int number = static_cast<int>(outcome);
  if (number == 0) {
    return absl::InvalidArgumentError(
        "complete_replica_transport requires explicit completion outcome");
  }
  gs::CompleteReplicaTransportRequest request;
  request.set_transport_id(std::string(transport_id));
  request.set_outcome(number <= 4 ? static_cast<gs::TransportCompletionOutcome>(number)
                                  : gs::TRANSPORT_COMPLETION_OUTCOME_UNSPECIFIED);
  if (!outcome_detail.empty()) request.set_outcome_detail(std::string(outcome_detail));
  gs::CompleteReplicaTransportResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("CompleteReplicaTransport", {}, [&](grpc::ClientContext* context) {
        return stubs_->runtime->CompleteReplicaTransport(context, request, &response);
      }));
  if (response.status() == gs::STATUS_OK) return absl::OkStatus();
  return absl::InternalError(absl::StrFormat("CompleteReplicaTransport failed with status: %d",
                                             static_cast<int>(response.status())));
}

// ---------------------------------------------------------------------------------------------
// Artifact information, chunks and reconciliation.

absl::StatusOr<std::vector<RemoteMemoryInfo>> GlobalStoreClient::get_artifact_info_by_id(
    std::string_view artifact_id, std::optional<std::string_view> view_id) {
  gs::GetArtifactInfoByIdRequest request;
  request.set_artifact_id(std::string(artifact_id));
  if (view_id.has_value()) {
    request.mutable_requested_byte_space()->set_kind(cv1::BYTE_SPACE_KIND_VIEW);
    request.mutable_requested_byte_space()->set_id(std::string(*view_id));
  } else {
    request.mutable_requested_byte_space()->set_kind(cv1::BYTE_SPACE_KIND_CANONICAL);
  }
  gs::GetArtifactInfoByIdResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("GetArtifactInfoById", {}, [&](grpc::ClientContext* context) {
        return stubs_->assembly->GetArtifactInfoById(context, request, &response);
      }));
  if (response.status() == gs::STATUS_NOT_FOUND) {
    return absl::NotFoundError(absl::StrCat("Artifact not found: ", av(artifact_id)));
  }
  if (response.status() != gs::STATUS_OK) {
    return status_failure("GetArtifactInfoById", response.status());
  }
  std::vector<RemoteMemoryInfo> replicas;
  replicas.reserve(response.replicas_size());
  for (const auto& info : response.replicas()) {
    replicas.push_back(remote_memory_info_from_proto(info));
  }
  return replicas;
}

absl::StatusOr<std::vector<ChunkLocationRecord>> GlobalStoreClient::query_chunk_locations(
    std::string_view artifact_id, const std::vector<uint32_t>& chunk_indices) {
  gs::QueryChunkLocationsRequest request;
  request.set_artifact_id(std::string(artifact_id));
  for (uint32_t index : chunk_indices) request.add_chunk_indices(index);
  gs::QueryChunkLocationsResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("QueryChunkLocations", {}, [&](grpc::ClientContext* context) {
        return stubs_->runtime->QueryChunkLocations(context, request, &response);
      }));
  if (response.status() == gs::STATUS_NOT_FOUND) {
    return absl::NotFoundError(absl::StrCat("Artifact not found: ", av(artifact_id)));
  }
  if (response.status() != gs::STATUS_OK) {
    return absl::InternalError(absl::StrFormat("QueryChunkLocations failed with status: %d",
                                               static_cast<int>(response.status())));
  }
  std::vector<ChunkLocationRecord> locations;
  locations.reserve(response.locations_size());
  for (const auto& location : response.locations()) {
    locations.push_back(ChunkLocationRecord{
        location.chunk_idx(), location.node_id(), location.node_address(), location.p2p_port(),
        chunk_state_from_wire(location.state()), location.node_load_ratio(), location.device_uuid(),
        location.replica()});
  }
  return locations;
}

absl::Status GlobalStoreClient::batch_update_chunk_states(
    std::string_view worker_id, std::string_view node_id,
    const std::vector<ChunkStateUpdateRecord>& updates) {
  if (updates.empty()) return absl::OkStatus();
  gs::BatchUpdateChunkStatesRequest request;
  request.set_worker_id(std::string(worker_id));
  request.set_node_id(std::string(node_id));
  for (const ChunkStateUpdateRecord& record : updates) {
    gs::ChunkStateUpdate* update = request.add_updates();
    update->set_artifact_id(record.artifact_id);
    update->set_chunk_idx(record.chunk_idx);
    update->set_state(chunk_state_to_wire(record.state));
    update->set_device_uuid(record.device_uuid);
    update->set_replica(record.replica);
  }
  gs::BatchUpdateChunkStatesResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("BatchUpdateChunkStates", {}, [&](grpc::ClientContext* context) {
        return stubs_->runtime->BatchUpdateChunkStates(context, request, &response);
      }));
  if (response.status() != gs::STATUS_OK) {
    return status_failure("BatchUpdateChunkStates", response.status());
  }
  return absl::OkStatus();
}

absl::StatusOr<ReconcileWorkerStateResult> GlobalStoreClient::reconcile_worker_state(
    std::string_view worker_id, std::string_view daemon_id,
    const std::vector<cv1::ReplicaInfo>& inventory, bool snapshot,
    const std::pair<uint64_t, uint64_t>& sequence, const GlobalStoreRpcOptions& options) {
  gs::ReconcileWorkerStateRequest request;
  request.set_worker_id(std::string(worker_id));
  request.set_daemon_id(std::string(daemon_id));
  request.set_generation(sequence.first);
  request.set_request_seq(sequence.second);
  request.set_request_kind(snapshot ? gs::RECONCILE_REQUEST_KIND_SNAPSHOT
                                    : gs::RECONCILE_REQUEST_KIND_DELTA);
  for (const cv1::ReplicaInfo& replica : inventory) *request.add_inventory() = replica;
  gs::ReconcileWorkerStateResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("ReconcileWorkerState", options, [&](grpc::ClientContext* context) {
        return stubs_->runtime->ReconcileWorkerState(context, request, &response);
      }));
  ReconcileWorkerStateResult result;
  const int kind = response.result_kind();
  result.result_kind = kind >= 1 && kind <= 6 ? static_cast<gs::ReconcileResultKind>(kind)
                                              : gs::RECONCILE_RESULT_KIND_UNSPECIFIED;
  result.retry_after_ms = response.retry_after_ms();
  result.new_state_version = response.new_state_version();
  result.new_state_checksum = response.new_state_checksum();
  result.state_changes.reserve(response.state_changes_size());
  for (const auto& change : response.state_changes()) result.state_changes.push_back(change);
  result.expected_replicas.reserve(response.expected_replicas_size());
  for (const auto& replica : response.expected_replicas()) {
    result.expected_replicas.push_back(replica);
  }
  return result;
}

}  // namespace marrowgate::store::components
