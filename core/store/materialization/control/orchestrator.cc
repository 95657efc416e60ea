/*
 * Chooses where the bytes of one materialization come from and has the backend load them. The
 * request's hints become a policy and a fixed call description; a preferred disk is tried first,
 * then a loop asks the global store for a transport and hands each grant to the route stage, and a
 * possible disk source is the last resort. A mutable selection state carries the attempt count,
 * the last error and the canonical fallback flag between the loop, the route stage and the final
 * choice of status. The context must be checked before the policy is built, because building it
 * already calls the store client.
 */
#include "core/store/materialization/control/orchestrator.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/otel/metrics.h"
#include "core/common/string_view.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/materialization/control/route_stage.h"
#include "glog/logging.h"

namespace marrowgate::store::materialization::control {
namespace {

using components::ReplicaTransportAssignment;
using loading::ReplicaHandle;
using loading::SourcePreference;

struct SelectionMetrics {
  std::shared_ptr<common::otel::ICounter> attempt;
  std::shared_ptr<common::otel::ICounter> exhausted;
  std::shared_ptr<common::otel::ICounter> success;
  std::shared_ptr<common::otel::ICounter> stale;
  std::shared_ptr<common::otel::ICounter> view_fallback;
  std::shared_ptr<common::otel::ICounter> route_selected;
};

// Created once per process, from the provider current at the first use.
const SelectionMetrics& selection_metrics() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers share
  // one set of counters. The object is not deleted, which keeps the returned reference usable even
  // while other statics are being destroyed at exit.
  static const SelectionMetrics* metrics = [] {
    std::shared_ptr<common::otel::IMeter> meter = common::otel::get_meter_provider()->get_meter(
        common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "");
    // The counters are matched to the struct's fields by position, so this list must stay in the
    // order in which SelectionMetrics declares them; a swap would compile and silently count under
    // the wrong name.
    return new SelectionMetrics{
        meter->create_double_counter("mw_p2p_source_reselection_attempt_total", "", ""),
        meter->create_double_counter("mw_p2p_source_reselection_exhausted_total", "", ""),
        meter->create_double_counter("mw_p2p_source_reselection_success_total", "", ""),
        meter->create_double_counter("mw_p2p_stale_source_detected_total", "", ""),
        meter->create_double_counter("mw_view_transport_fallback_total", "", ""),
        meter->create_double_counter("mw_view_transport_route_selected_total", "", "")};
  }();
  return *metrics;
}

// Takes a pointer to member instead of a counter, so that callers need not touch
// selection_metrics() themselves and its first, possibly throwing, construction happens under the
// handler below.
void add_one(std::shared_ptr<common::otel::ICounter> SelectionMetrics::*which,
             common::otel::Attributes attributes) {
  // Both the lookup and the add are covered. If building the counters throws, the static stays
  // uninitialised and the next call tries again; either way the load being counted goes on.
  try {
    (selection_metrics().*which)->add(1.0, attributes);
  } catch (const std::exception&) {
    VLOG(2) << "source selection metrics unavailable";
  }
}

// Negative attempts are reported as "0", so the label stays a plain non-negative number: -1 gives
// "0" and 12 gives "12".
std::string attempt_text(int32_t attempt) { return absl::StrCat(attempt < 0 ? 0 : attempt); }


}  // namespace

std::optional<components::TransportSchedulingGroup> scheduling_group_of(
    const loading::MaterializeHints& hints) {
  if (!hints.group_membership.has_value()) return std::nullopt;
  const loading::GroupMembership& member = *hints.group_membership;
  // The split is at the first colon, so later colons stay in the id: "shard:g-1" gives kind
  // "shard" and id "g-1", while "shard:a:b" gives id "a:b".
  const size_t colon = member.group_key.find(':');
  if (colon == std::string::npos) return std::nullopt;
  components::TransportSchedulingGroup group;
  group.group_kind = member.group_key.substr(0, colon);
  group.group_id = member.group_key.substr(colon + 1);
  group.total_parts = member.total_parts;
  group.part_id = member.part_id;
  group.epoch = member.epoch;
  // Catches ":g-1" (no kind), "shard:" (no id) and a member without a part. The request then goes
  // out with no scheduling group at all instead of a half-filled one.
  if (group.group_id.empty() || group.group_kind.empty() || group.part_id.empty()) {
    return std::nullopt;
  }
  return group;
}

