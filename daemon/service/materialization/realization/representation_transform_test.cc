/*
 * Checks build_representation_copy_plan against plans small enough to work out by hand. Each case
 * fills a fresh Fixture with tensors and entries, and Fixture::build hands them to the builder. An
 * accepted plan is run over source bytes and compared with Fixture::reference, which reads the
 * same entries without using the builder; a refused plan must give one exact status code and
 * message. Two further tests look at the coordinates in the tensor bindings and at the order of
 * segments. No state passes from one case to the next.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/service/materialization/realization/representation_transform_builder.h"
#include "daemon/service/materialization/realization/testing/representation_test_support.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::representation_transform {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
namespace view = ::marrowgate::store::materialization::view;
using testing::Box;
using testing::Space;
using testing::Target;

// A half-open range [start, end) along one axis, so R{0, 4, 8} is rows 4 to 7. Nothing is checked
// here, which lets the refusal cases pass empty, negative-dim and out-of-bounds ranges through
// unchanged.
struct R {
  int32_t dim;
  int64_t start, end;
};

// Appends one entry in call order. Several cases add their blocks back to front on purpose, so the
// order of calls is part of the case. The plan owns the returned entry.
v2::CopyPlanEntry* add_entry(v2::CopyPlan& plan, const std::string& ckpt, const std::string& dst,
                             std::optional<R> ckpt_range = std::nullopt,
                             std::optional<R> dst_range = std::nullopt) {
  v2::CopyPlanEntry* e = plan.add_entries();
  e->set_ckpt_name(ckpt);
  e->set_dst_name(dst);
  // An absent range leaves the submessage unset, which means the whole tensor. Calling
  // mutable_ckpt_range() outside this branch would turn it into a present range with zero bounds,
  // a different request.
  if (ckpt_range) {
    e->mutable_ckpt_range()->set_dim(ckpt_range->dim);
    e->mutable_ckpt_range()->set_start(ckpt_range->start);
    e->mutable_ckpt_range()->set_end(ckpt_range->end);
  }
  if (dst_range) {
    e->mutable_dst_range()->set_dim(dst_range->dim);
    e->mutable_dst_range()->set_start(dst_range->start);
    e->mutable_dst_range()->set_end(dst_range->end);
  }
  return e;
}

// A fixed reference for the contract part of the plan. No expectation in these tests depends on
// its id.
common::v1::ByteSpaceRef canonical_space() {
  common::v1::ByteSpaceRef ref;
  ref.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
  ref.set_id("artifact");
  return ref;
}

// One copy plan with its byte spaces. The source index is `source`; the canonical index is
// `canonical` when given, else the same.
struct Fixture {
  Space source;
  // Set when entries read a view: `source` then describes the narrowed tensor that holds the
  // bytes, and this one the full tensor that source ranges are counted in.
  std::optional<Space> canonical;
  Target target;
  // Keyed by source tensor name. A tensor listed here has its ckpt_range counted in rows of the
  // full tensor, not of the stored view.
  ViewNarrows narrows;
  v2::CopyPlan plan;

  // `hashes` decides whether the contract hash is filled in: it must be non-empty with the default
  // and empty with false.
  absl::StatusOr<RepresentationCopyPlan> build(bool hashes = true) const {
    return build_representation_copy_plan(
        plan, source.index, canonical ? canonical->index : source.index, target.tensors,
        target.bases, narrows, canonical_space(), "ephemeral_into_target", hashes);
  }

  // The target bytes an element-by-element copy of the plan gives.
  std::vector<uint8_t> reference(const std::vector<uint8_t>& src) const {
    // Zero-filled and sized like the test's own output buffer, so bytes that no entry writes also
    // have to match.
    std::vector<uint8_t> out(target.next, 0);
    for (const v2::CopyPlanEntry& e : plan.entries()) {
      // at() throws on an unknown name, so call this only after the builder has accepted the plan.
      const CanonicalIndexEntry& s = source.index.at(e.ckpt_name());
      const MappedTensorEntry& t = target.tensors.at(e.dst_name());
      // One axis serves both boxes. That holds because plans whose two ranges name different dims
      // are refused; the final 0 goes unused, since without a range neither box is changed.
      const int32_t d =
          e.has_dst_range() ? e.dst_range().dim() : (e.has_ckpt_range() ? e.ckpt_range().dim() : 0);
      Box sb = Box::whole(s.shape), tb = Box::whole(t.shape);
      if (e.has_ckpt_range()) {
        // Moves canonical rows to stored rows. With a narrow starting at 2, the range [3, 5)
        // becomes rows [1, 3) of the stored tensor; without a narrow the shift stays 0.
        int64_t shift = 0;
        if (auto n = narrows.find(e.ckpt_name()); n != narrows.end()) shift = n->second.start;
        sb.lo[d] = e.ckpt_range().start() - shift;
        sb.hi[d] = e.ckpt_range().end() - shift;
      }
      if (e.has_dst_range()) {
        // Destination ranges take no shift, because narrows apply to sources.
        tb.lo[d] = e.dst_range().start();
        tb.hi[d] = e.dst_range().end();
      }
      testing::reference_copy(src, s.offset, sb, out, target.bases.at(e.dst_name()), tb,
                              testing::dtype_size(s.dtype));
    }
    return out;
  }
};

// Expected counters for one case. A counter left out of the initializer is expected to be 0, so
// each case also states which classes its destinations must not fall into.
struct Want {
  uint64_t collective = 0, concat = 0, mixed = 0, non_contiguous = 0;
  size_t fallback_segments = 0;
};

TEST(CopyPlanBuilderTest, SegmentsMatchAnElementByElementCopy) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    Want want;
  };
  // The default dtype is torch.float16, two bytes an element, unless a case names another.
  // Fallback segments are counted before any joining of entries: a row block is one segment, a
  // column block one for each row.
  const Case cases[] = {
      {"whole_tensor_dim0",
       [](Fixture& f) {
         // Rows follow each other without gaps on both sides, so all 4 * 8 * 2 = 64 bytes move as
         // one segment.
         f.source.add("w", {4, 8});
         f.target.add("w", {4, 8});
         add_entry(f.plan, "w", "w");
       },
       {.collective = 1, .fallback_segments = 1}},
      {"row_blocks_out_of_order_coalesce",
       [](Fixture& f) {
         // The blocks arrive last rows first. Once ordered they meet at row 4 on both sides and
         // count as one collective source, while the fallback map still keeps one segment for each
         // entry.
         f.source.add("a", {8, 4});
         f.target.add("d", {8, 4});
         add_entry(f.plan, "a", "d", R{0, 4, 8}, R{0, 4, 8});
         add_entry(f.plan, "a", "d", R{0, 0, 4}, R{0, 0, 4});
       },
       {.collective = 1, .fallback_segments = 2}},
      {"dim1_column_blocks",
       [](Fixture& f) {
         // Each 24-byte destination row takes 12 bytes from a, then 12 from b. Neither block is
         // contiguous in the destination, so 4 rows times 2 entries give 8 segments. Two sources
         // joined along axis 1 count as mixed, unlike the join along axis 0 in concat_along_dim0.
         f.source.add("a", {4, 3}, "torch.float32");
         f.source.add("b", {4, 3}, "torch.float32");
         f.target.add("d", {4, 6}, "torch.float32");
         add_entry(f.plan, "b", "d", std::nullopt, R{1, 3, 6});
         add_entry(f.plan, "a", "d", std::nullopt, R{1, 0, 3});
       },
       {.mixed = 1, .fallback_segments = 8}},
      {"dim1_slice_of_a_source",
       [](Fixture& f) {
         // Columns [2, 5) are 6 bytes starting 4 bytes into each 12-byte source row. The gaps
         // between them force one segment for each of the 4 rows, yet a single source still makes
         // this a collective candidate.
         f.source.add("a", {4, 6});
         f.target.add("d", {4, 3});
         add_entry(f.plan, "a", "d", R{1, 2, 5});
       },
       {.collective = 1, .fallback_segments = 4}},
      {"view_narrow_reads_view_rows",
       [](Fixture& f) {
         f.canonical.emplace();
         f.canonical->add("v", {8, 4});
         // Placed before v so that v does not start the source space; a builder that dropped the
         // tensor's offset would copy these bytes instead.
         f.source.add("pad", {3});
         f.source.add("v", {4, 4});  // rows [2, 6) of the base tensor
         f.narrows["v"] = ViewNarrow{0, 2, 6};
         f.target.add("d", {2, 4});
         // Base rows [3, 5) are stored rows [1, 3), so the copy starts 8 bytes into v and moves 16
         // bytes. Read without the narrow, the same range would run past the 4 stored rows.
         add_entry(f.plan, "v", "d", R{0, 3, 5});
       },
       {.collective = 1, .fallback_segments = 1}},
      {"scalar_beside_slices_concat",
       [](Fixture& f) {
         // In destination order x fills elements [0, 5), the scalar [5, 6) and y [6, 8), or 20, 4
         // and 8 bytes. The scalar supplies exactly one element of the range, and the destination
         // is expected to count as mixed, not concat.
         f.source.add("s", {}, "torch.float32");
         f.source.add("x", {5}, "torch.float32");
         f.source.add("y", {2}, "torch.float32");
         f.target.add("vec", {8}, "torch.float32");
         add_entry(f.plan, "y", "vec", std::nullopt, R{0, 6, 8});
         add_entry(f.plan, "s", "vec", std::nullopt, R{0, 5, 6});
         add_entry(f.plan, "x", "vec", std::nullopt, R{0, 0, 5});
       },
       {.mixed = 1, .fallback_segments = 3}},
      {"concat_along_dim0",
       [](Fixture& f) {
         // Two different sources stacked on axis 0: a gives rows [0, 2), 16 bytes, and b rows [2,
         // 5), 24 bytes. Both are contiguous, hence two segments and a concat candidate.
         f.source.add("a", {2, 4});
         f.source.add("b", {3, 4});
         f.target.add("d", {5, 4});
         add_entry(f.plan, "b", "d", R{0, 0, 3}, R{0, 2, 5});
         add_entry(f.plan, "a", "d", R{0, 0, 2}, R{0, 0, 2});
       },
       {.concat = 1, .fallback_segments = 2}},
      {"squeezed_row_is_not_a_collective_slice",
       [](Fixture& f) {
         // Shapes {8} and {1, 8} hold the same 16 bytes, so the copy itself is allowed and needs
         // one segment. The ranks differ, though, and the destination must not be offered as a
         // collective slice.
         f.source.add("a", {8});
         f.target.add("d", {1, 8});
         add_entry(f.plan, "a", "d", std::nullopt, R{0, 0, 1});
       },
       {.non_contiguous = 1, .fallback_segments = 1}},
      // Rows [0, 4) and [5, 9) of one source do not meet: two sources remain after coalescing.
      {"two_row_blocks_that_do_not_meet",
       [](Fixture& f) {
         // The destination is covered without a gap, since [0, 4) and [4, 8) meet, but source row
         // 4 is skipped. Joining needs the ranges to meet on both sides.
         f.source.add("a", {9, 4});
         f.target.add("d", {8, 4});
         add_entry(f.plan, "a", "d", R{0, 0, 4}, R{0, 0, 4});
         add_entry(f.plan, "a", "d", R{0, 5, 9}, R{0, 4, 8});
       },
       {.non_contiguous = 1, .fallback_segments = 2}},
      {"several_destinations",
       [](Fixture& f) {
         // Two entries for a, interleaved with b. Columns [0, 4) and [4, 8) take 4 segments each
         // and b takes one, 9 in all; a's halves meet on both sides, so both destinations remain
         // collective candidates.
         f.source.add("a", {4, 8});
         f.source.add("b", {6}, "torch.int8");
         f.target.add("b", {6}, "torch.int8");
         f.target.add("a", {4, 8});
         add_entry(f.plan, "a", "a", R{1, 0, 4}, R{1, 0, 4});
         add_entry(f.plan, "b", "b");
         add_entry(f.plan, "a", "a", R{1, 4, 8}, R{1, 4, 8});
       },
       {.collective = 2, .fallback_segments = 9}},
  };
  // A failed ASSERT returns from the whole test, so later cases do not run; the trace tells which
  // case stopped it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    absl::StatusOr<RepresentationCopyPlan> plan = f.build();
    ASSERT_TRUE(plan.ok()) << plan.status();
    const std::vector<uint8_t> src = testing::source_bytes(f.source.next);
    std::vector<uint8_t> got(f.target.next, 0);
    testing::apply_segments(src, plan->fallback_map, got);
    EXPECT_EQ(got, f.reference(src));
    EXPECT_EQ(plan->fallback_map.segments.size(), c.want.fallback_segments);
    // All source tensors lie in one byte space, so this stays 1 even where a case copies from
    // several tensors.
    EXPECT_EQ(plan->fallback_map.num_sources, 1u);
    EXPECT_EQ(plan->collective_candidates, c.want.collective);
    EXPECT_EQ(plan->concat_candidates, c.want.concat);
    EXPECT_EQ(plan->rejected_mixed_src_or_dim, c.want.mixed);
    EXPECT_EQ(plan->rejected_non_contiguous, c.want.non_contiguous);
    EXPECT_EQ(plan->rejected_unsupported_distribution, 0u);
    EXPECT_EQ(plan->candidate_dst_count, f.target.tensors.size());
    EXPECT_EQ(plan->contract.tensor_bindings.size(), f.target.tensors.size());
    EXPECT_FALSE(plan->contract.representation_contract_hash.empty());
    // total_bytes_copied must agree with the segments themselves, not with tensor sizes.
    uint64_t copied = 0;
    for (const ByteRangeSegment& s : plan->fallback_map.segments) copied += s.length;
    EXPECT_EQ(plan->total_bytes_copied, copied);
    // The collective map holds exactly the candidates' segments.
    std::vector<uint8_t> collective(f.target.next, 0);
    testing::apply_segments(src, plan->collective_map, collective);
    // When every destination is a candidate, both maps must be equal, order included. Otherwise
    // the rejected destinations' segments are found in the fallback map alone, which makes the
    // collective map strictly shorter.
    if (c.want.collective + c.want.concat == f.target.tensors.size()) {
      EXPECT_EQ(plan->collective_map.segments, plan->fallback_map.segments);
    } else {
      EXPECT_LT(plan->collective_map.segments.size(), plan->fallback_map.segments.size());
    }
  }
}

TEST(CopyPlanBuilderTest, BindingsStateTheCopyInCanonicalCoordinates) {
  Fixture f;
  f.canonical.emplace();
  f.canonical->add("v", {8, 4});
  f.source.add("v", {4, 4});
  f.narrows["v"] = ViewNarrow{0, 2, 6};
  f.target.add("d", {4, 4});
  // Added in reverse. The entries [2, 4) -> [0, 2) and [4, 6) -> [2, 4) meet at 4 in the source
  // and at 2 in the destination, so the binding holds one source, [2, 6) -> [0, 4).
  add_entry(f.plan, "v", "d", R{0, 4, 6}, R{0, 2, 4});
  add_entry(f.plan, "v", "d", R{0, 2, 4}, R{0, 0, 2});
  absl::StatusOr<RepresentationCopyPlan> plan = f.build();
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->contract.tensor_bindings.size(), 1u);
  const view::TensorBinding& b = plan->contract.tensor_bindings[0];
  EXPECT_EQ(b.op_kind, view::BindingOpKind::kSliceCopy);
  ASSERT_EQ(b.sources.size(), 1u);  // coalesced
  // Still base rows 2 to 6. The shift to stored rows [0, 4) belongs to the byte segments and must
  // not leak into the contract.
  EXPECT_EQ(b.sources[0].source_range.axes, (std::vector<AxisRange>{{0, 2, 6}}));
  EXPECT_EQ(b.sources[0].destination_range.axes, (std::vector<AxisRange>{{0, 0, 4}}));
  EXPECT_EQ(b.sources[0].source_spec.shape, (std::vector<int64_t>{8, 4}));  // canonical
  EXPECT_EQ(b.dst_spec.logical_offset, 0u);
  EXPECT_EQ(b.dst_spec.element_size, 2u);
}

TEST(CopyPlanBuilderTest, EmptyPlanAndDestinationOrder) {
  // A plan without entries is valid and gives empty maps, not an error.
  Fixture empty;
  absl::StatusOr<RepresentationCopyPlan> none = empty.build();
  ASSERT_TRUE(none.ok()) << none.status();
  EXPECT_TRUE(none->fallback_map.segments.empty());
  EXPECT_TRUE(none->collective_map.segments.empty());
  EXPECT_TRUE(none->contract.tensor_bindings.empty());

  Fixture f;
  f.source.add("x", {4});
  for (const char* name : {"b", "a", "c"}) {
    // Filled in by hand so that a and c can share a base, which means both write bytes [0, 8).
    // Coverage is judged for each destination separately, so this is accepted.
    f.target.tensors[name] = MappedTensorEntry{{4}, {1}, "torch.float16", 0, 8, 2};
    add_entry(f.plan, "x", name);
  }
  f.target.bases = {{"b", 4096}, {"a", 0}, {"c", 0}};
  f.target.next = 4096 + 8;
  absl::StatusOr<RepresentationCopyPlan> plan = f.build(/*hashes=*/false);
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->fallback_map.segments.size(), 3u);
  // a and c share base 0 (name order), b at 4096 comes last.
  EXPECT_EQ(plan->fallback_map.segments[2].dst_offset, 4096u);
  EXPECT_TRUE(plan->contract.representation_contract_hash.empty());
}

