/*
 * Turns a client's view declaration into a validated registration, or refuses it, by compiling its
 * plan and judging the plan's byte ranges against the canonical space. The plan's ranges are first
 * merged into sorted, disjoint spans; both the count of covered bytes and the coverage rules rest
 * on that form. Positions are checked as well as counts, since a matching count says nothing about
 * where the bytes lie. The other functions are stateless helpers on the same spans and plans, and
 * they treat an end past 64 bits by clipping it, where validation mostly refuses it.
 */
#include "core/store/runtime/metadata/view_registration.h"

#include <algorithm>
#include <utility>

#include "absl/container/btree_set.h"
#include "absl/status/status.h"
#include "core/common/status_macros.h"
#include "core/store/runtime/metadata/view_id.h"

namespace marrowgate::store::runtime::metadata {
namespace {

using materialization::view::SourceRange;
using materialization::view::ViewPlan;

absl::Status invalid(std::string_view message) {
  return absl::InvalidArgumentError(std::string(message));
}

// Shared by the overflow, count and position checks, so a caller sees the same refusal whichever
// of them fails first.
constexpr std::string_view kExceedsCanonicalSpace =
    "view registration exceeds canonical byte space";

// End of [offset, offset + length); false when it passes 2^64.
bool end_of(uint64_t offset, uint64_t length, uint64_t* end) {
  // On overflow *end still receives the wrapped sum, so callers must test the result before using
  // it: they either refuse or put UINT64_MAX in its place.
  return !__builtin_add_overflow(offset, length, end);
}

// Every canonical span ends inside the canonical space, and for a piece every view byte lands
// inside the registration's buffer, which holds the view. Counts alone let a view whose ranges
// lie past either end pass: its commit would publish chunks of bytes the artifact does not have,
// and a piece's readers would be sent past the end of its registered memory.
absl::Status check_destinations(const ValidatedViewRegistration& out, uint64_t total_size_bytes) {
  // With a canonical size of 100, a span at 90 of length 20 covers only 20 bytes and passes a
  // count check, but ends at 110 and is refused here.
  for (const CanonicalSpan& span : out.canonical_spans) {
    uint64_t end = 0;
    if (!end_of(span.offset, span.length, &end) || end > out.canonical_total_bytes) {
      return invalid(kExceedsCanonicalSpace);
    }
  }
  if (out.registration_kind != ViewRegistrationKind::kPiece) return absl::OkStatus();
  for (const SourceRange& range : out.plan.source_ranges) {
    uint64_t end = 0;
    // An empty range places no bytes, so its view offset is not judged.
    if (range.length == 0) continue;
    if (!end_of(range.dst_offset, range.length, &end) || end > total_size_bytes) {
      return invalid(kExceedsCanonicalSpace);
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<ValidatedViewRegistration> validate_view_registration(
    const ViewRegistrationInput& input, std::string_view canonical_index_json,
    uint64_t total_size_bytes) {
  if (canonical_index_json.empty()) {
    return invalid("view registration requires inline canonical index data");
  }
  if (input.spec.tensors.empty() && input.spec.tensor_names.empty()) {
    return invalid("view registration requires a view spec or tensor_names");
  }
  // Only the unspecified values are refused: another placement is the client's, another kind is
  // judged as a canonical view.
  if (input.placement == TransformPlacement::kUnspecified) {
    return invalid("view registration requires explicit placement");
  }
  if (input.registration_kind == ViewRegistrationKind::kUnspecified) {
    return invalid("view.registration_kind must be specified");
  }
  ValidatedViewRegistration out;
  // Copies the whole request into the base part of the result; the steps below fill in or replace
  // fields on top of it.
  static_cast<ViewRegistrationInput&>(out) = input;
  // The id depends on the spec's ops and the canonical index; tensor_names is not an argument. An
  // id sent by the client is only compared with it, never adopted in its place.
  MG_ASSIGN_OR_RETURN(const std::string view_id, materialization::view::compute_view_id_from_ops(
                                                     input.spec.tensors, canonical_index_json));
  if (out.view_id.empty()) {
    out.view_id = view_id;
  } else if (out.view_id != view_id) {
    return invalid("view_id does not match view spec");
  }
  out.view_spec_json =
      materialization::view::view_spec_to_json(input.spec.tensors, input.spec.tensor_names);
  if (input.spec.tensor_names.empty()) {
    MG_ASSIGN_OR_RETURN(out.plan, materialization::view::compile_view_plan(canonical_index_json,
                                                                           input.spec.tensors));
  } else {
    MG_ASSIGN_OR_RETURN(out.plan,
                        materialization::view::compile_view_plan_for_subset(
                            canonical_index_json, input.spec.tensors, input.spec.tensor_names));
  }
  // Adds up range lengths as they stand, so canonical bytes read by two ranges count twice here.
  for (const SourceRange& range : out.plan.source_ranges) {
    if (__builtin_add_overflow(out.view_size_bytes, range.length, &out.view_size_bytes)) {
      return invalid(kExceedsCanonicalSpace);
    }
  }
  out.plan_view_size_bytes = out.plan.total_bytes;
  // Merging comes before counting so that shared bytes count once: ranges [0, 60) and [40, 100)
  // give 100 covered bytes, while view_size_bytes is 120.
  out.canonical_spans = merge_canonical_spans(out.plan.source_ranges);
  for (const CanonicalSpan& span : out.canonical_spans) {
    // Merged spans are disjoint inside [0, 2^64), so the sum only reaches 2^64 for the whole space.
    if (__builtin_add_overflow(out.canonical_covered_bytes, span.length,
                               &out.canonical_covered_bytes)) {
      return invalid(kExceedsCanonicalSpace);
    }
  }

  if (input.registration_kind == ViewRegistrationKind::kPiece) {
    // For a piece, total_size_bytes is the size of its own buffer, so the canonical size cannot be
    // taken from it and must be given.
    if (input.canonical_size_bytes == 0) {
      return invalid("piece registration requires canonical_size_bytes");
    }
    out.canonical_total_bytes = input.canonical_size_bytes;
    if (out.canonical_covered_bytes > out.canonical_total_bytes) {
      return invalid(kExceedsCanonicalSpace);
    }
    MG_RETURN_IF_ERROR(check_destinations(out, total_size_bytes));
    // Runs after the position checks, so spans that reach this point lie inside the canonical
    // space.
    if (spans_cover_fully(out.canonical_spans, out.canonical_total_bytes)) {
      return invalid(
          "piece registration must not fully cover canonical bytes; use "
          "registration_kind=CANONICAL");
    }
  } else {
    if (input.canonical_size_bytes != 0 && input.canonical_size_bytes != total_size_bytes) {
      return invalid("view.canonical_size_bytes must match total_size_bytes");
    }
    // A given size equals total_size_bytes by now, so both branches yield the same value.
    out.canonical_total_bytes =
        input.canonical_size_bytes != 0 ? input.canonical_size_bytes : total_size_bytes;
    if (out.canonical_covered_bytes > out.canonical_total_bytes) {
      return invalid(kExceedsCanonicalSpace);
    }
    MG_RETURN_IF_ERROR(check_destinations(out, total_size_bytes));
    // Comparing counts is enough to find gaps, because the spans are disjoint and already known to
    // lie inside the space. With a size of 100, spans [0, 40) and [50, 100) cover 90 and are
    // refused.
    if (out.canonical_covered_bytes < out.canonical_total_bytes) {
      return invalid(
          "canonical view registration must fully cover canonical bytes; use "
          "registration_kind=PIECE for partial");
    }
  }
  // Ranges sent by the client are dropped without being compared.
  out.ranges = out.canonical_spans;
  return out;
}

std::vector<CanonicalSpan> merge_canonical_spans(const std::vector<SourceRange>& ranges) {
  std::vector<CanonicalSpan> spans;
  spans.reserve(ranges.size());
  for (const SourceRange& range : ranges) {
    if (range.length == 0) continue;
    uint64_t end = 0;
    if (!end_of(range.src_offset, range.length, &end)) end = UINT64_MAX;
    spans.push_back({range.src_offset, end - range.src_offset});
  }
  // Ordering by offset lets one pass merge everything, since a span can then only touch the last
  // merged one. Ties may come in any order because the merge keeps the larger end.
  std::sort(spans.begin(), spans.end(),
            [](const CanonicalSpan& a, const CanonicalSpan& b) { return a.offset < b.offset; });
  std::vector<CanonicalSpan> merged;
  for (const CanonicalSpan& span : spans) {
    // Ends do not overflow: every span was clipped to end at or below 2^64 - 1.
    if (!merged.empty() && span.offset <= merged.back().offset + merged.back().length) {
      CanonicalSpan& last = merged.back();
      // The max keeps a span nested in the last one from shortening it: [0, 100) followed by [10,
      // 20) stays [0, 100).
      last.length = std::max(last.offset + last.length, span.offset + span.length) - last.offset;
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

// Keeps one entry per plan range in plan order, empty ones included. Nothing is merged, because
// neighbours in canonical space may lie apart in the view.
std::vector<loader::IngestionRange> ingestion_ranges(const ViewPlan& plan) {
  std::vector<loader::IngestionRange> out;
  out.reserve(plan.source_ranges.size());
  for (const SourceRange& range : plan.source_ranges) {
    out.push_back({range.src_offset, range.dst_offset, range.length, 0});
  }
  return out;
}

bool spans_cover_fully(const std::vector<CanonicalSpan>& spans, uint64_t size) {
  if (size == 0) return true;
  // Everything below `frontier` is covered. For a size of 100, [0, 40) moves it to 40 and [40,
  // 100) completes the cover, while [50, 100) would start past 40 and reveal a gap. Unsorted spans
  // could report a gap that a later span fills.
  uint64_t frontier = 0;
  for (const CanonicalSpan& span : spans) {
    uint64_t end = 0;
    if (!end_of(span.offset, span.length, &end)) end = UINT64_MAX;
    if (span.length == 0 || end <= frontier) continue;
    if (span.offset > frontier) return false;
    if (end >= size) return true;
    frontier = end;
  }
  // Reached when the spans run out before `size`, an empty list included.
  return frontier >= size;
}

std::vector<uint64_t> covered_chunk_indices(const std::vector<CanonicalSpan>& spans,
                                            uint64_t chunk_bytes) {
  if (chunk_bytes == 0) return {};
  // The set sorts the indexes and drops duplicates that overlapping spans would produce.
  absl::btree_set<uint64_t> chunks;
  for (const CanonicalSpan& span : spans) {
    if (span.length == 0) continue;
    uint64_t end = 0;
    if (!end_of(span.offset, span.length, &end)) end = UINT64_MAX;
    // The end is rounded down and the start up, so partly covered chunks fall away. With chunks of
    // 4, span [3, 13) gives last = 12 and first = 4, hence chunks 1 and 2; span [5, 7) gives last
    // = 4 and first = 8, hence none.
    const uint64_t last = end - end % chunk_bytes;  // end rounded down
    uint64_t first =
        span.offset % chunk_bytes == 0 ? span.offset : span.offset - span.offset % chunk_bytes;
    // Rounding up passes 2^64 only when the span starts inside the last chunk of the 64-bit range,
    // where no whole chunk can follow.
    if (first != span.offset && __builtin_add_overflow(first, chunk_bytes, &first)) continue;
    // Both bounds are multiples of chunk_bytes, so the step lands exactly on `last` and cannot
    // overflow.
    for (uint64_t position = first; position < last; position += chunk_bytes) {
      chunks.insert(position / chunk_bytes);
    }
  }
  return std::vector<uint64_t>(chunks.begin(), chunks.end());
}

}  // namespace marrowgate::store::runtime::metadata
