/*
 * Checks the plan builders by building small in-memory plans and comparing results. A Fixture
 * gathers source tensors, target tensors, narrows and plan entries, and its build() hands them to
 * the realization builder. Accepted plans are carried out twice on the same source bytes, once by
 * realize() from the built segments and bindings and once by reference() straight from the
 * entries, and the two outputs must be equal. Refused plans are matched on status code and exact
 * message. Further tests compare the result with the copy plan builder's, read the logged timing
 * lines and merge byte range maps.
 */
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "core/common/memory/testing/log_capture.h"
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

constexpr auto kCopy = v2::BINDING_REALIZATION_OP_KIND_COPY;
constexpr auto kConstFill = v2::BINDING_REALIZATION_OP_KIND_CONST_FILL;
constexpr auto kScalarFill = v2::BINDING_REALIZATION_OP_KIND_SCALAR_FILL;

// One half-open range on one axis, written in the tests as a bare triple, so the field order
// matters: {0, 4, 8} selects indices 4 to 7 of dimension 0.
struct R {
  int32_t dim;
  int64_t start, end;
};

// Appends one entry and sets its fields without checking them, which lets the refusal tests build
// malformed plans. Ranges keep the order given, so a caller can list dimensions out of order or
// twice. An empty range list adds no ranges, which stands for the whole tensor. The returned
// pointer belongs to the plan.
v2::BindingRealizationEntry* add_entry(v2::BindingRealizationPlan& plan,
                                       v2::BindingRealizationOpKind kind, const std::string& src,
                                       std::vector<R> src_ranges, const std::string& dst,
                                       std::vector<R> dst_ranges, std::string fill = "") {
  v2::BindingRealizationEntry* e = plan.add_entries();
  e->set_op_kind(kind);
  e->set_source_name(src);
  e->set_dst_name(dst);
  e->set_fill_value(fill);
  for (const R& r : src_ranges) {
    v2::BindingRealizationRange* range = e->add_source_ranges();
    range->set_dim(r.dim);
    range->set_start(r.start);
    range->set_end(r.end);
  }
  for (const R& r : dst_ranges) {
    v2::BindingRealizationRange* range = e->add_dst_ranges();
    range->set_dim(r.dim);
    range->set_start(r.start);
    range->set_end(r.end);
  }
  return e;
}

common::v1::ByteSpaceRef canonical_space() {
  common::v1::ByteSpaceRef ref;
  ref.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
  ref.set_id("artifact");
  return ref;
}

// Starts from the full shape and narrows just the listed axes, so an empty list leaves the whole
// tensor. Each dim indexes lo and hi directly and must therefore be a dimension of the shape. For
// shape {4, 6} with axis {0, 2, 4}, the box is rows 2 to 3 and columns 0 to 5.
Box box_of(const std::vector<int64_t>& shape, const std::vector<AxisRange>& axes) {
  Box b = Box::whole(shape);
  for (const AxisRange& a : axes) {
    b.lo[static_cast<size_t>(a.dim)] = a.start;
    b.hi[static_cast<size_t>(a.dim)] = a.end;
  }
  return b;
}

// Inputs of one build. A setup function fills the spaces first and may then alter their index or
// tensor metadata by hand before build() reads it.
struct Fixture {
  Space source;
  // Left unset when local and canonical layouts are the same; build() then passes the source index
  // for both. Narrowed cases set it to describe the larger base tensor.
  std::optional<Space> canonical;
  Target target;
  ViewNarrows narrows;
  v2::BindingRealizationPlan plan;

  absl::StatusOr<RepresentationCopyPlan> build() const {
    return build_representation_realization_plan(
        plan, source.index, canonical ? canonical->index : source.index, target.tensors,
        target.bases, narrows, canonical_space(), "local_seal_then_promote",
        /*compute_identity_hashes=*/false);
  }

