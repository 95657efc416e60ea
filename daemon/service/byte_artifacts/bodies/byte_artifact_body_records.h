#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "core/store/runtime/ingestion/facade/lowering_plan.h"
#include "daemon/service/byte_artifacts/bodies/byte_artifact_body_handle.h"
#include "daemon/service/models/body_descriptor.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"
#include "marrowgate/rules/identifiers.h"

namespace marrowgate::store {
struct ReplicaBackingInfo;
}  // namespace marrowgate::store

// The records a staged byte-artifact body travels as: what it is (BodyDescriptor), what content it
// was verified to hold, how and when that was established, what the engine saw of its backing,
// and all of them with the body's handle. Plain values; the builders below never fail.
namespace marrowgate::daemon {

using store::runtime::ingestion::BackingIdentity;
using SelectionIdentityKey = rules::SelectionIdentityKey;

// The verified identity of a body's bytes. Digests are compared in this one form: the raw digest
// bytes, built once from the text the staging produced (make_verified_content_descriptor).
struct VerifiedContentDescriptor {
  uint8_t layout_kind = 0;  // 0 no layout named, 1 a named layout
  std::string layout_value;
  uint64_t logical_size_bytes = 0;
  std::string digest_alg;  // lower case; empty when verified by layout and size only
  // Despite its name, the raw digest (32 bytes for SHA-256) when the text it was built from is
  // hexadecimal, that text unchanged otherwise; empty when no digest is declared. Written out as
  // text, it is hex-encoded again.
  std::string digest_hex;

  friend bool operator==(const VerifiedContentDescriptor&,
                         const VerifiedContentDescriptor&) = default;
};

// How the verification of a body was established.
inline constexpr int32_t kStampReused = 1;        // an existing strict body was reused
inline constexpr int32_t kStampStreamDigest = 2;  // fast staging under a SHA-256 mode
inline constexpr int32_t kStampStaged = 5;        // staging by layout and size, or a reuse of one
inline constexpr int32_t kStampScopeBody = 5;     // the scope of every staged body's stamp

struct BodyVerificationStamp {
  int32_t kind = 0;
  absl::Time stamped_at = absl::InfinitePast();
  int32_t scope = 0;
  std::string layout_id;
};

// What the engine's backing inspection reported of a body's replica when the body was handed out.
struct BackingObservation {
  std::string backing_id;     // the descriptor's body_key
  uint8_t location_kind = 3;  // MemoryLocation value: 2 GPU, 3 CPU
  uint64_t artifact_size = 0;
  bool cpu_region_present = false;
  bool gpu_memory_present = false;
  uint8_t export_state = 0;  // 1 no exported chunks, 2 exported chunks
  // 1 no stable-tier requirement, 3 "prefer" (or a best-effort admission that did not happen),
  // else the admission's outcome code XOR 3.
  uint8_t stable_state = 0;
  absl::Time observed_at = absl::InfinitePast();
};

// The result of every staging and reuse path. Moving it moves the handle's share.
struct StagedBody {
  BodyDescriptor descriptor;
  BackingObservation observation;
  BodyHandle handle;
  VerifiedContentDescriptor content;
  BodyVerificationStamp stamp;
  BackingIdentity backing;
};

// The descriptor with its digest texts in ASCII lower case and mode 0 read as 1.
BodyDescriptor normalize_body_descriptor(BodyDescriptor descriptor);

// A named layout when `layout_value` is not empty; the algorithm in lower case; the digest text
// decoded from hexadecimal in either case, or kept exactly as given when it is not hexadecimal.
VerifiedContentDescriptor make_verified_content_descriptor(std::string_view layout_value,
                                                           uint64_t logical_size_bytes,
                                                           std::string_view digest_alg,
                                                           std::string_view digest);
// What a put declares: its layout and length, and its digest under a SHA-256 mode (0 or 1).
VerifiedContentDescriptor declared_content(const v2::PutIfAbsentInvariant& invariant);
// The content a stored descriptor names (its normalised digest text decoded when hexadecimal).
VerifiedContentDescriptor verified_content_descriptor_from_body(const BodyDescriptor& descriptor);

// {kind, at, kStampScopeBody, layout_id}.
BodyVerificationStamp make_stamp(int32_t kind, std::string_view layout_id, absl::Time at);
// The stamp of a reused body: kind 1 below mode 2, else 5, dated at its verified_at.
BodyVerificationStamp stamp_from_body_descriptor(const BodyDescriptor& descriptor);

BackingObservation make_backing_observation(const BodyDescriptor& descriptor,
                                            const store::ReplicaBackingInfo& inspection,
                                            uint8_t stable_state, absl::Time now);
// {body_key, the handle's replica key (the empty key for an empty handle)}.
BackingIdentity backing_identity_from_body(const BodyDescriptor& descriptor,
                                           const BodyHandle& handle);

}  // namespace marrowgate::daemon
