/*
 * Turns a resolved target plan into the plan an engine runs: build_mapped_engine_plan calls
 * resolve_mapped_execution_plan, then hands the typed work and the two executor maps to the
 * collective planner. The order inside the resolve step matters: map totals are filled in before
 * the work is compiled, the compiled work decides which bytes the collective map may keep, and its
 * residual map joins the generic map last. filter_byte_range_map leaves segments sorted by
 * destination offset, and intersect_byte_range_map relies on that order. No state is kept between
 * calls, and a failing step returns its status instead of a partial plan.
 */
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "daemon/service/materialization/realization/collective_planner.h"
#include "daemon/service/targets/materialization_mapped_target_plan.h"
#include "glog/logging.h"

// The executable form of a mapped target plan: the typed work compiled from the lowering's
// contract (re-based onto the source's own index when it has one) and the byte-range maps of the
// collective and generic executors, each checked free of overlaps.
namespace marrowgate::daemon::materialization_target_plan {
namespace {

namespace rc = materialization_request_common;
namespace view = store::materialization::view;
using store::loader::ByteRangeMap;
using store::loader::ByteRangeSegment;
using store::loader::ByteRangeSegmentKind;

double seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Orders by destination offset alone. Two non-empty segments at the same offset may sort either
// way, and check_no_overlap rejects them in either order.
bool segment_less(const ByteRangeSegment& a, const ByteRangeSegment& b) {
  return a.dst_offset < b.dst_offset;
}

// Every segment starts at or after the end of the one before it (ends checked without wrap).
absl::Status check_no_overlap(const std::vector<ByteRangeSegment>& segments,
                              const char* message) {
  // Comparing neighbours is enough only because callers pass segments in destination order.
  // Touching segments pass: after one at offset 0 of length 4, the next may start at 4 but not at
  // 3. Zero or one segment passes without a comparison.
  for (size_t i = 1; i < segments.size(); ++i) {
    const ByteRangeSegment& prev = segments[i - 1];
    const bool wraps = prev.length > std::numeric_limits<uint64_t>::max() - prev.dst_offset;
    if (wraps || segments[i].dst_offset < prev.dst_offset + prev.length) {
      return absl::InvalidArgumentError(message);
    }
  }
  return absl::OkStatus();
}

using Clock = std::chrono::steady_clock;

// When each step of resolve_mapped_execution_plan ended, for its timings line.
struct ExecutionPlanTimes {
  // steady_clock cannot jump backwards, so differences between these points are never negative as
  // long as the steps are stamped in order.
  Clock::time_point start, source_parsed, initialized, work_compiled, candidates_filtered,
      ranges_built, collective_filtered, generic_filtered, merged;
};

// The plan's identity, target, contract and the lowering's statistics; no executor map yet.
ResolvedMappedExecutionPlan start_execution_plan(
    std::string_view artifact_id, uint64_t canonical_index_generation,
    const store::runtime::ingestion::TargetStorageSet& target_storage,
    const ResolvedMappedTargetPlan& plan,
    const std::optional<store::loading::VariantIdentity>& variant) {
  const representation_transform::RepresentationCopyPlan& lowering = plan.lowering;
  ResolvedMappedExecutionPlan out;
  out.artifact_id = std::string(artifact_id);
  out.canonical_index_generation = canonical_index_generation;
  out.variant = variant;
  out.canonical_index_json = plan.canonical_index_json;
  out.target_storage = target_storage;
  // The contract is kept here exactly as the lowering produced it. Re-basing onto a source index
  // happens on a separate copy, so it shows up in the typed work but not in representation_work.
  out.representation_work = lowering.contract;
  // Creates the maps holder that resolve_mapped_execution_plan dereferences right after this call.
  // Both maps inside it stay unset until a later step finds segments for them.
  ExecutorMaps& executors = out.executors.emplace();
  // The counters are passed by position, so their order here has to match the order the statistics
  // type expects.
  executors.lowering_stats = {lowering.candidate_dst_count,
                              lowering.collective_candidates,
                              lowering.collective_bytes,
                              lowering.concat_candidates,
                              lowering.concat_bytes,
                              lowering.rejected_mixed_src_or_dim,
                              lowering.rejected_mixed_src_or_dim_bytes,
                              lowering.rejected_non_contiguous,
                              lowering.rejected_non_contiguous_bytes,
                              lowering.rejected_unsupported_distribution,
                              lowering.rejected_unsupported_distribution_bytes};
  return out;
}

// The contract's source fragments re-based onto the source's own index, where it has an entry of
// a known dtype.
void rebase_on_source_index(const rc::ParsedCanonicalIndex& source_index,
                            view::RepresentationContract& contract) {
  for (view::TensorBinding& binding : contract.tensor_bindings) {
    for (view::SourceFragment& fragment : binding.sources) {
      auto entry = source_index.entries.find(fragment.source_spec.name);
      // A fragment whose tensor is missing from the index keeps the spec the lowering gave it, so
      // one contract can end up with both re-based and original sources.
      if (entry == source_index.entries.end()) continue;
      // The element size is looked up before any field is written. An unknown dtype therefore
      // leaves the whole spec as it was, never half index layout and half lowering layout.
      absl::StatusOr<uint64_t> element = rc::dtype_element_size(entry->second.dtype);
      if (!element.ok()) continue;
      // Only the source's layout is replaced. The fragment's other fields and the binding's
      // destination side stay as lowered, so destination byte ranges do not depend on whether an
      // index was given.
      view::TensorSpec& spec = fragment.source_spec;
      spec.shape = entry->second.shape;
      spec.stride = entry->second.stride;
      spec.dtype = entry->second.dtype;
      spec.logical_offset = entry->second.offset;
      spec.logical_length = entry->second.size;
      spec.storage_offset = entry->second.storage_offset;
      spec.element_size = *element;
    }
  }
}

// The typed work compiled from the lowering's contract, with the item that zero-fills the
// collective-side map's pad bytes.
absl::StatusOr<view::TypedRepresentationWork> compile_executable_work(
    const view::RepresentationContract& lowered,
    const std::optional<rc::ParsedCanonicalIndex>& source_index,
    const ByteRangeMap& collective_side) {
  // Works on a copy because re-basing writes into the contract, while the caller's lowering is
  // const and also supplies the contract stored in the plan.
  view::RepresentationContract contract = lowered;
  if (source_index.has_value()) rebase_on_source_index(*source_index, contract);
  absl::StatusOr<view::TypedRepresentationWork> typed =
      view::compile_typed_representation_work(contract);
  if (!typed.ok()) return typed.status();
  // The filters below keep copy segments only, so no byte-range lane writes the pad bytes of
  // the collective-side map: one byte-range work item zero-fills them.
  view::TypedWorkItem pad_fill;
  // Total size and source count are copied from the map the pads come from, so that map's total
  // must already be filled in when this runs.
  pad_fill.kind = view::TypedWorkKind::kByteRangeMap;
  pad_fill.byte_range_map.total_bytes = collective_side.total_bytes;
  pad_fill.byte_range_map.num_sources = collective_side.num_sources;
  // All pads share one item: pads of 16 and 48 bytes give two segments, covered_bytes of 64 and a
  // typed_bytes that grows by 64.
  for (const ByteRangeSegment& s : collective_side.segments) {
    if (s.kind != ByteRangeSegmentKind::kPad) continue;
    pad_fill.byte_range_map.segments.push_back(s);
    pad_fill.covered_bytes += s.length;
  }
  // Without pads no item is added, so later consumers of the item list, such as the strategy
  // planner, do not see one covering zero bytes.
  if (!pad_fill.byte_range_map.segments.empty()) {
    typed->typed_bytes += pad_fill.covered_bytes;
    typed->items.push_back(std::move(pad_fill));
  }
  return typed;
}

// The collective executor's map: the filtered candidates inside the destination bytes of the
// copy items, the bytes a collective load could produce.
absl::Status plan_collective_map(const ByteRangeMap& filtered,
                                 const view::TypedRepresentationWork& work, ExecutorMaps& executors,
                                 ExecutionPlanTimes& t) {
  // Half-open [start, end) destination ranges. They are later compared directly with the segments'
  // dst_offset, so the spans and the map must count bytes from the same origin.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const view::TypedWorkItem& item : work.items) {
    if (item.kind != view::TypedWorkKind::kCopy) continue;
    for (const view::WorkFragment& fragment : item.fragments) {
      absl::StatusOr<std::vector<view::ByteSpan>> spans =
          view::select_coordinate_byte_spans(item.dst_spec, fragment.destination_range);
      if (!spans.ok()) return spans.status();
      for (const view::ByteSpan& span : *spans) {
        if (span.length != 0) ranges.emplace_back(span.offset, span.offset + span.length);
      }
    }
  }
  // Fragments may yield ranges out of order, touching or overlapping. The intersection walks them
  // with a cursor that only moves forward and could emit a byte twice, so they are sorted and
  // merged first.
  ranges = coalesce_ranges(std::move(ranges));
  t.ranges_built = Clock::now();
  absl::StatusOr<ByteRangeMap> collective = intersect_byte_range_map(filtered, ranges);
  if (!collective.ok()) return collective.status();
  // If no candidate byte falls inside a copy item, collective_map stays unset rather than holding
  // an empty map. The generic map is built independently of this result.
  if (!collective->segments.empty()) executors.collective_map = *std::move(collective);
  t.collective_filtered = Clock::now();
  return absl::OkStatus();
}

// The generic executor's map before the residual joins it: the collective candidates when they
// cover every copied byte (`reuse_collective`), else the generic side's copy segments, else the
// candidates.
absl::StatusOr<ByteRangeMap> generic_executor_map(const ByteRangeMap& filtered,
                                                  const ByteRangeMap& generic_side,
                                                  bool reuse_collective) {
  // The candidates were already filtered and checked by the caller. The generic side is neither
  // filtered nor checked on this path.
  if (reuse_collective) return filtered;
  absl::StatusOr<ByteRangeMap> generic_filtered = filter_byte_range_map(generic_side);
  if (!generic_filtered.ok()) return generic_filtered.status();
  if (!generic_filtered->segments.empty()) return *std::move(generic_filtered);
  // Reached when the generic side has no copy segments. The candidates then serve here too, even
  // though they cover fewer bytes than the lowering copies.
  if (!filtered.segments.empty()) return filtered;
  // An empty map is not an error. merge_residual_map turns it into no map at all unless the
  // residual brings segments of its own.
  return ByteRangeMap{};
}

}  // namespace

