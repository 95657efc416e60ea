/*
 * Plans which rank reads each tensor from disk and in what batches, purely by computation. The
 * steps fill one OwnerFilePlan in a fixed order: each job is mapped to its file, whole files are
 * given to owners, tensors are reassigned singly if that is too uneven, peer traffic is summed,
 * and batches are cut. Later steps need the owners chosen by earlier ones. Throughout,
 * placements[j] describes jobs[j], so one index serves both vectors.
 */
#include "core/store/replica/collective/owner_file_plan.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/store/replica/collective/tensor_jobs.h"

namespace marrowgate::store::replica {
namespace {

struct FileSpan {
  uint64_t start = 0;
  uint64_t length = 0;
  // Indices into the job list, which are also indices into the plan's placements.
  std::vector<uint64_t> jobs;
  // Sum of the source bytes of the jobs in this file, not the file's length. This is the weight
  // used for balancing owners.
  uint64_t bytes = 0;
};

// The rank with the fewest bytes, the lowest among equals.
size_t least_loaded(const std::vector<uint64_t>& owner_bytes) {
  // Needs a non-empty vector; the planner sizes it to world_size, at least 2, before any
  // assignment.
  return static_cast<size_t>(std::min_element(owner_bytes.begin(), owner_bytes.end()) -
                             owner_bytes.begin());
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Comparing against the room left above `a` avoids the wrap that testing a + b would suffer.
  // With a at the maximum minus 1 and b = 5, the room is 1, so the result is the maximum.
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// The byte budget of a batch, and the staging unit of a dim1 tensor.
struct BatchLimits {
  uint64_t batch = 0;
  uint64_t dim1_unit = 0;
};

BatchLimits batch_limits(const MaterializationStrategySettings& settings,
                         uint64_t default_batch_bytes) {
  BatchLimits limits;
  // If the setting and the default are both 0 the limit becomes 1 byte, and then no two non-empty
  // tensors share a batch.
  limits.batch = std::max<uint64_t>(1, settings.owner_file_collective_batch_bytes != 0
                                           ? settings.owner_file_collective_batch_bytes
                                           : default_batch_bytes);
  // Falls back to the batch limit resolved above, not to the raw setting, so it has to be computed
  // second.
  limits.dim1_unit = settings.owner_file_collective_dim1_staging_bytes != 0
                         ? settings.owner_file_collective_dim1_staging_bytes
                         : limits.batch;
  return limits;
}

// The files sorted by start, with no jobs yet.
std::vector<FileSpan> sorted_file_spans(const std::vector<loader::SafetensorsFileEntry>& segments) {
  std::vector<FileSpan> files;
  files.reserve(segments.size());
  for (const loader::SafetensorsFileEntry& s : segments) {
    files.push_back(FileSpan{s.base_offset, s.data_bytes, {}, 0});
  }
  // Placements refer to files by their position in this order, not by their position in the
  // caller's list, so the vector must not be reordered afterwards.
  std::stable_sort(files.begin(), files.end(),
                   [](const FileSpan& a, const FileSpan& b) { return a.start < b.start; });
  return files;
}

// The position of the first file with start <= begin < start + length, files.size() for none.
size_t file_holding(const std::vector<FileSpan>& files, uint64_t begin) {
  for (size_t f = 0; f < files.size(); ++f) {
    // The first test keeps the subtraction from wrapping, and subtracting avoids an overflow in
    // start + length. For start 100 and length 50, begin 149 matches (49 < 50) and 150 does not.
    // An empty file never matches.
    if (files[f].start <= begin && begin - files[f].start < files[f].length) return f;
  }
  return files.size();
}

// One placement per job (owner still unset) and each job added to its file; the plan's unique
// source bytes and dedup saving.
absl::Status place_jobs(const std::vector<CollectiveTensorJob>& jobs, const BatchLimits& limits,
                        std::vector<FileSpan>& files, OwnerFilePlan& plan) {
  uint64_t independent = 0;
  plan.placements.reserve(jobs.size());
  for (size_t j = 0; j < jobs.size(); ++j) {
    const CollectiveTensorJob& job = jobs[j];
    MG_ASSIGN_OR_RETURN(const uint64_t begin, tensor_source_offset(job));
    uint64_t end = 0;
    if (__builtin_add_overflow(begin, job.bytes, &end)) {
      return absl::OutOfRangeError("owner collective source interval overflows");
    }
    const size_t file = file_holding(files, begin);
    if (file == files.size()) return absl::OutOfRangeError("offset not mapped to a safetensors file");
    // Cannot wrap, since end >= begin >= the file's start. In a file at 100 of length 50, a tensor
    // at 140 with 10 bytes ends exactly at the limit and passes; with 11 bytes it would run past
    // the file and is refused.
    if (end - files[file].start > files[file].length) {
      return absl::UnimplementedError(
          absl::StrCat("owner collective does not support multi-file tensor source spans: ",
                       job.name));
    }
    OwnerFilePlacement p;
    p.tensor_index = j;
    p.file_index = file;
    p.source_begin = begin;
    p.source_bytes = job.bytes;
    // With a dim1 unit of 16 and a batch limit of 64, a 40-byte dim1 tensor stages 16 bytes and a
    // 40-byte tensor of another kind stages 40.
    p.staging_bytes =
        std::min(job.bytes, job.kind == TensorJobKind::kDim1 ? limits.dim1_unit : limits.batch);
    // Exactly one push per job, in job order, is what keeps placements[j] matched to jobs[j].
    plan.placements.push_back(p);
    files[file].jobs.push_back(j);
    files[file].bytes = saturating_add(files[file].bytes, job.bytes);
    plan.unique_source_bytes = saturating_add(plan.unique_source_bytes, job.bytes);
    independent = saturating_add(independent, tensor_independent_read_bytes(job));
  }
  // Guarded because the subtraction is unsigned. Independent reads of 400 bytes against 100 unique
  // ones save 300; a smaller independent total gives 0.
  plan.dedup_saving_bytes =
      independent > plan.unique_source_bytes ? independent - plan.unique_source_bytes : 0;
  return absl::OkStatus();
}

// Files longest first, each to the least loaded owner.
void assign_files_to_owners(const std::vector<FileSpan>& files, OwnerFilePlan& plan) {
  std::vector<size_t> order;
  for (size_t f = 0; f < files.size(); ++f) {
    // Files without bytes to read add no load and are skipped; any zero-byte jobs in them keep the
    // default owner rank 0.
    if (files[f].bytes != 0) order.push_back(f);
  }
  // Equal weights are ordered by file start, because std::sort alone does not fix the order of
  // ties.
  std::sort(order.begin(), order.end(), [&files](size_t a, size_t b) {
    if (files[a].bytes != files[b].bytes) return files[a].bytes > files[b].bytes;
    return files[a].start < files[b].start;
  });
  for (size_t f : order) {
    // For weights 60, 50, 40 and two owners, 60 goes to rank 0, 50 to rank 1, and 40 to rank 1
    // again because 50 < 60. The loads end at 60 and 90.
    const size_t owner = least_loaded(plan.owner_bytes);
    for (uint64_t j : files[f].jobs) plan.placements[j].owner_rank = static_cast<int32_t>(owner);
    plan.owner_bytes[owner] = saturating_add(plan.owner_bytes[owner], files[f].bytes);
  }
  plan.owner_skew_ratio = compute_owner_skew_ratio(plan.owner_bytes);
}

// Places again tensor by tensor, largest first, each to the least loaded owner.
void assign_tensors_to_owners(OwnerFilePlan& plan) {
  std::vector<uint64_t> tensors(plan.placements.size());
  for (size_t j = 0; j < tensors.size(); ++j) tensors[j] = j;
  std::sort(tensors.begin(), tensors.end(), [&plan](uint64_t a, uint64_t b) {
    const OwnerFilePlacement& x = plan.placements[a];
    const OwnerFilePlacement& y = plan.placements[b];
    if (x.source_bytes != y.source_bytes) return x.source_bytes > y.source_bytes;
    if (x.file_index != y.file_index) return x.file_index < y.file_index;
    return x.source_begin < y.source_begin;
  });
  // The loads still hold the result of the whole-file pass; without this reset those bytes would
  // be counted twice and steer the choices below.
  std::fill(plan.owner_bytes.begin(), plan.owner_bytes.end(), 0);
  for (OwnerFilePlacement& p : plan.placements) p.owner_rank = 0;
  for (uint64_t j : tensors) {
    const size_t owner = least_loaded(plan.owner_bytes);
    plan.placements[j].owner_rank = static_cast<int32_t>(owner);
    plan.owner_bytes[owner] =
        saturating_add(plan.owner_bytes[owner], plan.placements[j].source_bytes);
  }
  plan.owner_skew_ratio = compute_owner_skew_ratio(plan.owner_bytes);
  // Records that this pass ran, not that it helped: a single tensor leaves the ratio unchanged and
  // still sets the flag.
  plan.segment_split = true;
}

// What each placement sends to the participants other than its owner, and their sum.
void add_peer_bytes(const std::vector<CollectiveTensorJob>& jobs, OwnerFilePlan& plan) {
  for (OwnerFilePlacement& p : plan.placements) {
    const CollectiveTensorJob& job = jobs[p.tensor_index];
    for (size_t i = 0; i < job.slices.size(); ++i) {
      // Slice i belongs to participant i, so the owner's own slice is left out. Slices of 10, 20
      // and 30 bytes with owner 1 give 40 peer bytes.
      if (static_cast<int32_t>(i) != p.owner_rank) {
        p.peer_bytes = saturating_add(p.peer_bytes, job.slices[i].dst_bytes);
      }
    }
    plan.peer_transfer_bytes = saturating_add(plan.peer_transfer_bytes, p.peer_bytes);
  }
}

// Each owner's tensors in its read order (by file, then source offset), cut into batches of at
// most `batch_limit` source bytes (a larger tensor alone); then every batch by its first source
// offset.
void cut_batches(int32_t world_size, uint64_t batch_limit, OwnerFilePlan& plan) {
  for (int32_t owner = 0; owner < world_size; ++owner) {
    std::vector<uint64_t> mine;
    for (const OwnerFilePlacement& p : plan.placements) {
      if (p.owner_rank == owner) mine.push_back(p.tensor_index);
    }
    // Sorting by file and then offset makes each owner read forward through one file before moving
    // to the next.
    std::sort(mine.begin(), mine.end(), [&plan](uint64_t a, uint64_t b) {
      const OwnerFilePlacement& x = plan.placements[a];
      const OwnerFilePlacement& y = plan.placements[b];
      return x.file_index != y.file_index ? x.file_index < y.file_index
                                          : x.source_begin < y.source_begin;
    });
    OwnerFileBatch open;
    open.owner_rank = owner;
    for (uint64_t j : mine) {
      const OwnerFilePlacement& p = plan.placements[j];
      // The emptiness test lets a tensor above the limit form a batch of its own. With a limit of
      // 100, tensors of 60, 30, 20 and 150 bytes give batches of 90, 20 and 150.
      if (!open.tensor_indices.empty() && saturating_add(open.source_bytes, p.source_bytes) >
                                              batch_limit) {
        plan.batches.push_back(std::move(open));
        // A fresh batch also restores first_source_offset to UINT64_MAX, which the running minimum
        // below relies on.
        open = OwnerFileBatch{};
        open.owner_rank = owner;
      }
      open.source_bytes = saturating_add(open.source_bytes, p.source_bytes);
      open.peer_bytes = saturating_add(open.peer_bytes, p.peer_bytes);
      // The maximum, not the sum: tensors staging 16 and 40 bytes make a batch that stages 40.
      open.staging_bytes = std::max(open.staging_bytes, p.staging_bytes);
      open.first_source_offset = std::min(open.first_source_offset, p.source_begin);
      open.tensor_indices.push_back(j);
    }
    // Emits the last batch, which the loop never closes. An owner without tensors produces none.
    if (!open.tensor_indices.empty()) plan.batches.push_back(std::move(open));
  }
  // Merges the owners' batches into one execution order, so batches of different ranks can
  // alternate; equal offsets go to the lower rank first.
  std::stable_sort(plan.batches.begin(), plan.batches.end(),
                   [](const OwnerFileBatch& a, const OwnerFileBatch& b) {
                     return a.first_source_offset != b.first_source_offset
                                ? a.first_source_offset < b.first_source_offset
                                : a.owner_rank < b.owner_rank;
                   });
}

}  // namespace

double compute_owner_skew_ratio(const std::vector<uint64_t>& owner_bytes) {
  if (owner_bytes.empty()) return 1.0;
  long double sum = 0;
  uint64_t largest = 0;
  for (uint64_t b : owner_bytes) {
    // Summed in floating point because a uint64_t total could wrap. Loads of 60 and 90 give a mean
    // of 75 and a ratio of 1.2; all the bytes on one of two owners gives 2.0.
    sum += static_cast<long double>(b);
    largest = std::max(largest, b);
  }
  if (sum == 0) return 1.0;
  const long double mean = sum / static_cast<long double>(owner_bytes.size());
  return mean > 0 ? static_cast<double>(static_cast<long double>(largest) / mean) : 1.0;
}

absl::StatusOr<OwnerFilePlan> plan_owner_file_batches(
    const std::vector<CollectiveTensorJob>& jobs,
    const std::vector<loader::SafetensorsFileEntry>& segments, int32_t world_size,
    const MaterializationStrategySettings& settings, uint64_t default_batch_bytes) {
  OwnerFilePlan plan;
  // Tested before the other arguments, so an empty job list succeeds even without segments or with
  // a world_size below 2.
  if (jobs.empty()) return plan;
  if (segments.empty()) {
    return absl::InvalidArgumentError("owner collective planning requires safetensors segments");
  }
  // Also keeps a negative value from turning into a huge size in the cast below.
  if (world_size < 2) {
    return absl::InvalidArgumentError("owner collective planning requires world_size > 1");
  }
  const BatchLimits limits = batch_limits(settings, default_batch_bytes);
  std::vector<FileSpan> files = sorted_file_spans(segments);
  plan.owner_bytes.assign(static_cast<size_t>(world_size), 0);
  MG_RETURN_IF_ERROR(place_jobs(jobs, limits, files, plan));
  assign_files_to_owners(files, plan);
  // Whole files leave the owners too unbalanced: tensor by tensor instead.
  const double threshold = settings.owner_file_collective_max_owner_skew_ratio;
  // A threshold of 0 or less turns the split off, and a ratio equal to the threshold keeps whole
  // files. One file with tensors of 40, 30 and 20 bytes loads two owners 90 and 0, ratio 2.0;
  // split, they carry 40 and 50, about 1.11.
  if (threshold > 0 && plan.owner_skew_ratio > threshold) assign_tensors_to_owners(plan);
  // Must follow the final choice of owners and precede the batches, which add up each placement's
  // peer bytes.
  add_peer_bytes(jobs, plan);
  cut_batches(world_size, limits.batch, plan);
  return plan;
}

}  // namespace marrowgate::store::replica
