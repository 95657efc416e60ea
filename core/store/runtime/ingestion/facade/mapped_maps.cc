/*
 * Arithmetic on byte range maps, which say for each stretch of a destination whether it is read
 * from a source offset or is padding. The functions keep no state and, apart from the in-place
 * coalescing helper, return a new value or InvalidArgument. Two levels of validity matter: a valid
 * map is sorted and free of overlaps but may have gaps, while a normalized one also covers its
 * destination completely, which composition needs of its inner map. Runtime finalization chains
 * compositions to turn intermediate offsets into offsets of the real sources; merging and
 * subtraction are forward sweeps over sorted segments. The last two functions condense planner
 * diagnostics into a reason and a byte allowance.
 */
#include "core/store/runtime/ingestion/facade/mapped_maps.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace marrowgate::store::runtime::ingestion::mapped_maps {
namespace {

using loader::ByteRangeSegmentKind;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

absl::Status invalid(const char* message) { return absl::InvalidArgumentError(message); }

// Every kind other than kSource counts as padding here: its source offset and index are neither
// checked nor compared.
bool is_data(const ByteRangeSegment& s) { return s.kind == ByteRangeSegmentKind::kSource; }

// Whether [offset, offset + length) lies inside [0, total) (no wrap in the sum).
bool inside(uint64_t offset, uint64_t length, uint64_t total) {
  // The first test keeps total - offset from wrapping. With a total of 10, offset 8 takes a length
  // of 2 but not 3, and offset 10 is refused even for length 0.
  return offset < total && length <= total - offset;
}

// The sum is unchecked. It cannot wrap for a segment that passed a bounds check, because its end
// is then at most total_bytes; check first when adding a caller.
uint64_t end_of(const ByteRangeSegment& s) { return s.dst_offset + s.length; }

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kMax - a ? kMax : a + b; }

}  // namespace

// Accepts gaps but neither overlap nor disorder: [0, 4) then [6, 8) is valid, and a following [3,
// 5) is not. Segments are checked in map order, so the first bad one decides the message.
absl::Status validate_byte_range_map(const ByteRangeMap& map, bool require_data_only) {
  // An empty destination is valid only without segments, and its num_sources is then not looked
  // at, so a default map passes.
  if (map.total_bytes == 0) {
    return map.segments.empty() ? absl::OkStatus()
                                : invalid("byte range map total_bytes is zero with segments");
  }
  if (map.num_sources == 0) return invalid("byte range map num_sources must be > 0");
  uint64_t previous_end = 0;
  for (size_t i = 0; i < map.segments.size(); ++i) {
    const ByteRangeSegment& s = map.segments[i];
    if (s.length == 0) return invalid("byte range map contains zero-length segment");
    if (require_data_only && !is_data(s)) {
      return invalid("byte range map requires data-only segments");
    }
    // Must precede end_of(s) below, which relies on this bound not to wrap.
    if (!inside(s.dst_offset, s.length, map.total_bytes)) {
      return invalid("byte range map segment exceeds total_bytes");
    }
    if (i > 0 && s.dst_offset < previous_end) {
      return invalid("byte range map contains overlapping or unsorted segments");
    }
    if (is_data(s) && s.source_index >= map.num_sources) {
      return invalid("byte range map segment source_index out of range");
    }
    previous_end = end_of(s);
  }
  return absl::OkStatus();
}

// The stricter form: segments follow each other without gaps from 0 to total_bytes. Pads count as
// coverage, so holes must be spelled out as pad segments.
absl::Status validate_normalized_byte_range_map(const ByteRangeMap& map) {
  if (map.total_bytes == 0) {
    return map.segments.empty() ? absl::OkStatus()
                                : invalid("byte range map total_bytes is zero with segments");
  }
  if (map.num_sources == 0) return invalid("byte range map num_sources must be > 0");
  uint64_t covered = 0;
  for (const ByteRangeSegment& s : map.segments) {
    if (s.length == 0) return invalid("normalized byte range map contains zero-length segment");
    // One comparison catches gap, overlap and disorder: with 4 bytes covered, the next segment
    // must start at 4, not at 5 or 3.
    if (s.dst_offset != covered) {
      return invalid("normalized byte range map contains destination gap or disorder");
    }
    // covered never exceeds total_bytes, so the subtraction cannot wrap, and passing this test
    // keeps that true after the addition below.
    if (s.length > map.total_bytes - covered) {
      return invalid("normalized byte range map segment length out of bounds");
    }
    if (is_data(s) && s.source_index >= map.num_sources) {
      return invalid("normalized byte range map segment source_index out of range");
    }
    covered += s.length;
  }
  // The loop finds gaps only in front of a segment; this finds one at the end, or a map with no
  // segments at all.
  if (covered != map.total_bytes) {
    return invalid("normalized byte range map does not cover total_bytes");
  }
  return absl::OkStatus();
}

