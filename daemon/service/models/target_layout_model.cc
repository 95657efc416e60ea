/*
 * Flattens whichever tensor list a layout's kind selects into one record type, and folds the head
 * of a digest into an integer; neither function keeps state between calls.
 */
#include "daemon/service/models/target_layout_model.h"

#include <vector>

#include "absl/status/status.h"
#include "core/common/artifact_hash_cpu.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

template <typename Record>
TargetTensorSpec spec_of(const Record& r) {
  return TargetTensorSpec{r.name(), r.storage_id(), r.storage_offset(), r.logical_length()};
}

}  // namespace

absl::StatusOr<std::vector<TargetTensorSpec>> normalize_target_layout_tensors(
    const v2::TargetLayout& layout) {
  std::vector<TargetTensorSpec> out;
  // The two sizes together bound whichever list is copied, so push_back does not reallocate.
  out.reserve(static_cast<size_t>(layout.aliases_size()) +
              static_cast<size_t>(layout.offsets_size()));
  // Switching on the int lets a kind number that the enum does not name reach the default branch.
  switch (static_cast<int>(layout.tensor_spec_kind())) {
    case v2::TargetLayout::TENSOR_SPEC_KIND_ALIAS_UNSPECIFIED:
      for (const v2::TensorAlias& alias : layout.aliases()) out.push_back(spec_of(alias));
      return out;
    case v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS:
      for (const v2::TargetTensorOffset& offset : layout.offsets()) out.push_back(spec_of(offset));
      return out;
    default:
      return absl::InvalidArgumentError("Unsupported tensor_spec_kind for target layout");
  }
}

uint64_t canonical_index_generation(std::string_view index_text) {
  if (index_text.empty()) return 0;
  const std::vector<uint8_t> digest = common::sha256(index_text.data(), index_text.size());
  uint64_t generation = 0;
  // Each round moves the earlier bytes up, so digest[0] ends in the top byte: ba then 78 gives
  // 0xba78.
  for (size_t i = 0; i < 8; ++i) generation = (generation << 8) | digest[i];
  return generation;
}

}  // namespace marrowgate::daemon
