#include "core/store/materialization/dataplane/runtime/pump.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "core/common/gpu/async_copy_manager.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/thread_pool_executor.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/metadata/safetensors_header.h"
#include "core/store/materialization/dataplane/runtime/streaming_buffer_adapter.h"
#include "core/store/materialization/dataplane/sinks/gpu_memory_sink.h"
#include "core/store/materialization/dataplane/sinks/testing/host_memory_sink.h"
#include "core/store/materialization/dataplane/sources/direct_read.h"
#include "core/store/materialization/dataplane/sources/file_partition_source.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/sources/multi_safetensors_source.h"
#include "core/store/materialization/dataplane/sources/safetensors_source.h"
#include "core/store/materialization/dataplane/sources/testing/bytes_source.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

namespace fs = std::filesystem;
using common::memory::testing::kTestSlice;
using common::memory::testing::make_test_buffer;
using testing::DirectHostMemorySink;
using testing::HostMemorySink;
using testing::make_test_dir;
using testing::pattern_bytes;
using testing::write_file;
using testing::write_safetensors;

class InlineExecutor final : public common::Executor {
 public:
  void add(common::Func func) override { func(); }
};

class DroppingExecutor final : public common::Executor {
 public:
  void add(common::Func) override {}
};

struct Pool {
  explicit Pool(size_t chunks) : buffer(make_test_buffer(chunks)), adapter(buffer) {}
  std::shared_ptr<common::memory::StreamingPinnedBuffer> buffer;
  StreamingBufferAdapter adapter;
};

common::CpuThreadPoolExecutor& thread_pool() {
  static auto* pool = new common::CpuThreadPoolExecutor(
      4, std::make_shared<common::NamedThreadFactory>("pump-test"));
  return *pool;
}

absl::Status pump_all(SeekableSource& source, PositionedSink& sink, common::Executor& executor,
                      size_t chunks = 3, int concurrency = 3, PumpStats* stats = nullptr) {
  Pool pool(chunks);
  const uint64_t total = source.total_bytes();
  // Uneven ranges, one of them empty.
  std::vector<ByteRange> ranges{{0, total / 3}, {total / 3, 0}, {total / 3, total - total / 3}};
  auto keep_alive = common::Executor::get_keep_alive_token(&executor);
  return pump_ranges(source, sink, pool.adapter, ranges.data(), ranges.size(), concurrency,
                     keep_alive, stats);
}

// The sum of what `instrument` recorded with attribute key = value.
double sum_with(const std::string& instrument, const std::string& key, const std::string& value) {
  double sum = 0;
  for (const auto& m :
       common::otel::testing::process_recording_meter_provider()->measurements(instrument)) {
    if (common::otel::testing::attribute_string(m.attributes, key) == value) sum += m.value;
  }
  return sum;
}

TEST(PumpTest, EverySourceKindLandsByteForByteInHostAndGpuMemory) {
  const std::string bytes = pattern_bytes(5 * kTestSlice + 123);
  const auto dir = make_test_dir("pump_sources");
  write_file(dir / "a.safetensors", testing::safetensors_bytes(bytes.substr(0, 7000)));
  write_file(dir / "b.safetensors", testing::safetensors_bytes(bytes.substr(7000)));
  write_file(dir / "one.safetensors", testing::safetensors_bytes(bytes));
  write_file(dir / "tensor.data_0", bytes.substr(0, 9000));
  write_file(dir / "tensor.data_1", bytes.substr(9000));
  void* dev_src = nullptr;
  ASSERT_TRUE(cuda::set_device(0).ok());
  ASSERT_TRUE(cuda::malloc(&dev_src, bytes.size()).ok());
  ASSERT_TRUE(cuda::memcpy(dev_src, bytes.data(), bytes.size(), cuda::cudaMemcpyHostToDevice).ok());

  std::vector<std::pair<const char*, std::function<std::unique_ptr<SeekableSource>()>>> sources = {
      {"cpu", [&] { return std::make_unique<CpuMemorySource>(bytes.data(), bytes.size()); }},
      {"gpu", [&] { return std::make_unique<GpuMemorySource>(dev_src, 0, bytes.size()); }},
      {"safetensors", [&] { return std::make_unique<SafetensorsSource>(dir / "one.safetensors"); }},
      {"multi_safetensors",
       [&] {
         return std::make_unique<MultiSafetensorsSource>(
             std::vector<fs::path>{dir / "b.safetensors", dir / "a.safetensors"});
       }},
      {"partitions",
       [&] {
         return std::make_unique<FilePartitionSource>(FilePartitionSource::Options{
             {(dir / "tensor.data_0").string(), (dir / "tensor.data_1").string()},
             {9000, bytes.size() - 9000},
             bytes.size(),
             4096,
             1});
       }},
  };
  for (auto& [name, make] : sources) {
    SCOPED_TRACE(name);
    auto source = make();
    HostMemorySink host(bytes.size());
    PumpStats stats;
    ASSERT_TRUE(pump_all(*source, host, thread_pool(), 3, 3, &stats).ok());
    EXPECT_EQ(host.bytes, bytes);
    EXPECT_EQ(host.closes, 1);
    EXPECT_EQ(stats.bytes, bytes.size());
    EXPECT_EQ(stats.written_bytes, bytes.size());

    auto memory = std::make_shared<common::memory::GpuDeviceMemory>();
    ASSERT_TRUE(memory->allocate(bytes.size(), 0).ok());
    GpuMemorySink gpu({memory->device_ptr, bytes.size(), true, 0, memory});
    ASSERT_TRUE(pump_all(*source, gpu, thread_pool()).ok());
    std::string back(bytes.size(), '\0');
    ASSERT_TRUE(
        cuda::memcpy(back.data(), memory->device_ptr, back.size(), cuda::cudaMemcpyDeviceToHost)
            .ok());
    EXPECT_EQ(back, bytes);
  }
  EXPECT_TRUE(cuda::free(dev_src).ok());
}

TEST(PumpTest, InlineExecutorNeitherDeadlocksNorLosesBytes) {
  const std::string bytes = pattern_bytes(9 * kTestSlice + 5);
  CpuMemorySource source(bytes.data(), bytes.size());
  InlineExecutor inline_executor;
  HostMemorySink host(bytes.size());
  ASSERT_TRUE(pump_all(source, host, inline_executor, 2, 3).ok());
  EXPECT_EQ(host.bytes, bytes);

  auto memory = std::make_shared<common::memory::GpuDeviceMemory>();
  ASSERT_TRUE(memory->allocate(bytes.size(), 0).ok());
  GpuMemorySink gpu({memory->device_ptr, bytes.size(), true, 0, memory});
  ASSERT_TRUE(pump_all(source, gpu, inline_executor, 2, 2).ok());
}

// The copy service completes on the runtime's CPU threads (an engine hands it its runtime), and
// the producers hold both of them: each has a range of more slices than the ring of two holds and
// waits for a free chunk while the first copies are in flight. The chunks must come back without
// a thread of that executor. The pump runs on a thread of its own: a hung pump cannot be unwound.
TEST(PumpTest, ProducersHoldingEveryExecutorThreadDoNotStarveTheCopies) {
  const std::string bytes = pattern_bytes(6 * kTestSlice);
  auto runtime =
      std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{2, 2, "pump-busy"});
  common::AsyncCopyManager::instance().set_runtime(runtime);
  CpuMemorySource source(bytes.data(), bytes.size());
  auto memory = std::make_shared<common::memory::GpuDeviceMemory>();
  ASSERT_TRUE(memory->allocate(bytes.size(), 0).ok());
  GpuMemorySink gpu({memory->device_ptr, bytes.size(), true, 0, memory});
  Pool pool(2);
  const ByteRange ranges[] = {{0, 3 * kTestSlice}, {3 * kTestSlice, 3 * kTestSlice}};
  common::Executor::KeepAlive executor = runtime->cpu_executor();
  absl::Status status;
  absl::Notification returned;
  std::thread pump([&] {
    status = pump_ranges(source, gpu, pool.adapter, ranges, 2, 2, executor);
    returned.Notify();
  });
  if (!returned.WaitForNotificationWithTimeout(absl::Minutes(1))) {
    std::fprintf(stderr, "the pump never returned: its producers starve the copies\n");
    std::abort();
  }
  pump.join();
  common::AsyncCopyManager::instance().set_runtime({});
  ASSERT_TRUE(status.ok()) << status;
  std::string back(bytes.size(), '\0');
  ASSERT_TRUE(
      cuda::memcpy(back.data(), memory->device_ptr, back.size(), cuda::cudaMemcpyDeviceToHost)
          .ok());
  EXPECT_EQ(back, bytes);
}

