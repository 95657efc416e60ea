// Pinned-chunk streaming of a local mapped load: a read that comes back short, two producers that
// fail, a copy that fails. In every case the first failure is the result, the call returns only
// once every producer has exited, and every chunk is back in the pool when it does.
#include "core/store/replica/collective/local_mapped_streaming.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "core/common/executor.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/store/materialization/dataplane/sinks/target_layout_gpu_sink.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using common::memory::testing::kTestSlice;

// A byte space of pattern bytes that fails reads starting at given offsets.
class ScriptedSource final : public loader::SeekableSource {
 public:
  explicit ScriptedSource(uint64_t size) : bytes_(loader::testing::pattern_bytes(size, 11)) {}

  void fail_at(uint64_t offset, absl::Status status) {
    failures_.push_back({offset, std::move(status)});
  }
  void short_at(uint64_t offset) { short_ = offset; }
  // Runs at the start of every read, on the reading thread; set before the run.
  void on_read(std::function<void(uint64_t offset)> hook) { on_read_ = std::move(hook); }
  uint64_t reads() const { return reads_.load(); }
  const std::string& bytes() const { return bytes_; }

  absl::StatusOr<uint64_t> read(void*, uint64_t) override {
    return absl::UnimplementedError("read");
  }
  uint64_t total_bytes() override { return bytes_.size(); }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    reads_++;
    if (on_read_) on_read_(offset);
    for (const auto& [at, status] : failures_) {
      if (at == offset) return status;
    }
    const uint64_t n = std::min<uint64_t>(len, bytes_.size() - offset) - (offset == short_ ? 1 : 0);
    std::memcpy(dst, bytes_.data() + offset, n);
    return n;
  }

 private:
  const std::string bytes_;
  std::vector<std::pair<uint64_t, absl::Status>> failures_;
  uint64_t short_ = UINT64_MAX;
  std::function<void(uint64_t)> on_read_;
  std::atomic<uint64_t> reads_{0};
};

// Runs each task on a thread of its own and tells when the task of a thread has returned.
class LocalMappedProducerThreads final : public common::Executor {
 public:
  ~LocalMappedProducerThreads() override {
    std::vector<std::thread> threads;
    {
      absl::MutexLock lock(&mu_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }
  void add(common::Func func) override {
    absl::MutexLock lock(&mu_);
    threads_.emplace_back([this, func = std::move(func)]() mutable {
      func();
      absl::MutexLock lock(&mu_);
      returned_.push_back(std::this_thread::get_id());
    });
  }
  // Whether the task running on `id` returned within a bounded wait.
  bool await_returned(std::thread::id id) {
    absl::MutexLock lock(&mu_);
    auto returned = [this, id]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return std::find(returned_.begin(), returned_.end(), id) != returned_.end();
    };
    return mu_.AwaitWithTimeout(absl::Condition(&returned), absl::Seconds(30));
  }

 private:
  absl::Mutex mu_;
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread::id> returned_ ABSL_GUARDED_BY(mu_);
};

// A single-range concat job of the whole byte space, straight to `direct` (0: through the layout).
MappedConcatJob whole_concat(uint64_t bytes, uint64_t direct) {
  MappedConcatJob job;
  job.ranks.resize(1);
  ConcatFragment f;
  f.source.shape = {bytes};
  f.source.element_size = 1;
  f.rank_src_start = {0};
  f.rank_src_end = {static_cast<int64_t>(bytes)};
  f.prefix_count = 1;
  f.src_block_bytes = f.dst_block_bytes = f.dst_block_stride_bytes = bytes;
  f.rank_dst_offset = {0};
  f.rank_dst_ptr = {direct};
  job.fragments = {f};
  return job;
}

class LocalMappedStreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MARROWGATE_CUDA_BACKEND", "fake", 1);
    pool_ = common::memory::testing::make_test_pool(8);
    ASSERT_TRUE(memory_.allocate(kBytes, 0).ok());
    streaming_.source = &source_;
    streaming_.pool = pool_;
    streaming_.pool_wait = std::chrono::milliseconds(1000);
    streaming_.chunk_bytes = kTestSlice;
    streaming_.streaming_buffer_chunks = 3;
  }

  // One replicated job of the whole byte space into the device memory: eight tasks of a chunk.
  std::vector<MappedTensorJob> whole_space(uint64_t device_ptr) {
    MappedTensorJob j;
    j.job.name = "t";
    j.job.bytes = kBytes;
    j.job.shape = {kBytes};
    j.job.element_size = 1;
    ParticipantSlice s;
    s.dst_bytes = kBytes;
    j.job.slices = {s};
    CollectiveParticipant d;
    d.device_id = 0;
    d.device_ptr = device_ptr;
    j.destinations = {d};
    return {j};
  }
  uint64_t device() const { return reinterpret_cast<uint64_t>(memory_.device_ptr); }
  std::string target() const {
    std::string out(kBytes, '\0');
    EXPECT_TRUE(
        cuda::memcpy(out.data(), memory_.device_ptr, kBytes, cuda::cudaMemcpyDeviceToHost).ok());
    return out;
  }
  void expect_every_chunk_back() const { EXPECT_EQ(pool_->free_slices(), pool_->total_slices()); }

  static constexpr uint64_t kBytes = 8 * kTestSlice;
  ScriptedSource source_{kBytes};
  std::shared_ptr<common::memory::PinnedBufferPool> pool_;
  common::memory::GpuDeviceMemory memory_;
  LocalMappedStreaming streaming_;
};

