/*
 * Converts view specs between JSON text and op lists. Parsing goes from the outside in:
 * parse_view_spec_json checks the root and the name list, parse_tensor_ops takes one tensor's
 * entry, and each number passes through read_op_field into number_in_field, which decides whether
 * it fits. The first error ends the parse and no partial spec is returned. Writing goes the other
 * way without a JSON library, appending keys in a fixed order so that equal input gives equal
 * text. Nothing is kept between calls, and a new op kind needs a branch in both directions.
 */
#include "core/store/runtime/metadata/view_spec.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/status_macros.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::materialization::view {
namespace {

using json = nlohmann::json;

absl::Status invalid(std::string_view message) {
  return absl::InvalidArgumentError(std::string(message));
}

// A JSON number as a value of type T: integers exactly, other numbers truncated toward zero.
// Nothing when the value does not fit T. Wrapping would serve a view of what the client did not
// ask for ("dim": 4294967296 would narrow dimension 0, "length": -1 would name 2^64 - 1 bytes),
// and converting a double outside T is undefined behaviour.
template <typename T>
std::optional<T> number_in_field(const json& value) {
  using Limits = std::numeric_limits<T>;
  // This test must come before is_number_integer, which is true for unsigned values too. Read as
  // int64_t, a value above 2^63 - 1 would turn negative.
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    // For a signed 64-bit field, 9223372036854775808 is one past the maximum and is refused here.
    if (u > static_cast<uint64_t>(Limits::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (value.is_number_integer()) {
    const int64_t i = value.get<int64_t>();
    // The two cases cannot share one comparison: the maximum of uint64_t cast to int64_t is -1,
    // and every non-negative value would then look too large.
    if constexpr (Limits::is_signed) {
      if (i < static_cast<int64_t>(Limits::min()) || i > static_cast<int64_t>(Limits::max())) {
        return std::nullopt;
      }
    } else {
      if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(Limits::max())) {
        return std::nullopt;
      }
    }
    return static_cast<T>(i);
  }
  // Truncation comes before the range check, so -0.5 becomes zero and fits an unsigned field, and
  // 4294967295.9 still fits 32 bits. Integer literals too large for 64 bits also arrive here,
  // since the JSON library stores them as doubles.
  const double t = std::trunc(value.get<double>());
  const double low = static_cast<double>(Limits::min());          // 0 or -2^63: exact
  // The bound is one past the maximum because the maximum itself may not be a double: 2^63 - 1
  // rounds up to 2^63, and a "<=" against it would let 2^63 through to an undefined cast.
  const double high_exclusive = std::ldexp(1.0, Limits::digits);  // 2^32, 2^63 or 2^64: exact
  if (!(t >= low && t < high_exclusive)) return std::nullopt;     // also refuses NaN and inf
  return static_cast<T>(t);
}

// Reads member `field` of an op object into `out`; the caller checked that it is present.
template <typename T>
absl::Status read_op_field(const json& op, const char* field, const std::string& tensor, T* out) {
  // at() throws when the key is absent, which is why parse_tensor_ops tests contains() for all
  // fields of an op before it reads the first one.
  const json& value = op.at(field);
  if (!value.is_number()) {
    return invalid(
        absl::StrCat("view_spec_json op field ", field, " must be a number for ", tensor));
  }
  std::optional<T> number = number_in_field<T>(value);
  if (!number.has_value()) {
    return invalid(
        absl::StrCat("view_spec_json op field ", field, " is out of range for ", tensor));
  }
  *out = *number;
  return absl::OkStatus();
}

// Keeps the ops in array order. An empty array is valid and yields an empty list, so the tensor
// still appears in the spec; one bad op fails the whole tensor.
absl::StatusOr<std::vector<ViewOp>> parse_tensor_ops(const std::string& name, const json& entry) {
  if (!entry.is_object()) {
    return invalid(absl::StrCat("view_spec_json tensor entry must be object for ", name));
  }
  auto ops = entry.find("ops");
  if (ops == entry.end() || !ops->is_array()) {
    return invalid(absl::StrCat("view_spec_json tensor ops must be array for ", name));
  }
  std::vector<ViewOp> out;
  out.reserve(ops->size());
  for (const json& op : *ops) {
    if (!op.is_object())
      return invalid(absl::StrCat("view_spec_json op must be object for ", name));
    auto type = op.find("type");
    if (type == op.end() || !type->is_string()) {
      return invalid(absl::StrCat("view_spec_json op type must be string for ", name));
    }
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "transpose") {
      if (!op.contains("dim0") || !op.contains("dim1")) {
        return invalid(absl::StrCat("view_spec_json transpose op missing fields for ", name));
      }
      // The zeros are placeholders: the call sets the op kind, and both dims are overwritten
      // before the op is stored.
      ViewOp parsed = make_transpose_op(0, 0);
      MG_RETURN_IF_ERROR(read_op_field(op, "dim0", name, &parsed.dim0));
      MG_RETURN_IF_ERROR(read_op_field(op, "dim1", name, &parsed.dim1));
      out.push_back(parsed);
    } else if (kind == "narrow") {
      if (!op.contains("dim") || !op.contains("start") || !op.contains("length")) {
        return invalid(absl::StrCat("view_spec_json narrow op missing fields for ", name));
      }
      ViewOp parsed = make_narrow_op(0, 0, 0);
      MG_RETURN_IF_ERROR(read_op_field(op, "dim", name, &parsed.dim));
      MG_RETURN_IF_ERROR(read_op_field(op, "start", name, &parsed.start));
      MG_RETURN_IF_ERROR(read_op_field(op, "length", name, &parsed.length));
      out.push_back(parsed);
    } else {
      return invalid(absl::StrCat("view_spec_json op type unsupported for ", name, ": ", kind));
    }
  }
  return out;
}

// JSON string text: quotes, backslashes and control bytes escaped (\u00xx for those without a
// short form), every other byte as it is.
void append_json_string(std::string_view text, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the "< 0x20" test
    // below; the unsigned copy keeps UTF-8 bytes out of the escape branch.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (byte < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[byte >> 4]);
          out->push_back(kHex[byte & 0xf]);
        } else {
          out->push_back(c);
        }
    }
  }
  out->push_back('"');
}

}  // namespace

