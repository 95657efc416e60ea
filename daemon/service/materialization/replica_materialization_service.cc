#include "daemon/service/materialization/replica_materialization_service.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/cleanup/cleanup.h"
#include "absl/status/statusor.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/otel/metrics.h"
#include "core/common/path_beneath.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/string_view.h"
#include "core/common/thread_pool_executor.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/materialization/dataplane/view/view_ops.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/replica/memory_tier_budget.h"
#include "core/store/runtime/ingestion/materialize_request.h"
#include "core/store/runtime/metadata/view_spec.h"
#include "daemon/service/materialization/disk_import/materialization_index_source_utils.h"
#include "daemon/service/materialization/disk_import/materialization_request_disk_sources.h"
#include "daemon/service/materialization/materialization_replica_handle_utils.h"
#include "daemon/service/materialization/materialization_request_lease_rules.h"
#include "daemon/service/materialization/realization/controller_realization_planner.h"
#include "daemon/service/materialization/realization/group_realization.h"
#include "daemon/service/materialization/realization/request_hints.h"
#include "daemon/service/materialization/realization/source_policy.h"
#include "daemon/service/materialization/replica_coverage_report.h"
#include "daemon/service/materialization/replica_request_store.h"
#include "daemon/service/materialization/serving_manifest_preflight.h"
#include "daemon/service/models/payload_descriptors.h"
#include "daemon/service/models/selection_checks.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/core/worker_identity.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/sessions/sessions_service.h"
#include "glog/logging.h"
#include "grpcpp/server_context.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {

namespace cr = controller_realization;
namespace fs = std::filesystem;
namespace handles = materialization_replica_handle;
namespace lease_rules = materialization_request_common;
namespace request_common = materialization_request_common;
using store::DeviceKey;
using store::loading::DiskSource;
using store::loading::MaterializeHints;
using store::loading::MaterializeMode;
using store::loading::ReplicaHandle;
using store::loading::ReplicaKey;
using store::materialization::view::CompactViewPlan;
using store::materialization::view::ViewOpsByTensor;

namespace {

constexpr int64_t kUnboundedBudgetMs = 600000;

void record_lease_create_failure() {
  static const std::shared_ptr<common::otel::ICounter> counter =
      common::otel::get_meter_provider()
          ->get_meter(common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "")
          ->create_double_counter("mw_lease_create_failed_total", "", "");
  counter->add(1.0, {});
}

std::string id_kind_label(const std::string& artifact_id) {
  if (absl::StartsWith(artifact_id, "mi2:")) return "mi2";
  if (absl::StartsWith(artifact_id, "cgid:")) return "cgid";
  if (absl::StartsWith(artifact_id, "msa1:")) return "msa1";
  return "unknown";
}

DeviceKey target_device(const v2::MaterializeReplicaRequest& request) {
  const store::replica::GpuUuidRegistry& registry = store::replica::GpuUuidRegistry::instance();
  if (!request.device_uuid().empty()) {
    return registry.resolve(DeviceKey{DeviceKey::Kind::kGpu, 0, request.device_uuid()});
  }
  if (request.target_device_type() == v2::DEVICE_TYPE_CPU) {
    return DeviceKey{DeviceKey::Kind::kCpu, -1, ""};
  }
  return registry.gpu_location(0);
}

struct RequestBudget {
  int64_t budget_ms = kUnboundedBudgetMs;
  int64_t remaining_ms = 0;
  bool has_deadline = false;
};

// The load's time budget from the call's deadline as it stands `now`: ten minutes without one,
// at least one millisecond before it. DeadlineExceeded once it passed: downstream a budget of 0
// means "no limit", so a passed deadline must never become one.
absl::StatusOr<RequestBudget> request_budget(const grpc::ServerContext* server_context,
                                             absl::Time now) {
  RequestBudget budget;
  const auto deadline = server_context->deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return budget;
  budget.has_deadline = true;
  const absl::Duration left = absl::FromChrono(deadline) - now;
  if (left <= absl::ZeroDuration()) {
    return absl::DeadlineExceededError("MaterializeReplica request deadline already exceeded");
  }
  budget.budget_ms = budget.remaining_ms =
      left < absl::Milliseconds(1) ? 1 : absl::ToInt64Milliseconds(left);
  return budget;
}

// What the post-seal view reuse retry needs of a load: the assembly id is the id the request
// named before a binding replaced it with the sealed artifact's.
struct PostSealRetry {
  IReplicaRequestStore* store = nullptr;
  store::components::IGlobalStoreClient* global_store = nullptr;
  bool enabled = false;
  bool connected = false;
  DeviceKey target;
  MaterializeMode mode = MaterializeMode::kAuto;
  std::string artifact_id;  // the sealed "mi2:" id
  std::optional<std::string> assembly_id;
  std::optional<std::string> disk_artifact_id;
  std::optional<DiskSource> disk_source;
  const MaterializeHints* hints = nullptr;
};

// The retry of one load of `resolution`'s artifact (the hints are the load's own).
PostSealRetry post_seal_retry_for(const ReplicaMaterializationService::Deps& deps,
                                  const RequestDiskResolution& resolution, const DeviceKey& target,
                                  MaterializeMode mode,
                                  const std::optional<DiskSource>& disk_source) {
  PostSealRetry post_seal;
  post_seal.store = deps.store;
  post_seal.global_store = deps.global_store.get();
  post_seal.enabled = deps.post_seal_view_reuse_enabled;
  post_seal.connected = resolution.global_store_connected;
  post_seal.target = target;
  post_seal.mode = mode;
  post_seal.artifact_id = resolution.artifact_id;
  post_seal.assembly_id = resolution.requested_artifact_id;
  if (disk_source.has_value()) post_seal.disk_artifact_id = resolution.artifact_id;
  post_seal.disk_source = disk_source;
  return post_seal;
}

// A NOT_FOUND load of a sealed assembly's artifact is retried under the assembly's id when the
// global store says the assembly's views are safe to reuse; the retry's result replaces the load.
// An error here (no connected store, a failed check, a failed retry) ends the request.
absl::Status retry_post_seal_view_reuse(const PostSealRetry& in,
                                        absl::StatusOr<ReplicaHandle>& loaded) {
  if (!in.connected || loaded.ok() || !in.assembly_id.has_value() ||
      !absl::IsNotFound(loaded.status()) || !in.enabled) {
    return absl::OkStatus();
  }
  if (in.global_store == nullptr || !in.global_store->is_connected()) {
    return absl::FailedPreconditionError("GlobalStoreClient not connected");
  }
  absl::StatusOr<bool> safe = request_common::check_post_seal_view_reuse_safe(
      *in.global_store, *in.assembly_id, in.artifact_id);
  if (!safe.ok()) {
    LOG(WARNING) << "post-seal view reuse check failed for assembly=" << *in.assembly_id
                 << " mi2=" << in.artifact_id << ": " << safe.status();
    return safe.status();
  }
  if (!*safe) {
    LOG(WARNING) << "post-seal view reuse disabled: proof commitments mismatch for assembly="
                 << *in.assembly_id << " mi2=" << in.artifact_id;
    return absl::OkStatus();
  }
  MaterializeHints hints = *in.hints;
  hints.artifact_id = *in.assembly_id;
  if (hints.variant.has_value()) hints.variant->canonical_artifact_id = *in.assembly_id;
  std::optional<DiskSource> source;
  if (in.disk_artifact_id == in.assembly_id) source = in.disk_source;
  absl::StatusOr<ReplicaHandle> retried =
      in.store->materialize_replica(in.target, in.mode, hints, std::move(source));
  if (!retried.ok()) return retried.status();
  loaded = *std::move(retried);
  return absl::OkStatus();
}

// A background job's replica_uuid that names a derived-view export (also when nothing follows).
constexpr char kDerivedViewExportPrefix[] = "derived-view-export:";

// The bytes a derived-view export reserves: 1.5 times the view's, from the compact plan or the
// view's metadata; 0 when unknown.
uint64_t derived_view_reservation_bytes(const std::optional<CompactViewPlan>& plan,
                                        const std::string& view_id, IReplicaRequestStore& store,
                                        const std::string& artifact_id) {
  uint64_t view_bytes = 0;
  if (plan.has_value() && !plan->is_identity && plan->total_bytes != 0) {
    view_bytes = plan->total_bytes;
  } else if (!view_id.empty()) {
    absl::StatusOr<store::components::ViewMetadataRecord> metadata =
        store.get_view_metadata(artifact_id, view_id);
    if (metadata.ok()) {
      view_bytes = metadata->view_size;
    } else {
      LOG(WARNING) << "Derived view export reservation size lookup failed: artifact_id="
                   << artifact_id << " view_id=" << view_id << " status=" << metadata.status();
    }
  }
  const uint64_t half = view_bytes / 2;
  return view_bytes > UINT64_MAX - half ? UINT64_MAX : view_bytes + half;
}

}  // namespace

