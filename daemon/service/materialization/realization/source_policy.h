#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// The source side of a request before it is planned: which kinds of source it may use and
// prefers, and whether it loads cooperatively as a collective load group. The rules themselves
// are the daemon API's request rules (marrowgate/daemon/v2/rules); these functions put their
// answers into the records the planners read. Pure and thread-safe.
namespace marrowgate::daemon::controller_realization {

// Only valid groups are ever held: a group id, more than one member, a rank below the count.
using CollectiveLoadGroupRef = store::loading::CollectiveLoadGroupRef;

struct ExecutionTopology {
  std::optional<CollectiveLoadGroupRef> collective_load_group;
  uint32_t source_locality = 0;                      // 0 auto, 1 host local, 2 shared source
  std::optional<std::string> source_sharing_domain;  // never empty when present

  friend bool operator==(const ExecutionTopology&, const ExecutionTopology&) = default;
};

struct ResolvedSourcePolicy {
  uint8_t preference = daemon::v2::SOURCE_PREFERENCE_AUTO;  // AUTO, PREFER_P2P or PREFER_DISK
  bool allow_p2p = true;
  bool allow_disk = true;
  std::optional<CollectiveLoadGroupRef> collective_load_group;
  uint32_t source_locality = 0;
  std::optional<std::string> source_sharing_domain;
  std::optional<std::string> source_name;
  int32_t caller_flag = 0;
  int32_t transform_placement = daemon::v2::TRANSFORM_PLACEMENT_UNSPECIFIED;
};

// The engine's form of a preference of the daemon API: PREFER_P2P and PREFER_DISK as they are,
// any other value AUTO.
store::loading::SourcePreference store_source_preference(daemon::v2::SourcePreference preference);

// InvalidArgument "<policy_name> disallows P2P but preference=PREFER_P2P was requested" (or the
// disk form) when the preference names a source the policy forbids.
absl::Status validate_source_preference(daemon::v2::SourcePreference preference, bool allow_p2p,
                                        bool allow_disk, std::string_view policy_name);

// The request's source policy (null: none, read as AUTO with both sources allowed) resolved and
// checked under the name "source_policy", with the topology and source name moved in.
absl::StatusOr<ResolvedSourcePolicy> resolve_source_policy(
    const daemon::v2::SourcePolicy* source_policy, ExecutionTopology topology,
    std::optional<std::string> source_name, int32_t caller_flag, int32_t transform_placement);

// The request's group when it is present and valid; an invalid group is dropped without an error.
std::optional<CollectiveLoadGroupRef> collective_load_group_from_request(
    const daemon::v2::CollectiveLoadGroup* group);

// The request's execution topology (null: none, the empty topology). A group that is present must
// be valid: InvalidArgument "execution_topology.collective_load_group is invalid"; and no larger
// than the `joinable_gpus` of this host, whose GPUs are its only possible members (the refusal of
// check_collective_group_size): its size would otherwise size the group's record unchecked.
absl::StatusOr<ExecutionTopology> resolve_execution_topology(
    const daemon::v2::SourceExecutionTopology* topology, uint32_t joinable_gpus);

// UNSPECIFIED resolves by whether the topology holds a group (COLLECTIVE_FIRST, else
// DISABLE_COLLECTIVE); DISABLE_COLLECTIVE with a group and REQUIRE_COLLECTIVE or COLLECTIVE_FIRST
// without one are refused; a value the API does not define is refused as well.
absl::StatusOr<uint32_t> resolve_collective_policy(uint32_t requested_policy,
                                                   const ExecutionTopology& topology);

// REQUIRE_COLLECTIVE and COLLECTIVE_FIRST.
bool is_collective_capable(uint32_t policy);

}  // namespace marrowgate::daemon::controller_realization
