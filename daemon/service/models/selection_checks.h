#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "grpcpp/support/status.h"
#include "marrowgate/common/v1/common.pb.h"

// The request-level checks of an ArtifactSelection and the resolved selection that replies carry
// back. Every failure is INVALID_ARGUMENT with a fixed message and, through the optional
// `error_code` output, a structured code (static text: "tensor_name_duplicate",
// "byte_artifact_id_invalid", "byte_artifact_subset_not_supported",
// "byte_artifact_subset_hash_not_allowed", "subset_hash_mismatch",
// "byte_artifact_view_not_supported", "byte_artifact_selection_invalid",
// "logical_layout_hash_mismatch", "selection_hash_mismatch"). A passing check leaves the code
// untouched. Run in this order: tensor names, subset hash, then (after the caller's planning)
// resolution. Pure; safe from any thread.
namespace marrowgate::daemon {

// Copies the selection's tensor names into `names` in request order and refuses a name seen
// before (byte for byte; the list then ends with the duplicate).
grpc::Status check_selection_tensor_names(const common::v1::ArtifactSelection& selection,
                                          std::vector<std::string>* names,
                                          std::string_view* error_code = nullptr);

// Computes the subset hash of `names` into `subset_hash` (empty for a full or a byte-artifact
// selection) and checks the selection's view_subset_hash against it; refuses names or a subset
// hash on a byte-artifact selection.
grpc::Status check_selection_subset_hash(const common::v1::ArtifactSelection& selection,
                                         absl::Span<const std::string> names,
                                         std::string* subset_hash,
                                         std::string_view* error_code = nullptr);

// False for an id that is not of the byte-artifact form (not validated); true for a valid
// byte-artifact id; the byte-artifact profile's InvalidArgument (code "byte_artifact_id_invalid")
// for a malformed one. `label` names the field in the message.
absl::StatusOr<bool> is_byte_artifact_selection_id(std::string_view artifact_id,
                                                   std::string_view label,
                                                   std::string_view* error_code = nullptr);

struct SelectionResolutionInput {
  std::string_view layout_identifier;  // what the logical layout hash is computed from
  bool is_view = false;
  absl::Span<const std::string> tensor_names;       // from check_selection_tensor_names
  std::string_view view_subset_hash;                // from check_selection_subset_hash; empty: full
  const common::v1::ViewSpec* view_spec = nullptr;  // copied into the result with a view id
  common::v1::ArtifactSelection* resolved = nullptr;  // output, written only on success
  std::string_view* error_code = nullptr;             // optional output
};

// The resolved selection of `artifact_id` under `view_id` (may be empty): for a byte artifact the
// profile's canonical selection (no view, names or subset allowed); otherwise the computed layout
// and selection hashes with the view, names and subset. Identity hashes the client echoed in
// `request` must equal the resolved ones (empty ones are not compared).
grpc::Status resolve_artifact_selection(std::string_view artifact_id, std::string_view view_id,
                                        const common::v1::ArtifactSelection& request,
                                        const SelectionResolutionInput& input);

}  // namespace marrowgate::daemon
