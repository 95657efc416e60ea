/*
 * Runs the scheduler over in-memory sources and checks four things from outside: the bytes in the
 * sink, the number of source reads, the recorded metrics and the free slices of the pinned pool.
 * The host tests write into a plain string through HostRun, while the GPU tests write into fake
 * device memory through GpuTarget. DeferredCopySink and InFlightRecordingSource work as a pair:
 * the sink holds copies back and the source counts them at each read, which makes the overlap of
 * reads and copies measurable. Metric checks depend on a distinct path label per run, because
 * measurements are filtered by that label.
 */
#include "core/store/materialization/dataplane/runtime/source_window_scheduler.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "core/common/gpu/async_copy_manager.h"
#include "core/common/gpu/testing/async_copy_manager_peer.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/store/materialization/dataplane/sinks/gpu_memory_sink.h"
#include "core/store/materialization/dataplane/sinks/target_layout_host_sink.h"
#include "core/store/materialization/dataplane/sources/testing/byte_range_fixtures.h"
#include "core/store/materialization/dataplane/sources/testing/bytes_source.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

using testing::BytesSource;
using testing::pad_segment;
using testing::recorded_metrics;
using testing::source_segment;

constexpr uint64_t KiB = 1024;
// The slice size of the pools built here, and so the largest window cap a pinned run accepts; the
// refusal test goes one byte above it.
constexpr uint64_t kSlice = 64 * KiB;

