#include "daemon/state/sweep_tasks.h"

#include <memory>
#include <string>

#include "core/common/otel/testing/recording_meter_provider.h"
#include "daemon/state/core/ref_tracker.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/testing/fake_kernel_store.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using store::DeviceKey;
using store::loading::ReplicaKey;
using testing::FakeKernelStore;

constexpr uint64_t kGiB = 1ull << 30;

ReplicaKey sweep_gpu_key(const std::string& artifact, int device = 0) {
  return ReplicaKey{artifact, std::nullopt, DeviceKey{DeviceKey::Kind::kGpu, device, ""}, 0};
}

FakeKernelStore::Replica replica(int seconds_since_access, uint64_t bytes) {
  FakeKernelStore::Replica r;
  r.last_access = absl::UnixEpoch() + absl::Seconds(1000 - seconds_since_access);
  r.bytes = bytes;
  return r;
}

class EvictionTaskTest : public ::testing::Test {
 protected:
  FakeKernelStore store_;
  RefTracker refs_;
  SessionLifecycleManager lifecycle_{nullptr, &refs_, nullptr, &store_};
  EvictionTask task_{&store_, &refs_, &lifecycle_, 0.5};
};

TEST_F(EvictionTaskTest, UnloadsIdleReplicasOldestFirstUntilBelowTheThreshold) {
  // GPU 0: 10 GiB holding 9 GiB of replicas; GPU 1 is at 50%, no pressure.
  store_.set_gpus({10 * kGiB, 10 * kGiB}, {0, 0});
  store_.add_replica(sweep_gpu_key("newest"), replica(1, 2 * kGiB));
  store_.add_replica(sweep_gpu_key("middle"), replica(5, 2 * kGiB));
  store_.add_replica(sweep_gpu_key("oldest"), replica(9, 2 * kGiB));
  store_.add_replica(sweep_gpu_key("held"), replica(20, kGiB));
  store_.add_replica(sweep_gpu_key("used"), replica(30, kGiB));
  store_.add_replica(sweep_gpu_key("pinned"), replica(40, kGiB));
  refs_.add_ref(sweep_gpu_key("held"), 7);
  ASSERT_TRUE(lifecycle_.create_use_lease(sweep_gpu_key("used"), 0, {}).ok());
  ASSERT_TRUE(
      lifecycle_.create_placement_lease(sweep_gpu_key("pinned"), absl::ZeroDuration()).ok());
  store_.add_replica(sweep_gpu_key("other_gpu", 1), replica(99, 5 * kGiB));

  task_.run();
  // Oldest (-> 70%) and middle (-> 50%, at the threshold) go; newest stays.
  EXPECT_FALSE(store_.has_replica(sweep_gpu_key("oldest")));
  EXPECT_FALSE(store_.has_replica(sweep_gpu_key("middle")));
  EXPECT_TRUE(store_.has_replica(sweep_gpu_key("newest")));
  for (const char* kept : {"held", "used", "pinned"}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(store_.has_replica(sweep_gpu_key(kept)));
  }
  EXPECT_TRUE(store_.has_replica(sweep_gpu_key("other_gpu", 1)));
}

TEST_F(EvictionTaskTest, NoPressureNoMemoryOrAFailedQueryUnloadsNothing) {
  struct Case {
    const char* name;
    uint64_t total;
    uint64_t base_used;
    bool fail_query;
  };
  const Case cases[] = {
      {"usage_equal_to_threshold", 4 * kGiB, kGiB, false},  // 1 + 1 of 4 GiB = 50%
      {"zero_total", 0, 0, false},
      {"failed_query", 4 * kGiB, 3 * kGiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernelStore store;
    store.set_gpus({c.total}, {c.base_used});
    if (c.fail_query) store.fail_memory_query(0);
    store.add_replica(sweep_gpu_key("a"), replica(1, kGiB));
    EvictionTask task(&store, &refs_, nullptr, 0.5);
    task.run();
    EXPECT_EQ(store.unload_calls(), 0);
  }
}

TEST_F(EvictionTaskTest, AFailedUnloadIsCountedAndTheWalkGoesOn) {
  std::shared_ptr<common::otel::testing::RecordingMeterProvider> meters =
      common::otel::testing::process_recording_meter_provider();
  const double before = meters->counter_sum("mw_unload_failed_total");
  store_.set_gpus({4 * kGiB}, {kGiB});
  store_.add_replica(sweep_gpu_key("old"), replica(9, kGiB));
  store_.add_replica(sweep_gpu_key("young"), replica(1, kGiB));
  store_.fail_next_unload(absl::NotFoundError("gone"));  // rc 1 counts as a failure too
  task_.run();
  EXPECT_EQ(meters->counter_sum("mw_unload_failed_total") - before, 1.0);
  EXPECT_TRUE(store_.has_replica(sweep_gpu_key("old")));
  EXPECT_FALSE(store_.has_replica(sweep_gpu_key("young")));
}

}  // namespace
}  // namespace marrowgate::daemon