// Appends in destination order and extends the last segment when the new one merely continues it.
// {dst 0, length 4, src 10} followed by {dst 4, length 2, src 14} of the same source becomes one
// segment of 6 bytes; with src 20 they stay apart.
void append_coalesced_segment(std::vector<ByteRangeSegment>& segments,
                              const ByteRangeSegment& segment) {
  if (segment.length == 0) return;
  if (!segments.empty()) {
    ByteRangeSegment& last = segments.back();
    const bool adjacent = last.kind == segment.kind && segment.dst_offset == end_of(last);
    // Pads read nothing, so touching in the destination is enough; data must also continue in the
    // same source.
    const bool continues =
        !is_data(segment) || (last.source_index == segment.source_index &&
                              segment.src_offset == last.src_offset + last.length);
    if (adjacent && continues) {
      last.length += segment.length;
      return;
    }
  }
  segments.push_back(segment);
}

// Replaces outer's source offsets, which are positions in inner's destination, by what inner reads
// there. Take outer {dst 0, length 6, src 2} and inner with [0, 4) from src 100 and [4, 8) as pad:
// the result is 2 bytes from src 102 at dst 0, then 4 bytes of pad at dst 2.
absl::StatusOr<ByteRangeMap> compose_byte_range_maps(const ByteRangeMap& outer,
                                                     const ByteRangeMap& inner) {
  // An empty outer map needs nothing from inner, so the result is empty before inner is examined;
  // an empty inner map is an error only after this.
  if (outer.total_bytes == 0) return ByteRangeMap{};
  if (inner.total_bytes == 0) return invalid("inner map total_bytes is zero");
  if (absl::Status s = validate_byte_range_map(outer, false); !s.ok()) return s;
  // The lookup below needs inner sorted and without gaps; a merely valid map would not do.
  if (absl::Status s = validate_normalized_byte_range_map(inner); !s.ok()) return s;
  ByteRangeMap out;
  out.total_bytes = outer.total_bytes;
  out.num_sources = inner.num_sources;
  out.segments.reserve(outer.segments.size() + inner.segments.size());
  std::vector<uint64_t> starts;
  starts.reserve(inner.segments.size());
  for (const ByteRangeSegment& s : inner.segments) starts.push_back(s.dst_offset);
  const absl::Status beyond =
      invalid("outer map references canonical offsets beyond inner map total_bytes");
  for (const ByteRangeSegment& o : outer.segments) {
    // Outer padding has no position in inner and passes through at its own destination.
    if (!is_data(o)) {
      append_coalesced_segment(out.segments,
                               {ByteRangeSegmentKind::kPad, o.dst_offset, o.length, 0, 0});
      continue;
    }
    uint64_t cursor = o.src_offset;
    uint64_t remaining = o.length;
    uint64_t at = o.dst_offset;
    // Checks the whole range before any piece is written, by subtraction because cursor +
    // remaining could wrap.
    if (cursor > inner.total_bytes || inner.total_bytes - cursor < remaining) return beyond;
    while (remaining > 0) {
      if (cursor >= inner.total_bytes) return beyond;
      // Finds the first start beyond cursor; the segment before it holds cursor. With starts {0,
      // 4}, cursor 3 gives index 0 and cursor 4 gives index 1.
      auto it = std::upper_bound(starts.begin(), starts.end(), cursor);
      const size_t index = it == starts.begin() ? 0 : static_cast<size_t>(it - starts.begin()) - 1;
      if (index >= inner.segments.size()) return invalid("inner map segment lookup out of range");
      const ByteRangeSegment& in = inner.segments[index];
      if (cursor < in.dst_offset || cursor >= end_of(in)) {
        return invalid("inner map does not cover canonical range for composition");
      }
      // A piece stops at the end of the outer range or of the inner segment, whichever comes
      // first. The check above puts cursor inside the segment, so a piece has at least one byte
      // and the loop ends.
      const uint64_t piece = std::min(remaining, end_of(in) - cursor);
      ByteRangeSegment next{in.kind, at, piece, 0, 0};
      // Where inner pads, the output pads too, even though outer asked for data; the source fields
      // then stay 0.
      if (is_data(in)) {
        next.src_offset = in.src_offset + (cursor - in.dst_offset);
        next.source_index = in.source_index;
      }
      append_coalesced_segment(out.segments, next);
      at += piece;
      cursor += piece;
      remaining -= piece;
    }
  }
  return out;
}