// Keeps the copy segments, drops the rest, and returns them in destination order along with the
// input's total and source count. Overlapping copies give InvalidArgument, while an input without
// copies gives a map with no segments.
absl::StatusOr<ByteRangeMap> filter_byte_range_map(const ByteRangeMap& map) {
  ByteRangeMap out;
  out.total_bytes = map.total_bytes;
  out.num_sources = map.num_sources;
  // Remembers whether each kept segment starts at or after the end of the previous one. Input
  // already in order skips the sort; an overlap also clears the flag, which costs a sort before
  // the check rejects it.
  bool ordered = true;
  uint64_t end = 0;
  for (const ByteRangeSegment& s : map.segments) {
    if (s.kind != ByteRangeSegmentKind::kSource) continue;
    if (!out.segments.empty() && s.dst_offset < end) ordered = false;
    out.segments.push_back(s);
    // The end is capped at the largest uint64_t instead of wrapping. A wrapped end would be a
    // small number, and a following segment that is out of order could then pass as ordered.
    end = s.length > std::numeric_limits<uint64_t>::max() - s.dst_offset
              ? std::numeric_limits<uint64_t>::max()
              : s.dst_offset + s.length;
  }
  if (!ordered) std::sort(out.segments.begin(), out.segments.end(), segment_less);
  if (absl::Status s =
          check_no_overlap(out.segments, "filtered byte range map contains overlapping segments");
      !s.ok()) {
    return s;
  }
  return out;
}

