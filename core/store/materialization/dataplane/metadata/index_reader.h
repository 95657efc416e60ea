#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

// Reads an artifact's tensor index: "tensor_index.json" (any formatting), else its CBOR twin
// "tensor_index.cbor", else the directory's safetensors files; safetensors files beside an index
// file still supply the source index. Stateless and thread-safe.
namespace marrowgate::store::loader {

enum TensorIndexOrigin : int {
  kCanonicalJson = 0,
  kSafetensors = 1,
};

struct ArtifactTensorIndex {
  std::string canonical_index_json;
  std::string index_multihash;
  uint64_t total_size = 0;
  int origin = kCanonicalJson;
  std::optional<std::string> source_index_json;
  uint64_t source_total_size = 0;
};

absl::StatusOr<ArtifactTensorIndex> read_tensor_index(const std::filesystem::path& dir);

// Normalises caller-held canonical index text into a record. A failure to hash the index is an
// error (a record without its multihash would name no artifact).
absl::StatusOr<ArtifactTensorIndex> tensor_index_from_canonical_json(const std::string& text);
absl::StatusOr<ArtifactTensorIndex> tensor_index_from_safetensors(
    const std::vector<std::filesystem::path>& paths);

// Largest offset + size over the entries; 0 for no entries or unparsable text (with a warning).
uint64_t index_total_size(std::string_view text);

// Regular files (links followed) directly inside `dir` whose names end in ".safetensors", in
// listing order; empty when the directory cannot be opened.
std::vector<std::filesystem::path> list_safetensors_files(const std::filesystem::path& dir);

}  // namespace marrowgate::store::loader
