#include "core/store/replica/collective/mapped_collective_load.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/replica/collective/chunk_prefetcher.h"
#include "core/store/replica/collective/collective_tensor_transfer.h"
#include "core/store/replica/collective/concat_collective.h"
#include "core/store/replica/collective/concat_jobs.h"
#include "core/store/replica/collective/device_steps.h"
#include "core/store/replica/collective/mapped_segments.h"
#include "core/store/replica/collective/mapped_tensor_jobs.h"
#include "core/store/replica/collective/nccl_clique.h"
#include "core/store/replica/collective/segment_sources.h"
#include "core/store/replica/collective/tensor_jobs.h"
#include "glog/logging.h"

// Order of a load: the clique (its mutex held to the end), the root's staging buffer, stream and
// event, the two pinned buffers, the source; the tensor jobs and the concat jobs (those whose
// switches are on run, and cover their ranges); the residual segments, windows and chunks; the
// chunk pipeline. Teardown, on every path and in this order: the prefetcher is stopped and
// joined, every clique stream and the root's stream are waited for (a failed step may leave copies
// queued that read the staging or pinned buffers), the concat workspace and the dim1 pack buffers
// go, the pinned buffers return to the pool, the root's stream and event are destroyed and the
// staging buffer freed.

namespace marrowgate::store::replica {
namespace {

using common::memory::GpuDeviceMemory;
using common::memory::PinnedBufferPool;

constexpr uint64_t kMaxGroupPairs = 8192;

// An open NCCL group of the chunk pipeline and its bookkeeping.
struct PeerGroupState {
  bool open = false;
  uint64_t pairs = 0;
  uint64_t chunk_groups = 0, total_groups = 0, max_group_pairs = 0;
  absl::Duration sync;
};

absl::Status flush_nccl_group(PeerGroupState& g, const NcclClique& clique) {
  if (!g.open) return absl::OkStatus();
  g.open = false;
  MG_RETURN_IF_ERROR(nccl_status(clique.api(), clique.api().group_end(), "ncclGroupEnd"));
  g.chunk_groups++;
  g.total_groups++;
  g.max_group_pairs = std::max(g.max_group_pairs, g.pairs);
  g.pairs = 0;
  const absl::Time mark = absl::Now();
  MG_RETURN_IF_ERROR(synchronize_clique_streams(clique));
  g.sync += absl::Now() - mark;
  return absl::OkStatus();
}

struct ChunkRange {
  uint64_t start = 0, end = 0;
  size_t window = 0;
};

struct PipelineCounters {
  uint64_t bytes_read = 0, peer_bytes = 0, raw_pieces = 0, merged_pieces = 0, max_peer = 0;
  absl::Duration read, h2d, wait_ready, issue, root_d2d;
};

// The root's staging buffer of one chunk, and the stream and event of the copies into it. The
// object's end destroys the event and the stream (failures ignored), then frees the buffer;
// destroy_stream() destroys them before, reporting a failure.
class RootStaging {
 public:
  RootStaging() = default;
  RootStaging(const RootStaging&) = delete;
  RootStaging& operator=(const RootStaging&) = delete;
  ~RootStaging() {
    if (!armed_ || !cuda::set_device(device_).ok()) return;
    if (ready != nullptr) (void)cuda::event_destroy(ready);
    if (h2d != nullptr) (void)cuda::stream_destroy(h2d);
  }

  absl::Status create(int32_t device, uint64_t bytes) {
    device_ = device;
    MG_RETURN_IF_ERROR(cuda::set_device(device));
    MG_RETURN_IF_ERROR(buffer.allocate(bytes, device));
    armed_ = true;
    MG_RETURN_IF_ERROR(cuda::stream_create_with_flags(&h2d, cuda::cudaStreamNonBlocking));
    return cuda::event_create_with_flags(&ready, 2);
  }
  // Destroys the event and the stream now (each handle null after), reporting the first failure.
  absl::Status destroy_stream() {
    armed_ = false;
    MG_RETURN_IF_ERROR(cuda::set_device(device_));
    MG_RETURN_IF_ERROR(cuda::event_destroy(std::exchange(ready, nullptr)));
    return cuda::stream_destroy(std::exchange(h2d, nullptr));
  }

