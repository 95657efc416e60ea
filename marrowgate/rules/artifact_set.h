#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/plan/v1/plan.pb.h"
#include "marrowgate/rules/identifiers.h"

// The canonical item set of an artifact set and its digest. A set's selections are reduced to one
// selection per identity, in ascending identity order; the digest binds a reference to that set.
namespace marrowgate::rules {

inline constexpr std::string_view kArtifactSetDigestPrefix = "marrowgate.artifact_set.v1\n";
inline constexpr size_t kMaxInlineArtifactSetItems = 1024;
inline constexpr std::string_view kInlineCarrier = "inline";
inline constexpr std::string_view kManifestBackedCarrier = "manifest_backed";
inline constexpr std::string_view kManifestBridgeSchema = "marrowgate.manifest_artifact_set_bridge";
inline constexpr uint32_t kManifestBridgeVersion = 1;

// One item of a canonical set: its identity and the selection kept for it (of several selections
// with the same identity, the one with the smallest deterministic encoding; the first on a tie).
struct CanonicalArtifactSetItem {
  SelectionIdentityKey identity;
  common::v1::ArtifactSelection selection;
};

using CanonicalArtifactSet = std::vector<CanonicalArtifactSetItem>;

// Reduces selections, in their given order, to the canonical set. Errors: the identity refusals of
// selection_identity_from_selection; Internal when a selection cannot be encoded.
absl::StatusOr<CanonicalArtifactSet> canonicalize_artifact_set_items(
    const google::protobuf::RepeatedPtrField<common::v1::ArtifactSelection>& selections);

// Lower-case hex SHA-256 of the prefix line and, per item, the artifact id length (8 bytes), the
// id, the logical layout hash length (4 bytes), the hash, the selection hash length (4 bytes) and
// the hash; lengths big-endian. Errors: InvalidArgument for a hash too long for its 4-byte length;
// Internal when hashing fails.
absl::StatusOr<std::string> compute_artifact_set_digest(const CanonicalArtifactSet& items);

// Checks an action's artifact set reference and returns the canonical set it stands for: digest
// text, carrier form, the inline limit and the manifest bridge (InvalidArgument for the reference's
// own form, FailedPrecondition for a missing or mismatched bridge), then the digest and count of
// the resolved set (FailedPrecondition).
absl::StatusOr<CanonicalArtifactSet> resolve_artifact_set_ref(
    const plan::v1::PrefetchSetAction& action);

}  // namespace marrowgate::rules
