#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "core/store/runtime/metadata/view_registration.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

// What the global store needs to verify the pieces of a piece registration later: the tree hash
// of the whole view buffer with its leaf digests, the canonical ranges the pieces cover, and for
// every tensor the pieces cover completely the SHA-256 of each 4 MiB slice of its canonical
// bytes. Slices are numbered from the tensor's own start, so a tensor gets the same digests in
// every piece registration that covers it.
namespace marrowgate::store::runtime::metadata {

inline constexpr uint64_t kProofChunkBytes = 4ull << 20;
inline constexpr uint64_t kDefaultLeafChunkBytes = 4ull << 20;
inline constexpr char kProofSchemaVersion[] = "v1";

// Borrowed for the duration of the call.
struct PieceViewProofInput {
  std::string_view canonical_index_json;  // names -> [offset, size, ...]
  std::string_view view_id;               // required
  const materialization::view::ViewPlan& plan;
  loader::SeekableSource& view_source;  // the view buffer, read with read_at only
  uint64_t leaf_chunk_bytes = 0;        // 0: 4 MiB
  uint64_t canonical_size_bytes = 0;    // 0: derived from the index
};

struct PieceViewProofs {
  uint64_t view_size_bytes = 0;
  uint64_t canonical_size_bytes = 0;
  uint64_t canonical_bytes_covered = 0;
  std::string view_data_hash;
  std::vector<CanonicalSpan> canonical_ranges;
  std::vector<global_store::v1::LeafWrite> leaf_writes;                      // by leaf index
  std::vector<global_store::v1::PieceProofDigestWrite> proof_digest_writes;  // by tensor, slice
};

// Reads the view buffer [0, view size) once for the tree hash and again for the covered tensors'
// bytes (a transposed tensor is read whole and turned back into canonical layout in host memory);
// publishes nothing. A tensor the pieces do not cover completely gets no digests. Errors of the
// source, the tree hash and the view ingestion pass through unchanged; the others are
// InvalidArgument (input), FailedPrecondition (coverage) or OutOfRange (offsets past the view or
// past 64 bits). No partial result.
absl::StatusOr<PieceViewProofs> compute_piece_view_proofs(const PieceViewProofInput& input);

// The bytes of a view as a load of it lays them out, over `selection`: the plan's selection of
// the canonical bytes (as make_view_plan_source reads it). Each tensor the plan transposes is read
// whole from its place in the selection and permuted in host memory into its view layout; every
// other byte passes through. For hashing a view whose memory holds canonical bytes. One thread at
// a time; holds one transposed tensor at a time. A plan without transforms gives `selection`
// itself. Errors: InvalidArgument at creation for a transform that leaves the view, runs into the
// next one or has negative sizes; at a read, the selection's errors, DataLoss "short read of a
// transposed view tensor" and the transform's own refusals (dtype, element size, permutation).
absl::StatusOr<std::unique_ptr<loader::SeekableSource>> make_transformed_view_source(
    std::unique_ptr<loader::SeekableSource> selection,
    const materialization::view::ViewPlan& plan);

}  // namespace marrowgate::store::runtime::metadata
