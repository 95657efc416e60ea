// ExecutePlan: the daemon's ingress for plans. A plan naming an instance goes whole to that
// instance's node agent; any other plan runs here, one step after another, its worker steps
// turned into the daemon's own calls (prefetch, prefetch of a set, placement pin and unpin).

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/store/components/node_agent_forwarding.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/service/api/lease_controller.h"
#include "daemon/service/api/materialization_controller.h"
#include "daemon/service/api/store_daemon_service_impl.h"
#include "daemon/service/api/materialization_controller.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/state/core/owner_shares.h"
#include "daemon/state/core/worker_identity.h"
#include "daemon/state/peers/instance_directory_cache.h"
#include "marrowgate/daemon/v2/rules/server_rules.h"
#include "marrowgate/node_agent/v1/node_agent.pb.h"
#include "marrowgate/rules/artifact_set.h"
#include "marrowgate/rules/deterministic.h"
#include "marrowgate/rules/operation_rules.h"
#include "marrowgate/rules/plan_rules.h"

namespace marrowgate::daemon {

// What the steps of one call share: the request, its id and the instant every plan budget is
// measured from.
struct StoreDaemonServiceImpl::PlanCall {
  // Held by reference, so a PlanCall must not outlive the request. ExecutePlan builds it on its
  // own stack and every step runs before that call returns.
  const v2::ExecutePlanRequest& request;
  std::string request_id;
  // Unix milliseconds, taken once after admission. The local budget checks and the start time
  // handed to the node agent both come from it, so time spent on earlier steps or on finding the
  // route counts against the plan.
  int64_t start_ms = 0;
  grpc::ServerContext* server_context = nullptr;

