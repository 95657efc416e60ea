#pragma once

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"
#include "core/store/records/materialization_strategy_settings.h"
#include "core/store/replica/collective/collective_records.h"

// The one-GPU batched load's plan and the materialization facade's dry run of it. Pure; any
// thread.
namespace marrowgate::store::replica {

// The pack buffer of the dim1 passes never exceeds this.
inline constexpr uint64_t kMaxDim1PackBytes = uint64_t{1} << 30;
// The peak temporary bytes a plan with dim1 jobs reports.
inline constexpr uint64_t kDim1PeakTemporaryBytes = uint64_t{1} << 30;

// The jobs of one participant as one pass: whole and dim0 tensors become direct segments (a
// source range read once into its destination; a range read before becomes a device copy from
// where it went), dim1 jobs go to the pack loader. Never fails; "no_supported_tensor_jobs" when
// nothing is left to load. Source ranges start at source_offset: callers decline jobs with a
// storage offset (see check_local_batched_jobs).
LocalBatchedPlan plan_local_batched_load(const std::vector<CollectiveTensorJob>& jobs);

// Unimplemented when a job has a non-zero storage offset: the plan reads from source_offset, so
// such a tensor would be read shifted.
absl::Status check_local_batched_jobs(const std::vector<CollectiveTensorJob>& jobs);

// Unimplemented when the dim1 pack loader cannot take `job` before any byte moves: a tensor that is
// not 2-D, an empty slice, dst_bytes other than rows x the band's bytes, or a row larger than
// kMaxDim1PackBytes. The load declines such work with "unsupported_dim1_executor".
absl::Status check_local_dim1_job(const CollectiveTensorJob& job);

// Whether the work can take the local batched path, and what that path would do:
//   strategy switch off: "strategy_disabled";
//   job building Unimplemented, or a job with a storage offset: "unsupported_tensor_jobs";
//   a dim1 job check_local_dim1_job refuses: "unsupported_dim1_executor";
//   nothing to load: "no_supported_tensor_jobs";
//   otherwise eligible ("eligible").
// Any other job-building error is the call's status. The counters are the plan's.
absl::StatusOr<LocalBatchedSummary> summarize_local_batched_load(
    const materialization::view::TypedRepresentationWork& work,
    const MaterializationStrategySettings& settings);

// Slots of the streaming buffer of the local batched passes.
inline constexpr uint64_t kLocalBatchedStreamingChunks = 8;

}  // namespace marrowgate::store::replica
