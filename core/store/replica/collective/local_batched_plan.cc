/*
 * Turns one participant's tensor jobs into disk reads, device copies and pack jobs, and answers
 * beforehand whether that path can take the work. plan_local_batched_load performs no checks of
 * its own, so the order in summarize_local_batched_load matters: build the jobs, refuse storage
 * offsets, plan, then test the dim1 jobs that the plan kept. Byte totals stop at the 64-bit
 * maximum instead of wrapping, so an absurd size stays large. No state outlives a call.
 */
#include "core/store/replica/collective/local_batched_plan.h"

#include <algorithm>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/store/replica/collective/tensor_jobs.h"

namespace marrowgate::store::replica {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The test compares b with the room left above a, because a + b could itself wrap before it was
// compared.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kMax - a ? kMax : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

}  // namespace

LocalBatchedPlan plan_local_batched_load(const std::vector<CollectiveTensorJob>& jobs) {
  LocalBatchedPlan plan;
  plan.jobs = jobs;
  LocalBatchedCounters& c = plan.counters;
  struct Seen {
    uint64_t dst_offset;
  };
  // Keyed by (source start, length): the first destination a source range went to.
  absl::flat_hash_map<std::pair<uint64_t, uint64_t>, Seen> seen;
  std::vector<DirectSegment> segments;
  for (const CollectiveTensorJob& job : jobs) {
    if (job.slices.empty()) continue;
    // A plan serves one participant, so slices after the first are not read.
    const ParticipantSlice& slice = job.slices[0];
    if (slice.dst_bytes == 0) continue;
    if (job.kind == TensorJobKind::kDim1) {
      plan.dim1_jobs.push_back(job);
      ++c.dim1_jobs;
      // A dim1 job counts its whole tensor, not its band: 8 x 6 elements of 2 bytes count 96,
      // though a band of 3 columns fills only 48.
      c.requested_source_bytes = saturating_add(c.requested_source_bytes, job.bytes);
      continue;
    }
    uint64_t start = job.source_offset;
    if (job.kind == TensorJobKind::kDim0) {
      // Moves the start to the first selected row: a tensor at 80 with rows of 4 bytes, taken from
      // row 10, is read from 80 + 10 x 4 = 120.
      start = saturating_add(start, saturating_mul(slice.axis_start, dim0_row_bytes(job)));
      ++c.dim0_jobs;
    } else {
      ++c.replicated_jobs;
    }
    c.requested_source_bytes = saturating_add(c.requested_source_bytes, slice.dst_bytes);
    // try_emplace keeps the first destination, so a device copy starts from bytes that a direct
    // read put there, never from another copy. The length is part of the key: the same start with
    // another length is a separate read.
    auto [it, fresh] = seen.try_emplace({start, slice.dst_bytes}, Seen{slice.dst_offset});
    if (fresh) {
      segments.push_back(DirectSegment{start, slice.dst_offset, slice.dst_bytes});
    } else if (it->second.dst_offset != slice.dst_offset) {
      plan.dedup_copies.push_back(
          DedupCopy{it->second.dst_offset, slice.dst_offset, slice.dst_bytes});
    }
  }
  // The merge below looks only at the last segment kept, so neighbours in the source must stand
  // next to each other first.
  std::sort(segments.begin(), segments.end(), [](const DirectSegment& a, const DirectSegment& b) {
    return std::tie(a.src_offset, a.dst_offset, a.length) <
           std::tie(b.src_offset, b.dst_offset, b.length);
  });
  for (const DirectSegment& s : segments) {
    if (s.length == 0) continue;
    if (!plan.segments.empty()) {
      DirectSegment& last = plan.segments.back();
      // Both sides must run on: {0, 64, 16} and {16, 80, 16} become {0, 64, 32}, while a jump on
      // either side starts a new segment.
      if (last.src_offset + last.length == s.src_offset &&
          last.dst_offset + last.length == s.dst_offset) {
        last.length += s.length;
        continue;
      }
    }
    plan.segments.push_back(s);
  }
  uint64_t unique = 0;
  for (const DirectSegment& s : plan.segments) unique = saturating_add(unique, s.length);
  for (const CollectiveTensorJob& job : plan.dim1_jobs) unique = saturating_add(unique, job.bytes);
  c.unique_source_bytes = unique;
  for (const DedupCopy& d : plan.dedup_copies) {
    c.dedup_copy_bytes = saturating_add(c.dedup_copy_bytes, d.length);
  }
  c.dedup_saving_bytes =
      c.requested_source_bytes > unique ? c.requested_source_bytes - unique : 0;
  c.peak_temporary_bytes = plan.dim1_jobs.empty() ? 0 : kDim1PeakTemporaryBytes;
  c.batch_count = plan.segments.size() + plan.dim1_jobs.size();
  if (plan.segments.empty() && plan.dim1_jobs.empty()) {
    plan.eligible = false;
    plan.reason = "no_supported_tensor_jobs";
  } else {
    plan.eligible = true;
    plan.reason = "eligible";
  }
  return plan;
}

