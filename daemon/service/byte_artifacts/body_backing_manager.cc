/*
 * Stages one body: settles policy and profile, reserves a place, derives a body key, has the
 * engine load the bytes under that key and turns the result into a StagedBody. stage_body hands
 * the engine's answer to finish_staged_execution, which picks content and stamp, and
 * finish_body_backing then admits, inspects and wraps the replica. The place travels from context
 * to tail to handle, so an early return gives it back. Until a handle holds the replica, a failure
 * has to retire it by key, or it stays registered under the body key.
 */
#include "daemon/service/byte_artifacts/body_backing_manager.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/hex.h"
#include "core/common/otel/metrics.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/store/byte_artifact_identity.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/replica/replica_load_controller.h"
#include "core/store/store_engine.h"
#include "daemon/service/byte_artifacts/artifact_lowering.h"
#include "daemon/service/byte_artifacts/body_backing_internal.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace {

using common::memory::MemoryLocation;
using store::DeviceKey;
using store::RequirementLevel;
using store::runtime::ingestion::ArtifactLoweringResult;
using store::runtime::ingestion::DeclaredLayout;
using store::runtime::ingestion::ReplicaLoweringTarget;

// Process-wide, so two non-strict puts of one artifact, layout and size still get different body
// keys.
std::atomic<uint64_t> next_logical_key{1};

// Modes 0 and 1 are strict, and effective_mode records 0 as 1. Strict puts are keyed by their
// digest and must come back with verification metadata; from 2 up, neither holds.
bool strict_mode(int32_t mode) { return mode < 2; }

// Values above 3 are read as the default class.
bool home_default(BodyAccessClass access_class) {
  // The label switch and the profile switch send unknown values to the default class too; the
  // three have to agree.
  return access_class == BodyAccessClass::kHomeDefault ||
         static_cast<uint8_t>(access_class) > static_cast<uint8_t>(BodyAccessClass::kSmallObject);
}

const char* residency_label(uint8_t residency) { return residency == 1 ? "gpu" : "cpu"; }
const char* retention_label(uint8_t intent) { return intent == 1 ? "retained" : "ephemeral"; }
const char* stable_label(uint8_t requirement) {
  switch (requirement) {
    case 1:
      return "prefer";
    case 2:
      return "require";
    default:
      return "none";
  }
}

}  // namespace

std::string_view body_access_class_label(BodyAccessClass access_class) {
  switch (access_class) {
    case BodyAccessClass::kLocalGpuHot:
      return "local_gpu_hot";
    case BodyAccessClass::kTransientForward:
      return "transient_forward";
    case BodyAccessClass::kSmallObject:
      return "small_object";
    default:
      return "home_default";
  }
}

// The key serves as the replica's artifact id in the engine. A strict key ends in the declared
// digest, lower-cased so that ABCD and abcd meet on one key, and equal puts share it. Other puts
// get a key of their own from the counter.
std::string make_body_key(std::string_view artifact_id, const v2::PutIfAbsentInvariant& invariant) {
  std::string key =
      absl::StrCat(kBodyKeyPrefix, common::av(artifact_id), ":", invariant.layout_id(), ":");
  if (strict_mode(invariant.verification_mode())) {
    absl::StrAppend(&key, absl::AsciiStrToLower(invariant.payload_digest_hex()));
    return key;
  }
  // Room for sixteen hex digits and the terminating NUL. With the counter at 3, a put of 4096
  // bytes ends in sz4096:logical:0000000000000003.
  char counter[17];
  std::snprintf(counter, sizeof(counter), "%016llx",
                static_cast<unsigned long long>(next_logical_key.fetch_add(1)));
  absl::StrAppend(&key, "sz", invariant.byte_length(), ":logical:", counter);
  return key;
}

absl::StatusOr<store::ResolvedStorePolicy> resolve_body_policy(
    BodyAccessClass access_class, uint8_t transient,
    const std::optional<store::ResolvedStorePolicy>& policy) {
  store::ResolvedStorePolicy out;
  if (policy.has_value()) {
    out = *policy;
  } else {
    MG_ASSIGN_OR_RETURN(out, store::normalize_store_policy(nullptr));
  }
  // A transient body, or one outside the home class, loses its claim to stable memory. A kMust
  // policy on a kSmallObject body becomes kNone here, so its stable requirement comes out 0 and
  // finish_body_backing asks for no admission.
  if (!home_default(access_class) || transient == 1) {
    out.local_stable_dram = RequirementLevel::kNone;
    out.retention = store::StableRetention::kBestEffort;
    out.retention_ttl_ms = 0;
    out.has_retention_ttl = false;
    out.overflow = store::StableOverflow::kEvict;
  }
  return out;
}

