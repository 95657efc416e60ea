#include "core/store/replica/replica.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/status_macros.h"
#include "core/common/testing/eventually.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/materialization/dataplane/metadata/index_reader.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/dataplane/testing/unaligned_model.h"
#include "core/store/materialization/dataplane/view/view_op.h"
#include "core/store/materialization/dataplane/view/view_plan_source.h"
#include "core/store/materialization/dataplane/view/view_transform.h"
#include "core/store/replica/collective/testing/typed_work_fixtures.h"
#include "core/store/replica/packed_host_arena.h"
#include "core/store/replica/testing/fake_tensor_registrar.h"
#include "core/store/replica/testing/replica_fixtures.h"
#include "core/store/replica/transfer_service.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

namespace fs = std::filesystem;
using common::Future;
using common::Unit;
using common::memory::MemoryLocation;
using common::memory::testing::kTestSlice;
using common::memory::testing::make_test_pool;
using loader::testing::make_test_dir;
using loader::testing::pattern_bytes;
using loader::testing::write_file;
using testing::device_bytes;
using testing::outcome;

constexpr uint64_t kChunk = 4 * kTestSlice;

std::string bytes_at(Replica& r, MemoryLocation location, uint64_t n) {
  std::vector<void*> p = r.get_pointer(location);
  if (p.empty()) return "<no memory>";
  if (location == MemoryLocation::kGpu) return device_bytes(p[0], n);
  return std::string(static_cast<const char*>(p[0]), n);
}

std::shared_ptr<const uint8_t> shared_bytes(const std::string& text) {
  auto owner = std::make_shared<std::string>(text);
  return std::shared_ptr<const uint8_t>(owner, reinterpret_cast<const uint8_t*>(owner->data()));
}

// A loader over bytes held in memory that counts the sources it opens and can fail them.
class CountingLoader final : public IArtifactLoader {
 public:
  CountingLoader(std::string bytes, std::shared_ptr<std::atomic<int>> opens,
                 std::shared_ptr<std::atomic<int>> failures)
      : bytes_(std::move(bytes)), opens_(std::move(opens)), failures_(std::move(failures)) {}
  absl::Status initialize() override { return absl::OkStatus(); }
  absl::StatusOr<uint64_t> size_bytes() override { return bytes_.size(); }
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> open_source() override {
    opens_->fetch_add(1);
    if (failures_->load() > 0) {
      failures_->fetch_sub(1);
      return absl::UnavailableError("peer unreachable");
    }
    return std::make_unique<loader::CpuMemorySource>(bytes_.data(), bytes_.size());
  }

 private:
  const std::string bytes_;
  std::shared_ptr<std::atomic<int>> opens_;
  std::shared_ptr<std::atomic<int>> failures_;
};

// A source over bytes in memory whose first read waits until the test lets it go; with a
// `failure` set before the release, that read and every later one fail with it.
class FirstReadHeldSource final : public loader::ForwardingSeekableSource {
 public:
  struct Gate {
    absl::Notification entered, released;
    std::atomic<int> reads{0};
    absl::Status failure;
  };
  FirstReadHeldSource(const std::string& bytes, std::shared_ptr<Gate> gate)
      : ForwardingSeekableSource(
            std::make_unique<loader::CpuMemorySource>(bytes.data(), bytes.size())),
        gate_(std::move(gate)) {}
  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override {
    MG_RETURN_IF_ERROR(pass_());
    return ForwardingSeekableSource::read(dst, len);
  }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    MG_RETURN_IF_ERROR(pass_());
    return ForwardingSeekableSource::read_at(offset, dst, len);
  }
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const loader::DirectWriteGrant& grant) override {
    MG_RETURN_IF_ERROR(pass_());
    return ForwardingSeekableSource::direct_write(src_offset, dst_offset, length, grant);
  }
  absl::StatusOr<uint64_t> batched_direct_write(const loader::DirectWriteOp* ops, size_t count,
                                                const loader::DirectWriteGrant& grant) override {
    MG_RETURN_IF_ERROR(pass_());
    return ForwardingSeekableSource::batched_direct_write(ops, count, grant);
  }

 private:
  absl::Status pass_() {
    if (gate_->reads.fetch_add(1) == 0) {
      gate_->entered.Notify();
      gate_->released.WaitForNotificationWithTimeout(absl::Seconds(60));
    }
    return gate_->failure;
  }
  std::shared_ptr<Gate> gate_;
};

class FirstReadHeldLoader final : public IArtifactLoader {
 public:
  FirstReadHeldLoader(std::string bytes, std::shared_ptr<FirstReadHeldSource::Gate> gate)
      : bytes_(std::move(bytes)), gate_(std::move(gate)) {}
  absl::Status initialize() override { return absl::OkStatus(); }
  absl::StatusOr<uint64_t> size_bytes() override { return bytes_.size(); }
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> open_source() override {
    return std::make_unique<FirstReadHeldSource>(bytes_, gate_);
  }

 private:
  const std::string bytes_;
  std::shared_ptr<FirstReadHeldSource::Gate> gate_;
};

class ReplicaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::otel::testing::process_recording_meter_provider();
    runtime_ =
        std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{2, 4, "replica-test"});
    pool_ = make_test_pool(32);
  }
  // Load tasks let go of their controllers (and so of the runtime) on the runtime's threads:
  // drain it here so that the last reference goes on this thread.
  void TearDown() override { ASSERT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok()); }
  ReplicaConfig base(std::string id, DeviceKey::Kind kind = DeviceKey::Kind::kCpu,
                     int32_t device = -1) {
    ReplicaConfig c;
    c.replica_id = std::move(id);
    c.device_type = kind;
    c.local_device_id = device;
    c.pinned_pool = pool_;
    c.async_runtime = runtime_;
    c.uma_chunk_bytes = kChunk;
    c.staging_chunk_count = 4;
    return c;
  }
  ReplicaConfig peer(std::string id, const std::string& bytes,
                     DeviceKey::Kind kind = DeviceKey::Kind::kCpu, int32_t device = -1) {
    ReplicaConfig c = base(std::move(id), kind, device);
    auto opens = opens_;
    auto failures = failures_;
    c.source = PeerSource{"127.0.0.1", 1, false, [bytes, opens, failures]() {
                            return absl::StatusOr<std::unique_ptr<IArtifactLoader>>(
                                std::make_unique<CountingLoader>(bytes, opens, failures));
                          }};
    return c;
  }
  std::unique_ptr<Replica> make(ReplicaConfig config) {
    auto r = Replica::create(std::move(config));
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() ? std::move(*r) : nullptr;
  }

  std::shared_ptr<common::AsyncRuntime> runtime_;
  std::shared_ptr<common::memory::PinnedBufferPool> pool_;
  std::shared_ptr<std::atomic<int>> opens_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> failures_ = std::make_shared<std::atomic<int>>(0);
};

