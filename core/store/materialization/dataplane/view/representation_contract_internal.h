#pragma once

// Shared by the .cc files of representation contracts (never include from a public header).

#include <string>

#include "core/store/materialization/dataplane/view/representation_contract.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::materialization::view::internal {

// A fragment and a binding as the contract document writes them.
nlohmann::json fragment_to_json(const SourceFragment& fragment);
nlohmann::json binding_to_json(const TensorBinding& binding);

// The document text of `value`, or "" when some string in it is not valid UTF-8 (validation
// refuses such contracts; an order only needs some key for them).
std::string document_text_or_empty(const nlohmann::json& value);

}  // namespace marrowgate::store::materialization::view::internal
