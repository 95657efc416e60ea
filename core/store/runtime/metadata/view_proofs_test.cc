/*
 * Feeds compute_piece_view_proofs small in-memory views with hand-built plans and compares the
 * result with SHA-256 digests taken directly from the canonical bytes. The helpers fix the shape
 * of a run: plan_of builds a plan, proofs wraps the view in a memory source and makes the call,
 * and digests_of flattens the written digests so that a whole result compares as one list, order
 * included. The covering tests vary how tensors lie in the view: in place, split and reordered, or
 * transposed. The rest check which refusal wins when an input is bad, and that each JSON document
 * is parsed a single time within the shared budget.
 */
#include "core/store/runtime/metadata/view_proofs.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/testing/document_budget_use.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/runtime/metadata/view_spec.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime::metadata {
namespace {

using materialization::view::SourceRange;
using materialization::view::TensorTransform;
using materialization::view::ViewPlan;

constexpr uint64_t kMiB = 1ull << 20;

// Byte i mixes a multiple of i with its 4 KiB block number, so neighbouring blocks differ: byte 0
// is 7, while byte 4096 is 7 ^ 1 = 6. The content depends on i alone, so a shorter pattern is a
// prefix of a longer one.
std::vector<uint8_t> proof_pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + 7) ^ (i >> 12));
  return b;
}

// Gives the raw digest bytes rather than hex, because the digest fields of the writes are compared
// with them directly.
std::string sha(const uint8_t* data, uint64_t size) {
  const std::vector<uint8_t> d = common::sha256(data, size);
  return std::string(d.begin(), d.end());
}

// The view size is passed apart from the ranges because the two may disagree: a view can hold gaps
// between ranges, and the refusal cases need ranges that end past the stated size.
ViewPlan plan_of(std::vector<SourceRange> ranges, uint64_t total_bytes) {
  ViewPlan plan;
  plan.total_bytes = total_bytes;
  plan.source_ranges = std::move(ranges);
  return plan;
}

// Leaves leaf_chunk_bytes at 0, so every run here hashes 4 MiB leaves. A canonical_size of 0 has
// the size derived from the index. The source points into `view`, which must outlive the call;
// nothing keeps the source afterwards.
absl::StatusOr<PieceViewProofs> proofs(std::string_view index, const ViewPlan& plan,
                                       const std::vector<uint8_t>& view,
                                       uint64_t canonical_size = 0) {
  loader::CpuMemorySource source(view.data(), view.size());
  return compute_piece_view_proofs({.canonical_index_json = index,
                                    .view_id = "view-1",
                                    .plan = plan,
                                    .view_source = source,
                                    .canonical_size_bytes = canonical_size});
}

struct Digest {
  std::string tensor;
  uint64_t chunk;
  std::string digest;
  friend bool operator==(const Digest&, const Digest&) = default;
};

// The view id and schema version are the same for every write, so they are checked here and left
// out of Digest. The order of the writes is kept, which makes each comparison also a check of the
// order by tensor and slice.
std::vector<Digest> digests_of(const PieceViewProofs& p) {
  std::vector<Digest> out;
  for (const auto& w : p.proof_digest_writes) {
    EXPECT_EQ(w.view_id(), "view-1");
    EXPECT_EQ(w.proof_schema_version(), "v1");
    out.push_back({w.tensor_name(), w.proof_chunk_idx(), w.digest()});
  }
  return out;
}

// Canonical space: a [0, 4 MiB), b [4 MiB, 8 MiB + 1), c [8 MiB + 1, 8 MiB + 101) of which the
// piece holds 50 bytes, and an empty tensor d. Members that are not tensor arrays are ignored.
constexpr uint64_t kB = 4 * kMiB;
// The end of b: 4194304 + 4194305 = 8388609. The odd byte gives b a second slice of length 1 and
// starts c off any 4 MiB boundary.
constexpr uint64_t kC = 8 * kMiB + 1;
const std::string kProofIndex =
    absl::StrCat(R"({"a":[0,4194304],"b":[4194304,4194305],"c":[)", kC,
                 R"(,100],"d":[0,0],"name":"x","n":5,"one":[1],"z":[])", "}");

