/*
 * Loads one participant's mapped bytes from safetensors segments onto its GPU with planned tensor
 * and concat jobs, and returns whatever those jobs leave unwritten as a residual map.
 * try_local_mapped_target_load screens a request, turns it into a participant and reports a
 * decline or an outcome; load_local_mapped_target does the work and also accepts a caller's source
 * factory. LocalJobs ties the stages together: its handled ranges decide the lane totals and the
 * residual, while its job lists feed admission and streaming. Admission and streaming use the same
 * pool chunk size, so what was admitted is what gets staged.
 */
#include "core/store/replica/collective/local_mapped_load.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/materialization/dataplane/sinks/target_layout_gpu_sink.h"
#include "core/store/replica/collective/concat_jobs.h"
#include "core/store/replica/collective/local_mapped_jobs.h"
#include "core/store/replica/collective/local_mapped_source.h"
#include "core/store/replica/collective/local_mapped_streaming.h"
#include "core/store/replica/collective/mapped_segments.h"
#include "core/store/replica/collective/mapped_tensor_jobs.h"
#include "core/store/replica/collective/tensor_jobs.h"
#include "glog/logging.h"

// Order of a load: the switches; the source and the device; the sink over the target storages;
// the base tensor jobs, the concat jobs and the partial tensor jobs (each planner given what the
// earlier ones cover); the residual map of every mapped byte left over; the admission of every
// job; then the tasks are streamed, in one source-ordered run or tensor tasks before concat tasks.
// No byte moves before the admission has passed.