TEST_F(LocalMappedStreamingTest, EveryTaskIsReadAndCopied) {
  for (uint32_t chunks : {0u, 1u, 3u}) {
    SCOPED_TRACE(chunks);
    streaming_.streaming_buffer_chunks = chunks;
    ASSERT_TRUE(cuda::memset(memory_.device_ptr, 0, kBytes).ok());
    absl::StatusOr<LocalMappedTensorStreamingSummary> s =
        run_local_mapped_tensor_streaming(whole_space(device()), 0, "art", streaming_);
    ASSERT_TRUE(s.ok()) << s.status();
    EXPECT_EQ(s->tasks, 8u);
    EXPECT_EQ(target(), source_.bytes());
    expect_every_chunk_back();
  }
  // No jobs: nothing touched, not even a missing pool.
  streaming_.pool = nullptr;
  absl::StatusOr<LocalMappedTensorStreamingSummary> none =
      run_local_mapped_tensor_streaming({}, 0, "art", streaming_);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->tasks, 0u);
  EXPECT_EQ(run_local_mapped_tensor_streaming(whole_space(device()), 0, "art", streaming_).status(),
            absl::InvalidArgumentError("local mapped tensor streaming requires a pinned pool"));
}

TEST_F(LocalMappedStreamingTest, AShortReadFailsTheRunAfterEveryChunkIsBack) {
  source_.short_at(3 * kTestSlice);
  absl::StatusOr<LocalMappedTensorStreamingSummary> s =
      run_local_mapped_tensor_streaming(whole_space(device()), 0, "art", streaming_);
  EXPECT_EQ(s.status(), absl::OutOfRangeError(absl::StrCat(
                            "short read in local mapped tensor streaming: got=", kTestSlice - 1,
                            " want=", kTestSlice)));
  expect_every_chunk_back();
}

TEST_F(LocalMappedStreamingTest, OfTwoFailingProducersTheFirstFailureIsTheResult) {
  const absl::Status first = absl::UnavailableError("disk gone at chunk 1");
  const absl::Status second = absl::DataLossError("disk gone at chunk 2");
  source_.fail_at(1 * kTestSlice, first);
  source_.fail_at(2 * kTestSlice, second);
  // Both failing reads are under way at once (chunk 1's waits for chunk 2's to start), and the
  // read of chunk 2 fails only once the producer that failed at chunk 1 has returned, so that
  // its failure was recorded first.
  LocalMappedProducerThreads threads;
  streaming_.executor = common::Executor::get_keep_alive_token(&threads);
  absl::Notification chunk_1_read, chunk_2_read;
  std::thread::id chunk_1_reader;
  std::atomic<bool> both_read{false}, ordered{false};
  source_.on_read([&](uint64_t offset) {
    if (offset == 1 * kTestSlice) {
      chunk_1_reader = std::this_thread::get_id();
      chunk_1_read.Notify();
      both_read = chunk_2_read.WaitForNotificationWithTimeout(absl::Seconds(30));
    } else if (offset == 2 * kTestSlice) {
      chunk_2_read.Notify();
      ordered = chunk_1_read.WaitForNotificationWithTimeout(absl::Seconds(30)) &&
                threads.await_returned(chunk_1_reader);
    }
  });
  absl::StatusOr<LocalMappedTensorStreamingSummary> s =
      run_local_mapped_tensor_streaming(whole_space(device()), 0, "art", streaming_);
  ASSERT_TRUE(both_read.load());
  ASSERT_TRUE(ordered.load());
  EXPECT_EQ(s.status(), first);
  expect_every_chunk_back();
  // The producers stopped taking tasks: at most one more read each after the failures.
  EXPECT_LT(source_.reads(), 8u);
}

