#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_json.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::loader {
namespace {

using nlohmann::json;

struct SafetensorsDtype {
  std::string torch;
  uint64_t bytes;  // of one element
};

const std::map<std::string, SafetensorsDtype>& dtype_table() {
  static const auto* table = new std::map<std::string, SafetensorsDtype>{
      {"F16", {"torch.float16", 2}},
      {"BF16", {"torch.bfloat16", 2}},
      {"F8_E4M3", {"torch.float8_e4m3fn", 1}},
      {"F8_E5M2", {"torch.float8_e5m2", 1}},
      {"F32", {"torch.float32", 4}},
      {"F64", {"torch.float64", 8}},
      {"I8", {"torch.int8", 1}},
      {"I16", {"torch.int16", 2}},
      {"I32", {"torch.int32", 4}},
      {"I64", {"torch.int64", 8}},
      {"U8", {"torch.uint8", 1}},
      {"BOOL", {"torch.uint8", 1}},
  };
  return *table;
}

absl::Status field_error(const std::string& what, const std::string& name, const char* field,
                         const char* rule) {
  return absl::InvalidArgumentError(
      absl::StrCat(what, " entry '", name, "': ", field, " must be ", rule));
}

// A JSON library error (a value of the wrong type) as InvalidArgument with `prefix`.
absl::Status library_error(const std::string& prefix, const json::exception& e) {
  return absl::InvalidArgumentError(absl::StrCat(prefix, e.what()));
}

// An offset, size or storage offset. A number that is not a non-negative integer is refused
// rather than converted: a negative value would wrap to an offset near 2^64 and a fraction would
// be truncated, so the entry would name bytes other than the ones its text gives. A float with an
// integral value converts exactly and is read. Anything that is not a number is the library's
// type error.
absl::StatusOr<uint64_t> read_unsigned(const json& v, const std::string& what,
                                       const std::string& name, const char* field,
                                       const std::string& prefix) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2^64 is exactly representable; every double below it with no fraction fits.
    if (d >= 0 && d < 18446744073709551616.0 && d == static_cast<double>(static_cast<uint64_t>(d))) {
      return static_cast<uint64_t>(d);
    }
  }
  if (v.is_number()) return field_error(what, name, field, "a non-negative integer");
  try {
    return v.get<uint64_t>();
  } catch (const json::exception& e) {
    return library_error(prefix, e);
  }
}

