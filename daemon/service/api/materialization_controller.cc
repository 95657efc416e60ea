/*
 * Turns one dependency bundle into the daemon's request services and passes API calls on to them.
 * The constructor copies slices of the bundle into the services' own dependency structs, builds
 * the two replica services only when their prerequisites are present, and registers the handler
 * that checks publish operations. After that a forwarded call is one step: its arguments go to the
 * owning service and the service's status comes back. Two paths do more: a failed replica
 * materialization also leaves its outcome in the sessions' verification tracker, and retiring a
 * publication goes to an installed override in place of the service.
 */
#include "daemon/service/api/materialization_controller.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/service/materialization/replica_lifecycle_service.h"
#include "daemon/service/materialization/replica_materialization_service.h"
#include "daemon/service/owned_bindings/owned_binding_service.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/targets/target_materialization_service.h"
#include "daemon/state/sessions/sessions_service.h"
#include "daemon/state/sessions/verification_tracker.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"

namespace marrowgate::daemon {
namespace {

// The caller passes a noun phrase that starts the sentence: "replica unloading" gives the message
// "replica unloading is not available".
grpc::Status not_built(const char* what) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, absl::StrCat(what, " is not available"));
}

}  // namespace

void OperationHandlerRegistry::register_handler(std::string kind, Handler handler) {
  // An empty std::function throws std::bad_function_call when invoked, so it is turned away here
  // and dispatch can call whatever it finds without testing it.
  if (kind.empty() || !handler) return;
  // insert_or_assign makes the last registration win; emplace would silently keep the first
  // handler of a kind.
  handlers_.insert_or_assign(std::move(kind), std::move(handler));
}

absl::Status OperationHandlerRegistry::dispatch(const operation::v1::OperationRef& ref,
                                                absl::Time now) const {
  // The match is on the exact string, so the kind written into an operation's ref must equal the
  // registered one character for character.
  auto it = handlers_.find(ref.kind());
  // OK here means that no handler objects, not that the kind is known; a caller cannot tell the
  // two apart from the status.
  if (it == handlers_.end()) return absl::OkStatus();
  // Runs on the calling thread with no lock held, so two threads can be inside the same handler at
  // once and a handler must allow for that.
  return it->second(ref, now);
}

namespace {

// Copies out of a const bundle and moves nothing, because the constructor body still reads the
// global store, the storage path and other fields of the same bundle after this slice is taken.
DiskArtifactService::Dep disk_artifact_dep(const MaterializationController::Dep& dep) {
  DiskArtifactService::Dep d;
  d.store_engine = dep.store_engine;
  d.source_registry = dep.source_registry;
  d.shutting_down = dep.shutting_down;
  d.global_store_client = dep.global_store;
  d.storage_root = dep.storage_path;
  d.trusted_root_policies = dep.trusted_root_policies;
  d.import_records_dir = dep.import_records_dir;
  return d;
}

// Runs first of the slices, from the constructor's initializer list. It copies for the same reason
// as the disk slice: the bundle must still be whole for the services built after it.
AssemblyOperationService::Dep assembly_operation_dep(const MaterializationController::Dep& dep) {
  AssemblyOperationService::Dep d;
  d.store_engine = dep.store_engine;
  d.shutting_down = dep.shutting_down;
  d.runtime = dep.async_runtime;
  d.identity = dep.worker_identity;
  d.binding_registry = dep.binding_registry;
  d.global_store = dep.global_store;
  d.lip_manager = dep.lip_manager;
  d.session_lifecycle = dep.session_lifecycle;
  d.post_seal = dep.post_seal;
  d.state_sync_barrier = dep.state_sync_barrier;
  d.replica_store = dep.replica_store;
  return d;
}

}  // namespace

