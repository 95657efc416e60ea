#include "daemon/service/models/materialization_request_common_utils.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_dims.h"
#include "nlohmann/json.hpp"

namespace marrowgate::daemon::materialization_request_common {
namespace {

using nlohmann::json;

constexpr char kInvalidEntry[] = "Invalid canonical index entry";

absl::Status field_error(const std::string& name, const char* field, const char* rule) {
  return absl::InvalidArgumentError(
      absl::StrCat(kInvalidEntry, " '", name, "': ", field, " must be ", rule));
}

// 2^64 as a double, exact.
constexpr double kTwoTo64 = 18446744073709551616.0;

constexpr char kShapeRule[] = "a list of non-negative whole 64-bit numbers";
constexpr char kStrideRule[] = "a list of whole 64-bit numbers";

// Offsets, sizes and storage offsets. Converted, a negative number wraps to an offset near 2^64
// and a fraction is cut to another byte than the text names, so the entry would address bytes
// it does not describe (wrong data); both are refused. A float without a fraction (8.0) is read
// as the whole number it is.
absl::StatusOr<uint64_t> read_unsigned(const json& v, const std::string& name, const char* field) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d >= 0 && d < kTwoTo64 && std::trunc(d) == d) return static_cast<uint64_t>(d);
  }
  return field_error(name, field, "a non-negative whole number below 2^64");
}

// Shape and stride items: whole numbers, each read as the signed 64-bit value it stands for (an
// unsigned one past 2^63 is a negative value written unsigned); a fraction names no axis, and cut
// to a whole one it would give another shape than the text, so the tensor's bytes land wrongly.
// `rule` names what the field must be.
absl::StatusOr<int64_t> read_dim(const json& v, const std::string& name, const char* field,
                                 const char* rule) {
  const std::optional<int64_t> d = store::loader::read_index_dim(v);
  if (!d.has_value()) return field_error(name, field, rule);
  return *d;
}

// A shape or stride: null is no axes, a lone number one axis, otherwise an array of numbers.
absl::StatusOr<std::vector<int64_t>> read_dims(const json& v, const std::string& name,
                                               const char* field, const char* rule) {
  std::vector<int64_t> out;
  if (v.is_null()) return out;
  if (v.is_number()) {
    MG_ASSIGN_OR_RETURN(int64_t d, read_dim(v, name, field, rule));
    out.push_back(d);
    return out;
  }
  if (!v.is_array()) return field_error(name, field, rule);
  out.reserve(v.size());
  for (const json& item : v) {
    MG_ASSIGN_OR_RETURN(int64_t d, read_dim(item, name, field, rule));
    out.push_back(d);
  }
  return out;
}

absl::StatusOr<CanonicalIndexEntry> read_entry(const std::string& name, const json& v) {
  if (!v.is_array() || v.size() != 6) return absl::InvalidArgumentError(kInvalidEntry);
  CanonicalIndexEntry e;
  MG_ASSIGN_OR_RETURN(e.offset, read_unsigned(v[0], name, "offset"));
  MG_ASSIGN_OR_RETURN(e.size, read_unsigned(v[1], name, "size"));
  if (e.size > UINT64_MAX - e.offset) return field_error(name, "offset + size", "below 2^64");
  MG_ASSIGN_OR_RETURN(e.shape, read_dims(v[2], name, "shape", kShapeRule));
  // A negative extent describes no tensor (a negative stride walks the storage backwards): read
  // as signed, its element count and byte extent come out negative or wrapped, and a reader sizing
  // the tensor by its shape would copy past its bytes.
  if (std::any_of(e.shape.begin(), e.shape.end(), [](int64_t d) { return d < 0; })) {
    return field_error(name, "shape", kShapeRule);
  }
  // The element count must fit 64 bits (a shape with an empty axis has none): a wrapped count
  // makes a reader sizing the tensor by its shape size it small and place the wrong bytes.
  if (std::find(e.shape.begin(), e.shape.end(), 0) == e.shape.end()) {
    uint64_t count = 1;
    for (int64_t d : e.shape) {
      if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count)) {
        return field_error(name, "shape", "an element count below 2^64");
      }
    }
  }
  MG_ASSIGN_OR_RETURN(e.stride, read_dims(v[3], name, "stride", kStrideRule));
  if (!v[4].is_string()) return field_error(name, "dtype", "a string");
  e.dtype = v[4].get<std::string>();
  MG_ASSIGN_OR_RETURN(e.storage_offset, read_unsigned(v[5], name, "storage_offset"));
  return e;
}

