#include "marrowgate/daemon/v2/rules/copy_plan_rules.h"

#include <algorithm>
#include <map>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "marrowgate/daemon/v2/rules/layout_rules.h"
#include "marrowgate/daemon/v2/rules/rule_status.h"

namespace marrowgate::daemon::wire {
namespace {

// A half-open slice along one dimension.
struct Slice {
  int32_t dim = 0;
  int64_t start = 0;
  int64_t end = 0;
};

// Element count of a shape; nullopt when an extent is negative or the count overflows.
std::optional<uint64_t> element_count(const std::vector<int64_t>& shape) {
  uint64_t count = 1;
  for (int64_t extent : shape) {
    if (extent < 0) return std::nullopt;
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(extent), &count)) return std::nullopt;
  }
  return count;
}

std::vector<std::string> sorted_names(const PlanTensors& tensors) {
  std::vector<std::string> names;
  names.reserve(tensors.size());
  for (const auto& [name, tensor] : tensors) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// Checks that sorted [start, end) pieces tile [0, extent) exactly.
absl::Status check_tiling(std::vector<std::pair<uint64_t, uint64_t>> pieces, uint64_t extent,
                          absl::string_view plan, absl::string_view name) {
  std::sort(pieces.begin(), pieces.end());
  uint64_t cursor = 0;
  for (const auto& [start, end] : pieces) {
    if (start < cursor)
      return invalid(absl::StrCat(plan, " entries overlap on destination ", name));
    if (start > cursor) return invalid(absl::StrCat(plan, " leaves a gap in destination ", name));
    cursor = end;
  }
  if (cursor != extent) {
    return invalid(absl::StrCat(plan, " does not fully cover destination ", name));
  }
  return absl::OkStatus();
}

// The effective slice of one copy-plan side: a present range must satisfy
// 0 <= start < end <= extent along `dim`; an absent one stands for [0, extent).
absl::StatusOr<Slice> copy_slice(const PlanTensor& tensor, const v2::CopyPlanRange* range,
                                 int32_t dim, absl::string_view what) {
  const int64_t extent = tensor.shape[static_cast<size_t>(dim)];
  Slice slice{dim, 0, extent};
  if (range != nullptr) slice = Slice{dim, range->start(), range->end()};
  if (slice.start < 0 || slice.start >= slice.end || slice.end > extent) {
    return invalid(absl::StrCat(what, " must satisfy 0 <= start < end <= extent (", extent, ")"));
  }
  return slice;
}

std::vector<int64_t> sliced_shape(std::vector<int64_t> shape, const std::optional<Slice>& slice) {
  if (slice.has_value()) shape[static_cast<size_t>(slice->dim)] = slice->end - slice->start;
  return shape;
}

// The per-dimension bounds of realization ranges on `tensor` (absent dimensions are whole).
absl::StatusOr<std::vector<std::pair<int64_t, int64_t>>> realization_bounds(
    const PlanTensor& tensor,
    const google::protobuf::RepeatedPtrField<v2::BindingRealizationRange>& ranges,
    absl::string_view what) {
  std::vector<std::pair<int64_t, int64_t>> bounds;
  for (int64_t extent : tensor.shape) bounds.emplace_back(0, extent);
  std::vector<bool> seen(tensor.shape.size(), false);
  for (const v2::BindingRealizationRange& range : ranges) {
    if (range.dim() < 0 || static_cast<size_t>(range.dim()) >= tensor.shape.size() ||
        seen[static_cast<size_t>(range.dim())]) {
      return invalid(absl::StrCat(what, " has an invalid or repeated dim ", range.dim()));
    }
    const size_t d = static_cast<size_t>(range.dim());
    seen[d] = true;
    if (range.start() < 0 || range.start() >= range.end() || range.end() > tensor.shape[d]) {
      return invalid(
          absl::StrCat(what, " must satisfy 0 <= start < end <= extent (", tensor.shape[d], ")"));
    }
    bounds[d] = {range.start(), range.end()};
  }
  return bounds;
}

// Lowers per-dimension bounds of a row-major tensor to one contiguous element span [begin, end).
absl::StatusOr<std::pair<uint64_t, uint64_t>> lower_to_span(
    const PlanTensor& tensor, const std::vector<std::pair<int64_t, int64_t>>& bounds,
    absl::string_view what) {
  const size_t rank = tensor.shape.size();
  if (!element_count(tensor.shape).has_value()) return invalid(absl::StrCat(what, " is too large"));
  std::vector<uint64_t> strides(rank, 1);
  for (size_t d = rank; d-- > 1;) {
    strides[d - 1] = strides[d] * static_cast<uint64_t>(tensor.shape[d]);
  }
  // j: the first dimension from which on every dimension is whole. The slice is one span when
  // every dimension before the last partial one (j - 1) selects a single index.
  size_t j = rank;
  while (j > 0 && bounds[j - 1].first == 0 && bounds[j - 1].second == tensor.shape[j - 1]) --j;
  if (j == 0) return std::make_pair(uint64_t{0}, *element_count(tensor.shape));
  const size_t inner = j - 1;
  uint64_t begin = 0;
  for (size_t d = 0; d < rank; ++d) {
    if (d < inner && bounds[d].second - bounds[d].first != 1) {
      return invalid(absl::StrCat(what, " does not lower to one contiguous span"));
    }
    begin += static_cast<uint64_t>(bounds[d].first) * strides[d];
  }
  const uint64_t length =
      static_cast<uint64_t>(bounds[inner].second - bounds[inner].first) * strides[inner];
  return std::make_pair(begin, begin + length);
}

}  // namespace

