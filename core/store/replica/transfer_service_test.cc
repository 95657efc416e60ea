/*
 * Drives the transfer service, its streaming copies and the per-GPU lock against a fake CUDA
 * backend, then checks the bytes that arrive and the resources handed back. Most tests build a
 * fixture holding one replica, put a known pattern on one side, run a transfer and compare the
 * other side. They then look for leftovers: pool slices still taken, chunks still pinned, a GPU
 * still counted as busy. The meter provider, the device lock and the fake backend's armed failures
 * are shared by the whole process, so tests compare against earlier counts and clear what they
 * arm.
 */
#include "core/store/replica/transfer_service.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/thread_pool_executor.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/sources/testing/bytes_source.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/replica/testing/replica_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using common::memory::MemoryLocation;
using common::memory::testing::kTestSlice;
using common::memory::testing::make_test_pool;
using common::otel::testing::process_recording_meter_provider;
using loader::testing::pattern_bytes;
using loading::ReplicaKey;
using testing::device_bytes;

common::Executor::KeepAlive pool_executor() {
  // Allocated once and never deleted, so the keep-alive tokens handed out stay valid for every
  // test and no thread pool is torn down at exit.
  static auto* pool = new common::CpuThreadPoolExecutor(
      4, std::make_shared<common::NamedThreadFactory>("transfer-test"));
  return common::Executor::get_keep_alive_token(pool);
}

// One replica's authority, pool and service, as a controller sets them up.
struct Fixture {
  // By default a chunk holds four slices and the pool sixteen. The pinned wait is 0 ms, so a test
  // that runs the pool short gets its error without a long wait.
  Fixture(uint64_t bytes, bool memfd, uint64_t chunk = 4 * kTestSlice, size_t slices = 16,
          uint64_t streaming = 4, int32_t device = 0)
      : key{"transfer", std::nullopt, {DeviceKey::Kind::kGpu, device, ""}, 0},
        pool(make_test_pool(slices)),
        uma(UnifiedMemoryAuthority::create(chunk, memfd)),
        service(pool, uma, key, TransferSettings{0, 0}, streaming) {
    process_recording_meter_provider();
    // EXPECT rather than ASSERT, because gtest's fatal assertions return from the enclosing
    // function and cannot be used in a constructor.
    EXPECT_TRUE(uma->allocate_replica(key, bytes).ok());
  }
  // The length is passed explicitly because the region is raw bytes that may contain zeros. The
  // result is a copy, so it keeps its value when the region is overwritten later.
  std::string host(uint64_t n) const {
    return std::string(static_cast<const char*>(uma->cpu_base(key)), n);
  }
  LoadPlan plan(MemoryLocation target, int32_t device) {
    auto plan = uma->plan_load(key, target, device, std::nullopt);
    // A fatal assertion cannot be used in a function that returns a value, so a failed plan is
    // reported here and the dereference below then ends the process.
    EXPECT_TRUE(plan.ok()) << plan.status();
    return *plan;
  }

  // Members are initialised in this order, and the service is built from the three before it, so
  // it must stay last. It is also destroyed first, while they still exist.
  ReplicaKey key;
  std::shared_ptr<common::memory::PinnedBufferPool> pool;
  std::shared_ptr<UnifiedMemoryAuthority> uma;
  TransferService service;
};

TEST(TransferServiceTest, StreamingBuffersAreSizedFromTheData) {
  struct Case {
    uint64_t configured, bytes, want;
  };
  // Two and a half slices round up to 3 slots, 256 slices are capped at the configured 16, and a
  // configured 0 still gives 1. Zero bytes is the special case: it yields the configured count,
  // not the minimum of 1.
  const Case cases[] = {
      {16, 2 * kTestSlice + kTestSlice / 2, 3},
      {16, 256 * kTestSlice, 16},
      {0, 256 * kTestSlice, 1},
      {16, 0, 16},
      {16, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.configured, "/", c.bytes));
    // One pool slice is enough even with 16 slots configured, because constructing the service
    // takes no slices; the own buffer claims them when a copy starts.
    Fixture f(kTestSlice, false, 4 * kTestSlice, 1, c.configured);
    EXPECT_EQ(f.service.streaming_chunk_count(c.bytes), c.want);
  }
}