// The dimensions of a shape or stride value when every item is a non-negative integer (an
// integral float included) within 63 bits; nothing otherwise.
std::optional<std::vector<int64_t>> non_negative_dims(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<int64_t> out;
  out.reserve(v.size());
  for (const json& e : v) {
    if (e.is_number_unsigned() && e.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out.push_back(static_cast<int64_t>(e.get<uint64_t>()));
    } else if (e.is_number_float() && e.get<double>() >= 0 && e.get<double>() < 9223372036854775808.0 &&
               e.get<double>() == static_cast<double>(static_cast<int64_t>(e.get<double>()))) {
      out.push_back(static_cast<int64_t>(e.get<double>()));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Shape and stride items of a source index, each an int64. A fraction is refused rather than
// truncated; anything but a number is the library's type error.
absl::StatusOr<std::vector<int64_t>> read_int64_items(const json& v, const std::string& name,
                                                      const char* field,
                                                      const std::string& prefix) {
  std::vector<int64_t> out;
  try {
    for (const json& e : v) {
      if (e.is_number_float() &&
          !(e.get<double>() >= -9223372036854775808.0 && e.get<double>() < 9223372036854775808.0 &&
            e.get<double>() == static_cast<double>(static_cast<int64_t>(e.get<double>())))) {
        return field_error("source index", name, field, "an array of integers");
      }
      if (e.is_number_unsigned() && e.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return field_error("source index", name, field, "an array of integers");
      }
      out.push_back(e.get<int64_t>());
    }
  } catch (const json::exception& e) {
    return library_error(prefix, e);
  }
  return out;
}

// The bytes of one element of a torch dtype name the safetensors table knows, 0 for any other.
uint64_t torch_dtype_bytes(std::string_view torch) {
  for (const auto& [token, dtype] : dtype_table()) {
    if (dtype.torch == torch) return dtype.bytes;
  }
  return 0;
}

// The elements an entry's shape, strides and storage offset address lie inside its size: view
// and transform code index a tensor by them, and a reader sizing it from its shape must not run
// into the bytes that follow it. The entry may hold more (a view into a larger storage). The
// storage offset counts as bytes, the least it can mean; an entry of a dtype the table does not
// know, of a rank its strides do not match, or without elements is not checked here.
absl::Status check_elements_within_size(uint64_t size, const std::vector<int64_t>& shape,
                                        const std::vector<int64_t>& stride,
                                        const std::string& dtype, uint64_t storage_offset,
                                        const std::string& name, const std::string& what) {
  const uint64_t element = torch_dtype_bytes(dtype);
  if (element == 0 || shape.size() != stride.size()) return absl::OkStatus();
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return absl::OkStatus();
  // The farthest element's index, the sum of (extent - 1) * stride; each term stays below 2^126,
  // and past 2^64 the sum has left every size behind already.
  unsigned __int128 last = 0;
  bool past = false;
  for (size_t d = 0; d < shape.size() && !past; ++d) {
    last += static_cast<unsigned __int128>(shape[d] - 1) * static_cast<uint64_t>(stride[d]);
    past = last > UINT64_MAX;
  }
  if (!past && storage_offset + (last + 1) * element <= size) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(
      what, " entry '", name, "': shape [", absl::StrJoin(shape, ", "), "] with stride [",
      absl::StrJoin(stride, ", "), "] of ", dtype, " at storage offset ", storage_offset,
      " reaches past its size of ", size, " bytes"));
}

// The same check over shape and stride as JSON values: only when both are arrays of
// non-negative integers (a reader that finds anything else applies its own checks).
absl::Status check_json_elements_within_size(uint64_t size, const json& shape, const json& stride,
                                             const std::string& dtype, uint64_t storage_offset,
                                             const std::string& name, const std::string& what) {
  std::optional<std::vector<int64_t>> s = non_negative_dims(shape);
  std::optional<std::vector<int64_t>> t = non_negative_dims(stride);
  if (!s.has_value() || !t.has_value()) return absl::OkStatus();
  return check_elements_within_size(size, *s, *t, dtype, storage_offset, name, what);
}

// A shape item as a count: a non-negative integer (an integral float included); nothing for any
// other value.
std::optional<uint64_t> as_count(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d >= 0 && d < 18446744073709551616.0 &&
        d == static_cast<double>(static_cast<uint64_t>(d))) {
      return static_cast<uint64_t>(d);
    }
  }
  return std::nullopt;
}

// An entry of a registration's index against the registration's `registered` bytes: it ends
// within them, and where its dtype is one the table knows and its shape an array of non-negative
// integers, the shape's element count times the element's bytes fits in its size, that product
// taken without wrapping (a count past 2^64 wraps to a small one, which passes a check of the
// wrapped product and an element count of 0 for a tensor of any size). A registration's index is
// served as the registered bytes' header: an entry past them would have readers read memory that
// is no part of it, and one whose shape describes more than its size would have a reader sizing
// by shape read past the entry. An entry may hold more than its shape (padding up to the next
// tensor, as the daemon's own binding layouts give their entries).
absl::Status check_registered_entry(uint64_t offset, uint64_t size, const json& shape,
                                    const std::string& dtype, uint64_t registered,
                                    const std::string& name) {
  if (size > registered || offset > registered - size) {
    return absl::InvalidArgumentError(absl::StrCat("tensor_index entry '", name, "': offset ",
                                                   offset, " + size ", size, " ends past the ",
                                                   registered, " bytes of the registration"));
  }
  const uint64_t element = torch_dtype_bytes(dtype);
  if (element == 0 || !shape.is_array()) return absl::OkStatus();
  std::vector<uint64_t> dims;
  dims.reserve(shape.size());
  for (const json& d : shape) {
    std::optional<uint64_t> count = as_count(d);
    if (!count.has_value()) return absl::OkStatus();
    dims.push_back(*count);
  }
  unsigned __int128 bytes = element;
  bool past = false;  // past 2^64 - 1, unless a later dimension of 0 empties the tensor
  for (uint64_t d : dims) {
    bytes *= d;
    if (bytes > UINT64_MAX) {
      past = true;
      bytes = 1;  // only whether a later dimension is 0 matters from here on
    }
  }
  if (std::find(dims.begin(), dims.end(), 0) != dims.end()) {
    past = false;
    bytes = 0;
  }
  if (!past && static_cast<uint64_t>(bytes) <= size) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(
      "tensor_index entry '", name, "': shape [", absl::StrJoin(dims, ", "), "] of ", dtype,
      " holds ",
      past ? "more than 18446744073709551615" : absl::StrCat(static_cast<uint64_t>(bytes)),
      " bytes, past its size of ", size));
}

