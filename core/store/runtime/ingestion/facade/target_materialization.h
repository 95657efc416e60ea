#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "core/store/records/target_storage_binding.h"

// The records shared by the facade operations that write into storage the caller owns, and the
// verified identity of bytes they or a seal produced.
namespace marrowgate::store::runtime::ingestion {

// One caller storage (the record lies beneath the facade, where the replica library's mapped loads
// read it too).
using TargetStorageBinding = store::TargetStorageBinding;

// The caller storages in target byte order: storage i covers the bytes after storages 0..i-1.
// A total_size of 0 stands for the sum of the lengths.
struct TargetStorageSet {
  std::vector<TargetStorageBinding> storages;
  uint64_t total_size = 0;
};

// The data pump's counters of one write.
struct PumpStats {
  uint64_t chunks = 0;
  uint64_t bytes = 0;
  uint64_t read_at_us = 0;
  uint64_t write_us = 0;
  uint64_t written_bytes = 0;
};

// What a write into caller storages did. Byte counts unless stated.
struct TargetMaterializationResult {
  uint8_t source_kind = 0;  // 1 disk, 2 P2P, 3 local replica
  uint64_t total_bytes = 0;
  uint64_t committed_bytes = 0;
  uint64_t fallback_bytes = 0;
  uint64_t residual_bytes = 0;
  uint64_t actual_collective_committed_bytes = 0;
  uint64_t actual_local_typed_bytes = 0;
  uint64_t actual_generic_backend_bytes = 0;
  uint64_t collective_unique_source_bytes = 0;
  uint64_t collective_peer_transfer_bytes = 0;
  uint64_t collective_peak_temporary_bytes = 0;
  uint64_t collective_batch_count = 0;
  uint64_t collective_dedup_saving_bytes = 0;
  std::string collective_skip_reason;
  bool collective_handled = false;
  bool direct_write_supported = false;
  bool source_ordered = false;
  std::string dominant_executor;
  std::string execution_plan_kind;
  std::string selected_source_replica_id;
  std::string selected_source_transport_id;
  std::optional<PumpStats> pump_stats;
};

// The verified identity of bytes: their layout, size and lower-case hexadecimal digest.
struct VerifiedContentDescriptor {
  uint8_t layout_kind = 0;
  std::string layout_value;
  uint64_t logical_size_bytes = 0;
  std::string digest_alg;
  std::string digest_hex;
};

inline constexpr uint8_t kProvenanceLoweringVerification = 1;
inline constexpr uint8_t kProvenanceSeal = 4;
inline constexpr int32_t kProvenanceVerified = 1;
inline constexpr int32_t kProvenanceDeclaredLayout = 4;

struct ContentProvenance {
  uint8_t kind = 0;
  absl::Time recorded_at;
  int32_t flags = 0;
  std::string layout_value;
};

}  // namespace marrowgate::store::runtime::ingestion
