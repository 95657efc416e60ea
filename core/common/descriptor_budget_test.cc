#include "core/common/descriptor_budget.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/testing/forked_child.h"
#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

using memory::testing::LogCapture;

TEST(DescriptorBudgetTest, ChargesStopShortOfTheLimitByTheReserveUntilReturned) {
  DescriptorBudget budget(/*limit=*/10, /*reserve=*/4);
  std::vector<DescriptorBudget::Charge> held;
  absl::StatusOr<DescriptorBudget::Charge> pair = budget.charge("slab", 2);
  ASSERT_TRUE(pair.ok());
  held.push_back(*std::move(pair));
  for (int i = 0; i < 4; ++i) {
    absl::StatusOr<DescriptorBudget::Charge> one = budget.charge("slab");
    ASSERT_TRUE(one.ok()) << i;
    held.push_back(*std::move(one));
  }
  EXPECT_EQ(budget.held(), 6u);
  EXPECT_EQ(budget.available(), 0u);
  EXPECT_EQ(budget.charge("HOST_SHARED region").status(),
            absl::ResourceExhaustedError(
                "HOST_SHARED region: descriptor reserve reached: 6 descriptors held for clients, "
                "the last 4 of RLIMIT_NOFILE 10 kept for connections, loads and files"));
  EXPECT_EQ(budget.charge("slab", UINT64_MAX).status().code(),
            absl::StatusCode::kResourceExhausted);  // no wrap-around

  // A moved charge counts once; the count goes back when its last owner goes.
  DescriptorBudget::Charge moved = std::move(held[0]);
  held.erase(held.begin());
  EXPECT_EQ(budget.held(), 6u);
  moved = DescriptorBudget::Charge();
  EXPECT_EQ(budget.held(), 4u);
  EXPECT_EQ(budget.available(), 2u);
  EXPECT_TRUE(budget.charge("slab", 2).ok());  // a temporary: returned at once
  held.clear();
  EXPECT_EQ(budget.held(), 0u);

  // A reserve as large as the limit leaves nothing to charge.
  budget.set_limit(8, 8);
  EXPECT_FALSE(budget.charge("slab").ok());
  EXPECT_EQ(budget.available(), 0u);
}

TEST(DescriptorBudgetTest, AFloodOfRefusalsIsLoggedOncePerEpisode) {
  LogCapture logs;
  DescriptorBudget budget(/*limit=*/1, /*reserve=*/0);
  std::optional<DescriptorBudget::Charge> only(*budget.charge("body"));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(budget.charge("body").ok());
  EXPECT_EQ(logs.count("descriptor reserve reached"), 1);
  only.reset();
  ASSERT_TRUE(budget.charge("body").ok());  // ends the episode
  only.emplace(*budget.charge("body"));
  EXPECT_FALSE(budget.charge("body").ok());
  EXPECT_EQ(logs.count("descriptor reserve reached"), 2);
}