// The transport failure path passes the number of the retry about to start, so the first failure
// is counted with attempt 1. The exhausted counter gets the number of the attempt that was the
// last one made.
void record_reselection_attempt(const char* reason, const char* scope, int32_t attempt) {
  add_one(&SelectionMetrics::attempt,
          {{"reason", std::string(reason)}, {"scope", std::string(scope)},
           {"attempt", attempt_text(attempt)}});
}

void record_reselection_exhausted(const char* reason, const char* scope, int32_t attempt) {
  add_one(&SelectionMetrics::exhausted,
          {{"reason", std::string(reason)}, {"scope", std::string(scope)},
           {"attempt", attempt_text(attempt)}});
}

void record_reselection_success(const char* scope, int32_t attempt) {
  add_one(&SelectionMetrics::success, {{"reason", std::string("p2p_load")},
                                       {"scope", std::string(scope)},
                                       {"attempt", attempt_text(attempt)}});
}

void record_stale_source(const char* scope, int32_t attempt) {
  add_one(&SelectionMetrics::stale, {{"reason", std::string("p2p_load_failure")},
                                     {"scope", std::string(scope)},
                                     {"attempt", attempt_text(attempt)}});
}

void record_view_transport_fallback(const char* reason, const char* stage) {
  add_one(&SelectionMetrics::view_fallback, {{"reason", std::string(reason)},
                                             {"stage", std::string(stage)},
                                             {"scope", std::string("view")}});
}

void record_route_selected(const std::string& route_kind, const char* scope,
                           bool canonical_fallback) {
  add_one(&SelectionMetrics::route_selected,
          {{"route_kind", route_kind},
           {"scope", std::string(scope)},
           {"canonical_fallback", std::string(canonical_fallback ? "true" : "false")}});
}

// Deadlines and remaining budgets in this file are measured with this reading, so a clock set in
// the context controls all of them together. Mixing in a direct steady_clock read would compare
// two unrelated time lines.
SteadyTime SourceSelectionCall::now() const {
  if (context != nullptr && context->clock) return context->clock();
  return std::chrono::steady_clock::now();
}

std::string SourceSelectionCall::remaining_budget_text() const {
  if (!deadline.has_value()) return "unbounded";
  const SteadyTime at = now();
  if (at >= *deadline) return "0";
  // Whole milliseconds, rounded down: 8.5 ms left reads "8", and anything under 1 ms reads "0",
  // the same as a deadline that has passed.
  return absl::StrCat(std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - at).count());
}

components::ReplicaTransportRequest SourceSelectionCall::transport_request(
    uint32_t timeout_ms) const {
  const runtime::RegistrationIdentity& identity = context->identity;
  // The source_* fields describe this daemon, the one asking, and not the peer that will serve the
  // bytes. The port is the identity's p2p_port. View and canonical requests share this builder and
  // differ in the timeout they pass.
  return {.artifact_id = artifact_id,
          .source_node_id = identity.node_id,
          .source_address = identity.node_address,
          .source_port = static_cast<uint32_t>(identity.p2p_port),
          .device = target,
          .timeout_ms = timeout_ms,
          .scheduling_group = scheduling_group,
          .requester_worker_id = requester,
          .request_id = request_id};
}

void register_replica_best_effort(MaterializationBackend& backend, const ReplicaHandle& handle) {
  if (absl::Status s = backend.record_view_residency(handle, std::nullopt, ""); !s.ok()) {
    LOG(WARNING) << "register_replica_with_global_store returned error: " << s;
  }
}

