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

// Order of a run: the clique (its mutex held from here to the end), the root's staging buffer,
// stream and event, the source and the jobs, the owner-file plan, the check of the root's
// segments, the pinned staging (two chunks asked for, else one), the zeroing of the bytes no
// tensor covers, then the owner-file pass and the root pass. Every exit waits for the clique
// streams (a failed job may leave copies queued that read the staging buffers), then destroys the
// root event and stream, tears the owner workspaces down, returns the pinned slices and frees the
// staging buffer.

namespace marrowgate::store::replica {
namespace {

using common::memory::GpuDeviceMemory;
using common::memory::PinnedBufferPool;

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

// Makes the owner's workspace ready on its device with a staging buffer of `bytes`, its H2D
// stream and its ready event.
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
    auto staging = std::make_unique<GpuDeviceMemory>();
    MG_RETURN_IF_ERROR(staging->allocate(bytes, device));
    w.staging = std::move(staging);
    w.staging_bytes = bytes;
  }
  if (w.h2d_stream == nullptr) {
    MG_RETURN_IF_ERROR(cuda::stream_create_with_flags(&w.h2d_stream, cuda::cudaStreamNonBlocking));
  }
  if (w.ready_event == nullptr) {
    MG_RETURN_IF_ERROR(cuda::event_create_with_flags(&w.ready_event, 2));
  }
  return absl::OkStatus();
}

// What the run's set-up cost, for its timings line.
struct SetupTimings {
  absl::Duration clique_init, root_alloc, pinned_alloc, build_jobs, owner_plan;
  bool cache_hit = false;
};

// The pinned staging buffer every job reads into: the first slice the pool gave.
struct PinnedStaging {
  void* pinned = nullptr;
  uint64_t bytes = 0;
};

// One device's staging for the jobs: its buffer, its stream and the event recorded after each
// copy.
struct DeviceStaging {
  const GpuDeviceMemory* buffer = nullptr;
  uint64_t bytes = 0;
  cuda::cudaStream_t h2d = nullptr;
  cuda::cudaEvent_t ready = nullptr;
};

// The root pass's staging: a buffer of one chunk, a stream and an event. Once the stream is being
// made, the object's end destroys the event and the stream (failures ignored) before the buffer
// goes; destroy_stream() destroys them before, reporting a failure.
class RootPassStaging {
 public:
  RootPassStaging() = default;
  RootPassStaging(const RootPassStaging&) = delete;
  RootPassStaging& operator=(const RootPassStaging&) = delete;
  ~RootPassStaging() {
    if (!armed_ || !cuda::set_device(device_).ok()) return;
    if (event_ != nullptr) (void)cuda::event_destroy(event_);
    if (stream_ != nullptr) (void)cuda::stream_destroy(stream_);
  }

  absl::Status allocate(int32_t device, uint64_t bytes) {
    device_ = device;
    bytes_ = bytes;
    MG_RETURN_IF_ERROR(cuda::set_device(device));
    return buffer_.allocate(bytes, device);
  }
  absl::Status create_stream() {
    armed_ = true;
    MG_RETURN_IF_ERROR(cuda::stream_create_with_flags(&stream_, cuda::cudaStreamNonBlocking));
    return cuda::event_create_with_flags(&event_, 2);
  }
  absl::Status destroy_stream() {
    armed_ = false;
    MG_RETURN_IF_ERROR(cuda::set_device(device_));
    MG_RETURN_IF_ERROR(cuda::event_destroy(event_));
    return cuda::stream_destroy(stream_);
  }
  DeviceStaging device_staging() const { return DeviceStaging{&buffer_, bytes_, stream_, event_}; }

 private:
  int32_t device_ = -1;
  uint64_t bytes_ = 0;
  GpuDeviceMemory buffer_;
  cuda::cudaStream_t stream_ = nullptr;
  cuda::cudaEvent_t event_ = nullptr;
  bool armed_ = false;  // the stream is being made, and destroy_stream() has not run
};

// What the owner-file pass did, by kind of job (replicated, dim0, dim1).
struct OwnerPassTotals {
  KindTotals kinds[3];
  uint64_t peer_bytes = 0;
  absl::Duration exec;
  uint64_t peak_staging = 0;
};

// What the passes share: the participants, their source and clique, and the pinned slices.
struct DiskPassCall {
  const std::vector<CollectiveParticipant>& participants;
  loader::SeekableSource& source;
  NcclClique& clique;
  const PinnedStaging& pinned;
};

