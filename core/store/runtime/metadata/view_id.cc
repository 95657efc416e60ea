/*
 * Serialises a map of per-tensor view ops into one fixed byte layout and hashes that, together
 * with the index multihash, into an id. Daemons derive the id independently, so a change to a
 * field's width, order or byte order changes the ids they arrive at.
 */
#include "core/store/runtime/metadata/view_id.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "absl/status/status.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/status_macros.h"

namespace marrowgate::store::materialization::view {
namespace {

// Leads the encoding and so enters the hash: raising it changes the id even of unchanged ops.
constexpr uint32_t kEncodingVersion = 1;

template <typename T>
void append_le(T value, std::string* out) {
  using U = std::make_unsigned_t<T>;
  // Shifting the unsigned form gives a negative start its plain bit pattern: int64 -1 becomes
  // eight ff bytes.
  U bits = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(U); ++i) {
    out->push_back(static_cast<char>(bits & 0xff));
    bits = static_cast<U>(bits >> 8);
  }
}

}  // namespace

std::string encode_view_ops(const ViewOpsByTensor& ops) {
  std::string out;
  append_le(kEncodingVersion, &out);
  append_le(static_cast<uint32_t>(ops.size()), &out);
  for (const auto& [name, tensor_ops] : ops) {
    // Sizes precede contents so that two different maps cannot encode alike by shifting the
    // boundary between a name and its ops.
    append_le(static_cast<uint32_t>(name.size()), &out);
    out.append(name);
    append_le(static_cast<uint32_t>(tensor_ops.size()), &out);
    for (const ViewOp& op : tensor_ops) {
      append_le(static_cast<uint8_t>(op.kind), &out);
      if (op.kind == ViewOpKind::kTranspose) {
        append_le(op.dim0, &out);
        append_le(op.dim1, &out);
      } else {
        append_le(op.dim, &out);
        append_le(op.start, &out);
        append_le(op.length, &out);
      }
    }
  }
  return out;
}

absl::StatusOr<std::string> compute_view_id_from_ops(const ViewOpsByTensor& ops,
                                                     std::string_view canonical_index_json) {
  if (ops.empty()) {
    return absl::InvalidArgumentError("view spec must be non-empty for view_id computation");
  }
  MG_ASSIGN_OR_RETURN(
      const std::string index_multihash,
      common::compute_index_multihash(canonical_index_json, /*tensor_index_key=*/""));
  std::string preimage = encode_view_ops(ops);
  // No separator is needed, because the counts in the encoding mark where it ends.
  preimage.append(index_multihash);
  std::string view_id = common::encode_multihash(common::sha256(preimage.data(), preimage.size()));
  if (view_id.empty()) return absl::InternalError("Failed to generate multihash");
  return view_id;
}

}  // namespace marrowgate::store::materialization::view
