/*
 * Turns the communicator config, the staging pool facts and a wait timeout into one checked
 * settings object, and picks worker counts for read plans. The resolver works top to bottom: later
 * steps reuse values that earlier ones defaulted or clamped, so the order matters. The first
 * violated requirement ends it with FailedPrecondition, while softer problems are adjusted, some
 * with a log line. The worker count helper is independent and never fails.
 */
#include "core/communicator/engine/communicator_settings.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "core/communicator/transport/mtcp_transport.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {

using marrowgate::communicator::v1::CommunicatorConfig;
using marrowgate::communicator::v1::RdmaConfig;

// The callback runs at most once, and only when VRAM staging is selected. Buffer, lane and pool
// capacity checks come after it, so an error result doesn't mean the callback was not run.
absl::StatusOr<CommunicatorSettings> resolve_communicator_settings(
    const CommunicatorConfig& config, const StagingPoolFacts& pools,
    absl::Duration staging_wait_timeout, absl::FunctionRef<absl::Status()> prepare_vram_staging) {
  CommunicatorSettings s;
  s.enable_rdma = config.enable_rdma();
  s.ack_ttl_ms = config.rdma().ack_ttl_ms();
  const int32_t configured_conns = config.transport().tcp_conn_count();

  if (!pools.has_gpu_pool) {
    return absl::FailedPreconditionError("Communicator requires a non-null pinned gpu_pool");
  }
  // Replaced before the ack TTL is derived, so the TTL floor follows the effective timeout rather
  // than the rejected one.
  if (staging_wait_timeout <= absl::ZeroDuration()) {
    LOG(WARNING) << "Communicator staging_wait_timeout is <= 0; defaulting to 30s";
    staging_wait_timeout = absl::Seconds(30);
  }
  s.staging_wait_timeout = staging_wait_timeout;
  const int64_t wait_ms = std::max<int64_t>(0, absl::ToInt64Milliseconds(staging_wait_timeout));
  // Keeps the ack TTL at least 15 s above the staging wait. With the 30 s default the floor is
  // 45000 ms: a configured 20000 becomes 45000, while 60000 is kept. The sum is done in 64 bits
  // and capped on narrowing to the 32-bit field.
  if (static_cast<int64_t>(s.ack_ttl_ms) < wait_ms + 15000) {
    const int64_t raised = wait_ms + 15000;
    LOG(INFO) << "[mtcp] raising ack_ttl_ms from " << s.ack_ttl_ms << " to " << raised
              << " to stay strictly above staging_wait_timeout (" << wait_ms << "ms)";
    s.ack_ttl_ms = static_cast<uint32_t>(std::min<int64_t>(raised, UINT32_MAX));
  }

  const bool vram_backend =
      config.rdma().staging_backend() == RdmaConfig::STAGED_RDMA_BACKEND_GPU_VRAM;
  if (vram_backend && !s.enable_rdma) {
    return absl::FailedPreconditionError(
        "rdma.staging_backend=STAGED_RDMA_BACKEND_GPU_VRAM requires enable_rdma=true");
  }
  s.use_gpu_vram_staging = vram_backend && s.enable_rdma;
  if (s.use_gpu_vram_staging &&
      (config.rdma().vram_pool_bytes_per_gpu() == 0 || config.rdma().vram_slice_bytes() == 0)) {
    return absl::FailedPreconditionError(
        "rdma.vram_pool_bytes_per_gpu and rdma.vram_slice_bytes must be > 0 when "
        "STAGED_RDMA_BACKEND_GPU_VRAM staging is set");
  }
  if (s.use_gpu_vram_staging) {
    // Called only once RDMA is known to be on and both VRAM sizes are nonzero; its error is
    // returned unchanged.
    if (absl::Status status = prepare_vram_staging(); !status.ok()) return status;
  }

  const int32_t bpf = config.stager().buffers_per_flow();
  // The capacity division further down and the casts of bpf to unsigned both rely on this being at
  // least 1.
  if (bpf < 1) return absl::FailedPreconditionError("stager.buffers_per_flow must be > 0");
  // The CPU slice size matters only when the CPU pool is distinct from the GPU pool.
  if (pools.gpu_slice_bytes == 0 || (pools.distinct_cpu_pool && pools.cpu_slice_bytes == 0)) {
    return absl::FailedPreconditionError("Pinned staging pool slice_bytes must be > 0");
  }
  s.buffers_per_flow = bpf;
  s.gpu_slice_bytes = pools.gpu_slice_bytes;

  const uint32_t m = config.stager().max_window_segments();
  // Zero means unset, so the window takes all buffers of a flow. Otherwise the smaller value wins:
  // with 4 buffers per flow, 16 becomes 4 and 2 stays 2.
  if (m == 0) {
    s.max_window_segments = bpf;
  } else {
    if (static_cast<uint32_t>(bpf) < m) {
      LOG(WARNING) << "max_window_segments=" << m << " exceeds buffers_per_flow=" << bpf
                   << "; clamping to buffers_per_flow";
    }
    s.max_window_segments = static_cast<int32_t>(std::min<uint32_t>(m, bpf));
  }

  // An MTCP transport carries at most 64 lanes; a count above that cannot be served.
  if (configured_conns > base::kMaxTcpConns) {
    return absl::FailedPreconditionError(absl::StrCat("transport.tcp_conn_count=", configured_conns,
                                                      " exceeds the MTCP lane limit of ",
                                                      base::kMaxTcpConns));
  }
  // Zero or negative selects 8 lanes, and 1 is raised to 2, so the result lies between 2 and the
  // lane limit checked above.
  s.tcp_conn_count = configured_conns <= 0 ? 8 : std::max(configured_conns, 2);

  s.chunk_slots = config.rdma().stable_local_mr_reuse_chunk_slots();
  if (s.chunk_slots == 0) s.chunk_slots = 1;

  const bool has_workers = config.rdma().has_stable_local_mr_reuse_prewarm_workers();
  const bool has_eager = config.rdma().has_stable_local_mr_reuse_eager_prereg_all_rails();
  // Presence decides here, not value: an explicit 0 turns prewarming off even if the older flag is
  // true. With neither field present, both settings keep their initial values.
  if (has_workers) {
    s.prewarm_workers = static_cast<int32_t>(config.rdma().stable_local_mr_reuse_prewarm_workers());
    s.prewarm_enabled = s.prewarm_workers != 0;
    // Warned only when the two disagree: the defaults pass copies a lone flag into the worker
    // count, so a warning on agreement would call a flag that was used "ignored".
    if (has_eager &&
        config.rdma().stable_local_mr_reuse_eager_prereg_all_rails() != s.prewarm_enabled) {
      LOG(WARNING) << "communicator.rdma.stable_local_mr_reuse_eager_prereg_all_rails is "
                      "deprecated and ignored "
                   << "because communicator.rdma.stable_local_mr_reuse_prewarm_workers is set";
    }
  } else if (has_eager) {
    s.prewarm_enabled = config.rdma().stable_local_mr_reuse_eager_prereg_all_rails();
    s.prewarm_workers = s.prewarm_enabled ? 1 : 0;
  }

  // One buffer set per lane plus one extra. With 4 buffers per flow and the default 8 lanes, 36
  // slices are needed. It uses the resolved lane count, not the configured one.
  const uint64_t required = static_cast<uint64_t>(bpf) * (s.tcp_conn_count + 1);
  if (pools.gpu_slices < required) {
    return absl::FailedPreconditionError(
        absl::StrCat("Pinned staging pool (comm_gpu) too small: capacity_slices=", pools.gpu_slices,
                     " required_slices=", required, " slice_bytes=", pools.gpu_slice_bytes,
                     " (buffers_per_flow=", bpf, " tcp_conn_count=", configured_conns, ")"));
  }

  // One flow's worth of slices is held back before dividing: 40 slices at 4 per flow give (40 - 4)
  // / 4 = 9.
  const uint64_t reserve = static_cast<uint64_t>(bpf);
  const uint64_t computed_limit =
      pools.gpu_slices < reserve ? 0 : (pools.gpu_slices - reserve) / static_cast<uint64_t>(bpf);
  const uint32_t e = config.stager().expected_gpu_channels();
  uint64_t limit = computed_limit;
  // A nonzero expectation replaces the computed limit even when lower: against 9, a value of 6
  // yields 6, while 10 is refused.
  if (e != 0) {
    if (e > computed_limit) {
      return absl::FailedPreconditionError(absl::StrCat(
          "expected_gpu_channels=", e,
          " exceeds staging capacity. gpu_pool_slices=", pools.gpu_slices, " reserve=", reserve,
          " buffers_per_flow=", bpf, " computed_limit=", computed_limit,
          ". Increase pinned_memory.classes[name=comm_gpu].pool_bytes or reduce "
          "expected_gpu_channels."));
    }
    limit = e;
  }
  s.gpu_mtcp_channel_limit = static_cast<int32_t>(std::min<uint64_t>(limit, INT32_MAX));
  LOG(INFO) << "[Communicator] GPU staging pool allows up to " << s.gpu_mtcp_channel_limit
            << " concurrent MTCP transports before additional channels are rejected";

  if (pools.distinct_cpu_pool && pools.cpu_slices < static_cast<uint64_t>(bpf)) {
    return absl::FailedPreconditionError(
        absl::StrCat("Pinned staging pool (comm_cpu) too small: capacity_slices=", pools.cpu_slices,
                     " required_slices=", bpf, " slice_bytes=", pools.cpu_slice_bytes,
                     " (buffers_per_flow=", bpf, ")"));
  }
  return s;
}