OwnerStaging job_staging(const PinnedStaging& pinned, const DeviceStaging& device, int32_t owner,
                         uint64_t chunk_limit) {
  OwnerStaging staging;
  staging.pinned = pinned.pinned;
  staging.pinned_bytes = pinned.bytes;
  staging.device_staging = reinterpret_cast<uint64_t>(device.buffer->device_ptr);
  staging.device_staging_bytes = device.bytes;
  staging.h2d_stream = device.h2d;
  staging.ready_event = device.ready;
  staging.owner = owner;
  staging.chunk_limit = chunk_limit;
  return staging;
}

DeviceStaging workspace_staging(const OwnerRankWorkspace& w) {
  return DeviceStaging{w.staging.get(), w.staging_bytes, w.h2d_stream, w.ready_event};
}

// The owner-file plan when that pass is on (logged), else none.
absl::StatusOr<std::optional<OwnerFilePlan>> plan_owner_pass(
    const std::vector<CollectiveParticipant>& participants,
    const std::vector<CollectiveTensorJob>& jobs, const MaterializationStrategySettings& settings,
    uint64_t chunk, absl::Duration& elapsed) {
  if (!settings.enable_owner_file_collective) return std::nullopt;
  const CollectiveParticipant& root = participants[0];
  const absl::Time mark = absl::Now();
  MG_ASSIGN_OR_RETURN(
      OwnerFilePlan plan,
      plan_owner_file_batches(jobs, root.disk_context->safetensors_files,
                              static_cast<int32_t>(participants.size()), settings, chunk));
  elapsed = absl::Now() - mark;
  LOG(INFO) << "collective_owner_file_batched plan artifact_id=" << root.key.artifact_id
            << " batches=" << plan.batches.size()
            << " unique_source_bytes=" << plan.unique_source_bytes
            << " peer_transfer_bytes=" << plan.peer_transfer_bytes
            << " owner_skew_ratio=" << plan.owner_skew_ratio
            << " segment_split=" << (plan.segment_split ? 1 : 0);
  return plan;
}

// Zeroes, in every destination, the bytes no job writes.
absl::Status zero_uncovered_destinations(const std::vector<CollectiveParticipant>& participants,
                                         const std::vector<CollectiveTensorJob>& jobs) {
  for (size_t i = 0; i < participants.size(); ++i) {
    const CollectiveParticipant& p = participants[i];
    const uint64_t limit = destination_limit(p.gpu_allocation.get(), p.device_ptr);
    MG_RETURN_IF_ERROR(zero_destination_bytes(uncovered_destination_bytes(jobs, i, limit),
                                              p.device_ptr, p.device_id));
  }
  return absl::OkStatus();
}

// Runs every batch of `plan` on its owner's device, marking its jobs `done`. The owners'
// workspaces go when this returns, once the clique streams have finished.
absl::Status run_owner_pass(const DiskPassCall& call, const std::vector<CollectiveTensorJob>& jobs,
                            const OwnerFilePlan& plan, const OwnerPassLimits& limits,
                            std::vector<bool>& done, OwnerPassTotals& totals) {
  std::vector<OwnerRankWorkspace> workspaces = make_owner_rank_workspaces(call.participants.size());
  absl::Cleanup teardown = [&] {
    (void)synchronize_clique_streams(call.clique);
    destroy_owner_rank_workspaces(workspaces);
  };
  for (const OwnerFileBatch& batch : plan.batches) {
    OwnerRankWorkspace& w = workspaces[static_cast<size_t>(batch.owner_rank)];
    const int32_t device = call.participants[static_cast<size_t>(batch.owner_rank)].device_id;
    MG_RETURN_IF_ERROR(prepare_workspace(w, device, limits.workspace_bytes));
    totals.peak_staging = std::max(totals.peak_staging, batch.staging_bytes);
    for (uint64_t index : batch.tensor_indices) {
      const OwnerFilePlacement& placement = plan.placements[index];
      const CollectiveTensorJob& job = jobs[placement.tensor_index];
      const OwnerStaging staging = job_staging(
          call.pinned, workspace_staging(w), batch.owner_rank,
          job.kind == TensorJobKind::kDim1 ? limits.dim1_bytes : limits.workspace_bytes);
      const absl::Time t = absl::Now();
      MG_RETURN_IF_ERROR(
          run_job(job, call.participants, call.source, call.clique, staging, &w.pack, nullptr));
      totals.exec += absl::Now() - t;
      totals.kinds[static_cast<int>(job.kind) % 3].jobs++;
      done[placement.tensor_index] = true;
      totals.peer_bytes += placement.peer_bytes;
    }
  }
  return absl::OkStatus();
}

