/*
 * Takes a materialize request's group options through a group transaction at the global store. The
 * expected order is to plan the group, begin or join it, derive the child transport id from the
 * reply, and report the staged value as prepared. No state is kept here between those steps: the
 * caller carries the plan and the begin context from one to the next. Null or disabled options
 * make the plan ungrouped and the store calls return an empty optional without an RPC. Store
 * results are turned into absl statuses, so callers need not read store status numbers.
 */
#include "daemon/service/materialization/realization/group_realization.h"

#include <chrono>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/string_view.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/components/global_store_connection.h"
#include "core/store/components/global_store_support.h"
#include "daemon/service/materialization/realization/controller_realization_plan.h"
#include "grpcpp/server_context.h"
#include "marrowgate/daemon/v2/rules/materialize_rules.h"
#include "marrowgate/rules/deterministic.h"

namespace marrowgate::daemon::controller_realization {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
namespace gs = ::marrowgate::global_store::v1;
using common::av;

// A true result also proves the pointer is non-null, which is why callers dereference options
// right after it.
bool enabled(const v2::GroupRealizationOptions* options) {
  return options != nullptr && options->enabled();
}

bool connected(store::components::IGlobalStoreClient* client) {
  return client != nullptr && client->is_connected();
}

// The daemon and store packages define separate message types for the same reference, so fields
// are copied by hand; a field added to both must be added here too, or it is silently dropped.
void copy_version(const v2::VersionReference& from, gs::VersionReference& to) {
  switch (from.value_case()) {
    case v2::VersionReference::kKeyReference: {
      const v2::KeyVersionReference& key = from.key_reference();
      gs::KeyVersionReference* out = to.mutable_key_reference();
      out->set_key(key.key());
      out->set_namespace_(key.namespace_());
      out->set_alias(key.alias());
      // Copied just when present. Setting it unconditionally would turn "no expectation" into an
      // explicit expectation of generation 0.
      if (key.has_expected_generation()) out->set_expected_generation(key.expected_generation());
      break;
    }
    case v2::VersionReference::kExplicitVersionSet: {
      const v2::GroupVersionSetRef& set = from.explicit_version_set();
      gs::GroupVersionSetRef* out = to.mutable_explicit_version_set();
      out->set_version_set_id(set.version_set_id());
      out->set_manifest_hash(set.manifest_hash());
      out->set_manifest_generation(set.manifest_generation());
      break;
    }
    // Both sides use the same selection message type, so it can be assigned whole.
    case v2::VersionReference::kExplicitSelection:
      *to.mutable_explicit_selection() = from.explicit_selection();
      break;
    default:
      break;  // refused by validation before a request is built
  }
}

}  // namespace

absl::StatusOr<GroupRealizationPlan> plan_group_realization(
    std::string_view operation_id, const v2::GroupRealizationOptions* options) {
  GroupRealizationPlan plan;
  // Set before the enabled check, so an ungrouped request also gets its operation id as transport
  // id. For a grouped one it is the parent id that make_group_transport_request_id later hashes.
  plan.transport_request_id = std::string(operation_id);
  if (!enabled(options)) return plan;
  if (absl::Status s = validate_group_realization_options(*options); !s.ok()) return s;
  const v2::SemanticGroupContext& group = options->group();
  // Kind "k" and id "gid" give the key "k:gid". This key is provisional: once the group is joined
  // it is replaced by one naming the transaction and the frozen part.
  plan.membership = GroupMembership{absl::StrCat(group.group_kind(), ":", group.group_id()),
                                    "group_realization_transport", group.total_parts(),
                                    group.part_id(), group.epoch()};
  return plan;
}

absl::Status validate_group_realization_options(const v2::GroupRealizationOptions& options) {
  return wire::validate_group_realization(options);
}

absl::Status check_staged_publish_requirement(const v2::GroupRealizationOptions* options,
                                              bool staged_path) {
  // Without options there is no staging requirement to violate.
  if (options == nullptr) return absl::OkStatus();
  return wire::check_staged_publish_requirement(*options, staged_path);
}

