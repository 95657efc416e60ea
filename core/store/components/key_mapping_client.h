#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/store/components/global_store_connection.h"

namespace marrowgate::store::components {

// A durable key mapping as the global store answers it.
struct KeyMappingRecord {
  std::string artifact_id;
  std::string replica_uuid;    // empty when none is stored
  std::string daemon_address;  // empty when none is stored
  uint64_t generation = 0;
  uint32_t cache_ttl_seconds = 0;
  bool operator==(const KeyMappingRecord&) const = default;
};

// The outcome of a compare-and-swap of a key mapping: `ok` false is a lost swap, with the mapping
// the store holds.
struct KeyMappingSwapResult {
  bool ok = false;
  std::string artifact_id;
  uint64_t generation = 0;
  bool operator==(const KeyMappingSwapResult&) const = default;
};

// Durable key mappings: a key bound to one artifact id with a generation. resolve_key_mapping
// answers NOT_FOUND for an unknown key; a lost compare-and-swap is an OK result with `ok` false.
class IKeyMappingClient : public virtual IGlobalStoreConnection {
 public:
  virtual absl::StatusOr<KeyMappingRecord> resolve_key_mapping(std::string_view key) = 0;
  virtual absl::StatusOr<KeyMappingRecord> resolve_key_mapping(
      std::string_view key, const GlobalStoreRpcOptions& options) = 0;
  // A time to live of zero or less sends none; a refusal is ALREADY_EXISTS.
  virtual absl::Status upsert_key_mapping(std::string_view key, std::string_view artifact_id,
                                          absl::Duration ttl) = 0;
  virtual absl::StatusOr<KeyMappingSwapResult> swap_key_mapping(
      std::string_view key, std::string_view new_artifact_id,
      std::optional<std::string_view> expected_artifact_id,
      std::optional<uint64_t> expected_generation) = 0;
  virtual absl::Status revoke_key_mapping(std::string_view key) = 0;
};

}  // namespace marrowgate::store::components
