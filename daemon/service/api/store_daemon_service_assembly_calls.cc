// The assembly calls of the servicer: each passes the start-up gate (SealAssemblyAttempt, which
// is not gated, lives with the other forwarders) and is answered by the materialization
// controller's assembly service.

#include "daemon/service/api/materialization_controller.h"
#include "daemon/service/api/store_daemon_service_impl.h"

namespace marrowgate::daemon {

grpc::Status StoreDaemonServiceImpl::StartAssemblyAttempt(
    grpc::ServerContext* context, const v2::StartAssemblyAttemptRequest* request,
    v2::StartAssemblyAttemptResponse* response) {
  return serve_("StartAssemblyAttempt", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.materialization_controller->start_assembly_attempt(rpc, *request, *response);
  });
}

grpc::Status StoreDaemonServiceImpl::SealAssembly(grpc::ServerContext* context,
                                                  const v2::SealAssemblyRequest* request,
                                                  v2::SealAssemblyResponse* response) {
  return serve_("SealAssembly", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.materialization_controller->seal_assembly(rpc, *request, *response);
  });
}

grpc::Status StoreDaemonServiceImpl::StartSealAssembly(grpc::ServerContext* context,
                                                       const v2::StartSealAssemblyRequest* request,
                                                       v2::StartSealAssemblyResponse* response) {
  return serve_("StartSealAssembly", context, Gate::kGated, [&](RpcContext& rpc) {
    return deps_.materialization_controller->start_seal_assembly(rpc, *request, *response);
  });
}

}  // namespace marrowgate::daemon