  // An element-by-element realization of the plan, straight from its entries.
  std::vector<uint8_t> reference(const std::vector<uint8_t>& src) const {
    // target.next serves as the byte size of the whole target space. Starting from zeros, as
    // realize() does, makes bytes that neither side writes compare equal.
    std::vector<uint8_t> out(target.next, 0);
    for (const v2::BindingRealizationEntry& e : plan.entries()) {
      const MappedTensorEntry& t = target.tensors.at(e.dst_name());
      std::vector<AxisRange> dst_axes;
      for (const auto& r : e.dst_ranges()) dst_axes.push_back({r.dim(), r.start(), r.end()});
      const Box tb = box_of(t.shape, dst_axes);
      const uint64_t base = target.bases.at(e.dst_name());
      // Constant fills are handled before the source lookup, because their source name is empty in
      // these plans and at() would throw on it.
      if (e.op_kind() == kConstFill) {
        for (uint64_t k : tb.elements()) {
          // k is an element number within the tensor, scaled to bytes here. The copy reads
          // element_size bytes from the fill value, so that string must be at least as long as one
          // element.
          std::memcpy(&out[base + k * t.element_size], e.fill_value().data(), t.element_size);
        }
        continue;
      }
      const CanonicalIndexEntry& s = source.index.at(e.source_name());
      int64_t shift = 0;
      // No range has dimension -1, so a source without a narrow is never shifted.
      int32_t shift_dim = -1;
      if (auto n = narrows.find(e.source_name()); n != narrows.end()) {
        shift = n->second.start;
        shift_dim = n->second.dim;
      }
      std::vector<AxisRange> src_axes;
      for (const auto& r : e.source_ranges()) {
        // Entries name canonical coordinates, while the source bytes hold just the narrowed part,
        // so the narrow's start is subtracted on its own axis. With a narrow of [10, 20) on
        // dimension 0, rows 12 to 15 become local rows 2 to 5; ranges on other axes stay as they
        // are.
        const int64_t d = r.dim() == shift_dim ? shift : 0;
        src_axes.push_back({r.dim(), r.start() - d, r.end() - d});
      }
      const Box sb = box_of(s.shape, src_axes);
      const uint64_t size = testing::dtype_size(s.dtype);
      if (e.op_kind() == kScalarFill) {
        // The source box holds a single element, so its first element number is the one wanted.
        // For element [5, 2] of a {10, 4} tensor that is 5 * 4 + 2 = 22. The same size is used for
        // source and destination, which relies on equal dtypes.
        const uint64_t from = s.offset + sb.elements().at(0) * size;
        for (uint64_t k : tb.elements()) std::memcpy(&out[base + k * size], &src[from], size);
        continue;
      }
      testing::reference_copy(src, s.offset, sb, out, base, tb, size);
    }
    return out;
  }
};

// Copies through the map's segments, fills through their bindings.
std::vector<uint8_t> realize(const RepresentationCopyPlan& plan, const std::vector<uint8_t>& src,
                             uint64_t size) {
  std::vector<uint8_t> out(size, 0);
  // Segments carry the plain and multi-axis copies; the loop below adds the fills, which have no
  // segments. The order does not affect the result, since the builder refuses overlapping
  // destination ranges.
  testing::apply_segments(src, plan.fallback_map, out);
  for (const view::TensorBinding& b : plan.contract.tensor_bindings) {
    if (b.op_kind == view::BindingOpKind::kConstFill) {
      EXPECT_TRUE(b.sources.empty());
      const Box tb = box_of(b.dst_spec.shape, b.fill_rule->destination_range.axes);
      for (uint64_t k : tb.elements()) {
        std::memcpy(&out[b.dst_spec.logical_offset + k * b.dst_spec.element_size],
                    b.fill_rule->constant_value.data(), b.dst_spec.element_size);
      }
    } else if (b.op_kind == view::BindingOpKind::kScalarFromSource) {
      const view::SourceFragment& f = b.sources.at(0);
      const uint64_t e = f.source_spec.element_size;
      // The address comes from the binding's own source spec, which is in canonical terms. It is
      // valid for src here because the scalar fill case sets no separate canonical space; a
      // narrowed source would need its start subtracted, as reference() does.
      const uint64_t from = f.source_spec.logical_offset +
                            box_of(f.source_spec.shape, f.source_range.axes).elements().at(0) * e;
      const Box tb = box_of(b.dst_spec.shape, f.destination_range.axes);
      for (uint64_t k : tb.elements()) {
        std::memcpy(&out[b.dst_spec.logical_offset + k * e], &src[from], e);
      }
    }
  }
  return out;
}

