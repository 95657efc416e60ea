#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "daemon/service/materialization/realization/source_policy.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace grpc {
class ServerContext;
}  // namespace grpc

namespace marrowgate::store::components {
class IGlobalStoreClient;
struct GlobalStoreRpcOptions;
}  // namespace marrowgate::store::components

// The daemon side of a semantic group realization: a request realizes one part of a group whose
// parts become visible together, coordinated by the global store as a transaction. Here: the
// options turned into a GroupRealizationPlan, the staged publish check, beginning or joining the
// transaction, the member's "grt:" transport request id, the prepared report of a staged value,
// and the global store's status values as daemon statuses.
//
// A materialization call runs, in order: plan_group_realization; check_staged_publish_requirement;
// source policy resolution; begin_or_join_group_realization; when a begin context came back, the
// frozen part selection replaces the working selection and make_group_transport_request_id runs;
// then the call's plan builder gets the group plan and the begin context.
//
// Every check returns before any global store call; the only calls (begin or join, the prepared
// report) are each made once, on the calling thread, with the client's own deadline and retries.
// Nothing is shared between requests.
namespace marrowgate::daemon::controller_realization {

using GroupMembership = store::loading::GroupMembership;

struct GroupRealizationPlan {
  ExecutionTopology topology;  // left empty here
  // The request's operation id (may be empty) until make_group_transport_request_id replaces it.
  std::string transport_request_id;
  // Present exactly when group realization is enabled and its options are valid.
  std::optional<GroupMembership> membership;
};

// What the global store answered a successful begin or join.
struct GroupRealizationBeginContext {
  std::string transaction_id;
  global_store::v1::GroupVersionSetRef version_set;
  uint32_t realization_kind = 0;  // GroupRealizationKind: 1 same selection, 2 per part
  std::string part_id;
  common::v1::ArtifactSelection frozen_selection;
  common::v1::ByteSpaceRef requested_byte_space;
  std::string selection_hash;  // bytes
  uint32_t state = 0;          // GroupRealizationState at join time
  uint64_t key_generation = 0;
};

// A staged binding value that is ready to publish.
struct StagedValueReport {
  std::string binding_id;
  std::string binding_value_id;
  std::string staging_token;
  uint64_t staging_epoch = 0;
  uint64_t expected_previous_seal_generation = 0;
  std::string materialization_attempt_id;
  std::string prepared_value_hash;  // bytes; sent only when non-empty
  std::string source_replica_id;
  uint64_t source_export_generation = 0;
  std::string child_transport_request_id;
};

struct DaemonIdentity {
  std::string daemon_id;
  std::string daemon_session_id;
  std::string worker_id;
};

// The group plan of a request (options may be null). Invalid enabled options are InvalidArgument.
absl::StatusOr<GroupRealizationPlan> plan_group_realization(
    std::string_view operation_id, const daemon::v2::GroupRealizationOptions* options);

// The rules of enabled options (version, group, part list); InvalidArgument with the rule's text.
absl::Status validate_group_realization_options(const daemon::v2::GroupRealizationOptions& options);

// FailedPrecondition "group_realization.require_staged_publish requires a staged resource path"
// when enabled options require a staged publish and the caller's path cannot stage
// (`staged_path` false). Options may be null.
absl::Status check_staged_publish_requirement(const daemon::v2::GroupRealizationOptions* options,
                                              bool staged_path);

// Begins or joins the group's transaction; no context when group realization is not enabled.
// Unavailable "GlobalStoreClient is required for group_realization" without a connected client;
// FailedPrecondition for a missing daemon id or session id and for an answer that is not a joined
// part of this member; a failed call's status and the store's non-OK status (mapped) otherwise.
absl::StatusOr<std::optional<GroupRealizationBeginContext>> begin_or_join_group_realization(
    store::components::IGlobalStoreClient* client,
    const daemon::v2::GroupRealizationOptions* options, std::string_view daemon_id,
    const store::components::GlobalStoreRpcOptions& per_call_context,
    std::string_view daemon_session_id, std::string_view worker_id);

// The per-call options of the global store calls made for a daemon API call (`call` may be null):
// the caller's cancellation and deadline also end them, or a call whose caller is gone would hold
// its server thread and store call for the store's whole budget and retries.
store::components::GlobalStoreRpcOptions store_call_options(const grpc::ServerContext* call);

// With a membership: the transaction key becomes the group key, the joined part the part id, and
// the transport request id "grt:" + the hex SHA-256 of the member's framed identity (transaction,
// version set, part, frozen selection, byte space, view, selection hash, previous id).
void make_group_transport_request_id(const GroupRealizationBeginContext& begin_context,
                                     GroupRealizationPlan& group_plan);

// Reports a staged value prepared; no response when group realization is not enabled.
absl::StatusOr<std::optional<global_store::v1::ReportGroupRealizationPreparedResponse>>
report_group_realization_prepared(store::components::IGlobalStoreClient* client,
                                  const daemon::v2::GroupRealizationOptions* options,
                                  const GroupRealizationBeginContext* begin_context,
                                  const StagedValueReport& staged_value,
                                  const store::components::GlobalStoreRpcOptions& per_call_context,
                                  const DaemonIdentity& daemon_identity);

// STATUS_OK is OK; any other value "<rpc_name> failed: <enum name>" with NotFound,
// DeadlineExceeded, ResourceExhausted, FailedPrecondition or Internal.
absl::Status map_global_store_status(int32_t status_value, std::string_view rpc_name);

// "<kind>:<id>", or "none" for kind 0 with an empty id.
std::string byte_space_text(const common::v1::ByteSpaceRef& byte_space);
// The view id, else "subset:<hash bytes>", else "spec:<hex of the view spec>", else "canonical".
std::string view_identity_text(const common::v1::ArtifactSelection& selection);

}  // namespace marrowgate::daemon::controller_realization
