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
#include "absl/strings/str_format.h"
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
// event, the two pinned buffers, the source; the tensor jobs and the concat jobs (those that run
// cover their ranges); the residual segments, windows and chunks; the chunk pipeline. Teardown, on
// every path and in this order: the prefetcher is stopped and joined, every clique stream and the
// root's stream are waited for (a failed step may leave copies queued that read the staging or
// pinned buffers), the concat workspace and the dim1 pack buffers go, the pinned buffers return to
// the pool, the root's stream and event are destroyed and the staging buffer freed.

namespace marrowgate::store::replica {
namespace {

using common::memory::GpuDeviceMemory;
using common::memory::PinnedBufferPool;

constexpr uint64_t kMaxGroupPairs = 8192;

std::string secs(absl::Duration d) { return absl::StrFormat("%.6f", absl::ToDoubleSeconds(d)); }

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

// Whether the concat executor can run the job through chunks of `chunk` bytes; a job it cannot
// take is left to the chunk pipeline rather than failing the load: a multi-row block larger than
// a chunk, a single-block fragment without a direct address on some rank, blocks of several rows
// for a rank without peer access to the root.
bool concat_job_runs(const MappedConcatJob& job, uint64_t chunk) {
  bool peer_copies = false;
  for (const ConcatFragment& f : job.fragments) {
    if (f.prefix_count != 1 && f.src_block_bytes > chunk) return false;
    if (f.prefix_count == 1 && std::any_of(f.rank_dst_ptr.begin(), f.rank_dst_ptr.end(),
                                           [](uint64_t p) { return p == 0; })) {
      return false;
    }
    peer_copies = peer_copies || f.prefix_count != 1;
  }
  for (size_t r = 1; peer_copies && r < job.ranks.size(); ++r) {
    if (!ensure_peer_access(job.ranks[0].device_id, job.ranks[r].device_id)) return false;
  }
  return true;
}

struct ChunkRange {
  uint64_t start = 0, end = 0;
  size_t window = 0;
};

struct PipelineCounters {
  uint64_t bytes_read = 0, peer_bytes = 0, raw_pieces = 0, merged_pieces = 0, max_peer = 0;
  absl::Duration read, h2d, wait_ready, issue, root_d2d;
};

}  // namespace

absl::StatusOr<CollectiveDiskLoadStats> execute_mapped_collective_load(
    const std::vector<MappedTargetParticipant>& participants,
    std::shared_ptr<PinnedBufferPool> pool, std::chrono::milliseconds pinned_wait,
    const MappedLoadOptions& options) {
  const absl::Time start = absl::Now();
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
  const MaterializationStrategySettings& settings = options.settings;
  const std::string& id = root.artifact_id;
  const size_t n = participants.size();

  std::vector<int32_t> devices;
  for (const MappedTargetParticipant& p : participants) devices.push_back(p.device_id);
  bool cache_hit = false;
  absl::Time mark = absl::Now();
  MG_ASSIGN_OR_RETURN(
      std::shared_ptr<NcclClique> clique,
      nccl_clique_of(devices, settings.owner_file_collective_clique_cache_entries, &cache_hit));
  const absl::Duration clique_init = absl::Now() - mark;
  absl::MutexLock clique_lock(&clique->mutex());
  const NcclClique::Member& member0 = clique->members()[0];

  const uint64_t chunk = pool->chunk_size();
  mark = absl::Now();
  MG_RETURN_IF_ERROR(cuda::set_device(root.device_id));
  GpuDeviceMemory staging;
  MG_RETURN_IF_ERROR(staging.allocate(chunk, root.device_id));
  cuda::cudaStream_t h2d = nullptr;
  cuda::cudaEvent_t ready = nullptr;
  absl::Cleanup destroy_root = [&] {
    if (!cuda::set_device(root.device_id).ok()) return;
    if (ready != nullptr) (void)cuda::event_destroy(ready);
    if (h2d != nullptr) (void)cuda::stream_destroy(h2d);
  };
  MG_RETURN_IF_ERROR(cuda::stream_create_with_flags(&h2d, cuda::cudaStreamNonBlocking));
  MG_RETURN_IF_ERROR(cuda::event_create_with_flags(&ready, 2));
  const absl::Duration root_alloc = absl::Now() - mark;

  mark = absl::Now();
  const std::string context = absl::StrCat("collective_mapped_target artifact_id=", id);
  PinnedSlice first(pool);
  if (!first.take(chunk, pinned_wait, context)) {
    return absl::ResourceExhaustedError(
        "failed to allocate pinned buffer for mapped collective load");
  }
  const absl::Duration pinned_alloc = absl::Now() - mark;
  PinnedSlice second(pool);
  if (!second.take(chunk, pinned_wait, context)) {
    return absl::ResourceExhaustedError(
        "failed to allocate second pinned buffer for mapped collective load");
  }
  void* const buffers[2] = {first.data(), second.data()};
  PreadMultiSafetensorsSource source(root.disk_context->safetensors_files);
  Dim1PackState pack;
  ConcatRemoteWorkspace workspace;
  absl::Cleanup release_pack = [&] { release_dim1_pack_state(pack); };
  PeerGroupState groups;
  // Before anything above goes: no group left open, no queued copy still reading a buffer.
  absl::Cleanup drain = [&] {
    if (groups.open) (void)clique->api().group_end();
    (void)synchronize_clique_streams(*clique);
    if (cuda::set_device(root.device_id).ok()) (void)cuda::stream_synchronize(h2d);
    if (pack.pack_stream != nullptr && cuda::set_device(pack.device).ok()) {
      (void)cuda::stream_synchronize(pack.pack_stream);
    }
  };

  OwnerStaging job_staging;
  job_staging.pinned = first.data();
  job_staging.pinned_bytes = chunk;
  job_staging.device_staging = reinterpret_cast<uint64_t>(staging.device_ptr);
  job_staging.device_staging_bytes = chunk;
  job_staging.h2d_stream = h2d;
  job_staging.ready_event = ready;
  job_staging.owner = 0;
  job_staging.chunk_limit = chunk;

  std::vector<std::vector<ByteInterval>> covered(n);
  auto cover = [&](const std::vector<ByteInterval>& per_participant) {
    for (size_t i = 0; i < n && i < per_participant.size(); ++i)
      covered[i].push_back(per_participant[i]);
  };
  uint64_t tensor_jobs = 0, tensor_source_bytes = 0, tensor_root_dst_bytes = 0, independent = 0;
  uint64_t concat_jobs = 0, concat_source_bytes = 0, concat_root_dst_bytes = 0;
  absl::Duration tensor_build, tensor_exec, concat_build, concat_exec;
  uint64_t job_peer_bytes = 0;
  if (settings.enable_tensor_aware_mapped_executor && settings.allow_mixed_execution) {
    mark = absl::Now();
    MG_ASSIGN_OR_RETURN(MappedTensorJobPlan plan, plan_mapped_tensor_jobs(participants));
    tensor_build = absl::Now() - mark;
    mark = absl::Now();
    for (const MappedTensorJob& job : plan.jobs) {
      const CollectiveTensorJob& t = job.job;
      // A job whose switch is off, or whose rows the staging cannot hold, leaves its bytes to
      // the chunk pipeline.
      if (t.kind == TensorJobKind::kDim1 &&
          (!settings.enable_mapped_dim1_tensor_jobs || !check_collective_dim1_job(t, chunk).ok())) {
        continue;
      }
      if (t.kind == TensorJobKind::kDim0 && !settings.enable_mapped_dim0_tensor_jobs) continue;
      if (t.kind == TensorJobKind::kDim1) {
        MG_RETURN_IF_ERROR(execute_dim1_collective_tensor(t, job.destinations, source, *clique,
                                                          job_staging, &pack, &job_peer_bytes));
      } else if (t.kind == TensorJobKind::kDim0) {
        MG_RETURN_IF_ERROR(execute_dim0_collective_tensor(t, job.destinations, source, *clique,
                                                          job_staging, &job_peer_bytes));
      } else {
        MG_RETURN_IF_ERROR(execute_replicated_collective_tensor(t, job.destinations, source,
                                                                *clique, job_staging));
      }
      cover(job.ranges);
      tensor_jobs++;
      tensor_source_bytes += t.bytes;
      tensor_root_dst_bytes += t.slices[0].dst_bytes;
      independent += tensor_independent_read_bytes(t);
    }
    tensor_exec = absl::Now() - mark;

    mark = absl::Now();
    MG_ASSIGN_OR_RETURN(MappedConcatJobPlan concat,
                        build_mapped_concat_jobs(participants, settings));
    concat_build = absl::Now() - mark;
    mark = absl::Now();
    if (!concat.jobs.empty() && settings.enable_mapped_concat_jobs &&
        settings.enable_mapped_concat_execution) {
      for (const MappedConcatJob& job : concat.jobs) {
        if (!concat_job_runs(job, chunk)) {
          LOG(INFO) << "collective_mapped_target concat_job_skip name=" << job.name
                    << " reason=executor_cannot_stage chunk_bytes=" << chunk;
          continue;
        }
        MG_RETURN_IF_ERROR(execute_concat_dim0_job(job, source, *clique, job_staging, settings,
                                                   workspace, &job_peer_bytes));
        for (size_t i = 0; i < n; ++i) {
          covered[i].insert(covered[i].end(), job.ranges[i].begin(), job.ranges[i].end());
        }
        concat_jobs++;
        for (const ConcatFragment& f : job.fragments) {
          const int64_t lo = *std::min_element(f.rank_src_start.begin(), f.rank_src_start.end());
          const int64_t hi = *std::max_element(f.rank_src_end.begin(), f.rank_src_end.end());
          const uint64_t rows = f.prefix_count == 0 ? 0 : static_cast<uint64_t>(hi - lo);
          const uint64_t per_row =
              f.rank_src_end[0] == f.rank_src_start[0]
                  ? 0
                  : f.src_block_bytes * f.prefix_count /
                        static_cast<uint64_t>(f.rank_src_end[0] - f.rank_src_start[0]);
          concat_source_bytes += rows * per_row;
        }
        for (const ByteInterval& r : job.ranges[0]) concat_root_dst_bytes += r.second - r.first;
      }
    }
    concat_exec = absl::Now() - mark;
  }
  for (std::vector<ByteInterval>& c : covered) merge_byte_ranges(c);

  mark = absl::Now();
  MG_ASSIGN_OR_RETURN(const std::vector<MappedCollectiveSegment> segments,
                      build_mapped_collective_segments(participants, covered));
  const std::vector<ReadWindow> windows =
      build_read_windows(segments, options.disk_source_merge_max_gap_bytes,
                         options.disk_source_merge_max_amplification);
  const absl::Duration build_segments = absl::Now() - mark;
  LOG(INFO) << "collective_mapped_target prepared artifact_id=" << id
            << " segments=" << segments.size() << " windows=" << windows.size()
            << " chunk_bytes=" << chunk << " tensor_jobs=" << tensor_jobs
            << " tensor_job_source_bytes=" << tensor_source_bytes
            << " tensor_job_root_dst_bytes=" << tensor_root_dst_bytes
            << " tensor_job_build_sec=" << secs(tensor_build)
            << " tensor_job_exec_sec=" << secs(tensor_exec) << " concat_jobs=" << concat_jobs
            << " concat_job_source_bytes=" << concat_source_bytes
            << " concat_job_root_dst_bytes=" << concat_root_dst_bytes
            << " concat_job_build_sec=" << secs(concat_build)
            << " concat_job_exec_sec=" << secs(concat_exec)
            << " build_segments_sec=" << secs(build_segments);

  std::vector<ChunkRange> chunks;
  for (size_t w = 0; w < windows.size(); ++w) {
    for (uint64_t s = windows[w].begin; s < windows[w].end; s += chunk) {
      chunks.push_back({s, std::min(s + chunk, windows[w].end), w});
    }
  }
  const auto timings_head = [&] {
    return absl::StrCat("collective_mapped_target timings: clique_init=", secs(clique_init),
                        "s clique_cache_hit=", cache_hit ? 1 : 0,
                        " pinned_alloc=", secs(pinned_alloc), "s root_alloc=", secs(root_alloc),
                        "s");
  };
  CollectiveDiskLoadStats stats;
  stats.peak_temporary_bytes =
      std::max({pack.pack_capacity, staging.size, chunk, workspace.peak_buffer_bytes});
  stats.dedup_saving_bytes =
      independent > tensor_source_bytes ? independent - tensor_source_bytes : 0;
  if (chunks.empty()) {
    std::move(drain).Invoke();
    std::move(destroy_root).Cancel();
    MG_RETURN_IF_ERROR(cuda::set_device(root.device_id));
    MG_RETURN_IF_ERROR(cuda::event_destroy(std::exchange(ready, nullptr)));
    MG_RETURN_IF_ERROR(cuda::stream_destroy(std::exchange(h2d, nullptr)));
    LOG(INFO) << timings_head() << " tensor_jobs=" << tensor_jobs
              << " tensor_job_source_bytes=" << tensor_source_bytes
              << " tensor_job_root_dst_bytes=" << tensor_root_dst_bytes
              << " tensor_job_build=" << secs(tensor_build)
              << "s tensor_job_exec=" << secs(tensor_exec) << "s concat_jobs=" << concat_jobs
              << " concat_job_source_bytes=" << concat_source_bytes
              << " concat_job_root_dst_bytes=" << concat_root_dst_bytes
              << " concat_job_build=" << secs(concat_build)
              << "s concat_job_exec=" << secs(concat_exec)
              << "s build_segments=" << secs(build_segments) << "s windows=0 segments=0"
              << " total=" << secs(absl::Now() - start) << "s";
    stats.unique_source_bytes = tensor_source_bytes + concat_source_bytes;
    stats.peer_transfer_bytes = 0;
    stats.peak_temporary_bytes = chunk;
    stats.batch_count = tensor_jobs + concat_jobs;
    return stats;
  }

  PipelineCounters pc;
  std::optional<ChunkPrefetcher> prefetcher;
  prefetcher.emplace(&source);
  // Declared last, so it stops first: its reader never outlives the buffers it reads into.
  absl::Cleanup stop_prefetcher = [&] { prefetcher.reset(); };
  const cuda::NcclApi& api = clique->api();
  MG_RETURN_IF_ERROR(
      prefetcher->submit(chunks[0].start, chunks[0].end - chunks[0].start, buffers[0]));
  for (size_t k = 0; k < chunks.size(); ++k) {
    const ChunkRange& c = chunks[k];
    const uint64_t length = c.end - c.start;
    double read_seconds = 0;
    MG_RETURN_IF_ERROR(prefetcher->wait(&read_seconds));
    pc.read += absl::Seconds(read_seconds);
    if (k + 1 < chunks.size()) {
      MG_RETURN_IF_ERROR(prefetcher->submit(
          chunks[k + 1].start, chunks[k + 1].end - chunks[k + 1].start, buffers[(k + 1) % 2]));
    }
    mark = absl::Now();
    MG_RETURN_IF_ERROR(cuda::set_device(root.device_id));
    MG_RETURN_IF_ERROR(cuda::memcpy_async(staging.device_ptr, buffers[k % 2], length,
                                          cuda::cudaMemcpyHostToDevice, h2d));
    MG_RETURN_IF_ERROR(cuda::event_record(ready, h2d));
    pc.h2d += absl::Now() - mark;
    mark = absl::Now();
    MG_RETURN_IF_ERROR(cuda::stream_wait_event(member0.stream, ready));
    pc.wait_ready += absl::Now() - mark;

    std::vector<std::vector<CopyPiece>> pieces(n);
    uint64_t raw = 0;
    const uint64_t staged = reinterpret_cast<uint64_t>(staging.device_ptr);
    for (uint64_t index : windows[c.window].segment_indices) {
      const MappedCollectiveSegment& s = segments[index];
      const uint64_t lo = std::max(c.start, s.source_offset);
      const uint64_t hi = std::min(c.end, s.source_offset + s.length);
      if (lo >= hi) continue;
      const MappedTargetParticipant& p = participants[static_cast<size_t>(s.participant)];
      MG_ASSIGN_OR_RETURN(
          std::vector<TargetPiece> parts,
          map_target_logical_range(p, s.target_offset + (lo - s.source_offset), hi - lo));
      for (const TargetPiece& t : parts) {
        append_copy_piece(pieces[static_cast<size_t>(s.participant)],
                          {staged + (lo - c.start) + t.range_offset, t.device_ptr, t.length});
        raw++;
      }
    }
    mark = absl::Now();
    for (const CopyPiece& p : pieces[0]) {
      MG_RETURN_IF_ERROR(cuda::memcpy_async(reinterpret_cast<void*>(p.dst),
                                            reinterpret_cast<const void*>(p.src), p.bytes,
                                            cuda::cudaMemcpyDeviceToDevice, member0.stream));
    }
    pc.root_d2d += absl::Now() - mark;
    mark = absl::Now();
    groups.chunk_groups = 0;
    for (size_t i = 1; i < n; ++i) {
      const NcclClique::Member& peer = clique->members()[i];
      for (const CopyPiece& p : pieces[i]) {
        if (groups.open && groups.pairs == kMaxGroupPairs) {
          MG_RETURN_IF_ERROR(flush_nccl_group(groups, *clique));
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
    if (groups.open) {
      MG_RETURN_IF_ERROR(flush_nccl_group(groups, *clique));
    } else {
      mark = absl::Now();
      MG_RETURN_IF_ERROR(synchronize_clique_streams(*clique));
      groups.sync += absl::Now() - mark;
    }
    uint64_t merged = 0;
    for (const std::vector<CopyPiece>& list : pieces) merged += list.size();
    pc.raw_pieces += raw;
    pc.merged_pieces += merged;
    pc.max_peer = std::max(pc.max_peer, max_peer_pieces(pieces));
    if (k == 0) {
      LOG(INFO) << "collective_mapped_target first_chunk_stats artifact_id=" << id
                << " raw_pieces=" << raw << " merged_local_pieces=" << pieces[0].size()
                << " merged_remote_pieces=" << merged - pieces[0].size()
                << " remote_groups=" << groups.chunk_groups
                << " max_peer_pieces=" << max_peer_pieces(pieces);
    }
    pc.bytes_read += length;
  }
  std::move(stop_prefetcher).Invoke();
  std::move(drain).Invoke();
  std::move(destroy_root).Cancel();
  MG_RETURN_IF_ERROR(cuda::set_device(root.device_id));
  MG_RETURN_IF_ERROR(cuda::event_destroy(std::exchange(ready, nullptr)));
  MG_RETURN_IF_ERROR(cuda::stream_destroy(std::exchange(h2d, nullptr)));
  LOG(INFO) << timings_head() << " build_segments=" << secs(build_segments)
            << "s windows=" << windows.size() << " segments=" << segments.size()
            << " chunk_bytes=" << chunk << " chunks=" << chunks.size()
            << " bytes_read=" << pc.bytes_read << " peer_transfer_bytes=" << pc.peer_bytes
            << " raw_pieces=" << pc.raw_pieces << " merged_pieces=" << pc.merged_pieces
            << " remote_groups=" << groups.total_groups << " max_peer_pieces=" << pc.max_peer
            << " max_group_pairs=" << groups.max_group_pairs << " read=" << secs(pc.read)
            << "s h2d=" << secs(pc.h2d) << "s wait_ready=" << secs(pc.wait_ready)
            << "s issue=" << secs(pc.issue) << "s sync=" << secs(groups.sync)
            << "s root_d2d=" << secs(pc.root_d2d) << "s total=" << secs(absl::Now() - start) << "s";
  stats.unique_source_bytes = pc.bytes_read + tensor_source_bytes + concat_source_bytes;
  stats.peer_transfer_bytes = pc.peer_bytes;
  stats.batch_count = tensor_jobs + concat_jobs + chunks.size();
  return stats;
}

}  // namespace marrowgate::store::replica
