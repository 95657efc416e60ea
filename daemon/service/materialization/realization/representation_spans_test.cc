/*
 * Checks the two halves of range lowering separately: request ranges resolved into sorted axes,
 * and axes lowered to byte spans. Each half runs tables of named cases, comparing exact spans or
 * axes on success and the full status text on refusal, so rewording an error breaks a case. The
 * small builders below fill specs, selections and protobuf range lists so that a case fits in a
 * few lines. A trace with the case name wraps each loop pass, which tells failures in one table
 * apart.
 */
#include <optional>
#include <string>
#include <vector>

#include "daemon/service/materialization/realization/representation_transform_builder.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::representation_transform {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
using RangeList = google::protobuf::RepeatedPtrField<v2::BindingRealizationRange>;

// The fixed name "t" is what the expected error texts quote. Storage offset and logical length are
// not parameters, so cases that need them set them on the returned spec.
TensorSpec spec(std::vector<int64_t> shape, std::vector<int64_t> stride, uint64_t element_size,
                uint64_t logical_offset = 0) {
  TensorSpec s;
  s.name = "t";
  s.shape = std::move(shape);
  s.stride = std::move(stride);
  s.element_size = element_size;
  s.logical_offset = logical_offset;
  return s;
}

CoordinateSelection axes(std::vector<AxisRange> list) { return CoordinateSelection{list, false}; }

