/*
 * Follows a byte-range map through its whole life: a draft is checked and normalised, the map and
 * the settings are hashed into 16-byte fingerprints, and a program of runs is compiled from them
 * and shared through a process-wide cache. Refusals are compared by their full message, and
 * fingerprints against bytes assembled by hand, so a change of wording or serialisation shows up
 * here. Programs compiled by one case stay cached for later ones. The cache case therefore first
 * pushes its own maps out, measures counter differences, and depends on the order of its
 * statements.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/store/materialization/dataplane/sources/testing/byte_range_fixtures.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/sources/byte_range_program.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

using common::otel::testing::RecordingMeterProvider;
using Kind = ByteRangeSegmentKind;

using testing::pad;
using testing::recorded_metrics;
using testing::src;

TEST(MakeByteRangeMapTest, RefusesMalformedDrafts) {
  struct Case {
    const char* name;
    ByteRangeMap draft;
    const char* message;
  };
  // A map of pads alone still needs a source, and a map of zero bytes may not hold even an empty
  // segment. In length_overflows the end 4 + UINT64_MAX would wrap round to 3, which is below 8,
  // so the bound has to be tested without adding offset and length.
  const Case cases[] = {
      {"no_sources", {8, 0, {pad(0, 8)}}, "byte range map num_sources must be > 0"},
      {"empty_space_with_segment",
       {0, 1, {src(0, 0, 0)}},
       "byte range map total_bytes is zero with non-empty segments"},
      {"no_segments", {8, 1, {}}, "byte range map does not cover total_bytes"},
      {"bad_source", {8, 1, {src(0, 8, 0, 1)}}, "byte range map segment source_index out of range"},
      {"overlap",
       {8, 1, {src(0, 4, 0), src(2, 4, 100)}},
       "byte range map contains overlapping segments"},
      {"equal_offsets",
       {8, 1, {src(0, 4, 0), pad(0, 8)}},
       "byte range map contains overlapping segments"},
      {"gap", {8, 1, {src(0, 4, 0), src(5, 3, 5)}}, "byte range map contains destination gaps"},
      {"late_start", {8, 1, {src(4, 4, 0)}}, "byte range map contains destination gaps"},
      {"short", {8, 1, {src(0, 4, 0)}}, "byte range map does not cover total_bytes"},
      {"dst_at_end",
       {8, 1, {src(0, 8, 0), src(8, 1, 0)}},
       "byte range map segment dst_offset out of bounds"},
      {"length_past_end", {8, 1, {src(4, 5, 0)}}, "byte range map segment length out of bounds"},
      {"length_overflows",
       {8, 1, {src(4, UINT64_MAX, 0)}},
       "byte range map segment length out of bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ByteRangeMap> got = make_byte_range_map(c.draft);
    EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(got.status().message(), c.message);
  }
}

TEST(MakeByteRangeMapTest, NormalisesDrafts) {
  struct Case {
    const char* name;
    ByteRangeMap draft;
    std::vector<ByteRangeSegment> want;
  };
  // Merging needs both sides to continue: output 0..4 from source 100 joins output 4..8 from 104,
  // but not from 200 or from another source. The last case shows that empty segments go before
  // sources are checked, since its zero-length segment names source 7 of 1 and is still accepted.
  const Case cases[] = {
      {"empty", {0, 0, {}}, {}},
      {"continuing_sources_merge", {8, 1, {src(0, 4, 100), src(4, 4, 104)}}, {src(0, 8, 100)}},
      {"jump_in_source_stays", {8, 1, {src(0, 4, 100), src(4, 4, 200)}},
       {src(0, 4, 100), src(4, 4, 200)}},
      {"other_source_stays", {8, 2, {src(0, 4, 100), src(4, 4, 104, 1)}},
       {src(0, 4, 100), src(4, 4, 104, 1)}},
      {"pads_merge_and_are_cleared",
       {8, 1, {{Kind::kPad, 0, 4, 77, 9}, pad(4, 4)}},
       {pad(0, 8)}},
      // The source segment starts where the pad's cleared source offsets would continue, so
      // only the kinds keep them apart; the same holds the other way round.
      {"pad_never_merges_with_source", {8, 1, {pad(0, 4), src(4, 4, 4)}},
       {pad(0, 4), src(4, 4, 4)}},
      {"source_never_merges_with_pad", {8, 1, {src(0, 4, 0), pad(4, 4)}},
       {src(0, 4, 0), pad(4, 4)}},
      {"reverse_order_and_empty_bad_source_dropped",
       {12, 1, {src(8, 4, 50), src(3, 0, 0, 7), pad(4, 4), src(0, 4, 20)}},
       {src(0, 4, 20), pad(4, 4), src(8, 4, 50)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ByteRangeMap> got = make_byte_range_map(c.draft);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->segments, c.want);
    EXPECT_EQ(got->total_bytes, c.draft.total_bytes);
    EXPECT_EQ(got->num_sources, c.draft.num_sources);
  }
}

TEST(ByteRangeMapFingerprintTest, HashesTheVersionedSerialisation) {
  // The length 17 covers the label without its terminator; the zero byte that ends the label in
  // the hashed data is appended by hand on the next line.
  std::string empty_bytes("byte_range_map_v1", 17);
  empty_bytes.push_back('\0');
  empty_bytes += std::string(8, '\0');                   // total_bytes
  // These eight bytes are two little-endian u32 values, the source count 3 and the segment count
  // 0. The explicit length is needed because the literal contains zero bytes, which would
  // otherwise end the string after the first byte.
  empty_bytes += std::string("\x03\0\0\0\0\0\0\0", 8);   // num_sources 3, no segments
  std::vector<uint8_t> digest = common::sha256(empty_bytes.data(), empty_bytes.size());
  absl::StatusOr<ByteRangeFingerprint> fp = byte_range_map_fingerprint({0, 3, {}});
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(std::vector<uint8_t>(fp->begin(), fp->end()),
            std::vector<uint8_t>(digest.begin(), digest.begin() + 16));

  // One segment: kind as u32, dst, length, source index, then source offset.
  std::string one("byte_range_map_v1", 17);
  one.push_back('\0');
  // Appends the low `width` bytes of v, least significant first, whatever the host's byte order:
  // 0x1234 with width 8 gives 34 12 and six zero bytes.
  auto le = [&one](uint64_t v, int width) {
    for (int i = 0; i < width; ++i) one.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // The header is total 16, 2 sources and 1 segment; the segment follows as kind 0, destination 0,
  // length 16, source 1 and offset 0x1234.
  le(16, 8), le(2, 4), le(1, 4), le(0, 4), le(0, 8), le(16, 8), le(1, 4), le(0x1234, 8);
  digest = common::sha256(one.data(), one.size());
  fp = byte_range_map_fingerprint({16, 2, {src(0, 16, 0x1234, 1)}});
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(std::vector<uint8_t>(fp->begin(), fp->end()),
            std::vector<uint8_t>(digest.begin(), digest.begin() + 16));

  // The source count is hashed by itself, so two maps with identical segments differ when one
  // merely declares a further source.
  EXPECT_NE(*byte_range_map_fingerprint({16, 2, {src(0, 16, 0)}}),
            *byte_range_map_fingerprint({16, 3, {src(0, 16, 0)}}));
  EXPECT_EQ(byte_range_map_fingerprint({8, 0, {}}).status().message(),
            "byte range map num_sources must be > 0");
}

TEST(ByteRangeConfigFingerprintTest, CoversOnlyCompilationSettings) {
  const ByteMappingConfig base;
  std::string bytes("byte_range_config_v1", 20);
  bytes.push_back('\0');
  auto le = [&bytes](uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // These are the default settings in serialised order. A changed default breaks this comparison
  // just as a changed field order or width does.
  le(1, 1), le(128, 4), le(4096, 8), le(8, 4), le(16 << 20, 8), le(64 << 20, 8);
  std::vector<uint8_t> digest = common::sha256(bytes.data(), bytes.size());
  ByteRangeFingerprint fp = byte_range_config_fingerprint(base);
  EXPECT_EQ(std::vector<uint8_t>(fp.begin(), fp.end()),
            std::vector<uint8_t>(digest.begin(), digest.begin() + 16));

  ByteMappingConfig other = base;
  other.disk_source_prefetch_depth = 9;
  other.enable_direct_write_at = false;
  other.program_cache_entries = 3;
  EXPECT_EQ(byte_range_config_fingerprint(other), fp);
  // The amplification limit decides whether a group becomes a strided run, so two values of it
  // must not share a cached program.
  other.strided_max_amplification = 9;
  EXPECT_NE(byte_range_config_fingerprint(other), fp);
}

// Rows of `len` bytes at source offsets first + r * stride, back to back in the output.
ByteRangeMap rows_map(uint64_t rows, uint64_t len, uint64_t stride, uint64_t first = 0) {
  ByteRangeMap map{rows * len, 1, {}};
  // rows_map(2, 4096, 8192) gives output 0..4096 from source 0 and output 4096..8192 from source
  // 8192. The output has no holes while the source has a gap of 4096 bytes between rows.
  for (uint64_t r = 0; r < rows; ++r) map.segments.push_back(src(r * len, len, first + r * stride));
  return map;
}

std::shared_ptr<const ByteRangeProgram> compile(ByteMappingConfig config, ByteRangeMap map,
                                                std::string path = "test") {
  absl::StatusOr<std::shared_ptr<const ByteRangeProgram>> p =
      ByteRangeProgram::get_or_compile(ByteRangeProgramKey(config, std::move(path)), std::move(map));
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
  // and null is returned.
  EXPECT_TRUE(p.ok()) << p.status();
  return p.ok() ? *p : nullptr;
}

TEST(ByteRangeProgramTest, CompilesPadContiguousAndStridedRuns) {
  ByteMappingConfig two_rows;
  two_rows.strided_run_min_ranges = 2;

  auto empty = compile({}, {0, 0, {}});
  EXPECT_TRUE(empty->runs.empty());
  EXPECT_TRUE(empty->run_offsets.empty());

  auto strided = compile(two_rows, rows_map(2, 4096, 8192));
  ASSERT_EQ(strided->runs.size(), 1u);
  // The 2048 rows per block are the default 16 MiB divided by the stride of 8192. The figure is
  // not cut down to the run's own 2 rows; that is left to the loading of a block.
  ByteRangeRun want{ByteRangeRunKind::kStrided, 0, 8192, 0, 0, 0, 4096, 8192, 2,
                    /*rows_per_block=*/2048};
  EXPECT_EQ(strided->runs[0], want);
  EXPECT_TRUE(strided->has_strided_runs);
  EXPECT_EQ(strided->strided_candidates, 1u);
  EXPECT_EQ(strided->strided_fallbacks, 0u);
  EXPECT_EQ(strided->strided_block_max_bytes, 64u << 20);

  // A block may not span more than the maximum: rows of the maximum length get one row a block.
  ByteMappingConfig small = two_rows;
  small.strided_block_max_bytes = 8192;
  small.strided_min_row_len_bytes = 1;
  // One row spans 8192 bytes, exactly the maximum, while two would span 16384 + 8192 = 24576.
  auto capped = compile(small, rows_map(3, 8192, 16384));
  ASSERT_EQ(capped->runs.size(), 1u);
  EXPECT_EQ(capped->runs[0].rows_per_block, 1u);

  struct Refused {
    const char* name;
    ByteMappingConfig config;
    ByteRangeMap map;
  };
  ByteMappingConfig off = two_rows;
  off.enable_strided_execution = false;
  ByteMappingConfig no_amp = two_rows;
  no_amp.strided_max_amplification = 0;
  ByteMappingConfig huge_amp = two_rows;
  huge_amp.strided_max_amplification = UINT32_MAX;
  huge_amp.strided_min_row_len_bytes = 1;
  huge_amp.strided_block_max_bytes = UINT64_MAX;
  // The cases refuse a two-row group for one reason apiece: 2 rows against the default minimum of
  // 128, a stride of 9 rows against a limit of 8, a row of 4095 bytes against 4096, the switch,
  // and a limit of zero.
  const Refused refused[] = {
      {"default_min_rows", {}, rows_map(2, 4096, 8192)},
      {"stride_beyond_amplification", two_rows, rows_map(2, 4096, 9 * 4096)},
      {"short_rows", two_rows, rows_map(2, 4095, 8192)},
      {"switched_off", off, rows_map(2, 4096, 8192)},
      {"zero_amplification", no_amp, rows_map(2, 4096, 8192)},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    auto p = compile(c.config, c.map);
    ASSERT_EQ(p->runs.size(), 2u);
    EXPECT_EQ(p->runs[0].kind, ByteRangeRunKind::kContiguous);
    EXPECT_EQ(p->runs[1].kind, ByteRangeRunKind::kContiguous);
    EXPECT_EQ(p->runs[1].src_offset, c.map.segments[1].src_offset);
    // A group counts as a candidate once its rows match the pattern, even with strided execution
    // switched off; the refusal is counted separately.
    EXPECT_EQ(p->strided_candidates, 1u);
    EXPECT_EQ(p->strided_fallbacks, 1u);
    EXPECT_FALSE(p->has_strided_runs);
  }
  // An amplification limit whose product with the row length overflows refuses the group.
  auto wide = compile(huge_amp, rows_map(2, 1ull << 40, 3ull << 40));
  EXPECT_FALSE(wide->has_strided_runs);
  EXPECT_EQ(wide->strided_fallbacks, 1u);
}

