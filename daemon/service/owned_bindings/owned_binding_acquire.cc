// AcquireBindingValue: a local runtime process takes a lease on a binding value and maps its
// memory by the IPC handle. Three roads (a staged value of a group realization, a local serving
// ref, a binding value ref with its reservation capability); each leaves exactly one cleanup
// lease of the caller whose end gives the acquisition back, and undoes its own acquisition or
// lease when a later step fails.

#include <functional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/service/materialization/realization/controller_realization_plan.h"
#include "daemon/service/materialization/realization/controller_realization_planner.h"
#include "daemon/service/owned_bindings/owned_binding_service.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/handles/handle_lease_registry.h"
#include "glog/logging.h"
#include "grpcpp/server_context.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::daemon {
namespace {

namespace ob = owned_binding;
namespace gs = global_store::v1;

grpc::Status fail(grpc::StatusCode code, std::string_view message) {
  return grpc::Status(code, std::string(message));
}

bool same_member(const operation::v1::ServingBindingMemberRef& a,
                 const operation::v1::ServingBindingMemberRef& b) {
  return a.member_id() == b.member_id() && a.member_index() == b.member_index() &&
         a.member_count() == b.member_count() && a.group_id() == b.group_id();
}

std::string handle_text(const std::array<uint8_t, 64>& handle) {
  return std::string(reinterpret_cast<const char*>(handle.data()), handle.size());
}

// The expectations of a local serving ref acquire, against the record (its mutex held).
absl::Status check_local_serving_expectations(const BindingRegistry::Record& r,
                                              const v2::AcquireBindingValueRequest& q)
    ABSL_SHARED_LOCKS_REQUIRED(r.mu) {
  auto refused = [](const char* m) { return absl::FailedPreconditionError(m); };
  if (r.retired) return refused("binding is retired");
  if (!r.retained && r.owner_pid != q.caller_pid()) return refused("binding is not retained");
  if (r.binding_value_id.empty()) return refused("binding has no current value");
  if (!q.expected_daemon_id().empty() && q.expected_daemon_id() != r.daemon_id) {
    return refused("daemon_id mismatch");
  }
  if (!q.expected_daemon_session_id().empty() &&
      q.expected_daemon_session_id() != r.daemon_session_id) {
    return refused("daemon_session_id mismatch");
  }
  if (q.expected_device_uuid() != r.device_uuid) return refused("device_uuid mismatch");
  if (!r.member.member_id().empty() && !same_member(q.expected_member(), r.member)) {
    return refused("member mismatch");
  }
  if (!q.expected_target_layout_hash().empty() &&
      q.expected_target_layout_hash() != r.target_layout_hash) {
    return refused("target_layout_hash mismatch");
  }
  if (r.retained && q.expected_tensor_schema_hash() != r.tensor_schema_hash) {
    return refused("tensor_schema_hash mismatch");
  }
  if (r.retained && q.expected_serving_build_digest() != r.serving_build_digest) {
    return refused("serving_build_digest mismatch");
  }
  return absl::OkStatus();
}

// The cleanup of an acquisition: the end of the caller's lease gives the attachment back.
std::function<void()> release_on_end(BindingRegistry* bindings, std::string id) {
  return [bindings, id = std::move(id)] { bindings->release_attachment(id, absl::Now()); };
}

// The caller's lease on an acquisition just recorded, and the binding's record.
struct Leased {
  std::string token;
  BindingRegistry::RecordHandle record;
};

// Leases an acquisition just recorded to the caller, then finds the binding's record; a failure of
// either undoes what was taken before it.
absl::StatusOr<Leased> lease_recorded(BindingRegistry* bindings, HandleLeaseRegistry* leases,
                                      int32_t pid, const std::string& binding_id,
                                      std::string_view release_warning) {
  absl::StatusOr<std::string> token =
      leases->register_cleanup_lease(pid, release_on_end(bindings, binding_id));
  if (!token.ok()) {
    bindings->release_attachment(binding_id, absl::Now());
    return token.status();
  }
  absl::StatusOr<BindingRegistry::RecordHandle> record = bindings->find(binding_id);
  if (!record.ok()) {
    absl::Status released = leases->release(*token);
    if (!released.ok()) LOG(WARNING) << release_warning << released;
    return record.status();
  }
  return Leased{*std::move(token), *std::move(record)};
}

}  // namespace