// The threads the asynchronous no-lease jobs wait on for their loads. A load's producers are
// tasks on the runtime's CPU pool: a job waiting on a thread of that pool could hold the very
// thread they need. Work handed to a closed lane runs on its caller.
class AsyncNoLeaseLane {
 public:
  explicit AsyncNoLeaseLane(uint64_t threads)
      : pool_(std::max<uint64_t>(threads, 1),
              std::make_shared<common::NamedThreadFactory>("marrowgate-nolease")) {}

  void run(common::Func work) {
    {
      absl::MutexLock lock(&mu_);
      if (open_) {
        pool_.add(std::move(work));
        return;
      }
    }
    work();
  }
  // Runs what is queued and waits for it to end.
  void close() {
    {
      absl::MutexLock lock(&mu_);
      open_ = false;
    }
    pool_.join();
  }

 private:
  absl::Mutex mu_;
  bool open_ ABSL_GUARDED_BY(mu_) = true;
  common::CpuThreadPoolExecutor pool_;
};

namespace {

// One accepted asynchronous no-lease request: its load runs after the call has returned and ends
// by setting the session's ready signal once, on every path.
struct AsyncNoLeaseJob {
  std::shared_ptr<AsyncNoLeaseLane> lane;
  IReplicaRequestStore* store = nullptr;
  IDerivedViewExports* exports = nullptr;
  std::shared_ptr<store::components::IGlobalStoreClient> global_store;
  std::shared_ptr<ReplicaReadySignal> signal;
  ReplicaKey key;  // the export's key: artifact, view, target device
  DeviceKey target;
  MaterializeMode mode = MaterializeMode::kAuto;
  MaterializeHints hints;
  std::string replica_uuid;
  std::string artifact_id;
  PostSealRetry post_seal;
  bool derived_view_export = false;
  uint64_t reservation_bytes = 0;  // 0: size unknown, nothing reserved
  absl::Time deadline;             // the request's: how long the prepare budget may be waited for
  bool reserved = false;
  bool budget_held = false;
};

void cancel_reservation(AsyncNoLeaseJob& job) {
  if (!job.reserved) return;
  job.reserved = false;
  if (absl::Status s = job.exports->cancel(job.key); !s.ok()) {
    LOG(WARNING) << "Async NO_LEASE derived view reservation cancel failed: replica_uuid="
                 << job.replica_uuid << " status=" << s;
  }
}

// The job once it may load: the load, the post-seal retry, the export's commit or retention.
void load_async_no_lease(AsyncNoLeaseJob& job) {
  const std::string& uuid = job.replica_uuid;
  const std::string& artifact = job.artifact_id;
  absl::Cleanup release_budget = [&] {
    if (job.budget_held) job.exports->release_prepare_budget(job.reservation_bytes);
  };
  absl::StatusOr<ReplicaHandle> loaded =
      job.store->materialize_replica(job.target, job.mode, job.hints, std::nullopt);
  job.post_seal.hints = &job.hints;
  job.post_seal.global_store = job.global_store.get();
  if (absl::Status s = retry_post_seal_view_reuse(job.post_seal, loaded); !s.ok()) {
    cancel_reservation(job);
    LOG(WARNING) << "Async NO_LEASE materialize failed during post-seal reuse retry: "
                    "replica_uuid="
                 << uuid << " artifact_id=" << artifact << " status=" << s;
    job.signal->set(s);
    return;
  }
  absl::Status status = loaded.ok() ? absl::OkStatus() : loaded.status();
  // The replica's own readiness, when it is still loading.
  if (status.ok() && loaded->ready != nullptr) status = loaded->ready->wait();
  if (status.ok() && job.derived_view_export) {
    absl::Status kept;
    if (job.reserved) {
      kept = job.exports->commit(job.key);
      if (kept.ok()) {
        job.reserved = false;
      } else {
        cancel_reservation(job);
      }
    } else {
      kept = job.exports->retain_or_refresh(job.key);
    }
    if (!kept.ok()) {
      LOG(WARNING) << "Async NO_LEASE derived view retention failed: replica_uuid=" << uuid
                   << " artifact_id=" << artifact << " status=" << kept;
      job.signal->set(kept);
      return;
    }
  }
  if (status.ok()) {
    VLOG(1) << "Async NO_LEASE materialize completed: replica_uuid=" << uuid
            << " artifact_id=" << artifact;
  } else {
    cancel_reservation(job);
    LOG(WARNING) << "Async NO_LEASE materialize failed: replica_uuid=" << uuid
                 << " artifact_id=" << artifact << " status=" << status;
  }
  job.signal->set(status);
}

// The job's start on its lane: a derived-view export reserves its bytes and passes the
// prepare-budget gate first. The gate holds no thread while the job waits for budget (the thread
// may be the one the budget's holder needs for its own load): the job goes on from the gate, back
// on its lane (the gate may admit it on a thread of the runtime's CPU pool).
void run_async_no_lease_materialize(std::unique_ptr<AsyncNoLeaseJob> job) {
  if (!job->derived_view_export || job->reservation_bytes == 0) {
    load_async_no_lease(*job);
    return;
  }
  if (absl::Status s = job->exports->reserve(job->key, job->reservation_bytes); !s.ok()) {
    LOG(WARNING) << "Async NO_LEASE derived view reservation failed: replica_uuid="
                 << job->replica_uuid << " artifact_id=" << job->artifact_id << " status=" << s;
    job->signal->set(s);
    return;
  }
  job->reserved = true;
  IDerivedViewExports* const exports = job->exports;
  const uint64_t bytes = job->reservation_bytes;
  const absl::Time deadline = job->deadline;
  exports->acquire_prepare_budget(
      bytes, deadline, [job = std::move(job)](absl::Status admitted) mutable {
        if (!admitted.ok()) {
          cancel_reservation(*job);
          LOG(WARNING) << "Async NO_LEASE derived view prepare-budget wait failed: replica_uuid="
                       << job->replica_uuid << " artifact_id=" << job->artifact_id
                       << " status=" << admitted;
          job->signal->set(admitted);
          return;
        }
        job->budget_held = true;
        std::shared_ptr<AsyncNoLeaseLane> lane = job->lane;
        lane->run([job = std::move(job)]() mutable { load_async_no_lease(*job); });
      });
}

// An id as a log line carries it: one past the bound of ids (refused) by its first bytes and its
// length, so that no request writes more into the log than a table may hold.
std::string id_for_log(std::string_view id) {
  constexpr size_t kShown = 64;
  if (id.size() <= ReplicaMaterializationService::kMaxIdBytes) return std::string(id);
  return absl::StrCat(common::av(id.substr(0, kShown)), "...(", id.size(), " bytes)");
}

// INVALID_ARGUMENT "<field> is longer than 1024 bytes" for an id past the bound, else OK.
grpc::Status check_id_length(std::string_view field, std::string_view id) {
  if (id.size() <= ReplicaMaterializationService::kMaxIdBytes) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                      absl::StrCat(common::av(field), " is longer than ",
                                   ReplicaMaterializationService::kMaxIdBytes, " bytes"));
}

// The one log line of a failed MaterializeReplica, with what the request named. A refusal for
// want of memory is a WARNING: the operator's sizes decide it. Every other failure is INFO; the
// client has the status.
void log_failed_materialize(const v2::MaterializeReplicaRequest& request,
                            std::string_view resolved_artifact_id, const grpc::Status& status) {
  const std::string_view artifact_id = !resolved_artifact_id.empty()
                                           ? resolved_artifact_id
                                           : std::string_view(request.selection().artifact_id());
  const absl::Status failure = from_grpc_status(status);
  // Refusals only the operator can mend are warnings: the stable tier is too small for the
  // request, or the files of a directory no longer hold the bytes of the id they were imported as
  // (the status names the directory to import again). Every other failure is the caller's or
  // passes, and stays at INFO.
  const std::string what = absl::StrCat(" artifact_id=", id_for_log(artifact_id),
                                        " replica_uuid=", id_for_log(request.replica_uuid()),
                                        " status=", failure.ToString());
  if (failure.code() == absl::StatusCode::kResourceExhausted) {
    LOG(WARNING) << "materialize_replica refused" << what;
  } else if (absl::StartsWith(failure.message(), "ARTIFACT_ID_MISMATCH:")) {
    LOG(WARNING) << "materialize_replica failed" << what;  // the reply's code is INTERNAL
  } else {
    LOG(INFO) << "materialize_replica failed" << what;
  }
}