TEST(TransferServiceTest, ExecuteFillsHostRegionsStraightOrThroughChunks) {
  // With four slices to a chunk, this covers two full chunks and a third holding one slice and 321
  // bytes, so both a chunk crossing and a short last piece are exercised.
  const uint64_t bytes = 9 * kTestSlice + 321;
  const std::string data = pattern_bytes(bytes, 4);
  for (bool memfd : {true, false}) {
    for (bool direct : {true, false}) {
      SCOPED_TRACE(absl::StrCat(memfd ? "memfd" : "anonymous", direct ? " direct" : " staged"));
      Fixture f(bytes, memfd);
      loader::testing::BytesSource source(data);
      source.direct = direct;
      LoadPlan plan = f.plan(MemoryLocation::kCpu, 0);
      ASSERT_TRUE(f.service
                      .execute(plan, MemoryLocation::kCpu, &source, 3, pool_executor(), nullptr,
                               nullptr, /*ordinal=*/0)
                      .ok());
      EXPECT_EQ(f.host(bytes), data);
      // The comparison works both ways: a direct source must show no staged reads, and a source
      // that cannot write directly must show at least one.
      EXPECT_EQ(source.reads.load() == 0, direct);  // the direct path never stages
      EXPECT_EQ(DeviceTransferLock::instance().inflight(0), 0);  // host targets take no lock
      // Pins taken while the region was being written must all be dropped by the time the call
      // returns.
      for (const ChunkSnapshot& c : f.uma->chunk_snapshot(f.key)) EXPECT_EQ(c.pin_count, 0);
    }
  }
}

TEST(TransferServiceTest, ExecuteFillsGpuMemoryWithinTheAllocation) {
  const uint64_t bytes = 7 * kTestSlice + 5;
  const std::string data = pattern_bytes(bytes, 8);
  Fixture f(bytes, true);
  auto memory = f.uma->allocate_gpu(f.key, 0);
  ASSERT_TRUE(memory.ok());
  loader::CpuMemorySource source(data.data(), data.size());
  // Other tests in the process record the same metric, so the count is taken beforehand and
  // exactly one more is expected. That also makes the last entry the one from this transfer.
  const double recorded =
      process_recording_meter_provider()->measurements("mw_tx_duration_ms").size();
  ASSERT_TRUE(f.service
                  .execute(f.plan(MemoryLocation::kGpu, 0), MemoryLocation::kGpu, &source, 2,
                           pool_executor(), (*memory)->device_ptr, *memory, 0)
                  .ok());
  EXPECT_EQ(device_bytes((*memory)->device_ptr, bytes), data);
  EXPECT_EQ(DeviceTransferLock::instance().inflight(0), 0);
  auto durations = process_recording_meter_provider()->measurements("mw_tx_duration_ms");
  ASSERT_EQ(durations.size(), recorded + 1);
  EXPECT_EQ(common::otel::testing::attribute_string(durations.back().attributes, "target"), "GPU");

  // A plan reaching past the allocation is refused by the bounded sink, not written.
  LoadPlan beyond{99, {{0, bytes + kTestSlice}}, {0}};
  // The source really holds the extra slice, so the call cannot fail for lack of data and the
  // allocation's bound is what has to stop it.
  const std::string longer = pattern_bytes(bytes + kTestSlice, 1);
  loader::CpuMemorySource long_source(longer.data(), longer.size());
  EXPECT_FALSE(f.service
                   .execute(beyond, MemoryLocation::kGpu, &long_source, 1, pool_executor(),
                            (*memory)->device_ptr, *memory, 0)
                   .ok());

  // The first of two slices fails on the device after its write returned: the call fails rather
  // than have the load mark bytes loaded that never landed.
  Fixture one(2 * kTestSlice, true);
  auto one_memory = one.uma->allocate_gpu(one.key, 0);
  ASSERT_TRUE(one_memory.ok());
  loader::CpuMemorySource one_source(data.data(), 2 * kTestSlice);
  // Armed right before the transfer so that the next stream callback, the one for the first slice,
  // reports the error. By then the copy has been submitted, so the failure can only surface at
  // completion.
  cuda::fake_backend::fail_next_stream_callbacks(1, /*cudaErrorIllegalAddress=*/700);
  const absl::Status lost =
      one.service.execute(one.plan(MemoryLocation::kGpu, 0), MemoryLocation::kGpu, &one_source, 1,
                          pool_executor(), (*one_memory)->device_ptr, *one_memory, 0);
  // Armed failures belong to the process, not the fixture, so they are cleared before anything
  // else can trip over them.
  cuda::fake_backend::clear_call_failures();
  EXPECT_TRUE(absl::StrContains(lost.message(), "CUDA error 700")) << lost;
}

