/*
 * Checks the span helpers on small hand-made spans, then validate_view_registration against one
 * 1000-byte index with two tensors. The tests are mostly tables: a row holds the input and the
 * exact result, and SCOPED_TRACE puts the row's name into a failure message. input() builds a
 * request that is accepted as a canonical view, and most refusal rows change one thing in it or in
 * the sizes passed beside it. The expected error texts also pin the order in which the rules are
 * applied, so reordering checks in the validator can fail rows here.
 */
#include "core/store/runtime/metadata/view_registration.h"

#include <string>
#include <vector>

#include "core/store/runtime/metadata/view_id.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime::metadata {
namespace {

using materialization::view::make_narrow_op;
using materialization::view::make_transpose_op;
using materialization::view::SourceRange;

// Lays the spans back to back on the view side while the given offsets stay canonical: {0, 10} and
// {5, 15} get view offsets 0 and 10. The view offsets follow the order given, so unsorted input
// stays unsorted for the merge to deal with.
std::vector<SourceRange> ranges(std::vector<std::pair<uint64_t, uint64_t>> spans) {
  std::vector<SourceRange> out;
  uint64_t view = 0;
  for (const auto& [offset, length] : spans) {
    out.push_back({offset, view, length, false});
    view += length;
  }
  return out;
}

TEST(CanonicalSpansTest, MergeSortsJoinsAndDropsEmpty) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::vector<CanonicalSpan> want;
  };
  // First row: [0, 10), [5, 20) and [20, 30) overlap and then touch, which gives one span of 30
  // bytes. In the fourth row UINT64_MAX - 1 plus 5 would wrap around to 3; the end is held at
  // UINT64_MAX instead, which leaves length 1.
  const Case cases[] = {
      {"overlap_and_touch", {{0, 10}, {5, 15}, {20, 10}}, {{0, 30}}},
      {"unsorted_with_gap", {{500, 500}, {0, 400}, {7, 0}}, {{0, 400}, {500, 500}}},
      {"inside_another", {{0, 100}, {10, 5}}, {{0, 100}}},
      {"end_clipped_at_2_pow_64", {{UINT64_MAX - 1, 5}, {10, 1}}, {{10, 1}, {UINT64_MAX - 1, 1}}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_canonical_spans(ranges(c.ranges)), c.want);
  }
}

TEST(CanonicalSpansTest, CoverFullyNeedsNoGap) {
  struct Case {
    const char* name;
    std::vector<CanonicalSpan> spans;
    uint64_t size;
    bool want;
  };
  // Size zero is covered even by no spans at all. In "beyond" the spans reach 1100, and running
  // past the size does no harm; in "gap_inside" the bytes [400, 500) are missing, though both ends
  // are covered.
  const Case cases[] = {
      {"size_zero", {}, 0, true},
      {"exact", {{0, 1000}}, 1000, true},
      {"beyond", {{0, 400}, {400, 700}}, 1000, true},
      {"gap_at_start", {{100, 900}}, 1000, false},
      {"gap_inside", {{0, 400}, {500, 500}}, 1000, false},
      {"short", {{0, 999}}, 1000, false},
      {"empty_spans_skipped", {{0, 0}, {0, 10}}, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spans_cover_fully(c.spans, c.size), c.want);
  }
}