// Expects the policy that resolve_body_policy returned. The values are residency, retention intent
// and stable requirement; with such a policy kLocalGpuHot gets {1, 1, 0}, since its stable demand
// was already cleared.
BodyBackingProfile body_backing_profile_for(uint8_t transient, BodyAccessClass access_class,
                                            const store::ResolvedStorePolicy& policy) {
  uint8_t stable = 0;
  if (policy.local_stable_dram == RequirementLevel::kMust) {
    stable = 2;
  } else if (policy.local_stable_dram != RequirementLevel::kNone) {
    stable = 1;
  }
  // Tested before the class: a transient kLocalGpuHot body gets residency 0, so stage_body loads
  // it into host memory.
  if (transient == 1) return BodyBackingProfile{0, 0, 0};
  switch (access_class) {
    case BodyAccessClass::kLocalGpuHot:
      return BodyBackingProfile{1, 1, stable};
    case BodyAccessClass::kTransientForward:
    case BodyAccessClass::kSmallObject:
      return BodyBackingProfile{0, 0, 0};
    default:
      return BodyBackingProfile{0, 1, stable};
  }
}

void record_body_backing_outcome(std::string_view mode, BodyAccessClass access_class,
                                 const BodyBackingProfile& profile, std::string_view outcome) {
  // Built on the first call. The heap-held pointer is never deleted, so an outcome recorded during
  // static destruction still finds it.
  static const std::shared_ptr<common::otel::IUInt64Counter>* const counter = [] {
    return new std::shared_ptr<common::otel::IUInt64Counter>(
        common::otel::get_meter_provider()
            ->get_meter(common::otel::kInstrumentationName, common::otel::kInstrumentationVersion,
                        "")
            ->create_uint64_counter("mw_body_backing_total", "", ""));
  }();
  if (*counter == nullptr) return;
  (*counter)->add(
      uint64_t{1},
      {{"mode", std::string(mode)},
       {"access_class", std::string(body_access_class_label(access_class))},
       {"preferred_residency", std::string(residency_label(profile.preferred_residency))},
       {"retention_intent", std::string(retention_label(profile.retention_intent))},
       {"stable_requirement", std::string(stable_label(profile.stable_requirement))},
       {"outcome", std::string(outcome)}});
}

store::loading::MaterializeHints make_body_staging_hints(std::string_view name,
                                                         std::string_view transport_request_id) {
  store::loading::MaterializeHints hints;
  hints.artifact_id = std::string(name);
  // Bodies are many and often a few bytes each: a small one shares the engine's packed host arena
  // rather than holding a memory file (a descriptor) and a mapping of its own, and a larger one
  // holds an anonymous mapping, never a descriptor, so that no number of bodies can use up the
  // daemon's descriptors.
  hints.pack_host_region = true;
  if (!transport_request_id.empty()) hints.transport_request_id = std::string(transport_request_id);
  return hints;
}

namespace {

int32_t effective_mode(const v2::PutIfAbsentInvariant& invariant) {
  return invariant.verification_mode() == 0 ? 1 : invariant.verification_mode();
}

}  // namespace