  const plan::v1::PlanSpec& plan() const { return request.plan(); }
};

namespace {

namespace na = node_agent::v1;
// Shared by the per-step check and the routed path, so a spent budget reads the same whether it
// ends one step or the whole call.
constexpr absl::string_view kDeadlineSpent = "CallContext deadline exceeded";

// Unix milliseconds on the same clock as PlanCall::start_ms, so the two can be compared.
int64_t now_ms() { return absl::ToUnixMillis(absl::Now()); }

// Writes a step's (or an item's) outcome, stamped with the time it was written. Without a code
// the status carries no error.
void set_plan_step_status(na::OperationStatus& status, na::OperationState state,
                          absl::string_view message, std::optional<absl::StatusCode> code = {},
                          bool retryable = false) {
  status.set_state(state);
  status.set_message(std::string(message));
  const int64_t ms = now_ms();
  // Both halves come from one reading of the clock: 1500 ms becomes 1 second and 500000000 nanos.
  status.mutable_as_of()->set_seconds(ms / 1000);
  status.mutable_as_of()->set_nanos(static_cast<int32_t>((ms % 1000) * 1000000));
  if (!code.has_value()) {
    // A success has to leave before mutable_error() below, which creates the error message merely
    // by being called and would make has_error() true.
    status.clear_error();
    return;
  }
  na::OperationError& error = *status.mutable_error();
  error.set_status_code(std::string(rules::status_code_name(*code)));
  error.set_message(std::string(message));
  error.set_retryable(retryable);
}

// The message lands twice, in the status and in its error, so a caller that reads only one of them
// still sees the reason.
void set_failed(na::OperationStatus& status, absl::string_view message, absl::StatusCode code,
                bool retryable = false) {
  set_plan_step_status(status, na::OPERATION_STATE_FAILED, message, code, retryable);
}

// A called service's failure as the step's outcome: the prefix and its message, its code,
// retryable by the step rule.
void set_call_failed(na::OperationStatus& status, absl::string_view prefix,
                     const grpc::Status& failure) {
  // gRPC and absl number their status codes alike (5 is NOT_FOUND in both), so the cast keeps the
  // code. The set prefetch and the forwarding path rely on the same match.
  const auto code = static_cast<absl::StatusCode>(failure.error_code());
  set_failed(status, absl::StrCat(prefix, failure.error_message()), code,
             rules::is_retryable_step_code(code));
}

// Fills in the id, target and action just as for a step that ran, so a caller can match results to
// its plan. The outcome is retryable because the step itself was never tried.
void record_skipped_step(na::ExecutePlanResponse& out, const plan::v1::PlanStep& step) {
  na::StepResult& result = *out.add_steps();
  result.set_step_id(step.step_id());
  result.set_target_id(step.target().target_id());
  result.set_action(std::string(rules::plan_action_name(step.action())));
  set_plan_step_status(*result.mutable_status(), na::OPERATION_STATE_CANCELLED,
                       "skipped due to prior failure", absl::StatusCode::kCancelled, true);
}

// Host memory for -1, else the GPU the process-wide registry knows under the ordinal.
struct PlanDevice {
  // The defaults describe host memory, so a plain PlanDevice{} is the answer for -1. An empty uuid
  // later tells prefetch_request to leave the device uuid unset.
  v2::DeviceType type = v2::DEVICE_TYPE_CPU;
  std::string uuid;
};
// An empty result means the ordinal names no device here, and the callers turn it into
// FAILED_PRECONDITION. So -1 gives host memory, -2 gives nothing without asking the registry, and
// 0 gives a GPU only if the registry holds a uuid for it.
std::optional<PlanDevice> resolve_plan_device(int32_t device_id) {
  if (device_id == -1) return PlanDevice{};
  if (device_id < 0) return std::nullopt;
  store::DeviceKey gpu = store::replica::GpuUuidRegistry::instance().gpu_location(device_id);
  if (gpu.uuid.empty()) return std::nullopt;
  return PlanDevice{v2::DEVICE_TYPE_GPU, gpu.uuid};
}

std::string device_not_found(absl::string_view prefix, int32_t device_id) {
  return absl::StrCat(prefix, "Device ordinal ", device_id, " not found in daemon device map");
}

// The request of a prefetch: no lease, no wait, on this daemon's own behalf.
v2::MaterializeReplicaRequest prefetch_request(const common::v1::ArtifactSelection& selection,
                                               const PlanDevice& device,
                                               std::string replica_uuid) {
  v2::MaterializeReplicaRequest request;
  *request.mutable_selection() = selection;
  request.set_pid(static_cast<int32_t>(getpid()));
  request.set_lease_mode(v2::LEASE_MODE_NO_LEASE);
  request.set_wait_for_completion(false);
  request.set_target_device_type(device.type);
  if (!device.uuid.empty()) request.set_device_uuid(device.uuid);
  // The replica uuid is the operation id the caller built with make_ingress_operation_id, which
  // ties the load to the plan step that asked for it.
  request.set_replica_uuid(std::move(replica_uuid));
  return request;
}

// False (with the step failed, retryable) once the plan's budget is spent; a budget left only
// lets the action go on, it is not handed to the call.
bool within_plan_budget(const plan::v1::CallContext& context, int64_t start_ms,
                        na::OperationStatus& status) {
  // No value means there is no budget to enforce, and the action goes on. Exactly 0 left already
  // counts as spent, so a plan with deadline_ms 0 fails at its first check.
  const std::optional<int64_t> remaining =
      rules::remaining_plan_budget_ms(context, start_ms, now_ms());
  if (remaining.has_value() && *remaining <= 0) {
    set_failed(status, kDeadlineSpent, absl::StatusCode::kDeadlineExceeded, true);
    return false;
  }
  return true;
}

}  // namespace

// A gRPC error means the plan as a whole was refused or could not be forwarded. A step that fails
// in a local run is no such error: the call answers OK, with ok=false and the details in
// terminal_result.
grpc::Status StoreDaemonServiceImpl::ExecutePlan(grpc::ServerContext* context,
                                                 const v2::ExecutePlanRequest* request,
                                                 v2::ExecutePlanResponse* response) {
  grpc::Status refused = check_startup_gate_();
  if (!refused.ok()) return refused;
  // Refuses the call when gateway ingress is off or the execution class is not terminal-only,
  // before the plan's steps are looked at.
  absl::Status admitted =
      wire::check_execute_plan_admission(*request, options_.gateway_ingress_enabled);
  if (!admitted.ok()) return to_grpc_status(admitted);

  const absl::Time received = absl::Now();
  PlanCall call{*request, wire::execute_plan_request_id(request->plan().context().request_id(),
                                                        received),
                absl::ToUnixMillis(absl::Now()), context};

  // Three outcomes: an id routes the plan, NotFound means no step names an instance and the plan
  // runs here, and anything else refuses it. Two steps naming i1 are one route; i1 and i2 together
  // are refused, as is an instance step without an id.
  absl::StatusOr<std::string> instance = rules::find_routed_instance_id(request->plan());
  if (!instance.ok() && !absl::IsNotFound(instance.status())) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        std::string(instance.status().message()));
  }
  if (absl::IsNotFound(instance.status())) {
    na::ExecutePlanResponse local;
    grpc::Status rejected = execute_plan_locally_(call, local);
    // Reached when the plan itself is refused, for example for a duplicate step id. The caller
    // then gets the status alone, without a terminal result.
    if (!rejected.ok()) return rejected;
    absl::StatusOr<std::string> bytes = rules::serialize_deterministically(local);
    if (!bytes.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, std::string(bytes.status().message()));
    // The request id and the overall ok repeat what is inside the serialized result, so a caller
    // can read them without parsing it. They must stay equal to the inner values.
    response->set_request_id(call.request_id);
    response->set_ok(local.ok());
    response->set_terminal_result(*std::move(bytes));
    return grpc::Status::OK;
  }

  // The routed path: the whole plan goes to the instance's node agent, its steps unread; the
  // agent judges their graph. A missing directory is a guard no call reaches: the kernel makes
  // its directory cache in its constructor and the wiring always hands it over.
  if (deps_.instance_directory == nullptr) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                        "instance execution directory cache is unavailable");
  }
  // The configured budget is raised to at least 1 ms before the plan is consulted, so a setting of
  // 0 enters the rule as 1.
  const uint64_t budget_ms = rules::effective_staleness_budget_ms(
      request->plan(),
      std::max<uint64_t>(1, options_.byte_artifact_routing.worker_directory_staleness_budget_ms));
  absl::StatusOr<InstanceRoute> route = deps_.instance_directory->resolve_instance(
      *instance, absl::Now(), absl::Milliseconds(budget_ms));
  // The directory's own code reaches the caller, for example NOT_FOUND for an instance it does not
  // list or UNAVAILABLE when there is no global store to refresh from.
  if (!route.ok()) return to_grpc_status(route.status());
  if (route->execution_host_kind != "node_agent_grpc") {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        "instance execution host kind is unsupported");
  }
  // Worker steps may travel with an instance's plan only if they name the daemon that hosts the
  // instance, which need not be this one. With i1 on d9, a worker step for d9 goes along, while
  // one for d1 refuses the whole plan.
  absl::Status targets = rules::validate_instance_routed_targets(request->plan(), route->daemon_id);
  if (!targets.ok()) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(targets.message()));
  }
  const absl::Time call_start = absl::FromUnixMillis(call.start_ms);
  if (request->plan().context().has_deadline_ms()) {
    const std::optional<int64_t> remaining =
        rules::remaining_plan_budget_ms(request->plan().context(), call.start_ms, now_ms());
    // Checked after the directory lookup and before any connection, so a plan whose time went into
    // finding the route never reaches the agent.
    if (remaining.has_value() && *remaining <= 0) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(kDeadlineSpent));
    }
  }
  // gRPC reports a call without a client deadline as time_point::max(). It is mapped to
  // InfiniteFuture here so that it is not converted as if it were a real instant.
  const absl::Time incoming_deadline =
      context != nullptr && context->deadline() != std::chrono::system_clock::time_point::max()
          ? absl::FromChrono(context->deadline())
          : absl::InfiniteFuture();
  absl::StatusOr<v2::ExecutePlanResponse> forwarded = store::components::forward_plan_to_node_agent(
      route->execution_endpoint, *request, call_start, incoming_deadline);
  if (!forwarded.ok()) {
    // The agent's own code and message, unchanged (also UNKNOWN and the like).
    return grpc::Status(static_cast<grpc::StatusCode>(forwarded.status().code()),
                        std::string(forwarded.status().message()));
  }
  *response = *std::move(forwarded);
  // The response is the agent's as a whole, including its request_id, which can differ from the
  // one in the call built above.
  return grpc::Status::OK;
}