// A source that stops delivering at `eof_at`.
class EarlyEofSource final : public SeekableSource {
 public:
  EarlyEofSource(std::string bytes, uint64_t eof_at) : bytes_(std::move(bytes)), eof_at_(eof_at) {}
  absl::StatusOr<uint64_t> read(void*, uint64_t) override { return 0; }
  uint64_t total_bytes() override { return bytes_.size(); }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    if (offset >= eof_at_) return 0;
    const uint64_t n = std::min(len, eof_at_ - offset);
    memcpy(dst, bytes_.data() + offset, n);
    return n;
  }

 private:
  std::string bytes_;
  uint64_t eof_at_;
};

// Failures are reported and the sink is closed whenever the pump ran; a call refused before it
// ran leaves the sink as it was.
TEST(PumpTest, FailuresAreReportedAndTheSinkIsClosedOnceThePumpRan) {
  const std::string bytes = pattern_bytes(6 * kTestSlice);
  struct Case {
    const char* name;
    std::function<absl::Status(HostMemorySink&)> run;
    absl::StatusCode code;
    std::string message;
  };
  EarlyEofSource early(bytes, 2 * kTestSlice + 10);
  CpuMemorySource whole(bytes.data(), bytes.size());
  DroppingExecutor dropping;
  const Case cases[] = {
      {"early_eof", [&](HostMemorySink& s) { return pump_all(early, s, thread_pool()); },
       absl::StatusCode::kOutOfRange, "Unexpected EOF while reading source"},
      {"write_failure",
       [&](HostMemorySink& s) {
         s.fail_write_number(2);
         return pump_all(whole, s, thread_pool(), 3, 1);
       },
       absl::StatusCode::kUnavailable, "injected write failure"},
      {"dropped_producers", [&](HostMemorySink& s) { return pump_all(whole, s, dropping); },
       absl::StatusCode::kCancelled, "pump producer dropped by its executor"},
      {"zero_concurrency",
       [&](HostMemorySink& s) { return pump_all(whole, s, thread_pool(), 3, 0); },
       absl::StatusCode::kInvalidArgument, "Concurrency must be positive"},
      {"more_producers_than_ranges",
       [&](HostMemorySink& s) { return pump_all(whole, s, thread_pool(), 2, 8); },
       absl::StatusCode::kOk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostMemorySink sink(bytes.size());
    absl::Status s = c.run(sink);
    EXPECT_EQ(s.code(), c.code) << s;
    EXPECT_EQ(s.message(), c.message);
    EXPECT_EQ(sink.closes, s.code() == absl::StatusCode::kInvalidArgument ? 0 : 1);
  }
}

// An asynchronous sink that refuses a copy or whose copy fails on the device: the call reports
// the copy's failure, counts it for the GPU and gives every chunk back.
TEST(PumpTest, RefusedOrFailedAsyncCopiesFailTheCallAndReturnTheirChunks) {
  ASSERT_TRUE(cuda::is_fake_backend());
  auto provider = common::otel::testing::process_recording_meter_provider();
  const std::string bytes = pattern_bytes(6 * kTestSlice);
  struct Case {
    const char* name;
    std::function<void()> arm;
  };
  const Case cases[] = {
      {"refused_submission",
       [] {
         cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpyAsync, 1,
                                             absl::InternalError("refused copy"));
       }},
      {"failed_on_the_device",
       [] { cuda::fake_backend::fail_next_stream_callbacks(1, /*cudaErrorIllegalAddress=*/700); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = std::make_shared<common::memory::GpuDeviceMemory>();
    ASSERT_TRUE(memory->allocate(bytes.size(), 0).ok());
    GpuMemorySink sink({memory->device_ptr, bytes.size(), true, 0, memory});
    CpuMemorySource source(bytes.data(), bytes.size());
    Pool pool(3);
    std::vector<ByteRange> ranges{{0, bytes.size()}};
    auto keep_alive = common::Executor::get_keep_alive_token(&thread_pool());
    provider->clear();
    c.arm();
    const absl::Status s =
        pump_ranges(source, sink, pool.adapter, ranges.data(), ranges.size(), 1, keep_alive);
    cuda::fake_backend::clear_call_failures();
    EXPECT_FALSE(s.ok());
    // Once per refused copy: the sink's first failure is sticky, so later chunks are refused too.
    EXPECT_GE(sum_with("mw_tx_copy_failures_total", "device", "gpu"), 1);
    std::vector<int> taken;
    for (size_t i = 0; i < pool.buffer->num_chunks(); ++i) {
      absl::StatusOr<int> slot = pool.buffer->try_get_free_chunk();
      EXPECT_TRUE(slot.ok()) << "chunk " << i << " not given back";
      if (slot.ok()) taken.push_back(*slot);
    }
    for (int slot : taken) EXPECT_TRUE(pool.buffer->abort_producer_slot(slot).ok());
  }
}

// Reads its bytes up to `throw_at` and throws from every read past it; a direct write throws.
class ThrowingSource final : public SeekableSource {
 public:
  ThrowingSource(std::string bytes, uint64_t throw_at, bool direct)
      : bytes_(std::move(bytes)), throw_at_(throw_at), direct_(direct) {}
  absl::StatusOr<uint64_t> read(void*, uint64_t) override { return 0; }
  uint64_t total_bytes() override { return bytes_.size(); }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    if (offset >= throw_at_) throw std::runtime_error("injected read failure");
    const uint64_t n = std::min<uint64_t>(len, throw_at_ - offset);
    memcpy(dst, bytes_.data() + offset, n);
    return n;
  }
  bool supports_direct_write() const override { return direct_; }
  absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp*, size_t,
                                                const DirectWriteGrant&) override {
    throw std::runtime_error("injected read failure");
  }

 private:
  std::string bytes_;
  uint64_t throw_at_;
  bool direct_;
};

// A read that throws fails the call like a failed read, on the staged path (pool or inline
// producers) and on the direct path (a batch or its staged fallback); the staged path closes the
// sink, the direct path returns its error without closing it. The pump runs on a thread of its
// own: one that never returned would otherwise hang the test.
TEST(PumpTest, AReadThatThrowsFailsTheCallInsteadOfHangingIt) {
  const std::string bytes = pattern_bytes(40 * kTestSlice);
  InlineExecutor inline_executor;
  struct Case {
    const char* name;
    bool direct;
    bool fail_plans;
    common::Executor* executor;
    int concurrency;
  };
  const Case cases[] = {
      {"staged_pool", false, false, &thread_pool(), 3},
      {"staged_inline", false, false, &inline_executor, 2},
      {"direct_batches", true, false, &thread_pool(), 4},
      {"direct_fallback", true, true, &thread_pool(), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThrowingSource source(bytes, 5 * kTestSlice, c.direct);
    DirectHostMemorySink direct_sink(bytes.size(), 0);
    direct_sink.fail_plans = c.fail_plans;
    HostMemorySink host_sink(bytes.size());
    HostMemorySink& sink = c.direct ? direct_sink : host_sink;
    absl::Status status;
    absl::Notification returned;
    std::thread pump([&] {
      status = pump_all(source, sink, *c.executor, 3, c.concurrency);
      returned.Notify();
    });
    if (!returned.WaitForNotificationWithTimeout(absl::Minutes(1))) {
      std::fprintf(stderr, "%s: the pump never returned\n", c.name);
      std::abort();
    }
    pump.join();
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal) << status;
    EXPECT_EQ(status.message(), "source read threw: injected read failure");
    EXPECT_EQ(sink.closes, c.direct ? 0 : 1);
  }
  // The pool's threads serve on.
  CpuMemorySource whole(bytes.data(), bytes.size());
  HostMemorySink sink(bytes.size());
  ASSERT_TRUE(pump_all(whole, sink, thread_pool()).ok());
  EXPECT_EQ(sink.bytes, bytes);
}