// The services are built in this order, each from its slice of the bundle: assembly, disk
// import, replica materialization, replica lifecycle, target materialization, owned bindings (which
// call the target service); then the operation handlers. Members are declared in the same order,
// so they are destroyed in the reverse one, the handlers that point into the target service first.
MaterializationController::MaterializationController(Dep dep)
    : serving_prefetch_(dep.serving_prefetch),
      daemon_id_(dep.daemon_id.empty() ? "daemon-local" : std::move(dep.daemon_id)),
      daemon_session_id_(absl::StrCat("session-", getpid(), "-",
                                      std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count())),
      global_store_(dep.global_store),
      shutting_down_flag_(dep.shutting_down),
      sessions_(dep.sessions),
      assembly_operations_(
          std::make_unique<AssemblyOperationService>(assembly_operation_dep(dep))),
      disk_artifacts_(std::make_unique<DiskArtifactService>(disk_artifact_dep(dep))) {
  // The replica services and the owned bindings are built only over the registries and stores
  // they call: built over a null one (a kernel without a store engine, a bundle without sessions
  // or bindings) their first call would dereference it and bring the daemon down; unbuilt, their
  // calls answer "... is not available".
  if (dep.replica_store != nullptr && dep.sessions != nullptr && dep.refs != nullptr &&
      dep.kernel_store != nullptr) {
    // Fields that the condition above does not test, such as disk_sources or handle_leases, are
    // passed on as they come and may be null here.
    ReplicaMaterializationService::Deps d;
    d.store = dep.replica_store;
    d.kernel_store = dep.kernel_store;
    d.disk_sources = dep.disk_sources;
    d.derived_view_exports = dep.derived_view_exports;
    d.refs = dep.refs;
    d.sessions = dep.sessions;
    d.session_lifecycle = dep.session_lifecycle;
    d.handle_leases = dep.handle_leases;
    d.lip_manager = dep.lip_manager;
    d.async_runtime = dep.async_runtime;
    d.global_store = dep.global_store;
    d.worker_identity = dep.worker_identity;
    d.shutting_down = dep.shutting_down;
    d.cpu_shared_memory_enabled = dep.cpu_shared_memory_enabled;
    d.progressive_coverage_enabled = dep.progressive_replication.enabled;
    d.progressive_coverage_requires_verification = dep.progressive_replication.verify_before_report;
    // The member, not dep.daemon_id: the initializer list has moved a configured id out of the
    // bundle, and the "daemon-local" fallback exists only in the member.
    d.daemon_id = daemon_id_;
    // Computed once from the process id and the steady clock's nanoseconds, for example
    // "session-4211-987654321", then handed to the replica, target and binding services alike, so
    // that they all present the same session.
    d.daemon_session_id = daemon_session_id_;
    d.storage_path = dep.storage_path;
    d.post_seal_view_reuse_enabled = dep.post_seal_view_reuse_enabled;
    replica_materialization_ = std::make_unique<ReplicaMaterializationService>(std::move(d));
  }
  // Asks for less than the block above: with sessions and refs but no replica_store, confirm,
  // unload and wait are served while materialize_replica answers UNIMPLEMENTED. The kernel store
  // and session lifecycle may be null in what is passed on.
  if (dep.sessions != nullptr && dep.refs != nullptr) {
    // The initializer is positional, so its order must follow the declaration order of the fields
    // in ReplicaLifecycleService::Deps.
    replica_lifecycle_ = std::make_unique<ReplicaLifecycleService>(ReplicaLifecycleService::Deps{
        dep.kernel_store, dep.refs, dep.sessions, dep.session_lifecycle});
  }
  // Built without a condition, which is why the target calls below forward without a null check.
  // It must come before the owned bindings, which receive its raw pointer.
  target_materialization_ = make_target_materialization_(dep, daemon_id_, daemon_session_id_);
  owned_bindings_ =
      make_owned_bindings_(dep, target_materialization_.get(), daemon_id_, daemon_session_id_);
  // Operation queries check each publish operation they return against its publication.
  TargetMaterializationService* targets = target_materialization_.get();
  // The lambda captures the service's pointer rather than the controller. That pointer stays good
  // for as long as the handler can run, since target_materialization_ is not reassigned once it
  // has been built.
  operation_handlers_.register_handler(
      "publish_target_replica", [targets](const operation::v1::OperationRef& ref, absl::Time now) {
        return targets->publish_operation_status(ref, now);
      });
}

