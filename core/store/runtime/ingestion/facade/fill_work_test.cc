#include "core/store/runtime/ingestion/facade/fill_work.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "core/store/materialization/dataplane/sinks/testing/host_memory_sink.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime::ingestion::fill_work {
namespace {

using loader::ByteRangeSegmentKind;
using loader::testing::HostMemorySink;
using materialization::view::AxisRange;
using materialization::view::FillRule;
using materialization::view::TypedWorkKind;
using materialization::view::WorkFragment;

// A row-major [4, 6] tensor of 2-byte elements at byte 100.
TensorSpec grid() {
  TensorSpec t;
  t.shape = {4, 6};
  t.stride = {6, 1};
  t.element_size = 2;
  t.logical_offset = 100;
  t.logical_length = 48;
  return t;
}

CoordinateSelection range(int32_t dim, int64_t start, int64_t end) {
  CoordinateSelection s;
  s.axes.push_back(AxisRange{dim, start, end});
  return s;
}

TEST(FillWorkTest, DestinationSpansOfEachSelectionShape) {
  struct Case {
    const char* name;
    TensorSpec tensor;
    CoordinateSelection selection;
    std::vector<ByteSpan> want;
    absl::StatusCode code;
  };
  CoordinateSelection element;
  element.axes = {AxisRange{0, 2, 3}, AxisRange{1, 4, 5}};
  CoordinateSelection scalar;
  scalar.selects_scalar = true;
  TensorSpec bytes_only;
  bytes_only.logical_length = 8;
  bytes_only.logical_offset = 3;
  TensorSpec strided = grid();
  strided.stride = {1, 4};
  TensorSpec three_d;
  three_d.shape = {2, 3, 4};
  three_d.stride = {12, 4, 1};
  three_d.element_size = 1;
  three_d.logical_length = 24;
  const Case cases[] = {
      {"dim1_rows",
       grid(),
       range(1, 2, 5),
       {{104, 6}, {116, 6}, {128, 6}, {140, 6}},
       absl::StatusCode::kOk},
      {"dim0_rows", grid(), range(0, 1, 3), {{112, 24}}, absl::StatusCode::kOk},
      {"whole", grid(), CoordinateSelection{}, {{100, 48}}, absl::StatusCode::kOk},
      {"single_element", grid(), element, {{100 + (2 * 6 + 4) * 2, 2}}, absl::StatusCode::kOk},
      {"scalar_bytes_only", bytes_only, scalar, {{3, 8}}, absl::StatusCode::kOk},
      {"no_size", TensorSpec{}, scalar, {}, absl::StatusCode::kInvalidArgument},
      {"not_row_major", strided, range(0, 0, 1), {}, absl::StatusCode::kUnimplemented},
      {"dim1_of_rank3", three_d, range(1, 0, 2), {}, absl::StatusCode::kUnimplemented},
      {"two_ranges",
       grid(),
       [] {
         CoordinateSelection s = range(0, 0, 2);
         s.axes.push_back(AxisRange{1, 0, 2});
         return s;
       }(),
       {},
       absl::StatusCode::kUnimplemented},
      // Out-of-bounds ranges are refused before any span is formed.
      {"dim_outside_rank", grid(), range(2, 0, 1), {}, absl::StatusCode::kInvalidArgument},
      {"negative_start", grid(), range(0, -1, 1), {}, absl::StatusCode::kInvalidArgument},
      {"end_below_start", grid(), range(1, 4, 2), {}, absl::StatusCode::kInvalidArgument},
      {"end_past_shape", grid(), range(0, 0, 5), {}, absl::StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<ByteSpan>> spans = fill_destination_spans(c.tensor, c.selection);
    EXPECT_EQ(spans.status().code(), c.code) << spans.status();
    if (spans.ok()) {
      EXPECT_EQ(*spans, c.want);
    }
  }
  TensorSpec far = grid();
  far.logical_offset = std::numeric_limits<uint64_t>::max() - 10;
  EXPECT_EQ(fill_destination_spans(far, CoordinateSelection{}).status().code(),
            absl::StatusCode::kOutOfRange);
}

TypedWorkItem const_fill(const TensorSpec& tensor, CoordinateSelection where,
                         std::vector<uint8_t> value) {
  TypedWorkItem item;
  item.kind = TypedWorkKind::kConstFill;
  item.dst_spec = tensor;
  item.fill_rule = FillRule{std::move(value), std::move(where)};
  return item;
}

TEST(FillWorkTest, TypedWorkMapKeepsTouchingFillsApartAndRefusesOverlaps) {
  TensorSpec first;
  first.logical_offset = 0;
  first.logical_length = 10;
  TensorSpec second = first;
  second.logical_offset = 10;
  TypedWorkItem zeros;
  zeros.kind = TypedWorkKind::kByteRangeMap;
  zeros.byte_range_map.segments = {{ByteRangeSegmentKind::kSource, 30, 5, 0, 0},
                                   {ByteRangeSegmentKind::kSource, 40, 0, 0, 0}};
  absl::StatusOr<loader::ByteRangeMap> map = build_local_typed_work_map(
      {zeros, const_fill(second, {}, {1}), const_fill(first, {}, {2})}, 64);
  ASSERT_TRUE(map.ok()) << map.status();
  EXPECT_EQ(map->total_bytes, 64u);
  EXPECT_EQ(map->segments,
            (std::vector<loader::ByteRangeSegment>{{ByteRangeSegmentKind::kPad, 0, 10, 0, 0},
                                                   {ByteRangeSegmentKind::kPad, 10, 10, 0, 0},
                                                   {ByteRangeSegmentKind::kPad, 30, 5, 0, 0}}));
  second.logical_offset = 5;
  EXPECT_EQ(
      build_local_typed_work_map({const_fill(first, {}, {2}), const_fill(second, {}, {1})}, 64)
          .status()
          .message(),
      "local typed work map contains overlapping segments");
  TypedWorkItem bare;
  bare.kind = TypedWorkKind::kConstFill;
  EXPECT_EQ(build_local_typed_work_map({bare}, 64).status().message(),
            "const fill work item requires fill_rule");
}

TEST(FillWorkTest, PatternsStayInPhaseWhateverTheChunk) {
  for (uint64_t chunk : {4096ull, 4ull, 2ull, 7ull}) {
    SCOPED_TRACE(chunk);
    HostMemorySink sink(10);
    ASSERT_TRUE(fill_range_with_pattern(sink, 0, 10, {1, 2, 3}, chunk).ok());
    EXPECT_EQ(sink.bytes, std::string("\1\2\3\1\2\3\1\2\3\1", 10));
  }
  HostMemorySink sink(4);
  EXPECT_EQ(fill_range_with_pattern(sink, 0, 0, {}, 16).message(),
            "fill pattern must not be empty");
}

TEST(FillWorkTest, FillItemsWriteTheirSpansAndScalarsReadTheirElement) {
  // Source: a [2, 3] tensor of 2-byte elements at byte 8 of a 20-byte space, element (1, 2) is
  // the last one: bytes 18 and 19.
  std::string source_bytes(20, '\0');
  source_bytes[18] = 'x';
  source_bytes[19] = 'y';
  loader::CpuMemorySource source(source_bytes.data(), source_bytes.size());
  TensorSpec from;
  from.shape = {2, 3};
  from.stride = {3, 1};
  from.element_size = 2;
  from.logical_offset = 8;
  from.logical_length = 12;
  CoordinateSelection last;
  last.axes = {AxisRange{0, 1, 2}, AxisRange{1, 2, 3}};
  TypedWorkItem scalar;
  scalar.kind = TypedWorkKind::kScalarFromSource;
  scalar.dst_spec = grid();
  scalar.dst_spec.logical_offset = 0;
  WorkFragment fragment;
  fragment.source_spec = from;
  fragment.source_range = last;
  fragment.destination_range = range(0, 0, 1);  // the first row: 12 bytes
  scalar.fragments = {fragment};
  TypedWorkItem fill = const_fill(scalar.dst_spec, range(0, 1, 2), {'a', 'b'});
  HostMemorySink sink(48);
  ASSERT_TRUE(execute_fill_work({scalar, fill}, sink, &source, 5).ok());
  EXPECT_EQ(sink.bytes.substr(0, 24), "xyxyxyxyxyxyabababababab");

  struct Case {
    const char* name;
    TypedWorkItem item;
    bool with_source;
    absl::StatusCode code;
  };
  TypedWorkItem no_value = const_fill(grid(), {}, {});
  TypedWorkItem two = scalar;
  two.fragments.push_back(fragment);
  TypedWorkItem many = scalar;
  many.fragments[0].source_range = range(0, 0, 2);
  TypedWorkItem out_of_bounds = scalar;
  out_of_bounds.fragments[0].source_range.axes = {AxisRange{0, 5, 6}, AxisRange{1, 0, 1}};
  const Case cases[] = {
      {"empty_value", no_value, true, absl::StatusCode::kInvalidArgument},
      {"no_source", scalar, false, absl::StatusCode::kFailedPrecondition},
      {"two_fragments", two, true, absl::StatusCode::kInvalidArgument},
      {"not_one_element", many, true, absl::StatusCode::kInvalidArgument},
      {"source_range_outside", out_of_bounds, true, absl::StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostMemorySink target(48);
    EXPECT_EQ(execute_fill_work({c.item}, target, c.with_source ? &source : nullptr, 64).code(),
              c.code);
  }
}

TEST(FillWorkTest, SparseCopyGoesPieceByPieceAndRefusesPads) {
  std::string bytes(3000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  loader::CpuMemorySource source(bytes.data(), bytes.size());
  HostMemorySink sink(2600);
  loader::ByteRangeMap map{2600,
                           1,
                           {{ByteRangeSegmentKind::kSource, 100, 2500, 400, 0},
                            {ByteRangeSegmentKind::kPad, 0, 0, 0, 0}}};
  ASSERT_TRUE(execute_sparse_generic_map(source, map, sink, 1000).ok());
  EXPECT_EQ(sink.bytes.substr(100), bytes.substr(400, 2500));
  map.segments.push_back({ByteRangeSegmentKind::kPad, 0, 100, 0, 0});
  EXPECT_EQ(execute_sparse_generic_map(source, map, sink, 1000).message(),
            "byte range map subtraction requires data-only segments");
  EXPECT_EQ(execute_sparse_generic_map(source, map, sink, 0).message(),
            "sparse generic execution requires chunk_bytes > 0");
  loader::ByteRangeMap short_read{2600, 1, {{ByteRangeSegmentKind::kSource, 0, 100, 2950, 0}}};
  EXPECT_EQ(execute_sparse_generic_map(source, short_read, sink, 1000).message(),
            "short read while executing sparse generic backend map");
}

}  // namespace
}  // namespace marrowgate::store::runtime::ingestion::fill_work