// Each case states how many bindings and segments it expects, besides having its bytes compared.
// The counts show how entries are grouped and how selections split into contiguous runs, which
// equal bytes alone would not reveal.
TEST(RealizationBuilderTest, CopiesAndFillsMatchAnElementByElementRealization) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    size_t want_bindings;
    size_t want_segments;
  };
  const Case cases[] = {
      {"plain_copies_only",
       [](Fixture& f) {
         // The entries are listed with the later rows first, so the sorted-segment check below has
         // something to prove. Both halves share one binding but keep two segments.
         f.source.add("a", {8, 16});
         f.target.add("d", {8, 16});
         add_entry(f.plan, kCopy, "a", {{0, 4, 8}}, "d", {{0, 4, 8}});
         add_entry(f.plan, kCopy, "a", {{0, 0, 4}}, "d", {{0, 0, 4}});
       },
       1, 2},
      {"copy_beside_const_fill",
       [](Fixture& f) {
         f.source.add("a", {8, 16});
         f.target.add("d", {8, 16});
         // Rows 4 to 7 are filled and rows 0 to 3 copied: two bindings, but one segment, since the
         // fill adds none. The fill value is two bytes, one element of the default dtype.
         add_entry(f.plan, kConstFill, "", {}, "d", {{0, 4, 8}}, "\x01\x02");
         add_entry(f.plan, kCopy, "a", {{0, 0, 4}}, "d", {{0, 0, 4}});
       },
       2, 1},
      {"const_fill_whole",
       [](Fixture& f) {
         f.target.add("d", {3, 5}, "torch.float32");
         // The explicit length is needed because the value begins with zero bytes; built from the
         // bare literal, the string would end at the first of them.
         add_entry(f.plan, kConstFill, "", {}, "d", {}, std::string("\x00\x00\x80\x3f", 4));
       },
       1, 0},
      {"column_blocks_from_two_sources",
       [](Fixture& f) {
         f.source.add("x", {2, 3});
         f.source.add("y", {2, 3});
         f.target.add("d", {2, 6});
         // A three-column block inside six-column rows is not contiguous in the destination, so
         // each source gives one segment per row: 2 sources * 2 rows = 4.
         add_entry(f.plan, kCopy, "y", {}, "d", {{0, 0, 2}, {1, 3, 6}});
         add_entry(f.plan, kCopy, "x", {}, "d", {{0, 0, 2}, {1, 0, 3}});
       },
       2, 4},
      {"scalar_fill_beside_copy_and_fill",
       [](Fixture& f) {
         f.source.add("s", {10, 4});
         f.source.add("x", {2, 3});
         f.target.add("d", {4, 6});
         add_entry(f.plan, kCopy, "x", {}, "d", {{0, 0, 2}, {1, 0, 3}});
         // Element [5, 2] of s is repeated over rows 2 and 3. The copy of x supplies both expected
         // segments, one per row, and the three entries give three bindings.
         add_entry(f.plan, kScalarFill, "s", {{0, 5, 6}, {1, 2, 3}}, "d", {{0, 2, 4}});
         add_entry(f.plan, kConstFill, "", {}, "d", {{0, 0, 2}, {1, 3, 6}}, "\x07\x07");
       },
       3, 2},
      {"narrowed_manual_copy",
       [](Fixture& f) {
         f.canonical.emplace();
         f.canonical->add("v", {30, 4});
         f.source.add("pad", {5});
         f.source.add("v", {10, 4});  // rows [10, 20) of the base tensor
         // The local tensor has 10 rows while the canonical one has 30, and the entry below speaks
         // in canonical rows. Rows 12 to 14 with columns 1 and 2 give three separate runs, hence
         // three segments.
         f.narrows["v"] = ViewNarrow{0, 10, 20};
         f.target.add("d", {3, 2});
         add_entry(f.plan, kCopy, "v", {{0, 12, 15}, {1, 1, 3}}, "d", {});
       },
       1, 3},
      {"plain_and_manual_destinations",
       [](Fixture& f) {
         f.source.add("a", {4, 4});
         f.source.add("b", {6});
         f.target.add("p", {4, 4});
         f.target.add("m", {6});
         // Destination p needs just a plain copy, while m mixes a fill and a copy. Having both in
         // one plan checks that the results of the two paths are joined: one segment each, and 1 +
         // 2 bindings.
         add_entry(f.plan, kCopy, "a", {}, "p", {});
         add_entry(f.plan, kConstFill, "", {}, "m", {{0, 0, 2}}, "\x05\x05");
         add_entry(f.plan, kCopy, "b", {{0, 2, 6}}, "m", {{0, 2, 6}});
       },
       3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    absl::StatusOr<RepresentationCopyPlan> plan = f.build();
    // A failure here ends the whole test, not just this case, because the plan is dereferenced
    // below.
    ASSERT_TRUE(plan.ok()) << plan.status();
    const std::vector<uint8_t> src = testing::source_bytes(f.source.next);
    EXPECT_EQ(realize(*plan, src, f.target.next), f.reference(src));
    EXPECT_EQ(plan->contract.tensor_bindings.size(), c.want_bindings);
    EXPECT_EQ(plan->fallback_map.segments.size(), c.want_segments);
    // realize() applies the fallback map alone, so this equality carries the byte check over to
    // the collective map. It must hold for the narrowed case too.
    EXPECT_EQ(plan->collective_map.segments, plan->fallback_map.segments);
    EXPECT_EQ(plan->contract.family, "local_seal_then_promote");
    // Segments must be in destination order whatever the entry order. Starting at 1 means that a
    // map with no segment or one segment needs no comparison.
    for (size_t k = 1; k < plan->fallback_map.segments.size(); ++k) {
      EXPECT_LE(plan->fallback_map.segments[k - 1].dst_offset,
                plan->fallback_map.segments[k].dst_offset);
    }
  }
}

