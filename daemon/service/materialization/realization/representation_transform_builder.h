#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/view/coordinate_selection.h"
#include "core/store/materialization/dataplane/view/representation_contract.h"
#include "daemon/service/models/materialization_request_common_utils.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// Lowering of a mapped target's copy plan or binding realization plan: every entry is checked
// against the source tensor index and the destination layout, then turned into byte-range
// segments (source byte space -> target byte space) gathered into two maps (every destination,
// and only the destinations a collective or concatenating load can serve) and into a
// representation contract that states the same copy in tensor coordinates.
//
// Pure functions of their inputs: no state between calls, no locks, one INFO timing line per
// successful build. The first failing check ends a build and only its status is returned.
// Offsets and lengths are checked: a byte position beyond 64 bits is refused, never wrapped, and
// every segment made lies inside its source tensor's bytes and its destination tensor's bytes.
namespace marrowgate::daemon::representation_transform {

using materialization_request_common::CanonicalIndex;
using materialization_request_common::CanonicalIndexEntry;
using store::loader::ByteRangeMap;
using store::loader::ByteRangeSegment;
using store::materialization::view::AxisRange;
using store::materialization::view::ByteSpan;
using store::materialization::view::CoordinateSelection;
using store::materialization::view::RepresentationContract;
using store::materialization::view::TensorSpec;

// The most segments one build may make, and the most byte spans one selection may lower to.
// A plan names its own expansion (one segment per row of a dim-1 slice, one span per index
// combination), so without a bound a small request could make the daemon allocate without
// limit. Real checkpoints stay far below: every row of every tensor of a 400B-parameter model
// split along dim 1 is under 2^22 segments. At 32 bytes a segment, a plan at the cap holds
// 256 MiB per map. Larger plans are refused with InvalidArgument before anything is reserved.
inline constexpr uint64_t kMaxPlanSegments = uint64_t{1} << 23;

// A destination tensor of a mapped target: a MappedTensorSpec with its dtype's element size.
struct MappedTensorEntry {
  std::vector<int64_t> shape;
  std::vector<int64_t> stride;  // elements
  std::string dtype;
  uint64_t storage_offset = 0;
  uint64_t logical_length = 0;  // bytes
  uint64_t element_size = 0;    // bytes per element
};

// The selected view keeps only [start, end) of the base tensor along `dim`; the plan addresses
// the base tensor, the source index the narrowed one.
struct ViewNarrow {
  int32_t dim = 0;
  int64_t start = 0;
  int64_t end = 0;  // start + length
};

using MappedTensors = absl::flat_hash_map<std::string, MappedTensorEntry>;
using BaseOffsets = absl::flat_hash_map<std::string, uint64_t>;
using ViewNarrows = absl::flat_hash_map<std::string, ViewNarrow>;

struct RepresentationCopyPlan {
  ByteRangeMap collective_map;  // total_bytes 0, num_sources 1: the candidate destinations
  ByteRangeMap fallback_map;    // total_bytes 0, num_sources 1: every destination named
  RepresentationContract contract;
  uint64_t total_bytes_copied = 0;
  uint64_t candidate_dst_count = 0;
  uint64_t collective_candidates = 0, collective_bytes = 0;
  uint64_t concat_candidates = 0, concat_bytes = 0;
  uint64_t rejected_mixed_src_or_dim = 0, rejected_mixed_src_or_dim_bytes = 0;
  uint64_t rejected_non_contiguous = 0, rejected_non_contiguous_bytes = 0;
  uint64_t rejected_unsupported_distribution = 0, rejected_unsupported_distribution_bytes = 0;
};

// Checks a copy plan against the source index (the selected view's, or the canonical one) and
// the destinations, and lowers it. Every destination the plan names is covered exactly once
// along its slice dim; a dim-1 entry also needs equal row counts on both sides. Messages start
// "copy_plan" and name the entry by its 0-based index.
absl::StatusOr<RepresentationCopyPlan> build_representation_copy_plan(
    const daemon::v2::CopyPlan& plan, const CanonicalIndex& source_index,
    const CanonicalIndex& canonical_index, const MappedTensors& dst_tensors,
    const BaseOffsets& dst_base_offsets, const ViewNarrows& view_narrows,
    const common::v1::ByteSpaceRef& source_byte_space, std::string_view family,
    bool compute_identity_hashes);

// Checks a binding realization plan and lowers it: destinations whose entries are all plain
// copies go through build_representation_copy_plan in one batch; the rest are realized here,
// their copies and fills tiling the destination exactly. Fills are carried by their bindings
// only. Messages start "realization" and name the entry by its 0-based index.
absl::StatusOr<RepresentationCopyPlan> build_representation_realization_plan(
    const daemon::v2::BindingRealizationPlan& plan, const CanonicalIndex& source_index,
    const CanonicalIndex& canonical_index, const MappedTensors& dst_tensors,
    const BaseOffsets& dst_base_offsets, const ViewNarrows& view_narrows,
    const common::v1::ByteSpaceRef& source_byte_space, std::string_view family,
    bool compute_identity_hashes);

// ---- Pieces of the two builders, exposed for their tests and for each other. ----

// Completes an absent range to the whole extent of `dim`, or checks a present one.
// InvalidArgument "copy_plan entry <i> <kind> dim <d> out of range", "... range invalid",
// "... range out of bounds".
absl::Status check_copy_plan_range(size_t entry_index, std::string_view kind,
                                   const std::vector<int64_t>& shape, int32_t dim,
                                   std::optional<daemon::v2::CopyPlanRange>& range);

// The shape with extent `dim` set to the range's length and every extent 1 removed.
std::vector<int64_t> squeeze_sliced_shape(const std::vector<int64_t>& shape,
                                          const daemon::v2::CopyPlanRange& range, int32_t dim);

// The shape with each axis's extent set to its length and every extent 1 removed.
std::vector<int64_t> squeeze_selected_shape(const std::vector<int64_t>& shape,
                                            const std::vector<AxisRange>& axes);

TensorSpec make_dst_tensor_spec(std::string_view name, const MappedTensorEntry& entry,
                                uint64_t base_offset);
// element_size 0 when the dtype is not in the dtype table.
TensorSpec make_source_tensor_spec(std::string_view name, const CanonicalIndexEntry& entry);

// The segments of every destination (filter: only those named), destinations by base offset
// then name, each destination's segments by (dst_offset, src_offset).
std::vector<ByteRangeSegment> collect_dst_segments(
    const absl::flat_hash_map<std::string, std::vector<ByteRangeSegment>>& segments_by_dst,
    const BaseOffsets& dst_base_offsets, const absl::flat_hash_set<std::string>* filter);

// Resolves one entry's ranges into a selection sorted by dim, shifted into the narrowed
// tensor's coordinates for a narrowed source. InvalidArgument "<prefix> entry <i> ..." for a
// range on a scalar, a dim out of range, a duplicate dim, a range outside the view or the tensor,
// and a narrowed source that does not name the narrowed dim.
absl::StatusOr<CoordinateSelection> resolve_realization_ranges(
    std::string_view prefix, int entry_index, std::string_view tensor_name, const TensorSpec& spec,
    const google::protobuf::RepeatedPtrField<daemon::v2::BindingRealizationRange>& ranges,
    const std::optional<ViewNarrow>& narrow, bool is_source);

// The byte spans a selection covers in a row-major contiguous tensor, ascending and merged; with
// include_storage_offset the spans start storage_offset elements later. InvalidArgument
// "tensor requires non-zero element_size or logical_length", "multi-axis realization requires
// row-major contiguous tensors", "coordinate produced no byte spans", and for more than
// kMaxPlanSegments spans or a byte position beyond 64 bits; the element count's own failures.
absl::StatusOr<std::vector<ByteSpan>> coordinate_byte_spans(const TensorSpec& spec,
                                                            const CoordinateSelection& selection,
                                                            bool include_storage_offset);

// coordinate_byte_spans with its own bound on the spans made; refused past max_spans.
absl::StatusOr<std::vector<ByteSpan>> coordinate_byte_spans_bounded(
    const TensorSpec& spec, const CoordinateSelection& selection, bool include_storage_offset,
    uint64_t max_spans);

// Merges two maps' segments by dst_offset (first's on ties); an empty side gives the other map.
ByteRangeMap merge_byte_range_maps(const ByteRangeMap& first, const ByteRangeMap& second);

}  // namespace marrowgate::daemon::representation_transform