// Static, so it cannot read members of a controller that is still under construction; the two ids
// arrive as arguments, already in their final form.
std::unique_ptr<TargetMaterializationService>
MaterializationController::make_target_materialization_(const Dep& dep,
                                                        const std::string& daemon_id,
                                                        const std::string& daemon_session_id) {
  // Every registry it is given may be null: a publication without the lifecycle kernel or the
  // session lifecycle is refused, a write without its stores answers FAILED_PRECONDITION.
  TargetMaterializationService::Dep t;
  t.shutting_down = dep.shutting_down;
  t.worker_identity = dep.worker_identity;
  t.target_storage = dep.target_storage;
  t.global_store = dep.global_store;
  // The same two switches that the replica materialization service gets, so replicas and targets
  // follow one progressive setting.
  t.progressive_enabled = dep.progressive_replication.enabled;
  t.progressive_requires_verification = dep.progressive_replication.verify_before_report;
  t.daemon_id = daemon_id;
  t.daemon_session_id = daemon_session_id;
  t.disk_sources = dep.disk_sources;
  t.source_registry = dep.source_registry;
  t.external_target_verification = dep.external_target_verification;
  t.store = dep.replica_store;
  t.target_writes = dep.target_writes;
  // A reference into t, not a copy: the assignments below fill t.publish in place and have to be
  // finished before t is moved into the service.
  TargetPublishService::Dep& p = t.publish;
  p.lip_manager = dep.lip_manager;
  p.binding_registry = dep.binding_registry;
  p.session_lifecycle = dep.session_lifecycle;
  p.lifecycle_kernel = dep.lifecycle_kernel;
  p.runtime = dep.async_runtime;
  p.max_concurrency = dep.publication_max_concurrency;
  p.capability_keys = dep.capability_keys;
  return std::make_unique<TargetMaterializationService>(std::move(t));
}

absl::Status MaterializationController::retire_published_replica(std::string_view publication_id,
                                                                 std::string_view reason,
                                                                 bool release_lease) const {
  // An installed override replaces the service entirely; its status is returned as it is and the
  // service never hears of the call.
  if (publication_retirer_) return publication_retirer_(publication_id, reason, release_lease);
  return target_materialization_->retire_published_replica(publication_id, reason, release_lease);
}

// Has three outcomes: an error status, OK with a reply, and OK with an empty optional. A caller
// has to test both the status and the optional before it reads the reply.
absl::StatusOr<std::optional<v2::OwnerStageReply>>
MaterializationController::admit_target_publication_stage(const v2::RoutedAuthorityRequest& request,
                                                          absl::Time now) const {
  return target_materialization_->route_target_publication_stage(request, now);
}

grpc::Status MaterializationController::materialize_replica(
    RpcContext& context, const v2::MaterializeReplicaRequest& request,
    v2::MaterializeReplicaResponse& response) const {
  // Returns before anything is recorded: an unbuilt service leaves the uuid's verification outcome
  // as it was.
  if (replica_materialization_ == nullptr) return not_built("replica materialization");
  const grpc::Status status =
      replica_materialization_->materialize_replica(context, request, response);
  // Covers every non-OK status of the service, whatever its code. The caller still gets that
  // status unchanged; recording is a side effect.
  if (!status.ok()) record_failed_verification_(request.replica_uuid(), status);
  return status;
}

// Const although it changes the tracker: the controller holds only a pointer to the sessions, and
// the state written belongs to them. The tests run left to right, so sessions_ is known to be
// non-null before it is used.
void MaterializationController::record_failed_verification_(const std::string& replica_uuid,
                                                            const grpc::Status& status) const {
  // A live session of the uuid names a replica of its own, whose verification stays its own.
  if (replica_uuid.empty() || sessions_ == nullptr || sessions_->verification() == nullptr ||
      sessions_->find_session(replica_uuid).has_value()) {
    return;
  }
  // Keeps the message but not the status code. A failed request for uuid "r1" with no live session
  // leaves "r1" as kFailed with that text; with a live session "r1", nothing is written.
  sessions_->verification()->set_state(replica_uuid, VerificationTracker::kFailed,
                                       status.error_message());
}

// Defined here because the header only forward-declares several of the services, and destroying a
// unique_ptr needs the complete type.
MaterializationController::~MaterializationController() = default;

grpc::Status MaterializationController::confirm_replica(RpcContext& context,
                                                        const v2::ConfirmReplicaRequest& request,
                                                        v2::ConfirmReplicaResponse& response) const {
  // Confirm, unload and wait test the same pointer, so the three are served or refused together.
  if (replica_lifecycle_ == nullptr) return not_built("replica confirmation");
  return replica_lifecycle_->confirm_replica(context, request, response);
}

grpc::Status MaterializationController::unload_replica(RpcContext& context,
                                                       const v2::UnloadReplicaRequest& request,
                                                       v2::UnloadReplicaResponse& response) const {
  if (replica_lifecycle_ == nullptr) return not_built("replica unloading");
  return replica_lifecycle_->unload_replica(context, request, response);
}

grpc::Status MaterializationController::wait_replica_verification(
    RpcContext& context, const v2::WaitReplicaVerificationRequest& request,
    v2::WaitReplicaVerificationResponse& response) const {
  if (replica_lifecycle_ == nullptr) return not_built("replica verification wait");
  return replica_lifecycle_->wait_replica_verification(context, request, response);
}

