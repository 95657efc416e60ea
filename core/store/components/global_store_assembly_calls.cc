// The view, assembly, layout, proof, operation-lease and artifact-binding operations of
// GlobalStoreClient. All of them check the connection first, then their arguments; each builds
// its request once, runs the call procedure of global_store_call.h and then judges the reply.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/status_macros.h"
#include "core/store/components/global_store_call.h"
#include "core/store/components/global_store_checks.h"
#include "core/store/components/global_store_client.h"
#include "core/store/components/global_store_stubs.h"
#include "core/store/components/global_store_support.h"

namespace marrowgate::store::components {

namespace gs = ::marrowgate::global_store::v1;
namespace op = ::marrowgate::operation::v1;

// ---------------------------------------------------------------------------------------------
// Views.

namespace {

// The one record of an OK reply, converted; `record` is null when the reply carries none. A
// NOT_FOUND becomes `not_found` where the operation has such an answer.
template <typename Wire, typename Convert>
auto judge_record(std::string_view rpc, int status, const Wire* record, std::string_view what,
                  const std::optional<std::string>& not_found, Convert convert)
    -> absl::StatusOr<decltype(convert(*record))> {
  // The status is judged before the pointer, so a null `record` beside a failure status is
  // reported as that status, not as an empty reply.
  if (status == gs::STATUS_OK) {
    // Callers pass null when has_...() is false. The protobuf getter alone would hand back a
    // default instance for an unset field, and a record of empty ids and zero numbers would then
    // pass as a real answer.
    if (record == nullptr)
      return absl::InternalError(absl::StrCat(av(rpc), " returned empty ", av(what)));
    // `record` points into the caller's local response, so it is converted here, while that
    // message is still alive.
    return convert(*record);
  }
  // The upserts in this file pass std::nullopt, so a NOT_FOUND to one of them goes on to the
  // general failure below. The lookups and the occupancy state update pass a message naming the
  // key they asked for.
  if (status == gs::STATUS_NOT_FOUND && not_found.has_value()) {
    return absl::NotFoundError(*not_found);
  }
  return reply_status_failure(rpc, status);
}

// The number of views asked for per page. Together with the page cap below it bounds a listing:
// 200 views on each of 10000 pages is about 2,000,000 views, provided the store keeps to the page
// size.
constexpr uint32_t kViewPageSize = 200;
// A store that never ends a listing (or repeats a page token) is cut off here, far beyond any
// real artifact: without the cut the call never returns and the views gathered grow without
// bound, page after page.
constexpr int kMaxViewPages = 10000;

// Unset submessages need no test here: the protobuf getters return default instances, so a view
// without coverage yields 0 for both byte counts and one without ranges an empty list.
ArtifactViewRecord view_from_wire(const gs::ViewInfo& info) {
  ArtifactViewRecord view;
  view.view_id = info.view_id();
  view.view_spec_json = info.view_spec_json();
  view.view_size_bytes = info.view_size();
  // The wire has an empty string where there is no hash. It is not assigned, so the field keeps
  // its initial value and an empty hash is not taken for a real one.
  if (!info.view_data_hash().empty()) view.view_data_hash = info.view_data_hash();
  view.verified_at = time_from_reply(info.verified_at());
  view.canonical_total_bytes = info.canonical_coverage().total_bytes();
  view.canonical_covered_bytes = info.canonical_coverage().covered_bytes();
  view.canonical_ranges.reserve(info.canonical_ranges_size());
  for (const gs::Range& range : info.canonical_ranges()) {
    // A range is kept as offset and length, not as begin and end: off 4096 with len 512 is stored
    // as {4096, 512} and covers bytes 4096 to 4607.
    view.canonical_ranges.emplace_back(range.off(), range.len());
  }
  return view;
}

}  // namespace

// Follows the page tokens until the store sends none and returns the views of all pages in the
// order received. The result is whole or an error: a failure on a later page drops the views
// gathered so far, so a caller does not mistake part of a listing for all of it.
absl::StatusOr<std::vector<ArtifactViewRecord>> GlobalStoreClient::list_views(
    std::string_view artifact_id) {
  MG_RETURN_IF_ERROR(require_connected_());
  MG_RETURN_IF_ERROR(check_required("list_views", "artifact_id", artifact_id));
  std::vector<ArtifactViewRecord> views;
  // Holds the token of the next page to ask for. It is empty before the first request, and an
  // empty one after a reply ends the listing, so the first page needs no code of its own.
  std::string token;
  // The guard lives outside the loop because it must see the tokens of all pages; one made per
  // page could notice neither a repeated token nor too many pages.
  PageTokenGuard pages("ListViews", absl::StrCat("artifact_id=", av(artifact_id)), kMaxViewPages);
  for (;;) {
    // Request and response are made afresh for each page, so neither a token nor page info can
    // linger from the page before.
    gs::ListViewsRequest request;
    request.set_artifact_id(std::string(artifact_id));
    request.mutable_pagination()->set_page_size(kViewPageSize);
    // The first request leaves the token unset instead of sending an empty one.
    if (!token.empty()) request.mutable_pagination()->set_page_token(token);
    gs::ListViewsResponse response;
    // The lambda may run more than once for a page, so it only reads `request`, and what changes
    // between pages is set before the call. The context comes in as a parameter because a gRPC
    // ClientContext serves a single RPC.
    MG_RETURN_IF_ERROR(call_with_retries_("ListViews", {}, [&](grpc::ClientContext* context) {
      return stubs_->assembly->ListViews(context, request, &response);
    }));
    // This holds for any page, not just the first: a NOT_FOUND in the middle of a listing also
    // ends it with an error.
    if (response.status() == gs::STATUS_NOT_FOUND) {
      return absl::NotFoundError(absl::StrCat("views not found for artifact_id=", av(artifact_id)));
    }
    if (response.status() != gs::STATUS_OK) {
      return reply_status_failure("ListViews", response.status());
    }
    // The views are taken before the token is looked at. The last page has views but no next
    // token, and in the other order they would be lost.
    for (const gs::ViewInfo& info : response.views()) views.push_back(view_from_wire(info));
    // A reply without page info counts as the last page. With replies carrying the tokens "a", "b"
    // and none, the loop makes three calls: without a token, with "a" and with "b".
    token = response.has_page_info() ? response.page_info().next_page_token() : std::string();
    // An OK listing without views returns an empty vector, which callers can tell from the
    // NotFound error above.
    if (token.empty()) return views;
    // The token is admitted before it is used, so a refused one costs no further call.
    MG_RETURN_IF_ERROR(pages.admit(token));
  }
}

// ---------------------------------------------------------------------------------------------
// Assembly layout bindings.

absl::StatusOr<gs::AssemblyLayoutBinding> GlobalStoreClient::get_assembly_layout_binding(
    std::string_view assembly_id) {
  MG_RETURN_IF_ERROR(require_connected_());
  MG_RETURN_IF_ERROR(check_required("get_assembly_layout_binding", "assembly_id", assembly_id));
  gs::GetAssemblyLayoutBindingRequest request;
  request.set_assembly_id(std::string(assembly_id));
  gs::GetAssemblyLayoutBindingResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("GetAssemblyLayoutBinding", {}, [&](grpc::ClientContext* context) {
        return stubs_->assembly->GetAssemblyLayoutBinding(context, request, &response);
      }));
  switch (response.status()) {
    case gs::STATUS_OK:
      // Without this test an unset binding would be returned as a default message, with an empty
      // layout and version 0, and the caller could not tell it from a real one.
      if (!response.has_binding()) {
        return absl::InternalError("GetAssemblyLayoutBinding returned empty binding");
      }
      // The wire message itself is the result, copied out of the local response. Attempts, cuts
      // and occupancies are converted to the client's own records instead.
      return response.binding();
    case gs::STATUS_NOT_FOUND:
      return absl::NotFoundError(
          absl::StrCat("assembly layout binding not found for ", av(assembly_id)));
    default:
      return reply_status_failure("GetAssemblyLayoutBinding", response.status());
  }
}