// The engine knows no index of the artifact: most often one imported before the daemon restarted,
// as what the daemon knows of its imports lives in memory. The text says what mends it.
absl::Status unknown_import_refusal(const absl::Status& status) {
  constexpr absl::string_view kUnknown = "local canonical index not found";
  if (!absl::IsNotFound(status) || status.message() != kUnknown) return status;
  return absl::NotFoundError(absl::StrCat(
      kUnknown,
      "; an artifact imported before the daemon restarted is known no more: import its "
      "directory again"));
}

// A refused selection, its structured reason (when a check gave one) on the call's span.
grpc::Status selection_failure(common::otel::ISpan& span, std::string_view error_code,
                               grpc::Status status) {
  if (!error_code.empty()) span.set_attribute("mw.selection.error_reason", std::string(error_code));
  return status;
}

}  // namespace

// The working state of one call, filled step by step.
struct ReplicaMaterializationService::Call {
  RpcContext& context;
  const v2::MaterializeReplicaRequest& request;
  v2::MaterializeReplicaResponse& response;

  cr::GroupRealizationPlan group_plan;
  std::optional<cr::GroupRealizationBeginContext> begin_context;
  cr::ResolvedSourcePolicy policy;
  bool verify_checksums = true;
  common::v1::ArtifactSelection selection;
  DeviceKey target;
  bool target_is_cpu = false;
  lease_rules::LeaseContext lease;

  RequestDiskResolution resolution;
  std::optional<RequestDiskDescription> disk;  // with a disk path
  std::optional<store::loading::ResolvedDiskRecord> disk_record;
  std::optional<std::string> disk_canonical_index;
  std::optional<DiskSource> disk_source;

  std::vector<std::string> tensor_names;
  std::string subset_hash;
  std::string canonical_index_json;
  std::optional<ViewOpsByTensor> view_ops;
  std::optional<common::v1::ViewSpec> view_spec;
  std::optional<CompactViewPlan> plan;
  std::string view_id;  // resolved; empty for none
  common::v1::ArtifactSelection resolved_selection;
  cr::ControllerRealizationPlan realization;
  std::string export_kind;
  v2::MaterializeReplicaRequest request_copy;

  // Served from a lease in place: the handle is a copy of the whole leased artifact, whatever
  // subset the request named.
  bool whole_artifact_copy = false;

  MaterializeHints hints;
  MaterializeMode mode = MaterializeMode::kAuto;
  absl::StatusOr<ReplicaHandle> loaded = absl::UnknownError("not loaded");

  const std::string& artifact_id() const { return resolution.artifact_id; }
  bool view_or_subset() const {
    return view_ops.has_value() || !view_id.empty() || !tensor_names.empty();
  }
  // Marks the reply FAILED; the failure's log line is written once for the whole call, by
  // materialize_replica, whatever step refused it.
  grpc::Status failed(grpc::Status status) {
    response.set_status(v2::MATERIALIZE_REPLICA_STATUS_FAILED);
    return status;
  }
  grpc::Status failed(const absl::Status& status) { return failed(to_grpc_status(status)); }
};

ReplicaMaterializationService::ReplicaMaterializationService(Deps deps)
    : deps_(std::move(deps)),
      canonical_storage_path_(common::canonical_root(deps_.storage_path)),
      no_lease_lane_(deps_.async_runtime != nullptr
                         ? std::make_shared<AsyncNoLeaseLane>(deps_.async_runtime->cpu_threads())
                         : nullptr) {}

ReplicaMaterializationService::~ReplicaMaterializationService() {
  // The jobs use the collaborators, which outlive the service: they end before it goes.
  if (no_lease_lane_ != nullptr) no_lease_lane_->close();
}

grpc::Status ReplicaMaterializationService::materialize_replica(
    RpcContext& context, const v2::MaterializeReplicaRequest& request,
    v2::MaterializeReplicaResponse& response) const {
  Call call{context, request, response};
  grpc::Status status = run_(call);
  if (!status.ok()) log_failed_materialize(request, call.artifact_id(), status);
  return status;
}

grpc::Status ReplicaMaterializationService::run_(Call& call) const {
  for (auto step :
       {&ReplicaMaterializationService::admit_, &ReplicaMaterializationService::resolve_sources_,
        &ReplicaMaterializationService::plan_selection_}) {
    grpc::Status status = (this->*step)(call);
    if (!status.ok()) return status;
  }
  return execute_(call);
}

grpc::Status ReplicaMaterializationService::admit_(Call& call) const {
  const v2::MaterializeReplicaRequest& request = call.request;
  // Both are kept and logged; neither is looked up past its bound.
  if (grpc::Status s = check_id_length("replica_uuid", request.replica_uuid()); !s.ok()) {
    return call.failed(s);
  }
  if (grpc::Status s = check_id_length("selection.artifact_id", request.selection().artifact_id());
      !s.ok()) {
    return call.failed(s);
  }
  common::otel::ISpan& span = call.context.span();
  const v2::GroupRealizationOptions* group =
      request.has_group_realization() ? &request.group_realization() : nullptr;
  absl::StatusOr<cr::GroupRealizationPlan> group_plan = cr::plan_group_realization("", group);
  if (!group_plan.ok()) return call.failed(group_plan.status());
  call.group_plan = *std::move(group_plan);
  if (absl::Status s = cr::check_staged_publish_requirement(group, false); !s.ok()) {
    return call.failed(s);
  }
  cr::ExecutionTopology topology;
  topology.collective_load_group = cr::collective_load_group_from_request(
      request.has_collective_load_group() ? &request.collective_load_group() : nullptr);
  absl::StatusOr<cr::ResolvedSourcePolicy> policy =
      cr::resolve_source_policy(request.has_source_policy() ? &request.source_policy() : nullptr,
                                std::move(topology), std::nullopt, /*caller_flag=*/1,
                                request.placement());
  if (!policy.ok()) return call.failed(policy.status());
  call.policy = *std::move(policy);

  span.set_attribute("mw.store.verify_checksums", call.verify_checksums);
  if (call.context.enabled()) span.set_attribute("mw.device.uuid", request.device_uuid());
  span.set_attribute("mw.size.bytes", int64_t{request.size_bytes()});
  span.set_attribute("mw.store.preference", int64_t{call.policy.preference});
  span.set_attribute("mw.store.allow_p2p", call.policy.allow_p2p);
  span.set_attribute("mw.store.allow_disk", call.policy.allow_disk);
  span.set_attribute("mw.view.need_data_hash",
                     request.has_need_view_data_hash() ? request.need_view_data_hash() : true);

  if (deps_.shutting_down != nullptr && deps_.shutting_down->load()) {
    return call.failed(grpc::Status(grpc::StatusCode::UNAVAILABLE, "daemon is shutting down"));
  }
  // Before a group is joined or memory taken: the target resolves an unknown UUID to GPU 0.
  if (absl::Status known = store::replica::check_managed_gpu_uuid(
          store::replica::GpuUuidRegistry::instance(), "device_uuid", request.device_uuid());
      !known.ok()) {
    return call.failed(known);
  }
  if (request.has_selection()) call.selection = request.selection();
  std::string daemon_id =
      deps_.worker_identity != nullptr ? deps_.worker_identity->kernel_identity() : "";
  if (daemon_id.empty()) daemon_id = deps_.daemon_id;
  const std::string worker_id =
      deps_.worker_identity != nullptr ? deps_.worker_identity->worker_id() : "";
  absl::StatusOr<std::optional<cr::GroupRealizationBeginContext>> begun =
      cr::begin_or_join_group_realization(deps_.global_store.get(), group, daemon_id,
                                          cr::store_call_options(call.context.server_context()),
                                          deps_.daemon_session_id, worker_id);
  if (!begun.ok()) return call.failed(begun.status());
  call.begin_context = *std::move(begun);
  if (call.begin_context.has_value()) {
    call.selection = call.begin_context->frozen_selection;
    cr::make_group_transport_request_id(*call.begin_context, call.group_plan);
  }
  if (call.selection.artifact_id().empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "selection.artifact_id is required");
  }

  call.target = target_device(request);
  call.target_is_cpu = call.target.kind == DeviceKey::Kind::kCpu;
  const std::string peer = call.context.server_context()->peer();
  absl::StatusOr<lease_rules::LeaseContext> lease = lease_rules::resolve_lease_context(
      {peer, request.lease_mode(), request.wait_for_completion(), request.pid(), call.target_is_cpu,
       deps_.cpu_shared_memory_enabled, deps_.handle_leases != nullptr});
  if (!lease.ok()) return call.failed(lease.status());
  call.lease = *lease;
  return grpc::Status::OK;
}

