/*
 * Builds the proof data of one piece from the bytes of its view, and supplies a source that shows
 * transposed tensors in their view layout. The proof computation hashes the view into leaves,
 * merges the canonical ranges of the plan, reads the tensor index, and then digests each non-empty
 * tensor that the ranges cover in full. Plain tensors are gathered slice by slice; transposed ones
 * are first turned back, so both kinds are hashed over canonical bytes. The source wrapper checks
 * that transposed regions are ordered and disjoint before it is built, because its lookup is a
 * binary search. Failures come back as a status, without partial results.
 */
#include "core/store/runtime/metadata/view_proofs.h"

// Memory stays bounded per step: the tree hash reads one leaf at a time, the direct path holds one
// 4 MiB slice, and only a transposed tensor is held whole (read buffer and work buffer).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "core/store/materialization/dataplane/view/view_transform.h"
#include "core/store/runtime/metadata/view_ingestion.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::runtime::metadata {
namespace {

using materialization::view::SourceRange;
using materialization::view::TensorTransform;
using json = nlohmann::json;

// One tensor's bytes [offset, offset + size) in canonical space. parse_index_spans admits a span
// after checking that its end fits 64 bits, so later code adds the two without a check.
struct IndexSpan {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// A part of a tensor found in one byte range: canonical [offset, offset + length) lies at
// view_offset of the view buffer.
struct ProofSpan {
  uint64_t canonical_offset = 0;
  uint64_t view_offset = 0;
  uint64_t length = 0;
};

constexpr char kIndexError[] = "Failed to parse canonical index JSON: ";

// Gives entry errors the same prefix that is handed to the parse failure above them, so a bad
// entry reads like an index that did not parse.
absl::Status index_error(std::string_view what) {
  return absl::InvalidArgumentError(absl::StrCat(kIndexError, common::av(what)));
}

// Members whose value is an array of at least two items name a tensor span; other members are
// skipped, except objects of two or more members, which are refused.
absl::StatusOr<std::vector<IndexSpan>> parse_index_spans(std::string_view text) {
  if (text.empty()) return absl::InvalidArgumentError("canonical_index_json must not be empty");
  // Parsed once, within the document bounds and the budget all parses share.
  absl::StatusOr<common::ParsedDocument> document =
      common::parse_json_document(text, "canonical index JSON");
  if (!document.ok()) return common::document_parse_failure(document.status(), kIndexError);
  const json& root = document->value();
  if (!root.is_object())
    return absl::InvalidArgumentError("canonical index JSON must be an object");
  std::vector<IndexSpan> spans;
  for (const auto& [name, value] : root.items()) {
    // An object with fewer than two members falls through to the next test and is skipped:
    // {"a":{"offset":0,"size":4}} is an error, {"a":{"x":1}} is not.
    if (value.is_object() && value.size() >= 2) {
      return index_error(absl::StrCat("entry ", name, " must be an array, not an object"));
    }
    // Items after the second are not looked at, so [0, 16, "x"] gives offset 0 and size 16.
    if (!value.is_array() || value.size() < 2) continue;
    // Offsets and sizes are byte counts: non-negative integers, never truncated or wrapped. A
    // negative one wrapped to 2^64 - n, or a sum past 2^64, would make the coverage walk below
    // count a tensor as covered that is not, and its proof would name bytes outside the piece.
    if (!value[0].is_number_unsigned() || !value[1].is_number_unsigned()) {
      return index_error(
          absl::StrCat("entry ", name, ": offset and size must be non-negative integers"));
    }
    IndexSpan span{name, value[0].get<uint64_t>(), value[1].get<uint64_t>()};
    uint64_t end = 0;
    // An end of exactly 2^64 - 1 still passes; offset 2^64 - 1 with size 1 does not.
    if (__builtin_add_overflow(span.offset, span.size, &end)) {
      return index_error(absl::StrCat("entry ", name, ": offset + size overflows uint64_t"));
    }
    spans.push_back(std::move(span));
  }
  // This order is also the order in which tensors get their digests. nlohmann::json iterates
  // members sorted by key, and the stable sort keeps that name order for equal offsets, so the
  // output is deterministic.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const IndexSpan& a, const IndexSpan& b) { return a.offset < b.offset; });
  return spans;
}

// The tensor [offset, offset + size) lies inside the merged spans without a gap.
bool covered(const std::vector<CanonicalSpan>& ranges, uint64_t offset, uint64_t size) {
  const uint64_t end = offset + size;  // checked when the index was read
  uint64_t cursor = offset;
  // Needs the spans in ascending order. For spans [0, 10) and [20, 30) and the tensor [5, 15), the
  // cursor goes from 5 to 10, then meets a span starting at 20 and the answer is false.
  for (const CanonicalSpan& range : ranges) {
    const uint64_t range_end = range.offset + range.length;  // merged spans never pass 2^64 - 1
    if (range_end <= cursor) continue;
    if (range.offset > cursor) return false;
    cursor = range_end;
    if (cursor >= end) return true;
  }
  // Reached when the spans run out first, which is false for a tensor with bytes left over.
  return cursor >= end;
}

// Returns the raw digest bytes, not hex, in the string form the proto setters take. The length
// check turns a digest of the wrong size into an error before it can be stored.
absl::StatusOr<std::string> sha256_of(const uint8_t* data, uint64_t size) {
  MG_ASSIGN_OR_RETURN(std::vector<uint8_t> digest, common::compute_sha256(data, size));
  if (digest.size() != common::kSha256DigestSize) {
    return absl::InternalError("sha256 digest size mismatch");
  }
  return std::string(digest.begin(), digest.end());
}

// Chunk numbers start at 0 for each tensor, so a write is told apart by tensor name and chunk
// together. The digest is taken by value and moved into the message.
void add_digest(std::string_view view_id, const std::string& tensor, uint64_t chunk,
                std::string digest, PieceViewProofs* out) {
  global_store::v1::PieceProofDigestWrite& write = out->proof_digest_writes.emplace_back();
  write.set_view_id(std::string(view_id));
  write.set_tensor_name(tensor);
  write.set_proof_schema_version(kProofSchemaVersion);
  write.set_proof_chunk_idx(chunk);
  write.set_digest(std::move(digest));
}

// Returns null on failure instead of throwing, which callers turn into a status. The bytes are
// uninitialized, so they must be filled before they are hashed.
std::unique_ptr<uint8_t[]> allocate(uint64_t bytes) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes]);
}

