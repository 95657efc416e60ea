#include "daemon/service/byte_artifacts/bodies/byte_artifact_body_records.h"

#include <optional>
#include <utility>

#include "absl/strings/ascii.h"
#include "core/common/hex.h"
#include "core/common/string_view.h"
#include "core/store/store_engine.h"

namespace marrowgate::daemon {
namespace {

std::string lower(std::string_view text) { return absl::AsciiStrToLower(common::av(text)); }

bool is_sha256_mode(int32_t mode) { return mode < 2; }

}  // namespace

BodyDescriptor normalize_body_descriptor(BodyDescriptor descriptor) {
  absl::AsciiStrToLower(&descriptor.digest_alg);
  absl::AsciiStrToLower(&descriptor.digest_hex);
  if (descriptor.verification_mode == 0) descriptor.verification_mode = 1;
  return descriptor;
}

VerifiedContentDescriptor make_verified_content_descriptor(std::string_view layout_value,
                                                           uint64_t logical_size_bytes,
                                                           std::string_view digest_alg,
                                                           std::string_view digest) {
  VerifiedContentDescriptor out;
  if (!layout_value.empty()) {
    out.layout_kind = 1;
    out.layout_value = std::string(layout_value);
  }
  out.logical_size_bytes = logical_size_bytes;
  out.digest_alg = lower(digest_alg);
  std::optional<std::string> raw = common::from_hex(digest);
  out.digest_hex = raw.has_value() ? *std::move(raw) : std::string(digest);
  return out;
}

VerifiedContentDescriptor declared_content(const v2::PutIfAbsentInvariant& invariant) {
  if (is_sha256_mode(invariant.verification_mode())) {
    return make_verified_content_descriptor(invariant.layout_id(), invariant.byte_length(),
                                            invariant.payload_digest_alg(),
                                            invariant.payload_digest_hex());
  }
  return make_verified_content_descriptor(invariant.layout_id(), invariant.byte_length(), "", "");
}

VerifiedContentDescriptor verified_content_descriptor_from_body(const BodyDescriptor& descriptor) {
  VerifiedContentDescriptor out;
  out.layout_kind = 1;
  out.layout_value = descriptor.layout_id;
  out.logical_size_bytes = descriptor.byte_length;
  out.digest_alg = descriptor.digest_alg;
  std::optional<std::string> raw = common::from_hex(descriptor.digest_hex);
  out.digest_hex = raw.has_value() ? *std::move(raw) : descriptor.digest_hex;
  return out;
}

BodyVerificationStamp make_stamp(int32_t kind, std::string_view layout_id, absl::Time at) {
  return BodyVerificationStamp{kind, at, kStampScopeBody, std::string(layout_id)};
}

BodyVerificationStamp stamp_from_body_descriptor(const BodyDescriptor& descriptor) {
  return make_stamp(is_sha256_mode(descriptor.verification_mode) ? kStampReused : kStampStaged,
                    descriptor.layout_id, descriptor.verified_at);
}

BackingObservation make_backing_observation(const BodyDescriptor& descriptor,
                                            const store::ReplicaBackingInfo& inspection,
                                            uint8_t stable_state, absl::Time now) {
  BackingObservation out;
  out.backing_id = descriptor.body_key;
  out.location_kind = static_cast<uint8_t>(inspection.location);
  out.artifact_size = inspection.size_bytes;
  out.cpu_region_present = inspection.cpu_region_allocated;
  out.gpu_memory_present = inspection.gpu_memory_allocated;
  out.export_state = inspection.export_state != 0 || inspection.has_remote_memory_keys ? 2 : 1;
  out.stable_state = stable_state;
  out.observed_at = now;
  return out;
}

BackingIdentity backing_identity_from_body(const BodyDescriptor& descriptor,
                                           const BodyHandle& handle) {
  return BackingIdentity{descriptor.body_key, handle.replica_handle().key};
}

}  // namespace marrowgate::daemon
