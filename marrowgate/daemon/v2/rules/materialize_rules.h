#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/daemon/v2/rules/policy_rules.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// Request rules of replica materialization: group realization options, collective load groups and
// policies, the normalization of a MaterializeReplicaRequest with its lease rules, and the
// reporting of asynchronous failures. All functions are pure and thread-safe.
namespace marrowgate::daemon::wire {

namespace v2 = ::marrowgate::daemon::v2;

// Checks enabled group realization options (version, then group, then the part list); disabled
// options pass whatever else they hold. Failures are InvalidArgument with the rule's text.
absl::Status validate_group_realization(const v2::GroupRealizationOptions& options);

// FailedPrecondition when enabled options ask for a staged publish and the request's result is
// not staged.
absl::Status check_staged_publish_requirement(const v2::GroupRealizationOptions& options,
                                              bool result_is_staged);

// A collective load group is valid when it has a group id, more than one member and a rank below
// the member count.
bool is_valid_collective_load_group(const v2::CollectiveLoadGroup& group);

// A collective load group meets on one host, one member per GPU, and its record holds a slot per
// member: a group of more members than the `joinable` GPUs of this host can never complete, and
// its size must not size anything. InvalidArgument "<field>.world_size=<n> exceeds the <joinable>
// GPUs this host can join" (`field` names the group in the request).
absl::Status check_collective_group_size(const v2::CollectiveLoadGroup& group, uint32_t joinable,
                                         absl::string_view field);

// The collective policy of a request with an execution topology (nullptr: none). A group in the
// topology must be valid; UNSPECIFIED resolves by whether there is one; DISABLE with a group and
// REQUIRE or COLLECTIVE_FIRST without one are refused. Failures are InvalidArgument.
absl::StatusOr<v2::CollectivePolicy> resolve_collective_policy(
    v2::CollectivePolicy policy, const v2::SourceExecutionTopology* topology);

// The same once the topology's group is known valid: `has_group` says whether there is one.
absl::StatusOr<v2::CollectivePolicy> resolve_collective_policy_for_group(
    v2::CollectivePolicy policy, bool has_group);

// What the daemon knows about the call and itself when it normalizes a request.
struct MaterializeCallContext {
  bool caller_is_local = false;  // from is_local_peer of the call's peer
  bool cpu_shared_memory_enabled = false;
  bool local_handle_plane_enabled = false;
  // Begins or joins the group transaction of enabled group realization options and returns the
  // frozen part selection that replaces the request's selection, if the group hands one back.
  // Required when the request enables group realization.
  std::function<absl::StatusOr<std::optional<marrowgate::common::v1::ArtifactSelection>>(
      const v2::GroupRealizationOptions&)>
      join_group;
};

// Where a materialization goes.
struct MaterializeTarget {
  bool host_memory = false;  // CPU target; otherwise a GPU
  std::string device_uuid;   // the named GPU, when the request names one
  int32_t gpu_ordinal = 0;   // the GPU when no UUID is named
};

// A MaterializeReplicaRequest after normalization.
struct NormalizedMaterializeRequest {
  marrowgate::common::v1::ArtifactSelection selection;
  std::optional<v2::CollectiveLoadGroup> collective_load_group;  // only a valid group is kept
  ResolvedSourcePolicy source;
  bool need_view_data_hash = true;
  MaterializeTarget target;
  v2::LeaseMode lease_mode = v2::LEASE_MODE_PID;
  bool wait_for_completion = false;
  // Only for local callers outside LEASE_MODE_NO_LEASE, and then greater than 0.
  std::optional<int32_t> pid;
  std::optional<int32_t> pinned_allocation_timeout_ms;  // only when > 0
  v2::ExportPolicy export_policy = v2::EXPORT_POLICY_NEVER;
  // SERVER or CLIENT: UNSPECIFIED reads CLIENT when the selection's view transposes, else SERVER.
  v2::TransformPlacement placement = v2::TRANSFORM_PLACEMENT_SERVER;
};

// Normalizes a request in the daemon's order: group realization options (a materialization's
// result is never staged), collective load group, source policy, need_view_data_hash, the group
// join, the selection's artifact id, the target and its lease rules, then the remaining defaults.
// `view_transposes` tells whether the (final) selection's view spec contains a transpose.
absl::StatusOr<NormalizedMaterializeRequest> normalize_materialize_request(
    const v2::MaterializeReplicaRequest& request, const MaterializeCallContext& context,
    const std::function<bool(const marrowgate::common::v1::ArtifactSelection&)>& view_transposes);

// The error record of a failed asynchronous materialization: the status's own canonical code
// name ("DATA_LOSS" stays "DATA_LOSS"; a code outside 0 to 16 reads "UNKNOWN"), its message, and
// whether trying again may help.
v2::ReplicaOperationError replica_operation_error(const absl::Status& status);

// RegisterGroupVersionSet: realization_kind is required and parts must not be empty.
absl::Status validate_register_group_version_set(const v2::RegisterGroupVersionSetRequest& request);

// The replica calls need the ticket's replica_uuid.
absl::Status validate_replica_ticket(const v2::ReplicaTicket& ticket);

}  // namespace marrowgate::daemon::wire