absl::Status no_memory(const std::string& tensor, uint64_t bytes) {
  return absl::ResourceExhaustedError(
      absl::StrCat("cannot allocate ", bytes, " bytes for the proof digests of tensor ", tensor));
}

// The tensor's canonical bytes gathered from the view buffer, one 4 MiB slice at a time.
absl::Status direct_digests(const PieceViewProofInput& input, const IndexSpan& tensor,
                            uint64_t view_size, PieceViewProofs* out) {
  const uint64_t s = tensor.offset;
  const uint64_t e = tensor.offset + tensor.size;
  std::vector<ProofSpan> spans;
  for (const SourceRange& range : input.plan.source_ranges) {
    if (range.length == 0) continue;
    uint64_t range_end = 0;
    if (__builtin_add_overflow(range.src_offset, range.length, &range_end)) {
      return absl::OutOfRangeError("view byte range overflows the canonical byte space");
    }
    // Cuts the range down to the tensor. For the tensor [100, 200) and a range of 40 bytes from
    // canonical 80 to view 1000, lo is 100, hi is 120, and the part starts at view offset 1000 +
    // 20 = 1020.
    const uint64_t lo = std::max(s, range.src_offset);
    const uint64_t hi = std::min(e, range_end);
    if (lo >= hi) continue;
    uint64_t view_offset = 0, view_end = 0;
    // The order matters: view_end is computed from view_offset, so it is evaluated after the first
    // sum is known not to overflow.
    if (__builtin_add_overflow(range.dst_offset, lo - range.src_offset, &view_offset) ||
        __builtin_add_overflow(view_offset, hi - lo, &view_end) || view_offset > view_size ||
        view_end > view_size) {
      return absl::OutOfRangeError("view offset out of bounds while building proof spans");
    }
    spans.push_back({lo, view_offset, hi - lo});
  }
  // The plan's ranges may come in another order, while the cursor check and the slice loop below
  // both walk the spans by rising canonical offset.
  std::stable_sort(spans.begin(), spans.end(), [](const ProofSpan& a, const ProofSpan& b) {
    return a.canonical_offset < b.canonical_offset;
  });
  uint64_t cursor = s;
  for (const ProofSpan& span : spans) {
    if (span.length == 0) continue;
    // Stricter than covered(): the spans must abut exactly, so an overlap fails like a gap. With
    // [0, 10) followed by [5, 20), the cursor is 10 when the span at 5 arrives.
    if (span.canonical_offset != cursor) {
      return absl::FailedPreconditionError("tensor canonical span coverage is not contiguous");
    }
    cursor += span.length;
  }
  if (cursor != e) {
    return absl::FailedPreconditionError("tensor canonical span coverage is incomplete");
  }

  const uint64_t buffer_bytes = std::min(tensor.size, kProofChunkBytes);
  std::unique_ptr<uint8_t[]> slice = allocate(buffer_bytes);
  if (slice == nullptr) return no_memory(tensor.name, buffer_bytes);
  size_t next = 0;  // carries over from slice to slice
  // Rounds up, so with 4 MiB chunks a 9 MiB tensor gives three slices of 4, 4 and 1 MiB. The last
  // digest covers just the bytes that exist, without padding.
  const uint64_t slices = (tensor.size + kProofChunkBytes - 1) / kProofChunkBytes;
  for (uint64_t k = 0; k < slices; ++k) {
    const uint64_t slice_start = s + k * kProofChunkBytes;
    const uint64_t slice_end = slice_start + std::min(kProofChunkBytes, e - slice_start);
    std::fill(slice.get(), slice.get() + (slice_end - slice_start), 0);
    for (uint64_t at = slice_start; at < slice_end;) {
      // Drops spans that end at or before the current position. Slices rise through the tensor, so
      // next never has to move back, and a span crossing a slice boundary stays current for the
      // next slice.
      while (next < spans.size() && spans[next].canonical_offset + spans[next].length <= at) {
        ++next;
      }
      if (next == spans.size()) {
        return absl::FailedPreconditionError(
            "missing canonical span while computing proof digests");
      }
      const ProofSpan& span = spans[next];
      if (at < span.canonical_offset) {
        return absl::FailedPreconditionError("canonical span gap while computing proof digests");
      }
      // Stops at the end of the span or of the slice, whichever comes first. It is at least 1,
      // since the span ends after at and at lies before slice_end; with the full-read check below,
      // the loop therefore advances on each turn.
      const uint64_t want = std::min(span.canonical_offset + span.length, slice_end) - at;
      MG_ASSIGN_OR_RETURN(const uint64_t got,
                          input.view_source.read_at(span.view_offset + (at - span.canonical_offset),
                                                    slice.get() + (at - slice_start), want));
      // A short read is an error here and is not continued, because a partly filled slice would
      // yield a digest of wrong bytes.
      if (got != want) {
        return absl::OutOfRangeError("failed to read full proof span from view source");
      }
      at += got;
    }
    MG_ASSIGN_OR_RETURN(std::string digest, sha256_of(slice.get(), slice_end - slice_start));
    add_digest(input.view_id, tensor.name, k, std::move(digest), out);
  }
  return absl::OkStatus();
}

