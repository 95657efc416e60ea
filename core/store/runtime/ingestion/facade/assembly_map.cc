#include "core/store/runtime/ingestion/facade/assembly_map.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/document_bounds.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "core/store/replica/canonical_byte_range_map.h"
#include "core/store/runtime/metadata/view_spec.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::runtime::ingestion {
namespace {

using json = nlohmann::json;
using loader::ByteRangeMap;
using loader::ByteRangeSegment;
using loader::ByteRangeSegmentKind;

constexpr uint32_t kViewTransportWaitMs = 30000;

using materialization::view::TensorTransform;
using materialization::view::TransformPlan;

// A strided tensor with more row gaps than this inside its view tensor gives up its claim to the
// whole view tensor rather than cutting its piece into that many claims.
constexpr size_t kMaxOverwrittenRangesPerTensor = size_t{1} << 16;

// What canonicalizing a piece of this view runs: the plan's inverse transforms, whose permutation
// turns the view's dimension order back into the stored one, at the tensors' view offsets, where
// the piece holds them. The forward transforms run in their place undid only permutations that
// are their own inverse (one swap): a 3-cycle over dimensions of equal size passed every shape
// check and was turned back into wrong bytes.
absl::StatusOr<TransformPlan> canonicalizing_transforms(
    const materialization::view::ViewPlan& plan) {
  TransformPlan out = plan.inverse_transform;
  if (out.tensors.size() != plan.transform.tensors.size()) {
    return absl::InternalError("view plan's inverse transforms do not pair with its transforms");
  }
  for (size_t i = 0; i < out.tensors.size(); ++i) {
    if (out.tensors[i].name != plan.transform.tensors[i].name) {
      return absl::InternalError(absl::StrCat("view plan's inverse transform of tensor ",
                                              plan.transform.tensors[i].name, " is missing"));
    }
    out.tensors[i].dst_offset = plan.transform.tensors[i].dst_offset;
  }
  return out;
}

// Appends the view ranges of transposed tensor `t` that its piece no longer holds the canonical
// bytes of. The forward rewrite wrote the view tensor contiguously over count * element_size
// bytes from the tensor's view offset; canonicalizing writes each element back where it is stored
// and leaves every other byte of that stretch holding view elements. Those bytes' canonical
// contents (the gaps between the rows of a strided tensor, the bytes before a tensor stored at a
// storage offset) are not in the piece: claimed by it, they were assembled as wrong bytes.
// A transform the canonicalization refuses (bad sizes or strides) adds nothing here.
void append_overwritten_view_bytes(const TensorTransform& t, std::vector<CanonicalRange>& out) {
  const uint64_t elem = t.element_size;
  if (t.permutation.empty() || elem == 0 || t.src_shape.size() != t.src_stride.size()) return;
  struct Dim {
    uint64_t size;
    uint64_t stride;  // in bytes
  };
  std::vector<Dim> dims;
  uint64_t count = 1;
  for (size_t i = 0; i < t.src_shape.size(); ++i) {
    if (t.src_shape[i] < 0 || t.src_stride[i] < 0) return;
    const auto size = static_cast<uint64_t>(t.src_shape[i]);
    uint64_t stride = 0;
    if (__builtin_mul_overflow(count, size, &count) ||
        __builtin_mul_overflow(static_cast<uint64_t>(t.src_stride[i]), elem, &stride)) {
      return;
    }
    if (size > 1) dims.push_back({size, stride});
  }
  uint64_t written_end = 0;
  if (count == 0 || __builtin_mul_overflow(count, elem, &written_end) ||
      __builtin_add_overflow(t.dst_offset, written_end, &written_end)) {
    return;
  }
  const CanonicalRange all_written{t.dst_offset, written_end - t.dst_offset};

  // Dimensions by ascending stride. The innermost ones that continue each other make runs of
  // consecutive element bytes; every outer one must step past all bytes inside it, so that its
  // runs come in ascending view offsets and never overlap. A layout that does not (elements
  // shared or interleaved) is not worked out: its piece claims none of the written bytes.
  std::sort(dims.begin(), dims.end(),
            [](const Dim& a, const Dim& b) { return a.stride < b.stride; });
  uint64_t run = elem;
  size_t inner = 0;
  while (inner < dims.size() && dims[inner].stride == run) run *= dims[inner++].size;
  uint64_t first = 0;  // view offset of the first stored element
  uint64_t reach = run;
  bool nested = !__builtin_mul_overflow(t.storage_offset, elem, &first) &&
                !__builtin_add_overflow(t.dst_offset, first, &first);
  for (size_t k = inner; nested && k < dims.size(); ++k) {
    uint64_t span = 0;
    nested = dims[k].stride >= reach &&
             !__builtin_mul_overflow(dims[k].size - 1, dims[k].stride, &span) &&
             !__builtin_add_overflow(span, reach, &reach);
  }
  uint64_t last_end = 0;  // every run ends by it: no run's end below overflows
  if (!nested || __builtin_add_overflow(first, reach, &last_end)) {
    out.push_back(all_written);
    return;
  }

  std::vector<CanonicalRange> lost;
  std::vector<uint64_t> index(dims.size(), 0);  // of the outer dimensions, from `inner` on
  uint64_t at = first;                          // start of the current run
  uint64_t covered = t.dst_offset;              // written bytes before it are accounted for
  while (at < written_end) {
    if (at > covered) {
      if (lost.size() == kMaxOverwrittenRangesPerTensor) {
        out.push_back(all_written);
        return;
      }
      lost.push_back({covered, at - covered});
    }
    covered = std::max(covered, at + run);
    if (covered >= written_end) break;
    // The next run: the outer dimension of the smallest stride steps first.
    size_t k = inner;
    for (; k < dims.size(); ++k) {
      if (++index[k] < dims[k].size) {
        at += dims[k].stride;
        break;
      }
      at -= (dims[k].size - 1) * dims[k].stride;
      index[k] = 0;
    }
    if (k == dims.size()) break;  // every run seen
  }
  if (covered < written_end) lost.push_back({covered, written_end - covered});
  out.insert(out.end(), lost.begin(), lost.end());
}

// The view ranges of a piece's plan whose canonical bytes the piece does not hold, normalised.
std::vector<CanonicalRange> overwritten_view_bytes(const TransformPlan& plan) {
  std::vector<CanonicalRange> lost;
  if (!plan.enabled) return lost;
  for (const TensorTransform& t : plan.tensors) append_overwritten_view_bytes(t, lost);
  normalize_canonical_ranges(lost);
  return lost;
}

// The pieces of copy segment `s` of source `source_index`'s plan: its bytes less the view ranges
// `lost` (normalised).
void append_held_pieces(const ByteRangeSegment& s, std::span<const CanonicalRange> lost,
                        uint32_t source_index, std::vector<AssemblyPiece>& pieces) {
  auto hold = [&](uint64_t from, uint64_t to) {
    if (to > from) {
      pieces.push_back({s.src_offset + (from - s.dst_offset), to - from, source_index, from});
    }
  };
  const uint64_t end = s.dst_offset + s.length;
  auto it = std::lower_bound(
      lost.begin(), lost.end(), s.dst_offset,
      [](const CanonicalRange& r, uint64_t at) { return r.offset + r.length <= at; });
  uint64_t at = s.dst_offset;
  for (; it != lost.end() && it->offset < end && at < end; ++it) {
    hold(at, std::min(it->offset, end));
    at = std::max(at, it->offset + it->length);
  }
  if (at < end) hold(at, end);
}

std::vector<AssemblyTargetSegment> to_target_segments(const ByteRangeMap& map) {
  std::vector<AssemblyTargetSegment> out;
  out.reserve(map.segments.size());
  for (const ByteRangeSegment& s : map.segments) {
    if (s.length == 0) continue;
    if (s.kind == ByteRangeSegmentKind::kPad) {
      out.push_back({true, 0, s.dst_offset, s.length});
    } else {
      out.push_back({false, s.src_offset, s.dst_offset, s.length});
    }
  }
  return out;
}

// An offset or size of a canonical index entry as an unsigned 64-bit number: integers converted
// (a negative one wraps), other numbers truncated toward zero. A value no 64-bit integer holds,
// or one that is not a number, is refused.
absl::StatusOr<uint64_t> index_number(const json& value, const std::string& tensor) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) return static_cast<uint64_t>(value.get<int64_t>());
  if (value.is_number_float()) {
    const double truncated = std::trunc(value.get<double>());
    // 2^64 and -2^63: the first values past what the conversions below can take.
    if (truncated < 18446744073709551616.0 && truncated >= -9223372036854775808.0) {
      return truncated >= 0 ? static_cast<uint64_t>(truncated)
                            : static_cast<uint64_t>(static_cast<int64_t>(truncated));
    }
    return absl::OutOfRangeError(absl::StrCat(
        "canonical index entry offset or size does not fit 64 bits for tensor ", tensor));
  }
  return absl::InvalidArgumentError(
      absl::StrCat("canonical index entry offset and size must be numbers for tensor ", tensor));
}

}  // namespace