// run_plan_steps picks the order and calls back for each step it runs; the turns it returns also
// name the steps it skipped. The status is an error only when the plan was refused; failed steps
// are reported in out.
grpc::Status StoreDaemonServiceImpl::execute_plan_locally_(const PlanCall& call,
                                                           na::ExecutePlanResponse& out) const {
  out.set_request_id(call.request_id);
  const plan::v1::PlanSpec& plan = call.plan();
  absl::StatusOr<std::vector<rules::PlanStepTurn>> turns =
      rules::run_plan_steps(plan, [&](const plan::v1::PlanStep& step) {
        na::StepResult& result = *out.add_steps();
        result.set_step_id(step.step_id());
        result.set_target_id(step.target().target_id());
        result.set_action(std::string(rules::plan_action_name(step.action())));
        run_plan_step_(call, step, result);
        // Only SUCCESS lets the run go on. A set prefetch that ends DEGRADED therefore stops it
        // too, and the steps after it are recorded as skipped.
        return result.status().state() == na::OPERATION_STATE_SUCCESS;
      });
  if (!turns.ok()) return to_grpc_status(turns.status());

  // The run wrote the results of the steps it ran; the skipped ones take their slots in turn
  // order, so the response lists every step once, in the order the steps were taken.
  na::ExecutePlanResponse ordered;
  ordered.set_request_id(call.request_id);
  // Walks the results in the order they were run and advances only on turns that ran. If A
  // succeeds, B fails and C is skipped, out holds A and B, the new list gets A, B, C, and next_run
  // ends at 2.
  int next_run = 0;
  for (const rules::PlanStepTurn& turn : *turns) {
    if (turn.skipped) {
      // step_index is the step's position in the plan, which differs from its turn when a step is
      // listed before one it depends on.
      record_skipped_step(ordered, plan.steps(turn.step_index));
    } else {
      // The swap leaves an empty message behind in out, which does no harm because out is replaced
      // as a whole below.
      ordered.add_steps()->Swap(out.mutable_steps(next_run++));
    }
  }
  // Starts true, so an empty plan succeeds. A single failed, degraded or skipped step makes the
  // whole result not ok.
  bool ok = true;
  for (const na::StepResult& result : ordered.steps()) {
    ok = ok && result.status().state() == na::OPERATION_STATE_SUCCESS;
  }
  ordered.set_ok(ok);
  out = std::move(ordered);
  return grpc::Status::OK;
}

