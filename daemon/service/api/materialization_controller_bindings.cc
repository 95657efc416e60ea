// The binding calls, forwarded unchanged to the owned binding service; without a binding
// registry the controller builds no service and the calls answer UNIMPLEMENTED.

#include "daemon/service/api/materialization_controller.h"
#include "daemon/service/owned_bindings/owned_binding_service.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {

// `name` is both the controller method and the service method it calls, and `Message` is the stem
// pasted onto Request and Response. With (seal_binding, SealBinding) it defines seal_binding,
// taking v2::SealBindingRequest and v2::SealBindingResponse, and calls
// owned_bindings_->seal_binding. The null test has to come before the call, as owned_bindings_ is
// null when there is no binding registry.
#define MG_BINDING_FORWARDER(name, Message)                                                      \
  grpc::Status MaterializationController::name(                                                  \
      RpcContext& context, const v2::Message##Request& request, v2::Message##Response& response) \
      const {                                                                                    \
    if (owned_bindings_ == nullptr) {                                                            \
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "bindings are not available");        \
    }                                                                                            \
    return owned_bindings_->name(context, request, response);                                    \
  }

// A line here needs a const declaration in the controller class and a method of the same name in
// OwnedBindingService; a stem without matching v2 messages does not compile.
MG_BINDING_FORWARDER(create_binding, CreateBinding)
MG_BINDING_FORWARDER(create_owned_binding, CreateOwnedBinding)
MG_BINDING_FORWARDER(commit_binding_artifact, CommitBindingArtifact)
MG_BINDING_FORWARDER(begin_binding_update, BeginBindingUpdate)
MG_BINDING_FORWARDER(freeze_binding_current_value, FreezeBindingCurrentValue)
MG_BINDING_FORWARDER(seal_binding, SealBinding)
MG_BINDING_FORWARDER(promote_binding_current_value, PromoteBindingCurrentValue)
MG_BINDING_FORWARDER(start_promote_binding_current_value, StartPromoteBindingCurrentValue)
MG_BINDING_FORWARDER(get_binding_promotion_status, GetBindingPromotionStatus)
MG_BINDING_FORWARDER(submit_binding_contribution, SubmitBindingContribution)
MG_BINDING_FORWARDER(refill_owned_binding, RefillOwnedBinding)
MG_BINDING_FORWARDER(close_owned_binding, CloseOwnedBinding)

#undef MG_BINDING_FORWARDER

grpc::Status MaterializationController::prefetch_serving_binding(
    RpcContext& context, const v2::PrefetchServingBindingRequest& request,
    v2::PrefetchServingBindingResponse& response) const {
  // A missing service is answered with FAILED_PRECONDITION here, not with the macro's
  // UNIMPLEMENTED, so folding this call into the macro would change the status clients see.
  if (owned_bindings_ == nullptr) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "binding registry unavailable");
  }
  return owned_bindings_->prefetch_serving_binding(context, request, response);
}

grpc::Status MaterializationController::acquire_binding_value(
    RpcContext& context, const v2::AcquireBindingValueRequest& request,
    v2::AcquireBindingValueResponse& response) const {
  // Same code and message as in prefetch_serving_binding; keep the two alike.
  if (owned_bindings_ == nullptr) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "binding registry unavailable");
  }
  return owned_bindings_->acquire_binding_value(context, request, response);
}

// Builds the service the forwarders call, or returns null, which is the state they test for. The
// caller owns the result. `targets` is a raw pointer that is not owned here, so it must stay alive
// for as long as the service uses it.
std::unique_ptr<OwnedBindingService> MaterializationController::make_owned_bindings_(
    const Dep& dep, TargetMaterializationService* targets, const std::string& daemon_id,
    const std::string& daemon_session_id) {
  // The registry alone decides whether there is a service. The other members are passed on
  // unchecked.
  if (dep.binding_registry == nullptr) return nullptr;
  OwnedBindingService::Dep d;
  d.bindings = dep.binding_registry;
  d.store_engine = dep.store_engine;
  d.source_registry = dep.source_registry;
  d.shutting_down = dep.shutting_down;
  d.async_runtime = dep.async_runtime;
  d.worker_identity = dep.worker_identity;
  d.global_store = dep.global_store;
  d.session_lifecycle = dep.session_lifecycle;
  d.handle_leases = dep.handle_leases;
  d.lip_manager = dep.lip_manager;
  d.capability_keys = dep.capability_keys;
  d.targets = targets;
  d.registration = dep.registration;
  d.disk_sources = dep.disk_sources;
  d.replica_store = dep.replica_store;
  d.target_writes = dep.target_writes;
  d.serving_prefetch = dep.serving_prefetch;
  d.storage_path = dep.storage_path;
  // The ids come from the arguments and not from `dep`, so the caller decides which identity the
  // service carries.
  d.daemon_id = daemon_id;
  d.daemon_session_id = daemon_session_id;
  // `d` is moved from here, so a member added to the service's Dep must be set above this line.
  return std::make_unique<OwnedBindingService>(std::move(d));
}

}  // namespace marrowgate::daemon
