/*
 * Checks replica materialization requests and turns them into a normalized form in which defaults
 * are filled in and conflicts are already refused. normalize_materialize_request does most of
 * this: it validates the group options, resolves the source policy, joins the group if there is
 * one, and then settles target, lease, export policy and placement. The other functions check
 * group realization, collective groups and policies, registration requests and tickets, or turn a
 * status into an error message for the reply. The first failed check ends a call, so the order of
 * checks decides which error the client sees.
 */
#include "marrowgate/daemon/v2/rules/materialize_rules.h"

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "marrowgate/daemon/v2/rules/rule_status.h"
#include "marrowgate/rules/operation_rules.h"

namespace marrowgate::daemon::wire {
namespace {

// Looks only at whether the chosen reference has a non-empty id or key, not at whether that id
// exists.
absl::Status validate_version_reference(const v2::VersionReference& version) {
  switch (version.value_case()) {
    case v2::VersionReference::kExplicitSelection:
      if (version.explicit_selection().artifact_id().empty()) {
        return invalid("group_realization.version.explicit_selection.artifact_id is required");
      }
      return absl::OkStatus();
    case v2::VersionReference::kExplicitVersionSet:
      if (version.explicit_version_set().version_set_id().empty()) {
        return invalid("group_realization.version.explicit_version_set.version_set_id is required");
      }
      return absl::OkStatus();
    case v2::VersionReference::kKeyReference:
      if (version.key_reference().key().empty()) {
        return invalid("group_realization.version.key_reference.key is required");
      }
      return absl::OkStatus();
    default:
      return invalid("group_realization.version value is required");
  }
}

// The group must list all its parts, this one included. With total_parts 2, the ids a and b pass
// for part a; a alone, a twice, or b and c are refused.
absl::Status validate_group_context(const v2::SemanticGroupContext& group) {
  if (group.group_kind().empty() || group.group_id().empty()) {
    return invalid("group_realization.group group_kind and group_id are required");
  }
  if (group.part_id().empty()) return invalid("group_realization.group.part_id is required");
  if (group.total_parts() == 0) return invalid("group_realization.group.total_parts must be > 0");
  if (group.required_part_ids().empty()) {
    return invalid("group_realization.group.required_part_ids is required");
  }
  // The protobuf size is a signed int, so it is widened to unsigned before being compared with
  // total_parts.
  if (static_cast<uint64_t>(group.required_part_ids_size()) != group.total_parts()) {
    return invalid("group_realization.group.required_part_ids must match total_parts");
  }
  // A pass of its own, so an empty id is reported as empty even when it also occurs twice.
  for (const std::string& id : group.required_part_ids()) {
    if (id.empty())
      return invalid("group_realization.group.required_part_ids entries must be non-empty");
  }
  absl::flat_hash_set<absl::string_view> seen;
  for (const std::string& id : group.required_part_ids()) {
    if (!seen.insert(id).second) {
      return invalid("group_realization.group.required_part_ids must be unique");
    }
  }
  // Reuses the set built for the duplicate check, which by now holds each required id.
  if (!seen.contains(group.part_id())) {
    return invalid("group_realization.group.part_id must be present in required_part_ids");
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status validate_group_realization(const v2::GroupRealizationOptions& options) {
  // Options that are not enabled pass whatever else they contain, so callers need not clear the
  // other fields.
  if (!options.enabled()) return absl::OkStatus();
  if (!options.has_version()) {
    return invalid("group_realization.version is required when group realization is enabled");
  }
  if (absl::Status s = validate_version_reference(options.version()); !s.ok()) return s;
  if (!options.has_group()) {
    return invalid("group_realization.group is required when group realization is enabled");
  }
  return validate_group_context(options.group());
}

// Fails with FailedPrecondition, because the options are well formed and it is the kind of result
// that does not meet them.
absl::Status check_staged_publish_requirement(const v2::GroupRealizationOptions& options,
                                              bool result_is_staged) {
  if (options.enabled() && options.require_staged_publish() && !result_is_staged) {
    return absl::FailedPreconditionError(
        "group_realization.require_staged_publish requires a staged resource path");
  }
  return absl::OkStatus();
}

// Ranks count from zero, so a world of 4 has ranks 0 to 3. A world of 1 is not a group, as there
// is no peer to work with.
bool is_valid_collective_load_group(const v2::CollectiveLoadGroup& group) {
  return !group.group_id().empty() && group.world_size() > 1 && group.rank() < group.world_size();
}

// The limit is inclusive: with 8 joinable GPUs a world_size of 8 passes and 9 is refused. The
// caller's field name goes at the front of the message.
absl::Status check_collective_group_size(const v2::CollectiveLoadGroup& group, uint32_t joinable,
                                         absl::string_view field) {
  if (group.world_size() <= joinable) return absl::OkStatus();
  return invalid(absl::StrCat(field, ".world_size=", group.world_size(), " exceeds the ", joinable,
                              " GPUs this host can join"));
}

// A null topology counts as having no group. A group that is present but malformed is an error
// here, not treated as absent.
absl::StatusOr<v2::CollectivePolicy> resolve_collective_policy(
    v2::CollectivePolicy policy, const v2::SourceExecutionTopology* topology) {
  const bool has_group = topology != nullptr && topology->has_collective_load_group();
  if (has_group && !is_valid_collective_load_group(topology->collective_load_group())) {
    return invalid("execution_topology.collective_load_group is invalid");
  }
  return resolve_collective_policy_for_group(policy, has_group);
}

// Takes the presence of a group as a plain flag, for callers that have already validated it. The
// result is never the unspecified value.
absl::StatusOr<v2::CollectivePolicy> resolve_collective_policy_for_group(
    v2::CollectivePolicy policy, bool has_group) {
  switch (policy) {
    case v2::COLLECTIVE_POLICY_UNSPECIFIED:
      // Without a stated policy, giving a group is read as asking for collective loading.
      return has_group ? v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST
                       : v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE;
    case v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE:
      // Naming a group while disabling collectives is contradictory, so it is refused and neither
      // wish is dropped.
      if (has_group) {
        return invalid(
            "collective_policy=disable_collective conflicts with a collective_load_group");
      }
      return policy;
    case v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE:
    case v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST:
      // Both policies need peers; even collective-first is refused without a group and does not
      // fall back to a plain load.
      if (!has_group) {
        return invalid("collective_policy requires execution_topology.collective_load_group");
      }
      return policy;
    default:
      return invalid(
          absl::StrCat("collective_policy is not supported: ", static_cast<int>(policy)));
  }
}

absl::StatusOr<NormalizedMaterializeRequest> normalize_materialize_request(
    const v2::MaterializeReplicaRequest& request, const MaterializeCallContext& context,
    const std::function<bool(const marrowgate::common::v1::ArtifactSelection&)>& view_transposes) {
  NormalizedMaterializeRequest out;
  const v2::GroupRealizationOptions& group = request.group_realization();
  if (group.enabled()) {
    if (absl::Status s = validate_group_realization(group); !s.ok()) return s;
    // The result of this call is not a staged one, so an enabled group that requires staged
    // publishing is refused here, before any join.
    if (absl::Status s = check_staged_publish_requirement(group, /*result_is_staged=*/false);
        !s.ok()) {
      return s;
    }
  }
  // Here a malformed group leaves the output field unset and the request goes on, unlike in
  // resolve_collective_policy, where it is an error.
  if (request.has_collective_load_group() &&
      is_valid_collective_load_group(request.collective_load_group())) {
    out.collective_load_group = request.collective_load_group();
  }
  // Null stands for an absent policy, which keeps it distinct from one that was sent with default
  // values.
  absl::StatusOr<ResolvedSourcePolicy> source =
      resolve_source_policy(request.has_source_policy() ? &request.source_policy() : nullptr);
  if (!source.ok()) return source.status();
  out.source = *source;
  // Set after the resolved policy has been copied in, because that assignment would overwrite it.
  out.source.wait_for_shared_disk_ms = request.wait_for_shared_disk_ms();
  // True unless the client explicitly sends false.
  out.need_view_data_hash = !request.has_need_view_data_hash() || request.need_view_data_hash();

  out.selection = request.selection();
  if (group.enabled()) {
    // An enabled group needs the callback from the calling code. Its absence is not the client's
    // mistake, hence Internal.
    if (!context.join_group) {
      return absl::InternalError("group realization requested without a group join");
    }
    absl::StatusOr<std::optional<marrowgate::common::v1::ArtifactSelection>> frozen =
        context.join_group(group);
    if (!frozen.ok()) return frozen.status();
    // The join may replace the requested selection with the group's own; when it returns no value,
    // the client's selection stands.
    if (frozen->has_value()) out.selection = **frozen;
  }
  // Comes after the join, since a group request may leave artifact_id empty and receive it from
  // the joined selection.
  if (out.selection.artifact_id().empty()) return invalid("selection.artifact_id is required");

  // A device_uuid wins over target_device_type, so a request with both a uuid and the CPU type
  // gets the GPU target.
  if (!request.device_uuid().empty()) {
    out.target.device_uuid = request.device_uuid();
  } else {
    out.target.host_memory = request.target_device_type() == v2::DEVICE_TYPE_CPU;
  }
  // Whatever is not NO_LEASE, the unspecified value included, becomes a lease tied to a process.
  out.lease_mode = request.lease_mode() == v2::LEASE_MODE_NO_LEASE ? v2::LEASE_MODE_NO_LEASE
                                                                   : v2::LEASE_MODE_PID;
  out.wait_for_completion = request.wait_for_completion();
  if (out.wait_for_completion && !context.caller_is_local) {
    return absl::PermissionDeniedError(
        "wait_for_completion materialization is local-only (loopback/UDS)");
  }
  // Waiting for completion goes together with a lease, so with NO_LEASE the client must not wait.
  if (out.wait_for_completion && out.lease_mode == v2::LEASE_MODE_NO_LEASE) {
    return invalid("lease_mode=NO_LEASE requires wait_for_completion=false");
  }
  // A host target under a handle lease hands out a CPU shared-memory handle.
  if (out.target.host_memory && out.lease_mode == v2::LEASE_MODE_PID) {
    // The handle is usable only on this host, so locality is checked first, then the pid, then the
    // two settings that may turn the feature off.
    if (!context.caller_is_local) {
      return absl::PermissionDeniedError("CPU shared-memory materialization is local-only");
    }
    if (request.pid() <= 0) return invalid("pid is required for CPU handle leases");
    if (!context.cpu_shared_memory_enabled) {
      return absl::FailedPreconditionError("cpu_shared_memory is disabled");
    }
    if (!context.local_handle_plane_enabled) {
      return absl::FailedPreconditionError("local handle plane is disabled (no handle leases)");
    }
  }
  // For a remote caller out.pid keeps its default, because a process id from another host means
  // nothing here.
  if (context.caller_is_local && out.lease_mode != v2::LEASE_MODE_NO_LEASE) {
    // The handle lease ends when this process exits, so it must name one.
    if (request.pid() <= 0) return invalid("pid is required for handle leases");
    out.pid = request.pid();
  }

  // Zero means no wish of the client's, and the default in the output struct stays.
  if (request.pinned_allocation_timeout_ms() > 0) {
    out.pinned_allocation_timeout_ms = request.pinned_allocation_timeout_ms();
  }
  out.export_policy = request.export_policy() == v2::EXPORT_POLICY_UNSPECIFIED
                          ? v2::EXPORT_POLICY_NEVER
                          : request.export_policy();
  // Only these two placements are taken as given; another value lets the selection decide.
  if (request.placement() == v2::TRANSFORM_PLACEMENT_SERVER ||
      request.placement() == v2::TRANSFORM_PLACEMENT_CLIENT) {
    out.placement = request.placement();
  } else {
    // Asks about out.selection, which may come from the group join, and not about the request's
    // own. Without a callback the server does the work.
    out.placement = view_transposes && view_transposes(out.selection)
                        ? v2::TRANSFORM_PLACEMENT_CLIENT
                        : v2::TRANSFORM_PLACEMENT_SERVER;
  }
  return out;
}

// Retryable is derived from the code alone: UNAVAILABLE gives true, INVALID_ARGUMENT false,
// whatever the message says.
v2::ReplicaOperationError replica_operation_error(const absl::Status& status) {
  v2::ReplicaOperationError error;
  error.set_status_code(std::string(rules::status_code_name(status.code())));
  error.set_message(std::string(status.message()));
  // Refers to the string inside error, so it must be read after set_status_code and while error is
  // alive.
  const std::string& code = error.status_code();
  error.set_retryable(code == "DEADLINE_EXCEEDED" || code == "RESOURCE_EXHAUSTED" ||
                      code == "ABORTED" || code == "UNAVAILABLE");
  return error;
}

// Checks only that a kind is given and that there is at least one part; the parts themselves are
// not inspected.
absl::Status validate_register_group_version_set(
    const v2::RegisterGroupVersionSetRequest& request) {
  if (request.realization_kind() == v2::GROUP_REALIZATION_KIND_UNSPECIFIED) {
    return invalid("realization_kind is required");
  }
  if (request.parts().empty()) return invalid("parts must not be empty");
  return absl::OkStatus();
}

// Tests that the uuid is present, not that it names an existing replica.
absl::Status validate_replica_ticket(const v2::ReplicaTicket& ticket) {
  if (ticket.replica_uuid().empty()) return invalid("ticket.replica_uuid is required");
  return absl::OkStatus();
}

}  // namespace marrowgate::daemon::wire
