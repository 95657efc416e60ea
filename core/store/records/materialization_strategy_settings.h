#pragma once

#include <cstdint>

// The store engine's copy of the configured materialization strategy (`engine.
// materialization_strategy`), with unset booleans resolved; copied by value into every request
// that plans or runs a mapped, local batched or collective load. Field order follows the
// configuration; the defaults are the configuration's. A plain value; no locks.
namespace marrowgate::store {

struct MaterializationStrategySettings {
  enum class ExecutorPreference : uint8_t {
    kAuto = 0,
    kGenericByteRange = 1,
    kTensorAwareLocal = 2,
    kOwnerFileCollective = 3,
  };
  enum class DiagnosticsVerbosity : uint8_t { kOff = 0, kBasic = 1, kVerbose = 2 };

  bool enable_tensor_aware_mapped_executor = true;
  bool enable_local_batched_disk_load = true;
  bool enable_owner_file_collective = false;
  bool allow_mixed_execution = true;
  bool prefer_local_canonical_for_mapped = false;
  bool allow_source_ordered_for_mapped = true;
  bool enable_mapped_dim0_tensor_jobs = true;
  bool enable_mapped_dim1_tensor_jobs = true;
  bool enable_mapped_concat_jobs = true;
  bool enable_mapped_concat_execution = true;
  bool enable_mapped_single_range_concat_jobs = true;
  bool enable_mapped_multirange_concat_jobs = true;
  bool sync_after_single_range_concat_job = false;
  bool use_dedicated_single_range_concat_stream = false;
  ExecutorPreference executor_preference = ExecutorPreference::kAuto;
  DiagnosticsVerbosity diagnostics_verbosity = DiagnosticsVerbosity::kBasic;
  uint64_t owner_file_collective_peak_bytes_budget = 8ull << 30;
  uint64_t owner_file_collective_batch_bytes = 512ull << 20;
  uint64_t owner_file_collective_dim1_staging_bytes = 256ull << 20;
  uint32_t owner_file_collective_max_inflight_batches = 1;
  bool owner_file_collective_shared_fs_only = true;
  double owner_file_collective_max_owner_skew_ratio = 1.5;
  uint64_t owner_file_collective_min_dedup_saving_bytes = 512ull << 20;
  int64_t owner_file_collective_group_assemble_timeout_ms = 15000;
  bool owner_file_collective_allow_mixed_residual = false;
  uint32_t owner_file_collective_planner_cache_entries = 256;
  uint64_t direct_write_batch_bytes = 0;
  uint32_t direct_write_batch_ops = 0;
  // NCCL cliques kept for later collective loads (least recently used out).
  uint32_t owner_file_collective_clique_cache_entries = 4;
  // Forces buffered reads in the local mapped source choice; no configuration field sets it.
  bool local_mapped_buffered_io_only = false;
};

}  // namespace marrowgate::store
