#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"

// The tensor index forms: the canonical index (compact JSON, members in byte order of the tensor
// names, entries [offset, size, shape, stride, dtype, storage_offset]) whose exact bytes the index
// multihash names, the source index over safetensors data sections, and the dtype table.
//
// Every entry read from index text is checked before it is used: offset, size and storage offset
// are non-negative integers whose end (offset + size) fits in 64 bits; a negative or fractional
// number is InvalidArgument rather than wrapped or truncated, since the entry would then name
// other bytes than its text does. Where shape and stride are arrays of non-negative integers, the
// elements they address must lie inside the entry's size (a reader sizing the tensor from its
// shape must not read the bytes after it). A value of the wrong type is the JSON library's error,
// with the call's prefix. All functions are pure and thread-safe.
namespace marrowgate::store::loader {

struct TensorIndexEntry {
  uint64_t offset = 0;
  uint64_t size = 0;
  std::vector<int64_t> shape;
  std::vector<int64_t> stride;
  std::string dtype;
  uint64_t storage_offset = 0;
};

struct TensorMeta {
  std::vector<int64_t> shape;
  std::vector<int64_t> stride;
  std::string dtype;
  uint64_t storage_offset = 0;
};

// The torch name of a safetensors dtype token ("F16" -> "torch.float16"), "" when unsupported.
std::string safetensors_dtype_to_torch(std::string_view token);
// The bytes of one element of a safetensors dtype token ("F16" -> 2), 0 when unsupported.
uint64_t safetensors_dtype_bytes(std::string_view token);
// "BF16, BOOL, F16, F32, F64, F8_E4M3, F8_E5M2, I16, I32, I64, I8, U8".
std::string supported_safetensors_dtype_tokens();

// Validates and normalises canonical index text into its canonical form: members in name order,
// six elements each; shape and stride are kept as the JSON values they are. The text is parsed
// once, within the document bounds (common/document_bounds_parse.h): past them it is refused as
// "tensor_index ...".
absl::StatusOr<std::string> rebuild_canonical_index(const std::string& text);
// rebuild_canonical_index for the index of a registration of `registered_bytes` bytes, which it
// describes: besides those checks, every entry ends within the registered bytes, and an entry
// whose dtype the table knows and whose shape is an array of non-negative integers holds its
// shape (element count times element bytes, without wrapping, at most its size: an entry may be
// padded). An index may describe fewer bytes than are registered (gaps and a tail, as an aligned
// layout leaves). InvalidArgument "tensor_index entry '<name>': offset <o> + size <s> ends past
// the <n> bytes of the registration" or "...: shape [<dims>] of <dtype> holds <b> bytes, past its
// size of <s>".
absl::StatusOr<std::string> rebuild_registration_index(const std::string& text,
                                                       uint64_t registered_bytes);

// Writes a canonical index from records; names missing from any map are skipped. Every number
// is written unsigned (a negative dimension as its two's complement).
absl::StatusOr<std::string> serialize_canonical_index(
    const std::vector<std::string>& names,
    const absl::flat_hash_map<std::string, uint64_t>& offsets,
    const absl::flat_hash_map<std::string, uint64_t>& sizes,
    const absl::flat_hash_map<std::string, TensorMeta>& metas);

// Packs a source index into the canonical layout: tensors in name order, each at the next
// multiple of `align_bytes`. A source entry's offset is not read.
absl::StatusOr<std::string> build_canonical_index_from_source_index(std::string_view source_index,
                                                                    uint64_t align_bytes);

}  // namespace marrowgate::store::loader
