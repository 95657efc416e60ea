#pragma once

// The JSON values of the representation identity documents (include only where documents are
// built: it brings in nlohmann-json).

#include <string>

#include "core/store/materialization/dataplane/view/representation_contract.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::materialization::view {

// {"dtype","element_size","name","shape","stride"}, plus "logical_length", "logical_offset" and
// "storage_offset" when `full`.
nlohmann::json tensor_spec_to_json(const TensorSpec& spec, bool full);
// {"axes":[{"dim","end","start"}...],"selects_scalar"}.
nlohmann::json coordinate_selection_to_json(const CoordinateSelection& selection);

// The document text: compact, keys in ascending byte order, quotation mark and backslash
// escaped, \b \f \n \r \t, other code points below U+0020 and from U+007F up as \u escapes
// (lower-case hex; surrogate pairs above U+FFFF). False when a string is not valid UTF-8 (the
// text is then not a document).
bool write_identity_document(const nlohmann::json& value, std::string* out);

}  // namespace marrowgate::store::materialization::view