// A transposed tensor is read whole from its place in the view buffer and turned back into
// canonical layout in host memory by a one-tensor ingestion.
absl::Status transposed_digests(const PieceViewProofInput& input, const IndexSpan& tensor,
                                uint64_t view_offset, const TensorTransform& transform,
                                uint64_t view_size, PieceViewProofs* out) {
  uint64_t view_end = 0;
  // The sum is checked for overflow before it is compared; a wrapped end could look as if it lay
  // inside the view.
  if (__builtin_add_overflow(view_offset, tensor.size, &view_end) || view_end > view_size) {
    return absl::OutOfRangeError("transpose tensor view range exceeds view buffer size");
  }
  std::unique_ptr<uint8_t[]> view_bytes = allocate(tensor.size);
  std::unique_ptr<uint8_t[]> work = allocate(tensor.size);
  if (view_bytes == nullptr || work == nullptr) return no_memory(tensor.name, 2 * tensor.size);
  MG_ASSIGN_OR_RETURN(const uint64_t got,
                      input.view_source.read_at(view_offset, view_bytes.get(), tensor.size));
  if (got != tensor.size) {
    return absl::OutOfRangeError("failed to read full transpose tensor bytes from view source");
  }
  // The plan's offsets refer to a larger buffer, so they are reset in a copy and the caller's plan
  // stays unchanged.
  TensorTransform alone = transform;  // the work buffer holds this tensor alone
  alone.dst_offset = 0;
  alone.storage_offset = 0;
  MG_ASSIGN_OR_RETURN(std::unique_ptr<loader::ViewIngestion> ingestion,
                      loader::ViewIngestion::create({{0, 0, tensor.size, 0}}, {{alone}, true},
                                                    /*keep_view_layout=*/false, tensor.size));
  // The whole tensor goes in as one chunk at offset 0. The work buffer is hashed after finalize
  // has succeeded, not straight after this call.
  MG_RETURN_IF_ERROR(ingestion->write_chunk(0, view_bytes.get(), tensor.size,
                                            common::memory::MemoryLocation::kCpu, work.get(), -1));
  MG_RETURN_IF_ERROR(ingestion->finalize(common::memory::MemoryLocation::kCpu, work.get(), -1));
  // Same chunk size and numbering as in direct_digests, so a tensor's digests do not depend on how
  // the view stores it.
  for (uint64_t k = 0, at = 0; at < tensor.size; ++k, at += kProofChunkBytes) {
    MG_ASSIGN_OR_RETURN(std::string digest,
                        sha256_of(work.get() + at, std::min(kProofChunkBytes, tensor.size - at)));
    add_digest(input.view_id, tensor.name, k, std::move(digest), out);
  }
  return absl::OkStatus();
}

