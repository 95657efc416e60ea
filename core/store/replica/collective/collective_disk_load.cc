#include "core/store/replica/collective/collective_disk_load.h"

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
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/materialization/dataplane/sources/multi_safetensors_source.h"
#include "core/store/replica/collective/collective_tensor_transfer.h"
#include "core/store/replica/collective/device_steps.h"
#include "core/store/replica/collective/nccl_clique.h"
#include "core/store/replica/collective/owner_file_plan.h"
#include "core/store/replica/collective/tensor_jobs.h"
#include "glog/logging.h"

// Order of a run: the clique (its mutex held from here to the end), the root's staging buffer
// (and a spare one when the device has room), stream and events, the source and the jobs, the
// owner-file plan, the checks of every job shape and of the pinned staging, the zeroing of the
// bytes no tensor covers, then the owner-file pass and the root pass. Every exit waits for the
// clique streams (a failed job may leave copies queued that read the staging buffers), then
// destroys the root events and stream, tears the owner workspaces down, returns the pinned slices
// (the spare one only when the pool had it free) and frees the staging buffer.

namespace marrowgate::store::replica {
namespace {

using common::memory::GpuDeviceMemory;
using common::memory::PinnedBufferPool;

std::string secs(absl::Duration d) { return absl::StrFormat("%.6f", absl::ToDoubleSeconds(d)); }

struct KindTotals {
  uint64_t jobs = 0, source_bytes = 0;
  absl::Duration exec;
  double gib_s() const {
    const double s = absl::ToDoubleSeconds(exec);
    return s > 0 ? static_cast<double>(source_bytes) / (1 << 30) / s : 0;
  }
};

absl::Status run_job(const CollectiveTensorJob& job,
                     const std::vector<CollectiveParticipant>& participants,
                     loader::SeekableSource& source, NcclClique& clique, const OwnerStaging& staging,
                     Dim1PackState* pack, uint64_t* peer) {
  switch (job.kind) {
    case TensorJobKind::kDim0:
      return execute_dim0_collective_tensor(job, participants, source, clique, staging, peer);
    case TensorJobKind::kDim1:
      return execute_dim1_collective_tensor(job, participants, source, clique, staging, pack, peer);
    default:
      return execute_replicated_collective_tensor(job, participants, source, clique, staging);
  }
}

// A second staging buffer of `bytes` on `device`, or null when the device has no room for it
// (the jobs then run on one).
std::unique_ptr<GpuDeviceMemory> spare_device_buffer(uint64_t bytes, int32_t device) {
  auto spare = std::make_unique<GpuDeviceMemory>();
  if (absl::Status s = spare->allocate(bytes, device); !s.ok()) {
    VLOG(1) << "collective disk load runs on one staging buffer of device " << device << ": " << s;
    return nullptr;
  }
  return spare;
}

// Makes the owner's workspace ready on its device with a staging buffer of `bytes` (and a spare
// one when the device has room).
absl::Status prepare_workspace(OwnerRankWorkspace& w, int32_t device, uint64_t bytes) {
  if (w.device != device) {
    std::vector<OwnerRankWorkspace> old(1);
    std::swap(old[0], w);
    destroy_owner_rank_workspaces(old);
    w.device = device;
    w.pack.device = device;
  }
  MG_RETURN_IF_ERROR(cuda::set_device(device));
  if (w.staging == nullptr || w.staging_bytes < bytes) {
    w.staging.reset();
    w.spare_staging.reset();
    auto staging = std::make_unique<GpuDeviceMemory>();
    MG_RETURN_IF_ERROR(staging->allocate(bytes, device));
    w.staging = std::move(staging);
    w.staging_bytes = bytes;
    w.spare_staging = spare_device_buffer(bytes, device);
  }
  if (w.h2d_stream == nullptr) {
    MG_RETURN_IF_ERROR(cuda::stream_create_with_flags(&w.h2d_stream, cuda::cudaStreamNonBlocking));
  }
  if (w.ready_event == nullptr) {
    MG_RETURN_IF_ERROR(cuda::event_create_with_flags(&w.ready_event, 2));
  }
  if (w.spare_event == nullptr) {
    MG_RETURN_IF_ERROR(cuda::event_create_with_flags(&w.spare_event, 2));
  }
  for (cuda::cudaEvent_t& e : w.sent_events) {
    if (e == nullptr) MG_RETURN_IF_ERROR(cuda::event_create_with_flags(&e, 2));
  }
  return absl::OkStatus();
}

}  // namespace

void sort_participants_by_rank(std::vector<CollectiveParticipant>& participants) {
  std::sort(participants.begin(), participants.end(),
            [](const CollectiveParticipant& a, const CollectiveParticipant& b) {
              return a.rank < b.rank;
            });
}

absl::StatusOr<CollectiveDiskLoadStats> execute_collective_disk_load(
    const std::vector<CollectiveParticipant>& participants, std::shared_ptr<PinnedBufferPool> pool,
    std::chrono::milliseconds pinned_wait, const MaterializationStrategySettings& settings) {
  const absl::Time start = absl::Now();
  if (participants.empty()) {
    return absl::InvalidArgumentError("collective disk load participants are empty");
  }
  if (pool == nullptr) return absl::InvalidArgumentError("collective disk load requires a pinned pool");
  const CollectiveParticipant& root = participants[0];
  const std::string& id = root.key.artifact_id;

  std::vector<int32_t> devices;
  for (const CollectiveParticipant& p : participants) devices.push_back(p.device_id);
  bool cache_hit = false;
  absl::Time mark = absl::Now();
  MG_ASSIGN_OR_RETURN(
      std::shared_ptr<NcclClique> clique,
      nccl_clique_of(devices, settings.owner_file_collective_clique_cache_entries, &cache_hit));
  const absl::Duration clique_init = absl::Now() - mark;
  absl::MutexLock clique_lock(&clique->mutex());

  const uint64_t chunk = pool->chunk_size();
  mark = absl::Now();
  MG_RETURN_IF_ERROR(cuda::set_device(root.device_id));
  GpuDeviceMemory root_buffer;
  MG_RETURN_IF_ERROR(root_buffer.allocate(chunk, root.device_id));
  const std::unique_ptr<GpuDeviceMemory> root_spare_buffer =
      spare_device_buffer(chunk, root.device_id);
  const absl::Duration root_alloc = absl::Now() - mark;
  cuda::cudaStream_t root_stream = nullptr;
  // The root pass's ready, spare ready and two sent events.
  cuda::cudaEvent_t root_events[4] = {nullptr, nullptr, nullptr, nullptr};
  absl::Cleanup destroy_root = [&] {
    if (!cuda::set_device(root.device_id).ok()) return;
    for (cuda::cudaEvent_t e : root_events) {
      if (e != nullptr) (void)cuda::event_destroy(e);
    }
    if (root_stream != nullptr) (void)cuda::stream_destroy(root_stream);
  };
  MG_RETURN_IF_ERROR(cuda::stream_create_with_flags(&root_stream, cuda::cudaStreamNonBlocking));
  for (cuda::cudaEvent_t& e : root_events) {
    MG_RETURN_IF_ERROR(cuda::event_create_with_flags(&e, 2));
  }

  if (root.disk_context == nullptr || root.disk_context->safetensors_files.empty()) {
    return absl::FailedPreconditionError(
        "collective disk load requires non-empty safetensors segments");
  }
  loader::MultiSafetensorsSource source(root.disk_context->safetensors_files);
  mark = absl::Now();
  MG_ASSIGN_OR_RETURN(const std::vector<CollectiveTensorJob> jobs,
                      build_collective_tensor_jobs(participants));
  const absl::Duration build_jobs = absl::Now() - mark;

  std::optional<OwnerFilePlan> plan;
  absl::Duration owner_plan;
  if (settings.enable_owner_file_collective) {
    mark = absl::Now();
    MG_ASSIGN_OR_RETURN(plan, plan_owner_file_batches(jobs, root.disk_context->safetensors_files,
                                                      static_cast<int32_t>(participants.size()),
                                                      settings, chunk));
    owner_plan = absl::Now() - mark;
    LOG(INFO) << "collective_owner_file_batched plan artifact_id=" << id
              << " batches=" << plan->batches.size()
              << " unique_source_bytes=" << plan->unique_source_bytes
              << " peer_transfer_bytes=" << plan->peer_transfer_bytes
              << " owner_skew_ratio=" << plan->owner_skew_ratio
              << " segment_split=" << (plan->segment_split ? 1 : 0);
  }
  // The chunk limits of the two passes, and every dim1 shape against them, before any byte moves.
  uint64_t workspace_bytes = settings.owner_file_collective_batch_bytes != 0
                                 ? settings.owner_file_collective_batch_bytes
                                 : chunk;
  workspace_bytes = std::clamp<uint64_t>(workspace_bytes, 1, chunk);
  uint64_t dim1_bytes = settings.owner_file_collective_dim1_staging_bytes != 0
                            ? settings.owner_file_collective_dim1_staging_bytes
                            : workspace_bytes;
  dim1_bytes = std::clamp<uint64_t>(dim1_bytes, 1, workspace_bytes);
  for (const CollectiveTensorJob& job : jobs) {
    if (job.kind != TensorJobKind::kDim1) continue;
    MG_RETURN_IF_ERROR(check_collective_dim1_job(job, plan.has_value() ? dim1_bytes : chunk));
  }

  mark = absl::Now();
  PinnedSlice pinned(pool);
  if (!pinned.take(chunk, pinned_wait, absl::StrCat("collective_disk_load artifact_id=", id))) {
    return absl::ResourceExhaustedError("failed to allocate pinned buffer for collective disk load");
  }
  // A second slice, when the pool has one free now (a load never waits for it), lets the
  // broadcast read a chunk while the last one is copied out; without it the broadcast runs on
  // the one slice.
  PinnedSlice spare(pool);
  void* const spare_pinned =
      pool->free_slices() > 0 &&
              spare.take(chunk, std::chrono::milliseconds(0),
                         absl::StrCat("collective_disk_load spare artifact_id=", id))
          ? spare.data()
          : nullptr;
  const absl::Duration pinned_alloc = absl::Now() - mark;
  // Runs before the buffers go on every way out: a failed job may leave copies queued on the
  // clique streams that still read the staging buffers or the pinned slice.
  absl::Cleanup drain = [&] { (void)synchronize_clique_streams(*clique); };

  for (size_t i = 0; i < participants.size(); ++i) {
    const CollectiveParticipant& p = participants[i];
    const uint64_t limit = destination_limit(p.gpu_allocation.get(), p.device_ptr);
    MG_RETURN_IF_ERROR(zero_destination_bytes(uncovered_destination_bytes(jobs, i, limit),
                                              p.device_ptr, p.device_id));
  }

  std::vector<bool> done(jobs.size(), false);
  KindTotals owner_kinds[3];
  uint64_t owner_peer = 0;
  absl::Duration owner_exec;
  uint64_t peak_staging = 0;
  if (plan.has_value()) {
    std::vector<OwnerRankWorkspace> workspaces = make_owner_rank_workspaces(participants.size());
    absl::Cleanup teardown = [&] {
      (void)synchronize_clique_streams(*clique);
      destroy_owner_rank_workspaces(workspaces);
    };
    for (const OwnerFileBatch& batch : plan->batches) {
      OwnerRankWorkspace& w = workspaces[static_cast<size_t>(batch.owner_rank)];
      const int32_t device = participants[static_cast<size_t>(batch.owner_rank)].device_id;
      MG_RETURN_IF_ERROR(prepare_workspace(w, device, workspace_bytes));
      peak_staging = std::max(peak_staging, batch.staging_bytes);
      for (uint64_t index : batch.tensor_indices) {
        const OwnerFilePlacement& placement = plan->placements[index];
        const CollectiveTensorJob& job = jobs[placement.tensor_index];
        OwnerStaging staging;
        staging.pinned = pinned.data();
        staging.spare_pinned = spare_pinned;
        staging.spare_event = w.spare_event;
        staging.sent_events[0] = w.sent_events[0];
        staging.sent_events[1] = w.sent_events[1];
        staging.pinned_bytes = chunk;
        staging.device_staging = reinterpret_cast<uint64_t>(w.staging->device_ptr);
        if (w.spare_staging != nullptr) {
          staging.spare_device_staging = reinterpret_cast<uint64_t>(w.spare_staging->device_ptr);
        }
        staging.device_staging_bytes = w.staging_bytes;
        staging.h2d_stream = w.h2d_stream;
        staging.ready_event = w.ready_event;
        staging.owner = batch.owner_rank;
        staging.chunk_limit = job.kind == TensorJobKind::kDim1 ? dim1_bytes : workspace_bytes;
        const absl::Time t = absl::Now();
        MG_RETURN_IF_ERROR(run_job(job, participants, source, *clique, staging, &w.pack, nullptr));
        owner_exec += absl::Now() - t;
        owner_kinds[static_cast<int>(job.kind) % 3].jobs++;
        done[placement.tensor_index] = true;
        owner_peer += placement.peer_bytes;
      }
    }
  }

  KindTotals root_kinds[3];
  for (size_t j = 0; j < jobs.size(); ++j) {
    if (done[j]) continue;
    const CollectiveTensorJob& job = jobs[j];
    OwnerStaging staging;
    staging.pinned = pinned.data();
    staging.spare_pinned = spare_pinned;
    staging.spare_event = root_events[1];
    staging.sent_events[0] = root_events[2];
    staging.sent_events[1] = root_events[3];
    staging.pinned_bytes = chunk;
    staging.device_staging = reinterpret_cast<uint64_t>(root_buffer.device_ptr);
    if (root_spare_buffer != nullptr) {
      staging.spare_device_staging = reinterpret_cast<uint64_t>(root_spare_buffer->device_ptr);
    }
    staging.device_staging_bytes = chunk;
    staging.h2d_stream = root_stream;
    staging.ready_event = root_events[0];
    staging.owner = 0;
    staging.chunk_limit = chunk;
    const absl::Time t = absl::Now();
    MG_RETURN_IF_ERROR(run_job(job, participants, source, *clique, staging, nullptr, nullptr));
    KindTotals& k = root_kinds[static_cast<int>(job.kind) % 3];
    k.exec += absl::Now() - t;
    k.jobs++;
    k.source_bytes += job.bytes;
  }

  std::move(destroy_root).Cancel();
  MG_RETURN_IF_ERROR(cuda::set_device(root.device_id));
  for (cuda::cudaEvent_t e : root_events) MG_RETURN_IF_ERROR(cuda::event_destroy(e));
  MG_RETURN_IF_ERROR(cuda::stream_destroy(root_stream));

  const KindTotals& rep = root_kinds[0];
  const KindTotals& d0 = root_kinds[1];
  const KindTotals& d1 = root_kinds[2];
  LOG(INFO) << "collective_disk_load timings: clique_init=" << secs(clique_init)
            << "s clique_cache_hit=" << (cache_hit ? 1 : 0)
            << " pinned_alloc=" << secs(pinned_alloc) << "s root_alloc=" << secs(root_alloc)
            << "s owner_file_enabled=" << (settings.enable_owner_file_collective ? 1 : 0)
            << " owner_plan=" << secs(owner_plan)
            << "s owner_batches=" << (plan.has_value() ? plan->batches.size() : 0)
            << " owner_replicated_jobs=" << owner_kinds[0].jobs
            << " owner_dim0_jobs=" << owner_kinds[1].jobs
            << " owner_dim1_jobs=" << owner_kinds[2].jobs << " owner_exec=" << secs(owner_exec)
            << "s owner_peer_transfer_bytes=" << owner_peer
            << " owner_unique_source_bytes=" << (plan.has_value() ? plan->unique_source_bytes : 0)
            << " owner_skew_ratio=" << (plan.has_value() ? plan->owner_skew_ratio : 1.0)
            << " owner_segment_split=" << (plan.has_value() && plan->segment_split ? 1 : 0)
            << " build_jobs=" << secs(build_jobs) << "s replicated_jobs=" << rep.jobs
            << " replicated_source_bytes=" << rep.source_bytes
            << " replicated_exec=" << secs(rep.exec) << "s replicated_gib_s=" << rep.gib_s()
            << " dim0_jobs=" << d0.jobs << " dim0_source_bytes=" << d0.source_bytes
            << " dim0_exec=" << secs(d0.exec) << "s dim0_gib_s=" << d0.gib_s()
            << " dim1_jobs=" << d1.jobs << " dim1_source_bytes=" << d1.source_bytes
            << " dim1_exec=" << secs(d1.exec) << "s dim1_gib_s=" << d1.gib_s()
            << " chunk_bytes=" << chunk << " total=" << secs(absl::Now() - start)
            << "s pinned_buffers=" << (spare_pinned != nullptr ? 2 : 1);

  CollectiveDiskLoadStats stats;
  if (plan.has_value()) {
    stats.unique_source_bytes = plan->unique_source_bytes;
    stats.peer_transfer_bytes = plan->peer_transfer_bytes;
    stats.peak_temporary_bytes = peak_staging;
    stats.batch_count = plan->batches.size();
    stats.dedup_saving_bytes = plan->dedup_saving_bytes;
  } else {
    for (const KindTotals& k : root_kinds) {
      stats.unique_source_bytes += k.source_bytes;
      stats.batch_count += k.jobs;
    }
    stats.peak_temporary_bytes = chunk;
  }
  return stats;
}

}  // namespace marrowgate::store::replica