// The local plan reads a tensor from its source offset alone: one with a storage offset would be
// read from the wrong bytes.
absl::Status check_local_batched_jobs(const std::vector<CollectiveTensorJob>& jobs) {
  for (const CollectiveTensorJob& job : jobs) {
    if (job.storage_offset != 0) {
      return absl::UnimplementedError(absl::StrCat(
          "local batched load does not read tensors with a storage offset: ", job.name));
    }
  }
  return absl::OkStatus();
}

absl::Status check_local_dim1_job(const CollectiveTensorJob& job) {
  if (job.shape.size() != 2 || job.slices.empty() || job.slices[0].dst_bytes == 0) {
    return absl::UnimplementedError("local batched dim1 load requires non-empty 2D tensors");
  }
  const ParticipantSlice& slice = job.slices[0];
  const uint64_t rows = job.shape[0];
  // An overflowing product becomes the 64-bit maximum, which the kMaxDim1PackBytes test below
  // refuses; a wrapped one could look small enough.
  const uint64_t row_bytes = saturating_mul(job.shape[1], job.element_size);
  const uint64_t band_bytes = saturating_mul(slice.axis_count, job.element_size);
  if (rows == 0 || row_bytes == 0 || saturating_mul(rows, band_bytes) != slice.dst_bytes) {
    return absl::UnimplementedError(absl::StrCat(
        "local batched dim1 load requires dst_bytes of whole rows of the band: ", job.name));
  }
  if (row_bytes > kMaxDim1PackBytes) {
    return absl::UnimplementedError(absl::StrCat(
        "local batched dim1 load cannot pack a row of ", row_bytes, " bytes: ", job.name));
  }
  return absl::OkStatus();
}

absl::StatusOr<LocalBatchedSummary> summarize_local_batched_load(
    const materialization::view::TypedRepresentationWork& work,
    const MaterializationStrategySettings& settings) {
  LocalBatchedSummary summary;
  if (!settings.enable_local_batched_disk_load) {
    summary.reason = "strategy_disabled";
    return summary;
  }
  CollectiveParticipant participant;
  participant.key = loading::ReplicaKey{"local-batched-summary", std::nullopt, DeviceKey{}, 0};
  participant.rank = 0;
  participant.device_id = 0;
  participant.work = work;
  absl::StatusOr<std::vector<CollectiveTensorJob>> jobs =
      build_collective_tensor_jobs({participant});
  if (!jobs.ok()) {
    if (!absl::IsUnimplemented(jobs.status())) return jobs.status();
    summary.reason = "unsupported_tensor_jobs";
    return summary;
  }
  // The load declines what it cannot read right (a storage offset, a dim1 shape its copy would
  // write wrongly or past its pack buffer) before any byte moves; answering eligible for such work
  // would be a false answer.
  if (!check_local_batched_jobs(*jobs).ok()) {
    summary.reason = "unsupported_tensor_jobs";
    return summary;
  }
  LocalBatchedPlan plan = plan_local_batched_load(*jobs);
  // The plan has already dropped empty slices, so a dim1 job with nothing to load does not make
  // the whole work unsupported here.
  for (const CollectiveTensorJob& job : plan.dim1_jobs) {
    if (!check_local_dim1_job(job).ok()) {
      summary.reason = "unsupported_dim1_executor";
      return summary;
    }
  }
  summary.eligible = plan.eligible;
  summary.reason = plan.reason;
  summary.counters = plan.counters;
  return summary;
}

}  // namespace marrowgate::store::replica