// When the plan holds nothing but plain copies, the realization builder must return the same maps
// and bindings as the copy plan builder given the equivalent entries.
TEST(RealizationBuilderTest, PlainCopiesGiveTheCopyPlanBuildersResult) {
  Fixture f;
  f.source.add("a", {8, 16});
  f.target.add("d", {8, 16});
  add_entry(f.plan, kCopy, "a", {{0, 0, 4}}, "d", {{0, 0, 4}});
  add_entry(f.plan, kCopy, "a", {{0, 4, 8}}, "d", {{0, 4, 8}});
  v2::CopyPlan copies;
  for (int i = 0; i < 2; ++i) {
    v2::CopyPlanEntry* e = copies.add_entries();
    e->set_ckpt_name("a");
    e->set_dst_name("d");
    // Source and destination use the same rows: 0 to 4 for the first entry and 4 to 8 for the
    // second, matching the realization entries above.
    for (v2::CopyPlanRange* r : {e->mutable_ckpt_range(), e->mutable_dst_range()}) {
      r->set_dim(0);
      r->set_start(4 * i);
      r->set_end(4 * i + 4);
    }
  }
  absl::StatusOr<RepresentationCopyPlan> realized = f.build();
  absl::StatusOr<RepresentationCopyPlan> copied = build_representation_copy_plan(
      copies, f.source.index, f.source.index, f.target.tensors, f.target.bases, {},
      canonical_space(), "local_seal_then_promote", false);
  ASSERT_TRUE(realized.ok() && copied.ok());
  EXPECT_EQ(realized->fallback_map, copied->fallback_map);
  EXPECT_EQ(realized->collective_map, copied->collective_map);
  EXPECT_EQ(realized->contract.tensor_bindings, copied->contract.tensor_bindings);
  // Two entries feed the one destination tensor, yet the count is 1.
  EXPECT_EQ(realized->collective_candidates, 1u);
}

