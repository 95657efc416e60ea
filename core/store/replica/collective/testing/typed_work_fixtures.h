#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/store/materialization/dataplane/view/typed_representation_work.h"

// Typed work items as the representation work compiler makes them for a safetensors load: one
// copy per tensor, whole, a run of rows, or a band of columns of a 2-D tensor, each into a
// destination tensor of its own shape at a given offset of the destination buffer.
namespace marrowgate::store::replica::testing {

using materialization::view::CopyShape;
using materialization::view::TensorSpec;
using materialization::view::TypedRepresentationWork;
using materialization::view::TypedWorkItem;
using materialization::view::TypedWorkKind;
using materialization::view::WorkFragment;

inline uint64_t elements(const std::vector<int64_t>& shape) {
  uint64_t n = 1;
  for (int64_t d : shape) n *= static_cast<uint64_t>(d);
  return n;
}

// A row-major tensor of `shape` and `element_size`-byte elements at byte `offset`.
inline TensorSpec tensor(const std::string& name, std::vector<int64_t> shape, uint64_t element_size,
                         uint64_t offset) {
  std::vector<int64_t> stride(shape.size(), 1);
  for (size_t d = shape.size(); d-- > 1;) stride[d - 1] = stride[d] * shape[d];
  TensorSpec t;
  t.name = name;
  t.dtype = element_size == 8   ? "torch.int64"
            : element_size == 4 ? "torch.float32"
            : element_size == 2 ? "torch.bfloat16"
                                : "torch.uint8";
  t.element_size = element_size;
  t.logical_offset = offset;
  t.logical_length = elements(shape) * element_size;
  t.shape = std::move(shape);
  t.stride = std::move(stride);
  return t;
}

// The whole source tensor at `src_offset` into the destination at `dst_offset`.
inline TypedWorkItem whole(const std::string& name, uint64_t src_offset, std::vector<int64_t> shape,
                           uint64_t element_size, uint64_t dst_offset) {
  TypedWorkItem item;
  item.kind = TypedWorkKind::kCopy;
  item.copy_shape = CopyShape::kUnsliced;
  item.dst_name = name;
  item.dst_spec = tensor(name, shape, element_size, dst_offset);
  WorkFragment f;
  f.source_spec = tensor(name, std::move(shape), element_size, src_offset);
  f.block_bytes = item.dst_spec.logical_length;
  item.fragments.push_back(std::move(f));
  item.covered_bytes = item.dst_spec.logical_length;
  return item;
}

// Indices [start, end) of dimension `dim` (0: rows; 1: columns of a 2-D tensor) of the source
// tensor into a destination tensor of that part's shape at `dst_offset`.
inline TypedWorkItem part(const std::string& name, uint64_t src_offset, std::vector<int64_t> shape,
                          uint64_t element_size, int32_t dim, int64_t start, int64_t end,
                          uint64_t dst_offset) {
  std::vector<int64_t> dst_shape = shape;
  dst_shape[static_cast<size_t>(dim)] = end - start;
  TypedWorkItem item;
  item.kind = TypedWorkKind::kCopy;
  item.copy_shape = dim == 0 ? CopyShape::kDim0Slice : CopyShape::kDim1Slice2d;
  item.dst_name = name;
  item.dst_spec = tensor(name, dst_shape, element_size, dst_offset);
  WorkFragment f;
  f.source_spec = tensor(name, std::move(shape), element_size, src_offset);
  f.source_range.axes = {{dim, start, end}};
  f.destination_range.axes = {{dim, 0, end - start}};
  f.block_bytes = item.dst_spec.logical_length;
  item.fragments.push_back(std::move(f));
  item.covered_bytes = item.dst_spec.logical_length;
  return item;
}

inline TypedRepresentationWork work_of(std::vector<TypedWorkItem> items) {
  TypedRepresentationWork w;
  for (const TypedWorkItem& i : items) w.typed_bytes += i.covered_bytes;
  w.items = std::move(items);
  return w;
}

}  // namespace marrowgate::store::replica::testing
