/*
 * Checks the identity fields of an artifact selection and builds the resolved selection that is
 * sent back. Names are collected first, then their subset hash is computed, and both go into the
 * resolution through its input struct. Each of the last two steps splits by the kind of artifact
 * id: a byte artifact may carry no names, subset or view and takes its profile's fixed selection,
 * while other ids have their hashes computed here. A hash sent by the client is compared with the
 * computed one, and an empty one is skipped. No state is kept between calls.
 */
#include "daemon/service/models/selection_checks.h"

#include <optional>
#include <span>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/string_view.h"
#include "core/store/byte_artifact_identity.h"
#include "daemon/service/models/artifact_profile_runtime.h"

namespace marrowgate::daemon {
namespace {

namespace identity = store::byte_artifact_identity;

// Stores a view in error_code, not a copy, so code has to outlive the caller's use of it; the
// calls here pass string literals. The message is copied into the status.
grpc::Status refuse(std::string_view* error_code, std::string_view code,
                    absl::string_view message) {
  if (error_code != nullptr) *error_code = code;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(message));
}

// Leaves the structured code alone. That matters after is_byte_artifact_selection_id, which has
// already set the code when it fails.
grpc::Status invalid_request(absl::string_view message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(message));
}

const ArtifactProfileRuntime& byte_profile() {
  return artifact_profile_runtime_for(static_cast<int>(ArtifactProfileKind::BYTE_ARTIFACT));
}

}  // namespace

grpc::Status check_selection_tensor_names(const common::v1::ArtifactSelection& selection,
                                          std::vector<std::string>* names,
                                          std::string_view* error_code) {
  names->clear();
  names->reserve(static_cast<size_t>(selection.tensor_names_size()));
  // The set holds views into the strings owned by selection, which stay in place for the whole
  // loop.
  absl::flat_hash_set<std::string_view> seen;
  for (const std::string& name : selection.tensor_names()) {
    names->push_back(name);
    if (!seen.insert(name).second) {
      return refuse(error_code, "tensor_name_duplicate",
                    "selection.tensor_names must not contain duplicates");
    }
  }
  return grpc::Status::OK;
}

// The answer has three outcomes, so a caller has to test ok() before reading the bool: an error
// means the id has the byte-artifact form but fails validation, which is different from false.
absl::StatusOr<bool> is_byte_artifact_selection_id(std::string_view artifact_id,
                                                   std::string_view label,
                                                   std::string_view* error_code) {
  if (artifact_profile_kind(artifact_id) != ArtifactProfileKind::BYTE_ARTIFACT) return false;
  absl::Status status = byte_profile().validate_artifact_id(artifact_id, label);
  if (!status.ok()) {
    if (error_code != nullptr) *error_code = "byte_artifact_id_invalid";
    return status;
  }
  return true;
}

grpc::Status check_selection_subset_hash(const common::v1::ArtifactSelection& selection,
                                         absl::Span<const std::string> names,
                                         std::string* subset_hash, std::string_view* error_code) {
  // Cleared before any check, so a refusal cannot leave a hash from an earlier call in the output.
  subset_hash->clear();
  absl::StatusOr<bool> is_byte =
      is_byte_artifact_selection_id(selection.artifact_id(), "selection.artifact_id", error_code);
  if (!is_byte.ok()) return invalid_request(is_byte.status().message());
  // Byte artifacts leave inside this branch and never reach the hashing, so their output stays
  // empty.
  if (*is_byte) {
    if (!names.empty()) {
      return refuse(error_code, "byte_artifact_subset_not_supported",
                    "byte artifact selection supports full selection only");
    }
    if (!selection.view_subset_hash().empty()) {
      return refuse(error_code, "byte_artifact_subset_hash_not_allowed",
                    "byte artifact selection does not support view_subset_hash");
    }
    return grpc::Status::OK;
  }
  if (names.empty()) {
    if (!selection.view_subset_hash().empty()) {
      return refuse(error_code, "subset_hash_mismatch",
                    "view_subset_hash must be empty for full selection");
    }
    return grpc::Status::OK;
  }
  // A name that cannot be hashed (not UTF-8) is refused without a structured code.
  absl::StatusOr<std::string> computed =
      identity::compute_view_subset_hash(std::span<const std::string>(names.data(), names.size()));
  if (!computed.ok()) return invalid_request(computed.status().message());
  // An empty sent hash means there is nothing to compare; the computed hash is still returned, so
  // the caller gets it whether or not the client sent one.
  if (!selection.view_subset_hash().empty() && selection.view_subset_hash() != *computed) {
    return refuse(error_code, "subset_hash_mismatch",
                  "view_subset_hash does not match tensor_names");
  }
  *subset_hash = *std::move(computed);
  return grpc::Status::OK;
}