absl::StatusOr<uint64_t> canonical_index_total_size(std::string_view canonical_index_json) {
  if (canonical_index_json.empty()) {
    return absl::InvalidArgumentError("canonical index JSON must not be empty");
  }
  MG_RETURN_IF_ERROR(common::check_json_document(canonical_index_json, "canonical index JSON"));
  json doc;
  try {
    doc = json::parse(canonical_index_json.begin(), canonical_index_json.end(), /*cb=*/nullptr,
                      /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(
        absl::StrCat("Failed to parse canonical index JSON: ", e.what()));
  }
  if (!doc.is_object()) return absl::InvalidArgumentError("canonical index JSON must be an object");
  uint64_t largest_end = 0;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const json& entry = it.value();
    if (!entry.is_array() || entry.size() < 2) continue;
    MG_ASSIGN_OR_RETURN(const uint64_t offset, index_number(entry[0], it.key()));
    MG_ASSIGN_OR_RETURN(const uint64_t size, index_number(entry[1], it.key()));
    if (size > std::numeric_limits<uint64_t>::max() - offset) {
      return absl::OutOfRangeError(
          absl::StrCat("canonical index entry offset + size overflows for tensor ", it.key()));
    }
    largest_end = std::max(largest_end, offset + size);
  }
  if (largest_end == 0) return absl::InvalidArgumentError("canonical index total_size is zero");
  return largest_end;
}

