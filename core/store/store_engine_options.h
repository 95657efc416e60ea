#pragma once

#include <cstdint>

// The store engine's option record. Only the sections that are built so far live here; the
// process entry fills them from the configuration.
namespace marrowgate::store {

// The engine's materialization strategy (`engine.materialization_strategy`) as far as the replica
// loads copy it into their collective, local batched and mapped requests; record defaults.
struct MaterializationStrategySettings {
  bool enable_tensor_aware_mapped_executor = true;
  bool enable_local_batched_disk_load = false;
  bool enable_owner_file_collective = false;
  bool allow_mixed_execution = true;
  bool allow_source_ordered_for_mapped = true;
  bool enable_mapped_concat_jobs = true;
  bool enable_mapped_concat_execution = true;
  bool enable_mapped_dim0_tensor_jobs = true;
  bool enable_mapped_dim1_tensor_jobs = true;
  uint64_t owner_file_collective_batch_bytes = 512ull << 20;
  uint64_t owner_file_collective_dim1_staging_bytes = 256ull << 20;
  double owner_file_collective_max_owner_skew_ratio = 1.5;
  int64_t owner_file_collective_group_assemble_timeout = 15000;  // ms; 0 or less means 15000
};

struct StoreEngineOptions {
  // How byte-range programs are compiled and executed (`engine.byte_mapping`). The configuration
  // replaces a number only when it is not 0 and a boolean only when it is set.
  struct ByteMappingConfig {
    bool enable_strided_execution = true;
    bool enable_direct_write_at = true;
    uint32_t program_cache_entries = 256;
    uint32_t strided_run_min_ranges = 128;
    uint64_t strided_min_row_len_bytes = 4096;
    uint32_t strided_max_amplification = 8;
    uint64_t strided_block_target_bytes = 16ull << 20;
    uint64_t strided_block_max_bytes = 64ull << 20;
    bool disk_source_ordered_read = true;
    uint64_t disk_source_merge_max_gap_bytes = 256ull << 10;
    uint32_t disk_source_merge_max_amplification = 4;
    uint32_t disk_source_prefetch_depth = 2;
  };

  ByteMappingConfig byte_mapping;
};

}  // namespace marrowgate::store