// A compare-and-set on the binding's version. The caller reads the binding, passes the version it
// saw, and gets the new binding back. If it saw version 3 and another writer has since moved the
// binding to 4, the update is meant to fail, and the caller must read again before it tries once
// more.
absl::StatusOr<gs::AssemblyLayoutBinding> GlobalStoreClient::update_assembly_layout_binding(
    std::string_view assembly_id, std::string_view layout_id, uint64_t expected_binding_version) {
  MG_RETURN_IF_ERROR(require_connected_());
  MG_RETURN_IF_ERROR(check_required_all("update_assembly_layout_binding",
                                        "assembly_id and layout_id", {assembly_id, layout_id}));
  gs::UpdateAssemblyLayoutBindingRequest request;
  request.set_assembly_id(std::string(assembly_id));
  request.set_layout_id(std::string(layout_id));
  // The version is sent whatever its value, 0 included; no value is set aside here to mean "update
  // without comparing".
  request.set_expected_binding_version(expected_binding_version);
  gs::UpdateAssemblyLayoutBindingResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("UpdateAssemblyLayoutBinding", {}, [&](grpc::ClientContext* context) {
        return stubs_->assembly->UpdateAssemblyLayoutBinding(context, request, &response);
      }));
  switch (response.status()) {
    case gs::STATUS_OK:
      if (!response.has_binding()) {
        return absl::InternalError("UpdateAssemblyLayoutBinding returned empty binding");
      }
      // The binding as the store now holds it is returned, so a caller can take the version for
      // its next update from here without another read.
      return response.binding();
    case gs::STATUS_NOT_FOUND:
      return absl::NotFoundError(
          absl::StrCat("layout binding update target not found for ", av(assembly_id)));
    default:  // a lost version race: the caller reads the binding again
      // The failure code is passed explicitly, so that a lost race stands apart from the statuses
      // of the read above, which uses the form without a code.
      return reply_status_failure("UpdateAssemblyLayoutBinding", response.status(),
                                  absl::StatusCode::kFailedPrecondition);
  }
}

// ---------------------------------------------------------------------------------------------
// Assembly attempts.