// Consumes the request: once the loader is moved out, a second call with the same request fails
// the loader check. A refusal at the body limit comes before that move, so such a request can be
// staged again.
absl::StatusOr<StagedBody> BodyBackingManager::stage_body(BodyStagingRequest& request) const {
  if (request.artifact_id.empty()) {
    return absl::InvalidArgumentError("artifact_id is required for body staging");
  }
  if (request.invariant.layout_id().empty()) {
    return absl::InvalidArgumentError("invariant.layout_id is required for body staging");
  }
  if (request.loader == nullptr) {
    return absl::InvalidArgumentError("loader is required for body staging");
  }
  body_backing_internal::StagingContext context;
  MG_ASSIGN_OR_RETURN(context.policy,
                      resolve_body_policy(request.access_class, request.transient, request.policy));
  context.invariant = request.invariant;
  context.access_class = request.access_class;
  context.profile =
      body_backing_profile_for(request.transient, request.access_class, context.policy);
  // Reserved before any engine work, and after the profile is known so that a refusal can be
  // counted with its labels. The context holds the place from here on, so a failed return below
  // lets go of it.
  absl::StatusOr<BodyPlace> place = limit_.reserve_one();
  if (!place.ok()) {
    record_body_backing_outcome("stage", context.access_class, context.profile, "body_limit");
    return place.status();
  }
  context.place = *std::move(place);
  context.body_key = make_body_key(request.artifact_id, request.invariant);
  const bool strict = strict_mode(request.invariant.verification_mode());
  // A strict key may still name the replica of an earlier equal put. A non-strict key was made
  // just now, so there is nothing to clear.
  if (strict) retire_evicted_replica_(context.body_key);

  ArtifactLoweringRequest lowering = body_backing_internal::body_lowering_request(
      request.artifact_id, request.invariant, context.body_key, request.transport_request_id,
      request.mode, context.profile.preferred_residency == 1);
  lowering.source_loader = std::move(request.loader);
  absl::StatusOr<store::runtime::ingestion::ArtifactLoweringPlan> plan =
      lower_to_artifact_plan(lowering);
  if (!plan.ok()) {
    record_body_backing_outcome("stage", context.access_class, context.profile,
                                strict ? "lowering_error" : "fast_ingest_error");
    return plan.status();
  }
  absl::StatusOr<ArtifactLoweringResult> result =
      store_->execute_artifact_lowering_plan(*std::move(plan));
  if (!result.ok()) {
    record_body_backing_outcome("stage", context.access_class, context.profile,
                                strict ? "error" : "fast_ingest_error");
    return result.status();
  }
  return body_backing_internal::finish_staged_execution(*this, context, *std::move(result));
}

// Clears a replica that is still registered under the key although its host memory was released;
// left there, it would hold the key against the load that follows. A replica in another state is
// left alone, so a body still in memory keeps its bytes.
void BodyBackingManager::retire_evicted_replica_(const std::string& body_key) const {
  if (store_ == nullptr) return;
  store::loading::ReplicaKey key;
  key.artifact_id = body_key;
  const auto released = static_cast<uint8_t>(store::replica::MemoryState::kUnallocated);
  if (store_->get_replica_memory_state(key, /*gpu=*/false) != released) return;
  // NotFound means the replica is already gone, which is the wanted end. Other failures are logged
  // and the staging goes on.
  if (absl::Status retired = store_->retire_replica(key);
      !retired.ok() && !absl::IsNotFound(retired)) {
    LOG(WARNING) << "body_backing: retiring the evicted replica of key=" << key
                 << " failed: " << retired;
  }
}