TEST(PieceViewProofsTest, SlicesCoveredTensorsIn4MiBFromTheirOwnStart) {
  // Holds c to its end, although the view stops 50 bytes earlier.
  const std::vector<uint8_t> canonical = proof_pattern(kC + 100);
  // The view holds the canonical bytes in place (up to c's first 50 bytes).
  const std::vector<uint8_t> view(canonical.begin(), canonical.begin() + kC + 50);
  // Each range is canonical offset, view offset, length and a flag. The three touch end to start,
  // so they merge into the single canonical range expected below.
  const ViewPlan plan =
      plan_of({{0, 0, kB, true}, {kB, kB, kB + 1, false}, {kC, kC, 50, false}}, kC + 50);
  absl::StatusOr<PieceViewProofs> got = proofs(kProofIndex, plan, view);
  ASSERT_TRUE(got.ok()) << got.status();
  // c is absent because only 50 of its 100 bytes are held, and the empty d has no slice to hash.
  // The second digest of b covers the one byte at 8 MiB, which is slice 1 counted from b's own
  // start.
  EXPECT_EQ(digests_of(*got), (std::vector<Digest>{{"a", 0, sha(canonical.data(), kB)},
                                                   {"b", 0, sha(canonical.data() + kB, kB)},
                                                   {"b", 1, sha(canonical.data() + 2 * kB, 1)}}));
  EXPECT_EQ(got->view_size_bytes, kC + 50);
  EXPECT_EQ(got->canonical_size_bytes, kC + 100);  // the index's largest end
  EXPECT_EQ(got->canonical_bytes_covered, kC + 50);
  EXPECT_EQ(got->canonical_ranges, (std::vector<CanonicalSpan>{{0, kC + 50}}));

  // Three 4 MiB leaves over the view, each with its digest, and the tree hash of them.
  ASSERT_EQ(got->leaf_writes.size(), 3u);
  // The digests are computed again from the view bytes instead of being taken from leaf_writes, so
  // the tree hash below is checked independently of the writes.
  std::vector<std::vector<uint8_t>> leaves;
  for (uint64_t i = 0; i < 3; ++i) {
    const auto& leaf = got->leaf_writes[i];
    EXPECT_EQ(leaf.leaf_idx(), i);
    EXPECT_EQ(leaf.hash_space().byte_space().kind(), common::v1::BYTE_SPACE_KIND_VIEW);
    EXPECT_EQ(leaf.hash_space().byte_space().id(), "view-1");
    EXPECT_TRUE(leaf.hash_space().canonical_index_multihash().empty());
    // The last leaf is short: the view has 8388659 bytes, and 8388659 - 2 * 4194304 leaves 51.
    // Without the min, the hash would read past the vector.
    const uint64_t size = std::min(kB, view.size() - i * kB);
    EXPECT_EQ(leaf.digest(), sha(view.data() + i * kB, size));
    leaves.push_back(common::sha256(view.data() + i * kB, size));
  }
  EXPECT_EQ(got->view_data_hash, common::encode_multihash(common::tree_hash(leaves)));
}

// b split into two ranges that meet at 6 MiB, laid out in the view in the other order and apart
// from each other, gives the digests of one range.
TEST(PieceViewProofsTest, MeetingRangesGiveTheDigestsOfOne) {
  const std::vector<uint8_t> canonical = proof_pattern(kC + 100);
  // The tail of b is 4194305 - 2097152 = 2097153 bytes long. Slice 0 therefore needs 2 MiB from
  // each of the two ranges, and slice 1 is the tail's last byte.
  const uint64_t first = 2 * kMiB, second = kB + 1 - first;
  // The 64 extra bytes stay zero and lie between the two parts. No range covers them, so they
  // count towards the view size but not towards any tensor.
  std::vector<uint8_t> view(kB + 1 + 64, 0);
  std::memcpy(view.data(), canonical.data() + kB + first, second);
  std::memcpy(view.data() + second + 64, canonical.data() + kB, first);
  // The ranges are listed in view order, which is the reverse of canonical order, so the result
  // must not depend on plan order.
  const ViewPlan plan =
      plan_of({{kB + first, 0, second, false}, {kB, second + 64, first, false}}, view.size());
  absl::StatusOr<PieceViewProofs> got = proofs(kProofIndex, plan, view);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(digests_of(*got), (std::vector<Digest>{{"b", 0, sha(canonical.data() + kB, kB)},
                                                   {"b", 1, sha(canonical.data() + 2 * kB, 1)}}));
  EXPECT_EQ(got->canonical_ranges, (std::vector<CanonicalSpan>{{kB, kB + 1}}));
}

