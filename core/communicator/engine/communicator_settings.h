#pragma once

#include <cstdint>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "marrowgate/communicator/v1/communicator_config.pb.h"

namespace marrowgate::communicator::engine {

// What the communicator's checks need to know of its pinned staging pools.
struct StagingPoolFacts {
  bool has_gpu_pool = false;
  uint64_t gpu_slices = 0;
  uint64_t gpu_slice_bytes = 0;
  bool distinct_cpu_pool = false;  // a comm_cpu pool other than the comm_gpu one
  uint64_t cpu_slices = 0;
  uint64_t cpu_slice_bytes = 0;
};

// The communicator's configuration after normalisation (invariants: buffers_per_flow >= 1;
// 1 <= max_window_segments <= buffers_per_flow; 2 <= tcp_conn_count <= 64; chunk_slots >= 1;
// staging_wait_timeout > 0; ack_ttl_ms >= staging wait in ms + 15000; gpu_mtcp_channel_limit >= 1).
struct CommunicatorSettings {
  bool enable_rdma = false;
  bool use_gpu_vram_staging = false;
  int32_t buffers_per_flow = 0;
  int32_t max_window_segments = 0;
  int32_t tcp_conn_count = 0;
  uint32_t ack_ttl_ms = 0;
  uint32_t chunk_slots = 1;
  int32_t prewarm_workers = 0;
  bool prewarm_enabled = false;
  uint64_t gpu_slice_bytes = 0;
  int32_t gpu_mtcp_channel_limit = 0;
  absl::Duration staging_wait_timeout = absl::Seconds(30);
};

// Normalises and checks the configuration against the pools, logging the normalisations
// (warning or info lines). A configuration the communicator cannot run with gives
// FailedPrecondition carrying the fatal message; the communicator ends the process with it.
// When GPU VRAM staging is on, `prepare_vram_staging` (the device count and the VRAM pools, which
// need the GPU) runs once its sizes are known good and before the flow and pool checks, and its
// error is returned unchanged: a host without a device hears that first.
absl::StatusOr<CommunicatorSettings> resolve_communicator_settings(
    const marrowgate::communicator::v1::CommunicatorConfig& config, const StagingPoolFacts& pools,
    absl::Duration staging_wait_timeout, absl::FunctionRef<absl::Status()> prepare_vram_staging);

// The same with nothing to prepare for VRAM staging.
absl::StatusOr<CommunicatorSettings> resolve_communicator_settings(
    const marrowgate::communicator::v1::CommunicatorConfig& config, const StagingPoolFacts& pools,
    absl::Duration staging_wait_timeout);

// Read-plan worker counts: the configured value, else from the RDMA device count (admission
// clamped to [2, 4], direct-source to [1, 4]); 1 each without RDMA.
struct ReadPlanWorkerCounts {
  int32_t admission = 1;
  int32_t direct_source = 1;
};
ReadPlanWorkerCounts read_plan_worker_counts(
    const marrowgate::communicator::v1::CommunicatorConfig& config, bool enable_rdma,
    size_t rdma_devices);

}  // namespace marrowgate::communicator::engine