namespace {

// What the request's source policy allows and prefers.
struct SourcePolicy {
  SourcePreference preference = SourcePreference::kAuto;
  bool connected = false;  // the global store client
  bool allow_p2p = false;
  bool allow_disk = false;
  bool disk_possible = false;   // allowed, and the request has a disk source
  bool disk_preferred = false;  // PREFER_DISK with a possible disk
  bool p2p_required = false;    // PREFER_P2P, or no possible disk
};

// Where the peer attempts ended: the call's result when a route completed it, else the last
// transport answer, and the view probe's refusal when the view fell back to the canonical route.
struct PeerSelection {
  // There are three endings. A set result is final. An empty result with an ok transport means a
  // grant arrived but its route ended without a load, and the cause is in the selection state's
  // last_error. An empty result with a failed transport means no grant was obtained, and the
  // transport status says why.
  std::optional<absl::StatusOr<ReplicaHandle>> result;
  absl::StatusOr<ReplicaTransportAssignment> transport;
  absl::Status view_transport_status;
};

// Refused, not a crash. The facade routes here only once it has seen the global store client
// connected, so the context's client is set; the one road to a null client is a request that
// races the shutdown, which resets the client between that check and the context being built.
absl::Status check_orchestration_context(const MaterializationOrchestrationContext& context) {
  if (context.backend == nullptr) {
    return absl::FailedPreconditionError("MaterializationOrchestrationContext.backend is not set");
  }
  if (context.global_store == nullptr) {
    return absl::FailedPreconditionError(
        "MaterializationOrchestrationContext.global_store is not set");
  }
  return absl::OkStatus();
}

SourcePolicy source_policy_of(const loading::MaterializeHints& hints, bool has_disk_source,
                              bool connected) {
  SourcePolicy policy;
  policy.preference = hints.source_preference;
  policy.connected = connected;
  policy.allow_p2p = hints.allow_p2p;
  policy.allow_disk = hints.allow_disk;
  policy.disk_possible = policy.allow_disk && has_disk_source;
  policy.disk_preferred =
      policy.preference == SourcePreference::kPreferDisk && policy.disk_possible;
  // With AUTO and a disk source this is false, so an unanswerable view probe may skip the
  // canonical route. PREFER_DISK without a disk source gives disk_preferred false and p2p_required
  // true, because a peer is then the one source left.
  policy.p2p_required = policy.preference == SourcePreference::kPreferP2P || !policy.disk_possible;
  return policy;
}

SourceSelectionCall selection_call(const MaterializationOrchestrationContext& context,
                                   const std::string& artifact_id, const DeviceKey& target,
                                   const loading::MaterializeHints& hints,
                                   const std::optional<loading::DiskSource>& disk_source,
                                   const SourcePolicy& policy) {
  SourceSelectionCall call;
  // Must be set before the deadline is computed below, since now() reads the clock through this
  // pointer and would otherwise use steady_clock in place of the context's clock.
  call.context = &context;
  call.artifact_id = artifact_id;
  // A variant that carries no view id leaves call.view_id empty, and selection then uses the
  // canonical transport as if there were no variant.
  if (hints.variant.has_value() && hints.variant->view_id.has_value()) {
    call.view_id = hints.variant->view_id;
  }
  call.target = target;
  call.target_location = loading::MemoryTarget::for_device(target);
  // The call borrows the hints, the context and the disk source by pointer. They have to outlive
  // it, which holds because it is a local of orchestrate_materialization and they are that
  // function's arguments.
  call.hints = &hints;
  call.scheduling_group = scheduling_group_of(hints);
  call.requester =
      hints.requester_worker_id.empty() ? context.identity.worker_id : hints.requester_worker_id;
  call.request_id = hints.transport_request_id;
  call.disk_fallback_allowed =
      policy.preference != SourcePreference::kPreferP2P && policy.disk_possible;
  call.disk_source = disk_source.has_value() ? &*disk_source : nullptr;
  // The budget starts here, so time spent on a preferred disk load counts against the deadline
  // that the later peer attempts see.
  call.deadline = source_selection_deadline(hints.request_budget_ms, call.now());
  call.attempt_budget = source_selection_attempt_budget(hints.request_budget_ms);
  return call;
}

// The checks a request passes before any source is tried.
absl::Status check_source_policy(const loading::MaterializeHints& hints,
                                 const SourcePolicy& policy) {
  // The order of these checks decides which error a request with several problems gets. With
  // neither source allowed the answer is FailedPrecondition even under PREFER_P2P, whose own
  // conflict would otherwise be reported by the preference check.
  if (!policy.allow_p2p && !policy.allow_disk) {
    return absl::FailedPreconditionError(
        "source_policy disallows both P2P and disk materialization");
  }
  if (absl::Status s = loading::check_source_preference(policy.preference, policy.allow_p2p,
                                                        policy.allow_disk, "source_policy");
      !s.ok()) {
    return s;
  }
  if (policy.preference == SourcePreference::kPreferP2P && hints.artifact_id.empty()) {
    return absl::InvalidArgumentError("preference=PREFER_P2P requires a canonical artifact_id");
  }
  // A disconnected store is an error here just when no disk is possible. With a disk source the
  // request passes, select_from_peers returns at once, and the disk serves it.
  if (!policy.disk_possible && !policy.connected) {
    return absl::FailedPreconditionError("GlobalStoreClient not connected");
  }
  return absl::OkStatus();
}

// Loads from the request's disk source and publishes what it loaded.
absl::StatusOr<ReplicaHandle> ingest_from_disk_source(const SourceSelectionCall& call) {
  // Requires call.disk_source to be non-null. Both callers reach this with disk_possible true,
  // which implies that the request brought a disk source.
  MaterializationBackend& backend = *call.context->backend;
  absl::StatusOr<ReplicaHandle> loaded = backend.ingest_from_disk(
      call.artifact_id, *call.disk_source, call.target_location, *call.hints);
  if (loaded.ok()) register_replica_best_effort(backend, *loaded);
  return loaded;
}

absl::StatusOr<ReplicaTransportAssignment> request_canonical_transport(
    const SourceSelectionCall& call, uint32_t wait_timeout_ms) {
  return call.context->global_store->request_replica_transport(
      call.transport_request(wait_timeout_ms));
}

// The view's own transport. A probe the store cannot answer (NotFound, Unimplemented,
// DeadlineExceeded; kept in `view_transport_status`) falls back to the canonical route when the
// request needs a peer, else to the disk (Aborted).
absl::StatusOr<ReplicaTransportAssignment> request_view_transport(
    const SourceSelectionCall& call, SourceSelectionState& state, const TransportWaits& waits,
    bool p2p_required, absl::Status& view_transport_status) {
  const std::string& artifact_id = call.artifact_id;
  absl::StatusOr<ReplicaTransportAssignment> probe =
      call.context->global_store->request_view_transport(
          *call.view_id, call.transport_request(waits.probe_timeout_ms));
  const absl::StatusCode code = probe.status().code();
  if (probe.ok()) return probe;
  // Other codes go back untouched and leave view_transport_status OK. The selection loop then
  // judges them: Unavailable leads to another selection, PermissionDenied ends the peer attempts.
  if (code != absl::StatusCode::kNotFound && code != absl::StatusCode::kUnimplemented &&
      code != absl::StatusCode::kDeadlineExceeded) {
    return probe.status();
  }
  view_transport_status = probe.status();
  record_view_transport_fallback("view_transport_probe_unavailable", "request_transport");
  if (p2p_required) {
    LOG(INFO) << "route_kind=canonical_fallback"
              << " fallback_reason=view_transport_probe_unavailable"
              << " artifact_id=" << artifact_id << " probe_status=" << probe.status()
              << " probe_timeout_ms=" << waits.probe_timeout_ms
              << " canonical_wait_timeout_ms=" << waits.canonical_wait_timeout_ms;
    // This is a second store call within the same attempt; the attempt number does not move. If it
    // fails too, its status replaces the probe's as the one that decides about reselection, and a
    // following attempt probes the view again.
    absl::StatusOr<ReplicaTransportAssignment> transport =
        request_canonical_transport(call, waits.canonical_wait_timeout_ms);
    // Set whether or not the canonical request succeeded. A grant needs it so that the route stage
    // knows it serves a view from the canonical replica, and a failure needs it so that the disk
    // fallback line names the request that really failed last.
    state.canonical_fallback = true;
    return transport;
  }
  LOG(INFO) << "route_kind=disk_fallback"
            << " fallback_reason=view_transport_probe_unavailable"
            << " artifact_id=" << artifact_id << " probe_status=" << probe.status()
            << " probe_timeout_ms=" << waits.probe_timeout_ms
            << "; bypassing canonical transport route and falling back to disk";
  // Aborted is not a reselectable code, so reselect_after_failure stops the loop after this one
  // probe instead of spending the remaining budget on it.
  return absl::AbortedError(absl::StrCat("view transport unavailable for artifact_id=", artifact_id,
                                         "; disk fallback available"));
}

// After a failed transport request: whether to select again (the attempt counted, and logged
// for the first five and every tenth). When not, a reselectable failure becomes the exhaustion
// status in `transport`.
bool reselect_after_failure(const SourceSelectionCall& call, SourceSelectionState& state,
                            absl::StatusOr<ReplicaTransportAssignment>& transport) {
  state.last_error = transport.status();
  const bool reselectable = is_reselectable_error(state.last_error);
  // attempt counts retries and starts at 0, so a budget of n allows n + 1 requests: with a budget
  // of 2, requests run at attempts 0, 1 and 2, and the third failure ends the loop.
  if (state.attempt >= call.attempt_budget || !reselectable ||
      !deadline_leaves_time(call.deadline, call.now())) {
    // A failure that is not reselectable keeps its own status, so the caller sees for example
    // PermissionDenied itself. A reselectable one is replaced, in both last_error and transport,
    // by a status that tells how many attempts were made.
    if (reselectable) {
      state.last_error = reselection_exhausted_status(call.artifact_id, state.attempt,
                                                      call.deadline, state.last_error, call.now());
      transport = state.last_error;
      record_reselection_exhausted("request_transport_failure", call.scope(), state.attempt);
    }
    return false;
  }
  const int32_t next = state.attempt + 1;
  record_reselection_attempt("request_transport_failure", call.scope(), next);
  // The counter above is raised for every retry, while 25 retries in a row log 7 lines: 1 to 5, 10
  // and 20.
  if (next <= 5 || next % 10 == 0) {
    LOG(WARNING) << "Retrying source selection after transport request failure: artifact_id="
                 << call.artifact_id << " attempt=" << next << "/" << call.attempt_budget
                 << " remaining_budget_ms=" << call.remaining_budget_text()
                 << " status=" << state.last_error;
  }
  state.attempt = next;
  return true;
}

// Asks the global store for a source and takes each grant through the route stage, selecting
// again while the failures are reselectable and the budget and deadline last.
PeerSelection select_from_peers(const SourceSelectionCall& call, SourceSelectionState& state,
                                const SourcePolicy& policy) {
  // The transport is seeded with the reason why no peer can be asked, because the early return
  // below hands it back as it is and the caller may return it as the request's error.
  PeerSelection out{std::nullopt,
                    policy.allow_p2p
                        ? absl::FailedPreconditionError("GlobalStoreClient not connected")
                        : absl::FailedPreconditionError("source_policy disallows P2P"),
                    absl::OkStatus()};
  if (!policy.allow_p2p || !policy.connected) return out;
  while (true) {
    // One reading serves the deadline check, the wait computation and the exhaustion status, so
    // they cannot disagree about whether time is left.
    const SteadyTime now = call.now();
    if (!deadline_leaves_time(call.deadline, now)) {
      // Goes into the transport answer alone; state.last_error keeps the failure of the previous
      // attempt, or OK if none was made.
      out.transport = reselection_exhausted_status(call.artifact_id, state.attempt, call.deadline,
                                                   state.last_error, now);
      break;
    }
    absl::StatusOr<TransportWaits> waits = transport_waits(
        call.artifact_id, call.hints->transport_wait_timeout_ms, call.deadline, now);
    // Both values belong to a single pass. Without the reset, a probe refused in an earlier pass
    // would make a later view grant look like a canonical fallback.
    out.view_transport_status = absl::OkStatus();
    state.canonical_fallback = false;
    if (!waits.ok()) {
      out.transport = waits.status();
    } else if (!call.view_id.has_value()) {
      out.transport = request_canonical_transport(call, waits->canonical_wait_timeout_ms);
    } else {
      out.transport = request_view_transport(call, state, *waits, policy.p2p_required,
                                             out.view_transport_status);
    }

    if (out.transport.ok()) {
      RouteStageResult route = accept_transport_route(call, state, *out.transport);
      if (route.next == RouteStageResult::Next::kDone) {
        out.result = std::move(route.result);
        return out;
      }
      // Goes back to the deadline check without passing through reselect_after_failure, which
      // deals with failed transport requests and would overwrite last_error with the ok transport
      // status.
      if (route.next == RouteStageResult::Next::kReselect) continue;
      // Leaves with out.transport still ok and no result; that pair tells the caller that a
      // granted route failed and that the cause is in state.last_error.
      break;
    }
    if (!reselect_after_failure(call, state, out.transport)) break;
  }
  return out;
}

// The line that says the peers failed and the disk is next.
void log_disk_fallback(const SourceSelectionCall& call, const SourceSelectionState& state,
                       const absl::Status& transport, const absl::Status& view_transport_status) {
  // After a canonical fallback the last request was the canonical one, so the line names that
  // operation and adds the view probe's refusal separately.
  const bool view_op = call.view_id.has_value() && !state.canonical_fallback;
  std::string line = absl::StrCat(view_op ? "request_view_transport" : "request_replica_transport",
                                  " failed: ", transport.ToString(), "; falling back to disk");
  if (call.view_id.has_value()) absl::StrAppend(&line, " (view_id=", *call.view_id, ")");
  if (state.canonical_fallback && !view_transport_status.ok()) {
    absl::StrAppend(&line, " (view_transport_status=", view_transport_status.ToString(), ")");
  }
  LOG(INFO) << line;
}

}  // namespace

