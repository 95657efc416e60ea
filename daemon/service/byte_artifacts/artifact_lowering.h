#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/loaders/artifact_loader.h"
#include "core/store/records/device_key.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/ingestion/facade/lowering_plan.h"
#include "marrowgate/rules/identifiers.h"

// Lowering one source's bytes into an artifact lowering plan: into one new replica (the bodies of
// byte artifacts) or into storage a caller owns (region puts of the batch calls). The store
// engine executes the plan (StoreEngine::execute_artifact_lowering_plan), after the same
// validation that ends the lowering here.
namespace marrowgate::daemon {

struct ArtifactLoweringRequest {
  std::string logical_artifact_id;   // the artifact the bytes belong to
  std::string physical_artifact_id;  // the replica to create (a body's key)
  std::string transport_request_id;
  store::DeviceKey target_device;
  std::unique_ptr<store::IArtifactLoader> source_loader;
  std::optional<rules::SelectionIdentityKey> selection_identity;
  // When present, used instead of asking the loader.
  std::optional<store::runtime::ingestion::ResolvedSourceDescriptor> resolved_source_descriptor;
  std::optional<store::runtime::ingestion::DeclaredLayout> layout;
  uint64_t exact_size_bytes = 0;     // the expected source size; 0: no expectation
  std::string canonical_index_json;  // empty: the index of an opaque byte payload
  store::loading::MaterializeHints hints;
  uint8_t mode = 0;  // the load mode; the plan's source kind
  std::optional<store::runtime::ingestion::TargetStorageSet> into_target;
  std::optional<store::runtime::ingestion::ReplicaLoweringTarget> replica_target;
};

// Builds and validates the plan of `request`, whose contents move into it on success. The source
// is named by the physical id, else the transport request id, else the logical id; without a
// descriptor of its own the loader is initialised and asked for its size. Refusals, in order:
// InvalidArgument "lower_to_artifact_plan requires source_loader", the loader's errors unchanged,
// InvalidArgument "lower_to_artifact_plan requires authoritative resolved source size",
// FailedPrecondition "lower_to_artifact_plan exact source size does not match expected size",
// InvalidArgument "lower_to_artifact_plan requires exact_size_bytes > 0", then the plan
// validation's. A refusal before the plan is built leaves the request as it was (its loader may
// have been initialised).
absl::StatusOr<store::runtime::ingestion::ArtifactLoweringPlan> lower_to_artifact_plan(
    ArtifactLoweringRequest& request);

}  // namespace marrowgate::daemon