bool is_six_element_array(const json& v) { return v.is_array() && v.size() == 6; }

// Reads index text, parsed once within the document bounds and the budget all parses share, into
// `out`: its largest end, and its entries when `keep_entries`. Each member of the tree is given
// back once its entry is read, so that the tree and the entries built of it are not held whole
// at once. Before, the text was walked to be bounded and then parsed outside the budget, and a
// caller that only checked an index held its tree and all its entries.
absl::Status read_index(std::string_view text, ParsedCanonicalIndex& out, bool keep_entries) {
  if (text.empty()) return absl::InvalidArgumentError("canonical index JSON is empty");
  // Strict: no comments, nothing but white space after the value.
  absl::StatusOr<common::ParsedDocument> parsed =
      common::parse_json_document(text, "canonical index JSON");
  if (!parsed.ok()) {
    return common::document_parse_failure(parsed.status(),
                                          "Failed to parse canonical index JSON: ");
  }
  json& doc = parsed->value();
  if (doc.is_null()) return absl::OkStatus();
  if (doc.is_array()) {
    // A list of entries has no tensor names; anything else in a list is not an entry at all.
    if (!doc.empty() && !is_six_element_array(doc.front())) {
      return absl::InvalidArgumentError(kInvalidEntry);
    }
    return absl::InvalidArgumentError(
        "canonical index JSON must be an object of tensor names to entries");
  }
  if (!doc.is_object()) return absl::InvalidArgumentError(kInvalidEntry);
  auto& members = doc.get_ref<json::object_t&>();
  if (keep_entries) out.entries.reserve(members.size());
  for (auto it = members.begin(); it != members.end();) {
    auto member = members.extract(it++);
    MG_ASSIGN_OR_RETURN(CanonicalIndexEntry entry, read_entry(member.key(), member.mapped()));
    out.total_bytes = std::max(out.total_bytes, entry.offset + entry.size);
    common::release_tree(member.mapped());
    if (keep_entries) out.entries.insert_or_assign(std::move(member.key()), std::move(entry));
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<ParsedCanonicalIndex> parse_canonical_index_json(std::string_view text) {
  ParsedCanonicalIndex out;
  MG_RETURN_IF_ERROR(read_index(text, out, /*keep_entries=*/true));
  return out;
}

absl::StatusOr<uint64_t> check_canonical_index_json(std::string_view text) {
  ParsedCanonicalIndex out;
  MG_RETURN_IF_ERROR(read_index(text, out, /*keep_entries=*/false));
  return out.total_bytes;
}

absl::StatusOr<uint64_t> dtype_element_size(std::string_view dtype) {
  static const auto* const kTable = new absl::flat_hash_map<std::string_view, uint64_t>{
      {"torch.float16", 2},
      {"torch.bfloat16", 2},
      {"torch.float32", 4},
      {"torch.float64", 8},
      {"torch.float8_e4m3fn", 1},
      {"torch.float8_e5m2", 1},
      {"torch.float8_e4m3fnuz", 1},
      {"torch.float8_e5m2fnuz", 1},
      {"torch.float8_e8m0fnu", 1},
      {"torch.int8", 1},
      {"torch.uint8", 1},
      {"torch.int16", 2},
      {"torch.int32", 4},
      {"torch.int64", 8},
      {"torch.bool", 1},
      {"torch.float", 4},
      {"torch.double", 8},
  };
  auto it = kTable->find(dtype);
  if (it == kTable->end()) {
    return absl::InvalidArgumentError(absl::StrCat("unsupported dtype: ", common::av(dtype)));
  }
  return it->second;
}

absl::StatusOr<uint64_t> checked_shape_element_count(absl::Span<const int64_t> shape) {
  uint64_t count = 1;
  for (int64_t extent : shape) {
    if (extent <= 0) return absl::InvalidArgumentError("shape dims must be positive");
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(extent), &count)) {
      return absl::OutOfRangeError("shape size overflow");
    }
  }
  return count;
}

}  // namespace marrowgate::daemon::materialization_request_common