// Checks run from the outside in: kind of target, then its id, then dry run, then the action. Each
// branch must write a status, since the caller reads the state to decide whether the run goes on.
void StoreDaemonServiceImpl::run_plan_step_(const PlanCall& call, const plan::v1::PlanStep& step,
                                            na::StepResult& result) const {
  na::OperationStatus& status = *result.mutable_status();
  switch (step.target().target_type()) {
    case plan::v1::TARGET_TYPE_WORKER:
      break;
    case plan::v1::TARGET_TYPE_CLUSTER:
      set_failed(status, "cluster targets are not executable via daemon ingress",
                 absl::StatusCode::kFailedPrecondition);
      return;
    // Also takes a step that sets no target at all. Instance targets do not get this far, because
    // a plan that names one is routed as a whole.
    default:
      set_failed(status, "unknown target type", absl::StatusCode::kInvalidArgument);
      return;
  }
  const std::string identity =
      deps_.worker_identity != nullptr ? deps_.worker_identity->kernel_identity() : std::string();
  // A step for another worker fails here and is not passed on to it.
  if (step.target().target_id() != identity) {
    set_failed(status, "worker target does not match this agent",
               absl::StatusCode::kFailedPrecondition);
    return;
  }
  // A dry run has checked the order of the steps and their targets by now, but not the action, its
  // device or the budget. No controller is called.
  if (call.request.dry_run()) {
    set_plan_step_status(status, na::OPERATION_STATE_SUCCESS, "dry-run");
    return;
  }
  switch (step.action().kind_case()) {
    case plan::v1::PlanAction::kPrefetch:
      execute_plan_prefetch_(call, step, result);
      return;
    case plan::v1::PlanAction::kPinDeviceResidency:
      execute_plan_pin_(call, step, result);
      return;
    case plan::v1::PlanAction::kUnpinDeviceResidency:
      execute_plan_unpin_(call, step, result);
      return;
    case plan::v1::PlanAction::kPrefetchSet:
      execute_plan_prefetch_set_(call, step, result);
      return;
    // Covers a step without an action as well as kinds this daemon does not run, such as publish.
    default:
      set_failed(status, "unknown action", absl::StatusCode::kInvalidArgument);
      return;
  }
}