namespace {

// The entry is filled by position, so this order must follow the order of the fields in
// AssemblyAttemptEntry. Neighbouring ids are strings, and a swapped pair would compile and mix
// them up silently. `attempt_record_proto` is passed through as it came, without being parsed.
AssemblyAttemptEntry attempt_from_wire(const gs::AssemblyAttempt& attempt) {
  return AssemblyAttemptEntry{attempt.attempt_id(),
                              attempt.workspace_assembly_id(),
                              attempt.layout_id(),
                              attempt.attempt_intent_digest(),
                              attempt.coordinator_operation_id(),
                              attempt.attempt_record_proto(),
                              time_from_reply(attempt.created_at()),
                              time_from_reply(attempt.updated_at())};
}

}  // namespace

absl::StatusOr<AssemblyAttemptEntry> GlobalStoreClient::get_assembly_attempt(
    std::string_view attempt_id) {
  MG_RETURN_IF_ERROR(require_connected_());
  MG_RETURN_IF_ERROR(check_required("get_assembly_attempt", "attempt_id", attempt_id));
  // The same RPC and request message serve the lookup by workspace below. Each lookup sets one key
  // and leaves the other unset, so the request says by which one the store is to search.
  gs::GetAssemblyAttemptRequest request;
  request.set_attempt_id(std::string(attempt_id));
  gs::GetAssemblyAttemptResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("GetAssemblyAttempt", {}, [&](grpc::ClientContext* context) {
        return stubs_->assembly->GetAssemblyAttempt(context, request, &response);
      }));
  // The not-found text is built before the status is known, so it is also built for a successful
  // call and then dropped.
  return judge_record("GetAssemblyAttempt", response.status(),
                      response.has_attempt() ? &response.attempt() : nullptr, "attempt",
                      absl::StrCat("assembly attempt not found for ", av(attempt_id)),
                      attempt_from_wire);
}

// Finds the attempt through its workspace assembly instead of its own id. Failures carry the same
// RPC name as get_assembly_attempt; the word "workspace" in the not-found message shows which of
// the two lookups was made.
absl::StatusOr<AssemblyAttemptEntry> GlobalStoreClient::get_assembly_attempt_by_workspace(
    std::string_view workspace_assembly_id) {
  MG_RETURN_IF_ERROR(require_connected_());
  MG_RETURN_IF_ERROR(check_required("get_assembly_attempt_by_workspace", "workspace_assembly_id",
                                    workspace_assembly_id));
  gs::GetAssemblyAttemptRequest request;
  request.set_workspace_assembly_id(std::string(workspace_assembly_id));
  gs::GetAssemblyAttemptResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("GetAssemblyAttempt", {}, [&](grpc::ClientContext* context) {
        return stubs_->assembly->GetAssemblyAttempt(context, request, &response);
      }));
  return judge_record(
      "GetAssemblyAttempt", response.status(),
      response.has_attempt() ? &response.attempt() : nullptr, "attempt",
      absl::StrCat("assembly attempt not found for workspace ", av(workspace_assembly_id)),
      attempt_from_wire);
}

// Writes the whole entry and returns the one in the store's reply. Callers should go on with the
// returned entry, since `created_at` and `updated_at` are not sent and the values in the argument
// have no effect.
absl::StatusOr<AssemblyAttemptEntry> GlobalStoreClient::upsert_assembly_attempt(
    const AssemblyAttemptEntry& attempt) {
  MG_RETURN_IF_ERROR(require_connected_());
  MG_RETURN_IF_ERROR(check_required_all("upsert_assembly_attempt",
                                        "attempt_id and workspace_assembly_id",
                                        {attempt.attempt_id, attempt.workspace_assembly_id}));
  gs::UpsertAssemblyAttemptRequest request;
  gs::AssemblyAttempt* out = request.mutable_attempt();
  out->set_attempt_id(attempt.attempt_id);
  out->set_workspace_assembly_id(attempt.workspace_assembly_id);
  // From here on the fields are sent without a check, also when empty. A caller that means to
  // change one field should fill in the rest from an entry it has read, not leave them blank.
  out->set_layout_id(attempt.layout_id);
  out->set_attempt_intent_digest(attempt.attempt_intent_digest);
  out->set_coordinator_operation_id(attempt.coordinator_operation_id);
  out->set_attempt_record_proto(attempt.attempt_record_proto);
  gs::UpsertAssemblyAttemptResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("UpsertAssemblyAttempt", {}, [&](grpc::ClientContext* context) {
        return stubs_->assembly->UpsertAssemblyAttempt(context, request, &response);
      }));
  // There is no not-found answer to a write, hence std::nullopt: a NOT_FOUND is reported like any
  // other unexpected status.
  return judge_record("UpsertAssemblyAttempt", response.status(),
                      response.has_attempt() ? &response.attempt() : nullptr, "attempt",
                      std::nullopt, attempt_from_wire);
}

// ---------------------------------------------------------------------------------------------
// Readiness cuts.

namespace {

// Filled by position, like the attempt above, so the order must match the fields of
// AssemblyReadinessCutEntry. The two times stand side by side and have the same type, so
// exchanging them would not be caught by the compiler.
AssemblyReadinessCutEntry cut_from_wire(const gs::AssemblyReadinessCut& cut) {
  return AssemblyReadinessCutEntry{cut.attempt_id(), cut.readiness_cut_proto(),
                                   time_from_reply(cut.created_at()),
                                   time_from_reply(cut.updated_at())};
}

}  // namespace