// Returns sorted, disjoint, non-touching ranges. For example {10,12}, {4,8}, {9,9}, {0,4} becomes
// {0,8}, {10,12}: the empty range is dropped, and 4 is not greater than the end 4, so the first
// two join.
std::vector<std::pair<uint64_t, uint64_t>> coalesce_ranges(
    std::vector<std::pair<uint64_t, uint64_t>> ranges) {
  ranges.erase(std::remove_if(ranges.begin(), ranges.end(),
                              [](const auto& r) { return r.second <= r.first; }),
               ranges.end());
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& r : ranges) {
    if (out.empty() || r.first > out.back().second) {
      out.push_back(r);
    } else {
      // The larger end is kept because a range may lie inside the one before it: {0,10} followed
      // by {2,5} must still end at 10.
      out.back().second = std::max(out.back().second, r.second);
    }
  }
  return out;
}

// Cuts each copy segment to the parts inside the given ranges. Both inputs must be sorted by
// destination, and the ranges must be disjoint, as coalesce_ranges returns them. A segment
// crossing several ranges yields one piece per range.
absl::StatusOr<ByteRangeMap> intersect_byte_range_map(
    const ByteRangeMap& map, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  ByteRangeMap out;
  out.total_bytes = map.total_bytes;
  out.num_sources = map.num_sources;
  // The cursor passes only ranges that end at or before the current segment's start. Since
  // segments come in destination order, later ones cannot need those ranges either, and unsorted
  // segments would silently lose bytes.
  size_t cursor = 0;
  for (const ByteRangeSegment& s : map.segments) {
    if (s.kind != ByteRangeSegmentKind::kSource || s.length == 0) continue;
    const uint64_t s_end = s.dst_offset + s.length;  // the filter checked it does not wrap
    while (cursor < ranges.size() && ranges[cursor].second <= s.dst_offset) ++cursor;
    // The inner index starts at the cursor without moving it, because a range reaching past this
    // segment may also cover part of the next one.
    for (size_t i = cursor; i < ranges.size() && ranges[i].first < s_end; ++i) {
      const uint64_t start = std::max(ranges[i].first, s.dst_offset);
      const uint64_t end = std::min(ranges[i].second, s_end);
      if (start >= end) continue;
      // The source offset moves by as much as the destination start was cut. A segment at
      // destination 100, length 50, source 1000, against ranges [90,110) and [140,200), gives 10
      // bytes from source 1000 at 100 and 10 bytes from source 1040 at 140.
      out.segments.push_back({ByteRangeSegmentKind::kSource, start, end - start,
                              s.src_offset + (start - s.dst_offset), s.source_index});
    }
  }
  std::sort(out.segments.begin(), out.segments.end(), segment_less);
  if (absl::Status st = check_no_overlap(
          out.segments, "collective overlap byte range map contains overlapping segments");
      !st.ok()) {
    return st;
  }
  return out;
}

