/*
 * Turns an artifact set reference into a sorted list of items without duplicates, and returns it
 * only if it matches the digest and item count in the reference. Items come either inline or from
 * a manifest bridge carried by the same action; both ways pass through the same canonicalisation.
 * The digest is then computed over that canonical list, so the order in which a sender lists the
 * items does not matter. Malformed references give InvalidArgument, while bridge, digest and count
 * mismatches give FailedPrecondition.
 */
#include "marrowgate/rules/artifact_set.h"

#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "absl/status/status.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/status_macros.h"
#include "marrowgate/rules/deterministic.h"

namespace marrowgate::rules {
namespace {

// Writes the low `width` bytes, highest first: 300 with width 4 becomes 00 00 01 2c. Width must
// not exceed 8, or the shift would reach 64 bits.
void append_big_endian(uint64_t value, int width, std::string* out) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

absl::Status append_length_prefixed(std::string_view bytes, int width, std::string* out) {
  // Width 4 allows lengths up to 4294967295. Width 8 skips the test because a shift by 64 is
  // undefined. On failure nothing has been appended yet.
  if (width < 8 && bytes.size() > (uint64_t{1} << (width * 8)) - 1) {
    return absl::InvalidArgumentError("artifact set item hash is too long to digest");
  }
  append_big_endian(bytes.size(), width, out);
  out->append(bytes);
  return absl::OkStatus();
}

// Returns true for empty text, so the caller tests for emptiness separately.
bool is_lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

absl::StatusOr<CanonicalArtifactSet> resolve_manifest_backed(
    const plan::v1::PrefetchSetAction& action) {
  const plan::v1::ArtifactSetRef& ref = action.artifact_set();
  if (!ref.has_manifest_selection()) {
    return absl::InvalidArgumentError(
        "ArtifactSetRef manifest_backed carrier requires manifest_selection");
  }
  if (!ref.inline_items().empty()) {
    return absl::InvalidArgumentError(
        "ArtifactSetRef manifest_backed carrier must not set inline_items");
  }
  if (!action.has_manifest_bridge()) {
    return absl::FailedPreconditionError(
        "manifest_backed ArtifactSetRef resolution requires an explicit owner-provided resolver");
  }
  const plan::v1::ManifestArtifactSetBridge& bridge = action.manifest_bridge();
  if (bridge.bridge_schema() != kManifestBridgeSchema) {
    return absl::FailedPreconditionError("ManifestArtifactSetBridge schema is unsupported");
  }
  if (bridge.bridge_version() != kManifestBridgeVersion) {
    return absl::FailedPreconditionError("ManifestArtifactSetBridge version is unsupported");
  }
  // Compares the two references by their deterministic encodings, so a bridge made for another
  // selection, digest or count is refused before its items are used.
  MG_ASSIGN_OR_RETURN(const std::string bridged,
                      serialize_deterministically(bridge.artifact_set_ref()));
  MG_ASSIGN_OR_RETURN(const std::string requested, serialize_deterministically(ref));
  if (bridged != requested) {
    return absl::FailedPreconditionError(
        "ManifestArtifactSetBridge artifact_set_ref does not match requested ArtifactSetRef");
  }
  return canonicalize_artifact_set_items(bridge.resolved_items());
}

}  // namespace

// Keeps one selection per identity, sorted by identity. Among duplicates the smallest encoding
// wins, so encodings "b", "a", "ab" leave "a" in whatever order they arrive. One failing selection
// fails the whole call; no input gives an empty set.
absl::StatusOr<CanonicalArtifactSet> canonicalize_artifact_set_items(
    const google::protobuf::RepeatedPtrField<common::v1::ArtifactSelection>& selections) {
  struct Kept {
    const common::v1::ArtifactSelection* selection;
    std::string encoding;
  };
  std::map<SelectionIdentityKey, Kept> kept;
  for (const common::v1::ArtifactSelection& selection : selections) {
    MG_ASSIGN_OR_RETURN(SelectionIdentityKey identity,
                        selection_identity_from_selection(selection));
    MG_ASSIGN_OR_RETURN(std::string encoding, serialize_deterministically(selection));
    // The encoding is copied here, not moved, because the comparison below still needs it when the
    // identity is already present.
    auto [it, inserted] = kept.try_emplace(std::move(identity), Kept{&selection, encoding});
    // std::string compares as unsigned bytes, a proper prefix first; a tie keeps the first.
    if (!inserted && encoding < it->second.encoding)
      it->second = Kept{&selection, std::move(encoding)};
  }
  CanonicalArtifactSet out;
  out.reserve(kept.size());
  for (auto& [identity, item] : kept) out.push_back({identity, *item.selection});
  return out;
}

// Each field is preceded by its length, so "ab" + "c" and "a" + "bc" hash differently. Items are
// hashed in the order given, so the caller must pass a canonical set. Changing a width, the prefix
// or the field order changes every digest.
absl::StatusOr<std::string> compute_artifact_set_digest(const CanonicalArtifactSet& items) {
  std::string input(kArtifactSetDigestPrefix);
  for (const CanonicalArtifactSetItem& item : items) {
    MG_RETURN_IF_ERROR(append_length_prefixed(item.identity.artifact_id, 8, &input));
    MG_RETURN_IF_ERROR(append_length_prefixed(item.identity.logical_layout_hash, 4, &input));
    MG_RETURN_IF_ERROR(append_length_prefixed(item.identity.selection_hash, 4, &input));
  }
  MG_ASSIGN_OR_RETURN(const std::vector<uint8_t> digest,
                      common::compute_sha256(input.data(), input.size()));
  return common::to_lower_hex(digest.data(), digest.size());
}

absl::StatusOr<CanonicalArtifactSet> resolve_artifact_set_ref(
    const plan::v1::PrefetchSetAction& action) {
  const plan::v1::ArtifactSetRef& ref = action.artifact_set();
  if (ref.set_digest_hex().empty() || !is_lower_hex(ref.set_digest_hex())) {
    return absl::InvalidArgumentError(
        "ArtifactSetRef.set_digest_hex must be non-empty lowercase hex");
  }
  CanonicalArtifactSet items;
  if (ref.carrier_form() == kManifestBackedCarrier) {
    MG_ASSIGN_OR_RETURN(items, resolve_manifest_backed(action));
  } else if (ref.carrier_form() == kInlineCarrier) {
    if (ref.has_manifest_selection()) {
      return absl::InvalidArgumentError(
          "ArtifactSetRef inline carrier must not set manifest_selection");
    }
    // Counts the items as sent, before duplicates are dropped.
    if (static_cast<size_t>(ref.inline_items_size()) > kMaxInlineArtifactSetItems) {
      return absl::InvalidArgumentError(
          "ArtifactSetRef inline carrier exceeds the explicit inline limit");
    }
    MG_ASSIGN_OR_RETURN(items, canonicalize_artifact_set_items(ref.inline_items()));
  } else {
    return absl::InvalidArgumentError(
        "ArtifactSetRef.carrier_form must be 'inline' or 'manifest_backed'");
  }
  MG_ASSIGN_OR_RETURN(const std::string digest, compute_artifact_set_digest(items));
  if (digest != ref.set_digest_hex()) {
    return absl::FailedPreconditionError(
        "ArtifactSetRef digest does not match resolved canonical item set");
  }
  // The count refers to the set after duplicates are dropped: three inline items of which two
  // share an identity need item_count 2.
  if (items.size() != ref.item_count()) {
    return absl::FailedPreconditionError(
        "ArtifactSetRef item_count does not match resolved canonical item set");
  }
  return items;
}

}  // namespace marrowgate::rules