grpc::Status OwnedBindingService::acquire_group_staged_value_(
    grpc::ServerContext* call, const v2::GroupRealizationAcquireRef& ref, bool* terminal) const {
  *terminal = false;
  if (ref.transaction_id().empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT,
                "group_realization_acquire.transaction_id is required");
  }
  if (dep_.global_store == nullptr || !dep_.global_store->is_connected()) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "GlobalStoreClient is required for group-aware acquire");
  }
  gs::WaitGroupRealizationPublishedRequest request;
  request.set_transaction_id(ref.transaction_id());
  if (ref.wait_for_publish()) {
    const absl::Duration wait = absl::Milliseconds(std::max<uint32_t>(ref.wait_timeout_ms(), 1));
    request.set_deadline_unix_nanos(absl::ToUnixNanos(absl::Now() + wait));
  }
  // The wait runs within the client's own budget: a longer wait is cut off there. A caller that
  // has gone away ends it, or each abandoned acquire would hold a server thread and a store call
  // for the whole budget and its retries, and a client that cancels many could tie up them all.
  store::components::GlobalStoreRpcOptions options;
  options.is_cancelled = [call] { return call != nullptr && call->IsCancelled(); };
  absl::StatusOr<gs::WaitGroupRealizationPublishedResponse> waited =
      dep_.global_store->wait_group_realization_published(request, options);
  if (!waited.ok()) return to_grpc_status(waited.status());
  if (waited->status() == gs::STATUS_OK &&
      waited->state() == gs::GROUP_REALIZATION_STATE_PUBLISHED) {
    return grpc::Status::OK;
  }
  if (waited->status() == gs::STATUS_TIMED_OUT) {
    return fail(grpc::StatusCode::DEADLINE_EXCEEDED,
                "group realization transaction is not published before deadline");
  }
  if (waited->status() == gs::STATUS_NOT_FOUND) {
    return fail(grpc::StatusCode::NOT_FOUND, "group realization transaction not found");
  }
  if (waited->state() == gs::GROUP_REALIZATION_STATE_ABORTED ||
      waited->state() == gs::GROUP_REALIZATION_STATE_EXPIRED) {
    *terminal = true;
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "group realization transaction is terminal but not published");
  }
  return fail(grpc::StatusCode::FAILED_PRECONDITION,
              "group realization transaction is not published");
}