grpc::Status resolve_artifact_selection(std::string_view artifact_id, std::string_view view_id,
                                        const common::v1::ArtifactSelection& request,
                                        const SelectionResolutionInput& input) {
  std::string_view* const code = input.error_code;
  absl::StatusOr<bool> is_byte = is_byte_artifact_selection_id(artifact_id, "artifact_id", code);
  if (!is_byte.ok()) return invalid_request(is_byte.status().message());

  if (*is_byte) {
    // A view can arrive through the resolved arguments or through the raw request, so both are
    // looked at. A spec without an id is enough for a refusal, even an empty spec, because its
    // presence is tested and not its content.
    if (!view_id.empty() || input.view_spec != nullptr || request.has_view_spec() ||
        !request.view_id().empty()) {
      return refuse(code, "byte_artifact_view_not_supported",
                    "byte artifact selection does not support view transforms");
    }
    if (!input.tensor_names.empty()) {
      return refuse(code, "byte_artifact_subset_not_supported",
                    "byte artifact selection supports full selection only");
    }
    if (!input.view_subset_hash.empty()) {
      return refuse(code, "byte_artifact_subset_hash_not_allowed",
                    "byte artifact selection does not support view_subset_hash");
    }
    // The profile derives the whole selection from the id, and the client's hashes below are held
    // against that result.
    absl::StatusOr<common::v1::ArtifactSelection> canonical =
        byte_profile().selection_for_artifact(artifact_id);
    if (!canonical.ok()) {
      return refuse(code, "byte_artifact_selection_invalid", canonical.status().message());
    }
    if (!request.logical_layout_hash().empty() &&
        request.logical_layout_hash() != canonical->logical_layout_hash()) {
      return refuse(code, "logical_layout_hash_mismatch",
                    "selection.logical_layout_hash does not match resolved selection");
    }
    if (!request.selection_hash().empty() &&
        request.selection_hash() != canonical->selection_hash()) {
      return refuse(code, "selection_hash_mismatch",
                    "selection.selection_hash does not match resolved selection");
    }
    // Written after the last check, so a refusal leaves the caller's object as it was.
    if (input.resolved != nullptr) *input.resolved = *std::move(canonical);
    return grpc::Status::OK;
  }

  const std::string layout_hash =
      identity::compute_logical_layout_hash(input.layout_identifier, input.is_view);
  // An empty subset hash is passed on as nullopt, so a full selection is hashed as having no
  // subset rather than as having an empty one.
  const std::string selection_hash = identity::compute_selection_hash(
      view_id, input.view_subset_hash.empty()
                   ? std::nullopt
                   : std::optional<std::string_view>(input.view_subset_hash));
  // The layout hash is compared first, so when both hashes are wrong the layout code is the one
  // reported.
  if (!request.logical_layout_hash().empty() && request.logical_layout_hash() != layout_hash) {
    return refuse(code, "logical_layout_hash_mismatch",
                  "selection.logical_layout_hash does not match resolved selection");
  }
  if (!request.selection_hash().empty() && request.selection_hash() != selection_hash) {
    return refuse(code, "selection_hash_mismatch",
                  "selection.selection_hash does not match resolved selection");
  }
  // Without an output object the call serves as a pure check.
  if (input.resolved == nullptr) return grpc::Status::OK;
  common::v1::ArtifactSelection& out = *input.resolved;
  // Clearing removes optional fields of an earlier result, since the subset hash and view spec
  // below are set conditionally. It also runs before the inputs are copied, so the ids, names,
  // subset hash and view spec must not refer to storage inside *resolved.
  out.Clear();
  out.set_artifact_id(std::string(artifact_id));
  out.set_view_id(std::string(view_id));
  out.set_logical_layout_hash(layout_hash);
  out.set_selection_hash(selection_hash);
  if (!input.view_subset_hash.empty())
    out.set_view_subset_hash(std::string(input.view_subset_hash));
  for (const std::string& name : input.tensor_names) out.add_tensor_names(name);
  if (input.view_spec != nullptr && !view_id.empty()) *out.mutable_view_spec() = *input.view_spec;
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon
