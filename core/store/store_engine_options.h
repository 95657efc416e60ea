#pragma once

#include <cstdint>

// The store engine's option record. Only the sections that are built so far live here; the
// process entry fills them from the configuration.
namespace marrowgate::store {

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