TEST(RealizationBuilderTest, ScalarFillAndNarrowedBindings) {
  Fixture f;
  f.source.add("s", {10, 4});
  f.target.add("d", {3});
  // The source ranges are given with dimension 1 first. The binding checked below must list them
  // in dimension order.
  add_entry(f.plan, kScalarFill, "s", {{1, 2, 3}, {0, 5, 6}}, "d", {});
  absl::StatusOr<RepresentationCopyPlan> plan = f.build();
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->contract.tensor_bindings.size(), 1u);
  const view::TensorBinding& b = plan->contract.tensor_bindings[0];
  EXPECT_EQ(b.op_kind, view::BindingOpKind::kScalarFromSource);
  EXPECT_EQ(b.sources.at(0).source_range.axes, (std::vector<AxisRange>{{0, 5, 6}, {1, 2, 3}}));
  // A scalar fill is described by its binding alone, so it adds neither a segment nor copied
  // bytes.
  EXPECT_TRUE(plan->fallback_map.segments.empty());
  EXPECT_EQ(plan->total_bytes_copied, 0u);

  // A narrowed source's binding carries canonical coordinates beside its canonical spec.
  Fixture n;
  n.canonical.emplace();
  n.canonical->add("v", {30, 4});
  n.source.add("v", {10, 4});
  n.narrows["v"] = ViewNarrow{0, 10, 20};
  n.target.add("d", {3, 4});
  add_entry(n.plan, kCopy, "v", {{0, 12, 15}, {1, 0, 4}}, "d", {});
  absl::StatusOr<RepresentationCopyPlan> narrowed = n.build();
  ASSERT_TRUE(narrowed.ok()) << narrowed.status();
  const view::SourceFragment& f0 = narrowed->contract.tensor_bindings.at(0).sources.at(0);
  // The range stays at rows 12 to 15 and is not shifted to local rows 2 to 5, because it has to be
  // read against the {30, 4} shape checked next.
  EXPECT_EQ(f0.source_range.axes, (std::vector<AxisRange>{{0, 12, 15}, {1, 0, 4}}));
  EXPECT_EQ(f0.source_spec.shape, (std::vector<int64_t>{30, 4}));
  // Three rows of four two-byte elements: 24 bytes, counted from the selection and not from the
  // size of either source tensor.
  EXPECT_EQ(narrowed->total_bytes_copied, 3u * 4 * 2);
  EXPECT_EQ(narrowed->collective_bytes, 3u * 4 * 2);
}

