// The source-side upgrade of a derived view route: the source daemon derives the view from its
// canonical replica and exports it, and the global store is asked until it routes the view itself.

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/os_random.h"
#include "core/store/materialization/control/peer_daemon_calls.h"
#include "core/store/materialization/control/route_stage.h"
#include "core/store/materialization/control/transport_route.h"
#include "glog/logging.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::store::materialization::control {
namespace {

namespace gs = ::marrowgate::global_store::v1;
using components::ReplicaTransportAssignment;
using components::TransportCompletionOutcome;

constexpr int64_t kDefaultTransportWaitMs = 30000;
// Keeps the settle loop from asking the store back to back when it answers at once.
constexpr auto kSettlePause = std::chrono::milliseconds(50);
// A fixed limit of its own, not the request's remaining time, so an export can still be released
// after the request's deadline has passed.
constexpr absl::Duration kReleaseTimeout = absl::Seconds(5);
constexpr char kTicketPrefix[] = "derived-view-export:";

// The codes after which a call to the source daemon is made a second time. Any other failure is
// reported after the first attempt.
bool retryable_grpc(const absl::Status& status) {
  return status.code() == absl::StatusCode::kDeadlineExceeded ||
         status.code() == absl::StatusCode::kUnavailable;
}

// Bounds the value before the narrowing cast: 0 or a negative wait becomes 1, and a wait above
// 4294967295 becomes 4294967295 instead of wrapping to a small number.
uint32_t clamp_ms(int64_t ms) {
  return static_cast<uint32_t>(std::clamp<int64_t>(ms, 1, std::numeric_limits<uint32_t>::max()));
}

// Drops the fraction: 2.9 ms gives 2 and 0.9 ms gives 0, so callers handle a remainder below 1 ms
// before they use the result.
int64_t whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The derive, wait and release calls all build their target here, so they use the same peer
// credentials from the call's context.
peer_calls::PeerDaemon derived_source(const SourceSelectionCall& call, std::string address) {
  return peer_calls::PeerDaemon{std::move(address), call.context->peer_channel_credentials};
}

// The export's ticket: the canonical transport it came from and 16 bytes of the OS random
// source, so that nobody who saw the transport id can name (and release) the export.
absl::StatusOr<std::string> export_ticket(const std::string& transport_id) {
  // Without random bytes there is no ticket, and the upgrade ends before the source daemon has
  // been asked for anything.
  absl::StatusOr<std::string> random = common::random_hex(16);
  if (!random.ok()) return random.status();
  return absl::StrCat(kTicketPrefix, transport_id, ":", *random);
}

}  // namespace

// Recognises spent time by code or by text. The wrappers in this file turn source failures into
// Unavailable but keep the message, so the text still tells a spent budget from an unreachable
// daemon: Unavailable with "wait budget exhausted" is true, Unavailable with "store down" is
// false. The match is case-sensitive, so rewording such messages changes the result.
bool is_budget_exhaustion(const absl::Status& status) {
  if (absl::IsDeadlineExceeded(status)) return true;
  return (absl::IsFailedPrecondition(status) || absl::IsUnavailable(status)) &&
         absl::StrContains(status.message(), "budget exhausted");
}

// Makes one attempt. Whatever code the source daemon's failure had, the caller gets Unavailable,
// with the address and replica uuid needed to find the export that may still be held there.
absl::Status release_source_view_export(const SourceSelectionCall& call,
                                        const SourceDerivedViewExport& source_export) {
  absl::Status s = peer_calls::release_replica(derived_source(call, source_export.source_address),
                                               source_export.replica_uuid, kReleaseTimeout);
  if (s.ok()) return s;
  return absl::UnavailableError(absl::StrCat(
      "source daemon ReleaseReplica failed for derived view export: address=",
      source_export.source_address, " replica_uuid=", source_export.replica_uuid,
      " status=", s.message()));
}

