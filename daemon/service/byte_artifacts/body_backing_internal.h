#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/loaders/artifact_loader.h"
#include "core/store/runtime/ingestion/facade/lowering_plan.h"
#include "daemon/service/byte_artifacts/artifact_lowering.h"
#include "daemon/service/byte_artifacts/body_backing_manager.h"

// The steps of the staging paths after the engine executed their plan, apart so that tests can
// hand them execution results a live engine never produces, and the loader of fast staging.
namespace marrowgate::daemon::body_backing_internal {

// What a staging knows of its put once the plan is lowered.
struct StagingContext {
  v2::PutIfAbsentInvariant invariant;
  BodyAccessClass access_class = BodyAccessClass::kHomeDefault;
  BodyBackingProfile profile;
  store::ResolvedStorePolicy policy;
  std::string body_key;
  BodyPlace place;  // the body's place under the limit, for its handle
};

// The lowering request of one body into a replica under `body_key`, on GPU 0 (with its
// registered UUID) or in host memory; strict puts carry the byte-artifact selection identity and
// name their layout. The caller sets the loader and what its path changes.
ArtifactLoweringRequest body_lowering_request(const std::string& artifact_id,
                                              const v2::PutIfAbsentInvariant& invariant,
                                              const std::string& body_key,
                                              const std::string& transport_request_id, uint8_t mode,
                                              bool on_gpu);

// The tail of a "stage" road for `context`'s body, staged into `replica`.
BodyBackingTail staged_body_tail(const StagingContext& context, uint32_t verification_mode,
                                 store::loading::ReplicaHandle replica, BackingIdentity identity,
                                 VerifiedContentDescriptor content, BodyVerificationStamp stamp);

// stage_body once the engine answered: a strict result must carry its replica and its
// verification metadata (a replica without the metadata is retired); then the tail.
absl::StatusOr<StagedBody> finish_staged_execution(
    const BodyBackingManager& manager, const StagingContext& context,
    store::runtime::ingestion::ArtifactLoweringResult result);

// stage_body_fast_cpu once the engine answered: the content from the streamed digest (null
// state: layout and size only); when nothing was streamed, from one read of the replica; then
// the tail. A digest that cannot be had retires the replica.
absl::StatusOr<StagedBody> finish_fast_execution(
    const BodyBackingManager& manager, const StagingContext& context,
    const std::shared_ptr<FastCpuDigestState>& digest,
    store::runtime::ingestion::ArtifactLoweringResult result);

// The loader of fast staging: its sources copy out of `bytes` (no host pointer) and feed every
// byte they deliver to `digest` (when set); direct writes only at identity offsets.
std::unique_ptr<store::IArtifactLoader> make_fast_cpu_verified_loader(
    LocalBytes bytes, std::shared_ptr<FastCpuDigestState> digest);

}  // namespace marrowgate::daemon::body_backing_internal
