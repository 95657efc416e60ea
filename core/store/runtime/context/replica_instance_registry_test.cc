/*
 * Checks through its public calls a registry that maps replica keys to replica objects: lookup by
 * key, artifact and device, removal, emptying, and the list ordered by last access. The fixture
 * supplies replicas, which the tests compare by pointer, and registries whose clock is a counter,
 * so an expected access order follows from the order of calls alone. A lookup that finds something
 * moves it to the recent end, so the order of statements inside a test matters. Keys, not objects,
 * are the unit of registration, and several tests put one replica under more than one key.
 */
#include "core/store/runtime/context/replica_instance_registry.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/replica/replica.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime {
namespace {

using loading::ReplicaKey;
using replica::Replica;
using Clock = ReplicaInstanceRegistry::Clock;

const DeviceKey kCpu{DeviceKey::Kind::kCpu, -1, ""};
const DeviceKey kGpu0{DeviceKey::Kind::kGpu, 0, "GPU-0"};
const DeviceKey kGpu1{DeviceKey::Kind::kGpu, 1, "GPU-1"};

// The view comes last here so that callers can leave it absent, while ReplicaKey is filled by
// position as artifact, view, device, number. An absent view and an empty one make different keys.
ReplicaKey key(std::string artifact, DeviceKey device, uint32_t number = 0,
               std::optional<std::string> view = std::nullopt) {
  return ReplicaKey{std::move(artifact), std::move(view), std::move(device), number};
}

// Lets two key lists be compared as sets with duplicates: the text form only fixes an order, and
// equality is still decided by comparing the keys themselves.
std::vector<ReplicaKey> sorted(std::vector<ReplicaKey> keys) {
  std::sort(keys.begin(), keys.end(),
            [](const ReplicaKey& a, const ReplicaKey& b) { return a.to_string() < b.to_string(); });
  return keys;
}

class ReplicaInstanceRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_shared<common::AsyncRuntime>(
        common::AsyncRuntime::Options{1, 1, "registry-test"});
    pool_ = common::memory::testing::make_test_pool(4);
  }
  // Drains while the pool and the other fixture members still exist, since they are destroyed
  // after TearDown.
  void TearDown() override { ASSERT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok()); }

  // A host replica over a few inline bytes; never loaded, only its identity matters here.
  std::shared_ptr<Replica> make_replica(const std::string& id) {
    auto bytes = std::make_shared<std::string>("registry bytes");
    replica::ReplicaConfig config;
    // The aliasing constructor shares ownership of the whole string but points at its bytes, so
    // the buffer lives as long as the source does, after this function has returned.
    config.source = InlineBufferSource{
        std::shared_ptr<const uint8_t>(bytes, reinterpret_cast<const uint8_t*>(bytes->data())),
        bytes->size()};
    config.replica_id = id;
    config.pinned_pool = pool_;
    config.async_runtime = runtime_;
    config.uma_chunk_bytes = common::memory::testing::kTestSlice;
    config.staging_chunk_count = 1;
    auto made = Replica::create(std::move(config));
    // A fatal assertion cannot be used in a function that returns a value. A failed creation is
    // therefore recorded here and gives null, which the registry refuses, so the test stops at its
    // asserted registration.
    EXPECT_TRUE(made.ok()) << made.status();
    return made.ok() ? std::shared_ptr<Replica>(std::move(*made)) : nullptr;
  }

  // Each reading of the clock is one nanosecond later than the one before.
  ReplicaInstanceRegistry make_registry() {
    // The closure holds the fixture's address, so a registry must not outlive the test body's
    // fixture. Registries made by one test share the counter, which is harmless because only the
    // order of readings matters.
    return ReplicaInstanceRegistry(
        [this] { return Clock::time_point(std::chrono::nanoseconds(++ticks_)); });
  }

  std::shared_ptr<common::AsyncRuntime> runtime_;
  std::shared_ptr<common::memory::PinnedBufferPool> pool_;
  int64_t ticks_ = 0;
};

TEST_F(ReplicaInstanceRegistryTest, RegisterFindAndDuplicates) {
  ReplicaInstanceRegistry registry = make_registry();
  std::shared_ptr<Replica> a = make_replica("a");
  // A second object with the same replica id, so the pointer comparison below can tell which of
  // the two the entry holds.
  std::shared_ptr<Replica> other = make_replica("a");

  absl::StatusOr<std::shared_ptr<Replica>> missing = registry.find(key("a", kCpu));
  EXPECT_EQ(missing.status(), absl::NotFoundError("Replica not found"));
  // The refused null must leave no entry behind, or the registration of the same key that follows
  // would fail as a duplicate.
  EXPECT_EQ(registry.register_instance(key("a", kCpu), nullptr).code(),
            absl::StatusCode::kInvalidArgument);

  ASSERT_TRUE(registry.register_instance(key("a", kCpu), a).ok());
  EXPECT_EQ(registry.register_instance(key("a", kCpu), other),
            absl::AlreadyExistsError("Instance already registered"));
  ASSERT_TRUE(registry.find(key("a", kCpu)).ok());
  EXPECT_EQ(*registry.find(key("a", kCpu)), a);  // the duplicate left the entry untouched
  // Keys differing only in view (absent vs empty), device UUID or replica number are distinct.
  EXPECT_TRUE(registry.register_instance(key("a", kCpu, 0, ""), other).ok());
  EXPECT_TRUE(registry.register_instance(key("a", kCpu, 1), other).ok());
  EXPECT_TRUE(registry.register_instance(key("a", {DeviceKey::Kind::kGpu, 0, ""}), other).ok());
  EXPECT_TRUE(registry.register_instance(key("a", kGpu0), other).ok());
  // Five keys for artifact "a": CPU, CPU with the empty view, CPU number 1, GPU 0 without a UUID,
  // and GPU 0 with one. Four of them hold the same object, so this lookup counts keys and not
  // replicas.
  EXPECT_EQ(registry.find_by_artifact("a").size(), 5u);
}

