/*
 * Builds replicas of a one-file artifact for tests and registers them so that code under test can
 * look them up. SetUp makes the async runtime, the pinned pool and a directory whose file holds
 * the given bytes; add creates replicas that share all three, so it needs SetUp to have run. The
 * fixture keeps a reference to the replicas it adds until TearDown gives them up and drains the
 * runtime.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime::ingestion::testing {

inline DeviceKey host_device() { return DeviceKey{DeviceKey::Kind::kCpu, -1, ""}; }
inline DeviceKey gpu_device(int32_t ordinal) {
  return DeviceKey{DeviceKey::Kind::kGpu, ordinal, ""};
}

// Replicas of one artifact directory (a single data file holding `bytes`) on the simulated GPU
// backend and in host memory, registered in the fixture's registry.
class ReplicaFixture : public ::testing::Test {
 protected:
  explicit ReplicaFixture(std::string bytes, std::string artifact_id = "cgid:facade-fixture")
      : bytes_(std::move(bytes)), artifact_id_(std::move(artifact_id)) {}

  void SetUp() override {
    common::otel::testing::process_recording_meter_provider();
    runtime_ = std::make_shared<common::AsyncRuntime>(
        common::AsyncRuntime::Options{2, 4, "facade-fixture"});
    pool_ = common::memory::testing::make_test_pool(16);
    dir_ = loader::testing::make_test_dir("facade_fixture");
    loader::testing::write_file(dir_ / "tensor.data_0", bytes_);
  }
  void TearDown() override {
    // The registry and replicas_ both hold references, so both are emptied before the drain waits
    // for the work still running.
    registry_.take_all();
    replicas_.clear();
    ASSERT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok());
  }

  // A replica on `device`, loaded when `load`, registered under its own key or under `as`.
  std::shared_ptr<replica::Replica> add(DeviceKey device, bool load,
                                        std::optional<loading::ReplicaKey> as = std::nullopt) {
    replica::ReplicaConfig c;
    c.replica_id = artifact_id_;
    c.device_type = device.kind;
    c.local_device_id = device.device_id;
    c.pinned_pool = pool_;
    c.async_runtime = runtime_;
    c.uma_chunk_bytes = 4 * common::memory::testing::kTestSlice;
    c.staging_chunk_count = 4;
    c.source = DiskLoader::Options{dir_.string()};
    auto made = replica::Replica::create(std::move(c));
    // ASSERT macros cannot stand in a function that returns a value, so a failed creation is
    // recorded here and the caller gets null.
    EXPECT_TRUE(made.ok()) << made.status();
    if (!made.ok()) return nullptr;
    std::shared_ptr<replica::Replica> r = std::move(*made);
    const auto at = device.kind == DeviceKey::Kind::kGpu ? common::memory::MemoryLocation::kGpu
                                                         : common::memory::MemoryLocation::kCpu;
    if (load) {
      // Waits at most 30 seconds. A failed load is recorded as a test failure, yet the replica is
      // still registered and returned.
      EXPECT_TRUE(std::move(r->ensure_loaded_async(at, 2)).get(absl::Seconds(30)).ok());
    }
    // With as set, the registry key can differ from the replica's own key.
    EXPECT_TRUE(registry_.register_instance(as.value_or(r->key()), r).ok());
    replicas_.push_back(r);
    return r;
  }

  const std::string bytes_;
  const std::string artifact_id_;
  std::filesystem::path dir_;
  std::shared_ptr<common::AsyncRuntime> runtime_;
  std::shared_ptr<common::memory::PinnedBufferPool> pool_;
  ReplicaInstanceRegistry registry_;
  std::vector<std::shared_ptr<replica::Replica>> replicas_;
};

}  // namespace marrowgate::store::runtime::ingestion::testing