// The daemon's shutdown cancels its loads: one that is reading ends at its next read, the
// location is not loaded, and a load asked for afterwards fails at once without opening its
// source.
TEST_F(ReplicaTest, ACancelledLoadEndsAtItsNextReadAndALaterOneAtOnce) {
  const std::string bytes = pattern_bytes(8 * kChunk);
  auto gate = std::make_shared<FirstReadHeldSource::Gate>();
  auto loaders = std::make_shared<std::atomic<int>>(0);
  ReplicaConfig config = base("cancelled");
  config.source = PeerSource{"127.0.0.1", 1, false, [bytes, gate, loaders]() {
                               loaders->fetch_add(1);
                               return absl::StatusOr<std::unique_ptr<IArtifactLoader>>(
                                   std::make_unique<FirstReadHeldLoader>(bytes, gate));
                             }};
  std::unique_ptr<Replica> r = make(std::move(config));
  ASSERT_NE(r, nullptr);
  auto cancellation = std::make_shared<LoadCancellation>();
  r->set_load_cancellation(cancellation);

  Future<Unit> load = r->ensure_loaded_async(MemoryLocation::kCpu, 1);
  ASSERT_TRUE(gate->entered.WaitForNotificationWithTimeout(absl::Seconds(60)));
  cancellation->cancel();
  gate->released.Notify();
  const absl::Status ended = outcome(std::move(load));
  EXPECT_TRUE(is_load_cancelled(ended)) << ended;
  EXPECT_EQ(ended.code(), absl::StatusCode::kUnavailable);
  EXPECT_NE(r->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
  EXPECT_LT(gate->reads.load(), 8) << "the load read on after the cancellation";

  const int reads = gate->reads.load();
  const absl::Status again = outcome(r->ensure_loaded_async(MemoryLocation::kCpu, 1));
  EXPECT_TRUE(is_load_cancelled(again)) << again;
  EXPECT_EQ(gate->reads.load(), reads);
  EXPECT_FALSE(is_load_cancelled(absl::UnavailableError("peer unreachable")));
}

// The shutdown's cancellation is logged by the loads it ends, once for all of them, and not at
// all when it ends none. The GPU memory of a cancelled load goes without the WARNING of an
// unsafe release, which the memory of a load that failed on its own still gets; both locations
// stay FAILED.
TEST_F(ReplicaTest, CancelledLoadsAreLoggedOnceAndReleasedWithoutAWarning) {
  const std::string bytes = pattern_bytes(8 * kChunk);
  constexpr char kCancelledLine[] = "Running replica loads cancelled: the daemon shuts down";
  constexpr char kUnsafeLine[] = "state remains FAILED due to earlier unsafe release";
  struct Case {
    const char* name;
    int loads;
    bool cancel;  // else the held reads fail on their own
    int cancelled_lines;
    int unsafe_lines;
  };
  const Case cases[] = {
      {"idle_shutdown", 0, true, 0, 0},
      {"one_load_cancelled", 1, true, 1, 0},
      {"two_loads_cancelled", 2, true, 1, 0},
      {"a_load_failed", 1, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::memory::testing::LogCapture log;
    auto cancellation = std::make_shared<LoadCancellation>();
    std::vector<std::shared_ptr<FirstReadHeldSource::Gate>> gates;
    std::vector<std::unique_ptr<Replica>> replicas;
    std::vector<Future<Unit>> loads;
    for (int i = 0; i < c.loads; ++i) {
      auto gate = gates.emplace_back(std::make_shared<FirstReadHeldSource::Gate>());
      if (!c.cancel) gate->failure = absl::DataLossError("disk read failed");
      // One GPU each: a device takes one load at a time.
      ReplicaConfig config = base(absl::StrCat(c.name, i), DeviceKey::Kind::kGpu, i);
      config.source = PeerSource{"127.0.0.1", 1, false, [bytes, gate]() {
                                   return absl::StatusOr<std::unique_ptr<IArtifactLoader>>(
                                       std::make_unique<FirstReadHeldLoader>(bytes, gate));
                                 }};
      replicas.push_back(make(std::move(config)));
      ASSERT_NE(replicas.back(), nullptr);
      replicas.back()->set_load_cancellation(cancellation);
      loads.push_back(replicas.back()->ensure_loaded_async(MemoryLocation::kGpu, 1, i));
      ASSERT_TRUE(gate->entered.WaitForNotificationWithTimeout(absl::Seconds(60)));
    }
    if (c.cancel) cancellation->cancel();
    for (auto& gate : gates) gate->released.Notify();
    for (size_t i = 0; i < replicas.size(); ++i) {
      const absl::Status ended = outcome(std::move(loads[i]));
      EXPECT_EQ(is_load_cancelled(ended), c.cancel) << ended;
      EXPECT_TRUE(replicas[i]->release_memory(MemoryLocation::kGpu).ok());
      EXPECT_EQ(replicas[i]->get_memory_state(MemoryLocation::kGpu), MemoryState::kFailed);
    }
    EXPECT_EQ(log.count(kCancelledLine), c.cancelled_lines) << log.text();
    EXPECT_EQ(log.count(kUnsafeLine), c.unsafe_lines) << log.text();
  }
}

TEST_F(ReplicaTest, CreationRefusals) {
  const std::string bytes = pattern_bytes(4000);
  struct Case {
    const char* name;
    std::function<void(ReplicaConfig&)> change;
    absl::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"empty_id", [](ReplicaConfig& c) { c.replica_id = ""; }, absl::StatusCode::kInvalidArgument,
       "Replica identifier cannot be empty."},
      {"empty_inline",
       [](ReplicaConfig& c) {
         c.source = InlineBufferSource{shared_bytes("x"), 0};
       },
       absl::StatusCode::kFailedPrecondition, "InlineBufferSource size_bytes is 0"},
      {"expected_off_by_one", [](ReplicaConfig& c) { c.expected_size_bytes = 3999; },
       absl::StatusCode::kFailedPrecondition,
       "Artifact size mismatch between loader and config expectation."},
      {"cpu_with_device", [](ReplicaConfig& c) { c.local_device_id = 0; },
       absl::StatusCode::kInvalidArgument, nullptr},
      {"gpu_without_device", [](ReplicaConfig& c) { c.device_type = DeviceKey::Kind::kGpu; },
       absl::StatusCode::kInvalidArgument, nullptr},
      {"disk_device", [](ReplicaConfig& c) { c.device_type = DeviceKey::Kind::kDisk; },
       absl::StatusCode::kInvalidArgument, nullptr},
      {"view_plan_of_no_bytes", [](ReplicaConfig& c) { c.view_plan.emplace(); },
       absl::StatusCode::kFailedPrecondition, "Replica r view plan resolved size is 0."},
      {"missing_directory",
       [](ReplicaConfig& c) {
         c.source = DiskLoader::Options{(make_test_dir("none") / "absent").string()};
       },
       absl::StatusCode::kNotFound, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ReplicaConfig c = base("r");
    c.source = InlineBufferSource{shared_bytes(bytes), bytes.size()};
    k.change(c);
    auto r = Replica::create(std::move(c));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), k.code) << r.status();
    if (k.message != nullptr) {
      EXPECT_EQ(r.status().message(), k.message);
    }
  }
}

TEST_F(ReplicaTest, SizeComesFromTheViewPlanOrTheCanonicalIndex) {
  const std::string bytes = pattern_bytes(4000);
  struct Case {
    const char* name;
    std::optional<std::string> canonical, source;
    std::optional<uint64_t> view_bytes;
    uint64_t want;
  };
  const Case cases[] = {
      {"loader", std::nullopt, std::nullopt, std::nullopt, 4000},
      {"view_plan", std::nullopt, std::nullopt, 1000, 1000},
      {"canonical_extent", R"({"a":[0,1000],"b":[1000,2000]})", "{}", std::nullopt, 3000},
      {"canonical_without_source", R"({"a":[0,1000]})", std::nullopt, std::nullopt, 4000},
      {"canonical_not_json", "{", "{}", std::nullopt, 4000},
      // Past the document bounds an index has no extent: its tree is never built.
      {"canonical_nested_too_deep",
       R"({"a":[0,1000],"b":[1000,2000],"d":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       "{}", std::nullopt, 4000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ReplicaConfig c = base("sized");
    c.source = InlineBufferSource{shared_bytes(bytes), bytes.size()};
    c.canonical_index_json = k.canonical;
    c.source_index_json = k.source;
    if (k.view_bytes.has_value()) {
      c.view_plan.emplace();
      c.view_plan->total_bytes = *k.view_bytes;
    }
    auto r = make(std::move(c));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(*r->artifact_size(), k.want);
  }
}

// A host load from disk runs the readers it is given where they are more than its streams, a GPU
// load as many as its streams.
TEST_F(ReplicaTest, DiskArtifactsLoadByteExactIntoHostAndGpu) {
  // A safetensors directory and a partition directory with its index and no descriptor.
  const fs::path st_dir = make_test_dir("safetensors");
  const std::string st_data = loader::testing::write_safetensors(
      st_dir / "model.safetensors",
      {{"a", "U8", {3 * kChunk}, 3 * kChunk}, {"b", "U8", {1234}, 1234}});
  const fs::path part_dir = make_test_dir("partition");
  const std::string part_data = pattern_bytes(10000, 5);
  write_file(part_dir / "tensor.data_0", part_data);
  write_file(
      part_dir / "tensor_index.json",
      R"({"a":[0,6000,[6000],[1],"torch.uint8",0],"b":[6000,4000,[4000],[1],"torch.uint8",0]})");
  struct Case {
    const char* name;
    fs::path dir;
    const std::string* data;
    DeviceKey::Kind kind;
    int32_t device;
    bool memfd;
    MemoryLocation location;
  };
  const Case cases[] = {
      {"safetensors_memfd", st_dir, &st_data, DeviceKey::Kind::kCpu, -1, true,
       MemoryLocation::kCpu},
      {"safetensors_anonymous", st_dir, &st_data, DeviceKey::Kind::kCpu, -1, false,
       MemoryLocation::kCpu},
      {"safetensors_gpu", st_dir, &st_data, DeviceKey::Kind::kGpu, 0, false, MemoryLocation::kGpu},
      {"partition_memfd", part_dir, &part_data, DeviceKey::Kind::kCpu, -1, true,
       MemoryLocation::kCpu},
      {"partition_gpu", part_dir, &part_data, DeviceKey::Kind::kGpu, 1, true, MemoryLocation::kGpu},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ReplicaConfig c = base(k.name, k.kind, k.device);
    c.source = DiskLoader::Options{k.dir.string()};
    c.cpu_shared_memory = k.memfd;
    auto r = make(std::move(c));
    ASSERT_NE(r, nullptr);
    common::memory::testing::LogCapture log;
    ASSERT_TRUE(
        outcome(r->ensure_loaded_async(k.location, 2, std::nullopt, /*host_readers=*/5)).ok());
    EXPECT_EQ(r->get_memory_state(k.location), MemoryState::kLoaded);
    EXPECT_TRUE(bytes_at(*r, k.location, k.data->size()) == *k.data);
    const int32_t readers = k.location == MemoryLocation::kCpu ? 5 : 2;
    EXPECT_EQ(log.count(absl::StrCat("async load start; target=", static_cast<int>(k.location),
                                     ", conc=", readers)),
              1)
        << log.text();
  }
}

// A model of two files and several chunks whose tensors lie at odd offsets, loaded as it lies and
// in its canonical layout (which moves every tensor but the first): into host memory straight
// from the files (every byte a direct write), into a region of the packed arena the same way,
// into a memory file through the staging buffers, and into a GPU through pinned chunks; one
// reader or five.
TEST_F(ReplicaTest, AnUnalignedModelLoadsByteExactOnEveryRoad) {
  const fs::path dir = make_test_dir("unaligned");
  const loader::testing::UnalignedModel model = loader::testing::write_unaligned_model(dir, kChunk);
  absl::StatusOr<loader::ArtifactTensorIndex> index =
      loader::tensor_index_from_safetensors(model.files);
  ASSERT_TRUE(index.ok()) << index.status();
  ASSERT_TRUE(index->source_index_json.has_value());
  struct Case {
    const char* name;
    DeviceKey::Kind kind;
    bool memfd;
    bool canonical;
    uint32_t host_readers;
    bool packed = false;
  };
  const Case cases[] = {
      {"host_direct", DeviceKey::Kind::kCpu, false, false, 1},
      {"host_direct_five_readers", DeviceKey::Kind::kCpu, false, false, 5},
      {"host_direct_canonical", DeviceKey::Kind::kCpu, false, true, 5},
      {"host_packed_arena_canonical", DeviceKey::Kind::kCpu, false, true, 5, true},
      {"host_memfd", DeviceKey::Kind::kCpu, true, false, 5},
      {"host_memfd_canonical", DeviceKey::Kind::kCpu, true, true, 1},
      {"gpu", DeviceKey::Kind::kGpu, false, false, 1},
      {"gpu_canonical", DeviceKey::Kind::kGpu, false, true, 1},
  };
  const std::shared_ptr<PackedHostArena> arena =
      PackedHostArena::create(PackedHostArena::kSlabBytes);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const bool gpu = k.kind == DeviceKey::Kind::kGpu;
    const MemoryLocation location = gpu ? MemoryLocation::kGpu : MemoryLocation::kCpu;
    ReplicaConfig c = base(k.name, k.kind, gpu ? 0 : -1);
    c.source = DiskLoader::Options{dir.string()};
    c.cpu_shared_memory = k.memfd;
    if (k.packed) c.packed_host_arena = arena;
    if (k.canonical) {
      c.canonical_index_json = index->canonical_index_json;
      c.source_index_json = index->source_index_json;
    }
    auto r = make(std::move(c));
    ASSERT_NE(r, nullptr);
    const std::string& want = k.canonical ? model.canonical : model.data;
    ASSERT_EQ(*r->artifact_size(), want.size());
    absl::Mutex mu;
    uint64_t direct = 0;
    r->set_host_write_observer([&](uint64_t, uint64_t length, const uint8_t* copy) {
      absl::MutexLock lock(&mu);
      if (copy == nullptr) direct += length;
    });
    ASSERT_TRUE(outcome(r->ensure_loaded_async(location, 1, std::nullopt, k.host_readers)).ok());
    EXPECT_EQ(r->load_controller()->memory_authority()->cpu_region_packed(r->key()), k.packed);
    EXPECT_EQ(loader::testing::first_difference(bytes_at(*r, location, want.size()), want), "none");
    absl::MutexLock lock(&mu);
    if (!gpu && !k.memfd) {
      EXPECT_EQ(direct, want.size());
    }
  }
}

// A plan of the collective executor without a group builds no collective inputs: the load is
// generic and its plan line says so. The line follows the opened source: a load whose source
// does not open (a shard changed size) followed no plan and logs none.
TEST_F(ReplicaTest, APlanLineFollowsTheOpenedSourceAndNamesTheInputsBuilt) {
  const fs::path dir = make_test_dir("collective_plan");
  const std::string data = loader::testing::write_safetensors(
      dir / "model.safetensors", {{"x", "F32", {2048}, 8192}, {"y", "U8", {128}, 128}});
  ReplicaConfig c = base("planned", DeviceKey::Kind::kGpu, 0);
  c.source = DiskLoader::Options{dir.string()};
  ExecutionStrategyPlan plan;
  plan.executor = ExecutorKind::kOwnerFileCollective;
  plan.selection_reason = "group_of_two";
  plan.typed_work = testing::work_of(
      {testing::whole("x", 0, {2048}, 4, 0), testing::whole("y", 8192, {128}, 1, 8192)});
  c.execution_strategy_plan = std::move(plan);
  auto r = make(std::move(c));
  ASSERT_NE(r, nullptr);
  constexpr char kLine[] =
      "Replica(planned): using execution_strategy_plan executor=OwnerFileCollectiveExecutor "
      "selection_reason=group_of_two collective_selected=0 local_batched_selected=0";
  common::memory::testing::LogCapture log;
  ASSERT_TRUE(outcome(r->ensure_loaded_async(MemoryLocation::kGpu, 1)).ok());
  EXPECT_EQ(bytes_at(*r, MemoryLocation::kGpu, data.size()), data);
  EXPECT_EQ(log.count(kLine), 1) << log.text();
  ASSERT_TRUE(r->release_memory(MemoryLocation::kGpu).ok());

  loader::testing::write_safetensors(dir / "model.safetensors", {{"x", "F32", {2049}, 8196}});
  EXPECT_EQ(outcome(r->ensure_loaded_async(MemoryLocation::kGpu, 1)).code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(log.count(kLine), 1) << log.text();
}

// A GPU replica whose plan picked the tensor-batched executor reads its model's files straight
// into the GPU and keeps none of them open once its load has ended, however long it stays: a
// reload scans the directory again and loads the same way, and one after a shard changed size is
// refused with nothing left open.
TEST_F(ReplicaTest, AGpuReplicaOfTheBatchedExecutorKeepsNoFileOpenAfterItsLoad) {
  const fs::path dir = make_test_dir("batched");
  const std::string data = loader::testing::write_safetensors(
      dir / "model.safetensors", {{"x", "F32", {2048}, 8192}, {"y", "U8", {128}, 128}});
  ReplicaConfig c = base("batched", DeviceKey::Kind::kGpu, 0);
  c.source = DiskLoader::Options{dir.string()};
  ExecutionStrategyPlan plan;
  plan.executor = ExecutorKind::kTensorBatchedLocal;
  plan.planned = true;
  plan.target_is_gpu = true;
  absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>> files =
      loader::DiskArtifactContext::get_or_create(dir);  // as the planner takes it
  ASSERT_TRUE(files.ok()) << files.status();
  plan.disk_context = *std::move(files);
  plan.typed_work = testing::work_of(
      {testing::whole("x", 0, {2048}, 4, 0), testing::whole("y", 8192, {128}, 1, 8192)});
  c.execution_strategy_plan = std::move(plan);
  c.strategy.enable_local_batched_disk_load = true;  // as the engine's configured settings say
  auto r = make(std::move(c));
  ASSERT_NE(r, nullptr);
  const auto nothing_open = [&] {
    return common::testing::eventually([&] { return loader::testing::descriptors_under(dir) == 0; },
                                       absl::Seconds(30));
  };

  common::memory::testing::LogCapture log;
  for (int load = 1; load <= 2; ++load) {
    SCOPED_TRACE(load);
    ASSERT_TRUE(outcome(r->ensure_loaded_async(MemoryLocation::kGpu, 1)).ok());
    EXPECT_EQ(bytes_at(*r, MemoryLocation::kGpu, data.size()), data);
    EXPECT_EQ(log.count("actual_executor=TensorBatchedLocalExecutor"), load) << log.text();
    EXPECT_TRUE(nothing_open()) << loader::testing::descriptors_under(dir);
    ASSERT_TRUE(r->release_memory(MemoryLocation::kGpu).ok());
  }

  loader::testing::write_safetensors(dir / "model.safetensors", {{"x", "F32", {2049}, 8196}});
  const absl::Status changed = outcome(r->ensure_loaded_async(MemoryLocation::kGpu, 1));
  EXPECT_EQ(changed.code(), absl::StatusCode::kFailedPrecondition) << changed;
  EXPECT_TRUE(absl::StrContains(changed.message(), "changed since its replica was made"))
      << changed;
  EXPECT_TRUE(nothing_open()) << loader::testing::descriptors_under(dir);
}

TEST_F(ReplicaTest, HostWriteObserverSeesOnlyFinalBytesOfHostLoads) {
  const fs::path dir = make_test_dir("observed");
  const std::string data = loader::testing::write_safetensors(
      dir / "model.safetensors", {{"a", "U8", {3 * kChunk}, 3 * kChunk}, {"b", "U8", {999}, 999}});
  // A memfd region is written through its file from staging buffers: those runs come with their
  // bytes as well, and each must already be in the region when it is reported; each is announced
  // with the same copy before its write.
  for (const auto& [name, kind, device, location, memfd] :
       {std::tuple{"host", DeviceKey::Kind::kCpu, -1, MemoryLocation::kCpu, false},
        std::tuple{"host_memfd", DeviceKey::Kind::kCpu, -1, MemoryLocation::kCpu, true},
        std::tuple{"gpu", DeviceKey::Kind::kGpu, 0, MemoryLocation::kGpu, false}}) {
    SCOPED_TRACE(name);
    ReplicaConfig c = base(name, kind, device);
    c.source = DiskLoader::Options{dir.string()};
    c.cpu_shared_memory = memfd;
    auto r = make(std::move(c));
    ASSERT_NE(r, nullptr);
    absl::Mutex mu;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t staged = 0;
    int wrong_copies = 0;
    std::set<std::tuple<uint64_t, uint64_t, const uint8_t*>> announced;
    uint64_t unannounced = 0;
    Replica* replica = r.get();
    Replica::HostPrewriteObserver prewrite{
        .prestaged =
            [&](uint64_t offset, uint64_t length, const uint8_t* copy) {
              absl::MutexLock lock(&mu);
              if (offset + length > data.size() ||
                  std::string(reinterpret_cast<const char*>(copy), length) !=
                      data.substr(offset, length)) {
                ++wrong_copies;
              }
              announced.emplace(offset, length, copy);
            },
        .unstaged = [&](uint64_t, uint64_t) { ADD_FAILURE() << "no write failed"; }};
    auto observer = [&](uint64_t offset, uint64_t length, const uint8_t* copy) {
      absl::MutexLock lock(&mu);
      if (copy == nullptr) {
        ranges.emplace_back(offset, length);
        return;
      }
      if (announced.erase({offset, length, copy}) == 0) ++unannounced;
      staged += length;
      const std::string held(reinterpret_cast<const char*>(copy), length);
      const uint8_t* region = static_cast<const uint8_t*>(
          replica->load_controller()->memory_authority()->cpu_base(replica->key()));
      if (offset + length > data.size() || held != data.substr(offset, length) ||
          std::string(reinterpret_cast<const char*>(region) + offset, length) != held) {
        ++wrong_copies;
      }
    };
    r->set_host_write_observer(observer, std::move(prewrite));
    ASSERT_TRUE(outcome(r->ensure_loaded_async(location, 2)).ok());
    absl::MutexLock lock(&mu);
    EXPECT_EQ(wrong_copies, 0);
    EXPECT_EQ(unannounced, 0u);
    EXPECT_TRUE(announced.empty());
    if (location == MemoryLocation::kGpu) {
      EXPECT_TRUE(ranges.empty());
      EXPECT_EQ(staged, 0u);
      continue;
    }
    ASSERT_FALSE(ranges.empty());
    uint64_t covered = 0;
    const std::string loaded = bytes_at(*r, location, data.size());
    for (const auto& [offset, length] : ranges) {
      ASSERT_LE(offset + length, data.size());
      EXPECT_TRUE(loaded.compare(offset, length, data, offset, length) == 0);
      covered += length;
    }
    EXPECT_LE(covered, data.size());
    EXPECT_EQ(staged, memfd ? covered : 0u);
  }
}

TEST_F(ReplicaTest, ReLayoutAndViewLoadsMatchTheReference) {
  // Canonical layout: a then b; the source file holds b then a.
  const std::string a = pattern_bytes(24, 1);
  const std::string b = pattern_bytes(40, 2);
  const std::string canonical_index =
      R"({"a":[0,24,[4,6],[6,1],"torch.uint8",0],"b":[24,40,[40],[1],"torch.uint8",0]})";
  const std::string source_index = R"({"a":[40,24],"b":[0,40]})";
  const std::string file = b + a;
  const std::string canonical = a + b;
  const fs::path dir = make_test_dir("relayout");
  write_file(dir / "tensor.data_0", file);
  write_file(dir / "tensor_index.json",
             R"({"a":[0,64,[64],[1],"torch.uint8",0]})");  // the file's own byte space

  // Re-layout alone.
  {
    ReplicaConfig c = base("relayout");
    c.source = DiskLoader::Options{dir.string()};
    c.canonical_index_json = canonical_index;
    c.source_index_json = source_index;
    auto r = make(std::move(c));
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(outcome(r->ensure_loaded_async(MemoryLocation::kCpu, 1)).ok());
    EXPECT_EQ(bytes_at(*r, MemoryLocation::kCpu, 64), canonical);
  }
  // A view (transpose of a, narrow of b) over the re-layout: the map is composed and the
  // transform runs after the load, unless it is skipped.
  materialization::view::ViewOpsByTensor ops;
  ops["a"].push_back(materialization::view::make_transpose_op(0, 1));
  ops["b"].push_back(materialization::view::make_narrow_op(0, 8, 16));
  auto plan = materialization::view::compile_view_plan_compact(canonical_index, ops);
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_FALSE(plan->is_identity);
  // Reference: the view read from the canonical bytes, transformed in a host buffer.
  auto base_source = std::make_unique<loader::CpuMemorySource>(canonical.data(), canonical.size());
  auto view_source = loader::make_view_plan_source(std::move(base_source), plan->selection,
                                                   StoreEngineOptions::ByteMappingConfig{});
  ASSERT_TRUE(view_source.ok()) << view_source.status();
  std::string selected(plan->total_bytes, '\0');
  ASSERT_EQ(*(*view_source)->read_at(0, selected.data(), selected.size()), selected.size());
  std::string transformed = selected;
  ASSERT_TRUE(loader::execute_transform(plan->transform, MemoryLocation::kCpu, transformed.data(),
                                        transformed.size(), -1)
                  .ok());
  ASSERT_NE(transformed, selected);
  for (bool skip : {false, true}) {
    for (MemoryLocation where : {MemoryLocation::kCpu, MemoryLocation::kGpu}) {
      SCOPED_TRACE(absl::StrCat("skip=", skip, " gpu=", where == MemoryLocation::kGpu));
      ReplicaConfig c =
          where == MemoryLocation::kGpu ? base("view", DeviceKey::Kind::kGpu, 0) : base("view");
      c.source = DiskLoader::Options{dir.string()};
      c.canonical_index_json = canonical_index;
      c.source_index_json = source_index;
      c.view_plan = *plan;
      c.skip_view_transform = skip;
      auto r = make(std::move(c));
      ASSERT_NE(r, nullptr);
      absl::Status loaded = outcome(r->ensure_loaded_async(where, 1));
      ASSERT_TRUE(loaded.ok()) << loaded;
      EXPECT_EQ(bytes_at(*r, where, plan->total_bytes), skip ? selected : transformed);
    }
  }
  // A peer that serves the view in its final layout: its bytes land as they come, neither laid
  // out again nor transformed, although both indexes and the view plan are configured.
  for (MemoryLocation where : {MemoryLocation::kCpu, MemoryLocation::kGpu}) {
    SCOPED_TRACE(absl::StrCat("peer final layout gpu=", where == MemoryLocation::kGpu));
    ReplicaConfig c = where == MemoryLocation::kGpu
                          ? peer("final", transformed, DeviceKey::Kind::kGpu, 0)
                          : peer("final", transformed);
    std::get<PeerSource>(c.source).bytes_in_final_layout = true;
    c.canonical_index_json = canonical_index;
    c.source_index_json = source_index;
    c.view_plan = *plan;
    auto r = make(std::move(c));
    ASSERT_NE(r, nullptr);
    absl::Status loaded = outcome(r->ensure_loaded_async(where, 1));
    ASSERT_TRUE(loaded.ok()) << loaded;
    EXPECT_EQ(bytes_at(*r, where, plan->total_bytes), transformed);
  }
}

// A model whose canonical layout gathers every second tensor of its file: "t000".."tNNN" then
// "u000".."uNNN", each `tensor` bytes, while the file holds t000, u000, t001, u001, ... So the
// canonical map is two groups of `per_group` equal rows, 2 * `tensor` apart in the file.
struct InterleavedModel {
  std::string data;       // the file's data section
  std::string canonical;  // the bytes in canonical order
  std::string canonical_index, source_index;
};
InterleavedModel write_interleaved_model(const fs::path& file, uint64_t per_group,
                                         uint64_t tensor) {
  std::vector<loader::testing::FixtureTensor> tensors;
  for (uint64_t i = 0; i < per_group; ++i) {
    for (const char* group : {"t", "u"}) {
      tensors.push_back({absl::StrCat(group, absl::Dec(i, absl::kZeroPad3)),
                         "U8",
                         {static_cast<int64_t>(tensor)},
                         tensor});
    }
  }
  InterleavedModel m;
  m.data = loader::testing::write_safetensors(file, tensors);
  m.canonical_index = "{";
  m.source_index = "{";
  uint64_t at = 0;
  for (const uint64_t group : {0, 1}) {
    for (uint64_t i = 0; i < per_group; ++i) {
      const std::string& name = tensors[2 * i + group].name;
      const uint64_t src = (2 * i + group) * tensor;
      const char* comma = at == 0 ? "" : ",";
      absl::StrAppend(&m.canonical_index, comma, "\"", name, "\":[", at, ",", tensor, ",[", tensor,
                      "],[1],\"torch.uint8\",0]");
      absl::StrAppend(&m.source_index, comma, "\"", name, "\":[", src, ",", tensor, "]");
      m.canonical += m.data.substr(src, tensor);
      at += tensor;
    }
  }
  m.canonical_index += "}";
  m.source_index += "}";
  return m;
}

// Disk bytes the load reads from a mapping (a safetensors file) lower the canonical layout's
// strided thresholds to 8 rows of 512 bytes, never raising a lower setting, and let its strided
// runs gather straight from the mapping from 512-byte rows and 256 KiB reads on; each lowering
// says so in its line. A file read by pread keeps the configured thresholds: the same rows stay
// contiguous copies. The bytes are the canonical ones on every road.
TEST_F(ReplicaTest, MappedDiskBytesLowerTheStridedAndGatherThresholds) {
  const fs::path dir = make_test_dir("interleaved");
  const InterleavedModel model = write_interleaved_model(dir / "model.safetensors", 256, 1024);
  const fs::path part_dir = make_test_dir("interleaved_partition");
  write_file(part_dir / "tensor.data_0", model.data);
  write_file(part_dir / "tensor_index.json",
             absl::StrCat(R"({"all":[0,)", model.data.size(), ",[", model.data.size(),
                          R"(],[1],"torch.uint8",0]})"));
  constexpr char kStridedLine[] =
      "relaxing strided thresholds for mmap-capable disk source min_ranges=8 "
      "min_row_len_bytes=512";
  constexpr char kGatherLine[] =
      "relaxing direct_gather thresholds for mmap-capable disk source min_row_len_bytes=512 "
      "min_total_bytes=262144 max_rows_touched=9223372036854775807";
  struct Case {
    const char* name;
    bool mapped;
    uint32_t min_ranges;  // configured
    uint64_t min_row_len;
    bool strided_line, gather_line;
  };
  const Case cases[] = {
      {"mapped file, default thresholds", true, 128, 4096, true, true},
      {"mapped file, thresholds already lower", true, 4, 256, false, true},
      {"file read by pread", false, 128, 4096, false, false},
  };
  // What the canonicalizing sources of this test recorded, summed.
  auto recorded = [](const char* name) {
    double sum = 0;
    for (const auto& m :
         common::otel::testing::process_recording_meter_provider()->measurements(name)) {
      if (common::otel::testing::attribute_string(m.attributes, "path") ==
          "replica_disk_canonicalize") {
        sum += m.value;
      }
    }
    return sum;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ReplicaConfig c = base(k.name);
    // Reads of 256 KiB: the load reads a pool slice at a time.
    c.pinned_pool = *common::memory::PinnedBufferPool::create(4 * (256 << 10), 256 << 10);
    c.uma_chunk_bytes = 256 << 10;
    c.byte_mapping.strided_run_min_ranges = k.min_ranges;
    c.byte_mapping.strided_min_row_len_bytes = k.min_row_len;
    c.source = DiskLoader::Options{(k.mapped ? dir : part_dir).string()};
    c.canonical_index_json = model.canonical_index;
    c.source_index_json = model.source_index;
    auto r = make(std::move(c));
    ASSERT_NE(r, nullptr);
    const double groups = recorded("mw_byte_range_strided_runs_total");
    const double contiguous = recorded("mw_byte_range_strided_fallback_runs_total");
    const double misses = recorded("mw_byte_range_strided_cache_misses_total");
    common::memory::testing::LogCapture log(/*verbosity=*/1);
    ASSERT_TRUE(outcome(r->ensure_loaded_async(MemoryLocation::kCpu, 1)).ok());
    EXPECT_EQ(loader::testing::first_difference(
                  bytes_at(*r, MemoryLocation::kCpu, model.canonical.size()), model.canonical),
              "none");
    // Recorded as the load lets go of its source: both groups matched the strided pattern.
    ASSERT_TRUE(common::testing::eventually(
        [&] { return recorded("mw_byte_range_strided_runs_total") == groups + 2; }));
    EXPECT_EQ(recorded("mw_byte_range_strided_fallback_runs_total") - contiguous, k.mapped ? 0 : 2);
    EXPECT_EQ(recorded("mw_byte_range_strided_cache_misses_total"), misses);  // none went there
    EXPECT_EQ(log.count("relaxing strided thresholds"), k.strided_line ? 1 : 0) << log.text();
    EXPECT_EQ(log.count(kStridedLine), k.strided_line ? 1 : 0);
    EXPECT_EQ(log.count(kGatherLine), k.gather_line ? 1 : 0);
  }
}

TEST_F(ReplicaTest, ConcurrentCallersJoinOneLoadAndFailuresResetOnTheNextCall) {
  const std::string bytes = pattern_bytes(3 * kChunk);
  auto r = make(peer("joined", bytes));
  ASSERT_NE(r, nullptr);
  std::vector<Future<Unit>> futures;
  for (int i = 0; i < 4; ++i) futures.push_back(r->ensure_loaded_async(MemoryLocation::kCpu, 2));
  for (auto& f : futures) EXPECT_TRUE(outcome(std::move(f)).ok());
  EXPECT_EQ(opens_->load(), 1);
  EXPECT_EQ(bytes_at(*r, MemoryLocation::kCpu, bytes.size()), bytes);
  // A loaded location answers at once.
  EXPECT_TRUE(r->ensure_loaded_async(MemoryLocation::kCpu, 2).is_ready());

  auto flaky = make(peer("flaky", bytes));
  failures_->store(1);
  EXPECT_EQ(outcome(flaky->ensure_loaded_async(MemoryLocation::kCpu, 1)).code(),
            absl::StatusCode::kUnavailable);
  // open_source failed: memory released and the slot emptied, so the next call loads afresh.
  EXPECT_EQ(flaky->ready_signal(MemoryLocation::kCpu), nullptr);
  EXPECT_TRUE(outcome(flaky->ensure_loaded_async(MemoryLocation::kCpu, 1)).ok());

  // A load that failed in the controller is reset and loaded again.
  auto bad = make(peer("bad", bytes));
  ASSERT_TRUE(bad->load_controller()->set_state(MemoryLocation::kCpu, MemoryState::kFailed).ok());
  EXPECT_TRUE(outcome(bad->ensure_loaded_async(MemoryLocation::kCpu, 1)).ok());
  EXPECT_EQ(bytes_at(*bad, MemoryLocation::kCpu, bytes.size()), bytes);
}

TEST_F(ReplicaTest, SourceChoiceBetweenLocationsAndInlineBuffers) {
  const std::string bytes = pattern_bytes(2 * kChunk + 77);
  ReplicaConfig c = base("inline", DeviceKey::Kind::kGpu, 0);
  c.source = InlineBufferSource{shared_bytes(bytes), bytes.size()};
  auto r = make(std::move(c));
  ASSERT_NE(r, nullptr);
  // The GPU of an inline replica is filled from the host copy, which is not loaded yet: the
  // refused copy fails the location (no load will ever finish it).
  EXPECT_EQ(outcome(r->ensure_loaded_async(MemoryLocation::kGpu, 1)).code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(r->get_memory_state(MemoryLocation::kGpu), MemoryState::kFailed);
  ASSERT_TRUE(r->release_memory(MemoryLocation::kGpu).ok());
  ASSERT_TRUE(outcome(r->ensure_loaded_async(MemoryLocation::kCpu, 1)).ok());
  ASSERT_TRUE(outcome(r->ensure_loaded_async(MemoryLocation::kGpu, 1)).ok());
  EXPECT_EQ(bytes_at(*r, MemoryLocation::kGpu, bytes.size()), bytes);
  // The host copy was evicted after the GPU load; loading it again copies from the GPU.
  EXPECT_EQ(r->get_memory_state(MemoryLocation::kCpu), MemoryState::kUnallocated);
  ASSERT_TRUE(outcome(r->ensure_loaded_async(MemoryLocation::kCpu, 1)).ok());
  EXPECT_EQ(bytes_at(*r, MemoryLocation::kCpu, bytes.size()), bytes);

  EXPECT_EQ(outcome(r->ensure_loaded_async(MemoryLocation::kDisk, 1)),
            absl::InvalidArgumentError("Invalid target location for ensure_loaded_async."));
  EXPECT_EQ(r->ready_signal(MemoryLocation::kDisk), nullptr);
  r->signal_ready(MemoryLocation::kDisk, absl::OkStatus());
}

// The host copy a GPU load chose as its source is gone when the copy is to start (released
// meanwhile, or never there): the copy is refused, and its refusal ends the load and fails the
// location, whether or not the replica has a source of its own. Every waiter hears of it; the
// next call resets the location and chooses its source again.
TEST_F(ReplicaTest, ARefusedCopyFromTheHostEndsTheLoadAndWakesTheWaiters) {
  const std::string bytes = pattern_bytes(2 * kChunk + 300);
  struct Case {
    const char* name;
    bool own_source;  // a loader of its own (a peer), or only copies fill it
    bool host_loaded;
  };
  for (const Case& c : {Case{"peer replica, host copy released", true, true},
                        Case{"copy target, host never loaded", false, false}}) {
    SCOPED_TRACE(c.name);
    ReplicaConfig config = peer(c.name, bytes, DeviceKey::Kind::kGpu, 0);
    if (!c.own_source) config.source = InlineBufferSource{nullptr, bytes.size()};
    auto r = make(std::move(config));
    ASSERT_NE(r, nullptr);
    opens_->store(0);
    if (c.host_loaded) {
      ASSERT_TRUE(outcome(r->ensure_loaded_async(MemoryLocation::kCpu, 1)).ok());
      ASSERT_EQ(r->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
    }
    int hooked = 0;
    r->set_copy_start_hook_for_testing([&] {
      ++hooked;
      if (c.host_loaded) {
        ASSERT_TRUE(r->release_memory(MemoryLocation::kCpu).ok());
      }
    });
    Future<Unit> load = r->ensure_loaded_async(MemoryLocation::kGpu, 1);
    EXPECT_EQ(hooked, 1);
    const absl::Status waited = r->wait_until_loaded(MemoryLocation::kGpu, absl::Seconds(20));
    const absl::Status loaded = outcome(std::move(load));
    const std::string refused = absl::StrCat("ReplicaLoadController(", c.name,
                                             "): Source CPU is not in LOADED state for copy.");
    EXPECT_EQ(waited, absl::FailedPreconditionError("GPU operation failed: " + refused));
    EXPECT_EQ(loaded, absl::FailedPreconditionError(refused));
    EXPECT_EQ(r->get_memory_state(MemoryLocation::kGpu), MemoryState::kFailed);
    EXPECT_EQ(opens_->load(), c.host_loaded ? 1 : 0);  // the host load only
    // The failure is not kept: the next call resets the location and tries again, from the
    // replica's own source when it has one.
    const absl::Status again = outcome(r->ensure_loaded_async(MemoryLocation::kGpu, 1));
    if (c.own_source) {
      EXPECT_TRUE(again.ok()) << again;
      EXPECT_EQ(bytes_at(*r, MemoryLocation::kGpu, bytes.size()), bytes);
    } else {
      EXPECT_EQ(again, absl::FailedPreconditionError(refused));
    }
  }
}

TEST_F(ReplicaTest, SignalsCompletedByOthersAndMissingCanonicalExtents) {
  const std::string bytes = pattern_bytes(kChunk);
  auto r = make(peer("marked", bytes, DeviceKey::Kind::kGpu, 0));
  ASSERT_TRUE(r->load_controller()->allocate_memory(MemoryLocation::kGpu).ok());
  ASSERT_TRUE(r->mark_loaded(MemoryLocation::kGpu).ok());
  r->signal_ready(MemoryLocation::kGpu, absl::OkStatus());
  r->signal_ready(MemoryLocation::kGpu, absl::InternalError("late"));  // refused, logged
  Future<Unit> f = r->ensure_loaded_async(MemoryLocation::kGpu, 1);
  ASSERT_TRUE(f.is_ready());
  EXPECT_TRUE(outcome(std::move(f)).ok());
  EXPECT_EQ(opens_->load(), 0);
  // Memory allocated by another hand, with no load's signal: nothing to join.
  auto unsignalled = make(peer("unsignalled", bytes, DeviceKey::Kind::kGpu, 0));
  ASSERT_TRUE(unsignalled->load_controller()->allocate_memory(MemoryLocation::kGpu).ok());
  EXPECT_EQ(outcome(unsignalled->ensure_loaded_async(MemoryLocation::kGpu, 1)),
            absl::InternalError("Load in progress but ready signal missing"));
  EXPECT_EQ(opens_->load(), 0);

  ReplicaConfig c = base("no_extent");
  c.source = InlineBufferSource{shared_bytes(bytes), bytes.size()};
  c.canonical_index_json = R"({"a":"x"})";
  c.source_index_json = "{}";
  auto broken = make(std::move(c));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(outcome(broken->ensure_loaded_async(MemoryLocation::kCpu, 1)),
              absl::FailedPreconditionError("canonical index total_size is unavailable"));
  }
  ASSERT_TRUE(broken->release_memory(MemoryLocation::kCpu).ok());
  EXPECT_EQ(broken->ready_signal(MemoryLocation::kCpu), nullptr);
}

TEST_F(ReplicaTest, CopyFromVerifyAndExport) {
  const std::string bytes = pattern_bytes(2 * kChunk + 9);
  auto src = make(peer("src", bytes, DeviceKey::Kind::kGpu, 0));
  ASSERT_TRUE(outcome(src->ensure_loaded_async(MemoryLocation::kGpu, 1)).ok());
  EXPECT_EQ(src->copy_from(*src), absl::InvalidArgumentError("Cannot copy_from self"));
  auto host = make(peer("host", bytes));
  EXPECT_EQ(host->copy_from(*src).code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(src->copy_from(*host).code(), absl::StatusCode::kUnimplemented);
  auto dst = make(peer("dst", bytes, DeviceKey::Kind::kGpu, 1));
  // Bytes still awaiting their check are not copied, and the destination is left as it was.
  src->set_verification_pending(true);
  EXPECT_EQ(dst->copy_from(*src),
            absl::FailedPreconditionError("Source replica bytes are not verified yet"));
  EXPECT_EQ(dst->get_memory_state(MemoryLocation::kGpu), MemoryState::kUnallocated);
  src->set_verification_pending(false);
  ASSERT_TRUE(dst->copy_from(*src).ok());  // allocates first
  EXPECT_EQ(bytes_at(*dst, MemoryLocation::kGpu, bytes.size()), bytes);
  EXPECT_EQ(dst->copy_from(*src), absl::FailedPreconditionError(
                                      "Destination GPU memory must be ALLOCATED, but is LOADED"));
  EXPECT_TRUE(outcome(dst->ensure_loaded_async(MemoryLocation::kGpu, 1)).ok());

  // Verification information of the GPU copy checks the host copy; one changed byte fails.
  EXPECT_EQ(host->generate_verification_info(MemoryLocation::kCpu).status(),
            absl::FailedPreconditionError("Replica data must be loaded at CPU before generating "
                                          "verification info. Current state: UNALLOCATED"));
  auto info = dst->generate_verification_info(MemoryLocation::kGpu);
  ASSERT_TRUE(info.ok()) << info.status();
  EXPECT_EQ(host->verify(MemoryLocation::kCpu, *info),
            absl::FailedPreconditionError("Replica data must be loaded at CPU before "
                                          "verification. Current state: UNALLOCATED"));
  ASSERT_TRUE(outcome(host->ensure_loaded_async(MemoryLocation::kCpu, 1)).ok());
  EXPECT_TRUE(host->verify(MemoryLocation::kCpu, *info).ok());
  char& changed = static_cast<char*>(host->get_pointer(MemoryLocation::kCpu)[0])[bytes.size() / 2];
  changed ^= 0x5a;
  EXPECT_FALSE(host->verify(MemoryLocation::kCpu, *info).ok());
  // A failed check changes nothing: retiring the location is its caller's decision.
  EXPECT_EQ(host->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
  changed ^= 0x5a;
  EXPECT_TRUE(host->verify(MemoryLocation::kCpu, *info).ok());

  testing::FakeTensorRegistrar comm;
  auto record = host->enable_remote_memory_access(MemoryLocation::kCpu, comm);
  ASSERT_TRUE(record.ok()) << record.status();
  ASSERT_EQ(record->tensor_keys.size(), 1u);
  EXPECT_EQ(comm.read_host(record->tensor_keys[0]), bytes);
  EXPECT_EQ(host->release_memory(MemoryLocation::kCpu).code(),
            absl::StatusCode::kFailedPrecondition);
  ASSERT_TRUE(host->disable_remote_memory_access(MemoryLocation::kCpu, comm).ok());
  EXPECT_TRUE(host->disable_remote_memory_access(MemoryLocation::kCpu, comm).ok());
  EXPECT_TRUE(host->release_memory(MemoryLocation::kCpu).ok());

  // A withdrawal waits for a stalled peer's read; the replica answers its callers meanwhile.
  struct StalledPeer final : ITensorRegistrar {
    bool rdma_enabled() const override { return false; }
    absl::Status register_tensor(const std::string& key, uint64_t address, uint64_t length,
                                 int32_t mem_type, int32_t device,
                                 const TensorRegistrationOptions& options) override {
      return inner.register_tensor(key, address, length, mem_type, device, options);
    }
    absl::Status unregister_tensor(const std::string& key) override {
      entered.Notify();
      read_done.WaitForNotification();
      return inner.unregister_tensor(key);
    }
    testing::FakeTensorRegistrar inner;
    absl::Notification entered, read_done;
  } peer;
  ASSERT_TRUE(outcome(host->ensure_loaded_async(MemoryLocation::kCpu, 1)).ok());
  ASSERT_TRUE(host->enable_remote_memory_access(MemoryLocation::kCpu, peer).ok());
  absl::Status withdrawn;
  std::thread withdraw(
      [&] { withdrawn = host->disable_remote_memory_access(MemoryLocation::kCpu, peer); });
  ASSERT_TRUE(peer.entered.WaitForNotificationWithTimeout(absl::Seconds(30)));
  absl::Notification answered;
  std::thread caller([&] {
    (void)host->get_memory_state(MemoryLocation::kCpu);
    (void)host->ready_signal(MemoryLocation::kCpu);
    answered.Notify();
  });
  // Bounded: held by the withdrawal, the caller is let go once the read ends.
  const bool answered_meanwhile = answered.WaitForNotificationWithTimeout(absl::Seconds(30));
  peer.read_done.Notify();
  withdraw.join();
  caller.join();
  EXPECT_TRUE(answered_meanwhile);
  EXPECT_TRUE(withdrawn.ok()) << withdrawn;
  EXPECT_EQ(peer.inner.size(), 0u);
}

}  // namespace
}  // namespace marrowgate::store::replica