// A transposed tensor's place in the view: [offset, offset + length) holds its stored bytes
// before the transform and its view layout after it.
struct TransposedRegion {
  uint64_t offset = 0;
  uint64_t length = 0;
  TensorTransform transform;  // dst_offset 0: relative to the region
};

// The bytes a transform reads or writes, from its dst_offset: the end of the stored tensor's
// extent or of the permuted tensor, whichever is further; 0 for a tensor without elements.
absl::StatusOr<uint64_t> transform_reach(const TensorTransform& t) {
  using u128 = unsigned __int128;
  const auto bad = [&t](std::string_view what) {
    return absl::InvalidArgumentError(
        absl::StrCat("transposed tensor ", t.name, " has ", common::av(what)));
  };
  // The loop below indexes both vectors with the same q.
  if (t.src_shape.size() != t.src_stride.size()) return bad("shape and strides of unequal rank");
  u128 last = t.storage_offset;  // the last stored element, in elements
  u128 count = 1;
  // The limits are tested on each turn, which keeps the next 128-bit product and sum from
  // overflowing. Signs are tested before the casts, where a negative value would turn into a huge
  // one.
  for (size_t q = 0; q < t.src_shape.size(); ++q) {
    if (t.src_shape[q] < 0 || t.src_stride[q] < 0) return bad("negative sizes or strides");
    // Returns before the subtraction below could give -1. Dimensions after this one are not
    // examined.
    if (t.src_shape[q] == 0) return uint64_t{0};
    last += static_cast<u128>(t.src_shape[q] - 1) * static_cast<u128>(t.src_stride[q]);
    count *= static_cast<u128>(t.src_shape[q]);
    if (count > UINT64_MAX || last > UINT64_MAX) return bad("an extent past 64 bits");
  }
  // Shape {2, 3} with strides {4, 1}, storage offset 0 and 4-byte elements has its last element at
  // 4 + 2 = 6 and a count of 6, so the reach is max(7, 6) * 4 = 28 bytes. A tensor without
  // dimensions counts as one element.
  const u128 reach = std::max(last + 1, count) * t.element_size;
  if (reach > UINT64_MAX) return bad("an extent past 64 bits");
  return static_cast<uint64_t>(reach);
}