absl::StatusOr<std::vector<AssemblyTargetSegment>> canonical_target_segments(
    std::string_view canonical_index_json, uint64_t total_size) {
  MG_ASSIGN_OR_RETURN(ByteRangeMap map, loader::byte_range_map_from_canonical_index(
                                            canonical_index_json, total_size));
  return to_target_segments(map);
}

std::vector<AssemblyTargetSegment> target_segments_from_view_plan(
    const materialization::view::ViewPlan& plan) {
  return to_target_segments(plan.selection.map);
}

std::vector<AssemblyTargetSegment> target_segments_from_view_plan(
    const materialization::view::CompactViewPlan& plan) {
  return to_target_segments(plan.selection.map);
}

void normalize_canonical_ranges(std::vector<CanonicalRange>& ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const CanonicalRange& a, const CanonicalRange& b) { return a.offset < b.offset; });
  std::vector<CanonicalRange> merged;
  merged.reserve(ranges.size());
  for (const CanonicalRange& r : ranges) {
    if (r.length == 0) continue;
    if (!merged.empty()) {
      CanonicalRange& last = merged.back();
      const uint64_t last_end = last.offset + last.length;
      if (r.offset <= last_end) {
        const uint64_t end = std::max(last_end, r.offset + r.length);
        last.length = end - last.offset;
        continue;
      }
    }
    merged.push_back(r);
  }
  ranges = std::move(merged);
}

std::string format_canonical_ranges(std::span<const CanonicalRange> ranges, size_t max_items) {
  const size_t shown = std::min(ranges.size(), std::max<size_t>(max_items, 1));
  std::string out;
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    absl::StrAppend(&out, "[", ranges[i].offset, "+", ranges[i].length, ")");
  }
  if (ranges.size() > shown) out += ", ...";
  return out;
}