void StoreDaemonServiceImpl::execute_plan_prefetch_(const PlanCall& call,
                                                    const plan::v1::PlanStep& step,
                                                    na::StepResult& result) const {
  na::OperationStatus& status = *result.mutable_status();
  // Comes before the device lookup, so a late step reports the spent budget even if its device is
  // unknown too.
  if (!within_plan_budget(call.plan().context(), call.start_ms, status)) return;
  const plan::v1::PrefetchAction& action = step.action().prefetch();
  std::optional<PlanDevice> device = resolve_plan_device(action.device_id());
  if (!device.has_value()) {
    set_failed(status, device_not_found("prefetch failed: ", action.device_id()),
               absl::StatusCode::kFailedPrecondition);
    return;
  }
  // The nullopt stands where a set prefetch passes its digest. The last argument joins request and
  // step ids: request r1 and step s give "r1-s".
  v2::MaterializeReplicaRequest request = prefetch_request(
      action.selection(), *device,
      rules::make_ingress_operation_id(call.plan().context(), "prefetch", step.target().target_id(),
                                       action.selection(), action.device_id(), std::nullopt,
                                       absl::StrCat(call.request_id, "-", step.step_id())));
  v2::MaterializeReplicaResponse response;
  // The lambda bounds the life of the RpcContext to the controller call, so it is finished before
  // the step's outcome is written. The other actions use the same shape.
  grpc::Status done = [&] {
    RpcContext rpc("ExecutePlanPrefetch", call.server_context, options_.telemetry_enabled);
    return deps_.materialization_controller->materialize_replica(rpc, request, response);
  }();
  if (done.ok()) {
    set_plan_step_status(status, na::OPERATION_STATE_SUCCESS, "prefetch issued");
  } else {
    set_call_failed(status, "prefetch failed: ", done);
  }
}

