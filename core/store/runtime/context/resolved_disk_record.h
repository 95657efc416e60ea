#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace marrowgate::store::loading {

// What the request services already learned about an artifact directory. When the hints carry
// it, the ingestion's source preparation and metadata stage take these facts instead of reading
// the directory again.
struct ResolvedDiskRecord {
  bool has_descriptor = false;
  std::optional<std::string> schema_version;
  std::optional<std::string> canonical_index_json;
  std::optional<std::string> source_index_json;
  std::optional<std::string> index_multihash;
  std::optional<std::string> data_multihash;
  std::optional<uint64_t> total_size_bytes;
  std::optional<uint64_t> source_bytes;
  std::optional<bool> has_safetensors;
};

}  // namespace marrowgate::store::loading