namespace body_backing_internal {

// The lowering request every single-body staging builds; the caller sets the loader and what
// differs between its paths.
ArtifactLoweringRequest body_lowering_request(const std::string& artifact_id,
                                              const v2::PutIfAbsentInvariant& invariant,
                                              const std::string& body_key,
                                              const std::string& transport_request_id, uint8_t mode,
                                              bool on_gpu) {
  ArtifactLoweringRequest lowering;
  lowering.logical_artifact_id = artifact_id;
  // The replica goes by the body key, not the artifact id, so strict puts of one artifact with
  // different digests get separate replicas.
  lowering.physical_artifact_id = body_key;
  lowering.transport_request_id = transport_request_id;
  store::loading::MemoryTarget location{MemoryLocation::kCpu, -1, ""};
  if (on_gpu) {
    // Device and memory target take their UUID from the same lookup, so both name the same GPU.
    lowering.target_device = store::replica::GpuUuidRegistry::instance().gpu_location(0);
    location = {MemoryLocation::kGpu, 0, lowering.target_device.uuid};
  } else {
    lowering.target_device = DeviceKey{DeviceKey::Kind::kCpu, -1, ""};
  }
  lowering.replica_target = ReplicaLoweringTarget{location};
  lowering.exact_size_bytes = invariant.byte_length();
  lowering.hints = make_body_staging_hints(artifact_id, transport_request_id);
  lowering.mode = mode;
  // Pairs with finish_staged_execution, which demands verification metadata from strict results
  // and does not ask it of others.
  if (strict_mode(invariant.verification_mode())) {
    lowering.selection_identity = SelectionIdentityKey{
        artifact_id, store::byte_artifact_identity::byte_artifact_layout_domain(),
        store::byte_artifact_identity::byte_artifact_selection_domain()};
    lowering.layout = DeclaredLayout{1, invariant.layout_id()};
  }
  return lowering;
}

absl::StatusOr<StagedBody> finish_staged_execution(const BodyBackingManager& manager,
                                                   const StagingContext& context,
                                                   ArtifactLoweringResult result) {
  if (!result.replica_handle.has_value()) {
    record_body_backing_outcome("stage", context.access_class, context.profile, "missing_replica");
    return absl::InternalError("body staging did not return a replica handle");
  }
  const v2::PutIfAbsentInvariant& invariant = context.invariant;
  BackingIdentity identity;
  VerifiedContentDescriptor content;
  BodyVerificationStamp stamp;
  if (strict_mode(invariant.verification_mode())) {
    // The code below dereferences all three, so a result lacking one has to end here.
    if (!result.verified_content.has_value() || !result.provenance.has_value() ||
        !result.backing.has_value()) {
      // Left registered, the replica is held by no handle, so nothing ever retires it: its memory
      // stays taken for good, and it holds the body key, so every later equal put meets it and
      // fails with AlreadyExists, a failure no retry mends.
      (void)manager.store()->retire_replica(result.replica_handle->key);
      record_body_backing_outcome("stage", context.access_class, context.profile,
                                  "missing_descriptor");
      return absl::InternalError("body staging did not return shared truth metadata");
    }
    identity = *result.backing;
    const store::runtime::ingestion::VerifiedContentDescriptor& verified = *result.verified_content;
    content = make_verified_content_descriptor(verified.layout_value, verified.logical_size_bytes,
                                               verified.digest_alg, verified.digest_hex);
    const store::runtime::ingestion::ContentProvenance& provenance = *result.provenance;
    stamp = BodyVerificationStamp{provenance.kind, provenance.recorded_at, provenance.flags,
                                  provenance.layout_value};
  } else {
    // The empty replica key is filled in by finish_body_backing. Content comes from the put's
    // invariant alone, and the stamp is marked as staged.
    identity = BackingIdentity{context.body_key, {}};
    content = declared_content(invariant);
    stamp = make_stamp(kStampStaged, invariant.layout_id(), absl::Now());
  }
  return manager.finish_body_backing(staged_body_tail(
      context, static_cast<uint32_t>(effective_mode(invariant)), *std::move(result.replica_handle),
      std::move(identity), std::move(content), std::move(stamp)));
}

BodyBackingTail staged_body_tail(const StagingContext& context, uint32_t verification_mode,
                                 store::loading::ReplicaHandle replica, BackingIdentity identity,
                                 VerifiedContentDescriptor content, BodyVerificationStamp stamp) {
  // The place is copied, as the context is const. Both copies share one reservation, which ends
  // when the last of them goes.
  return {
      .mode = "stage",
      .access_class = context.access_class,
      .profile = context.profile,
      .policy = context.policy,
      .layout_id = context.invariant.layout_id(),
      .verification_mode = verification_mode,
      .replica = std::move(replica),
      .identity = std::move(identity),
      .content = std::move(content),
      .stamp = std::move(stamp),
      .place = context.place,
  };
}

}  // namespace body_backing_internal