// Runs every job the owner-file pass did not, from the root's staging.
absl::Status run_root_pass(const DiskPassCall& call, const std::vector<CollectiveTensorJob>& jobs,
                           const DeviceStaging& root, const std::vector<bool>& done,
                           KindTotals (&kinds)[3]) {
  for (size_t j = 0; j < jobs.size(); ++j) {
    if (done[j]) continue;
    const CollectiveTensorJob& job = jobs[j];
    const OwnerStaging staging = job_staging(call.pinned, root, 0, call.pinned.bytes);
    const absl::Time t = absl::Now();
    MG_RETURN_IF_ERROR(
        run_job(job, call.participants, call.source, call.clique, staging, nullptr, nullptr));
    KindTotals& k = kinds[static_cast<int>(job.kind) % 3];
    k.exec += absl::Now() - t;
    k.jobs++;
    k.source_bytes += job.bytes;
  }
  return absl::OkStatus();
}

void log_timings(const SetupTimings& setup, const MaterializationStrategySettings& settings,
                 const std::optional<OwnerFilePlan>& plan, const OwnerPassTotals& owner,
                 const KindTotals (&root_kinds)[3], const PinnedStaging& pinned, absl::Time start) {
  const KindTotals& rep = root_kinds[0];
  const KindTotals& d0 = root_kinds[1];
  const KindTotals& d1 = root_kinds[2];
  LOG(INFO) << "collective_disk_load timings: clique_init=" << seconds_text(setup.clique_init)
            << "s clique_cache_hit=" << (setup.cache_hit ? 1 : 0)
            << " pinned_alloc=" << seconds_text(setup.pinned_alloc)
            << "s root_alloc=" << seconds_text(setup.root_alloc)
            << "s owner_file_enabled=" << (settings.enable_owner_file_collective ? 1 : 0)
            << " owner_plan=" << seconds_text(setup.owner_plan)
            << "s owner_batches=" << (plan.has_value() ? plan->batches.size() : 0)
            << " owner_replicated_jobs=" << owner.kinds[0].jobs
            << " owner_dim0_jobs=" << owner.kinds[1].jobs
            << " owner_dim1_jobs=" << owner.kinds[2].jobs
            << " owner_exec=" << seconds_text(owner.exec)
            << "s owner_peer_transfer_bytes=" << owner.peer_bytes
            << " owner_unique_source_bytes=" << (plan.has_value() ? plan->unique_source_bytes : 0)
            << " owner_skew_ratio=" << (plan.has_value() ? plan->owner_skew_ratio : 1.0)
            << " owner_segment_split=" << (plan.has_value() && plan->segment_split ? 1 : 0)
            << " build_jobs=" << seconds_text(setup.build_jobs) << "s replicated_jobs=" << rep.jobs
            << " replicated_source_bytes=" << rep.source_bytes
            << " replicated_exec=" << seconds_text(rep.exec) << "s replicated_gib_s=" << rep.gib_s()
            << " dim0_jobs=" << d0.jobs << " dim0_source_bytes=" << d0.source_bytes
            << " dim0_exec=" << seconds_text(d0.exec) << "s dim0_gib_s=" << d0.gib_s()
            << " dim1_jobs=" << d1.jobs << " dim1_source_bytes=" << d1.source_bytes
            << " dim1_exec=" << seconds_text(d1.exec) << "s dim1_gib_s=" << d1.gib_s()
            << " chunk_bytes=" << pinned.bytes << " total=" << seconds_text(absl::Now() - start)
            << "s";
}