// A 2x3 float32 tensor held transposed in the view gives the digests of its canonical bytes,
// the same as a piece that holds it untransposed.
TEST(PieceViewProofsTest, TransposedTensorsAreHashedInCanonicalLayout) {
  // w lies at [32, 40) and no range reaches it, so it gets no digests. The size of 100 passed
  // below replaces the 40 that the index would give.
  constexpr char kSmall[] = R"({"t":[0,24],"u":[24,8],"w":[32,8]})";
  const std::vector<float> t = {0, 1, 2, 3, 4, 5};
  // Rows 0 1 2 and 3 4 5 become the 3x2 rows 0 3, 1 4 and 2 5.
  const std::vector<float> t_view = {0, 3, 1, 4, 2, 5};
  std::vector<uint8_t> canonical(32);
  std::memcpy(canonical.data(), t.data(), 24);
  std::memcpy(canonical.data() + 24, proof_pattern(8).data(), 8);
  // u keeps its place and its bytes, so only t differs between the two views.
  std::vector<uint8_t> view = canonical;
  std::memcpy(view.data(), t_view.data(), 24);

  const ViewPlan plain = plan_of({{0, 0, 24, true}, {24, 24, 8, true}}, 32);
  ViewPlan transposed = plain;
  TensorTransform forward;
  forward.name = "t";
  forward.dtype = "torch.float32";
  forward.element_size = 4;
  forward.src_shape = {2, 3};
  // Strides count elements, not bytes: one row of the 2x3 tensor is 3 elements on, one column is
  // 1.
  forward.src_stride = {3, 1};
  forward.dst_shape = {3, 2};
  forward.dst_stride = {2, 1};
  forward.permutation = {1, 0};
  transposed.transform = {{forward}, true};
  transposed.inverse_transform = {{forward}, true};  // a 2-D swap is its own inverse

  absl::StatusOr<PieceViewProofs> want = proofs(kSmall, plain, canonical, 100);
  absl::StatusOr<PieceViewProofs> got = proofs(kSmall, transposed, view, 100);
  ASSERT_TRUE(want.ok()) << want.status();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(digests_of(*got), digests_of(*want));
  // Equality with the plain run alone would also hold if both were wrong in the same way, so t is
  // tied to a digest computed here.
  EXPECT_EQ(digests_of(*got)[0], (Digest{"t", 0, sha(canonical.data(), 24)}));

  // The transposed path needs the tensor's place in the view, inside the view.
  ViewPlan no_offset = transposed;
  // Only the forward entry is renamed; the inverse still names t. The refusal shows that the
  // tensor's place in the view is looked up by name in the forward transform.
  no_offset.transform.tensors[0].name = "other";
  EXPECT_EQ(proofs(kSmall, no_offset, view, 100).status().message(),
            "missing transpose tensor dst_offset for proof digests");
  ViewPlan outside = transposed;
  // 16 + 24 = 40, which is past the 32-byte view.
  outside.transform.tensors[0].dst_offset = 16;
  EXPECT_EQ(proofs(kSmall, outside, view, 100).status().message(),
            "transpose tensor view range exceeds view buffer size");
}

