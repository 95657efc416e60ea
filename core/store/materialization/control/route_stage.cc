/*
 * Takes one transport granted by the global store through to its outcome: it may swap a derived
 * view route for a resident view, loads the replica from the peer, reports the transport as
 * succeeded or failed, and tells the caller whether to finish, select another source or stop. The
 * selection state passed in carries the attempt number, the last error and the canonical fallback
 * flag from one step to the next. What the source daemon holds for the attempt, a fetch lifecycle
 * or a view export, is handed back before the stage returns.
 */
#include "core/store/materialization/control/route_stage.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "core/store/components/global_store_support.h"
#include "core/store/materialization/control/peer_daemon_calls.h"
#include "core/store/materialization/control/transport_route.h"
#include "glog/logging.h"

namespace marrowgate::store::materialization::control {
namespace {

namespace gs = ::marrowgate::global_store::v1;
using common::memory::MemoryLocation;
using components::ReplicaTransportAssignment;
using components::TransportCompletionOutcome;

// Given to the begin call and the end call separately, and fixed: it does not shrink with the
// request's remaining budget.
constexpr absl::Duration kFetchCallTimeout = absl::Seconds(5);

// Used for both ends of a fetch lifecycle, so the begin and the end call present the same channel
// credentials.
peer_calls::PeerDaemon source_daemon(const SourceSelectionCall& call, std::string address) {
  return peer_calls::PeerDaemon{std::move(address), call.context->peer_channel_credentials};
}

// Describes the source exactly as the grant does: size, address, memory keys and buffer sizes all
// come from one grant. It therefore has to be built from the final grant, since an upgrade to a
// resident view replaces the whole grant and options built earlier would still point at the
// cancelled transport's source.
loading::P2PLoadOptions load_options(const SourceSelectionCall& call,
                                     const ReplicaTransportAssignment& grant) {
  loading::P2PLoadOptions options;
  options.size_bytes = grant.source.memory_size;
  options.source_address = grant.source.node_address;
  options.source_port = static_cast<uint16_t>(grant.source.node_port);
  options.receiver_key =
      components::device_scoped_key_for_location(call.context->identity.worker_id, call.target);
  // The peer loader's own endpoint is the receiver key, as the target loaders set it. Left
  // empty (nothing reads the receiver key), every batched direct write of a fetch over RDMA fell
  // back to one staged tensor read per op: the source copied each op's bytes into its staging
  // buffers before the READ, where a read plan reads the host replica in place.
  options.local_endpoint_id = options.receiver_key;
  options.routed = true;
  options.resident_view = grant.route_kind == gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW;
  options.source_location = grant.source.memory_location;
  options.source_device = grant.source.device_id;
  options.remote_endpoint_id = grant.source.location_key;
  options.memory_keys = grant.source.remote_memory_keys;
  options.buffer_sizes = grant.source.buffer_sizes;
  options.verification_json = grant.source.verification_json;
  // Set only when the grant carries a view; otherwise the option keeps its default and no view
  // hash from the grant reaches the loader.
  if (grant.view.has_value()) options.expected_view_data_hash = grant.view->view_data_hash;
  options.request_budget_ms = call.hints->request_budget_ms;
  options.artifact_id = call.artifact_id;
  return options;
}

}  // namespace

// The result has three meanings. True means the source manages this fetch and expects a matching
// end_source_fetch; false means there is nothing to end, either because the source said so or
// because it does not implement the call; an error means the begin call could not be made or
// failed. A grant without a daemon port or address is refused before any call, with an
// Unimplemented error rather than false.
absl::StatusOr<bool> begin_source_fetch(const SourceSelectionCall& call,
                                        const ReplicaTransportAssignment& grant) {
  if (grant.source.grpc_port == 0 || grant.source.node_address.empty()) {
    return absl::UnimplementedError(
        "source daemon fetch lifecycle requires routable daemon gRPC address");
  }
  // The device id goes out only for GPU memory. A CPU source sends its type alone, and any other
  // location leaves the type unspecified and the id empty.
  int32_t device_type = peer_calls::kDeviceTypeUnspecified;
  std::optional<int32_t> device_id;
  if (grant.source.memory_location == MemoryLocation::kGpu) {
    device_type = peer_calls::kDeviceTypeGpu;
    device_id = grant.source.device_id;
  } else if (grant.source.memory_location == MemoryLocation::kCpu) {
    device_type = peer_calls::kDeviceTypeCpu;
  }
  absl::StatusOr<bool> managed = peer_calls::begin_replica_fetch(
      source_daemon(call, absl::StrCat(grant.source.node_address, ":", grant.source.grpc_port)),
      grant.transport_id, call.artifact_id, call.view_id.value_or(""), device_type, device_id,
      kFetchCallTimeout);
  if (managed.ok()) return managed;
  if (absl::IsUnimplemented(managed.status())) return false;
  // Any other failure becomes Unavailable whatever its original code was; the original message
  // stays in the text, next to the transport id.
  return absl::UnavailableError(absl::StrCat(
      "source daemon BeginReplicaFetch failed: transport_id=", grant.transport_id,
      " status=", managed.status().message()));
}

// Reaches the daemon through the address saved in the lifecycle, so it needs no grant. A source
// that does not implement the call counts as ended, which mirrors begin_source_fetch treating the
// same answer as unmanaged.
absl::Status end_source_fetch(const SourceSelectionCall& call,
                              const SourceFetchLifecycle& lifecycle, const std::string& reason) {
  absl::Status s = peer_calls::end_replica_fetch(source_daemon(call, lifecycle.source_address),
                                                 lifecycle.transport_id, reason,
                                                 kFetchCallTimeout);
  if (s.ok() || absl::IsUnimplemented(s)) return absl::OkStatus();
  return absl::UnavailableError(absl::StrCat("source daemon EndReplicaFetch failed: transport_id=",
                                             lifecycle.transport_id, " status=", s.message()));
}

namespace {

// Offers the source-side upgrade of a derived view route. A spent budget ends the call (the
// result returned); an upgrade the source cannot make leaves the canonical route; a resident view
// grant replaces `grant` (the canonical one cancelled) and its export goes to `held_export`.
std::optional<RouteStageResult> take_resident_view_upgrade(
    const SourceSelectionCall& call, SourceSelectionState& state, ReplicaTransportAssignment& grant,
    std::optional<SourceDerivedViewExport>& held_export) {
  const std::string& artifact_id = call.artifact_id;
  absl::StatusOr<std::optional<ResidentViewUpgrade>> upgrade =
      upgrade_to_resident_view(call, grant);
  // Checked before the general failure branch: an exhausted budget is also a failed upgrade, and
  // would otherwise go on to a canonical load with no time left. Next::kDone here carries an
  // error, so kDone alone does not mean that a replica was loaded.
  if (!upgrade.ok() && is_budget_exhaustion(upgrade.status())) {
    LOG(WARNING) << "event=source_side_upgrade_deadline_exhausted"
                 << " artifact_id=" << artifact_id << " route_kind=terminal_timeout"
                 << " terminal_reason=" << upgrade.status();
    return RouteStageResult{RouteStageResult::Next::kDone, upgrade.status()};
  }
  if (!upgrade.ok()) {
    record_view_transport_fallback("source_side_upgrade_unavailable", "upgrade_to_resident_view");
    LOG(INFO) << "source-side derived view transport upgrade unavailable for artifact_id="
              << artifact_id << " route_kind=canonical_fallback"
              << " fallback_reason=" << upgrade.status() << "; continuing with canonical transport";
    // Marks the load as a fallback for the route metric, the route log and the message in
    // finish_peer_load. An upgrade that succeeds but returns no value leaves both the flag and the
    // grant as they were.
    state.canonical_fallback = true;
  } else if (upgrade->has_value()) {
    // The cancellation must come before `grant` is overwritten below, because it needs the
    // canonical transport's id. Its failure is only logged, and the resident view is used all the
    // same.
    if (absl::Status s = call.context->global_store->complete_replica_transport(
            grant.transport_id, TransportCompletionOutcome::kCancelled,
            "replaced_by_resident_view_transport");
        !s.ok()) {
      LOG(WARNING) << "complete_replica_transport for superseded canonical route returned error: "
                   << s;
    }
    held_export = std::move((*upgrade)->source_export);
    grant = std::move((*upgrade)->grant);
  }
  return std::nullopt;
}

// Called once the upgrade is settled, so the metric and the log line name the route that is really
// loaded, not the one first granted.
void log_route_selected(const SourceSelectionCall& call, const SourceSelectionState& state,
                        const ReplicaTransportAssignment& grant) {
  const std::string kind_name = route_kind_name(grant.route_kind);
  record_route_selected(kind_name, call.scope(), state.canonical_fallback);
  LOG(INFO) << "event=route_selected"
            << " artifact_id=" << call.artifact_id << " view_id=" << call.view_id.value_or("")
            << " target_device=" << call.target.device_id << " route_kind=" << kind_name
            << " transport_id=" << grant.transport_id
            << " remote_node=" << grant.source.node_address
            << " remote_port=" << grant.source.node_port
            << " remote_grpc_port=" << grant.source.grpc_port
            << " canonical_fallback=" << (state.canonical_fallback ? "true" : "false");
}

// The source's fetch lifecycle for a resident view on another daemon, when the source manages
// one; unavailable is logged and the load goes on without it.
std::optional<SourceFetchLifecycle> begin_fetch_lifecycle(const SourceSelectionCall& call,
                                                          const ReplicaTransportAssignment& grant) {
  // All three conditions must hold: the call asks for a view, the route is a resident view, and
  // the source is not this worker itself. A canonical route, even one chosen as a fallback for a
  // view, opens no lifecycle.
  if (!call.view_id.has_value() || grant.route_kind != gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW ||
      is_self_source(grant, call.context->identity)) {
    return std::nullopt;
  }
  absl::StatusOr<bool> managed = begin_source_fetch(call, grant);
  if (!managed.ok()) {
    LOG(WARNING) << "source-side fetch lifecycle unavailable for artifact_id=" << call.artifact_id
                 << " view_id=" << *call.view_id << " transport_id=" << grant.transport_id << ": "
                 << managed.status();
    return std::nullopt;
  }
  // An unmanaged source yields no lifecycle, so no EndReplicaFetch is sent to it later.
  if (!*managed) return std::nullopt;
  return SourceFetchLifecycle{absl::StrCat(grant.source.node_address, ":", grant.source.grpc_port),
                              grant.transport_id};
}

// The peer load succeeded: the transport completes, the replica is published, and the call is
// done.
RouteStageResult finish_peer_load(const SourceSelectionCall& call,
                                  const SourceSelectionState& state,
                                  const ReplicaTransportAssignment& grant,
                                  absl::StatusOr<loading::ReplicaHandle> result) {
  // From here on the load counts as done: a failure to complete the transport or to record the
  // residency is logged, and the caller still gets its handle.
  if (absl::Status s = call.context->global_store->complete_replica_transport(
          grant.transport_id, TransportCompletionOutcome::kSuccess, "");
      !s.ok()) {
    LOG(WARNING) << "complete_replica_transport returned error: " << s;
  }
  // Dereferences the result, so this function may be called only with a successful one, and this
  // has to happen before the handle is moved into the return value.
  if (absl::Status s = call.context->backend->record_view_residency(*result, std::nullopt, "");
      !s.ok()) {
    LOG(WARNING) << "register_replica_with_global_store returned error: " << s;
  }
  if (state.canonical_fallback && call.view_id.has_value()) {
    LOG(INFO) << "event=view_materialized_via_fallback"
              << " route_kind=canonical_fallback"
              << " artifact_id=" << call.artifact_id << " transport_id=" << grant.transport_id;
  }
  // Attempt 0 is the first selection, so a success there is not counted as a reselection.
  if (state.attempt > 0) record_reselection_success(call.scope(), state.attempt);
  return RouteStageResult{RouteStageResult::Next::kDone, std::move(result)};
}

// The peer load failed: the transport fails with it, and the selection goes on while the
// failure, the budget and the deadline allow.
RouteStageResult after_peer_load_failure(const SourceSelectionCall& call,
                                         SourceSelectionState& state,
                                         const ReplicaTransportAssignment& grant,
                                         const absl::Status& failure) {
  const std::string& artifact_id = call.artifact_id;
  // The full status text goes to the global store as the detail of the failed transport, before it
  // is decided whether another source is tried.
  if (absl::Status s = call.context->global_store->complete_replica_transport(
          grant.transport_id, TransportCompletionOutcome::kFailed, failure.ToString());
      !s.ok()) {
    LOG(WARNING) << "complete_replica_transport after failure returned error: " << s;
  }
  state.last_error = failure;
  if (call.view_id.has_value()) {
    LOG(WARNING) << "P2P load failed for view_id=" << *call.view_id << ": " << failure;
  } else {
    LOG(WARNING) << "P2P load failed: " << failure;
  }
  // Read once, so that the decision to reselect and the exhausted status below are based on the
  // same moment.
  const SteadyTime now = call.now();
  if (should_reselect_source(failure, state.attempt, call.deadline, call.attempt_budget, now)) {
    const int32_t next = state.attempt + 1;
    record_stale_source(call.scope(), state.attempt);
    record_reselection_attempt("p2p_load_failure", call.scope(), next);
    // Thins out the log of a long retry run: attempts 1 to 5 are logged, then every tenth. With
    // state.attempt at 5, next is 6 and nothing is written; with state.attempt at 9, next is 10
    // and the line appears.
    if (state.attempt < 5 || next % 10 == 0) {
      LOG(WARNING) << "Retrying source selection after P2P load failure: artifact_id="
                   << artifact_id << " attempt=" << next << "/" << call.attempt_budget
                   << " remaining_budget_ms=" << call.remaining_budget_text()
                   << " status=" << failure;
    }
    state.attempt = next;
    return RouteStageResult{RouteStageResult::Next::kReselect, failure};
  }
  // A failure that could have been retried gets here when the attempts or the time have run out,
  // and its status is replaced by one that says so. Any other failure stays in last_error as the
  // loader returned it.
  if (is_reselectable_error(failure)) {
    state.last_error =
        reselection_exhausted_status(artifact_id, state.attempt, call.deadline, failure, now);
    record_reselection_exhausted("p2p_load_failure", call.scope(), state.attempt);
  }
  return RouteStageResult{RouteStageResult::Next::kStop, state.last_error};
}

}  // namespace

// Takes the grant by value because the upgrade may replace it; each later step uses this local
// copy. Steps run in a fixed order: upgrade, options, begin fetch, load, end fetch, then
// completion of the transport.
RouteStageResult accept_transport_route(const SourceSelectionCall& call,
                                        SourceSelectionState& state,
                                        ReplicaTransportAssignment grant) {
  const MaterializationOrchestrationContext& context = *call.context;

  // Whatever the attempt holds on the source daemon is given back on every way out.
  std::optional<SourceFetchLifecycle> lifecycle;
  std::optional<SourceDerivedViewExport> held_export;
  std::string end_reason = "scope_exit";
  // Declared after the variables it captures, so it runs while they still exist. It also runs
  // after the return value has been computed, which means a held view export is released only once
  // the transport has been reported complete or failed. Errors here are logged and cannot change
  // the result.
  absl::Cleanup give_back = [&] {
    if (lifecycle.has_value()) {
      if (absl::Status s = end_source_fetch(call, *lifecycle, end_reason); !s.ok()) {
        LOG(WARNING) << "best-effort EndReplicaFetch failed after transport session: " << s;
      }
    }
    if (held_export.has_value()) {
      if (absl::Status s = release_source_view_export(call, *held_export); !s.ok()) {
        LOG(WARNING) << "best-effort release of derived view export failed after transport "
                        "session: "
                     << s;
      }
    }
  };

  if (call.view_id.has_value() &&
      grant.route_kind == gs::TRANSPORT_ROUTE_KIND_DERIVED_VIEW_FROM_CANONICAL) {
    std::optional<RouteStageResult> ended =
        take_resident_view_upgrade(call, state, grant, held_export);
    if (ended.has_value()) return *std::move(ended);
  }
  log_route_selected(call, state, grant);

  loading::P2PLoadOptions options = load_options(call, grant);
  // The backend adds to the options after the grant's values are in place, so whatever it sets has
  // the last word on them.
  context.backend->populate_transfer_context(options);
  // The path is passed on only if the call both allows a disk fallback and has a disk source;
  // otherwise disk_path keeps its default.
  if (call.disk_fallback_allowed && call.disk_source != nullptr) {
    options.disk_path = call.disk_source->path.string();
  }
  lifecycle = begin_fetch_lifecycle(call, grant);
  absl::StatusOr<loading::ReplicaHandle> result = context.backend->ingest_from_p2p(
      call.artifact_id, options, call.target_location, *call.hints);
  end_reason = result.ok() ? "ingest_success" : "ingest_failure";
  // Ends the fetch as soon as the load returns, so the source hears of it before the global store
  // calls that follow. The reset keeps the cleanup from ending the same fetch twice; it also
  // happens when the end call fails, so that call is not repeated.
  if (lifecycle.has_value()) {
    if (absl::Status s = end_source_fetch(call, *lifecycle, end_reason); !s.ok()) {
      LOG(WARNING) << "EndReplicaFetch after ingest_from_p2p failed: " << s;
    }
    lifecycle.reset();
  }
  if (result.ok()) return finish_peer_load(call, state, grant, std::move(result));
  return after_peer_load_failure(call, state, grant, result.status());
}

}  // namespace marrowgate::store::materialization::control