// Consumes the tail and gives the body its handle. The order is fixed: the identity must hold
// before the replica is used under it, admission settles the stable state that the observation
// records, and the handle comes last because it takes the replica away. Failures on the way retire
// the replica and count one outcome.
absl::StatusOr<StagedBody> BodyBackingManager::finish_body_backing(BodyBackingTail tail) const {
  const BodyBackingProfile& profile = tail.profile;
  const store::ResolvedStorePolicy& policy = tail.policy;
  const std::string_view layout_id = tail.layout_id;
  store::loading::ReplicaHandle& replica = tail.replica;
  BackingIdentity& identity = tail.identity;
  VerifiedContentDescriptor& content = tail.content;
  BodyVerificationStamp& stamp = tail.stamp;
  auto record = [&](std::string_view outcome) {
    record_body_backing_outcome(tail.mode, tail.access_class, profile, outcome);
  };
  // A copy, because the replica is moved into the handle below and retire still needs the key if
  // that fails.
  const store::loading::ReplicaKey key = replica.key;
  auto retire = [&] { (void)store_->retire_replica(key); };

  // Empty parts are filled from the replica's own key, then both must agree. A non-strict tail
  // brings just the body key as backing_id, so it passes only if the engine registered the replica
  // under that key.
  if (identity.replica_key.artifact_id.empty()) identity.replica_key = key;
  if (identity.backing_id.empty()) identity.backing_id = key.artifact_id;
  if (identity.backing_id.empty() || identity.backing_id != identity.replica_key.artifact_id) {
    retire();
    record("backing_identity_mismatch");
    return absl::InternalError("body staging returned inconsistent backing identity");
  }

  // The put's layout id replaces whatever the engine reported, so content, stamp and descriptor
  // carry the same one.
  content.layout_kind = 1;
  content.layout_value = std::string(layout_id);
  stamp.scope = kStampScopeBody;
  stamp.layout_id = std::string(layout_id);

  BodyDescriptor descriptor;
  descriptor.body_key = identity.backing_id;
  descriptor.layout_id = std::string(layout_id);
  descriptor.byte_length = content.logical_size_bytes;
  descriptor.digest_alg = absl::AsciiStrToLower(content.digest_alg);
  descriptor.digest_hex = common::to_lower_hex(content.digest_hex);
  descriptor.verification_mode =
      tail.verification_mode == 0 ? 1 : static_cast<int32_t>(tail.verification_mode);
  descriptor.staged_at = stamp.stamped_at;
  descriptor.verified_at = stamp.stamped_at;

  // Stays 1 when no admission is tried: for a GPU replica, a profile without a stable requirement,
  // or a policy that yields none.
  uint8_t stable_state = 1;
  const std::optional<store::StableRequirement> requirement = store::to_stable_requirement(policy);
  if (key.device.kind == DeviceKey::Kind::kCpu && profile.stable_requirement != 0 &&
      requirement.has_value()) {
    absl::StatusOr<store::components::StableDramCacheManager::AdmissionResult> admitted =
        store_->admit_stable_cache(key, *requirement);
    if (admitted.ok()) {
      // Admitted gives 1 ^ 3 = 2 and not admitted 0 ^ 3 = 3, the value that a skipped best-effort
      // admission gets below.
      stable_state = static_cast<uint8_t>((admitted->admitted ? 1 : 0) ^ 3);
    } else if (policy.local_stable_dram == RequirementLevel::kMust &&
               profile.stable_requirement == 2) {
      // An error on a required admission fails the staging, so the replica is retired first. If
      // retiring fails too, the caller gets that status instead of the admission error.
      if (absl::Status retired = store_->retire_replica(key); !retired.ok()) {
        record("retire_error");
        return retired;
      }
      record("stable_required_error");
      return admitted.status();
    } else {
      LOG(WARNING) << "body_backing: best-effort stable admission skipped for key=" << key << ": "
                   << admitted.status();
      stable_state = 3;
    }
  }

  // Read after admission, so the observation pairs this backing info with the stable state just
  // settled.
  absl::StatusOr<store::ReplicaBackingInfo> inspection = store_->inspect_replica_backing(key);
  if (!inspection.ok()) {
    retire();
    record("observe_error");
    return inspection.status();
  }
  BackingObservation observation =
      make_backing_observation(descriptor, *inspection, stable_state, absl::Now());
  // Replica and place pass to the handle together, so the place stays taken for as long as the
  // body is held.
  absl::StatusOr<BodyHandle> handle =
      BodyHandle::create(store_, std::move(replica), std::move(tail.place));
  if (!handle.ok()) {
    retire();
    record("handle_error");
    return handle.status();
  }
  record("ok");
  return StagedBody{std::move(descriptor), std::move(observation), *std::move(handle),
                    std::move(content),    std::move(stamp),       std::move(identity)};
}

}  // namespace marrowgate::daemon
