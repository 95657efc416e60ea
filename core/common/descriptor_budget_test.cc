#include "core/common/descriptor_budget.h"

#include <sys/resource.h>

#include <fstream>
#include <optional>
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