absl::StatusOr<AssemblyReadinessCutEntry> GlobalStoreClient::get_assembly_readiness_cut(
    std::string_view attempt_id) {
  MG_RETURN_IF_ERROR(require_connected_());
  MG_RETURN_IF_ERROR(check_required("get_assembly_readiness_cut", "attempt_id", attempt_id));
  gs::GetAssemblyReadinessCutRequest request;
  request.set_attempt_id(std::string(attempt_id));
  gs::GetAssemblyReadinessCutResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("GetAssemblyReadinessCut", {}, [&](grpc::ClientContext* context) {
        return stubs_->assembly->GetAssemblyReadinessCut(context, request, &response);
      }));
  // A missing cut is an answer of its own, NotFound, while an OK reply without one is an Internal
  // error. A caller waiting for a cut can therefore tell "not there" from a malformed reply.
  return judge_record(
      "GetAssemblyReadinessCut", response.status(),
      response.has_readiness_cut() ? &response.readiness_cut() : nullptr, "readiness_cut",
      absl::StrCat("assembly readiness cut not found for ", av(attempt_id)), cut_from_wire);
}

// Stores the cut under its attempt id, the one field required here; the serialized cut is sent
// unparsed, even when empty. The times of the argument are not sent, so the entry returned from
// the reply is the one that carries them.
absl::StatusOr<AssemblyReadinessCutEntry> GlobalStoreClient::upsert_assembly_readiness_cut(
    const AssemblyReadinessCutEntry& readiness_cut) {
  MG_RETURN_IF_ERROR(require_connected_());
  MG_RETURN_IF_ERROR(
      check_required("upsert_assembly_readiness_cut", "attempt_id", readiness_cut.attempt_id));
  gs::UpsertAssemblyReadinessCutRequest request;
  request.mutable_readiness_cut()->set_attempt_id(readiness_cut.attempt_id);
  request.mutable_readiness_cut()->set_readiness_cut_proto(readiness_cut.readiness_cut_proto);
  gs::UpsertAssemblyReadinessCutResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("UpsertAssemblyReadinessCut", {}, [&](grpc::ClientContext* context) {
        return stubs_->assembly->UpsertAssemblyReadinessCut(context, request, &response);
      }));
  return judge_record("UpsertAssemblyReadinessCut", response.status(),
                      response.has_readiness_cut() ? &response.readiness_cut() : nullptr,
                      "readiness_cut", std::nullopt, cut_from_wire);
}

// ---------------------------------------------------------------------------------------------
// Slot occupancies.

namespace {

// The reverse of occupancy_to_wire, plus `created_at` and `updated_at`, which are read but not
// written. A field added to the record must be added to both functions, or it is lost on one of
// the two ways without an error.
AssemblySlotOccupancyRecord occupancy_from_wire(const gs::AssemblySlotOccupancy& occupancy) {
  AssemblySlotOccupancyRecord record;
  record.attempt_id = occupancy.attempt_id();
  record.slot_id = occupancy.slot_id();
  // The optional stays unset for an empty string, the wire's form of "no structural view".
  // Assigning it regardless would make has_value() true for an occupancy without one.
  if (!occupancy.structural_view_id().empty()) {
    record.structural_view_id = occupancy.structural_view_id();
  }
  record.binding_id = occupancy.binding_id();
  record.binding_value_id = occupancy.binding_value_id();
  record.coverage_plan_hash = occupancy.coverage_plan_hash();
  record.contributor_daemon_id = occupancy.contributor_daemon_id();
  record.coordinator_operation_id = occupancy.coordinator_operation_id();
  record.coordinator_generation = occupancy.coordinator_generation();
  record.lease_id = occupancy.lease_id();
  record.lease_generation = occupancy.lease_generation();
  record.lease_expires_at = time_from_reply(occupancy.lease_expires_at());
  record.state = occupancy.state();
  record.created_at = time_from_reply(occupancy.created_at());
  record.updated_at = time_from_reply(occupancy.updated_at());
  return record;
}

// Shared by the lookup and the state update so that both name the slot alike: attempt "a1" and
// slot "s2" give "assembly slot occupancy not found for a1/s2".
std::string occupancy_not_found(std::string_view attempt_id, std::string_view slot_id) {
  return absl::StrCat("assembly slot occupancy not found for ", av(attempt_id), "/", av(slot_id));
}

// Fills a message the caller owns, here the submessage inside the upsert request. `created_at` and
// `updated_at` are left out, so changing them in a record before an upsert does nothing.
void occupancy_to_wire(const AssemblySlotOccupancyRecord& record, gs::AssemblySlotOccupancy* out) {
  out->set_attempt_id(record.attempt_id);
  out->set_slot_id(record.slot_id);
  // An absent view leaves the field unset, which occupancy_from_wire turns back into an absent
  // one. An id that is present but empty does not survive the round trip: it comes back as absent.
  if (record.structural_view_id.has_value()) {
    out->set_structural_view_id(*record.structural_view_id);
  }
  out->set_binding_id(record.binding_id);
  out->set_binding_value_id(record.binding_value_id);
  out->set_coverage_plan_hash(record.coverage_plan_hash);
  out->set_contributor_daemon_id(record.contributor_daemon_id);
  out->set_coordinator_operation_id(record.coordinator_operation_id);
  out->set_coordinator_generation(record.coordinator_generation);
  out->set_lease_id(record.lease_id);
  out->set_lease_generation(record.lease_generation);
  // In protobuf, calling mutable_lease_expires_at() already marks the field as present. It is
  // therefore called only when there is a time to write; otherwise a lease without an expiry would
  // be sent with a zero time.
  if (record.lease_expires_at.has_value()) {
    set_request_time(*record.lease_expires_at, out->mutable_lease_expires_at());
  }
  out->set_state(record.state);
}

}  // namespace

