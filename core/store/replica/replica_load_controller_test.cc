#include "core/store/replica/replica_load_controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "core/common/gpu/async_copy_manager.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/store/materialization/dataplane/sources/testing/bytes_source.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/replica/collective/testing/typed_work_fixtures.h"
#include "core/store/replica/testing/fake_tensor_registrar.h"
#include "core/store/replica/testing/replica_fixtures.h"
#include "glog/logging.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using common::Future;
using common::Unit;
using common::memory::MemoryLocation;
using common::memory::testing::kTestSlice;
using common::memory::testing::make_test_pool;
using loader::testing::BytesSource;
using loader::testing::pattern_bytes;
using testing::device_bytes;
using testing::outcome;

constexpr uint64_t kLoadChunk = 4 * kTestSlice;

std::string host_bytes(ReplicaLoadController& c, uint64_t n) {
  std::vector<void*> p = c.get_pointer(MemoryLocation::kCpu);
  if (p.empty()) return "";
  return std::string(static_cast<const char*>(p[0]), n);
}

std::unique_ptr<BytesSource> source_of(const std::string& bytes, bool direct = false) {
  auto s = std::make_unique<BytesSource>(bytes);
  s->direct = direct;
  return s;
}

// What a gated source says (its first read began) and waits for (its reads may go on). The
// fixture keeps it: the source itself belongs to the controller, which may destroy it at any time
// (a load that fails before it reads).
struct Gate {
  absl::Notification started;
  absl::Notification open;
};

// A source whose reads wait until its gate is opened, and which says when the first read began.
class GatedSource final : public loader::SeekableSource {
 public:
  GatedSource(std::string bytes, Gate& gate) : bytes_(std::move(bytes)), gate_(gate) {}
  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override { return read_at(0, dst, len); }
  uint64_t total_bytes() override { return bytes_.size(); }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    if (!gate_.started.HasBeenNotified()) gate_.started.Notify();
    gate_.open.WaitForNotificationWithTimeout(absl::Seconds(30));
    if (offset >= bytes_.size()) return 0;
    const uint64_t n = std::min<uint64_t>(len, bytes_.size() - offset);
    std::memcpy(dst, bytes_.data() + offset, n);
    return n;
  }

 private:
  const std::string bytes_;
  Gate& gate_;
};

// Bounded: the last reference goes on an executor thread right after a load's future completes.
bool eventually_expired(const std::weak_ptr<ReplicaLoadController>& watch) {
  for (int i = 0; i < 1000 && !watch.expired(); ++i) absl::SleepFor(absl::Milliseconds(10));
  return watch.expired();
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::otel::testing::process_recording_meter_provider();
    runtime_ = std::make_shared<common::AsyncRuntime>(
        common::AsyncRuntime::Options{2, 4, "controller-test"});
    pool_ = make_test_pool(32);
  }
  // Load tasks let go of their controllers (and so of the runtime) on the runtime's threads:
  // drain it here so that the last reference goes on this thread. A test that ended early may
  // have left gates shut, which no read may wait on any more.
  void TearDown() override {
    for (Gate& gate : gates_) {
      if (!gate.open.HasBeenNotified()) gate.open.Notify();
    }
    ASSERT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok());
  }
  Gate& gate() { return gates_.emplace_back(); }

  std::shared_ptr<ReplicaLoadController> make(uint64_t size, DeviceKey device, bool memfd = false,
                                              std::optional<MemoryTierSettings> tiers = {},
                                              std::string id = "art") {
    ReplicaLoadController::Options o;
    o.artifact_id = std::move(id);
    o.device = device;
    o.pinned_pool = pool_;
    o.runtime = runtime_;
    o.uma_chunk_bytes = kLoadChunk;
    o.staging_chunk_count = 4;
    o.artifact_size = size;
    o.memory_tiers = tiers;
    o.cpu_shared_memory = memfd;
    auto c = ReplicaLoadController::create(std::move(o));
    EXPECT_TRUE(c.ok()) << c.status();
    return c.ok() ? *c : nullptr;
  }
  // A GPU 0 replica whose loads and copies run on `runtime`.
  absl::StatusOr<std::shared_ptr<ReplicaLoadController>> on_runtime(
      std::shared_ptr<common::AsyncRuntime> runtime, std::string id, uint64_t size) {
    ReplicaLoadController::Options o;
    o.artifact_id = std::move(id);
    o.device = gpu(0);
    o.pinned_pool = pool_;
    o.runtime = std::move(runtime);
    o.uma_chunk_bytes = kLoadChunk;
    o.artifact_size = size;
    return ReplicaLoadController::create(std::move(o));
  }
  static DeviceKey gpu(int32_t ordinal) { return DeviceKey{DeviceKey::Kind::kGpu, ordinal, ""}; }
  static DeviceKey cpu() { return DeviceKey{}; }

  std::shared_ptr<common::AsyncRuntime> runtime_;
  std::shared_ptr<common::memory::PinnedBufferPool> pool_;
  std::deque<Gate> gates_;  // stable addresses
};

TEST_F(ControllerTest, HostLoadsFillTheRegionByteExact) {
  for (bool memfd : {true, false}) {
    for (bool direct : {true, false}) {
      SCOPED_TRACE(absl::StrCat("memfd=", memfd, " direct=", direct));
      const uint64_t size = 5 * kLoadChunk + 123;
      const std::string data = pattern_bytes(size, memfd ? 1 : 2);
      auto c = make(size, cpu(), memfd);
      EXPECT_EQ(c->get_state(MemoryLocation::kCpu), MemoryState::kUnallocated);
      ASSERT_TRUE(outcome(c->ensure_loaded_async(source_of(data, direct), MemoryLocation::kCpu,
                                                 /*concurrency=*/3))
                      .ok());
      EXPECT_EQ(c->get_state(MemoryLocation::kCpu), MemoryState::kLoaded);
      EXPECT_EQ(host_bytes(*c, size), data);
      std::vector<uint8_t> states = c->chunk_states(MemoryLocation::kCpu);
      ASSERT_EQ(states.size(), 6u);
      for (uint8_t s : states) EXPECT_EQ(s, ChunkState::kLoaded);
      EXPECT_EQ(c->chunk_states(MemoryLocation::kDisk), states);  // other locations: the host's
    }
  }
}

