#include "core/store/runtime/replica/local_replica_loader.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime {
namespace {

namespace fs = std::filesystem;
using common::memory::MemoryLocation;
using common::memory::testing::kTestSlice;
using loader::testing::make_test_dir;
using loader::testing::pattern_bytes;
using loader::testing::write_file;
using replica::MemoryState;

std::string read_all(loader::SeekableSource& source) {
  std::string out(source.total_bytes(), '\0');
  auto n = source.read_at(0, out.data(), out.size());
  EXPECT_TRUE(n.ok()) << n.status();
  if (!n.ok()) return "<read failed>";
  out.resize(*n);
  return out;
}

class LocalReplicaLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::otel::testing::process_recording_meter_provider();
    runtime_ = std::make_shared<common::AsyncRuntime>(
        common::AsyncRuntime::Options{2, 4, "local-loader-test"});
    pool_ = common::memory::testing::make_test_pool(16);
    dir_ = make_test_dir("local_replica_loader");
    write_file(dir_ / "tensor.data_0", bytes_);
  }
  void TearDown() override { ASSERT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok()); }

  // Registers a replica of the fixture on `device` (loaded at its own location when `load`).
  loading::ReplicaKey add(DeviceKey device, bool load, bool memfd = true) {
    replica::ReplicaConfig c;
    c.replica_id = "cgid:local-loader";
    c.device_type = device.kind;
    c.local_device_id = device.device_id;
    c.pinned_pool = pool_;
    c.async_runtime = runtime_;
    c.uma_chunk_bytes = 4 * kTestSlice;
    c.staging_chunk_count = 4;
    c.cpu_shared_memory = memfd;
    c.source = DiskLoader::Options{dir_.string()};
    auto made = replica::Replica::create(std::move(c));
    EXPECT_TRUE(made.ok()) << made.status();
    std::shared_ptr<replica::Replica> r = std::move(*made);
    const MemoryLocation at =
        device.kind == DeviceKey::Kind::kGpu ? MemoryLocation::kGpu : MemoryLocation::kCpu;
    if (load) {
      EXPECT_TRUE(std::move(r->ensure_loaded_async(at, 2)).get(absl::Seconds(30)).ok());
    }
    EXPECT_TRUE(registry_.register_instance(r->key(), r).ok());
    replicas_.push_back(r);
    return r->key();
  }

  std::unique_ptr<IArtifactLoader> loader_for(const loading::ReplicaKey& key,
                                              MemoryLocation location) {
    auto made = make_local_replica_loader(registry_, key, location);
    EXPECT_TRUE(made.ok()) << made.status();
    if (!made.ok()) return nullptr;
    EXPECT_TRUE((*made)->initialize().ok());
    return std::move(*made);
  }

  const std::string bytes_ = pattern_bytes(3 * 4 * kTestSlice + 1000, 13);
  fs::path dir_;
  std::shared_ptr<common::AsyncRuntime> runtime_;
  std::shared_ptr<common::memory::PinnedBufferPool> pool_;
  ReplicaInstanceRegistry registry_;
  std::vector<std::shared_ptr<replica::Replica>> replicas_;
};

TEST_F(LocalReplicaLoaderTest, RefusesBeforeInitialisationAndForUnusableReplicas) {
  const loading::ReplicaKey cpu = add(DeviceKey{}, /*load=*/true);
  auto made = make_local_replica_loader(registry_, cpu, MemoryLocation::kCpu);
  ASSERT_TRUE(made.ok()) << made.status();
  const absl::Status not_initialized =
      absl::FailedPreconditionError("LocalReplicaLoader not initialized");
  EXPECT_EQ((*made)->size_bytes().status(), not_initialized);
  EXPECT_EQ((*made)->open_source().status(), not_initialized);

  loading::ReplicaKey missing = cpu;
  missing.artifact_id = "cgid:not-registered";
  EXPECT_EQ(make_local_replica_loader(registry_, missing, MemoryLocation::kCpu).status(),
            absl::NotFoundError("Replica not found"));

  // A GPU location that is allocated but holds no bytes yet.
  const loading::ReplicaKey gpu = add(DeviceKey{DeviceKey::Kind::kGpu, 0, ""}, /*load=*/false);
  ASSERT_TRUE(replicas_.back()->load_controller()->allocate_memory(MemoryLocation::kGpu).ok());
  ASSERT_EQ(replicas_.back()->get_memory_state(MemoryLocation::kGpu), MemoryState::kAllocated);
  auto unloaded = loader_for(gpu, MemoryLocation::kGpu);
  ASSERT_NE(unloaded, nullptr);
  EXPECT_EQ(unloaded->open_source().status(),
            absl::FailedPreconditionError("LocalReplicaLoader source location is not loaded"));
}