// Writes its bytes straight into grant windows; `short_by` makes a batch report fewer bytes.
class DirectSource final : public SeekableSource {
 public:
  explicit DirectSource(std::string bytes) : bytes_(std::move(bytes)) {}
  absl::StatusOr<uint64_t> read(void*, uint64_t) override { return 0; }
  uint64_t total_bytes() override { return bytes_.size(); }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    if (offset >= bytes_.size()) return 0;
    const uint64_t n = std::min<uint64_t>(len, bytes_.size() - offset);
    memcpy(dst, bytes_.data() + offset, n);
    return n;
  }
  bool supports_direct_write() const override { return true; }
  absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp* ops, size_t count,
                                                const DirectWriteGrant& grant) override {
    ++batches;
    batch_sizes.push_back(count);
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      for (const DirectWriteWindow& w : grant.windows) {
        const uint64_t lo = std::max(w.offset, ops[i].dst_offset);
        const uint64_t hi = std::min(w.offset + w.length, ops[i].dst_offset + ops[i].length);
        if (lo < hi) {
          memcpy(w.data + (lo - w.offset),
                 bytes_.data() + ops[i].src_offset + (lo - ops[i].dst_offset), hi - lo);
        }
      }
      total += ops[i].length;
    }
    return total - short_by;
  }
  int batches = 0;
  std::vector<size_t> batch_sizes;
  uint64_t short_by = 0;

 private:
  std::string bytes_;
};

TEST(DirectWritePumpTest, BatchesWindowsAndFallsBackWhenPlansFail) {
  const uint64_t window = 100;
  const std::string bytes = pattern_bytes(9 * window + 1);
  {
    DirectSource source(bytes);
    DirectHostMemorySink sink(bytes.size(), 250);
    std::vector<ByteRange> ranges{
        {0, 3 * window + 1}, {3 * window + 1, 0}, {3 * window + 1, bytes.size() - 3 * window - 1}};
    ASSERT_TRUE(
        pump_ranges_direct_write(source, sink, ranges.data(), ranges.size(), window, 1).ok());
    EXPECT_EQ(sink.bytes, bytes);
    // Ten windows: a batch of eight, then two.
    EXPECT_EQ(source.batch_sizes, (std::vector<size_t>{8, 2}));
  }
  {
    DirectSource source(bytes);
    DirectHostMemorySink sink(bytes.size(), 0);
    sink.fail_plans = true;
    ByteRange all{0, bytes.size()};
    PumpStats stats;
    // Batches of eight windows, as with one writer (several writers cut smaller ones by default).
    ASSERT_TRUE(
        pump_ranges_direct_write(source, sink, &all, 1, window, 1, &stats, 8 * window).ok());
    EXPECT_EQ(sink.bytes, bytes);
    EXPECT_EQ(source.batches, 0);
    EXPECT_EQ(stats.bytes, bytes.size());
  }
  {
    DirectSource source(bytes);
    source.short_by = 1;
    DirectHostMemorySink sink(bytes.size(), 0);
    ByteRange all{0, bytes.size()};
    EXPECT_EQ(pump_ranges_direct_write(source, sink, &all, 1, window, 1).message(),
              "Short direct write batch");
    EXPECT_EQ(pump_ranges_direct_write(source, sink, &all, 1, 0, 1).message(),
              "pump_ranges_direct_write requires window_bytes > 0");
  }
  {
    // Through pump_ranges: the direct path is taken and the sink is closed; a direct path that
    // fails returns its error and leaves the sink unclosed.
    DirectSource source(bytes);
    DirectHostMemorySink sink(bytes.size(), 0);
    ASSERT_TRUE(pump_all(source, sink, thread_pool()).ok());
    EXPECT_EQ(sink.bytes, bytes);
    EXPECT_EQ(sink.closes, 1);
    DirectSource short_source(bytes);
    short_source.short_by = 1;
    DirectHostMemorySink unclosed(bytes.size(), 0);
    EXPECT_EQ(pump_all(short_source, unclosed, thread_pool()),
              absl::DataLossError("Short direct write batch"));
    EXPECT_EQ(unclosed.closes, 0);
  }
}

// A source over `bytes` whose every read first runs `before(offset)`: a failure it returns fails
// the read. `extra` bytes are claimed beyond each read.
class HookedSource final : public SeekableSource {
 public:
  HookedSource(std::string bytes, std::function<absl::Status(uint64_t)> before)
      : bytes_(std::move(bytes)), before_(std::move(before)) {}
  absl::StatusOr<uint64_t> read(void*, uint64_t) override { return 0; }
  uint64_t total_bytes() override { return bytes_.size(); }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    if (absl::Status s = before_(offset); !s.ok()) return s;
    const uint64_t n = std::min<uint64_t>(len, bytes_.size() - offset);
    memcpy(dst, bytes_.data() + offset, n);
    return n + extra;
  }
  uint64_t extra = 0;

 private:
  std::string bytes_;
  std::function<absl::Status(uint64_t)> before_;
};

// A host sink whose every write first runs `before(offset)`: a failure it returns fails the write.
class HookedSink final : public HostMemorySink {
 public:
  HookedSink(uint64_t size, std::function<absl::Status(uint64_t)> before)
      : HostMemorySink(size), before_(std::move(before)) {}
  absl::Status write_at(uint64_t offset, const void* src, uint64_t len) override {
    if (absl::Status s = before_(offset); !s.ok()) return s;
    return HostMemorySink::write_at(offset, src, len);
  }

 private:
  std::function<absl::Status(uint64_t)> before_;
};

absl::Status pass(uint64_t) { return absl::OkStatus(); }

// The refusals in the order they are checked, and how the two sides' failures meet. Threads meet
// on notifications: a failing read or write waits for the other side to reach its own step.
TEST(PumpTest, RefusalsAndFailuresOfBothSides) {
  const std::string bytes = pattern_bytes(6 * kTestSlice);
  const auto bound = absl::Seconds(60);
  {
    HostMemorySink sink(bytes.size());
    CpuMemorySource source(bytes.data(), bytes.size());
    Pool pool(3);
    ByteRange all{0, bytes.size()};
    auto keep_alive = common::Executor::get_keep_alive_token(&thread_pool());
    common::Executor::KeepAlive none;
    EXPECT_EQ(pump_ranges(source, sink, pool.adapter, &all, 0, 1, keep_alive),
              absl::InvalidArgumentError("Ranges cannot be empty"));
    EXPECT_EQ(pump_ranges(source, sink, pool.adapter, &all, 1, 1, none),
              absl::InvalidArgumentError("pump_ranges requires a non-null executor"));
    EXPECT_EQ(sink.closes, 0);
  }
  {
    HookedSource source(bytes, pass);
    source.extra = 1;
    HostMemorySink sink(bytes.size());
    EXPECT_EQ(pump_all(source, sink, thread_pool(), 3, 1),
              absl::InvalidArgumentError("Source returned more bytes than requested"));
    EXPECT_EQ(sink.closes, 1);
  }
  {
    // The first write fails while the second read is failing too: the consumer's error wins.
    absl::Notification read_started, write_failed;
    HookedSource source(bytes, [&](uint64_t offset) {
      if (offset != kTestSlice) return absl::OkStatus();
      read_started.Notify();
      EXPECT_TRUE(write_failed.WaitForNotificationWithTimeout(bound));
      return absl::UnavailableError("injected read failure");
    });
    HookedSink sink(bytes.size(), [&](uint64_t offset) {
      if (offset != 0) return absl::OkStatus();
      EXPECT_TRUE(read_started.WaitForNotificationWithTimeout(bound));
      write_failed.Notify();
      return absl::DataLossError("injected write failure");
    });
    common::memory::testing::LogCapture logs;
    EXPECT_EQ(pump_all(source, sink, thread_pool(), 3, 1),
              absl::DataLossError("injected write failure"));
    EXPECT_EQ(logs.count("pump_ranges returning consumer error: "), 1);
    EXPECT_EQ(sink.closes, 1);
  }
  {
    // The second write fails once the third chunk is ready: that chunk is still written.
    absl::Notification third_ready;
    HookedSource source(bytes, [&](uint64_t offset) {
      if (offset == 3 * kTestSlice) third_ready.Notify();
      return absl::OkStatus();
    });
    HookedSink sink(bytes.size(), [&](uint64_t offset) {
      if (offset != kTestSlice) return absl::OkStatus();
      EXPECT_TRUE(third_ready.WaitForNotificationWithTimeout(bound));
      return absl::UnavailableError("injected write failure");
    });
    EXPECT_EQ(pump_all(source, sink, thread_pool(), 3, 1),
              absl::UnavailableError("injected write failure"));
    EXPECT_EQ(sink.bytes.substr(0, kTestSlice), bytes.substr(0, kTestSlice));
    EXPECT_EQ(sink.bytes.substr(2 * kTestSlice, kTestSlice),
              bytes.substr(2 * kTestSlice, kTestSlice));
  }
  {
    // A read cancelled by the daemon's stop ends the pump with its status but writes no ERROR.
    HookedSource source(bytes, [](uint64_t) {
      absl::Status s = absl::CancelledError("loads cancelled");
      s.SetPayload(kCancelledReadPayload, absl::Cord("1"));
      return s;
    });
    HostMemorySink sink(bytes.size());
    common::memory::testing::LogCapture logs;
    absl::Status got = pump_all(source, sink, thread_pool(), 3, 1);
    EXPECT_TRUE(is_cancelled_read(got)) << got;
    EXPECT_EQ(logs.count("pump_ranges returning producer error"), 0) << logs.text();
  }
  {
    // A source that writes directly, with a sink that takes no direct writes: the staged path.
    DirectSource source(bytes);
    HostMemorySink sink(bytes.size());
    common::memory::testing::LogCapture logs;
    ASSERT_TRUE(pump_all(source, sink, thread_pool()).ok());
    EXPECT_EQ(sink.bytes, bytes);
    EXPECT_EQ(logs.count("pump_ranges direct-write unavailable: destination is not "
                         "DirectWriteCapable ranges=3 concurrency=3"),
              1)
        << logs.text();
  }
}

