#pragma once

// Start-up rules that prove the configured pinned-memory classes can carry the daemon: the cgroup
// limit holds the reservation, the memory-lock limit is compared with the pinned total, the
// engine class holds one streaming window per GPU, and the communicator's staging classes hold
// the buffers its configuration implies. Each rule works on plain figures; a refusal is a status
// whose text (code name and message) is the start-up ERROR line.

#include <cstdint>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "daemon/app/startup_memory_preflight.h"

namespace marrowgate::daemon {

// a + b and a x b, saturating at 2^64-1.
uint64_t saturating_add(uint64_t a, uint64_t b);
uint64_t saturating_mul(uint64_t a, uint64_t b);

// memory.max of the process's unified cgroup; nothing when there is no limit.
std::optional<uint64_t> read_cgroup_memory_limit(const MemoryInfoFiles& files = {});

// InvalidArgument "cgroup memory.max too small ..." when a limit exists below `required_bytes`.
absl::Status check_cgroup_memory_limit(uint64_t required_bytes, const MemoryInfoFiles& files = {});

// The WARNING text when the pinned total exceeds a finite memory-lock soft limit, else nothing.
std::optional<std::string> memlock_warning(uint64_t pinned_total,
                                           std::optional<uint64_t> soft_limit);
// RLIMIT_MEMLOCK's soft limit; nothing when unlimited or unreadable.
std::optional<uint64_t> read_memlock_soft_limit();

// engine.artifact_chunk_bytes must be a multiple of the engine slice size.
absl::Status check_engine_chunk_alignment(uint64_t artifact_chunk_bytes,
                                          uint64_t engine_slice_bytes);

struct EngineCoverage {
  uint64_t capacity_slices = 0;   // slices of the engine pool
  uint64_t slice_bytes = 0;       // engine slice size
  uint32_t streaming_chunks = 0;  // engine.streaming_buffer_chunks
  int32_t detected_gpu_count = 0;
  bool fake_backend = false;
};
// The engine class must hold max(streaming chunks, 1) slices per GPU (one GPU assumed with the
// simulated backend). Logs the pass line, or the warning when no GPU is seen.
absl::Status check_engine_coverage(const EngineCoverage& figures);

// 8 for 0 or less, else at least 2.
int32_t effective_tcp_conn_count(int32_t configured);

struct StagingFigures {
  uint64_t gpu_slice_bytes = 0;      // comm_gpu slice size
  uint64_t gpu_capacity_slices = 0;  // comm_gpu slices
  uint64_t cpu_slice_bytes = 0;      // comm_cpu slice size
  uint64_t cpu_capacity_slices = 0;  // comm_cpu slices
  int32_t buffers_per_flow = 0;      // communicator.stager.buffers_per_flow
  int32_t tcp_conn_count = 0;        // communicator.transport.tcp_conn_count as configured
  uint32_t expected_gpu_channels = 0;
};
// The comm_gpu class holds the stager reserve and every TCP lane's buffers, comm_cpu one flow's,
// and comm_gpu the expected GPU channels. Logs the comm_gpu sizing line first.
absl::Status check_comm_staging(const StagingFigures& figures);

}  // namespace marrowgate::daemon