std::optional<uint64_t> dtype_element_size(absl::string_view dtype) {
  static const auto* const kSizes = new std::map<absl::string_view, uint64_t>{
      {"torch.float64", 8},
      {"torch.double", 8},
      {"torch.float32", 4},
      {"torch.float", 4},
      {"torch.float16", 2},
      {"torch.half", 2},
      {"torch.bfloat16", 2},
      {"torch.float8_e4m3fn", 1},
      {"torch.float8_e4m3fnuz", 1},
      {"torch.float8_e5m2", 1},
      {"torch.float8_e5m2fnuz", 1},
      {"torch.int64", 8},
      {"torch.long", 8},
      {"torch.int32", 4},
      {"torch.int", 4},
      {"torch.int16", 2},
      {"torch.short", 2},
      {"torch.int8", 1},
      {"torch.uint8", 1},
      {"torch.uint16", 2},
      {"torch.uint32", 4},
      {"torch.uint64", 8},
      {"torch.bool", 1},
      {"torch.complex64", 8},
      {"torch.complex128", 16},
  };
  auto it = kSizes->find(dtype);
  if (it == kSizes->end()) return std::nullopt;
  return it->second;
}

absl::Status validate_copy_plan(const v2::CopyPlan& plan, const PlanTensors& sources,
                                const PlanTensors& destinations) {
  struct Write {
    int32_t dim;
    uint64_t start;
    uint64_t end;
  };
  absl::flat_hash_map<std::string, std::vector<Write>> writes;
  for (int i = 0; i < plan.entries_size(); ++i) {
    const v2::CopyPlanEntry& entry = plan.entries(i);
    const std::string at = absl::StrCat("copy_plan.entries[", i, "]");
    if (entry.ckpt_name().empty()) return invalid(absl::StrCat(at, ".ckpt_name is required"));
    if (entry.dst_name().empty()) return invalid(absl::StrCat(at, ".dst_name is required"));
    auto src_it = sources.find(entry.ckpt_name());
    if (src_it == sources.end()) {
      return invalid(absl::StrCat(at, " names an unknown source tensor: ", entry.ckpt_name()));
    }
    auto dst_it = destinations.find(entry.dst_name());
    if (dst_it == destinations.end()) {
      return invalid(absl::StrCat(at, " names an unknown destination tensor: ", entry.dst_name()));
    }
    const PlanTensor& src = src_it->second;
    const PlanTensor& dst = dst_it->second;
    if (!dst.has_base_offset) {
      return invalid(absl::StrCat(
          at, " destination has no base offset in the target layout: ", entry.dst_name()));
    }
    if (entry.has_ckpt_range() && entry.has_dst_range() &&
        entry.ckpt_range().dim() != entry.dst_range().dim()) {
      return invalid(absl::StrCat(at, " ckpt_range.dim and dst_range.dim differ"));
    }
    const int32_t dim = entry.has_ckpt_range()  ? entry.ckpt_range().dim()
                        : entry.has_dst_range() ? entry.dst_range().dim()
                                                : 0;
    if (dim != 0 && dim != 1) return invalid(absl::StrCat(at, " dim must be 0 or 1"));
    const bool src_scalar = src.shape.empty();
    const bool dst_scalar = dst.shape.empty();
    if ((src_scalar && entry.has_ckpt_range()) || (dst_scalar && entry.has_dst_range())) {
      return invalid(absl::StrCat(at, " takes no range on a scalar tensor"));
    }
    if (dim == 1 && (src.shape.size() < 2 || dst.shape.size() < 2)) {
      return invalid(absl::StrCat(at, " dim 1 needs tensors of at least two dimensions"));
    }
    std::optional<Slice> src_slice;
    std::optional<Slice> dst_slice;
    if (!src_scalar) {
      absl::StatusOr<Slice> s = copy_slice(
          src, entry.has_ckpt_range() ? &entry.ckpt_range() : nullptr, dim, at + ".ckpt_range");
      if (!s.ok()) return s.status();
      src_slice = *s;
    }
    if (!dst_scalar) {
      absl::StatusOr<Slice> s = copy_slice(
          dst, entry.has_dst_range() ? &entry.dst_range() : nullptr, dim, at + ".dst_range");
      if (!s.ok()) return s.status();
      dst_slice = *s;
    }
    if (src.dtype != dst.dtype) {
      return invalid(absl::StrCat(at, " source dtype ", src.dtype,
                                  " differs from destination dtype ", dst.dtype));
    }
    if (sliced_shape(src.shape, src_slice) != sliced_shape(dst.shape, dst_slice)) {
      return invalid(absl::StrCat(at, " source and destination slices differ in shape"));
    }
    if (!src.contiguous || !dst.contiguous) {
      return invalid(absl::StrCat(at, " source and destination must be row-major contiguous"));
    }
    if (src.narrowing.has_value()) {
      const PlanTensor::Narrowing& n = *src.narrowing;
      if (!entry.has_ckpt_range() || dim != n.dim || src_slice->start < n.start ||
          src_slice->end > n.end) {
        return invalid(absl::StrCat(at, " ckpt_range must lie within the view's bounds of ",
                                    entry.ckpt_name()));
      }
    }
    writes[entry.dst_name()].push_back(dst_slice.has_value()
                                           ? Write{dim, static_cast<uint64_t>(dst_slice->start),
                                                   static_cast<uint64_t>(dst_slice->end)}
                                           : Write{0, 0, 1});
  }
  for (const std::string& name : sorted_names(destinations)) {
    const PlanTensor& dst = destinations.at(name);
    auto it = writes.find(name);
    if (it == writes.end()) {
      return invalid(absl::StrCat("copy_plan does not write destination tensor ", name));
    }
    const std::vector<Write>& list = it->second;
    if (dst.shape.empty()) {
      if (list.size() != 1) {
        return invalid(
            absl::StrCat("copy_plan writes scalar destination ", name, " more than once"));
      }
      continue;
    }
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    for (const Write& w : list) {
      if (w.dim != list.front().dim) {
        return invalid(
            absl::StrCat("copy_plan slices destination ", name, " along different dimensions"));
      }
      pieces.emplace_back(w.start, w.end);
    }
    const uint64_t extent = static_cast<uint64_t>(dst.shape[static_cast<size_t>(list.front().dim)]);
    if (absl::Status s = check_tiling(std::move(pieces), extent, "copy_plan", name); !s.ok()) {
      return s;
    }
  }
  return absl::OkStatus();
}