absl::StatusOr<AssemblySlotOccupancyRecord> GlobalStoreClient::get_assembly_slot_occupancy(
    std::string_view attempt_id, std::string_view slot_id) {
  MG_RETURN_IF_ERROR(require_connected_());
  MG_RETURN_IF_ERROR(check_required_all("get_assembly_slot_occupancy", "attempt_id and slot_id",
                                        {attempt_id, slot_id}));
  gs::GetAssemblySlotOccupancyRequest request;
  request.set_attempt_id(std::string(attempt_id));
  request.set_slot_id(std::string(slot_id));
  gs::GetAssemblySlotOccupancyResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("GetAssemblySlotOccupancy", {}, [&](grpc::ClientContext* context) {
        return stubs_->assembly->GetAssemblySlotOccupancy(context, request, &response);
      }));
  return judge_record("GetAssemblySlotOccupancy", response.status(),
                      response.has_occupancy() ? &response.occupancy() : nullptr, "occupancy",
                      occupancy_not_found(attempt_id, slot_id), occupancy_from_wire);
}

absl::StatusOr<AssemblySlotOccupancyRecord> GlobalStoreClient::upsert_assembly_slot_occupancy(
    const AssemblySlotOccupancyRecord& occupancy) {
  MG_RETURN_IF_ERROR(require_connected_());
  // An occupancy has its own check, run on the record before anything is put on the wire, so a
  // rejected one costs no call.
  MG_RETURN_IF_ERROR(check_slot_occupancy_upsert(occupancy));
  gs::UpsertAssemblySlotOccupancyRequest request;
  // The conversion writes straight into the request's own submessage, so no second message has to
  // be built and copied.
  occupancy_to_wire(occupancy, request.mutable_occupancy());
  gs::UpsertAssemblySlotOccupancyResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("UpsertAssemblySlotOccupancy", {}, [&](grpc::ClientContext* context) {
        return stubs_->assembly->UpsertAssemblySlotOccupancy(context, request, &response);
      }));
  return judge_record("UpsertAssemblySlotOccupancy", response.status(),
                      response.has_occupancy() ? &response.occupancy() : nullptr, "occupancy",
                      std::nullopt, occupancy_from_wire);
}

absl::StatusOr<std::vector<AssemblySlotOccupancyRecord>>
GlobalStoreClient::list_assembly_slot_occupancies(std::optional<std::string_view> attempt_id,
                                                  std::optional<std::string_view> slot_id,
                                                  std::optional<std::string_view> binding_id,
                                                  std::optional<std::string_view> binding_value_id,
                                                  const std::vector<std::string>& states) {
  // No argument is required here: each filter is optional, and with none given the request goes
  // out without any restriction.
  MG_RETURN_IF_ERROR(require_connected_());
  gs::ListAssemblySlotOccupanciesRequest request;
  // What counts is whether the optional is set, not whether its text is empty. To leave a filter
  // out, pass std::nullopt; an empty string is put into the request as a value.
  if (attempt_id.has_value()) request.set_attempt_id(std::string(*attempt_id));
  if (slot_id.has_value()) request.set_slot_id(std::string(*slot_id));
  if (binding_id.has_value()) request.set_binding_id(std::string(*binding_id));
  if (binding_value_id.has_value()) request.set_binding_value_id(std::string(*binding_value_id));
  for (const std::string& state : states) request.add_states(state);
  gs::ListAssemblySlotOccupanciesResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("ListAssemblySlotOccupancies", {}, [&](grpc::ClientContext* context) {
        return stubs_->assembly->ListAssemblySlotOccupancies(context, request, &response);
      }));
  // NOT_FOUND has no branch of its own, unlike in list_views. A search that matches nothing is
  // expected as OK with no occupancies and gives an empty vector; any other status is a failure.
  if (response.status() != gs::STATUS_OK) {
    return reply_status_failure("ListAssemblySlotOccupancies", response.status());
  }
  std::vector<AssemblySlotOccupancyRecord> occupancies;
  occupancies.reserve(response.occupancies_size());
  // The listing comes in a single reply, with no page token to follow, so this one pass sees all
  // of it.
  for (const gs::AssemblySlotOccupancy& occupancy : response.occupancies()) {
    occupancies.push_back(occupancy_from_wire(occupancy));
  }
  return occupancies;
}