// Presents the selection's bytes with each transposed region already permuted. Regions are
// transformed when first touched and one is kept at a time, so reading in order transforms each
// once, while jumping between two regions repeats the work. Reads change the held region without a
// lock, so calls must not overlap.
class TransformedViewSource final : public loader::SeekableSource {
 public:
  TransformedViewSource(std::unique_ptr<loader::SeekableSource> selection,
                        std::vector<TransposedRegion> regions, uint64_t total)
      : selection_(std::move(selection)), regions_(std::move(regions)), total_(total) {}

  uint64_t total_bytes() override { return total_; }

  // The cursor moves by the bytes actually delivered and stays put on an error. Calls to read_at
  // do not move it.
  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override {
    MG_ASSIGN_OR_RETURN(uint64_t n, read_at(cursor_, dst, len));
    cursor_ += n;
    return n;
  }

  // Joins pieces from the two origins. With one region [100, 200) and a total of 300, a read of
  // 200 bytes at 50 takes 50 from the selection, 100 from the region and 50 from the selection
  // again. The result is shorter than len at the end of the view or when the selection runs dry.
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    auto* out = static_cast<uint8_t*>(dst);
    uint64_t done = 0;
    while (done < len && offset + done < total_) {
      const uint64_t at = offset + done;
      const uint64_t want = std::min(len - done, total_ - at);
      // The first region that ends after `at`.
      auto it = std::upper_bound(
          regions_.begin(), regions_.end(), at,
          [](uint64_t v, const TransposedRegion& r) { return v < r.offset + r.length; });
      // The region found may still lie ahead of at; then the bytes before it are untransformed
      // ones from the selection.
      if (it != regions_.end() && it->offset <= at) {
        MG_RETURN_IF_ERROR(load_(static_cast<size_t>(it - regions_.begin())));
        const uint64_t n = std::min(want, it->offset + it->length - at);
        std::memcpy(out + done, loaded_.data() + (at - it->offset), n);
        done += n;
        continue;
      }
      const uint64_t until = it == regions_.end() ? total_ : it->offset;
      // Capped at the start of the next region, whose bytes in the selection are still in stored
      // order. A short read is continued by the loop.
      MG_ASSIGN_OR_RETURN(uint64_t n, selection_->read_at(at, out + done, std::min(want, until - at)));
      if (n == 0) break;
      done += n;
    }
    return done;
  }

 private:
  // Reads region `index` from the selection and permutes it, unless it is the one held.
  absl::Status load_(size_t index) {
    if (loaded_index_ == index) return absl::OkStatus();
    // Cleared before the buffer is touched. If the read or the transform fails, no half-built
    // region counts as held and the next call starts over.
    loaded_index_ = SIZE_MAX;
    const TransposedRegion& region = regions_[index];
    loaded_.resize(region.length);
    uint64_t filled = 0;
    while (filled < region.length) {
      MG_ASSIGN_OR_RETURN(uint64_t n, selection_->read_at(region.offset + filled,
                                                          loaded_.data() + filled,
                                                          region.length - filled));
      // A region cannot be permuted from part of its bytes, so an early end is an error here,
      // whereas read_at just returns fewer bytes for plain data.
      if (n == 0) return absl::DataLossError("short read of a transposed view tensor");
      filled += n;
    }
    // A plan of this one tensor, run in place. The region's transform has dst_offset 0, which
    // matches the start of loaded_.
    materialization::view::TransformPlan plan;
    plan.enabled = true;
    plan.tensors.push_back(region.transform);
    MG_RETURN_IF_ERROR(loader::execute_transform(plan, common::memory::MemoryLocation::kCpu,
                                                 loaded_.data(), region.length, -1));
    loaded_index_ = index;
    return absl::OkStatus();
  }

  const std::unique_ptr<loader::SeekableSource> selection_;
  const std::vector<TransposedRegion> regions_;  // in view order, disjoint
  const uint64_t total_;
  uint64_t cursor_ = 0;
  // Holds the region named by loaded_index_. Shrinking a vector keeps its capacity, so memory
  // stays at the size of the largest region loaded so far.
  std::vector<uint8_t> loaded_;
  // SIZE_MAX means that no region is held.
  size_t loaded_index_ = SIZE_MAX;
};

}  // namespace

