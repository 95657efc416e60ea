// The daemon API handlers of the registration and key mapping calls. The registration calls,
// PublishReplicaKey and SwapKeyMapping serve local callers only, checked here, so the in-process
// callers of the controllers (owned bindings) are never refused. So is the owner a begin names:
// the registration's leases (its CPU publish lease, the committed replica's use lease) end with
// that process, so it must be the caller's, as the kernel says it. The later calls repeat the
// owner only to match it against the one begin checked; the registration id is their proof.

#include <string>

#include "daemon/service/api/key_mapping_controller.h"
#include "daemon/service/api/store_daemon_service_impl.h"
#include "daemon/service/materialization/registration/registration_controller.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/peer_locality.h"

namespace marrowgate::daemon {
namespace {

using materialization_target_storage::require_local_peer;
using materialization_target_storage::verify_declared_pid;

grpc::Status unimplemented() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""); }

}  // namespace

// `owner_pid`: the pid the call names as the registration's owner, checked as the caller's; 0
// for the calls that name none.
#define MG_SERVE_LOCAL_REGISTRATION_OF(Method, owner_pid, call)                             \
  if (deps_.registration_controller == nullptr) return unimplemented();                     \
  return serve_(#Method, context, Gate::kGated, [&](RpcContext& rpc) -> grpc::Status {      \
    if (absl::Status local = require_local_peer(context->peer(), #Method); !local.ok()) {   \
      return to_grpc_status(local);                                                         \
    }                                                                                       \
    if (absl::Status caller = verify_declared_pid(context->peer(), owner_pid, "owner_pid"); \
        !caller.ok()) {                                                                     \
      return to_grpc_status(caller);                                                        \
    }                                                                                       \
    return deps_.registration_controller->call;                                             \
  })
#define MG_SERVE_LOCAL_REGISTRATION(Method, call) MG_SERVE_LOCAL_REGISTRATION_OF(Method, 0, call)

grpc::Status StoreDaemonServiceImpl::BeginRegisterArtifact(
    grpc::ServerContext* context, const v2::BeginRegisterArtifactRequest* request,
    v2::BeginRegisterArtifactResponse* response) {
  MG_SERVE_LOCAL_REGISTRATION_OF(BeginRegisterArtifact, request->owner_pid(),
                                 begin(rpc, *request, *response));
}

grpc::Status StoreDaemonServiceImpl::FeedRegisterArtifactStream(
    grpc::ServerContext* context,
    grpc::ServerReader<v2::FeedRegisterArtifactStreamRequest>* reader,
    v2::FeedRegisterArtifactStreamResponse*) {
  MG_SERVE_LOCAL_REGISTRATION(
      FeedRegisterArtifactStream,
      feed_stream(rpc, [reader](v2::FeedRegisterArtifactStreamRequest& message) {
        return reader->Read(&message);
      }));
}

grpc::Status StoreDaemonServiceImpl::KeepAliveRegisterArtifact(
    grpc::ServerContext* context, const v2::KeepAliveRegisterArtifactRequest* request,
    v2::KeepAliveRegisterArtifactResponse* response) {
  MG_SERVE_LOCAL_REGISTRATION(KeepAliveRegisterArtifact, keep_alive(rpc, *request, *response));
}

grpc::Status StoreDaemonServiceImpl::CommitRegisteredArtifact(
    grpc::ServerContext* context, const v2::CommitRegisteredArtifactRequest* request,
    v2::CommitRegisteredArtifactResponse* response) {
  MG_SERVE_LOCAL_REGISTRATION(CommitRegisteredArtifact, commit(rpc, *request, *response));
}

grpc::Status StoreDaemonServiceImpl::AbortRegisteredArtifact(
    grpc::ServerContext* context, const v2::AbortRegisteredArtifactRequest* request,
    v2::AbortRegisteredArtifactResponse* response) {
  MG_SERVE_LOCAL_REGISTRATION(AbortRegisteredArtifact, abort(rpc, *request, *response));
}

grpc::Status StoreDaemonServiceImpl::RevokeRegisteredArtifact(
    grpc::ServerContext* context, const v2::RevokeRegisteredArtifactRequest* request,
    v2::RevokeRegisteredArtifactResponse* response) {
  MG_SERVE_LOCAL_REGISTRATION(RevokeRegisteredArtifact, revoke(rpc, *request, *response));
}

#undef MG_SERVE_LOCAL_REGISTRATION
#undef MG_SERVE_LOCAL_REGISTRATION_OF

grpc::Status StoreDaemonServiceImpl::PublishReplicaKey(grpc::ServerContext* context,
                                                       const v2::PublishReplicaKeyRequest* request,
                                                       v2::PublishReplicaKeyResponse* response) {
  if (deps_.key_mapping_controller == nullptr) return unimplemented();
  return serve_("PublishReplicaKey", context, Gate::kGated, [&](RpcContext& rpc) {
    if (absl::Status local = require_local_peer(context->peer(), "PublishReplicaKey");
        !local.ok()) {
      return to_grpc_status(local);
    }
    return deps_.key_mapping_controller->PublishReplicaKey(rpc, *request, *response);
  });
}

grpc::Status StoreDaemonServiceImpl::ResolveKeyMapping(grpc::ServerContext* context,
                                                       const v2::ResolveKeyMappingRequest* request,
                                                       v2::ResolveKeyMappingResponse* response) {
  if (deps_.key_mapping_controller == nullptr) return unimplemented();
  return serve_("ResolveKeyMapping", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.key_mapping_controller->ResolveKeyMapping(rpc, *request, *response);
  });
}

grpc::Status StoreDaemonServiceImpl::SwapKeyMapping(grpc::ServerContext* context,
                                                    const v2::SwapKeyMappingRequest* request,
                                                    v2::SwapKeyMappingResponse* response) {
  if (deps_.key_mapping_controller == nullptr) return unimplemented();
  return serve_("SwapKeyMapping", context, Gate::kGated, [&](RpcContext& rpc) {
    if (absl::Status local = require_local_peer(context->peer(), "SwapKeyMapping"); !local.ok()) {
      return to_grpc_status(local);
    }
    return deps_.key_mapping_controller->SwapKeyMapping(rpc, *request, *response);
  });
}

}  // namespace marrowgate::daemon