// After every removal of each order, every index agrees with a plain model of the table.
TEST_F(ReplicaInstanceRegistryTest, SwapRemovalKeepsEveryIndexConsistent) {
  // By index, artifact "a" has 0, 1, 3 and 6, "b" has 2 and 5, "c" has 4. The CPU has 0, 4, 5 and
  // 6, GPU 0 has 1 and 2, GPU 1 has 3. The groups overlap, so one removal changes an artifact list
  // and a device list with different members.
  const std::vector<ReplicaKey> keys = {key("a", kCpu),        key("a", kGpu0), key("b", kGpu0),
                                        key("a", kGpu1, 1),    key("c", kCpu),  key("b", kCpu),
                                        key("a", kCpu, 2, "v")};
  struct Case {
    std::string name;
    std::vector<int> order;
  };
  // If a removal fills the gap with the last entry, as the test's name says, last_to_first moves
  // nothing, while middle_first starts by moving key 6 into slot 3 and then key 5 into slot 2. The
  // last order empties artifact "b" after two steps while "a" and "c" still have entries.
  const std::vector<Case> cases = {
      {"first_to_last", {0, 1, 2, 3, 4, 5, 6}},
      {"last_to_first", {6, 5, 4, 3, 2, 1, 0}},
      {"middle_first", {3, 2, 4, 1, 5, 0, 6}},
      {"artifact_b_then_rest", {2, 5, 0, 6, 1, 4, 3}},
  };
  // One distinct replica per key, so a lookup that lands on the wrong entry shows up as a wrong
  // pointer. The objects are reused by all cases; the registry is new in each.
  std::vector<std::shared_ptr<Replica>> replicas;
  for (size_t i = 0; i < keys.size(); ++i) replicas.push_back(make_replica(absl::StrCat("r", i)));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplicaInstanceRegistry registry = make_registry();
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(registry.register_instance(keys[i], replicas[i]).ok());
    }
    std::vector<bool> present(keys.size(), true);
    for (int removed : c.order) {
      SCOPED_TRACE(keys[removed].to_string());
      auto taken = registry.remove(keys[removed]);
      ASSERT_TRUE(taken.has_value());
      EXPECT_EQ(taken->first, keys[removed]);
      EXPECT_EQ(taken->second, replicas[removed]);
      present[removed] = false;
      // A second removal must find nothing, which shows that the key itself was forgotten and does
      // not lead to whichever entry now occupies the old position.
      EXPECT_FALSE(registry.remove(keys[removed]).has_value());

      for (const std::string artifact : {"a", "b", "c"}) {
        std::vector<ReplicaKey> expected;
        for (size_t i = 0; i < keys.size(); ++i) {
          if (present[i] && keys[i].artifact_id == artifact) expected.push_back(keys[i]);
        }
        EXPECT_EQ(sorted(registry.find_by_artifact(artifact)), sorted(expected)) << artifact;
      }
      for (const DeviceKey& device : {kCpu, kGpu0, kGpu1}) {
        std::vector<ReplicaKey> expected;
        for (size_t i = 0; i < keys.size(); ++i) {
          if (present[i] && keys[i].device == device) expected.push_back(keys[i]);
        }
        EXPECT_EQ(sorted(registry.find_by_device(device)), sorted(expected)) << device.to_string();
      }
      // Checks the surviving keys as well as the removed one, because a removal that relocates an
      // entry can break the lookup of a key it was not asked about.
      for (size_t i = 0; i < keys.size(); ++i) {
        absl::StatusOr<std::shared_ptr<Replica>> found = registry.find(keys[i]);
        if (present[i]) {
          ASSERT_TRUE(found.ok()) << keys[i];
          EXPECT_EQ(*found, replicas[i]);
        } else {
          EXPECT_EQ(found.status().code(), absl::StatusCode::kNotFound) << keys[i];
        }
      }
    }
    EXPECT_TRUE(registry.take_all().empty());
  }
}

