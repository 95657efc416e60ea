#pragma once

#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "core/store/components/cluster_runtime_client.h"
#include "core/store/materialization/control/materialization_backend.h"
#include "core/store/records/device_key.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/context/materialize_types.h"

namespace marrowgate::store::materialization::control {

// Brings the bytes of one AUTO materialization from where the request's source policy allows:
// from a peer daemon the global store assigns (each grant taken by the route stage), with another
// selection after a reselectable failure while the request's attempt budget and deadline last,
// and from the request's disk source first (PREFER_DISK) or when the peer path gives up.
//
// Runs on the calling thread and blocks it on every global store and peer call; keeps no state
// between calls, so any number may run at once. Errors: FailedPrecondition when the policy allows
// no source, the global store is needed but not connected, or the context lacks its backend or
// client; the policy check's InvalidArgument; otherwise the last peer or transport failure, the
// reselection exhaustion status, or the disk load's outcome.
absl::StatusOr<loading::ReplicaHandle> orchestrate_materialization(
    const MaterializationOrchestrationContext& context, const std::string& artifact_id,
    const DeviceKey& target, const loading::MaterializeHints& hints,
    const std::optional<loading::DiskSource>& disk_source);

// Publishes a freshly loaded replica through the backend; a failure is logged as a WARNING and
// never changes the caller's result.
void register_replica_best_effort(MaterializationBackend& backend,
                                  const loading::ReplicaHandle& handle);

// The hints' group transport decision as a transport scheduling group, when it names a group
// kind, a group id and a part (its key reads "<group_kind>:<group_id>"); nullopt otherwise.
std::optional<components::TransportSchedulingGroup> scheduling_group_of(
    const loading::MaterializeHints& hints);

}  // namespace marrowgate::store::materialization::control
