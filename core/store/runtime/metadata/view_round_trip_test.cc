// The records of the view plan compiler as the registration side consumes them: a view made from
// canonical bytes by the plan's selection and forward transform is turned back into the same
// canonical bytes by an ingestion built from the plan, and piece proofs over such a view match
// the canonical bytes.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/common/artifact_hash_cpu.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/view/view_transform.h"
#include "core/store/runtime/metadata/view_ingestion.h"
#include "core/store/runtime/metadata/view_proofs.h"
#include "core/store/runtime/metadata/view_registration.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime::metadata {
namespace {

using common::memory::MemoryLocation;
using materialization::view::make_narrow_op;
using materialization::view::make_transpose_op;
using materialization::view::SourceRange;
using materialization::view::ViewPlan;

// a: float32 [2, 3] at 0; b: float16 [4] at 24; c: int32 [3, 2, 2] at 32; 80 bytes in all.
constexpr char kRoundTripIndex[] =
    R"({"a":[0,24,[2,3],[3,1],"torch.float32",0],"b":[24,8,[4],[1],"torch.float16",0],)"
    R"("c":[32,48,[3,2,2],[4,2,1],"torch.int32",0]})";
constexpr uint64_t kCanonicalBytes = 80;

std::vector<uint8_t> canonical_bytes(uint64_t size = kCanonicalBytes) {
  std::vector<uint8_t> b(size);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 37 + 11 + i / 251);
  return b;
}

ViewRegistrationInput view_input(ViewRegistrationKind kind, std::vector<std::string> names,
                                 uint64_t canonical_size) {
  ViewRegistrationInput in;
  in.spec.tensors = {{"a", {make_transpose_op(0, 1)}}, {"c", {make_transpose_op(0, 2)}}};
  in.spec.tensor_names = std::move(names);
  in.placement = TransformPlacement::kServer;
  in.registration_kind = kind;
  in.canonical_size_bytes = canonical_size;
  return in;
}

// The selection alone, as a view plan source reads it from canonical bytes.
std::vector<uint8_t> select(const ViewPlan& plan, const std::vector<uint8_t>& canonical) {
  std::vector<uint8_t> selected(plan.total_bytes, 0);
  for (const SourceRange& r : plan.source_ranges) {
    std::memcpy(selected.data() + r.dst_offset, canonical.data() + r.src_offset, r.length);
  }
  return selected;
}

// What a client holding the view would send: the selected bytes, permuted by the forward plan.
std::vector<uint8_t> make_view(const ViewPlan& plan, const std::vector<uint8_t>& canonical) {
  std::vector<uint8_t> view = select(plan, canonical);
  EXPECT_TRUE(
      loader::execute_transform(plan.transform, MemoryLocation::kCpu, view.data(), view.size(), -1)
          .ok());
  return view;
}