grpc::Status ReplicaMaterializationService::resolve_sources_(Call& call) const {
  common::otel::ISpan& span = call.context.span();
  if (deps_.disk_sources != nullptr) {
    absl::StatusOr<RequestDiskResolution> resolved = deps_.disk_sources->resolve(
        call.selection.artifact_id(), call.policy.allow_disk, call.lease.requester_is_local);
    if (!resolved.ok()) return call.failed(resolved.status());
    call.resolution = *std::move(resolved);
  } else {
    call.resolution.artifact_id = call.selection.artifact_id();
    call.resolution.global_store_connected =
        deps_.global_store != nullptr && deps_.global_store->is_connected();
  }
  const RequestDiskResolution& r = call.resolution;
  span.set_attribute("mw.store.gs_connected", r.global_store_connected);
  span.set_attribute("mw.store.local_import_disk_source", r.local_import.has_value());
  span.set_attribute("mw.artifact.id", r.artifact_id);
  span.set_attribute("mw.artifact.id_kind", id_kind_label(r.artifact_id));
  call.response.set_artifact_id(r.artifact_id);
  if (r.bound_artifact_id.has_value())
    span.set_attribute("mw.artifact.bound", *r.bound_artifact_id);
  if (r.disk_path.has_value()) {
    call.response.set_disk_path(*r.disk_path);
    if (call.context.enabled()) span.set_attribute("mw.disk.path", *r.disk_path);
  }

  if (r.disk_path.has_value()) {
    if (deps_.disk_sources == nullptr) {
      return call.failed(absl::FailedPreconditionError("request disk sources are not available"));
    }
    absl::StatusOr<RequestDiskDescription> disk =
        deps_.disk_sources->describe(*r.disk_path, call.verify_checksums);
    if (!disk.ok()) return call.failed(disk.status());
    call.disk = *std::move(disk);
    if (call.verify_checksums && !call.disk->descriptor_present) {
      if (absl::StartsWith(r.artifact_id, "msa1:")) {
        LOG(WARNING) << "verify_checksums requested but artifact_descriptor.json missing for "
                        "mounted-source artifact_id="
                     << r.artifact_id << " at " << *r.disk_path
                     << "; skipping descriptor validation";
        call.verify_checksums = false;
      } else if (call.disk->safetensors) {
        LOG(WARNING) << "verify_checksums requested but artifact_descriptor.json missing for "
                        "safetensors at "
                     << *r.disk_path << "; skipping descriptor validation";
        call.verify_checksums = false;
      } else {
        return call.failed(absl::FailedPreconditionError(
            "artifact_descriptor.json required when verify_checksums=true"));
      }
      if (!call.verify_checksums) span.set_attribute("mw.store.verify_checksums", false);
    }
    call.disk_record = call.disk->record;
    call.disk_canonical_index = call.disk->record.canonical_index_json;
  }

  std::optional<bool> tensor_aware = call.disk.has_value() ? call.disk->tensor_aware : std::nullopt;
  if (r.local_import.has_value()) {
    if (!call.disk_record.has_value()) call.disk_record.emplace();
    store::loading::ResolvedDiskRecord& d = *call.disk_record;
    const store::loading::ResolvedDiskRecord& i = *r.local_import;
    if (!d.schema_version) d.schema_version = i.schema_version;
    if (!d.canonical_index_json) d.canonical_index_json = i.canonical_index_json;
    if (!d.source_index_json) d.source_index_json = i.source_index_json;
    if (!d.index_multihash) d.index_multihash = i.index_multihash;
    if (!d.data_multihash) d.data_multihash = i.data_multihash;
    if (!d.total_size_bytes) d.total_size_bytes = i.total_size_bytes;
    if (!d.source_bytes) d.source_bytes = i.source_bytes;
    if (!d.has_safetensors) d.has_safetensors = i.has_safetensors;
    if (!tensor_aware.has_value()) tensor_aware = r.local_import_tensor_aware;
  }
  span.set_attribute(
      "mw.disk.metadata_capability",
      !tensor_aware.has_value() ? "unspecified" : (*tensor_aware ? "tensor_aware" : "byte_only"));
  if (r.trusted_content_artifact_id.has_value()) {
    span.set_attribute("mw.artifact.trusted_content_hint_kind",
                       id_kind_label(*r.trusted_content_artifact_id));
  }
  if (call.disk.has_value()) call.disk->tensor_aware = tensor_aware;

  if (r.disk_path.has_value()) {
    DiskSource source;
    source.path = *r.disk_path;
    if (call.disk_record.has_value())
      source.expected_size_bytes = call.disk_record->total_size_bytes;
    source.content_addressed = absl::StartsWith(r.artifact_id, "mi2:");
    call.disk_source = std::move(source);
  }
  if (call.disk.has_value() && call.disk->descriptor_artifact_id.has_value() &&
      !call.disk->descriptor_artifact_id->empty() && absl::StartsWith(r.artifact_id, "mi2:") &&
      *call.disk->descriptor_artifact_id != r.artifact_id) {
    return call.failed(absl::FailedPreconditionError(
        "artifact_id mismatch between request and artifact_descriptor.json"));
  }
  return grpc::Status::OK;
}

grpc::Status ReplicaMaterializationService::plan_selection_(Call& call) const {
  if (grpc::Status s = check_selection_(call); !s.ok()) return s;
  if (grpc::Status s = resolve_planning_index_(call); !s.ok()) return s;
  if (grpc::Status s = resolve_view_ops_(call); !s.ok()) return s;
  if (grpc::Status s = plan_view_(call); !s.ok()) return s;
  if (grpc::Status s = resolve_selection_(call); !s.ok()) return s;
  return plan_realization_(call);
}

grpc::Status ReplicaMaterializationService::check_selection_(Call& call) const {
  common::otel::ISpan& span = call.context.span();
  const common::v1::ArtifactSelection& selection = call.selection;
  std::string_view error_code;
  if (grpc::Status s = check_selection_tensor_names(selection, &call.tensor_names, &error_code);
      !s.ok()) {
    return selection_failure(span, error_code, s);
  }
  if (grpc::Status s =
          check_selection_subset_hash(selection, call.tensor_names, &call.subset_hash, &error_code);
      !s.ok()) {
    return selection_failure(span, error_code, s);
  }
  const bool asks_view = selection.has_view_spec() || !selection.view_id().empty();
  const bool asks_subset = !selection.view_subset_hash().empty() || !call.tensor_names.empty();
  if (call.disk_source.has_value() && (asks_view || asks_subset) && call.disk.has_value() &&
      call.disk->tensor_aware.has_value() && !*call.disk->tensor_aware) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "selection/view requires tensor-aware mounted-source metadata");
  }
  LOG(INFO) << "materialize_replica.selection artifact_id=" << call.artifact_id()
            << " request_tensor_names=" << selection.tensor_names_size()
            << " parsed_selection_names=" << call.tensor_names.size()
            << " has_view_spec=" << (selection.has_view_spec() ? 1 : 0)
            << " request_view_id=" << selection.view_id()
            << " request_subset_hash_len=" << selection.view_subset_hash().size();

  const lease_rules::LipBridge lip(deps_.lip_manager);
  if (!call.target_is_cpu && !asks_view && !asks_subset &&
      lip.has_active_lease(call.artifact_id(), call.target.device_id)) {
    return call.failed(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                    "lease_in_place not supported for same device_id consumers"));
  }

  // A binding may name no artifact: only a directory can then be planned over.
  if (call.artifact_id().empty() && !call.disk_source.has_value()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "selection requires artifact_id or disk_path for canonical planning");
  }
  return grpc::Status::OK;
}

