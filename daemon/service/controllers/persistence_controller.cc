/*
 * Checks a persistence request and turns the outcome into a gRPC status. Field checks come first,
 * so a malformed request gets INVALID_ARGUMENT whatever the daemon's state; requests that pass end
 * in the shared answer of no_manager. Neither method reads the context or writes the response.
 */
#include "daemon/service/controllers/persistence_controller.h"

#include "absl/status/status.h"
#include "daemon/service/grpc_status.h"
#include "daemon/service/rpc_context.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

grpc::Status no_manager() {
  return to_grpc_status(absl::FailedPreconditionError("persistence manager unavailable"));
}

}  // namespace

grpc::Status PersistenceController::start_persistence(
    RpcContext& context, const v2::StartPersistenceRequest& request,
    v2::StartPersistenceResponse* response) const {
  if (request.artifact_id().empty()) {
    return to_grpc_status(absl::InvalidArgumentError("artifact_id is required"));
  }
  // The null test must precede the load; without a flag the request falls through to no_manager.
  if (shutting_down_ != nullptr && shutting_down_->load()) {
    return to_grpc_status(absl::UnavailableError("daemon is shutting down"));
  }
  return no_manager();
}

grpc::Status PersistenceController::query_persistence_status(
    RpcContext& context, const v2::QueryPersistenceStatusRequest& request,
    v2::QueryPersistenceStatusResponse* response) const {
  if (request.task_id().empty() && request.artifact_id().empty()) {
    return to_grpc_status(absl::InvalidArgumentError("task_id or artifact_id is required"));
  }
  return no_manager();
}

}  // namespace marrowgate::daemon