// Each case breaks one rule and pins the exact message, which also fixes the order of checks where
// a plan could fail more than one. Moving a check in the builder can therefore change which
// message a case gets.
TEST(CopyPlanBuilderTest, RefusedPlans) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::string want;
    absl::StatusCode code = absl::StatusCode::kInvalidArgument;
  };
  // A valid pair of equal 8 x 4 tensors, so that what a case adds afterwards is the reason for the
  // refusal.
  auto rows8 = [](Fixture& f) {
    f.source.add("a", {8, 4});
    f.target.add("d", {8, 4});
  };
  // The two missing-name cases define no tensors at all, so the name checks have to come before
  // any lookup.
  const Case cases[] = {
      {"missing_ckpt_name", [](Fixture& f) { add_entry(f.plan, "", "d"); },
       "copy_plan entry missing ckpt_name"},
      {"missing_dst_name", [](Fixture& f) { add_entry(f.plan, "a", ""); },
       "copy_plan entry missing dst_name"},
      {"unknown_source",
       [&](Fixture& f) {
         rows8(f);
         add_entry(f.plan, "zz", "d");
       },
       "copy_plan references unknown source tensor"},
      {"unknown_destination",
       [&](Fixture& f) {
         rows8(f);
         add_entry(f.plan, "a", "zz");
       },
       "copy_plan references unknown destination tensor"},
      {"destination_without_base",
       [&](Fixture& f) {
         rows8(f);
         f.target.bases.clear();
         add_entry(f.plan, "a", "d");
       },
       "copy_plan references destination tensor without base offset"},
      {"unknown_dtype",
       [](Fixture& f) {
         f.source.add("a", {4}, "torch.int8");
         // Overwritten after add() and on both sides alike, so the dtypes match and the refusal
         // comes from the unknown size, not from a mismatch.
         f.source.index["a"].dtype = "torch.complex64";
         f.target.add("d", {4}, "torch.int8");
         f.target.tensors["d"].dtype = "torch.complex64";
         add_entry(f.plan, "a", "d");
       },
       "unsupported dtype: torch.complex64"},
      {"dtype_mismatch",
       [](Fixture& f) {
         f.source.add("a", {4});
         f.target.add("b", {4}, "torch.float32");
         add_entry(f.plan, "a", "b");
       },
       "copy_plan entry 0 dtype mismatch: a(torch.float16) -> b(torch.float32)"},
      {"source_not_contiguous",
       [&](Fixture& f) {
         rows8(f);
         f.source.index["a"].stride = {1, 8};
         add_entry(f.plan, "a", "d");
       },
       "copy_plan entry 0 source 'a' must be contiguous"},
      {"target_not_contiguous",
       [&](Fixture& f) {
         rows8(f);
         f.target.tensors["d"].stride = {1, 8};
         add_entry(f.plan, "a", "d");
       },
       "copy_plan entry 0 target 'd' must be contiguous"},
      {"unit_axis_stride_is_not_exempt",
       [](Fixture& f) {
         f.source.add("a", {4, 1});
         // With extent 1 this stride is never stepped over, yet the check compares strides exactly
         // and wants {1, 1}.
         f.source.index["a"].stride = {1, 5};
         f.target.add("d", {4, 1});
         add_entry(f.plan, "a", "d");
       },
       "copy_plan entry 0 source 'a' must be contiguous"},
      {"scalar_source_with_range",
       [](Fixture& f) {
         f.source.add("s", {});
         f.target.add("d", {1});
         // [0, 1) would cover the single element, but a scalar has no axis to slice, so even a
         // full range is refused.
         add_entry(f.plan, "s", "d", R{0, 0, 1});
       },
       "copy_plan entry 0 source scalar must use full range"},
      {"scalar_target_with_range",
       [](Fixture& f) {
         f.source.add("a", {1});
         f.target.add("s", {});
         add_entry(f.plan, "a", "s", std::nullopt, R{0, 0, 1});
       },
       "copy_plan entry 0 target scalar must use full range"},
      {"range_dim_mismatch",
       [&](Fixture& f) {
         rows8(f);
         add_entry(f.plan, "a", "d", R{0, 0, 8}, R{1, 0, 4});
       },
       "copy_plan entry 0 range dim mismatch (0 vs 1)"},
      {"dim_2",
       [&](Fixture& f) {
         rows8(f);
         add_entry(f.plan, "a", "d", std::nullopt, R{2, 0, 1});
       },
       "copy_plan entry 0 dim must be 0 or 1 (got 2)"},
      {"negative_dim",
       [&](Fixture& f) {
         rows8(f);
         add_entry(f.plan, "a", "d", R{-1, 0, 1});
       },
       "copy_plan entry 0 dim must be 0 or 1 (got -1)"},
      {"dim1_on_a_vector",
       [](Fixture& f) {
         f.source.add("a", {4});
         f.target.add("d", {4});
         add_entry(f.plan, "a", "d", R{1, 0, 1});
       },
       "copy_plan entry 0 source dim 1 out of range"},
      {"empty_range",
       [&](Fixture& f) {
         rows8(f);
         add_entry(f.plan, "a", "d", R{0, 3, 3});
       },
       "copy_plan entry 0 source range invalid"},
      {"target_range_out_of_bounds",
       [&](Fixture& f) {
         rows8(f);
         // Both ranges have 8 rows, so the extents agree; only the end, 9 in a tensor of 8 rows,
         // is wrong.
         add_entry(f.plan, "a", "d", R{0, 0, 8}, R{0, 1, 9});
       },
       "copy_plan entry 0 target range out of bounds"},
      {"narrow_without_range",
       [](Fixture& f) {
         f.source.add("v", {4, 4});
         f.narrows["v"] = ViewNarrow{0, 2, 6};
         f.target.add("d", {4, 4});
         add_entry(f.plan, "v", "d");
       },
       "copy_plan entry 0 source range required for view narrow"},
      {"narrow_outside",
       [](Fixture& f) {
         f.source.add("v", {4, 4});
         f.narrows["v"] = ViewNarrow{0, 2, 6};
         f.target.add("d", {4, 4});
         // The view holds base rows [2, 6), so row 1 is not stored. Shifted without this check,
         // the range would start at -1.
         add_entry(f.plan, "v", "d", R{0, 1, 5});
       },
       "copy_plan entry 0 source range outside view bounds"},
      {"shape_mismatch",
       [](Fixture& f) {
         f.source.add("a", {4, 8});
         f.target.add("d", {8, 4});
         add_entry(f.plan, "a", "d");
       },
       "copy_plan entry 0 shape mismatch for d"},
      {"zero_extent",
       [](Fixture& f) {
         f.source.add("a", {0, 4});
         f.target.add("d", {0, 4});
         add_entry(f.plan, "a", "d");
       },
       "shape dims must be positive"},
      {"dim1_rows_differ_after_squeeze",
       [](Fixture& f) {
         f.source.add("a", {2, 3});
         f.target.add("d", {1, 2, 3});
         // Dropping the unit axis makes {2, 3} and {1, 2, 3} look equal, but a dim 1 copy walks
         // rows along axis 0, where the extents are 2 and 1.
         add_entry(f.plan, "a", "d", R{1, 0, 3});
       },
       "copy_plan entry 0 dim 1 copy needs equal extents along axis 0 (2 vs 1)"},
      {"mixed_slice_dims",
       [&](Fixture& f) {
         rows8(f);
         add_entry(f.plan, "a", "d", R{0, 0, 4}, R{0, 0, 4});
         add_entry(f.plan, "a", "d", R{1, 0, 4}, R{1, 0, 4});
       },
       "copy_plan entry 1 mixes slice dims for d"},
      {"gap",
       [&](Fixture& f) {
         rows8(f);
         add_entry(f.plan, "a", "d", R{0, 0, 4}, R{0, 0, 4});
         // Row 4 is left unwritten between [0, 4) and [5, 8). The overlap case below is the
         // reverse, with row 4 written twice by [0, 5) and [4, 8).
         add_entry(f.plan, "a", "d", R{0, 5, 8}, R{0, 5, 8});
       },
       "copy_plan has gaps in dst ranges"},
      {"overlap",
       [&](Fixture& f) {
         rows8(f);
         add_entry(f.plan, "a", "d", R{0, 0, 5}, R{0, 0, 5});
         add_entry(f.plan, "a", "d", R{0, 4, 8}, R{0, 4, 8});
       },
       "copy_plan has overlapping dst ranges"},
      {"short",
       [&](Fixture& f) {
         rows8(f);
         add_entry(f.plan, "a", "d", R{0, 0, 4}, R{0, 0, 4});
       },
       "copy_plan does not cover full dst range"},
      {"scalar_destination_twice",
       [](Fixture& f) {
         f.source.add("s", {});
         f.target.add("t", {});
         add_entry(f.plan, "s", "t");
         add_entry(f.plan, "s", "t");
       },
       "copy_plan must include one entry for scalar dst"},
      {"unknown_canonical_source",
       [](Fixture& f) {
         f.canonical.emplace();
         f.source.add("a", {4});
         f.target.add("d", {4});
         add_entry(f.plan, "a", "d");
       },
       "copy_plan references unknown canonical source tensor"},
      // Hostile plans: refused before anything large is made.
      {"source_offset_near_2_64",
       [](Fixture& f) {
         f.source.add("a", {4});
         // The tensor is 8 bytes long, so its end would be 2^64 - 5 + 8, which wraps round to 3
         // and would look like a small, valid offset.
         f.source.index["a"].offset = UINT64_MAX - 4;
         f.target.add("d", {4});
         add_entry(f.plan, "a", "d");
       },
       "copy_plan entry 0 byte offsets overflow 64 bits"},
      {"storage_offset_near_2_64",
       [](Fixture& f) {
         f.source.add("a", {4});
         // The value fits in 64 bits by itself; multiplied by the 2-byte element size it becomes
         // 2^64.
         f.source.index["a"].storage_offset = uint64_t{1} << 63;
         f.target.add("d", {4});
         add_entry(f.plan, "a", "d");
       },
       "copy_plan entry 0 byte offsets overflow 64 bits"},
      {"target_base_near_2_64",
       [](Fixture& f) {
         f.source.add("a", {4});
         f.target.add("d", {4});
         f.target.bases["d"] = UINT64_MAX - 2;
         add_entry(f.plan, "a", "d");
       },
       "copy_plan entry 0 byte offsets overflow 64 bits"},
      {"stride_product_wraps",
       [](Fixture& f) {
         f.source.add("a", {4});
         // The true first stride is 2^61 * 16 = 2^65. Unchecked multiplication would give 0 and
         // match the stride below, so an overflow has to count as not contiguous.
         f.source.index["a"].shape = {2, int64_t{1} << 61, 16};
         f.source.index["a"].stride = {0, 16, 1};  // 2^65 wrapped to 0
         f.target.add("d", {4});
         add_entry(f.plan, "a", "d");
       },
       "copy_plan entry 0 source 'a' must be contiguous"},
      {"element_count_overflows",
       [](Fixture& f) {
         f.source.add("a", {4});
         // These strides are consistent (2^33 * 2 = 2^34), so the contiguity check passes and the
         // count of 2^67 elements is what overflows, reported as OutOfRange.
         f.source.index["a"].shape = {int64_t{1} << 33, int64_t{1} << 33, 2};
         f.source.index["a"].stride = {int64_t{1} << 34, 2, 1};
         f.target.add("d", {4});
         f.target.tensors["d"].shape = f.source.index["a"].shape;
         f.target.tensors["d"].stride = f.source.index["a"].stride;
         add_entry(f.plan, "a", "d");
       },
       "shape size overflow", absl::StatusCode::kOutOfRange},
      {"index_size_smaller_than_tensor",
       [](Fixture& f) {
         f.source.add("a", {4, 8});
         // The shape needs 4 * 8 * 2 = 64 bytes but the index grants 16, so the segment is held
         // against the recorded size as well as the shape.
         f.source.index["a"].size = 16;
         f.target.add("d", {4, 8});
         add_entry(f.plan, "a", "d");
       },
       "copy_plan entry 0 segment reads outside its source tensor"},
      {"more_rows_than_the_segment_cap",
       [](Fixture& f) {
         f.source.add("a", {4});
         // One column of 2^24 rows would need 16777216 segments, twice the cap of 8388608. The
         // source size of 2^26 bytes fits the shape exactly, leaving the segment count as the
         // reason.
         f.source.index["a"].shape = {int64_t{1} << 24, 2};
         f.source.index["a"].stride = {2, 1};
         f.source.index["a"].size = uint64_t{1} << 26;
         f.target.add("d", {4});
         f.target.tensors["d"].shape = {int64_t{1} << 24, 1};
         f.target.tensors["d"].stride = {1, 1};
         add_entry(f.plan, "a", "d", R{1, 0, 1});
       },
       "copy_plan entry 0 makes more than 8388608 segments in one plan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    absl::StatusOr<RepresentationCopyPlan> plan = f.build();
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.status().code(), c.code);
    EXPECT_EQ(plan.status().message(), c.want);
  }
}

}  // namespace
}  // namespace marrowgate::daemon::representation_transform