// Joins two maps that must write different destination bytes. Generic [0,64) with residual [64,96)
// merges into two segments, while residual [32,96) fails because 32 lies before 64. When neither
// map has segments the result is nullopt, which leaves the executor's map unset.
absl::StatusOr<std::optional<ByteRangeMap>> merge_residual_map(ByteRangeMap generic,
                                                               const ByteRangeMap& residual) {
  if (residual.segments.empty()) {
    if (generic.segments.empty()) return std::nullopt;
    // With no residual the generic map goes back untouched, without a new sort or overlap check;
    // it was already checked when it was filtered.
    return generic;
  }
  ByteRangeMap merged;
  // Either map may state the smaller total or source count, so the larger of each is taken to span
  // the segments of both. Source indexes are not renumbered, so both maps must mean the same
  // source by the same index.
  merged.total_bytes = std::max(generic.total_bytes, residual.total_bytes);
  merged.num_sources = std::max(generic.num_sources, residual.num_sources);
  merged.segments.reserve(generic.segments.size() + residual.segments.size());
  merged.segments = generic.segments;
  merged.segments.insert(merged.segments.end(), residual.segments.begin(), residual.segments.end());
  std::sort(merged.segments.begin(), merged.segments.end(), segment_less);
  if (absl::Status s =
          check_no_overlap(merged.segments, "merged byte range map contains overlapping segments");
      !s.ok()) {
    return s;
  }
  if (merged.segments.empty()) return std::nullopt;
  return merged;
}