TEST(PieceViewProofsTest, RefusesBadInputsAndBrokenCoverage) {
  const std::vector<uint8_t> view = proof_pattern(200);
  // Covers all of a 100-byte tensor, so a case that uses it fails only through its index or its
  // canonical size.
  const ViewPlan good = plan_of({{0, 0, 100, true}}, 100);
  struct Case {
    const char* name;
    std::string index;
    ViewPlan plan;
    uint64_t canonical_size;
    absl::StatusCode code;
    std::string message;  // a prefix when it ends with ": "
  };
  // Each row is built to reach one particular check. The empty index is paired with a plan whose
  // hash succeeds. The overlapping ranges [0, 60) and [40, 100) merge to 100 covered bytes, within
  // the given 200, so the coverage count passes and the contiguity check refuses them. The last
  // row ends at view byte 50 + 100 = 150, past the plan's 100 although the buffer holds 200.
  const Case cases[] = {
      {"empty_view", R"({"a":[0,100]})", plan_of({}, 0), 0, absl::StatusCode::kFailedPrecondition,
       "piece registration requires non-empty view_size_bytes"},
      {"empty_index_after_the_hash", "", good, 0, absl::StatusCode::kInvalidArgument,
       "canonical_index_json must not be empty"},
      {"index_not_json", "{", good, 0, absl::StatusCode::kInvalidArgument,
       "Failed to parse canonical index JSON: "},
      {"index_not_object", "[]", good, 0, absl::StatusCode::kInvalidArgument,
       "canonical index JSON must be an object"},
      // Held to the document bounds before it is parsed, a member it would skip included.
      {"index_nested_too_deep",
       R"({"a":[0,100],"d":)" + std::string(100000, '[') + std::string(100000, ']') + "}", good,
       0, absl::StatusCode::kInvalidArgument,
       "canonical index JSON nests containers deeper than 64 levels"},
      {"entry_object", R"({"a":{"o":0,"s":1}})", good, 0, absl::StatusCode::kInvalidArgument,
       "Failed to parse canonical index JSON: "},
      {"entry_not_numbers", R"({"a":["0",1]})", good, 0, absl::StatusCode::kInvalidArgument,
       "Failed to parse canonical index JSON: "},
      {"entry_negative", R"({"a":[-1,1]})", good, 0, absl::StatusCode::kInvalidArgument,
       "Failed to parse canonical index JSON: "},
      {"entry_end_overflows", R"({"a":[18446744073709551615,2]})", good, 0,
       absl::StatusCode::kInvalidArgument, "Failed to parse canonical index JSON: "},
      {"covered_exceeds_derived_size", R"({"a":[0,100]})", plan_of({{0, 0, 120, true}}, 120), 0,
       absl::StatusCode::kFailedPrecondition,
       "canonical_bytes_covered exceeds canonical_size_bytes"},
      {"covered_exceeds_given_size", R"({"a":[0,100]})", good, 99,
       absl::StatusCode::kFailedPrecondition,
       "canonical_bytes_covered exceeds canonical_size_bytes"},
      {"overlapping_ranges", R"({"a":[0,100]})",
       plan_of({{0, 0, 60, true}, {40, 60, 60, true}}, 120), 200,
       absl::StatusCode::kFailedPrecondition, "tensor canonical span coverage is not contiguous"},
      {"range_past_the_view", R"({"a":[0,100]})", plan_of({{0, 50, 100, true}}, 100), 0,
       absl::StatusCode::kOutOfRange, "view offset out of bounds while building proof spans"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<PieceViewProofs> got = proofs(c.index, c.plan, view, c.canonical_size);
    EXPECT_EQ(got.status().code(), c.code) << got.status();
    // Messages that end with ": " go on with details of the parse failure, so only their fixed
    // start is compared.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(std::string(got.status().message()).starts_with(c.message)) << got.status();
    } else {
      EXPECT_EQ(got.status().message(), c.message);
    }
  }
  // Calls the function directly because proofs() always passes "view-1".
  loader::CpuMemorySource source(view.data(), view.size());
  EXPECT_EQ(compute_piece_view_proofs({.canonical_index_json = R"({"a":[0,100]})",
                                       .view_id = "",
                                       .plan = good,
                                       .view_source = source})
                .status()
                .message(),
            "view_id is required");
  // The tree hash comes first: a view larger than the buffer fails there, before the index.
  EXPECT_EQ(proofs("", plan_of({{0, 0, 100, true}}, 300), view).status().code(),
            absl::StatusCode::kDataLoss);
}

// The documents of a view, a caller's view spec and the canonical index its proofs are cut
// against, are parsed once each, within the budget all parses share. Before, each was walked to
// be bounded and parsed outside the budget.
TEST(ViewDocumentsTest, AreParsedOnceWithinTheBudget) {
  const std::vector<uint8_t> view = proof_pattern(100);
  const std::string spec = R"({"tensors":{"a":{"ops":[]}}})";
  const std::string index = R"({"a":[0,100]})";
  // `text` is the document that `read` parses; the expected peak is computed from it.
  struct Reader {
    const char* name;
    std::string text;
    std::function<bool()> read;  // whether it read what it did before
  };
  // The lambdas capture the documents and the view by reference, which holds because they run
  // inside this test body.
  const Reader readers[] = {
      {"view_spec", spec,
       [&] {
         auto parsed = materialization::view::parse_view_spec_json(spec);
         return parsed.ok() && parsed->tensors.size() == 1;
       }},
      {"proof_index", index,
       [&] {
         absl::StatusOr<PieceViewProofs> got =
             proofs(index, plan_of({{0, 0, 100, true}}, 100), view);
         return got.ok() && got->canonical_bytes_covered == 100;
       }},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    bool read = false;
    // The measured callable returns nothing, so the outcome of the read leaves through `read`.
    const common::testing::DocumentBudgetUse use =
        common::testing::document_budget_use([&] { read = r.read(); });
    EXPECT_TRUE(read);
    // A separate bounding pass that parsed the text again would make this 2.
    EXPECT_EQ(use.parses, 1u);
    // Equality works both ways: a tree built outside the budget would give a lower peak, and a
    // second tree alive at the same time a higher one.
    EXPECT_EQ(use.peak_tree_bytes, common::testing::json_tree_bytes(r.text));
  }
}

}  // namespace
}  // namespace marrowgate::store::runtime::metadata
