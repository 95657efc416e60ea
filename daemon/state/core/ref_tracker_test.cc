/*
 * Exercises the tracker through its pid overloads: how a key lives and dies with its holders, and
 * how keys that differ in one field stay separate. Each test builds its own tracker, so no
 * references carry over between them.
 */
#include "daemon/state/core/ref_tracker.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using store::DeviceKey;
using store::loading::ReplicaKey;

ReplicaKey gpu_key(std::string artifact, int32_t device, std::optional<std::string> view = {}) {
  ReplicaKey key;
  key.artifact_id = std::move(artifact);
  key.view_id = std::move(view);
  key.device = DeviceKey{DeviceKey::Kind::kGpu, device, "GPU-uuid"};
  return key;
}

// The tracker lists holders in hash order, so a list of several pids has to be sorted before it is
// compared.
std::vector<int32_t> sorted(std::vector<int32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(RefTrackerTest, TheLastHolderTakesTheKeyWithIt) {
  RefTracker tracker;
  const ReplicaKey key = gpu_key("a", 0);
  // The pid is resolved to an owner on every call, so a later remove_ref matches only if that
  // lookup yields the same owner again.
  tracker.add_ref(key, 10);
  tracker.add_ref(key, 11);
  tracker.add_ref(key, 11);  // a set: one entry per pid
  EXPECT_EQ(tracker.holder_count(key), 2u);
  EXPECT_EQ(sorted(tracker.holders(key)), std::vector<int32_t>({10, 11}));

  tracker.remove_ref(key, 12);              // not a holder: nothing changes
  tracker.remove_ref(gpu_key("b", 0), 10);  // absent key: nothing changes
  EXPECT_EQ(tracker.holder_count(key), 2u);

  // Pid 11 was added twice but sits in the set once, so after this the set is {11} and one more
  // removal empties it.
  tracker.remove_ref(key, 10);
  EXPECT_TRUE(tracker.has_holders(key));
  tracker.remove_ref(key, 11);
  EXPECT_FALSE(tracker.has_holders(key));
  EXPECT_EQ(tracker.holder_count(key), 0u);
  EXPECT_TRUE(tracker.holders(key).empty());
  EXPECT_TRUE(tracker.keys().empty());
}

TEST(RefTrackerTest, KeysDifferingInViewOrDeviceAreTrackedApart) {
  RefTracker tracker;
  const ReplicaKey base = gpu_key("a", 0);
  const ReplicaKey other_device = gpu_key("a", 1);
  const ReplicaKey with_view = gpu_key("a", 0, "v1");
  const ReplicaKey empty_view = gpu_key("a", 0, "");
  tracker.add_ref(base, 1);
  tracker.add_ref(other_device, 2);
  tracker.add_ref(with_view, 3);
  tracker.add_ref(empty_view, 4);
  // Each other key differs from the base in just the device or the view; if the device were
  // ignored in comparison, two keys would merge and this would be 3.
  EXPECT_EQ(tracker.keys().size(), 4u);
  tracker.remove_ref(base, 2);  // pid 2 holds another key
  EXPECT_EQ(tracker.holders(base), std::vector<int32_t>({1}));
  EXPECT_EQ(tracker.holders(other_device), std::vector<int32_t>({2}));
  EXPECT_EQ(tracker.holders(with_view), std::vector<int32_t>({3}));
  EXPECT_EQ(tracker.holders(empty_view), std::vector<int32_t>({4}));
}

}  // namespace
}  // namespace marrowgate::daemon