absl::StatusOr<ResolvedMappedExecutionPlan> resolve_mapped_execution_plan(
    std::string_view artifact_id, uint64_t canonical_index_generation,
    const store::runtime::ingestion::TargetStorageSet& target_storage,
    const ResolvedMappedTargetPlan& plan,
    const std::optional<store::loading::VariantIdentity>& variant,
    const std::optional<std::string>& source_index_json) {
  ExecutionPlanTimes t;
  t.start = Clock::now();
  std::optional<rc::ParsedCanonicalIndex> source_index;
  if (source_index_json.has_value()) {
    absl::StatusOr<rc::ParsedCanonicalIndex> parsed = rc::parse_canonical_index_json(*source_index_json);
    // A malformed index fails the whole plan, whereas a tensor the index merely lacks is left on
    // its lowered layout.
    if (!parsed.ok()) return parsed.status();
    source_index = *std::move(parsed);
  }
  t.source_parsed = Clock::now();

  const representation_transform::RepresentationCopyPlan& lowering = plan.lowering;
  ResolvedMappedExecutionPlan out =
      start_execution_plan(artifact_id, canonical_index_generation, target_storage, plan, variant);
  ExecutorMaps& executors = *out.executors;
  // The fallback map stands in when the lowering found no collective segments. In that case both
  // sides start from the same map, and the pads to zero-fill come from the fallback map too.
  ByteRangeMap collective_side =
      !lowering.collective_map.segments.empty() ? lowering.collective_map : lowering.fallback_map;
  ByteRangeMap generic_side = lowering.fallback_map;
  // The storage's own size takes precedence and the plan's size is used only when that is 0: a
  // storage total of 0 with a plan size of 4096 gives 4096.
  const uint64_t target_total =
      target_storage.total_size != 0 ? target_storage.total_size : plan.target_total_size;
  // Must run before compile_executable_work, which copies the collective side's total into the pad
  // item. Maps that already state a total keep it, and maps without segments are left alone.
  for (ByteRangeMap* m : {&collective_side, &generic_side}) {
    if (!m->segments.empty() && m->total_bytes == 0) m->total_bytes = target_total;
  }
  t.initialized = Clock::now();

  absl::StatusOr<view::TypedRepresentationWork> typed =
      compile_executable_work(lowering.contract, source_index, collective_side);
  if (!typed.ok()) return typed.status();
  out.typed_work = *std::move(typed);
  t.work_compiled = Clock::now();

  absl::StatusOr<ByteRangeMap> filtered = filter_byte_range_map(collective_side);
  if (!filtered.ok()) return filtered.status();
  // Counts all filtered candidate bytes, before they are cut to the copy items' ranges. The reuse
  // decision below depends on this larger figure, not on the size of the final collective map.
  uint64_t candidate_bytes = 0;
  for (const ByteRangeSegment& s : filtered->segments) candidate_bytes += s.length;
  t.candidates_filtered = Clock::now();
  // plan_collective_map sets these two stamps only if it runs. Presetting them makes its steps log
  // as zero seconds when there are no candidates, instead of spans measured from an unset clock.
  t.ranges_built = t.collective_filtered = t.candidates_filtered;
  if (!filtered->segments.empty()) {
    if (absl::Status s = plan_collective_map(*filtered, *out.typed_work, executors, t); !s.ok()) {
      return s;
    }
  }

  // With 4096 bytes copied by the lowering, 4096 candidate bytes allow the generic executor to
  // take the same map, while 3072 send it to the generic side. The emptiness test keeps a lowering
  // that copies 0 bytes from counting as reuse.
  const bool reused = !filtered->segments.empty() && candidate_bytes >= lowering.total_bytes_copied;
  absl::StatusOr<ByteRangeMap> generic = generic_executor_map(*filtered, generic_side, reused);
  if (!generic.ok()) return generic.status();
  t.generic_filtered = Clock::now();

  // The residual comes out of the typed work compiled above, so this merge cannot move ahead of
  // that step. The reference points into out, which must stay in place until the merge is done.
  const ByteRangeMap& residual = out.typed_work->residual_fallback_map;
  const bool merge_skipped = residual.segments.empty();
  absl::StatusOr<std::optional<ByteRangeMap>> merged =
      merge_residual_map(*std::move(generic), residual);
  if (!merged.ok()) return merged.status();
  if (merged->has_value()) executors.generic_map = **std::move(merged);
  t.merged = Clock::now();

  LOG(INFO) << "mw_profile resolved_mapped_execution_plan timings artifact_id=" << artifact_id
            << " target_total_size=" << target_storage.total_size
            << " source_index_bytes=" << (source_index_json ? source_index_json->size() : 0)
            << " tensor_bindings=" << out.representation_work->tensor_bindings.size()
            << " work_items=" << out.typed_work->items.size()
            << " parse_source_index_sec=" << seconds(t.start, t.source_parsed)
            << " init_plan_sec=" << seconds(t.source_parsed, t.initialized)
            << " work_plan_sec=" << seconds(t.initialized, t.work_compiled)
            << " filter_collective_candidate_sec="
            << seconds(t.work_compiled, t.candidates_filtered)
            << " collective_ranges_sec=" << seconds(t.candidates_filtered, t.ranges_built)
            << " filter_collective_sec=" << seconds(t.ranges_built, t.collective_filtered)
            << " filter_generic_sec="
            << seconds(t.collective_filtered > t.candidates_filtered ? t.collective_filtered
                                                                     : t.candidates_filtered,
                       t.generic_filtered)
            << " merge_executor_sec=" << seconds(t.generic_filtered, t.merged)
            << " collective_candidate_data_bytes=" << candidate_bytes
            << " total_bytes_copied=" << lowering.total_bytes_copied
            << " generic_reused_collective_map=" << (reused ? 1 : 0)
            << " executor_merge_skipped=" << (merge_skipped ? 1 : 0)
            << " total_sec=" << seconds(t.start, t.merged);
  return out;
}