// Gives each item its own outcome and then sums them up in the step's status. There is no budget
// check for the step as a whole; each item makes its own.
void StoreDaemonServiceImpl::execute_plan_prefetch_set_(const PlanCall& call,
                                                        const plan::v1::PlanStep& step,
                                                        na::StepResult& result) const {
  na::OperationStatus& status = *result.mutable_status();
  const plan::v1::PrefetchSetAction& action = step.action().prefetch_set();
  // Yields the items in canonical order, not as sent: a set listed as mi2:b, mi2:a is tried, and
  // reported, as mi2:a, mi2:b.
  absl::StatusOr<rules::CanonicalArtifactSet> items = rules::resolve_artifact_set_ref(action);
  if (!items.ok()) {
    // INVALID_ARGUMENT is kept for a malformed reference; every other code is folded into
    // FAILED_PRECONDITION.
    set_failed(status, absl::StrCat("prefetch_set failed: ", items.status().message()),
               absl::IsInvalidArgument(items.status()) ? absl::StatusCode::kInvalidArgument
                                                       : absl::StatusCode::kFailedPrecondition);
    return;
  }
  const std::string& digest = action.artifact_set().set_digest_hex();
  // Created only once the set is resolved. A refused reference thus leaves the step without a set
  // result, while an unknown device leaves one with the digest and no outcomes.
  na::ArtifactSetResult& set_result = *result.mutable_artifact_set_result();
  set_result.set_set_digest_hex(digest);
  std::optional<PlanDevice> device = resolve_plan_device(action.device_id());
  if (!device.has_value()) {
    set_failed(status, device_not_found("prefetch_set failed: ", action.device_id()),
               absl::StatusCode::kFailedPrecondition);
    return;
  }

  std::optional<absl::StatusCode> first_failure;  // of the items in identity order
  for (size_t i = 0; i < items->size(); ++i) {
    const rules::CanonicalArtifactSetItem& item = (*items)[i];
    na::ArtifactSetItemResult& outcome = *set_result.add_outcomes();
    common::v1::SelectionIdentity& identity = *outcome.mutable_item_identity();
    identity.set_artifact_id(item.identity.artifact_id);
    identity.set_logical_layout_hash(item.identity.logical_layout_hash);
    identity.set_selection_hash(item.identity.selection_hash);
    outcome.set_artifact_id(item.identity.artifact_id);
    na::OperationStatus& item_status = *outcome.mutable_status();
    // Asked anew for each item, so a budget that runs out midway fails the remaining items while
    // the earlier outcomes stand.
    if (!within_plan_budget(call.plan().context(), call.start_ms, item_status)) {
      if (!first_failure.has_value()) first_failure = absl::StatusCode::kDeadlineExceeded;
      // Goes on to the next item instead of leaving the loop, so that each item gets an outcome
      // and the total counted below is the size of the set.
      continue;
    }
    // The item's index ends the id, so items of one step differ: request r1 and step s give
    // "r1-s-0", then "r1-s-1".
    v2::MaterializeReplicaRequest request = prefetch_request(
        item.selection, *device,
        rules::make_ingress_operation_id(
            call.plan().context(), "prefetch_set", step.target().target_id(), item.selection,
            action.device_id(), digest, absl::StrCat(call.request_id, "-", step.step_id(), "-", i)));
    v2::MaterializeReplicaResponse response;
    // Each item has an RpcContext of its own, so a set of two counts as two calls in the request
    // metrics.
    grpc::Status done = [&] {
      RpcContext rpc("ExecutePlanPrefetchSet", call.server_context, options_.telemetry_enabled);
      return deps_.materialization_controller->materialize_replica(rpc, request, response);
    }();
    if (done.ok()) {
      set_plan_step_status(item_status, na::OPERATION_STATE_SUCCESS, "local_replica_ready");
    } else {
      set_call_failed(item_status, "prefetch_set failed: ", done);
      if (!first_failure.has_value()) {
        first_failure = static_cast<absl::StatusCode>(done.error_code());
      }
    }
  }

  const int n = set_result.outcomes_size();
  // Of three items, one failure gives "2/3" and a DEGRADED step, three failures give "0/3" and a
  // FAILED one.
  int failed = 0;
  for (const na::ArtifactSetItemResult& outcome : set_result.outcomes()) {
    if (outcome.status().state() != na::OPERATION_STATE_SUCCESS) ++failed;
  }
  const std::string summary = absl::StrCat("prefetch_set guarantees local_replica_ready only: ",
                                           n - failed, "/", n, " items reached that floor");
  // An empty set has no first failure either, and succeeds with "0/0".
  if (!first_failure.has_value()) {
    set_plan_step_status(status, na::OPERATION_STATE_SUCCESS, summary);
    return;
  }
  // The step carries its first failed item's code as the item was refused, kept as a code (a
  // name read back from the item's text knew only some codes and turned the rest into another),
  // and is retryable by the same rule as every step.
  set_plan_step_status(status,
                       failed < n ? na::OPERATION_STATE_DEGRADED : na::OPERATION_STATE_FAILED,
                       summary, *first_failure, rules::is_retryable_step_code(*first_failure));
}