// Moves one slot's occupancy to `state` under conditions the store is to check. A lease holder
// passes the lease id and generation it knows, and the states it expects to find; an omitted
// condition is not sent. The occupancy in the reply is returned, so the caller sees the outcome
// without a second read.
absl::StatusOr<AssemblySlotOccupancyRecord> GlobalStoreClient::update_assembly_slot_occupancy_state(
    std::string_view attempt_id, std::string_view slot_id, std::string_view state,
    std::optional<std::string_view> expected_lease_id,
    std::optional<uint64_t> expected_lease_generation, std::optional<absl::Time> lease_expires_at,
    const std::vector<std::string>& current_states) {
  MG_RETURN_IF_ERROR(require_connected_());
  MG_RETURN_IF_ERROR(check_required_all("update_assembly_slot_occupancy_state",
                                        "attempt_id, slot_id, and state",
                                        {attempt_id, slot_id, state}));
  gs::UpdateAssemblySlotOccupancyStateRequest request;
  request.set_attempt_id(std::string(attempt_id));
  request.set_slot_id(std::string(slot_id));
  request.set_state(std::string(state));
  if (expected_lease_id.has_value()) request.set_expected_lease_id(std::string(*expected_lease_id));
  // The test is for presence, not for a nonzero value, so an expected generation of 0 is still
  // sent as a condition.
  if (expected_lease_generation.has_value()) {
    request.set_expected_lease_generation(*expected_lease_generation);
  }
  // An empty list adds nothing to the request, so it names no expected state.
  for (const std::string& current : current_states) request.add_current_states(current);
  // Without a new expiry the field stays unset, as in occupancy_to_wire, instead of going out as a
  // zero time.
  if (lease_expires_at.has_value()) {
    set_request_time(*lease_expires_at, request.mutable_lease_expires_at());
  }
  gs::UpdateAssemblySlotOccupancyStateResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("UpdateAssemblySlotOccupancyState", {}, [&](grpc::ClientContext* context) {
        return stubs_->assembly->UpdateAssemblySlotOccupancyState(context, request, &response);
      }));
  // The update has a not-found answer, unlike the upsert, because it changes an occupancy that
  // must already exist.
  return judge_record("UpdateAssemblySlotOccupancyState", response.status(),
                      response.has_occupancy() ? &response.occupancy() : nullptr, "occupancy",
                      occupancy_not_found(attempt_id, slot_id), occupancy_from_wire);
}

// ---------------------------------------------------------------------------------------------
// Layout specs and artifact layouts.

absl::StatusOr<layout::v1::LayoutSpecRecord> GlobalStoreClient::get_layout_spec(
    std::string_view layout_id) {
  MG_RETURN_IF_ERROR(require_connected_());
  MG_RETURN_IF_ERROR(check_required("get_layout_spec", "layout_id", layout_id));
  gs::GetLayoutSpecRequest request;
  request.set_layout_id(std::string(layout_id));
  gs::GetLayoutSpecResponse response;
  MG_RETURN_IF_ERROR(call_with_retries_("GetLayoutSpec", {}, [&](grpc::ClientContext* context) {
    return stubs_->assembly->GetLayoutSpec(context, request, &response);
  }));
  switch (response.status()) {
    case gs::STATUS_OK:
      if (!response.has_record()) return absl::InternalError("GetLayoutSpec returned empty record");
      // The record is copied into the result, because the response it belongs to ends with this
      // function.
      return layout::v1::LayoutSpecRecord(response.record());
    case gs::STATUS_NOT_FOUND:
      return absl::NotFoundError(absl::StrCat("layout spec not found for ", av(layout_id)));
    default:
      return reply_status_failure("GetLayoutSpec", response.status());
  }
}

// Sends a layout and returns the id the store gives for it. That id is the key for
// get_layout_spec, attach_layout_to_artifact and update_assembly_layout_binding, so this call
// comes before them for a new layout.
absl::StatusOr<std::string> GlobalStoreClient::put_layout_spec(
    const layout::v1::LayoutSpec& layout, std::string_view canonical_index_data,
    std::string_view layout_json) {
  MG_RETURN_IF_ERROR(require_connected_());
  // The check reaches into the message: a layout without its index multihash is refused here,
  // before the layout is copied into a request.
  MG_RETURN_IF_ERROR(
      check_required("put_layout_spec", "layout.index_multihash", layout.index_multihash()));
  gs::PutLayoutSpecRequest request;
  *request.mutable_layout() = layout;
  // Index data and JSON are optional, and an empty view means "not given". The fields then stay
  // unset, so a caller cannot send one that is present but empty.
  if (!canonical_index_data.empty()) {
    request.set_canonical_index_data(std::string(canonical_index_data));
  }
  if (!layout_json.empty()) request.set_layout_json(std::string(layout_json));
  gs::PutLayoutSpecResponse response;
  MG_RETURN_IF_ERROR(call_with_retries_("PutLayoutSpec", {}, [&](grpc::ClientContext* context) {
    return stubs_->assembly->PutLayoutSpec(context, request, &response);
  }));
  if (response.status() != gs::STATUS_OK) {
    return reply_status_failure("PutLayoutSpec", response.status());
  }
  // An OK reply without an id is an error, since the id is the whole result: an empty one would
  // only fail later, in a call that needs it as a key.
  if (response.layout_id().empty())
    return absl::InternalError("PutLayoutSpec returned empty layout_id");
  return response.layout_id();
}