// Returns nullopt when the plan has no view ops, no view plan and an empty view id, meaning the
// artifact is loaded without a variant. Any one of the three is enough to build an identity.
std::optional<store::loading::VariantIdentity> mapped_plan_variant(
    std::string_view artifact_id, const ResolvedMappedTargetPlan& plan, bool client_transforms) {
  const std::string& view_id = plan.selection.view_id();
  if (!plan.view_ops.has_value() && !plan.view_plan.has_value() && view_id.empty()) {
    return std::nullopt;
  }
  store::loading::VariantIdentity variant;
  variant.canonical_artifact_id = std::string(artifact_id);
  // An empty id is left unset, so a variant defined only by ops or a cached plan does not carry an
  // empty string as its view id.
  if (!view_id.empty()) variant.view_id = view_id;
  variant.view_ops = plan.view_ops;
  variant.cached_plan = plan.view_plan;
  variant.canonical_index_json = plan.canonical_index_json;
  variant.skip_view_transform = client_transforms;
  return variant;
}

// Having a view plan is not enough: its transform must be enabled and must list at least one
// tensor.
bool mapped_plan_transforms(const ResolvedMappedTargetPlan& plan) {
  return plan.view_plan.has_value() && plan.view_plan->transform.enabled &&
         !plan.view_plan->transform.tensors.empty();
}

