/*
 * Compiles small hand-written tensor indexes and compares the plans with exact segments, strides,
 * permutations, rendered index text and error messages. compile_ok serves the tests that need a
 * finished plan, while the tables that include refusals call the compiler directly and compare its
 * status. One test also runs a plan: it lays out the view's bytes from the selection segments
 * first and then applies the forward transform to that same buffer, because the transform reads
 * what the selection put there. In the expectations, strides count elements, while sizes, segment
 * offsets and storage offsets count bytes. The final test covers the step before compilation,
 * turning a protobuf spec into the operations map.
 */
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "core/common/memory/memory_location.h"
#include "core/store/materialization/dataplane/view/view_ops.h"
#include "core/store/materialization/dataplane/view/view_transform.h"
#include "gtest/gtest.h"

namespace marrowgate::store::materialization::view {
namespace {

using loader::ByteRangeSegment;
using loader::ByteRangeSegmentKind;

// Arguments run from the view to the artifact: position in the view, length, then position in the
// canonical bytes. For example, src(8, 8, 16) fills view bytes 8 to 15 from canonical bytes 16 to
// 23.
ByteRangeSegment src(uint64_t dst, uint64_t len, uint64_t at) {
  return {ByteRangeSegmentKind::kSource, dst, len, at, 0};
}
// Covers view bytes that no tensor supplies, so it has no source position. After a 6-byte tensor
// at offset 0, pad(6, 2) fills bytes 6 and 7 so that the next tensor starts at 8.
ByteRangeSegment pad(uint64_t dst, uint64_t len) {
  return {ByteRangeSegmentKind::kPad, dst, len, 0, 0};
}

// An empty subset selects all tensors, so this one helper serves both whole-artifact and subset
// views.
ViewPlan compile_ok(const std::string& index, const ViewOpsByTensor& ops = {},
                    const std::vector<std::string>& subset = {}) {
  absl::StatusOr<ViewPlan> plan = compile_view_plan_for_subset(index, ops, subset);
  // This check is not fatal: after a failed compile the caller goes on with a default plan whose
  // vectors are empty. A test must therefore assert the number of transforms before it indexes
  // into them.
  EXPECT_TRUE(plan.ok()) << plan.status();
  return plan.ok() ? *plan : ViewPlan{};
}

// b is written before a so that name order and document order differ. a ends at byte 6 and b
// starts at 8, which is already the aligned offset b gets in the view, so compiling this index
// unchanged gives the identity.
constexpr char kTwo[] =
    R"({"b":[8,4,[2],[1],"torch.float16",0],"a":[0,6,[3],[1],"torch.float16",0]})";
// Four rows of three float32 values, stored without gaps: a row takes 12 bytes, and element (r, c)
// starts at byte 12r + 4c. The narrow expectations below follow from this formula.
constexpr char kMatrix[] = R"({"w":[0,48,[4,3],[3,1],"torch.float32",0]})";

TEST(ViewPlanCompilerTest, IdentityPlans) {
  ViewPlan empty = compile_ok("{}");
  EXPECT_TRUE(empty.is_identity);
  EXPECT_EQ(empty.total_bytes, 0u);
  EXPECT_TRUE(empty.selection.map.segments.empty());
  // With no segment at all, both range flags are still expected to be true. A reader of the flags
  // must allow for there being no source segment to look at.
  EXPECT_TRUE(empty.selection.single_range);
  EXPECT_TRUE(empty.selection.single_range_aligned);
  EXPECT_EQ(empty.index_json, "{}");

  ViewPlan two = compile_ok(kTwo);
  EXPECT_TRUE(two.is_identity);
  // b starts at 8 and is 4 bytes long, so the total is 12. The total is not rounded up to a
  // multiple of 8; padding appears between tensors, not after the last one.
  EXPECT_EQ(two.total_bytes, 12u);
  EXPECT_EQ(two.selection.map.segments,
            (std::vector<ByteRangeSegment>{src(0, 6, 0), pad(6, 2), src(8, 4, 8)}));
  EXPECT_FALSE(two.selection.single_range);
  EXPECT_EQ(two.index_json,
            R"({"a":[0,6,[3],[1],"torch.float16",0],"b":[8,4,[2],[1],"torch.float16",0]})");
  // The pad between the tensors yields no source range, so there are two ranges for three
  // segments. Both start at multiples of 8 but are unaligned because their lengths, 6 and 4, are
  // not multiples of 8.
  EXPECT_EQ(two.source_ranges, (std::vector<SourceRange>{{0, 0, 6, false}, {8, 8, 4, false}}));

  // A whole-dimension narrow leaves the plan the identity.
  ViewPlan whole = compile_ok(kMatrix, {{"w", {make_narrow_op(0, 0, 4)}}});
  EXPECT_TRUE(whole.is_identity);
  EXPECT_TRUE(whole.selection.single_range_aligned);

  // A tensor that does not sit at its 8-aligned view offset: the input index does not describe
  // the view, so the plan is not the identity and the index is rendered.
  ViewPlan moved = compile_ok(R"({"a":[0,3,[3],[1],"torch.uint8",0],"b":[3,2,[2],[1],"torch.uint8",0]})");
  EXPECT_FALSE(moved.is_identity);
  EXPECT_EQ(moved.index_json,
            R"({"a":[0,3,[3],[1],"torch.uint8",0],"b":[8,2,[2],[1],"torch.uint8",0]})");
  // b is packed right behind a at canonical byte 3, but its view offset is 3 rounded up to 8. Its
  // two bytes therefore move from 3 to 8, and five pad bytes fill the gap.
  EXPECT_EQ(moved.selection.map.segments,
            (std::vector<ByteRangeSegment>{src(0, 3, 0), pad(3, 5), src(8, 2, 3)}));
}

TEST(ViewPlanCompilerTest, Transposes) {
  const std::string index = R"({"t":[0,24,[2,3],[3,1],"torch.float32",0]})";
  ViewPlan plan = compile_ok(index, {{"t", {make_transpose_op(0, 1)}}});
  EXPECT_FALSE(plan.is_identity);
  EXPECT_EQ(plan.selection.map.segments, (std::vector<ByteRangeSegment>{src(0, 24, 0)}));
  ASSERT_EQ(plan.transform.tensors.size(), 1u);
  const TensorTransform& t = plan.transform.tensors[0];
  // Entry d of the permutation names the stored dimension that becomes view dimension d, so the
  // view shape is the stored shape read through it: [2, 3] becomes [3, 2].
  EXPECT_EQ(t.permutation, (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(t.dst_shape, (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(t.dst_stride, (std::vector<int64_t>{2, 1}));
  // The source strides stay in stored dimension order and are not permuted, whereas dst_stride is
  // the row-major stride of the new shape. Swapping the two conventions would make the rewrite
  // read the wrong elements.
  EXPECT_EQ(t.src_stride, (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(t.element_size, 4u);
  EXPECT_TRUE(plan.selection.has_transforms);
  EXPECT_TRUE(plan.transform.enabled);
  EXPECT_EQ(plan.index_json, R"({"t":[0,24,[3,2],[2,1],"torch.float32",0]})");
  ASSERT_EQ(plan.inverse_transform.tensors.size(), 1u);
  EXPECT_EQ(plan.inverse_transform.tensors[0].permutation, (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(plan.inverse_transform.tensors[0].dst_offset, 0u);
  EXPECT_TRUE(plan.inverse_transform.enabled);

  // A three-dimensional rotation has a distinct inverse.
  ViewPlan rot = compile_ok(R"({"r":[0,24,[2,3,4],[],"torch.int8",0]})",
                            {{"r", {make_transpose_op(0, 1), make_transpose_op(1, 2)}}});
  ASSERT_EQ(rot.transform.tensors.size(), 1u);
  // The swaps act one after the other on the running order: [0, 1, 2] becomes [1, 0, 2] and then
  // [1, 2, 0]. Applying them in reverse order would give another permutation.
  EXPECT_EQ(rot.transform.tensors[0].permutation, (std::vector<int64_t>{1, 2, 0}));
  EXPECT_EQ(rot.transform.tensors[0].dst_shape, (std::vector<int64_t>{3, 4, 2}));
  // The index gives an empty stride list for this tensor, and row-major strides are filled in from
  // the stored shape [2, 3, 4]: 3 * 4 = 12, then 4, then 1.
  EXPECT_EQ(rot.transform.tensors[0].src_stride, (std::vector<int64_t>{12, 4, 1}));
  // The inverse sends each position back: forward entry 0 is 1, so inverse entry 1 is 0, and
  // likewise entry 2 is 1 and entry 0 is 2. For the two-dimensional swap above, both directions
  // are the same and a mix-up would go unnoticed.
  EXPECT_EQ(rot.inverse_transform.tensors[0].permutation, (std::vector<int64_t>{2, 0, 1}));

  // Swapping twice is no transform, but the plan is no longer the identity.
  ViewPlan twice = compile_ok(index, {{"t", {make_transpose_op(0, 1), make_transpose_op(1, 0)}}});
  EXPECT_TRUE(twice.transform.tensors.empty());
  EXPECT_FALSE(twice.transform.enabled);
  // The rendered index equals the input text and nothing is left to permute, yet the flag is
  // false. A false is_identity therefore does not prove that any byte or index entry differs from
  // the artifact.
  EXPECT_FALSE(twice.is_identity);
  EXPECT_EQ(twice.index_json, R"({"t":[0,24,[2,3],[3,1],"torch.float32",0]})");
}

// A transposed float32 tensor a of shape [2, 3] beside an 8-byte tensor b, over canonical bytes
// of a known pattern. The forward rewrite reads a's stored elements from a's bytes in the view and
// writes its [3, 2] view contiguously over 24 bytes from a's view offset. A stored layout that
// needs more bytes than a's entry holds (elements sharing bytes through a stride of 0, strides
// that make elements overlap, strides or a storage offset reaching past the entry) would have it
// write over b's view bytes or read them as a's elements: such a view is refused when its plan is
// compiled. A sound one is rewritten with b and the bytes past the view as they were.
TEST(ViewPlanCompilerTest, ATransposedTensorStaysInsideItsEntry) {
  struct Case {
    const char* name;
    uint64_t size;                // of a's entry
    // Counted in elements, unlike the storage offset: element (j, i) lies (j * stride0 + i *
    // stride1) * 4 bytes past the storage offset. They are signed, as one row uses a negative
    // stride.
    int64_t stride0, stride1;     // a's stored element strides
    uint64_t storage_offset = 0;  // in bytes
    bool a_last = false;          // b comes first in the view
    std::string message;          // empty: the view compiles
  };
  const std::string stored_outside = "stored elements of a transposed tensor (storage offset ";
  const std::string written_past =
      "view layout of a transposed tensor (6 elements of 4 bytes) takes more than the ";
  // Each refused row breaks just one of two limits. With strides [5,1] the last stored element is
  // number 7 and ends at byte 32, past an entry of 24, though the 24-byte view would fit. With
  // strides [1,1] the stored elements end at byte 16 and fit their 16-byte entry, but six separate
  // view elements need 24. The row with stride 0 and a 24-byte entry passes both.
  const Case cases[] = {
      {"stride_0", 12, 0, 1, 0, false, written_past + "12 bytes of its entry, for tensor a"},
      {"stride_0_last", 12, 0, 1, 0, true, written_past + "12 bytes of its entry, for tensor a"},
      {"overlapping", 16, 1, 1, 0, false, written_past + "16 bytes of its entry, for tensor a"},
      {"stored_past_entry", 24, 5, 1, 0, false,
       stored_outside + "0, strides [5,1]) lie outside the 24 bytes of its entry, for tensor a"},
      {"storage_offset_past_entry", 24, 3, 1, 8, false,
       stored_outside + "8, strides [3,1]) lie outside the 24 bytes of its entry, for tensor a"},
      {"stored_before_entry", 24, -3, 1, 0, false,
       stored_outside + "0, strides [-3,1]) lie outside the 24 bytes of its entry, for tensor a"},
      {"contiguous", 24, 3, 1},
      {"contiguous_last", 24, 3, 1, 0, true},
      {"strided", 32, 5, 1},
      {"at_storage_offset", 32, 3, 1, 8},
      {"stride_0_within_entry", 24, 0, 1},
  };
  // The guard lies behind the view but inside the same string, so a write past the view's end
  // stays in the buffer and can be detected. With a last and an entry of 12 bytes, the view ends
  // at 20 while 24 bytes from offset 8 would reach 32, which is 12 bytes into the guard.
  constexpr uint64_t kGuard = 64;
  constexpr uint8_t kGuardByte = 0xa5;
  // Holds a from byte 0, with entries of at most 32 bytes, and b at 40 to 47. Since 131 is odd,
  // the 48 generated values are all different modulo 256, so a byte taken from the wrong place
  // changes the comparison.
  std::string canonical(48, '\0');
  for (size_t i = 0; i < canonical.size(); ++i) canonical[i] = static_cast<char>(i * 131 + 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string index = absl::StrCat(R"({"a":[0,)", c.size, ",[2,3],[", c.stride0, ",",
                                           c.stride1, R"(],"torch.float32",)", c.storage_offset,
                                           R"(],"b":[40,8,[8],[1],"torch.uint8",0]})");
    const std::vector<std::string> order =
        c.a_last ? std::vector<std::string>{"b", "a"} : std::vector<std::string>{"a", "b"};
    absl::StatusOr<ViewPlan> plan =
        compile_view_plan_for_subset(index, {{"a", {make_transpose_op(0, 1)}}}, order);
    // A plan that compiles is run even in a row that expects a refusal. If a refusal were lost,
    // the checks on b and the guard would show the damage as well as the status mismatch at the
    // end of the loop.
    if (plan.ok()) {
      // The view's bytes as the selection builds them, and a guard after them.
      std::string buffer(plan->total_bytes + kGuard, static_cast<char>(kGuardByte));
      for (const ByteRangeSegment& s : plan->selection.map.segments) {
        // The replacement has the same length as the range it replaces, so the string keeps its
        // size and later segment offsets stay valid. Pad ranges become zero bytes, which keeps the
        // guard value out of the view.
        buffer.replace(s.dst_offset, s.length,
                       s.kind == ByteRangeSegmentKind::kSource
                           ? canonical.substr(s.src_offset, s.length)
                           : std::string(s.length, '\0'));
      }
      const uint64_t a_at = c.a_last ? 8 : 0;
      // b follows a at the next multiple of 8: an entry of 12 bytes puts b at 16, and entries of
      // 24 or 32 put it exactly at their end. When b comes first, its 8 bytes place a at 8 with no
      // padding.
      const uint64_t b_at = c.a_last ? 0 : (c.size + 7) / 8 * 8;
      // A failed assertion here leaves the whole test function, so the remaining rows are not run.
      ASSERT_EQ(plan->transform.tensors.size(), 1u);
      ASSERT_EQ(plan->transform.tensors[0].dst_offset, a_at);
      // The status is kept and checked only after the bytes of b and the guard, so damage is
      // reported even when the rewrite returns an error. It is told the view's size, not the
      // larger buffer size.
      const absl::Status rewritten =
          loader::execute_transform(plan->transform, common::memory::MemoryLocation::kCpu,
                                    buffer.data(), plan->total_bytes, -1);
      EXPECT_EQ(buffer.substr(b_at, 8), canonical.substr(40, 8)) << "b's view bytes changed";
      EXPECT_EQ(buffer.substr(plan->total_bytes),
                std::string(kGuard, static_cast<char>(kGuardByte)))
          << "bytes past the view changed";
      EXPECT_TRUE(rewritten.ok()) << rewritten;
      if (rewritten.ok()) {
        // View element (i, j) is stored element (j, i).
        std::string want;
        for (int64_t i = 0; i < 3; ++i) {
          for (int64_t j = 0; j < 2; ++j) {
            // With strides [3, 1], view element (2, 1) is stored element (1, 2) at (1 * 3 + 2 * 1)
            // * 4 = byte 20; a storage offset of 8 moves it to 28. a's canonical offset is 0, so
            // nothing more is added.
            want += canonical.substr(c.storage_offset + (j * c.stride0 + i * c.stride1) * 4, 4);
          }
        }
        // The 24 bytes are compared from a's view offset itself, even in the row with a storage
        // offset of 8: the permuted view starts at the beginning of its entry.
        EXPECT_EQ(buffer.substr(a_at, 24), want) << "a's view is not its stored elements permuted";
      }
    }
    EXPECT_EQ(plan.status().code(),
              c.message.empty() ? absl::StatusCode::kOk : absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(plan.status().message(), c.message);
  }
}

TEST(ViewPlanCompilerTest, Narrows) {
  ViewPlan rows = compile_ok(kMatrix, {{"w", {make_narrow_op(0, 1, 1)}}});
  // Keeping row 1 of the matrix is one chunk of 12 bytes at canonical byte 12, because the rows
  // lie next to each other.
  EXPECT_EQ(rows.selection.map.segments, (std::vector<ByteRangeSegment>{src(0, 12, 12)}));
  EXPECT_EQ(rows.index_json, R"({"w":[0,12,[1,3],[3,1],"torch.float32",0]})");

  ViewPlan cols = compile_ok(kMatrix, {{"w", {make_narrow_op(1, 1, 2)}}});
  // Narrowing an inner dimension gives one chunk for each row: 2 * 4 = 8 bytes from 12r + 4, so
  // the sources are 4, 16, 28 and 40. The view packs the chunks without gaps, hence the new
  // strides [2, 1].
  EXPECT_EQ(cols.selection.map.segments,
            (std::vector<ByteRangeSegment>{src(0, 8, 4), src(8, 8, 16), src(16, 8, 28),
                                           src(24, 8, 40)}));
  EXPECT_EQ(cols.index_json, R"({"w":[0,32,[4,2],[2,1],"torch.float32",0]})");
  EXPECT_FALSE(cols.is_identity);
  // Numbers written as floats without a fraction read as the integers they are.
  ViewPlan floats = compile_ok(R"({"w":[0.0,48.0,[4.0,3],[3,1.0],"torch.float32",0.0]})",
                               {{"w", {make_narrow_op(1, 1, 2)}}});
  EXPECT_EQ(floats.selection.map.segments, cols.selection.map.segments);
  EXPECT_EQ(floats.index_json, cols.index_json);

  ViewPlan last = compile_ok(kMatrix, {{"w", {make_narrow_op(0, -1, 1)}}});
  // A negative start counts back from the extent: -1 + 4 is row 3, at byte 36.
  EXPECT_EQ(last.selection.map.segments, (std::vector<ByteRangeSegment>{src(0, 12, 36)}));

  // A padded row stride still narrows one row at a time; an empty outer extent gives nothing.
  ViewPlan padded = compile_ok(R"({"p":[0,40,[2,3],[5,1],"torch.float32",0]})",
                               {{"p", {make_narrow_op(0, 1, 1)}}});
  // Row 1 starts at 5 * 4 = 20 and only its three elements are copied, not the two padding
  // elements. Keeping two rows of such a tensor is refused in the table below, since the padding
  // would fall inside the chunk.
  EXPECT_EQ(padded.selection.map.segments, (std::vector<ByteRangeSegment>{src(0, 12, 20)}));
  ViewPlan empty_outer = compile_ok(
      R"({"e":[0,0,[0,4],[4,1],"torch.int8",0],"k":[0,4,[4],[1],"torch.int8",0]})",
      {{"e", {make_narrow_op(1, 0, 2)}}});
  // e has no element: no chunk, where one chunk of 2 bytes would read k's bytes.
  EXPECT_EQ(empty_outer.total_bytes, 4u);
  // e takes no bytes, so e and k both have view offset 0. Offsets in an index are therefore not
  // unique when a tensor is empty.
  EXPECT_EQ(empty_outer.index_json,
            R"({"e":[0,0,[0,2],[2,1],"torch.int8",0],"k":[0,4,[4],[1],"torch.int8",0]})");
}

// A narrow moves by whole elements of its tensor's dtype: one element in, two elements long.
TEST(ViewPlanCompilerTest, NarrowsMoveByTheElementSizeOfEachDtype) {
  const std::pair<const char*, uint64_t> dtypes[] = {
      {"torch.float16", 2},       {"torch.bfloat16", 2}, {"torch.float8_e4m3fn", 1},
      {"torch.float8_e5m2", 1},   {"torch.float32", 4},  {"torch.float64", 8},
      {"torch.int8", 1},          {"torch.uint8", 1},    {"torch.int16", 2},
      {"torch.int32", 4},         {"torch.int64", 8},    {"torch.bool", 1},
      {"torch.float", 4},         {"torch.double", 8},
  };
  for (const auto& [dtype, size] : dtypes) {
    SCOPED_TRACE(dtype);
    const std::string index =
        absl::StrCat(R"({"t":[0,)", 4 * size, R"(,[4],[1],")", dtype, R"(",0]})");
    // The element size enters both the length and the source position. For float64 the view takes
    // 16 bytes from byte 8 of a 32-byte entry.
    ViewPlan plan = compile_ok(index, {{"t", {make_narrow_op(0, 1, 2)}}});
    EXPECT_EQ(plan.selection.map.segments,
              (std::vector<ByteRangeSegment>{src(0, 2 * size, size)}));
  }
}

TEST(ViewPlanCompilerTest, Subsets) {
  ViewPlan order = compile_ok(kTwo, {}, {"b", "a", "b"});
  EXPECT_FALSE(order.is_identity);
  // b is placed at its first mention and the second one is ignored, so a follows at 4 rounded up
  // to 8. The rendered index still lists the tensors by name; only the offsets show the subset's
  // order.
  EXPECT_EQ(order.selection.map.segments,
            (std::vector<ByteRangeSegment>{src(0, 4, 8), pad(4, 4), src(8, 6, 0)}));
  EXPECT_EQ(order.index_json,
            R"({"a":[8,6,[3],[1],"torch.float16",0],"b":[0,4,[2],[1],"torch.float16",0]})");

  // Negative stride: the span starts at the canonical offset and the view keeps element 0 at 8.
  ViewPlan reversed = compile_ok(R"({"r":[16,12,[3],[-1],"torch.float32",8]})", {}, {"r"});
  // Element 0 lies at 16 + 8 = 24 and the stride steps down to element 2 at 16, so the elements
  // fill bytes 16 to 27. The copy starts at the lowest element, not at element 0.
  EXPECT_EQ(reversed.selection.map.segments, (std::vector<ByteRangeSegment>{src(0, 12, 16)}));
  // Written as every index writer writes numbers, unsigned; read back as the -1 it stands for.
  EXPECT_EQ(reversed.index_json, R"({"r":[0,12,[3],[18446744073709551615],"torch.float32",8]})");
  ViewPlan again = compile_ok(reversed.index_json, {}, {"r"});
  // Compiling the rendered index again shifts the source from 16 to 0, as the tensor now starts at
  // 0, but must reproduce the same index text.
  EXPECT_EQ(again.selection.map.segments, (std::vector<ByteRangeSegment>{src(0, 12, 0)}));
  EXPECT_EQ(again.index_json, reversed.index_json);

  // A subset cuts a tensor to the bytes its elements occupy; rank 0 is one element.
  ViewPlan cut = compile_ok(
      R"({"s":[0,64,[2,2],[4,1],"torch.int16",4],"z":[64,8,[],[],"torch.float64",0]})", {},
      {"s", "z"});
  // The last element of s is number 1 * 4 + 1 = 5, so its span is 6 * 2 = 12 bytes from storage
  // offset 4. The gap between its rows is copied too, which is why the strides stay [4, 1]; the
  // storage offset becomes 0 because element 0 now opens the span. z moves from 12 up to 16.
  EXPECT_EQ(cut.selection.map.segments,
            (std::vector<ByteRangeSegment>{src(0, 12, 4), pad(12, 4), src(16, 8, 64)}));
  EXPECT_EQ(cut.index_json,
            R"({"s":[0,12,[2,2],[4,1],"torch.int16",0],"z":[16,8,[],[],"torch.float64",0]})");

  // A zero extent gives no bytes: alone it leaves an empty space with a zero-length segment.
  absl::StatusOr<ViewPlan> nothing = compile_view_plan_for_subset(
      R"({"n":[0,0,[2,0,3],[0,3,1],"torch.float16",0]})", {}, {"n"});
  // An empty index compiles because it has no segments, while this view has a segment and a total
  // of zero, which the byte range map rejects.
  EXPECT_EQ(nothing.status().message(), "byte range map total_bytes is zero with non-empty segments");

  // The compact form with an empty subset is the plain compilation.
  absl::StatusOr<CompactViewPlan> compact = compile_view_plan_compact_for_subset(kTwo, {}, {});
  ASSERT_TRUE(compact.ok());
  EXPECT_TRUE(compact->is_identity);
}

TEST(ViewPlanCompilerTest, RefusesBadIndexesAndOperations) {
  // This narrow and the swap below are each valid for kMatrix when used alone, so the rows that
  // combine them fail because of the combination and not because of a bad dimension.
  const ViewOp narrow = make_narrow_op(0, 0, 1);
  const ViewOp swap = make_transpose_op(0, 1);
  struct Case {
    const char* name;
    std::string index;
    ViewOpsByTensor ops;
    // Naming the only tensor is not the same as leaving this empty. The transpose test compiles a
    // tensor of rank 3 with an empty stride list and no subset, while a subset row here refuses a
    // stride list whose length differs from the rank.
    std::vector<std::string> subset;
    absl::StatusCode code;
    std::string message;
  };
  // An index from the store or a caller past the document bounds: a shape nested a hundred
  // thousand deep, and 2 MB of empty objects that took about 28 times their size as a tree.
  const std::string deep_shape = R"({"w":[0,4,)" + std::string(100000, '[') +
                                 std::string(100000, ']') + R"(,[1],"torch.float32",0]})";
  // The repeated objects and commas take about 2.1 million bytes, so twelve times the text is
  // about 25 million, well above the floor of 4194304. The expected message relies on that: for a
  // text below about 350 thousand bytes the floor would be the bound.
  const std::string small_objects =
      R"({"w":[0,4,[)" + absl::StrJoin(std::vector<std::string>(700000, "{}"), ",") +
      R"(],[1],"torch.float32",0]})";
  // Several rows sit just past a limit. Start -5 on an extent of 4 resolves to -1; start 2 with
  // length 2 ends at 4 on an extent of 3; row 3 of the int8 tensor covers bytes 9 to 11 of an
  // entry of 10. Stride -1 with storage offset 0 puts element 2 at byte -8. Operations on a tensor
  // outside the subset are still validated, as the row with bad operations on a and subset b
  // shows.
  const Case cases[] = {
      {"empty_text", "", {}, {}, absl::StatusCode::kInvalidArgument,
       "canonical_index_json must not be empty"},
      {"nested_too_deep", deep_shape, {}, {}, absl::StatusCode::kInvalidArgument,
       "canonical index JSON nests containers deeper than 64 levels"},
      {"small_objects", small_objects, {}, {}, absl::StatusCode::kInvalidArgument,
       absl::StrCat("canonical index JSON would take more than ", 12 * small_objects.size(),
                    " bytes to parse, the bound for its ", small_objects.size(),
                    " bytes (12 for each byte, and at least 4194304): too many small values")},
      {"not_object", "[]", {}, {}, absl::StatusCode::kInvalidArgument,
       "canonical index JSON must be an object"},
      {"syntax_error", "{", {}, {}, absl::StatusCode::kInvalidArgument,
       "Failed to parse canonical index JSON: [json.exception.parse_error.101] parse error at "
       "line 1, column 2: syntax error while parsing object key - unexpected end of input; "
       "expected string literal"},
      {"comment", R"({} // note)", {}, {}, absl::StatusCode::kInvalidArgument,
       "Failed to parse canonical index JSON: [json.exception.parse_error.101] parse error at "
       "line 1, column 4: syntax error while parsing value - invalid literal; last read: '{} /'; "
       "expected end of input"},
      {"short_entry", R"({"w":[0,4,[1],[1],"torch.float32"]})", {}, {},
       absl::StatusCode::kInvalidArgument,
       "canonical index entry must be array [offset,size,shape,stride,dtype,storage_offset]"},
      {"fractional_offset", R"({"w":[0.5,4,[1],[1],"torch.float32",0]})", {}, {},
       absl::StatusCode::kInvalidArgument,
       "canonical index entry offset must be a non-negative integer for tensor w"},
      {"negative_size", R"({"w":[0,-4,[1],[1],"torch.float32",0]})", {}, {},
       absl::StatusCode::kInvalidArgument,
       "canonical index entry size must be a non-negative integer for tensor w"},
      {"huge_storage_offset", R"({"w":[0,4,[1],[1],"torch.float32",18446744073709551616]})", {},
       {}, absl::StatusCode::kInvalidArgument,
       "canonical index entry storage_offset must be a non-negative integer for tensor w"},
      {"end_overflows", R"({"w":[18446744073709551615,4,[1],[1],"torch.float32",0]})", {}, {},
       absl::StatusCode::kInvalidArgument,
       "canonical index entry offset + size exceeds 64 bits for tensor w"},
      {"string_dim", R"({"w":[0,4,["1"],[1],"torch.float32",0]})", {}, {},
       absl::StatusCode::kInvalidArgument,
       "canonical index entry shape must hold integers for tensor w"},
      {"unknown_op_tensor", kMatrix, {{"q", {narrow}}}, {}, absl::StatusCode::kInvalidArgument,
       "ViewSpec references unknown tensor: q"},
      {"narrow_then_transpose", kMatrix, {{"w", {narrow, swap}}}, {},
       absl::StatusCode::kInvalidArgument,
       "mixing transpose and narrow in the same tensor is not supported"},
      {"transpose_then_narrow", kMatrix, {{"w", {swap, narrow}}}, {},
       absl::StatusCode::kInvalidArgument,
       "mixing transpose and narrow in the same tensor is not supported"},
      {"self_transpose", kMatrix, {{"w", {make_transpose_op(1, 1)}}}, {},
       absl::StatusCode::kInvalidArgument, "transpose dims must be different"},
      {"two_narrows", kMatrix, {{"w", {narrow, narrow}}}, {}, absl::StatusCode::kInvalidArgument,
       "multiple narrow ops per tensor are not supported"},
      {"bad_kind", kMatrix, {{"w", {ViewOp{static_cast<ViewOpKind>(7)}}}}, {},
       absl::StatusCode::kInvalidArgument, "unsupported view operation kind"},
      {"ops_outside_subset_checked", kTwo, {{"a", {narrow, narrow}}}, {"b"},
       absl::StatusCode::kInvalidArgument, "multiple narrow ops per tensor are not supported"},
      {"unknown_subset", kTwo, {}, {"a", "c"}, absl::StatusCode::kInvalidArgument,
       "View subset references unknown tensor: c"},
      {"unknown_dtype", R"({"w":[0,8,[1],[1],"torch.complex64",0]})", {}, {},
       absl::StatusCode::kInvalidArgument, "unsupported dtype in canonical index: torch.complex64"},
      {"transpose_dim_range", kMatrix, {{"w", {make_transpose_op(0, 2)}}}, {},
       absl::StatusCode::kInvalidArgument, "transpose dims out of range for tensor w"},
      {"unaligned_storage", R"({"w":[0,28,[2,3],[3,1],"torch.float32",2]})", {{"w", {swap}}}, {},
       absl::StatusCode::kInvalidArgument, "storage_offset must be element-size aligned for tensor w"},
      {"narrow_zero_length", kMatrix, {{"w", {make_narrow_op(0, 0, 0)}}}, {},
       absl::StatusCode::kInvalidArgument, "narrow length must be > 0 for tensor w"},
      {"narrow_dim_range", kMatrix, {{"w", {make_narrow_op(2, 0, 1)}}}, {},
       absl::StatusCode::kInvalidArgument, "narrow dim out of range for tensor w"},
      {"narrow_empty_extent", R"({"w":[0,0,[0,3],[3,1],"torch.float32",0]})",
       {{"w", {make_narrow_op(0, 0, 1)}}}, {}, absl::StatusCode::kInvalidArgument,
       "invalid dimension extent in canonical index for tensor w"},
      {"narrow_huge_length", kMatrix, {{"w", {make_narrow_op(0, 0, uint64_t{1} << 63)}}}, {},
       absl::StatusCode::kInvalidArgument, "narrow length exceeds supported range"},
      {"narrow_start_before", kMatrix, {{"w", {make_narrow_op(0, -5, 1)}}}, {},
       absl::StatusCode::kInvalidArgument, "narrow start out of range for tensor w"},
      {"narrow_start_at_end", kMatrix, {{"w", {make_narrow_op(0, 4, 1)}}}, {},
       absl::StatusCode::kInvalidArgument, "narrow start out of range for tensor w"},
      {"narrow_past_end", kMatrix, {{"w", {make_narrow_op(1, 2, 2)}}}, {},
       absl::StatusCode::kInvalidArgument, "narrow length exceeds dimension for tensor w"},
      {"narrow_stride_missing", R"({"w":[0,24,[2,3,4],[12],"torch.int8",0]})",
       {{"w", {make_narrow_op(2, 0, 1)}}}, {}, absl::StatusCode::kInvalidArgument,
       "stride missing for tensor w"},
      // Its chunks hold no byte, yet they are segments: a view of nothing but them is refused.
      {"narrow_to_no_bytes", R"({"e":[0,0,[2,0],[0,1],"torch.int8",0]})",
       {{"e", {make_narrow_op(0, 0, 1)}}}, {}, absl::StatusCode::kInvalidArgument,
       "byte range map total_bytes is zero with non-empty segments"},
      {"narrow_non_contiguous", R"({"w":[0,48,[4,3],[1,4],"torch.float32",0]})",
       {{"w", {make_narrow_op(1, 0, 2)}}}, {}, absl::StatusCode::kUnimplemented,
       "narrow requires row-major contiguous strides from the narrowed dimension on for tensor w"},
      {"narrow_rows_over_padding", R"({"p":[0,60,[3,3],[5,1],"torch.float32",0]})",
       {{"p", {make_narrow_op(0, 0, 2)}}}, {}, absl::StatusCode::kUnimplemented,
       "narrow requires row-major contiguous strides from the narrowed dimension on for tensor p"},
      {"narrow_outside_tensor", R"({"w":[0,10,[4,3],[3,1],"torch.int8",0]})",
       {{"w", {make_narrow_op(0, 3, 1)}}}, {}, absl::StatusCode::kInvalidArgument,
       "view segment lies outside the stored bytes of tensor w"},
      {"subset_rank_mismatch", R"({"w":[0,48,[4,3],[1],"torch.float32",0]})", {}, {"w"},
       absl::StatusCode::kInvalidArgument, "shape/stride rank mismatch for tensor w"},
      {"subset_negative_extent", R"({"w":[0,48,[4,-3],[3,1],"torch.float32",0]})", {}, {"w"},
       absl::StatusCode::kInvalidArgument, "negative shape dimension for tensor w"},
      {"subset_span_before", R"({"w":[0,12,[3],[-1],"torch.float32",0]})", {}, {"w"},
       absl::StatusCode::kInvalidArgument, "tensor storage span is out of bounds for tensor w"},
      {"subset_span_overflows",
       R"({"w":[0,8,[3],[9223372036854775807],"torch.float64",0]})", {}, {"w"},
       absl::StatusCode::kOutOfRange, "tensor storage span overflows for tensor w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ViewPlan> plan = compile_view_plan_for_subset(c.index, c.ops, c.subset);
    // The status of a plan that compiled is OK with an empty message, so an unexpected success
    // fails both comparisons instead of ending the test. Messages are compared in full, so a
    // change of wording in the compiler must be made here too.
    EXPECT_EQ(plan.status().code(), c.code);
    EXPECT_EQ(plan.status().message(), c.message);
  }
}

// zeta is added before alpha, so finding alpha first shows that the result is ordered by name and
// not by insertion. Protobuf maps promise no iteration order of their own.
TEST(ParseViewOpsTest, ReadsEveryTensorInNameOrder) {
  common::v1::ViewSpec spec;
  (*spec.mutable_tensors())["zeta"];
  common::v1::TensorViewOps& alpha = (*spec.mutable_tensors())["alpha"];
  common::v1::NarrowOp* n = alpha.add_ops()->mutable_narrow();
  n->set_dim(1);
  // Parsing keeps a negative start as it is, since the spec carries no shapes. It is resolved
  // against the extent, and checked for range, only when a plan is compiled.
  n->set_start(-3);
  n->set_length(2);
  common::v1::TransposeOp* t = alpha.add_ops()->mutable_transpose();
  t->set_dim0(2);
  t->set_dim1(0);
  absl::StatusOr<ViewOpsByTensor> ops = parse_view_ops(spec);
  ASSERT_TRUE(ops.ok()) << ops.status();
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ(ops->begin()->first, "alpha");
  EXPECT_EQ(ops->at("alpha"), (std::vector<ViewOp>{make_narrow_op(1, -3, 2), make_transpose_op(2, 0)}));
  EXPECT_EQ(ops->at("alpha")[0].dim1, 1u);
  // A tensor listed without operations keeps its entry with an empty list and is not dropped.
  EXPECT_TRUE(ops->at("zeta").empty());

  // Adds an operation with neither kind set. One such operation fails the parse of the whole spec,
  // even though the operations before it are valid.
  alpha.add_ops();
  EXPECT_EQ(parse_view_ops(spec).status().message(), "view op kind not set");
}

}  // namespace
}  // namespace marrowgate::store::materialization::view