absl::Status validate_binding_realization_plan(const v2::BindingRealizationPlan& plan,
                                               const PlanTensors& sources,
                                               const PlanTensors& destinations) {
  if (plan.entries().empty())
    return invalid("binding_realization_plan requires at least one entry");
  absl::flat_hash_map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> spans;
  for (int i = 0; i < plan.entries_size(); ++i) {
    const v2::BindingRealizationEntry& entry = plan.entries(i);
    const std::string at = absl::StrCat("binding_realization_plan.entries[", i, "]");
    const v2::BindingRealizationOpKind kind = entry.op_kind();
    if (kind != v2::BINDING_REALIZATION_OP_KIND_COPY &&
        kind != v2::BINDING_REALIZATION_OP_KIND_CONST_FILL &&
        kind != v2::BINDING_REALIZATION_OP_KIND_SCALAR_FILL) {
      return invalid(absl::StrCat(at, ".op_kind is not supported"));
    }
    if (entry.dst_name().empty()) return invalid(absl::StrCat(at, ".dst_name is required"));
    auto dst_it = destinations.find(entry.dst_name());
    if (dst_it == destinations.end() || !dst_it->second.has_base_offset) {
      return invalid(
          absl::StrCat(at, " destination has no target layout metadata: ", entry.dst_name()));
    }
    const PlanTensor& dst = dst_it->second;
    if (!dst.contiguous) {
      return invalid(absl::StrCat(at, " destination must be row-major contiguous"));
    }
    if (dst.shape.empty() && !entry.dst_ranges().empty()) {
      return invalid(absl::StrCat(at, " takes no dst_ranges on a scalar tensor"));
    }
    absl::StatusOr<std::vector<std::pair<int64_t, int64_t>>> dst_bounds =
        realization_bounds(dst, entry.dst_ranges(), at + ".dst_ranges");
    if (!dst_bounds.ok()) return dst_bounds.status();

    if (kind == v2::BINDING_REALIZATION_OP_KIND_CONST_FILL) {
      if (entry.fill_value().empty()) return invalid(absl::StrCat(at, ".fill_value is required"));
    } else {
      if (entry.source_name().empty()) return invalid(absl::StrCat(at, ".source_name is required"));
      auto src_it = sources.find(entry.source_name());
      if (src_it == sources.end()) {
        return invalid(absl::StrCat(at, " names an unknown source tensor: ", entry.source_name()));
      }
      const PlanTensor& src = src_it->second;
      absl::StatusOr<std::vector<std::pair<int64_t, int64_t>>> src_bounds =
          realization_bounds(src, entry.source_ranges(), at + ".source_ranges");
      if (!src_bounds.ok()) return src_bounds.status();
      if (kind == v2::BINDING_REALIZATION_OP_KIND_SCALAR_FILL) {
        if (static_cast<size_t>(entry.source_ranges_size()) != src.shape.size()) {
          return invalid(
              absl::StrCat(at, " scalar fill needs one source range per source dimension"));
        }
        for (const auto& [start, end] : *src_bounds) {
          if (end - start != 1) {
            return invalid(absl::StrCat(at, " scalar fill source ranges must select one element"));
          }
        }
      } else {
        if (src.dtype != dst.dtype) {
          return invalid(absl::StrCat(at, " source dtype ", src.dtype,
                                      " differs from destination dtype ", dst.dtype));
        }
        if (!src.contiguous) {
          return invalid(absl::StrCat(at, " source must be row-major contiguous"));
        }
        std::vector<int64_t> src_shape;
        std::vector<int64_t> dst_shape;
        for (const auto& [start, end] : *src_bounds) src_shape.push_back(end - start);
        for (const auto& [start, end] : *dst_bounds) dst_shape.push_back(end - start);
        if (src_shape != dst_shape) {
          return invalid(absl::StrCat(at, " source and destination slices differ in shape"));
        }
      }
    }
    absl::StatusOr<std::pair<uint64_t, uint64_t>> span =
        lower_to_span(dst, *dst_bounds, at + ".dst_ranges");
    if (!span.ok()) return span.status();
    spans[entry.dst_name()].push_back(*span);
  }
  for (const std::string& name : sorted_names(destinations)) {
    auto it = spans.find(name);
    if (it == spans.end()) {
      return invalid(
          absl::StrCat("binding_realization_plan does not write destination tensor ", name));
    }
    const uint64_t count = element_count(destinations.at(name).shape).value_or(0);
    if (absl::Status s = check_tiling(it->second, count, "binding_realization_plan", name);
        !s.ok()) {
      return s;
    }
  }
  return absl::OkStatus();
}

