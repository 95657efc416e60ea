/*
 * Drives ViewIngestion through whole streams on small buffers: placement in both layouts, chunk
 * order, refusals, bounds and the inverse transform. A byte pattern or a numbered tensor is
 * streamed in, and the tests then compare the destination buffer, the running totals or the exact
 * status messages. Several cases go on using an ingestion after a refusal, because what a failed
 * call leaves behind is part of the contract. The GPU case needs the simulated CUDA backend, where
 * a device id of -1 is accepted and the destination is host memory.
 */
#include "core/store/runtime/metadata/view_ingestion.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "core/cuda/cuda_backend.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

using common::memory::MemoryLocation;
using materialization::view::TensorTransform;
using materialization::view::TransformPlan;

// Since 131 is odd, no value repeats within 256 bytes, so a byte copied to the wrong place shows
// up in a comparison. Indexes 0, 1 and 2 give 7, 138 and 13 (269 modulo 256).
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

// Only for ranges that create must accept: a refusal is recorded as a test failure and yields
// null, which the callers do not check for. The default plan holds no tensors, so finalize then
// has nothing to transform.
std::unique_ptr<ViewIngestion> make(std::vector<IngestionRange> ranges, bool keep_view_layout,
                                    uint64_t destination_bytes, TransformPlan plan = {}) {
  absl::StatusOr<std::unique_ptr<ViewIngestion>> ingestion = ViewIngestion::create(
      std::move(ranges), std::move(plan), keep_view_layout, destination_bytes);
  EXPECT_TRUE(ingestion.ok()) << ingestion.status();
  return ingestion.ok() ? std::move(*ingestion) : nullptr;
}

// The ingestion entry of a rows x cols matrix whose view is its transpose.
TensorTransform transposed_matrix(const char* dtype, uint64_t element_size, int64_t rows,
                                  int64_t cols) {
  TensorTransform t;
  t.name = "w";
  t.dtype = dtype;
  t.element_size = element_size;
  // src is the canonical side and dst the view side, with strides counted in elements. A 2x3
  // matrix gets source strides {3, 1}, destination shape {3, 2} and destination strides {2, 1}.
  t.src_shape = {rows, cols};
  t.src_stride = {cols, 1};
  t.dst_shape = {cols, rows};
  t.dst_stride = {rows, 1};
  t.permutation = {1, 0};
  return t;
}

// Ranges at view [0, 100) and [100, 150) that belong at canonical 400 and 0.
const std::vector<IngestionRange> kTwoRanges = {{400, 0, 100, 0}, {0, 100, 50, 0}};

TEST(ViewIngestionTest, PlacesBytesAtCanonicalOrViewOffsets) {
  const std::vector<uint8_t> chunk = pattern(150);
  for (bool keep_view_layout : {false, true}) {
    SCOPED_TRACE(keep_view_layout);
    // The filler marks untouched bytes, so comparing the whole buffer also proves that the 350
    // bytes outside the ranges were not written.
    std::vector<uint8_t> buffer(500, 0xee);
    std::unique_ptr<ViewIngestion> ingestion = make(kTwoRanges, keep_view_layout, 500);
    // One chunk covers both ranges, so a single call has to split its bytes between two
    // destinations.
    ASSERT_TRUE(
        ingestion->write_chunk(0, chunk.data(), 150, MemoryLocation::kCpu, buffer.data(), -1).ok());
    EXPECT_EQ(ingestion->ingested_bytes(), 150u);
    EXPECT_EQ(ingestion->planned_bytes(), 150u);
    std::vector<uint8_t> want(500, 0xee);
    if (keep_view_layout) {
      std::memcpy(want.data(), chunk.data(), 150);
    } else {
      // The stream's last 50 bytes end up at the front of the buffer and its first 100 at the end.
      std::memcpy(want.data() + 400, chunk.data(), 100);
      std::memcpy(want.data(), chunk.data() + 100, 50);
    }
    EXPECT_EQ(buffer, want);
    // Every planned byte is in: nothing more is taken, but an empty chunk still is.
    EXPECT_EQ(ingestion->write_chunk(150, chunk.data(), 1, MemoryLocation::kCpu, buffer.data(), -1)
                  .message(),
              "ingested bytes exceed planned view size");
    EXPECT_TRUE(
        ingestion->write_chunk(150, chunk.data(), 0, MemoryLocation::kCpu, buffer.data(), -1).ok());
    ASSERT_TRUE(ingestion->finalize(MemoryLocation::kCpu, buffer.data(), -1).ok());
    // The finalized check precedes the length check, so the empty chunk that was accepted a moment
    // ago is now refused.
    EXPECT_EQ(ingestion->write_chunk(150, chunk.data(), 0, MemoryLocation::kCpu, buffer.data(), -1)
                  .message(),
              "view ingestion already finalized");
    EXPECT_EQ(ingestion->finalize(MemoryLocation::kCpu, buffer.data(), -1).message(),
              "view ingestion already finalized");
  }
}

TEST(ViewIngestionTest, ChunksFollowTheRangesInViewOrder) {
  const std::vector<uint8_t> data = pattern(200);
  struct Step {
    uint64_t offset, length;
    std::string want;  // empty: accepted
  };
  // The steps of a case share one ingestion, so each is judged against the state its predecessors
  // left, refused ones included.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Total after the last step, counting bytes kept from a refused chunk.
    uint64_t want_ingested;
  };
  // In overlap_then_gap the first range is full after 100 bytes, so both bad offsets are measured
  // against 100, and the refusals do not stop the correct chunk that follows. In
  // past_the_last_range the 151-byte chunk fills all 150 planned bytes before its last byte finds
  // no range, hence an error together with a total of 150. In chunk_end_overflows the length 2
  // exceeds UINT64_MAX - offset, which is 0, so the chunk is refused before any byte is copied.
  const Case cases[] = {
      {"many_chunks_fill_one_range", {{0, 30, ""}, {30, 30, ""}, {60, 60, ""}, {120, 30, ""}}, 150},
      {"overlap_then_gap",
       {{0, 100, ""},
        {50, 10, "view chunk overlaps already ingested data: offset=50 expected=100"},
        {120, 10, "view chunk violates contiguity requirement: offset=120 expected=100"},
        {100, 50, ""}},
       150},
      {"past_the_last_range",
       {{90, 1, "view chunk violates contiguity requirement: offset=90 expected=0"},
        {0, 151, "view chunk exceeds planned ranges: offset=0 length=151"}},
       150},
      {"chunk_end_overflows",
       {{UINT64_MAX, 2, "view chunk exceeds planned ranges: offset=18446744073709551615 length=2"}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buffer(500, 0);
    std::unique_ptr<ViewIngestion> ingestion = make(kTwoRanges, false, 500);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.offset);
      const absl::Status s = ingestion->write_chunk(step.offset, data.data(), step.length,
                                                    MemoryLocation::kCpu, buffer.data(), -1);
      if (step.want.empty()) {
        EXPECT_TRUE(s.ok()) << s;
      } else {
        EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
        EXPECT_EQ(s.message(), step.want);
      }
    }
    EXPECT_EQ(ingestion->ingested_bytes(), c.want_ingested);
  }
}