// Supplies a callback that always succeeds, so a VRAM staging config passes that step with nothing
// prepared.
absl::StatusOr<CommunicatorSettings> resolve_communicator_settings(
    const CommunicatorConfig& config, const StagingPoolFacts& pools,
    absl::Duration staging_wait_timeout) {
  return resolve_communicator_settings(config, pools, staging_wait_timeout,
                                       [] { return absl::OkStatus(); });
}

// Nonzero configured counts win even with RDMA disabled. If a count is zero and RDMA is off, that
// field keeps its initial value.
ReadPlanWorkerCounts read_plan_worker_counts(const CommunicatorConfig& config, bool enable_rdma,
                                             size_t rdma_devices) {
  ReadPlanWorkerCounts counts;
  // Capped before narrowing so a huge size_t can't turn negative; the clamps below stop at 4
  // anyway.
  const int32_t devices = static_cast<int32_t>(std::min<size_t>(rdma_devices, 1024));
  if (config.rdma().read_plan_admission_workers() != 0) {
    counts.admission = static_cast<int32_t>(config.rdma().read_plan_admission_workers());
  } else if (enable_rdma) {
    // Zero devices still give 2 admission workers and 1 direct source worker; 3 devices give 3 of
    // each, and 8 give 4 of each.
    counts.admission = std::clamp(devices, 2, 4);
  }
  if (config.rdma().read_plan_direct_source_workers() != 0) {
    counts.direct_source = static_cast<int32_t>(config.rdma().read_plan_direct_source_workers());
  } else if (enable_rdma) {
    counts.direct_source = std::clamp(devices, 1, 4);
  }
  return counts;
}

}  // namespace marrowgate::communicator::engine