// Each case breaks one rule and expects the full error text, so the messages and the entry numbers
// in them are part of what is fixed here. Where a plan could fail several checks, the expected
// message also fixes which is reported first.
TEST(RealizationBuilderTest, RefusedPlans) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::string want;
    // The cases below leave this at its default, so each refusal must be an invalid-argument
    // error.
    absl::StatusCode code = absl::StatusCode::kInvalidArgument;
  };
  // Common valid base: a source and a target of equal shape and default dtype. The case lambdas
  // capture it by reference, which works because it lives as long as the table.
  auto ab = [](Fixture& f) {
    f.source.add("a", {8, 4});
    f.target.add("d", {8, 4});
  };
  const Case cases[] = {
      {"missing_dst_name", [](Fixture& f) { add_entry(f.plan, kCopy, "a", {}, "", {}); },
       "realization entry 0 missing dst_name"},
      {"unknown_destination",
       [&](Fixture& f) {
         ab(f);
         add_entry(f.plan, kCopy, "a", {}, "zz", {});
       },
       "realization entry 0 references unknown destination tensor 'zz'"},
      {"missing_layout_metadata",
       [&](Fixture& f) {
         ab(f);
         // The tensor stays known by name and only its base offset is gone, so this gets past the
         // unknown-destination check.
         f.target.bases.clear();
         add_entry(f.plan, kCopy, "a", {}, "d", {});
       },
       "realization entry 0 destination tensor 'd' is missing target layout metadata"},
      {"plain_copy_without_source",
       [&](Fixture& f) {
         ab(f);
         add_entry(f.plan, kCopy, "", {}, "d", {});
       },
       "realization entry 0 copy requires source_name"},
      {"manual_copy_unknown_source",
       [&](Fixture& f) {
         ab(f);
         add_entry(f.plan, kCopy, "zz", {{0, 0, 8}, {1, 0, 4}}, "d", {});
       },
       "realization entry 0 references unknown source tensor 'zz'"},
      {"const_fill_without_value",
       [&](Fixture& f) {
         ab(f);
         add_entry(f.plan, kConstFill, "", {}, "d", {});
       },
       "realization entry 0 const fill requires fill_value"},
      {"scalar_fill_without_source",
       [&](Fixture& f) {
         ab(f);
         add_entry(f.plan, kScalarFill, "", {}, "d", {});
       },
       "realization entry 0 scalar fill requires source_name"},
      {"scalar_fill_unknown_source",
       [&](Fixture& f) {
         ab(f);
         add_entry(f.plan, kScalarFill, "zz", {}, "d", {});
       },
       "realization entry 0 references unknown source tensor 'zz'"},
      {"scalar_fill_one_range",
       [&](Fixture& f) {
         ab(f);
         // Dimension 1 has no range. For a scalar fill an absent range is refused and not read as
         // the whole axis.
         add_entry(f.plan, kScalarFill, "a", {{0, 5, 6}}, "d", {});
       },
       "realization entry 0 source 'a' scalar fill requires one source range per dimension"},
      {"scalar_fill_two_elements",
       [&](Fixture& f) {
         ab(f);
         // Both dimensions have a range, but rows 5 to 7 select two elements. The error is the
         // same as for a missing range.
         add_entry(f.plan, kScalarFill, "a", {{0, 5, 7}, {1, 2, 3}}, "d", {});
       },
       "realization entry 0 source 'a' scalar fill requires one source range per dimension"},
      {"unspecified_op",
       [&](Fixture& f) {
         ab(f);
         add_entry(f.plan, v2::BINDING_REALIZATION_OP_KIND_UNSPECIFIED, "a", {}, "d", {});
       },
       "realization entry 0 has unsupported op_kind"},
      {"unknown_op_value",
       [&](Fixture& f) {
         ab(f);
         add_entry(f.plan, kCopy, "a", {}, "d", {});
         // The valid first entry shows that the number in the message is the position in the plan,
         // here 1.
         add_entry(f.plan, static_cast<v2::BindingRealizationOpKind>(7), "a", {}, "d", {});
       },
       "realization entry 1 has unsupported op_kind"},
      {"dtype_mismatch",
       [](Fixture& f) {
         f.source.add("a", {4});
         f.target.add("b", {4}, "torch.float32");
         // The fill value has four bytes to suit the float32 target, so this entry is acceptable
         // and the error has to come from the copy after it.
         add_entry(f.plan, kConstFill, "", {}, "b", {{0, 0, 2}}, "1234");
         add_entry(f.plan, kCopy, "a", {{0, 0, 2}}, "b", {{0, 2, 4}});
       },
       "realization entry 1 dtype mismatch: a(torch.float16) -> b(torch.float32)"},
      {"source_not_contiguous",
       [&](Fixture& f) {
         ab(f);
         // Row-major strides for shape {8, 4} are {4, 1}; {1, 8} describes a column-major layout
         // of the same shape.
         f.source.index["a"].stride = {1, 8};
         add_entry(f.plan, kCopy, "a", {{0, 0, 8}, {1, 0, 4}}, "d", {});
       },
       "realization entry 0 source 'a' must be contiguous"},
      {"target_not_contiguous",
       [&](Fixture& f) {
         ab(f);
         f.target.tensors["d"].stride = {1, 8};
         add_entry(f.plan, kCopy, "a", {{0, 0, 8}, {1, 0, 4}}, "d", {});
       },
       "realization entry 0 target 'd' must be contiguous"},
      {"fills_on_a_non_contiguous_target",
       [&](Fixture& f) {
         ab(f);
         f.target.tensors["d"].stride = {1, 8};
         // With fills alone there is no copy to trip the per-entry contiguity check, so the
         // refusal has a different message that names no entry.
         add_entry(f.plan, kConstFill, "", {}, "d", {}, "xx");
       },
       "multi-axis realization requires row-major contiguous tensors"},
      {"shape_mismatch",
       [&](Fixture& f) {
         ab(f);
         // The source selects 4 x 4 elements, while the empty destination list means all 8 x 4.
         add_entry(f.plan, kCopy, "a", {{0, 0, 4}, {1, 0, 4}}, "d", {});
       },
       "realization entry 0 shape mismatch for d"},
      {"duplicate_dims",
       [&](Fixture& f) {
         ab(f);
         // The two ranges are adjacent and would together cover the axis, but one entry may name a
         // dimension just once.
         add_entry(f.plan, kCopy, "a", {}, "d", {{0, 0, 4}, {0, 4, 8}});
       },
       "realization entry 0 tensor 'd' contains duplicate dims"},
      {"overlap",
       [&](Fixture& f) {
         ab(f);
         add_entry(f.plan, kConstFill, "", {}, "d", {{0, 0, 5}}, "xx");
         // Row 4 belongs to both entries: the first covers rows 0 to 4 and the second rows 4 to 7.
         // Equal fill values do not excuse the overlap.
         add_entry(f.plan, kConstFill, "", {}, "d", {{0, 4, 8}}, "xx");
       },
       "realization entries for 'd' have overlapping destination ranges"},
      {"gap",
       [&](Fixture& f) {
         ab(f);
         add_entry(f.plan, kConstFill, "", {}, "d", {{0, 0, 4}}, "xx");
         // Row 4 is covered by neither entry.
         add_entry(f.plan, kConstFill, "", {}, "d", {{0, 5, 8}}, "xx");
       },
       "realization entries for 'd' have gaps in destination coverage"},
      {"short",
       [&](Fixture& f) {
         ab(f);
         // Rows 4 to 7 are left over at the end, which is reported differently from a hole between
         // two entries.
         add_entry(f.plan, kConstFill, "", {}, "d", {{0, 0, 4}}, "xx");
       },
       "realization entries for 'd' do not cover the full destination range"},
      {"plain_copy_checks_are_the_copy_builders",
       [&](Fixture& f) {
         ab(f);
         // A single range on dimension 0 keeps this a plain copy, so the missing rows are reported
         // in the copy plan builder's words and not as a realization error.
         add_entry(f.plan, kCopy, "a", {{0, 0, 4}}, "d", {{0, 0, 4}});
       },
       "copy_plan does not cover full dst range"},
      {"unknown_canonical_source",
       [](Fixture& f) {
         // Creates an empty canonical space, so the source is found in the local index but not in
         // the canonical one.
         f.canonical.emplace();
         f.source.add("a", {8, 4});
         f.target.add("d", {8, 4});
         add_entry(f.plan, kCopy, "a", {{0, 0, 8}, {1, 0, 4}}, "d", {});
       },
       "realization entry references unknown canonical source tensor 'a'"},
      {"element_size_disagrees",
       [&](Fixture& f) {
         ab(f);
         // The dtype names still agree, so the dtype check passes; the mismatch shows up once the
         // selections are turned into bytes.
         f.target.tensors["d"].element_size = 4;
         add_entry(f.plan, kCopy, "a", {{0, 0, 8}, {1, 0, 4}}, "d", {});
       },
       "copy coordinate byte sizes do not match"},
      {"index_size_smaller_than_tensor",
       [&](Fixture& f) {
         ab(f);
         // The shape needs 8 * 4 * 2 = 64 bytes, but the index entry now claims 8, so the lowered
         // segment runs past the recorded end.
         f.source.index["a"].size = 8;
         add_entry(f.plan, kCopy, "a", {{0, 0, 8}, {1, 0, 4}}, "d", {});
       },
       "realization entry for 'd' segment reads outside its source tensor"},
      {"more_spans_than_the_cap",
       [](Fixture& f) {
         f.source.add("a", {4});
         // Only the metadata is enlarged. The builder works from index entries and takes no tensor
         // bytes, so nothing of this size is allocated. The recorded size matches the shape: 2^24
         // rows * 2 columns * 2 bytes = 2^26.
         f.source.index["a"].shape = {int64_t{1} << 24, 2};
         f.source.index["a"].stride = {2, 1};
         f.source.index["a"].size = uint64_t{1} << 26;
         f.target.add("d", {4});
         f.target.tensors["d"].shape = {int64_t{1} << 24, 2};
         f.target.tensors["d"].stride = {2, 1};
         // One column of a two-column tensor is never contiguous from row to row, so the copy
         // needs 2^24 = 16777216 spans, twice the cap of 8388608. The fill below takes the other
         // column to complete the coverage.
         add_entry(f.plan, kCopy, "a", {{1, 0, 1}}, "d", {{1, 0, 1}, {0, 0, 1 << 24}});
         add_entry(f.plan, kConstFill, "", {}, "d", {{1, 1, 2}}, "xx");
       },
       "tensor 'd' selection lowers to more byte spans than one plan may hold (8388608)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    absl::StatusOr<RepresentationCopyPlan> plan = f.build();
    // The message is read only after a failure is certain; a plan that builds ends the test here,
    // with the case name in the trace.
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.status().code(), c.code);
    EXPECT_EQ(plan.status().message(), c.want);
  }
}

