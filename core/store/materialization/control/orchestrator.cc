#include "core/store/materialization/control/orchestrator.h"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/otel/metrics.h"
#include "core/common/string_view.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/materialization/control/route_stage.h"
#include "glog/logging.h"
#include "marrowgate/daemon/v2/rules/policy_rules.h"

namespace marrowgate::store::materialization::control {
namespace {

using components::ReplicaTransportAssignment;
using loading::ReplicaHandle;

constexpr uint8_t kPreferP2P = 2;
constexpr uint8_t kPreferDisk = 3;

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
  static const SelectionMetrics* metrics = [] {
    std::shared_ptr<common::otel::IMeter> meter = common::otel::get_meter_provider()->get_meter(
        common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "");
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

void add_one(std::shared_ptr<common::otel::ICounter> SelectionMetrics::*which,
             common::otel::Attributes attributes) {
  try {
    (selection_metrics().*which)->add(1.0, attributes);
  } catch (const std::exception&) {
    VLOG(2) << "source selection metrics unavailable";
  }
}

std::string attempt_text(int32_t attempt) { return absl::StrCat(attempt < 0 ? 0 : attempt); }


}  // namespace

std::optional<components::TransportSchedulingGroup> scheduling_group_of(
    const loading::MaterializeHints& hints) {
  if (!hints.group_membership.has_value()) return std::nullopt;
  const loading::GroupMembership& member = *hints.group_membership;
  const size_t colon = member.group_key.find(':');
  if (colon == std::string::npos) return std::nullopt;
  components::TransportSchedulingGroup group;
  group.group_kind = member.group_key.substr(0, colon);
  group.group_id = member.group_key.substr(colon + 1);
  group.total_parts = member.total_parts;
  group.part_id = member.part_id;
  group.epoch = member.epoch;
  if (group.group_id.empty() || group.group_kind.empty() || group.part_id.empty()) {
    return std::nullopt;
  }
  return group;
}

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

SteadyTime SourceSelectionCall::now() const {
  if (context != nullptr && context->clock) return context->clock();
  return std::chrono::steady_clock::now();
}

std::string SourceSelectionCall::remaining_budget_text() const {
  if (!deadline.has_value()) return "unbounded";
  const SteadyTime at = now();
  if (at >= *deadline) return "0";
  return absl::StrCat(std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - at).count());
}

void register_replica_best_effort(MaterializationBackend& backend, const ReplicaHandle& handle) {
  if (absl::Status s = backend.record_view_residency(handle, std::nullopt, ""); !s.ok()) {
    LOG(WARNING) << "register_replica_with_global_store returned error: " << s;
  }
}

absl::StatusOr<ReplicaHandle> orchestrate_materialization(
    const MaterializationOrchestrationContext& context, const std::string& artifact_id,
    const DeviceKey& target, const loading::MaterializeHints& hints,
    const std::optional<loading::DiskSource>& disk_source) {
  if (context.backend == nullptr) {
    return absl::FailedPreconditionError("MaterializationOrchestrationContext.backend is not set");
  }
  if (context.global_store == nullptr) {
    return absl::FailedPreconditionError(
        "MaterializationOrchestrationContext.global_store is not set");
  }
  MaterializationBackend& backend = *context.backend;
  components::IGlobalStoreClient& store = *context.global_store;
  const runtime::RegistrationIdentity& identity = context.identity;

  const bool connected = store.is_connected();
  const uint8_t preference = hints.source_preference;
  const bool allow_p2p = hints.allow_p2p;
  const bool allow_disk = hints.allow_disk;
  const bool disk_possible = allow_disk && disk_source.has_value();
  const bool disk_preferred = preference == kPreferDisk && disk_possible;
  const bool p2p_required = preference == kPreferP2P || !disk_possible;

  SourceSelectionCall call;
  call.context = &context;
  call.artifact_id = artifact_id;
  if (hints.variant.has_value() && hints.variant->view_id.has_value()) {
    call.view_id = hints.variant->view_id;
  }
  call.target = target;
  call.target_location = loading::MemoryTarget::for_device(target);
  call.hints = &hints;
  call.scheduling_group = scheduling_group_of(hints);
  call.requester =
      hints.requester_worker_id.empty() ? identity.worker_id : hints.requester_worker_id;
  call.request_id = hints.transport_request_id;
  call.disk_fallback_allowed = preference != kPreferP2P && disk_possible;
  call.disk_source = disk_source.has_value() ? &*disk_source : nullptr;
  call.deadline = source_selection_deadline(hints.request_budget_ms, call.now());
  call.attempt_budget = source_selection_attempt_budget(hints.request_budget_ms);

  // Entry checks.
  if (!allow_p2p && !allow_disk) {
    return absl::FailedPreconditionError(
        "source_policy disallows both P2P and disk materialization");
  }
  if (absl::Status s = daemon::wire::check_source_preference(
          static_cast<daemon::v2::SourcePreference>(preference), allow_p2p, allow_disk,
          "source_policy");
      !s.ok()) {
    return s;
  }
  if (preference == kPreferP2P && hints.artifact_id.empty()) {
    return absl::InvalidArgumentError("preference=PREFER_P2P requires a canonical artifact_id");
  }
  if (!disk_possible && !connected) {
    return absl::FailedPreconditionError("GlobalStoreClient not connected");
  }

  // A preferred disk goes first; the peers only when the request names its canonical artifact.
  bool disk_attempted = false;
  if (disk_preferred) {
    absl::StatusOr<ReplicaHandle> loaded =
        backend.ingest_from_disk(artifact_id, *disk_source, call.target_location, hints);
    if (loaded.ok()) {
      register_replica_best_effort(backend, *loaded);
      return loaded;
    }
    if (hints.artifact_id.empty() || !connected || !allow_p2p) return loaded.status();
    LOG(INFO) << "Disk-preferred load failed, retrying via P2P: " << loaded.status();
    disk_attempted = true;
  }

  SourceSelectionState state;
  absl::StatusOr<ReplicaTransportAssignment> transport =
      allow_p2p ? absl::FailedPreconditionError("GlobalStoreClient not connected")
                : absl::FailedPreconditionError("source_policy disallows P2P");
  absl::Status view_transport_status;
  const bool p2p_possible = allow_p2p && connected;

  while (p2p_possible) {
    const SteadyTime now = call.now();
    if (!deadline_leaves_time(call.deadline, now)) {
      transport = reselection_exhausted_status(artifact_id, state.attempt, call.deadline,
                                               state.last_error, now);
      break;
    }
    absl::StatusOr<TransportWaits> waits =
        transport_waits(artifact_id, hints.transport_wait_timeout_ms, call.deadline, now);
    view_transport_status = absl::OkStatus();
    state.canonical_fallback = false;
    if (!waits.ok()) {
      transport = waits.status();
    } else if (!call.view_id.has_value()) {
      transport = store.request_replica_transport(
          artifact_id, identity.node_id, identity.node_address,
          static_cast<uint32_t>(identity.p2p_port), target, waits->canonical_wait_timeout_ms,
          call.scheduling_group, call.requester, call.request_id);
    } else {
      absl::StatusOr<ReplicaTransportAssignment> probe = store.request_view_transport(
          artifact_id, *call.view_id, identity.node_id, identity.node_address,
          static_cast<uint32_t>(identity.p2p_port), target, waits->probe_timeout_ms,
          call.scheduling_group, call.requester, call.request_id);
      const absl::StatusCode code = probe.status().code();
      if (probe.ok()) {
        transport = std::move(probe);
      } else if (code == absl::StatusCode::kNotFound || code == absl::StatusCode::kUnimplemented ||
                 code == absl::StatusCode::kDeadlineExceeded) {
        view_transport_status = probe.status();
        record_view_transport_fallback("view_transport_probe_unavailable", "request_transport");
        if (p2p_required) {
          LOG(INFO) << "route_kind=canonical_fallback"
                    << " fallback_reason=view_transport_probe_unavailable"
                    << " artifact_id=" << artifact_id << " probe_status=" << probe.status()
                    << " probe_timeout_ms=" << waits->probe_timeout_ms
                    << " canonical_wait_timeout_ms=" << waits->canonical_wait_timeout_ms;
          transport = store.request_replica_transport(
              artifact_id, identity.node_id, identity.node_address,
              static_cast<uint32_t>(identity.p2p_port), target, waits->canonical_wait_timeout_ms,
              call.scheduling_group, call.requester, call.request_id);
          state.canonical_fallback = true;
        } else {
          LOG(INFO) << "route_kind=disk_fallback"
                    << " fallback_reason=view_transport_probe_unavailable"
                    << " artifact_id=" << artifact_id << " probe_status=" << probe.status()
                    << " probe_timeout_ms=" << waits->probe_timeout_ms
                    << "; bypassing canonical transport route and falling back to disk";
          transport = absl::AbortedError(absl::StrCat(
              "view transport unavailable for artifact_id=", artifact_id,
              "; disk fallback available"));
        }
      } else {
        transport = probe.status();
      }
    }

    if (transport.ok()) {
      RouteStageResult route = accept_transport_route(call, state, *transport);
      if (route.next == RouteStageResult::Next::kDone) return std::move(route.result);
      if (route.next == RouteStageResult::Next::kReselect) continue;
      break;
    }

    state.last_error = transport.status();
    const bool reselectable = is_reselectable_error(state.last_error);
    if (state.attempt >= call.attempt_budget || !reselectable ||
        !deadline_leaves_time(call.deadline, call.now())) {
      if (reselectable) {
        state.last_error = reselection_exhausted_status(artifact_id, state.attempt, call.deadline,
                                                        state.last_error, call.now());
        transport = state.last_error;
        record_reselection_exhausted("request_transport_failure", call.scope(), state.attempt);
      }
      break;
    }
    const int32_t next = state.attempt + 1;
    record_reselection_attempt("request_transport_failure", call.scope(), next);
    if (next <= 5 || next % 10 == 0) {
      LOG(WARNING) << "Retrying source selection after transport request failure: artifact_id="
                   << artifact_id << " attempt=" << next << "/" << call.attempt_budget
                   << " remaining_budget_ms=" << call.remaining_budget_text()
                   << " status=" << state.last_error;
    }
    state.attempt = next;
  }

  if (p2p_possible) {
    if (transport.ok()) {
      if (!disk_possible) return state.last_error;
    } else {
      const bool view_op = call.view_id.has_value() && !state.canonical_fallback;
      std::string line = absl::StrCat(view_op ? "request_view_transport" : "request_replica_transport",
                                      " failed: ", transport.status().ToString(),
                                      "; falling back to disk");
      if (call.view_id.has_value()) absl::StrAppend(&line, " (view_id=", *call.view_id, ")");
      if (state.canonical_fallback && !view_transport_status.ok()) {
        absl::StrAppend(&line, " (view_transport_status=", view_transport_status.ToString(), ")");
      }
      LOG(INFO) << line;
      // A source that was found but is not exported says more than a spent budget does.
      if (!disk_possible) return state.unexported.ok() ? transport.status() : state.unexported;
    }
  } else if (!disk_possible) {
    return transport.status();
  }

  // Disk fallback.
  if (disk_attempted) {
    if (!state.last_error.ok()) return state.last_error;
    if (!transport.ok()) return transport.status();
    return absl::FailedPreconditionError("disk source already attempted");
  }
  if (!allow_disk) {
    return absl::FailedPreconditionError("source_policy disallows disk materialization");
  }
  absl::StatusOr<ReplicaHandle> loaded =
      backend.ingest_from_disk(artifact_id, *disk_source, call.target_location, hints);
  if (loaded.ok()) register_replica_best_effort(backend, *loaded);
  return loaded;
}

}  // namespace marrowgate::store::materialization::control