// Expected spans are {byte offset, byte length}, worked out by hand from the strides and the
// element size.
TEST(CoordinateByteSpansTest, SpansOfSelections) {
  struct Case {
    const char* name;
    TensorSpec tensor;
    CoordinateSelection selection;
    bool storage_offset;
    std::vector<ByteSpan> want;
  };
  TensorSpec shifted = spec({4, 8}, {8, 1}, 4, 0);
  // Three elements of 4 bytes shift the base by 12. Row 1 starts at 8 * 4 = 32, so the two cases
  // using this spec expect 44 with the offset applied and 32 without.
  shifted.storage_offset = 3;
  // With element_size zero the logical length becomes the unit, giving a single span of 6 bytes at
  // 40.
  TensorSpec scalar_by_length = spec({}, {}, 0, 40);
  scalar_by_length.logical_length = 6;
  // In the 4 by 8 tensor of 2-byte elements a row is 16 bytes. Rows [1, 3) start at 100 + 16 and
  // join into one span of 32. Columns [2, 4) start at 100 + 4 and leave 4 bytes in each row, 16
  // apart. In the 2 by 3 by 4 tensor the middle index 1 starts at byte 8 and recurs 24 bytes
  // later.
  const Case cases[] = {
      {"whole", spec({4, 8}, {8, 1}, 2, 100), {}, false, {{100, 64}}},
      {"rows", spec({4, 8}, {8, 1}, 2, 100), axes({{0, 1, 3}}), false, {{116, 32}}},
      {"columns",
       spec({4, 8}, {8, 1}, 2, 100),
       axes({{1, 2, 4}}),
       false,
       {{104, 4}, {120, 4}, {136, 4}, {152, 4}}},
      {"rows_with_whole_columns",
       spec({4, 8}, {8, 1}, 2, 100),
       axes({{0, 1, 2}, {1, 0, 8}}),
       false,
       {{116, 16}}},
      {"middle_axis",
       spec({2, 3, 4}, {12, 4, 1}, 2, 0),
       axes({{1, 1, 2}}),
       false,
       {{8, 8}, {32, 8}}},
      {"scalar_by_length", scalar_by_length, {}, false, {{40, 6}}},
      {"storage_offset_applied", shifted, axes({{0, 1, 2}}), true, {{12 + 32, 32}}},
      {"storage_offset_ignored", shifted, axes({{0, 1, 2}}), false, {{32, 32}}},
      {"zero_rows", spec({0, 4}, {4, 1}, 2, 8), {}, false, {{8, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<ByteSpan>> spans =
        coordinate_byte_spans(c.tensor, c.selection, c.storage_offset);
    // A fatal assertion is needed because the next line dereferences the result.
    ASSERT_TRUE(spans.ok()) << spans.status();
    EXPECT_EQ(*spans, c.want);
  }
}

TEST(CoordinateByteSpansTest, RefusedTensorsAndHostileSelections) {
  struct Case {
    const char* name;
    TensorSpec tensor;
    CoordinateSelection selection;
    std::string want;
  };
  // Only 10 bytes remain above this offset while the whole tensor takes 64, so the end of the span
  // cannot be represented.
  TensorSpec far = spec({4, 8}, {8, 1}, 2, UINT64_MAX - 10);
  TensorSpec huge_shift = spec({4}, {1}, 8, 0);
  // 2^62 units of 8 bytes is 2^65, so the overflow comes from scaling the offset, before the base
  // is added.
  huge_shift.storage_offset = uint64_t{1} << 62;
  // The short_stride case has one stride for two dims. The too_many_spans case takes one column of
  // two in 2^24 rows, so no two rows join and 16777216 spans would be needed against a limit of
  // 8388608.
  const Case cases[] = {
      {"no_unit", spec({4}, {1}, 0), {}, "tensor requires non-zero element_size or logical_length"},
      {"column_major",
       spec({4, 8}, {1, 4}, 2),
       {},
       "multi-axis realization requires row-major contiguous tensors"},
      {"short_stride",
       spec({4, 8}, {8}, 2),
       {},
       "multi-axis realization requires row-major contiguous tensors"},
      {"no_spans", spec({2, 0, 3}, {0, 3, 1}, 2), axes({{2, 0, 1}}),
       "coordinate produced no byte spans"},
      {"zero_inner", spec({4, 0}, {0, 1}, 2), {}, "shape dims must be positive"},
      {"offset_overflow", far, {}, "tensor 't' byte span overflows 64 bits"},
      {"storage_offset_overflow", huge_shift, {}, "tensor 't' byte span overflows 64 bits"},
      {"too_many_spans", spec({int64_t{1} << 24, 2}, {2, 1}, 1), axes({{1, 0, 1}}),
       "tensor 't' selection lowers to more byte spans than one plan may hold (8388608)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The storage offset has to be included for the huge_shift case to fail. The other specs leave
    // it unset.
    absl::StatusOr<std::vector<ByteSpan>> spans =
        coordinate_byte_spans(c.tensor, c.selection, /*include_storage_offset=*/true);
    ASSERT_FALSE(spans.ok());
    EXPECT_EQ(spans.status().message(), c.want);
  }
}

// Each inner list is {dim, start, end} and must hold three values, since they are read by index
// without a size check. Values go in unchecked so that cases can carry negative dims and empty
// ranges.
RangeList ranges(std::vector<std::vector<int64_t>> list) {
  RangeList out;
  for (const auto& r : list) {
    v2::BindingRealizationRange* range = out.Add();
    range->set_dim(static_cast<int32_t>(r[0]));
    range->set_start(r[1]);
    range->set_end(r[2]);
  }
  return out;
}

// One table covers both outcomes: a non-empty want_error means refusal, otherwise want_axes is
// compared.
TEST(ResolveRealizationRangesTest, ResolvedAndRefusedRanges) {
  const TensorSpec matrix = spec({4, 8}, {8, 1}, 2);
  const TensorSpec tall = spec({10, 8}, {8, 1}, 2);  // a view's rows [10, 20) of the base
  // Ranges in the narrow cases are written in base rows. That is why [12, 15) is expected as [2,
  // 5), although the tall tensor has just 10 rows.
  const ViewNarrow narrow{0, 10, 20};
  struct Case {
    const char* name;
    const TensorSpec* tensor;
    RangeList list;
    std::optional<ViewNarrow> narrow;
    bool is_source;
    std::vector<AxisRange> want_axes;
    std::string want_error;
  };
  const TensorSpec scalar = spec({}, {}, 2);
  // The narrow_shift_overflows case passes the view bounds first, since its range lies within [-5,
  // INT64_MAX). Subtracting -5 then leaves 64 bits, so the expected text is the tensor's bounds
  // error and not the view's.
  const Case cases[] = {
      {"sorted_by_dim",
       &matrix,
       ranges({{1, 0, 2}, {0, 3, 4}}),
       std::nullopt,
       false,
       {{0, 3, 4}, {1, 0, 2}},
       ""},
      {"none_is_whole", &matrix, {}, std::nullopt, false, {}, ""},
      {"scalar_none", &scalar, {}, std::nullopt, false, {}, ""},
      {"scalar_with_range",
       &scalar,
       ranges({{0, 0, 1}}),
       std::nullopt,
       false,
       {},
       "realization entry 2 scalar tensor 'w' does not accept ranges"},
      {"negative_dim",
       &matrix,
       ranges({{-1, 0, 1}}),
       std::nullopt,
       false,
       {},
       "realization entry 2 tensor 'w' dim -1 out of range"},
      {"dim_past_rank",
       &matrix,
       ranges({{2, 0, 1}}),
       std::nullopt,
       false,
       {},
       "realization entry 2 tensor 'w' dim 2 out of range"},
      {"duplicate_dims",
       &matrix,
       ranges({{0, 0, 1}, {0, 1, 2}}),
       std::nullopt,
       false,
       {},
       "realization entry 2 tensor 'w' contains duplicate dims"},
      {"empty_range",
       &matrix,
       ranges({{0, 2, 2}}),
       std::nullopt,
       false,
       {},
       "realization entry 2 tensor 'w' range is out of bounds"},
      {"past_extent",
       &matrix,
       ranges({{0, 0, 5}}),
       std::nullopt,
       false,
       {},
       "realization entry 2 tensor 'w' range is out of bounds"},
      {"narrow_shift", &tall, ranges({{0, 12, 15}}), narrow, true, {{0, 2, 5}}, ""},
      {"narrow_below",
       &tall,
       ranges({{0, 8, 15}}),
       narrow,
       true,
       {},
       "realization entry 2 source range outside view bounds"},
      {"narrow_above",
       &tall,
       ranges({{0, 12, 21}}),
       narrow,
       true,
       {},
       "realization entry 2 source range outside view bounds"},
      {"narrow_not_met",
       &tall,
       ranges({{1, 0, 2}}),
       narrow,
       true,
       {},
       "realization entry 2 source range required for view narrow"},
      {"narrow_no_ranges",
       &tall,
       {},
       narrow,
       true,
       {},
       "realization entry 2 source range required for view narrow"},
      {"narrow_shift_overflows",
       &tall,
       ranges({{0, INT64_MAX - 1, INT64_MAX}}),
       ViewNarrow{0, -5, INT64_MAX},
       true,
       {},
       "realization entry 2 tensor 'w' range is out of bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name "w" differs from the spec's own "t", which shows that messages quote the argument.
    absl::StatusOr<CoordinateSelection> selection =
        resolve_realization_ranges("realization", 2, "w", *c.tensor, c.list, c.narrow, c.is_source);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(selection.ok());
      EXPECT_EQ(selection.status().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(selection.ok()) << selection.status();
    EXPECT_EQ(selection->axes, c.want_axes);
    // Holds for the scalar tensor too: resolving leaves the flag alone, and the span code
    // recognises a scalar by its empty shape.
    EXPECT_FALSE(selection->selects_scalar);
  }
}

TEST(ResolveRealizationRangesTest, SqueezedShapes) {
  // Dim 0 shrinks to extent 1 and is dropped, while dim 2 is selected in full and stays.
  EXPECT_EQ(squeeze_selected_shape({4, 8, 3}, {{0, 1, 2}, {2, 0, 3}}),
            (std::vector<int64_t>{8, 3}));
  EXPECT_TRUE(squeeze_selected_shape({}, {}).empty());
}

}  // namespace
}  // namespace marrowgate::daemon::representation_transform