// The direct path's refusals, and batches under given limits (a bytes limit below one window
// is one window).
TEST(DirectWritePumpTest, RefusalsAndGivenBatchLimits) {
  const uint64_t window = 100;
  const std::string bytes = pattern_bytes(5 * window);
  ByteRange all{0, bytes.size()};
  {
    HookedSource plain(bytes, pass);  // reads only
    DirectSource source(bytes);
    DirectHostMemorySink direct_sink(bytes.size(), 0);
    HostMemorySink plain_sink(bytes.size());
    EXPECT_EQ(pump_ranges_direct_write(source, direct_sink, &all, 1, window, 0),
              absl::InvalidArgumentError("Concurrency must be positive"));
    EXPECT_EQ(pump_ranges_direct_write(source, direct_sink, &all, 0, window, 1),
              absl::InvalidArgumentError("Ranges cannot be empty"));
    EXPECT_EQ(pump_ranges_direct_write(plain, direct_sink, &all, 1, window, 1),
              absl::FailedPreconditionError(
                  "pump_ranges_direct_write requires a direct-write-capable source"));
    EXPECT_EQ(pump_ranges_direct_write(source, plain_sink, &all, 1, window, 1),
              absl::FailedPreconditionError(
                  "pump_ranges_direct_write requires a DirectWriteCapable destination"));
    EXPECT_EQ(direct_sink.plans, 0);
    EXPECT_EQ(source.batches, 0);
  }
  const struct {
    const char* name;
    uint64_t bytes_limit, ops_limit;
    std::vector<size_t> want;
  } cases[] = {
      {"bytes_below_a_window", 1, 0, {1, 1, 1, 1, 1}},
      {"bytes_of_two_and_a_half_windows", 250, 0, {2, 2, 1}},
      {"three_ops", 0, 3, {3, 2}},
      {"both", 300, 2, {2, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectSource source(bytes);
    DirectHostMemorySink sink(bytes.size(), 0);
    ASSERT_TRUE(pump_ranges_direct_write(source, sink, &all, 1, window, 1, /*stats=*/nullptr,
                                         c.bytes_limit, c.ops_limit)
                    .ok());
    EXPECT_EQ(source.batch_sizes, c.want);
    EXPECT_EQ(sink.bytes, bytes);
  }
  {
    // pump_ranges hands its limits on to the direct path, whose windows are the pool's chunks.
    const std::string slices = pattern_bytes(5 * kTestSlice);
    DirectSource source(slices);
    DirectHostMemorySink sink(slices.size(), 0);
    Pool pool(2);
    ByteRange whole{0, slices.size()};
    auto keep_alive = common::Executor::get_keep_alive_token(&thread_pool());
    ASSERT_TRUE(pump_ranges(source, sink, pool.adapter, &whole, 1, 1, keep_alive,
                            /*stats=*/nullptr, /*batch_bytes_limit=*/3 * kTestSlice,
                            /*batch_ops_limit=*/2)
                    .ok());
    EXPECT_EQ(source.batch_sizes, (std::vector<size_t>{2, 2, 1}));
    EXPECT_EQ(sink.bytes, slices);
    EXPECT_EQ(sink.closes, 1);
  }
}

// A direct source that counts its batches in flight: each batch waits, for a bounded time, until
// `meet` batches have been in flight at once (0: no wait), and a batch whose first byte is
// `fail_at` fails after that wait.
class CountingDirectSource final : public ForwardingSeekableSource {
 public:
  explicit CountingDirectSource(std::string bytes)
      : ForwardingSeekableSource(direct_bytes(std::move(bytes))) {}
  absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp* ops, size_t count,
                                                const DirectWriteGrant& grant) override {
    {
      absl::MutexLock lock(&mu_);
      peak = std::max(peak, ++in_flight_);
      writers_seen = std::max(writers_seen, grant.writers);
      if (meet > 0 && !mu_.AwaitWithTimeout(absl::Condition(this, &CountingDirectSource::peak_met),
                                            absl::Seconds(30))) {
        met = false;
        meet = 0;  // the later batches wait no more
      }
    }
    absl::Cleanup leave = [this] {
      absl::MutexLock lock(&mu_);
      --in_flight_;
    };
    if (count > 0 && ops[0].dst_offset == fail_at) return absl::DataLossError("injected");
    return ForwardingSeekableSource::batched_direct_write(ops, count, grant);
  }
  bool peak_met() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return peak >= meet; }
  int meet = 0;
  uint64_t fail_at = UINT64_MAX;
  int peak ABSL_GUARDED_BY(mu_) = 0;
  uint32_t writers_seen ABSL_GUARDED_BY(mu_) = 0;
  bool met ABSL_GUARDED_BY(mu_) = true;
  absl::Mutex mu_;

 private:
  static std::unique_ptr<SeekableSource> direct_bytes(std::string bytes) {
    auto source = std::make_unique<testing::BytesSource>(std::move(bytes));
    source->direct = true;
    source->batched = true;
    return source;
  }
  int in_flight_ ABSL_GUARDED_BY(mu_) = 0;
};

// One window per plan, planned on any thread.
class ConcurrentDirectSink final : public PositionedSink, public DirectWriteCapable {
 public:
  explicit ConcurrentDirectSink(uint64_t size, bool concurrent)
      : bytes(size, '\0'), concurrent_(concurrent) {}
  absl::Status write_at(uint64_t offset, const void* src, uint64_t len) override {
    memcpy(bytes.data() + offset, src, len);
    return absl::OkStatus();
  }
  absl::Status close() override { return absl::OkStatus(); }
  absl::StatusOr<DirectWriteGrant> plan_direct_write(const ByteRange* ranges,
                                                     size_t count) override {
    DirectWriteGrant grant;
    for (size_t i = 0; i < count; ++i) {
      grant.windows.push_back({ranges[i].offset,
                               reinterpret_cast<uint8_t*>(bytes.data()) + ranges[i].offset,
                               ranges[i].length});
    }
    return grant;
  }
  bool takes_concurrent_direct_writes() const override { return concurrent_; }
  std::string bytes;