absl::Status entry_array_error(const std::string& what) {
  return absl::InvalidArgumentError(
      absl::StrCat(what, " entry must be array [offset,size,shape,stride,dtype,storage_offset]"));
}

// The JSON text of `s` appended to `out`; a string that is not UTF-8 is InvalidArgument with
// `prefix` and the library's text (its writer refuses it).
absl::Status append_json_string(std::string* out, const std::string& s, const std::string& prefix) {
  try {
    out->append(json(s).dump());
  } catch (const json::exception& e) {
    return library_error(prefix, e);
  }
  return absl::OkStatus();
}

// The items of a shape or stride as a JSON array, each as the library writes an int64 (signed)
// or the uint64 of its two's complement.
void append_dims(std::string* out, const std::vector<int64_t>& dims, bool as_unsigned) {
  out->push_back('[');
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) out->push_back(',');
    if (as_unsigned) {
      absl::StrAppend(out, static_cast<uint64_t>(dims[i]));
    } else {
      absl::StrAppend(out, dims[i]);
    }
  }
  out->push_back(']');
}

// `"<name>":[offset,size,shape,stride,"<dtype>",storage_offset]` appended to `out`, as the library
// writes that member of an object: the writers below give the text member by member, without the
// tree of the whole index.
absl::Status append_entry(std::string* out, const std::string& name, uint64_t offset, uint64_t size,
                          const std::vector<int64_t>& shape, const std::vector<int64_t>& stride,
                          const std::string& dtype, uint64_t storage_offset, bool dims_unsigned,
                          const std::string& prefix) {
  MG_RETURN_IF_ERROR(append_json_string(out, name, prefix));
  absl::StrAppend(out, ":[", offset, ",", size, ",");
  append_dims(out, shape, dims_unsigned);
  out->push_back(',');
  append_dims(out, stride, dims_unsigned);
  out->push_back(',');
  MG_RETURN_IF_ERROR(append_json_string(out, dtype, prefix));
  absl::StrAppend(out, ",", storage_offset, "]");
  return absl::OkStatus();
}

absl::StatusOr<std::string> dump_compact(const json& value, const std::string& prefix) {
  try {
    return value.dump();
  } catch (const json::exception& e) {
    return library_error(prefix, e);
  }
}

}  // namespace

namespace internal {

absl::StatusOr<std::string> rebuild_canonical_tree(json& parsed, uint64_t* total_size,
                                                   std::optional<uint64_t> registered_bytes) {
  const std::string prefix = "Failed to rebuild canonical index: ";
  if (!parsed.is_object()) return absl::InvalidArgumentError("tensor_index must be a JSON object");
  const std::string what = "tensor_index";
  uint64_t total = 0;
  // Each entry is normalised where it stands: the tree is the index's only copy.
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    const std::string& name = it.key();
    json& value = it.value();
    if (!value.is_array() || value.size() < 6) return entry_array_error(what);
    MG_ASSIGN_OR_RETURN(uint64_t offset, read_unsigned(value[0], what, name, "offset", prefix));
    MG_ASSIGN_OR_RETURN(uint64_t size, read_unsigned(value[1], what, name, "size", prefix));
    // An end past 2^64 wraps: a reader's range check on offset + size would pass a tensor that
    // lies past every file.
    if (size > UINT64_MAX - offset) return field_error(what, name, "offset + size", "within 64 bits");
    std::string dtype;
    try {
      dtype = value[4].get<std::string>();
    } catch (const json::exception& e) {
      return library_error(prefix, e);
    }
    MG_ASSIGN_OR_RETURN(uint64_t storage_offset,
                        read_unsigned(value[5], what, name, "storage_offset", prefix));
    MG_RETURN_IF_ERROR(check_json_elements_within_size(size, value[2], value[3], dtype,
                                                       storage_offset, name, what));
    if (registered_bytes.has_value()) {
      MG_RETURN_IF_ERROR(
          check_registered_entry(offset, size, value[2], dtype, *registered_bytes, name));
    }
    value = json::array(
        {offset, size, std::move(value[2]), std::move(value[3]), std::move(dtype), storage_offset});
    total = std::max(total, offset + size);
  }
  MG_ASSIGN_OR_RETURN(std::string text, dump_compact(parsed, prefix));
  *total_size = total;
  return text;
}

