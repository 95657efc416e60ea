#include "core/common/descriptor_budget.h"

#include <sys/resource.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/memory/testing/log_capture.h"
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