// Takes ownership of the selection and hands it back unwrapped when there is nothing to permute; a
// null selection comes back as null. The plan is needed during the call alone, as the regions hold
// copies of its transforms.
absl::StatusOr<std::unique_ptr<loader::SeekableSource>> make_transformed_view_source(
    std::unique_ptr<loader::SeekableSource> selection,
    const materialization::view::ViewPlan& plan) {
  std::vector<const TensorTransform*> transforms;
  if (plan.transform.enabled) {
    for (const TensorTransform& t : plan.transform.tensors) {
      // Tensors without a permutation are served as plain bytes and need no region.
      if (!t.permutation.empty()) transforms.push_back(&t);
    }
  }
  if (transforms.empty() || selection == nullptr) return selection;
  std::vector<TransposedRegion> regions;
  uint64_t previous_end = 0;
  for (size_t i = 0; i < transforms.size(); ++i) {
    const TensorTransform& t = *transforms[i];
    // A tensor may reach up to the next transposed tensor, or to the end of the view for the last
    // one. At offset 64 with the next one at 128, a reach of 64 fits and 65 is refused.
    const uint64_t limit = i + 1 < transforms.size() ? transforms[i + 1]->dst_offset : plan.total_bytes;
    MG_ASSIGN_OR_RETURN(uint64_t reach, transform_reach(t));
    // This keeps the regions sorted and disjoint, and refuses plans whose transposed tensors are
    // not in view order. The offset is compared with limit first, so the subtraction cannot wrap.
    if (t.dst_offset < previous_end || t.dst_offset > limit || reach > limit - t.dst_offset) {
      return absl::InvalidArgumentError(absl::StrCat(
          "transposed tensor ", t.name, " does not fit its place in the view"));
    }
    // A tensor without elements has its position checked but gets no region.
    if (reach == 0) continue;
    TransposedRegion region{t.dst_offset, reach, t};
    region.transform.dst_offset = 0;
    previous_end = t.dst_offset + reach;
    regions.push_back(std::move(region));
  }
  return std::make_unique<TransformedViewSource>(std::move(selection), std::move(regions),
                                                 plan.total_bytes);
}