CollectiveDiskLoadStats disk_load_stats(const std::optional<OwnerFilePlan>& plan,
                                        const OwnerPassTotals& owner,
                                        const KindTotals (&root_kinds)[3], uint64_t chunk) {
  CollectiveDiskLoadStats stats;
  if (plan.has_value()) {
    stats.unique_source_bytes = plan->unique_source_bytes;
    stats.peer_transfer_bytes = plan->peer_transfer_bytes;
    stats.peak_temporary_bytes = owner.peak_staging;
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

}  // namespace

OwnerPassLimits owner_pass_limits(const MaterializationStrategySettings& settings, uint64_t chunk) {
  OwnerPassLimits limits;
  limits.workspace_bytes = settings.owner_file_collective_batch_bytes != 0
                               ? settings.owner_file_collective_batch_bytes
                               : chunk;
  limits.workspace_bytes =
      std::clamp<uint64_t>(limits.workspace_bytes, 1, std::max<uint64_t>(chunk, 1));
  limits.dim1_bytes = settings.owner_file_collective_dim1_staging_bytes != 0
                          ? settings.owner_file_collective_dim1_staging_bytes
                          : limits.workspace_bytes;
  limits.dim1_bytes = std::clamp<uint64_t>(limits.dim1_bytes, 1, limits.workspace_bytes);
  return limits;
}

absl::StatusOr<CollectiveDiskLoadStats> execute_collective_disk_load(
    const std::vector<CollectiveParticipant>& participants, std::shared_ptr<PinnedBufferPool> pool,
    std::chrono::milliseconds pinned_wait, const MaterializationStrategySettings& settings) {
  const absl::Time start = absl::Now();
  if (participants.empty()) {
    return absl::InvalidArgumentError("collective disk load participants are empty");
  }
  // The chunk size is the pool's: without a pool it would be read through null. A guard no
  // caller reaches: the group's load is joined only by a replica's load controller, with the
  // runtime context's pool that every replica made for a strategy plan holds.
  if (pool == nullptr) {
    return absl::InvalidArgumentError("collective disk load requires a pinned pool");
  }
  const CollectiveParticipant& root = participants[0];
  const std::string& id = root.key.artifact_id;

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
  RootPassStaging root_staging;
  MG_RETURN_IF_ERROR(root_staging.allocate(root.device_id, chunk));
  setup.root_alloc = absl::Now() - mark;
  MG_RETURN_IF_ERROR(root_staging.create_stream());

  const absl::Status no_segments =
      absl::FailedPreconditionError("collective disk load requires non-empty safetensors segments");
  // Without a disk context the source below would be built through null: nothing to read from.
  // A guard no caller reaches: the group join declines a member without one before the group meets.
  if (root.disk_context == nullptr) return no_segments;
  loader::MultiSafetensorsSource source(root.disk_context->safetensors_files);
  mark = absl::Now();
  MG_ASSIGN_OR_RETURN(const std::vector<CollectiveTensorJob> jobs,
                      build_collective_tensor_jobs(participants));
  setup.build_jobs = absl::Now() - mark;
  MG_ASSIGN_OR_RETURN(const std::optional<OwnerFilePlan> plan,
                      plan_owner_pass(participants, jobs, settings, chunk, setup.owner_plan));
  if (root.disk_context->safetensors_files.empty()) return no_segments;
  const OwnerPassLimits limits = owner_pass_limits(settings, chunk);

  // Two chunks are asked for, and one when the pool cannot give two: the first is the staging
  // buffer of every job.
  mark = absl::Now();
  const std::string context = absl::StrCat("collective_disk_load artifact_id=", id);
  PinnedSlice pinned(pool);
  if (!pinned.take(2 * chunk, pinned_wait, context) && !pinned.take(chunk, pinned_wait, context)) {
    return absl::ResourceExhaustedError(
        "failed to allocate pinned buffer for collective disk load");
  }
  setup.pinned_alloc = absl::Now() - mark;
  // Runs before the buffers go on every way out: a failed job may leave copies queued on the
  // clique streams that still read the staging buffers or the pinned slice.
  absl::Cleanup drain = [&] { (void)synchronize_clique_streams(*clique); };

  // The alignment gaps are zeroed as the generic load writes them: left alone they keep what the
  // device memory held before (an earlier user's bytes), and the replicas differ from the artifact.
  MG_RETURN_IF_ERROR(zero_uncovered_destinations(participants, jobs));
  const PinnedStaging pinned_staging{pinned.data(), chunk};
  const DiskPassCall call{participants, source, *clique, pinned_staging};
  std::vector<bool> done(jobs.size(), false);
  OwnerPassTotals owner;
  if (plan.has_value()) {
    MG_RETURN_IF_ERROR(run_owner_pass(call, jobs, *plan, limits, done, owner));
  }
  KindTotals root_kinds[3];
  MG_RETURN_IF_ERROR(run_root_pass(call, jobs, root_staging.device_staging(), done, root_kinds));
  MG_RETURN_IF_ERROR(root_staging.destroy_stream());

  log_timings(setup, settings, plan, owner, root_kinds, pinned_staging, start);
  return disk_load_stats(plan, owner, root_kinds, chunk);
}

}  // namespace marrowgate::store::replica
