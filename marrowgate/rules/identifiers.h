#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "marrowgate/common/v1/common.pb.h"

// Forms of the identifiers that travel in the shared messages: artifact identifiers ("mi2:",
// "cgid:", "msa1:"), tensor index keys, byte space references and selection identities. Pure
// functions; every refusal is InvalidArgument with a fixed message.
namespace marrowgate::rules {

// Artifact identifier kinds. Numbers 1 and 2 equal the wire enum ArtifactIdKind; "msa1:" ids,
// which the enum does not name, are 3.
enum class ArtifactIdForm : int { kUnknown = 0, kMi2 = 1, kCgid = 2, kMsa1 = 3 };

// The form told by the prefix alone (case-sensitive); the rest of the id is not examined.
ArtifactIdForm classify_artifact_id(std::string_view artifact_id);

// Prefix tests, byte-exact: "mi2:" and "msa1:" (the bare prefix counts).
bool is_mi2(std::string_view artifact_id);
bool is_msa1(std::string_view artifact_id);

// "mi2", "cgid", "msa1" or "unknown": the names trace attributes use.
std::string_view artifact_id_form_name(ArtifactIdForm form);

// The cgid rules, first failure wins: "cgid:" prefix, ASCII only, 8 to 200 bytes in all, and after
// the prefix only letters, digits, '-', '.', '_' and '~'.
absl::Status validate_cgid(std::string_view artifact_id);

// Accepts "mi2:" and "msa1:" ids on their prefix and "cgid:" ids that pass validate_cgid (whose
// error is returned unchanged); refuses every other form.
absl::StatusOr<ArtifactIdForm> validate_artifact_id(std::string_view artifact_id);

// Byte artifacts are named by cgids of the form
//   cgid:byte_artifact~<namespace>~<engine>~<model_id_enc>[~<model_version_enc>]~<layout_id>~<engine_key_enc>
// True when the id starts with "cgid:byte_artifact~"; the rest is not examined (the bare prefix is
// a byte-artifact cgid that parse_byte_artifact_cgid refuses).
bool is_byte_artifact_cgid(std::string_view artifact_id);

// The segments of a byte-artifact cgid after the literal "byte_artifact".
struct ByteArtifactCgidParts {
  std::string namespace_name;
  std::string engine;
  std::string model_id_enc;
  std::string model_version_enc;  // empty in the six-segment form
  std::string layout_id;
  std::string engine_key_enc;

  friend bool operator==(const ByteArtifactCgidParts&, const ByteArtifactCgidParts&) = default;
};

// validate_cgid first (its error unchanged), then the grammar above: six or seven "~"-separated
// segments, the first exactly "byte_artifact", none empty. InvalidArgument on refusal.
absl::StatusOr<ByteArtifactCgidParts> parse_byte_artifact_cgid(std::string_view artifact_id);
absl::Status validate_byte_artifact_cgid(std::string_view artifact_id);

// The two components of "mi2:<index_multihash>:<data_multihash>".
struct Mi2Components {
  std::string index_multihash;
  std::string data_multihash;
};

// Splits an "mi2:" id at the first colon after the prefix (further colons belong to the data
// component), where its components are needed. Not "mi2:": "artifact_id must start with \"mi2:\"";
// no such colon: "artifact_id must be of form mi2:<index_multihash>:<data_multihash>"; an empty
// component: "artifact_id must include index and data multihash components".
absl::StatusOr<Mi2Components> split_mi2_artifact_id(std::string_view artifact_id);

// A descriptor accepted with an "mi2:" id must carry that id's components: the index multihash
// (FailedPrecondition on a mismatch), then a non-empty data multihash (InvalidArgument) equal to
// the id's (FailedPrecondition). Other id forms pass; the split's own errors are returned.
absl::Status check_mi2_descriptor_components(const common::v1::ArtifactDescriptor& descriptor);

// True for exactly 64 hexadecimal characters (either case).
bool is_tensor_index_key(std::string_view key);

// A byte space reference as every user reads it: UNSPECIFIED and CANONICAL become CANONICAL with
// an empty id; VIEW needs an id ("byte_space VIEW requires id"); any other kind is refused
// ("unsupported byte_space kind").
absl::StatusOr<common::v1::ByteSpaceRef> normalize_byte_space(const common::v1::ByteSpaceRef& ref);

// The identity of a resolved selection: artifact id, logical layout hash and selection hash, as
// byte strings. Ordered by the three fields in turn, each as unsigned bytes (a proper prefix
// first).
struct SelectionIdentityKey {
  std::string artifact_id;
  std::string logical_layout_hash;
  std::string selection_hash;

  friend bool operator==(const SelectionIdentityKey&, const SelectionIdentityKey&) = default;
  friend auto operator<=>(const SelectionIdentityKey&, const SelectionIdentityKey&) = default;
};

// Takes the identity of a selection; all three fields are required ("selection.artifact_id is
// required", "selection.logical_layout_hash is required", "selection.selection_hash is required",
// for the first empty one).
absl::StatusOr<SelectionIdentityKey> selection_identity_from_selection(
    const common::v1::ArtifactSelection& selection);

}  // namespace marrowgate::rules
