// The layout and operation calls the controller answers itself, through the global store: the
// layouts of an artifact, registering a canonical layout, and reading or waiting for a
// long-running operation (running the daemon's own check of the operation's kind).

#include <algorithm>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/service/api/materialization_controller.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/rpc_context.h"
#include "grpcpp/server_context.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"
#include "marrowgate/rules/operation_rules.h"

namespace marrowgate::daemon {
namespace {

grpc::Status invalid(const char* message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, message);
}
grpc::Status not_connected() {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "GlobalStoreClient not connected");
}
grpc::Status shutting_down() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "daemon is shutting down");
}

}  // namespace

// Lengthens the pause between polls by a fifth, up to kOperationPollCap: 100 ms gives 120 ms, then
// 144 ms, as long as the cap is higher. Multiplying before dividing matters, since 12 / 10 on its
// own is the integer 1 and the interval would never grow.
absl::Duration next_operation_poll_interval(absl::Duration interval) {
  return std::min(interval * 12 / 10, kOperationPollCap);
}

// The null test comes first, so a controller without a store client counts as not connected.
bool MaterializationController::global_store_connected_() const {
  return global_store_ != nullptr && global_store_->is_connected();
}

// A controller given no flag never counts as shutting down. The flag is loaded afresh at each
// call, so wait_operation sees a stop that begins in the middle of its wait.
bool MaterializationController::shutting_down_() const {
  return shutting_down_flag_ != nullptr && shutting_down_flag_->load();
}