absl::StatusOr<std::string> rebuild_canonical_text(std::string_view text, uint64_t* total_size,
                                                   std::optional<uint64_t> registered_bytes) {
  absl::StatusOr<common::ParsedDocument> parsed = common::parse_json_document(text, "tensor_index");
  if (!parsed.ok()) {
    return common::document_parse_failure(parsed.status(), "Failed to rebuild canonical index: ");
  }
  return rebuild_canonical_tree(parsed->value(), total_size, registered_bytes);
}

absl::StatusOr<std::string> write_source_index(const TensorEntries& entries, uint64_t* total_size) {
  const std::string prefix = "Failed to write source index: ";
  if (entries.empty()) {
    *total_size = 0;
    return std::string("null");
  }
  std::string out = "{";
  uint64_t total = 0;
  for (const auto& [name, e] : entries) {
    if (out.size() > 1) out.push_back(',');
    MG_RETURN_IF_ERROR(append_entry(&out, name, e.offset, e.size, e.shape, e.stride, e.dtype,
                                    e.storage_offset, /*dims_unsigned=*/false, prefix));
    total = std::max(total, e.size > UINT64_MAX - e.offset ? UINT64_MAX : e.offset + e.size);
  }
  out.push_back('}');
  *total_size = total;
  return out;
}

absl::StatusOr<std::string> pack_canonical_index(const TensorEntries& entries, uint64_t align_bytes,
                                                 uint64_t* total_size) {
  if (align_bytes == 0) return absl::InvalidArgumentError("align_bytes must be > 0");
  const std::string prefix = "Failed to serialize canonical index: ";
  std::string out = "{";
  // A cursor that wrapped past 2^64 would place later tensors over earlier ones.
  uint64_t cursor = 0;
  for (const auto& [name, e] : entries) {
    uint64_t rem = cursor % align_bytes;
    if (rem != 0) {
      if (cursor > UINT64_MAX - (align_bytes - rem)) {
        return absl::InvalidArgumentError("source index layout overflows 64 bits");
      }
      cursor += align_bytes - rem;
    }
    const uint64_t offset = cursor;
    if (e.size > UINT64_MAX - cursor) {
      return absl::InvalidArgumentError("source index layout overflows 64 bits");
    }
    cursor += e.size;
    if (out.size() > 1) out.push_back(',');
    MG_RETURN_IF_ERROR(append_entry(&out, name, offset, e.size, e.shape, e.stride, e.dtype,
                                    e.storage_offset, /*dims_unsigned=*/true, prefix));
  }
  out.push_back('}');
  *total_size = cursor;
  return out;
}

}  // namespace internal

std::string safetensors_dtype_to_torch(std::string_view token) {
  auto it = dtype_table().find(std::string(token));
  return it == dtype_table().end() ? std::string() : it->second.torch;
}

uint64_t safetensors_dtype_bytes(std::string_view token) {
  auto it = dtype_table().find(std::string(token));
  return it == dtype_table().end() ? 0 : it->second.bytes;
}

std::string supported_safetensors_dtype_tokens() {
  std::vector<std::string> tokens;
  for (const auto& [token, _] : dtype_table()) tokens.push_back(token);
  return absl::StrJoin(tokens, ", ");
}

