#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/service/materialization/realization/representation_transform_builder.h"
#include "daemon/service/models/materialization_request_common_utils.h"
#include "gtest/gtest.h"

// Test fixtures of the representation builders: contiguous tensors in a source byte space and a
// target byte space, a source buffer of position-derived bytes, and a naive element-by-element
// reference copy to compare the builders' segments with.
namespace marrowgate::daemon::representation_transform::testing {

inline std::vector<int64_t> row_major_strides(const std::vector<int64_t>& shape) {
  std::vector<int64_t> stride(shape.size(), 1);
  for (size_t k = shape.size(); k-- > 1;) stride[k - 1] = stride[k] * shape[k];
  return stride;
}

inline uint64_t elements_of(const std::vector<int64_t>& shape) {
  uint64_t n = 1;
  for (int64_t e : shape) n *= static_cast<uint64_t>(e);
  return n;
}

inline uint64_t dtype_size(const std::string& dtype) {
  return *materialization_request_common::dtype_element_size(dtype);
}

struct Space {
  CanonicalIndex index;
  uint64_t next = 0;  // bytes laid out so far

  // A contiguous tensor placed after the previous one (with a 16-byte gap, so that reads past a
  // tensor are visible).
  void add(const std::string& name, std::vector<int64_t> shape,
           const std::string& dtype = "torch.float16") {
    CanonicalIndexEntry e;
    e.stride = row_major_strides(shape);
    e.size = elements_of(shape) * dtype_size(dtype);
    e.shape = std::move(shape);
    e.dtype = dtype;
    e.offset = next;
    next += e.size + 16;
    index[name] = std::move(e);
  }
};

struct Target {
  MappedTensors tensors;
  BaseOffsets bases;
  uint64_t next = 0;

  void add(const std::string& name, std::vector<int64_t> shape,
           const std::string& dtype = "torch.float16") {
    MappedTensorEntry e;
    e.stride = row_major_strides(shape);
    e.element_size = dtype_size(dtype);
    e.logical_length = elements_of(shape) * e.element_size;
    e.shape = std::move(shape);
    e.dtype = dtype;
    bases[name] = next;
    next += e.logical_length + 16;
    tensors[name] = std::move(e);
  }
};

inline std::vector<uint8_t> source_bytes(uint64_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + (i >> 8) + 7));
  return bytes;
}

// A box [lo, hi) per axis of a row-major tensor; its elements in row-major order.
struct Box {
  std::vector<int64_t> shape, lo, hi;

  static Box whole(const std::vector<int64_t>& shape) {
    const std::vector<int64_t> s = shape.empty() ? std::vector<int64_t>{1} : shape;
    return Box{s, std::vector<int64_t>(s.size(), 0), s};
  }
  std::vector<uint64_t> elements() const {
    std::vector<uint64_t> out;
    std::vector<int64_t> at = lo;
    for (size_t k = 0; k < lo.size(); ++k) {
      if (lo[k] >= hi[k]) return out;
    }
    const std::vector<int64_t> stride = row_major_strides(shape);
    while (true) {
      uint64_t linear = 0;
      for (size_t k = 0; k < at.size(); ++k) linear += static_cast<uint64_t>(at[k] * stride[k]);
      out.push_back(linear);
      size_t k = at.size();
      while (k-- > 0) {
        if (++at[k] < hi[k]) break;
        at[k] = lo[k];
      }
      if (k == static_cast<size_t>(-1)) return out;
    }
  }
};

// Copies the k-th element of the source box to the k-th element of the destination box.
inline void reference_copy(const std::vector<uint8_t>& src, uint64_t src_base, const Box& src_box,
                           std::vector<uint8_t>& dst, uint64_t dst_base, const Box& dst_box,
                           uint64_t element_size) {
  const std::vector<uint64_t> from = src_box.elements(), to = dst_box.elements();
  ASSERT_EQ(from.size(), to.size());
  for (size_t k = 0; k < from.size(); ++k) {
    std::memcpy(&dst[dst_base + to[k] * element_size], &src[src_base + from[k] * element_size],
                element_size);
  }
}

inline void apply_segments(const std::vector<uint8_t>& src, const ByteRangeMap& map,
                           std::vector<uint8_t>& dst) {
  for (const ByteRangeSegment& s : map.segments) {
    ASSERT_LE(s.src_offset + s.length, src.size());
    ASSERT_LE(s.dst_offset + s.length, dst.size());
    std::memcpy(&dst[s.dst_offset], &src[s.src_offset], s.length);
  }
}

}  // namespace marrowgate::daemon::representation_transform::testing
