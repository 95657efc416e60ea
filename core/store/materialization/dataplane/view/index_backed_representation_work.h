#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"
#include "core/store/materialization/dataplane/view/representation_contract.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"
#include "core/store/materialization/dataplane/view/variant_identity.h"
#include "marrowgate/common/v1/common.pb.h"

// Representation work derived from two tensor indexes: every tensor of the target index bound to
// the source tensor of the same name, optionally narrowed along dim 0 (or dim 1 of a 2-D tensor)
// by the request's view operations; the contract normalised with its identity hashes and compiled
// into typed work. Pure; thread-safe.
namespace marrowgate::store::materialization::view {

// The six fields of an index entry and the element size of its dtype.
struct IndexJsonEntry : loader::TensorIndexEntry {
  uint64_t element_size = 0;
};

using IndexJsonTable = absl::flat_hash_map<std::string, IndexJsonEntry>;

// Tensor index JSON (an object of [offset, size, shape, stride, dtype, storage_offset] arrays,
// further elements ignored). Errors, InvalidArgument: text that is not JSON, not an object,
// short entries, elements of the wrong JSON type (the library's text), negative or fractional
// offsets and sizes, fractional dimensions, an end beyond 64 bits, a dtype outside the table. An
// unsigned dimension past 2^63 is a negative value written unsigned and reads as it.
absl::StatusOr<IndexJsonTable> parse_index_json(std::string_view text);

// {name, shape, stride, dtype, logical_offset = offset, logical_length = size, storage_offset,
// element_size}.
TensorSpec tensor_spec_from_index_entry(const std::string& name, const IndexJsonEntry& entry);
bool is_row_major_contiguous(const IndexJsonEntry& entry);

struct IndexBackedRepresentationWork {
  RepresentationContract contract;  // normalised, both hashes filled in
  TypedRepresentationWork work;
};

// The normalised contract alone, before it is compiled. Errors: those of parsing either index;
// FailedPrecondition when the tensor sets differ or a tensor's source and target cannot be copied
// byte for byte (dtypes that differ, selections of different byte lengths); Unimplemented for
// view operations other than one dim-0 narrow or one dim-1 narrow of contiguous 2-D tensors;
// InvalidArgument for a narrow dim or start out of range; those of normalisation.
absl::StatusOr<RepresentationContract> lower_index_backed_representation_contract(
    std::string_view source_index_json, std::string_view target_index_json,
    const std::optional<loading::VariantIdentity>* variant,
    const common::v1::ByteSpaceRef& source_byte_space, std::string_view family);

// The lowered contract compiled into typed work. Errors: those of lowering and of
// compile_typed_representation_work.
absl::StatusOr<IndexBackedRepresentationWork> build_index_backed_representation_work(
    std::string_view source_index_json, std::string_view target_index_json,
    const std::optional<loading::VariantIdentity>* variant,
    const common::v1::ByteSpaceRef& source_byte_space, std::string_view family);

}  // namespace marrowgate::store::materialization::view