 private:
  const bool concurrent_;
};

// Three one-window batches that fail out of order once all three are in flight: the middle one
// first, then the first (once the middle one has failed), then the last (once the first has).
// Records the order in which they failed.
class OutOfOrderFailingSource final : public SeekableSource {
 public:
  explicit OutOfOrderFailingSource(uint64_t window) : window_(window) {}
  absl::StatusOr<uint64_t> read(void*, uint64_t) override { return 0; }
  uint64_t total_bytes() override { return 3 * window_; }
  absl::StatusOr<uint64_t> read_at(uint64_t, void*, uint64_t) override {
    return absl::InternalError("not read");
  }
  bool supports_direct_write() const override { return true; }
  absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp* ops, size_t count,
                                                const DirectWriteGrant&) override {
    const int batch = count > 0 ? static_cast<int>(ops[0].dst_offset / window_) : -1;
    const int follows = batch == 0 ? 1 : batch == 2 ? 0 : -1;
    const absl::Time deadline = absl::Now() + absl::Seconds(30);
    absl::MutexLock lock(&mu_);
    ++started_;
    changed_.SignalAll();
    auto ready = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return started_ >= 3 &&
             (follows < 0 || std::find(failed_.begin(), failed_.end(), follows) != failed_.end());
    };
    while (!ready() && !changed_.WaitWithDeadline(&mu_, deadline)) {
    }
    failed_.push_back(batch);
    changed_.SignalAll();
    return absl::DataLossError(absl::StrCat("batch ", batch));
  }
  std::vector<int> failed() {
    absl::MutexLock lock(&mu_);
    return failed_;
  }

 private:
  const uint64_t window_;
  absl::Mutex mu_;
  absl::CondVar changed_;
  int started_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<int> failed_ ABSL_GUARDED_BY(mu_);
};

// A sink that takes concurrent direct writes gets `concurrency` writers, whose batches are in
// flight together and whose grants say so; any other sink gets one, batch after batch. The
// earliest failed batch's error ends the call, whichever batch failed first or last.
TEST(DirectWritePumpTest, WritersSideBySideForSinksThatTakeThem) {
  const uint64_t window = 100;
  const std::string bytes = pattern_bytes(64 * window);
  ByteRange all{0, bytes.size()};
  {
    CountingDirectSource source(bytes);
    source.meet = 4;
    ConcurrentDirectSink sink(bytes.size(), /*concurrent=*/true);
    PumpStats stats;
    ASSERT_TRUE(pump_ranges_direct_write(source, sink, &all, 1, window, 4, &stats).ok());
    EXPECT_EQ(sink.bytes, bytes);
    EXPECT_EQ(stats.bytes, bytes.size());
    absl::MutexLock lock(&source.mu_);
    EXPECT_TRUE(source.met);
    EXPECT_EQ(source.peak, 4);
    EXPECT_EQ(source.writers_seen, 4u);
  }
  {
    CountingDirectSource source(bytes);
    ConcurrentDirectSink sink(bytes.size(), /*concurrent=*/false);
    ASSERT_TRUE(pump_ranges_direct_write(source, sink, &all, 1, window, 4).ok());
    EXPECT_EQ(sink.bytes, bytes);
    absl::MutexLock lock(&source.mu_);
    EXPECT_EQ(source.peak, 1);
    EXPECT_EQ(source.writers_seen, 1u);
  }
  {
    // Four writers, sixteen one-window batches: the batch at window 5 fails.
    CountingDirectSource source(bytes);
    source.fail_at = 5 * window;
    ConcurrentDirectSink sink(bytes.size(), /*concurrent=*/true);
    EXPECT_EQ(pump_ranges_direct_write(source, sink, &all, 1, window, 4, nullptr, window),
              absl::DataLossError("injected"));
  }
  {
    // Three writers, three batches failing in the order 1, 0, 2: batch 0's failure ends the call.
    OutOfOrderFailingSource source(window);
    ConcurrentDirectSink sink(3 * window, /*concurrent=*/true);
    ByteRange three{0, 3 * window};
    EXPECT_EQ(pump_ranges_direct_write(source, sink, &three, 1, window, 3, nullptr, window),
              absl::DataLossError("batch 0"));
    EXPECT_EQ(source.failed(), (std::vector<int>{1, 0, 2}));
  }
}

// A direct source whose batched writes or reads can be made to fail.
class FailingDirectSource final : public SeekableSource {
 public:
  explicit FailingDirectSource(std::string bytes) : inner_(bytes), size_(bytes.size()) {}
  absl::StatusOr<uint64_t> read(void*, uint64_t) override { return 0; }
  uint64_t total_bytes() override { return size_; }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    if (eof_reads) return 0;
    return inner_.read_at(offset, dst, len);
  }
  bool supports_direct_write() const override { return true; }
  absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp* ops, size_t count,
                                                const DirectWriteGrant& grant) override {
    if (fail_writes) return absl::UnavailableError("injected batched write failure");
    return inner_.batched_direct_write(ops, count, grant);
  }
  bool eof_reads = false;
  bool fail_writes = false;

 private:
  DirectSource inner_;
  const uint64_t size_;
};

// A destination of plain memory whose windows several streams may plan at once.
class SharedDirectSink final : public PositionedSink, public DirectWriteCapable {
 public:
  explicit SharedDirectSink(uint64_t size) : bytes(size, '\0') {}
  absl::Status write_at(uint64_t offset, const void* src, uint64_t len) override {
    memcpy(bytes.data() + offset, src, len);
    return absl::OkStatus();
  }
  absl::Status close() override { return absl::OkStatus(); }
  absl::StatusOr<DirectWriteGrant> plan_direct_write(const ByteRange* ranges,
                                                     size_t count) override {
    DirectWriteGrant grant;
    for (size_t i = 0; i < count; ++i) {
      grant.windows.push_back({ranges[i].offset,
                               reinterpret_cast<uint8_t*>(bytes.data()) + ranges[i].offset,
                               ranges[i].length});
    }
    return grant;
  }
  std::string bytes;
};

// Asks for `streams` batches at once. With `hold` the first `streams` batches wait inside until
// all of them are inside together (or a bounded wait ends), so that the test sees them overlap;
// the batch at destination `fail_at` fails.
class StreamedDirectSource final : public SeekableSource {
 public:
  StreamedDirectSource(std::string bytes, int streams)
      : bytes_(std::move(bytes)), streams_(streams) {}
  absl::StatusOr<uint64_t> read(void*, uint64_t) override { return 0; }
  uint64_t total_bytes() override { return bytes_.size(); }
  absl::StatusOr<uint64_t> read_at(uint64_t, void*, uint64_t) override {
    return absl::InternalError("not read");
  }
  bool supports_direct_write() const override { return true; }
  int direct_write_streams() const override { return streams_; }
  uint64_t direct_write_batch_windows() const override { return batch_windows; }
  absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp* ops, size_t count,
                                                const DirectWriteGrant& grant) override {
    {
      absl::MutexLock lock(&mu_);
      ++started;
      most_ops = std::max(most_ops, count);
      fewest_ops = std::min(fewest_ops, count);
      ++inside_;
      most_inside = std::max(most_inside, inside_);
      if (hold && started <= streams_) {
        mu_.AwaitWithTimeout(absl::Condition(
                                 +[](StreamedDirectSource* s) { return s->started >= s->streams_; },
                                 this),
                             absl::Seconds(30));
      }
    }
    absl::StatusOr<uint64_t> result = fill_(ops, count, grant);
    absl::MutexLock lock(&mu_);
    --inside_;
    return result;
  }
  bool hold = false;
  uint64_t batch_windows = 0;
  uint64_t fail_at = UINT64_MAX;
  int started = 0;
  int most_inside = 0;
  size_t most_ops = 0;
  size_t fewest_ops = SIZE_MAX;
  int inside() {
    absl::MutexLock lock(&mu_);
    return inside_;
  }

 private:
  absl::StatusOr<uint64_t> fill_(const DirectWriteOp* ops, size_t count,
                                 const DirectWriteGrant& grant) {
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      if (ops[i].dst_offset == fail_at) return absl::DataLossError("injected stream failure");
      memcpy(grant.windows[i].data, bytes_.data() + ops[i].src_offset, ops[i].length);
      total += ops[i].length;
    }
    return total;
  }
  const std::string bytes_;
  const int streams_;
  absl::Mutex mu_;
  int inside_ = 0;
};