// Callers must tell three outcomes apart: an error, an empty optional meaning no group was
// requested, and a context whose transaction id, part id and frozen artifact id are all non-empty.
absl::StatusOr<std::optional<GroupRealizationBeginContext>> begin_or_join_group_realization(
    store::components::IGlobalStoreClient* client, const v2::GroupRealizationOptions* options,
    std::string_view daemon_id, const store::components::GlobalStoreRpcOptions& per_call_context,
    std::string_view daemon_session_id, std::string_view worker_id) {
  if (!enabled(options)) return std::optional<GroupRealizationBeginContext>();
  // Validation comes before the connection check, so a malformed request gets its own error even
  // while the store is unreachable.
  if (absl::Status s = validate_group_realization_options(*options); !s.ok()) return s;
  if (!connected(client)) {
    return absl::UnavailableError("GlobalStoreClient is required for group_realization");
  }
  if (daemon_id.empty()) {
    return absl::FailedPreconditionError("daemon_id is required for group_realization");
  }
  if (daemon_session_id.empty()) {
    return absl::FailedPreconditionError("daemon_session_id is required for group_realization");
  }

  const v2::SemanticGroupContext& group = options->group();
  gs::BeginOrJoinGroupRealizationRequest request;
  copy_version(options->version(), *request.mutable_version());
  gs::GroupRealizationContext* context = request.mutable_context();
  context->set_group_kind(group.group_kind());
  context->set_group_id(group.group_id());
  context->set_epoch(group.epoch());
  context->set_total_parts(group.total_parts());
  context->set_part_id(group.part_id());
  for (const std::string& id : group.required_part_ids()) context->add_required_part_ids(id);
  request.set_deadline_unix_nanos(options->deadline_unix_nanos());
  request.set_daemon_id(std::string(daemon_id));
  request.set_daemon_session_id(std::string(daemon_session_id));
  // Unlike the daemon and session ids, worker_id is not checked and may be sent empty.
  request.set_worker_id(std::string(worker_id));

  absl::StatusOr<gs::BeginOrJoinGroupRealizationResponse> response =
      client->begin_or_join_group_realization(request, per_call_context);
  // Failure can show at two levels: the call itself may fail, or it may succeed and carry a
  // failing status in the response. Both have to be checked before the other response fields are
  // read.
  if (!response.ok()) return response.status();
  if (absl::Status s = map_global_store_status(response->status(), "BeginOrJoinGroupRealization");
      !s.ok()) {
    return s;
  }
  auto refused = [](const char* message) { return absl::FailedPreconditionError(message); };
  // The prepared report refuses an empty transaction id, so a reply without one is stopped here,
  // before anything is loaded.
  if (response->transaction_id().empty()) {
    return refused("BeginOrJoinGroupRealization returned an empty transaction_id");
  }
  if (!response->has_part()) return refused("BeginOrJoinGroupRealization returned no part");
  const gs::GroupVersionSetPart& part = response->part();
  // The reply must be for the part this request asked for; otherwise this caller would load and
  // report another member's part.
  if (part.part_id() != group.part_id()) {
    return refused("BeginOrJoinGroupRealization returned a different part_id");
  }
  // The frozen artifact id feeds the group key and the child transport id, so a part without it
  // cannot be used.
  if (!part.has_selection() || part.selection().artifact_id().empty()) {
    return refused("BeginOrJoinGroupRealization returned no frozen part selection");
  }

  GroupRealizationBeginContext begin;
  begin.transaction_id = response->transaction_id();
  begin.version_set = response->version_set();
  // Kinds and states are kept as plain numbers, so a value this build does not know survives the
  // conversion.
  begin.realization_kind = static_cast<uint32_t>(response->realization_kind());
  begin.part_id = part.part_id();
  begin.frozen_selection = part.selection();
  begin.requested_byte_space = part.requested_byte_space();
  begin.selection_hash = part.selection_hash();
  begin.state = static_cast<uint32_t>(response->state());
  begin.key_generation = response->key_generation();
  return std::optional<GroupRealizationBeginContext>(std::move(begin));
}

// The returned callback keeps the raw call pointer, so the options must not be used after the
// server context is gone. With no call, is_cancelled is left unset.
store::components::GlobalStoreRpcOptions store_call_options(const grpc::ServerContext* call) {
  store::components::GlobalStoreRpcOptions options;
  if (call == nullptr) return options;
  const auto deadline = call->deadline();
  // Cancelled means that either the client gave up or the deadline has passed. time_point::max()
  // is how gRPC expresses no deadline. The deadline is captured once, while the clock and the
  // cancel flag are read on each poll.
  options.is_cancelled = [call, deadline] {
    return call->IsCancelled() || (deadline != std::chrono::system_clock::time_point::max() &&
                                   std::chrono::system_clock::now() >= deadline);
  };
  return options;
}