absl::StatusOr<ParsedViewSpec> parse_view_spec_json(std::string_view text) {
  if (text.empty()) return invalid("view_spec_json must not be empty");
  // A caller's text: parsed once, within the document bounds and the budget all parses share.
  absl::StatusOr<common::ParsedDocument> document =
      common::parse_json_document(text, "view_spec_json");
  if (!document.ok()) {
    return common::document_parse_failure(document.status(), "Failed to parse view_spec_json: ");
  }
  // A reference into document, as are the iterators and strings taken from it below, so document
  // has to live until the function returns.
  const json& root = document->value();
  if (!root.is_object()) return invalid("view_spec_json must be an object");
  auto tensors = root.find("tensors");
  if (tensors == root.end() || !tensors->is_object()) {
    return invalid("view_spec_json.tensors must be an object");
  }
  ParsedViewSpec out;
  // A missing list and an empty one both give an empty tensor_names. Names are not compared with
  // the "tensors" members, so a name without an entry there is accepted.
  if (auto names = root.find("tensor_names"); names != root.end()) {
    if (!names->is_array()) return invalid("view_spec_json.tensor_names must be an array");
    absl::flat_hash_set<std::string> seen;
    for (const json& name : *names) {
      if (!name.is_string()) return invalid("view_spec_json.tensor_names entries must be strings");
      const std::string& text_name = name.get_ref<const std::string&>();
      // The set only detects repeats; the vector keeps the client's order, which the set would
      // lose.
      if (!seen.insert(text_name).second) {
        return invalid("view_spec_json.tensor_names must not contain duplicates");
      }
      out.tensor_names.push_back(text_name);
    }
  }
  // The object's members iterate in ascending byte-wise order of their names.
  for (const auto& [name, entry] : tensors->items()) {
    MG_ASSIGN_OR_RETURN(std::vector<ViewOp> ops, parse_tensor_ops(name, entry));
    out.tensors.emplace(name, std::move(ops));
  }
  return out;
}

// The name list is still checked although it is dropped, so a duplicate in "tensor_names" fails
// this call too.
absl::StatusOr<ViewOpsByTensor> parse_view_spec_ops(std::string_view text) {
  MG_ASSIGN_OR_RETURN(ParsedViewSpec spec, parse_view_spec_json(text));
  return std::move(spec.tensors);
}

std::string view_spec_to_json(const ViewOpsByTensor& tensors,
                              const std::vector<std::string>& tensor_names) {
  std::string out = "{";
  // "tensor_names" sorts before "tensors" because '_' (0x5f) is less than 's' (0x73). The comma
  // after the list can be written at once, since the "tensors" member always follows, even when it
  // is empty.
  if (!tensor_names.empty()) {
    out.append("\"tensor_names\":[");
    for (size_t i = 0; i < tensor_names.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_json_string(tensor_names[i], &out);
    }
    out.append("],");
  }
  out.append("\"tensors\":{");
  bool first_tensor = true;
  // Tensors are written in the map's own iteration order; nothing is sorted here, so the sorted
  // output rests on the map type.
  for (const auto& [name, ops] : tensors) {
    if (!first_tensor) out.push_back(',');
    first_tensor = false;
    append_json_string(name, &out);
    out.append(":{\"ops\":[");
    for (size_t i = 0; i < ops.size(); ++i) {
      if (i > 0) out.push_back(',');
      const ViewOp& op = ops[i];
      // Any kind other than transpose is written as a narrow. The keys stand in sorted order
      // within the literals, so a field added later must go in its sorted place.
      if (op.kind == ViewOpKind::kTranspose) {
        absl::StrAppend(&out, "{\"dim0\":", op.dim0, ",\"dim1\":", op.dim1,
                        ",\"type\":\"transpose\"}");
      } else {
        absl::StrAppend(&out, "{\"dim\":", op.dim, ",\"length\":", op.length,
                        ",\"start\":", op.start, ",\"type\":\"narrow\"}");
      }
    }
    out.append("]}");
  }
  out.append("}}");
  return out;
}

}  // namespace marrowgate::store::materialization::view
