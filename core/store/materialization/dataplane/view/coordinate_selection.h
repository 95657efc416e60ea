#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

// Coordinate selections: a part of one tensor named by half-open coordinate ranges, and the byte
// spans that part occupies in the tensor's byte space. Pure functions; thread-safe.
namespace marrowgate::store::materialization::view {

// One tensor of a representation: its layout and where its bytes lie in their byte space.
struct TensorSpec {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<int64_t> stride;  // element strides, one per dimension
  std::string dtype;            // e.g. "torch.float16"
  uint64_t logical_offset = 0;  // byte position of element 0 in the byte space
  uint64_t logical_length = 0;  // bytes of the whole tensor
  uint64_t storage_offset = 0;  // as the tensor index gives it; not interpreted here
  uint64_t element_size = 0;    // 0: byte spans use logical_length as their unit

  friend bool operator==(const TensorSpec&, const TensorSpec&) = default;
};

// Dimension `dim` restricted to [start, end).
struct AxisRange {
  int32_t dim = 0;
  int64_t start = 0;
  int64_t end = 0;

  friend bool operator==(const AxisRange&, const AxisRange&) = default;
};

// selects_scalar: the one element at coordinates all 0 (no axes). Otherwise dimensions no axis
// names are taken whole; no axes at all is the whole tensor.
struct CoordinateSelection {
  std::vector<AxisRange> axes;
  bool selects_scalar = false;

  // Whether the selection names exactly one element of `tensor` (bounds of start unchecked).
  bool addresses_single_element(const TensorSpec& tensor) const;

  friend bool operator==(const CoordinateSelection&, const CoordinateSelection&) = default;
};

struct ByteSpan {
  uint64_t offset = 0;  // absolute, in the tensor's byte space
  uint64_t length = 0;

  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

// Shape and stride of equal length, each stride the product of the later dimensions.
bool is_row_major_contiguous(const std::vector<int64_t>& shape, const std::vector<int64_t>& stride);

// InvalidArgument "<label> <reason>" for a scalar selection with axes, a repeated dim, a rank-0
// tensor with axes, a dim outside [0, rank), or bounds outside 0 <= start < end <= shape[dim].
absl::Status validate_coordinate_selection(const CoordinateSelection& selection,
                                           const TensorSpec& tensor, std::string_view label);

// Product of shape[first_dim..]; 1 over no dimensions. InvalidArgument for a negative dimension,
// OutOfRange beyond 64 bits.
absl::StatusOr<uint64_t> tensor_element_count(const std::vector<int64_t>& shape, size_t first_dim);

// The row-major walk behind select_coordinate_byte_spans, shared with the controllers' plan
// lowering, which keep their own messages: spans of the index box [lo, hi) of a row-major
// contiguous tensor (the caller checked it), unit bytes per element from `base`, in ascending
// offset order with touching spans merged. A dimension whose later dimensions are all whole ends
// the descent with one span of inner_count(shape, d + 1) elements per index. A byte position
// beyond 64 bits returns `overflow`; more than max_spans spans (before merging) return
// `too_many` before the next is stored.
struct RowMajorSpanWalk {
  const std::vector<int64_t>& shape;
  const std::vector<int64_t>& stride;
  uint64_t unit = 0;
  uint64_t base = 0;
  std::vector<int64_t> lo, hi;
  absl::StatusOr<uint64_t> (*inner_count)(const std::vector<int64_t>& shape, size_t first_dim);
  absl::Status overflow;
  uint64_t max_spans = UINT64_MAX;
  absl::Status too_many;
};
absl::Status walk_row_major_spans(const RowMajorSpanWalk& walk, std::vector<ByteSpan>& spans);

// The merged byte spans of a valid selection, in ascending offset order. A part of a tensor that
// is more than one element and less than all of it needs a row-major contiguous tensor. Byte
// positions that leave 64 bits are OutOfRange, never wrapped.
absl::StatusOr<std::vector<ByteSpan>> select_coordinate_byte_spans(
    const TensorSpec& tensor, const CoordinateSelection& selection);

}  // namespace marrowgate::store::materialization::view