// Moves the plan from the requested identity to the one the store froze. It overwrites
// transport_request_id, which is also one of its inputs, so call it once per plan: a second call
// would hash the first result and give another id.
void make_group_transport_request_id(const GroupRealizationBeginContext& begin_context,
                                     GroupRealizationPlan& group_plan) {
  if (!group_plan.membership.has_value()) return;
  GroupMembership& membership = *group_plan.membership;
  // Computed once and used in both the key and the digest, so the two describe the same byte space
  // and view.
  const std::string byte_space = byte_space_text(begin_context.requested_byte_space);
  const std::string view = view_identity_text(begin_context.frozen_selection);
  const std::string& artifact_id = begin_context.frozen_selection.artifact_id();
  const std::string& version_set_id = begin_context.version_set.version_set_id();
  const std::string selection_hash_hex = common::to_lower_hex(begin_context.selection_hash);

  membership.source_transport = "group_realization_transport";
  // For transaction "txn", set "vs-joined", artifact "mi2:frozen" and part "p1-frozen" the key
  // starts "txn:txn|vs:vs-joined|artifact:mi2:frozen|part:p1-frozen". The hash goes in as hex
  // because its raw bytes may be unprintable.
  membership.group_key = absl::StrCat("txn:", begin_context.transaction_id, "|vs:", version_set_id,
                                      "|artifact:", artifact_id, "|part:", begin_context.part_id,
                                      "|byte_space:", byte_space, "|view:", view,
                                      "|selection_hash:", selection_hash_hex);
  membership.part_id = begin_context.part_id;

  std::string buffer;
  // The fixed label and the order of the fields are part of the id, so changing either changes the
  // ids of all child requests. The digest also covers the manifest hash, manifest generation,
  // realization kind and parent id, which the group key leaves out.
  append_framed(buffer, "marrowgate.group_realization.child_transport_request.v1");
  append_framed(buffer, begin_context.transaction_id);
  append_framed(buffer, version_set_id);
  append_framed(buffer, begin_context.version_set.manifest_hash());
  // Numbers go in as decimal text, so generation 7 adds "7" whatever the machine's byte order.
  append_framed(buffer, absl::StrCat(begin_context.version_set.manifest_generation()));
  append_framed(buffer, absl::StrCat(begin_context.realization_kind));
  append_framed(buffer, begin_context.part_id);
  append_framed(buffer, artifact_id);
  append_framed(buffer, byte_space);
  append_framed(buffer, view);
  append_framed(buffer, begin_context.selection_hash);
  // The parent id is read here, before it is overwritten below. It makes two operations on the
  // same frozen part get different child ids.
  append_framed(buffer, group_plan.transport_request_id);
  const std::vector<uint8_t> digest = common::sha256(buffer.data(), buffer.size());
  // 32 digest bytes become 64 hex characters, so the id is 68 characters long with its prefix.
  group_plan.transport_request_id =
      absl::StrCat("grt:", common::to_lower_hex(digest.data(), digest.size()));
}