void normalize_assembly_pieces(std::vector<AssemblyPiece>& pieces) {
  std::stable_sort(
      pieces.begin(), pieces.end(), [](const AssemblyPiece& a, const AssemblyPiece& b) {
        return a.canonical_offset != b.canonical_offset ? a.canonical_offset < b.canonical_offset
                                                        : a.source_index < b.source_index;
      });
  std::vector<AssemblyPiece> kept;
  kept.reserve(pieces.size());
  for (const AssemblyPiece& p : pieces) {
    if (p.length == 0) continue;
    if (kept.empty()) {
      kept.push_back(p);
      continue;
    }
    AssemblyPiece& last = kept.back();
    const uint64_t last_end = last.canonical_offset + last.length;
    const uint64_t end = p.canonical_offset + p.length;
    if (last_end <= p.canonical_offset) {
      kept.push_back(p);
      continue;
    }
    // Overlap. The same source extends the kept piece only where its view offsets continue the
    // kept ones. Extended regardless, the kept piece would be read past its end at view offsets
    // that hold other bytes of the view: wrong bytes assembled. Otherwise the new piece is
    // treated as another source's.
    const uint64_t shift = p.canonical_offset - last.canonical_offset;
    const bool continues = p.source_index == last.source_index &&
                           p.view_offset >= last.view_offset &&
                           p.view_offset - last.view_offset == shift;
    if (continues) {
      last.length = std::max(last_end, end) - last.canonical_offset;
      continue;
    }
    if (end <= last_end) continue;
    const uint64_t skip = last_end - p.canonical_offset;
    kept.push_back({last_end, end - last_end, p.source_index, p.view_offset + skip});
  }
  pieces = std::move(kept);
}

absl::Status build_assembly_byte_range_map(std::span<const AssemblyTargetSegment> targets,
                                           std::span<const AssemblyPiece> pieces,
                                           uint32_t num_sources, uint64_t target_size,
                                           ByteRangeMap* out,
                                           std::vector<CanonicalRange>* missing) {
  if (out == nullptr) return absl::InvalidArgumentError("assembly map output must not be null");
  std::vector<CanonicalRange> gaps;
  ByteRangeMap draft;
  draft.total_bytes = target_size;
  draft.num_sources = num_sources;
  draft.segments.reserve(pieces.size() + 2 * targets.size());
  for (const AssemblyTargetSegment& t : targets) {
    if (t.length == 0) continue;
    if (t.fill) {
      draft.segments.push_back({ByteRangeSegmentKind::kPad, t.dst_offset, t.length, 0, 0});
      continue;
    }
    const uint64_t c = t.canonical_offset;
    if (t.length > std::numeric_limits<uint64_t>::max() - c) {
      return absl::OutOfRangeError("assembly target segment overflows 64 bits");
    }
    const uint64_t range_end = c + t.length;
    // The last piece starting at or before c; the first piece when none does.
    auto after = std::upper_bound(
        pieces.begin(), pieces.end(), c,
        [](uint64_t value, const AssemblyPiece& p) { return value < p.canonical_offset; });
    size_t i = after == pieces.begin() ? 0 : static_cast<size_t>(after - pieces.begin()) - 1;
    uint64_t h = c;
    while (h < range_end) {
      while (i < pieces.size() && pieces[i].canonical_offset + pieces[i].length <= h) ++i;
      if (i == pieces.size() || pieces[i].canonical_offset > h) {
        const uint64_t stop =
            i == pieces.size() ? range_end : std::min(pieces[i].canonical_offset, range_end);
        gaps.push_back({h, stop - h});
        h = stop;
        continue;
      }
      const AssemblyPiece& p = pieces[i];
      const uint64_t stop = std::min(p.canonical_offset + p.length, range_end);
      draft.segments.push_back({ByteRangeSegmentKind::kSource, t.dst_offset + (h - c), stop - h,
                                p.view_offset + (h - p.canonical_offset), p.source_index});
      h = stop;
    }
  }
  normalize_canonical_ranges(gaps);
  if (missing != nullptr) *missing = gaps;
  if (!gaps.empty()) {
    *out = std::move(draft);
    return absl::OkStatus();
  }
  MG_ASSIGN_OR_RETURN(*out, loader::make_byte_range_map(std::move(draft)));
  return absl::OkStatus();
}

absl::StatusOr<AssemblyMap> build_assembly_map(
    const AssemblyMapRequest& request,
    const std::optional<absl::flat_hash_set<std::string>>& view_filter) {
  if (request.client == nullptr) {
    return absl::FailedPreconditionError("GlobalStoreClient not connected");
  }
  MG_ASSIGN_OR_RETURN(std::vector<components::ArtifactViewRecord> listed,
                      request.client->list_views(request.assembly_id));
  std::vector<components::ArtifactViewRecord> kept;
  kept.reserve(listed.size());
  for (components::ArtifactViewRecord& view : listed) {
    if (view.view_id.empty()) continue;
    if (view_filter.has_value() && !view_filter->contains(view.view_id)) continue;
    kept.push_back(std::move(view));
  }
  return build_assembly_map_from_views(request, std::move(kept));
}

