/*
 * Tests the mapped source against an expected output built straight from the map, so that the
 * compiled program and its execution are judged independently. build() takes a draft map through
 * compilation to a ready source, and the helpers make pads, contiguous pieces and strided rows.
 * The tests cover reads and faults, creation checks, metrics at destruction, the strided
 * strategies (gather, block cache, row copies) and direct writes. Many expectations are on
 * counters and log lines, because different strategies return the same bytes. Allocation failures
 * are injected through a process-wide hook that the fixture clears.
 */
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source.h"

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/store/materialization/dataplane/sources/testing/byte_range_fixtures.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/sources/testing/bytes_source.h"
#include "core/store/materialization/dataplane/sources/testing/memfd_destination.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "glog/logging.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

using common::memory::testing::LogCapture;
using common::otel::testing::RecordingMeterProvider;
using testing::BytesSource;
using testing::pattern_bytes;
using Kind = ByteRangeSegmentKind;

using testing::pad;
using testing::recorded_metrics;
using testing::src;

// The output a map describes, byte by byte.
std::string reference(const ByteRangeMap& map, const std::vector<std::string>& sources) {
  std::string out(map.total_bytes, '\0');
  // Pad segments need no work, as the string starts out zeroed. Only segments are consulted, not
  // compiled runs, so a mistake in compiling or executing the program cannot also slip into the
  // expected value.
  for (const ByteRangeSegment& s : map.segments) {
    if (s.kind == Kind::kSource) {
      for (uint64_t b = 0; b < s.length; ++b) out[s.dst_offset + b] = sources[s.source_index][s.src_offset + b];
    }
  }
  return out;
}

// Appends `rows` rows of `len` bytes taken `stride` apart from `source`, starting at `at`.
void add_rows(ByteRangeMap& map, uint64_t rows, uint64_t len, uint64_t stride, uint64_t at,
              uint32_t source) {
  // map.total_bytes serves as the output cursor, so rows are packed back to back while their
  // sources stay apart. Four rows of 4096 with stride 8192 from 1000, added at total 10, land at
  // 10, 4106, 8202 and 12298 and come from 1000, 9192, 17384 and 25576.
  for (uint64_t r = 0; r < rows; ++r) {
    map.segments.push_back(src(map.total_bytes, len, at + r * stride, source));
    map.total_bytes += len;
  }
}

// Lets as few as two rows form a strided run, so small maps exercise the strided code. The block
// target sets the rows per block: with a stride of 8192, a target of 2 * 8192 gives two rows.
ByteMappingConfig strided_config(uint64_t block_target = 16ull << 20) {
  ByteMappingConfig c;
  c.strided_run_min_ranges = 2;
  c.strided_block_target_bytes = block_target;
  return c;
}

// Keeps the map next to the source because make_byte_range_map may hand back something other than
// the draft; expected bytes are taken from this map. `source` is null when creation failed.
struct Built {
  ByteRangeMap map;
  std::shared_ptr<const ByteRangeProgram> program;
  std::unique_ptr<ByteRangeMappedSource> source;
};

// The source is created from the same map the program was compiled from, which is what Create
// requires. Tests that need a mismatch between the two call Create themselves.
Built build(ByteRangeMap draft, std::vector<std::shared_ptr<SeekableSource>> sources,
            ByteMappingConfig config = {}, ByteRangeMappedSource::Options options = {}) {
  Built b;
  absl::StatusOr<ByteRangeMap> map = make_byte_range_map(std::move(draft));
  EXPECT_TRUE(map.ok()) << map.status();
  b.map = *map;
  absl::StatusOr<std::shared_ptr<const ByteRangeProgram>> program =
      ByteRangeProgram::get_or_compile(ByteRangeProgramKey(config, "test"), b.map);
  EXPECT_TRUE(program.ok()) << program.status();
  b.program = *program;
  absl::StatusOr<std::unique_ptr<ByteRangeMappedSource>> source =
      ByteRangeMappedSource::Create(b.map, b.program, std::move(sources), std::move(options));
  EXPECT_TRUE(source.ok()) << source.status();
  if (source.ok()) b.source = std::move(*source);
  return b;
}

std::string read(ByteRangeMappedSource& s, uint64_t offset, uint64_t len) {
  // The buffer starts with a non-zero fill, so a pad that was skipped instead of zeroed shows up
  // as a difference. A failed read is reported and yields an empty string.
  std::string out(len, '\x55');
  absl::StatusOr<uint64_t> n = s.read_at(offset, out.data(), len);
  EXPECT_TRUE(n.ok()) << n.status();
  out.resize(n.ok() ? *n : 0);
  return out;
}

// A mixed space: pad, a contiguous piece of source 0, 4 strided rows of source 1, a pad.
struct Mixed {
  std::vector<std::string> bytes{pattern_bytes(300, 1), pattern_bytes(64 * 1024, 2)};
  // The output layout is pad [0, 3), contiguous [3, 10) from offset 100 of source 0, rows [10,
  // 16394) from source 1, and pad [16394, 16399). total_bytes is set to 10 by hand because
  // add_rows appends at that position.
  ByteRangeMap draft() const {
    ByteRangeMap m{0, 2, {}};
    m.segments.push_back(pad(0, 3));
    m.segments.push_back(src(3, 7, 100, 0));
    m.total_bytes = 10;
    add_rows(m, 4, 4096, 8192, 1000, 1);
    m.segments.push_back(pad(m.total_bytes, 5));
    m.total_bytes += 5;
    return m;
  }
  // Makes new source objects on each call, so settings changed on one test's sources do not carry
  // over to another's.
  std::vector<std::shared_ptr<SeekableSource>> sources() const {
    return {std::make_shared<BytesSource>(bytes[0]), std::make_shared<BytesSource>(bytes[1])};
  }
};