namespace marrowgate::store::replica {
namespace {

using Clock = std::chrono::steady_clock;

// Reads a steady clock, so a change to the system time during a load cannot skew or negate a
// duration.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds the result for a request turned away before the load starts. It leaves handled at its
// default, which is how a decline differs from a load that ran and failed. The status stays OK
// unless the caller passes the error behind the refusal.
LocalMappedTargetResult declined(std::string reason, absl::Status status = absl::OkStatus()) {
  LocalMappedTargetResult r;
  r.status = std::move(status);
  r.reason = std::move(reason);
  return r;
}

// Sums half-open ranges, so each end must be at or above its start or the unsigned subtraction
// wraps. Overlaps count twice: [0,100) and [50,150) give 200, but 150 once merged, which is why
// LocalJobs keeps its handled ranges merged.
uint64_t total_bytes(const std::vector<ByteInterval>& ranges) {
  uint64_t n = 0;
  for (const ByteInterval& r : ranges) n += r.second - r.first;
  return n;
}

// The jobs a load runs and what planning them took.
struct LocalJobs {
  // The first base_tensor entries are base jobs and the remaining partial_tensor entries are
  // partial ones, so 3 base and 2 partial jobs give a size of 5. Both kinds are admitted and
  // streamed from this one list.
  std::vector<MappedTensorJob> tensor;  // base jobs, then partial ones
  std::vector<MappedConcatJob> concat;
  std::vector<ByteInterval> handled;  // destination ranges the jobs write, merged
  // Counts used for the timing log only; execution does not tell base jobs from partial ones.
  size_t base_tensor = 0, partial_tensor = 0;
  uint64_t concat_source_bytes = 0, concat_root_dst_bytes = 0;
  double tensor_build = 0, concat_build = 0;
};

// The lane map's destination bytes against those the jobs handle.
struct LaneTotals {
  // The overlap shows how much of the lane map the jobs really cover: lanes [0,100) and [200,300)
  // against a handled range [50,250) give 200, 200 and 100.
  uint64_t lane_range_bytes = 0, handled_range_bytes = 0, handled_overlap_bytes = 0;
};

// What streaming the jobs did, by kind.
struct LocalStreamingOutcome {
  // A kind that was not streamed keeps its default summary, and source_ordered_exec stays 0 when
  // the two kinds run separately.
  LocalMappedTensorStreamingSummary tensor;
  LocalMappedConcatStreamingSummary concat;
  double source_ordered_exec = 0;
};

// Runs before anything in the load dereferences the pool or the disk context. A missing input is
// InvalidArgument and a switch that is off is FailedPrecondition, so callers can tell a bad
// request from a disabled path.
absl::Status check_local_load_inputs(const MappedTargetParticipant& participant,
                                     const common::memory::PinnedBufferPool* pool,
                                     const MaterializationStrategySettings& settings) {
  if (pool == nullptr) {
    return absl::InvalidArgumentError("local mapped target load requires a pinned pool");
  }
  if (participant.disk_context == nullptr || participant.disk_context->safetensors_files.empty()) {
    return absl::InvalidArgumentError("local mapped target load requires safetensors segments");
  }
  // All four switches must be on, the two concat ones included, even for a load that would turn
  // out to have tensor jobs only: the check comes before planning, when the job kinds are not yet
  // known.
  if (!settings.enable_tensor_aware_mapped_executor || !settings.allow_mixed_execution ||
      !settings.enable_mapped_concat_jobs || !settings.enable_mapped_concat_execution) {
    return absl::FailedPreconditionError(
        "local mapped target tensor-aware concat executor is disabled");
  }
  return absl::OkStatus();
}

// The sink over the participant's target storages, with at most two copies (512 MiB) in flight.
loader::TargetLayoutGpuSink::Config target_sink_config(const MappedTargetParticipant& participant) {
  loader::TargetLayoutGpuSink::Config sink_config;
  // Storages are listed in the target's own order, each as a base address and a length.
  for (const TargetStorageBinding& s : participant.target.storages) {
    sink_config.storages.push_back({reinterpret_cast<void*>(s.base_ptr), s.length});
  }
  sink_config.device_id = participant.device_id;
  sink_config.inflight_limit_enabled = true;
  sink_config.max_inflight_bytes = 536870912;
  sink_config.max_inflight_copies = 2;
  return sink_config;
}

// Plans the base tensor jobs, the concat jobs and the partial tensor jobs (each planner given
// what the earlier ones cover). FailedPrecondition when there is none.
absl::StatusOr<LocalJobs> plan_local_jobs(const std::vector<MappedTargetParticipant>& participants,
                                          const MaterializationStrategySettings& settings) {
  // The load always passes a vector of one participant, so index 0 here and in each job's ranges
  // means that participant.
  const MappedTargetParticipant& participant = participants[0];
  LocalJobs jobs;
  Clock::time_point t = Clock::now();
  MG_ASSIGN_OR_RETURN(MappedTensorJobPlan tensor_plan, plan_mapped_tensor_jobs(participants));
  jobs.tensor_build = seconds_since(t);
  t = Clock::now();
  MG_ASSIGN_OR_RETURN(MappedConcatJobPlan concat_plan,
                      build_mapped_concat_jobs(participants, settings));
  jobs.concat_build = seconds_since(t);

  // Collects what the base tensor and concat jobs write, so that the partial planner can work
  // around it.
  std::vector<ByteInterval> covered;
  for (MappedTensorJob& job : tensor_plan.jobs) {
    // Must be read before the job is moved into jobs.tensor on the next line. A tensor job has one
    // range per participant, whereas a concat job below has a list of them.
    covered.push_back(job.ranges[0]);
    jobs.tensor.push_back(std::move(job));
  }
  jobs.base_tensor = jobs.tensor.size();
  for (MappedConcatJob& job : concat_plan.jobs) {
    // Source and destination bytes are counted separately. A fragment contributes its block size
    // once per prefix, so a block of 4096 bytes with a prefix_count of 8 adds 32768 source bytes;
    // destination bytes come from the job's ranges instead.
    covered.insert(covered.end(), job.ranges[0].begin(), job.ranges[0].end());
    for (const ConcatFragment& f : job.fragments)
      jobs.concat_source_bytes += f.src_block_bytes * f.prefix_count;
    jobs.concat_root_dst_bytes += total_bytes(job.ranges[0]);
    jobs.concat.push_back(std::move(job));
  }
  // Has to come after both loops and before the partial planner, which receives this list as the
  // bytes already taken.
  merge_byte_ranges(covered);

  MG_ASSIGN_OR_RETURN(LocalPartialTensorJobPlan partial,
                      build_local_partial_tensor_jobs(participant, covered));
  jobs.partial_tensor = partial.jobs.size();
  for (MappedTensorJob& job : partial.jobs) jobs.tensor.push_back(std::move(job));
  if (jobs.tensor.empty() && jobs.concat.empty()) {
    return absl::FailedPreconditionError("local mapped target found no tensor-aware jobs");
  }
  // Adds the partial jobs' ranges and merges again, so handled describes every planned job. A
  // range missing here would come back in the residual and be written a second time; one listed
  // without a job behind it would be left unwritten.
  jobs.handled = covered;
  jobs.handled.insert(jobs.handled.end(), partial.handled_ranges.begin(),
                      partial.handled_ranges.end());
  merge_byte_ranges(jobs.handled);
  return jobs;
}

// Feeds the timing log only. The handled ranges must already be merged, or their total would count
// shared bytes twice.
LaneTotals lane_totals(const MappedTargetParticipant& participant,
                       const std::vector<ByteInterval>& handled) {
  const std::vector<ByteInterval> lanes = data_destination_ranges(participant.byte_range_map);
  return LaneTotals{total_bytes(lanes), total_bytes(handled), range_overlap_bytes(lanes, handled)};
}

// Every mapped byte no job writes, as segments. The generic copy writes each residual segment
// through the target layout sink, which takes a write inside one storage only: a segment is cut
// where it crosses from one storage into the next (uncut, a tensor straddling two storages would
// fail the whole write after the jobs had written, leaving the target half filled).
absl::StatusOr<std::vector<MappedCollectiveSegment>> local_residual_segments(
    const std::vector<MappedTargetParticipant>& participants,
    const std::vector<ByteInterval>& handled) {
  const MappedTargetParticipant& participant = participants[0];
  // Passing the handled ranges leaves only segments outside them. These may still span several
  // storages, because they are cut by lane and not by storage.
  MG_ASSIGN_OR_RETURN(const std::vector<MappedCollectiveSegment> lane_residual,
                      build_mapped_collective_segments(participants, {handled}));
  std::vector<MappedCollectiveSegment> residual;
  residual.reserve(lane_residual.size());
  for (const MappedCollectiveSegment& s : lane_residual) {
    MG_ASSIGN_OR_RETURN(const std::vector<TargetPiece> pieces,
                        map_target_logical_range(participant, s.target_offset, s.length));
    // The piece's offset within the segment moves source and target together, keeping each byte
    // paired. A segment with source 1000, target 100 and length 50 that meets a storage boundary
    // at 120 becomes (1000, 100, 20) and (1020, 120, 30).
    for (const TargetPiece& p : pieces) {
      residual.push_back({s.participant, s.source_offset + p.range_offset,
                          s.target_offset + p.range_offset, p.length});
    }
  }
  return residual;
}

// Streams the jobs: in one source-ordered run when there are both kinds and the settings allow
// it, else the tensor tasks before the concat tasks.
absl::StatusOr<LocalStreamingOutcome> stream_local_jobs(const MappedTargetParticipant& participant,
                                                        const LocalJobs& jobs,
                                                        loader::TargetLayoutGpuSink& sink,
                                                        const LocalMappedStreaming& streaming,
                                                        bool source_ordered) {
  const std::string& id = participant.artifact_id;
  const uint64_t chunk = streaming.chunk_bytes;
  LocalStreamingOutcome out;
  if (!source_ordered) {
    // An error here returns before any concat task starts. This call also runs with an empty
    // tensor list, while the concat call below is skipped when it has no jobs.
    MG_ASSIGN_OR_RETURN(out.tensor, run_local_mapped_tensor_streaming(
                                        jobs.tensor, participant.device_id, id, streaming));
    if (!jobs.concat.empty()) {
      MG_ASSIGN_OR_RETURN(
          out.concat, run_local_mapped_concat_streaming(participant, jobs.concat, sink, streaming));
    }
    return out;
  }
  // Both task lists are built in full before the shared run starts, since it needs the two
  // together to order them by source. A failure to build either one therefore moves no bytes.
  Clock::time_point t = Clock::now();
  MG_ASSIGN_OR_RETURN(const LocalMappedTensorTaskPlan tensor_tasks,
                      build_local_mapped_tensor_tasks(jobs.tensor, participant.device_id, chunk));
  const double tensor_task_build = seconds_since(t);
  t = Clock::now();
  MG_ASSIGN_OR_RETURN(const LocalMappedConcatTaskPlan concat_tasks,
                      build_local_mapped_concat_tasks(jobs.concat, chunk));
  const double concat_task_build = seconds_since(t);
  MG_ASSIGN_OR_RETURN(LocalMappedSourceOrderedStreamingSummary summary,
                      run_local_mapped_source_ordered_streaming(participant, tensor_tasks,
                                                                concat_tasks, sink, streaming));
  LOG(INFO) << "local_mapped_source_ordered_task_build artifact_id=" << id
            << " tensor_task_build_sec=" << tensor_task_build
            << " concat_task_build_sec=" << concat_task_build
            << " tensor_tasks=" << tensor_tasks.tasks.size()
            << " concat_tasks=" << concat_tasks.tasks.size();
  out.tensor = summary.tensor;
  out.concat = summary.concat;
  // Time for the shared run as a whole, kept apart from the per-kind summaries because tensor and
  // concat tasks are interleaved in it.
  out.source_ordered_exec = summary.exec_sec;
  return out;
}

// Writes one line of key=value pairs after streaming has succeeded; a load that fails earlier does
// not log it. Residual bytes are summed here from the segments after they were cut at storage
// boundaries, so residual_segments counts the cut pieces.
void log_local_timings(const std::string& id, const LocalJobs& jobs,
                       const LocalStreamingOutcome& streamed, bool source_ordered,
                       const LaneTotals& lanes,
                       const std::vector<MappedCollectiveSegment>& residual,
                       Clock::time_point start) {
  const LocalMappedTensorStreamingSummary& tensor = streamed.tensor;
  const LocalMappedConcatStreamingSummary& concat = streamed.concat;
  uint64_t residual_bytes = 0;
  for (const MappedCollectiveSegment& s : residual) residual_bytes += s.length;
  LOG(INFO) << "local_mapped_target timings artifact_id=" << id
            << " tensor_jobs=" << jobs.tensor.size() << " base_tensor_jobs=" << jobs.base_tensor
            << " partial_tensor_jobs=" << jobs.partial_tensor
            << " tensor_replicated_jobs=" << tensor.replicated_jobs
            << " tensor_dim0_jobs=" << tensor.dim0_jobs << " tensor_dim1_jobs=" << tensor.dim1_jobs
            << " tensor_rect2d_jobs=" << tensor.rect2d_jobs
            << " tensor_read_bytes=" << tensor.read_bytes
            << " tensor_dst_bytes=" << tensor.dst_bytes << " tensor_job_build=" << jobs.tensor_build
            << "s tensor_job_exec=" << tensor.exec_sec
            << "s tensor_streaming_tasks=" << tensor.tasks << " concat_jobs=" << jobs.concat.size()
            << " concat_job_source_bytes=" << jobs.concat_source_bytes
            << " concat_job_root_dst_bytes=" << jobs.concat_root_dst_bytes
            << " concat_job_build=" << jobs.concat_build << "s concat_job_exec=" << concat.exec_sec
            << "s source_ordered_local_mapped=" << (source_ordered ? "true" : "false")
            << " source_ordered_exec=" << streamed.source_ordered_exec
            << "s concat_streaming_tasks=" << concat.tasks
            << " concat_direct_tasks=" << concat.direct_tasks
            << " concat_layout_tasks=" << concat.layout_tasks
            << " concat_strided_tasks=" << concat.strided_tasks
            << " lane_range_bytes=" << lanes.lane_range_bytes
            << " handled_range_bytes=" << lanes.handled_range_bytes
            << " handled_overlap_bytes=" << lanes.handled_overlap_bytes
            << " residual_segments=" << residual.size() << " residual_bytes=" << residual_bytes
            << " total=" << seconds_since(start) << "s";
}

}  // namespace

// Returns either a decline with a reason, for requests this path does not take, or a handled
// result carrying the load's status. Once the load is called, handled is true even on failure, and
// the stats and residual map are filled in only on success.
LocalMappedTargetResult try_local_mapped_target_load(
    const LocalMappedTargetRequest& request, std::shared_ptr<common::memory::PinnedBufferPool> pool,
    std::chrono::milliseconds pinned_wait, const MappedLoadOptions& options) {
  // Tests request.settings, while the load itself tests options.settings together with the concat
  // switches. A switch that is off only there gives a handled result with FailedPrecondition, not
  // a decline.
  if (!request.settings.enable_tensor_aware_mapped_executor ||
      !request.settings.allow_mixed_execution) {
    return declined("strategy_disabled");
  }
  if (request.device_id < 0 || request.disk_context == nullptr || request.target.storages.empty() ||
      request.work.items.empty() || request.byte_range_map.total_bytes == 0 ||
      request.artifact_id.empty()) {
    return declined("request_incomplete");
  }
  if (!request.disk_context->is_safetensors) return declined("non_safetensors_source");
  // The one decline that carries an error status, because the target's storages could not be
  // turned into a layout. The layout is kept for the participant, where tensor admission uses it.
  absl::StatusOr<std::vector<TargetLayoutEntry>> layout =
      build_mapped_target_layout(request.target);
  if (!layout.ok()) return declined("invalid_target_storage_layout", layout.status());
  MappedTargetParticipant participant;
  participant.artifact_id = request.artifact_id;
  participant.rank = 0;
  participant.device_id = request.device_id;
  participant.disk_context = request.disk_context;
  participant.work = request.work;
  participant.byte_range_map = request.byte_range_map;
  participant.target = request.target;
  participant.layout = *std::move(layout);
  absl::StatusOr<LocalMappedTargetLoad> load =
      load_local_mapped_target(participant, std::move(pool), pinned_wait, options);
  LocalMappedTargetResult r;
  r.handled = true;
  r.status = load.status();
  if (load.ok()) {
    r.stats = load->stats;
    r.residual_map = std::move(load->residual_map);
    r.handled_dst_bytes = load->handled_dst_bytes;
  }
  return r;
}

// An error at any step returns the status alone, so the residual map and byte counts reach the
// caller only when every job has streamed. The residual bytes are not written here: the caller has
// to copy them from residual_map to complete the target.
absl::StatusOr<LocalMappedTargetLoad> load_local_mapped_target(
    const MappedTargetParticipant& participant,
    std::shared_ptr<common::memory::PinnedBufferPool> pool, std::chrono::milliseconds pinned_wait,
    const MappedLoadOptions& options, const LocalMappedSourceFactory& open_source) {
  const MaterializationStrategySettings& settings = options.settings;
  MG_RETURN_IF_ERROR(check_local_load_inputs(participant, pool.get(), settings));
  const Clock::time_point start = Clock::now();
  const std::vector<SafetensorsSegment>& segments = participant.disk_context->safetensors_files;
  // A factory given by the caller replaces the default choice of source. The source is owned by
  // this function and must outlive streaming, which holds only a raw pointer to it.
  MG_ASSIGN_OR_RETURN(std::unique_ptr<loader::SeekableSource> source,
                      open_source ? open_source(segments, settings)
                                  : choose_local_mapped_source(segments, settings));
  // The device is selected before the sink is created and before any job runs on it.
  MG_RETURN_IF_ERROR(cuda::set_device(participant.device_id));
  loader::TargetLayoutGpuSink sink(target_sink_config(participant));
  const uint64_t chunk = pool->chunk_size();
  const std::vector<MappedTargetParticipant> participants{participant};

  MG_ASSIGN_OR_RETURN(const LocalJobs jobs, plan_local_jobs(participants, settings));
  const LaneTotals lanes = lane_totals(participant, jobs.handled);
  MG_ASSIGN_OR_RETURN(const std::vector<MappedCollectiveSegment> residual,
                      local_residual_segments(participants, jobs.handled));
  LocalMappedTargetLoad out;
  // Segment offsets refer to the whole target, so the residual map is given the full map's
  // total_bytes and not the sum of what remains.
  out.residual_map = residual_byte_range_map(residual, participant.byte_range_map.total_bytes);

  // No byte moves before every job is admitted: a job the chunks cannot stage fails the load.
  MG_RETURN_IF_ERROR(admit_local_mapped_tensor_jobs(jobs.tensor, participant.device_id, chunk,
                                                    participant.layout));
  MG_RETURN_IF_ERROR(admit_local_mapped_concat_jobs(jobs.concat, chunk));

  // A setting of 0 is raised to 1, so streaming always has at least one chunk to work with.
  const uint32_t chunks = std::max<uint32_t>(1, options.streaming_buffer_chunks);
  LocalMappedStreaming streaming;
  streaming.source = source.get();
  streaming.pool = pool;
  streaming.pool_wait = pinned_wait;
  streaming.chunk_bytes = chunk;
  streaming.streaming_buffer_chunks = chunks;
  // Source order matters only when both kinds must share the reads; with a single kind the
  // separate path is used whatever the setting says.
  const bool source_ordered =
      !jobs.tensor.empty() && !jobs.concat.empty() && settings.allow_source_ordered_for_mapped;
  MG_ASSIGN_OR_RETURN(const LocalStreamingOutcome streamed,
                      stream_local_jobs(participant, jobs, sink, streaming, source_ordered));
  log_local_timings(participant.artifact_id, jobs, streamed, source_ordered, lanes, residual,
                    start);

  out.stats.unique_source_bytes = streamed.tensor.read_bytes + streamed.concat.read_bytes;
  uint64_t peak = 0;
  // The peak is an estimate from the buffer settings, not a measurement: 4 chunks of 16777216
  // bytes give 67108864. If the product does not fit in 64 bits, one chunk is reported.
  out.stats.peak_temporary_bytes = __builtin_mul_overflow(chunk, chunks, &peak) ? chunk : peak;
  out.stats.batch_count = jobs.tensor.size() + streamed.concat.tasks;
  // Tensor bytes come from the streaming summary, concat bytes from the planned ranges. Residual
  // bytes are not included.
  out.handled_dst_bytes = streamed.tensor.dst_bytes + jobs.concat_root_dst_bytes;
  return out;
}

}  // namespace marrowgate::store::replica