// Resolves the executable plan, lets the planner choose a strategy from it, then copies the parts
// the engine needs. The result is the ingestion namespace's type, not the type of the same name
// that resolve_mapped_execution_plan returns.
absl::StatusOr<store::runtime::ingestion::ResolvedMappedExecutionPlan> build_mapped_engine_plan(
    std::string_view artifact_id, uint64_t canonical_index_generation,
    const store::runtime::ingestion::TargetStorageSet& storages,
    const ResolvedMappedTargetPlan& plan,
    const std::optional<store::loading::VariantIdentity>& variant,
    const std::optional<std::string>& source_index_json, const MappedStrategyInputs& strategy,
    MappedEngineTimings* timings) {
  namespace cr = controller_realization;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  absl::StatusOr<ResolvedMappedExecutionPlan> executable = resolve_mapped_execution_plan(
      artifact_id, canonical_index_generation, storages, plan, variant, source_index_json);
  if (!executable.ok()) return executable.status();
  const Clock::time_point t1 = Clock::now();

  // The planner weighs each item by its kind and its copy shape: a whole-tensor copy (shape 1)
  // reads a source every member of a group reads alike; sliced copies read shards of their own.
  cr::SourceBoundTypedWork planner_work;
  // typed_work and executors can be dereferenced without a test because a successful resolve has
  // set both. The pad item is passed along like any other, with its covered bytes.
  for (const view::TypedWorkItem& item : executable->typed_work->items) {
    planner_work.items.push_back({static_cast<uint8_t>(item.kind),
                                  static_cast<uint8_t>(item.copy_shape), item.covered_bytes});
  }
  cr::SourceBoundLaneMaps lanes;
  // Either map may be unset here, and that is handed on as it is: the planner then receives no map
  // for that lane.
  lanes.executor_fallback_map = executable->executors->generic_map;
  lanes.collective_compatibility_map = executable->executors->collective_map;
  absl::StatusOr<cr::SourceBoundStrategyPlan> planned = cr::plan_collective_execution(
      planner_work, lanes, cr::collective_mode_from_policy(strategy.collective_policy),
      strategy.settings, strategy.topology, strategy.planner_flags);
  if (!planned.ok()) return planned.status();
  const Clock::time_point t2 = Clock::now();
  // A null timings pointer means the caller wants no figures. The fields are written only after
  // planning succeeds, so an earlier error leaves the caller's struct unchanged.
  if (timings != nullptr) {
    timings->build_resolved_plan_sec = seconds(t0, t1);
    timings->strategy_plan_sec = seconds(t1, t2);
  }

  store::runtime::ingestion::ResolvedMappedExecutionPlan engine_plan;
  engine_plan.artifact_id = std::string(artifact_id);
  engine_plan.index_generation = canonical_index_generation;
  engine_plan.variant = variant;
  engine_plan.canonical_index_json = plan.canonical_index_json;
  engine_plan.storages = storages.storages;
  engine_plan.total_size = storages.total_size;
  engine_plan.representation_transform_contract = executable->representation_work;
  engine_plan.representation_work_plan = executable->typed_work;
  // The two executor maps are not copied into the engine plan by this function. They went to the
  // planner as lanes, and its strategy plan is what gets stored.
  engine_plan.source_bound_strategy_plan = *std::move(planned);
  return engine_plan;
}

}  // namespace marrowgate::daemon::materialization_target_plan
