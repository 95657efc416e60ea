/*
 * Puts registrations on a hand-moved clock through touch, expiry, erase and take. The fixture
 * stores metadata and three payload lists under one id, and the tests then check what each
 * operation changes, removes or returns. Expiry and take hand the region references back to the
 * caller, while erase leaves the lists readable.
 */
#include "daemon/state/lease_in_place/registration_manager.h"

#include <atomic>
#include <cstdint>
#include <string>

#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using RegMeta = RegistrationManager::RegMeta;

// A registry on a manual steady clock (nanoseconds).
class RegistrationManagerTest : public ::testing::Test {
 protected:
  // The lists go in by separate calls after the metadata; all of them name storage "s0" with 64
  // bytes, so the records agree with one another.
  void add(const std::string& id, uint32_t ttl_ms, int64_t expiry) {
    RegMeta meta;
    meta.ttl_ms = ttl_ms;
    meta.expiry = expiry;
    meta.region_refs["region-1"] = 2;
    manager_.upsert(id, meta);
    manager_.append_lease_segments(id, {LeaseSegMeta{"s0", 0, 0, 64}});
    manager_.append_storage_with_refs(id, {RegisterStorageMeta{"s0", 0, "", 64, "region-1", 0}},
                                      {});
    manager_.append_tensor_aliases(id,
                                   {RegisterTensorAliasMeta{"w", "s0", 0, 64, {64}, {1}, "u8"}});
  }
  bool has_lists(const std::string& id) const {
    return !manager_.lease_segments(id).empty() && !manager_.storage_entries(id).empty() &&
           !manager_.tensor_aliases(id).empty();
  }

  // Declared before the manager, whose clock callback reads it, so it is built first and destroyed
  // last.
  std::atomic<int64_t> now_{1'000'000'000};
  RegistrationManager manager_{[this] { return now_.load(); }};
};

TEST_F(RegistrationManagerTest, TouchMovesTheExpiryOnlyOfARegistrationWithATtl) {
  add("no-ttl", 0, 0);
  EXPECT_EQ(manager_.touch("no-ttl"), 0u);
  EXPECT_EQ(manager_.get("no-ttl")->expiry, 0);
  EXPECT_EQ(manager_.touch("absent"), 0u);

  add("ttl", 250, 0);
  EXPECT_EQ(manager_.touch("ttl"), 250u);
  // 250 ms is 250,000,000 ns, so the expiry moves from 0 to 1,250,000,000.
  EXPECT_EQ(manager_.get("ttl")->expiry, now_.load() + 250'000'000);
}

TEST_F(RegistrationManagerTest, OnlyAPassedExpiryRemovesTheRegistrationAndHandsBackItsRefs) {
  add("no-expiry", 0, 0);
  // About 36 years in nanoseconds; an expiry of 0 still never falls due.
  now_ += int64_t{1} << 60;  // however old it is
  EXPECT_FALSE(manager_.expire_if_due("no-expiry"));
  EXPECT_TRUE(manager_.get("no-expiry").has_value());

  add("due", 10, now_.load() + 10);
  RegistrationManager::Expired expired;
  EXPECT_FALSE(manager_.expire_if_due("due", &expired));  // not yet
  // The clock now equals the expiry exactly, and that already counts as due.
  now_ += 10;
  ASSERT_TRUE(manager_.expire_if_due("due", &expired));
  EXPECT_EQ(expired.id, "due");
  EXPECT_EQ(expired.region_refs.at("region-1"), 2);
  EXPECT_FALSE(manager_.get("due").has_value());
  EXPECT_TRUE(manager_.lease_segments("due").empty());
  EXPECT_TRUE(manager_.storage_entries("due").empty());
  EXPECT_FALSE(manager_.expire_if_due("due"));
}

TEST_F(RegistrationManagerTest, EraseKeepsThePayloadListsTakeRemovesThem) {
  add("erased", 0, 0);
  manager_.erase("erased");
  EXPECT_FALSE(manager_.get("erased").has_value());
  // Erase drops only the metadata, so the lists must still be found under the id.
  EXPECT_TRUE(has_lists("erased"));

  add("taken", 0, 0);
  const RegionRefTable refs = manager_.take("taken");
  EXPECT_EQ(refs.at("region-1"), 2);
  EXPECT_FALSE(manager_.get("taken").has_value());
  EXPECT_TRUE(manager_.lease_segments("taken").empty());
  EXPECT_TRUE(manager_.storage_entries("taken").empty());
  EXPECT_TRUE(manager_.tensor_aliases("taken").empty());
  // A second take finds nothing and returns an empty table.
  EXPECT_TRUE(manager_.take("taken").empty());
}

}  // namespace
}  // namespace marrowgate::daemon
