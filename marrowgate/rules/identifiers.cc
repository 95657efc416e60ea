/*
 * Parses and checks identifiers by prefix first and by content only where a form has rules for it.
 * The general artifact check and the byte-artifact parser both go through the cgid check, so its
 * errors and their order show up in each; the descriptor check builds on the "mi2:" split in the
 * same way. The functions keep no state, and the structs they return own their strings, so results
 * outlive the arguments.
 */
#include "marrowgate/rules/identifiers.h"

#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "core/common/status_macros.h"

namespace marrowgate::rules {
namespace {

constexpr std::string_view kMi2Prefix = "mi2:";
constexpr std::string_view kCgidPrefix = "cgid:";
constexpr std::string_view kMsa1Prefix = "msa1:";
// First segment of a byte-artifact cgid, and what follows "cgid:" in every one.
constexpr std::string_view kByteArtifactSegment = "byte_artifact";
constexpr std::string_view kByteArtifactLead = "byte_artifact~";
// Both bounds include the five bytes of "cgid:", which leaves 3 to 195 characters after it.
constexpr size_t kCgidMinLength = 8;
constexpr size_t kCgidMaxLength = 200;

// ':' is not in the set, so "cgid:a:b" is refused; '~' has to be, because byte-artifact ids use it
// as their separator.
bool is_cgid_char(char c) {
  return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

}  // namespace

// No prefix here is the start of another, so the order of the tests does not affect the result.
ArtifactIdForm classify_artifact_id(std::string_view artifact_id) {
  if (artifact_id.starts_with(kMi2Prefix)) return ArtifactIdForm::kMi2;
  if (artifact_id.starts_with(kCgidPrefix)) return ArtifactIdForm::kCgid;
  if (artifact_id.starts_with(kMsa1Prefix)) return ArtifactIdForm::kMsa1;
  return ArtifactIdForm::kUnknown;
}

bool is_mi2(std::string_view artifact_id) { return artifact_id.starts_with(kMi2Prefix); }

bool is_msa1(std::string_view artifact_id) { return artifact_id.starts_with(kMsa1Prefix); }

// The views point at string literals and stay valid after the call. A value outside the
// enumerators also ends at "unknown".
std::string_view artifact_id_form_name(ArtifactIdForm form) {
  switch (form) {
    case ArtifactIdForm::kMi2:
      return "mi2";
    case ArtifactIdForm::kCgid:
      return "cgid";
    case ArtifactIdForm::kMsa1:
      return "msa1";
    case ArtifactIdForm::kUnknown:
      break;
  }
  return "unknown";
}

absl::Status validate_cgid(std::string_view artifact_id) {
  if (!artifact_id.starts_with(kCgidPrefix)) {
    return absl::InvalidArgumentError("cgid must start with \"cgid:\" prefix");
  }
  // Runs over the whole id before the length test, so an id that is too long and not ASCII is
  // reported as not ASCII. The cast matters where char is signed: a byte such as 0xC3 would be
  // negative and never reach 0x80.
  for (const char c : artifact_id) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return absl::InvalidArgumentError("cgid must be ASCII");
    }
  }
  // "cgid:ab" has 7 bytes and fails; "cgid:abc" has 8 and passes.
  if (artifact_id.size() < kCgidMinLength || artifact_id.size() > kCgidMaxLength) {
    return absl::InvalidArgumentError("cgid length must be between 8 and 200 characters");
  }
  // The prefix is skipped because its own colon would fail the character test.
  for (const char c : artifact_id.substr(kCgidPrefix.size())) {
    if (!is_cgid_char(c)) return absl::InvalidArgumentError("cgid contains invalid characters");
  }
  return absl::OkStatus();
}

absl::StatusOr<ArtifactIdForm> validate_artifact_id(std::string_view artifact_id) {
  const ArtifactIdForm form = classify_artifact_id(artifact_id);
  switch (form) {
    case ArtifactIdForm::kMi2:
    case ArtifactIdForm::kMsa1:
      return form;
    // The one form whose body is examined here; a bare "mi2:" or "msa1:" is accepted.
    case ArtifactIdForm::kCgid:
      if (absl::Status status = validate_cgid(artifact_id); !status.ok()) return status;
      return form;
    case ArtifactIdForm::kUnknown:
      break;
  }
  return absl::InvalidArgumentError(
      "artifact_id must start with \"mi2:\", \"cgid:\", or \"msa1:\" prefix");
}

bool is_byte_artifact_cgid(std::string_view artifact_id) {
  return artifact_id.starts_with(kCgidPrefix) &&
         artifact_id.substr(kCgidPrefix.size()).starts_with(kByteArtifactLead);
}