// A chunk that completes one range and then runs into the pad before the next one keeps its first
// bytes, and the next chunk goes on at the next range's view offset.
TEST(ViewIngestionTest, AChunkRefusedPartWayKeepsItsBytesButNotTheCursor) {
  const std::vector<uint8_t> data = pattern(16);
  {
    SCOPED_TRACE("refused on a view gap after completing a range");
    std::vector<uint8_t> buffer(14, 0);
    // The ranges touch in canonical space, but view bytes 10 and 11 belong to neither. The 16-byte
    // chunk fills the first range, and its position 10 then falls short of the 12 the second one
    // expects.
    std::unique_ptr<ViewIngestion> ingestion = make({{0, 0, 10, 0}, {10, 12, 4, 0}}, false, 14);
    EXPECT_EQ(ingestion->write_chunk(0, data.data(), 16, MemoryLocation::kCpu, buffer.data(), -1)
                  .message(),
              "view chunk overlaps already ingested data: offset=10 expected=12");
    EXPECT_EQ(ingestion->ingested_bytes(), 10u);
    // The next chunk is judged from the first range again: the one the refused chunk completed.
    EXPECT_EQ(
        ingestion->write_chunk(12, data.data() + 12, 4, MemoryLocation::kCpu, buffer.data(), -1)
            .message(),
        "view chunk violates contiguity requirement: offset=12 expected=10");
    EXPECT_EQ(ingestion->ingested_bytes(), 10u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 10, buffer.begin()));
  }
  {
    SCOPED_TRACE("refused past the last range after filling every range");
    std::vector<uint8_t> buffer(14, 0);
    // Here the view has no gap, and the chunk is simply two bytes longer than the 14 planned.
    std::unique_ptr<ViewIngestion> ingestion = make({{4, 0, 10, 0}, {0, 10, 4, 0}}, false, 14);
    EXPECT_EQ(ingestion->write_chunk(0, data.data(), 16, MemoryLocation::kCpu, buffer.data(), -1)
                  .message(),
              "view chunk exceeds planned ranges: offset=0 length=16");
    EXPECT_EQ(ingestion->ingested_bytes(), 14u);
    // Judged from the first range again, not as one past every range.
    EXPECT_EQ(
        ingestion->write_chunk(14, data.data() + 14, 1, MemoryLocation::kCpu, buffer.data(), -1)
            .message(),
        "view chunk violates contiguity requirement: offset=14 expected=10");
    // View bytes 10 to 13 belong at canonical 0 and view bytes 0 to 9 at canonical 4.
    std::vector<uint8_t> want(data.begin() + 10, data.begin() + 14);
    want.insert(want.end(), data.begin(), data.begin() + 10);
    EXPECT_EQ(buffer, want);
    // Completeness is decided by the byte total, 14 of 14, so the two refusals above do not matter
    // here.
    EXPECT_TRUE(ingestion->finalize(MemoryLocation::kCpu, buffer.data(), -1).ok());
  }
}

