// Reuse of a body that already holds an artifact: a put whose invariant the existing descriptor
// satisfies gets a staged body over the existing backing (one more share of its handle, its
// bytes untouched); a put that contradicts it is refused; a body whose identity is not the put's
// is staged anew.
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/time/clock.h"
#include "core/store/store_engine.h"
#include "daemon/service/byte_artifacts/body_backing_manager.h"

namespace marrowgate::daemon {
namespace {

// Tests whether a stored body can serve a put, going from cheap checks to the store lookup:
// identifiers, backing policy, invariant, body key, replica. An empty optional means no reuse,
// while an error status ends the attempt. Outcomes are recorded once the profile is known, so
// empty identifiers and policy failures leave no record.
bool matches(const v2::PutIfAbsentInvariant& invariant, const BodyDescriptor& descriptor) {
  const int32_t raw = invariant.verification_mode();
  const int32_t requested = raw == 0 ? 1 : raw;
  if (requested != descriptor.verification_mode) return false;
  if (invariant.layout_id() != descriptor.layout_id) return false;
  if (invariant.byte_length() != descriptor.byte_length) return false;
  // Raw 0 and 1 both count as mode 1 and need equal digests; from 2 up, mode, layout and length
  // decide. Only the invariant side is lowercased, so the descriptor must already hold lowercase
  // text.
  if (raw < 2) {
    return absl::AsciiStrToLower(invariant.payload_digest_alg()) == descriptor.digest_alg &&
           absl::AsciiStrToLower(invariant.payload_digest_hex()) == descriptor.digest_hex;
  }
  return true;
}

}  // namespace

absl::StatusOr<std::optional<StagedBody>> BodyBackingManager::try_reuse_body(
    BodyReuseRequest& request) const {
  if (request.artifact_id.empty() || request.handle.empty()) return std::nullopt;
  absl::StatusOr<store::ResolvedStorePolicy> policy =
      resolve_body_policy(request.access_class, request.transient, request.policy);
  if (!policy.ok()) return policy.status();
  const BodyBackingProfile profile =
      body_backing_profile_for(request.transient, request.access_class, *policy);
  auto record = [&](std::string_view outcome) {
    record_body_backing_outcome("reuse", request.access_class, profile, outcome);
  };
  if (profile.stable_requirement == 2) {
    record("skipped_required_stable");
    return std::nullopt;
  }
  // The request's descriptor is given up here, so callers must not rely on it afterwards, even
  // when the result is empty.
  const BodyDescriptor descriptor = normalize_body_descriptor(std::move(request.descriptor));
  if (!matches(request.invariant, descriptor)) {
    record("descriptor_mismatch");
    return absl::InvalidArgumentError(
        "descriptor does not match requested invariant for body reuse");
  }
  // A differing key is no error, unlike a failed match above; modes 2 and up skip this comparison.
  if (descriptor.verification_mode < 2 &&
      make_body_key(request.artifact_id, request.invariant) != descriptor.body_key) {
    record("skipped_identity_mismatch");
    return std::nullopt;
  }
  absl::StatusOr<store::ReplicaBackingInfo> inspection =
      store_->inspect_replica_backing(request.handle.replica_handle().key);
  if (!inspection.ok()) {
    record("observe_error");
    return inspection.status();
  }
  record("ok");
  StagedBody body;
  // Requirement 2 has already returned, so 1 maps to 3 and the rest to 1.
  body.observation = make_backing_observation(descriptor, *inspection,
                                              profile.stable_requirement == 1 ? 3 : 1, absl::Now());
  body.handle = request.handle;
  body.content = verified_content_descriptor_from_body(descriptor);
  body.stamp = stamp_from_body_descriptor(descriptor);
  body.backing = backing_identity_from_body(descriptor, request.handle);
  body.descriptor = descriptor;
  return body;
}

}  // namespace marrowgate::daemon