// Keeps the totals and leaves holes where other kinds were, so the result is still a valid map but
// often no longer a normalized one.
absl::StatusOr<ByteRangeMap> filter_segments_by_kind(const ByteRangeMap& map,
                                                     loader::ByteRangeSegmentKind kind) {
  if (absl::Status s = validate_byte_range_map(map, false); !s.ok()) return s;
  ByteRangeMap out;
  out.total_bytes = map.total_bytes;
  out.num_sources = map.num_sources;
  for (const ByteRangeSegment& s : map.segments) {
    if (s.kind == kind) out.segments.push_back(s);
  }
  return out;
}

// Up to three rewrites of the source side in a fixed order: identity addressing, view, source
// layout. Each takes the offsets left by the one before as positions in its own destination space,
// so swapping them changes which bytes are read. Destinations and total_bytes stay the same.
absl::StatusOr<ByteRangeMap> finalize_runtime_source_map(
    const ByteRangeMap& map, bool identity_addressing,
    const std::optional<materialization::view::CompactViewPlan>& view_plan, bool skip_view_plan,
    bool use_source_layout, const ByteRangeMap* source_layout_map) {
  if (absl::Status s = validate_byte_range_map(map, false); !s.ok()) return s;
  ByteRangeMap out = map;
  // Data then reads from source 0 at its own destination offset, whatever the map said before.
  // Doing this after a composition would discard the translated offsets.
  if (identity_addressing) {
    for (ByteRangeSegment& s : out.segments) {
      if (!is_data(s)) continue;
      s.src_offset = s.dst_offset;
      s.source_index = 0;
    }
  }
  // An identity view would not move any offset, so the composition is left out.
  if (!skip_view_plan && view_plan.has_value() && !view_plan->is_identity) {
    absl::StatusOr<ByteRangeMap> composed = compose_byte_range_maps(out, view_plan->selection.map);
    if (!composed.ok()) return composed.status();
    out = *std::move(composed);
  }
  if (use_source_layout) {
    // A missing layout map matters only when the layout is asked for; otherwise the pointer is not
    // used.
    if (source_layout_map == nullptr) {
      return invalid("runtime source finalization requires source layout map");
    }
    absl::StatusOr<ByteRangeMap> composed = compose_byte_range_maps(out, *source_layout_map);
    if (!composed.ok()) return composed.status();
    out = *std::move(composed);
  }
  return out;
}

// More lenient than validate_byte_range_map: it takes segments in any order and drops empty ones,
// then returns a sorted copy without overlaps for sweeps that need one.
absl::StatusOr<std::vector<ByteRangeSegment>> collect_sorted_segments(const ByteRangeMap& map,
                                                                      bool require_data_only) {
  if (map.total_bytes == 0) {
    if (map.segments.empty()) return std::vector<ByteRangeSegment>{};
    return invalid("byte range map total_bytes is zero with non-empty segments");
  }
  if (map.num_sources == 0) return invalid("byte range map num_sources must be > 0");
  std::vector<ByteRangeSegment> kept;
  kept.reserve(map.segments.size());
  for (const ByteRangeSegment& s : map.segments) {
    // Comes before the other checks, so an empty segment is ignored even if its offset or source
    // index is out of range.
    if (s.length == 0) continue;
    if (!inside(s.dst_offset, s.length, map.total_bytes)) {
      return invalid("byte range map segment exceeds total_bytes");
    }
    if (require_data_only && !is_data(s)) {
      return invalid("byte range map subtraction requires data-only segments");
    }
    if (is_data(s) && s.source_index >= map.num_sources) {
      return invalid("byte range map segment source_index out of range");
    }
    kept.push_back(s);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ByteRangeSegment& a, const ByteRangeSegment& b) {
                     return a.dst_offset < b.dst_offset;
                   });
  // After sorting, comparing neighbours is enough: if no segment reaches into the next, none
  // reaches further.
  for (size_t i = 1; i < kept.size(); ++i) {
    if (kept[i].dst_offset < end_of(kept[i - 1])) {
      return invalid("byte range map contains overlapping segments");
    }
  }
  return kept;
}

