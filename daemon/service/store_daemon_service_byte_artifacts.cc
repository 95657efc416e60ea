// The byte-artifact calls of the daemon API, forwarded to the byte-artifact controller. None is
// behind the start-up gate: a home answers from its body store, which needs no deferred start-up.

#include "daemon/service/controllers/byte_artifact_controller.h"
#include "daemon/service/store_daemon_service_impl.h"

namespace marrowgate::daemon {
namespace {

// UNIMPLEMENTED tells a client that this daemon does not offer the call, so retrying is pointless,
// unlike UNAVAILABLE. The method name goes into the text because the four handlers share this
// answer.
grpc::Status unavailable_controller(const char* method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(method) + " is not available");
}

}  // namespace

// Asks only whether the bodies exist. The null check comes before serve_, so the lambda can use
// the controller without testing it again.
grpc::Status StoreDaemonServiceImpl::HomeBatchExists(grpc::ServerContext* context,
                                                     const v2::HomeBatchExistsRequest* request,
                                                     v2::HomeBatchExistsResponse* response) {
  if (deps_.byte_artifact_controller == nullptr) return unavailable_controller("HomeBatchExists");
  // The lambda captures this call's arguments by reference, so it may run only while the handler
  // is on the stack. The name given here should match the method, as it is passed along for the
  // call.
  return serve_("HomeBatchExists", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.byte_artifact_controller->home_batch_exists(rpc, *request, response);
  });
}

grpc::Status StoreDaemonServiceImpl::HomeBatchGet(grpc::ServerContext* context,
                                                  const v2::HomeBatchGetRequest* request,
                                                  v2::HomeBatchGetResponse* response) {
  if (deps_.byte_artifact_controller == nullptr) return unavailable_controller("HomeBatchGet");
  return serve_("HomeBatchGet", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.byte_artifact_controller->home_batch_get(rpc, *request, response);
  });
}

// Takes the same path as the read calls: a write is also served without waiting for start-up.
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

grpc::Status StoreDaemonServiceImpl::HomeBatchTouchTtl(grpc::ServerContext* context,
                                                       const v2::HomeBatchTouchTtlRequest* request,
                                                       v2::HomeBatchTouchTtlResponse* response) {
  if (deps_.byte_artifact_controller == nullptr) {
    return unavailable_controller("HomeBatchTouchTtl");
  }
  // The controller's status becomes the call's result through serve_, and the controller fills the
  // response in place.
  return serve_("HomeBatchTouchTtl", context, Gate::kUngated, [&](RpcContext& rpc) {
    return deps_.byte_artifact_controller->home_batch_touch_ttl(rpc, *request, response);
  });
}

}  // namespace marrowgate::daemon
