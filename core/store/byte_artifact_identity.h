#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "marrowgate/rules/identifiers.h"

// The identity hashes of artifact selections: the logical layout hash, the view subset hash and
// the selection hash, and the two fixed digests every byte artifact carries. Every hash is a raw
// 32-byte SHA-256 digest held in a std::string (not hex). These bytes travel in wire messages and
// are compared byte for byte across daemons: any change to what is hashed breaks peers.
//
// Pure functions, callable from any thread; the two domain digests are computed once per process.
namespace marrowgate::store::byte_artifact_identity {

using rules::selection_identity_from_selection;
using rules::SelectionIdentityKey;

// SHA-256 of "marrowgate.byte_artifact.layout.v1\n".
std::string byte_artifact_layout_domain();
// SHA-256 of "marrowgate.byte_artifact.selection.v1\n".
std::string byte_artifact_selection_domain();

// SHA-256(identifier ‖ "|view") for a view, SHA-256(identifier ‖ "|canonical") otherwise.
std::string compute_logical_layout_hash(std::string_view identifier, bool is_view);

// SHA-256 of the compact, ASCII-only JSON array of the distinct names sorted byte-wise; empty for
// no names. InvalidArgument when a name is not valid UTF-8.
absl::StatusOr<std::string> compute_view_subset_hash(std::span<const std::string> tensor_names);

// SHA-256(view_id ‖ subset_text ‖ "|v1"), with "|all" in place of an absent or empty subset text.
// The subset text is appended exactly as given.
std::string compute_selection_hash(std::string_view view_id,
                                   std::optional<std::string_view> subset_text);

// The canonical index of an opaque byte payload of `size` bytes: one uint8 tensor "payload" at
// offset 0 holding every byte.
std::string byte_payload_canonical_index_json(uint64_t size);

}  // namespace marrowgate::store::byte_artifact_identity