absl::StatusOr<AssemblyMap> build_assembly_map_from_views(
    const AssemblyMapRequest& request, std::vector<components::ArtifactViewRecord> views) {
  if (views.empty()) {
    return absl::NotFoundError(
        absl::StrCat("no views found for assembly_id=", request.assembly_id));
  }
  if (request.client == nullptr) {
    return absl::FailedPreconditionError("GlobalStoreClient not connected");
  }
  std::stable_sort(views.begin(), views.end(),
                   [](const components::ArtifactViewRecord& a,
                      const components::ArtifactViewRecord& b) { return a.view_id < b.view_id; });
  AssemblyMap result;
  std::vector<AssemblyPiece> pieces;
  for (const components::ArtifactViewRecord& view : views) {
    if (view.view_id.empty()) continue;
    if (view.canonical_ranges.empty()) {
      return absl::FailedPreconditionError(
          absl::StrCat("coverage metadata missing for view_id=", view.view_id));
    }
    if (request.expected_canonical_size != 0 && view.canonical_total_bytes != 0 &&
        view.canonical_total_bytes != request.expected_canonical_size) {
      return absl::FailedPreconditionError(absl::StrCat(
          "canonical size mismatch for view_id=", view.view_id,
          " expected=", request.expected_canonical_size, " got=", view.canonical_total_bytes));
    }
    MG_ASSIGN_OR_RETURN(materialization::view::ParsedViewSpec spec,
                        materialization::view::parse_view_spec_json(view.view_spec_json));
    absl::StatusOr<materialization::view::ViewPlan> plan =
        spec.tensor_names.empty()
            ? materialization::view::compile_view_plan(request.canonical_index_json, spec.tensors)
            : materialization::view::compile_view_plan_for_subset(request.canonical_index_json,
                                                                  spec.tensors, spec.tensor_names);
    if (!plan.ok()) return plan.status();
    absl::StatusOr<components::ReplicaTransportAssignment> transport =
        request.client->request_view_transport(view.view_id,
                                               {.artifact_id = request.assembly_id,
                                                .source_node_id = request.endpoint.source_node_id,
                                                .source_address = request.endpoint.source_address,
                                                .source_port = request.endpoint.source_port,
                                                .device = request.target_device,
                                                .timeout_ms = kViewTransportWaitMs});
    if (absl::IsNotFound(transport.status())) continue;
    if (!transport.ok()) return transport.status();
    // The lease exists before anything else can fail, so every failure completes the transport.
    components::TransportLeaseScope lease(request.client.get(), transport->transport_id);
    if (view.view_size_bytes != 0 && view.view_size_bytes != transport->source.memory_size) {
      return absl::FailedPreconditionError(
          absl::StrCat("view size mismatch for view_id=", view.view_id,
                       " expected=", view.view_size_bytes, " got=", transport->source.memory_size));
    }
    const uint32_t source_index = static_cast<uint32_t>(result.sources.size());
    // The compiler places each transpose at its tensor's view offset already. Its storage offset
    // stays as compiled: it names where the stored tensor starts inside the tensor's canonical
    // bytes, which canonicalizing the piece must write back to. A storage offset of 0 there would
    // put a tensor stored past the start of its entry at the entry's start: wrong bytes.
    MG_ASSIGN_OR_RETURN(TransformPlan canonicalizing, canonicalizing_transforms(*plan));
    result.sources.push_back(AssemblyPieceSource{view.view_id, *std::move(transport),
                                                 view.view_size_bytes, request.client,
                                                 std::move(lease), std::move(canonicalizing)});
    // Cut by view offset, not by segment: the plan's map merges a transposed tensor's segment
    // into the one before it where their canonical bytes continue each other.
    const std::vector<CanonicalRange> lost = overwritten_view_bytes(plan->transform);
    for (const ByteRangeSegment& s : plan->selection.map.segments) {
      if (s.kind != ByteRangeSegmentKind::kSource || s.length == 0) continue;
      append_held_pieces(s, lost, source_index, pieces);
    }
  }
  if (result.sources.empty()) {
    return absl::NotFoundError(
        absl::StrCat("no available piece replicas for assembly_id=", request.assembly_id));
  }
  normalize_assembly_pieces(pieces);
  MG_RETURN_IF_ERROR(build_assembly_byte_range_map(
      request.targets, pieces, static_cast<uint32_t>(result.sources.size()), request.target_size,
      &result.map, &result.missing_ranges));
  return result;
}

}  // namespace marrowgate::store::runtime::ingestion