// A view ingested chunk by chunk comes back as the canonical bytes, byte for byte. The second
// index starts its tensors at offsets that are no multiple of 8 or 4096, so the view (packed at
// 8-byte steps) holds each tensor at another offset than the canonical space does, and its
// tensors span several 4 KiB chunks of the client's stream, cut at 4093 bytes.
TEST(ViewRoundTripTest, IngestingTheViewRestoresTheCanonicalBytes) {
  struct Case {
    const char* name;
    const char* index;
    uint64_t canonical_bytes;
    uint64_t chunk;
    materialization::view::ViewOpsByTensor transposed;
  };
  const Case cases[] = {
      {"packed at 8-byte steps",
       kRoundTripIndex,
       kCanonicalBytes,
       5,
       {{"a", {make_transpose_op(0, 1)}}, {"c", {make_transpose_op(0, 2)}}}},
      // a: uint8 [5] at 0; b: float32 [37, 29] at 5 (4292 bytes); c: int16 [3, 1001] at 4297
      // (6006 bytes); 10303 bytes in all.
      {"tensors at unaligned offsets",
       R"({"a":[0,5,[5],[1],"torch.uint8",0],"b":[5,4292,[37,29],[29,1],"torch.float32",0],)"
       R"("c":[4297,6006,[3,1001],[1001,1],"torch.int16",0]})",
       10303,
       4093,
       {{"b", {make_transpose_op(0, 1)}}, {"c", {make_transpose_op(0, 1)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewRegistrationInput input;
    input.spec.tensors = c.transposed;
    input.placement = TransformPlacement::kServer;
    input.registration_kind = ViewRegistrationKind::kCanonical;
    absl::StatusOr<ValidatedViewRegistration> validated =
        validate_view_registration(input, c.index, c.canonical_bytes);
    ASSERT_TRUE(validated.ok()) << validated.status();
    const ViewPlan& plan = validated->plan;
    ASSERT_TRUE(plan.transform.enabled);
    const std::vector<uint8_t> canonical = canonical_bytes(c.canonical_bytes);
    const std::vector<uint8_t> view = make_view(plan, canonical);
    // The view holds its bytes elsewhere than the canonical space (transposed, and packed).
    const size_t common = std::min(view.size(), canonical.size());
    ASSERT_NE(std::vector<uint8_t>(view.begin(), view.begin() + common),
              std::vector<uint8_t>(canonical.begin(), canonical.begin() + common));

    absl::StatusOr<std::unique_ptr<loader::ViewIngestion>> ingestion =
        loader::ViewIngestion::create(ingestion_ranges(plan), plan.inverse_transform,
                                      /*keep_view_layout=*/false, c.canonical_bytes);
    ASSERT_TRUE(ingestion.ok()) << ingestion.status();
    std::vector<uint8_t> registered(c.canonical_bytes, 0);
    // The client sends each range in chunks.
    for (const SourceRange& r : plan.source_ranges) {
      for (uint64_t at = 0; at < r.length; at += c.chunk) {
        const uint64_t n = std::min<uint64_t>(c.chunk, r.length - at);
        ASSERT_TRUE((*ingestion)
                        ->write_chunk(r.dst_offset + at, view.data() + r.dst_offset + at, n,
                                      MemoryLocation::kCpu, registered.data(), -1)
                        .ok());
      }
    }
    EXPECT_EQ((*ingestion)->ingested_bytes(), validated->view_size_bytes);
    ASSERT_TRUE((*ingestion)->finalize(MemoryLocation::kCpu, registered.data(), -1).ok());
    EXPECT_TRUE(registered == canonical);
  }
}

// Hashing a canonical registration's view reads it through the transformed source: byte for byte
// what a load of the view holds, however the reads are cut.
TEST(ViewRoundTripTest, TheTransformedSourceReadsWhatALoadOfTheViewHolds) {
  absl::StatusOr<ValidatedViewRegistration> validated = validate_view_registration(
      view_input(ViewRegistrationKind::kCanonical, {}, 0), kRoundTripIndex, kCanonicalBytes);
  ASSERT_TRUE(validated.ok()) << validated.status();
  const ViewPlan& plan = validated->plan;
  const std::vector<uint8_t> canonical = canonical_bytes();
  const std::vector<uint8_t> selected = select(plan, canonical);
  const std::vector<uint8_t> expected = make_view(plan, canonical);
  for (uint64_t piece : {1, 7, 24, 1000}) {
    SCOPED_TRACE(piece);
    absl::StatusOr<std::unique_ptr<loader::SeekableSource>> source = make_transformed_view_source(
        std::make_unique<loader::CpuMemorySource>(selected.data(), selected.size()), plan);
    ASSERT_TRUE(source.ok()) << source.status();
    ASSERT_EQ((*source)->total_bytes(), plan.total_bytes);
    std::vector<uint8_t> got(plan.total_bytes + 5, 0);
    uint64_t at = 0;
    while (true) {
      absl::StatusOr<uint64_t> n = (*source)->read(got.data() + at, piece);
      ASSERT_TRUE(n.ok()) << n.status();
      if (*n == 0) break;
      at += *n;
    }
    ASSERT_EQ(at, plan.total_bytes);
    got.resize(at);
    EXPECT_EQ(got, expected);
    // Reads that go back to an earlier tensor see it permuted again.
    uint8_t first[4];
    ASSERT_EQ(*(*source)->read_at(0, first, 4), 4u);
    EXPECT_EQ(0, std::memcmp(first, expected.data(), 4));
  }

  // A transposed tensor moved onto the next one's place is refused, not half permuted.
  ViewPlan moved = plan;
  moved.transform.tensors[0].dst_offset = moved.transform.tensors[1].dst_offset - 8;
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> refused = make_transformed_view_source(
      std::make_unique<loader::CpuMemorySource>(selected.data(), selected.size()), moved);
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kInvalidArgument);
}

// A piece holding b and c, the view laid out by the plan: c is transposed in it, b is not, and
// both get the digests of their canonical bytes; a is not covered and gets none.
TEST(ViewRoundTripTest, PieceProofsOfACompiledViewMatchTheCanonicalBytes) {
  absl::StatusOr<ValidatedViewRegistration> validated = validate_view_registration(
      view_input(ViewRegistrationKind::kPiece, {"c", "b"}, kCanonicalBytes), kRoundTripIndex,
      /*total_size_bytes=*/56);
  ASSERT_TRUE(validated.ok()) << validated.status();
  const std::vector<uint8_t> canonical = canonical_bytes();
  const std::vector<uint8_t> view = make_view(validated->plan, canonical);
  loader::CpuMemorySource source(view.data(), view.size());
  absl::StatusOr<PieceViewProofs> proofs =
      compute_piece_view_proofs({.canonical_index_json = kRoundTripIndex,
                                 .view_id = validated->view_id,
                                 .plan = validated->plan,
                                 .view_source = source,
                                 .canonical_size_bytes = validated->canonical_size_bytes});
  ASSERT_TRUE(proofs.ok()) << proofs.status();
  ASSERT_EQ(proofs->proof_digest_writes.size(), 2u);
  const auto digest = [&](uint64_t offset, uint64_t size) {
    const std::vector<uint8_t> d = common::sha256(canonical.data() + offset, size);
    return std::string(d.begin(), d.end());
  };
  EXPECT_EQ(proofs->proof_digest_writes[0].tensor_name(), "b");
  EXPECT_EQ(proofs->proof_digest_writes[0].digest(), digest(24, 8));
  EXPECT_EQ(proofs->proof_digest_writes[1].tensor_name(), "c");
  EXPECT_EQ(proofs->proof_digest_writes[1].digest(), digest(32, 48));
  EXPECT_EQ(proofs->canonical_ranges, (std::vector<CanonicalSpan>{{24, 56}}));
  EXPECT_EQ(proofs->view_size_bytes, validated->plan_view_size_bytes);
}

}  // namespace
}  // namespace marrowgate::store::runtime::metadata
