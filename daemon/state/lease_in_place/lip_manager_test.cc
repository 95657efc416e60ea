#include "daemon/state/lease_in_place/lip_manager.h"

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "core/common/process_owner.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

class LipManagerTest : public ::testing::Test {
 protected:
  // A lease of the process that `pid` names now.
  LipLease lease(int32_t pid, uint32_t ttl_ms = 0) {
    LipLease out;
    out.artifact_id = "mi2:a";
    out.owner_pid = pid;
    out.owner_start_time = common::process_start_time(pid);
    out.owner_pidfs_inode = common::pidfs_inode(pid);
    out.ttl_ms = ttl_ms;
    out.expires_at_ns = ttl_ms == 0 ? 0 : now_ + int64_t{ttl_ms} * 1000000;
    return out;
  }
  int64_t now_ = 1000000000;
  LipManager lip_{nullptr, nullptr, [this] { return now_; }};
  const LipLeaseKey key_{"mi2:a", "", 0};
  const int32_t self_ = getpid();
  const common::ProcessOwner me_ = common::current_owner(self_);
  const common::ProcessOwner other_ = common::current_owner(self_ + 1);
};

TEST_F(LipManagerTest, DuplicateCheckAndInsertAreOne) {
  ASSERT_TRUE(lip_.register_lease("r1", key_, lease(self_, 1500)).ok());
  const absl::Status second = lip_.register_lease("r2", key_, lease(4242));
  EXPECT_EQ(second.code(), absl::StatusCode::kAlreadyExists);
  EXPECT_EQ(second.message(),
            "lease already exists for artifact on device (pid=" + std::to_string(self_) + ")");
  now_ += int64_t{1500} * 1000000;  // expires_at == now: still unexpired
  EXPECT_TRUE(lip_.find_lease(key_).has_value());
  EXPECT_FALSE(lip_.register_lease("r2", key_, lease(4242)).ok());
  now_ += 1;
  EXPECT_FALSE(lip_.find_lease(key_).has_value());
  ASSERT_TRUE(lip_.register_lease("r2", key_, lease(self_)).ok());
  // The overwritten lease's registration id no longer reaches the new lease.
  EXPECT_EQ(lip_.revoke("r1").message(), "registration_id not found");
  EXPECT_TRUE(lip_.has_active_lease("mi2:a", 0));
}

TEST_F(LipManagerTest, RevokeOwnerMatchedRevokeAndReplicaWithdrawal) {
  auto store = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  lip_.set_global_store_client(store);
  ASSERT_TRUE(lip_.register_lease("r1", key_, lease(self_)).ok());
  lip_.remember_registration_id("r1", "");  // empty: nothing recorded
  lip_.remember_registration_id("r1", "replica-9");
  lip_.remember_registration_id("r1", "");
  EXPECT_EQ(lip_.find_registration_id(key_).value(), "replica-9");
  lip_.quiesce(key_);
  EXPECT_FALSE(lip_.revoke_commit_lease_if_owner_matches("mi2:a", 0, other_));
  EXPECT_TRUE(lip_.revoke_commit_lease_if_owner_matches("mi2:a", 0, me_));
  EXPECT_FALSE(lip_.find_lease(key_).has_value());
  EXPECT_FALSE(lip_.is_quiesced(key_));
  EXPECT_FALSE(lip_.find_registration_id(key_).has_value());
  EXPECT_FALSE(lip_.find_lease_key_for_registration("r1").has_value());
  bool unregistered = false;
  for (const std::string& call : store->calls()) unregistered |= call == "unregister_replica";
  EXPECT_TRUE(unregistered);

  EXPECT_EQ(lip_.revoke("nope").code(), absl::StatusCode::kNotFound);
}

// The owner-matched revoke names its lease by artifact, view and device: without a view id it
// reaches only the lease whose view id is empty.
TEST_F(LipManagerTest, OwnerMatchedRevokeOfAViewLease) {
  const LipLeaseKey view_key{"mi2:a", "main", 0};
  ASSERT_TRUE(lip_.register_lease("whole", key_, lease(self_)).ok());
  ASSERT_TRUE(lip_.register_lease("view", view_key, lease(self_)).ok());
  EXPECT_FALSE(lip_.revoke_commit_lease_if_owner_matches("mi2:a", 0, other_, "main"));
  EXPECT_FALSE(lip_.revoke_commit_lease_if_owner_matches("mi2:a", 1, me_, "main"));
  EXPECT_TRUE(lip_.revoke_commit_lease_if_owner_matches("mi2:a", 0, me_, "main"));
  EXPECT_FALSE(lip_.find_lease(view_key).has_value());
  EXPECT_FALSE(lip_.find_lease_key_for_registration("view").has_value());
  EXPECT_TRUE(lip_.find_lease(key_).has_value());  // the whole-artifact lease stays
  EXPECT_TRUE(lip_.revoke_commit_lease_if_owner_matches("mi2:a", 0, me_));
  EXPECT_FALSE(lip_.find_lease(key_).has_value());
}