TEST_F(LocalMappedStreamingTest, AFailingCopyStopsCopiesAndDrainsTheChunks) {
  // A band of columns whose destination is host memory where device memory should be: the pitched
  // copies are refused.
  std::vector<char> host(kBytes);
  std::vector<MappedTensorJob> band = whole_space(reinterpret_cast<uint64_t>(host.data()));
  band[0].job.kind = band[0].job.slices[0].kind = TensorJobKind::kDim1;
  band[0].job.shape = {8, kTestSlice};
  band[0].job.slices[0].dst_bytes = 8 * 16;
  band[0].job.slices[0].axis_start = 100;
  absl::StatusOr<LocalMappedTensorStreamingSummary> s =
      run_local_mapped_tensor_streaming(band, 0, "art", streaming_);
  EXPECT_TRUE(absl::IsInvalidArgument(s.status())) << s.status();
  expect_every_chunk_back();

  // Only the first copy fails: the chunks read after it go back to the pool uncopied, so the
  // destination keeps none of them.
  for (uint32_t chunks : {0u, 3u}) {
    SCOPED_TRACE(chunks);
    streaming_.streaming_buffer_chunks = chunks;
    ASSERT_TRUE(cuda::memset(memory_.device_ptr, 0, kBytes).ok());
    const absl::Status refused = absl::InternalError("copy engine fault");
    cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpyAsync, 1, refused);
    s = run_local_mapped_tensor_streaming(whole_space(device()), 0, "art", streaming_);
    cuda::fake_backend::clear_call_failures();
    EXPECT_EQ(s.status(), refused);
    EXPECT_EQ(target(), std::string(kBytes, '\0'));
    expect_every_chunk_back();
  }

  // A concat copy through the target layout whose device copy fails after it was issued.
  MappedTargetParticipant p;
  p.artifact_id = "art";
  p.device_id = 0;
  p.layout = {{0, kBytes, device()}};
  loader::TargetLayoutGpuSink sink({{{memory_.device_ptr, kBytes}}, 0});
  const MappedConcatJob job = whole_concat(kBytes, 0);
  cuda::fake_backend::fail_next_stream_callbacks(1, /*cudaErrorIllegalAddress=*/700);
  absl::StatusOr<LocalMappedConcatStreamingSummary> c =
      run_local_mapped_concat_streaming(p, {job}, sink, streaming_);
  cuda::fake_backend::fail_next_stream_callbacks(0, 0);
  EXPECT_FALSE(c.ok());
  expect_every_chunk_back();
}

