#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace marrowgate::daemon {

// What a lease-in-place commit learned about the leased memory: the artifact's identity, its
// canonical tensor index and the spot-check words a later reader compares. Mirrors the fields
// of an ArtifactDescriptor. Plain value.
struct CommitLeaseResult {
  struct HashStats {
    int32_t hash_backend = 0;  // 1 direct GPU hash on a real GPU, 2 through a source or fake GPU
    uint64_t hash_bytes = 0;
    uint64_t hash_wall_time_ms = 0;
  };

  std::string artifact_id;  // "mi2:<index>:<data>" or the client's identifier
  std::string index_multihash;
  std::string data_multihash;  // empty for a client identifier
  std::string canonical_index_json;
  std::string schema_version;  // "v3" when not set
  std::string encoding;        // "json" when not set
  uint64_t total_size = 0;
  std::string verification_json;  // may be empty
  int32_t id_kind = 1;            // 1 MI2, 2 CGID
  std::optional<HashStats> hash_stats;
};

}  // namespace marrowgate::daemon
