// The daemon API handlers of the disk import calls, forwarded through the materialization
// controller to its disk artifact service. The service itself refuses remote callers of the four
// local-only calls (the stream answers a refusal with an error event first), so the handlers
// only open the call's context and forward.

#include "daemon/service/api/materialization_controller.h"
#include "daemon/service/api/store_daemon_service_impl.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {

#define MG_SERVE_DISK(Method, call)                                                    \
  if (deps_.materialization_controller == nullptr) {                                   \
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");                          \
  }                                                                                    \
  return serve_(#Method, context, Gate::kGated, [&](RpcContext& rpc) -> grpc::Status { \
    return deps_.materialization_controller->call;                                     \
  })

grpc::Status StoreDaemonServiceImpl::ImportArtifactFromPath(
    grpc::ServerContext* context, const v2::ImportArtifactFromPathRequest* request,
    v2::ImportArtifactFromPathResponse* response) {
  MG_SERVE_DISK(ImportArtifactFromPath, import_artifact_from_path(rpc, *request, *response));
}

grpc::Status StoreDaemonServiceImpl::ImportArtifactFromPathStream(
    grpc::ServerContext* context, const v2::ImportArtifactFromPathRequest* request,
    grpc::ServerWriter<v2::ImportArtifactFromPathStreamEvent>* writer) {
  MG_SERVE_DISK(ImportArtifactFromPathStream,
                import_artifact_from_path_stream(
                    rpc, *request, [writer](const v2::ImportArtifactFromPathStreamEvent& event) {
                      return writer->Write(event);
                    }));
}

grpc::Status StoreDaemonServiceImpl::ResolvePublicDiskSource(
    grpc::ServerContext* context, const v2::ResolvePublicDiskSourceRequest* request,
    v2::ResolvePublicDiskSourceResponse* response) {
  MG_SERVE_DISK(ResolvePublicDiskSource, resolve_public_disk_source(rpc, *request, *response));
}

grpc::Status StoreDaemonServiceImpl::PromoteMountedSourceArtifact(
    grpc::ServerContext* context, const v2::PromoteMountedSourceArtifactRequest* request,
    v2::PromoteMountedSourceArtifactResponse* response) {
  MG_SERVE_DISK(PromoteMountedSourceArtifact,
                promote_mounted_source_artifact(rpc, *request, *response));
}

grpc::Status StoreDaemonServiceImpl::GetArtifactIndexById(
    grpc::ServerContext* context, const v2::GetArtifactIndexByIdRequest* request,
    v2::GetArtifactIndexByIdResponse* response) {
  MG_SERVE_DISK(GetArtifactIndexById, get_artifact_index_by_id(rpc, *request, *response));
}

#undef MG_SERVE_DISK

}  // namespace marrowgate::daemon
