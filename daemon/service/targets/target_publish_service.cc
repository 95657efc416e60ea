// PublishTargetReplica: the front door both publish forms share, the synchronous form, and the
// publish itself with its coverage report, rollbacks and owner-exit cleanup.
//
// Order of a publish: the routable lease-in-place lease, the Global Store registration, the owner's
// use lease, the binding's publication marker, the registry's published mark. Until the mark, a
// failure undoes the registration, then the lease (guards armed only once each exists, so a
// publish never undoes another's). From the use lease on, a failure releases it too; its
// finalizer, the owner-exit cleanup, ends the publication and always revokes the lease, whatever
// its earlier steps answered, so peers never read an exited process's memory.

#include "daemon/service/targets/target_publish_service.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/os_random.h"
#include "core/common/status_macros.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/service/materialization/realization/controller_realization_planner.h"
#include "daemon/service/materialization/replica_coverage_report.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/targets/target_publish_service_internal.h"
#include "daemon/state/bindings/binding_registry.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/core/worker_identity.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "glog/logging.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::daemon {

namespace gs = ::marrowgate::global_store::v1;
using target_publication::Currentness;
using Record = TargetPublicationRegistry::Record;
using FrontDoorContext = TargetPublishService::TargetPublicationFrontDoorContext;

namespace {

constexpr char kStaleMessage[] = "binding_current_value_publication_token is stale for target";
constexpr char kOwnerLostMessage[] = "publish workflow owner lost";
constexpr char kStateMissingMessage[] = "target_publication workflow state unavailable";

// Revokes the lease-in-place lease of a publish that failed before it was recorded published.
class LeaseRollback {
 public:
  explicit LeaseRollback(LipManager* lip) : lip_(lip) {}
  LeaseRollback(const LeaseRollback&) = delete;
  LeaseRollback& operator=(const LeaseRollback&) = delete;
  ~LeaseRollback() {
    if (!id_.has_value() || lip_ == nullptr) return;
    const absl::Status revoked = lip_->revoke(*id_);
    if (!revoked.ok()) {
      LOG(WARNING) << "PublishTargetReplica rollback: revoke failed for id=" << *id_ << ": "
                   << revoked;
    }
  }
  void arm(std::string id) { id_ = std::move(id); }
  void disarm() { id_.reset(); }

 private:
  LipManager* const lip_;
  std::optional<std::string> id_;
};

// Unregisters the Global Store replica of such a publish (a disconnected store keeps it).
class RegistrationRollback {
 public:
  RegistrationRollback(store::components::IGlobalStoreClient* store, std::string artifact_id)
      : store_(store), artifact_id_(std::move(artifact_id)) {}
  RegistrationRollback(const RegistrationRollback&) = delete;
  RegistrationRollback& operator=(const RegistrationRollback&) = delete;
  ~RegistrationRollback() {
    if (!replica_id_.has_value() || replica_id_->empty() || store_ == nullptr ||
        !store_->is_connected()) {
      return;
    }
    const absl::Status gone = store_->unregister_replica(artifact_id_, *replica_id_);
    if (!gone.ok()) {
      LOG(WARNING) << "PublishTargetReplica rollback: unregister_replica failed for artifact_id="
                   << artifact_id_ << " replica_id=" << *replica_id_ << ": " << gone;
    }
  }
  void arm(std::string replica_id) { replica_id_ = std::move(replica_id); }
  void disarm() { replica_id_.reset(); }

 private:
  store::components::IGlobalStoreClient* const store_;
  const std::string artifact_id_;
  std::optional<std::string> replica_id_;
};

// Releases the lifecycle use guard of the synchronous front door when the call ends.
class UseGuardRelease {
 public:
  explicit UseGuardRelease(LifecycleKernel* kernel) : kernel_(kernel) {}
  UseGuardRelease(const UseGuardRelease&) = delete;
  UseGuardRelease& operator=(const UseGuardRelease&) = delete;
  ~UseGuardRelease() {
    if (guard_id_.empty() || kernel_ == nullptr) return;
    const absl::Status released = kernel_->release_use_guard(guard_id_);
    if (!released.ok()) {
      LOG(WARNING) << "publish_target_replica: failed to release lifecycle use guard: " << released;
    }
  }
  void arm(std::string guard_id) { guard_id_ = std::move(guard_id); }

