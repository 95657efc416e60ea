#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace marrowgate::daemon::v2 {
class TargetLayout;
}  // namespace marrowgate::daemon::v2

// The tensor vocabulary of a caller's target layout and the generation number of an index text.
// Pure functions; safe from any thread.
namespace marrowgate::daemon {

// One tensor of a caller's target layout, whichever description the caller used.
struct TargetTensorSpec {
  std::string name;
  std::string storage_id;       // the StorageEntry that holds the tensor
  uint64_t storage_offset = 0;  // bytes into that storage
  uint64_t logical_length = 0;  // bytes of the tensor

  friend bool operator==(const TargetTensorSpec&, const TargetTensorSpec&) = default;
};

// The layout's tensors in layout order: its aliases for TENSOR_SPEC_KIND_ALIAS_UNSPECIFIED, its
// offsets for TENSOR_SPEC_KIND_OFFSETS (the other list is ignored). Any other kind is
// InvalidArgument "Unsupported tensor_spec_kind for target layout". Names, storage ids and ranges
// are not checked here.
absl::StatusOr<std::vector<TargetTensorSpec>> normalize_target_layout_tensors(
    const v2::TargetLayout& layout);

// The first 8 bytes of the SHA-256 of the index text read big-endian; 0 for an empty text.
// Byte-identical texts always share a generation.
uint64_t canonical_index_generation(std::string_view index_text);

}  // namespace marrowgate::daemon