// Interleaves two valid maps by destination. Segments are neither joined nor renumbered, so both
// maps must mean the same source by the same index; the larger total and source count hold for the
// result.
absl::StatusOr<ByteRangeMap> merge_byte_range_maps(const ByteRangeMap& executor,
                                                   const ByteRangeMap& typed) {
  if (absl::Status s = validate_byte_range_map(executor, false); !s.ok()) return s;
  if (absl::Status s = validate_byte_range_map(typed, false); !s.ok()) return s;
  ByteRangeMap out;
  out.total_bytes = std::max(executor.total_bytes, typed.total_bytes);
  out.num_sources = std::max(executor.num_sources, typed.num_sources);
  out.segments.reserve(executor.segments.size() + typed.segments.size());
  size_t e = 0;
  size_t t = 0;
  uint64_t merged_end = 0;
  while (e < executor.segments.size() || t < typed.segments.size()) {
    // The test for an exhausted typed map comes first and keeps the index in range. Which map wins
    // a tie does not matter: two non-empty segments with equal starts overlap and are refused
    // below.
    const bool take_executor = t == typed.segments.size() ||
                               (e < executor.segments.size() &&
                                executor.segments[e].dst_offset <= typed.segments[t].dst_offset);
    const ByteRangeSegment& next = take_executor ? executor.segments[e++] : typed.segments[t++];
    if (!out.segments.empty() && next.dst_offset < merged_end) {
      return invalid("merged byte range map contains overlapping segments");
    }
    out.segments.push_back(next);
    merged_end = end_of(next);
  }
  return out;
}

// Removes from data the stretches that collective already covers, keeping the rest with matching
// source offsets. Data [0, 10) from src 100 minus [4, 6) from src 104 leaves [0, 4) from src 100
// and [6, 10) from src 106.
absl::StatusOr<ByteRangeMap> subtract_collective_data_map(const ByteRangeMap& data,
                                                          const ByteRangeMap& collective_in) {
  ByteRangeMap collective = collective_in;
  // A default map means there is nothing to subtract. It takes over data's totals so that the
  // checks below treat it like any other map.
  if (collective.total_bytes == 0 && collective.segments.empty()) {
    collective.total_bytes = data.total_bytes;
    collective.num_sources = data.num_sources;
  } else {
    if (collective.total_bytes != data.total_bytes) {
      return invalid("byte range map subtraction requires matching total_bytes");
    }
    if (collective.num_sources != data.num_sources) {
      return invalid("byte range map subtraction requires matching num_sources");
    }
  }
  if (absl::Status s = validate_byte_range_map(data, true); !s.ok()) return s;
  if (absl::Status s = validate_byte_range_map(collective, true); !s.ok()) return s;
  ByteRangeMap out;
  out.total_bytes = data.total_bytes;
  out.num_sources = data.num_sources;
  // Moves only forward across all data segments, which works because both maps have been checked
  // to be sorted.
  size_t c = 0;
  const std::vector<ByteRangeSegment>& cs = collective.segments;
  for (const ByteRangeSegment& d : data.segments) {
    while (c < cs.size() && end_of(cs[c]) <= d.dst_offset) ++c;
    uint64_t cursor = d.dst_offset;
    while (c < cs.size() && cs[c].dst_offset < end_of(d)) {
      const ByteRangeSegment& cut = cs[c];
      // A cut must fit within one data segment; one that spans two is refused even when they
      // touch.
      if (cut.dst_offset < d.dst_offset || end_of(cut) > end_of(d)) {
        return invalid("collective effective data map is not a subset of executor data map");
      }
      // Both offsets lie inside d, so the implied source offset cannot wrap.
      if (cut.source_index != d.source_index ||
          cut.src_offset != d.src_offset + (cut.dst_offset - d.dst_offset)) {
        return invalid(
            "collective effective data map source offsets do not match executor data map");
      }
      // Keeps the stretch between the previous cut and this one; cuts that touch leave nothing
      // between them.
      if (cut.dst_offset > cursor) {
        out.segments.push_back({ByteRangeSegmentKind::kSource, cursor, cut.dst_offset - cursor,
                                d.src_offset + (cursor - d.dst_offset), d.source_index});
      }
      cursor = end_of(cut);
      ++c;
    }
    // The tail after the last cut, or the whole segment when nothing cut it.
    if (cursor < end_of(d)) {
      out.segments.push_back({ByteRangeSegmentKind::kSource, cursor, end_of(d) - cursor,
                              d.src_offset + (cursor - d.dst_offset), d.source_index});
    }
  }
  if (c < cs.size()) {
    return invalid("collective effective data map extends beyond executor data map");
  }
  return out;
}