grpc::Status MaterializationController::list_artifact_layouts(
    RpcContext& context, const v2::ListArtifactLayoutsRequest& request,
    v2::ListArtifactLayoutsResponse& response) const {
  // Set before the checks, so the span of a refused call names the artifact too.
  context.span().set_attribute("mw.artifact.id", request.artifact_id());
  if (request.artifact_id().empty()) return invalid("artifact_id is required");
  if (!global_store_connected_()) return not_connected();
  absl::StatusOr<std::vector<std::string>> layouts =
      global_store_->list_artifact_layouts(request.artifact_id());
  if (!layouts.ok()) return to_grpc_status(layouts.status());
  for (std::string& id : *layouts) response.add_layout_ids(std::move(id));
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status MaterializationController::ensure_canonical_layout(
    RpcContext& context, const v2::EnsureCanonicalLayoutRequest& request,
    v2::EnsureCanonicalLayoutResponse& response) const {
  context.span().set_attribute("mw.artifact.id", request.artifact_id());
  context.span().set_attribute("mw.layout.index_multihash", request.index_multihash());
  context.span().set_attribute("mw.layout.attach_to_artifact", request.attach_to_artifact());
  if (!global_store_connected_()) return not_connected();
  layout::v1::LayoutSpec spec;
  if (request.has_layout()) {
    spec = request.layout();
  } else {
    spec.set_layout_schema_version(1);
  }
  // The request's own index_multihash wins over the one inside its layout: with A in the layout
  // and B in the request, B is stored; with the request's field empty, A stays.
  if (!request.index_multihash().empty()) spec.set_index_multihash(request.index_multihash());
  // The branch above covers a request without a layout; this covers a layout sent with the version
  // left at 0.
  if (spec.layout_schema_version() == 0) spec.set_layout_schema_version(1);
  // Tested after the merge, since either source may have supplied the hash.
  if (spec.index_multihash().empty()) return invalid("index_multihash is required");
  absl::StatusOr<std::string> layout_id =
      global_store_->put_layout_spec(spec, request.canonical_index_data(), "");
  if (!layout_id.ok()) return to_grpc_status(layout_id.status());
  response.set_layout_id(*layout_id);
  if (request.attach_to_artifact()) {
    // The layout is stored by now; only its attachment is refused.
    if (request.artifact_id().empty()) {
      return invalid("artifact_id is required when attach_to_artifact=true");
    }
    absl::Status attached =
        global_store_->attach_layout_to_artifact(request.artifact_id(), *layout_id);
    if (!attached.ok()) return to_grpc_status(attached);
  }
  context.mark_ok();
  return grpc::Status::OK;
}

// Reads one operation and runs the daemon's check on it, for get_operation and wait_operation.
// Callers must have tested global_store_connected_() first, as global_store_ is used here without
// a null test. `out` is written on success alone, so after an error it keeps what it held.
grpc::Status MaterializationController::fetch_operation_(
    const operation::v1::GetOperationRequest& request,
    operation::v1::GetOperationResponse& out) const {
  absl::StatusOr<operation::v1::GetOperationResponse> fetched =
      global_store_->get_operation(request);
  if (!fetched.ok()) return to_grpc_status(fetched.status());
  // Must come before the dispatch, which picks its handler by the kind in the ref: the caller's
  // ref is applied first, so the check sees the result.
  if (request.has_ref()) rules::fill_operation_ref(request.ref(), fetched->mutable_ref());
  // A refusal by the handler becomes the answer and the fetched operation is dropped. A kind with
  // no handler passes with OK.
  absl::Status accepted = operation_handlers_.dispatch(fetched->ref(), absl::Now());
  if (!accepted.ok()) return to_grpc_status(accepted);
  out = *std::move(fetched);
  return grpc::Status::OK;
}

grpc::Status MaterializationController::get_operation(
    RpcContext& context, const operation::v1::GetOperationRequest& request,
    operation::v1::GetOperationResponse& response) const {
  context.span().set_attribute("mw.operation.id", request.operation_id());
  if (request.operation_id().empty()) return invalid("operation_id is required");
  if (shutting_down_()) return shutting_down();
  if (!global_store_connected_()) return not_connected();
  grpc::Status fetched = fetch_operation_(request, response);
  if (fetched.ok()) context.mark_ok();
  return fetched;
}

grpc::Status MaterializationController::wait_operation(
    RpcContext& context, const v2::WaitOperationRequest& request,
    v2::WaitOperationResponse& response) const {
  context.span().set_attribute("mw.operation.id", request.operation_id());
  if (request.operation_id().empty()) return invalid("operation_id is required");
  if (shutting_down_()) return shutting_down();
  if (!global_store_connected_()) return not_connected();
  // A timeout_ms of 0 means no limit: the loop condition then stays true, and one of the returns
  // inside ends the wait.
  const absl::Time deadline = request.timeout_ms() == 0
                                  ? absl::InfiniteFuture()
                                  : absl::Now() + absl::Milliseconds(request.timeout_ms());
  operation::v1::GetOperationRequest fetch;
  fetch.set_operation_id(request.operation_id());
  if (request.has_ref()) *fetch.mutable_ref() = request.ref();
  absl::Duration interval = kOperationPollFirst;
  while (absl::Now() < deadline) {
    // A later poll overwrites the operation from the one before. A fetch error ends the wait at
    // once, without a retry, even when time is left.
    grpc::Status fetched = fetch_operation_(fetch, *response.mutable_operation());
    if (!fetched.ok()) return fetched;
    if (rules::is_terminal_operation_state(response.operation().status().state())) {
      context.mark_ok();
      return grpc::Status::OK;
    }
    // The sleep is not shortened to the deadline, so the wait can end up to one interval after it.
    absl::SleepFor(interval);
    interval = next_operation_poll_interval(interval);
    // A wait without a timeout would otherwise hold its handler thread through shutdown, so the
    // daemon's stop would never end, and a caller that gave up would keep a thread and the store
    // polled for ever.
    if (shutting_down_()) return shutting_down();
    // An RpcContext may hold no server context; there is then no cancellation to ask about.
    grpc::ServerContext* server = context.server_context();
    if (server != nullptr && server->IsCancelled()) {
      return grpc::Status(grpc::StatusCode::CANCELLED, "WaitOperation cancelled by the caller");
    }
  }
  // Out of time: one last read catches an operation that finished during the final sleep. Running
  // out of time is not an error, so the answer can be OK with a state that is not terminal, and
  // the caller has to look at the state to know whether the operation ended.
  grpc::Status last = fetch_operation_(fetch, *response.mutable_operation());
  if (last.ok()) context.mark_ok();
  return last;
}

}  // namespace marrowgate::daemon
