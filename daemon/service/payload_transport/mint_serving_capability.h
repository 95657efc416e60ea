#pragma once

#include "absl/status/statusor.h"
#include "daemon/service/payload_transport/resolved_source_capability.h"

namespace marrowgate::daemon {

// The one gate every serving capability passes before it is handed out (the home side's get and
// the payload transport's routed issuer). Returns the record unchanged when it is complete for
// its subject kind and counts it in "mw_serving_capability_total" (attributes "operation" "mint",
// "subject_kind", "owner_kind"); otherwise InvalidArgument, first failure wins: "capability_id is
// required", "lifecycle_owner_ref.owner_id is required", and for a policy-backed path
// "policy-backed capability requires policy_visibility_ref", "policy_visibility_ref is
// incomplete", for a backing "backing capability requires backing_identity", "backing_identity
// must match replica_key.artifact_id", "backing capability requires backing_instance_generation".
// A refused record is not counted. Thread-safe.
absl::StatusOr<ServingCapability> mint_serving_capability(ServingCapability candidate);

}  // namespace marrowgate::daemon