TEST(ByteRangeMappedSourceTest, ReadsEveryRunKindInOutputOrder) {
  Mixed mixed;
  Built b = build(mixed.draft(), mixed.sources(), strided_config());
  ASSERT_NE(b.source, nullptr);
  // Guards the test itself: if the rows were not compiled as a strided run, the byte comparisons
  // would still pass but the strided path would go untested.
  ASSERT_TRUE(b.program->has_strided_runs);
  const std::string want = reference(b.map, mixed.bytes);
  const uint64_t total = want.size();
  ASSERT_EQ(b.source->total_bytes(), total);

  struct Case {
    const char* name;
    uint64_t offset, len, want_len;
  };
  // The offsets sit on run borders. "strided_into_pad" starts at 16298, which is byte 4000 of row
  // 3, so it takes the row's last 96 bytes and then the 5 pad bytes. "inside_one_row" starts at
  // byte 7 of row 1.
  const Case cases[] = {
      {"whole", 0, total, total},
      {"empty", 5, 0, 0},
      {"at_end", total, 4, 0},
      {"past_end", total + 100, 4, 0},
      {"tail", total - 10, 100, 10},
      {"pad_into_contiguous", 1, 5, 5},
      {"contiguous_into_strided", 8, 5000, 5000},
      {"inside_one_row", 10 + 4096 + 7, 100, 100},
      {"strided_into_pad", 10 + 3 * 4096 + 4000, 101, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one source whose counters only grow, so differences are compared rather than
    // totals.
    const uint64_t before = b.source->counters().output_bytes;
    std::string got = read(*b.source, c.offset, c.len);
    ASSERT_EQ(got.size(), c.want_len);
    // The offset is clamped because substr throws for a position past the end, which "past_end"
    // would otherwise trigger.
    EXPECT_EQ(got, want.substr(std::min(c.offset, total), c.want_len));
    EXPECT_EQ(b.source->counters().output_bytes - before, c.want_len);
    // The same bytes as runs (zeros for pads, the sources' runs, strided rows through scratch).
    // Those bytes count as output once, the strided ones read through scratch included.
    std::string runs;
    // Much smaller than a row, so strided bytes have to arrive in many pieces; the lambda copies
    // each piece at once because the buffer is overwritten by the next.
    uint8_t scratch[100];
    const uint64_t before_runs = b.source->counters().output_bytes;
    absl::StatusOr<uint64_t> handed = b.source->read_runs_at(
        c.offset, c.len, scratch, sizeof(scratch), [&runs](const uint8_t* p, uint64_t n) {
          runs.append(reinterpret_cast<const char*>(p), n);
        });
    ASSERT_TRUE(handed.ok()) << handed.status();
    EXPECT_EQ(*handed, c.want_len);
    EXPECT_EQ(runs, got);
    EXPECT_EQ(b.source->counters().output_bytes - before_runs, c.want_len);
  }
  // Sequential reads follow one cursor.
  std::string first(8, '\0'), second(8, '\0');
  // The first read covers the 3 pad bytes and 5 contiguous ones, the second the last 2 contiguous
  // bytes and 6 of row 0, so the cursor is followed across both run borders.
  ASSERT_EQ(*b.source->read(first.data(), 8), 8u);
  ASSERT_EQ(*b.source->read(second.data(), 8), 8u);
  EXPECT_EQ(first + second, want.substr(0, 16));
}

// The faults hit source 0, whose 7-byte run starts at source offset 100. The 20-byte read places
// the 3 pad bytes first and then meets the fault, which must surface as an error and not as a
// count of 3 or 9.
TEST(ByteRangeMappedSourceTest, SourceFaultsFailTheRead) {
  Mixed mixed;
  struct Case {
    const char* name;
    uint64_t short_at, short_by;
    absl::Status read_error;
    absl::StatusCode want;
    const char* message;
  };
  // Falling short by 1 leaves 6 of 7 bytes, and by 7 leaves none. Both must give the same data
  // loss, since a zero count inside the space is not the end of it. A source's own error keeps its
  // code and message.
  const Case cases[] = {
      {"short_contiguous", 100, 1, absl::OkStatus(), absl::StatusCode::kDataLoss,
       "short read while executing byte range program"},
      {"zero_bytes_inside_space", 100, 7, absl::OkStatus(), absl::StatusCode::kDataLoss,
       "short read while executing byte range program"},
      {"failed_read", UINT64_MAX, 0, absl::UnavailableError("disk gone"),
       absl::StatusCode::kUnavailable, "disk gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto zero = std::make_shared<BytesSource>(mixed.bytes[0]);
    zero->short_at = c.short_at;
    zero->short_by = c.short_by;
    zero->read_error = c.read_error;
    Built b = build(mixed.draft(), {zero, std::make_shared<BytesSource>(mixed.bytes[1])});
    std::string out(20, '\0');
    absl::StatusOr<uint64_t> n = b.source->read_at(0, out.data(), out.size());
    EXPECT_EQ(n.status().code(), c.want);
    EXPECT_EQ(n.status().message(), c.message);
    // The pad bytes were written, but output is counted only for reads that succeed as a whole.
    EXPECT_EQ(b.source->counters().output_bytes, 0u);
    // The source stays usable: the pad before the fault still reads.
    EXPECT_EQ(read(*b.source, 0, 3), std::string(3, '\0'));
  }
}

// First the refusals, each breaking one requirement, then the direct-write decision together with
// the reasons it logs.
TEST(ByteRangeMappedSourceTest, CreateChecksAndDirectWriteDecision) {
  const std::string bytes = pattern_bytes(64);
  auto direct = std::make_shared<BytesSource>(bytes);
  direct->direct = true;
  auto plain = std::make_shared<BytesSource>(bytes);
  // Output [0, 8) comes from source 0, [8, 16) is a pad and [16, 24) comes from source 1, so the
  // decision depends on both sources.
  const ByteRangeMap two{24, 2, {src(0, 8, 0, 0), pad(8, 8), src(16, 8, 0, 1)}};
  auto program = ByteRangeProgram::get_or_compile(ByteRangeProgramKey({}, "test"), two);
  ASSERT_TRUE(program.ok());

  struct Refused {
    const char* name;
    ByteRangeMap map;
    std::shared_ptr<const ByteRangeProgram> program;
    std::vector<std::shared_ptr<SeekableSource>> sources;
    const char* message;
  };
  // Each case passes the checks that come before the one it targets. In the last, offset 57 plus
  // length 8 ends at 65 in a 64-byte source; the program of `two` can still be used because the
  // totals agree at 24.
  const Refused refused[] = {
      {"no_program", two, nullptr, {direct, direct}, "ByteRangeMappedSource requires a program"},
      {"totals_differ", {8, 2, {src(0, 8, 0)}}, *program, {direct, direct},
       "ByteRangeMappedSource map/program total_bytes mismatch"},
      {"missing_source", two, *program, {direct},
       "ByteRangeMappedSource missing sources for map"},
      {"null_source", two, *program, {direct, nullptr},
       "ByteRangeMappedSource requires non-null sources"},
      {"segment_one_byte_too_long", {24, 2, {src(0, 8, 57, 0), pad(8, 8), src(16, 8, 0, 1)}},
       *program, {direct, direct},
       "ByteRangeMappedSource map references out-of-bounds source bytes"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    LogCapture log(1);
    auto s = ByteRangeMappedSource::Create(c.map, c.program, c.sources, {"refused"});
    EXPECT_EQ(s.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(s.status().message(), c.message);
    // The other refusals return before an object exists, so this line can be expected only here.
    if (std::string(c.name) == "segment_one_byte_too_long") {
      // The object was built before the bounds check: its destruction line is written.
      EXPECT_EQ(log.count("mw_profile ByteRangeMappedSource destructor timings path=refused"), 1);
    }
  }

  struct Decision {
    const char* name;
    ByteMappingConfig config;
    ByteRangeMap map;
    std::vector<std::shared_ptr<SeekableSource>> sources;
    bool enable;
    const char* reasons;
  };
  // Two rows of 4096 with stride 8192 end at source byte 12288, inside the 16384-byte source. That
  // source accepts direct writes, so its refusal can come only from the option and the strided
  // run.
  ByteRangeMap strided{0, 1, {}};
  add_rows(strided, 2, 4096, 8192, 0, 0);
  auto big = std::make_shared<BytesSource>(pattern_bytes(16384));
  big->direct = true;
  // In the last case both reasons appear and no source is named, because sources are asked only
  // when nothing else has ruled direct writes out. The second case shows that the reason carries
  // the index of the source that refused.
  const Decision decisions[] = {
      {"all_direct", {}, two, {direct, direct}, true, "disable_reasons=none"},
      {"second_not_direct", {}, two, {direct, plain}, true, "disable_reasons=source_1_no_direct_write"},
      {"off_and_strided", strided_config(), strided, {big}, false,
       "disable_reasons=option_disabled,strided_runs"},
  };
  for (const Decision& d : decisions) {
    SCOPED_TRACE(d.name);
    LogCapture log(1);
    ByteRangeMappedSource::Options options;
    options.path = "decide";
    options.enable_direct_write = d.enable;
    Built b = build(d.map, d.sources, d.config, options);
    const bool supported = std::string(d.reasons) == "disable_reasons=none";
    EXPECT_EQ(b.source->supports_direct_write(), supported);
    EXPECT_EQ(b.source->supports_batched_direct_write(), supported);
    EXPECT_EQ(log.count(d.reasons), 1) << log.text();
    EXPECT_EQ(log.count(absl::StrCat("ByteRangeMappedSource::Create path=decide total_bytes=",
                                     d.map.total_bytes)),
              1);
    EXPECT_EQ(log.count(absl::StrCat("direct_write_supported=", supported ? 1 : 0)), 1);
  }
}

// The metrics are recorded in the destructor, so each source lives in its own block and the
// assertions follow the closing brace.
TEST(ByteRangeMappedSourceTest, DestructionRecordsMetrics) {
  RecordingMeterProvider& m = recorded_metrics();
  // The recorder is shared by the whole process, so a path distinct from those of other tests is
  // needed to pick out these sources; with_path sums only the measurements that carry it.
  const std::string path = "metrics-" + std::to_string(reinterpret_cast<uintptr_t>(&m));
  auto with_path = [&path](const char* name) {
    double sum = 0;
    for (const auto& x : recorded_metrics().measurements(name)) {
      if (common::otel::testing::attribute_string(x.attributes, "path") == path) sum += x.value;
    }
    return sum;
  };
  ByteRangeMappedSource::Options options;
  options.path = path;
  {
    // Unused: only the program's strided counts (here one refused group) and amplification 0.
    ByteRangeMap rows{0, 1, {}};
    add_rows(rows, 2, 4096, 8192, 0, 0);
    // With the default configuration the two rows are considered for a strided run and turned
    // down, which the program counts as one candidate and one fallback without a single read.
    Built b = build(rows, {std::make_shared<BytesSource>(pattern_bytes(16384))}, {}, options);
  }
  EXPECT_EQ(with_path("mw_byte_range_strided_runs_total"), 1);
  EXPECT_EQ(with_path("mw_byte_range_strided_fallback_runs_total"), 1);
  // A total of zero is not recorded at all, so this is a sum over no measurements. The histogram,
  // by contrast, does get its 0.
  EXPECT_EQ(with_path("mw_byte_range_output_bytes_total"), 0);
  EXPECT_EQ(with_path("mw_byte_range_base_read_calls_total"), 0);
  std::vector<RecordingMeterProvider::Measurement> amp =
      m.measurements("mw_byte_range_amplification_ratio");
  ASSERT_FALSE(amp.empty());
  // The histogram is not filtered by path; back() works because the source just destroyed made the
  // latest recording.
  EXPECT_EQ(amp.back().value, 0.0);
  {
    Mixed mixed;
    Built b = build(mixed.draft(), mixed.sources(), strided_config(), options);
    read(*b.source, 0, b.source->total_bytes());
  }
  // The sums for this path now include both sources, but the first read nothing, so these are the
  // second one's numbers: 16399 output bytes, pads of 3 + 5, and one block holding all 4 rows.
  EXPECT_EQ(with_path("mw_byte_range_output_bytes_total"), 10 + 4 * 4096 + 5);
  EXPECT_EQ(with_path("mw_byte_range_pad_bytes_total"), 8);
  EXPECT_EQ(with_path("mw_byte_range_strided_cache_misses_total"), 1);
  amp = m.measurements("mw_byte_range_amplification_ratio");
  // One block read of (4 - 1) * 8192 + 4096 bytes plus 7 contiguous bytes.
  EXPECT_DOUBLE_EQ(amp.back().value, (3.0 * 8192 + 4096 + 7) / (10 + 4 * 4096 + 5));
}

// A strided source of `rows` rows of `row_len` bytes, `stride` apart.
struct Strided {
  // The order matters: the initialiser of `bytes` uses rows and stride, so both must be declared
  // before it. The data also includes the gap after the last row.
  uint64_t rows, row_len, stride;
  std::string bytes = pattern_bytes(rows * stride, 3);
  ByteRangeMap draft() const {
    ByteRangeMap m{0, 1, {}};
    add_rows(m, rows, row_len, stride, 0, 0);
    return m;
  }
  std::string want() const { return reference(draft(), {bytes}); }
};

TEST(StridedRunTest, GathersStraightFromHostMemory) {
  Strided s{1100, 4096, 8192};
  // The source lives on the stack and the shared_ptr has an empty deleter, so ownership stays
  // here. `b` is declared later and therefore destroyed first, while the host memory is still
  // valid.
  CpuMemorySource host(s.bytes.data(), s.bytes.size());
  std::shared_ptr<SeekableSource> alias(&host, [](SeekableSource*) {});
  Built b = build(s.draft(), {alias}, strided_config());
  const std::string want = s.want();

  // 4 MiB over whole rows touches 1024 rows: one memory copy per row, no block.
  EXPECT_EQ(read(*b.source, 0, 4194304), want.substr(0, 4194304));
  ByteRangeMappedSource::Counters c = b.source->counters();
  EXPECT_EQ(c.base_read_calls, 1024u);
  EXPECT_EQ(c.base_read_bytes, 4194304u);
  EXPECT_EQ(c.cache_misses, 0u);
  // One byte less goes through the block cache.
  EXPECT_EQ(read(*b.source, 0, 4194303), want.substr(0, 4194303));
  EXPECT_EQ(b.source->counters().cache_misses, 1u);
  // A request that starts mid-row gathers the partial first row too.
  EXPECT_EQ(read(*b.source, 100, 4194304), want.substr(100, 4194304));
}

// The direct gather copies from host memory by address, so it checks each row against its source
// first. A program compiled from the map asks only for what the map's segments name, and Create
// checked those; a program that is not the map's (its size, its rows elsewhere) is refused at the
// first row past the source's end, and one whose run claims more bytes than its rows hold comes
// up short: neither reads past the source nor hands out bytes it did not copy.
TEST(StridedRunTest, ADirectGatherOfAProgramThatIsNotTheMapsIsRefused) {
  const std::string bytes = pattern_bytes(4 * 8192, 3);
  CpuMemorySource host(bytes.data(), bytes.size());
  std::shared_ptr<SeekableSource> alias(&host, [](SeekableSource*) {});
  ByteRangeMap map{0, 1, {}};
  add_rows(map, 4, 4096, 8192, 0, 0);  // rows 0, 8192, ...: inside the source
  struct Case {
    const char* name;
    uint64_t src_begin, rows;
    absl::Status want;
  };
  // The source has 32768 bytes. Starting at 8192, row 3 would begin at 8192 + 3 * 8192 = 32768,
  // just past the end. In the second case three rows hold 12288 bytes while the run claims 16384.
  const Case cases[] = {
      {"the last row past the source's end", 8192, 4,
       absl::OutOfRangeError("direct gather source range out of bounds")},
      {"a run longer than its rows", 0, 3, absl::DataLossError("direct gather short copy")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand, since a program compiled from the map would agree with it. The fields set
    // here are those needed for Create to accept the program and for read_at to reach the strided
    // path.
    auto program = std::make_shared<ByteRangeProgram>();
    program->runs = {{.kind = ByteRangeRunKind::kStrided,
                      .dst_begin = 0,
                      .dst_end = map.total_bytes,
                      .src_begin = c.src_begin,
                      .row_len = 4096,
                      .src_stride = 8192,
                      .rows = c.rows,
                      .rows_per_block = 1}};
    program->run_offsets = {0};
    program->total_bytes = map.total_bytes;
    program->has_strided_runs = true;
    program->strided_block_max_bytes = 64ull << 20;
    ByteRangeMappedSource::Options options;
    // The whole space is only 16384 bytes, far below the default 4 MiB, so the threshold is
    // lowered to make the read take the gather.
    options.direct_gather_min_bytes = 4096;
    absl::StatusOr<std::unique_ptr<ByteRangeMappedSource>> source =
        ByteRangeMappedSource::Create(map, program, {alias}, options);
    // Creation succeeds because the totals match and the map's own segments are in bounds; the
    // mismatch has to be caught while reading.
    ASSERT_TRUE(source.ok()) << source.status();
    std::string out(map.total_bytes, '\0');
    EXPECT_EQ((*source)->read_at(0, out.data(), out.size()).status(), c.want);
    EXPECT_EQ((*source)->counters().cache_misses, 0u);  // the gather, not the block cache
    EXPECT_EQ((*source)->counters().output_bytes, 0u);
  }
}

TEST(StridedRunTest, BlockCacheHitsMissesAndRecycling) {
  // Two rows a block (target 2 strides).
  Strided s{8, 4096, 8192};
  auto source = std::make_shared<BytesSource>(s.bytes);
  Built b = build(s.draft(), {source}, strided_config(2 * 8192));
  // The hit and miss counts below depend on blocks covering rows 0-1, 2-3, 4-5 and 6-7, so the
  // block size is checked first.
  ASSERT_EQ(b.program->runs[0].rows_per_block, 2u);
  const std::string want = s.want();

  // Only 100 bytes are wanted, yet the whole block is read in one call. The gap after its last row
  // is left out, which makes 12288 bytes and not 16384.
  EXPECT_EQ(read(*b.source, 0, 100), want.substr(0, 100));
  ByteRangeMappedSource::Counters c = b.source->counters();
  EXPECT_EQ(c.cache_misses, 1u);
  EXPECT_EQ(c.base_read_calls, 1u);
  EXPECT_EQ(c.base_read_bytes, 8192u + 4096u);  // (2 - 1) * stride + row_len
  EXPECT_EQ(read(*b.source, 5000, 100), want.substr(5000, 100));  // row 1: same block
  c = b.source->counters();
  EXPECT_EQ(c.cache_hits, 1u);
  EXPECT_EQ(c.base_read_calls, 1u);

  // Rows 3 to 4 span two blocks; the second miss reuses the first block's buffer.
  LogCapture log(1);
  // The per-block log line is compared at verbosity 2, which is raised just for this read and put
  // back so the rest of the run stays quiet.
  FLAGS_v = 2;
  EXPECT_EQ(read(*b.source, 3 * 4096, 2 * 4096), want.substr(3 * 4096, 2 * 4096));
  FLAGS_v = 0;
  c = b.source->counters();
  // Row 3 is in block 2-3 and row 4 in block 4-5, so this read adds two misses to the first. Each
  // of the two loads finds a cached block to recycle, hence two reuse lines.
  EXPECT_EQ(c.cache_misses, 3u);
  EXPECT_EQ(log.count("reused_block=1"), 2) << log.text();
  // Counts bytes copied out of blocks to the caller, not bytes read into them: 100 + 100 + 8192.
  EXPECT_EQ(c.pack_bytes, 100u + 100u + 2 * 4096u);
}

// The hook is a plain function pointer and cannot capture state, so the countdown is a global. It
// is not atomic, which is enough for a test that reads from one thread.
uint64_t g_failures_left = 0;
bool fail_all(uint64_t) { return true; }
bool fail_counted(uint64_t) {
  if (g_failures_left == 0) return false;
  --g_failures_left;
  return true;
}

// The hook applies to the whole process, so it is cleared after each test, even when an ASSERT
// leaves the body early; otherwise later tests would see failing allocations.
class StridedFallbackTest : public ::testing::Test {
 protected:
  void TearDown() override { ByteRangeMappedSource::set_block_allocation_hook_for_testing(nullptr); }
};

TEST_F(StridedFallbackTest, FailedAllocationsFallBackToRowCopiesForGood) {
  Strided s{6, 4096, 8192};
  auto source = std::make_shared<BytesSource>(s.bytes);
  Built b = build(s.draft(), {source}, strided_config());
  const std::string want = s.want();
  ByteRangeMappedSource::set_block_allocation_hook_for_testing(&fail_all);
  // From byte 100, 12288 bytes touch four rows in pieces of 3996, 4096, 4096 and 100, which is why
  // four base reads are expected below.
  EXPECT_EQ(read(*b.source, 100, 3 * 4096), want.substr(100, 3 * 4096));
  ByteRangeMappedSource::Counters c = b.source->counters();
  EXPECT_EQ(c.strided_fallback_runs, 1u);
  EXPECT_EQ(c.base_read_calls, 4u);  // one read per row piece
  ByteRangeMappedSource::set_block_allocation_hook_for_testing(nullptr);
  // Later reads of the run keep copying rows: no block is looked up again.
  EXPECT_EQ(read(*b.source, 0, want.size()), want);
  c = b.source->counters();
  // The one miss dates from the read that fell back. With the hook cleared a block could be
  // allocated again, so an unchanged count shows that the run remembers its fallback.
  EXPECT_EQ(c.cache_misses, 1u);
  EXPECT_EQ(c.strided_fallback_runs, 1u);
  EXPECT_EQ(c.base_read_calls, 4u + 6u);
}

TEST_F(StridedFallbackTest, AHalvedBlockStillHoldsTheRowBeingRead) {
  // Four rows a block; the first allocation fails, the halved block must hold row 3.
  Strided s{8, 4096, 8192};
  auto source = std::make_shared<BytesSource>(s.bytes);
  Built b = build(s.draft(), {source}, strided_config(4 * 8192));
  ASSERT_EQ(b.program->runs[0].rows_per_block, 4u);
  // Only the first attempt fails, so the retry with half the rows succeeds and the run does not
  // fall back.
  g_failures_left = 1;
  ByteRangeMappedSource::set_block_allocation_hook_for_testing(&fail_counted);
  const std::string want = s.want();
  // Reads the last 4086 bytes of row 3 and the first 10 of row 4. The full block would be rows
  // 0-3; a half that simply kept the first two rows would miss row 3, so the halved block has to
  // be rows 2-3.
  EXPECT_EQ(read(*b.source, 3 * 4096 + 10, 4096), want.substr(3 * 4096 + 10, 4096));
  ByteRangeMappedSource::Counters c = b.source->counters();
  EXPECT_EQ(c.strided_fallback_runs, 0u);
  EXPECT_EQ(c.cache_misses, 2u);  // rows 2-3, then the block of row 4
}

// Row copies fail the read with the source's failure, or DATA_LOSS when a row comes up short:
// both while a run falls back and once it has fallen back.
TEST_F(StridedFallbackTest, RowCopyFailuresFailTheRead) {
  const absl::Status broken = absl::UnavailableError("disk gone");
  const std::string short_row = "short read while executing strided row copy";
  struct Case {
    const char* name;
    bool fallen_back_before;  // an earlier read has made the run copy rows for good
    bool fail_reads;          // else row 1 (source offset 8192) comes up one byte short
    absl::StatusCode code;
    std::string message;
  };
  // The two failures are crossed with the two moments at which they can strike. A source error
  // passes through unchanged, while a short row gets a message of its own, different from the one
  // for contiguous runs.
  const Case cases[] = {
      {"read_fails_while_falling_back", false, true, absl::StatusCode::kUnavailable, "disk gone"},
      {"short_row_while_falling_back", false, false, absl::StatusCode::kDataLoss, short_row},
      {"read_fails_once_fallen_back", true, true, absl::StatusCode::kUnavailable, "disk gone"},
      {"short_row_once_fallen_back", true, false, absl::StatusCode::kDataLoss, short_row},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Strided s{4, 4096, 8192};
    auto source = std::make_shared<BytesSource>(s.bytes);
    Built b = build(s.draft(), {source}, strided_config());
    ByteRangeMappedSource::set_block_allocation_hook_for_testing(&fail_all);
    if (c.fallen_back_before) {
      // This small read must succeed in order to put the run into fallback, so the source's fault
      // is set only afterwards.
      EXPECT_EQ(read(*b.source, 0, 10), s.want().substr(0, 10));
      ASSERT_EQ(b.source->counters().strided_fallback_runs, 1u);
    }
    if (c.fail_reads) {
      source->read_error = broken;
    } else {
      source->short_at = 8192;
      source->short_by = 1;
    }
    std::string out(3 * 4096, '\0');
    absl::StatusOr<uint64_t> n = b.source->read_at(0, out.data(), out.size());
    EXPECT_EQ(n.status().code(), c.code);
    EXPECT_EQ(n.status().message(), c.message);
    // One in all four cases: a run already in fallback is not counted again, and a failing row
    // copy does not undo the count.
    EXPECT_EQ(b.source->counters().strided_fallback_runs, 1u);
    ByteRangeMappedSource::set_block_allocation_hook_for_testing(nullptr);
  }
}

TEST_F(StridedFallbackTest, ShortBlockReadIsDataLossAndKeepsTheRunNormal) {
  Strided s{4, 4096, 8192};
  auto source = std::make_shared<BytesSource>(s.bytes);
  // The block starts at source offset 0, so this fault makes the block read itself come up one
  // byte short.
  source->short_at = 0;
  source->short_by = 1;
  Built b = build(s.draft(), {source}, strided_config());
  std::string out(100, '\0');
  absl::StatusOr<uint64_t> n = b.source->read_at(0, out.data(), out.size());
  EXPECT_EQ(n.status().code(), absl::StatusCode::kDataLoss);
  EXPECT_EQ(n.status().message(), "short read while executing byte range program");
  // Fallback is a response to missing memory, not to missing data, so a short block read fails the
  // call and leaves the run on the block path.
  EXPECT_EQ(b.source->counters().strided_fallback_runs, 0u);
  // No read starts at this offset, so the fault is switched off.
  source->short_at = UINT64_MAX;
  EXPECT_EQ(read(*b.source, 0, 100), s.want().substr(0, 100));
  // The second read misses again, which shows that the incomplete block was not put in the cache.
  EXPECT_EQ(b.source->counters().cache_misses, 2u);
}

// Four threads read overlapping parts of one run through a cache that holds a single block, so
// they keep replacing each other's block. A buffer rewritten while another thread copies from it
// would show up as wrong bytes.
TEST(StridedRunTest, ConcurrentReadersShareTheBlockCache) {
  Strided s{64, 4096, 3 * 4096};
  auto source = std::make_shared<BytesSource>(s.bytes);
  // The stride is 3 * 4096 and the target four strides, so a block has four rows and covers 16384
  // output bytes.
  Built b = build(s.draft(), {source}, strided_config(4 * 3 * 4096));
  const std::string want = s.want();
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t k = 0; k < 40; ++k) {
        // Fixed arithmetic keeps the offsets repeatable while spreading the threads over the
        // space. Lengths run from 3000 to 5991 by thread, so the longer reads cross rows and
        // sometimes blocks, and the min keeps them inside the space.
        const uint64_t offset = ((k * 7919 + t * 104729) % want.size());
        const uint64_t len = std::min<uint64_t>(want.size() - offset, 3000 + 997 * t);
        std::string out(len, '\0');
        absl::StatusOr<uint64_t> n = b.source->read_at(offset, out.data(), len);
        // Threads only count mismatches; the single assertion comes after the joins.
        if (!n.ok() || *n != len || out != want.substr(offset, len)) mismatches.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A grant over `dst` cut into windows at the given offsets.
DirectWriteGrant grant_over(std::string& dst, std::vector<std::pair<uint64_t, uint64_t>> windows) {
  // A window's destination offset equals its position in `dst`, so offsets in operations can be
  // read as string indices. The windows hold raw pointers, so `dst` must outlive the grant and
  // must not be resized.
  DirectWriteGrant g;
  for (auto [offset, length] : windows) {
    g.windows.push_back({offset, reinterpret_cast<uint8_t*>(dst.data()) + offset, length});
  }
  return g;
}

TEST(ByteRangeDirectWriteTest, RefusedWhenSwitchedOff) {
  auto direct = std::make_shared<BytesSource>(pattern_bytes(32));
  direct->direct = true;
  ByteRangeMappedSource::Options options;
  options.enable_direct_write = false;
  // The map is one contiguous run of a source that accepts direct writes, which leaves the option
  // as the only reason to refuse.
  Built b = build({8, 1, {src(0, 8, 0)}}, {direct}, {}, options);
  EXPECT_FALSE(b.source->supports_direct_write());
  std::string dst(8, '\0');
  DirectWriteGrant g = grant_over(dst, {{0, 8}});
  DirectWriteOp op{0, 0, 8};
  EXPECT_EQ(b.source->direct_write(0, 0, 8, g).status().message(),
            "direct write not supported for byte range program");
  EXPECT_EQ(b.source->batched_direct_write(&op, 1, g).status().code(),
            absl::StatusCode::kUnimplemented);
  // Each refused call counts once, the single-range form and the batch alike.
  EXPECT_EQ(b.source->counters().direct_write_fallback_calls, 2u);
}

TEST(ByteRangeDirectWriteTest, WritesThroughWindowsLikeTheReadPath) {
  const std::vector<std::string> bytes{pattern_bytes(64, 4), pattern_bytes(64, 5)};
  // The output is pad [0, 6), source 0 over [6, 18) from its byte 10, and source 1 over [18, 30)
  // from its byte 20.
  const ByteRangeMap draft{30, 2, {pad(0, 6), src(6, 12, 10, 0), src(18, 12, 20, 1)}};
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "batched sources" : "per-operation sources");
    auto s0 = std::make_shared<BytesSource>(bytes[0]);
    auto s1 = std::make_shared<BytesSource>(bytes[1]);
    for (auto& s : {s0, s1}) s->direct = true, s->batched = batched;
    Built b = build(draft, {s0, s1});
    const std::string want = reference(b.map, bytes);

    // Three operations: the pad, the first part of source 0, the rest of source 0 and the start
    // of source 1; windows split at 4 (the pad is zeroed in two pieces) and at 20.
    std::string dst(100, '\x7f');
    DirectWriteGrant g = grant_over(dst, {{50, 4}, {54, 16}, {70, 30}});
    // The third operation covers output 11 to 23 and is split at 18: 7 bytes of source 0 and 5 of
    // source 1. The latter go to 68 through 72, across the window border at 70.
    const DirectWriteOp ops[] = {{0, 50, 6}, {6, 56, 5}, {11, 61, 12}};
    LogCapture log(1);
    FLAGS_v = 2;
    absl::StatusOr<uint64_t> n = b.source->batched_direct_write(ops, 3, g);
    FLAGS_v = 0;
    ASSERT_TRUE(n.ok()) << n.status();
    EXPECT_EQ(*n, 23u);
    EXPECT_EQ(dst.substr(50, 23), want.substr(0, 23));
    // lowered_steps counts the source pieces without the pad: two for source 0 and one for source
    // 1, in one group per source.
    EXPECT_EQ(log.count("lowered_steps=3 source_groups=2 pad_steps=1"), 1) << log.text();
    ByteRangeMappedSource::Counters c = b.source->counters();
    EXPECT_EQ(c.direct_write_calls, 1u);
    EXPECT_EQ(c.direct_write_bytes, 23u);
    EXPECT_EQ(c.pad_bytes, 6u);
    EXPECT_EQ(c.base_read_calls, 3u);  // two operations of source 0, one of source 1
    if (batched) {
      EXPECT_EQ(s0->batch_sizes(), std::vector<size_t>{2});
      EXPECT_EQ(s1->batch_sizes(), std::vector<size_t>{1});
      EXPECT_EQ(c.direct_write_fallback_calls, 0u);
    } else {
      // Without batches the three pieces are written one by one, while the fallback counter goes
      // up per group, so it reads 2 and not 3.
      EXPECT_EQ(s0->direct_writes.load() + s1->direct_writes.load(), 3);
      EXPECT_EQ(c.direct_write_fallback_calls, 2u);  // one per group
    }

    // The single-range form over the whole space.
    std::string whole(30, '\x7f');
    DirectWriteGrant wg = grant_over(whole, {{0, 3}, {3, 27}});
    // The length of 100 is clipped to the 30 bytes of the space, and the window border at 3 falls
    // inside the pad.
    EXPECT_EQ(*b.source->direct_write(0, 0, 100, wg), 30u);
    EXPECT_EQ(whole, want);
    EXPECT_EQ(*b.source->direct_write(30, 0, 5, wg), 0u);
    EXPECT_EQ(*b.source->direct_write(3, 0, 0, wg), 0u);
    // The batch and the whole-space write make two; the calls that start at the end or ask for
    // nothing return 0 without being counted.
    EXPECT_EQ(b.source->counters().direct_write_calls, 2u);
  }
}

// A destination that is a file gets its pads and runs through it: zeros where the memfd held
// other bytes, and nothing at all when a window is missing.
TEST(ByteRangeDirectWriteTest, PadsAndRunsReachAFileBackedDestination) {
  const std::string bytes = pattern_bytes(64, 6);
  auto inner = std::make_shared<CpuMemorySource>(bytes.data(), bytes.size());
  Built b = build({30, 1, {pad(0, 6), src(6, 12, 10, 0), pad(18, 2), src(20, 10, 40, 0)}}, {inner});
  const std::string want = reference(b.map, {bytes});
  testing::MemfdDestination dest(40);
  ASSERT_TRUE(dest.ok());
  // The operations meet at 7, one byte into the first contiguous run, so that run has to be split
  // between them.
  const DirectWriteOp ops[] = {{0, 0, 7}, {7, 7, 23}};
  // Byte 10 belongs to no window. The first operation is fully covered, yet the file must stay
  // untouched, which shows that coverage is checked for the whole batch up front.
  DirectWriteGrant hole = dest.grant({{0, 10}, {11, 19}}, 5);
  EXPECT_EQ(b.source->batched_direct_write(ops, 2, hole).status().message(),
            "No direct-write window covers requested range");
  EXPECT_EQ(dest.bytes(), std::string(40, '\x7f'));
  DirectWriteGrant g = dest.grant({{0, 4}, {4, 26}}, 5);
  ASSERT_EQ(*b.source->batched_direct_write(ops, 2, g), 30u);
  // The grant starts 5 bytes into the 40-byte file, so 5 bytes on either side of the 30 written
  // must keep their old value.
  EXPECT_EQ(dest.bytes(), std::string(5, '\x7f') + want + std::string(5, '\x7f'));
}

TEST(ByteRangeDirectWriteTest, BatchIsCheckedBeforeAnythingIsWritten) {
  auto s0 = std::make_shared<BytesSource>(pattern_bytes(64));
  s0->direct = true;
  s0->batched = true;
  Built b = build({16, 1, {pad(0, 4), src(4, 12, 0)}}, {s0});
  struct Case {
    const char* name;
    std::vector<DirectWriteOp> ops;
    std::vector<std::pair<uint64_t, uint64_t>> windows;
    absl::StatusCode code;
    const char* message;
  };
  // Most cases pair a valid first operation with a bad second one, so writing as the checks go
  // along would already have altered dst. In the 16-byte space 8 + 9 ends at 17; 4 + UINT64_MAX
  // would wrap to 3 if summed without a check.
  const Case cases[] = {
      {"extends_past_end", {{0, 0, 4}, {8, 4, 9}}, {{0, 32}}, absl::StatusCode::kDataLoss,
       "byte range direct-write op extends beyond EOF"},
      {"starts_at_end", {{0, 0, 4}, {16, 4, 1}}, {{0, 32}}, absl::StatusCode::kDataLoss,
       "byte range direct-write op starts beyond EOF"},
      {"window_hole", {{0, 0, 16}}, {{0, 7}, {8, 8}}, absl::StatusCode::kInvalidArgument,
       "No direct-write window covers requested range"},
      {"lengths_overflow", {{0, 0, 4}, {0, 0, UINT64_MAX}}, {{0, 32}},
       absl::StatusCode::kInvalidArgument, "byte range direct-write batch exceeds size_t range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dst(32, '\x7f');
    DirectWriteGrant g = grant_over(dst, c.windows);
    absl::StatusOr<uint64_t> n = b.source->batched_direct_write(c.ops.data(), c.ops.size(), g);
    EXPECT_EQ(n.status().code(), c.code);
    EXPECT_EQ(n.status().message(), c.message);
    EXPECT_EQ(dst, std::string(32, '\x7f'));
  }
  // A source that refuses batches is written operation by operation.
  s0->batched_error = absl::FailedPreconditionError("no batches today");
  std::string dst(16, '\x7f');
  DirectWriteGrant g = grant_over(dst, {{0, 16}});
  const DirectWriteOp all{0, 0, 16};
  EXPECT_EQ(*b.source->batched_direct_write(&all, 1, g), 16u);
  EXPECT_EQ(dst, std::string(4, '\0') + pattern_bytes(64).substr(0, 12));
  s0->batched_error = absl::DataLossError("torn");
  EXPECT_EQ(b.source->batched_direct_write(&all, 1, g).status().message(), "torn");
}

// An underlying source that reports fewer bytes than it was asked to write fails the write on
// every road: the single range, a batched group, and a group written operation by operation.
TEST(ByteRangeDirectWriteTest, AShortUnderlyingWriteIsDataLoss) {
  struct Case {
    const char* name;
    bool batched_call;    // batched_direct_write of the mapped source, else direct_write
    bool batched_source;  // the underlying source takes batches
    const char* message;
  };
  // Each road has its own message, so the text proves which one was taken. The two batched calls
  // differ only in whether the underlying source accepts batches.
  const Case cases[] = {
      {"direct_write", false, true, "short direct write while executing byte range program"},
      {"grouped", true, true, "short grouped direct write while executing byte range program"},
      {"fallback", true, false, "short direct-write fallback while executing byte range program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s0 = std::make_shared<BytesSource>(pattern_bytes(64));
    s0->direct = true;
    s0->batched = c.batched_source;
    // The source reports one byte fewer than the 12 it was asked for; the 4 pad bytes do not
    // involve it.
    s0->write_short_by = 1;
    Built b = build({16, 1, {pad(0, 4), src(4, 12, 0)}}, {s0});
    std::string dst(16, '\x7f');
    DirectWriteGrant g = grant_over(dst, {{0, 16}});
    const DirectWriteOp all{0, 0, 16};
    absl::StatusOr<uint64_t> n =
        c.batched_call ? b.source->batched_direct_write(&all, 1, g) : b.source->direct_write(0, 0, 16, g);
    EXPECT_EQ(n.status().code(), absl::StatusCode::kDataLoss);
    EXPECT_EQ(n.status().message(), c.message);
    // Neither total moves on failure, although the pad and part of the source bytes may already be
    // in dst.
    EXPECT_EQ(b.source->counters().output_bytes, 0u);
    EXPECT_EQ(b.source->counters().direct_write_bytes, 0u);
  }
}

TEST(ByteRangeDirectWriteTest, StridedRunsAreNotDirectWritable) {
  Strided s{2, 4096, 8192};
  auto source = std::make_shared<BytesSource>(s.bytes);
  // The source itself accepts direct writes and the option is on by default, so the refusal comes
  // from the strided run alone.
  source->direct = true;
  Built b = build(s.draft(), {source}, strided_config());
  EXPECT_FALSE(b.source->supports_direct_write());
}

}  // namespace
}  // namespace marrowgate::store::loader