absl::StatusOr<ByteArtifactCgidParts> parse_byte_artifact_cgid(std::string_view artifact_id) {
  MG_RETURN_IF_ERROR(validate_cgid(artifact_id));
  // Views into artifact_id, valid only during this call; the assignments to parts copy them into
  // strings.
  std::vector<std::string_view> segments;
  std::string_view rest = artifact_id.substr(kCgidPrefix.size());
  for (size_t tilde = rest.find('~'); tilde != std::string_view::npos; tilde = rest.find('~')) {
    segments.push_back(rest.substr(0, tilde));
    rest.remove_prefix(tilde + 1);
  }
  // The tail after the last '~' is a segment even when empty, so an id ending in '~' yields an
  // empty last segment, which is refused further down. Five separators give six segments, six give
  // seven.
  segments.push_back(rest);
  // Count and first segment are tested before emptiness: "cgid:byte_artifact~" splits into two
  // segments, one of them empty, and gets the grammar message.
  if ((segments.size() != 6 && segments.size() != 7) || segments[0] != kByteArtifactSegment) {
    return absl::InvalidArgumentError(
        "byte artifact cgid must match "
        "\"cgid:byte_artifact~<namespace>~<engine>~<model_id_enc>~<layout_id>~<engine_key_enc>\" "
        "or \"cgid:byte_artifact~<namespace>~<engine>~<model_id_enc>~<model_version_enc>~"
        "<layout_id>~<engine_key_enc>\"");
  }
  for (const std::string_view segment : segments) {
    if (segment.empty()) {
      return absl::InvalidArgumentError("byte artifact cgid segments contain forbidden delimiters");
    }
  }
  // The optional model version sits at index 4 and moves what follows by one: layout and engine
  // key are at 4 and 5 in the short form, at 5 and 6 in the long one.
  const bool versioned = segments.size() == 7;
  ByteArtifactCgidParts parts;
  parts.namespace_name = segments[1];
  parts.engine = segments[2];
  parts.model_id_enc = segments[3];
  if (versioned) parts.model_version_enc = segments[4];
  parts.layout_id = segments[versioned ? 5 : 4];
  parts.engine_key_enc = segments[versioned ? 6 : 5];
  return parts;
}

absl::Status validate_byte_artifact_cgid(std::string_view artifact_id) {
  return parse_byte_artifact_cgid(artifact_id).status();
}

absl::StatusOr<Mi2Components> split_mi2_artifact_id(std::string_view artifact_id) {
  if (!artifact_id.starts_with(kMi2Prefix)) {
    return absl::InvalidArgumentError("artifact_id must start with \"mi2:\"");
  }
  constexpr const char* kFormError =
      "artifact_id must be of form mi2:<index_multihash>:<data_multihash>";
  const std::string_view rest = artifact_id.substr(kMi2Prefix.size());
  // For "mi2:bi:bd:x" the rest is "bi:bd:x" and the colon is at 2, giving "bi" and "bd:x". For
  // "mi2::bd" it is at 0, which counts as found; the empty index is then caught by the component
  // test.
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return absl::InvalidArgumentError(kFormError);
  Mi2Components out{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
  if (out.index_multihash.empty() || out.data_multihash.empty()) {
    return absl::InvalidArgumentError(
        "artifact_id must include index and data multihash components");
  }
  return out;
}

absl::Status check_mi2_descriptor_components(const common::v1::ArtifactDescriptor& descriptor) {
  if (classify_artifact_id(descriptor.artifact_id()) != ArtifactIdForm::kMi2) {
    return absl::OkStatus();
  }
  // Classification looked at the prefix alone, so an id such as "mi2:bi" gets this far and is
  // refused by the split.
  MG_ASSIGN_OR_RETURN(const Mi2Components parts, split_mi2_artifact_id(descriptor.artifact_id()));
  // An empty descriptor index needs no test of its own: the split never returns an empty
  // component, so it shows up as a mismatch.
  if (parts.index_multihash != descriptor.index_multihash()) {
    return absl::FailedPreconditionError(
        "commit result artifact_id index_multihash does not match descriptor index_multihash");
  }
  // Tested before the comparison, so that an absent hash is told apart from a different one by its
  // code.
  if (descriptor.data_multihash().empty()) {
    return absl::InvalidArgumentError(
        "commit result data_multihash is required for mi2 artifact_id");
  }
  if (parts.data_multihash != descriptor.data_multihash()) {
    return absl::FailedPreconditionError(
        "commit result artifact_id data_multihash does not match descriptor data_multihash");
  }
  return absl::OkStatus();
}

bool is_tensor_index_key(std::string_view key) {
  // Settles the length first, so the empty key is refused and the loop only has to look at
  // characters.
  if (key.size() != 64) return false;
  for (const char c : key) {
    if (!absl::ascii_isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

absl::StatusOr<common::v1::ByteSpaceRef> normalize_byte_space(const common::v1::ByteSpaceRef& ref) {
  // Built up from nothing instead of copied from ref, so an id sent along with a canonical kind
  // does not carry over.
  common::v1::ByteSpaceRef out;
  switch (ref.kind()) {
    case common::v1::BYTE_SPACE_KIND_UNSPECIFIED:
    case common::v1::BYTE_SPACE_KIND_CANONICAL:
      out.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
      return out;
    case common::v1::BYTE_SPACE_KIND_VIEW:
      if (ref.id().empty()) return absl::InvalidArgumentError("byte_space VIEW requires id");
      out.set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
      out.set_id(ref.id());
      return out;
    // Takes kind numbers the enum does not name, such as 7.
    default:
      break;
  }
  return absl::InvalidArgumentError("unsupported byte_space kind");
}

absl::StatusOr<SelectionIdentityKey> selection_identity_from_selection(
    const common::v1::ArtifactSelection& selection) {
  if (selection.artifact_id().empty()) {
    return absl::InvalidArgumentError("selection.artifact_id is required");
  }
  if (selection.logical_layout_hash().empty()) {
    return absl::InvalidArgumentError("selection.logical_layout_hash is required");
  }
  if (selection.selection_hash().empty()) {
    return absl::InvalidArgumentError("selection.selection_hash is required");
  }
  // Copies the strings as they are, with no check of the artifact id's form.
  return SelectionIdentityKey{selection.artifact_id(), selection.logical_layout_hash(),
                              selection.selection_hash()};
}

}  // namespace marrowgate::rules