TEST_F(ReplicaInstanceRegistryTest, LeastRecentlyUsedOrder) {
  ReplicaInstanceRegistry registry = make_registry();
  std::shared_ptr<Replica> shared = make_replica("a");
  std::shared_ptr<Replica> b = make_replica("b");
  std::shared_ptr<Replica> c = make_replica("c");
  const ReplicaKey view = key("a", kGpu0, 0, "v");
  const ReplicaKey base = key("a", kGpu0);
  ASSERT_TRUE(registry.register_instance(view, shared).ok());
  // The same object under a second key, registered later, so its latest use belongs to `base` and
  // is still older than the registrations of "b" and "c".
  ASSERT_TRUE(registry.register_instance(base, shared).ok());
  ASSERT_TRUE(registry.register_instance(key("b", kCpu), b).ok());
  ASSERT_TRUE(registry.register_instance(key("c", kCpu), c).ok());

  // One key per replica object: the one registered (or used) last.
  EXPECT_EQ(registry.list_by_last_access(),
            (std::vector<ReplicaKey>{base, key("b", kCpu), key("c", kCpu)}));
  // Listing refreshes nothing: the same answer twice.
  EXPECT_EQ(registry.list_by_last_access(),
            (std::vector<ReplicaKey>{base, key("b", kCpu), key("c", kCpu)}));

  // Using the older key makes it the newest stamp for the shared replica, so the list now names
  // that replica by `view` and puts it last.
  ASSERT_TRUE(registry.find(view).ok());
  EXPECT_EQ(registry.list_by_last_access(),
            (std::vector<ReplicaKey>{key("b", kCpu), key("c", kCpu), view}));

  // A replica found by artifact or by device moves to the end.
  EXPECT_EQ(registry.find_by_artifact("b").size(), 1u);
  EXPECT_EQ(registry.list_by_last_access(),
            (std::vector<ReplicaKey>{key("c", kCpu), view, key("b", kCpu)}));
  // One lookup stamps both GPU entries with the same time: the entry met first in the table (the
  // view) stands for their replica.
  EXPECT_EQ(registry.find_by_device(kGpu0).size(), 2u);
  EXPECT_EQ(registry.list_by_last_access(),
            (std::vector<ReplicaKey>{key("c", kCpu), key("b", kCpu), view}));
  // A lookup by artifact or device that matches nothing gives an empty list, unlike find, which
  // returns NotFound.
  EXPECT_TRUE(registry.find_by_artifact("none").empty());
  EXPECT_TRUE(registry.find_by_device(kGpu1).empty());
}

TEST_F(ReplicaInstanceRegistryTest, ReRegistrationGetsAFreshAccessTime) {
  ReplicaInstanceRegistry registry = make_registry();
  std::shared_ptr<Replica> a = make_replica("a");
  std::shared_ptr<Replica> b = make_replica("b");
  ASSERT_TRUE(registry.register_instance(key("a", kCpu), a).ok());
  ASSERT_TRUE(registry.register_instance(key("b", kCpu), b).ok());
  // A removal of one replica object leaves a key that holds another.
  EXPECT_FALSE(registry.remove(key("a", kCpu), b.get()).has_value());
  ASSERT_TRUE(registry.remove(key("a", kCpu), a.get()).has_value());
  EXPECT_TRUE(registry.find_by_artifact("a").empty());
  ASSERT_TRUE(registry.register_instance(key("a", kCpu), a).ok());
  // "a" was first registered before "b". Had its old access time survived the removal, it would
  // still be listed first.
  EXPECT_EQ(registry.list_by_last_access(),
            (std::vector<ReplicaKey>{key("b", kCpu), key("a", kCpu)}));
}

TEST_F(ReplicaInstanceRegistryTest, TakeAllEmptiesTheRegistry) {
  ReplicaInstanceRegistry registry = make_registry();
  EXPECT_TRUE(registry.take_all().empty());

  std::shared_ptr<Replica> a = make_replica("a");
  std::shared_ptr<Replica> b = make_replica("b");
  ASSERT_TRUE(registry.register_instance(key("a", kCpu), a).ok());
  ASSERT_TRUE(registry.register_instance(key("b", kGpu0), b).ok());
  ASSERT_TRUE(registry.register_instance(key("a", kGpu0), a).ok());
  auto all = registry.take_all();
  ASSERT_EQ(all.size(), 3u);
  // With no removal before it, take_all hands the entries back in registration order, one per key:
  // the first and third hold the same replica.
  EXPECT_EQ(all[0].first, key("a", kCpu));
  EXPECT_EQ(all[1].first, key("b", kGpu0));
  EXPECT_EQ(all[2].second, a);

  // The key, artifact, device and access-order views are each asked, since one left uncleared
  // would still refer to entries that are gone.
  for (const ReplicaKey& k : {key("a", kCpu), key("b", kGpu0), key("a", kGpu0)}) {
    EXPECT_EQ(registry.find(k).status(), absl::NotFoundError("Replica not found"));
  }
  EXPECT_TRUE(registry.find_by_artifact("a").empty());
  EXPECT_TRUE(registry.find_by_device(kGpu0).empty());
  EXPECT_TRUE(registry.list_by_last_access().empty());
  // The table works again after being emptied.
  EXPECT_TRUE(registry.register_instance(key("a", kCpu), a).ok());
  EXPECT_EQ(registry.find_by_artifact("a").size(), 1u);
}

}  // namespace
}  // namespace marrowgate::store::runtime
