#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/materialization/control/materialization_backend.h"
#include "core/store/materialization/control/source_selection.h"
#include "core/store/records/device_key.h"
#include "core/store/records/memory_target.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/context/materialize_types.h"

// The stage of source selection that takes one granted transport: the derived view upgrade on
// the source daemon, the peer load through the backend, the transport's completion and the
// replica's publication. Runs on the selecting thread; every peer daemon call opens its own
// channel with the context's peer credentials and a deadline on the system clock.
namespace marrowgate::store::materialization::control {

// What one source selection call fixed at its start; read-only for the stages.
struct SourceSelectionCall {
  const MaterializationOrchestrationContext* context = nullptr;
  std::string artifact_id;
  std::optional<std::string> view_id;
  DeviceKey target;
  loading::MemoryTarget target_location;
  const loading::MaterializeHints* hints = nullptr;
  std::optional<components::TransportSchedulingGroup> scheduling_group;
  std::string requester;   // the requesting worker's text sent with transport requests
  std::string request_id;  // the transport request id
  bool disk_fallback_allowed = false;
  const loading::DiskSource* disk_source = nullptr;  // set when the request has one
  std::optional<SteadyTime> deadline;
  int32_t attempt_budget = 0;

  SteadyTime now() const;
  // "view" when the call has a view id, else "canonical" (the metrics' scope).
  const char* scope() const { return view_id.has_value() ? "view" : "canonical"; }
  // Whole milliseconds left before the deadline (0 once passed), or "unbounded".
  std::string remaining_budget_text() const;
  // The transport request of this call, for this daemon's registration identity as the source it
  // would like, with the store's wait for a source; it reads the call's fields and the context.
  components::ReplicaTransportRequest transport_request(uint32_t timeout_ms) const;
};

// What the attempts of one call change as they go.
struct SourceSelectionState {
  int32_t attempt = 0;  // failed peer attempts so far
  absl::Status last_error;
  bool canonical_fallback = false;  // the grant serves a view through the canonical route
};

// How the route stage left one grant.
struct RouteStageResult {
  enum class Next : uint8_t {
    kDone = 0,      // `result` is the call's result
    kReselect = 1,  // select again (the attempt counter has been raised)
    kStop = 2,      // leave the loop; the state's last error says why
  };
  Next next = Next::kStop;
  absl::StatusOr<loading::ReplicaHandle> result = absl::UnknownError("route stage not run");
};

// Takes one grant: the derived view upgrade when the call has a view and the route is a derived
// view, the route line and metric, the load options, the source's fetch lifecycle for resident
// views, the peer load, its completion with the global store and its publication, then whether
// to reselect. Whatever the stage took on the source daemon is given back before it returns.
RouteStageResult accept_transport_route(const SourceSelectionCall& call,
                                        SourceSelectionState& state,
                                        components::ReplicaTransportAssignment grant);

// One view export that the source daemon derived for this daemon.
struct SourceDerivedViewExport {
  std::string source_address;  // host:grpc_port of the source daemon
  std::string replica_uuid;    // the ticket the source returned
};

// The resident view grant that replaces a canonical one, with the export to release after the
// transfer.
struct ResidentViewUpgrade {
  components::ReplicaTransportAssignment grant;
  SourceDerivedViewExport source_export;
};

// Asks the source daemon of a derived view grant to derive and export the view, waits for it,
// and then asks the global store until it offers a resident view route. OK without a value when
// there is nothing to do (no view, already resident, or this daemon is the source). An export
// the upgrade allocated is released on every failure.
absl::StatusOr<std::optional<ResidentViewUpgrade>> upgrade_to_resident_view(
    const SourceSelectionCall& call, const components::ReplicaTransportAssignment& grant);

// Releases an export on its source daemon: Unavailable "source daemon ReleaseReplica failed for
// derived view export: ..." on any non-OK answer.
absl::Status release_source_view_export(const SourceSelectionCall& call,
                                        const SourceDerivedViewExport& source_export);

// True for DeadlineExceeded, and for FailedPrecondition or Unavailable whose message contains
// "budget exhausted": an upgrade failure that ends the request instead of falling back.
bool is_budget_exhaustion(const absl::Status& status);

// A fetch held open on the source daemon while a resident view transfers.
struct SourceFetchLifecycle {
  std::string source_address;
  std::string transport_id;
};

// BeginReplicaFetch on the grant's source: its `managed` answer; UNIMPLEMENTED counts as
// unmanaged. Unimplemented without a routable gRPC address, Unavailable on other failures.
absl::StatusOr<bool> begin_source_fetch(const SourceSelectionCall& call,
                                        const components::ReplicaTransportAssignment& grant);
// EndReplicaFetch with `reason`; OK and UNIMPLEMENTED are success.
absl::Status end_source_fetch(const SourceSelectionCall& call,
                              const SourceFetchLifecycle& lifecycle, const std::string& reason);

// The source selection counters (meter "marrowgate.daemon"), each recording 1.
void record_reselection_attempt(const char* reason, const char* scope, int32_t attempt);
void record_reselection_exhausted(const char* reason, const char* scope, int32_t attempt);
void record_reselection_success(const char* scope, int32_t attempt);
void record_stale_source(const char* scope, int32_t attempt);
void record_view_transport_fallback(const char* reason, const char* stage);
void record_route_selected(const std::string& route_kind, const char* scope,
                           bool canonical_fallback);

}  // namespace marrowgate::store::materialization::control