grpc::Status MaterializationController::import_artifact_from_path(
    RpcContext& context, const v2::ImportArtifactFromPathRequest& request,
    v2::ImportArtifactFromPathResponse& response) const {
  // No null check is needed: disk_artifacts_ is const and is filled in the initializer list,
  // whatever the bundle holds.
  return disk_artifacts_->import_artifact_from_path(context, request, response);
}

// Has no response message; what the import reports on the way goes through write, and the returned
// status ends the call.
grpc::Status MaterializationController::import_artifact_from_path_stream(
    RpcContext& context, const v2::ImportArtifactFromPathRequest& request,
    const DiskArtifactService::EventWriter& write) const {
  return disk_artifacts_->import_artifact_from_path_stream(context, request, write);
}

// Takes the raw gRPC call and a read callback instead of an RpcContext and a parsed request,
// unlike the other import calls.
grpc::Status MaterializationController::read_import_stream_request(
    grpc::ServerContext* call, const std::function<bool()>& read) const {
  return disk_artifacts_->read_stream_request(call, read);
}

grpc::Status MaterializationController::resolve_public_disk_source(
    RpcContext& context, const v2::ResolvePublicDiskSourceRequest& request,
    v2::ResolvePublicDiskSourceResponse& response) const {
  return disk_artifacts_->resolve_public_disk_source(context, request, response);
}

grpc::Status MaterializationController::promote_mounted_source_artifact(
    RpcContext& context, const v2::PromoteMountedSourceArtifactRequest& request,
    v2::PromoteMountedSourceArtifactResponse& response) const {
  return disk_artifacts_->promote_mounted_source_artifact(context, request, response);
}

grpc::Status MaterializationController::get_artifact_index_by_id(
    RpcContext& context, const v2::GetArtifactIndexByIdRequest& request,
    v2::GetArtifactIndexByIdResponse& response) const {
  return disk_artifacts_->get_artifact_index_by_id(context, request, response);
}

grpc::Status MaterializationController::publish_target_replica(
    RpcContext& context, const v2::PublishTargetReplicaRequest& request,
    v2::PublishTargetReplicaResponse& response) const {
  return target_materialization_->publish_target_replica(context, request, response);
}

// Takes the same request type as publish_target_replica but fills a start response. Publish
// operations are later checked through the handler registered in the constructor.
grpc::Status MaterializationController::start_publish_target_replica(
    RpcContext& context, const v2::PublishTargetReplicaRequest& request,
    v2::StartPublishTargetReplicaResponse& response) const {
  return target_materialization_->start_publish_target_replica(context, request, response);
}

grpc::Status MaterializationController::materialize_into_target(
    RpcContext& context, const v2::MaterializeIntoTargetRequest& request,
    v2::MaterializeIntoTargetResponse& response) const {
  return target_materialization_->materialize_into_target(context, request, response);
}

// Shares its response type with materialize_into_target; only the request differs.
grpc::Status MaterializationController::materialize_into_mapped_target(
    RpcContext& context, const v2::MaterializeIntoMappedTargetRequest& request,
    v2::MaterializeIntoTargetResponse& response) const {
  return target_materialization_->materialize_into_mapped_target(context, request, response);
}



grpc::Status MaterializationController::start_assembly_attempt(
    RpcContext& context, const v2::StartAssemblyAttemptRequest& request,
    v2::StartAssemblyAttemptResponse& response) const {
  // assembly_operations_ is const and built in the initializer list, so none of the four assembly
  // calls has an unavailable case to answer.
  return assembly_operations_->start_assembly_attempt(context, request, response);
}

grpc::Status MaterializationController::seal_assembly_attempt(
    RpcContext& context, const v2::SealAssemblyAttemptRequest& request,
    v2::SealAssemblyAttemptResponse& response) const {
  return assembly_operations_->seal_assembly_attempt(context, request, response);
}

grpc::Status MaterializationController::seal_assembly(RpcContext& context,
                                                      const v2::SealAssemblyRequest& request,
                                                      v2::SealAssemblyResponse& response) const {
  return assembly_operations_->seal_assembly(context, request, response);
}

grpc::Status MaterializationController::start_seal_assembly(
    RpcContext& context, const v2::StartSealAssemblyRequest& request,
    v2::StartSealAssemblyResponse& response) const {
  return assembly_operations_->start_seal_assembly(context, request, response);
}

}  // namespace marrowgate::daemon