absl::StatusOr<ReplicaHandle> orchestrate_materialization(
    const MaterializationOrchestrationContext& context, const std::string& artifact_id,
    const DeviceKey& target, const loading::MaterializeHints& hints,
    const std::optional<loading::DiskSource>& disk_source) {
  // Comes first because the next statement dereferences global_store.
  if (absl::Status s = check_orchestration_context(context); !s.ok()) return s;
  const SourcePolicy policy =
      source_policy_of(hints, disk_source.has_value(), context.global_store->is_connected());
  const SourceSelectionCall call =
      selection_call(context, artifact_id, target, hints, disk_source, policy);
  if (absl::Status s = check_source_policy(hints, policy); !s.ok()) return s;

  // A preferred disk goes first; the peers only when the request names its canonical artifact.
  bool disk_attempted = false;
  if (policy.disk_preferred) {
    absl::StatusOr<ReplicaHandle> loaded = ingest_from_disk_source(call);
    if (loaded.ok()) return loaded;
    // Without a canonical id, a connected store and permission to use peers there is nothing to
    // retry with, so the disk error is the answer.
    if (hints.artifact_id.empty() || !policy.connected || !policy.allow_p2p) {
      return loaded.status();
    }
    LOG(INFO) << "Disk-preferred load failed, retrying via P2P: " << loaded.status();
    disk_attempted = true;
  }

  SourceSelectionState state;
  PeerSelection peers = select_from_peers(call, state, policy);
  if (peers.result.has_value()) return *std::move(peers.result);
  const absl::StatusOr<ReplicaTransportAssignment>& transport = peers.transport;
  if (policy.allow_p2p && policy.connected) {
    // The transport was granted but not loaded from, so its own status is OK and cannot be
    // returned as the error; last_error holds the load failure.
    if (transport.ok()) {
      if (!policy.disk_possible) return state.last_error;
    } else {
      log_disk_fallback(call, state, transport.status(), peers.view_transport_status);
      if (!policy.disk_possible) return transport.status();
    }
  } else if (!policy.disk_possible) {
    return transport.status();
  }

  // The disk, unless it was tried first.
  if (disk_attempted) {
    // The peer failure is preferred over the earlier disk failure, which has already been logged.
    // last_error is still OK when the deadline ran out before any attempt, for instance during a
    // slow disk load, and the transport status then carries the exhaustion error.
    if (!state.last_error.ok()) return state.last_error;
    if (!transport.ok()) return transport.status();
    return absl::FailedPreconditionError("disk source already attempted");
  }
  if (!policy.allow_disk) {
    return absl::FailedPreconditionError("source_policy disallows disk materialization");
  }
  // Every path above returns when no disk is possible, so the disk source this call dereferences
  // is present here.
  return ingest_from_disk_source(call);
}

}  // namespace marrowgate::store::materialization::control