TEST_F(LipManagerTest, SweepTakesExpiredLeasesAndThoseOfGoneOwners) {
  ASSERT_TRUE(lip_.register_lease("live", key_, lease(self_)).ok());
  const LipLeaseKey gone{"mi2:b", "", 0};
  ASSERT_TRUE(lip_.register_lease("gone", gone, lease(0)).ok());  // no /proc/0
  const LipLeaseKey old{"mi2:c", "", 1};
  ASSERT_TRUE(lip_.register_lease("old", old, lease(self_, 1)).ok());
  now_ += 2000000;
  lip_.sweep_dead_owners();
  EXPECT_TRUE(lip_.find_lease(key_).has_value());
  EXPECT_FALSE(lip_.find_lease_key_for_registration("gone").has_value());
  EXPECT_FALSE(lip_.find_lease_key_for_registration("old").has_value());
}

// An owner is a process: a lease made for a process that has died, whose pid this process now
// holds (its start time a later one), is not this process's. This process neither keeps it alive
// nor ends it by its own commit lease's revocation, and the sweep takes it as its owner's pid
// names another process; this process's own lease under its pid stands, and the dead owner's
// revocation does not reach it.
TEST_F(LipManagerTest, AProcessUnderADeadOwnersPidIsAnotherOwner) {
  ASSERT_TRUE(me_.start_time.has_value());
  const common::ProcessOwner dead{self_, *me_.start_time - 1};
  const LipLeaseKey dead_key{"mi2:dead", "", 0}, my_key{"mi2:mine", "", 0};
  struct Case {
    const char* name;
    std::function<void(LipManager&)> call;
    bool dead_lease_stays, my_lease_stays;
  };
  const Case cases[] = {
      {"keepalive_by_this_process",
       [&](LipManager& lip) {
         EXPECT_EQ(lip.keepalive_lease("dead", me_, 2, 0).message(), "owner_pid mismatch");
         EXPECT_TRUE(lip.keepalive_lease("mine", me_, 2, 0).ok());
       },
       true, true},
      {"keepalive_by_the_dead_owner",
       [&](LipManager& lip) {
         EXPECT_TRUE(lip.keepalive_lease("dead", dead, 2, 0).ok());
         EXPECT_EQ(lip.keepalive_lease("mine", dead, 2, 0).message(), "owner_pid mismatch");
       },
       true, true},
      {"revoke_by_this_processs_commit_lease",
       [&](LipManager& lip) {
         EXPECT_FALSE(lip.revoke_commit_lease_if_owner_matches("mi2:dead", 0, me_));
       },
       true, true},
      {"revoke_by_the_dead_owners_commit_lease",
       [&](LipManager& lip) {
         EXPECT_FALSE(lip.revoke_commit_lease_if_owner_matches("mi2:mine", 0, dead));
         EXPECT_TRUE(lip.revoke_commit_lease_if_owner_matches("mi2:dead", 0, dead));
       },
       false, true},
      {"dead_owner_sweep", [](LipManager& lip) { lip.sweep_dead_owners(); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LipManager lip{nullptr, nullptr, [this] { return now_; }};
    LipLease of_dead = lease(self_, 60000);
    of_dead.owner_start_time = dead.start_time;
    of_dead.owner_pidfs_inode = dead.pidfs_inode;
    ASSERT_TRUE(lip.register_lease("dead", dead_key, of_dead).ok());
    ASSERT_TRUE(lip.register_lease("mine", my_key, lease(self_, 60000)).ok());
    c.call(lip);
    EXPECT_EQ(lip.find_lease(dead_key).has_value(), c.dead_lease_stays);
    EXPECT_EQ(lip.find_lease(my_key).has_value(), c.my_lease_stays);
  }
}

TEST_F(LipManagerTest, KeepaliveByRegistrationAndExtendByKey) {
  ASSERT_TRUE(lip_.register_lease("r1", key_, lease(self_, 10)).ok());
  const LipLeaseKey other_device{"mi2:a", "", 1};
  ASSERT_TRUE(lip_.register_lease("r2", other_device, lease(self_, 10)).ok());
  EXPECT_EQ(lip_.keepalive_lease("r1", other_, 7, 0).message(), "owner_pid mismatch");
  EXPECT_EQ(lip_.find_lease(key_)->ttl_ms, 10u);
  now_ += 20000000;  // both expired
  EXPECT_FALSE(lip_.find_active_lease_for_artifact("mi2:a").has_value());
  ASSERT_TRUE(lip_.keepalive_lease("r1", me_, 7, 0).ok());  // renews an expired lease
  EXPECT_EQ(lip_.find_lease(key_)->epoch, 7u);
  EXPECT_EQ(lip_.find_lease(key_)->expires_at_ns, 0);
  // Extension reaches only the key it is given, not the first lease of the artifact.
  ASSERT_TRUE(lip_.extend_lease_ttl(other_device, 5000).ok());
  EXPECT_EQ(lip_.list_active_leases_for_artifact("mi2:a").size(), 2u);
  EXPECT_EQ(lip_.find_lease(key_)->ttl_ms, 0u);
  EXPECT_TRUE(lip_.extend_lease_ttl({"none", "", 0}, 0).ok());
  EXPECT_EQ(lip_.extend_lease_ttl({"none", "", 0}, 5).message(), "no active lease for artifact");
  EXPECT_FALSE(lip_.find_active_lease_for_artifact("mi2:a", "view").has_value());
}

}  // namespace
}  // namespace marrowgate::daemon