grpc::Status ReplicaMaterializationService::resolve_planning_index_(Call& call) const {
  // The canonical index used for planning: the artifact's directory is the authority for an
  // artifact with a source-registry entry or without a connected global store (the probe's index
  // when it read one), else the store engine.
  namespace index_source = materialization_index_source;
  const bool disk_authority =
      index_source::canonical_index_authority_for(call.resolution.global_store_connected,
                                                  call.resolution.source_entry_present) ==
      index_source::kIndexFromDisk;
  IReplicaRequestStore* store = deps_.store;
  const LipManager* lip_manager = deps_.lip_manager;
  auto engine_index = [store, lip_manager](std::string_view id) -> absl::StatusOr<std::string> {
    if (store == nullptr) return absl::FailedPreconditionError("store engine is not available");
    absl::StatusOr<std::string> index = store->get_canonical_index_json(id);
    if (index.ok() || !absl::IsNotFound(index.status())) return index;
    // Memory committed in place (a promoted binding value) is known to the lease-in-place
    // manager alone while no global store holds the artifact's metadata: its lease carries the
    // index the fast path below serves it by.
    std::optional<LipLease> lease =
        lip_manager != nullptr ? lip_manager->find_active_lease_for_artifact(id) : std::nullopt;
    if (lease.has_value() && !lease->canonical_index_json.empty()) {
      return std::move(lease->canonical_index_json);
    }
    return unknown_import_refusal(index.status());
  };
  const std::string& index_id = call.resolution.requested_artifact_id.has_value()
                                    ? *call.resolution.requested_artifact_id
                                    : call.artifact_id();
  if (disk_authority && call.disk_canonical_index.has_value()) {
    call.canonical_index_json = *call.disk_canonical_index;
  } else if (disk_authority &&
             (call.resolution.disk_path.has_value() || call.resolution.source_entry_present)) {
    std::optional<fs::path> path;
    if (call.resolution.disk_path.has_value()) path = fs::path(*call.resolution.disk_path);
    absl::StatusOr<std::string> index = index_source::resolve_canonical_index_json(
        engine_index, index_id, path, call.target.device_id, index_source::kIndexFromDisk);
    if (!index.ok()) return to_grpc_status(index.status());
    call.canonical_index_json = *std::move(index);
  } else {
    // Also without a connected global store when nothing on disk names the artifact: the engine
    // knows the replicas loaded or registered here.
    absl::StatusOr<std::string> index = engine_index(index_id);
    if (!index.ok()) return to_grpc_status(index.status());
    call.canonical_index_json = *std::move(index);
  }
  return grpc::Status::OK;
}

grpc::Status ReplicaMaterializationService::resolve_view_ops_(Call& call) const {
  const common::v1::ArtifactSelection& selection = call.selection;
  if (selection.has_view_spec()) {
    absl::StatusOr<ViewOpsByTensor> ops =
        store::materialization::view::parse_view_ops(selection.view_spec());
    if (!ops.ok()) return to_grpc_status(ops.status());
    call.view_ops = *std::move(ops);
    call.view_spec = selection.view_spec();
    return grpc::Status::OK;
  }
  if (selection.view_id().empty()) return grpc::Status::OK;
  if (call.artifact_id().empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "selection.view_id requires artifact_id for routing");
  }
  if (deps_.store == nullptr) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "store engine is not available");
  }
  absl::StatusOr<store::components::ViewMetadataRecord> metadata =
      deps_.store->get_view_metadata(call.artifact_id(), selection.view_id());
  // A view of a sealed assembly: its metadata lives under the assembly's id, usable when the
  // global store says the assembly's views are safe to reuse.
  const std::optional<std::string>& assembly = call.resolution.requested_artifact_id;
  if (!metadata.ok() && absl::IsNotFound(metadata.status()) && assembly.has_value() &&
      deps_.post_seal_view_reuse_enabled) {
    if (deps_.global_store == nullptr || !deps_.global_store->is_connected()) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "GlobalStoreClient not connected");
    }
    absl::StatusOr<bool> safe = request_common::check_post_seal_view_reuse_safe(
        *deps_.global_store, *assembly, call.artifact_id());
    if (!safe.ok()) return to_grpc_status(safe.status());
    if (*safe) metadata = deps_.store->get_view_metadata(*assembly, selection.view_id());
  }
  if (!metadata.ok()) return to_grpc_status(metadata.status());
  absl::StatusOr<ViewOpsByTensor> ops =
      store::materialization::view::parse_view_spec_ops(metadata->view_spec_json);
  if (!ops.ok()) return to_grpc_status(ops.status());
  call.view_ops = *std::move(ops);
  call.view_spec = view_ops_to_view_spec(*call.view_ops);
  return grpc::Status::OK;
}

grpc::Status ReplicaMaterializationService::plan_view_(Call& call) const {
  common::otel::ISpan& span = call.context.span();
  const common::v1::ArtifactSelection& selection = call.selection;
  if (call.view_ops.has_value() || !call.tensor_names.empty()) {
    absl::StatusOr<CompactViewPlan> plan =
        store::materialization::view::compile_view_plan_compact_for_subset(
            call.canonical_index_json, call.view_ops.value_or(ViewOpsByTensor{}),
            call.tensor_names);
    if (!plan.ok()) return to_grpc_status(plan.status());
    call.plan = *std::move(plan);
  }
  const bool non_identity = call.plan.has_value() && !call.plan->is_identity;
  if (call.view_ops.has_value() && non_identity) {
    if (!call.view_spec.has_value()) call.view_spec = view_ops_to_view_spec(*call.view_ops);
    absl::StatusOr<std::string> computed =
        compute_view_id(*call.view_spec, call.canonical_index_json);
    if (!computed.ok()) return to_grpc_status(computed.status());
    if (!selection.view_id().empty() && selection.view_id() != *computed) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "selection.view_id does not match selection.view_spec");
    }
    call.view_id = *computed;
    span.set_attribute("mw.view.id", call.view_id);
    return grpc::Status::OK;
  }
  if (!selection.view_id().empty()) {
    if (call.tensor_names.empty()) {
      return grpc::Status(
          grpc::StatusCode::INVALID_ARGUMENT,
          "selection.view_id requires a non-identity view spec or tensor_names subset");
    }
    call.view_id = selection.view_id();
    span.set_attribute("mw.view.id", call.view_id);
  }
  call.view_ops.reset();
  call.view_spec.reset();
  return grpc::Status::OK;
}

grpc::Status ReplicaMaterializationService::resolve_selection_(Call& call) const {
  const bool non_identity = call.plan.has_value() && !call.plan->is_identity;
  const std::string& selection_index =
      non_identity ? call.plan->index_json : call.canonical_index_json;
  std::string_view error_code;
  SelectionResolutionInput input;
  input.layout_identifier = selection_index;
  input.is_view = !call.tensor_names.empty() || !call.view_id.empty();
  input.tensor_names = call.tensor_names;
  input.view_subset_hash = call.subset_hash;
  input.view_spec =
      !call.view_id.empty() && call.view_spec.has_value() ? &*call.view_spec : nullptr;
  input.resolved = &call.resolved_selection;
  input.error_code = &error_code;
  if (grpc::Status s =
          resolve_artifact_selection(call.artifact_id(), call.view_id, call.selection, input);
      !s.ok()) {
    return selection_failure(call.context.span(), error_code, s);
  }
  return grpc::Status::OK;
}

grpc::Status ReplicaMaterializationService::plan_realization_(Call& call) const {
  absl::StatusOr<cr::ControllerRealizationPlan> realization = cr::plan_materialize_replica(
      call.request, call.policy, call.group_plan,
      call.begin_context.has_value() ? &*call.begin_context : nullptr, call.resolved_selection,
      call.artifact_id(), call.target_is_cpu, call.lease.no_lease);
  if (!realization.ok()) return call.failed(realization.status());
  call.realization = *std::move(realization);
  cr::annotate_span(call.context, call.realization);
  if (absl::Status s =
          cr::require_handle_export_authorities(call.realization, "MaterializeReplica");
      !s.ok()) {
    return call.failed(s);
  }
  call.export_kind = call.realization.resource_envelope.export_kind;
  call.request_copy = call.request;
  *call.request_copy.mutable_selection() = call.selection;
  return grpc::Status::OK;
}