// Links a stored layout to an artifact. The reply's status is its whole result, so there is no
// record to test for and success is a plain OkStatus.
absl::Status GlobalStoreClient::attach_layout_to_artifact(std::string_view mi2_id,
                                                          std::string_view layout_id) {
  MG_RETURN_IF_ERROR(require_connected_());
  MG_RETURN_IF_ERROR(
      check_required_all("attach_layout_to_artifact", "mi2_id and layout_id", {mi2_id, layout_id}));
  gs::AttachLayoutToArtifactRequest request;
  request.set_mi2_id(std::string(mi2_id));
  request.set_layout_id(std::string(layout_id));
  gs::AttachLayoutToArtifactResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("AttachLayoutToArtifact", {}, [&](grpc::ClientContext* context) {
        return stubs_->assembly->AttachLayoutToArtifact(context, request, &response);
      }));
  switch (response.status()) {
    case gs::STATUS_OK:
      return absl::OkStatus();
    case gs::STATUS_NOT_FOUND:
      // The status does not say which of the two is missing, so the message names both ids.
      return absl::NotFoundError(absl::StrCat(
          "AttachLayoutToArtifact not found: mi2_id=", av(mi2_id), " layout_id=", av(layout_id)));
    default:
      return reply_status_failure("AttachLayoutToArtifact", response.status());
  }
}

absl::StatusOr<std::vector<std::string>> GlobalStoreClient::list_artifact_layouts(
    std::string_view mi2_id) {
  MG_RETURN_IF_ERROR(require_connected_());
  MG_RETURN_IF_ERROR(check_required("list_artifact_layouts", "mi2_id", mi2_id));
  gs::ListArtifactLayoutsRequest request;
  request.set_mi2_id(std::string(mi2_id));
  gs::ListArtifactLayoutsResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("ListArtifactLayouts", {}, [&](grpc::ClientContext* context) {
        return stubs_->assembly->ListArtifactLayouts(context, request, &response);
      }));
  switch (response.status()) {
    case gs::STATUS_OK:
      // The ids are copied out of the response in the order received. An artifact without layouts
      // may come as OK with an empty list, which is a success here, while NOT_FOUND is an error.
      return std::vector<std::string>(response.layout_ids().begin(), response.layout_ids().end());
    case gs::STATUS_NOT_FOUND:
      return absl::NotFoundError(absl::StrCat("artifact layouts not found for ", av(mi2_id)));
    default:
      return reply_status_failure("ListArtifactLayouts", response.status());
  }
}

// ---------------------------------------------------------------------------------------------
// Tensor proof commitments.

absl::StatusOr<gs::WriteTensorProofCommitmentsResponse>
GlobalStoreClient::write_tensor_proof_commitments(
    const gs::WriteTensorProofCommitmentsRequest& request) {
  MG_RETURN_IF_ERROR(require_connected_());
  // The caller builds this request itself, so the check takes the whole message instead of single
  // arguments.
  MG_RETURN_IF_ERROR(check_proof_commitments_write(request));
  // carry_ gets the service stub and a pointer to the stub's method, and sends the caller's
  // request as it is. A failed call returns from within the macro, so the lines below see only a
  // reply that arrived.
  MG_ASSIGN_OR_RETURN(gs::WriteTensorProofCommitmentsResponse response,
                      carry_("WriteTensorProofCommitments", {}, *stubs_->assembly,
                             &gs::AssemblyViewService::Stub::WriteTensorProofCommitments, request));
  // A call that went through can still carry a refusal in its own status field, so that is judged
  // apart from the outcome of the call.
  if (response.status() != gs::STATUS_OK) {
    return reply_status_failure("WriteTensorProofCommitments", response.status());
  }
  return response;
}

absl::StatusOr<gs::CheckProofCommitmentsMatchResponse>
GlobalStoreClient::check_proof_commitments_match(
    const gs::CheckProofCommitmentsMatchRequest& request) {
  MG_RETURN_IF_ERROR(require_connected_());
  MG_RETURN_IF_ERROR(check_proof_commitments_check(request));
  MG_ASSIGN_OR_RETURN(gs::CheckProofCommitmentsMatchResponse response,
                      carry_("CheckProofCommitmentsMatch", {}, *stubs_->assembly,
                             &gs::AssemblyViewService::Stub::CheckProofCommitmentsMatch, request));
  // NOT_FOUND is kept apart from the other failures, so a caller can tell it from a check that
  // could not be made.
  if (response.status() == gs::STATUS_NOT_FOUND) {
    return absl::NotFoundError("CheckProofCommitmentsMatch not found");
  }
  if (response.status() != gs::STATUS_OK) {
    return reply_status_failure("CheckProofCommitmentsMatch", response.status());
  }
  // OK means that the check was made, not that the commitments match. The reply is returned whole
  // and the caller must read the result from it.
  return response;
}

// ---------------------------------------------------------------------------------------------
// Operation leases and operations: carriers.

absl::StatusOr<op::AcquireOperationLeaseResponse> GlobalStoreClient::acquire_operation_lease(
    const op::AcquireOperationLeaseRequest& request) {
  MG_RETURN_IF_ERROR(require_connected_());
  // The lease and operation calls pass request and reply through unchanged. An OK result here says
  // that the call was answered, not that the lease was granted, so the caller must read the reply
  // before it acts as the holder.
  return carry_("AcquireOperationLease", {}, *stubs_->workflow,
                &gs::WorkflowOrchestrationService::Stub::AcquireOperationLease, request);
}