// A source that asks for several streams gets its batches in flight together, each byte once in
// its place; a failing batch fails the call, which returns only after every batch it began.
TEST(DirectWritePumpTest, ASourceOfSeveralStreamsHasThatManyBatchesInFlight) {
  const uint64_t window = 100;
  const std::string bytes = pattern_bytes(40 * window + 7);  // six batches of eight windows
  ByteRange all{0, bytes.size()};
  {
    StreamedDirectSource source(bytes, 3);
    source.hold = true;
    SharedDirectSink sink(bytes.size());
    PumpStats stats;
    // Batches of eight windows, as with one writer (several writers cut smaller ones by default).
    ASSERT_TRUE(
        pump_ranges_direct_write(source, sink, &all, 1, window, 1, &stats, 8 * window).ok());
    EXPECT_EQ(sink.bytes, bytes);
    EXPECT_EQ(source.started, 6);
    EXPECT_EQ(source.most_inside, 3);
    EXPECT_EQ(stats.bytes, bytes.size());
    EXPECT_EQ(stats.chunks, 41u);
  }
  {
    // More streams than batches: one stream per batch.
    StreamedDirectSource source(bytes.substr(0, 2 * window), 16);
    SharedDirectSink sink(2 * window);
    ByteRange two{0, 2 * window};
    ASSERT_TRUE(pump_ranges_direct_write(source, sink, &two, 1, window, 1, nullptr, 8 * window).ok());
    EXPECT_EQ(sink.bytes, bytes.substr(0, 2 * window));
    EXPECT_EQ(source.started, 1);
  }
  {
    StreamedDirectSource source(bytes, 3);
    source.fail_at = 8 * window;  // the second batch
    SharedDirectSink sink(bytes.size());
    EXPECT_EQ(pump_ranges_direct_write(source, sink, &all, 1, window, 1, nullptr, 8 * window)
                  .message(),
              "injected stream failure");
    EXPECT_EQ(source.inside(), 0);
  }
}

// Several writers cut a range into batches small enough that each gets four, down to one window;
// a source that names its batch windows (a peer's, whose read spreads over its lanes only across
// a stage unit per lane) gets batches of that many, however many writers it asks for, and fewer
// writers when there are fewer batches.
TEST(DirectWritePumpTest, ASourceThatNamesItsBatchWindowsIsNotCutForItsStreams) {
  const uint64_t window = 64;
  const std::string bytes = pattern_bytes(64 * window);
  const ByteRange all{0, bytes.size()};
  struct Row {
    uint64_t batch_windows;
    int batches;
    size_t ops;  // windows in every batch
  };
  for (const Row& row : {Row{0, 64, 1}, Row{8, 8, 8}, Row{16, 4, 16}}) {
    SCOPED_TRACE(row.batch_windows);
    StreamedDirectSource source(bytes, 16);
    source.batch_windows = row.batch_windows;
    SharedDirectSink sink(bytes.size());
    ASSERT_TRUE(pump_ranges_direct_write(source, sink, &all, 1, window, 1).ok());
    EXPECT_EQ(sink.bytes, bytes);
    EXPECT_EQ(source.started, row.batches);
    EXPECT_EQ(source.most_ops, row.ops);
    EXPECT_EQ(source.fewest_ops, row.ops);
  }
}

// The direct path's instruments: bytes by mode, window failures by reason, fallbacks and the
// duration of each direct batch; a staged fallback whose source ends early is OUT_OF_RANGE.
TEST(DirectWritePumpTest, CountsBytesFailuresAndFallbacksByTheirReasons) {
  auto provider = common::otel::testing::process_recording_meter_provider();
  const uint64_t window = 100;
  const std::string bytes = pattern_bytes(9 * window + 1);
  ByteRange all{0, bytes.size()};
  {
    FailingDirectSource source(bytes);
    DirectHostMemorySink sink(bytes.size(), 0);
    provider->clear();
    ASSERT_TRUE(pump_ranges_direct_write(source, sink, &all, 1, window, 1).ok());
    EXPECT_EQ(sum_with("mw_tx_bytes_total", "mode", "direct"), bytes.size());
    const auto durations = provider->measurements("mw_tx_direct_window_duration_ms");
    ASSERT_EQ(durations.size(), 2u);  // ten windows: batches of eight and two
    EXPECT_EQ(common::otel::testing::attribute_string(durations[0].attributes, "mode"), "direct");
    EXPECT_EQ(provider->counter_sum("mw_tx_direct_window_failures_total"), 0);
  }
  {
    FailingDirectSource source(bytes);
    DirectHostMemorySink sink(bytes.size(), 0);
    sink.fail_plans = true;
    provider->clear();
    ASSERT_TRUE(pump_ranges_direct_write(source, sink, &all, 1, window, 1).ok());
    EXPECT_EQ(sink.bytes, bytes);
    EXPECT_EQ(sum_with("mw_tx_bytes_total", "mode", "staged"), bytes.size());
    EXPECT_EQ(sum_with("mw_tx_direct_window_failures_total", "reason", "pre_issue_plan"), 2);
    EXPECT_EQ(sum_with("mw_tx_direct_window_fallback_total", "reason", "pre_issue_plan"), 2);
    EXPECT_TRUE(provider->measurements("mw_tx_direct_window_duration_ms").empty());

    FailingDirectSource ends_early(bytes);
    ends_early.eof_reads = true;
    EXPECT_EQ(pump_ranges_direct_write(ends_early, sink, &all, 1, window, 1),
              absl::OutOfRangeError("EOF during staged direct-write fallback"));
  }
  struct Case {
    const char* reason;
    bool fail_writes;
    uint64_t short_by;
  };
  for (const Case& c :
       {Case{"post_issue_readv", true, 0}, Case{"post_issue_short_write", false, 1}}) {
    SCOPED_TRACE(c.reason);
    FailingDirectSource failing(bytes);
    failing.fail_writes = c.fail_writes;
    DirectSource short_source(bytes);
    short_source.short_by = c.short_by;
    SeekableSource& source = c.fail_writes ? static_cast<SeekableSource&>(failing) : short_source;
    DirectHostMemorySink sink(bytes.size(), 0);
    provider->clear();
    EXPECT_FALSE(pump_ranges_direct_write(source, sink, &all, 1, window, 1).ok());
    EXPECT_EQ(sum_with("mw_tx_direct_window_failures_total", "reason", c.reason), 1);
    EXPECT_EQ(provider->counter_sum("mw_tx_direct_window_failures_total"), 1);
  }
}

// A 4096-aligned host destination that hands out windows of itself (cut at `split`), as a
// replica's host region does. Counts its plans, and those made on another thread than the one
// that built it. Thread-safe.
class AlignedDirectSink final : public Sink, public PositionedSink, public DirectWriteCapable {
 public:
  AlignedDirectSink(uint64_t size, uint64_t split)
      : size_(size),
        split_(split),
        data_(static_cast<uint8_t*>(std::aligned_alloc(kDirectIoAlignment, padded(size)))) {
    std::memset(data_, 0, padded(size));
  }
  ~AlignedDirectSink() override { std::free(data_); }

  absl::Status write(const void*, uint64_t) override {
    return absl::UnimplementedError("positioned only");
  }
  absl::Status write_at(uint64_t offset, const void* src, uint64_t len) override {
    if (offset > size_ || len > size_ - offset) return absl::InvalidArgumentError("past the end");
    std::memcpy(data_ + offset, src, len);
    return absl::OkStatus();
  }
  absl::Status close() override { return absl::OkStatus(); }
  absl::StatusOr<DirectWriteGrant> plan_direct_write(const ByteRange* ranges,
                                                     size_t count) override {
    plans.fetch_add(1);
    if (std::this_thread::get_id() != builder_) off_thread_plans.fetch_add(1);
    DirectWriteGrant grant;
    for (size_t i = 0; i < count; ++i) {
      for (uint64_t off = ranges[i].offset, end = off + ranges[i].length; off < end;) {
        const uint64_t cut = std::min(end, (off / split_ + 1) * split_);
        grant.windows.push_back({off, data_ + off, cut - off});
        off = cut;
      }
    }
    return grant;
  }
  std::string bytes() const { return std::string(reinterpret_cast<char*>(data_), size_); }

