#pragma once

// nlohmann-json helpers shared by the metadata .cc files (never include from a public header).

#include <string>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::loader::internal {

// Reads one index entry array (at least six elements) with the checks of tensor_index_format.h.
// `what` names the index kind in messages ("tensor_index", "source index").
absl::StatusOr<TensorIndexEntry> parse_index_entry(const std::string& name,
                                                   const nlohmann::json& value,
                                                   const std::string& what);

// The six-element canonical array of an entry (shape and stride signed).
nlohmann::json entry_to_json(const TensorIndexEntry& entry);

// Compact dump with strict UTF-8; a dump error becomes InvalidArgument with `prefix`.
absl::StatusOr<std::string> dump_compact(const nlohmann::json& value, const std::string& prefix);

}  // namespace marrowgate::store::loader::internal