  int32_t device() const { return device_; }

  GpuDeviceMemory buffer;
  cuda::cudaStream_t h2d = nullptr;
  cuda::cudaEvent_t ready = nullptr;

 private:
  int32_t device_ = -1;
  bool armed_ = false;  // created, and not yet destroyed by destroy_stream()
};

// What the load's set-up cost, for the head of its timings line.
struct SetupTimings {
  absl::Duration clique_init, root_alloc, pinned_alloc;
  bool cache_hit = false;
};

// The count, bytes and times of one kind of whole job (tensor or concat).
struct JobTotals {
  uint64_t jobs = 0, source_bytes = 0, root_dst_bytes = 0;
  absl::Duration build, exec;
};

// What the whole-job steps share: the group, its source, the root's staging, and the ranges of
// every participant's target that the jobs run so far have written.
struct MappedJobCall {
  const std::vector<MappedTargetParticipant>& participants;
  const MaterializationStrategySettings& settings;
  NcclClique& clique;
  PreadMultiSafetensorsSource& source;
  const OwnerStaging& staging;
  const uint64_t chunk;
  std::vector<std::vector<ByteInterval>>& covered;
  uint64_t peer_bytes = 0;
};

// The bytes no job covered: their segments, the read windows over them, and those windows cut
// into chunks of the pinned buffer's size.
struct ResidualPlan {
  std::vector<MappedCollectiveSegment> segments;
  std::vector<ReadWindow> windows;
  std::vector<ChunkRange> chunks;
  absl::Duration build;  // segments and windows
};

// The copies of one chunk, one list per participant (the root's first), and how many pieces the
// lane maps gave before neighbours were joined.
struct ChunkPieces {
  std::vector<std::vector<CopyPiece>> lists;
  uint64_t raw = 0;
};

absl::Status check_mapped_load_inputs(const std::vector<MappedTargetParticipant>& participants,
                                      const PinnedBufferPool* pool) {
  if (participants.empty()) {
    return absl::InvalidArgumentError("mapped collective load participants are empty");
  }
  if (pool == nullptr) {
    return absl::InvalidArgumentError("mapped collective load requires a pinned pool");
  }
  const MappedTargetParticipant& root = participants[0];
  if (root.disk_context == nullptr || root.disk_context->safetensors_files.empty()) {
    return absl::InvalidArgumentError("mapped collective load requires safetensors segments");
  }
  return absl::OkStatus();
}

// The root's staging as the whole jobs use it: one pinned buffer, one device buffer of a chunk.
OwnerStaging root_job_staging(void* pinned, const GpuDeviceMemory& staging, uint64_t chunk,
                              cuda::cudaStream_t h2d, cuda::cudaEvent_t ready) {
  OwnerStaging s;
  s.pinned = pinned;
  s.pinned_bytes = chunk;
  s.device_staging = reinterpret_cast<uint64_t>(staging.device_ptr);
  s.device_staging_bytes = chunk;
  s.h2d_stream = h2d;
  s.ready_event = ready;
  s.owner = 0;
  s.chunk_limit = chunk;
  return s;
}

// Runs the tensor jobs whose switch is on; the first refusal of a job fails the load. The bytes
// of a job whose switch is off are left to the chunk pipeline: only jobs that ran mark their
// ranges covered, since a skipped job's ranges marked covered would be written by neither pass
// (bytes lost). For the same reason a skipped job is not counted: its bytes are read, and counted,
// by the chunk pipeline, and counting them here as well would report them twice.
absl::Status run_tensor_jobs(MappedJobCall& call, Dim1PackState& pack, JobTotals& totals,
                             uint64_t& independent) {
  const MaterializationStrategySettings& settings = call.settings;
  absl::Time mark = absl::Now();
  MG_ASSIGN_OR_RETURN(MappedTensorJobPlan plan, plan_mapped_tensor_jobs(call.participants));
  totals.build = absl::Now() - mark;
  mark = absl::Now();
  for (const MappedTensorJob& job : plan.jobs) {
    const CollectiveTensorJob& t = job.job;
    if (t.kind == TensorJobKind::kDim1 && !settings.enable_mapped_dim1_tensor_jobs) continue;
    if (t.kind == TensorJobKind::kDim0 && !settings.enable_mapped_dim0_tensor_jobs) continue;
    if (t.kind == TensorJobKind::kDim1) {
      MG_RETURN_IF_ERROR(execute_dim1_collective_tensor(
          t, job.destinations, call.source, call.clique, call.staging, &pack, &call.peer_bytes));
    } else if (t.kind == TensorJobKind::kDim0) {
      MG_RETURN_IF_ERROR(execute_dim0_collective_tensor(
          t, job.destinations, call.source, call.clique, call.staging, &call.peer_bytes));
    } else {
      MG_RETURN_IF_ERROR(execute_replicated_collective_tensor(t, job.destinations, call.source,
                                                              call.clique, call.staging));
    }
    for (size_t i = 0; i < call.covered.size() && i < job.ranges.size(); ++i) {
      call.covered[i].push_back(job.ranges[i]);
    }
    totals.jobs++;
    totals.source_bytes += t.bytes;
    totals.root_dst_bytes += t.slices[0].dst_bytes;
    independent += tensor_independent_read_bytes(t);
  }
  totals.exec = absl::Now() - mark;
  return absl::OkStatus();
}

// Runs every concat job when both concat switches are on; the first refusal of a job fails the
// load.
absl::Status run_concat_jobs(MappedJobCall& call, ConcatRemoteWorkspace& workspace,
                             JobTotals& totals) {
  const MaterializationStrategySettings& settings = call.settings;
  absl::Time mark = absl::Now();
  MG_ASSIGN_OR_RETURN(MappedConcatJobPlan concat,
                      build_mapped_concat_jobs(call.participants, settings));
  totals.build = absl::Now() - mark;
  mark = absl::Now();
  if (!concat.jobs.empty() && settings.enable_mapped_concat_jobs &&
      settings.enable_mapped_concat_execution) {
    for (const MappedConcatJob& job : concat.jobs) {
      MG_RETURN_IF_ERROR(execute_concat_dim0_job(job, call.source, call.clique, call.staging,
                                                 settings, workspace, &call.peer_bytes));
      for (size_t i = 0; i < call.covered.size(); ++i) {
        call.covered[i].insert(call.covered[i].end(), job.ranges[i].begin(), job.ranges[i].end());
      }
      // Counted as the plan counts them, but only when they ran: with a concat switch off the
      // jobs' bytes go through the chunk pipeline, which reads and counts them, and counting them
      // here as well would report them twice.
      totals.jobs++;
      totals.source_bytes += job.source_bytes;
      totals.root_dst_bytes += job.root_dst_bytes;
    }
  }
  totals.exec = absl::Now() - mark;
  return absl::OkStatus();
}

// The segments of the bytes `covered` leaves out, their read windows and the chunks of those.
absl::StatusOr<ResidualPlan> plan_residual_chunks(
    const std::vector<MappedTargetParticipant>& participants,
    const std::vector<std::vector<ByteInterval>>& covered, const MappedLoadOptions& options,
    uint64_t chunk) {
  ResidualPlan plan;
  const absl::Time mark = absl::Now();
  MG_ASSIGN_OR_RETURN(plan.segments, build_mapped_collective_segments(participants, covered));
  plan.windows = build_read_windows(plan.segments, options.disk_source_merge_max_gap_bytes,
                                    options.disk_source_merge_max_amplification);
  plan.build = absl::Now() - mark;
  for (size_t w = 0; w < plan.windows.size(); ++w) {
    for (uint64_t s = plan.windows[w].begin; s < plan.windows[w].end; s += chunk) {
      plan.chunks.push_back({s, std::min(s + chunk, plan.windows[w].end), w});
    }
  }
  return plan;
}

void log_prepared(const std::string& id, const ResidualPlan& plan, uint64_t chunk,
                  const JobTotals& tensor, const JobTotals& concat) {
  LOG(INFO) << "collective_mapped_target prepared artifact_id=" << id
            << " segments=" << plan.segments.size() << " windows=" << plan.windows.size()
            << " chunk_bytes=" << chunk << " tensor_jobs=" << tensor.jobs
            << " tensor_job_source_bytes=" << tensor.source_bytes
            << " tensor_job_root_dst_bytes=" << tensor.root_dst_bytes
            << " tensor_job_build_sec=" << seconds_text(tensor.build)
            << " tensor_job_exec_sec=" << seconds_text(tensor.exec)
            << " concat_jobs=" << concat.jobs << " concat_job_source_bytes=" << concat.source_bytes
            << " concat_job_root_dst_bytes=" << concat.root_dst_bytes
            << " concat_job_build_sec=" << seconds_text(concat.build)
            << " concat_job_exec_sec=" << seconds_text(concat.exec)
            << " build_segments_sec=" << seconds_text(plan.build);
}

// Copies the chunk in `pinned` to the root's staging buffer and makes the root member's stream
// wait for it.
absl::Status stage_chunk_on_root(const RootStaging& root, const void* pinned, uint64_t length,
                                 cuda::cudaStream_t member_stream, PipelineCounters& pc) {
  absl::Time mark = absl::Now();
  MG_RETURN_IF_ERROR(cuda::set_device(root.device()));
  MG_RETURN_IF_ERROR(cuda::memcpy_async(root.buffer.device_ptr, pinned, length,
                                        cuda::cudaMemcpyHostToDevice, root.h2d));
  MG_RETURN_IF_ERROR(cuda::event_record(root.ready, root.h2d));
  pc.h2d += absl::Now() - mark;
  mark = absl::Now();
  MG_RETURN_IF_ERROR(cuda::stream_wait_event(member_stream, root.ready));
  pc.wait_ready += absl::Now() - mark;
  return absl::OkStatus();
}

// The copies out of the staged chunk `c` (at device address `staged`) into every participant's
// target, through the lane maps of the segments its window serves.
absl::StatusOr<ChunkPieces> chunk_copy_pieces(
    const std::vector<MappedTargetParticipant>& participants, const ResidualPlan& plan,
    const ChunkRange& c, uint64_t staged) {
  ChunkPieces pieces;
  pieces.lists.resize(participants.size());
  for (uint64_t index : plan.windows[c.window].segment_indices) {
    const MappedCollectiveSegment& s = plan.segments[index];
    const uint64_t lo = std::max(c.start, s.source_offset);
    const uint64_t hi = std::min(c.end, s.source_offset + s.length);
    if (lo >= hi) continue;
    const MappedTargetParticipant& p = participants[static_cast<size_t>(s.participant)];
    MG_ASSIGN_OR_RETURN(
        std::vector<TargetPiece> parts,
        map_target_logical_range(p, s.target_offset + (lo - s.source_offset), hi - lo));
    for (const TargetPiece& t : parts) {
      append_copy_piece(pieces.lists[static_cast<size_t>(s.participant)],
                        {staged + (lo - c.start) + t.range_offset, t.device_ptr, t.length});
      pieces.raw++;
    }
  }
  return pieces;
}

// The root's own pieces, as device copies on its member stream.
absl::Status copy_root_pieces(const std::vector<CopyPiece>& pieces, cuda::cudaStream_t stream,
                              PipelineCounters& pc) {
  const absl::Time mark = absl::Now();
  for (const CopyPiece& p : pieces) {
    MG_RETURN_IF_ERROR(cuda::memcpy_async(reinterpret_cast<void*>(p.dst),
                                          reinterpret_cast<const void*>(p.src), p.bytes,
                                          cuda::cudaMemcpyDeviceToDevice, stream));
  }
  pc.root_d2d += absl::Now() - mark;
  return absl::OkStatus();
}

// The other participants' pieces, as NCCL send/receive pairs from the root in groups of at most
// kMaxGroupPairs; returns once the clique streams have finished the chunk.
absl::Status send_peer_pieces(const NcclClique& clique, const ChunkPieces& pieces,
                              PeerGroupState& groups, PipelineCounters& pc) {
  const cuda::NcclApi& api = clique.api();
  const NcclClique::Member& member0 = clique.members()[0];
  absl::Time mark = absl::Now();
  groups.chunk_groups = 0;
  for (size_t i = 1; i < pieces.lists.size(); ++i) {
    const NcclClique::Member& peer = clique.members()[i];
    for (const CopyPiece& p : pieces.lists[i]) {
      if (groups.open && groups.pairs == kMaxGroupPairs) {
        MG_RETURN_IF_ERROR(flush_nccl_group(groups, clique));
      }
      if (!groups.open) {
        MG_RETURN_IF_ERROR(nccl_status(api, api.group_start(), "ncclGroupStart"));
        groups.open = true;
      }
      MG_RETURN_IF_ERROR(
          nccl_status(api,
                      api.send(reinterpret_cast<const void*>(p.src), p.bytes, cuda::kNcclUint8,
                               static_cast<int>(i), member0.comm, member0.stream),
                      "ncclSend"));
      MG_RETURN_IF_ERROR(nccl_status(api,
                                     api.recv(reinterpret_cast<void*>(p.dst), p.bytes,
                                              cuda::kNcclUint8, 0, peer.comm, peer.stream),
                                     "ncclRecv"));
      groups.pairs++;
      pc.peer_bytes += p.bytes;
    }
  }
  pc.issue += absl::Now() - mark;
  if (groups.open) return flush_nccl_group(groups, clique);
  mark = absl::Now();
  MG_RETURN_IF_ERROR(synchronize_clique_streams(clique));
  groups.sync += absl::Now() - mark;
  return absl::OkStatus();
}

// Reads every chunk of `plan` ahead into the two pinned buffers in turn, stages it on the root
// and copies it out to every participant's target.
absl::Status run_chunk_pipeline(const std::vector<MappedTargetParticipant>& participants,
                                const NcclClique& clique, PreadMultiSafetensorsSource& source,
                                const ResidualPlan& plan, const RootStaging& root,
                                void* const (&pinned)[2], const std::string& id,
                                PeerGroupState& groups, PipelineCounters& pc) {
  const std::vector<ChunkRange>& chunks = plan.chunks;
  const NcclClique::Member& member0 = clique.members()[0];
  // A local of this step, so it stops before the caller drains the streams and lets the buffers
  // go: its reader never outlives the buffers it reads into.
  ChunkPrefetcher prefetcher(&source);
  MG_RETURN_IF_ERROR(
      prefetcher.submit(chunks[0].start, chunks[0].end - chunks[0].start, pinned[0]));
  for (size_t k = 0; k < chunks.size(); ++k) {
    const ChunkRange& c = chunks[k];
    const uint64_t length = c.end - c.start;
    double read_seconds = 0;
    MG_RETURN_IF_ERROR(prefetcher.wait(&read_seconds));
    pc.read += absl::Seconds(read_seconds);
    if (k + 1 < chunks.size()) {
      MG_RETURN_IF_ERROR(prefetcher.submit(
          chunks[k + 1].start, chunks[k + 1].end - chunks[k + 1].start, pinned[(k + 1) % 2]));
    }
    MG_RETURN_IF_ERROR(stage_chunk_on_root(root, pinned[k % 2], length, member0.stream, pc));
    MG_ASSIGN_OR_RETURN(const ChunkPieces pieces,
                        chunk_copy_pieces(participants, plan, c,
                                          reinterpret_cast<uint64_t>(root.buffer.device_ptr)));
    MG_RETURN_IF_ERROR(copy_root_pieces(pieces.lists[0], member0.stream, pc));
    MG_RETURN_IF_ERROR(send_peer_pieces(clique, pieces, groups, pc));
    uint64_t merged = 0;
    for (const std::vector<CopyPiece>& list : pieces.lists) merged += list.size();
    pc.raw_pieces += pieces.raw;
    pc.merged_pieces += merged;
    pc.max_peer = std::max(pc.max_peer, max_peer_pieces(pieces.lists));
    if (k == 0) {
      LOG(INFO) << "collective_mapped_target first_chunk_stats artifact_id=" << id
                << " raw_pieces=" << pieces.raw << " merged_local_pieces=" << pieces.lists[0].size()
                << " merged_remote_pieces=" << merged - pieces.lists[0].size()
                << " remote_groups=" << groups.chunk_groups
                << " max_peer_pieces=" << max_peer_pieces(pieces.lists);
    }
    pc.bytes_read += length;
  }
  return absl::OkStatus();
}

std::string timings_head(const SetupTimings& setup) {
  return absl::StrCat(
      "collective_mapped_target timings: clique_init=", seconds_text(setup.clique_init),
      "s clique_cache_hit=", setup.cache_hit ? 1 : 0,
      " pinned_alloc=", seconds_text(setup.pinned_alloc),
      "s root_alloc=", seconds_text(setup.root_alloc), "s");
}

// The timings line of a load whose jobs covered every byte.
void log_jobs_only_timings(const SetupTimings& setup, const JobTotals& tensor,
                           const JobTotals& concat, const ResidualPlan& plan, absl::Time start) {
  LOG(INFO) << timings_head(setup) << " tensor_jobs=" << tensor.jobs
            << " tensor_job_source_bytes=" << tensor.source_bytes
            << " tensor_job_root_dst_bytes=" << tensor.root_dst_bytes
            << " tensor_job_build=" << seconds_text(tensor.build)
            << "s tensor_job_exec=" << seconds_text(tensor.exec) << "s concat_jobs=" << concat.jobs
            << " concat_job_source_bytes=" << concat.source_bytes
            << " concat_job_root_dst_bytes=" << concat.root_dst_bytes
            << " concat_job_build=" << seconds_text(concat.build)
            << "s concat_job_exec=" << seconds_text(concat.exec)
            << "s build_segments=" << seconds_text(plan.build) << "s windows=0 segments=0"
            << " total=" << seconds_text(absl::Now() - start) << "s";
}

// The timings line of a load that ran the chunk pipeline.
void log_pipeline_timings(const SetupTimings& setup, const ResidualPlan& plan, uint64_t chunk,
                          const PipelineCounters& pc, const PeerGroupState& groups,
                          absl::Time start) {
  LOG(INFO) << timings_head(setup) << " build_segments=" << seconds_text(plan.build)
            << "s windows=" << plan.windows.size() << " segments=" << plan.segments.size()
            << " chunk_bytes=" << chunk << " chunks=" << plan.chunks.size()
            << " bytes_read=" << pc.bytes_read << " peer_transfer_bytes=" << pc.peer_bytes
            << " raw_pieces=" << pc.raw_pieces << " merged_pieces=" << pc.merged_pieces
            << " remote_groups=" << groups.total_groups << " max_peer_pieces=" << pc.max_peer
            << " max_group_pairs=" << groups.max_group_pairs << " read=" << seconds_text(pc.read)
            << "s h2d=" << seconds_text(pc.h2d) << "s wait_ready=" << seconds_text(pc.wait_ready)
            << "s issue=" << seconds_text(pc.issue) << "s sync=" << seconds_text(groups.sync)
            << "s root_d2d=" << seconds_text(pc.root_d2d)
            << "s total=" << seconds_text(absl::Now() - start) << "s";
}

}  // namespace

absl::StatusOr<CollectiveDiskLoadStats> execute_mapped_collective_load(
    const std::vector<MappedTargetParticipant>& participants,
    std::shared_ptr<PinnedBufferPool> pool, std::chrono::milliseconds pinned_wait,
    const MappedLoadOptions& options) {
  const absl::Time start = absl::Now();
  MG_RETURN_IF_ERROR(check_mapped_load_inputs(participants, pool.get()));
  const MappedTargetParticipant& root = participants[0];
  const MaterializationStrategySettings& settings = options.settings;
  const std::string& id = root.artifact_id;

  SetupTimings setup;
  absl::Time mark = absl::Now();
  MG_ASSIGN_OR_RETURN(
      std::shared_ptr<NcclClique> clique,
      nccl_clique_of_participants(participants, settings.owner_file_collective_clique_cache_entries,
                                  &setup.cache_hit));
  setup.clique_init = absl::Now() - mark;
  absl::MutexLock clique_lock(&clique->mutex());

  const uint64_t chunk = pool->chunk_size();
  mark = absl::Now();
  RootStaging staging;
  MG_RETURN_IF_ERROR(staging.create(root.device_id, chunk));
  setup.root_alloc = absl::Now() - mark;

  mark = absl::Now();
  const std::string context = absl::StrCat("collective_mapped_target artifact_id=", id);
  PinnedSlice first(pool);
  if (!first.take(chunk, pinned_wait, context)) {
    return absl::ResourceExhaustedError(
        "failed to allocate pinned buffer for mapped collective load");
  }
  setup.pinned_alloc = absl::Now() - mark;
  PinnedSlice second(pool);
  if (!second.take(chunk, pinned_wait, context)) {
    return absl::ResourceExhaustedError(
        "failed to allocate second pinned buffer for mapped collective load");
  }
  PreadMultiSafetensorsSource source(root.disk_context->safetensors_files);
  Dim1PackState pack;
  ConcatRemoteWorkspace workspace;
  absl::Cleanup release_pack = [&] { release_dim1_pack_state(pack); };
  PeerGroupState groups;
  // Before anything above goes: no group left open, no queued copy still reading a buffer.
  absl::Cleanup drain = [&] {
    if (groups.open) (void)clique->api().group_end();
    (void)synchronize_clique_streams(*clique);
    if (cuda::set_device(root.device_id).ok()) (void)cuda::stream_synchronize(staging.h2d);
    if (pack.pack_stream != nullptr && cuda::set_device(pack.device).ok()) {
      (void)cuda::stream_synchronize(pack.pack_stream);
    }
  };

  // The whole jobs first; the bytes they cover leave the chunk pipeline.
  const OwnerStaging job_staging =
      root_job_staging(first.data(), staging.buffer, chunk, staging.h2d, staging.ready);
  std::vector<std::vector<ByteInterval>> covered(participants.size());
  MappedJobCall jobs{participants, settings, *clique, source, job_staging, chunk, covered};
  JobTotals tensor, concat;
  uint64_t independent = 0;
  if (settings.enable_tensor_aware_mapped_executor && settings.allow_mixed_execution) {
    MG_RETURN_IF_ERROR(run_tensor_jobs(jobs, pack, tensor, independent));
    MG_RETURN_IF_ERROR(run_concat_jobs(jobs, workspace, concat));
  }
  for (std::vector<ByteInterval>& c : covered) merge_byte_ranges(c);

  MG_ASSIGN_OR_RETURN(const ResidualPlan plan,
                      plan_residual_chunks(participants, covered, options, chunk));
  log_prepared(id, plan, chunk, tensor, concat);
  const uint64_t job_peak = std::max({pack.pack_capacity, staging.buffer.size, chunk});

  PipelineCounters pc;
  if (!plan.chunks.empty()) {
    void* const pinned[2] = {first.data(), second.data()};
    MG_RETURN_IF_ERROR(
        run_chunk_pipeline(participants, *clique, source, plan, staging, pinned, id, groups, pc));
  }
  std::move(drain).Invoke();
  MG_RETURN_IF_ERROR(staging.destroy_stream());
  if (pack.pack_stream != nullptr) {
    MG_RETURN_IF_ERROR(cuda::set_device(pack.device));
    MG_RETURN_IF_ERROR(cuda::stream_destroy(std::exchange(pack.pack_stream, nullptr)));
  }
  if (plan.chunks.empty()) {
    log_jobs_only_timings(setup, tensor, concat, plan, start);
  } else {
    log_pipeline_timings(setup, plan, chunk, pc, groups, start);
  }

  CollectiveDiskLoadStats stats;
  stats.unique_source_bytes = pc.bytes_read + tensor.source_bytes + concat.source_bytes;
  stats.peer_transfer_bytes = pc.peer_bytes;
  stats.peak_temporary_bytes = plan.chunks.empty() ? chunk : job_peak;
  stats.batch_count = tensor.jobs + concat.jobs + plan.chunks.size();
  stats.dedup_saving_bytes = plan.chunks.empty() || independent <= tensor.source_bytes
                                 ? 0
                                 : independent - tensor.source_bytes;
  return stats;
}

}  // namespace marrowgate::store::replica