// The keys of a timing line, in order, and the values of the named ones.
void expect_timing_line(const std::string& log, const std::string& head,
                        const std::vector<std::string>& keys,
                        const std::vector<std::pair<std::string, std::string>>& values) {
  const size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  // Takes the text after the head up to the end of the line. If no newline follows, the length
  // wraps to a very large value and substr() stops at the end of the log.
  const std::string line = log.substr(at + head.size(), log.find('\n', at) - at - head.size());
  std::vector<std::string> got_keys;
  std::vector<std::pair<std::string, std::string>> got;
  for (absl::string_view pair : absl::StrSplit(line, ' ', absl::SkipEmpty())) {
    // Splits at the first equals sign only, so a value may itself contain one.
    std::pair<std::string, std::string> kv = absl::StrSplit(pair, absl::MaxSplits('=', 1));
    got_keys.push_back(kv.first);
    got.push_back(kv);
  }
  // Keys must match completely and in order, so adding, dropping or moving a field of the log line
  // fails here. Values are checked just for the named pairs, since durations vary between runs.
  EXPECT_EQ(got_keys, keys);
  for (const auto& want : values) {
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want.first << " in " << line;
  }
}

TEST(RealizationBuilderTest, TimingLinesOfBothBuilders) {
  Fixture f;
  f.source.add("a", {4, 4});
  f.target.add("p", {4, 4});
  f.target.add("m", {2});
  add_entry(f.plan, kCopy, "a", {}, "p", {});
  add_entry(f.plan, kConstFill, "", {}, "m", {}, "xx");
  // Capturing has to begin before build() runs, because both lines are written during that one
  // call.
  common::memory::testing::LogCapture capture;
  ASSERT_TRUE(f.build().ok());
  const std::string log = capture.text();
  // The copy plan builder sees only the plain entry, so it reports one entry and 4 * 4 * 2 = 32
  // bytes.
  expect_timing_line(
      log, "mw_profile representation_copy_plan timings",
      {"total_sec", "build_segments_sec", "validate_intervals_sec", "build_bindings_sec",
       "normalize_sec", "compute_identity_hashes", "entries", "dst_interval_groups",
       "candidate_dst_count", "mapped_segments", "collective_segments", "fallback_segments",
       "tensor_bindings", "total_bytes_copied"},
      {{"compute_identity_hashes", "0"},
       {"entries", "1"},
       {"mapped_segments", "1"},
       {"total_bytes_copied", "32"}});
  // The outer builder counts both entries, one passed on as a plain copy and one handled as
  // manual. The byte total stays at 32 because filled bytes are not counted as copied.
  expect_timing_line(
      log, "mw_profile representation_realization_plan timings",
      {"total_sec", "manual_scan_sec", "lower_copy_plan_sec", "copy_contract_sec",
       "manual_bindings_sec", "final_normalize_sec", "compute_identity_hashes", "entries",
       "copy_plan_entries", "manual_dst_count", "manual_entry_count", "tensor_bindings",
       "collective_segments", "fallback_segments", "total_bytes_copied"},
      {{"entries", "2"},
       {"copy_plan_entries", "1"},
       {"manual_dst_count", "1"},
       {"manual_entry_count", "1"},
       {"tensor_bindings", "2"},
       {"total_bytes_copied", "32"}});
}