// Each owner's charges, with what they keep open besides, stop at a quarter of what clients may
// hold, while other owners and unowned charges go on to the bound; a charge refused at either
// bound counts nowhere. An owner is a process: another one under the same pid has a share of its
// own.
TEST(DescriptorBudgetTest, AnOwnersChargesStopAtItsQuarterOfWhatClientsMayHold) {
  DescriptorBudget budget(/*limit=*/20, /*reserve=*/4);  // 16 for clients, 4 per owner
  EXPECT_EQ(budget.owner_share(), 4u);
  std::vector<DescriptorBudget::Charge> held;
  struct Case {
    const char* name;
    ProcessOwner owner;
    uint64_t count, kept;
    bool ok;
  };
  const ProcessOwner seven{7, 100}, eight{8, 100}, nine{9, 100};
  const ProcessOwner seven_again{7, 200};  // a later process under 7's pid
  const Case cases[] = {
      {"an export keeping a memory file", seven, 1, 1, true},
      {"a slab", seven, 1, 0, true},
      {"the share's last one", seven, 1, 0, true},
      {"past the share", seven, 1, 0, false},
      {"kept alone past the share", seven, 0, 1, false},
      {"another owner", eight, 1, 1, true},
      {"another process under the same pid", seven_again, 1, 0, true},
      {"no owner", {}, 11, 0, true},
      {"past the bound", nine, 2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<DescriptorBudget::Charge> charged =
        budget.charge_for(c.owner, "CPU memfd export", c.count, c.kept);
    EXPECT_EQ(charged.ok(), c.ok) << charged.status();
    if (charged.ok()) held.push_back(*std::move(charged));
  }
  EXPECT_EQ(budget.charge_for(seven, "HOST_SHARED region").status(),
            absl::ResourceExhaustedError(
                "HOST_SHARED region: descriptor share reached for owner_pid=7: 4 descriptors per "
                "owner, a quarter of the 16 that clients may hold"));
  EXPECT_EQ(budget.held(), 16u);  // the bound: three of 7's, one of 8's, one of 7's next, eleven
  EXPECT_EQ(budget.held_by(seven), 4u);
  EXPECT_EQ(budget.held_by(seven_again), 1u);
  EXPECT_EQ(budget.held_by(eight), 2u);
  EXPECT_EQ(budget.held_by(nine), 0u);  // refused at the bound: its share was given back
  DescriptorBudget::Charge moved = std::move(held[0]);
  EXPECT_EQ(budget.held_by(seven), 4u);
  moved = DescriptorBudget::Charge();
  EXPECT_EQ(budget.held_by(seven), 2u);
  EXPECT_TRUE(budget.charge_for(seven, "CPU memfd export", 1, 1).ok());
  held.clear();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.held_by(seven), 0u);
  EXPECT_EQ(budget.held_by(seven_again), 0u);
}