// The host bytes are sealed as the location becomes LOADED, never before (the load writes them),
// and a reader given the sealed file keeps its bytes through a release and a new load, which
// fill a fresh file.
TEST_F(ControllerTest, LoadedHostBytesAreSealedAndALaterLoadFillsAFreshFile) {
  const uint64_t size = 3 * kLoadChunk + 5;
  const std::string first = pattern_bytes(size, 4);
  const std::string second = pattern_bytes(size, 5);
  auto c = make(size, cpu(), /*memfd=*/true);
  const std::shared_ptr<UnifiedMemoryAuthority>& uma = c->memory_authority();
  auto sealed = [&] {
    absl::StatusOr<CpuMemfdRegion> region = uma->get_cpu_memfd_region(c->replica_key());
    return region.ok() && (fcntl(region->memfd, F_GET_SEALS) & F_SEAL_FUTURE_WRITE) != 0;
  };
  Gate& g = gate();
  Future<Unit> loading =
      c->ensure_loaded_async(std::make_unique<GatedSource>(first, g), MemoryLocation::kCpu, 2);
  ASSERT_TRUE(g.started.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_FALSE(sealed());
  g.open.Notify();
  ASSERT_TRUE(outcome(std::move(loading)).ok());
  EXPECT_TRUE(sealed());
  absl::StatusOr<int> reader = uma->open_cpu_memfd_readonly(c->replica_key());
  ASSERT_TRUE(reader.ok()) << reader.status();

  ASSERT_TRUE(c->release_memory(MemoryLocation::kCpu).ok());
  ASSERT_TRUE(outcome(c->ensure_loaded_async(source_of(second), MemoryLocation::kCpu, 2)).ok());
  EXPECT_EQ(host_bytes(*c, size), second);
  EXPECT_TRUE(sealed());
  std::string seen(size, 'x');
  ASSERT_EQ(pread(*reader, seen.data(), size, 0), static_cast<ssize_t>(size));
  EXPECT_EQ(seen, first);
  close(*reader);
}

TEST_F(ControllerTest, GpuLoadFillsDeviceMemoryAndAppliesThePostLoadPolicy) {
  const uint64_t size = 3 * kLoadChunk + 7;
  const std::string data = pattern_bytes(size, 9);
  struct Case {
    const char* name;
    std::optional<MemoryTierSettings> tiers;
    MemoryState cpu_after;
    bool cpu_exported = false;
  };
  const Case cases[] = {
      {"no_tiers_evicts", std::nullopt, MemoryState::kUnallocated},
      {"tiers_without_preemptible_keep", MemoryTierSettings{false, 1 << 20, 0, 0},
       MemoryState::kLoaded},
      {"preemptible_evicts", MemoryTierSettings{true, 1 << 20, 0, 0}, MemoryState::kUnallocated},
      // Peers still read the host copy: demoted, a later load would write memory they read.
      {"exported_host_copy_keeps", std::nullopt, MemoryState::kLoaded, true},
  };
  testing::FakeTensorRegistrar comm;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = make(size, gpu(0), false, k.tiers);
    ASSERT_TRUE(outcome(c->ensure_loaded_async(source_of(data), MemoryLocation::kCpu, 2)).ok());
    if (k.cpu_exported) {
      ASSERT_TRUE(c->enable_remote_memory_access(MemoryLocation::kCpu, {0, 1, 2, 3}, comm).ok());
    }
    ASSERT_TRUE(outcome(c->ensure_loaded_async(source_of(data), MemoryLocation::kGpu, 2)).ok());
    EXPECT_EQ(c->get_state(MemoryLocation::kGpu), MemoryState::kLoaded);
    std::vector<void*> p = c->get_pointer(MemoryLocation::kGpu);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(device_bytes(p[0], size), data);
    EXPECT_EQ(c->get_state(MemoryLocation::kCpu), k.cpu_after);
    for (uint8_t s : c->chunk_states(MemoryLocation::kGpu)) EXPECT_EQ(s, ChunkState::kDeviceLoaded);
    if (k.cpu_exported) {
      EXPECT_FALSE(c->get_pointer(MemoryLocation::kCpu).empty());
      ASSERT_TRUE(c->disable_remote_memory_access(MemoryLocation::kCpu, comm).ok());
    }
  }
}