TEST(ByteRangeProgramTest, GroupBreaksAtARowOffTheStrideAndResumes) {
  ByteMappingConfig config;
  config.strided_run_min_ranges = 2;
  // Rows 0..2 at stride 8192, then a row off the pattern, then rows 4..5 at a new stride.
  ByteRangeMap map{6 * 4096, 1,
                   {src(0, 4096, 0), src(4096, 4096, 8192), src(8192, 4096, 16384),
                    src(12288, 4096, 100000), src(16384, 4096, 110000),
                    src(20480, 4096, 120000)}};
  // The source steps by 8192 twice, then jumps by 83616 from 16384 to 100000, which closes the
  // first group. The steps of 10000 that follow stay below 8 * 4096 = 32768, so the second group
  // is strided too.
  auto p = compile(config, map);
  ASSERT_EQ(p->runs.size(), 2u);
  EXPECT_EQ(p->runs[0].kind, ByteRangeRunKind::kStrided);
  EXPECT_EQ(p->runs[0].rows, 3u);
  // The broken row starts a new group with the two after it.
  EXPECT_EQ(p->runs[1].kind, ByteRangeRunKind::kStrided);
  EXPECT_EQ(p->runs[1].dst_begin, 12288u);
  EXPECT_EQ(p->runs[1].rows, 3u);
  EXPECT_EQ(p->runs[1].src_stride, 10000u);
  EXPECT_EQ(p->run_offsets, (std::vector<uint64_t>{0, 12288}));

  // Pads and a plain contiguous segment between strided groups.
  ByteRangeMap mixed{10, 2, {pad(0, 3), src(3, 4, 50, 1), pad(7, 3)}};
  auto q = compile({}, mixed);
  ASSERT_EQ(q->runs.size(), 3u);
  EXPECT_EQ(q->runs[0], (ByteRangeRun{ByteRangeRunKind::kPad, 0, 3}));
  EXPECT_EQ(q->runs[1], (ByteRangeRun{ByteRangeRunKind::kContiguous, 3, 7, 1, 50}));
  // The runs begin at 0, 3 and 7, so offset 6 still belongs to the run that begins at 3, and 9 to
  // the last one.
  EXPECT_EQ(q->find_run(0), 0u);
  EXPECT_EQ(q->find_run(6), 1u);
  EXPECT_EQ(q->find_run(9), 2u);
}

