#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/memory/memory_location.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/replica/replica.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime::testing {

// Replicas of one small safetensors directory written under TEST_TMPDIR, on the host or on a
// simulated GPU, with their own runtime and pinned pool. `drain()` before the end of a test lets
// load tasks drop their references on their own threads first.
class DiskReplicas {
 public:
  static constexpr uint64_t kChunk = 4 * common::memory::testing::kTestSlice;
  static constexpr uint64_t kArtifactBytes = 3 * kChunk;  // exactly three chunks

  explicit DiskReplicas(const std::string& dir_name = "disk-replicas")
      : runtime_(std::make_shared<common::AsyncRuntime>(
            common::AsyncRuntime::Options{2, 4, "disk-replicas"})),
        pool_(common::memory::testing::make_test_pool(32)),
        dir_(loader::testing::make_test_dir(dir_name)) {
    loader::testing::write_safetensors(
        dir_ / "model.safetensors",
        {{"w", "U8", {static_cast<int64_t>(kArtifactBytes - 128)}, kArtifactBytes - 128}});
  }

  const std::shared_ptr<common::AsyncRuntime>& runtime() const { return runtime_; }
  const std::shared_ptr<common::memory::PinnedBufferPool>& pool() const { return pool_; }
  std::string dir() const { return dir_.string(); }

  // The configuration of a replica of the directory; `device` -1 is the host.
  replica::ReplicaConfig config(const std::string& artifact_id, int32_t device = -1,
                                std::optional<std::string> view_id = std::nullopt) const {
    replica::ReplicaConfig c;
    c.source = DiskLoader::Options{dir_.string()};
    c.replica_id = artifact_id;
    c.device_type = device < 0 ? DeviceKey::Kind::kCpu : DeviceKey::Kind::kGpu;
    c.local_device_id = device < 0 ? -1 : device;
    c.pinned_pool = pool_;
    c.async_runtime = runtime_;
    c.uma_chunk_bytes = kChunk;
    c.staging_chunk_count = 2;
    c.view_id = std::move(view_id);
    return c;
  }

  // A replica, not loaded; null with a test failure when it cannot be made.
  std::shared_ptr<replica::Replica> make(const std::string& artifact_id, int32_t device = -1,
                                         std::optional<std::string> view_id = std::nullopt) const {
    auto made = replica::Replica::create(config(artifact_id, device, std::move(view_id)));
    EXPECT_TRUE(made.ok()) << made.status();
    return made.ok() ? std::shared_ptr<replica::Replica>(std::move(*made)) : nullptr;
  }

  // A replica loaded at its own location (GPU for a device of 0 or more).
  std::shared_ptr<replica::Replica> loaded(const std::string& artifact_id, int32_t device = -1,
                                           std::optional<std::string> view_id = std::nullopt) const {
    auto r = make(artifact_id, device, std::move(view_id));
    if (r == nullptr) return nullptr;
    const auto where =
        device < 0 ? common::memory::MemoryLocation::kCpu : common::memory::MemoryLocation::kGpu;
    absl::Status s = std::move(r->ensure_loaded_async(where, 1)).get(absl::Seconds(30)).status();
    EXPECT_TRUE(s.ok()) << s;
    return s.ok() ? r : nullptr;
  }

  absl::Status drain() const { return runtime_->drain(absl::Now() + absl::Seconds(30)); }

 private:
  std::shared_ptr<common::AsyncRuntime> runtime_;
  std::shared_ptr<common::memory::PinnedBufferPool> pool_;
  std::filesystem::path dir_;
};

}  // namespace marrowgate::store::runtime::testing