 private:
  LifecycleKernel* const kernel_;
  std::string guard_id_;
};

}  // namespace

namespace target_publication {

std::function<absl::Status()> make_owner_exit_cleanup(OwnerExitCapture c) {
  return [c = std::move(c)]() -> absl::Status {
    if (c.global_store != nullptr && c.global_store->is_connected() && !c.replica_id.empty()) {
      std::optional<std::string_view> operation;
      if (!c.operation_id.empty()) operation = c.operation_id;
      const absl::StatusOr<bool> marked = c.global_store->mark_replica_unavailable(
          c.artifact_id, c.replica_id, "owner_pid_exit", operation);
      if (!marked.ok() && !absl::IsNotFound(marked.status())) {
        LOG(WARNING) << "target publication owner cleanup: mark_replica_unavailable failed for "
                        "artifact_id="
                     << c.artifact_id << " replica_id=" << c.replica_id << ": " << marked.status();
      }
    }
    // A deactivation that failed ends the cleanup: the publication may still stand, and its
    // lease stays with it rather than being revoked under a record that names it. The failure is
    // the cleanup's result (the session lifecycle manager logs it); the lease of a dead owner is
    // still taken by the lease-in-place sweep of dead owners.
    const absl::StatusOr<Record> deactivated = target_publication::deactivate_target_publication(
        c.registry.get(), c.kernel, c.bindings, c.publication_id, "owner_pid_exit");
    if (!deactivated.ok() && !absl::IsNotFound(deactivated.status())) {
      return deactivated.status();
    }
    if (c.lip != nullptr) {
      const absl::Status revoked = c.lip->revoke(c.publication_id);
      if (!revoked.ok() && !absl::IsNotFound(revoked)) return revoked;
    }
    return absl::OkStatus();
  };
}

}  // namespace target_publication

