// The daemon API handlers of the disk import calls, forwarded through the materialization
// controller to its disk artifact service. The service itself refuses remote callers of the four
// local-only calls (the stream answers a refusal with an error event first), so the handlers
// only open the call's context and forward.
//
// ImportArtifactFromPathStream is served by a handler of bytes in place of the generated one:
// each event is written as the slices the service made of it, the result's slice shared (no
// copy) by every stream that sends it until the transport lets go of it. gRPC's sync server lets
// a method's handler be replaced only as a split stream, whose handler runs as the call arrives
// and reads the one request itself: that read is bounded by the stream write timeout, and the
// request is parsed as the generated handler parses it, before the gate. On the wire nothing
// changes: one request, the events, the status.

#include "daemon/service/api/materialization_controller.h"
#include "daemon/service/api/store_daemon_service_impl.h"
#include "google/protobuf/descriptor.h"
#include "grpcpp/support/byte_buffer.h"
#include "grpcpp/support/method_handler.h"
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

void StoreDaemonServiceImpl::serve_import_stream_as_bytes_() {
  const int index = v2::ImportArtifactFromPathRequest::descriptor()
                        ->file()
                        ->FindServiceByName("StoreDaemonService")
                        ->FindMethodByName("ImportArtifactFromPathStream")
                        ->index();
  MarkMethodStreamed(
      index, new grpc::internal::SplitServerStreamingHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                 [this](grpc::ServerContext* context, ImportStreamer* stream) {
                   return import_artifact_from_path_stream_(context, stream);
                 }));
}

grpc::Status StoreDaemonServiceImpl::import_artifact_from_path_stream_(grpc::ServerContext* context,
                                                                       ImportStreamer* stream) {
  if (deps_.materialization_controller == nullptr) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  }
  // This handler runs as the call arrives, before its request: the read is bounded, so that a
  // client that never sends one holds the thread no longer than a stalled write would. A request
  // that is missing or does not parse is answered as the generated handler answers it.
  grpc::ByteBuffer raw;
  if (grpc::Status read = deps_.materialization_controller->read_import_stream_request(
          context, [&] { return stream->Read(&raw); });
      !read.ok()) {
    return read;
  }
  v2::ImportArtifactFromPathRequest request;
  grpc::Status parsed =
      grpc::SerializationTraits<v2::ImportArtifactFromPathRequest>::Deserialize(&raw, &request);
  if (!parsed.ok()) return parsed;
  MG_SERVE_DISK(
      ImportArtifactFromPathStream,
      import_artifact_from_path_stream(rpc, request, [stream](const ImportStreamEventBytes& event) {
        return stream->Write(import_stream_event_buffer(event));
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