// At the bound, charge_making_room asks the reclaimers in the order added until enough are free,
// and stops asking once they are; a charge the owner's share refuses asks none of them. A
// registration that ended is asked no more.
TEST(DescriptorBudgetTest, AChargeMakingRoomAsksTheReclaimersOnlyAtTheBound) {
  DescriptorBudget budget(/*limit=*/6, /*reserve=*/2);  // 4 for clients, 1 per owner
  const ProcessOwner five{5, 100};
  std::vector<DescriptorBudget::Charge> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(*budget.charge("host replica memory file"));
  std::vector<std::string> asked;
  std::optional<DescriptorBudget::Registration> first = budget.add_reclaimer([&](uint64_t) {
    asked.push_back("first");
  });
  const DescriptorBudget::Registration second = budget.add_reclaimer([&](uint64_t count) {
    asked.push_back("second");
    for (uint64_t i = 0; i < count && !idle.empty(); ++i) idle.pop_back();
  });
  absl::StatusOr<DescriptorBudget::Charge> slab =
      budget.charge_making_room(five, "HOST_SHARED region");
  ASSERT_TRUE(slab.ok()) << slab.status();
  EXPECT_EQ(asked, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(budget.charge_making_room(five, "HOST_SHARED region").ok());  // its share: 1
  EXPECT_EQ(asked.size(), 2u);
  first.reset();  // three idle and the slab: full again
  EXPECT_TRUE(budget.charge_making_room({6, 100}, "HOST_SHARED region").ok());
  EXPECT_EQ(asked, (std::vector<std::string>{"first", "second", "second"}));
  EXPECT_TRUE(budget.charge_making_room(ProcessOwner{}, "HOST_SHARED region")
                  .ok());  // room already: none asked
  EXPECT_EQ(asked.size(), 3u);
}

// The users of made-up processes, as a test says them.
DescriptorBudget::UserOf users_of(absl::flat_hash_map<int32_t, uint32_t> users) {
  return [users = std::move(users)](const ProcessOwner& owner) -> std::optional<uint32_t> {
    const auto it = users.find(owner.pid);
    return it != users.end() ? std::optional<uint32_t>(it->second) : std::nullopt;
  };
}

// Four processes of one user fill what clients may hold, as a user alone always could; past
// that, the part of the reserve kept for other users takes a process of another user as far as
// that user holds no more than it, and nothing of the user that fills the rest, of an owner whose
// user is unknown, or charged to no owner (refused with the words they heard before). A refusal
// of a user the part is open to says why. A charge with no owner made for a client's request
// (ForClient) is weighed as that client's, counted for no one. What is given back counts no more.
TEST(DescriptorBudgetTest, PastWhatClientsMayHoldAPartOfTheReserveIsLeftToOtherUsers) {
  absl::flat_hash_map<int32_t, uint32_t> users = {{6, 2000}, {7, 3000}, {8, 4000}};
  for (int32_t pid = 1; pid <= 5; ++pid) users[pid] = 1000;
  // 24 for clients, 6 per owner, and 4 of the reserve's 16 for a user that holds at most 4.
  DescriptorBudget budget(/*limit=*/40, /*reserve=*/16, users_of(std::move(users)));
  ASSERT_EQ(budget.owner_share(), 6u);
  ASSERT_EQ(budget.user_reserve(), 4u);
  const ProcessOwner other_user{6, 10}, third_user{7, 10}, unknown_user{9, 10};
  const std::string reached =
      "CPU memfd export: descriptor reserve reached: 24 descriptors held for clients, the last 16 "
      "of RLIMIT_NOFILE 40 kept for connections, loads and files";
  const std::string part =
      ", and another user's reserve of 4 of them, for a user holding at most 4 in all, ";
  std::vector<DescriptorBudget::Charge> held;
  struct Case {
    const char* name;
    ProcessOwner owner;
    uint64_t count, kept;
    std::string refusal;  // empty: charged
  };
  const Case cases[] = {
      {"the user's first process, at its share", {1, 10}, 6, 0, ""},
      {"its second", {2, 10}, 6, 0, ""},
      {"its third", {3, 10}, 6, 0, ""},
      {"its fourth: what clients may hold is held", {4, 10}, 6, 0, ""},
      {"its fifth", {5, 10}, 1, 0, reached},
      {"a process whose user is unknown", unknown_user, 1, 0, reached},
      {"no owner", {}, 1, 0, reached},
      {"another user's process, to its part", other_user, 2, 2, ""},
      {"past its part", other_user, 1, 0,
       "CPU memfd export: descriptor reserve reached: 26 descriptors held for clients, the last 16 "
       "of RLIMIT_NOFILE 40 kept for connections, loads and files" +
           part + "is not for uid=2000, which would hold 5"},
      {"a third user's process, to the part's end", third_user, 2, 0, ""},
      {"past the part's end",
       {8, 10},
       1,
       0,
       "CPU memfd export: descriptor reserve reached: 28 descriptors held for clients, the last 16 "
       "of RLIMIT_NOFILE 40 kept for connections, loads and files" +
           part + "is taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<DescriptorBudget::Charge> charged =
        budget.charge_for(c.owner, "CPU memfd export", c.count, c.kept);
    if (c.refusal.empty()) {
      ASSERT_TRUE(charged.ok()) << charged.status();
      held.push_back(*std::move(charged));
    } else {
      EXPECT_EQ(charged.status(), absl::ResourceExhaustedError(c.refusal));
    }
  }
  EXPECT_EQ(budget.held(), 28u);
  EXPECT_EQ(budget.held_by_user(1000), 24u);
  EXPECT_EQ(budget.held_by_user(2000), 4u);
  EXPECT_EQ(budget.held_by_user(3000), 2u);
  EXPECT_EQ(budget.held_by({5, 10}), 0u);
  EXPECT_EQ(budget.held_by(unknown_user), 0u);

  // Given back, the other user's and the third user's charges leave the part to them again.
  held.pop_back();
  held.pop_back();
  EXPECT_EQ(budget.held(), 24u);
  EXPECT_EQ(budget.held_by_user(2000), 0u);
  EXPECT_EQ(budget.held_by(other_user), 0u);
  {
    // A memory file made with no owner for the other user's request.
    const DescriptorBudget::ForClient client(other_user.pid);
    absl::StatusOr<DescriptorBudget::Charge> file = budget.charge("host replica memory file");
    ASSERT_TRUE(file.ok()) << file.status();
    held.push_back(*std::move(file));
    EXPECT_EQ(budget.held_by_user(2000), 0u);
    const DescriptorBudget::ForClient crowding(2);  // the innermost holds
    EXPECT_EQ(budget.charge("host replica memory file").status(),
              absl::ResourceExhaustedError(
                  "host replica memory file: descriptor reserve reached: 25 descriptors held for "
                  "clients, the last 16 of RLIMIT_NOFILE 40 kept for connections, loads and "
                  "files"));
  }
  EXPECT_FALSE(budget.charge("host replica memory file").ok());  // the scope has ended
  absl::StatusOr<DescriptorBudget::Charge> export_copy =
      budget.charge_for(other_user, "CPU memfd export", 1, 1);
  ASSERT_TRUE(export_copy.ok()) << export_copy.status();
  EXPECT_EQ(budget.held(), 26u);
  EXPECT_EQ(budget.held_by_user(2000), 2u);
  export_copy = DescriptorBudget::Charge();
  held.clear();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.held_by_user(1000), 0u);
  EXPECT_EQ(budget.held_by_user(2000), 0u);
}

// A process's user is the effective uid of its status, also for one that is not dumpable (whose
// /proc files belong to root) and, run as root, one that became another user; none for a process
// under the pid that started at another time, and none for a pid that names none.
TEST(DescriptorBudgetTest, AProcessesUserIsTheUidItRunsAs) {
  struct Case {
    const char* status;
    std::optional<uint32_t> uid;
  };
  const Case cases[] = {
      {"Name:\tserve\nUmask:\t0022\nUid:\t1000\t1001\t1002\t1003\nGid:\t5\n", 1001},
      {"Name:\tUid: 7 7\nUid:\t0\t0\t0\t0\n", 0},
      {"Name:\tserve\nGid:\t5\n", std::nullopt},
      {"Name:\tserve\nUid:\t1000\n", std::nullopt},
      {"Name:\tserve\nUid:\t1000\tx\t0\t0\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(effective_uid_in_status(c.status), c.uid) << c.status;

  const ProcessOwner self = current_owner(getpid());
  ASSERT_TRUE(self.start_time.has_value());
  EXPECT_EQ(process_user(self), geteuid());
  EXPECT_EQ(process_user({getpid(), *self.start_time + 1}), std::nullopt);
  EXPECT_EQ(process_user({INT32_MAX, 1}), std::nullopt);
  EXPECT_EQ(process_user({}), std::nullopt);

  constexpr uid_t kNobody = 65534;
  const bool root = geteuid() == 0;
  const testing::ForkedChild child([root] {
    if (root && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(1);
    prctl(PR_SET_DUMPABLE, 0);
  });
  ASSERT_TRUE(child.ready());
  EXPECT_EQ(process_user(current_owner(child.pid())), root ? kNobody : geteuid());
}

TEST(DescriptorBudgetTest, DefaultReserveIsAnEighthWithinBounds) {
  EXPECT_EQ(DescriptorBudget::default_reserve(1048576), 131072u);
  EXPECT_EQ(DescriptorBudget::default_reserve(1024), 256u);
  EXPECT_EQ(DescriptorBudget::default_reserve(256), 128u);
}

TEST(DescriptorBudgetTest, RaiseSetsTheSoftLimitToTheHardOneAndTheProcessBudgetToIt) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  uint64_t wanted = limit.rlim_max;
  std::ifstream nr_open("/proc/sys/fs/nr_open");
  uint64_t kernel_max = 0;
  if (nr_open >> kernel_max && kernel_max < wanted) wanted = kernel_max;
  if (wanted > 64) {
    rlimit lowered = limit;
    lowered.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  LogCapture logs;
  EXPECT_EQ(raise_descriptor_limit(), wanted);
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, wanted);
  EXPECT_EQ(DescriptorBudget::process().limit(), wanted);
  EXPECT_EQ(DescriptorBudget::process().reserve(), DescriptorBudget::default_reserve(wanted));
  EXPECT_EQ(logs.count(absl::StrCat("Descriptor limit (RLIMIT_NOFILE) ", wanted, ":")), 1);
}

}  // namespace
}  // namespace marrowgate::common
