#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"

#include <algorithm>
#include <map>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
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

absl::StatusOr<uint64_t> read_unsigned(const json& v, const std::string& what,
                                       const std::string& name, const char* field) {
  if (!v.is_number_unsigned()) return field_error(what, name, field, "a non-negative integer");
  return v.get<uint64_t>();
}

absl::StatusOr<std::vector<int64_t>> read_dims(const json& v, const std::string& what,
                                               const std::string& name, const char* field) {
  if (!v.is_array()) return field_error(what, name, field, "an array of non-negative integers");
  std::vector<int64_t> out;
  out.reserve(v.size());
  for (const json& e : v) {
    if (!e.is_number_unsigned() || e.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return field_error(what, name, field, "an array of non-negative integers");
    }
    out.push_back(static_cast<int64_t>(e.get<uint64_t>()));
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
absl::Status check_elements_within_size(const TensorIndexEntry& e, const std::string& name,
                                        const std::string& what) {
  const uint64_t element = torch_dtype_bytes(e.dtype);
  if (element == 0 || e.shape.size() != e.stride.size()) return absl::OkStatus();
  if (std::find(e.shape.begin(), e.shape.end(), 0) != e.shape.end()) return absl::OkStatus();
  // The farthest element's index, the sum of (extent - 1) * stride; each term stays below 2^126,
  // and past 2^64 the sum has left every size behind already.
  unsigned __int128 last = 0;
  bool past = false;
  for (size_t d = 0; d < e.shape.size() && !past; ++d) {
    last += static_cast<unsigned __int128>(e.shape[d] - 1) * static_cast<uint64_t>(e.stride[d]);
    past = last > UINT64_MAX;
  }
  if (!past && e.storage_offset + (last + 1) * element <= e.size) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(
      what, " entry '", name, "': shape [", absl::StrJoin(e.shape, ", "), "] with stride [",
      absl::StrJoin(e.stride, ", "), "] of ", e.dtype, " at storage offset ", e.storage_offset,
      " reaches past its size of ", e.size, " bytes"));
}

}  // namespace

namespace internal {

absl::StatusOr<TensorIndexEntry> parse_index_entry(const std::string& name, const json& value,
                                                   const std::string& what) {
  if (!value.is_array() || value.size() < 6) {
    return absl::InvalidArgumentError(
        absl::StrCat(what, " entry must be array [offset,size,shape,stride,dtype,storage_offset]"));
  }
  TensorIndexEntry e;
  MG_ASSIGN_OR_RETURN(e.offset, read_unsigned(value[0], what, name, "offset"));
  MG_ASSIGN_OR_RETURN(e.size, read_unsigned(value[1], what, name, "size"));
  if (e.size > UINT64_MAX - e.offset) {
    return field_error(what, name, "offset + size", "within 64 bits");
  }
  MG_ASSIGN_OR_RETURN(e.shape, read_dims(value[2], what, name, "shape"));
  MG_ASSIGN_OR_RETURN(e.stride, read_dims(value[3], what, name, "stride"));
  if (!value[4].is_string()) return field_error(what, name, "dtype", "a string");
  e.dtype = value[4].get<std::string>();
  MG_ASSIGN_OR_RETURN(e.storage_offset, read_unsigned(value[5], what, name, "storage_offset"));
  MG_RETURN_IF_ERROR(check_elements_within_size(e, name, what));
  return e;
}

json entry_to_json(const TensorIndexEntry& e) {
  json shape = json::array();
  for (int64_t d : e.shape) shape.push_back(d);
  json stride = json::array();
  for (int64_t s : e.stride) stride.push_back(s);
  return json::array(
      {e.offset, e.size, std::move(shape), std::move(stride), e.dtype, e.storage_offset});
}

absl::StatusOr<std::string> dump_compact(const json& value, const std::string& prefix) {
  try {
    return value.dump();
  } catch (const json::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat(prefix, e.what()));
  }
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
  constexpr char kPrefix[] = "Failed to rebuild canonical index: ";
  json parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat(kPrefix, e.what()));
  }
  if (!parsed.is_object()) return absl::InvalidArgumentError("tensor_index must be a JSON object");
  json out = json::object();
  for (const auto& [name, value] : parsed.items()) {
    MG_ASSIGN_OR_RETURN(TensorIndexEntry entry,
                        internal::parse_index_entry(name, value, "tensor_index"));
    out[name] = internal::entry_to_json(entry);
  }
  return internal::dump_compact(out, kPrefix);
}

absl::StatusOr<std::string> serialize_canonical_index(
    const std::vector<std::string>& names,
    const absl::flat_hash_map<std::string, uint64_t>& offsets,
    const absl::flat_hash_map<std::string, uint64_t>& sizes,
    const absl::flat_hash_map<std::string, TensorMeta>& metas) {
  json out = json::object();
  for (const std::string& name : names) {
    auto o = offsets.find(name);
    auto s = sizes.find(name);
    auto m = metas.find(name);
    if (o == offsets.end() || s == sizes.end() || m == metas.end()) continue;
    TensorIndexEntry e{o->second,        s->second,       m->second.shape,
                       m->second.stride, m->second.dtype, m->second.storage_offset};
    out[name] = internal::entry_to_json(e);
  }
  return internal::dump_compact(out, "Failed to serialize canonical index: ");
}

absl::StatusOr<std::string> build_canonical_index_from_source_index(std::string_view source_index,
                                                                    uint64_t align_bytes) {
  if (source_index.empty()) {
    return absl::InvalidArgumentError("source_index_json must not be empty");
  }
  if (align_bytes == 0) return absl::InvalidArgumentError("align_bytes must be > 0");
  json parsed;
  try {
    parsed = json::parse(source_index);
  } catch (const json::exception& e) {
    return absl::InvalidArgumentError(
        absl::StrCat("Failed to parse source index JSON: ", e.what()));
  }
  if (!parsed.is_object()) {
    return absl::InvalidArgumentError("source index JSON must be an object");
  }
  std::vector<std::string> names;
  absl::flat_hash_map<std::string, uint64_t> offsets, sizes;
  absl::flat_hash_map<std::string, TensorMeta> metas;
  for (const auto& [name, value] : parsed.items()) {
    MG_ASSIGN_OR_RETURN(TensorIndexEntry e,
                        internal::parse_index_entry(name, value, "source index"));
    names.push_back(name);
    sizes[name] = e.size;
    metas[name] =
        TensorMeta{std::move(e.shape), std::move(e.stride), std::move(e.dtype), e.storage_offset};
  }
  std::sort(names.begin(), names.end());
  uint64_t cursor = 0;
  for (const std::string& name : names) {
    uint64_t rem = cursor % align_bytes;
    if (rem != 0) {
      if (cursor > UINT64_MAX - (align_bytes - rem)) {
        return absl::InvalidArgumentError("source index layout overflows 64 bits");
      }
      cursor += align_bytes - rem;
    }
    offsets[name] = cursor;
    if (sizes[name] > UINT64_MAX - cursor) {
      return absl::InvalidArgumentError("source index layout overflows 64 bits");
    }
    cursor += sizes[name];
  }
  return serialize_canonical_index(names, offsets, sizes, metas);
}

}  // namespace marrowgate::store::loader