TEST_F(LocalReplicaLoaderTest, SourcesReadTheReplicaInPlaceAndHoldItsMemory) {
  struct Case {
    const char* name;
    DeviceKey device;
    MemoryLocation location;
    bool memfd;
  };
  const Case cases[] = {
      {"host_memfd", DeviceKey{}, MemoryLocation::kCpu, true},
      {"host_anonymous", DeviceKey{}, MemoryLocation::kCpu, false},
      {"gpu", DeviceKey{DeviceKey::Kind::kGpu, 0, ""}, MemoryLocation::kGpu, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_.take_all();
    const loading::ReplicaKey key = add(c.device, /*load=*/true, c.memfd);
    replica::Replica& r = *replicas_.back();
    auto loader = loader_for(key, c.location);
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(*loader->size_bytes(), bytes_.size());

    // Two sources read the same memory independently.
    auto first = loader->open_source();
    auto second = loader->open_source();
    ASSERT_TRUE(first.ok()) << first.status();
    ASSERT_TRUE(second.ok()) << second.status();
    EXPECT_TRUE(read_all(**first) == bytes_);
    std::string tail(100, '\0');
    ASSERT_EQ(*(*second)->read_at(bytes_.size() - 100, tail.data(), 100), 100u);
    EXPECT_TRUE(tail == bytes_.substr(bytes_.size() - 100));

    // A release while the sources live frees nothing they read.
    ASSERT_TRUE(r.release_memory(c.location).ok());
    EXPECT_NE(r.get_memory_state(c.location), MemoryState::kLoaded);
    EXPECT_TRUE(read_all(**first) == bytes_);
    EXPECT_TRUE(read_all(**second) == bytes_);
  }
}

TEST_F(LocalReplicaLoaderTest, AHostSourcePinsEveryChunkUntilItIsDropped) {
  const loading::ReplicaKey key = add(DeviceKey{}, /*load=*/true);
  replica::ReplicaLoadController& controller = *replicas_.back()->load_controller();
  const auto pins = [&] {
    int32_t total = 0;
    for (const auto& chunk :
         controller.memory_authority()->chunk_snapshot(controller.replica_key())) {
      total += chunk.pin_count;
    }
    return total;
  };
  const int32_t before = pins();
  auto loader = loader_for(key, MemoryLocation::kCpu);
  ASSERT_NE(loader, nullptr);
  {
    auto source = loader->open_source();
    ASSERT_TRUE(source.ok()) << source.status();
    EXPECT_EQ(pins(), before + 4);  // three whole chunks and a partial one
  }
  EXPECT_EQ(pins(), before);
}

TEST_F(LocalReplicaLoaderTest, BytesStillBeingVerifiedAreNoSource) {
  const loading::ReplicaKey cpu = add(DeviceKey{}, /*load=*/true);
  replicas_.back()->set_verification_pending(true);
  auto pending = loader_for(cpu, MemoryLocation::kCpu);
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->open_source().status(),
            absl::FailedPreconditionError("LocalReplicaLoader source location is not loaded"));
  replicas_.back()->set_verification_pending(false);
  EXPECT_TRUE(pending->open_source().ok());
}

}  // namespace
}  // namespace marrowgate::store::runtime
