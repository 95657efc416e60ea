#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/view/coordinate_selection.h"
#include "core/store/materialization/dataplane/view/representation_contract.h"

// Typed representation work: a contract compiled into flat work items with the byte geometry
// of every piece worked out (one item per binding, in contract order, then at most one residual
// item), the residual map, and the bytes the typed items write. Pure; thread-safe.
namespace marrowgate::store::materialization::view {

enum class TypedWorkKind : uint8_t {
  kCopy = 0,
  kConcat = 1,
  kResidualFallback = 2,
  kScalarFromSource = 3,
  kConstFill = 4,
  kByteRangeMap = 5,  // never made here: segments read as destination byte ranges
  kRowSliceToBlock = 6,
};

// Geometry class of a single-fragment copy.
enum class CopyShape : uint8_t {
  kUnclassified = 0,
  kUnsliced = 1,
  kDim0Slice = 2,
  kDim1Slice2d = 3,
};

// A source fragment and the destination writes it makes: repetition k writes block_bytes bytes
// at destination byte dst_byte_offset + k * dst_period_bytes, k < repeat_count.
struct WorkFragment {
  TensorSpec source_spec;
  CoordinateSelection source_range;
  CoordinateSelection destination_range;
  FragmentRole role = FragmentRole::kDefault;
  uint64_t repeat_count = 1;
  uint64_t dst_byte_offset = 0;
  uint64_t dst_period_bytes = 0;
  uint64_t block_bytes = 0;

  friend bool operator==(const WorkFragment&, const WorkFragment&) = default;
};

// Whether two fragments name the same source work: equal source tensor, source and destination
// ranges and role. Their block geometry (repeat_count, dst_byte_offset, dst_period_bytes,
// block_bytes) is left out, for the caller to compare as it needs.
bool work_item_source_equal(const WorkFragment& a, const WorkFragment& b);

struct TypedWorkItem {
  TypedWorkKind kind = TypedWorkKind::kCopy;
  CopyShape copy_shape = CopyShape::kUnclassified;
  std::string dst_name;
  TensorSpec dst_spec;
  std::vector<WorkFragment> fragments;
  std::optional<FillRule> fill_rule;  // kConstFill
  loader::ByteRangeMap byte_range_map;  // kResidualFallback
  uint64_t covered_bytes = 0;  // destination bytes the item writes (one block per concat entry)
};

struct TypedRepresentationWork {
  std::vector<TypedWorkItem> items;
  loader::ByteRangeMap residual_fallback_map;
  uint64_t typed_bytes = 0;  // covered_bytes of the binding items
};

// Validates the contract and compiles it. Errors: the validation's; those of element counts
// and byte spans; OutOfRange for byte positions beyond 64 bits; FailedPrecondition "typed work
// overlaps residual_fallback_map coverage" when a residual segment meets a typed destination
// byte (every repetition of a concat block counts).
absl::StatusOr<TypedRepresentationWork> compile_typed_representation_work(
    const RepresentationContract& contract);

// Sum of the lengths of the selection's byte spans.
absl::StatusOr<uint64_t> selection_byte_length(const TensorSpec& tensor,
                                               const CoordinateSelection& selection);

// FailedPrecondition "typed work overlaps <label> coverage" for the first non-empty segment of
// `map` that intersects a half-open coverage interval.
absl::Status check_map_disjoint_from_coverage(
    const std::vector<std::pair<uint64_t, uint64_t>>& coverage, const loader::ByteRangeMap& map,
    std::string_view label);

// Shape and stride of equal length, each stride the product of the later dimensions (a rank-0
// tensor with no strides is contiguous).
bool is_row_major_contiguous(const TensorSpec& tensor);

}  // namespace marrowgate::store::materialization::view