namespace {

// Whether the binding still holds the record's value and its bytes were checked against their
// content address (a client's own bytes claiming an id are not until their promotion verifies them).
bool value_verified(const TargetPublishService::Dep& dep, const Record& record) {
  if (dep.binding_registry == nullptr) return false;
  absl::StatusOr<BindingRegistry::RecordHandle> found =
      dep.binding_registry->find(record.binding_id);
  if (!found.ok()) return false;
  const BindingRegistry::RecordHandle& binding = *found;
  absl::MutexLock lock(&binding->mu);
  return binding->binding_value_id == record.binding_value_id &&
         binding->verification_state == v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED;
}

// Tells the Global Store that a published whole canonical artifact is a complete, verified
// byte-prefix source, so that peers can pull it at once. Best effort: problems are logged.
void report_target_publication_coverage(const TargetPublishService::Dep& dep, const Record& record,
                                        const std::string& replica_id, uint64_t extent) {
  if (!dep.progressive_coverage_enabled || dep.global_store == nullptr ||
      !dep.global_store->is_connected() ||
      (dep.shutting_down != nullptr && dep.shutting_down->load()) || replica_id.empty()) {
    return;
  }
  const common::v1::ArtifactSelection& selection = record.selection;
  if (record.byte_space.kind() != common::v1::BYTE_SPACE_KIND_CANONICAL ||
      !record.byte_space.id().empty() || !selection.view_id().empty() ||
      !selection.tensor_names().empty() || !selection.view_subset_hash().empty()) {
    return;
  }
  const std::string& artifact_id = selection.artifact_id();
  const std::optional<std::string> index_multihash = mi2_index_component(artifact_id);
  if (!index_multihash.has_value() || selection.logical_layout_hash().empty() ||
      selection.selection_hash().empty() ||
      record.group_version_set_id.empty() != record.group_part_id.empty()) {
    return;
  }
  // The report states verified bytes: peers would pull unchecked ones as the artifact.
  if (dep.progressive_coverage_requires_verification && !value_verified(dep, record)) {
    VLOG(1) << "Skipping progressive target publication coverage because verification is not "
               "known for "
            << artifact_id;
    return;
  }
  std::string daemon_id =
      dep.worker_identity != nullptr ? dep.worker_identity->kernel_identity() : std::string();
  if (daemon_id.empty()) daemon_id = dep.daemon_id;
  const std::string worker_id =
      dep.worker_identity != nullptr ? dep.worker_identity->worker_id() : std::string();
  if (daemon_id.empty() || worker_id.empty()) {
    VLOG(1) << "Skipping progressive target publication coverage because daemon or worker "
               "identity is unavailable";
    return;
  }
  const std::string node_id =
      dep.worker_identity != nullptr ? dep.worker_identity->node_id() : std::string();
  const std::string attempt = absl::StrCat("target_publish:", record.publication_id);

  gs::ReportProgressiveCoverageRequest request;
  fill_whole_artifact_coverage_identity(artifact_id, selection, *index_multihash,
                                        record.group_version_set_id, record.group_part_id,
                                        request.mutable_identity());
  request.set_coverage_id(absl::StrCat("progressive:", attempt, ":", replica_id, ":1"));
  request.set_replica_id(replica_id);
  request.set_daemon_id(daemon_id);
  request.set_daemon_session_id(dep.daemon_session_id);
  request.set_worker_id(worker_id);
  request.set_source_export_generation(1);
  request.set_coverage_epoch(1);
  request.set_coverage_kind(gs::PROGRESSIVE_COVERAGE_KIND_BYTE_PREFIX);
  request.set_verified_units(extent);
  request.set_verified_bytes(extent);
  request.set_completed_units(extent);
  request.set_completed_bytes(extent);
  request.set_total_units(extent);
  request.set_total_bytes(extent);
  request.set_materialization_attempt_id(attempt);
  request.set_source_transport_id(record.publication_id);
  request.set_state(gs::PROGRESSIVE_COVERAGE_STATE_VERIFIED);
  request.set_export_state(gs::PROGRESSIVE_EXPORT_STATE_COMPLETE_EXPORTABLE);
  request.set_source_domain(!node_id.empty() ? node_id : daemon_id);
  request.set_seed_transport_kind("local_replica");
  const absl::StatusOr<gs::ReportProgressiveCoverageResponse> reply =
      dep.global_store->report_progressive_coverage(request, {});
  if (!reply.ok()) {
    LOG(WARNING) << "ReportProgressiveCoverage failed for target publication artifact_id="
                 << artifact_id << " replica_id=" << replica_id << ": " << reply.status();
  } else if (reply->status() != gs::STATUS_OK) {
    LOG(WARNING) << "ReportProgressiveCoverage returned status="
                 << static_cast<int>(reply->status()) << " reason=" << reply->reason()
                 << " for target publication artifact_id=" << artifact_id
                 << " replica_id=" << replica_id;
  }
}

absl::Status currentness_refusal(Currentness currentness) {
  switch (currentness) {
    case Currentness::kStale:
      return absl::FailedPreconditionError(kStaleMessage);
    case Currentness::kMissing:
      return absl::UnavailableError(kStateMissingMessage);
    case Currentness::kOwnerLost:
      return absl::UnavailableError(kOwnerLostMessage);
    case Currentness::kCurrent:
      break;
  }
  return absl::OkStatus();
}

v2::PublishTargetReplicaResponse reply_of(const std::string& lease_id,
                                          const std::string& replica_id) {
  v2::PublishTargetReplicaResponse reply;
  reply.set_lease_id(lease_id);
  reply.set_replica_id(replica_id);
  return reply;
}

// A record published already answers its own ids, to the operation that published it only.
absl::StatusOr<v2::PublishTargetReplicaResponse> replay(const Record& record,
                                                        std::string_view operation_id) {
  if (record.published_operation_id != operation_id) {
    return absl::FailedPreconditionError(
        "binding_current_value_publication_token already published with a different "
        "operation_id");
  }
  if (record.published_lease_id.empty() || record.published_replica_id.empty()) {
    return absl::FailedPreconditionError(
        "published target publication record is missing replay ids");
  }
  return reply_of(record.published_lease_id, record.published_replica_id);
}

// The GPU the token's scope names: InvalidArgument when it names none.
absl::StatusOr<store::DeviceKey> publication_device(
    const TargetPublishService::Dep& dep,
    const common::v1::BindingCurrentValuePublicationScope& scope) {
  const store::replica::GpuUuidRegistry& gpus = dep.gpu_uuid_registry != nullptr
                                                    ? *dep.gpu_uuid_registry
                                                    : store::replica::GpuUuidRegistry::instance();
  const store::DeviceKey device = store::replica::memory_location_from_request(
      gpus, store::DeviceKey::Kind::kGpu, scope.device_uuid());
  // The resolver answers GPU 0 for an empty or unknown UUID: the scope must name one of ours.
  if (!gpus.manages(scope.device_uuid()) || device.kind != store::DeviceKey::Kind::kGpu ||
      device.device_id < 0) {
    return absl::InvalidArgumentError(
        "invalid device_uuid for binding_current_value_publication_token");
  }
  return device;
}

// A lease already held for the target. Another publication's is refused; our own while the
// record is unpublished is a publish still running, whose ids may yet roll back, so they are not
// answered; a published record is replayed; a record gone answers the lease's registered replica.
absl::StatusOr<v2::PublishTargetReplicaResponse> answer_existing_lease(
    const TargetPublishService::Dep& dep, const TargetPublicationRegistry& registry,
    const LipLease& existing, const LipLeaseKey& key, const std::string& publication_id,
    const std::string& effective_op, absl::Time now) {
  if (existing.registration_id != publication_id) {
    return absl::AlreadyExistsError("another lease already exists for target");
  }
  std::optional<Record> now_stored = registry.find_active(publication_id, now, true);
  if (now_stored.has_value() && now_stored->published) return replay(*now_stored, effective_op);
  // Still unpublished: another publish of this token is running and may yet roll back, so its
  // ids are not handed out (the caller would be told of a replica that is then withdrawn).
  if (now_stored.has_value()) return absl::AbortedError("target publish already in progress");
  std::optional<std::string> registered = dep.lip_manager->find_registration_id(key);
  if (!registered.has_value() || registered->empty()) {
    return absl::FailedPreconditionError("target already published without replica_id");
  }
  return reply_of(publication_id, *registered);
}

// How far the record's lease segments reach into the artifact: FailedPrecondition when they
// cover nothing.
absl::StatusOr<uint64_t> publication_extent(const Record& record) {
  uint64_t extent = 0;
  for (const LeaseSegMeta& segment : record.lease_segments) {
    if (segment.length == 0) continue;
    extent = std::max(extent, segment.artifact_offset + segment.length);
  }
  if (extent == 0) {
    return absl::FailedPreconditionError(
        "binding_current_value_publication_token has empty segments");
  }
  return extent;
}

// A publish's replica once the Global Store registered it.
struct RegisteredPublication {
  std::string artifact_id;
  std::string view_id;  // empty: the canonical byte space
  store::DeviceKey device;
  common::ProcessOwner owner;
  std::string replica_id;
  std::string operation_id;
  std::string publication_id;
};

// The steps after the registration: the owner's use lease (its finalizer the owner-exit
// cleanup), the binding's publication marker and the registry's published mark. A failure
// releases the use lease (and, past the marker, clears it again).
absl::Status record_publication(const TargetPublishService::Dep& dep,
                                const std::shared_ptr<TargetPublicationRegistry>& registry,
                                const Record& record, const RegisteredPublication& published) {
  store::loading::ReplicaKey replica_key;
  replica_key.artifact_id = published.artifact_id;
  if (!published.view_id.empty()) replica_key.view_id = published.view_id;
  replica_key.device = published.device;
  MG_ASSIGN_OR_RETURN(
      const uint64_t use_lease,
      dep.session_lifecycle->create_use_lease(
          replica_key, published.owner,
          {target_publication::make_owner_exit_cleanup(
              {registry, dep.lifecycle_kernel, dep.binding_registry, dep.lip_manager,
               dep.global_store, published.artifact_id, published.replica_id,
               published.operation_id, published.publication_id})}));

  BindingPublicationMarker marker;
  marker.binding_id = record.binding_id;
  marker.binding_layout_id = record.binding_layout_id;
  marker.binding_value_id = record.binding_value_id;
  marker.seal_generation = record.seal_generation;
  marker.publication_id = published.publication_id;
  marker.lease_id = published.publication_id;
  marker.replica_id = published.replica_id;
  marker.operation_id = published.operation_id;
  if (dep.binding_registry == nullptr) {
    dep.session_lifecycle->release_lease(use_lease);
    return absl::FailedPreconditionError("binding registry unavailable");
  }
  if (absl::Status marked =
          dep.binding_registry->mark_binding_current_value_published(record.binding_id, marker);
      !marked.ok()) {
    dep.session_lifecycle->release_lease(use_lease);
    return marked;
  }
  TargetPublicationRegistry::Published mark;
  mark.published_lease_id = published.publication_id;
  mark.published_replica_id = published.replica_id;
  mark.replica_lease_id = use_lease;
  mark.published_at = dep.clock();
  mark.operation_id = record.operation_id;
  if (!registry->mark_published(published.publication_id, published.operation_id, mark)
           .has_value()) {
    dep.session_lifecycle->release_lease(use_lease);
    target_publication::clear_binding_publication_marker(dep.binding_registry, record);
    return absl::NotFoundError("publication record disappeared before publish completion");
  }
  return absl::OkStatus();
}

}  // namespace