grpc::Status OwnedBindingService::acquire_by_group_ref_(
    RpcContext& context, const v2::AcquireBindingValueRequest& request,
    v2::AcquireBindingValueResponse& response) const {
  BindingRegistry* bindings = dep_.bindings;
  HandleLeaseRegistry* leases = dep_.handle_leases;
  const std::string& binding_id = request.binding_value_ref().binding_id();
  bool terminal = false;
  grpc::Status published = acquire_group_staged_value_(
      context.server_context(), request.group_realization_acquire(), &terminal);
  if (!published.ok()) {
    // Drop the staged value only once the caller proved it holds it (its staging token):
    // request-chosen ids with any aborted transaction would otherwise drop another binding's
    // staged value, one of a live transaction included, and that value would be lost.
    if (terminal && bindings->validate_group_realization_acquire(request, absl::Now()).ok()) {
      absl::Status dropped =
          bindings->abort_staged_value(binding_id, request.binding_value_ref().binding_value_id(),
                                       "group_realization_terminal_not_published");
      if (!dropped.ok() && !absl::IsNotFound(dropped)) {
        LOG(WARNING) << "failed to remove terminal group staged binding value binding_id="
                     << binding_id
                     << " binding_value_id=" << request.binding_value_ref().binding_value_id()
                     << ": " << dropped;
      }
    }
    return published;
  }
  absl::Status acquired = bindings->acquire_staged_value_ref(request, absl::Now());
  if (!acquired.ok()) return to_grpc_status(acquired);
  absl::StatusOr<Leased> leased =
      lease_recorded(bindings, leases, request.caller_pid(), binding_id,
                     "failed to release staged acquire lease after binding lookup failure: ");
  if (!leased.ok()) return to_grpc_status(leased.status());
  absl::StatusOr<StagedBindingValue> staged =
      bindings->get_staged_value(binding_id, request.binding_value_ref().binding_value_id());
  if (!staged.ok()) {
    absl::Status released = leases->release(leased->token);
    if (!released.ok()) {
      LOG(WARNING) << "failed to release staged acquire lease after staged lookup failure: "
                   << released;
    }
    return to_grpc_status(staged.status());
  }
  std::string layout_id;
  {
    absl::MutexLock lock(&leased->record->mu);
    layout_id = leased->record->binding_layout_id;
  }
  response.set_lease_token(leased->token);
  response.mutable_mem_handle()->set_cuda_ipc_handle(handle_text(staged->ipc_handle));
  response.mutable_mem_handle()->set_lease_token(leased->token);
  response.set_target_index_bytes(staged->target_index_bytes);
  for (const v2::TensorPayloadDescriptor& p : staged->payloads) *response.add_payloads() = p;
  response.set_reservation_bytes(request.reservation_capability().reservation_bytes());
  response.set_acquired_staged_value(true);
  ob::staged_to_binding_value(binding_id, layout_id, *staged, *response.mutable_acquired_value());
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status OwnedBindingService::acquire_by_local_serving_ref_(
    RpcContext& context, const v2::AcquireBindingValueRequest& request,
    v2::AcquireBindingValueResponse& response) const {
  if (request.expected_device_uuid().empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "expected_device_uuid is required");
  }
  if (!request.has_expected_member() || request.expected_member().member_id().empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "expected_member is required");
  }
  if (request.expected_tensor_schema_hash().empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "expected_tensor_schema_hash is required");
  }
  if (request.expected_serving_build_digest().empty()) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "expected_serving_build_digest is required");
  }
  BindingRegistry* bindings = dep_.bindings;
  absl::StatusOr<BindingRegistry::RecordHandle> found =
      bindings->find_by_local_serving_ref(request.local_serving_ref());
  if (!found.ok()) return to_grpc_status(found.status());
  const BindingRegistry::RecordHandle& record = *found;
  std::string id;
  std::array<uint8_t, 64> handle{};
  bool retained = false;
  {
    absl::MutexLock lock(&record->mu);
    absl::Status checked = check_local_serving_expectations(*record, request);
    if (!checked.ok()) return to_grpc_status(checked);
    // Recorded under the same lock as the checks: a retire or replace after them cannot slip
    // in before the acquisition. A retained binding that is not ready is refused here ("binding
    // is not ready"): its memory would reach the runtime while its bytes are still written.
    if (record->retained) {
      absl::Status attached = BindingRegistry::attach_retained_locked(*record, absl::Now());
      if (!attached.ok()) return to_grpc_status(attached);
    }
    id = record->binding_id;
    handle = record->ipc_handle;
    retained = record->retained;
    response.set_target_index_bytes(record->target_index_bytes);
    for (const v2::TensorPayloadDescriptor& p : record->payloads) *response.add_payloads() = p;
    response.set_reservation_bytes(ob::target_layout_reservation_bytes(record->target_layout));
    ob::to_binding_value(*record, *response.mutable_current_value());
    *response.mutable_acquired_value() = response.current_value();
  }
  absl::StatusOr<std::string> token = dep_.handle_leases->register_cleanup_lease(
      request.caller_pid(), retained ? release_on_end(bindings, id) : std::function<void()>([] {}));
  if (!token.ok()) {
    if (retained) bindings->release_attachment(id, absl::Now());
    response.Clear();
    return to_grpc_status(token.status());
  }
  response.set_lease_token(*token);
  response.mutable_mem_handle()->set_cuda_ipc_handle(handle_text(handle));
  response.mutable_mem_handle()->set_lease_token(*token);
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status OwnedBindingService::acquire_by_value_ref_(
    RpcContext& context, const v2::AcquireBindingValueRequest& request,
    v2::AcquireBindingValueResponse& response) const {
  BindingRegistry* bindings = dep_.bindings;
  absl::Status acquired = bindings->acquire_binding_value_ref(request, absl::Now());
  if (!acquired.ok()) return to_grpc_status(acquired);
  absl::StatusOr<Leased> leased = lease_recorded(
      bindings, dep_.handle_leases, request.caller_pid(), request.binding_value_ref().binding_id(),
      "failed to release acquire lease after binding lookup failure: ");
  if (!leased.ok()) return to_grpc_status(leased.status());
  BindingRegistry::Record& record = *leased->record;
  absl::MutexLock lock(&record.mu);
  response.set_lease_token(leased->token);
  response.mutable_mem_handle()->set_cuda_ipc_handle(handle_text(record.ipc_handle));
  response.mutable_mem_handle()->set_lease_token(leased->token);
  response.set_target_index_bytes(record.target_index_bytes);
  for (const v2::TensorPayloadDescriptor& p : record.payloads) *response.add_payloads() = p;
  response.set_reservation_bytes(request.reservation_capability().reservation_bytes());
  ob::to_binding_value(record, *response.mutable_current_value());
  *response.mutable_acquired_value() = response.current_value();
  context.mark_ok();
  return grpc::Status::OK;
}

