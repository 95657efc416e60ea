/*
 * Turns the source part of a daemon request into the records used for planning, leaving most rules
 * to the shared wire functions and adding the checks that need the local topology. A caller
 * resolves the execution topology first, because both the source policy and the collective policy
 * take it as input. Errors come back as statuses, and no state is kept between calls.
 */
#include "daemon/service/materialization/realization/source_policy.h"

#include <utility>

#include "core/common/string_view.h"
#include "marrowgate/daemon/v2/rules/materialize_rules.h"
#include "marrowgate/daemon/v2/rules/policy_rules.h"

namespace marrowgate::daemon::controller_realization {
namespace {

namespace v2 = ::marrowgate::daemon::v2;

}  // namespace

store::loading::SourcePreference store_source_preference(v2::SourcePreference preference) {
  using store::loading::SourcePreference;
  // The default branch takes AUTO, UNSPECIFIED and numbers outside the enum, which a protobuf
  // field can carry, so the conversion has an answer for each input.
  switch (preference) {
    case v2::SOURCE_PREFERENCE_PREFER_P2P:
      return SourcePreference::kPreferP2P;
    case v2::SOURCE_PREFERENCE_PREFER_DISK:
      return SourcePreference::kPreferDisk;
    default:
      return SourcePreference::kAuto;
  }
}

absl::Status validate_source_preference(v2::SourcePreference preference, bool allow_p2p,
                                        bool allow_disk, std::string_view policy_name) {
  // The wire rule builds the message and puts policy_name at its front, so the caller's name for
  // the policy is what the requester reads.
  return wire::check_source_preference(preference, allow_p2p, allow_disk, common::av(policy_name));
}

// The topology and the source name are taken by value so that their strings can be moved into the
// result. A caller that still needs its topology passes a copy.
absl::StatusOr<ResolvedSourcePolicy> resolve_source_policy(const v2::SourcePolicy* source_policy,
                                                           ExecutionTopology topology,
                                                           std::optional<std::string> source_name,
                                                           int32_t caller_flag,
                                                           int32_t transform_placement) {
  absl::StatusOr<wire::ResolvedSourcePolicy> wire_policy =
      wire::resolve_source_policy(source_policy, "source_policy");
  // Returning here comes before any move, so a contradictory policy never yields a partly filled
  // result.
  if (!wire_policy.ok()) return wire_policy.status();
  ResolvedSourcePolicy out;
  // The record stores the preference in one byte; the wire result has already reduced unknown
  // values to AUTO, so the number fits.
  out.preference = static_cast<uint8_t>(wire_policy->preference);
  out.allow_p2p = wire_policy->allow_p2p;
  out.allow_disk = wire_policy->allow_disk;
  out.collective_load_group = std::move(topology.collective_load_group);
  out.source_locality = topology.source_locality;
  out.source_sharing_domain = std::move(topology.source_sharing_domain);
  out.source_name = std::move(source_name);
  out.caller_flag = caller_flag;
  out.transform_placement = transform_placement;
  return out;
}

std::optional<CollectiveLoadGroupRef> collective_load_group_from_request(
    const v2::CollectiveLoadGroup* group) {
  // Valid means a group id, at least two members and a rank below the world size: rank 3 of 4
  // passes, rank 4 of 4 does not. Null and invalid look the same to the caller.
  if (group == nullptr || !wire::is_valid_collective_load_group(*group)) return std::nullopt;
  return CollectiveLoadGroupRef{group->group_id(), group->world_size(), group->rank()};
}

absl::StatusOr<ExecutionTopology> resolve_execution_topology(
    const v2::SourceExecutionTopology* topology, uint32_t joinable_gpus) {
  ExecutionTopology out;
  if (topology == nullptr) return out;
  // Presence is tested first because the helper answers nullopt for both an absent and an invalid
  // group. Only the second is an error here.
  if (topology->has_collective_load_group()) {
    out.collective_load_group =
        collective_load_group_from_request(&topology->collective_load_group());
    if (!out.collective_load_group.has_value()) {
      return absl::InvalidArgumentError("execution_topology.collective_load_group is invalid");
    }
    // A group larger than this host's GPUs could never assemble, and its world size would size
    // the group's records unchecked: refused here, before anything is planned.
    if (absl::Status sized =
            wire::check_collective_group_size(topology->collective_load_group(), joinable_gpus,
                                              "execution_topology.collective_load_group");
        !sized.ok()) {
      return sized;
    }
  }
  switch (topology->source_locality()) {
    case v2::SOURCE_LOCALITY_HOST_LOCAL:
      out.source_locality = 1;
      break;
    case v2::SOURCE_LOCALITY_SHARED_SOURCE:
      out.source_locality = 2;
      break;
    // AUTO, UNSPECIFIED and unknown localities all become 0, so a newer client's value does not
    // fail the request.
    default:
      out.source_locality = 0;
  }
  // An empty domain is treated as absent, which keeps the rule that a stored domain is never
  // empty.
  if (topology->has_source_sharing_domain() && !topology->source_sharing_domain().empty()) {
    out.source_sharing_domain = topology->source_sharing_domain();
  }
  return out;
}

absl::StatusOr<uint32_t> resolve_collective_policy(uint32_t requested_policy,
                                                   const ExecutionTopology& topology) {
  // A value the API does not define is taken as given under a group (the planner reads it as
  // collective-first); without a group it asks for what only a group can give.
  if (requested_policy > v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE) {
    if (topology.collective_load_group.has_value()) return requested_policy;
    return absl::InvalidArgumentError(
        "collective_policy requires execution_topology.collective_load_group");
  }
  absl::StatusOr<v2::CollectivePolicy> policy =
      wire::resolve_collective_policy_for_group(static_cast<v2::CollectivePolicy>(requested_policy),
                                                topology.collective_load_group.has_value());
  if (!policy.ok()) return policy.status();
  return static_cast<uint32_t>(*policy);
}

// Expects a resolved policy: UNSPECIFIED gives false, even where a group would have resolved it to
// COLLECTIVE_FIRST.
bool is_collective_capable(uint32_t policy) {
  return policy == v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE ||
         policy == v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST;
}

}  // namespace marrowgate::daemon::controller_realization