namespace target_publication {

absl::StatusOr<v2::PublishTargetReplicaResponse> execute_publish_target_replica(
    const TargetPublishService::Dep& dep, std::shared_ptr<TargetPublicationRegistry> registry,
    FrontDoorContext context, std::string_view operation_id, uint32_t ttl_ms) {
  const absl::Time now = dep.clock();
  Record record = std::move(context.record);
  // The registry's copy is the one that counts: a publish that completed since the context was
  // read is replayed, not repeated.
  if (std::optional<Record> stored = registry->find_active(record.publication_id, now, true)) {
    record = *std::move(stored);
  }
  ensure_publication_defaults(record);
  const std::string effective_op =
      !operation_id.empty() ? std::string(operation_id) : record.operation_id;
  if (record.published) return replay(record, effective_op);

  const common::v1::BindingCurrentValuePublicationScope& scope = context.scope;
  MG_RETURN_IF_ERROR(check_token_scope_against_record(record, scope, context.byte_space));
  common::ProcessOwner owner;
  MG_RETURN_IF_ERROR(
      check_binding_for_publication(dep.binding_registry, record.publication_id, scope, &owner));
  MG_RETURN_IF_ERROR(
      currentness_refusal(classify_publication_currentness(*registry, record, now).first));
  MG_ASSIGN_OR_RETURN(const store::DeviceKey device, publication_device(dep, scope));
  const std::string view_id =
      context.byte_space.kind() == common::v1::BYTE_SPACE_KIND_VIEW ? context.byte_space.id() : "";
  const std::string& artifact_id = scope.selection().artifact_id();
  const std::string& publication_id = scope.publication_id();
  if (dep.lip_manager == nullptr || dep.session_lifecycle == nullptr ||
      dep.global_store == nullptr) {
    return absl::FailedPreconditionError("target publication dependencies are unavailable");
  }

  const LipLeaseKey key{artifact_id, view_id, device.device_id};
  if (std::optional<LipLease> existing = dep.lip_manager->find_lease(key)) {
    return answer_existing_lease(dep, *registry, *existing, key, publication_id, effective_op, now);
  }
  MG_ASSIGN_OR_RETURN(const uint64_t extent, publication_extent(record));

  // Destroyed in reverse: the registration is undone before the lease.
  LeaseRollback lease_rollback(dep.lip_manager);
  RegistrationRollback registration_rollback(dep.global_store.get(), artifact_id);
  LipManager::RoutableViewLeaseRequest lease{
      .registration_id = publication_id,
      .artifact_id = artifact_id,
      .device_id = device.device_id,
      .view_id = view_id,
      .owner = owner,
      .ttl_ms = ttl_ms,
      .epoch = static_cast<uint64_t>(absl::ToUnixMillis(now)),
      .total_size = extent,
      .segments = record.lease_segments,
      .storages = record.lease_storage,
  };
  MG_ASSIGN_OR_RETURN(const RoutableLeaseExport exported,
                      dep.lip_manager->create_routable_view_lease(lease));
  // Only a lease this call created is ever revoked by it: armed before, a creation refused as
  // the duplicate of a concurrent publish of this publication would revoke that publish's lease,
  // withdrawing the memory of a replica it is registering.
  lease_rollback.arm(publication_id);

  const std::string worker_id =
      dep.worker_identity != nullptr ? dep.worker_identity->worker_id() : std::string();
  if (worker_id.empty()) {
    return absl::UnavailableError(absl::StrCat(
        "worker identity unavailable while publishing target replica for artifact_id=", artifact_id,
        " view_id=", view_id,
        "; routable replicas require completed worker lifecycle registration"));
  }
  std::optional<std::string_view> view;
  if (!view_id.empty()) view = view_id;
  const std::string client_request_id = !effective_op.empty() ? effective_op : publication_id;
  MG_ASSIGN_OR_RETURN(const std::string replica_id,
                      dep.global_store->register_memory_replica(
                          {.artifact_id = artifact_id,
                           .worker_id = worker_id,
                           .device = device,
                           .memory_size = extent,
                           .tensor_index_key = record.canonical_index_digest,
                           .remote_memory_keys = exported.tensor_keys,
                           .buffer_sizes = exported.tensor_sizes,
                           .tensor_index_data = record.canonical_index,
                           .encoding = "json",
                           .schema_version = "v3",
                           .max_concurrency = dep.max_concurrency == 0 ? 1 : dep.max_concurrency,
                           .view_id = view,
                           .export_generation = 1},
                          client_request_id));
  dep.lip_manager->remember_registration_id(publication_id, replica_id);
  registration_rollback.arm(replica_id);
  if (dep.after_register_hook) MG_RETURN_IF_ERROR(dep.after_register_hook());
  report_target_publication_coverage(dep, record, replica_id, extent);

  MG_RETURN_IF_ERROR(record_publication(
      dep, registry, record,
      {artifact_id, view_id, device, owner, replica_id, effective_op, publication_id}));
  registration_rollback.disarm();
  lease_rollback.disarm();
  return reply_of(publication_id, replica_id);
}

}  // namespace target_publication