  std::atomic<int> plans{0};
  std::atomic<int> off_thread_plans{0};

 private:
  const std::thread::id builder_ = std::this_thread::get_id();
  static uint64_t padded(uint64_t n) {
    return (n + kDirectIoAlignment - 1) / kDirectIoAlignment * kDirectIoAlignment + kDirectIoAlignment;
  }
  const uint64_t size_;
  const uint64_t split_;
  uint8_t* const data_;
};

// A safetensors file whose data section starts at byte 4096 (the header padded with blanks).
std::string aligned_safetensors(const std::string& data) {
  std::string header = absl::StrCat(R"({"t":{"dtype":"U8","shape":[)", data.size(),
                                    R"(],"data_offsets":[0,)", data.size(), "]}}");
  header.resize(kDirectIoAlignment - 8, ' ');
  return testing::length_prefix(header.size()) + header + data;
}

// Whatever the concurrency asked for, the direct path reads on the calling thread alone: the
// sink is planned from that thread only.
TEST(DirectWritePumpTest, DiskSourcesWriteStraightIntoTheDestinationOnTheCallingThread) {
  const std::string bytes = pattern_bytes(11 * kTestSlice + 777);
  const auto dir = make_test_dir("direct_sources");
  write_file(dir / "one.safetensors", aligned_safetensors(bytes));
  write_file(dir / "a.safetensors", testing::safetensors_bytes(bytes.substr(0, 5000)));
  write_file(dir / "b.safetensors", aligned_safetensors(bytes.substr(5000)));
  write_file(dir / "tensor.data_0", bytes.substr(0, 3 * kTestSlice));
  write_file(dir / "tensor.data_1", bytes.substr(3 * kTestSlice));
  fs::create_directories(dir / "dir");
  write_file(dir / "dir" / "model.safetensors", aligned_safetensors(bytes));
  auto context = DiskArtifactContext::load_uncached(dir / "dir");
  ASSERT_TRUE(context.ok()) << context.status();

  auto partitions = [&](uint8_t mode) {
    return std::make_unique<FilePartitionSource>(FilePartitionSource::Options{
        {(dir / "tensor.data_0").string(), (dir / "tensor.data_1").string()},
        {3 * kTestSlice, bytes.size() - 3 * kTestSlice},
        bytes.size(),
        4096,
        mode});
  };
  std::vector<std::pair<std::string, std::function<std::unique_ptr<SeekableSource>()>>> sources;
  for (uint8_t mode : {1, 2}) {
    const std::string m = mode == 1 ? "_direct_io" : "_buffered";
    sources.push_back({"safetensors" + m, [&, mode] {
                         return std::make_unique<SafetensorsSource>(dir / "one.safetensors", mode);
                       }});
    sources.push_back({"safetensors_entry" + m, [&, mode] {
                         return std::make_unique<SafetensorsSource>(
                             (*context)->safetensors_files[0], mode);
                       }});
    sources.push_back({"multi_safetensors" + m, [&, mode] {
                         return std::make_unique<MultiSafetensorsSource>(
                             std::vector<fs::path>{dir / "a.safetensors", dir / "b.safetensors"},
                             mode);
                       }});
    sources.push_back({"partitions" + m, [&, mode] { return partitions(mode); }});
  }
  sources.push_back({"cpu", [&] {
                       return std::make_unique<CpuMemorySource>(bytes.data(), bytes.size());
                     }});
  for (auto& [name, make] : sources) {
    for (int concurrency : {1, 4}) {
      SCOPED_TRACE(absl::StrCat(name, " concurrency=", concurrency));
      auto source = make();
      ASSERT_TRUE(source->supports_direct_write());
      // Windows cut off-slice (at 3000) so pieces start unaligned as well as aligned.
      AlignedDirectSink sink(bytes.size(), 3000);
      PumpStats stats;
      ASSERT_TRUE(pump_all(*source, sink, thread_pool(), 3, concurrency, &stats).ok());
      EXPECT_EQ(sink.bytes(), bytes);
      EXPECT_EQ(stats.bytes, bytes.size());
      EXPECT_GT(sink.plans.load(), 1);
      EXPECT_EQ(sink.off_thread_plans.load(), 0);
    }
  }
}

// The first failed batch ends the call: no batch after it is planned or written, whatever the
// concurrency asked for.
TEST(DirectWritePumpTest, AFailedBatchEndsTheCallWithNoLaterBatchWritten) {
  const std::string bytes = pattern_bytes(40 * kTestSlice);
  testing::BytesSource failing(bytes);
  failing.direct = true;
  failing.batched = true;
  failing.batched_error = absl::UnavailableError("injected batch failure");
  AlignedDirectSink sink(bytes.size(), kTestSlice);
  EXPECT_EQ(pump_all(failing, sink, thread_pool(), 3, 4).message(), "injected batch failure");
  EXPECT_EQ(failing.batch_sizes().size(), 1u);
  EXPECT_EQ(sink.plans.load(), 1);
  EXPECT_EQ(sink.bytes(), std::string(bytes.size(), '\0'));

  // The executor plays no part in the direct path: one that drops or inlines its tasks changes
  // nothing.
  DroppingExecutor dropping;
  InlineExecutor inline_executor;
  for (common::Executor* executor : std::vector<common::Executor*>{&dropping, &inline_executor}) {
    CpuMemorySource source(bytes.data(), bytes.size());
    AlignedDirectSink out(bytes.size(), kTestSlice);
    ASSERT_TRUE(pump_all(source, out, *executor, 3, 4).ok());
    EXPECT_EQ(out.bytes(), bytes);
  }
}

// A fresh memfd destination, windows of its shared mapping cut at `split` that its writers may
// fault in, as a fresh host replica arena hands out. A read-only mapping takes no fault-in for
// writing (its bytes go in through the file). Counts plans made on another thread than the one
// that built it. Thread-safe.
class FreshMemfdSink final : public Sink, public PositionedSink, public DirectWriteCapable {
 public:
  FreshMemfdSink(uint64_t size, uint64_t split, bool writable) : size_(size), split_(split) {
    fd_ = ::memfd_create("pump-test", MFD_CLOEXEC);
    if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) return;
    void* p = ::mmap(nullptr, size, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, fd_, 0);
    if (p != MAP_FAILED) data_ = static_cast<uint8_t*>(p);
  }
  ~FreshMemfdSink() override {
    if (data_ != nullptr) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return data_ != nullptr; }

  absl::Status write(const void*, uint64_t) override {
    return absl::UnimplementedError("positioned only");
  }
  absl::Status write_at(uint64_t offset, const void* src, uint64_t len) override {
    if (offset > size_ || len > size_ - offset) return absl::InvalidArgumentError("past the end");
    if (::pwrite(fd_, src, len, static_cast<off_t>(offset)) != static_cast<ssize_t>(len)) {
      return absl::InternalError("pwrite");
    }
    return absl::OkStatus();
  }
  absl::Status close() override { return absl::OkStatus(); }
  absl::StatusOr<DirectWriteGrant> plan_direct_write(const ByteRange* ranges,
                                                     size_t count) override {
    if (std::this_thread::get_id() != builder_) off_thread_plans.fetch_add(1);
    DirectWriteGrant grant;
    grant.fault_in = true;
    for (size_t i = 0; i < count; ++i) {
      for (uint64_t off = ranges[i].offset, end = off + ranges[i].length; off < end;) {
        const uint64_t cut = std::min(end, (off / split_ + 1) * split_);
        grant.windows.push_back({off, data_ + off, cut - off, std::nullopt, fd_, off, false});
        off = cut;
      }
    }
    return grant;
  }
  // Bytes of the file that have pages.
  uint64_t allocated() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
  }
  std::string bytes() const { return std::string(reinterpret_cast<char*>(data_), size_); }

  std::atomic<int> off_thread_plans{0};

 private:
  const std::thread::id builder_ = std::this_thread::get_id();
  const uint64_t size_;
  const uint64_t split_;
  int fd_ = -1;
  uint8_t* data_ = nullptr;
};

// Writes through the source it wraps and records, per batch, whether every window arrived
// faulted in (warm), and the pages the destination had when each batch began. `fail_batch` fails
// that batch.
class RecordingDirectSource final : public ForwardingSeekableSource {
 public:
  RecordingDirectSource(std::unique_ptr<SeekableSource> inner, const FreshMemfdSink& sink)
      : ForwardingSeekableSource(std::move(inner)), sink_(sink) {}
  absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp* ops, size_t count,
                                                const DirectWriteGrant& grant) override {
    const int batch = batches.fetch_add(1);
    if (batch == fail_batch) return absl::DataLossError("injected batch failure");
    // The batches before this one wrote the destination up to its first op (batches are written
    // in order): any page past that was faulted in ahead of its writer.
    const uint64_t written = count == 0 ? 0 : ops[0].dst_offset / 4096 * 4096;
    if (sink_.allocated() > written + 4096) ++pages_ahead;
    bool all_warm = true;
    for (const DirectWriteWindow& w : grant.windows) all_warm = all_warm && w.warm;
    if (all_warm) ++warm_batches;
    return ForwardingSeekableSource::batched_direct_write(ops, count, grant);
  }
  int fail_batch = -1;
  std::atomic<int> batches{0};
  std::atomic<int> warm_batches{0};
  std::atomic<int> pages_ahead{0};  // batches that found pages faulted in past their own start

 private:
  const FreshMemfdSink& sink_;
};

// A fresh memfd destination is faulted in by its one writer, batch by batch as it writes: no
// page ahead of the batch being written is ever there, no window arrives faulted in, and every
// plan comes from the calling thread. The bytes land whole whether the mapping takes writes or
// not (staged through the file), and a failed batch ends the call with no later batch written.
TEST(DirectWritePumpTest, FreshPagesAreFaultedInByTheOneWriterAsItWrites) {
  const uint64_t window = kTestSlice;
  const std::string bytes = pattern_bytes(40 * window + 555);  // six batches of eight windows
  const auto dir = make_test_dir("fault_in");
  write_file(dir / "one.safetensors", aligned_safetensors(bytes));
  struct Case {
    const char* name;
    bool file_source;
    int concurrency;
    bool writable;
    int fail_batch;
  };
  const Case cases[] = {
      {"memory_source", false, 1, true, -1},
      {"file_source", true, 1, true, -1},
      {"file_source_concurrency_four", true, 4, true, -1},
      {"read_only_mapping", false, 4, false, -1},
      {"load_fails_early", true, 4, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshMemfdSink sink(bytes.size(), 3000, c.writable);
    ASSERT_TRUE(sink.ok());
    std::unique_ptr<SeekableSource> inner;
    if (c.file_source) {
      inner = std::make_unique<SafetensorsSource>(dir / "one.safetensors", 2);
    } else {
      inner = std::make_unique<CpuMemorySource>(bytes.data(), bytes.size());
    }
    RecordingDirectSource source(std::move(inner), sink);
    source.fail_batch = c.fail_batch;
    ByteRange all{0, bytes.size()};
    absl::Status s = pump_ranges_direct_write(source, sink, &all, 1, window, c.concurrency);
    EXPECT_EQ(source.warm_batches.load(), 0);
    EXPECT_EQ(source.pages_ahead.load(), 0);
    EXPECT_EQ(sink.off_thread_plans.load(), 0);
    if (c.fail_batch >= 0) {
      EXPECT_EQ(s.message(), "injected batch failure");
      EXPECT_EQ(source.batches.load(), c.fail_batch + 1);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s;
    EXPECT_EQ(sink.bytes(), bytes);
    EXPECT_EQ(source.batches.load(), 6);
  }
}

// The split between the O_DIRECT descriptor and buffered reads, seen by giving the two different
// files: bytes from `direct.bin` mark what went through O_DIRECT.
TEST(DirectReadTest, OnlyAlignedBlocksGoThroughTheDirectDescriptor) {
  const auto dir = make_test_dir("direct_read");
  constexpr uint64_t a = kDirectIoAlignment;
  write_file(dir / "buffered.bin", std::string(4 * a, 'b'));
  write_file(dir / "direct.bin", std::string(3 * a + 100, 'd'));  // ends inside block 3
  const int buffered_fd = ::open((dir / "buffered.bin").c_str(), O_RDONLY | O_CLOEXEC);
  const int direct_fd = open_direct((dir / "direct.bin").c_str());
  ASSERT_GE(buffered_fd, 0);
  if (direct_fd < 0) GTEST_SKIP() << "no O_DIRECT on this file system";
  auto buffered = [buffered_fd](uint64_t off, uint8_t* dst, uint64_t len) {
    return pread_full(buffered_fd, dst, len, off);
  };
  auto* memory = static_cast<uint8_t*>(std::aligned_alloc(a, 5 * a));
  struct Case {
    const char* name;
    uint64_t file_offset, dst_shift, len;
    std::string want;
  };
  const Case cases[] = {
      // Offset and address agree: head buffered, two whole blocks direct, tail buffered.
      {"agree", a - 10, a - 10, 2 * a + 30,
       std::string(10, 'b') + std::string(2 * a, 'd') + std::string(20, 'b')},
      // They disagree: everything buffered.
      {"disagree", a, 8, 2 * a, std::string(2 * a, 'b')},
      // Shorter than a block: buffered.
      {"small", 0, 0, a - 1, std::string(a - 1, 'b')},
      // The direct file ends inside a block: its short read is taken, the rest is buffered.
      {"direct_eof", 2 * a, 0, 2 * a, std::string(a + 100, 'd') + std::string(a - 100, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> usable{true};
    auto got = read_file_into(direct_fd, c.file_offset, memory + c.dst_shift, c.len, buffered,
                              &usable);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.len);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(memory + c.dst_shift), c.len), c.want);
  }
  // Past the end of the buffered file: a short count, not an error.
  std::atomic<bool> usable{true};
  auto past = read_file_into(-1, 4 * a - 5, memory, 10, buffered, &usable);
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(*past, 5u);
  std::free(memory);
  ::close(buffered_fd);
  ::close(direct_fd);
}

// An O_DIRECT read the file system refuses (EINVAL) turns direct reads off and goes on buffered;
// any other failure of the direct descriptor (a pipe's ESPIPE) fails the read and leaves them on.
TEST(DirectReadTest, ARefusedDirectReadGoesOnBufferedAndOtherFailuresFail) {
  constexpr uint64_t a = kDirectIoAlignment;
  const auto dir = make_test_dir("direct_refused");
  write_file(dir / "f.bin", std::string(a, 'd'));
  const int file = ::open((dir / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto buffered = [](uint64_t, uint8_t* dst, uint64_t len) -> absl::StatusOr<uint64_t> {
    std::memset(dst, 'b', len);
    return len;
  };
  auto* memory = static_cast<uint8_t*>(std::aligned_alloc(a, a));

  std::atomic<bool> usable{true};  // an offset past any file's: EINVAL
  absl::StatusOr<uint64_t> refused =
      read_file_into(file, uint64_t{1} << 63, memory, a, buffered, &usable);
  ASSERT_TRUE(refused.ok()) << refused.status();
  EXPECT_EQ(*refused, a);
  EXPECT_FALSE(usable.load());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(memory), a), std::string(a, 'b'));

  usable = true;
  absl::StatusOr<uint64_t> failed = read_file_into(pipe_fds[0], 0, memory, a, buffered, &usable);
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(absl::StrContains(failed.status().message(), "O_DIRECT pread failed"))
      << failed.status();
  EXPECT_TRUE(usable.load());
  std::free(memory);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(file);
}

}  // namespace
}  // namespace marrowgate::store::loader