grpc::Status ReplicaMaterializationService::execute_(Call& call) const {
  if (std::optional<grpc::Status> served = serve_lease_in_place_(call)) return *std::move(served);
  if (grpc::Status s = build_hints_(call); !s.ok()) return s;
  // A disk path without an artifact id is loaded from that path alone, unless disk comes first.
  // Kept as the load road says, though no request reaches it today: admission refuses an empty
  // selection.artifact_id first, and the source resolution keeps that id (or the id a "cgid:"
  // binding names).
  call.mode = call.artifact_id().empty() && call.disk_source.has_value() &&
                      call.policy.preference != v2::SOURCE_PREFERENCE_PREFER_DISK
                  ? MaterializeMode::kLoadOnly
                  : MaterializeMode::kAuto;
  if (grpc::Status s = check_stable_room_(call); !s.ok()) return s;
  if (deps_.sessions == nullptr || deps_.refs == nullptr || deps_.kernel_store == nullptr) {
    return call.failed(absl::FailedPreconditionError("replica sessions are not available"));
  }
  // The asynchronous no-lease mode: a view or subset on the host, not waited for.
  if (call.target_is_cpu && call.lease.no_lease && !call.request.wait_for_completion() &&
      !call.request.replica_uuid().empty() && deps_.async_runtime != nullptr &&
      call.hints.variant.has_value() && !call.disk_source.has_value()) {
    return accept_async_no_lease_(call);
  }
  if (grpc::Status s = abandoned_(call, "the load was not started"); !s.ok()) return s;
  if (grpc::Status s = load_(call); !s.ok()) return s;
  // The engine's load is shared with every request of the same replica and cannot be stopped
  // for one of them; what it made is simply not handed to a caller that can no longer hear.
  if (grpc::Status s = abandoned_(call, "the load finished: nothing was handed out or leased");
      !s.ok()) {
    return s;
  }
  absl::StatusOr<std::string> index = check_loaded_artifact_(call);
  if (!index.ok()) return call.failed(index.status());
  describe_source_(call);
  if (call.lease.no_lease) return bind_no_lease_(call);
  return export_handle_(call, *index);
}

std::optional<grpc::Status> ReplicaMaterializationService::serve_lease_in_place_(Call& call) const {
  if (call.view_ops.has_value() || !call.view_id.empty() || call.target_is_cpu ||
      call.export_kind != handles::kCudaIpcLease || deps_.sessions == nullptr ||
      deps_.refs == nullptr) {
    return std::nullopt;
  }
  v2::MaterializeReplicaResponse& response = call.response;
  absl::StatusOr<lease_rules::LipFastPathResult> lip = lease_rules::try_satisfy_lip_fast_path(
      lease_rules::LipBridge(deps_.lip_manager), *deps_.sessions, *deps_.refs, deps_.handle_leases,
      deps_.session_lifecycle,
      {call.artifact_id(), call.target.device_id, call.request.replica_uuid(), call.lease.lease_pid,
       call.lease.requester_is_local, "LIP path"},
      *response.mutable_mem_handle(), record_lease_create_failure);
  if (!lip.ok()) return call.failed(lip.status());
  if (!lip->served) return std::nullopt;
  call.whole_artifact_copy = true;
  response.set_status(v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED);
  response.set_source(v2::MATERIALIZATION_SOURCE_LOCAL_REPLICA);
  call.context.span().set_attribute("mw.store.source", int64_t{3});
  return finalize_(call);
}

grpc::Status ReplicaMaterializationService::build_hints_(Call& call) const {
  const v2::MaterializeReplicaRequest& request = call.request;
  MaterializeHints& hints = call.hints;
  const absl::StatusOr<RequestBudget> call_budget =
      request_budget(call.context.server_context(), deps_.now ? deps_.now() : absl::Now());
  if (!call_budget.ok()) return call.failed(call_budget.status());
  const RequestBudget& budget = *call_budget;
  const int64_t pinned_timeout =
      request.pinned_allocation_timeout_ms() > 0 ? request.pinned_allocation_timeout_ms() : 0;
  if (pinned_timeout > 0) hints.pinned_allocation_timeout_ms = pinned_timeout;
  hints.request_budget_ms = budget.budget_ms;
  hints.transport_wait_timeout_ms = budget.budget_ms;
  hints.verify_checksums = call.verify_checksums;
  cr::apply_group_transport_to_hints(call.group_plan, &hints);
  cr::apply_source_policy_to_hints(call.policy, &hints);
  if (call.resolution.local_import.has_value() && call.disk_source.has_value() &&
      hints.allow_disk && hints.source_preference != store::loading::SourcePreference::kPreferP2P &&
      call.view_or_subset()) {
    hints.source_preference = store::loading::SourcePreference::kPreferDisk;
    hints.allow_disk = true;
    LOG(INFO) << "Using disk-first materialization for local import artifact_id="
              << call.artifact_id()
              << " (view_requested=" << (call.view_ops.has_value() || !call.view_id.empty() ? 1 : 0)
              << ", selection_tensors=" << call.tensor_names.size() << ")";
  }
  // A request that names no locality reads from this host; a disk source is a shared one.
  if (hints.source_locality == 0) hints.source_locality = 1;
  if (call.disk_source.has_value()) hints.source_locality = 2;
  const int export_policy = request.export_policy();
  hints.export_policy = export_policy == 2 || export_policy == 3 ? export_policy : 1;
  hints.need_view_data_hash =
      request.has_need_view_data_hash() ? request.need_view_data_hash() : true;
  LOG(INFO) << "event=materialize_budget artifact_id=" << call.artifact_id()
            << " view_id=" << call.view_id << " pinned_timeout_ms=" << pinned_timeout
            << " grpc_deadline_remaining_ms="
            << (budget.has_deadline ? absl::StrCat(budget.remaining_ms) : "unbounded")
            << " request_budget_ms=" << budget.budget_ms
            << " transport_wait_timeout_ms=" << hints.transport_wait_timeout_ms
            << " source_preference=" << static_cast<int>(hints.source_preference)
            << " allow_p2p=" << (hints.allow_p2p ? "true" : "false")
            << " allow_disk=" << (hints.allow_disk ? "true" : "false");
  hints.artifact_id = call.artifact_id();
  hints.resolved_disk = call.disk_record;
  // The memory file a host load makes is the leasing caller's to hold, past what clients may
  // hold too when its user leaves the rest to others.
  hints.client_pid = call.lease.lease_pid;
  if (call.view_or_subset()) {
    store::loading::VariantIdentity variant;
    variant.canonical_artifact_id = call.artifact_id();
    variant.view_ops = call.view_ops;
    variant.canonical_index_json = call.canonical_index_json;
    variant.cached_plan = call.plan;
    variant.skip_view_transform =
        controller_realization::resolve_client_transform(request.placement(), &call.view_ops);
    if (!call.view_id.empty()) {
      variant.view_id = call.view_id;
    } else if (!call.tensor_names.empty() && !call.subset_hash.empty()) {
      variant.view_id = absl::StrCat("subset:", absl::BytesToHexString(call.subset_hash));
    }
    hints.variant = std::move(variant);
    LOG(INFO) << "materialize_replica.variant artifact_id=" << call.artifact_id()
              << " selection_names=" << call.tensor_names.size()
              << " has_view_spec=" << (call.view_ops.has_value() ? 1 : 0)
              << " resolved_view_id=" << call.view_id
              << " cached_plan=" << (call.plan.has_value() ? 1 : 0) << " cached_plan_identity="
              << (call.plan.has_value() ? int{call.plan->is_identity} : -1)
              << " cached_plan_view_bytes=" << (call.plan.has_value() ? call.plan->total_bytes : 0);
  }
  return grpc::Status::OK;
}

grpc::Status ReplicaMaterializationService::check_stable_room_(Call& call) const {
  if (deps_.store == nullptr) {
    return call.failed(absl::FailedPreconditionError("store engine is not available"));
  }
  if (!call.target_is_cpu || call.view_or_subset()) return grpc::Status::OK;
  const uint64_t requested =
      call.disk_record.has_value() && call.disk_record->total_size_bytes.value_or(0) > 0
          ? *call.disk_record->total_size_bytes
          : static_cast<uint64_t>(std::max<int64_t>(call.request.size_bytes(), 0));
  std::optional<store::MemoryTierBudgetSnapshot> snapshot =
      requested > 0 ? deps_.store->memory_tier_budget_snapshot() : std::nullopt;
  if (snapshot.has_value() && snapshot->stable_total_bytes < requested) {
    return call.failed(store::insufficient_stable_bytes(requested, snapshot->stable_used_bytes,
                                                        snapshot->stable_total_bytes));
  }
  return grpc::Status::OK;
}