// Like the subtraction above, but by destination alone: pads are allowed, segments may come
// unsorted, and the source offsets of the two maps are not compared.
absl::StatusOr<ByteRangeMap> subtract_destination_map(const ByteRangeMap& coverage,
                                                      const ByteRangeMap& subtracted) {
  if (coverage.total_bytes != subtracted.total_bytes) {
    return invalid("byte range map subtraction requires matching total_bytes");
  }
  absl::StatusOr<std::vector<ByteRangeSegment>> ps = collect_sorted_segments(coverage, false);
  if (!ps.ok()) return ps.status();
  absl::StatusOr<std::vector<ByteRangeSegment>> ts = collect_sorted_segments(subtracted, false);
  if (!ts.ok()) return ts.status();
  ByteRangeMap out;
  out.total_bytes = coverage.total_bytes;
  out.num_sources = coverage.num_sources;
  // Emits [from, to) of p with its source offset moved by the same distance. Empty ranges are
  // dropped here, so the callers need not test for cuts that touch each other or an edge.
  auto piece = [&](const ByteRangeSegment& p, uint64_t from, uint64_t to) {
    if (to <= from) return;
    ByteRangeSegment s{p.kind, from, to - from, 0, 0};
    if (is_data(p)) {
      s.src_offset = p.src_offset + (from - p.dst_offset);
      s.source_index = p.source_index;
    }
    out.segments.push_back(s);
  };
  size_t t = 0;
  for (const ByteRangeSegment& p : *ps) {
    while (t < ts->size() && end_of((*ts)[t]) <= p.dst_offset) ++t;
    uint64_t cursor = p.dst_offset;
    while (t < ts->size() && (*ts)[t].dst_offset < end_of(p)) {
      const ByteRangeSegment& cut = (*ts)[t];
      // A cut that starts before p but reaches into it would also remove bytes that p does not
      // own.
      if (cut.dst_offset < p.dst_offset) {
        return invalid("subtracted byte range map is not a destination-range subset");
      }
      if (end_of(cut) > end_of(p)) {
        return invalid("subtracted byte range map crosses destination coverage boundaries");
      }
      piece(p, cursor, cut.dst_offset);
      cursor = end_of(cut);
      ++t;
    }
    piece(p, cursor, end_of(p));
  }
  if (t < ts->size()) {
    return invalid("subtracted byte range map extends beyond destination coverage");
  }
  return out;
}

// Counts pads as well as data. The sum stops at the largest uint64_t instead of wrapping to a
// small number.
uint64_t segment_bytes(const ByteRangeMap& map) {
  uint64_t sum = 0;
  for (const ByteRangeSegment& s : map.segments) sum = saturating_add(sum, s.length);
  return sum;
}

// Empty when the plan is one of the two collective kinds. Otherwise the reject reason with the
// highest count, prefixed: counts of a = 2, b = 3, c = 3 give "planner_b".
std::string planner_skip_reason(const materialization::SourceBoundPlanDiagnosticsRecord& d) {
  if (d.execution_plan_kind == "collective_first_mixed" ||
      d.execution_plan_kind == "pure_collective") {
    return "";
  }
  if (d.planner_reject_reason_buckets.empty()) return "planner_not_collective_eligible";
  // The buckets iterate in byte order, so the first of equal counts stays.
  auto best = d.planner_reject_reason_buckets.begin();
  for (auto it = best; it != d.planner_reject_reason_buckets.end(); ++it) {
    // Strictly greater, so a later reason with an equal count does not replace the earlier one and
    // the answer stays the same between runs.
    if (it->second > best->second) best = it;
  }
  return "planner_" + best->first;
}

// Adds up the bytes planned outside the collective path. With 100 candidate bytes, 60 admitted, 5
// non-admitted typed and 10 generic residual, the result is 40 + 5 + 10 = 55.
uint64_t planned_residual_allowance(const materialization::SourceBoundPlanDiagnosticsRecord& d) {
  // Admitted bytes at or above the candidates count as 0 left over; a bare subtraction would wrap
  // to a huge allowance.
  const uint64_t unadmitted =
      d.planned_collective_candidate_bytes > d.planned_collective_admitted_bytes
          ? d.planned_collective_candidate_bytes - d.planned_collective_admitted_bytes
          : 0;
  return saturating_add(saturating_add(unadmitted, d.planned_non_admitted_typed_bytes),
                        d.planned_generic_residual_bytes);
}

}  // namespace marrowgate::store::runtime::ingestion::mapped_maps