// The copies of single tasks refuse what they cannot copy; a pitched copy the GPU runtime refuses
// is worded with the call site's own text.
TEST_F(LocalMappedStreamingTest, TaskCopiesRefuseWhatTheyCannotCopy) {
  cuda::cudaStream_t stream = nullptr;
  ASSERT_TRUE(cuda::stream_create(&stream).ok());
  const std::string host(kTestSlice, 'h');
  LocalMappedTensorTask rect;
  rect.kind = LocalMappedTensorTask::Kind::kRect2d;
  rect.dst_ptr = device();
  rect.destination_bytes = 10;
  rect.rows = 3;
  rect.src_pitch_bytes = rect.dst_pitch_bytes = 16;
  LocalMappedTensorTask unknown = rect;
  unknown.kind = static_cast<LocalMappedTensorTask::Kind>(2);
  LocalMappedTensorTask no_rows = rect;
  no_rows.rows = 0;
  struct Case {
    const char* name;
    LocalMappedTensorTask task;
    const void* host;
    absl::Status want;
  };
  const absl::Status geometry =
      absl::InvalidArgumentError("local mapped rect2d tensor task has invalid row geometry");
  const Case cases[] = {
      {"null_host", rect, nullptr,
       absl::InvalidArgumentError("local mapped tensor task copy got a null host buffer")},
      {"rows_do_not_divide", rect, host.data(), geometry},
      {"no_rows", no_rows, host.data(), geometry},
      {"unknown_kind", unknown, host.data(),
       absl::InternalError("unknown local mapped tensor task kind")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copy_local_mapped_tensor_task(c.task, c.host, stream), c.want);
  }

  const absl::Status refused = absl::InternalError("cudaErrorInvalidValue: invalid argument");
  rect.destination_bytes = 12;  // three rows of four bytes
  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpy2DAsync, 1, refused);
  common::memory::testing::LogCapture log;
  EXPECT_EQ(
      copy_local_mapped_tensor_task(rect, host.data(), stream),
      absl::InternalError(
          "cudaMemcpy2DAsync( task.dst_ptr, static_cast<size_t>(task.dst_pitch_bytes), "
          "host_bytes + task.src_col_offset_bytes, static_cast<size_t>(task.src_pitch_bytes), "
          "static_cast<size_t>(width_bytes), static_cast<size_t>(task.rows), "
          "cudaMemcpyHostToDevice, stream) - cudaErrorInvalidValue: invalid argument"));
  EXPECT_EQ(log.count("cudaMemcpy2DAsync( task.dst_ptr"), 1) << log.text();

  MappedTargetParticipant p;
  p.artifact_id = "art";
  p.device_id = 0;
  loader::TargetLayoutGpuSink sink({{{memory_.device_ptr, kBytes}}, 0});
  LocalMappedConcatTask blocks;
  blocks.block_bytes = 4;
  blocks.block_count = 3;
  blocks.dst_block_stride_bytes = 16;
  blocks.direct_dst_ptr = device();
  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpy2DAsync, 1, refused);
  EXPECT_EQ(copy_local_mapped_concat_task(p, blocks, host.data(), sink, stream),
            absl::InternalError(
                "cudaMemcpy2DAsync( task.direct_dst_ptr, "
                "static_cast<size_t>(task.dst_block_stride_bytes), host_data, "
                "static_cast<size_t>(task.block_bytes), static_cast<size_t>(task.block_bytes), "
                "static_cast<size_t>(task.block_count), cudaMemcpyHostToDevice, stream) - "
                "cudaErrorInvalidValue: invalid argument"));
  cuda::fake_backend::clear_call_failures();
  EXPECT_TRUE(cuda::stream_destroy(stream).ok());
}

