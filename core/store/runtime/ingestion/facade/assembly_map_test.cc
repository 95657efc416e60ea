/*
 * Exercises the assembly map from its pure steps up to the full build: index sizing, range and
 * piece normalisation, mapping target segments onto pieces, then whole builds against a fake
 * global store client. The build tests register views and replicas with the fake, build a map, and
 * check which source serves which bytes, which canonical bytes are missing and how the transports
 * ended. A lease reports its end to the client when it is destroyed, so expectations about
 * completed transports depend on whether the map is still alive at that point.
 */
#include "core/store/runtime/ingestion/facade/assembly_map.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime::ingestion {
namespace {

using components::ArtifactViewRecord;
using components::TransportCompletionOutcome;
using components::testing::FakeGlobalStoreClient;
using loader::ByteRangeSegment;
using loader::ByteRangeSegmentKind;

// The size is the furthest end, not a sum: [0,10] and [4,2] end at 10 and 6, which gives 10, since
// tensors may overlap in the layout. At the upper limit, offset 18446744073709551614 with size 1
// still fits as UINT64_MAX, while one byte further wraps and is refused.
TEST(CanonicalIndexTotalSizeTest, ReadsTheLargestEndAndRefusesHostileIndexes) {
  struct Case {
    const char* name;
    std::string json;
    absl::StatusCode want_code;
    uint64_t want_size;
    const char* want_message;  // prefix
  };
  // In the case with skipped members, [5] has one item and is passed over, while [2,3,"rest"] is
  // read by its first two items and ends at 2 + 3 = 5.
  const Case cases[] = {
      {"largest end, not the sum", R"({"a":[0,10],"b":[4,2]})", absl::StatusCode::kOk, 10, ""},
      {"short arrays and non-arrays skipped", R"({"a":[5],"b":"x","c":[2,3,"rest"],"d":{}})",
       absl::StatusCode::kOk, 5, ""},
      {"only an empty tensor", R"({"a":[0,0,[0],[1],"torch.uint8",0]})",
       absl::StatusCode::kInvalidArgument, 0, "canonical index total_size is zero"},
      {"no members", "{}", absl::StatusCode::kInvalidArgument, 0,
       "canonical index total_size is zero"},
      {"empty text", "", absl::StatusCode::kInvalidArgument, 0,
       "canonical index JSON must not be empty"},
      {"syntax error", R"({"a":[0,1)", absl::StatusCode::kInvalidArgument, 0,
       "Failed to parse canonical index JSON: "},
      {"comments are not JSON", "{/*x*/}", absl::StatusCode::kInvalidArgument, 0,
       "Failed to parse canonical index JSON: "},
      {"array", "[[0,4]]", absl::StatusCode::kInvalidArgument, 0,
       "canonical index JSON must be an object"},
      // Held to the document bounds before it is parsed, a member it would skip included.
      {"nested too deep",
       R"({"a":[0,10],"d":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       absl::StatusCode::kInvalidArgument, 0,
       "canonical index JSON nests containers deeper than 64 levels"},
      {"string offset", R"({"a":["0",4]})", absl::StatusCode::kInvalidArgument, 0,
       "canonical index entry offset and size must be numbers for tensor a"},
      {"fractions truncated", R"({"a":[1.5,4.9],"b":[0,2.0]})", absl::StatusCode::kOk, 5, ""},
      // -4 is 2^64 - 4 as an unsigned number: the end wraps past 64 bits.
      {"negative size", R"({"a":[8,-4]})", absl::StatusCode::kOutOfRange, 0,
       "canonical index entry offset + size overflows for tensor a"},
      {"negative fraction", R"({"a":[8,-4.5]})", absl::StatusCode::kOutOfRange, 0,
       "canonical index entry offset + size overflows for tensor a"},
      {"number past 64 bits", R"({"a":[0,18446744073709551616]})", absl::StatusCode::kOutOfRange,
       0, "canonical index entry offset or size does not fit 64 bits for tensor a"},
      {"end past 64 bits", R"({"a":[18446744073709551615,1]})", absl::StatusCode::kOutOfRange, 0,
       "canonical index entry offset + size overflows for tensor a"},
      {"largest representable end", R"({"a":[18446744073709551614,1]})", absl::StatusCode::kOk,
       UINT64_MAX, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<uint64_t> size = canonical_index_total_size(c.json);
    ASSERT_EQ(size.status().code(), c.want_code) << size.status();
    if (size.ok()) {
      EXPECT_EQ(*size, c.want_size);
    } else {
      // Only the prefix is compared, because what follows "Failed to parse canonical index JSON: "
      // is the parser's own wording. The substr call also copes with a message shorter than the
      // prefix, which then simply compares unequal.
      EXPECT_EQ(size.status().message().substr(0, std::string(c.want_message).size()),
                c.want_message);
    }
  }
}

TEST(CanonicalRangesTest, NormalisesAndFormats) {
  std::vector<CanonicalRange> ranges = {{100, 0}, {50, 10}, {0, 10}, {10, 5}, {52, 2}};
  normalize_canonical_ranges(ranges);
  // [0,10) and [10,15) only touch, yet merge into [0,15). [52,54) lies inside [50,60), so merging
  // must keep the larger end; taking the end of the last range merged would shrink the result to
  // [50,54).
  EXPECT_EQ(ranges, (std::vector<CanonicalRange>{{0, 15}, {50, 10}}));

  const std::vector<CanonicalRange> two = {{0, 4096}, {8192, 100}};
  EXPECT_EQ(format_canonical_ranges(two, 5), "[0+4096), [8192+100)");
  const std::vector<CanonicalRange> one = {{7, 3}};
  EXPECT_EQ(format_canonical_ranges(one, 5), "[7+3)");
  const std::vector<CanonicalRange> seven = {{0, 1}, {2, 1},  {4, 1}, {6, 1},
                                             {8, 1}, {10, 1}, {12, 1}};
  EXPECT_EQ(format_canonical_ranges(seven, 5), "[0+1), [2+1), [4+1), [6+1), [8+1), ...");
  // A limit of 0 still prints the first range, so a message about missing bytes names at least one
  // place.
  EXPECT_EQ(format_canonical_ranges(seven, 0), "[0+1), ...");
}

// Cutting the front off a piece must advance its view offset by the same amount. Source 1 holds
// canonical 0 at view offset 500; with bytes 0 to 60 already served by source 0, its tail starts
// at canonical 60 and view offset 560.
TEST(AssemblyPiecesTest, OverlapsKeepTheLowerStartAndNeverShiftOffsets) {
  struct Case {
    const char* name;
    std::vector<AssemblyPiece> pieces;  // {canonical_offset, length, source, view_offset}
    std::vector<AssemblyPiece> want;
  };
  // A piece extends an earlier one of its source only if both advance alike: from {0, 60, 0, 100}
  // to {40, 60, 0, 140} the canonical and view offsets both grow by 40. With view offset 0
  // instead, the piece keeps its tail [60, 100) at view offset 0 + (60 - 40) = 20.
  const Case cases[] = {
      {"lower source wins at equal starts", {{0, 100, 1, 0}, {0, 100, 0, 0}}, {{0, 100, 0, 0}}},
      {"the other source serves only the tail",
       {{0, 60, 0, 0}, {0, 100, 1, 500}},
       {{0, 60, 0, 0}, {60, 40, 1, 560}}},
      {"a contained piece is dropped", {{0, 100, 0, 0}, {10, 20, 1, 0}}, {{0, 100, 0, 0}}},
      {"touching pieces stay apart",
       {{10, 10, 1, 0}, {0, 10, 0, 0}},
       {{0, 10, 0, 0}, {10, 10, 1, 0}}},
      {"same source continuing its view offsets extends",
       {{0, 60, 0, 100}, {40, 60, 0, 140}},
       {{0, 100, 0, 100}}},
      // The second piece holds canonical byte 40 at view offset 0, not at 140: extending the
      // first piece would read bytes 60..100 from the wrong offsets.
      {"same source not continuing keeps only its tail",
       {{0, 60, 0, 100}, {40, 60, 0, 0}},
       {{0, 60, 0, 100}, {60, 40, 0, 20}}},
      {"empty pieces dropped", {{0, 0, 0, 0}, {5, 5, 0, 0}}, {{5, 5, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AssemblyPiece> pieces = c.pieces;
    normalize_assembly_pieces(pieces);
    EXPECT_EQ(pieces, c.want);
  }
}

TEST(AssemblyByteRangeMapTest, MapsTargetsOntoPiecesAndCollectsMissingRanges) {
  // Source 0 holds canonical [0, 40) from view offset 0; source 1 holds [100, 150) from view
  // offset 8, so canonical and view offsets differ there and a mix-up of the two shows in the
  // results.
  const std::vector<AssemblyPiece> pieces = {{0, 40, 0, 0}, {100, 50, 1, 8}};
  // Target space: canonical [0, 60), 8 fill bytes, canonical [90, 150).
  const std::vector<AssemblyTargetSegment> targets = {
      {false, 0, 0, 60}, {true, 0, 60, 8}, {false, 90, 68, 60}};
  loader::ByteRangeMap map;
  // Starts with a stale range to show that the output is replaced, not appended to.
  std::vector<CanonicalRange> missing = {{1, 1}};
  ASSERT_TRUE(build_assembly_byte_range_map(targets, pieces, 2, 128, &map, &missing).ok());
  // Target [0, 60) runs past source 0 at 40 and leaves [40, 60) unserved; target [90, 150) begins
  // 10 bytes before source 1 and leaves [90, 100). The fill between them adds nothing. The call
  // still returns OK, so callers have to look at the missing ranges before using the map.
  EXPECT_EQ(missing, (std::vector<CanonicalRange>{{40, 20}, {90, 10}}));

  // Fully covered: validated, with pads and source offsets inside each piece.
  const std::vector<AssemblyTargetSegment> covered = {
      {false, 10, 0, 30}, {true, 0, 30, 2}, {false, 110, 32, 40}};
  ASSERT_TRUE(build_assembly_byte_range_map(covered, pieces, 2, 72, &map, &missing).ok());
  EXPECT_TRUE(missing.empty());
  // Expected fields are kind, target offset, length, source offset and source index. Canonical 110
  // lies 10 bytes into source 1's piece, which starts at view offset 8, hence source offset 18.
  // Pads carry zero for both source fields.
  EXPECT_EQ(map.segments,
            (std::vector<ByteRangeSegment>{{ByteRangeSegmentKind::kSource, 0, 30, 10, 0},
                                           {ByteRangeSegmentKind::kPad, 30, 2, 0, 0},
                                           {ByteRangeSegmentKind::kSource, 32, 40, 18, 1}}));

  // Fill segments alone never miss anything.
  const std::vector<AssemblyTargetSegment> fill = {{true, 0, 0, 16}};
  ASSERT_TRUE(build_assembly_byte_range_map(fill, {}, 1, 16, &map, &missing).ok());
  EXPECT_TRUE(missing.empty());

  EXPECT_EQ(build_assembly_byte_range_map(targets, pieces, 2, 128, nullptr, &missing).message(),
            "assembly map output must not be null");
  // UINT64_MAX + 2 wraps to 1, so without an overflow check this segment would look like one that
  // ends before it starts.
  const std::vector<AssemblyTargetSegment> wrapping = {{false, UINT64_MAX, 0, 2}};
  EXPECT_EQ(build_assembly_byte_range_map(wrapping, pieces, 2, 2, &map, &missing).code(),
            absl::StatusCode::kOutOfRange);
}

// Two float32 tensors of 64 bytes: a at [0, 64), b at [64, 128).
constexpr char kIndex[] =
    R"({"a":[0,64,[16],[1],"torch.float32",0],"b":[64,64,[16],[1],"torch.float32",0]})";
constexpr char kAssembly[] = "cgid:assembly-1";

// Builds run against one fake client per test, over the two-tensor index of 128 bytes. Views and
// replicas are registered separately, so a test can list a view that nobody holds.
class AssemblyMapTest : public ::testing::Test {
 protected:
  // The recorded coverage starts at 0 whatever the spec selects, even for the upper half of b. The
  // builds still place that piece at canonical 96, so positions come from the compiled plan and
  // not from this record. A replica_size of 0 means the view's own size; another value makes the
  // replica disagree with its view. The function returns void because ASSERT_TRUE needs that, and
  // a failed assertion leaves only this helper, not the test.
  void add_view(const std::string& view_id, const std::string& spec, uint64_t size,
                bool with_replica = true, uint64_t replica_size = 0) {
    ArtifactViewRecord view;
    view.view_id = view_id;
    view.view_spec_json = spec;
    view.view_size_bytes = size;
    view.canonical_total_bytes = 128;
    view.canonical_ranges = {{0, size}};
    client_->put_view(kAssembly, view);
    if (with_replica) {
      ASSERT_TRUE(client_
                      ->register_replica(kAssembly, "worker-x", DeviceKey{},
                                         common::memory::MemoryLocation::kCpu,
                                         replica_size != 0 ? replica_size : size, 1, view_id)
                      .ok());
    }
  }

  AssemblyMapRequest request() {
    // The request holds only a span of the targets, so the fixture owns the segments. Another call
    // to request() replaces them and can leave the span of an earlier request dangling; use each
    // request before making the next.
    segments_ = *canonical_target_segments(kIndex, 128);
    AssemblyMapRequest r;
    r.client = client_;
    r.assembly_id = kAssembly;
    r.canonical_index_json = kIndex;
    r.expected_canonical_size = 128;
    r.targets = segments_;
    r.target_size = 128;
    return r;
  }

  // Also checks that each transport was ended by its lease going out of scope rather than by an
  // explicit completion.
  std::vector<TransportCompletionOutcome> outcomes() const {
    std::vector<TransportCompletionOutcome> out;
    for (const auto& t : client_->completed_transports()) {
      EXPECT_EQ(t.detail, "lease_scope_exit");
      out.push_back(t.outcome);
    }
    return out;
  }

  // Map sources share ownership of the client, and the test keeps its own reference so that it can
  // read the completed transports after the map is gone.
  std::shared_ptr<FakeGlobalStoreClient> client_ = std::make_shared<FakeGlobalStoreClient>();
  std::vector<AssemblyTargetSegment> segments_;
};

constexpr char kOnlyA[] = R"({"tensors":{},"tensor_names":["a"]})";
// Without tensor_names the view takes in both tensors, 128 bytes; with ["a"] it holds only the 64
// bytes of a. An empty "tensors" object means no operations on them.
constexpr char kAll[] = R"({"tensors":{}})";
// The upper half of b: canonical [96, 128).
constexpr char kUpperB[] =
    R"({"tensors":{"b":{"ops":[{"type":"narrow","dim":0,"start":8,"length":8}]}},"tensor_names":["b"]})";

// The views are added in reverse to show that source indexes follow view id order, not insertion
// order. Both pieces start at canonical 0, so v1-a, as source 0, serves [0, 64) and v2-all is left
// with the tail [64, 128) at its view offset 64.
TEST_F(AssemblyMapTest, LowerViewIdServesSharedBytesAndTransportsEndWithTheMap) {
  add_view("v2-all", kAll, 128);
  add_view("v1-a", kOnlyA, 64);
  {
    absl::StatusOr<AssemblyMap> map = build_assembly_map(request(), std::nullopt);
    ASSERT_TRUE(map.ok()) << map.status();
    ASSERT_EQ(map->sources.size(), 2u);
    EXPECT_EQ(map->sources[0].view_id, "v1-a");
    EXPECT_TRUE(map->missing_ranges.empty());
    EXPECT_EQ(map->map.segments,
              (std::vector<ByteRangeSegment>{{ByteRangeSegmentKind::kSource, 0, 64, 0, 0},
                                             {ByteRangeSegmentKind::kSource, 64, 64, 64, 1}}));
    // Nothing may be completed while the map lives, since its sources are still to be read. The
    // enclosing block then destroys the map, which ends both leases before the outcomes are
    // checked.
    EXPECT_TRUE(client_->completed_transports().empty());
  }
  EXPECT_EQ(outcomes(),
            std::vector<TransportCompletionOutcome>(2, TransportCompletionOutcome::kCancelled));
}

// The narrow starts at element 8 of b, 8 * 4 = 32 bytes in, so the piece covers [96, 128). With a
// at [0, 64), the gap is [64, 96). A gap is reported in a successful result, not as an error.
TEST_F(AssemblyMapTest, UncoveredBytesAreReportedAsMissing) {
  add_view("v1-a", kOnlyA, 64);
  add_view("v3-upper-b", kUpperB, 32);
  absl::StatusOr<AssemblyMap> map = build_assembly_map(request(), std::nullopt);
  ASSERT_TRUE(map.ok()) << map.status();
  EXPECT_EQ(map->missing_ranges, (std::vector<CanonicalRange>{{64, 32}}));
  ASSERT_EQ(map->sources.size(), 2u);
}

// A view that is left out takes no source index, so v2-all becomes source 0. The two filters tell
// apart the NotFound cases: "v1-a" matches a view but yields no transport, while "nope" leaves no
// view to ask for.
TEST_F(AssemblyMapTest, ViewsWithoutReplicasAreLeftOut) {
  add_view("v1-a", kOnlyA, 64, /*with_replica=*/false);
  add_view("v2-all", kAll, 128);
  absl::StatusOr<AssemblyMap> map = build_assembly_map(request(), std::nullopt);
  ASSERT_TRUE(map.ok()) << map.status();
  ASSERT_EQ(map->sources.size(), 1u);
  EXPECT_EQ(map->sources[0].view_id, "v2-all");

  // The filter leaves only the view without a replica.
  EXPECT_EQ(
      build_assembly_map(request(), absl::flat_hash_set<std::string>{"v1-a"}).status().message(),
      "no available piece replicas for assembly_id=cgid:assembly-1");
  EXPECT_EQ(
      build_assembly_map(request(), absl::flat_hash_set<std::string>{"nope"}).status().message(),
      "no views found for assembly_id=cgid:assembly-1");
}

// The mismatch is only found once v2-all has its transport, because the size compared is that of
// the assigned replica. By then v1-a, earlier in id order, holds one too, so two transports have
// to be completed on the error path.
TEST_F(AssemblyMapTest, FailedBuildsCompleteEveryTransportObtained) {
  add_view("v1-a", kOnlyA, 64);
  add_view("v2-all", kAll, 128, /*with_replica=*/true, /*replica_size=*/100);
  absl::StatusOr<AssemblyMap> map = build_assembly_map(request(), std::nullopt);
  EXPECT_EQ(map.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(map.status().message(), "view size mismatch for view_id=v2-all expected=128 got=100");
  EXPECT_EQ(outcomes(),
            std::vector<TransportCompletionOutcome>(2, TransportCompletionOutcome::kCancelled));
}

// One record is repaired step by step, so that each call gets past the previous check and stops at
// the next. The views are passed in directly, which keeps a list_views call from coming before the
// transport request.
TEST_F(AssemblyMapTest, RefusesViewsWithoutCoverageOrOfAnotherSize) {
  ArtifactViewRecord bare;
  bare.view_id = "v";
  bare.view_spec_json = kAll;
  EXPECT_EQ(build_assembly_map_from_views(request(), {bare}).status().message(),
            "coverage metadata missing for view_id=v");
  bare.canonical_ranges = {{0, 128}};
  bare.canonical_total_bytes = 256;
  EXPECT_EQ(build_assembly_map_from_views(request(), {bare}).status().message(),
            "canonical size mismatch for view_id=v expected=128 got=256");
  // A transport failure other than NotFound ends the build.
  bare.canonical_total_bytes = 0;
  client_->fail_next(absl::DeadlineExceededError("no source assigned"));
  EXPECT_EQ(build_assembly_map_from_views(request(), {bare}).status().code(),
            absl::StatusCode::kDeadlineExceeded);
  EXPECT_TRUE(client_->completed_transports().empty());
}

// The canonical bytes a piece holding tensor w transposed (0, 1) still gives back, by the stored
// layout of w (uint8 unless named): the bytes its view tensor was written over that hold no
// element of w are missing unless another piece holds them.
TEST_F(AssemblyMapTest, ATransposedPieceClaimsOnlyTheBytesItGivesBack) {
  struct Case {
    const char* name;
    std::string w;  // the index entry of w
    std::vector<CanonicalRange> missing;
  };
  // Row gaps: strides [4,1] put elements at bytes 0, 1, 4 and 5, while the dense transposed tensor
  // is written over [0, 4). Bytes 2 and 3 are overwritten and hold no element, so {2, 2} is
  // missing; gap bytes 6 and 7 were not written and stay claimed. In the int16 case the blocks lie
  // at [0, 8) and [16, 24) and 16 bytes are written, which loses [8, 16). With storage offset 2
  // and row gaps, elements sit at 2, 3, 6 and 7, so only [0, 2) is lost.
  const Case cases[] = {
      {"contiguous", R"([0,4,[2,2],[2,1],"torch.uint8",0])", {}},
      {"dense in another order", R"([0,4,[2,2],[1,2],"torch.uint8",0])", {}},
      {"row gaps", R"([0,8,[2,2],[4,1],"torch.uint8",0])", {{2, 2}}},
      {"a gap between int16 blocks", R"([0,24,[2,2,2],[8,2,1],"torch.int16",0])", {{8, 8}}},
      {"storage offset", R"([0,8,[2,2],[2,1],"torch.uint8",4])", {{0, 4}}},
      {"storage offset and row gaps", R"([0,12,[2,2],[4,1],"torch.uint8",2])", {{0, 2}}},
      // Elements that share bytes are not worked out: none of the written bytes is claimed.
      {"shared elements", R"([0,8,[2,2],[0,1],"torch.uint8",0])", {{0, 4}}},
      // More row gaps than claims are cut for: none of the written bytes is claimed either.
      {"too many row gaps", R"([0,560000,[140000,2],[4,1],"torch.uint8",0])", {{0, 280000}}},
  };
  constexpr char kTransposeW[] =
      R"({"tensors":{"w":{"ops":[{"type":"transpose","dim0":0,"dim1":1}]}}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string index = absl::StrCat(R"({"w":)", c.w, "}");
    const uint64_t size = *canonical_index_total_size(index);
    const std::vector<AssemblyTargetSegment> targets = *canonical_target_segments(index, size);
    ArtifactViewRecord view;
    // The client outlives the loop iterations, so each case gets its own view id and cannot be
    // served by a replica registered for an earlier one.
    view.view_id = absl::StrCat("v-", c.name);
    view.view_spec_json = kTransposeW;
    view.view_size_bytes = size;
    view.canonical_total_bytes = size;
    view.canonical_ranges = {{0, size}};
    ASSERT_TRUE(client_
                    ->register_replica(kAssembly, "worker-x", DeviceKey{},
                                       common::memory::MemoryLocation::kCpu, size, 1, view.view_id)
                    .ok());
    // Starts from the fixture's request for the client and assembly id, then replaces the fields
    // tied to the index. They must change together, since the expected size, the targets and the
    // target size all derive from it.
    AssemblyMapRequest r = request();
    r.canonical_index_json = index;
    r.expected_canonical_size = size;
    r.targets = targets;
    r.target_size = size;
    absl::StatusOr<AssemblyMap> map = build_assembly_map_from_views(r, {view});
    ASSERT_TRUE(map.ok()) << map.status();
    EXPECT_EQ(map->missing_ranges, c.missing);
  }
}

}  // namespace
}  // namespace marrowgate::store::runtime::ingestion
