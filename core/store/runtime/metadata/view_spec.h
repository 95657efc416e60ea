#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/view/view_op.h"

// A view spec as clients, peers and the global store exchange it (`view_spec_json`):
//   {"tensors": {"<name>": {"ops": [{"type": "narrow", "dim": D, "start": S, "length": L},
//                                   {"type": "transpose", "dim0": A, "dim1": B}, ...]}, ...},
//    "tensor_names": ["<name>", ...]}          // optional subset
// Members not listed are ignored. The meaning of the ops against tensor shapes is the view plan
// compiler's to check, not the parser's. Pure functions.
namespace marrowgate::store::materialization::view {

struct ParsedViewSpec {
  ViewOpsByTensor tensors;
  std::vector<std::string> tensor_names;  // subset in the order given, no duplicates
};

// Parses strict JSON (no comments, nothing after the value). Tensors are checked in byte-wise name
// order and "tensor_names" before them; the first failure wins. Numbers with a fraction or an
// exponent are truncated toward zero; a number that does not fit its field after that (dim, dim0
// and dim1 unsigned 32-bit, start signed 64-bit, length unsigned 64-bit) is refused, as is a
// non-number. Every failure is InvalidArgument.
absl::StatusOr<ParsedViewSpec> parse_view_spec_json(std::string_view text);

// parse_view_spec_json and the op map alone.
absl::StatusOr<ViewOpsByTensor> parse_view_spec_ops(std::string_view text);

// Compact deterministic text: members sorted byte-wise at every level, no white space, strings
// escaped as JSON requires with bytes from 0x80 up written as they are; "tensor_names" only when
// the list is not empty. parse_view_spec_json reads it back to the same ops and names.
std::string view_spec_to_json(const ViewOpsByTensor& tensors,
                              const std::vector<std::string>& tensor_names);

}  // namespace marrowgate::store::materialization::view
