#pragma once

// nlohmann-json helpers shared by the .cc files that read index trees: the metadata readers and the
// ingestion pipeline's metadata stage (never include from a public header).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::loader::internal {

// Tensors by name, in name order (byte order, as the JSON library orders an object's members):
// what a source index holds and what the canonical layout packs.
using TensorEntries = std::map<std::string, TensorIndexEntry>;

// rebuild_canonical_index over a tree already parsed (and bounded), normalised in place with the
// same checks and texts; returns the canonical text and sets `*total_size` to the largest
// offset + size of its entries (0 for none). With `registered_bytes`, the entries are checked
// against a registration of that many bytes as rebuild_registration_index says.
absl::StatusOr<std::string> rebuild_canonical_tree(
    nlohmann::json& parsed, uint64_t* total_size,
    std::optional<uint64_t> registered_bytes = std::nullopt);
// rebuild_canonical_index, with the total size and registration as above.
absl::StatusOr<std::string> rebuild_canonical_text(
    std::string_view text, uint64_t* total_size,
    std::optional<uint64_t> registered_bytes = std::nullopt);

// The source index text of `entries`, as the JSON library writes the object of their six-element
// arrays (shape and stride signed); "null" when there is none. `*total_size` is the largest
// offset + size (0 for none). A name that is not UTF-8 is InvalidArgument "Failed to write source
// index: " and the library's text.
absl::StatusOr<std::string> write_source_index(const TensorEntries& entries, uint64_t* total_size);

// build_canonical_index_from_source_index over entries already read: the same checks, texts and
// layout (an entry's offset is not read); `*total_size` is the end of the last tensor.
absl::StatusOr<std::string> pack_canonical_index(const TensorEntries& entries, uint64_t align_bytes,
                                                 uint64_t* total_size);

}  // namespace marrowgate::store::loader::internal
