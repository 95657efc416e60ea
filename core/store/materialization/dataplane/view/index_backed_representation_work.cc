/*
 * Parses two tensor index texts into tables keyed by tensor name, compares the name sets and turns
 * each matching pair into a TensorBinding with one source fragment. A request's view operation may
 * narrow that fragment on the way. The bindings then go through normalisation as one contract, and
 * each is checked for equal dtype and byte length. The build function runs this lowering and
 * compiles its result. The step that finds an error ends the run with its status, and nothing here
 * keeps state between calls.
 */
#include "core/store/materialization/dataplane/view/index_backed_representation_work.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_dims.h"
#include "core/store/materialization/dataplane/view/view_ops.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::materialization::view {
namespace {

using nlohmann::json;

constexpr char kEntryShape[] = "index entry must be [offset,size,shape,stride,dtype,storage_offset]";

// A value of the wrong JSON type fails with the JSON library's own text.
template <typename T>
absl::StatusOr<T> library_get(const json& v) {
  // The library's get throws when the type does not fit. Catching it here lets callers treat a bad
  // value like other parse errors, through the status.
  try {
    return v.get<T>();
  } catch (const json::exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
}

// Unsigned fields: the library would wrap negatives and truncate fractions, so numbers other than
// whole non-negative ones are refused here (loader::read_index_unsigned).
absl::StatusOr<uint64_t> read_unsigned(const json& v, const char* field, const std::string& name) {
  // No value comes back both for refused numbers and for values that are not numbers, so the lines
  // below tell them apart: -1 or 1.5 gets the message with field and tensor name, a string gets
  // the library's type error.
  if (std::optional<uint64_t> value = loader::read_index_unsigned(v)) return *value;
  if (v.is_number()) {
    return absl::InvalidArgumentError(
        absl::StrCat("index entry ", field, " must be a non-negative integer for tensor ", name));
  }
  return library_get<uint64_t>(v);
}

absl::StatusOr<std::vector<int64_t>> read_dims(const json& v, const char* field,
                                               const std::string& name) {
  // A value that is not an array goes to the library for its error text. Past this line v.size()
  // is the number of dimensions.
  if (!v.is_array()) return library_get<std::vector<int64_t>>(v);
  std::vector<int64_t> out;
  out.reserve(v.size());
  // An integer, or a whole float, reads as the signed value it stands for (loader::read_index_dim:
  // an unsigned one past 2^63 is a negative value written unsigned). Any other float is refused:
  // the library would truncate a fraction. Anything else gets the library's conversion, and its
  // error text.
  for (const json& item : v) {
    std::optional<int64_t> d = loader::read_index_dim(item);
    if (!d.has_value() && item.is_number_float()) {
      return absl::InvalidArgumentError(
          absl::StrCat("index entry ", field, " must hold 64-bit integers for tensor ", name));
    }
    // The macro assigns into the optional, so the dereference below holds on both paths.
    if (!d.has_value()) {
      MG_ASSIGN_OR_RETURN(d, library_get<int64_t>(item));
    }
    out.push_back(*d);
  }
  return out;
}

// Folds two alias spellings so that torch.float and torch.float32 compare equal in check_copyable.
// The specs built from the entries keep the spelling of their index.
std::string canonical_dtype(const std::string& dtype) {
  if (dtype == "torch.float") return "torch.float32";
  if (dtype == "torch.double") return "torch.float64";
  return dtype;
}

// The narrow of one tensor, from the request's view operations.
struct Narrow {
  int32_t dim = 0;
  // Counted from the front: narrow_of has resolved a negative start and ensured 0 <= start <
  // extent.
  int64_t start = 0;
  // Not yet compared with the extent; make_binding turns it into an end and leaves the bound to
  // validation.
  uint64_t length = 0;
};

absl::StatusOr<std::optional<Narrow>> narrow_of(const std::string& name,
                                                const std::optional<loading::VariantIdentity>* variant,
                                                const IndexJsonEntry& source,
                                                const IndexJsonEntry& target) {
  // A null pointer, an empty optional and a variant without view_ops all mean that the tensor is
  // copied whole. The null test has to come first, because the other two read through the pointer.
  if (variant == nullptr || !variant->has_value() || !(*variant)->view_ops.has_value()) {
    return std::optional<Narrow>();
  }
  auto it = (*variant)->view_ops->find(name);
  if (it == (*variant)->view_ops->end() || it->second.empty()) return std::optional<Narrow>();
  if (it->second.size() != 1 || it->second[0].kind != ViewOpKind::kNarrow) {
    return absl::UnimplementedError(
        "only a single narrow op is supported in index-backed representation work");
  }
  const ViewOp& op = it->second[0];
  const int32_t dim = static_cast<int32_t>(op.dim);
  const int64_t rank = static_cast<int64_t>(source.shape.size());
  if (dim < 0 || dim >= rank) {
    return absl::InvalidArgumentError("narrow dim out of range in index-backed representation work");
  }
  const int64_t extent = source.shape[static_cast<size_t>(dim)];
  // A negative start counts from the end: with extent 10, -2 becomes 8, while -11 becomes -1 and
  // is refused below. A start equal to the extent is refused too, so a dimension of extent 0
  // cannot be narrowed.
  const int64_t start = op.start < 0 ? op.start + extent : op.start;
  if (start < 0 || start >= extent) {
    return absl::InvalidArgumentError(
        "narrow start out of range in index-backed representation work");
  }
  // Taking columns 8 and 9 of a contiguous 4x10 matrix selects four separate pieces, one per row,
  // where a dim 0 narrow of it selects a single run. Dim 1 is therefore accepted just for this
  // plain layout on both sides.
  const bool dim1_ok = dim == 1 && rank == 2 && is_row_major_contiguous(source) &&
                       is_row_major_contiguous(target);
  if (dim != 0 && !dim1_ok) {
    return absl::UnimplementedError(
        "index-backed representation work only supports dim0 or 2D dim1 narrow");
  }
  return std::optional<Narrow>(Narrow{dim, start, op.length});
}

// Without a narrow both ranges keep their default value. With one, source and destination are
// restricted along the same dim, the source from start and the destination from 0.
TensorBinding make_binding(const std::string& name, const IndexJsonEntry& source,
                           const IndexJsonEntry& target, const std::optional<Narrow>& narrow) {
  TensorBinding b;
  b.dst_name = name;
  b.dst_spec = tensor_spec_from_index_entry(name, target);
  b.op_kind = narrow.has_value() ? BindingOpKind::kSliceCopy : BindingOpKind::kExactCopy;
  SourceFragment f;
  f.source_spec = tensor_spec_from_index_entry(name, source);
  if (narrow.has_value()) {
    // An end past 64 bits is clamped: validation then refuses it as out of bounds.
    const int64_t end = narrow->length > static_cast<uint64_t>(INT64_MAX - narrow->start)
                            ? INT64_MAX
                            : narrow->start + static_cast<int64_t>(narrow->length);
    const size_t d = static_cast<size_t>(narrow->dim);
    // The destination spans the target's own extent, not the requested length. Start 8 and length
    // 2 give source [8, 10) against [0, 2) for a target of two rows; three rows give [0, 3), which
    // check_copyable refuses. A target with too few dimensions gets extent 0, so its shape is not
    // read past the end.
    const int64_t target_extent = d < target.shape.size() ? target.shape[d] : 0;
    f.source_range.axes = {{narrow->dim, narrow->start, end}};
    f.destination_range.axes = {{narrow->dim, 0, target_extent}};
  }
  b.sources.push_back(std::move(f));
  return b;
}

// A typed copy moves bytes as they are: source and target must agree in dtype and length, else
// the target would hold another dtype's bits, or a selection longer or shorter than its range
// (bytes past it overwritten, or some of it never written).
absl::Status check_copyable(const TensorBinding& b) {
  // make_binding puts exactly one fragment into a binding, so the first one is the whole source.
  const SourceFragment& f = b.sources[0];
  if (canonical_dtype(f.source_spec.dtype) != canonical_dtype(b.dst_spec.dtype)) {
    return absl::FailedPreconditionError(
        absl::StrCat("index-backed representation work cannot convert ", b.dst_name, " from ",
                     f.source_spec.dtype, " to ", b.dst_spec.dtype));
  }
  // For torch.float32, rows [8, 10) of a 10x4 source are 2 * 4 * 4 = 32 bytes, while a 3x4 target
  // takes 48, so that pair is refused.
  MG_ASSIGN_OR_RETURN(uint64_t src, selection_byte_length(f.source_spec, f.source_range));
  MG_ASSIGN_OR_RETURN(uint64_t dst, selection_byte_length(b.dst_spec, f.destination_range));
  if (src != dst) {
    return absl::FailedPreconditionError(
        absl::StrCat("index-backed representation work cannot copy ", b.dst_name, ": source selects ",
                     src, " bytes, target ", dst));
  }
  return absl::OkStatus();
}

// A flat_hash_map iterates in no fixed order, so names are copied out and sorted before their
// order can show in a result or an error.
std::vector<std::string> sorted_names(const IndexJsonTable& table) {
  std::vector<std::string> names;
  names.reserve(table.size());
  for (const auto& [name, _] : table) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

absl::StatusOr<IndexJsonTable> parse_index_json(std::string_view text) {
  // A canonical index from the global store or a caller: parsed once, within the document
  // bounds and the budget all parses share, and past the bounds refused unbuilt.
  absl::StatusOr<common::ParsedDocument> document = common::parse_json_document(text, "index json");
  if (!document.ok()) {
    return common::document_parse_failure(document.status(), "Failed to parse index json: ");
  }
  // Refers into document, which must stay alive until the loop is done.
  const json& parsed = document->value();
  if (!parsed.is_object()) return absl::InvalidArgumentError("index json must be an object");
  IndexJsonTable table;
  table.reserve(parsed.size());
  for (const auto& [name, v] : parsed.items()) {
    // Guards the fixed indexes below: operator[] on a const json array does no bounds check of its
    // own.
    if (!v.is_array() || v.size() < 6) return absl::InvalidArgumentError(kEntryShape);
    IndexJsonEntry e;
    MG_ASSIGN_OR_RETURN(e.offset, read_unsigned(v[0], "offset", name));
    MG_ASSIGN_OR_RETURN(e.size, read_unsigned(v[1], "size", name));
    // Written as a subtraction because the sum itself could wrap. With offset 2^64 - 8 the right
    // side is 7, so size 7 passes and size 8 is refused.
    if (e.size > UINT64_MAX - e.offset) {
      return absl::InvalidArgumentError(
          absl::StrCat("index entry offset + size exceeds 64 bits for tensor ", name));
    }
    MG_ASSIGN_OR_RETURN(e.shape, read_dims(v[2], "shape", name));
    MG_ASSIGN_OR_RETURN(e.stride, read_dims(v[3], "stride", name));
    MG_ASSIGN_OR_RETURN(e.dtype, library_get<std::string>(v[4]));
    MG_ASSIGN_OR_RETURN(e.storage_offset, read_unsigned(v[5], "storage_offset", name));
    // Zero stands for a dtype without a known size. Refusing it here gives the entries in the
    // table a non-zero element size.
    e.element_size = view_dtype_element_size(e.dtype);
    if (e.element_size == 0) {
      return absl::InvalidArgumentError(absl::StrCat("unsupported dtype in index json: ", e.dtype));
    }
    table.emplace(name, std::move(e));
  }
  return table;
}

TensorSpec tensor_spec_from_index_entry(const std::string& name, const IndexJsonEntry& entry) {
  // The values are positional, so their order has to follow the fields of TensorSpec.
  return TensorSpec{name,         entry.shape, entry.stride,         entry.dtype,
                    entry.offset, entry.size,  entry.storage_offset, entry.element_size};
}

bool is_row_major_contiguous(const IndexJsonEntry& entry) {
  return is_row_major_contiguous(entry.shape, entry.stride);
}

absl::StatusOr<RepresentationContract> lower_index_backed_representation_contract(
    std::string_view source_index_json, std::string_view target_index_json,
    const std::optional<loading::VariantIdentity>* variant,
    const common::v1::ByteSpaceRef& source_byte_space, std::string_view family) {
  // The source is parsed first, so its error is the one reported when both texts are malformed.
  MG_ASSIGN_OR_RETURN(IndexJsonTable source, parse_index_json(source_index_json));
  MG_ASSIGN_OR_RETURN(IndexJsonTable target, parse_index_json(target_index_json));

  RepresentationContract contract;
  contract.source_byte_space.CopyFrom(source_byte_space);
  contract.family = std::string(family);

  // Names in byte order, so that a mismatch always names the same tensor.
  std::vector<std::string> names = sorted_names(target);
  // Once each target name has been found in the source, equal sizes prove equal sets. The reverse
  // scan below is then needed just for a source that holds extra names.
  for (const std::string& name : names) {
    if (!source.contains(name)) {
      return absl::FailedPreconditionError(
          absl::StrCat("source/target tensor set mismatch for ", name));
    }
  }
  if (!source.empty() && source.size() != target.size()) {
    for (const std::string& name : sorted_names(source)) {
      if (!target.contains(name)) {
        return absl::FailedPreconditionError(
            absl::StrCat("source/target tensor set mismatch for ", name));
      }
    }
  }
  // Orders bindings by source offset, with ties left in name order: b and a at offset 0 and c at
  // 64 come out as a, b, c. An unstable sort would leave ties open, and the contract hash writes
  // bindings in vector order.
  std::stable_sort(names.begin(), names.end(), [&source](const std::string& a, const std::string& b) {
    return source.at(a).offset < source.at(b).offset;
  });

  contract.tensor_bindings.reserve(target.size());
  for (const std::string& name : names) {
    const IndexJsonEntry& s = source.at(name);
    const IndexJsonEntry& t = target.at(name);
    MG_ASSIGN_OR_RETURN(std::optional<Narrow> narrow, narrow_of(name, variant, s, t));
    contract.tensor_bindings.push_back(make_binding(name, s, t, narrow));
  }

  MG_ASSIGN_OR_RETURN(contract, normalize_representation_contract(std::move(contract), true));
  // Runs after normalisation, so a narrow whose end was clamped is refused for its bounds rather
  // than for a byte length.
  for (const TensorBinding& b : contract.tensor_bindings) MG_RETURN_IF_ERROR(check_copyable(b));
  return contract;
}

absl::StatusOr<IndexBackedRepresentationWork> build_index_backed_representation_work(
    std::string_view source_index_json, std::string_view target_index_json,
    const std::optional<loading::VariantIdentity>* variant,
    const common::v1::ByteSpaceRef& source_byte_space, std::string_view family) {
  MG_ASSIGN_OR_RETURN(RepresentationContract contract, lower_index_backed_representation_contract(
                                                           source_index_json, target_index_json,
                                                           variant, source_byte_space, family));
  // Compiling reads the contract, so it has to finish before the contract is moved into the
  // result.
  MG_ASSIGN_OR_RETURN(TypedRepresentationWork work, compile_typed_representation_work(contract));
  return IndexBackedRepresentationWork{std::move(contract), std::move(work)};
}

}  // namespace marrowgate::store::materialization::view