// Tensor and concat tasks streamed in one pass in source order: nothing to do needs no pool,
// work needs one, and a short read ends the run with every chunk back.
TEST_F(LocalMappedStreamingTest, RunsThatCopyLogOneSummaryAndRunsWithoutTasksLogNone) {
  streaming_.streaming_buffer_chunks = 1;
  common::memory::testing::LogCapture log;
  ASSERT_TRUE(run_local_mapped_tensor_streaming(whole_space(device()), 0, "art", streaming_).ok());
  EXPECT_EQ(log.count(absl::StrCat(
                "local_mapped_tensor_streaming_summary artifact_id=art jobs=1 tasks=8 "
                "replicated_jobs=1 dim0_jobs=0 dim1_jobs=0 rect2d_jobs=0 read_bytes=",
                kBytes, " dst_bytes=", kBytes, " chunk_bytes=", kTestSlice,
                " streaming_buffer_chunks=1 task_build_sec=")),
            1)
      << log.text();

  // A job of a kind that makes no tasks: the plan's counters, no line.
  std::vector<MappedTensorJob> idle = whole_space(device());
  idle[0].job.kind = TensorJobKind::kRect2d;
  absl::StatusOr<LocalMappedTensorStreamingSummary> none =
      run_local_mapped_tensor_streaming(idle, 0, "idle", streaming_);
  ASSERT_TRUE(none.ok()) << none.status();
  EXPECT_EQ(none->tasks + none->read_bytes + none->dst_bytes + none->replicated_jobs, 0u);
  EXPECT_EQ(log.count("artifact_id=idle"), 0);

  // Concat: the whole space straight into device memory.
  MappedTargetParticipant p;
  p.artifact_id = "cat";
  p.device_id = 0;
  p.layout = {{0, kBytes, device()}};
  loader::TargetLayoutGpuSink sink({{{memory_.device_ptr, kBytes}}, 0});
  ASSERT_TRUE(cuda::memset(memory_.device_ptr, 0, kBytes).ok());
  absl::StatusOr<LocalMappedConcatStreamingSummary> c =
      run_local_mapped_concat_streaming(p, {whole_concat(kBytes, device())}, sink, streaming_);
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(c->tasks, 8u);
  EXPECT_EQ(c->direct_bytes, kBytes);
  EXPECT_EQ(target(), source_.bytes());
  expect_every_chunk_back();
  EXPECT_EQ(log.count(absl::StrCat(
                "local_mapped_concat_streaming_summary artifact_id=cat jobs=1 tasks=8 "
                "direct_tasks=8 layout_tasks=0 strided_tasks=0 read_bytes=",
                kBytes, " direct_bytes=", kBytes, " layout_bytes=0 strided_bytes=0 chunk_bytes=",
                kTestSlice, " streaming_buffer_chunks=1 task_build_sec=")),
            1)
      << log.text();

  // Concat jobs whose fragments make no tasks: all zeros, no line; and no pool is refused.
  MappedConcatJob empty = whole_concat(kBytes, device());
  empty.fragments[0].src_block_bytes = 0;
  p.artifact_id = "empty";
  c = run_local_mapped_concat_streaming(p, {empty}, sink, streaming_);
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(c->tasks + c->read_bytes + c->direct_tasks + c->layout_tasks, 0u);
  EXPECT_EQ(log.count("artifact_id=empty"), 0);
  streaming_.pool = nullptr;
  EXPECT_EQ(run_local_mapped_concat_streaming(p, {empty}, sink, streaming_).status(),
            absl::InvalidArgumentError("local mapped concat streaming requires a pinned pool"));
}