absl::StatusOr<std::optional<gs::ReportGroupRealizationPreparedResponse>>
report_group_realization_prepared(store::components::IGlobalStoreClient* client,
                                  const v2::GroupRealizationOptions* options,
                                  const GroupRealizationBeginContext* begin_context,
                                  const StagedValueReport& staged_value,
                                  const store::components::GlobalStoreRpcOptions& per_call_context,
                                  const DaemonIdentity& daemon_identity) {
  using Response = gs::ReportGroupRealizationPreparedResponse;
  // An empty optional means that there was no group to report to, not that the report failed.
  if (!enabled(options)) return std::optional<Response>();
  // A begin context exists once the group was joined, so this enforces that order. The local
  // checks run before the connection check and need no store.
  if (begin_context == nullptr || begin_context->transaction_id.empty()) {
    return absl::FailedPreconditionError(
        "group_realization begin context is required before prepared report");
  }
  if (staged_value.binding_id.empty() || staged_value.binding_value_id.empty() ||
      staged_value.staging_token.empty()) {
    return absl::InvalidArgumentError(
        "group_realization prepared report requires staged binding value identity");
  }
  // Zero is the field's default and is taken as "not set", so real staging epochs start above it.
  if (staged_value.staging_epoch == 0) {
    return absl::InvalidArgumentError("group_realization prepared report requires staging_epoch");
  }
  if (begin_context->part_id.empty()) {
    return absl::FailedPreconditionError("group_realization begin context part_id is required");
  }
  if (!connected(client)) {
    return absl::UnavailableError(
        "GlobalStoreClient is required for group_realization prepared report");
  }
  if (daemon_identity.daemon_id.empty()) {
    return absl::FailedPreconditionError(
        "daemon_id is required for group_realization prepared report");
  }
  if (daemon_identity.daemon_session_id.empty()) {
    return absl::FailedPreconditionError(
        "daemon_session_id is required for group_realization prepared report");
  }

  gs::ReportGroupRealizationPreparedRequest request;
  request.set_transaction_id(begin_context->transaction_id);
  request.set_part_id(begin_context->part_id);
  gs::StagedBindingValueRef* staged = request.mutable_staged_value();
  // The daemon and session ids are sent twice, inside the staged value and on the request itself.
  // Both come from the same identity, so they cannot disagree.
  staged->set_daemon_id(daemon_identity.daemon_id);
  staged->set_daemon_session_id(daemon_identity.daemon_session_id);
  staged->set_binding_id(staged_value.binding_id);
  staged->set_binding_value_id(staged_value.binding_value_id);
  staged->set_staging_token(staged_value.staging_token);
  staged->set_staging_epoch(staged_value.staging_epoch);
  request.set_expected_previous_seal_generation(staged_value.expected_previous_seal_generation);
  // The hash is optional: when it is empty the field is left untouched instead of being set to an
  // empty value.
  if (!staged_value.prepared_value_hash.empty()) {
    request.set_prepared_value_hash(staged_value.prepared_value_hash);
  }
  request.set_daemon_id(daemon_identity.daemon_id);
  request.set_daemon_session_id(daemon_identity.daemon_session_id);
  request.set_worker_id(daemon_identity.worker_id);
  request.set_materialization_attempt_id(staged_value.materialization_attempt_id);
  request.set_source_replica_id(staged_value.source_replica_id);
  request.set_source_export_generation(staged_value.source_export_generation);
  // Taken as the caller recorded it in the staged value; it is not derived again here.
  request.set_child_transport_request_id(staged_value.child_transport_request_id);

  absl::StatusOr<Response> response =
      client->report_group_realization_prepared(request, per_call_context);
  if (!response.ok()) return response.status();
  if (absl::Status s =
          map_global_store_status(response->status(), "ReportGroupRealizationPrepared");
      !s.ok()) {
    return s;
  }
  // Moves the message out of the result instead of copying it; response must not be read
  // afterwards.
  return std::optional<Response>(*std::move(response));
}

// Takes a raw number so that statuses newer than this build can be handled too. The text names the
// RPC and the status, as in "BeginOrJoinGroupRealization failed: STATUS_UNKNOWN" for a number with
// no known name.
absl::Status map_global_store_status(int32_t status_value, std::string_view rpc_name) {
  if (status_value == gs::STATUS_OK) return absl::OkStatus();
  std::string_view name = store::components::global_store_status_name(status_value);
  if (name == "<unknown>") name = "STATUS_UNKNOWN";
  const std::string message = absl::StrCat(av(rpc_name), " failed: ", av(name));
  switch (status_value) {
    case gs::STATUS_NOT_FOUND:
      return absl::NotFoundError(message);
    case gs::STATUS_TIMED_OUT:
      return absl::DeadlineExceededError(message);
    case gs::STATUS_TOO_MANY_REQUESTS:
      return absl::ResourceExhaustedError(message);
    case gs::STATUS_STATE_SYNC_REQUIRED:
      // The same code as the refused replies in begin_or_join_group_realization, so the message is
      // what tells the two apart.
      return absl::FailedPreconditionError(message);
    default:
      return absl::InternalError(message);
  }
}

// The text feeds both the group key and the child transport id, so its format must stay stable.
// Kind 0 with an empty id gives "none", kind 0 with id "x" gives "0:x", and kind 2 with an empty
// id gives "2:".
std::string byte_space_text(const common::v1::ByteSpaceRef& byte_space) {
  if (byte_space.kind() == 0 && byte_space.id().empty()) return "none";
  return absl::StrCat(static_cast<int>(byte_space.kind()), ":", byte_space.id());
}

// The first identity present wins: view id, then subset hash, then view spec, then "canonical" for
// a selection without a view. With both a view id and a spec set, the spec is not looked at.
std::string view_identity_text(const common::v1::ArtifactSelection& selection) {
  if (!selection.view_id().empty()) return selection.view_id();
  if (!selection.view_subset_hash().empty()) {
    return absl::StrCat("subset:", selection.view_subset_hash());
  }
  if (selection.has_view_spec()) {
    // Deterministic, so that one view spec names one view whatever order its map was filled in.
    absl::StatusOr<std::string> encoded = rules::serialize_deterministically(selection.view_spec());
    if (!encoded.ok()) return "spec";
    // The serialized spec is binary, so it is written as hex to fit into the text key: bytes 0a 01
    // become "spec:0a01".
    return absl::StrCat("spec:", common::to_lower_hex(*encoded));
  }
  return "canonical";
}

}  // namespace marrowgate::daemon::controller_realization