namespace {

// How long the source may take to derive and export the view: the hints' transport wait (or the
// default), within what the deadline leaves.
absl::StatusOr<uint32_t> prepare_budget_ms(const SourceSelectionCall& call) {
  const loading::MaterializeHints& hints = *call.hints;
  // Zero and negative hints both mean that no wait was set, so they select the default of 30000
  // ms.
  int64_t wait = hints.transport_wait_timeout_ms < 1 ? kDefaultTransportWaitMs
                                                     : hints.transport_wait_timeout_ms;
  if (call.deadline.has_value()) {
    const SteadyTime now = call.now();
    // The second test catches a remainder such as 0.4 ms, which would round down to 0 and then be
    // raised to 1, starting a derive with practically no time left.
    if (now >= *call.deadline || *call.deadline - now < std::chrono::milliseconds(1)) {
      return absl::DeadlineExceededError(
          absl::StrCat("transport wait budget exhausted before source-side derive: artifact_id=",
                       call.artifact_id));
    }
    // The deadline can only shorten the wait: with 30000 ms wanted and 12400.6 ms left the result
    // is 12400, and with 60000 ms left it stays 30000.
    wait = std::min(wait, whole_ms(*call.deadline - now));
  }
  return clamp_ms(wait);
}

// Requires a view id, which upgrade_to_resident_view checks before it gets here.
peer_calls::DerivedViewExportRequest derived_export_request(const SourceSelectionCall& call,
                                                            const ReplicaTransportAssignment& grant,
                                                            std::string ticket) {
  const loading::MaterializeHints& hints = *call.hints;
  peer_calls::DerivedViewExportRequest request;
  request.artifact_id = call.artifact_id;
  request.view_id = *call.view_id;
  if (hints.variant.has_value()) request.view_ops = hints.variant->view_ops;
  // The ticket travels as the replica's uuid, which is also the name used to wait for a replica
  // and to release it.
  request.replica_uuid = std::move(ticket);
  // Without view details in the grant, the memory size of the granted source stands in for the
  // view's size.
  const uint64_t size =
      grant.view.has_value() ? grant.view->view_size_bytes : grant.source.memory_size;
  // The request field is signed, so the size is capped at the int64 maximum first; a larger value
  // would otherwise turn negative in the cast.
  request.size_bytes = static_cast<int64_t>(
      std::min<uint64_t>(size, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  request.need_view_data_hash = hints.need_view_data_hash;
  return request;
}

// Asks the source daemon to derive and export the view (once more after a retryable gRPC error);
// the ticket of the export it allocated.
absl::StatusOr<std::string> derive_on_source(const peer_calls::PeerDaemon& source,
                                             const peer_calls::DerivedViewExportRequest& request,
                                             absl::Duration timeout) {
  const std::string& address = source.address;
  absl::StatusOr<peer_calls::MaterializeAnswer> answer =
      peer_calls::materialize_derived_view(source, request, timeout);
  if (!answer.ok() && retryable_grpc(answer.status())) {
    LOG(INFO) << "Retrying source daemon MaterializeReplica for derived view export after "
                 "retryable gRPC error: "
              << "address=" << address << " attempt=" << "1"
              << " status=" << answer.status().message();
    // Repeats the identical request, ticket included, so both attempts name the same export. The
    // second attempt gets the full timeout again, not what the first one left.
    answer = peer_calls::materialize_derived_view(source, request, timeout);
  }
  if (!answer.ok()) {
    return absl::UnavailableError(absl::StrCat(
        "source daemon MaterializeReplica failed for derived view export: address=", address,
        " status=", answer.status().message()));
  }
  // A call that succeeded may still carry a refusal in its answer, so the status inside is checked
  // separately from the gRPC result.
  if (answer->status != peer_calls::kMaterializeStatusAllocated) {
    return absl::FailedPreconditionError(absl::StrCat(
        "source daemon MaterializeReplica did not allocate derived view export: address=",
        address, " status=", answer->status));
  }
  // The ticket is the only handle for waiting on the export and releasing it, so an answer without
  // one cannot be used.
  if (!answer->has_ticket || answer->ticket_uuid.empty()) {
    return absl::FailedPreconditionError("source daemon derived view export did not return a ticket");
  }
  // Later calls use the uuid from the source's answer, not the one that was sent in the request.
  return std::move(answer->ticket_uuid);
}

// Waits for the source's export to be ready (once more after a retryable gRPC error). True when
// the source stayed unreachable for the wait, so that readiness is unknown and the route is
// probed directly.
absl::StatusOr<bool> wait_export_ready(const peer_calls::PeerDaemon& source,
                                       const std::string& replica_uuid, uint32_t budget_ms,
                                       absl::Duration timeout) {
  const std::string& address = source.address;
  absl::StatusOr<peer_calls::ReplicaStatusAnswer> status =
      peer_calls::wait_replica_status(source, replica_uuid, budget_ms, timeout);
  if (!status.ok() && retryable_grpc(status.status())) {
    LOG(INFO) << "Retrying source daemon WaitReplicaStatus for derived view export after "
                 "retryable gRPC error: "
              << "address=" << address << " attempt=" << "1"
              << " status=" << status.status().message();
    status = peer_calls::wait_replica_status(source, replica_uuid, budget_ms, timeout);
    // Only a second retryable failure makes readiness unknown. If the retry fails with another
    // code, control falls through to the Unavailable return below.
    if (!status.ok() && retryable_grpc(status.status())) {
      LOG(INFO) << "source daemon WaitReplicaStatus remained retryable for derived view export; "
                << "probing resident view route directly: address=" << address
                << " status=" << status.status().message();
      return true;
    }
  }
  if (!status.ok()) {
    return absl::UnavailableError(absl::StrCat(
        "source daemon WaitReplicaStatus failed for derived view export: address=", address,
        " status=", status.status().message()));
  }
  // Must come before the general check for success below, which would report this timeout as
  // FailedPrecondition, like an export that really failed.
  if (status->state == peer_calls::kOperationStateDegraded &&
      absl::StrContains(status->message, "budget exhausted")) {
    return absl::DeadlineExceededError(
        absl::StrCat("source daemon derived view export wait budget exhausted: address=", address,
                     " message=", status->message));
  }
  if (status->state != peer_calls::kOperationStateSuccess) {
    return absl::FailedPreconditionError(absl::StrCat(
        "source daemon derived view export did not become ready: state=", status->state,
        " message=", status->message));
  }
  return false;
}

// How long the global store is given to route the view itself (logged): what the deadline leaves,
// else 10 s, or 30 s when the export's readiness is unknown.
int64_t settle_budget_ms(const SourceSelectionCall& call, bool readiness_unknown) {
  // The defaults count only without a deadline. With one, the time left replaces them even when it
  // is longer: 45 s left gives 45000, not 10000.
  int64_t settle_timeout_ms = readiness_unknown ? 30000 : 10000;
  if (call.deadline.has_value()) {
    const SteadyTime now = call.now();
    const auto left = *call.deadline - now;
    // A passed deadline or less than 2 ms left gives 1, so the result is never zero or negative;
    // 2.5 ms left gives 2.
    settle_timeout_ms =
        now < *call.deadline && left >= std::chrono::nanoseconds(2'000'000) ? whole_ms(left) : 1;
  }
  LOG(INFO) << "event=source_side_upgrade_route_settle_budget"
            << " artifact_id=" << call.artifact_id << " view_id=" << *call.view_id
            << " route_kind=derived_view_from_canonical"
            << " remaining_request_budget_ms=" << call.remaining_budget_text()
            << " settle_budget_ms=" << settle_timeout_ms
            << " wait_status_retryable_unknown=" << (readiness_unknown ? "true" : "false");
  return settle_timeout_ms;
}

// Asks the global store for the view's transport until it routes the resident view (other grants
// are cancelled) or `settle_timeout_ms` pass; a failure that is not reselectable ends it at once.
absl::StatusOr<ReplicaTransportAssignment> await_resident_route(const SourceSelectionCall& call,
                                                                int64_t settle_timeout_ms) {
  const std::string& artifact_id = call.artifact_id;
  // Fixed once before the loop, so that all attempts and the pauses between them share one budget.
  const SteadyTime settle_deadline = call.now() + std::chrono::milliseconds(settle_timeout_ms);
  // Reported in the final timeout message. It stays 0 while no attempt has been granted a
  // transport, which helps tell "no route at all" from "still the wrong kind of route".
  int32_t last_route_kind = 0;
  components::IGlobalStoreClient& store = *call.context->global_store;
  for (int32_t attempt = 1;; ++attempt) {
    const SteadyTime now = call.now();
    if (now >= settle_deadline) break;
    const auto left = settle_deadline - now;
    // Each request may wait for all the time that is left, so a single attempt can use up the
    // whole settle budget.
    const uint32_t wait_ms = left < std::chrono::milliseconds(1) ? 1 : clamp_ms(whole_ms(left));
    absl::StatusOr<ReplicaTransportAssignment> routed =
        store.request_view_transport(*call.view_id, call.transport_request(wait_ms));
    if (routed.ok()) {
      // This transport is returned open, and completing it becomes the caller's duty.
      if (routed->route_kind == gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW) return routed;
      last_route_kind = routed->route_kind;
      // A grant of another kind is a transport of its own. It is ended before the next request, or
      // each round would leave one more open. A failed completion is only logged, because the
      // search for the resident route can still succeed.
      if (absl::Status s = store.complete_replica_transport(
              routed->transport_id, TransportCompletionOutcome::kCancelled,
              "waiting_for_resident_view_after_source_prepare");
          !s.ok()) {
        LOG(WARNING) << "complete_replica_transport while waiting for resident view returned error: "
                     << s;
      }
      VLOG(1) << "resident view route still unresolved after source-side prepare: artifact_id="
              << artifact_id << " attempt=" << attempt << " route_kind=" << last_route_kind;
    } else if (!is_reselectable_error(routed.status())) {
      // Asking again would not help with such a failure, so the rest of the settle budget is not
      // spent on it.
      return routed.status();
    } else {
      VLOG(1) << "resident view route not ready after source-side prepare: artifact_id="
              << artifact_id << " attempt=" << attempt << " status=" << routed.status();
    }
    std::this_thread::sleep_for(kSettlePause);
  }
  // The DeadlineExceeded code makes is_budget_exhaustion true for this outcome.
  return absl::DeadlineExceededError(absl::StrCat(
      "source-side derived view export completed but resident view route did not appear within "
      "settle_timeout_ms=",
      settle_timeout_ms, " last_route_kind=", last_route_kind));
}

}  // namespace

// Runs the upgrade in order: budget, ticket, derive on the source, wait for readiness, then settle
// with the global store. Gives nullopt when there is nothing to upgrade and an error when a step
// fails. On success the caller takes over both the open resident transport and the export, which
// stays on the source until release_source_view_export is called. The transport of `grant` is not
// completed here in any case, so it remains the caller's to end.
absl::StatusOr<std::optional<ResidentViewUpgrade>> upgrade_to_resident_view(
    const SourceSelectionCall& call, const ReplicaTransportAssignment& grant) {
  // The view id is tested first because the steps below dereference it without checking again.
  if (!call.view_id.has_value() || grant.route_kind == gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW ||
      is_self_source(grant, call.context->identity)) {
    return std::nullopt;
  }
  const loading::MaterializeHints& hints = *call.hints;
  // The grant must name a daemon that can be dialled; an empty address or port 0 would only
  // produce an unusable target such as ":0".
  if (grant.source.grpc_port == 0 || grant.source.node_address.empty()) {
    return absl::UnavailableError(
        "source-side derived view transport requires a routable source daemon gRPC port");
  }
  // Computed once and used for both the derive and the readiness wait. Only the settle budget is
  // worked out afresh from the deadline later.
  absl::StatusOr<uint32_t> budget = prepare_budget_ms(call);
  if (!budget.ok()) return budget.status();
  const uint32_t prepare_budget_ms = *budget;
  const std::string address = absl::StrCat(grant.source.node_address, ":", grant.source.grpc_port);
  const peer_calls::PeerDaemon source = derived_source(call, address);
  LOG(INFO) << "event=source_side_upgrade_budget"
            << " artifact_id=" << call.artifact_id << " view_id=" << *call.view_id
            << " route_kind=derived_view_from_canonical"
            << " request_budget_ms=" << hints.request_budget_ms
            << " transport_wait_timeout_ms=" << hints.transport_wait_timeout_ms
            << " remaining_request_budget_ms=" << call.remaining_budget_text()
            << " source_prepare_wait_budget_ms=" << prepare_budget_ms
            << " source_daemon=" << address;

  absl::StatusOr<std::string> ticket = export_ticket(grant.transport_id);
  if (!ticket.ok()) return ticket.status();
  const peer_calls::DerivedViewExportRequest request =
      derived_export_request(call, grant, *std::move(ticket));
  const absl::Duration prepare_timeout = absl::Milliseconds(prepare_budget_ms);
  absl::StatusOr<std::string> exported = derive_on_source(source, request, prepare_timeout);
  if (!exported.ok()) return exported.status();

  // The export exists on the source from here on: every way out but success releases it.
  const SourceDerivedViewExport source_export{address, *std::move(exported)};
  bool keep_export = false;
  // Captures by reference, so it must be declared after keep_export and source_export: locals are
  // destroyed in reverse order, and both are still alive when it runs. A failed release is only
  // logged, which leaves the error that ended the upgrade as the one returned.
  absl::Cleanup release = [&] {
    if (keep_export) return;
    if (absl::Status s = release_source_view_export(call, source_export); !s.ok()) {
      LOG(WARNING) << "best-effort release of derived view export failed during upgrade: " << s;
    }
  };
  absl::StatusOr<bool> readiness_unknown =
      wait_export_ready(source, source_export.replica_uuid, prepare_budget_ms, prepare_timeout);
  // From here an early return triggers the release above, so error paths need no release call of
  // their own.
  if (!readiness_unknown.ok()) return readiness_unknown.status();

  // Settle: the global store learns of the export on its own time.
  absl::StatusOr<ReplicaTransportAssignment> resident =
      await_resident_route(call, settle_budget_ms(call, *readiness_unknown));
  if (!resident.ok()) return resident.status();
  // Set only once the resident transport is in hand, and before the return: the cleanup runs after
  // the result has been built and would otherwise release the export the caller is about to use.
  keep_export = true;
  return std::optional<ResidentViewUpgrade>(
      ResidentViewUpgrade{*std::move(resident), source_export});
}

}  // namespace marrowgate::store::materialization::control