// Expects view_source to deliver the view's bytes, total_bytes of them, in view layout. The source
// is read for the tree hash and again for the tensor digests, so its content must stay the same
// throughout, or the two would describe different data.
absl::StatusOr<PieceViewProofs> compute_piece_view_proofs(const PieceViewProofInput& input) {
  if (input.view_id.empty()) return absl::InvalidArgumentError("view_id is required");
  const uint64_t view_size = input.plan.total_bytes;
  if (view_size == 0) {
    return absl::FailedPreconditionError("piece registration requires non-empty view_size_bytes");
  }
  PieceViewProofs out;
  out.view_size_bytes = view_size;
  // A leaf size of 0 selects the default.
  const uint64_t leaf =
      input.leaf_chunk_bytes == 0 ? kDefaultLeafChunkBytes : input.leaf_chunk_bytes;
  MG_ASSIGN_OR_RETURN(verification::TreeHashResult tree,
                      verification::compute_tree_hash(input.view_source, view_size, leaf));
  out.view_data_hash = std::move(tree.multihash);
  out.leaf_writes.reserve(tree.leaf_digests.size());
  for (size_t i = 0; i < tree.leaf_digests.size(); ++i) {
    global_store::v1::LeafWrite& write = out.leaf_writes.emplace_back();
    common::v1::ByteSpaceRef* space = write.mutable_hash_space()->mutable_byte_space();
    space->set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
    space->set_id(std::string(input.view_id));
    // The position in the digest list is the leaf's index within the view.
    write.set_leaf_idx(i);
    write.set_digest(std::string(tree.leaf_digests[i].begin(), tree.leaf_digests[i].end()));
  }

  // The merged form is what covered() walks below, and its lengths add up to the covered byte
  // count.
  out.canonical_ranges = merge_canonical_spans(input.plan.source_ranges);
  for (const CanonicalSpan& span : out.canonical_ranges) {
    if (__builtin_add_overflow(out.canonical_bytes_covered, span.length,
                               &out.canonical_bytes_covered)) {
      return absl::OutOfRangeError("canonical_bytes_covered overflows uint64_t");
    }
  }
  MG_ASSIGN_OR_RETURN(const std::vector<IndexSpan> index,
                      parse_index_spans(input.canonical_index_json));
  out.canonical_size_bytes = input.canonical_size_bytes;
  // With 0 given, the size is taken from the furthest tensor end: tensors [0, 16) and [64, 96)
  // give 96. It stays 0 when the index names no bytes, and the comparison below is then skipped.
  if (out.canonical_size_bytes == 0) {
    for (const IndexSpan& span : index) {
      out.canonical_size_bytes = std::max(out.canonical_size_bytes, span.offset + span.size);
    }
  }
  if (out.canonical_size_bytes != 0 && out.canonical_size_bytes < out.canonical_bytes_covered) {
    return absl::FailedPreconditionError("canonical_bytes_covered exceeds canonical_size_bytes");
  }

  // Both maps are keyed by tensor name: where the tensor starts in the view, and the transform
  // that leads back to canonical layout. The pointers refer into input.plan, which outlives them.
  // With the transform disabled both stay empty and each covered tensor takes the direct path.
  absl::flat_hash_map<std::string, uint64_t> view_offsets;
  absl::flat_hash_map<std::string, const TensorTransform*> inverse;
  if (input.plan.transform.enabled) {
    for (const TensorTransform& t : input.plan.transform.tensors)
      view_offsets[t.name] = t.dst_offset;
    for (const TensorTransform& t : input.plan.inverse_transform.tensors) inverse[t.name] = &t;
  }
  for (const IndexSpan& tensor : index) {
    // A tensor that is covered in part is passed over without an error: with [0, 50) covered, the
    // tensor [0, 100) gets no digests.
    if (tensor.size == 0 || !covered(out.canonical_ranges, tensor.offset, tensor.size)) continue;
    auto transposed = inverse.find(tensor.name);
    if (transposed == inverse.end()) {
      MG_RETURN_IF_ERROR(direct_digests(input, tensor, view_size, &out));
      continue;
    }
    auto view_offset = view_offsets.find(tensor.name);
    // An inverse transform without a forward entry leaves the tensor's place in the view unknown,
    // so the whole computation fails.
    if (view_offset == view_offsets.end()) {
      return absl::FailedPreconditionError("missing transpose tensor dst_offset for proof digests");
    }
    MG_RETURN_IF_ERROR(transposed_digests(input, tensor, view_offset->second, *transposed->second,
                                          view_size, &out));
  }
  return out;
}

}  // namespace marrowgate::store::runtime::metadata
