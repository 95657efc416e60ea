#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/view/transform_plan.h"
#include "core/store/materialization/dataplane/view/view_ops.h"

// The view plan compiler: from an artifact's canonical tensor index and per-tensor view
// operations (narrows, transposes) and optionally a subset of its tensors, the view's own
// canonical index, the byte selection that builds the view's bytes from the artifact's canonical
// bytes (each tensor at an 8-byte aligned view offset), and the permutations still to run in
// memory for transposed tensors. Narrows and subsets are pure byte selection; a transposed tensor
// is copied as stored and permuted afterwards.
//
// Errors: InvalidArgument for malformed indexes and operations (messages name the tensor),
// Unimplemented for a narrow whose chunks are not consecutive stored bytes, OutOfRange for byte
// positions beyond 64 bits. Pure functions; thread-safe.
namespace marrowgate::store::materialization::view {

struct SelectionPlan {
  loader::ByteRangeMap map;  // normalised, one source: the artifact's canonical bytes
  bool single_range = false;          // at most one source segment
  bool single_range_aligned = false;  // and its offset and length are multiples of 8
  bool has_transforms = false;
};

struct SourceRange {
  uint64_t src_offset = 0;
  uint64_t dst_offset = 0;
  uint64_t length = 0;
  bool aligned = false;  // src_offset and length are multiples of 8

  friend bool operator==(const SourceRange&, const SourceRange&) = default;
};

struct CompactViewPlan {
  bool is_identity = false;  // the view is the artifact itself, byte for byte
  uint64_t total_bytes = 0;
  std::string index_json;  // the view's canonical tensor index
  SelectionPlan selection;
  TransformPlan transform;  // canonical order to view order
};

struct ViewPlan {
  bool is_identity = false;
  uint64_t total_bytes = 0;
  std::string index_json;
  SelectionPlan selection;
  TransformPlan transform;
  std::vector<SourceRange> source_ranges;  // one per source segment of the selection, in order
  TransformPlan inverse_transform;         // view order back to canonical order
};

absl::StatusOr<ViewPlan> compile_view_plan(std::string_view canonical_index_json,
                                           const ViewOpsByTensor& ops);
// `subset` orders the view's tensors (each name once, at its first occurrence); empty means all
// tensors in name order.
absl::StatusOr<ViewPlan> compile_view_plan_for_subset(std::string_view canonical_index_json,
                                                      const ViewOpsByTensor& ops,
                                                      const std::vector<std::string>& subset);
absl::StatusOr<CompactViewPlan> compile_view_plan_compact(std::string_view canonical_index_json,
                                                          const ViewOpsByTensor& ops);
absl::StatusOr<CompactViewPlan> compile_view_plan_compact_for_subset(
    std::string_view canonical_index_json, const ViewOpsByTensor& ops,
    const std::vector<std::string>& subset);

}  // namespace marrowgate::store::materialization::view
