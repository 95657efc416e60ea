#pragma once

// nlohmann-json helpers shared by the metadata .cc files (never include from a public header).

#include <string>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::loader::internal {

// The six-element array of a source index entry (shape and stride signed).
nlohmann::json entry_to_json(const TensorIndexEntry& entry);

// Compact dump with strict UTF-8; a dump error becomes InvalidArgument with `prefix`.
absl::StatusOr<std::string> dump_compact(const nlohmann::json& value, const std::string& prefix);

}  // namespace marrowgate::store::loader::internal
