#include "core/store/runtime/replica/replica_eviction.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "core/common/memory/memory_location.h"
#include "core/store/components/device_manager.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/testing/fake_tensor_registrar.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/store_metrics.h"
#include "core/store/runtime/replica/testing/disk_replicas.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime {
namespace {

using common::memory::MemoryLocation;
using loading::ReplicaKey;
using replica::MemoryState;
using replica::Replica;

class GpuEvictionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(devices_.initialize().ok());
    registry_ = std::make_unique<ReplicaInstanceRegistry>([this] {
      return ReplicaInstanceRegistry::Clock::time_point(std::chrono::seconds(++ticks_));
    });
  }
  void TearDown() override {
    registry_->take_all();
    ASSERT_TRUE(disk_.drain().ok());
  }

  // Registered in call order, so the first one is the least recently used.
  std::shared_ptr<Replica> add_loaded(const std::string& id, int32_t device) {
    auto r = disk_.loaded(id, device);
    if (r != nullptr) {
      EXPECT_TRUE(registry_->register_instance(r->key(), r).ok());
    }
    return r;
  }

  absl::Status evict(int32_t device, uint64_t bytes) {
    return free_gpu_memory_by_eviction(*registry_, devices_, metrics_, device, bytes);
  }

  testing::DiskReplicas disk_{"gpu-eviction"};
  components::DeviceManager devices_;
  StoreMetrics metrics_;
  std::unique_ptr<ReplicaInstanceRegistry> registry_;
  int64_t ticks_ = 0;
};

// Memory that a load, a peer or a client still uses is never freed: a loading replica, an exported
// one and one whose GPU chunks are marked for a client are skipped, even when they are older.
TEST_F(GpuEvictionTest, SkipsLoadingExportedAndLeasedReplicas) {
  auto loading = disk_.make("loading", 0);
  ASSERT_TRUE(loading->load_controller()->allocate_memory(MemoryLocation::kGpu).ok());
  ASSERT_TRUE(loading->load_controller()->set_state(MemoryLocation::kGpu, MemoryState::kLoading).ok());
  ASSERT_TRUE(registry_->register_instance(loading->key(), loading).ok());
  auto other_device = add_loaded("other-device", 1);
  auto exported = add_loaded("exported", 0);
  replica::testing::FakeTensorRegistrar peers;
  ASSERT_TRUE(exported->enable_remote_memory_access(MemoryLocation::kGpu, peers).ok());
  auto leased = add_loaded("leased", 0);
  const uint32_t chunk = 0;
  auto authority = leased->load_controller()->memory_authority();
  ASSERT_TRUE(authority->set_exported(leased->key(), MemoryLocation::kGpu, &chunk, 1, true).ok());
  auto free_one = add_loaded("free", 0);

  EXPECT_TRUE(evict(0, 1).ok());
  EXPECT_EQ(free_one->get_memory_state(MemoryLocation::kGpu), MemoryState::kUnallocated);
  EXPECT_EQ(loading->get_memory_state(MemoryLocation::kGpu), MemoryState::kLoading);
  EXPECT_EQ(other_device->get_memory_state(MemoryLocation::kGpu), MemoryState::kLoaded);
  EXPECT_EQ(exported->get_memory_state(MemoryLocation::kGpu), MemoryState::kLoaded);
  EXPECT_EQ(leased->get_memory_state(MemoryLocation::kGpu), MemoryState::kLoaded);
  EXPECT_TRUE(peers.size() > 0);

  // Nothing else may go: the next call runs out of candidates. Every replica stays registered.
  absl::Status again = evict(0, 1);
  EXPECT_EQ(again.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(again.message(), "Could not free enough memory");
  EXPECT_EQ(registry_->list_by_last_access().size(), 5u);

  ASSERT_TRUE(exported->disable_remote_memory_access(MemoryLocation::kGpu, peers).ok());
  ASSERT_TRUE(authority->set_exported(leased->key(), MemoryLocation::kGpu, &chunk, 1, false).ok());
  ASSERT_TRUE(loading->load_controller()->set_state(MemoryLocation::kGpu, MemoryState::kFailed).ok());
}

TEST_F(GpuEvictionTest, ZeroBytesReleasesExactlyOneReplica) {
  auto a = add_loaded("a", 0);
  auto b = add_loaded("b", 0);
  EXPECT_TRUE(evict(0, 0).ok());
  EXPECT_EQ(a->get_memory_state(MemoryLocation::kGpu), MemoryState::kUnallocated);
  EXPECT_EQ(b->get_memory_state(MemoryLocation::kGpu), MemoryState::kLoaded);
}

TEST_F(GpuEvictionTest, ReplicasOnAnotherDeviceOnlyReleaseNothing) {
  auto a = add_loaded("a", 0);
  EXPECT_EQ(evict(1, 1).code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(a->get_memory_state(MemoryLocation::kGpu), MemoryState::kLoaded);
  // Nothing registered at all: the same answer.
  registry_->take_all();
  EXPECT_EQ(evict(0, 0).code(), absl::StatusCode::kResourceExhausted);
}

// A skipped candidate was looked up, which refreshed it: it comes last in the next call's order.
TEST_F(GpuEvictionTest, SkippedCandidateMovesToTheEndOfTheOrder) {
  auto loading = disk_.make("loading", 0);
  ASSERT_TRUE(loading->load_controller()->allocate_memory(MemoryLocation::kGpu).ok());
  ASSERT_TRUE(loading->load_controller()->set_state(MemoryLocation::kGpu, MemoryState::kLoading).ok());
  ASSERT_TRUE(registry_->register_instance(loading->key(), loading).ok());
  auto a = add_loaded("a", 0);
  auto b = add_loaded("b", 0);
  ASSERT_TRUE(evict(0, 0).ok());
  std::vector<ReplicaKey> order = registry_->list_by_last_access();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].artifact_id, "b");
  EXPECT_EQ(order[2].artifact_id, "a");  // released: looked up last
  EXPECT_EQ(order[1].artifact_id, "loading");
  ASSERT_TRUE(loading->load_controller()->set_state(MemoryLocation::kGpu, MemoryState::kFailed).ok());
}

// Free memory as the device reports it: a scripted sequence of answers.
class ScriptedFreeMemoryTest : public GpuEvictionTest {
 protected:
  void SetUp() override {
    components::DeviceManager::GpuCalls calls = components::DeviceManager::GpuCalls::process_backend();
    real_mem_get_info_ = calls.mem_get_info;
    calls.mem_get_info = [this](size_t* free_bytes, size_t* total, int device) {
      absl::Status s = real_mem_get_info_(free_bytes, total, device);
      if (!s.ok()) return s;
      if (fail_.load()) return absl::InternalError("mem_get_info refused");
      const size_t i = calls_++;
      if (i < script_.size()) *free_bytes = script_[i];
      return absl::OkStatus();
    };
    scripted_ = std::make_unique<components::DeviceManager>(std::move(calls));
    ASSERT_TRUE(scripted_->initialize().ok());
    GpuEvictionTest::SetUp();
    calls_ = 0;
  }
  absl::Status evict_scripted(uint64_t bytes) {
    return free_gpu_memory_by_eviction(*registry_, *scripted_, metrics_, 0, bytes);
  }

  std::function<absl::Status(size_t*, size_t*, int)> real_mem_get_info_;
  std::unique_ptr<components::DeviceManager> scripted_;
  std::vector<size_t> script_;
  std::atomic<size_t> calls_{0};
  std::atomic<bool> fail_{false};
};

// Another process allocates during the eviction so that free memory falls below the baseline: the
// loop counts that as nothing freed and goes on.
TEST_F(ScriptedFreeMemoryTest, FreeMemoryBelowBaselineGoesOnWithTheNextCandidate) {
  auto a = add_loaded("a", 0);
  auto b = add_loaded("b", 0);
  auto c = add_loaded("c", 0);
  script_ = {1000, 400, 1100};  // baseline, after a, after b
  EXPECT_TRUE(evict_scripted(100).ok());
  EXPECT_EQ(a->get_memory_state(MemoryLocation::kGpu), MemoryState::kUnallocated);
  EXPECT_EQ(b->get_memory_state(MemoryLocation::kGpu), MemoryState::kUnallocated);
  EXPECT_EQ(c->get_memory_state(MemoryLocation::kGpu), MemoryState::kLoaded);
}

TEST_F(ScriptedFreeMemoryTest, FailedBaselineQueryReleasesNothing) {
  auto a = add_loaded("a", 0);
  fail_ = true;
  EXPECT_EQ(evict_scripted(1).code(), absl::StatusCode::kInternal);
  EXPECT_EQ(a->get_memory_state(MemoryLocation::kGpu), MemoryState::kLoaded);
}

}  // namespace
}  // namespace marrowgate::store::runtime
