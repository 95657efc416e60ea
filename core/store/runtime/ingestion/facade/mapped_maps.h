#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "core/store/materialization/source_bound_strategy_plan.h"

// What a mapped target write does with byte range maps before any byte moves: checks at two
// strictness levels, the facade's composition (it checks its inner map as a normalised tiling and
// coalesces what it emits), splits by kind, the runtime finalisation of a map that addresses
// canonical bytes, the ordered merge and the two subtractions that give the lanes their maps.
// Every failure is InvalidArgument and leaves the inputs as they were. Pure functions; each pass
// over sorted segments is linear.
namespace marrowgate::store::runtime::ingestion::mapped_maps {

using loader::ByteRangeMap;
using loader::ByteRangeSegment;

// Sorted, non-overlapping segments inside total_bytes whose data segments name a source below
// num_sources; gaps allowed. With `require_data_only` a pad segment is refused.
absl::Status validate_byte_range_map(const ByteRangeMap& map, bool require_data_only);

// A tiling of [0, total_bytes) without zero-length segments (the inner map of a composition).
absl::Status validate_normalized_byte_range_map(const ByteRangeMap& map);

// Appends `segment`, merged into the last one when it continues it (data: the same source and the
// next source byte; pad: adjacency alone). A zero-length segment is dropped.
void append_coalesced_segment(std::vector<ByteRangeSegment>& segments,
                              const ByteRangeSegment& segment);

// The outer map's data segments read the inner map's output space through their src_offset; the
// result reads the inner map's sources. An outer map of total_bytes 0 gives an empty map.
absl::StatusOr<ByteRangeMap> compose_byte_range_maps(const ByteRangeMap& outer,
                                                     const ByteRangeMap& inner);

// The segments of `kind`, unchanged and in order (no coalescing), after validation.
absl::StatusOr<ByteRangeMap> filter_segments_by_kind(const ByteRangeMap& map,
                                                     loader::ByteRangeSegmentKind kind);

// A map over canonical bytes made to address the runtime source: identity addressing reads every
// data segment at its own destination offset from source 0; a non-identity view plan (unless
// `skip_view_plan`) is composed in; a source layout map (required with `use_source_layout`) last.
absl::StatusOr<ByteRangeMap> finalize_runtime_source_map(
    const ByteRangeMap& map, bool identity_addressing,
    const std::optional<materialization::view::CompactViewPlan>& view_plan, bool skip_view_plan,
    bool use_source_layout, const ByteRangeMap* source_layout_map);

// The non-empty segments sorted by dst_offset, for a sweep; refuses overlaps.
absl::StatusOr<std::vector<ByteRangeSegment>> collect_sorted_segments(const ByteRangeMap& map,
                                                                      bool require_data_only);

// The executor map and the typed work map as one map, in dst_offset order (the executor's segment
// first at an equal offset); both validated first. The larger total_bytes and num_sources.
absl::StatusOr<ByteRangeMap> merge_byte_range_maps(const ByteRangeMap& executor,
                                                   const ByteRangeMap& typed);

// The data map minus the collective data map: what the generic executor is left with. Every
// collective segment must lie inside one data segment, read from the same source at the offset
// that segment implies.
absl::StatusOr<ByteRangeMap> subtract_collective_data_map(const ByteRangeMap& data,
                                                          const ByteRangeMap& collective);

// The destination ranges of `coverage` not covered by `subtracted`; each subtracted segment must
// lie inside one coverage segment (one in a gap between them is passed over).
absl::StatusOr<ByteRangeMap> subtract_destination_map(const ByteRangeMap& coverage,
                                                      const ByteRangeMap& subtracted);

// Sum of the segment lengths (saturating).
uint64_t segment_bytes(const ByteRangeMap& map);

// The collective skip reason a plan that does not run the collective implies: empty for the
// collective plan kinds; "planner_not_collective_eligible" without reject buckets; else
// "planner_" + the bucket with the largest count (the first in byte order among equals).
std::string planner_skip_reason(const materialization::SourceBoundPlanDiagnosticsRecord& d);

// The generic residual bytes a plan allows after the tensor-aware lanes: candidate minus admitted
// collective bytes (0 when admitted is larger), plus the non-admitted typed and the generic
// residual bytes, saturating at UINT64_MAX.
uint64_t planned_residual_allowance(const materialization::SourceBoundPlanDiagnosticsRecord& d);

}  // namespace marrowgate::store::runtime::ingestion::mapped_maps
