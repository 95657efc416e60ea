#include "core/store/replica/collective/local_batched_load.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/store/materialization/dataplane/sources/multi_safetensors_source.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/replica/collective/local_batched_plan.h"
#include "core/store/replica/collective/tensor_jobs.h"
#include "core/store/replica/collective/testing/typed_work_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using common::memory::GpuDeviceMemory;
using common::memory::testing::LogCapture;
using materialization::view::TypedRepresentationWork;
using materialization::view::TypedWorkItem;
using testing::part;
using testing::whole;
using testing::work_of;

bool drain_recorded_for(const std::string& runtime) {
  for (const auto& m : common::otel::testing::process_recording_meter_provider()->measurements(
           "mw_async_runtime_drain_duration_ms")) {
    if (common::otel::testing::attribute_string(m.attributes, "runtime") == runtime) return true;
  }
  return false;
}

// The data path's own runtime is destroyed at process exit, and its destructor drains it: an exit
// handler registered before the runtime was made runs after that destructor and finds the drain.
TEST(WholeSourceRuntimeTest, IsDrainedAtProcessExit) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";  // a fresh process, runtime not yet made
  EXPECT_EXIT(
      {
        std::atexit([] { _exit(drain_recorded_for("mw-whole-src") ? 0 : 3); });
        whole_source_runtime().cpu_executor()->add([] {});
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Destination layout of the tests: "a" at 0, "b" at 12032, "c" at 12096 (gaps between them).
constexpr uint64_t kA = 0, kB = 12032, kC = 12096, kSize = kC + 12800;

// Two safetensors files (tensors larger than the 4 KiB pinned chunk) and a simulated GPU buffer
// pre-filled with 0xAA, so that a byte the load misses shows.
class LocalBatchedLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MARROWGATE_CUDA_BACKEND", "fake", 1);
    pool_ = common::memory::testing::make_test_pool(32);
    const auto dir = loader::testing::make_test_dir(
        absl::StrCat("local_batched_", ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    const std::string first = loader::testing::write_safetensors(
        dir / "model-00001.safetensors", {{"a", "F32", {3000}, 12000}, {"b", "U8", {5}, 5}}, 3);
    const std::string second = loader::testing::write_safetensors(
        dir / "model-00002.safetensors", {{"c", "BF16", {64, 100}, 12800}}, 9);
    absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>> context =
        loader::DiskArtifactContext::load_uncached(dir);
    ASSERT_TRUE(context.ok()) << context.status();
    context_ = *context;
    ASSERT_EQ(context_->safetensors_files.size(), 2u);
    const uint64_t second_base = context_->safetensors_files[1].base_offset;
    source_ = std::string(second_base, '\0');
    source_.replace(0, first.size(), first);
    source_ += second;
    a_ = 0;
    b_ = 12000;
    c_ = second_base;
    memory_ = std::make_shared<GpuDeviceMemory>();
    ASSERT_TRUE(memory_->allocate(kSize, 0).ok());
    ASSERT_TRUE(cuda::memset(memory_->device_ptr, 0xAA, kSize).ok());
  }

  LocalBatchedLoadRequest request(TypedRepresentationWork work) {
    LocalBatchedLoadRequest r;
    r.key.artifact_id = "art";
    r.disk_context = context_;
    r.work = std::move(work);
    r.device_ptr = reinterpret_cast<uint64_t>(memory_->device_ptr);
    r.device_id = 0;
    r.gpu_allocation = memory_;
    r.settings.enable_local_batched_disk_load = true;
    return r;
  }
  LocalBatchedLoadResult load(const LocalBatchedLoadRequest& r) {
    return load_local_batched_direct(r, pool_, std::chrono::milliseconds(1000));
  }
  std::string device(uint64_t offset, uint64_t n) {
    std::string out(n, '\0');
    EXPECT_TRUE(cuda::memcpy(out.data(), static_cast<const char*>(memory_->device_ptr) + offset, n,
                             cuda::cudaMemcpyDeviceToHost)
                    .ok());
    return out;
  }
  std::string src(uint64_t offset, uint64_t n) const { return source_.substr(offset, n); }
  // Columns [first, first + count) of each row of c (64 rows of 100 two-byte elements).
  std::string c_columns(uint64_t first, uint64_t count) const {
    std::string out;
    for (uint64_t r = 0; r < 64; ++r) out += src(c_ + r * 200 + 2 * first, 2 * count);
    return out;
  }
  // A dim0 or dim1 part of c under another destination name.
  TypedWorkItem c_part(const std::string& name, int32_t dim, int64_t start, int64_t end,
                       uint64_t dst) const {
    TypedWorkItem item = part(name, c_, {64, 100}, 2, dim, start, end, dst);
    item.fragments[0].source_spec.name = "c";
    return item;
  }

  std::shared_ptr<common::memory::PinnedBufferPool> pool_;
  std::shared_ptr<loader::DiskArtifactContext> context_;
  std::shared_ptr<GpuDeviceMemory> memory_;
  std::string source_;
  uint64_t a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(LocalBatchedLoadTest, WholeTensorsLandByteExactAndTheGapsAreZeroed) {
  LogCapture log;
  const LocalBatchedLoadResult r = load(request(
      work_of({whole("a", a_, {3000}, 4, kA), whole("b", b_, {5}, 1, kB),
               whole("c", c_, {64, 100}, 2, kC)})));
  ASSERT_TRUE(r.handled);
  ASSERT_TRUE(r.status.ok()) << r.status;
  const std::string want = src(a_, 12000) + std::string(kB - 12000, '\0') + src(b_, 5) +
                           std::string(kC - kB - 5, '\0') + src(c_, 12800);
  EXPECT_EQ(device(0, kSize), want);
  EXPECT_EQ(log.count("local_batched_disk_load timings: artifact_id=art direct_segments="), 1);
  EXPECT_EQ(log.count(" replicated_jobs=3 dim0_jobs=0 dim1_jobs=0 "), 1) << log.text();
}

TEST_F(LocalBatchedLoadTest, ARepeatedTensorIsReadOnceAndCopiedOnTheDevice) {
  TypedWorkItem again = whole("a_again", a_, {3000}, 4, kC);
  again.fragments[0].source_spec.name = "a";
  LogCapture log;
  const LocalBatchedLoadResult r = load(request(work_of({whole("a", a_, {3000}, 4, kA), again})));
  ASSERT_TRUE(r.handled && r.status.ok()) << r.status;
  EXPECT_EQ(device(kA, 12000), src(a_, 12000));
  EXPECT_EQ(device(kC, 12000), src(a_, 12000));
  EXPECT_EQ(log.count(" direct_segments=1 direct_dedup_copies=1 "), 1) << log.text();
  EXPECT_EQ(log.count(" unique_source_bytes=12000 dedup_saving_bytes=12000 "), 1) << log.text();
}

TEST_F(LocalBatchedLoadTest, RowsAndColumnBandsMatchANaiveSlice) {
  LogCapture log;
  // Columns 20..69 of c (100 bytes of each 200-byte row) and rows 17..40 of c behind them.
  const LocalBatchedLoadResult r = load(
      request(work_of({c_part("band", 1, 20, 70, 0), c_part("rows", 0, 17, 41, 6400)})));
  ASSERT_TRUE(r.handled && r.status.ok()) << r.status;
  EXPECT_EQ(device(0, 6400), c_columns(20, 50));
  EXPECT_EQ(device(6400, 4800), src(c_ + 17 * 200, 4800));
  EXPECT_EQ(log.count(" dim0_jobs=1 dim1_jobs=1 "), 1) << log.text();

  // Bands only: no direct pass.
  LogCapture only;
  ASSERT_TRUE(load(request(work_of({c_part("band", 1, 0, 3, 0)}))).status.ok());
  EXPECT_EQ(device(0, 64 * 6), c_columns(0, 3));
  EXPECT_EQ(only.count(" direct_segments=0 direct_dedup_copies=0 "), 1) << only.text();
  EXPECT_EQ(only.count(" direct_sec=0.000000 "), 1) << only.text();
}

// A band's 2-D copy that the GPU runtime refuses fails the load, worded with the copy site's text.
TEST_F(LocalBatchedLoadTest, ARefusedBandCopyNamesItsCallSite) {
  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpy2DAsync, 1,
                                      absl::InternalError("cudaErrorInvalidPitchValue: pitch"));
  const LocalBatchedLoadResult r = load(request(work_of({c_part("band", 1, 20, 70, 0)})));
  cuda::fake_backend::clear_call_failures();
  EXPECT_TRUE(r.handled);
  EXPECT_EQ(r.status, absl::InternalError(
                          "cudaMemcpy2DAsync( dst_ptr, static_cast<size_t>(col_bytes), src_ptr, "
                          "static_cast<size_t>(row_bytes), static_cast<size_t>(col_bytes), "
                          "static_cast<size_t>(chunk_rows), cudaMemcpyDeviceToDevice, "
                          "pack_stream) - cudaErrorInvalidPitchValue: pitch"));
}

// A pack buffer of 7 rows: ten passes, the last of one row.
TEST_F(LocalBatchedLoadTest, BandsOfManyPassesMatchANaiveSlice) {
  CollectiveParticipant p;
  p.work = work_of({c_part("band", 1, 33, 99, 0)});
  absl::StatusOr<std::vector<CollectiveTensorJob>> jobs = build_collective_tensor_jobs({p});
  ASSERT_TRUE(jobs.ok()) << jobs.status();
  loader::MultiSafetensorsSource source(context_->safetensors_files);
  ASSERT_TRUE(load_local_batched_dim1(*jobs, source, pool_, std::chrono::milliseconds(1000),
                                      reinterpret_cast<uint64_t>(memory_->device_ptr), 0,
                                      /*pack_bytes=*/7 * 200)
                  .ok());
  EXPECT_EQ(device(0, 64 * 132), c_columns(33, 66));
  // A pack smaller than one row is refused before anything is written.
  ASSERT_TRUE(cuda::memset(memory_->device_ptr, 0xAA, kSize).ok());
  EXPECT_EQ(load_local_batched_dim1(*jobs, source, pool_, std::chrono::milliseconds(1000),
                                    reinterpret_cast<uint64_t>(memory_->device_ptr), 0, 199)
                .code(),
            absl::StatusCode::kUnimplemented);
  EXPECT_EQ(device(0, 16), std::string(16, '\xAA'));
}

// Every decline but the dim1 loader's comes before the first write, and the summary refuses the
// same work. The dim1 loader declines after the direct pass has written.
TEST_F(LocalBatchedLoadTest, DeclinesBeforeAnyByteMovesAsTheSummaryDoes) {
  TypedWorkItem concat = whole("k", b_, {5}, 1, kB);
  concat.kind = materialization::view::TypedWorkKind::kConcat;
  TypedWorkItem shifted = whole("s", a_, {3000}, 4, kA);
  shifted.fragments[0].source_spec.storage_offset = 1;
  TypedWorkItem cube = part("q", c_, {8, 8, 100}, 2, 1, 0, 4, 0);
  struct Case {
    const char* name;
    TypedRepresentationWork work;
    bool switch_off = false;
    bool no_address = false;
    const char* reason;
  };
  const Case cases[] = {
      {"switch_off", work_of({whole("a", a_, {3000}, 4, kA)}), true, false, "strategy_disabled"},
      {"no_device_address", work_of({whole("a", a_, {3000}, 4, kA)}), false, true,
       "missing_prerequisites"},
      {"concat_item", work_of({whole("a", a_, {3000}, 4, kA), concat}), false, false,
       "unsupported_tensor_jobs"},
      {"storage_offset", work_of({shifted}), false, false, "unsupported_tensor_jobs"},
      {"nothing_to_load", work_of({whole("e", a_, {0}, 4, kA)}), false, false,
       "no_supported_tensor_jobs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    LocalBatchedLoadRequest r = request(c.work);
    r.settings.enable_local_batched_disk_load = !c.switch_off;
    if (c.no_address) r.device_ptr = 0;
    const LocalBatchedLoadResult result = load(r);
    EXPECT_FALSE(result.handled);
    EXPECT_TRUE(result.status.ok());
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(device(0, kSize), std::string(kSize, '\xAA'));
    EXPECT_EQ(log.count("LOCAL_BATCHED_DISK_LOAD_FALLBACK artifact_id=art reason="), c.switch_off ? 0 : 1);
    if (c.no_address) continue;
    absl::StatusOr<LocalBatchedSummary> summary = summarize_local_batched_load(c.work, r.settings);
    ASSERT_TRUE(summary.ok());
    EXPECT_FALSE(summary->eligible);
    EXPECT_EQ(summary->reason, c.reason);
  }
  LogCapture log;
  const TypedRepresentationWork with_cube = work_of({whole("a", a_, {3000}, 4, kA), cube});
  const LocalBatchedLoadResult result = load(request(with_cube));
  EXPECT_FALSE(result.handled);
  EXPECT_TRUE(result.status.ok());
  EXPECT_EQ(result.reason, "unsupported_dim1_executor");
  EXPECT_EQ(log.count("LOCAL_BATCHED_DISK_LOAD_FALLBACK artifact_id=art "
                      "reason=unsupported_dim1_executor status=UNIMPLEMENTED: local batched dim1 "
                      "load requires non-empty 2D tensors"),
            1)
      << log.text();
  EXPECT_EQ(device(kA, 12000), src(a_, 12000));
  absl::StatusOr<LocalBatchedSummary> summary =
      summarize_local_batched_load(with_cube, request(with_cube).settings);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->reason, "unsupported_dim1_executor");
}

// The dim1 loader's set-up, in order: the 1 GiB pack buffer, the pack stream, then the streaming
// buffer, none of them without a band; the jobs are checked as they come, so a band before a
// refused one is written.
TEST_F(LocalBatchedLoadTest, Dim1SetUpRunsInOrderAndChecksEachJobAsItComes) {
  CollectiveParticipant p;
  p.work = work_of({c_part("band", 1, 0, 3, 0)});
  absl::StatusOr<std::vector<CollectiveTensorJob>> band = build_collective_tensor_jobs({p});
  ASSERT_TRUE(band.ok()) << band.status();
  loader::MultiSafetensorsSource source(context_->safetensors_files);
  const auto base = reinterpret_cast<uint64_t>(memory_->device_ptr);
  const std::chrono::milliseconds wait(0);

  // A device with less than 1 GiB free cannot hold the pack buffer, however small the band.
  size_t free_bytes = 0, total_bytes = 0;
  ASSERT_TRUE(cuda::mem_get_info(&free_bytes, &total_bytes, 0).ok());
  ASSERT_GE(free_bytes, kMaxDim1PackBytes);
  GpuDeviceMemory filler;
  ASSERT_TRUE(filler.allocate(free_bytes - kMaxDim1PackBytes + 1, 0).ok());
  EXPECT_EQ(load_local_batched_dim1(*band, source, pool_, wait, base, 0).code(),
            absl::StatusCode::kResourceExhausted);
  // A load without bands asks for no pack buffer: the full device refuses it nothing.
  EXPECT_TRUE(load_local_batched_dim1({}, source, pool_, wait, base, 0).ok());
  filler.release_resources();

  // The stream is made before the streaming buffer: with both refused, the stream's error is the
  // answer.
  std::vector<void*> held;
  ASSERT_EQ(pool_->allocate(pool_->free_slices() * pool_->chunk_size(), &held, wait), 0);
  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kStreamCreateWithFlags, 1,
                                      absl::InternalError("stream refused"));
  EXPECT_EQ(load_local_batched_dim1(*band, source, pool_, wait, base, 0),
            absl::InternalError("stream refused"));
  cuda::fake_backend::clear_call_failures();
  pool_->deallocate(held);

  // A refused job after a good one: the good band is in place.
  std::vector<CollectiveTensorJob> jobs = *band;
  CollectiveTensorJob cube = jobs[0];
  cube.name = "cube";
  cube.shape = {8, 8, 100};
  jobs.push_back(cube);
  EXPECT_EQ(load_local_batched_dim1(jobs, source, pool_, wait, base, 0),
            absl::UnimplementedError("local batched dim1 load requires non-empty 2D tensors"));
  EXPECT_EQ(device(0, 64 * 6), c_columns(0, 3));
}

TEST_F(LocalBatchedLoadTest, ADestinationOutsideTheAllocationFailsWithoutWriting) {
  const LocalBatchedLoadResult r = load(
      request(work_of({whole("a", a_, {3000}, 4, kA), whole("c", c_, {64, 100}, 2, kSize - 100)})));
  EXPECT_TRUE(r.handled);
  EXPECT_EQ(r.status.code(), absl::StatusCode::kInvalidArgument) << r.status;
  EXPECT_EQ(device(0, kSize), std::string(kSize, '\xAA'));
}

}  // namespace
}  // namespace marrowgate::store::replica