TEST(TransferServiceTest, ExecuteRefusals) {
  const uint64_t bytes = 4 * kTestSlice;
  const std::string data = pattern_bytes(bytes, 2);
  loader::CpuMemorySource source(data.data(), data.size());
  {
    Fixture f(bytes, false);
    LoadPlan plan = f.plan(MemoryLocation::kCpu, 0);
    EXPECT_EQ(f.service.execute(plan, MemoryLocation::kCpu, &source, 0, pool_executor(), nullptr,
                                nullptr, 0)
                  .message(),
              "Concurrency must be positive");
    // The host plan is reused with a GPU target, since the missing device pointer is what gets
    // refused.
    EXPECT_EQ(f.service.execute(plan, MemoryLocation::kGpu, &source, 1, pool_executor(), nullptr,
                                nullptr, 0)
                  .message(),
              "GPU pointer required for GPU target location");
    // A source that ends early is a failed transfer, not a partial success.
    loader::testing::BytesSource short_source(data.substr(0, bytes - 10));
    EXPECT_FALSE(f.service
                     .execute(plan, MemoryLocation::kCpu, &short_source, 1, pool_executor(),
                              nullptr, nullptr, 0)
                     .ok());
  }
  {
    // A chunk of one slice plus 512 bytes is not a whole number of slices, so stepping through the
    // region slice by slice would produce one that straddles two chunks.
    Fixture f(bytes, false, /*chunk=*/kTestSlice + 512);
    EXPECT_EQ(f.service
                  .execute(f.plan(MemoryLocation::kCpu, 0), MemoryLocation::kCpu, &source, 1,
                           pool_executor(), nullptr, nullptr, 0)
                  .message(),
              absl::StrCat("transfer_slice_bytes (", kTestSlice,
                           ") must divide artifact_chunk_bytes (", kTestSlice + 512,
                           ") to avoid cross-chunk slices"));
  }
  {
    // A replica the authority does not know: the slice is its chunk size, so the check passes
    // and the host sink refuses the writes instead.
    Fixture f(bytes, false);
    TransferService stranger(f.pool, f.uma, ReplicaKey{"stranger", std::nullopt, {}, 0},
                             TransferSettings{}, 4);
    // Written by hand as a single range over all the bytes, because the authority holds no replica
    // under this key to plan for.
    LoadPlan plan{1, {{0, bytes}}, {0}};
    absl::Status s = stranger.execute(plan, MemoryLocation::kCpu, &source, 1, pool_executor(),
                                      nullptr, nullptr, 0);
    EXPECT_EQ(s.message(), "CpuVaSink: write would exceed total size");
  }
}

TEST(TransferServiceTest, StreamingCopiesRoundTripBetweenHostAndGpu) {
  // A chunk size that slots do not divide, so pieces are cut at chunk boundaries.
  for (uint64_t bytes : {uint64_t{1}, uint64_t{10000 * 3 + 17}}) {
    for (bool memfd : {true, false}) {
      SCOPED_TRACE(absl::StrCat(bytes, memfd ? " memfd" : " anonymous"));
      // With 30017 bytes and chunks of 10000, cutting at chunk boundaries gives at least four
      // pieces, the last of 17 bytes. Two slots therefore have to be reused within one copy.
      Fixture f(bytes, memfd, /*chunk=*/10000, /*slices=*/8, /*streaming=*/2, /*device=*/1);
      const std::string data = pattern_bytes(bytes, 6);
      ASSERT_TRUE(f.uma->write_cpu_span(f.key, 0, data.data(), bytes).ok());
      auto memory = f.uma->allocate_gpu(f.key, 1);
      ASSERT_TRUE(memory.ok());
      ASSERT_TRUE(f.service.copy_cpu_to_gpu_streaming(1, (*memory)->device_ptr, bytes).ok());
      EXPECT_EQ(device_bytes((*memory)->device_ptr, bytes), data);

      const std::string zeros(bytes, '\0');
      // Wipes the host region between the two directions; otherwise the pattern written earlier
      // would still be there and the final comparison would pass without any copy.
      ASSERT_TRUE(f.uma->write_cpu_span(f.key, 0, zeros.data(), bytes).ok());
      ASSERT_TRUE(f.service.copy_gpu_to_cpu_streaming(1, (*memory)->device_ptr, bytes).ok());
      EXPECT_EQ(f.host(bytes), data);
      EXPECT_EQ(f.pool->free_slices(), 8u);  // every slice came back
    }
  }
}

TEST(TransferServiceTest, StreamingCopyRefusalsAndFailuresWaitForEveryPiece) {
  const uint64_t bytes = 5 * kTestSlice;
  Fixture f(bytes, true);
  auto memory = f.uma->allocate_gpu(f.key, 0);
  ASSERT_TRUE(memory.ok());
  EXPECT_EQ(f.service.copy_cpu_to_gpu_streaming(0, (*memory)->device_ptr, 0).message(),
            "Total bytes must be greater than 0");
  EXPECT_EQ(f.service.copy_gpu_to_cpu_streaming(0, (*memory)->device_ptr, 0).message(),
            "Total bytes must be greater than 0");
  // Shares the pool and authority but names a replica that was never allocated, so the authority
  // is present and only the host base address is lacking.
  TransferService no_region(f.pool, f.uma, ReplicaKey{"absent", std::nullopt, {}, 0},
                            TransferSettings{}, 4);
  EXPECT_EQ(no_region.copy_cpu_to_gpu_streaming(0, (*memory)->device_ptr, bytes).message(),
            "CPU base not available via UMA");
  EXPECT_EQ(no_region.copy_gpu_to_cpu_streaming(0, (*memory)->device_ptr, bytes).message(),
            "CPU base not available via UMA");

  // More bytes than the host region holds: the pieces past its end fail their writes, and the
  // copy returns that failure only after every submitted piece has come back.
  void* larger = nullptr;
  // CUDA allocates on the calling thread's current device, so GPU 0 is selected first. The memory
  // is allocated directly because it must be larger than the replica: eight slices against a host
  // region of five.
  ASSERT_TRUE(cuda::set_device(0).ok());
  ASSERT_TRUE(cuda::malloc(&larger, bytes + 3 * kTestSlice).ok());
  absl::Status s = f.service.copy_gpu_to_cpu_streaming(0, larger, bytes + 3 * kTestSlice);
  EXPECT_FALSE(s.ok());
  // A piece still in flight would keep its slice, so a full pool shows the copy waited. The same
  // wait is what allows the device memory to be freed next.
  EXPECT_EQ(f.pool->free_slices(), 16u);
  EXPECT_TRUE(cuda::free(larger).ok());
}

