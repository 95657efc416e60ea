#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/view/view_op.h"

// The view id: the name every daemon derives alike for one view of one artifact. Pure functions.
namespace marrowgate::store::materialization::view {

// Version 1 op encoding, little-endian throughout:
//   u32 version (1), u32 tensor count, then per tensor in byte-wise name order:
//   u32 name length, name bytes, u32 op count, then per op
//     narrow:    u8 0, u32 dim, i64 start, u64 length    (21 bytes)
//     transpose: u8 1, u32 dim0, u32 dim1                (9 bytes)
// A tensor subset is not part of the encoding.
std::string encode_view_ops(const ViewOpsByTensor& ops);

// Multihash text of SHA-256(encode_view_ops(ops) + index multihash text of the canonical index
// bytes exactly as given). Errors (InvalidArgument): an empty op map ("view spec must be non-empty
// for view_id computation", checked first), then the index multihash's own error (an empty index).
absl::StatusOr<std::string> compute_view_id_from_ops(const ViewOpsByTensor& ops,
                                                     std::string_view canonical_index_json);

}  // namespace marrowgate::store::materialization::view
