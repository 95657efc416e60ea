// The byte-artifact calls of the daemon API, forwarded to the byte-artifact controller (the home
// side) and its requester (the client calls). None is behind the start-up gate: a home answers
// from its body store, which needs no deferred start-up, and a requester asks the homes.

#include "daemon/service/api/store_daemon_service_impl.h"
#include "daemon/service/byte_artifacts/byte_artifact_controller.h"
#include "daemon/service/byte_artifacts/byte_artifact_requester.h"

namespace marrowgate::daemon {
namespace {

// Yields a status such as "BatchExists is not available". UNIMPLEMENTED is the code gRPC itself
// gives for a method a server does not have, so to a client a daemon without the controller looks
// the same as one without the call.
grpc::Status unavailable_controller(const char* method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(method) + " is not available");
}

}  // namespace

// The client side of the family: the requester gets context->peer() beside the request, which the
// home calls further down do not pass on.
grpc::Status StoreDaemonServiceImpl::BatchExists(grpc::ServerContext* context,
                                                 const v2::BatchExistsRequest* request,
                                                 v2::BatchExistsResponse* response) {
  // This test has to come before serve_, because the lambda dereferences the requester without
  // looking at it again. A daemon without a requester therefore answers before any call context is
  // opened.
  if (deps_.byte_artifact_requester == nullptr) return unavailable_controller("BatchExists");
  return serve_("BatchExists", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.byte_artifact_requester->batch_exists(rpc, context->peer(), *request, response);
  });
}

// Bytes found by this call go to a region and not into the reply alone, so the peer string goes
// along with the request that names the target.
grpc::Status StoreDaemonServiceImpl::BatchGetIntoRegion(grpc::ServerContext* context,
                                                        const v2::BatchGetIntoRegionRequest* request,
                                                        v2::BatchGetIntoRegionResponse* response) {
  if (deps_.byte_artifact_requester == nullptr) return unavailable_controller("BatchGetIntoRegion");
  return serve_("BatchGetIntoRegion", context, Gate::kUngated, [&](RpcContext& rpc) {
    // The lambda holds request, response and context by reference. They belong to the running
    // call, so nothing in it may be kept for use after the handler has returned.
    return deps_.byte_artifact_requester->batch_get_into_region(rpc, context->peer(), *request,
                                                                 response);
  });
}

// The counterpart of BatchGetIntoRegion: a region is the source here. The name handed to
// unavailable_controller and to serve_ is typed by hand in both places, so a rename must change
// both.
grpc::Status StoreDaemonServiceImpl::BatchPutIfAbsentFromRegion(
    grpc::ServerContext* context, const v2::BatchPutIfAbsentFromRegionRequest* request,
    v2::BatchPutIfAbsentFromRegionResponse* response) {
  if (deps_.byte_artifact_requester == nullptr) {
    return unavailable_controller("BatchPutIfAbsentFromRegion");
  }
  return serve_("BatchPutIfAbsentFromRegion", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.byte_artifact_requester->batch_put_if_absent_from_region(rpc, context->peer(),
                                                                           *request, response);
  });
}

// Follows the same pattern as the other requester calls: null test, ungated serve_, then the
// forward with the peer.
grpc::Status StoreDaemonServiceImpl::BatchTouchTtl(grpc::ServerContext* context,
                                                   const v2::BatchTouchTtlRequest* request,
                                                   v2::BatchTouchTtlResponse* response) {
  if (deps_.byte_artifact_requester == nullptr) return unavailable_controller("BatchTouchTtl");
  return serve_("BatchTouchTtl", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.byte_artifact_requester->batch_touch_ttl(rpc, context->peer(), *request, response);
  });
}

// From here on the calls go to byte_artifact_controller. Its pointer is tested apart from the
// requester's, so a daemon may be given one without the other: with only a requester, BatchExists
// is forwarded while HomeBatchExists answers UNIMPLEMENTED.
grpc::Status StoreDaemonServiceImpl::HomeBatchExists(grpc::ServerContext* context,
                                                     const v2::HomeBatchExistsRequest* request,
                                                     v2::HomeBatchExistsResponse* response) {
  if (deps_.byte_artifact_controller == nullptr) return unavailable_controller("HomeBatchExists");
  return serve_("HomeBatchExists", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.byte_artifact_controller->home_batch_exists(rpc, *request, response);
  });
}

// The home side receives the RpcContext and the messages but no peer argument; whatever it needs
// to know of the caller has to come from those.
grpc::Status StoreDaemonServiceImpl::HomeBatchGet(grpc::ServerContext* context,
                                                  const v2::HomeBatchGetRequest* request,
                                                  v2::HomeBatchGetResponse* response) {
  if (deps_.byte_artifact_controller == nullptr) return unavailable_controller("HomeBatchGet");
  return serve_("HomeBatchGet", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.byte_artifact_controller->home_batch_get(rpc, *request, response);
  });
}

// Reached under its own method name, so a put that a requester sends to a home is served apart
// from the client's BatchPutIfAbsentFromRegion.
grpc::Status StoreDaemonServiceImpl::HomeBatchPutIfAbsent(
    grpc::ServerContext* context, const v2::HomeBatchPutIfAbsentRequest* request,
    v2::HomeBatchPutIfAbsentResponse* response) {
  if (deps_.byte_artifact_controller == nullptr) {
    return unavailable_controller("HomeBatchPutIfAbsent");
  }
  return serve_("HomeBatchPutIfAbsent", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.byte_artifact_controller->home_batch_put_if_absent(rpc, *request, response);
  });
}

// Tests the controller, not the requester, since that is the pointer the lambda goes through.
grpc::Status StoreDaemonServiceImpl::HomeBatchTouchTtl(grpc::ServerContext* context,
                                                       const v2::HomeBatchTouchTtlRequest* request,
                                                       v2::HomeBatchTouchTtlResponse* response) {
  if (deps_.byte_artifact_controller == nullptr) {
    return unavailable_controller("HomeBatchTouchTtl");
  }
  return serve_("HomeBatchTouchTtl", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.byte_artifact_controller->home_batch_touch_ttl(rpc, *request, response);
  });
}

}  // namespace marrowgate::daemon