// Admit the call (a local caller, the controller's plan), then take the road the request names:
// a group's staged value, a local serving ref, or a binding value ref.
grpc::Status OwnedBindingService::acquire_binding_value(
    RpcContext& context, const v2::AcquireBindingValueRequest& request,
    v2::AcquireBindingValueResponse& response) {
  if (dep_.bindings == nullptr) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION, "binding registry unavailable");
  }
  if (dep_.handle_leases == nullptr) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "local handle plane is disabled (no handle leases)");
  }
  if (!request.has_caller_pid() || request.caller_pid() <= 0) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT, "caller_pid is required");
  }
  grpc::ServerContext* call = context.server_context();
  // An empty peer is remote here: a caller whose transport cannot say where it is, wherever it
  // is, would otherwise be handed this host's GPU memory by handle.
  const std::string peer = call != nullptr ? call->peer() : "";
  if (!materialization_target_storage::is_local_peer(peer)) {
    return fail(grpc::StatusCode::PERMISSION_DENIED,
                "AcquireBindingValue is local-only (loopback/UDS)");
  }
  // Every road compares caller_pid with the binding's processes and leases to it: it must be the
  // calling process, as the kernel says it.
  absl::Status caller =
      materialization_target_storage::verify_caller_pid(peer, request.caller_pid(), "caller_pid");
  if (!caller.ok()) return to_grpc_status(caller);
  absl::StatusOr<controller_realization::ControllerRealizationPlan> plan =
      controller_realization::plan_acquire_binding_value(request);
  if (!plan.ok()) return to_grpc_status(plan.status());
  controller_realization::annotate_span(context, *plan);
  absl::Status admitted =
      controller_realization::require_export_kind(*plan, "cuda_ipc_lease", "AcquireBindingValue");
  if (admitted.ok()) {
    admitted =
        controller_realization::require_handle_export_authorities(*plan, "AcquireBindingValue");
  }
  if (!admitted.ok()) return to_grpc_status(admitted);

  if (request.has_group_realization_acquire()) {
    return acquire_by_group_ref_(context, request, response);
  }
  if (request.binding_value_ref().binding_id().empty() && !request.local_serving_ref().empty()) {
    return acquire_by_local_serving_ref_(context, request, response);
  }
  return acquire_by_value_ref_(context, request, response);
}

}  // namespace marrowgate::daemon