absl::Status validate_mapped_tensor_specs(
    const google::protobuf::RepeatedPtrField<v2::MappedTensorSpec>& specs) {
  absl::flat_hash_set<absl::string_view> names;
  for (const v2::MappedTensorSpec& spec : specs) {
    if (spec.name().empty()) return invalid("dst_tensors entry requires a name");
    if (!names.insert(spec.name()).second) {
      return invalid(absl::StrCat("dst_tensors contains duplicate name ", spec.name()));
    }
    const std::string at = absl::StrCat("dst_tensors[", spec.name(), "]");
    for (int64_t extent : spec.shape()) {
      if (extent <= 0) return invalid(absl::StrCat(at, " shape extents must be > 0"));
    }
    if (spec.stride_size() != spec.shape_size()) {
      return invalid(absl::StrCat(at, " stride must have one entry per dimension"));
    }
    int64_t expected = 1;
    for (int d = spec.shape_size(); d-- > 0;) {
      if (spec.stride(d) != expected) {
        return invalid(absl::StrCat(at, " must be row-major contiguous"));
      }
      if (__builtin_mul_overflow(expected, spec.shape(d), &expected)) {
        return invalid(absl::StrCat(at, " is too large"));
      }
    }
    const std::optional<uint64_t> element_size = dtype_element_size(spec.dtype());
    if (!element_size.has_value()) {
      return invalid(absl::StrCat(at, " has an unsupported dtype: ", spec.dtype()));
    }
    if (spec.storage_offset() != 0) return invalid(absl::StrCat(at, " storage_offset must be 0"));
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(expected), *element_size, &bytes)) {
      return invalid(absl::StrCat(at, " is too large"));
    }
    if (spec.logical_length() != bytes) {
      return invalid(absl::StrCat(at, " logical_length must be ", bytes,
                                  " (element count times element size)"));
    }
  }
  return absl::OkStatus();
}

