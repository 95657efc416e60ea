/*
 * Routes replica calls to two services that the constructor builds only when the dependencies they
 * need are present, and answers UNIMPLEMENTED when the service is absent. The lifecycle service
 * handles confirming, unloading and waiting for verification, and the materialization service
 * creates replicas. Serving-binding and attempt-seal calls get UNIMPLEMENTED whatever was
 * supplied. A separate registry maps operation kinds to handlers and dispatches by kind.
 */
#include "daemon/service/controllers/materialization_controller.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/service/controllers/replica_lifecycle_service.h"
#include "daemon/service/controllers/replica_materialization_service.h"
#include "daemon/service/rpc_context.h"
#include "marrowgate/operation/v1/operation.pb.h"

namespace marrowgate::daemon {
namespace {

grpc::Status not_built(const char* what) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, absl::StrCat(what, " is not available"));
}

}  // namespace

// An empty kind or handler is dropped silently, so dispatch never finds an empty handler to call.
// Registering a kind again replaces its earlier handler. No lock is taken here or in dispatch, so
// finish registering before other threads dispatch.
void OperationHandlerRegistry::register_handler(std::string kind, Handler handler) {
  if (kind.empty() || !handler) return;
  handlers_.insert_or_assign(std::move(kind), std::move(handler));
}

// A kind without a handler is OK rather than an error, so the result does not tell a caller
// whether anything ran.
absl::Status OperationHandlerRegistry::dispatch(const operation::v1::OperationRef& ref,
                                                absl::Time now) const {
  auto it = handlers_.find(ref.kind());
  if (it == handlers_.end()) return absl::OkStatus();
  return it->second(ref, now);
}

// Dep is taken by value and partly moved into members here, so the body must read daemon_id_ and
// not dep.daemon_id, which may already be emptied. An empty id becomes "daemon-local". The session
// id joins the process id and a steady-clock reading in nanoseconds, as in
// "session-4242-987654321", so controllers created at different moments in one process get
// different ids.
MaterializationController::MaterializationController(Dep dep)
    : serving_prefetch_(std::move(dep.serving_prefetch)),
      daemon_id_(dep.daemon_id.empty() ? "daemon-local" : std::move(dep.daemon_id)),
      daemon_session_id_(absl::StrCat("session-", getpid(), "-",
                                      std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count())) {
  // Needs less than the materialization service below: without a replica store or kernel store,
  // existing replicas can still be confirmed or unloaded. Whenever materialization is built, this
  // service is too.
  if (dep.sessions != nullptr && dep.refs != nullptr) {
    replica_lifecycle_ = std::make_unique<ReplicaLifecycleService>(ReplicaLifecycleService::Deps{
        dep.kernel_store, dep.refs, dep.sessions, dep.session_lifecycle});
  }
  // Only these four pointers decide whether the service exists. The remaining dependencies are
  // handed over as they came, null ones included.
  if (dep.replica_store != nullptr && dep.sessions != nullptr && dep.refs != nullptr &&
      dep.kernel_store != nullptr) {
    ReplicaMaterializationService::Deps d;
    d.store = dep.replica_store;
    d.kernel_store = dep.kernel_store;
    d.disk_sources = dep.disk_sources;
    d.refs = dep.refs;
    d.sessions = dep.sessions;
    d.session_lifecycle = dep.session_lifecycle;
    d.handle_leases = dep.handle_leases;
    d.lip_manager = dep.lip_manager;
    d.async_runtime = dep.async_runtime;
    // Moves the client out of dep, so any new use of dep.global_store has to come before this
    // line.
    d.global_store = std::move(dep.global_store);
    d.worker_identity = dep.worker_identity;
    d.shutting_down = dep.shutting_down;
    d.cpu_shared_memory_enabled = dep.cpu_shared_memory_enabled;
    d.progressive_coverage_enabled = dep.progressive_coverage_enabled;
    d.progressive_coverage_requires_verification = dep.progressive_coverage_requires_verification;
    d.daemon_id = daemon_id_;
    d.daemon_session_id = daemon_session_id_;
    d.storage_path = dep.storage_path;
    d.post_seal_view_reuse_enabled = dep.post_seal_view_reuse_enabled;
    replica_materialization_ = std::make_unique<ReplicaMaterializationService>(std::move(d));
  }
}

grpc::Status MaterializationController::materialize_replica(
    RpcContext& context, const v2::MaterializeReplicaRequest& request,
    v2::MaterializeReplicaResponse& response) const {
  if (replica_materialization_ == nullptr) return not_built("replica materialization");
  return replica_materialization_->materialize_replica(context, request, response);
}

// Defined here, where both service headers are included, because destroying an object through
// unique_ptr needs its complete type.
MaterializationController::~MaterializationController() = default;

grpc::Status MaterializationController::confirm_replica(RpcContext& context,
                                                        const v2::ConfirmReplicaRequest& request,
                                                        v2::ConfirmReplicaResponse& response) const {
  // Depends on the lifecycle service alone, so this can work on a daemon where materialize_replica
  // answers UNIMPLEMENTED. The same holds for unloading and the verification wait.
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

// Neither reads the request nor touches the response, so the outcome is the same for any input.
grpc::Status MaterializationController::prefetch_serving_binding(
    RpcContext& /*context*/, const v2::PrefetchServingBindingRequest& /*request*/,
    v2::PrefetchServingBindingResponse& /*response*/) const {
  return not_built("serving binding prefetch");
}

grpc::Status MaterializationController::acquire_binding_value(
    RpcContext& /*context*/, const v2::AcquireBindingValueRequest& /*request*/,
    v2::AcquireBindingValueResponse& /*response*/) const {
  return not_built("serving binding acquire");
}

grpc::Status MaterializationController::seal_assembly_attempt(
    RpcContext& /*context*/, const v2::SealAssemblyAttemptRequest& /*request*/,
    v2::SealAssemblyAttemptResponse& /*response*/) const {
  return not_built("assembly attempt sealing");
}

}  // namespace marrowgate::daemon