TEST(ViewIngestionTest, ChecksPointersLocationsAndCompleteness) {
  const std::vector<uint8_t> data = pattern(150);
  std::vector<uint8_t> buffer(500, 0);
  std::unique_ptr<ViewIngestion> ingestion = make(kTwoRanges, false, 500);
  EXPECT_EQ(ingestion->write_chunk(0, data.data(), 10, MemoryLocation::kCpu, nullptr, -1).message(),
            "canonical_base_ptr must not be null");
  // The location is refused by the copy itself, before anything is counted, which the zero total
  // below confirms.
  EXPECT_EQ(ingestion->write_chunk(0, data.data(), 10, MemoryLocation::kDisk, buffer.data(), -1)
                .message(),
            "unsupported memory location for view ingestion: DISK");
  EXPECT_EQ(ingestion->ingested_bytes(), 0u);
  // One byte short of the plan, the smallest shortfall finalize has to notice.
  ASSERT_TRUE(
      ingestion->write_chunk(0, data.data(), 149, MemoryLocation::kCpu, buffer.data(), -1).ok());
  const absl::Status incomplete = ingestion->finalize(MemoryLocation::kCpu, buffer.data(), -1);
  EXPECT_EQ(incomplete.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(incomplete.message(), "view bytes incomplete; cannot finalize");
  // The refused finalize did not close the ingestion, so the missing byte can still be delivered.
  ASSERT_TRUE(
      ingestion->write_chunk(149, data.data() + 149, 1, MemoryLocation::kCpu, buffer.data(), -1)
          .ok());
  // The null check is reached only now that all bytes are in. It too leaves the ingestion open,
  // and the next call succeeds.
  EXPECT_EQ(ingestion->finalize(MemoryLocation::kCpu, nullptr, -1).message(),
            "canonical_base_ptr must not be null");
  EXPECT_TRUE(ingestion->finalize(MemoryLocation::kCpu, buffer.data(), -1).ok());

  // A keep-view-layout ingestion looks at no pointer when it finalizes.
  std::unique_ptr<ViewIngestion> piece = make({}, true, 0);
  // Without ranges, 0 of 0 bytes are in, so it is complete before any chunk arrives.
  EXPECT_TRUE(piece->finalize(MemoryLocation::kCpu, nullptr, -1).ok());
}

TEST(ViewIngestionTest, RefusesRangesThatLeaveTheDestination) {
  struct Case {
    const char* name;
    std::vector<IngestionRange> ranges;
    bool keep_view_layout;
    bool ok;
  };
  // Each case is tried against a buffer of 100 bytes. A range may end exactly at its size, 90 + 10
  // = 100, but not one byte later, 91 + 10 = 101. A view offset of 1000 does no harm when
  // canonicalizing, because nothing is written there.
  const Case cases[] = {
      {"canonical_end_at_size", {{90, 0, 10, 0}}, false, true},
      {"canonical_end_past_size", {{91, 0, 10, 0}}, false, false},
      {"view_end_past_size", {{0, 91, 10, 0}}, true, false},
      {"view_offsets_ignored_when_canonicalizing", {{0, 1000, 10, 0}}, false, true},
      {"end_overflows", {{UINT64_MAX, 0, 2, 0}}, false, false},
      {"sum_overflows", {{0, 0, 100, 0}, {0, 100, UINT64_MAX, 0}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ViewIngestion::create(c.ranges, {}, c.keep_view_layout, 100).ok(), c.ok);
  }
}

// The 2x3 float32 example: the view holds the tensor transposed (3x2); finalize restores the
// canonical row-major bytes. Also through simulated GPU memory with a device id of -1.
TEST(ViewIngestionTest, FinalizeRestoresATransposedTensor) {
  const TensorTransform t = transposed_matrix("torch.float32", 4, 2, 3);
  // Read as three rows of two, {0, 3}, {1, 4}, {2, 5}, these are the columns of the canonical
  // matrix {0, 1, 2}, {3, 4, 5}.
  const std::vector<float> view = {0, 3, 1, 4, 2, 5};
  const std::vector<float> canonical = {0, 1, 2, 3, 4, 5};
  for (MemoryLocation location : {MemoryLocation::kCpu, MemoryLocation::kGpu}) {
    SCOPED_TRACE(common::memory::to_string(location));
    void* base = nullptr;
    // No expected value is -1, so an element that was never written cannot pass for a correct one.
    std::vector<float> host(6, -1);
    if (location == MemoryLocation::kGpu) {
      // Must hold before the rest runs: on a real device the id of -1 would be refused, and the
      // memcpy below could not count on reading the result from the host.
      ASSERT_TRUE(cuda::is_fake_backend());
      ASSERT_TRUE(cuda::malloc(&base, 24).ok());
    } else {
      base = host.data();
    }
    // The one range has the same offset in both spaces, so the chunk lands in view order and the
    // reordering is left entirely to finalize.
    std::unique_ptr<ViewIngestion> ingestion = make({{0, 0, 24, 0}}, false, 24, {{t}, true});
    ASSERT_TRUE(ingestion->write_chunk(0, view.data(), 24, location, base, -1).ok());
    ASSERT_TRUE(ingestion->finalize(location, base, -1).ok());
    std::vector<float> got(6);
    std::memcpy(got.data(), base, 24);
    EXPECT_EQ(got, canonical);
    if (location == MemoryLocation::kGpu) {
      ASSERT_TRUE(cuda::free(base).ok());
    }
  }
}

// A 2x3x4 tensor whose view is its canonical form permuted by (1, 2, 0): view shape 3x4x2, and
// the ingestion plan carries the inverse order (2, 0, 1). The tensor sits at canonical offset 16,
// behind another range.
TEST(ViewIngestionTest, FinalizeRestoresARank3PermutationAtItsOffset) {
  std::vector<int16_t> canonical(24);
  // The values 100 to 123 are all distinct, so any misplaced element is noticed.
  std::iota(canonical.begin(), canonical.end(), 100);
  std::vector<int16_t> view(24);
  for (int64_t a = 0; a < 3; ++a) {    // view dim 0 = canonical dim 1
    for (int64_t b = 0; b < 4; ++b) {  // view dim 1 = canonical dim 2
      for (int64_t c = 0; c < 2; ++c) {
        // The factors are the element strides of the two layouts. For a=1, b=2, c=1, view element
        // 8 + 4 + 1 = 13 takes canonical element 12 + 4 + 2 = 18.
        view[a * 8 + b * 2 + c] = canonical[c * 12 + a * 4 + b];
      }
    }
  }
  TensorTransform t;
  t.name = "x";
  // The int16_t values serve as plain 2-byte patterns for this type; the test compares bits, not
  // numbers.
  t.dtype = "torch.bfloat16";
  t.element_size = 2;
  // Offsets are in bytes while the strides below are in elements: the tensor fills bytes 16 to 63,
  // 24 elements of 2 bytes.
  t.dst_offset = 16;
  t.src_offset = 16;
  t.src_shape = {2, 3, 4};
  t.src_stride = {12, 4, 1};
  t.dst_shape = {3, 4, 2};
  t.dst_stride = {8, 2, 1};
  // Entry i names the view dimension that becomes canonical dimension i: view sizes 3, 4, 2 picked
  // in the order 2, 0, 1 give 2, 3, 4.
  t.permutation = {2, 0, 1};
  std::vector<uint8_t> head = pattern(16);
  std::vector<uint8_t> buffer(64, 0);
  std::unique_ptr<ViewIngestion> ingestion =
      make({{0, 0, 16, 0}, {16, 16, 48, 0}}, false, 64, {{t}, true});
  std::vector<uint8_t> stream = head;
  stream.resize(64);
  std::memcpy(stream.data() + 16, view.data(), 48);
  ASSERT_TRUE(
      ingestion->write_chunk(0, stream.data(), 64, MemoryLocation::kCpu, buffer.data(), -1).ok());
  ASSERT_TRUE(ingestion->finalize(MemoryLocation::kCpu, buffer.data(), -1).ok());
  // The plan has no tensor for these first 16 bytes, so finalize must leave them as they were
  // streamed.
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 16), head);
  std::vector<int16_t> got(24);
  std::memcpy(got.data(), buffer.data() + 16, 48);
  EXPECT_EQ(got, canonical);
}

TEST(ViewIngestionTest, FailedFinalizeStaysUnfinalized) {
  const TensorTransform t = transposed_matrix("torch.half", 2, 2, 2);  // not an index dtype
  const std::vector<uint8_t> data = pattern(8);
  std::vector<uint8_t> buffer(8, 0);
  std::unique_ptr<ViewIngestion> ingestion = make({{0, 0, 8, 0}}, false, 8, {{t}, true});
  ASSERT_TRUE(
      ingestion->write_chunk(0, data.data(), 8, MemoryLocation::kCpu, buffer.data(), -1).ok());
  // The second attempt must report the dtype again. Had the first failure marked the ingestion
  // finalized, the message would be a different one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(ingestion->finalize(MemoryLocation::kCpu, buffer.data(), -1).message(),
              "Unsupported dtype for view ingestion: torch.half");
    EXPECT_FALSE(ingestion->finalized());
  }
  // Still in the order streamed: the dtype is refused before any element is moved.
  EXPECT_EQ(buffer, data);
}

}  // namespace
}  // namespace marrowgate::store::loader