absl::Status validate_mapped_target_request(const v2::MaterializeIntoMappedTargetRequest& request) {
  if (request.selection().artifact_id().empty())
    return invalid("selection.artifact_id is required");
  if (request.selection().has_view_spec()) {
    return invalid("MaterializeIntoMappedTarget selection may not ask for view transforms");
  }
  if (!request.has_target_layout()) return invalid("target_layout is required");
  const v2::TargetLayout& layout = request.target_layout();
  if (absl::Status s = require_coalesced_layout(layout); !s.ok()) return s;
  if (layout.tensor_spec_kind() != v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS) {
    return invalid("target_layout.tensor_spec_kind must be TENSOR_SPEC_KIND_OFFSETS");
  }
  if (layout.offsets().empty()) return invalid("target_layout.offsets must not be empty");
  if (absl::Status s = validate_target_layout(layout); !s.ok()) return s;
  if (request.pid() < 1) return invalid("pid is required");
  if (request.device_uuid().empty()) return invalid("device_uuid is required");
  if (!request.has_copy_plan()) return invalid("copy_plan is required");
  if (request.copy_plan().entries().empty())
    return invalid("copy_plan requires at least one entry");
  if (request.copy_plan().version() != 1) return invalid("copy_plan.version must be 1");
  if (request.dst_tensors().empty()) return invalid("dst_tensors must not be empty");
  if (absl::Status s = validate_mapped_tensor_specs(request.dst_tensors()); !s.ok()) return s;
  absl::flat_hash_set<absl::string_view> offset_names;
  for (const v2::TargetTensorOffset& offset : layout.offsets()) offset_names.insert(offset.name());
  bool same = offset_names.size() == static_cast<size_t>(request.dst_tensors_size());
  for (const v2::MappedTensorSpec& spec : request.dst_tensors()) {
    same = same && offset_names.contains(spec.name());
  }
  if (!same) return invalid("dst_tensors names must be exactly the names of target_layout.offsets");
  return absl::OkStatus();
}

uint64_t index_fingerprint(absl::string_view canonical_index_bytes) {
  if (canonical_index_bytes.empty()) return 0;
  const std::vector<uint8_t> digest =
      common::sha256(canonical_index_bytes.data(), canonical_index_bytes.size());
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  return value;
}

}  // namespace marrowgate::daemon::wire