TEST(RealizationBuilderTest, MergeByteRangeMaps) {
  using store::loader::ByteRangeSegmentKind;
  const ByteRangeMap first{
      10,
      1,
      {{ByteRangeSegmentKind::kSource, 0, 4, 0, 0}, {ByteRangeSegmentKind::kSource, 8, 4, 100, 0}}};
  const ByteRangeMap second{20,
                            2,
                            {{ByteRangeSegmentKind::kSource, 8, 2, 200, 0},
                             {ByteRangeSegmentKind::kSource, 4, 4, 300, 0}}};
  // A map without segments leaves the other map unchanged, including its totals: the 99 and 9 in
  // the next check must not appear in the result.
  EXPECT_EQ(merge_byte_range_maps(ByteRangeMap{}, second), second);
  EXPECT_EQ(merge_byte_range_maps(first, ByteRangeMap{99, 9, {}}), first);
  // Second's segments are deliberately out of destination order (8, then 4). The merge compares
  // only the next segment of each map and keeps each map's own order; a full sort by destination
  // would give sources 0, 300, 100, 200 instead.
  const ByteRangeMap merged = merge_byte_range_maps(first, second);
  // The totals are not added up: 10 and 20 give 20, not 30, and the source counts 1 and 2 give 2,
  // not 3.
  EXPECT_EQ(merged.total_bytes, 20u);
  EXPECT_EQ(merged.num_sources, 2u);
  std::vector<uint64_t> src;
  for (const ByteRangeSegment& s : merged.segments) src.push_back(s.src_offset);
  // first's 0; second's 8 is not below first's 8, so first's comes first; then the rest.
  EXPECT_EQ(src, (std::vector<uint64_t>{0, 100, 200, 300}));
}

}  // namespace
}  // namespace marrowgate::daemon::representation_transform