grpc::Status ReplicaMaterializationService::accept_async_no_lease_(Call& call) const {
  const v2::MaterializeReplicaRequest& request = call.request;
  v2::MaterializeReplicaResponse& response = call.response;
  const MaterializeHints& hints = call.hints;
  auto signal = ReplicaReadySignal::create();
  ReplicaKey key{call.artifact_id(), hints.variant->view_id, call.target, 0};
  // The background load reports through the signal; nothing checks its bytes on this road.
  if (absl::Status s = handles::bind_replica_session(*deps_.sessions, *deps_.refs, key, signal,
                                                     request.replica_uuid(), 0, false,
                                                     /*load_verified=*/false);
      !s.ok()) {
    return call.failed(s);
  }
  // The job outlives the call: it holds the client itself and asks the store as connected.
  auto job = std::make_unique<AsyncNoLeaseJob>();
  job->lane = no_lease_lane_;
  job->store = deps_.store;
  job->exports = deps_.derived_view_exports;
  job->global_store = deps_.global_store;
  job->signal = signal;
  job->key = key;
  job->target = call.target;
  job->mode = call.mode;
  job->hints = hints;
  job->replica_uuid = request.replica_uuid();
  job->artifact_id = call.artifact_id();
  job->post_seal =
      post_seal_retry_for(deps_, call.resolution, call.target, call.mode, call.disk_source);
  job->post_seal.connected = true;
  job->derived_view_export = deps_.derived_view_exports != nullptr &&
                             absl::StartsWith(request.replica_uuid(), kDerivedViewExportPrefix);
  if (job->derived_view_export) {
    job->reservation_bytes =
        derived_view_reservation_bytes(call.plan, call.view_id, *deps_.store, call.artifact_id());
  }
  // The prepare-budget gate waits no longer than the load may take: what is left of the caller's
  // deadline, or the load's ten minutes without one.
  job->deadline =
      (deps_.now ? deps_.now() : absl::Now()) + absl::Milliseconds(hints.request_budget_ms);
  no_lease_lane_->run(
      [job = std::move(job)]() mutable { run_async_no_lease_materialize(std::move(job)); });
  response.clear_mem_handle();
  response.set_status(v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED);
  response.set_source(v2::MATERIALIZATION_SOURCE_UNSPECIFIED);
  call.context.span().set_attribute("mw.store.source", int64_t{0});
  if (call.plan.has_value() && !call.plan->is_identity) {
    response.set_view_index_bytes(call.plan->index_json);
  }
  VLOG(1) << "MaterializationController: fast-return async NO_LEASE materialize accepted for "
             "replica_uuid="
          << request.replica_uuid() << " artifact_id=" << call.artifact_id() << " view_id="
          << (!call.view_id.empty() ? call.view_id : hints.variant->view_id.value_or("<none>"));
  return finalize_(call);
}

grpc::Status ReplicaMaterializationService::abandoned_(Call& call, std::string_view outcome) const {
  const grpc::ServerContext* server = call.context.server_context();
  if (server == nullptr || !server->IsCancelled()) return grpc::Status::OK;
  // A passed deadline also cancels the call: the reply would reach nobody, and a lease made for
  // it would hold the replica for a process that never learns its ticket or token.
  return call.failed(grpc::Status(
      grpc::StatusCode::CANCELLED,
      absl::StrCat("caller gone (deadline passed or call cancelled) before the answer; ",
                   absl::string_view(outcome.data(), outcome.size()))));
}

grpc::Status ReplicaMaterializationService::load_(Call& call) const {
  call.loaded =
      deps_.store->materialize_replica(call.target, call.mode, call.hints, call.disk_source);
  PostSealRetry post_seal =
      post_seal_retry_for(deps_, call.resolution, call.target, call.mode, call.disk_source);
  post_seal.hints = &call.hints;
  if (absl::Status s = retry_post_seal_view_reuse(post_seal, call.loaded); !s.ok()) {
    return call.failed(s);
  }
  if (call.loaded.ok()) return grpc::Status::OK;
  retry_from_shared_disk_(call);
  if (call.resolution.disk_path.has_value()) {
    call.response.set_disk_path(*call.resolution.disk_path);
    if (call.context.enabled()) {
      call.context.span().set_attribute("mw.disk.path", *call.resolution.disk_path);
    }
  }
  if (!call.loaded.ok()) return call.failed(call.loaded.status());
  return grpc::Status::OK;
}

absl::StatusOr<std::string> ReplicaMaterializationService::check_loaded_artifact_(
    const Call& call) const {
  const ReplicaHandle& handle = *call.loaded;
  absl::StatusOr<std::string> index = deps_.store->get_canonical_index_json(handle.key.artifact_id);
  if (!index.ok()) return index.status();
  // A serving artifact is handed out only when its manifest agrees with its index and with the
  // lineage the request expects; the directory is read only when it holds this artifact.
  const bool own_disk =
      call.disk_source.has_value() && call.artifact_id() == handle.key.artifact_id;
  ServingArtifactPreflightRequest preflight = make_serving_artifact_preflight_request(
      handle.key.artifact_id, *index, own_disk ? call.disk_source : std::nullopt,
      own_disk ? call.hints.resolved_disk : std::nullopt,
      call.request.has_serving_artifact_policy() ? &call.request.serving_artifact_policy()
                                                 : nullptr);
  // The carrier's host view serves this check only: it does not stay loaded after it.
  preflight.view_leases = deps_.session_lifecycle;
  absl::StatusOr<ServingArtifactPreflightOutcome> serving =
      preflight_serving_artifact(deps_.store, preflight);
  if (!serving.ok()) return serving.status();
  return index;
}

void ReplicaMaterializationService::describe_source_(Call& call) const {
  const ReplicaHandle& handle = *call.loaded;
  const int source = handle.source >= 1 && handle.source <= 3 ? handle.source : 0;
  call.response.set_source(static_cast<v2::MaterializationSource>(source));
  call.context.span().set_attribute("mw.store.source", int64_t{source});
  if (call.target_is_cpu && !handle.cpu_memfd_region.has_value()) {
    LOG(WARNING) << "MaterializationController: cpu_target but engine handle missing "
                    "cpu_memfd_region for key="
                 << handle.key << " cpu_state=" << static_cast<int>(handle.cpu_state)
                 << " gpu_state=" << static_cast<int>(handle.gpu_state);
  }
}

// The index the reply describes: the replica's own view index, else the directory's index (the
// probe's when it read one), else, for an exported load from disk, the engine's.
void ReplicaMaterializationService::fill_view_index_(Call& call, const std::string& engine_index,
                                                     bool exported) const {
  const ReplicaHandle& handle = *call.loaded;
  v2::MaterializeReplicaResponse& response = call.response;
  if (handle.view_index_text.has_value()) response.set_view_index_bytes(*handle.view_index_text);
  if (response.view_index_bytes().empty() && call.resolution.disk_path.has_value()) {
    if (call.disk_canonical_index.has_value()) {
      response.set_view_index_bytes(*call.disk_canonical_index);
    } else {
      absl::StatusOr<std::string> from_disk =
          read_disk_canonical_index_json(*call.resolution.disk_path);
      if (from_disk.ok()) {
        response.set_view_index_bytes(*from_disk);
        if (exported) {
          VLOG(1) << "MaterializationController: filled view_index_bytes from disk for "
                     "artifact_id="
                  << handle.key.artifact_id;
        }
      } else if (exported) {
        LOG(WARNING) << "Failed to read canonical index from disk for artifact_id="
                     << handle.key.artifact_id << ": " << from_disk.status();
      }
    }
  }
  // (the engine's index of the handle's artifact, read just after the load)
  if (exported && response.view_index_bytes().empty() && handle.source == 1) {
    response.set_view_index_bytes(engine_index);
    VLOG(1) << "MaterializationController: filled view_index_bytes from engine for disk "
               "artifact_id="
            << handle.key.artifact_id;
  }
}

