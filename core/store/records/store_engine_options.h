#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "core/store/records/materialization_strategy_settings.h"

namespace grpc {
class ChannelCredentials;
}  // namespace grpc

namespace marrowgate::common {
class AsyncRuntime;
}  // namespace marrowgate::common

namespace marrowgate::common::memory {
class PinnedBufferPool;
class PinnedMemoryAuthority;
}  // namespace marrowgate::common::memory

namespace marrowgate::store::components {
class CommunicationManager;
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

// The store engine's option record, a plain copyable value. The process entry fills it from the
// configuration; every field keeps its default unless the configuration sets it.
namespace marrowgate::store {

// The `engine.memory_tiers` section. `preemptible_low_watermark_ratio` is validated by the runtime
// context and not used by the budget.
struct MemoryTiersConfig {
  bool enable_preemptible = false;
  uint64_t stable_bytes = 0;
  uint64_t preemptible_limit_bytes = 0;
  double preemptible_low_watermark_ratio = 0;
};

// How the engine loads: the chunk size of replica memory, how long a load waits for pinned staging
// memory, and how many streams it reads with. Declared once here: the engine's options carry it,
// and the engine hands its resolved copy (`resolved_load_settings`) down to the ingestion runtime,
// the materialization facade, the ingestion pipeline and the materialization service.
struct LoadSettings {
  static constexpr uint64_t kDefaultArtifactChunkBytes = 256ull << 20;

  uint64_t artifact_chunk_bytes = kDefaultArtifactChunkBytes;  // in the options, 0 means default
  uint64_t pinned_allocation_timeout_ms = 30000;
  int32_t io_threads = 10;

  // The pinned wait as the loads' signed millisecond counts take it.
  int64_t pinned_wait_ms() const {
    return static_cast<int64_t>(
        std::min<uint64_t>(pinned_allocation_timeout_ms, std::numeric_limits<int64_t>::max()));
  }
};

// The settings the engine loads with: the configured ones, a chunk size of 0 the default.
inline LoadSettings resolved_load_settings(const LoadSettings& configured) {
  LoadSettings out = configured;
  if (out.artifact_chunk_bytes == 0) {
    out.artifact_chunk_bytes = LoadSettings::kDefaultArtifactChunkBytes;
  }
  return out;
}

// The load settings (`artifact_chunk_bytes`, `pinned_allocation_timeout_ms`, `io_threads`) are
// the base's fields.
struct StoreEngineOptions : LoadSettings {
  // The `promotion` section. `max_concurrency` is replaced only by a configured value other than 0.
  struct PromotionConfig {
    uint8_t policy = 1;  // 1 never, 2 on materialize, 3 on hotness, 4 on policy
    bool require_verified = false;
    uint64_t demotion_drain_timeout_ms = 0;
    uint32_t max_concurrency = 4;
  };

  // `engine.progressive_replication`. `min_report_delta_bytes` is replaced only by a value other
  // than 0, `verify_before_report` only when the configuration sets it.
  struct ProgressiveReplicationConfig {
    bool enabled = false;
    uint64_t report_interval_ms = 1000;
    uint64_t min_report_delta_bytes = 16ull << 20;
    bool verify_before_report = true;
  };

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

  // Root of the artifact directories; empty: artifact identifiers are full paths.
  std::string storage_path;
  uint64_t memory_pool_size = 8ull << 30;  // the engine pinned pool: slices x slice size
  uint64_t tx_slice_bytes = 32ull << 20;   // slice size of the engine pinned pool
  std::shared_ptr<common::memory::PinnedBufferPool> memory_pool;
  std::shared_ptr<common::memory::PinnedMemoryAuthority> pinned_memory;
  uint64_t pinned_total_bytes = 0;  // sum of the pool sizes of every pinned class
  std::string p2p_host = "127.0.0.1";
  uint16_t p2p_port = 0;  // replaced at start-up by the port actually bound
  bool enable_rdma = false;
  std::string global_store_address;  // "host:port"; empty without high availability
  std::shared_ptr<components::IGlobalStoreClient> global_store_client;
  // Credentials of the calls to peer daemons' APIs that source selection makes (fetch
  // lifecycles, derived-view exports); null: insecure channels.
  std::shared_ptr<grpc::ChannelCredentials> peer_channel_credentials;
  std::shared_ptr<components::CommunicationManager> communication_manager;
  std::shared_ptr<common::AsyncRuntime> async_runtime;
  std::optional<MemoryTiersConfig> memory_tiers;
  ByteMappingConfig byte_mapping;
  MaterializationStrategySettings materialization_strategy;
  uint32_t streaming_buffer_chunks = 16;  // 0 becomes 16
  bool cpu_shared_memory_enabled = true;  // host replicas in sealed shared memory
  // Size of the prefaulted memory file that host replicas are made from (held while idle, refilled
  // after each load into it); 0: every host replica maps a fresh file. Only with shared memory.
  uint64_t cpu_shared_memory_prefault_bytes = 0;
  PromotionConfig promotion;
  ProgressiveReplicationConfig progressive_replication;
  // The steady clock, in nanoseconds, that registration time-to-live is read from; empty: the
  // system's steady clock. Tests drive their own.
  std::function<int64_t()> registration_steady_now_ns;
};

}  // namespace marrowgate::store