// Values repeat with a period of 251 bytes. That is a prime and no divisor of a KiB-sized step, so
// a block taken from an offset wrong by a few KiB differs: 4 KiB shifts the position by 80 within
// the period. The seed sets the sources apart.
std::string pattern(uint64_t n, uint8_t seed) {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

std::shared_ptr<common::memory::PinnedBufferPool> make_pool(size_t slices) {
  auto pool = common::memory::PinnedBufferPool::create(slices * kSlice, kSlice);
  // A function that returns a value cannot use ASSERT, so a failed creation is noted as a test
  // failure and the caller receives null.
  EXPECT_TRUE(pool.ok()) << pool.status();
  return pool.ok() ? *pool : nullptr;
}

// The bytes the map describes, computed segment by segment.
std::string expected_output(const ByteRangeMap& map, const std::vector<std::string>& sources) {
  // Starting from zeros means pad segments need no work below; just the source segments are copied
  // in.
  std::string out(map.total_bytes, '\0');
  for (const ByteRangeSegment& s : map.segments) {
    if (s.kind == ByteRangeSegmentKind::kPad) continue;
    out.replace(s.dst_offset, s.length, sources[s.source_index], s.src_offset, s.length);
  }
  return out;
}

// The sum recorded for `name` under the attribute path=`path`, and how often it was recorded.
struct Recorded {
  double sum = 0;
  int count = 0;
};
Recorded recorded(const std::string& name, const std::string& path) {
  Recorded r;
  for (const auto& m : recorded_metrics().measurements(name)) {
    // Other runs record under the same metric names, so without this filter the sums would mix
    // cases.
    if (common::otel::testing::attribute_string(m.attributes, "path") != path) continue;
    r.sum += m.value;
    ++r.count;
  }
  return r;
}

// Sources over bytes, a host sink over one buffer, and a run.
struct HostRun {
  // The output starts as dots, so a byte that was not written can be told from one that was filled
  // with zero.
  HostRun(std::vector<std::string> source_bytes, uint64_t total)
      : bytes(std::move(source_bytes)), out(total, '.') {
    for (const std::string& b : bytes) sources.push_back(std::make_shared<BytesSource>(b));
    TargetLayoutHostSink::Config config;
    // The sink gets the raw address of out, so the string must not be resized or moved after this
    // point.
    config.storages.push_back({reinterpret_cast<uint64_t>(out.data()), out.size(), {}, {}});
    sink = std::make_unique<TargetLayoutHostSink>(std::move(config));
  }
  absl::Status run(const SourceWindowScheduler::Options& options, const ByteRangeMap& map,
                   const std::shared_ptr<common::memory::PinnedBufferPool>& pool, bool pinned) {
    // run() takes an array of base-class pointers, and an array of shared_ptr<BytesSource> does
    // not convert to that, so the pointers are copied into a vector that lives through the call.
    std::vector<std::shared_ptr<SeekableSource>> as_sources(sources.begin(), sources.end());
    return SourceWindowScheduler::run(options, map, as_sources.data(), as_sources.size(), *sink,
                                      pool, std::chrono::milliseconds(0), pinned);
  }
  int reads() const {
    int n = 0;
    for (const auto& s : sources) n += s->reads.load();
    return n;
  }
  std::vector<std::string> bytes;
  std::vector<std::shared_ptr<BytesSource>> sources;
  std::string out;
  std::unique_ptr<TargetLayoutHostSink> sink;
};

// Each case gives the expected number of windows and bytes read, worked out by hand from the
// layout. The same expectations hold for plain and pinned staging, since the staging does not
// change how windows are formed.
TEST(SourceWindowSchedulerTest, ReadsInSourceOrderThroughMergedAndCappedWindows) {
  struct Case {
    const char* name;
    std::vector<uint64_t> source_sizes;
    ByteRangeMap map;
    // In the first three cases the pieces end at 4 KiB and resume at 100 KiB, a gap of 96 KiB. A
    // limit of 256 KiB lets them merge, while 64 KiB refuses although an amplification of 16 would
    // have allowed it.
    uint64_t max_gap;
    // Merging those pieces spans 104 KiB for 8 KiB of useful bytes, a factor of 13: too much for a
    // limit of 4, accepted at 16. With 0, even the 1 KiB gap of the fourth case is not bridged.
    uint32_t amplification;
    // A 300 KiB window cut at 64 KiB gives four full windows and one of 44 KiB, hence five reads.
    uint64_t cap;
    // Windows without useful bytes are left out. In gap_only_sub_windows_skipped the merged span
    // of 300 KiB is cut at 64, 128, 192 and 256 KiB; the data lies in 0 to 10 and 200 to 300 KiB,
    // so the second and third windows hold nothing but gap and three reads remain.
    uint64_t want_reads;       // windows read
    // Bridged gap bytes count as read. The three windows kept in gap_only_sub_windows_skipped are
    // read whole, 64 + 64 + 44 = 172 KiB, though just 110 KiB are useful. In
    // zero_fills_and_sources the 70-byte gap is bridged too, giving 16 KiB in four reads.
    uint64_t want_read_bytes;  // bytes read from the sources
  };
  // In output_order_is_not_read_order the first and last output pieces come from source 1 at 40
  // and 36 KiB. Sorted by source they touch and become one 8 KiB window, so three segments need
  // two reads, one per source.
  const Case cases[] = {
      {"far_apart_stay_two_windows",
       {200 * KiB},
       {8 * KiB, 1, {source_segment(0, 4 * KiB, 0), source_segment(4 * KiB, 4 * KiB, 100 * KiB)}},
       256 * KiB,
       4,
       0,
       2,
       8 * KiB},
      {"amplification_16_merges",
       {200 * KiB},
       {8 * KiB, 1, {source_segment(0, 4 * KiB, 0), source_segment(4 * KiB, 4 * KiB, 100 * KiB)}},
       256 * KiB,
       16,
       0,
       1,
       104 * KiB},
      {"gap_limit_refuses",
       {200 * KiB},
       {8 * KiB, 1, {source_segment(0, 4 * KiB, 0), source_segment(4 * KiB, 4 * KiB, 100 * KiB)}},
       64 * KiB,
       16,
       0,
       2,
       8 * KiB},
      {"amplification_0_never_merges",
       {64 * KiB},
       {8 * KiB, 1, {source_segment(0, 4 * KiB, 0), source_segment(4 * KiB, 4 * KiB, 5 * KiB)}},
       256 * KiB,
       0,
       0,
       2,
       8 * KiB},
      {"output_order_is_not_read_order",
       {64 * KiB, 64 * KiB},
       {12 * KiB,
        2,
        {source_segment(0, 4 * KiB, 40 * KiB, 1), source_segment(4 * KiB, 4 * KiB, 0, 0),
         source_segment(8 * KiB, 4 * KiB, 36 * KiB, 1)}},
       256 * KiB,
       4,
       0,
       2,
       12 * KiB},
      {"cap_cuts_300k_into_five",
       {300 * KiB},
       {300 * KiB, 1, {source_segment(0, 300 * KiB, 0)}},
       256 * KiB,
       4,
       64 * KiB,
       5,
       300 * KiB},
      {"gap_only_sub_windows_skipped",
       {300 * KiB},
       {110 * KiB,
        1,
        {source_segment(0, 10 * KiB, 0), source_segment(10 * KiB, 100 * KiB, 200 * KiB)}},
       256 * KiB,
       16,
       64 * KiB,
       3,
       172 * KiB},
      {"zero_fills_and_sources",
       {16 * KiB},
       {19 * KiB,
        1,
        {pad_segment(0, 3 * KiB), source_segment(3 * KiB, 8 * KiB, 8 * KiB),
         pad_segment(11 * KiB, 70), source_segment(11 * KiB + 70, 8 * KiB - 70, 0)}},
       256 * KiB,
       4,
       4 * KiB,
       4,
       16 * KiB},
      {"zeros_only", {1}, {100 * KiB, 1, {pad_segment(0, 100 * KiB)}}, 256 * KiB, 4, 4 * KiB, 0, 0},
  };
  for (const Case& c : cases) {
    for (bool pinned : {false, true}) {
      // Pinned staging refuses a cap of 0, so the uncapped cases run on the plain path alone.
      if (pinned && c.cap == 0) continue;
      const std::string path = std::string(c.name) + (pinned ? "/pinned" : "/plain");
      SCOPED_TRACE(path);
      std::vector<std::string> bytes;
      for (size_t i = 0; i < c.source_sizes.size(); ++i) {
        bytes.push_back(pattern(c.source_sizes[i], static_cast<uint8_t>(i)));
      }
      HostRun run(bytes, c.map.total_bytes);
      SourceWindowScheduler::Options options{c.max_gap, c.amplification, 2, c.cap, path};
      // Two slices match the prefetch depth of 2 set above. The plain run is handed the pool as
      // well and has to leave it full.
      auto pool = make_pool(2);
      ASSERT_TRUE(run.run(options, c.map, pool, pinned).ok());
      EXPECT_EQ(run.out, expected_output(c.map, bytes));
      // Reads equal windows here because every window is far below kPlainReadPieceBytes; a longer
      // plain window takes several reads.
      EXPECT_EQ(run.reads(), static_cast<int>(c.want_reads));
      EXPECT_EQ(recorded("mw_byte_range_base_read_calls_total", path).sum, c.want_reads);
      EXPECT_EQ(recorded("mw_byte_range_base_read_bytes_total", path).sum, c.want_read_bytes);
      EXPECT_EQ(recorded("mw_byte_range_output_bytes_total", path).sum, c.map.total_bytes);
      const Recorded ratio = recorded("mw_byte_range_amplification_ratio", path);
      EXPECT_EQ(ratio.count, 1);
      // The divisor is the whole output, zero fills included, so the ratio can fall below one: 16
      // KiB read for 19 KiB written in zero_fills_and_sources, and 0 for zeros_only.
      EXPECT_DOUBLE_EQ(ratio.sum, static_cast<double>(c.want_read_bytes) / c.map.total_bytes);
      EXPECT_EQ(pool->free_slices(), 2u);
    }
  }
}

// All these refusals have to come before the first source read, so every case also expects zero
// reads and no amplification record.
TEST(SourceWindowSchedulerTest, RefusesBadMapsSegmentsAndPinnedSettingsAndRecordsNothing) {
  struct Case {
    const char* name;
    ByteRangeMap map;
    // The count handed to run(), which can be smaller than the map claims: source_missing names
    // source 1 while one source is given, so index 1 is out of range.
    size_t sources_given;
    uint64_t cap;
    // With a prefetch depth of 2 two slots are needed, so a pool of one slice cannot supply them,
    // and the allocation timeout of 0 ms leaves no time to wait.
    size_t pool_slices;  // 0: no pool
    bool pinned;
    absl::StatusCode code;
    std::string message;  // empty: any
  };
  // past_the_source asks for 60 to 68 KiB of a 64 KiB source. overlapping_in_the_source reads 0 to
  // 4 and 2 to 6 KiB; its output ranges do not overlap, so the map itself is valid and the
  // scheduler's own check has to find the shared 2 KiB.
  const Case cases[] = {
      {"map_with_a_gap",
       {8 * KiB, 1, {source_segment(0, 4 * KiB, 0)}},
       1,
       0,
       0,
       false,
       absl::StatusCode::kInvalidArgument,
       ""},
      {"source_missing",
       {8 * KiB, 2, {source_segment(0, 8 * KiB, 0, 1)}},
       1,
       0,
       0,
       false,
       absl::StatusCode::kInvalidArgument,
       "source index out of range for source-ordered scheduler"},
      {"past_the_source",
       {8 * KiB, 1, {source_segment(0, 8 * KiB, 60 * KiB)}},
       1,
       0,
       0,
       false,
       absl::StatusCode::kInvalidArgument,
       "source-ordered scheduler segment out of bounds"},
      {"overlapping_in_the_source",
       {8 * KiB, 1, {source_segment(0, 4 * KiB, 0), source_segment(4 * KiB, 4 * KiB, 2 * KiB)}},
       1,
       0,
       0,
       false,
       absl::StatusCode::kInvalidArgument,
       "source-ordered scheduler found overlapping segments"},
      {"no_pool",
       {8 * KiB, 1, {source_segment(0, 8 * KiB, 0)}},
       1,
       4 * KiB,
       0,
       true,
       absl::StatusCode::kFailedPrecondition,
       "pinned_pool is required for pinned source-ordered scheduling"},
      {"cap_above_slice",
       {8 * KiB, 1, {source_segment(0, 8 * KiB, 0)}},
       1,
       kSlice + 1,
       2,
       true,
       absl::StatusCode::kFailedPrecondition,
       "window_cap_bytes exceeds pinned_pool slice_bytes"},
      {"pool_too_small_for_the_slots",
       {8 * KiB, 1, {source_segment(0, 8 * KiB, 0)}},
       1,
       4 * KiB,
       1,
       true,
       absl::StatusCode::kResourceExhausted,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostRun run({pattern(64 * KiB, 1)}, c.map.total_bytes);
    auto pool = c.pool_slices == 0 ? nullptr : make_pool(c.pool_slices);
    const std::string path = std::string("refused/") + c.name;
    SourceWindowScheduler::Options options{256 * KiB, 4, 2, c.cap, path};
    std::vector<std::shared_ptr<SeekableSource>> sources(run.sources.begin(), run.sources.end());
    // Called directly instead of through HostRun::run, which would pass the true number of
    // sources.
    absl::Status s =
        SourceWindowScheduler::run(options, c.map, sources.data(), c.sources_given, *run.sink, pool,
                                   std::chrono::milliseconds(0), c.pinned);
    EXPECT_EQ(s.code(), c.code) << s;
    if (!c.message.empty()) {
      EXPECT_EQ(s.message(), c.message);
    }
    EXPECT_EQ(run.reads(), 0);
    // The count is checked and not the sum, since a recorded ratio of 0 would leave the sum
    // unchanged.
    EXPECT_EQ(recorded("mw_byte_range_amplification_ratio", path).count, 0);
  }
}

// The missing cap is reported later than the refusals above: the zero segments are already in the
// sink by then, and no source has been read.
TEST(SourceWindowSchedulerTest, PinnedStagingWithoutACapFailsAfterTheZeroFills) {
  HostRun run({pattern(8 * KiB, 1)}, 12 * KiB);
  const ByteRangeMap map{
      12 * KiB, 1, {pad_segment(0, 4 * KiB), source_segment(4 * KiB, 8 * KiB, 0)}};
  absl::Status s = run.run({256 * KiB, 4, 2, 0, "nocap"}, map, make_pool(2), true);
  EXPECT_EQ(s.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(s.message(), "window_cap_bytes must be > 0 for pinned source-ordered scheduling");
  EXPECT_EQ(run.out.substr(0, 4 * KiB), std::string(4 * KiB, '\0'));
  // The dots show that the source-backed part was left untouched when the run failed.
  EXPECT_EQ(run.out.substr(4 * KiB), std::string(8 * KiB, '.'));
  EXPECT_EQ(run.reads(), 0);
}

TEST(SourceWindowSchedulerTest, AFailedReadEndsTheRunAndReturnsItsSlot) {
  // The pieces lie 24 KiB apart in the source and the run below allows no gap, so they stay two
  // windows and the second can fail after the first has succeeded.
  const ByteRangeMap map{
      16 * KiB, 1, {source_segment(0, 8 * KiB, 0), source_segment(8 * KiB, 8 * KiB, 32 * KiB)}};
  struct Case {
    const char* name;
    bool pinned;
    bool short_read;  // else the read fails
    absl::StatusCode code;
  };
  const Case cases[] = {
      {"plain_short", false, true, absl::StatusCode::kDataLoss},
      {"pinned_short", true, true, absl::StatusCode::kDataLoss},
      {"pinned_error", true, false, absl::StatusCode::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostRun run({pattern(64 * KiB, 3)}, map.total_bytes);
    if (c.short_read) {
      run.sources[0]->short_at = 32 * KiB;  // the second window comes back short
      // One missing byte is enough: a short count is an error and is not accepted as the end of
      // the data.
      run.sources[0]->short_by = 1;
    } else {
      // Here the source's own status has to come back, so the expected code is kUnavailable and
      // not the scheduler's kDataLoss.
      run.sources[0]->read_error = absl::UnavailableError("disk gone");
    }
    auto pool = make_pool(2);
    absl::Status s = run.run({0, 4, 2, 16 * KiB, "failed_read"}, map, pool, c.pinned);
    EXPECT_EQ(s.code(), c.code) << s;
    if (c.short_read) {
      EXPECT_EQ(s.message(), "short read while executing source-ordered window");
    }
    // In the pinned cases this covers both the slot of the failed read and the slot used by the
    // window before it.
    EXPECT_EQ(pool->free_slices(), 2u);
  }
}

TEST(SourceWindowSchedulerTest, PlainWindowsAreReadThroughABoundedBuffer) {
  // One window longer than the plain read piece is read in two reads of one reused buffer.
  const uint64_t piece = SourceWindowScheduler::kPlainReadPieceBytes;
  const uint64_t total = piece + 4 * KiB;
  std::string src(total, 'q');
  // The markers sit on both sides of the piece boundary and at the very end, so a second read
  // placed one byte off, or a lost 4 KiB remainder, changes the result.
  src[piece - 1] = 'x';
  src[piece] = 'y';
  src[total - 1] = 'z';
  auto source = std::make_shared<BytesSource>(src);
  std::string out(total, '.');
  TargetLayoutHostSink sink({{{reinterpret_cast<uint64_t>(out.data()), total, {}, {}}}, nullptr});
  const ByteRangeMap map{total, 1, {source_segment(0, total, 0)}};
  std::shared_ptr<SeekableSource> as_source = source;
  ASSERT_TRUE(SourceWindowScheduler::run({0, 4, 2, 0, "plain_bounded"}, map, &as_source, 1, sink,
                                         nullptr, std::chrono::milliseconds(0), false)
                  .ok());
  EXPECT_EQ(source->reads.load(), 2);
  // The metric counts windows and not calls to the source: one window here, although it took two
  // reads.
  EXPECT_EQ(recorded("mw_byte_range_base_read_calls_total", "plain_bounded").sum, 1);
  // Compared as a boolean so that a mismatch does not print two strings of more than 64 MiB.
  EXPECT_TRUE(out == src);
}

// GPU memory of `size` bytes on device 0 and an asynchronous sink over it.
struct GpuTarget {
  // The sink is built in the body because its config takes device_ptr, which is set by the
  // allocation just before.
  explicit GpuTarget(uint64_t size) : memory(std::make_shared<common::memory::GpuDeviceMemory>()) {
    EXPECT_TRUE(memory->allocate(size, 0).ok());
    GpuMemorySink::Config config{memory->device_ptr, size, false, 0, memory};
    config.inflight_limit_enabled = false;
    sink = std::make_unique<GpuMemorySink>(std::move(config));
  }
  std::string read_back(uint64_t size) const {
    std::string back(size, '\0');
    EXPECT_TRUE(
        cuda::memcpy(back.data(), memory->device_ptr, size, cuda::cudaMemcpyDeviceToHost).ok());
    return back;
  }
  std::shared_ptr<common::memory::GpuDeviceMemory> memory;
  std::unique_ptr<GpuMemorySink> sink;
};

TEST(SourceWindowSchedulerTest, AsynchronousCopiesIntoGpuMemoryLandAtEveryPrefetchDepth) {
  ASSERT_TRUE(cuda::is_fake_backend());
  // Eight windows of 16 KiB, read in reverse output order, with zero fills between them.
  const std::string src = pattern(128 * KiB, 5);
  // Eight groups of 16 KiB data plus 1 KiB zeros make 136 KiB.
  ByteRangeMap map{136 * KiB, 1, {}};
  for (uint64_t i = 0; i < 8; ++i) {
    // Group 0 takes source bytes from 112 KiB and group 7 from 0, so the first window read lands
    // at output offset 119 KiB. The pieces touch in the source, and the 16 KiB cap keeps the
    // windows at one piece each.
    map.segments.push_back(source_segment(i * 17 * KiB, 16 * KiB, (7 - i) * 16 * KiB));
    map.segments.push_back(pad_segment(i * 17 * KiB + 16 * KiB, KiB));
  }
  std::string want(map.total_bytes, '\0');
  for (uint64_t i = 0; i < 8; ++i)
    want.replace(i * 17 * KiB, 16 * KiB, src, (7 - i) * 16 * KiB, 16 * KiB);
  for (uint32_t depth : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(depth);
    GpuTarget target(map.total_bytes);
    std::shared_ptr<SeekableSource> source = std::make_shared<BytesSource>(src);
    // Depth 0 goes to run() directly, without make_options raising it to 1, and has to work with a
    // single slice just as depth 1 does.
    auto pool = make_pool(depth < 2 ? 1 : depth);
    SourceWindowScheduler::Options options{0, 4, depth, 16 * KiB, "gpu"};
    absl::Status s = SourceWindowScheduler::run(options, map, &source, 1, *target.sink, pool,
                                                std::chrono::milliseconds(0), true);
    ASSERT_TRUE(s.ok()) << s;
    EXPECT_TRUE(target.read_back(map.total_bytes) == want);
    EXPECT_EQ(pool->free_slices(), pool->total_slices());
  }
}

// An asynchronous sink into host memory whose copies finish when the scheduler must wait for
// them at `depth`: those of a window once depth - 1 later windows were handed over (the scheduler
// waits for the oldest then), all of them with the last window. A copy takes its bytes from the
// staging slot when it finishes, so a slot refilled before its copies finished shows in the
// output. One piece per window: the windows are told apart by the order of the calls.
class DeferredCopySink final : public PositionedSink, public AsyncPositionedSink {
 public:
  // The number of windows must match the asynchronous writes exactly. If it were too high, the
  // last copies would stay pending and the run would block on them.
  DeferredCopySink(uint64_t total, uint32_t depth, size_t windows)
      : out_(total, '.'), depth_(depth), windows_(windows) {}

  // Synchronous writes land at once and are not counted in issued_, so they do not shift the
  // window numbering.
  absl::Status write_at(uint64_t offset, const void* src, uint64_t len) override {
    absl::MutexLock lock(&mu_);
    std::memcpy(out_.data() + offset, src, len);
    return absl::OkStatus();
  }
  absl::Status close() override { return absl::OkStatus(); }
  absl::StatusOr<common::CopyHandle> write_at_async(uint64_t offset, const void* src, uint64_t len,
                                                    const AsyncWriteOptions&) override {
    void* record = nullptr;
    // The handle stays unfinished until stream_done is called on this record, which puts the
    // moment of completion in the sink's hands.
    common::CopyHandle handle = common::AsyncCopyManagerTestPeer::pending(manager_, {}, &record);
    std::vector<Copy> finished;
    {
      absl::MutexLock lock(&mu_);
      // The ordinal of the call serves as the window number, which holds because each window has
      // one piece.
      pending_.push_back({issued_++, offset, src, len, record});
      finished = take_due_();
    }
    // Completion is signalled after mu_ is released, so no completion work runs under the lock. At
    // depth 1 the new copy is itself due, and the handle returned below is already finished.
    finish_(finished);
    return handle;
  }

  // Copies handed over and not finished.
  size_t pending() const {
    absl::MutexLock lock(&mu_);
    return pending_.size();
  }
  // Finishes every copy, now and from now on: what unblocks a run that waits too early.
  void finish_all() {
    std::vector<Copy> finished;
    {
      absl::MutexLock lock(&mu_);
      // The flag stays set, so copies handed over later also finish at once and the run cannot
      // block again.
      finish_all_ = true;
      finished = take_due_();
    }
    finish_(finished);
  }
  std::string out() const {
    absl::MutexLock lock(&mu_);
    return out_;
  }

 private:
  struct Copy {
    size_t window;
    uint64_t offset;
    const void* src;
    uint64_t len;
    void* record;
  };
  // Takes copies from the front, oldest first, while they are due. At depth 3 window 0 is due when
  // issued_ reaches 3, that is, once windows 1 and 2 were handed over too; at issued_ equal to
  // windows_ all the rest is due, since no later call would release it.
  std::vector<Copy> take_due_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::vector<Copy> due;
    while (!pending_.empty() &&
           (finish_all_ || issued_ == windows_ || pending_.front().window + depth_ <= issued_)) {
      const Copy& c = pending_.front();
      // The bytes are taken from the staging slot now and not when the write was issued; this
      // delay is what exposes a slot that was refilled too early.
      std::memcpy(out_.data() + c.offset, c.src, c.len);
      // The entry is copied out before pop_front, which ends the life of the element c refers to.
      due.push_back(c);
      pending_.pop_front();
    }
    return due;
  }
  static void finish_(const std::vector<Copy>& copies) {
    // The bytes were placed in out_ by take_due_ before this, so a waiter released here finds its
    // data in the output.
    for (const Copy& c : copies) common::AsyncCopyManagerTestPeer::stream_done(c.record, 0);
  }

  common::AsyncCopyManager manager_;
  mutable absl::Mutex mu_;
  std::string out_ ABSL_GUARDED_BY(mu_);
  std::deque<Copy> pending_ ABSL_GUARDED_BY(mu_);
  size_t issued_ ABSL_GUARDED_BY(mu_) = 0;
  bool finish_all_ ABSL_GUARDED_BY(mu_) = false;
  const uint32_t depth_;
  const size_t windows_;
};

// A source over bytes that notes, at each read, how many of the sink's copies are in flight.
class InFlightRecordingSource final : public SeekableSource {
 public:
  InFlightRecordingSource(std::string bytes, const DeferredCopySink& sink)
      : bytes_(std::move(bytes)), sink_(sink) {}
  // Fails on purpose, so a scheduler that fell back to sequential reads would end the run with an
  // error.
  absl::StatusOr<uint64_t> read(void*, uint64_t) override {
    return absl::UnimplementedError("positioned reads only");
  }
  uint64_t total_bytes() override { return bytes_.size(); }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    {
      absl::MutexLock lock(&mu_);
      // Takes the sink's lock while holding this one. The order is fixed, as the sink does not
      // call back into the source.
      in_flight_.push_back(sink_.pending());
    }
    std::memcpy(dst, bytes_.data() + offset, len);
    return len;
  }
  std::vector<size_t> in_flight() const {
    absl::MutexLock lock(&mu_);
    return in_flight_;
  }

 private:
  const std::string bytes_;
  const DeferredCopySink& sink_;
  mutable absl::Mutex mu_;
  std::vector<size_t> in_flight_ ABSL_GUARDED_BY(mu_);
};

// Each window is read while the copies of depth - 1 earlier ones are still in flight, never more:
// the scheduler waits for a window's copies only when a staging slot must be given back.
TEST(SourceWindowSchedulerTest, EachReadOverlapsTheCopiesOfTheWindowsBeforeItUpToTheDepth) {
  ASSERT_TRUE(cuda::is_fake_backend());
  constexpr size_t kWindows = 8;
  const std::string src = pattern(kWindows * 32 * KiB, 8);
  // Eight windows of 16 KiB, apart in the source and read in reverse output order.
  ByteRangeMap map{kWindows * 16 * KiB, 1, {}};
  std::string want(map.total_bytes, '\0');
  for (uint64_t i = 0; i < kWindows; ++i) {
    // Pieces of 16 KiB start 32 KiB apart, leaving gaps of 16 KiB, and the run allows neither gaps
    // nor amplification. Nothing merges, so each window makes exactly one write, as the sink
    // requires.
    const uint64_t from = (kWindows - 1 - i) * 32 * KiB;
    map.segments.push_back(source_segment(i * 16 * KiB, 16 * KiB, from));
    want.replace(i * 16 * KiB, 16 * KiB, src, from, 16 * KiB);
  }
  for (uint32_t depth : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(depth);
    DeferredCopySink sink(map.total_bytes, depth, kWindows);
    auto source = std::make_shared<InFlightRecordingSource>(src, sink);
    std::shared_ptr<SeekableSource> as_source = source;
    // Exactly as many slices as the depth, so a run that needed one more slot could not get it.
    auto pool = make_pool(depth);
    absl::Status s;
    absl::Notification ran;
    // The run has its own thread because waiting too early would block it for good; this thread
    // can then still release the copies.
    std::thread run([&] {
      s = SourceWindowScheduler::run({0, 0, depth, 16 * KiB, "in_flight"}, map, &as_source, 1, sink,
                                     pool, std::chrono::milliseconds(0), true);
      ran.Notify();
    });
    // The bound is reached only by a run that waits for copies the sink finishes later.
    if (!ran.WaitForNotificationWithTimeout(absl::Seconds(20))) {
      // A non-fatal failure, because returning here would destroy a thread that was not joined and
      // end the process.
      ADD_FAILURE() << "the run waited for a window's copies before " << depth - 1
                    << " later windows were handed over";
      sink.finish_all();
    }
    // The status is written by the other thread, so it may be read just after the join.
    run.join();
    ASSERT_TRUE(s.ok()) << s;
    std::vector<size_t> want_in_flight;
    // At depth 3 the expected counts are 0, 1, 2 and then 2 for the rest; at depth 1 they are all
    // 0, as each copy finishes before the next read.
    for (size_t i = 0; i < kWindows; ++i) want_in_flight.push_back(std::min<size_t>(i, depth - 1));
    EXPECT_EQ(source->in_flight(), want_in_flight);
    EXPECT_TRUE(sink.out() == want);
    EXPECT_EQ(pool->free_slices(), pool->total_slices());
  }
}

// The error arises in a copy already submitted, so the run learns of it when it waits. With three
// slots, other copies can be in flight at that moment, and all three slices still have to come
// back.
TEST(SourceWindowSchedulerTest, AFailedCopyEndsTheRunAndDrainsTheStaging) {
  ASSERT_TRUE(cuda::is_fake_backend());
  const std::string src = pattern(64 * KiB, 6);
  const ByteRangeMap map{64 * KiB, 1, {source_segment(0, 64 * KiB, 0)}};
  GpuTarget target(map.total_bytes);
  std::shared_ptr<SeekableSource> source = std::make_shared<BytesSource>(src);
  auto pool = make_pool(3);
  // The copy of the first of four windows fails on the device.
  cuda::fake_backend::fail_next_stream_callbacks(1, /*cudaErrorIllegalAddress=*/700);
  absl::Status s =
      SourceWindowScheduler::run({0, 4, 3, 16 * KiB, "gpu_fail"}, map, &source, 1, *target.sink,
                                 pool, std::chrono::milliseconds(0), true);
  EXPECT_FALSE(s.ok());
  // The ratio belongs to successful runs, so its absence shows that the run ended before
  // recording.
  EXPECT_EQ(recorded("mw_byte_range_amplification_ratio", "gpu_fail").count, 0);
  EXPECT_EQ(pool->free_slices(), 3u);
}

// Here the sink rejects the write when it is submitted, while earlier copies may still be using
// their slots.
TEST(SourceWindowSchedulerTest, ARefusedSubmissionEndsTheRunAndDrainsTheStaging) {
  const std::string src = pattern(64 * KiB, 7);
  const ByteRangeMap map{64 * KiB, 1, {source_segment(0, 64 * KiB, 0)}};
  GpuTarget target(32 * KiB);  // the third window lies past the GPU memory
  std::shared_ptr<SeekableSource> source = std::make_shared<BytesSource>(src);
  auto pool = make_pool(2);
  absl::Status s =
      SourceWindowScheduler::run({0, 4, 2, 16 * KiB, "gpu_refused"}, map, &source, 1, *target.sink,
                                 pool, std::chrono::milliseconds(0), true);
  EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument) << s;
  EXPECT_EQ(pool->free_slices(), 2u);
  // The first two windows fill the 32 KiB exactly, and their copies have to be complete although
  // the run failed at the third.
  EXPECT_TRUE(target.read_back(32 * KiB) == src.substr(0, 32 * KiB));
}

// The first half pins the raising of depth 0 to 1; the second checks that other values pass
// through unchanged.
TEST(SourceWindowSchedulerTest, BuildingOptionsCopiesTheConfigurationAndTurnsADepthOfZeroIntoOne) {
  StoreEngineOptions::ByteMappingConfig config;
  config.disk_source_prefetch_depth = 0;
  SourceWindowScheduler::Options options =
      SourceWindowScheduler::make_options(config, 8 * KiB, "materialize_into_target");
  EXPECT_EQ(options.prefetch_depth, 1u);
  EXPECT_EQ(options.merge_max_gap_bytes, config.disk_source_merge_max_gap_bytes);
  EXPECT_EQ(options.window_cap_bytes, 8 * KiB);

  // Values other than the defaults, so that a field left uncopied shows.
  struct Case {
    uint32_t configured_depth;
    uint32_t want_depth;
  };
  // 64 is included to show that a large depth is not cut down.
  for (const Case& c : {Case{1, 1}, Case{3, 3}, Case{64, 64}}) {
    SCOPED_TRACE(c.configured_depth);
    StoreEngineOptions::ByteMappingConfig tuned;
    tuned.disk_source_prefetch_depth = c.configured_depth;
    tuned.disk_source_merge_max_gap_bytes = 12345;
    tuned.disk_source_merge_max_amplification = 7;
    const SourceWindowScheduler::Options made =
        SourceWindowScheduler::make_options(tuned, 16 * KiB, "tuned");
    EXPECT_EQ(made.prefetch_depth, c.want_depth);
    EXPECT_EQ(made.merge_max_gap_bytes, 12345u);
    EXPECT_EQ(made.merge_max_amplification, 7u);
    EXPECT_EQ(made.window_cap_bytes, 16 * KiB);
    EXPECT_EQ(made.path, "tuned");
  }
}

}  // namespace
}  // namespace marrowgate::store::loader