TEST(TransferServiceTest, GpuToHostCopiesShareTheServicesOwnBuffer) {
  const uint64_t bytes = 2 * kTestSlice;
  // Three slices in the pool, four slots configured: a host-to-GPU copy of one byte takes one
  // slot, the own buffer of the GPU-to-host copies takes all four, whatever it copies.
  Fixture f(bytes, true, 4 * kTestSlice, /*slices=*/3, /*streaming=*/4);
  auto memory = f.uma->allocate_gpu(f.key, 0);
  ASSERT_TRUE(memory.ok());
  EXPECT_TRUE(f.service.copy_cpu_to_gpu_streaming(0, (*memory)->device_ptr, 1).ok());
  // A single byte still needs the own buffer's four slots, and the pool has three slices, so the
  // copy is refused.
  EXPECT_EQ(f.service.copy_gpu_to_cpu_streaming(0, (*memory)->device_ptr, 1).code(),
            absl::StatusCode::kResourceExhausted);

  // With room for them, the slots are taken for the copy and given back after it.
  Fixture roomy(bytes, true, 4 * kTestSlice, /*slices=*/4, /*streaming=*/4);
  auto gpu = roomy.uma->allocate_gpu(roomy.key, 0);
  ASSERT_TRUE(gpu.ok());
  const std::string data = pattern_bytes(bytes, 3);
  // Fills the GPU without going through the service, so the host region can only get the pattern
  // from the copy under test.
  ASSERT_TRUE(cuda::memcpy((*gpu)->device_ptr, data.data(), bytes, cuda::cudaMemcpyHostToDevice)
                  .ok());
  // The second round shows that the own buffer can take its slices again after giving them back.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(roomy.service.copy_gpu_to_cpu_streaming(0, (*gpu)->device_ptr, bytes).ok());
    EXPECT_EQ(roomy.host(bytes), data);
    EXPECT_EQ(roomy.pool->free_slices(), 4u);
  }

  // Without a pool the service makes no own buffer, so the copy is refused although the replica
  // and its host region exist.
  TransferService no_pool(nullptr, f.uma, f.key, TransferSettings{}, 4);
  EXPECT_EQ(no_pool.copy_gpu_to_cpu_streaming(0, (*memory)->device_ptr, bytes).message(),
            "Streaming buffer not available");
}

TEST(TransferServiceTest, HostToGpuFailuresEndOnceNothingIsInFlight) {
  const uint64_t slice = kTestSlice;
  const uint64_t total = 4 * slice;
  struct Case {
    const char* name;
    std::function<void()> arm;
    const char* error;
    uint64_t landed;  // leading bytes on the GPU when the copy returns
  };
  // Four slices go through two one-slice slots, so there are four pieces. In the first case 0
  // landed bytes means nothing is claimed about the GPU contents. In the second, two submissions
  // succeed before the third is refused, so the first two slices must have landed.
  const Case cases[] = {
      {"copy_fails",
       [] { cuda::fake_backend::fail_next_stream_callbacks(1, /*cudaErrorIllegalAddress=*/700); },
       "CUDA error 700", 0},
      // The third piece is refused while the second is in flight.
      {"submission_refused",
       [] {
         cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpyAsync, 1,
                                             absl::InternalError("refused"), /*after=*/2);
       },
       "refused", 2 * slice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(total, false, /*chunk=*/total, /*slices=*/2);
    const std::string data = pattern_bytes(total, 5);
    ASSERT_TRUE(f.uma->write_cpu_span(f.key, 0, data.data(), total).ok());
    auto memory = f.uma->allocate_gpu(f.key, 0);
    ASSERT_TRUE(memory.ok());
    // The buffer is made here rather than inside the service so that its slots can be inspected
    // after the copy fails. It takes both slices of the pool.
    auto buffer = std::make_shared<common::memory::StreamingPinnedBuffer>(2, slice, f.pool);
    ASSERT_TRUE(buffer->initialize(std::chrono::milliseconds(0)).ok());
    // Armed after the allocation and buffer setup, so those steps cannot use up the failure meant
    // for the copy.
    c.arm();
    // The host source may be null because an authority is given, and the bytes are then read from
    // its region.
    absl::Status s = perform_copy_cpu_to_gpu_streaming(0, buffer, (*memory)->device_ptr, total,
                                                       nullptr, f.uma, f.key);
    cuda::fake_backend::clear_call_failures();
    EXPECT_NE(s.message().find(c.error), std::string::npos) << s;
    // Every slot is free again and the pieces already submitted have landed.
    absl::StatusOr<int> first = buffer->try_get_free_chunk();
    // Both slots are claimed at once without returning the first, which succeeds only if neither
    // is still held by a copy. They are handed back with an abort because nothing was written to
    // them.
    absl::StatusOr<int> second = buffer->try_get_free_chunk();
    ASSERT_TRUE(first.ok() && second.ok()) << first.status() << second.status();
    EXPECT_TRUE(buffer->abort_producer_slot(*first).ok());
    EXPECT_TRUE(buffer->abort_producer_slot(*second).ok());
    EXPECT_EQ(device_bytes((*memory)->device_ptr, c.landed), data.substr(0, c.landed));
    for (const ChunkSnapshot& chunk : f.uma->chunk_snapshot(f.key)) EXPECT_EQ(chunk.pin_count, 0);
  }
}

