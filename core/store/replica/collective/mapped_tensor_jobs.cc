/*
 * Decides which tensors of a mapped load can be delivered as whole tensor jobs. Participant 0's
 * copy items, sorted by source offset, are the candidates. Each becomes a draft job that is
 * checked against every participant in turn: the same request, a destination filled by data
 * segments, a lane map that agrees with the bytes the job reads, and one storage to write into. A
 * draft enters the plan only after the last participant passes, and a failed check drops that
 * tensor alone. The covered ranges are merged once all jobs are known.
 */
#include "core/store/replica/collective/mapped_tensor_jobs.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"
#include "core/store/replica/collective/tensor_jobs.h"

namespace marrowgate::store::replica {
namespace {

using loader::ByteRangeMap;
using materialization::view::CoordinateSelection;
using materialization::view::TypedWorkItem;
using materialization::view::TypedWorkKind;

// The planner reads axes[0] after this check, so it rules out scalar selections and any axis count
// other than one.
bool single_axis(const CoordinateSelection& s) { return !s.selects_scalar && s.axes.size() == 1; }

// The job `first` makes, before its slices: the tensor from participant 0's source slice.
bool start_job(const TypedWorkItem& first, CollectiveTensorJob& job) {
  absl::StatusOr<CollectiveTensorJob> source = tensor_job_source(first.fragments[0].source_spec);
  if (!source.ok()) return false;
  job = *std::move(source);
  job.name = first.dst_name;
  // The planner has already skipped 0 and 1, so a value other than 2 or 3 is above 3 here.
  const uint8_t partition = static_cast<uint8_t>(first.copy_shape);
  job.kind = partition == 2   ? TensorJobKind::kDim0
             : partition == 3 ? TensorJobKind::kDim1
                              : TensorJobKind::kReplicated;
  return true;
}

// Whether the map sends the item's destination to exactly the bytes the job reads for it. The job
// writes the tensor's own bytes at the item's range; where the map fills that range from other
// source bytes (work that disagrees with its map), running the job would write wrong data, so such
// a tensor is left to the byte-range pass, which follows the map.
bool maps_read(const CollectiveTensorJob& job, const ParticipantSlice& slice, uint64_t dst,
               const ByteRangeMap& map) {
  absl::StatusOr<uint64_t> base = tensor_source_offset(job);
  if (!base.ok()) return false;
  uint64_t src = 0;
  switch (job.kind) {
    case TensorJobKind::kReplicated:
      return slice.dst_bytes == job.bytes && map_sends_run(map, dst, *base, job.bytes);
    case TensorJobKind::kDim0: {
      const uint64_t row = dim0_row_bytes(job);
      uint64_t rows = 0;
      // Consecutive rows are one run of the source. With 1024 rows of 4 bytes at base 1000, rows
      // 512..1023 start at 512 * 4 + 1000 = 3048 and take 2048 bytes. axis_start is compared first
      // so that the subtraction cannot wrap.
      if (job.shape.empty() || slice.axis_start > job.shape[0] ||
          slice.axis_count > job.shape[0] - slice.axis_start ||
          __builtin_mul_overflow(row, slice.axis_count, &rows) || rows != slice.dst_bytes ||
          __builtin_mul_overflow(row, slice.axis_start, &src) ||
          __builtin_add_overflow(src, *base, &src)) {
        return false;
      }
      return map_sends_run(map, dst, src, slice.dst_bytes);
    }
    case TensorJobKind::kDim1: {
      const uint64_t rows = job.shape[0];
      uint64_t row_bytes = 0, col = 0, band = 0, total = 0;
      // The last two terms check that the end of the whole tensor fits 64 bits; with at least one
      // row, *base + col below then cannot wrap.
      if (slice.axis_start > job.shape[1] || slice.axis_count > job.shape[1] - slice.axis_start ||
          __builtin_mul_overflow(job.shape[1], job.element_size, &row_bytes) ||
          __builtin_mul_overflow(slice.axis_start, job.element_size, &col) ||
          __builtin_mul_overflow(slice.axis_count, job.element_size, &band) ||
          __builtin_mul_overflow(rows, band, &total) || total != slice.dst_bytes ||
          __builtin_mul_overflow(rows, row_bytes, &total) ||
          __builtin_add_overflow(*base, total, &total)) {
        return false;
      }
      // The source steps by a full row and the target by the band, as the bands are packed.
      // Columns 1..2 of a 3x4 tensor of 2-byte elements at source 0 give band 4, col 2 and
      // row_bytes 8: runs of 4 bytes from source 2, 10 and 18 to dst, dst + 4 and dst + 8.
      return map_sends_runs(map, dst, band, *base + col, row_bytes, band, rows);
    }
    case TensorJobKind::kRect2d:
      return false;
  }
  return false;
}

}  // namespace

bool typed_work_item_before(const TypedWorkItem* a, const TypedWorkItem* b) {
  const uint64_t a_offset =
      a->fragments.empty() ? UINT64_MAX : a->fragments[0].source_spec.logical_offset;
  const uint64_t b_offset =
      b->fragments.empty() ? UINT64_MAX : b->fragments[0].source_spec.logical_offset;
  if (a_offset != b_offset) return a_offset < b_offset;
  if (a->dst_name != b->dst_name) return a->dst_name < b->dst_name;
  const std::string& a_source =
      a->fragments.empty() ? a->dst_name : a->fragments[0].source_spec.name;
  const std::string& b_source =
      b->fragments.empty() ? b->dst_name : b->fragments[0].source_spec.name;
  return a_source < b_source;
}

absl::StatusOr<MappedTensorJobPlan> plan_mapped_tensor_jobs(
    const std::vector<MappedTargetParticipant>& participants) {
  MappedTensorJobPlan plan;
  if (participants.empty()) return plan;
  // Each participant gets a list even when no job is planned, so covered can be indexed by
  // participant.
  plan.covered.resize(participants.size());

  std::vector<std::vector<ByteInterval>> data(participants.size());
  std::vector<absl::flat_hash_map<std::string, const TypedWorkItem*>> index(participants.size());
  for (size_t i = 0; i < participants.size(); ++i) {
    data[i] = data_destination_ranges(participants[i].byte_range_map);
    for (const TypedWorkItem& item : participants[i].work.items) {
      // try_emplace keeps the first copy item of a name; later ones with that name are not used
      // for matching. The pointers refer into participants, which outlives the index.
      if (item.kind == TypedWorkKind::kCopy) index[i].try_emplace(item.dst_name, &item);
    }
  }

  std::vector<const TypedWorkItem*> candidates;
  for (const TypedWorkItem& item : participants[0].work.items) {
    if (item.kind == TypedWorkKind::kCopy) candidates.push_back(&item);
  }
  std::stable_sort(candidates.begin(), candidates.end(), typed_work_item_before);

  for (const TypedWorkItem* t : candidates) {
    const uint8_t partition = static_cast<uint8_t>(t->copy_shape);
    if (t->dst_name.empty() || t->fragments.size() != 1 || partition <= 1 ||
        t->covered_bytes == 0) {
      continue;
    }
    const auto& frag = t->fragments[0];
    // maps_read finds rows and bands by multiplication alone, which holds only for a source packed
    // in row-major order.
    if (frag.source_spec.element_size == 0 ||
        !materialization::view::is_row_major_contiguous(frag.source_spec)) {
      continue;
    }
    if (partition == 2 || partition == 3) {
      if (!single_axis(frag.source_range) || !single_axis(frag.destination_range) ||
          frag.destination_range.axes[0].start != 0) {
        continue;
      }
      if (partition == 3 && (frag.source_spec.shape.size() != 2 || t->dst_spec.shape.size() != 2)) {
        continue;
      }
    }
    MappedTensorJob planned;
    if (!start_job(*t, planned.job)) continue;
    bool ok = true;
    std::vector<ByteInterval> ranges;
    for (size_t i = 0; ok && i < participants.size(); ++i) {
      const MappedTargetParticipant& p = participants[i];
      auto it = index[i].find(t->dst_name);
      const TypedWorkItem* v = it == index[i].end() ? nullptr : it->second;
      ok = v != nullptr && v->copy_shape == t->copy_shape && v->dst_spec == t->dst_spec &&
           v->fragments == t->fragments && v->covered_bytes != 0;
      if (!ok) break;
      absl::StatusOr<std::pair<uint64_t, uint64_t>> span = item_destination_span(*v);
      uint64_t end = 0;
      ok = span.ok() && !__builtin_add_overflow(span->first, span->second, &end);
      if (!ok) break;
      // This says only that data segments fill the range without a pad or hole; maps_read below
      // checks that they read the right source bytes.
      ok = ranges_cover(data[i], span->first, end);
      if (!ok) break;
      ParticipantSlice slice;
      slice.dst_bytes = span->second;
      slice.kind = planned.job.kind;
      if (planned.job.kind != TensorJobKind::kReplicated) {
        const auto& axis = v->fragments[0].source_range.axes[0];
        // The bounds are checked before the casts below, where a negative start would turn into a
        // huge offset.
        ok = axis.start >= 0 && axis.start < axis.end;
        if (!ok) break;
        slice.axis_start = static_cast<uint64_t>(axis.start);
        slice.axis_count = static_cast<uint64_t>(axis.end - axis.start);
      }
      ok = maps_read(planned.job, slice, span->first, p.byte_range_map);
      if (!ok) break;
      const uint64_t device_ptr = device_pointer_for(p, span->first, span->second);
      ok = device_ptr != 0;
      if (!ok) break;
      CollectiveParticipant destination;
      destination.rank = p.rank;
      destination.device_id = p.device_id;
      destination.device_ptr = device_ptr;
      // destinations, slices and ranges grow together, so entry i of each belongs to participant
      // i.
      planned.destinations.push_back(std::move(destination));
      planned.job.slices.push_back(slice);
      ranges.emplace_back(span->first, end);
    }
    if (!ok) continue;
    // The source figure counts the whole tensor once however many participants receive it; the
    // root figure is participant 0's slice alone.
    plan.tensor_job_source_bytes += planned.job.bytes;
    plan.tensor_job_root_dst_bytes += planned.job.slices[0].dst_bytes;
    for (size_t i = 0; i < participants.size(); ++i) plan.covered[i].push_back(ranges[i]);
    planned.ranges = std::move(ranges);
    plan.jobs.push_back(std::move(planned));
  }
  // Jobs were added in source order, so until here a list need not be sorted by mapped byte, and
  // build_mapped_collective_segments takes merged lists.
  for (std::vector<ByteInterval>& c : plan.covered) merge_byte_ranges(c);
  return plan;
}

}  // namespace marrowgate::store::replica