TEST_F(ControllerTest, FailedLoadsEndFailedWithTheirMessage) {
  const uint64_t size = 2 * kLoadChunk;
  auto c = make(size, gpu(0));
  auto bad = source_of(pattern_bytes(size, 1));
  bad->read_error = absl::DataLossError("disk gone");
  absl::Status s = outcome(c->ensure_loaded_async(std::move(bad), MemoryLocation::kGpu, 2));
  EXPECT_EQ(s.code(), absl::StatusCode::kDataLoss);
  EXPECT_EQ(c->get_state(MemoryLocation::kGpu), MemoryState::kFailed);
  absl::Status waited =
      c->wait_for_state(MemoryLocation::kGpu, MemoryState::kAllocated, absl::ZeroDuration());
  EXPECT_EQ(waited.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_NE(waited.message().find("GPU operation failed: transfer execute failed: "),
            std::string::npos)
      << waited;

  // A failing post-load transform fails the location although the bytes were committed.
  auto t = make(size, cpu(), false, {}, "transformed");
  absl::Status transformed =
      outcome(t->ensure_loaded_async(source_of(pattern_bytes(size, 2)), MemoryLocation::kCpu, 1,
                                     [] { return absl::InvalidArgumentError("bad dtype"); }));
  EXPECT_EQ(transformed, absl::InvalidArgumentError("bad dtype"));
  EXPECT_EQ(t->get_state(MemoryLocation::kCpu), MemoryState::kFailed);
}

// The post-GPU-load policy follows the commit: the host copy is demoted before the transform
// runs, and stays demoted when the transform fails.
TEST_F(ControllerTest, TheHostCopyIsEvictedBeforeTheTransform) {
  const uint64_t size = 2 * kLoadChunk;
  const std::string data = pattern_bytes(size, 5);
  for (const bool transform_fails : {false, true}) {
    SCOPED_TRACE(transform_fails);
    auto c = make(size, gpu(0));
    ASSERT_TRUE(outcome(c->ensure_loaded_async(source_of(data), MemoryLocation::kCpu, 1)).ok());
    MemoryState seen = MemoryState::kUninitialized;
    ReplicaLoadController* raw = c.get();
    const absl::Status loaded =
        outcome(c->ensure_loaded_async(source_of(data), MemoryLocation::kGpu, 1, [&] {
          seen = raw->get_state(MemoryLocation::kCpu);
          return transform_fails ? absl::InternalError("bad dtype") : absl::OkStatus();
        }));
    EXPECT_EQ(loaded.ok(), !transform_fails) << loaded;
    EXPECT_EQ(seen, MemoryState::kUnallocated);
    EXPECT_EQ(c->get_state(MemoryLocation::kCpu), MemoryState::kUnallocated);
    EXPECT_EQ(c->get_state(MemoryLocation::kGpu),
              transform_fails ? MemoryState::kFailed : MemoryState::kLoaded);
  }
}

TEST_F(ControllerTest, FileExecutorsThatDeclineFallBackOrRefuse) {
  const uint64_t size = kLoadChunk;
  const std::string data = pattern_bytes(size, 3);
  auto collective = make(size, gpu(0), false, {}, "collective");
  ASSERT_TRUE(
      outcome(collective->ensure_loaded_async(source_of(data), MemoryLocation::kGpu, 1, {},
                                              std::nullopt, std::nullopt, CollectiveLoadInputs{}))
          .ok());
  EXPECT_EQ(device_bytes(collective->get_pointer(MemoryLocation::kGpu)[0], size), data);

  auto local = make(size, gpu(0), false, {}, "local");
  absl::Status refused =
      outcome(local->ensure_loaded_async(source_of(data), MemoryLocation::kGpu, 1, {}, std::nullopt,
                                         std::nullopt, std::nullopt, LocalBatchedLoadInputs{}));
  EXPECT_EQ(refused.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_NE(refused.message().find("selected local batched executor was not admitted at runtime: "),
            std::string::npos);
  EXPECT_EQ(local->get_state(MemoryLocation::kGpu), MemoryState::kFailed);
}

// Local batched inputs read the safetensors files straight into the GPU buffer: the source the
// generic executor would read is not touched, and the commit line names the batched executor.
TEST_F(ControllerTest, LocalBatchedInputsLoadTheFilesStraightIntoTheGpu) {
  const auto dir = loader::testing::make_test_dir("controller_local_batched");
  const std::string data = loader::testing::write_safetensors(
      dir / "model.safetensors", {{"x", "F32", {2000}, 8000}, {"y", "U8", {100}, 100}});
  absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>> context =
      loader::DiskArtifactContext::load_uncached(dir);
  ASSERT_TRUE(context.ok()) << context.status();
  const uint64_t size = 8064 + 100;
  auto c = make(size, gpu(1), false, {}, "local");
  common::memory::testing::LogCapture log(1);
  MaterializationStrategySettings settings;
  settings.enable_local_batched_disk_load = true;
  LocalBatchedLoadInputs inputs{*context,
                                testing::work_of({testing::whole("x", 0, {2000}, 4, 0),
                                                  testing::whole("y", 8000, {100}, 1, 8064)}),
                                settings};
  ASSERT_TRUE(outcome(c->ensure_loaded_async(source_of("not these bytes"), MemoryLocation::kGpu, 1,
                                             {}, std::nullopt, std::nullopt, std::nullopt,
                                             std::move(inputs)))
                  .ok());
  EXPECT_EQ(device_bytes(c->get_pointer(MemoryLocation::kGpu)[0], size),
            data.substr(0, 8000) + std::string(64, '\0') + data.substr(8000));
  EXPECT_EQ(log.count("requested_executor=TensorBatchedLocalExecutor "
                      "actual_executor=TensorBatchedLocalExecutor"),
            1)
      << log.text();
}

// Collective inputs from controllers on two GPUs: the group meets and its leader loads both
// buffers from the files; a group the leader refuses, and members whose group cannot form, fall
// back to the generic executor on their own source, byte-exact.
class CollectiveControllerTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    const auto dir = loader::testing::make_test_dir(absl::StrCat(
        "controller_collective_", ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    const std::string data = loader::testing::write_safetensors(
        dir / "model.safetensors", {{"x", "F32", {2000}, 8000}, {"y", "U8", {100}, 100}});
    canonical_ = data.substr(0, 8000) + std::string(64, '\0') + data.substr(8000);
    absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>> context =
        loader::DiskArtifactContext::load_uncached(dir);
    ASSERT_TRUE(context.ok()) << context.status();
    context_ = *context;
  }
  CollectiveLoadInputs inputs(const std::string& group, uint32_t rank, int64_t timeout_ms = 10000) {
    MaterializationStrategySettings settings;
    settings.enable_owner_file_collective = true;
    settings.owner_file_collective_group_assemble_timeout_ms = timeout_ms;
    return CollectiveLoadInputs{
        CollectiveLoadGroup{group, 2, rank}, context_,
        testing::work_of({testing::whole("x", 0, {2000}, 4, 0),
                          testing::whole("y", 8000, {100}, 1, 8064)}),
        settings};
  }
  Future<Unit> load(ReplicaLoadController& c, CollectiveLoadInputs in,
                    std::function<absl::Status()> transform = {}) {
    return c.ensure_loaded_async(source_of(canonical_), MemoryLocation::kGpu, 1,
                                 std::move(transform), std::nullopt, std::nullopt, std::move(in));
  }
  std::string loaded(ReplicaLoadController& c) {
    return device_bytes(c.get_pointer(MemoryLocation::kGpu)[0], canonical_.size());
  }

  std::string canonical_;
  std::shared_ptr<loader::DiskArtifactContext> context_;
};

// The group's load writes the buffers from its typed work: the view transform each load was
// handed runs after none of them.
TEST_F(CollectiveControllerTest, AGroupOfTwoControllersLoadsBothBuffersCollectively) {
  auto c0 = make(canonical_.size(), gpu(0), false, {}, "art");
  auto c1 = make(canonical_.size(), gpu(1), false, {}, "art");
  common::memory::testing::LogCapture log(1);
  std::atomic<int> transforms{0};
  auto transform = [&transforms] {
    ++transforms;
    return absl::OkStatus();
  };
  Future<Unit> f0 = load(*c0, inputs("pair", 0), transform);
  Future<Unit> f1 = load(*c1, inputs("pair", 1), transform);
  ASSERT_TRUE(outcome(std::move(f0)).ok());
  ASSERT_TRUE(outcome(std::move(f1)).ok());
  EXPECT_EQ(loaded(*c0), canonical_);
  EXPECT_EQ(loaded(*c1), canonical_);
  EXPECT_EQ(log.count("actual_executor=OwnerFileCollectiveExecutor"), 2) << log.text();
  EXPECT_EQ(transforms.load(), 0);
}

TEST_F(CollectiveControllerTest, AGroupItsLeaderRefusesFallsBackByteExact) {
  auto c0 = make(canonical_.size(), gpu(0), false, {}, "art");
  auto c1 = make(canonical_.size(), gpu(1), false, {}, "other");
  common::memory::testing::LogCapture log(1);
  // The generic load each falls back to is the one that takes the view transform.
  std::atomic<int> transforms{0};
  auto transform = [&transforms] {
    ++transforms;
    return absl::OkStatus();
  };
  Future<Unit> f0 = load(*c0, inputs("refused", 0), transform);
  Future<Unit> f1 = load(*c1, inputs("refused", 1), transform);
  ASSERT_TRUE(outcome(std::move(f0)).ok());
  ASSERT_TRUE(outcome(std::move(f1)).ok());
  EXPECT_EQ(transforms.load(), 2);
  EXPECT_EQ(loaded(*c0), canonical_);
  EXPECT_EQ(loaded(*c1), canonical_);
  EXPECT_EQ(log.count("actual_executor=GenericByteRangeExecutor"), 2) << log.text();
  EXPECT_EQ(log.count(";runtime_fallback=collective_group_mismatch"), 2) << log.text();
}

// Group A on GPUs 0 and 1, group B on GPUs 1 and 0: each first member holds its GPU's load gate
// while its partner waits behind the other group's. Both time out and fall back, which opens the
// gates; the partners then find no group and fall back too. Every load ends, byte-exact.
TEST_F(CollectiveControllerTest, TwoGroupsCrosswiseOverTheSameGpusFallBackByteExact) {
  auto a0 = make(canonical_.size(), gpu(0), false, {}, "art");
  auto b0 = make(canonical_.size(), gpu(1), false, {}, "art");
  auto a1 = make(canonical_.size(), gpu(1), false, {}, "art");
  auto b1 = make(canonical_.size(), gpu(0), false, {}, "art");
  common::memory::testing::LogCapture log(1);
  // The first members' fallback reads wait until both have timed out: a gate opened by the first
  // timeout would otherwise let the other group's partner in before its leader's timeout.
  Gate& a0_reads = gate();
  Gate& b0_reads = gate();
  Future<Unit> fa0 = a0->ensure_loaded_async(std::make_unique<GatedSource>(canonical_, a0_reads),
                                             MemoryLocation::kGpu, 1, {}, std::nullopt,
                                             std::nullopt, inputs("A", 0, 200));
  Future<Unit> fb0 = b0->ensure_loaded_async(std::make_unique<GatedSource>(canonical_, b0_reads),
                                             MemoryLocation::kGpu, 1, {}, std::nullopt,
                                             std::nullopt, inputs("B", 0, 200));
  log.wait_for("collective_disk_load join group_id=A rank=0");
  log.wait_for("collective_disk_load join group_id=B rank=0");
  Future<Unit> fa1 = load(*a1, inputs("A", 1, 200));
  Future<Unit> fb1 = load(*b1, inputs("B", 1, 200));
  log.wait_for("collective_disk_load timeout group_id=A rank=0");
  log.wait_for("collective_disk_load timeout group_id=B rank=0");
  a0_reads.open.Notify();
  b0_reads.open.Notify();
  for (Future<Unit>* f : {&fa0, &fb0, &fa1, &fb1}) ASSERT_TRUE(outcome(std::move(*f)).ok());
  for (ReplicaLoadController* c : {a0.get(), b0.get(), a1.get(), b1.get()}) {
    EXPECT_EQ(loaded(*c), canonical_);
  }
  EXPECT_EQ(log.count(";runtime_fallback=collective_not_handled"), 4) << log.text();
}

TEST_F(ControllerTest, LoadsIntoOneGpuTakeTurnsOthersDoNot) {
  const uint64_t size = kLoadChunk;
  auto first = make(size, gpu(0), false, {}, "first");
  auto second = make(size, gpu(0), false, {}, "second");
  auto other = make(size, gpu(1), false, {}, "other");
  auto host = make(size, cpu(), false, {}, "host");
  Gate& a = gate();
  Gate& b = gate();
  Future<Unit> fa = first->ensure_loaded_async(
      std::make_unique<GatedSource>(pattern_bytes(size, 1), a), MemoryLocation::kGpu, 1);
  ASSERT_TRUE(a.started.WaitForNotificationWithTimeout(absl::Seconds(30)));
  Future<Unit> fb = second->ensure_loaded_async(
      std::make_unique<GatedSource>(pattern_bytes(size, 2), b), MemoryLocation::kGpu, 1);
  // Another GPU and the host are not held back by GPU 0's gate.
  EXPECT_TRUE(outcome(other->ensure_loaded_async(source_of(pattern_bytes(size, 3)),
                                                 MemoryLocation::kGpu, 1))
                  .ok());
  EXPECT_TRUE(
      outcome(host->ensure_loaded_async(source_of(pattern_bytes(size, 4)), MemoryLocation::kCpu, 1))
          .ok());
  EXPECT_FALSE(b.started.HasBeenNotified());
  EXPECT_EQ(second->get_state(MemoryLocation::kGpu), MemoryState::kLoading);
  a.open.Notify();
  EXPECT_TRUE(outcome(std::move(fa)).ok());
  ASSERT_TRUE(b.started.WaitForNotificationWithTimeout(absl::Seconds(30)));
  b.open.Notify();
  EXPECT_TRUE(outcome(std::move(fb)).ok());
}

// As an engine does, the runtime is handed to the copy service, whose completions then run on
// the CPU threads that the loads' readers run on too.
class ControllerOnBusyCpuThreadsTest : public ControllerTest {
 protected:
  void start(uint64_t cpu_threads) {
    runtime_ = std::make_shared<common::AsyncRuntime>(
        common::AsyncRuntime::Options{cpu_threads, 4, "controller-busy"});
    common::AsyncCopyManager::instance().set_runtime(runtime_);
  }
  void TearDown() override {
    common::AsyncCopyManager::instance().set_runtime({});
    ControllerTest::TearDown();
  }
};

// As many GPU loads at once as CPU threads (one load with one thread, loads into two GPUs with
// two), each of more slices than its ring of four holds: every reader holds a CPU thread while it
// waits for a free slot, so the slots must come back without one.
TEST_F(ControllerOnBusyCpuThreadsTest, GpuLoadsOfMoreSlicesThanTheRingComplete) {
  const uint64_t size = 3 * kLoadChunk;
  for (int32_t threads : {1, 2}) {
    SCOPED_TRACE(absl::StrCat("cpu_threads=", threads));
    start(threads);
    std::vector<std::shared_ptr<ReplicaLoadController>> controllers;
    std::vector<Future<Unit>> loads;
    std::vector<Gate*> gates;
    for (int32_t i = 0; i < threads; ++i) {
      controllers.push_back(make(size, gpu(i), false, {}, absl::StrCat("busy", i)));
      gates.push_back(&gate());
      loads.push_back(controllers.back()->ensure_loaded_async(
          std::make_unique<GatedSource>(pattern_bytes(size, 40 + i), *gates.back()),
          MemoryLocation::kGpu, 1));
      // Its reader is on a CPU thread before the next load starts.
      ASSERT_TRUE(gates.back()->started.WaitForNotificationWithTimeout(absl::Seconds(30)));
    }
    for (Gate* g : gates) g->open.Notify();
    for (int32_t i = 0; i < threads; ++i) {
      // A hung load cannot be unwound: past the bound the test ends the process rather than wait.
      if (!loads[i].wait(absl::Seconds(60))) {
        LOG(FATAL) << "GPU load " << i << " did not finish within 60 s: its reader starves the "
                      "copies' completions";
      }
      EXPECT_TRUE(outcome(std::move(loads[i])).ok());
      EXPECT_EQ(device_bytes(controllers[i]->get_pointer(MemoryLocation::kGpu)[0], size),
                pattern_bytes(size, 40 + i));
    }
    controllers.clear();
    ASSERT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok());
  }
}

TEST_F(ControllerTest, CopiesBetweenLocationsRoundTrip) {
  const uint64_t size = 3 * kLoadChunk + kTestSlice / 3;  // slots do not divide it
  const std::string data = pattern_bytes(size, 11);
  auto c = make(size, gpu(0), /*memfd=*/true);
  // Refused before anything changes: the destination must be ALLOCATED.
  ASSERT_TRUE(outcome(c->ensure_loaded_async(source_of(data), MemoryLocation::kCpu, 2)).ok());
  absl::Status refused = outcome(c->copy_async(MemoryLocation::kCpu, MemoryLocation::kGpu));
  EXPECT_EQ(refused.message(),
            "ReplicaLoadController(art): Destination GPU is not in ALLOCATED state for copy.");
  EXPECT_EQ(c->get_state(MemoryLocation::kGpu), MemoryState::kUnallocated);

  ASSERT_TRUE(c->allocate_memory(MemoryLocation::kGpu).ok());
  ASSERT_TRUE(outcome(c->copy_async(MemoryLocation::kCpu, MemoryLocation::kGpu)).ok());
  EXPECT_EQ(c->get_state(MemoryLocation::kGpu), MemoryState::kLoaded);
  EXPECT_EQ(device_bytes(c->get_pointer(MemoryLocation::kGpu)[0], size), data);
  EXPECT_EQ(c->get_state(MemoryLocation::kCpu), MemoryState::kUnallocated);  // evicted
  EXPECT_EQ(c->chunk_states(MemoryLocation::kCpu)[0], ChunkState::kInvalidated);

  ASSERT_TRUE(c->allocate_memory(MemoryLocation::kCpu).ok());
  ASSERT_TRUE(outcome(c->copy_async(MemoryLocation::kGpu, MemoryLocation::kCpu)).ok());
  EXPECT_EQ(c->get_state(MemoryLocation::kCpu), MemoryState::kLoaded);
  EXPECT_EQ(host_bytes(*c, size), data);
}

TEST_F(ControllerTest, CopyFromAnotherControllerAcrossAndWithinDevices) {
  const uint64_t size = 2 * kLoadChunk + 5;
  const std::string data = pattern_bytes(size, 13);
  auto source = make(size, gpu(0), false, {}, "source");
  ASSERT_TRUE(outcome(source->ensure_loaded_async(source_of(data), MemoryLocation::kGpu, 1)).ok());
  for (int32_t ordinal : {0, 1}) {
    SCOPED_TRACE(ordinal);
    auto dest = make(size, gpu(ordinal), false, {}, absl::StrCat("dest", ordinal));
    EXPECT_EQ(dest->copy_from(*source).message(), "Destination GPU memory is not allocated");
    ASSERT_TRUE(dest->allocate_memory(MemoryLocation::kGpu).ok());
    ASSERT_TRUE(dest->copy_from(*source).ok());
    EXPECT_EQ(dest->get_state(MemoryLocation::kGpu), MemoryState::kLoaded);
    EXPECT_EQ(device_bytes(dest->get_pointer(MemoryLocation::kGpu)[0], size), data);
  }
  // Where the devices cannot reach each other, or the peer copy is refused, the bytes go through
  // staging chunks of the pool's slice size (the last one shorter: the size is no multiple).
  ASSERT_NE(size % kTestSlice, 0u);
  struct Staged {
    const char* name;
    std::function<void()> arrange;
  };
  const Staged staged[] = {
      {"peer access denied", [] { cuda::fake_backend::set_peer_access(1, 0, false); }},
      {"peer copy refused",
       [] {
         cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpyPeerAsync, 1,
                                             absl::InternalError("peer copy refused"));
       }},
  };
  for (const Staged& k : staged) {
    SCOPED_TRACE(k.name);
    auto dest = make(size, gpu(1), false, {}, absl::StrCat("staged-", k.name));
    ASSERT_TRUE(dest->allocate_memory(MemoryLocation::kGpu).ok());
    k.arrange();
    const absl::Status copied = dest->copy_from(*source);
    cuda::fake_backend::allow_all_peer_access();
    cuda::fake_backend::clear_call_failures();
    ASSERT_TRUE(copied.ok()) << copied;
    EXPECT_EQ(dest->get_state(MemoryLocation::kGpu), MemoryState::kLoaded);
    EXPECT_EQ(device_bytes(dest->get_pointer(MemoryLocation::kGpu)[0], size), data);
  }
  EXPECT_EQ(source->copy_from(*source),
            absl::InvalidArgumentError(
                "Source and destination ReplicaLoadController are identical."));
  auto smaller = make(size - 1, gpu(1), false, {}, "smaller");
  ASSERT_TRUE(smaller->allocate_memory(MemoryLocation::kGpu).ok());
  EXPECT_EQ(smaller->copy_from(*source).message(),
            "Artifact size mismatch between source and destination");
  EXPECT_EQ(smaller->get_state(MemoryLocation::kGpu), MemoryState::kAllocated);
}

TEST_F(ControllerTest, StatesAllocationAndRefusals) {
  auto c = make(kLoadChunk, cpu());
  EXPECT_EQ(c->allocate_memory(MemoryLocation::kGpu),
            absl::InternalError("CUDA stream not initialized."));
  EXPECT_EQ(c->allocate_memory(MemoryLocation::kDisk),
            absl::InvalidArgumentError(
                "ReplicaLoadController(art): Invalid location for allocation: DISK"));
  ASSERT_TRUE(c->allocate_memory(MemoryLocation::kCpu).ok());
  ASSERT_TRUE(c->allocate_memory(MemoryLocation::kCpu).ok());
  EXPECT_EQ(c->get_state(MemoryLocation::kCpu), MemoryState::kAllocated);
  EXPECT_EQ(c->wait_for_state(MemoryLocation::kCpu, MemoryState::kLoaded, absl::ZeroDuration()),
            absl::DeadlineExceededError("Timeout waiting for CPU state LOADED"));
  // A waiter for LOADED returns OK once a load completed, even if the location failed since.
  ASSERT_TRUE(c->set_state(MemoryLocation::kCpu, MemoryState::kLoaded).ok());
  ASSERT_TRUE(c->set_state(MemoryLocation::kCpu, MemoryState::kFailed).ok());
  EXPECT_EQ(c->wait_for_state(MemoryLocation::kCpu, MemoryState::kAllocated, absl::ZeroDuration()),
            absl::FailedPreconditionError("CPU operation failed"));
  EXPECT_TRUE(c->finalize_load_state(MemoryLocation::kCpu, absl::InternalError("x")).ok());
  EXPECT_EQ(c->get_state(MemoryLocation::kCpu), MemoryState::kFailed);

  {
    // The null host pointer's line tells whether the transfer service has its own streaming
    // buffer, which it makes only over a pinned pool.
    struct Case {
      const char* name;
      std::shared_ptr<common::memory::PinnedBufferPool> pool;
      const char* want;
    };
    const Case cases[] = {
        {"with_pool", pool_, "StreamingBuffer valid: 1"},
        {"without_pool", nullptr, "StreamingBuffer valid: 0"},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      ReplicaLoadController::Options o;
      o.artifact_id = k.name;
      o.device = cpu();
      o.pinned_pool = k.pool;
      o.runtime = runtime_;
      o.uma_chunk_bytes = kLoadChunk;
      o.artifact_size = kLoadChunk;
      auto host = ReplicaLoadController::create(std::move(o));
      ASSERT_TRUE(host.ok()) << host.status();
      common::memory::testing::LogCapture log(2);
      EXPECT_TRUE((*host)->get_pointer(MemoryLocation::kCpu).empty());
      EXPECT_EQ(log.count(absl::StrCat("get_pointer(CPU) returning null. State: UNALLOCATED, ",
                                       k.want)),
                1)
          << log.text();
    }
  }

  // A failed GPU allocation leaves the location FAILED: asking again changes nothing, and a
  // release frees what there is but keeps it FAILED.
  auto refused = make(kLoadChunk, gpu(0), false, {}, "refused");
  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMalloc, 1,
                                      absl::ResourceExhaustedError("device full"));
  const absl::Status allocated = refused->allocate_memory(MemoryLocation::kGpu);
  cuda::fake_backend::clear_call_failures();
  EXPECT_EQ(allocated.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_TRUE(absl::StartsWith(
      allocated.message(), "ReplicaLoadController(refused): Failed UMA GPU allocation on device 0: "))
      << allocated;
  EXPECT_EQ(refused->get_state(MemoryLocation::kGpu), MemoryState::kFailed);
  EXPECT_TRUE(refused->allocate_memory(MemoryLocation::kGpu).ok());
  EXPECT_EQ(refused->get_state(MemoryLocation::kGpu), MemoryState::kFailed);
  EXPECT_TRUE(refused->release_memory(MemoryLocation::kGpu).ok());
  EXPECT_EQ(refused->get_state(MemoryLocation::kGpu), MemoryState::kFailed);

  // Release refusals: a location while it loads keeps its state, and no other location has
  // memory to release.
  auto loading = make(kLoadChunk, gpu(0), false, {}, "busy");
  ASSERT_TRUE(loading->set_state(MemoryLocation::kCpu, MemoryState::kLoading).ok());
  ASSERT_TRUE(loading->allocate_memory(MemoryLocation::kGpu).ok());
  ASSERT_TRUE(loading->set_state(MemoryLocation::kGpu, MemoryState::kLoading).ok());
  struct Release {
    MemoryLocation location;
    absl::Status want;
  };
  for (const Release& r :
       {Release{MemoryLocation::kCpu,
                absl::FailedPreconditionError("ReplicaLoadController(busy): Cannot release CPU "
                                              "memory while a load is in progress.")},
        Release{MemoryLocation::kGpu,
                absl::FailedPreconditionError("ReplicaLoadController(busy): Cannot release GPU "
                                              "memory while a load is in progress.")},
        Release{MemoryLocation::kDisk,
                absl::InvalidArgumentError(
                    "ReplicaLoadController(busy): Invalid location for release: DISK")}}) {
    SCOPED_TRACE(common::memory::to_string(r.location));
    EXPECT_EQ(loading->release_memory(r.location), r.want);
  }
  EXPECT_EQ(loading->get_state(MemoryLocation::kCpu), MemoryState::kLoading);
  EXPECT_EQ(loading->get_state(MemoryLocation::kGpu), MemoryState::kLoading);
  EXPECT_FALSE(loading->get_pointer(MemoryLocation::kGpu).empty());
  ASSERT_TRUE(loading->set_state(MemoryLocation::kGpu, MemoryState::kLoaded).ok());
  EXPECT_TRUE(loading->release_memory(MemoryLocation::kGpu).ok());

  // Each controller, and so each location's record in it, starts on a 128-byte boundary.
  EXPECT_EQ(alignof(ReplicaLoadController), 128u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(refused.get()) % 128, 0u);

  auto one_byte = make(1, cpu(), false, {}, "tiny");
  EXPECT_EQ(one_byte->chunk_states(MemoryLocation::kCpu).size(), 1u);
  auto g = make(2 * kLoadChunk, gpu(0), false, {}, "never");
  EXPECT_EQ(g->chunk_states(MemoryLocation::kGpu),
            (std::vector<uint8_t>{ChunkState::kInvalidated, ChunkState::kInvalidated}));

  // Without a record in the authority there is nothing to list.
  ASSERT_TRUE(one_byte->memory_authority()->release_replica(one_byte->replica_key()).ok());
  EXPECT_TRUE(one_byte->chunk_states(MemoryLocation::kCpu).empty());
  EXPECT_TRUE(one_byte->chunk_states(MemoryLocation::kGpu, 0).empty());

  ReplicaLoadController::Options empty;
  empty.runtime = runtime_;
  EXPECT_EQ(ReplicaLoadController::create(empty).status().code(),
            absl::StatusCode::kInvalidArgument);
}

TEST_F(ControllerTest, ExportsShowOnlyLoadedMemoryAndBlockItsRelease) {
  const uint64_t size = 3 * kLoadChunk;
  const std::string data = pattern_bytes(size, 17);
  testing::FakeTensorRegistrar comm;
  std::weak_ptr<ReplicaLoadController> watch;
  {
    auto c = make(size, cpu(), /*memfd=*/true);
    watch = c;
    const std::vector<uint32_t> all = {0, 1, 2};
    ASSERT_TRUE(c->allocate_memory(MemoryLocation::kCpu).ok());
    EXPECT_EQ(c->enable_remote_memory_access(MemoryLocation::kCpu, all, comm).status().code(),
              absl::StatusCode::kFailedPrecondition);
    ASSERT_TRUE(outcome(c->ensure_loaded_async(source_of(data), MemoryLocation::kCpu, 1)).ok());
    auto record = c->enable_remote_memory_access(MemoryLocation::kCpu, all, comm);
    ASSERT_TRUE(record.ok()) << record.status();
    ASSERT_EQ(record->tensor_keys.size(), 1u);
    EXPECT_EQ(comm.read_host(record->tensor_keys[0]), data);
    auto again = c->enable_remote_memory_access(MemoryLocation::kCpu, all, comm);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->tensor_keys, record->tensor_keys);
    EXPECT_EQ(comm.size(), 1u);
    EXPECT_EQ(c->release_memory(MemoryLocation::kCpu).code(),
              absl::StatusCode::kFailedPrecondition);
    ASSERT_TRUE(c->disable_remote_memory_access(MemoryLocation::kCpu, comm).ok());
    EXPECT_TRUE(c->disable_remote_memory_access(MemoryLocation::kCpu, comm).ok());
    EXPECT_TRUE(c->release_memory(MemoryLocation::kCpu).ok());
    EXPECT_TRUE(c->get_pointer(MemoryLocation::kCpu).empty());
    // The pages went back with the release: no chunk still counts as holding its bytes.
    for (uint8_t s : c->chunk_states(MemoryLocation::kCpu)) EXPECT_EQ(s, ChunkState::kInvalidated);

    // Exported again and then destroyed: the destructor withdraws the export.
    ASSERT_TRUE(outcome(c->ensure_loaded_async(source_of(data), MemoryLocation::kCpu, 1)).ok());
    ASSERT_TRUE(c->enable_remote_memory_access(MemoryLocation::kCpu, all, comm).ok());
    EXPECT_EQ(comm.size(), 1u);
  }
  // A finished load task lets go of the controller just after its future completes.
  ASSERT_TRUE(eventually_expired(watch));
  EXPECT_EQ(comm.size(), 0u);
}

TEST_F(ControllerTest, AnAttachedBudgetBoundsTheExportsStableLease) {
  const uint64_t size = 2 * kLoadChunk;
  auto c = make(size, cpu(), /*memfd=*/true);
  ASSERT_TRUE(
      outcome(c->ensure_loaded_async(source_of(pattern_bytes(size, 21)), MemoryLocation::kCpu, 1))
          .ok());
  testing::FakeTensorRegistrar comm;
  const std::vector<uint32_t> all = {0, 1};
  c->attach_memory_tier_budget(std::make_shared<MemoryTierBudget>(kLoadChunk, 0));
  EXPECT_EQ(c->enable_remote_memory_access(MemoryLocation::kCpu, all, comm).status().code(),
            absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(comm.size(), 0u);
  EXPECT_EQ(c->memory_authority()->exported_chunk_count(c->replica_key(), MemoryLocation::kCpu),
            0u);
  auto budget = std::make_shared<MemoryTierBudget>(size, 0);
  c->attach_memory_tier_budget(budget);
  ASSERT_TRUE(c->enable_remote_memory_access(MemoryLocation::kCpu, all, comm).ok());
  EXPECT_EQ(budget->snapshot().stable_used_bytes, size);
  ASSERT_TRUE(c->disable_remote_memory_access(MemoryLocation::kCpu, comm).ok());
  EXPECT_EQ(budget->snapshot().stable_used_bytes, 0u);
}

TEST_F(ControllerTest, ALoadWhoseExecutorIsGoneFailsAndPassesTheGateOn) {
  auto runtime =
      std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{1, 2, "drained"});
  ASSERT_TRUE(runtime->drain(absl::Now() + absl::Seconds(10)).ok());
  auto c = on_runtime(runtime, "drained", kLoadChunk);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(outcome((*c)->ensure_loaded_async(source_of(pattern_bytes(kLoadChunk, 1)),
                                                 MemoryLocation::kGpu, 1))
                   .ok());
  EXPECT_EQ((*c)->get_state(MemoryLocation::kGpu), MemoryState::kFailed);
  // GPU 0's gate is free again.
  auto next = make(kLoadChunk, gpu(0), false, {}, "next");
  EXPECT_TRUE(outcome(next->ensure_loaded_async(source_of(pattern_bytes(kLoadChunk, 2)),
                                                MemoryLocation::kGpu, 1))
                  .ok());
}

