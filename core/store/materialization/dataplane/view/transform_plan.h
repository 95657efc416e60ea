#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The per-tensor permutations of a view that still have to run in memory after the view's bytes
// have been copied: the view plan compiler produces them, the view transform executor applies
// them. Plain values; copyable and movable.
namespace marrowgate::store::materialization::view {

// One transposed tensor. The bytes at dst_offset + storage_offset * element_size are the stored
// tensor (src_shape, src_stride); after the transform the buffer holds it permuted and contiguous
// at dst_offset (dst_shape, dst_stride).
struct TensorTransform {
  std::string name;
  // Byte offset of the tensor in the buffer the transform runs on: the view offset in a forward
  // plan, the canonical offset in an inverse plan.
  uint64_t dst_offset = 0;
  uint64_t src_offset = 0;      // the tensor's canonical offset
  uint64_t storage_offset = 0;  // in elements
  std::vector<int64_t> src_shape;
  std::vector<int64_t> src_stride;  // explicit element strides of the stored tensor
  std::vector<int64_t> dst_shape;   // dst_shape[i] == src_shape[permutation[i]]
  std::vector<int64_t> dst_stride;  // row-major contiguous strides of dst_shape
  // Forward plan: dimension i of the view is dimension permutation[i] of the stored tensor; an
  // inverse plan holds the inverse permutation.
  std::vector<int64_t> permutation;
  std::string dtype;  // index dtype name, e.g. "torch.float16"
  uint64_t element_size = 0;
};

// Transforms in view order. Nothing is to be done when `enabled` is false or `tensors` is empty.
struct TransformPlan {
  std::vector<TensorTransform> tensors;
  bool enabled = false;
};

}  // namespace marrowgate::store::materialization::view