TEST(DeviceTransferLockTest, OneTransferPerGpuAtATime) {
  // Called before the lock is used so that the recording provider is in place when the gauge is
  // read below.
  process_recording_meter_provider();
  DeviceTransferLock& lock = DeviceTransferLock::instance();
  lock.acquire(2);
  EXPECT_EQ(lock.inflight(2), 1);
  absl::Notification other_gpu, same_gpu;
  std::thread waiter([&] {
    lock.acquire(3);  // another GPU: never held back
    other_gpu.Notify();
    lock.acquire(2);
    same_gpu.Notify();
    lock.release(2);
    lock.release(3);
  });
  ASSERT_TRUE(other_gpu.WaitForNotificationWithTimeout(absl::Seconds(60)));
  // Cannot fail by bad timing: this thread still holds GPU 2, so however far the waiter has got,
  // it cannot have passed its second acquire.
  EXPECT_FALSE(same_gpu.HasBeenNotified());
  bool saw_gpu2 = false;
  for (const auto& m : process_recording_meter_provider()->collect("mw_tx_inflight_copies_gauge")) {
    if (common::otel::testing::attribute_string(m.attributes, "gpu") == "2") {
      saw_gpu2 = true;
      // The waiter may already be queued for GPU 2, but the gauge counts holders, not waiters, so
      // the value stays 1.
      EXPECT_EQ(m.value, 1);
    }
  }
  EXPECT_TRUE(saw_gpu2);
  lock.release(2);
  ASSERT_TRUE(same_gpu.WaitForNotificationWithTimeout(absl::Seconds(60)));
  // The waiter signals before it releases, so joining first ensures it has let go of GPU 2.
  // Otherwise the extra release below could take the lock away from it.
  waiter.join();
  lock.release(2);  // an extra release never counts below zero
  EXPECT_EQ(lock.inflight(2), 0);
  EXPECT_EQ(lock.inflight(3), 0);
}

TEST(SynchronizeDeviceTest, RefusesANegativeOrdinal) {
  EXPECT_EQ(synchronize_device(-1, "test", 0).message(),
            "GPU synchronize requested with invalid device id");
  EXPECT_TRUE(synchronize_device(0, "test", 10).ok());
  // An ordinal that is not negative but names no device gets past the argument check and must
  // still come back as an error.
  EXPECT_FALSE(synchronize_device(99, "test", 10).ok());
}

}  // namespace
}  // namespace marrowgate::store::replica
