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

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

LocalMappedTargetResult declined(std::string reason, absl::Status status = absl::OkStatus()) {
  LocalMappedTargetResult r;
  r.status = std::move(status);
  r.reason = std::move(reason);
  return r;
}

// A concat job whose blocks of several rows each fit one chunk (single-range fragments are cut
// into chunks, so any size fits).
bool concat_job_fits(const MappedConcatJob& job, uint64_t chunk_bytes) {
  return std::all_of(job.fragments.begin(), job.fragments.end(), [&](const ConcatFragment& f) {
    return f.prefix_count <= 1 || f.src_block_bytes <= chunk_bytes;
  });
}

uint64_t total_bytes(const std::vector<ByteInterval>& ranges) {
  uint64_t n = 0;
  for (const ByteInterval& r : ranges) n += r.second - r.first;
  return n;
}

}  // namespace

LocalMappedTargetResult try_local_mapped_target_load(
    const LocalMappedTargetRequest& request, std::shared_ptr<common::memory::PinnedBufferPool> pool,
    std::chrono::milliseconds pinned_wait, const MappedLoadOptions& options) {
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

absl::StatusOr<LocalMappedTargetLoad> load_local_mapped_target(
    const MappedTargetParticipant& participant,
    std::shared_ptr<common::memory::PinnedBufferPool> pool, std::chrono::milliseconds pinned_wait,
    const MappedLoadOptions& options, const LocalMappedSourceFactory& open_source) {
  const MaterializationStrategySettings& settings = options.settings;
  if (pool == nullptr) {
    return absl::InvalidArgumentError("local mapped target load requires a pinned pool");
  }
  if (participant.disk_context == nullptr || participant.disk_context->safetensors_files.empty()) {
    return absl::InvalidArgumentError("local mapped target load requires safetensors segments");
  }
  if (!settings.enable_tensor_aware_mapped_executor || !settings.allow_mixed_execution ||
      !settings.enable_mapped_concat_jobs || !settings.enable_mapped_concat_execution) {
    return absl::FailedPreconditionError(
        "local mapped target tensor-aware concat executor is disabled");
  }
  const Clock::time_point start = Clock::now();
  const std::string& id = participant.artifact_id;
  const std::vector<SafetensorsSegment>& segments = participant.disk_context->safetensors_files;
  MG_ASSIGN_OR_RETURN(std::unique_ptr<loader::SeekableSource> source,
                      open_source ? open_source(segments, settings)
                                  : choose_local_mapped_source(segments, settings));
  MG_RETURN_IF_ERROR(cuda::set_device(participant.device_id));

  loader::TargetLayoutGpuSink::Config sink_config;
  for (const TargetStorageBinding& s : participant.target.storages) {
    sink_config.storages.push_back({reinterpret_cast<void*>(s.base_ptr), s.length});
  }
  sink_config.device_id = participant.device_id;
  sink_config.inflight_limit_enabled = true;
  sink_config.max_inflight_bytes = 536870912;
  sink_config.max_inflight_copies = 2;
  loader::TargetLayoutGpuSink sink(std::move(sink_config));
  const uint64_t chunk = pool->chunk_size();
  const std::vector<MappedTargetParticipant> participants{participant};

  Clock::time_point t = Clock::now();
  MG_ASSIGN_OR_RETURN(MappedTensorJobPlan tensor_plan, plan_mapped_tensor_jobs(participants));
  const double tensor_build = seconds_since(t);
  t = Clock::now();
  MG_ASSIGN_OR_RETURN(MappedConcatJobPlan concat_plan,
                      build_mapped_concat_jobs(participants, settings));
  const double concat_build = seconds_since(t);

  // Jobs the chunks cannot stage stay with the byte-range pass; the ranges of the others are the
  // covered ones.
  std::vector<MappedTensorJob> tensor_jobs;
  std::vector<ByteInterval> covered;
  for (MappedTensorJob& job : tensor_plan.jobs) {
    if (!local_tensor_job_fits(job, chunk)) continue;
    covered.push_back(job.ranges[0]);
    tensor_jobs.push_back(std::move(job));
  }
  const size_t base_tensor_jobs = tensor_jobs.size();
  std::vector<MappedConcatJob> concat_jobs;
  uint64_t concat_source_bytes = 0, concat_root_dst_bytes = 0;
  for (MappedConcatJob& job : concat_plan.jobs) {
    if (!concat_job_fits(job, chunk)) {
      LOG(INFO) << "local_mapped_concat_job_skip name=" << job.name
                << " reason=block_exceeds_chunk chunk_bytes=" << chunk;
      continue;
    }
    covered.insert(covered.end(), job.ranges[0].begin(), job.ranges[0].end());
    for (const ConcatFragment& f : job.fragments)
      concat_source_bytes += f.src_block_bytes * f.prefix_count;
    concat_root_dst_bytes += total_bytes(job.ranges[0]);
    concat_jobs.push_back(std::move(job));
  }
  merge_byte_ranges(covered);

  MG_ASSIGN_OR_RETURN(LocalPartialTensorJobPlan partial,
                      build_local_partial_tensor_jobs(participant, covered, chunk));
  const size_t partial_tensor_jobs = partial.jobs.size();
  for (MappedTensorJob& job : partial.jobs) tensor_jobs.push_back(std::move(job));
  if (tensor_jobs.empty() && concat_jobs.empty()) {
    return absl::FailedPreconditionError("local mapped target found no tensor-aware jobs");
  }
  std::vector<ByteInterval> handled = covered;
  handled.insert(handled.end(), partial.handled_ranges.begin(), partial.handled_ranges.end());
  merge_byte_ranges(handled);
  const std::vector<ByteInterval> lanes = data_destination_ranges(participant.byte_range_map);
  const uint64_t lane_range_bytes = total_bytes(lanes);
  const uint64_t handled_range_bytes = total_bytes(handled);
  const uint64_t handled_overlap_bytes = range_overlap_bytes(lanes, handled);

  MG_ASSIGN_OR_RETURN(const std::vector<MappedCollectiveSegment> lane_residual,
                      build_mapped_collective_segments(participants, {handled}));
  // The generic copy writes each residual segment through the target layout sink, which takes a
  // write inside one storage only: a segment is cut where it crosses from one storage into the
  // next.
  std::vector<MappedCollectiveSegment> residual;
  residual.reserve(lane_residual.size());
  for (const MappedCollectiveSegment& s : lane_residual) {
    MG_ASSIGN_OR_RETURN(const std::vector<TargetPiece> pieces,
                        map_target_logical_range(participant, s.target_offset, s.length));
    for (const TargetPiece& p : pieces) {
      residual.push_back({s.participant, s.source_offset + p.range_offset,
                          s.target_offset + p.range_offset, p.length});
    }
  }
  LocalMappedTargetLoad out;
  out.residual_map = residual_byte_range_map(residual, participant.byte_range_map.total_bytes);
  uint64_t residual_bytes = 0;
  for (const MappedCollectiveSegment& s : residual) residual_bytes += s.length;

  MG_RETURN_IF_ERROR(admit_local_mapped_tensor_jobs(tensor_jobs, participant.device_id, chunk,
                                                    participant.layout));
  MG_RETURN_IF_ERROR(admit_local_mapped_concat_jobs(concat_jobs, chunk));

  const uint32_t chunks = std::max<uint32_t>(1, options.streaming_buffer_chunks);
  LocalMappedStreaming streaming;
  streaming.source = source.get();
  streaming.pool = pool;
  streaming.pool_wait = pinned_wait;
  streaming.chunk_bytes = chunk;
  streaming.streaming_buffer_chunks = chunks;

  const bool source_ordered =
      !tensor_jobs.empty() && !concat_jobs.empty() && settings.allow_source_ordered_for_mapped;
  LocalMappedTensorStreamingSummary tensor;
  LocalMappedConcatStreamingSummary concat;
  double source_ordered_exec = 0;
  if (source_ordered) {
    t = Clock::now();
    MG_ASSIGN_OR_RETURN(const LocalMappedTensorTaskPlan tensor_tasks,
                        build_local_mapped_tensor_tasks(tensor_jobs, participant.device_id, chunk));
    const double tensor_task_build = seconds_since(t);
    t = Clock::now();
    MG_ASSIGN_OR_RETURN(const LocalMappedConcatTaskPlan concat_tasks,
                        build_local_mapped_concat_tasks(concat_jobs, chunk));
    const double concat_task_build = seconds_since(t);
    MG_ASSIGN_OR_RETURN(LocalMappedSourceOrderedStreamingSummary summary,
                        run_local_mapped_source_ordered_streaming(participant, tensor_tasks,
                                                                  concat_tasks, sink, streaming));
    LOG(INFO) << "local_mapped_source_ordered_task_build artifact_id=" << id
              << " tensor_task_build_sec=" << tensor_task_build
              << " concat_task_build_sec=" << concat_task_build
              << " tensor_tasks=" << tensor_tasks.tasks.size()
              << " concat_tasks=" << concat_tasks.tasks.size();
    tensor = summary.tensor;
    concat = summary.concat;
    source_ordered_exec = summary.exec_sec;
  } else {
    MG_ASSIGN_OR_RETURN(tensor, run_local_mapped_tensor_streaming(
                                    tensor_jobs, participant.device_id, id, streaming));
    if (!concat_jobs.empty()) {
      MG_ASSIGN_OR_RETURN(
          concat, run_local_mapped_concat_streaming(participant, concat_jobs, sink, streaming));
    }
  }

  LOG(INFO) << "local_mapped_target timings artifact_id=" << id
            << " tensor_jobs=" << tensor_jobs.size() << " base_tensor_jobs=" << base_tensor_jobs
            << " partial_tensor_jobs=" << partial_tensor_jobs
            << " tensor_replicated_jobs=" << tensor.replicated_jobs
            << " tensor_dim0_jobs=" << tensor.dim0_jobs << " tensor_dim1_jobs=" << tensor.dim1_jobs
            << " tensor_rect2d_jobs=" << tensor.rect2d_jobs
            << " tensor_read_bytes=" << tensor.read_bytes
            << " tensor_dst_bytes=" << tensor.dst_bytes << " tensor_job_build=" << tensor_build
            << "s tensor_job_exec=" << tensor.exec_sec
            << "s tensor_streaming_tasks=" << tensor.tasks << " concat_jobs=" << concat_jobs.size()
            << " concat_job_source_bytes=" << concat_source_bytes
            << " concat_job_root_dst_bytes=" << concat_root_dst_bytes
            << " concat_job_build=" << concat_build << "s concat_job_exec=" << concat.exec_sec
            << "s source_ordered_local_mapped=" << (source_ordered ? "true" : "false")
            << " source_ordered_exec=" << source_ordered_exec
            << "s concat_streaming_tasks=" << concat.tasks
            << " concat_direct_tasks=" << concat.direct_tasks
            << " concat_layout_tasks=" << concat.layout_tasks
            << " concat_strided_tasks=" << concat.strided_tasks
            << " lane_range_bytes=" << lane_range_bytes
            << " handled_range_bytes=" << handled_range_bytes
            << " handled_overlap_bytes=" << handled_overlap_bytes
            << " residual_segments=" << residual.size() << " residual_bytes=" << residual_bytes
            << " total=" << seconds_since(start) << "s";

  out.stats.unique_source_bytes = tensor.read_bytes + concat.read_bytes;
  uint64_t peak = 0;
  out.stats.peak_temporary_bytes = __builtin_mul_overflow(chunk, chunks, &peak) ? chunk : peak;
  out.stats.batch_count = tensor_jobs.size() + concat.tasks;
  out.handled_dst_bytes = tensor.dst_bytes + concat_root_dst_bytes;
  return out;
}

}  // namespace marrowgate::store::replica