grpc::Status ReplicaMaterializationService::bind_no_lease_(Call& call) const {
  const ReplicaHandle& handle = *call.loaded;
  if (absl::Status s =
          handles::bind_replica_session(*deps_.sessions, *deps_.refs, handle.key, handle.ready,
                                        call.request.replica_uuid(), 0, false, handle.verified);
      !s.ok()) {
    return call.failed(s);
  }
  call.response.clear_mem_handle();
  call.response.set_status(v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED);
  fill_view_index_(call, /*engine_index=*/"", /*exported=*/false);
  return finalize_(call);
}

grpc::Status ReplicaMaterializationService::export_handle_(Call& call,
                                                           const std::string& engine_index) const {
  const ReplicaHandle& handle = *call.loaded;
  v2::MaterializeReplicaResponse& response = call.response;
  if (absl::Status s = handles::export_replica_handle(
          *deps_.kernel_store, *deps_.sessions, *deps_.refs, deps_.session_lifecycle,
          deps_.handle_leases, handle,
          {call.request.replica_uuid(), call.lease.lease_pid, call.lease.requester_is_local,
           call.export_kind, "engine path", record_lease_create_failure},
          *response.mutable_mem_handle());
      !s.ok()) {
    return call.failed(s);
  }
  response.set_status(v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED);
  fill_view_index_(call, engine_index, /*exported=*/true);
  if (handle.view_data_hash.has_value()) response.set_view_data_hash(*handle.view_data_hash);
  report_coverage_(call);
  return finalize_(call);
}

// Best effort: a whole artifact whose export is active is offered to other daemons.
void ReplicaMaterializationService::report_coverage_(const Call& call) const {
  const ReplicaHandle& handle = *call.loaded;
  ProgressiveCoverageReporter reporter;
  reporter.enabled = deps_.progressive_coverage_enabled;
  reporter.requires_verification = deps_.progressive_coverage_requires_verification;
  reporter.global_store = deps_.global_store.get();
  reporter.shutting_down = deps_.shutting_down;
  if (deps_.worker_identity != nullptr) {
    reporter.daemon_id = deps_.worker_identity->kernel_identity();
    reporter.worker_id = deps_.worker_identity->worker_id();
    reporter.node_id = deps_.worker_identity->node_id();
  }
  if (reporter.daemon_id.empty()) reporter.daemon_id = deps_.daemon_id;
  reporter.daemon_session_id = deps_.daemon_session_id;
  IReplicaRequestStore* store = deps_.store;
  reporter.global_replica_id = [store](const ReplicaKey& key) {
    return store->get_global_replica_id(key);
  };
  reporter.export_state = [store](const ReplicaKey& key) {
    return store->replica_export_state(key);
  };
  ProgressiveCoverageLoad coverage;
  coverage.key = handle.key;
  coverage.source = handle.source;
  coverage.resolved_selection = &call.resolved_selection;
  coverage.view_id = call.view_id;
  coverage.tensor_name_count = call.tensor_names.size();
  if (call.begin_context.has_value()) {
    coverage.group_version_set_id = call.begin_context->version_set.version_set_id();
    coverage.group_part_id = call.begin_context->part_id;
  }
  // Verified only when the bytes were checked: a load that asked for verification but whose
  // check was skipped would otherwise be announced VERIFIED to the cluster under a setting that
  // requires verification, and peers would copy bytes no one checked.
  coverage.verified = call.verify_checksums && handle.verified;
  report_progressive_coverage(reporter, coverage);
}

void ReplicaMaterializationService::retry_from_shared_disk_(Call& call) const {
  const absl::Status failure = call.loaded.status();
  std::optional<ReplicaHandle> retried;
  auto rematerialize = [&](std::optional<DiskSource> source) -> absl::Status {
    absl::StatusOr<ReplicaHandle> handle =
        deps_.store->materialize_replica(call.target, call.mode, call.hints, std::move(source));
    if (!handle.ok()) return handle.status();
    retried = *std::move(handle);
    return absl::OkStatus();
  };
  // The managed copy must carry a descriptor that agrees with its index and names this artifact;
  // the load then reads it as a disk load and checks its bytes.
  auto source_for = [&](const fs::path& dir) -> absl::StatusOr<std::optional<DiskSource>> {
    if (deps_.disk_sources == nullptr) {
      return absl::FailedPreconditionError("request disk sources are not available");
    }
    absl::StatusOr<RequestDiskDescription> disk =
        deps_.disk_sources->describe(dir.string(), /*verify_checksums=*/true);
    if (!disk.ok()) return disk.status();
    if (!disk->descriptor_present) {
      return absl::FailedPreconditionError(
          "artifact_descriptor.json required for managed shared-disk loads");
    }
    const bool mi2 = absl::StartsWith(call.artifact_id(), "mi2:");
    if (disk->descriptor_artifact_id.has_value() && !disk->descriptor_artifact_id->empty() && mi2 &&
        *disk->descriptor_artifact_id != call.artifact_id()) {
      return absl::FailedPreconditionError(
          "artifact_id mismatch between request and artifact_descriptor.json");
    }
    call.disk_canonical_index = disk->record.canonical_index_json;
    call.disk_record = disk->record;
    call.hints.resolved_disk = disk->record;
    call.hints.source_preference = store::loading::SourcePreference::kPreferDisk;
    call.hints.allow_p2p = false;
    call.hints.allow_disk = true;
    call.hints.source_locality = 2;
    DiskSource source;
    source.path = dir;
    source.expected_size_bytes = disk->record.total_size_bytes;
    source.content_addressed = mi2;
    call.disk = *std::move(disk);
    call.disk_source = source;
    return std::optional<DiskSource>(std::move(source));
  };
  std::optional<fs::path> disk_path;
  if (call.resolution.disk_path.has_value()) disk_path = fs::path(*call.resolution.disk_path);
  absl::Status retried_status = request_common::retry_after_shared_disk_wait(
      failure, {
                   .global_store = deps_.global_store.get(),
                   .storage_root = canonical_storage_path_,
                   .artifact_id = call.artifact_id(),
                   .allow_disk = call.policy.allow_disk,
                   .wait_for_shared_disk_ms = call.request.wait_for_shared_disk_ms(),
                   .call = call.context.server_context(),
                   .disk_path = &disk_path,
                   .rematerialize = rematerialize,
                   .disk_source_for = source_for,
                   .env = deps_.shared_disk_wait != nullptr ? *deps_.shared_disk_wait
                                                            : request_common::SharedDiskWaitEnv{},
               });
  if (disk_path.has_value()) call.resolution.disk_path = disk_path->string();
  if (!retried_status.ok()) {
    call.loaded = retried_status;
  } else if (retried.has_value()) {
    call.loaded = *std::move(retried);
  }
}

grpc::Status ReplicaMaterializationService::finalize_(Call& call) const {
  v2::MaterializeReplicaResponse& response = call.response;
  if (call.lease.no_lease) response.clear_mem_handle();
  IReplicaRequestStore* store = deps_.store;
  absl::StatusOr<std::string> index = resolve_response_canonical_index_json(
      response, call.request_copy, [store](std::string_view id) -> absl::StatusOr<std::string> {
        if (store == nullptr) return absl::FailedPreconditionError("store engine is not available");
        return store->get_canonical_index_json(id);
      });
  if (!index.ok()) return to_grpc_status(index.status());
  ResponseIndexInput input;
  input.index_json = *index;
  input.tensor_names = call.tensor_names;
  input.wait_for_completion = call.request.wait_for_completion();
  input.descriptor_device_uuid = call.target.uuid;
  input.view_subset_hash = call.resolved_selection.view_subset_hash();
  input.replica_uuid = call.request.replica_uuid();
  input.ticket_device_uuid = call.request.device_uuid();
  input.view_plan = call.plan.has_value() ? &*call.plan : nullptr;
  // The descriptors place each tensor where the handed-out memory holds it: a subset's own
  // layout, or the artifact's for a copy of the whole artifact.
  input.descriptors_from_plan = call.plan.has_value() && !call.plan->is_identity &&
                                response.view_index_bytes().empty() && !call.whole_artifact_copy;
  if (absl::Status s = fill_materialize_replica_response_index(&response, input); !s.ok()) {
    return to_grpc_status(s);
  }
  *response.mutable_resolved_selection() = call.resolved_selection;
  call.context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon
