#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "core/common/memory/cuda_memory.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/testing/unaligned_model.h"
#include "core/store/materialization/dataplane/view/representation_contract.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"
#include "core/store/replica/collective/collective_records.h"
#include "core/store/replica/collective/tensor_jobs.h"
#include "gtest/gtest.h"

// Mapped targets for tests, described the naive way: each destination tensor is a list of
// placements (a box of a source tensor copied element by element, in row-major order, into a box
// of the destination), from which a test derives, independently of the code under test, the
// source byte of every mapped byte, the lane map that says so, the representation contract and
// its compiled typed work, and the bytes the target must hold at the end. Targets are storages on
// simulated GPUs.
namespace marrowgate::store::replica::testing {

using materialization::view::AxisRange;
using materialization::view::BindingOpKind;
using materialization::view::CoordinateSelection;
using materialization::view::SourceFragment;
using materialization::view::TensorBinding;
using materialization::view::TensorSpec;
using materialization::view::TypedRepresentationWork;

inline constexpr uint64_t kUnmapped = UINT64_MAX;

inline CoordinateSelection sel(std::vector<AxisRange> axes = {}) {
  CoordinateSelection s;
  s.axes = std::move(axes);
  return s;
}

// Source box `src_range` of `src` copied into box `dst_range` of the destination.
struct Placement {
  TensorSpec src;
  CoordinateSelection src_range;
  CoordinateSelection dst_range;
};

struct Destination {
  TensorSpec dst;
  BindingOpKind op = BindingOpKind::kSliceCopy;
  std::vector<Placement> sources;
};

// [lo, hi) per dimension of a selection of `t`.
inline std::pair<std::vector<int64_t>, std::vector<int64_t>> box(const TensorSpec& t,
                                                                 const CoordinateSelection& s) {
  std::vector<int64_t> lo(t.shape.size(), 0), hi = t.shape;
  for (const AxisRange& a : s.axes) {
    lo[static_cast<size_t>(a.dim)] = a.start;
    hi[static_cast<size_t>(a.dim)] = a.end;
  }
  return {lo, hi};
}

// The byte offsets of every element of a box, in row-major order.
inline std::vector<uint64_t> element_offsets(const TensorSpec& t, const CoordinateSelection& s) {
  auto [lo, hi] = box(t, s);
  std::vector<uint64_t> out;
  for (size_t d = 0; d < lo.size(); ++d) {
    if (lo[d] >= hi[d]) return out;
  }
  std::vector<int64_t> idx = lo;
  while (true) {
    int64_t element = static_cast<int64_t>(t.storage_offset);
    for (size_t d = 0; d < idx.size(); ++d) element += idx[d] * t.stride[d];
    out.push_back(t.logical_offset + static_cast<uint64_t>(element) * t.element_size);
    size_t d = idx.size();
    while (true) {
      if (d == 0) return out;
      --d;
      if (++idx[d] < hi[d]) break;
      idx[d] = lo[d];
    }
  }
}

// The source byte of every byte of [0, total) that the destinations map (kUnmapped elsewhere).
inline std::vector<uint64_t> naive_mapping(uint64_t total, const std::vector<Destination>& dsts) {
  std::vector<uint64_t> mapping(total, kUnmapped);
  for (const Destination& d : dsts) {
    for (const Placement& p : d.sources) {
      const std::vector<uint64_t> to = element_offsets(d.dst, p.dst_range);
      const std::vector<uint64_t> from = element_offsets(p.src, p.src_range);
      EXPECT_EQ(to.size(), from.size()) << d.dst.name;
      for (size_t i = 0; i < std::min(to.size(), from.size()); ++i) {
        for (uint64_t b = 0; b < d.dst.element_size; ++b) mapping[to[i] + b] = from[i] + b;
      }
    }
  }
  return mapping;
}

using loader::testing::first_difference;

// The lane map of a mapping that maps every byte: its runs, normalised.
inline loader::ByteRangeMap map_of(const std::vector<uint64_t>& mapping) {
  loader::ByteRangeMap draft;
  draft.total_bytes = mapping.size();
  draft.num_sources = 1;
  for (uint64_t i = 0; i < mapping.size();) {
    EXPECT_NE(mapping[i], kUnmapped) << "mapped byte " << i << " has no source";
    uint64_t n = 1;
    while (i + n < mapping.size() && mapping[i + n] == mapping[i] + n) ++n;
    draft.segments.push_back({loader::ByteRangeSegmentKind::kSource, i, n, mapping[i], 0});
    i += n;
  }
  absl::StatusOr<loader::ByteRangeMap> map = loader::make_byte_range_map(std::move(draft));
  EXPECT_TRUE(map.ok()) << map.status();
  return map.ok() ? *map : loader::ByteRangeMap{};
}

// What the target holds when every mapped byte has its source byte.
inline std::string expected_target(const std::vector<uint64_t>& mapping,
                                   const std::string& source) {
  std::string out(mapping.size(), '\0');
  for (size_t i = 0; i < mapping.size(); ++i) {
    if (mapping[i] != kUnmapped) out[i] = source[mapping[i]];
  }
  return out;
}

// The destinations as a representation contract, compiled.
inline TypedRepresentationWork compile_work(const std::vector<Destination>& dsts) {
  materialization::view::RepresentationContract contract;
  contract.source_byte_space.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
  contract.family = "ephemeral_into_target";
  for (const Destination& d : dsts) {
    TensorBinding b;
    b.dst_name = d.dst.name;
    b.dst_spec = d.dst;
    b.op_kind = d.op;
    for (const Placement& p : d.sources) {
      b.sources.push_back(SourceFragment{p.src, p.src_range, p.dst_range,
                                         d.op == BindingOpKind::kConcat
                                             ? materialization::view::FragmentRole::kConcat
                                             : materialization::view::FragmentRole::kDefault});
    }
    contract.tensor_bindings.push_back(std::move(b));
  }
  absl::StatusOr<TypedRepresentationWork> work =
      materialization::view::compile_typed_representation_work(contract);
  EXPECT_TRUE(work.ok()) << work.status();
  return work.ok() ? *work : TypedRepresentationWork{};
}

// Storages of one simulated device laid back to back over [0, total), cut at `cuts`, filled with
// `fill`.
struct GpuTarget {
  std::vector<std::shared_ptr<common::memory::GpuDeviceMemory>> memory;
  TargetStorageLayout layout;
  int32_t device = 0;
};

inline GpuTarget make_target(uint64_t total, std::vector<uint64_t> cuts, int32_t device,
                             uint8_t fill = 0xEE) {
  GpuTarget t;
  t.device = device;
  cuts.push_back(total);
  uint64_t at = 0;
  for (uint64_t cut : cuts) {
    if (cut <= at) continue;
    auto m = std::make_shared<common::memory::GpuDeviceMemory>();
    EXPECT_TRUE(m->allocate(cut - at, device).ok());
    EXPECT_TRUE(cuda::memset(m->device_ptr, fill, cut - at).ok());
    TargetStorageBinding b;
    b.base_ptr = reinterpret_cast<uint64_t>(m->device_ptr);
    b.length = cut - at;
    b.keepalive = m;
    t.layout.storages.push_back(b);
    t.memory.push_back(std::move(m));
    at = cut;
  }
  return t;
}

inline std::string read_target(const GpuTarget& t) {
  std::string out;
  for (const TargetStorageBinding& b : t.layout.storages) {
    std::string part(b.length, '\0');
    EXPECT_TRUE(cuda::memcpy(part.data(), reinterpret_cast<const void*>(b.base_ptr), b.length,
                             cuda::cudaMemcpyDeviceToHost)
                    .ok());
    out += part;
  }
  return out;
}

inline void write_target(const GpuTarget& t, const std::string& bytes) {
  uint64_t at = 0;
  for (const TargetStorageBinding& b : t.layout.storages) {
    EXPECT_TRUE(cuda::memcpy(reinterpret_cast<void*>(b.base_ptr), bytes.data() + at, b.length,
                             cuda::cudaMemcpyHostToDevice)
                    .ok());
    at += b.length;
  }
}

// The generic byte-range copy of a residual map, as a plain host loop.
inline void apply_residual(const loader::ByteRangeMap& residual, const std::string& source,
                           const GpuTarget& t) {
  std::string bytes = read_target(t);
  for (const loader::ByteRangeSegment& s : residual.segments) {
    for (uint64_t i = 0; i < s.length; ++i) bytes[s.dst_offset + i] = source[s.src_offset + i];
  }
  write_target(t, bytes);
}

inline uint64_t residual_bytes(const loader::ByteRangeMap& residual) {
  uint64_t n = 0;
  for (const loader::ByteRangeSegment& s : residual.segments) n += s.length;
  return n;
}

// The participant of `rank` for a target.
inline MappedTargetParticipant participant_of(const std::string& artifact, int32_t rank,
                                              std::shared_ptr<loader::DiskArtifactContext> context,
                                              TypedRepresentationWork work,
                                              loader::ByteRangeMap map, const GpuTarget& target) {
  MappedTargetParticipant p;
  p.artifact_id = artifact;
  p.rank = rank;
  p.device_id = target.device;
  p.disk_context = std::move(context);
  p.work = std::move(work);
  p.byte_range_map = std::move(map);
  p.target = target.layout;
  absl::StatusOr<std::vector<TargetLayoutEntry>> layout = build_mapped_target_layout(target.layout);
  EXPECT_TRUE(layout.ok()) << layout.status();
  if (layout.ok()) p.layout = *layout;
  return p;
}

}  // namespace marrowgate::store::replica::testing