absl::StatusOr<std::string> rebuild_canonical_index(const std::string& text) {
  uint64_t total = 0;
  return internal::rebuild_canonical_text(text, &total);
}

absl::StatusOr<std::string> rebuild_registration_index(const std::string& text,
                                                       uint64_t registered_bytes) {
  uint64_t total = 0;
  return internal::rebuild_canonical_text(text, &total, registered_bytes);
}

absl::StatusOr<std::string> serialize_canonical_index(
    const std::vector<std::string>& names,
    const absl::flat_hash_map<std::string, uint64_t>& offsets,
    const absl::flat_hash_map<std::string, uint64_t>& sizes,
    const absl::flat_hash_map<std::string, TensorMeta>& metas) {
  const std::string prefix = "Failed to serialize canonical index: ";
  // As the members of one object: in name order, each name once.
  std::vector<const std::string*> order;
  order.reserve(names.size());
  for (const std::string& name : names) order.push_back(&name);
  std::sort(order.begin(), order.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  order.erase(std::unique(order.begin(), order.end(),
                          [](const std::string* a, const std::string* b) { return *a == *b; }),
              order.end());
  std::string out = "{";
  for (const std::string* name : order) {
    auto o = offsets.find(*name);
    auto s = sizes.find(*name);
    auto m = metas.find(*name);
    if (o == offsets.end() || s == sizes.end() || m == metas.end()) continue;
    if (out.size() > 1) out.push_back(',');
    // Every number as an unsigned 64-bit integer: a negative dimension as its two's complement.
    MG_RETURN_IF_ERROR(append_entry(&out, *name, o->second, s->second, m->second.shape,
                                    m->second.stride, m->second.dtype, m->second.storage_offset,
                                    /*dims_unsigned=*/true, prefix));
  }
  out.push_back('}');
  return out;
}

absl::StatusOr<std::string> build_canonical_index_from_source_index(std::string_view source_index,
                                                                    uint64_t align_bytes) {
  if (source_index.empty()) {
    return absl::InvalidArgumentError("source_index_json must not be empty");
  }
  if (align_bytes == 0) return absl::InvalidArgumentError("align_bytes must be > 0");
  absl::StatusOr<common::ParsedDocument> parsed =
      common::parse_json_document(source_index, "source index JSON");
  if (!parsed.ok()) {
    return common::document_parse_failure(parsed.status(), "Failed to parse source index JSON: ");
  }
  const json& index = parsed->value();
  if (!index.is_object()) {
    return absl::InvalidArgumentError("source index JSON must be an object");
  }
  internal::TensorEntries entries;
  const std::string what = "source index";
  for (const auto& [name, value] : index.items()) {
    if (!value.is_array() || value.size() < 6) return entry_array_error(what);
    // Element 0, the offset in the source byte space, plays no part in the canonical layout.
    const std::string prefix = absl::StrCat("source index entry '", name, "': ");
    TensorIndexEntry entry;
    MG_ASSIGN_OR_RETURN(entry.size, read_unsigned(value[1], what, name, "size", prefix));
    MG_ASSIGN_OR_RETURN(entry.shape, read_int64_items(value[2], name, "shape", prefix));
    MG_ASSIGN_OR_RETURN(entry.stride, read_int64_items(value[3], name, "stride", prefix));
    try {
      entry.dtype = value[4].get<std::string>();
    } catch (const json::exception& e) {
      return library_error(prefix, e);
    }
    MG_ASSIGN_OR_RETURN(entry.storage_offset,
                        read_unsigned(value[5], what, name, "storage_offset", prefix));
    if (std::none_of(entry.shape.begin(), entry.shape.end(), [](int64_t d) { return d < 0; }) &&
        std::none_of(entry.stride.begin(), entry.stride.end(), [](int64_t d) { return d < 0; })) {
      MG_RETURN_IF_ERROR(check_elements_within_size(entry.size, entry.shape, entry.stride,
                                                    entry.dtype, entry.storage_offset, name, what));
    }
    entries.emplace(name, std::move(entry));
  }
  uint64_t total = 0;
  return internal::pack_canonical_index(entries, align_bytes, &total);
}

}  // namespace marrowgate::store::loader