TEST(CanonicalSpansTest, ChunksMustLieWhollyInsideOneSpan) {
  struct Case {
    const char* name;
    std::vector<CanonicalSpan> spans;
    uint64_t chunk;
    std::vector<uint64_t> want;
  };
  // Chunk i is [i * chunk, (i + 1) * chunk). The span [100, 9000) misses the start of chunk 0 and
  // the end of chunk 2, so only chunk 1, [4096, 8192), counts. Spans are not joined first: with a
  // border at 6000, chunk 1 lies in neither span even though all its bytes are present. In the
  // last row, rounding the start up to a multiple of 4096 would pass 2^64, and the result must be
  // empty rather than wrapped to chunk 0.
  const Case cases[] = {
      {"unaligned_span", {{100, 8900}}, 4096, {1}},
      {"two_chunks", {{0, 8192}}, 4096, {0, 1}},
      {"one_byte_short", {{0, 4095}}, 4096, {}},
      {"adjacent_spans", {{0, 4096}, {4096, 4096}}, 4096, {0, 1}},
      {"split_over_two_spans", {{0, 6000}, {6000, 7000}}, 4096, {0, 2}},
      {"duplicates_once", {{0, 4096}, {0, 8192}}, 4096, {0, 1}},
      {"chunk_size_zero", {{0, 8192}}, 0, {}},
      {"near_the_top", {{UINT64_MAX - 10, 10}}, 4096, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(covered_chunk_indices(c.spans, c.chunk), c.want);
  }
}

// Two float32 tensors filling a 1000-byte canonical space: a at [0, 400), b at [400, 1000).
constexpr char kRegistrationIndex[] =
    R"({"a":[0,400,[10,10],[10,1],"torch.float32",0],"b":[400,600,[10,15],[15,1],"torch.float32",0]})";

// Only a has an op; with no names given the view still takes in the whole index, b included. A
// canonical_size of 0 means "not stated": canonical views accept it, while pieces are refused
// without a real size.
ViewRegistrationInput input(ViewRegistrationKind kind, std::vector<std::string> names = {},
                            uint64_t canonical_size = 0) {
  ViewRegistrationInput in;
  in.spec.tensors = {{"a", {make_transpose_op(0, 1)}}};
  in.spec.tensor_names = std::move(names);
  in.placement = TransformPlacement::kServer;
  in.registration_kind = kind;
  in.canonical_size_bytes = canonical_size;
  return in;
}

TEST(ValidateViewRegistrationTest, AcceptsCanonicalAndPieceViews) {
  absl::StatusOr<ValidatedViewRegistration> canonical =
      validate_view_registration(input(ViewRegistrationKind::kCanonical), kRegistrationIndex, 1000);
  ASSERT_TRUE(canonical.ok()) << canonical.status();
  // The id is computed here from the ops and the index text alone, so the validator must arrive at
  // the same id from the full request.
  EXPECT_EQ(canonical->view_id, *materialization::view::compute_view_id_from_ops(
                                    {{"a", {make_transpose_op(0, 1)}}}, kRegistrationIndex));
  // Keys are sorted and the empty name list is left out; the text is compared as a whole, so any
  // change in spacing or key order fails here.
  EXPECT_EQ(canonical->view_spec_json,
            R"({"tensors":{"a":{"ops":[{"dim0":0,"dim1":1,"type":"transpose"}]}}})");
  EXPECT_EQ(canonical->canonical_total_bytes, 1000u);
  EXPECT_EQ(canonical->canonical_covered_bytes, 1000u);
  EXPECT_EQ(canonical->view_size_bytes, 1000u);
  // a takes 400 bytes, a multiple of 8, so b follows it without padding and the packed plan is as
  // long as the tensor bytes: 400 + 600.
  EXPECT_EQ(canonical->plan_view_size_bytes, 1000u);
  EXPECT_EQ(canonical->canonical_spans, (std::vector<CanonicalSpan>{{0, 1000}}));
  EXPECT_EQ(canonical->ranges, canonical->canonical_spans);
  EXPECT_TRUE(canonical->plan.transform.enabled);

  // A piece of b alone: the gap before it counts as not covered.
  absl::StatusOr<ValidatedViewRegistration> piece = validate_view_registration(
      input(ViewRegistrationKind::kPiece, {"b"}, 1000), kRegistrationIndex, 600);
  ASSERT_TRUE(piece.ok()) << piece.status();
  // The spans stay in canonical coordinates although the piece's own buffer is only 600 bytes
  // long: b is at 400 here, not at 0.
  EXPECT_EQ(piece->canonical_spans, (std::vector<CanonicalSpan>{{400, 600}}));
  EXPECT_EQ(piece->canonical_total_bytes, 1000u);
  EXPECT_EQ(piece->view_size_bytes, 600u);

  // Values past the named ones: another placement is accepted, another kind is judged as a
  // canonical view.
  ViewRegistrationInput odd = input(static_cast<ViewRegistrationKind>(3));
  odd.placement = static_cast<TransformPlacement>(7);
  absl::StatusOr<ValidatedViewRegistration> odd_kind =
      validate_view_registration(odd, kRegistrationIndex, 1000);
  ASSERT_TRUE(odd_kind.ok()) << odd_kind.status();
  EXPECT_EQ(odd_kind->canonical_total_bytes, 1000u);
  EXPECT_EQ(odd_kind->ranges, (std::vector<CanonicalSpan>{{0, 1000}}));
  // The view covers 1000 of 1100 bytes. Getting the canonical rule's message, and not the piece
  // rule's demand for a canonical size, shows which branch an unnamed kind takes.
  EXPECT_EQ(validate_view_registration(odd, kRegistrationIndex, 1100).status().message(),
            "canonical view registration must fully cover canonical bytes; use "
            "registration_kind=PIECE for partial");

  // A client view id equal to the computed one is kept.
  ViewRegistrationInput named = input(ViewRegistrationKind::kCanonical);
  named.view_id = canonical->view_id;
  EXPECT_TRUE(validate_view_registration(named, kRegistrationIndex, 1000).ok());
}

// Some rows break several rules at once, and only the first failure may be reported. The row
// "index_missing_wins", for example, has neither an index nor a spec, and the index is named.
TEST(ValidateViewRegistrationTest, RefusesWithTheFirstFailingRule) {
  // One trailing space leaves the JSON value the same but changes the id, because the id depends
  // on the exact index text. That gives a well-formed id which must not match.
  const std::string kIndexWithSpaces = std::string(kRegistrationIndex) + " ";
  const std::string wrong_view_id = *materialization::view::compute_view_id_from_ops(
      {{"a", {make_transpose_op(0, 1)}}}, kIndexWithSpaces);
  // One float32 tensor at [100, 1100): 1000 bytes, as many as the registration holds, but past it.
  constexpr char kShifted[] = R"({"c":[100,1000,[250],[1],"torch.float32",0]})";
  struct Case {
    const char* name;
    ViewRegistrationInput in;
    std::string index;
    uint64_t total_size;
    std::string want;
  };
  ViewRegistrationInput nothing;
  ViewRegistrationInput names_only = input(ViewRegistrationKind::kCanonical, {"a"});
  // The name left in tensor_names satisfies the rule that asks for a spec or names, so the request
  // gets as far as the id computation, which needs ops.
  names_only.spec.tensors.clear();
  ViewRegistrationInput no_placement = input(ViewRegistrationKind::kCanonical);
  no_placement.placement = TransformPlacement::kUnspecified;
  ViewRegistrationInput mismatched = input(ViewRegistrationKind::kCanonical);
  mismatched.view_id = wrong_view_id;
  ViewRegistrationInput unknown = input(ViewRegistrationKind::kCanonical);
  unknown.spec.tensors = {{"z", {make_transpose_op(0, 1)}}};
  ViewRegistrationInput shifted = input(ViewRegistrationKind::kCanonical);
  // c has to replace a, which kShifted does not contain. The narrow keeps all 250 elements, so the
  // covered count is 1000 of 1000 and only a check of the range's end, 1100, can refuse it.
  shifted.spec.tensors = {{"c", {make_narrow_op(0, 0, 250)}}};
  const std::string exceeds = "view registration exceeds canonical byte space";
  // In "canonical_size_mismatch" 1000 of 2000 bytes are covered, so the coverage rule would fail
  // as well; the size comparison has to come first. The last two rows test separate limits: b ends
  // at 1000, past a canonical size of 900, and its 600 bytes do not fit a buffer of 599.
  const Case cases[] = {
      {"index_missing_wins", nothing, "", 1000,
       "view registration requires inline canonical index data"},
      {"no_spec", nothing, kRegistrationIndex, 1000,
       "view registration requires a view spec or tensor_names"},
      {"names_without_ops", names_only, kRegistrationIndex, 1000,
       "view spec must be non-empty for view_id computation"},
      {"placement", no_placement, kRegistrationIndex, 1000,
       "view registration requires explicit placement"},
      {"kind", input(ViewRegistrationKind::kUnspecified), kRegistrationIndex, 1000,
       "view.registration_kind must be specified"},
      {"view_id_over_other_index", mismatched, kRegistrationIndex, 1000,
       "view_id does not match view spec"},
      {"compiler_error_passes", unknown, kRegistrationIndex, 1000,
       "ViewSpec references unknown tensor: z"},
      {"canonical_size_mismatch", input(ViewRegistrationKind::kCanonical, {}, 1000),
       kRegistrationIndex, 2000, "view.canonical_size_bytes must match total_size_bytes"},
      {"canonical_partial", input(ViewRegistrationKind::kCanonical), kRegistrationIndex, 1100,
       "canonical view registration must fully cover canonical bytes; use "
       "registration_kind=PIECE for partial"},
      {"canonical_exceeds", input(ViewRegistrationKind::kCanonical), kRegistrationIndex, 900,
       exceeds},
      {"canonical_counts_pass_but_range_leaves", shifted, kShifted, 1000, exceeds},
      {"piece_needs_size", input(ViewRegistrationKind::kPiece, {"a"}), kRegistrationIndex, 400,
       "piece registration requires canonical_size_bytes"},
      {"piece_covers_all", input(ViewRegistrationKind::kPiece, {"a", "b"}, 1000),
       kRegistrationIndex, 1000,
       "piece registration must not fully cover canonical bytes; use "
       "registration_kind=CANONICAL"},
      {"piece_past_canonical_size", input(ViewRegistrationKind::kPiece, {"b"}, 900),
       kRegistrationIndex, 600, exceeds},
      {"piece_view_past_buffer", input(ViewRegistrationKind::kPiece, {"b"}, 1000),
       kRegistrationIndex, 599, exceeds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ValidatedViewRegistration> got =
        validate_view_registration(c.in, c.index, c.total_size);
    // Every refusal carries the same code, so the message is what tells the rules apart.
    EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(got.status().message(), c.want);
  }
}

}  // namespace
}  // namespace marrowgate::store::runtime::metadata