absl::StatusOr<op::KeepaliveOperationLeaseResponse> GlobalStoreClient::keepalive_operation_lease(
    const op::KeepaliveOperationLeaseRequest& request) {
  MG_RETURN_IF_ERROR(require_connected_());
  // As with acquiring, the reply is handed back unjudged: whether the lease still holds must be
  // read from it, not from the OK of the call.
  return carry_("KeepaliveOperationLease", {}, *stubs_->workflow,
                &gs::WorkflowOrchestrationService::Stub::KeepaliveOperationLease, request);
}

absl::StatusOr<op::ReleaseOperationLeaseResponse> GlobalStoreClient::release_operation_lease(
    const op::ReleaseOperationLeaseRequest& request) {
  MG_RETURN_IF_ERROR(require_connected_());
  return carry_("ReleaseOperationLease", {}, *stubs_->workflow,
                &gs::WorkflowOrchestrationService::Stub::ReleaseOperationLease, request);
}

absl::StatusOr<op::GetOperationResponse> GlobalStoreClient::get_operation(
    const op::GetOperationRequest& request) {
  MG_RETURN_IF_ERROR(require_connected_());
  return carry_("GetOperation", {}, *stubs_->workflow,
                &gs::WorkflowOrchestrationService::Stub::GetOperation, request);
}

absl::Status GlobalStoreClient::update_operation(const op::UpdateOperationRequest& request) {
  MG_RETURN_IF_ERROR(require_connected_());
  // Only the outcome of the call is kept and the reply is dropped, so OkStatus means that the
  // store answered the update.
  return carry_("UpdateOperation", {}, *stubs_->workflow,
                &gs::WorkflowOrchestrationService::Stub::UpdateOperation, request)
      .status();
}

// ---------------------------------------------------------------------------------------------
// Artifact bindings.

namespace {

// Filled by position: from, to, kind, time. Exchanging the first two would still compile and would
// turn the binding's direction round.
ArtifactBindingRecord binding_from_wire(const gs::ArtifactBinding& binding) {
  return ArtifactBindingRecord{binding.from_artifact_id(), binding.to_artifact_id(), binding.kind(),
                               time_from_reply(binding.created_at())};
}

}  // namespace

absl::StatusOr<ArtifactBindingRecord> GlobalStoreClient::get_artifact_binding(
    std::string_view artifact_id) {
  MG_RETURN_IF_ERROR(require_connected_());
  MG_RETURN_IF_ERROR(check_required("get_artifact_binding", "artifact_id", artifact_id));
  gs::GetArtifactBindingRequest request;
  request.set_artifact_id(std::string(artifact_id));
  gs::GetArtifactBindingResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("GetArtifactBinding", {}, [&](grpc::ClientContext* context) {
        // Bindings are served by the catalog stub, not by the assembly stub that the views,
        // attempts and layouts use.
        return stubs_->catalog->GetArtifactBinding(context, request, &response);
      }));
  switch (response.status()) {
    case gs::STATUS_OK:
      if (!response.has_binding()) {
        return absl::InternalError("GetArtifactBinding returned empty binding");
      }
      return binding_from_wire(response.binding());
    case gs::STATUS_NOT_FOUND:
      return absl::NotFoundError(absl::StrCat("artifact binding not found for ", av(artifact_id)));
    default:
      return reply_status_failure("GetArtifactBinding", response.status());
  }
}

// Writes a binding and returns the stored one with the store's `created` flag. Both ends are
// required; `kind` is sent as given, and `created_at` is not sent but comes back in the reply.
absl::StatusOr<ArtifactBindingUpsertResult> GlobalStoreClient::upsert_artifact_binding(
    const ArtifactBindingRecord& binding) {
  MG_RETURN_IF_ERROR(require_connected_());
  MG_RETURN_IF_ERROR(check_required_all("upsert_artifact_binding", "from/to artifact ids",
                                        {binding.from_artifact_id, binding.to_artifact_id}));
  gs::UpsertArtifactBindingRequest request;
  request.mutable_binding()->set_from_artifact_id(binding.from_artifact_id);
  request.mutable_binding()->set_to_artifact_id(binding.to_artifact_id);
  request.mutable_binding()->set_kind(binding.kind);
  gs::UpsertArtifactBindingResponse response;
  MG_RETURN_IF_ERROR(
      call_with_retries_("UpsertArtifactBinding", {}, [&](grpc::ClientContext* context) {
        return stubs_->catalog->UpsertArtifactBinding(context, request, &response);
      }));
  // judge_record does not fit here, because the result also needs response.created(), which lies
  // beside the record and not in it. The same order is kept by hand: first the status, then the
  // presence of the binding.
  if (response.status() != gs::STATUS_OK) {
    return reply_status_failure("UpsertArtifactBinding", response.status());
  }
  if (!response.has_binding()) {
    return absl::InternalError("UpsertArtifactBinding returned empty binding");
  }
  return ArtifactBindingUpsertResult{binding_from_wire(response.binding()), response.created()};
}

}  // namespace marrowgate::store::components