// A copy that fails answers its own error, and the destination fails without a message of the
// copy's (the future carries it).
TEST_F(ControllerTest, AFailedCopyAnswersItsOwnError) {
  const uint64_t size = 2 * kLoadChunk;
  auto c = make(size, gpu(0));
  ASSERT_TRUE(outcome(c->ensure_loaded_async(source_of(pattern_bytes(size, 3)),
                                             MemoryLocation::kCpu, 1))
                  .ok());
  ASSERT_TRUE(c->allocate_memory(MemoryLocation::kGpu).ok());
  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpyAsync, 1,
                                      absl::InternalError("h2d lost"));
  const absl::Status copied = outcome(c->copy_async(MemoryLocation::kCpu, MemoryLocation::kGpu));
  cuda::fake_backend::clear_call_failures();
  EXPECT_EQ(copied.code(), absl::StatusCode::kInternal) << copied;
  EXPECT_TRUE(absl::StrContains(copied.message(), "h2d lost")) << copied;
  EXPECT_EQ(c->get_state(MemoryLocation::kGpu), MemoryState::kFailed);
  EXPECT_EQ(c->wait_for_state(MemoryLocation::kGpu, MemoryState::kAllocated, absl::ZeroDuration()),
            absl::FailedPreconditionError("GPU operation failed"));
}

// A commit the authority refuses still closes the load's session: the authority keeps a refused
// session, and the chunks it planned, until someone aborts it.
TEST_F(ControllerTest, ARefusedCommitAbortsTheSession) {
  const uint64_t size = 2 * kLoadChunk;
  auto c = make(size, gpu(0));
  Gate& g = gate();
  const double aborts =
      common::otel::testing::process_recording_meter_provider()->counter_sum("mw_um_abort_total");
  Future<Unit> load = c->ensure_loaded_async(
      std::make_unique<GatedSource>(pattern_bytes(size, 4), g), MemoryLocation::kGpu, 1);
  ASSERT_TRUE(g.started.WaitForNotificationWithTimeout(absl::Seconds(30)));
  ASSERT_TRUE(c->memory_authority()->release_replica(c->replica_key()).ok());
  g.open.Notify();
  const absl::Status loaded = outcome(std::move(load));
  EXPECT_EQ(loaded, absl::NotFoundError("Replica art not found in unified memory"));
  EXPECT_EQ(c->get_state(MemoryLocation::kGpu), MemoryState::kFailed);
  EXPECT_EQ(
      common::otel::testing::process_recording_meter_provider()->counter_sum("mw_um_abort_total"),
      aborts + 1);
}

// What no step of a load may leave behind: a location still LOADING.
TEST_F(ControllerTest, ThrownTransformsMissingSourcesAndGoneExecutorsFailTheLocation) {
  const uint64_t size = kLoadChunk;
  auto thrown = make(size, cpu(), false, {}, "thrown");
  EXPECT_EQ(outcome(thrown->ensure_loaded_async(
                source_of(pattern_bytes(size, 5)), MemoryLocation::kCpu, 1,
                []() -> absl::Status { throw std::runtime_error("boom"); })),
            absl::InternalError("load task threw: boom"));
  EXPECT_EQ(thrown->get_state(MemoryLocation::kCpu), MemoryState::kFailed);

  auto sourceless = make(size, cpu(), false, {}, "sourceless");
  EXPECT_EQ(outcome(sourceless->ensure_loaded_async(nullptr, MemoryLocation::kCpu, 1)),
            absl::InvalidArgumentError("load source is missing"));
  EXPECT_EQ(sourceless->wait_for_state(MemoryLocation::kCpu, MemoryState::kAllocated,
                                       absl::ZeroDuration()),
            absl::FailedPreconditionError(
                "CPU operation failed: transfer execute failed: load source is missing"));

  // A copy queued on a runtime that runs nothing any more.
  auto runtime =
      std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{1, 2, "drained-copy"});
  auto c = on_runtime(runtime, "drained-copy", size);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(outcome((*c)->ensure_loaded_async(source_of(pattern_bytes(size, 6)),
                                                MemoryLocation::kCpu, 1))
                  .ok());
  ASSERT_TRUE((*c)->allocate_memory(MemoryLocation::kGpu).ok());
  ASSERT_TRUE(runtime->drain(absl::Now() + absl::Seconds(10)).ok());
  EXPECT_EQ(outcome((*c)->copy_async(MemoryLocation::kCpu, MemoryLocation::kGpu)),
            absl::UnavailableError("blocking executor is gone"));
  EXPECT_EQ((*c)->get_state(MemoryLocation::kGpu), MemoryState::kFailed);
}

}  // namespace
}  // namespace marrowgate::store::replica