TEST(ByteRangeProgramCacheTest, SharesProgramsAndEvictsLeastRecentlyUsed) {
  RecordingMeterProvider& m = recorded_metrics();
  auto hits = [&m] { return m.counter_sum("mw_byte_range_program_cache_hits_total"); };
  auto misses = [&m] { return m.counter_sum("mw_byte_range_program_cache_misses_total"); };
  auto evictions = [&m] { return m.counter_sum("mw_byte_range_program_cache_evictions_total"); };

  ByteMappingConfig config;
  config.program_cache_entries = 8;
  ByteMappingConfig one = config;
  one.program_cache_entries = 1;
  const ByteRangeMap a{40, 1, {src(0, 40, 1000)}};
  const ByteRangeMap b{40, 1, {src(0, 40, 2000)}};
  // The cache is process-wide: a capacity of one keeps only the map compiled with it, so entries
  // of `a` and `b` left by an earlier run of this test go first.
  compile(one, ByteRangeMap{40, 1, {src(0, 40, 3000)}}, "");
  // Counters add up over the whole process, so the checks below compare differences from a
  // starting value.
  const double h0 = hits(), m0 = misses();

  auto first = compile(config, a, "one");
  auto second = compile(config, a, "two");  // path is not part of the identity
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(misses() - m0, 1);
  EXPECT_EQ(hits() - h0, 1);

  // Another value of a setting that does not change compilation is the same entry.
  ByteMappingConfig same = config;
  same.disk_source_prefetch_depth = 7;
  same.enable_direct_write_at = false;
  EXPECT_EQ(compile(same, a).get(), first.get());

  // Capacity 1: a second map evicts the first (counted), and the first misses again.
  const double e1 = evictions();
  // Two entries are cached here, the map at 3000 and `a`. Dropping to a capacity of one removes
  // the older without counting it; making room for `b` then evicts `a`, and that is the one
  // eviction counted.
  compile(one, b, "p");
  EXPECT_EQ(evictions() - e1, 1);
  const double m1 = misses();
  auto again = compile(one, a, "p");
  EXPECT_EQ(misses() - m1, 1);
  // `first` is still held, so its address cannot have been reused and different pointers really
  // mean a second compilation.
  EXPECT_NE(again.get(), first.get());
  EXPECT_EQ(first->runs, again->runs);  // holders keep evicted programs alive

  // No path: evictions are not counted. Shrinking the capacity never counts.
  const double e2 = evictions();
  compile(one, b, "");
  ByteMappingConfig zero = config;
  zero.program_cache_entries = 0;  // taken as 1
  // `b` is looked up after `a`, which leaves `a` as the least recently used entry, the one that
  // goes when the capacity shrinks. That lookup of `b` is itself a hit, so h2 must be taken after
  // it.
  compile(config, a, "x");
  compile(config, b, "x");
  const double h2 = hits();
  compile(zero, b, "x");  // drops a silently, then hits b
  EXPECT_EQ(hits() - h2, 1);
  EXPECT_EQ(evictions() - e2, 0);
  const double m2 = misses();
  compile(zero, a, "x");
  EXPECT_EQ(misses() - m2, 1);
  EXPECT_EQ(evictions() - e2, 1);  // b made room for a: counted

  // Errors of normalisation come back unchanged.
  absl::StatusOr<std::shared_ptr<const ByteRangeProgram>> bad =
      ByteRangeProgram::get_or_compile(ByteRangeProgramKey(config, "x"), {8, 1, {}});
  EXPECT_EQ(bad.status().message(), "byte range map does not cover total_bytes");
}

}  // namespace
}  // namespace marrowgate::store::loader