void StoreDaemonServiceImpl::execute_plan_pin_(const PlanCall& call,
                                               const plan::v1::PlanStep& step,
                                               na::StepResult& result) const {
  na::OperationStatus& status = *result.mutable_status();
  if (!within_plan_budget(call.plan().context(), call.start_ms, status)) return;
  const plan::v1::PinDeviceResidencyAction& action = step.action().pin_device_residency();
  v2::CreatePlacementLeaseRequest request;
  // Only the artifact and view ids of the selection reach the lease; its layout and selection
  // hashes are not passed on.
  request.set_artifact_id(action.selection().artifact_id());
  request.set_view_id(action.selection().view_id());
  // Passed on as the plan gives it, without resolve_plan_device. The lease controller judges it
  // and answers "invalid device_id" for a device it does not have.
  request.set_device_id(action.device_id());
  // Without a ttl_ms (or with 0) the pin is a placement lease of the default lifetime: no TTL of
  // its own, it ends when its token expires (no step result carries the token, so nothing else
  // would end it).
  if (action.ttl_ms() > 0) {
    // The lease field holds 32 bits, so a longer ttl is capped, not wrapped: 5000000000 ms becomes
    // 4294967295, where a bare cast would give 705032704.
    request.set_ttl_ms(static_cast<uint32_t>(
        std::min<uint64_t>(action.ttl_ms(), std::numeric_limits<uint32_t>::max())));
  }
  v2::CreatePlacementLeaseResponse response;
  grpc::Status done = [&] {
    RpcContext rpc("ExecutePlanPin", call.server_context, options_.telemetry_enabled);
    // The pin is the daemon's own: its token goes to no client (the step result does not carry
    // it), so it is charged to the daemon's share, not to the plan's caller.
    return deps_.lease_controller->create_placement_lease(rpc, request, response,
                                                          ShareOwner::daemon());
  }();
  if (done.ok()) {
    set_plan_step_status(status, na::OPERATION_STATE_SUCCESS, "placement pin created");
  } else {
    set_call_failed(status, "pin failed: ", done);
  }
}

// Releases whatever placement lease the step's token names. Since a pin step does not report its
// token, the token has to come from elsewhere.
void StoreDaemonServiceImpl::execute_plan_unpin_(const PlanCall& call,
                                                 const plan::v1::PlanStep& step,
                                                 na::StepResult& result) const {
  na::OperationStatus& status = *result.mutable_status();
  if (!within_plan_budget(call.plan().context(), call.start_ms, status)) return;
  v2::ReleasePlacementLeaseRequest request;
  // A missing token is not caught here; the lease controller refuses it with "lease_token is
  // required".
  request.set_lease_token(step.action().unpin_device_residency().capability_token());
  v2::ReleasePlacementLeaseResponse response;
  grpc::Status done = [&] {
    RpcContext rpc("ExecutePlanUnpin", call.server_context, options_.telemetry_enabled);
    return deps_.lease_controller->release_placement_lease(rpc, request, response);
  }();
  if (!done.ok()) {
    // The status is looked at first, because released() says something only about a call that
    // succeeded.
    set_call_failed(status, "unpin failed: ", done);
  } else if (response.released()) {
    set_plan_step_status(status, na::OPERATION_STATE_SUCCESS, "placement pin released");
  } else {
    // The call succeeded but this step did not release the pin, for instance because another
    // release took the token in between. It is not retryable: the token is gone, and a second try
    // would not find it.
    set_failed(status, "placement pin release failed", absl::StatusCode::kFailedPrecondition);
  }
}

}  // namespace marrowgate::daemon