// Source order across kinds: at one source offset the tensor task goes first, one summary line
// counts both kinds, and a failing copy of either kind stops the copies of both.
TEST_F(LocalMappedStreamingTest, SourceOrderedStreamingPutsTensorTasksFirstAndStopsBothKinds) {
  streaming_.streaming_buffer_chunks = 1;
  MappedTargetParticipant p;
  p.artifact_id = "art";
  p.device_id = 0;
  loader::TargetLayoutGpuSink sink({{{memory_.device_ptr, kBytes}}, 0});
  const uint64_t half = kTestSlice / 2;
  // Both read chunk 0 and write the first half of the device memory: the tensor task the second
  // half of the chunk (one pitched row), the concat task its first half. The later copy wins.
  LocalMappedTensorTask columns;
  columns.kind = LocalMappedTensorTask::Kind::kRect2d;
  columns.read_bytes = kTestSlice;
  columns.destination_bytes = half;
  columns.dst_ptr = device();
  columns.src_col_offset_bytes = half;
  columns.src_pitch_bytes = kTestSlice;
  columns.dst_pitch_bytes = half;
  columns.rows = 1;
  LocalMappedTensorTaskPlan tensors;
  tensors.tasks = {columns};
  LocalMappedConcatTask head;
  head.block_bytes = half;
  head.block_count = 1;
  head.dst_block_stride_bytes = half;
  head.direct_dst_ptr = device();
  LocalMappedConcatTaskPlan concats;
  concats.tasks = {head};
  ASSERT_TRUE(cuda::memset(memory_.device_ptr, 0, kBytes).ok());
  common::memory::testing::LogCapture log;
  absl::StatusOr<LocalMappedSourceOrderedStreamingSummary> s =
      run_local_mapped_source_ordered_streaming(p, tensors, concats, sink, streaming_);
  ASSERT_TRUE(s.ok()) << s.status();
  EXPECT_EQ(s->tasks, 2u);
  EXPECT_EQ(target().substr(0, half), source_.bytes().substr(0, half));
  EXPECT_EQ(log.count("local_mapped_source_ordered_streaming_summary artifact_id=art tasks=2 "
                      "tensor_tasks=1 concat_tasks=1 "),
            1)
      << log.text();
  EXPECT_EQ(log.count(" consumer_tasks=2 consumer_tensor_tasks=1 consumer_concat_tasks=1 "), 1);

  // A concat copy first in source order fails: none of the tensor copies behind it runs.
  LocalMappedTensorTaskPlan rest;
  for (uint64_t i = 1; i < 8; ++i) {
    LocalMappedTensorTask t;
    t.source_offset = i * kTestSlice;
    t.read_bytes = t.destination_bytes = kTestSlice;
    t.dst_ptr = device() + i * kTestSlice;
    rest.tasks.push_back(t);
  }
  concats.tasks[0].block_bytes = concats.tasks[0].dst_block_stride_bytes = kTestSlice;
  ASSERT_TRUE(cuda::memset(memory_.device_ptr, 0, kBytes).ok());
  const absl::Status refused = absl::InternalError("copy engine fault");
  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpyAsync, 1, refused);
  s = run_local_mapped_source_ordered_streaming(p, rest, concats, sink, streaming_);
  cuda::fake_backend::clear_call_failures();
  EXPECT_EQ(s.status(), refused);
  EXPECT_EQ(target(), std::string(kBytes, '\0'));
  expect_every_chunk_back();
}

TEST_F(LocalMappedStreamingTest, SourceOrderedStreamingRefusals) {
  MappedTargetParticipant p;
  p.artifact_id = "art";
  p.device_id = 0;
  loader::TargetLayoutGpuSink sink({{{memory_.device_ptr, kBytes}}, 0});
  LocalMappedTensorTaskPlan tensors;
  tensors.read_bytes = tensors.dst_bytes = 7;  // counters carried as they are
  LocalMappedConcatTaskPlan concats;
  concats.read_bytes = 5;
  streaming_.pool = nullptr;
  common::memory::testing::LogCapture log;
  absl::StatusOr<LocalMappedSourceOrderedStreamingSummary> none =
      run_local_mapped_source_ordered_streaming(p, tensors, concats, sink, streaming_);
  ASSERT_TRUE(none.ok()) << none.status();
  EXPECT_EQ(none->tasks, 0u);
  EXPECT_EQ(none->tensor.read_bytes, 7u);
  EXPECT_EQ(none->concat.read_bytes, 5u);
  EXPECT_EQ(none->concat.tasks, 0u);
  EXPECT_EQ(log.count("local_mapped_source_ordered_streaming_summary"), 0);

  LocalMappedTensorTask whole;
  whole.source_offset = 0;
  whole.read_bytes = whole.destination_bytes = kTestSlice;
  whole.dst_ptr = device();
  tensors.tasks = {whole};
  LocalMappedConcatTask block;
  block.source_offset = kTestSlice;
  block.block_bytes = kTestSlice;
  block.block_count = 1;
  block.dst_block_stride_bytes = kTestSlice;
  block.direct_dst_ptr = device() + kTestSlice;
  concats.tasks = {block};
  EXPECT_EQ(
      run_local_mapped_source_ordered_streaming(p, tensors, concats, sink, streaming_).status(),
      absl::InvalidArgumentError("local mapped source-ordered streaming requires a pinned pool"));

  streaming_.pool = pool_;
  source_.short_at(kTestSlice);
  EXPECT_EQ(
      run_local_mapped_source_ordered_streaming(p, tensors, concats, sink, streaming_).status(),
      absl::OutOfRangeError(
          absl::StrCat("short read in local mapped source-ordered streaming: got=", kTestSlice - 1,
                       " want=", kTestSlice)));
  expect_every_chunk_back();
}

}  // namespace
}  // namespace marrowgate::store::replica
