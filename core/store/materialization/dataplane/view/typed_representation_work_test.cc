/*
 * Checks the compiled items, byte counts and error texts for small hand-built contracts, then for
 * work built from a source and a target index in JSON. Helpers turn shapes and ranges into
 * tensors, bindings and contracts, so the expected numbers can be worked out from the case itself.
 * Table-driven cases run under SCOPED_TRACE, which puts the case name in a failure. The index
 * tests go through one wrapper that fixes the byte space and mode, apart from a few direct calls
 * to the JSON parser.
 */
#include "core/store/materialization/dataplane/view/typed_representation_work.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "core/store/materialization/dataplane/view/index_backed_representation_work.h"
#include "gtest/gtest.h"

namespace marrowgate::store::materialization::view {
namespace {

using loader::ByteRangeSegmentKind;

// Builds a row-major tensor without storage offset. Shape {5, 3} gets strides {3, 1} and a length
// of 15 * 4 = 60 bytes. The dtype name stays float32 even if another element_size is passed.
TensorSpec f32_spec(const std::string& name, std::vector<int64_t> shape, uint64_t offset = 0,
                    uint64_t element_size = 4) {
  TensorSpec s{name, shape, {}, "torch.float32", offset, 0, 0, element_size};
  s.stride.resize(shape.size());
  int64_t p = 1;
  // Runs from the last dimension to the first and stores p before multiplying it, so the last
  // stride is 1. Testing k before the decrement lets an unsigned index stop at 0. For rank 0 the
  // loop does not run and the length is one element.
  for (size_t k = shape.size(); k-- > 0;) s.stride[k] = p, p *= shape[k];
  s.logical_length = static_cast<uint64_t>(p) * element_size;
  return s;
}

// Each range is {dim, start, end} with the end excluded; `false` marks the selection as not
// scalar.
CoordinateSelection axis_ranges(std::vector<AxisRange> a) {
  return CoordinateSelection{std::move(a), false};
}

// Supplies the fields that are the same for these cases. The family must not be empty, or
// validation refuses the contract before any binding is compiled.
RepresentationContract contract_of(std::vector<TensorBinding> bindings) {
  RepresentationContract c;
  c.source_byte_space.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
  c.family = "f";
  c.tensor_bindings = std::move(bindings);
  return c;
}

// Makes a binding with exactly one fragment, which the copy classification requires. A default
// range has no axes and selects the whole tensor.
TensorBinding slice_copy(TensorSpec dst, TensorSpec src, CoordinateSelection src_range = {},
                         CoordinateSelection dst_range = {}) {
  TensorBinding b;
  // The name has to be copied before the next line moves `dst` away.
  b.dst_name = dst.name;
  b.dst_spec = std::move(dst);
  b.op_kind = BindingOpKind::kSliceCopy;
  b.sources.push_back(SourceFragment{std::move(src), std::move(src_range), std::move(dst_range),
                                     FragmentRole::kDefault});
  return b;
}

// ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty work is
// returned. A caller should check the item count before it indexes items.
TypedRepresentationWork compile_work(const RepresentationContract& c) {
  absl::StatusOr<TypedRepresentationWork> w = compile_typed_representation_work(c);
  EXPECT_TRUE(w.ok()) << w.status();
  return w.ok() ? *w : TypedRepresentationWork{};
}

// With one fragment and no repetition, block_bytes, covered_bytes and typed_bytes are the same
// number, so one expected value serves all three.
TEST(TypedRepresentationWorkTest, CopyShapes) {
  struct Case {
    const char* name;
    TensorBinding binding;
    TypedWorkKind kind;
    CopyShape shape;
    // Bytes are counted on the destination. In extent_mismatch the source selects 2 * 3 * 4 = 24
    // bytes, but the unsliced {3, 3} destination gives 36.
    uint64_t covered;
  };
  // The last case shows the way into the block form. The source's single axis is dimension 0 and
  // the row extents agree at 2, but 4 source columns meet 8 destination columns, so no slice shape
  // fits. The two destination axes then match as 2 rows by 4 columns, which is 32 bytes; the kind
  // changes while the shape stays kUnclassified.
  const Case cases[] = {
      {"unsliced", slice_copy(f32_spec("d", {2, 3}), f32_spec("s", {2, 3})), TypedWorkKind::kCopy,
       CopyShape::kUnsliced, 24},
      {"dim0_rows",
       slice_copy(f32_spec("d", {2, 3}), f32_spec("s", {5, 3}), axis_ranges({{0, 1, 3}})),
       TypedWorkKind::kCopy, CopyShape::kDim0Slice, 24},
      {"dim0_both_sides",
       slice_copy(f32_spec("d", {6, 3}), f32_spec("s", {5, 3}), axis_ranges({{0, 1, 3}}),
                  axis_ranges({{0, 4, 6}})),
       TypedWorkKind::kCopy, CopyShape::kDim0Slice, 24},
      {"dim1_2d",
       slice_copy(f32_spec("d", {5, 2}), f32_spec("s", {5, 3}), axis_ranges({{1, 1, 3}})),
       TypedWorkKind::kCopy, CopyShape::kDim1Slice2d, 40},
      {"dim1_3d_unclassified",
       slice_copy(f32_spec("d", {2, 2, 2}), f32_spec("s", {2, 3, 2}), axis_ranges({{1, 1, 3}})),
       TypedWorkKind::kCopy, CopyShape::kUnclassified, 32},
      {"extent_mismatch",
       slice_copy(f32_spec("d", {3, 3}), f32_spec("s", {5, 3}), axis_ranges({{0, 1, 3}})),
       TypedWorkKind::kCopy, CopyShape::kUnclassified, 36},
      {"rows_into_block",
       slice_copy(f32_spec("d", {2, 8}), f32_spec("s", {6, 4}), axis_ranges({{0, 3, 5}}),
                  axis_ranges({{0, 0, 2}, {1, 4, 8}})),
       TypedWorkKind::kRowSliceToBlock, CopyShape::kUnclassified, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypedRepresentationWork w = compile_work(contract_of({c.binding}));
    // Stops the test before items[0] is read from an empty vector.
    ASSERT_EQ(w.items.size(), 1u);
    EXPECT_EQ(w.items[0].kind, c.kind);
    EXPECT_EQ(w.items[0].copy_shape, c.shape);
    EXPECT_EQ(w.items[0].covered_bytes, c.covered);
    EXPECT_EQ(w.items[0].fragments[0].block_bytes, c.covered);
    EXPECT_EQ(w.typed_bytes, c.covered);
  }
}

// A concat of rows into a destination of `rows` rows of 2 float32 columns: each piece is
// {source name, source start row, destination start row, rows}.
struct Piece {
  const char* source;
  int64_t src_row, dst_row, rows;
};
// The destination starts at byte 1000, so an offset relative to the tensor cannot be confused with
// a position in the byte space. Rows are 2 * 4 = 8 bytes wide, and the 16-row sources have room
// for the rows that the cases read.
TensorBinding concat(int64_t rows, std::vector<Piece> pieces) {
  TensorBinding b;
  b.dst_name = "cat";
  b.dst_spec = f32_spec("cat", {rows, 2}, 1000);
  b.op_kind = BindingOpKind::kConcat;
  for (const Piece& p : pieces) {
    // Source and destination ranges get the same number of rows, so both sides of a piece have
    // equal byte lengths.
    b.sources.push_back(SourceFragment{
        f32_spec(p.source, {16, 2}), axis_ranges({{0, p.src_row, p.src_row + p.rows}}),
        axis_ranges({{0, p.dst_row, p.dst_row + p.rows}}), FragmentRole::kConcat});
  }
  return b;
}

TEST(TypedRepresentationWorkTest, ConcatBlocks) {
  // A and B interleaved: 2 rows each per period of 4 rows, four periods (given out of order).
  TensorBinding interleaved = concat(16, {{"B", 0, 2, 2}, {"A", 0, 0, 2}, {"A", 2, 4, 2}, {"B", 2, 6, 2},
                                          {"A", 4, 8, 2}, {"B", 4, 10, 2}, {"A", 6, 12, 2}, {"B", 6, 14, 2}});
  // Sorted by destination, A's blocks start at rows 0, 4, 8 and 12 and read from rows 0, 2, 4 and
  // 6, so its stride is 4. B follows the same pattern from row 2. Their 2 + 2 rows fill the
  // stride, and eight fragments shrink to two entries.
  TypedRepresentationWork w = compile_work(contract_of({interleaved}));
  ASSERT_EQ(w.items.size(), 1u);
  const TypedWorkItem& item = w.items[0];
  EXPECT_EQ(item.kind, TypedWorkKind::kConcat);
  ASSERT_EQ(item.fragments.size(), 2u);
  // Entries are ordered by destination row: A comes first although the binding lists B first.
  EXPECT_EQ(item.fragments[0].source_spec.name, "A");
  EXPECT_EQ(item.fragments[0].repeat_count, 4u);
  EXPECT_EQ(item.fragments[0].dst_byte_offset, 0u);
  EXPECT_EQ(item.fragments[0].dst_period_bytes, 4u * 8);
  EXPECT_EQ(item.fragments[0].block_bytes, 2u * 8);
  EXPECT_EQ(item.fragments[1].source_spec.name, "B");
  EXPECT_EQ(item.fragments[1].dst_byte_offset, 2u * 8);
  EXPECT_EQ(item.fragments[1].destination_range,
            axis_ranges({{0, 2, 4}}));     // first in binding order
  EXPECT_EQ(item.covered_bytes, 2u * 16);  // one block per source tensor
  EXPECT_EQ(w.typed_bytes, 32u);

  // One fragment per source, tiling the destination: repeat 1, the period is all rows.
  TypedRepresentationWork tiled =
      compile_work(contract_of({concat(5, {{"A", 0, 0, 3}, {"B", 0, 3, 2}})}));
  // No source has a second fragment here, so there is no stride and the period is the total of 3 +
  // 2 = 5 rows. B starts after A's 3 rows, at byte 24.
  ASSERT_EQ(tiled.items[0].fragments.size(), 2u);
  EXPECT_EQ(tiled.items[0].fragments[1].repeat_count, 1u);
  EXPECT_EQ(tiled.items[0].fragments[1].dst_byte_offset, 3u * 8);
  EXPECT_EQ(tiled.items[0].fragments[1].dst_period_bytes, 5u * 8);
  EXPECT_EQ(tiled.items[0].fragments[1].block_bytes, 2u * 8);

  // No block: a gap in every period, or a single source. Fragments keep the row geometry.
  struct NoBlock {
    const char* name;
    TensorBinding binding;
  };
  // In the first case both sources repeat with stride 4, but A ends after row 0 and B starts at
  // row 2, so the tiling test fails. The second case stops earlier, at the count of distinct
  // sources.
  const NoBlock cases[] = {
      {"gap", concat(8, {{"A", 0, 0, 1}, {"B", 0, 2, 2}, {"A", 1, 4, 1}, {"B", 2, 6, 2}})},
      {"one_source", concat(4, {{"A", 0, 0, 2}, {"A", 2, 2, 2}})},
  };
  for (const NoBlock& c : cases) {
    SCOPED_TRACE(c.name);
    TypedRepresentationWork nb = compile_work(contract_of({c.binding}));
    const TypedWorkItem& i = nb.items[0];
    // One entry per source shows that the fallback ran and that nothing was merged.
    ASSERT_EQ(i.fragments.size(), c.binding.sources.size());
    // The fallback keeps binding order, so entry k can be checked against source k. The factor 8
    // is the row width in bytes.
    for (size_t k = 0; k < i.fragments.size(); ++k) {
      const AxisRange& d = c.binding.sources[k].destination_range.axes[0];
      EXPECT_EQ(i.fragments[k].repeat_count, 1u);
      EXPECT_EQ(i.fragments[k].dst_byte_offset, static_cast<uint64_t>(d.start) * 8);
      // A fragment that stands alone has its own length as its period, so period and block are
      // equal.
      EXPECT_EQ(i.fragments[k].dst_period_bytes, static_cast<uint64_t>(d.end - d.start) * 8);
      EXPECT_EQ(i.fragments[k].block_bytes, static_cast<uint64_t>(d.end - d.start) * 8);
    }
  }
}

TEST(TypedRepresentationWorkTest, FillsResidualsAndCoverage) {
  // A contract without bindings or residual segments is valid and compiles to no items.
  EXPECT_TRUE(compile_work(contract_of({})).items.empty());

  TensorBinding fill;
  fill.dst_name = "z";
  fill.dst_spec = f32_spec("z", {8}, 64);
  fill.op_kind = BindingOpKind::kConstFill;
  // Elements [2, 6) of a tensor at byte 64 are the bytes from 64 + 8 = 72 up to 88, that is 16
  // covered bytes.
  fill.fill_rule = FillRule{{1, 2}, axis_ranges({{0, 2, 6}})};
  RepresentationContract c = contract_of({fill});
  // The segments cover [0, 64), [64, 72) and [88, 96). They meet the fill on both sides without
  // sharing a byte, so the contract compiles, and their lengths add up to 80.
  c.residual_fallback_map = {96, 1,
                             {{ByteRangeSegmentKind::kPad, 0, 64, 0, 0},
                              {ByteRangeSegmentKind::kSource, 64, 8, 0, 0},
                              {ByteRangeSegmentKind::kSource, 88, 8, 100, 0}}};
  TypedRepresentationWork w = compile_work(c);
  ASSERT_EQ(w.items.size(), 2u);
  EXPECT_EQ(w.items[0].kind, TypedWorkKind::kConstFill);
  // A fill reads no source tensor, so the item carries a rule instead of fragments.
  EXPECT_TRUE(w.items[0].fragments.empty());
  EXPECT_EQ(w.items[0].covered_bytes, 16u);
  EXPECT_EQ(w.items[1].kind, TypedWorkKind::kResidualFallback);
  EXPECT_EQ(w.items[1].covered_bytes, 80u);  // pad segments count
  // Only the fill's 16 bytes count here; the 80 residual bytes stay with their own item.
  EXPECT_EQ(w.typed_bytes, 16u);
  EXPECT_EQ(w.residual_fallback_map, c.residual_fallback_map);

  struct Overlap {
    const char* name;
    RepresentationContract contract;
    loader::ByteRangeSegment segment;
    bool refused;
  };
  // The fill writes [72, 88); the concat block's repetitions write rows 0-1, 4-5, 8-9 and 12-13
  // of a destination at 1000 (8 bytes a row).
  const RepresentationContract blocks = contract_of({concat(16, {{"A", 0, 0, 2}, {"B", 0, 2, 2},
      {"A", 2, 4, 2}, {"B", 2, 6, 2}, {"A", 4, 8, 2}, {"B", 4, 10, 2}, {"A", 6, 12, 2}, {"B", 6, 14, 2}})});
  // empty_segment lies inside the fill and passes because it has no bytes. later_repetition hits
  // row 12, at byte 1096, which only the fourth block of A writes; comparing the fragment's range
  // alone would miss it. A and B together write [1000, 1128), so the last case starts at the first
  // byte after them.
  const Overlap overlaps[] = {
      {"touching_fill", c, {ByteRangeSegmentKind::kPad, 88, 8, 0, 0}, false},
      {"one_byte_into_fill", c, {ByteRangeSegmentKind::kPad, 87, 8, 0, 0}, true},
      {"empty_segment", c, {ByteRangeSegmentKind::kSource, 80, 0, 0, 0}, false},
      {"first_repetition", blocks, {ByteRangeSegmentKind::kPad, 1000, 1, 0, 0}, true},
      {"later_repetition", blocks, {ByteRangeSegmentKind::kPad, 1000 + 12 * 8, 1, 0, 0}, true},
      {"between_blocks", blocks, {ByteRangeSegmentKind::kPad, 1000 + 128, 8, 0, 0}, false},
  };
  for (const Overlap& o : overlaps) {
    SCOPED_TRACE(o.name);
    // Works on a copy, because the table is const and its contracts still hold their own residual
    // maps.
    RepresentationContract x = o.contract;
    x.residual_fallback_map = {2000, 1, {o.segment}};
    absl::StatusOr<TypedRepresentationWork> got = compile_typed_representation_work(x);
    if (o.refused) {
      EXPECT_EQ(got.status().code(), absl::StatusCode::kFailedPrecondition);
      EXPECT_EQ(got.status().message(), "typed work overlaps residual_fallback_map coverage");
    } else {
      EXPECT_TRUE(got.ok()) << got.status();
    }
  }
  // Only the family differs from a contract that compiled above, so the error can come from
  // nothing else.
  RepresentationContract invalid = c;
  invalid.family.clear();
  EXPECT_EQ(compile_typed_representation_work(invalid).status().message(),
            "representation contract requires target_representation.family");

  // Two tensors of 2^63 bytes each, both inside the 64-bit byte space: their total would wrap to
  // 0, and a plan sized by it would commit no bytes for them.
  auto half_space = [](const char* name, uint64_t offset) {
    // 2^62 elements of 2 bytes make 2^63 bytes, written as a shift because the value does not fit
    // a signed 64-bit integer.
    return TensorSpec{name, {int64_t{1} << 62}, {1}, "torch.float16", offset, uint64_t{1} << 63,
                      0, 2};
  };
  // The second destination starts at 2^63 - 1 and ends at 2^64 - 1, which still fits. Each item
  // can be counted alone; the error comes when the second 2^63 is added to typed_bytes.
  const absl::StatusOr<TypedRepresentationWork> wrapped = compile_typed_representation_work(
      contract_of({slice_copy(half_space("a", 0), half_space("s", 0)),
                   slice_copy(half_space("b", (uint64_t{1} << 63) - 1), half_space("t", 0))}));
  EXPECT_EQ(wrapped.status().code(), absl::StatusCode::kOutOfRange);
  EXPECT_EQ(wrapped.status().message(), "typed work byte count overflows 64 bits");
}

// An entry holds offset, size, shape, stride, dtype and storage offset. w has 10 * 4 floats, 160
// bytes from 0, and b has 2 floats, 8 bytes from 160. The refusal cases change one detail of this
// layout at a time.
constexpr char kIndex[] =
    R"({"w":[0,160,[10,4],[4,1],"torch.float32",0],"b":[160,8,[2],[1],"torch.float32",0]})";

// Puts the ops under one tensor name. The result is an optional, so it fits both the wrapper's
// argument and the case table.
std::optional<loading::VariantIdentity> narrowing(std::string name, std::vector<ViewOp> ops) {
  loading::VariantIdentity v;
  v.view_ops = ViewOpsByTensor{{std::move(name), std::move(ops)}};
  return v;
}

absl::StatusOr<IndexBackedRepresentationWork> build(const std::string& source,
                                                    const std::string& target,
                                                    const std::optional<loading::VariantIdentity>& v = {}) {
  common::v1::ByteSpaceRef space;
  space.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
  // The address is that of the optional itself, so a missing variant arrives as a pointer to an
  // empty optional, not as a null pointer.
  return build_index_backed_representation_work(source, target, &v, space,
                                                "ephemeral_into_target");
}

// Two fragments of the same source work are equal whatever their block geometry; any other field
// tells them apart.
TEST(TypedRepresentationWorkTest, SourceEqualityLeavesOutBlockGeometry) {
  WorkFragment base;
  // 4 * 8 elements of 2 bytes give the length of 64; the tensor also starts at byte 64.
  base.source_spec = {"a", {4, 8}, {8, 1}, "torch.float16", 64, 64, 0, 2};
  // Both ranges need an axis, since several cases below change a field of axes[0].
  base.source_range.axes = {{0, 0, 2}};
  base.destination_range.axes = {{1, 0, 8}};
  base.repeat_count = 2;
  base.dst_byte_offset = 0;
  base.dst_period_bytes = 32;
  base.block_bytes = 16;
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one edits a
    // copy of the base fragment.
    void (*change)(WorkFragment&);
    bool equal;
  };
  const Case cases[] = {
      {"same", [](WorkFragment&) {}, true},
      {"dst_block_stride_bytes", [](WorkFragment& f) { f.dst_period_bytes = 48; }, true},
      {"whole_geometry",
       [](WorkFragment& f) {
         f.repeat_count = 3;
         f.dst_byte_offset = 8;
         f.block_bytes = 8;
       },
       true},
      {"source_name", [](WorkFragment& f) { f.source_spec.name = "b"; }, false},
      {"source_storage_offset", [](WorkFragment& f) { f.source_spec.storage_offset = 1; }, false},
      {"source_range_end", [](WorkFragment& f) { f.source_range.axes[0].end = 3; }, false},
      {"source_range_scalar", [](WorkFragment& f) { f.source_range.selects_scalar = true; }, false},
      {"destination_range_dim", [](WorkFragment& f) { f.destination_range.axes[0].dim = 0; },
       false},
      {"role", [](WorkFragment& f) { f.role = FragmentRole::kConcat; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one case's change from reaching the next.
    WorkFragment other = base;
    c.change(other);
    EXPECT_EQ(work_item_source_equal(base, other), c.equal);
    // The swapped call checks that the comparison is symmetric.
    EXPECT_EQ(work_item_source_equal(other, base), c.equal);
  }
}

TEST(IndexBackedRepresentationWorkTest, BindsEveryTargetTensor) {
  // With the same index on both sides and no variant, each tensor becomes one whole copy, so the
  // typed bytes are 160 + 8 = 168.
  absl::StatusOr<IndexBackedRepresentationWork> same = build(kIndex, kIndex);
  ASSERT_TRUE(same.ok()) << same.status();
  ASSERT_EQ(same->contract.tensor_bindings.size(), 2u);
  EXPECT_EQ(same->contract.tensor_bindings[0].dst_name, "b");  // normalised order
  EXPECT_FALSE(same->contract.tensor_schema_hash.empty());
  EXPECT_FALSE(same->contract.representation_contract_hash.empty());
  for (const TypedWorkItem& item : same->work.items) {
    EXPECT_EQ(item.kind, TypedWorkKind::kCopy);
    EXPECT_EQ(item.copy_shape, CopyShape::kUnsliced);
  }
  EXPECT_EQ(same->work.typed_bytes, 168u);

  // Two empty indexes agree on their set of tensors, so the result is empty work and not an error.
  absl::StatusOr<IndexBackedRepresentationWork> empty = build("{}", "{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->contract.tensor_bindings.empty());
  EXPECT_TRUE(empty->work.items.empty());

  // Rows [8, 10) of w into a target w of two rows; the seventh element of an entry is ignored.
  const std::string target =
      R"({"w":[0,32,[2,4],[4,1],"torch.float",0,"extra"],"b":[32,8,[2],[1],"torch.float32",0]})";
  // A negative start counts from the end: -2 in a dimension of 10 is row 8. The target calls its
  // dtype torch.float and the source torch.float32, and the pair is accepted as equal.
  absl::StatusOr<IndexBackedRepresentationWork> rows =
      build(kIndex, target, narrowing("w", {make_narrow_op(0, -2, 2)}));
  ASSERT_TRUE(rows.ok()) << rows.status();
  // Bindings come in normalised order, b before w, so w is at index 1 although the JSON names it
  // first. The work items keep the same order.
  const TensorBinding& w = rows->contract.tensor_bindings[1];
  EXPECT_EQ(w.op_kind, BindingOpKind::kSliceCopy);
  EXPECT_EQ(w.sources[0].source_range, axis_ranges({{0, 8, 10}}));
  // The destination range is written out even though it covers the whole target. Both sides then
  // have a single axis on dimension 0 with extent 2, which gives kDim0Slice.
  EXPECT_EQ(w.sources[0].destination_range, axis_ranges({{0, 0, 2}}));
  EXPECT_EQ(rows->work.items[1].copy_shape, CopyShape::kDim0Slice);

  // Columns of a 2-D tensor.
  absl::StatusOr<IndexBackedRepresentationWork> cols =
      build(kIndex, R"({"w":[0,80,[10,2],[2,1],"torch.float32",0],"b":[80,8,[2],[1],"torch.float32",0]})",
            narrowing("w", {make_narrow_op(1, 1, 2)}));
  ASSERT_TRUE(cols.ok()) << cols.status();
  // Columns [1, 3) of the {10, 4} source fill a {10, 2} target of 80 bytes. Dimension 1 is
  // accepted because the tensor has rank 2.
  EXPECT_EQ(cols->work.items[1].copy_shape, CopyShape::kDim1Slice2d);
}

TEST(IndexBackedRepresentationWorkTest, Refusals) {
  // 2 * 3 * 4 floats, 96 bytes. Its only use is to show that a narrow on dimension 1, accepted for
  // a matrix, is refused at rank 3.
  const std::string rank3 = R"({"t":[0,96,[2,3,4],[12,4,1],"torch.float32",0]})";
  struct Case {
    const char* name;
    // Several malformed sources are paired with an empty target. They must report the parse error
    // and not a tensor set mismatch, so the source has to be parsed before the sets are compared.
    std::string source, target;
    std::optional<loading::VariantIdentity> variant;
    // The codes separate three situations: FailedPrecondition for two valid indexes that do not
    // fit together, Unimplemented for view ops outside the supported narrows, and InvalidArgument
    // for malformed entries or bad ranges.
    absl::StatusCode code;
    // Compared in full. Texts that start with [json.exception are the JSON library's own, passed
    // through unchanged, so different wording there would fail these cases.
    std::string message;
  };
  // Start 10 in a dimension of 10 is refused as a start, while start 9 with length 2 reaches 11
  // and is refused as a range. With length UINT64_MAX the end 9 + length would wrap to 8 and look
  // valid, so that case requires a check that survives wrapping. In lengths_differ the source
  // selects 2 * 4 floats, 32 bytes, and the target holds 3 * 4, 48 bytes.
  const Case cases[] = {
      {"extra_target", kIndex, R"({"w":[0,160,[10,4],[4,1],"torch.float32",0],"b":[160,8,[2],[1],"torch.float32",0],"c":[168,4,[1],[1],"torch.float32",0]})",
       {}, absl::StatusCode::kFailedPrecondition, "source/target tensor set mismatch for c"},
      {"extra_source", kIndex, R"({"w":[0,160,[10,4],[4,1],"torch.float32",0]})", {},
       absl::StatusCode::kFailedPrecondition, "source/target tensor set mismatch for b"},
      {"two_ops", kIndex, kIndex, narrowing("w", {make_narrow_op(0, 0, 1), make_narrow_op(0, 0, 1)}),
       absl::StatusCode::kUnimplemented,
       "only a single narrow op is supported in index-backed representation work"},
      {"transpose", kIndex, kIndex, narrowing("w", {make_transpose_op(0, 1)}),
       absl::StatusCode::kUnimplemented,
       "only a single narrow op is supported in index-backed representation work"},
      {"dim1_of_rank3", rank3, rank3, narrowing("t", {make_narrow_op(1, 0, 1)}),
       absl::StatusCode::kUnimplemented,
       "index-backed representation work only supports dim0 or 2D dim1 narrow"},
      {"dim_out_of_range", kIndex, kIndex, narrowing("w", {make_narrow_op(2, 0, 1)}),
       absl::StatusCode::kInvalidArgument,
       "narrow dim out of range in index-backed representation work"},
      {"start_at_size", kIndex, kIndex, narrowing("w", {make_narrow_op(0, 10, 1)}),
       absl::StatusCode::kInvalidArgument,
       "narrow start out of range in index-backed representation work"},
      {"past_the_end", kIndex, kIndex, narrowing("w", {make_narrow_op(0, 9, 2)}),
       absl::StatusCode::kInvalidArgument, "source range bounds invalid"},
      {"huge_length", kIndex, kIndex, narrowing("w", {make_narrow_op(0, 9, UINT64_MAX)}),
       absl::StatusCode::kInvalidArgument, "source range bounds invalid"},
      {"five_elements", R"({"w":[0,4,[1],[1],"torch.float32"]})", "{}", {},
       absl::StatusCode::kInvalidArgument,
       "index entry must be [offset,size,shape,stride,dtype,storage_offset]"},
      {"complex", R"({"w":[0,8,[1],[1],"torch.complex64",0]})", "{}", {},
       absl::StatusCode::kInvalidArgument, "unsupported dtype in index json: torch.complex64"},
      {"array", "[]", "{}", {}, absl::StatusCode::kInvalidArgument, "index json must be an object"},
      // An index from the store or a caller is held to the document bounds before it is parsed.
      {"nested_too_deep", kIndex,
       R"({"w":[0,4,)" + std::string(100000, '[') + std::string(100000, ']') +
           R"(,[1],"torch.float32",0]})",
       {}, absl::StatusCode::kInvalidArgument, "index json nests containers deeper than 64 levels"},
      {"string_offset", R"({"w":["0",4,[1],[1],"torch.float32",0]})", "{}", {},
       absl::StatusCode::kInvalidArgument,
       "[json.exception.type_error.302] type must be number, but is string"},
      {"shape_not_array", R"({"w":[0,4,7,[1],"torch.float32",0]})", "{}", {},
       absl::StatusCode::kInvalidArgument,
       "[json.exception.type_error.302] type must be array, but is number"},
      {"negative_size", R"({"w":[0,-4,[1],[1],"torch.float32",0]})", "{}", {},
       absl::StatusCode::kInvalidArgument, "index entry size must be a non-negative integer for tensor w"},
      {"fractional_offset", R"({"w":[0.5,4,[1],[1],"torch.float32",0]})", "{}", {},
       absl::StatusCode::kInvalidArgument, "index entry offset must be a non-negative integer for tensor w"},
      {"fractional_shape", R"({"w":[0,4,[1.5],[1],"torch.float32",0]})", "{}", {},
       absl::StatusCode::kInvalidArgument, "index entry shape must hold 64-bit integers for tensor w"},
      {"string_in_stride", R"({"w":[0,4,[1],["1"],"torch.float32",0]})", "{}", {},
       absl::StatusCode::kInvalidArgument,
       "[json.exception.type_error.302] type must be number, but is string"},
      {"dtype_differs", kIndex,
       R"({"w":[0,80,[10,4],[4,1],"torch.float16",0],"b":[160,8,[2],[1],"torch.float32",0]})", {},
       absl::StatusCode::kFailedPrecondition,
       "index-backed representation work cannot convert w from torch.float32 to torch.float16"},
      {"lengths_differ", kIndex,
       R"({"w":[0,48,[3,4],[4,1],"torch.float32",0],"b":[160,8,[2],[1],"torch.float32",0]})",
       narrowing("w", {make_narrow_op(0, 0, 2)}), absl::StatusCode::kFailedPrecondition,
       "index-backed representation work cannot copy w: source selects 32 bytes, target 48"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<IndexBackedRepresentationWork> got = build(c.source, c.target, c.variant);
    // If a case is wrongly accepted, status() is OK with an empty message, so both comparisons
    // fail and the loop goes on to the next case.
    EXPECT_EQ(got.status().code(), c.code);
    EXPECT_EQ(got.status().message(), c.message);
  }
  // Whole numbers written as floats read as their values.
  absl::StatusOr<IndexJsonTable> floats =
      parse_index_json(R"({"w":[8.0,16.0,[2.0,2.0],[2.0,1.0],"torch.float32",1.0]})");
  // The value is read through the pointer operator below, so a failed parse must end the test
  // here.
  ASSERT_TRUE(floats.ok()) << floats.status();
  const IndexJsonEntry& w = floats->at("w");
  EXPECT_EQ(w.offset, 8u);
  EXPECT_EQ(w.size, 16u);
  EXPECT_EQ(w.shape, (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(w.stride, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(w.storage_offset, 1u);
  EXPECT_EQ(parse_index_json("{").status().code(), absl::StatusCode::kInvalidArgument);
  // Only the prefix is checked; the rest of the text is left open.
  EXPECT_TRUE(absl::StartsWith(std::string(parse_index_json("{").status().message()),
                               "Failed to parse index json: "));
}

}  // namespace
}  // namespace marrowgate::store::materialization::view