TargetPublishService::TargetPublishService(Dep dep) : shared_(std::make_shared<Shared>()) {
  shared_->dep = std::move(dep);
  if (!shared_->dep.clock) shared_->dep.clock = &absl::Now;
  shared_->registry = std::make_shared<TargetPublicationRegistry>(
      4096, default_target_publication_ttl(), shared_->dep.clock);
  shared_->tracker = std::make_shared<PublishOperationTracker>();
  shared_->gate_claim_key.assign(32, '\0');
  // Without OS randomness no claim can be authenticated; an empty key refuses them all below.
  if (!common::fill_os_random(shared_->gate_claim_key.data(), shared_->gate_claim_key.size())
           .ok()) {
    shared_->gate_claim_key.clear();
  }
}

TargetPublishService::~TargetPublishService() = default;

grpc::Status TargetPublishService::admit_publish_(RpcContext& context,
                                                  const v2::PublishTargetReplicaRequest& request,
                                                  bool started, AdmittedPublish& out) {
  const char* controller = started ? "StartPublishTargetReplica" : "PublishTargetReplica";
  const Dep& dep = shared_->dep;
  if (request.binding_current_value_publication_token().empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "binding_current_value_publication_token is required");
  }
  if (dep.global_store == nullptr || !dep.global_store->is_connected()) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "Global Store client unavailable");
  }
  const absl::Time now = shared_->now();
  absl::StatusOr<TargetPublicationFrontDoorContext> authorized =
      authorize_publish_request(request, now);
  if (!authorized.ok()) return to_grpc_status(authorized.status());
  FrontDoorContext& front = out.context;
  front = *std::move(authorized);

  absl::StatusOr<controller_realization::ControllerRealizationPlan> plan =
      controller_realization::plan_publish_target_replica(request, front.scope, front.byte_space);
  if (!plan.ok()) return to_grpc_status(plan.status());
  controller_realization::annotate_span(context, *plan);
  if (absl::Status s =
          controller_realization::require_export_kind(*plan, "publication_lease", controller);
      !s.ok()) {
    return to_grpc_status(s);
  }
  if (absl::Status s =
          controller_realization::require_resource_authority(*plan, "LifecycleKernel", controller);
      !s.ok()) {
    return to_grpc_status(s);
  }

  Record& record = front.record;
  target_publication::ensure_publication_defaults(record);
  const bool adopt =
      record.operation_id.empty() && request.has_operation_id() && !request.operation_id().empty();
  if (adopt) {
    // Compare-and-set in the registry: a concurrent publish's published state is never written
    // over with this older copy.
    std::optional<Record> stored =
        shared_->registry->adopt_operation_id(record.publication_id, request.operation_id());
    if (!stored.has_value()) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND,
                          "binding_current_value_publication_token is no longer valid");
    }
    record = *std::move(stored);
    target_publication::ensure_publication_defaults(record);
  }
  if (adopt || started) target_publication::refresh_portable_credential(record, front.credential);
  // The started form names its operation from here on, on refusals as well.
  if (started && context.enabled()) {
    context.span().set_attribute(
        "mw.operation.id", target_publication::make_publish_operation_ref(record).operation_id());
  }

  if (dep.lifecycle_kernel == nullptr) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "lifecycle kernel unavailable");
  }
  absl::StatusOr<LifecycleKernel::ValidatedCredential> validated =
      dep.lifecycle_kernel->validate_credential(front.credential);
  if (!validated.ok()) return to_grpc_status(validated.status());
  out.use_guard_id = validated->use_guard_id;
  out.capability_id = validated->capability_id;

  common::otel::ISpan& span = context.span();
  span.set_attribute("mw.front_door.forwardable_evidence_present", front.evidence_present);
  span.set_attribute("mw.front_door.local_observation_count",
                     static_cast<int64_t>(front.observations.size()));
  if (front.evidence_present) {
    span.set_attribute("mw.front_door.forwardable_evidence_kind", front.evidence_kind);
  }
  span.set_attribute("mw.workflow.family", "publish");
  span.set_attribute("mw.workflow.owner_kind", static_cast<int32_t>(record.owner->owner_kind));
  span.set_attribute("mw.workflow.recovery_class", static_cast<int32_t>(record.recovery_class));

  if (absl::Status s = target_publication::check_token_scope_against_record(record, front.scope,
                                                                            front.byte_space);
      !s.ok()) {
    out.reject = AdmittedPublish::Reject::kScope;
    return to_grpc_status(s);
  }
  if (absl::Status s = target_publication::check_binding_for_publication(
          dep.binding_registry, record.publication_id, front.scope);
      !s.ok()) {
    out.reject = AdmittedPublish::Reject::kBinding;
    return to_grpc_status(s);
  }
  switch (
      target_publication::classify_publication_currentness(*shared_->registry, record, now).first) {
    case Currentness::kStale:
      span.set_attribute("mw.workflow.decision_class", int32_t{2});
      out.reject = AdmittedPublish::Reject::kStale;
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, kStaleMessage);
    case Currentness::kOwnerLost:
      out.reject = AdmittedPublish::Reject::kOwnerLoss;
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, kOwnerLostMessage);
    case Currentness::kMissing:
      out.reject = AdmittedPublish::Reject::kOwnerLoss;
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, kStateMissingMessage);
    case Currentness::kCurrent:
      break;
  }
  return grpc::Status::OK;
}

grpc::Status TargetPublishService::publish_target_replica(
    RpcContext& context, const v2::PublishTargetReplicaRequest& request,
    v2::PublishTargetReplicaResponse& response) {
  if (context.enabled() && request.has_operation_id()) {
    context.span().set_attribute("mw.operation.id", request.operation_id());
  }
  UseGuardRelease guard(shared_->dep.lifecycle_kernel);
  AdmittedPublish admitted;
  const grpc::Status door = admit_publish_(context, request, /*started=*/false, admitted);
  guard.arm(admitted.use_guard_id);
  if (!door.ok()) return door;
  absl::StatusOr<v2::PublishTargetReplicaResponse> published =
      target_publication::execute_publish_target_replica(
          shared_->dep, shared_->registry, std::move(admitted.context),
          request.has_operation_id() ? request.operation_id() : "",
          request.has_ttl_ms() ? request.ttl_ms() : 0);
  if (!published.ok()) return to_grpc_status(published.status());
  response = *std::move(published);
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon
