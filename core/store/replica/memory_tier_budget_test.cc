/*
 * Checks two independent things: the accounting of the stable tier and the readers of host memory
 * figures. The budget tests build a budget through the factory or the constructor, drive it by
 * reserving, releasing and recording, and read the outcome back through snapshot() or the returned
 * status. The reader tests write small cgroup and meminfo files into a directory of their own and
 * point HostMemoryFiles at it, so the machine's real limits play no part. Refusal texts are
 * compared word for word, so a change of wording must be made here too.
 */
#include "core/store/replica/memory_tier_budget.h"

#include <filesystem>
#include <map>
#include <string>

#include "absl/time/time.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store {
namespace {

using loader::testing::make_test_dir;
using loader::testing::write_file;

constexpr uint64_t kGiB = uint64_t{1} << 30;

// Returns the same instant on every call, so no time passes between a budget's construction and
// its snapshot.
absl::Time fixed_now() { return absl::UnixEpoch() + absl::Seconds(100); }

TEST(MemoryTierBudgetTest, FactoryChecksTheConfiguredBytesAgainstTheHost) {
  struct Case {
    const char* name;
    uint64_t stable, host, pinned;
    absl::StatusCode want;
    const char* message;
  };
  // The capacity is host minus pool: 100 - 50 leaves 50, so 50 still fits, while 64 - 64 leaves 0
  // and even 1 byte is refused. A pool of 11 on a host of 10 has to be caught before that
  // subtraction, which would wrap around in unsigned arithmetic.
  const Case cases[] = {
      {"fits", 10, 100, 50, absl::StatusCode::kOk, ""},
      {"exactly_fits", 50, 100, 50, absl::StatusCode::kOk, ""},
      {"pool_exceeds_host", 1, 10, 11, absl::StatusCode::kInvalidArgument,
       "Pinned pool bytes exceed detected host DRAM"},
      {"zero_stable", 0, 100, 0, absl::StatusCode::kInvalidArgument,
       "engine.memory_tiers.stable_bytes must be greater than 0"},
      {"capacity_zero", 1, 64, 64, absl::StatusCode::kInvalidArgument,
       "engine.memory_tiers.stable_bytes=1 exceeds UMA capacity 0 bytes (host=64 pinned_pool=64)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTierSettings settings;
    settings.stable_bytes = c.stable;
    auto budget = make_memory_tier_budget(settings, c.host, c.pinned);
    EXPECT_EQ(budget.status().code(), c.want);
    // The message column counts for refused rows only.
    if (!budget.ok()) {
      EXPECT_EQ(budget.status().message(), c.message);
    }
  }
}

TEST(MemoryTierBudgetTest, ReservesWithinTheTotalAndReleasesDownToZero) {
  // The limit of 7 is set although preemption is off, to show that the switch wins over the
  // number.
  MemoryTierSettings settings{.enable_preemptible = false,
                              .stable_bytes = 100,
                              .preemptible_limit_bytes = 7};
  auto budget = make_memory_tier_budget(settings, 1000, 0);
  ASSERT_TRUE(budget.ok());
  EXPECT_EQ((*budget)->snapshot().preemptible_limit_bytes, 0u);  // preemption disabled
  ASSERT_TRUE((*budget)->reserve_stable_bytes(60).ok());
  // 60 + 50 = 110 is over 100. The request would fit an empty tier, so the message suggests
  // releasing other replicas as well as raising the setting.
  absl::Status refused = (*budget)->reserve_stable_bytes(50);
  EXPECT_EQ(refused.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(refused.message(),
            "Insufficient stable bytes: requested=50 used=60 total=100; the stable host tier is "
            "held by other host replicas: release them or raise engine.memory_tiers.stable_bytes");
  // 101 is more than the whole tier: releasing could never help, and the message only suggests
  // raising the setting.
  EXPECT_EQ((*budget)->reserve_stable_bytes(101).message(),
            "Insufficient stable bytes: requested=101 used=60 total=100; the request is larger "
            "than the stable host tier: raise engine.memory_tiers.stable_bytes");
  // Still 60 after two refusals: a refused request leaves nothing reserved.
  EXPECT_EQ((*budget)->snapshot().stable_used_bytes, 60u);
  EXPECT_TRUE((*budget)->reserve_stable_bytes(0).ok());
  (*budget)->release_stable_bytes(80);
  // Giving back 80 of 60 stops at 0. An unsigned wrap would leave a huge used figure, and the
  // reservation of the full 100 below would be refused.
  EXPECT_EQ((*budget)->snapshot().stable_used_bytes, 0u);
  EXPECT_TRUE((*budget)->reserve_stable_bytes(100).ok());
  EXPECT_EQ((*budget)->reserve_stable_bytes(1).code(), absl::StatusCode::kResourceExhausted);
}

TEST(MemoryTierBudgetTest, KeepsTheLastSamplesForTheP99) {
  MemoryTierBudget budget(100, 0, &fixed_now);
  for (uint64_t v = 1; v <= 100; ++v) budget.record_refault_latency(v);
  // With 100 samples the rank is ceil(0.99 * 100) - 1 = 98, counted from 0, which is the value 99.
  EXPECT_EQ(budget.snapshot().refault_latency_p99_ns, 99u);
  budget.record_refault_latency(0);  // ignored
  EXPECT_EQ(budget.snapshot().refault_latency_p99_ns, 99u);

  MemoryTierBudget window(100, 0, &fixed_now);
  // 300 samples into a window of 256 push out the 44 oldest. Had all 300 been kept, the p99 would
  // be 297, so the expected 298 also proves the eviction.
  for (uint64_t v = 1; v <= 300; ++v) window.record_refault_latency(v);
  // Samples 45 .. 300 remain: rank ceil(0.99 * 256) - 1 = 253 is 45 + 253.
  EXPECT_EQ(window.snapshot().refault_latency_p99_ns, 298u);
}

TEST(MemoryTierBudgetTest, RefaultRateNeedsElapsedTime) {
  MemoryTierBudget budget(100, 0, &fixed_now);
  budget.count_refault();
  budget.set_preemptible_resident_bytes(42);
  MemoryTierBudgetSnapshot same_tick = budget.snapshot();
  // One refault over zero elapsed seconds has to read as a rate of 0, not as a division by zero.
  EXPECT_EQ(same_tick.refaults_per_second, 0);
  EXPECT_EQ(same_tick.preemptible_resident_bytes, 42u);
}

// Gives each test a private tree: v2 controller files lie directly in the cgroup root, v1 files
// under its memory directory. No file exists until a test writes it, and an absent file is itself
// one of the cases.
class HostMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_test_dir("host_memory");
    files_.cgroup_root = root_ / "cgroup";
    files_.meminfo = root_ / "meminfo";
    // Creates the cgroup root along with the v1 directory, so put() can write at either level.
    std::filesystem::create_directories(files_.cgroup_root / "memory");
  }
  void put(const std::string& relative, const std::string& text) {
    write_file(files_.cgroup_root / relative, text);
  }

  std::filesystem::path root_;
  HostMemoryFiles files_;
};

TEST_F(HostMemoryTest, CapacityFallsThroughUnlimitedControllersToMemTotal) {
  write_file(files_.meminfo, "MemTotal:       16384 kB\nMemAvailable:    8192 kB\n");
  // meminfo counts in kB, hence the factor 1024.
  EXPECT_EQ(*host_memory_capacity(files_), 16384u * 1024);

  put("memory.max", "max\n");
  put("memory/memory.limit_in_bytes", "9223372036854771712\n");  // v1 without a limit
  // Neither controller sets a limit: v2 says max, and the v1 number is above 2^60.
  EXPECT_EQ(*host_memory_capacity(files_), 16384u * 1024);

  put("memory/memory.limit_in_bytes", "4096\n");
  // v2 still says max, so the v1 limit applies.
  EXPECT_EQ(*host_memory_capacity(files_), 4096u);
  put("memory.max", " 8192 \n");
  // A v2 limit takes precedence over the v1 one, and the blanks around the number are accepted.
  EXPECT_EQ(*host_memory_capacity(files_), 8192u);
  put("memory.max", "12x\n");  // not a number: no value
  // Text after the digits voids the whole value: the reader goes on to v1 instead of taking 12.
  EXPECT_EQ(*host_memory_capacity(files_), 4096u);

  HostMemoryFiles nothing{root_ / "absent", root_ / "absent_meminfo"};
  EXPECT_EQ(host_memory_capacity(nothing).status().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(host_memory_available(nothing).status().code(), absl::StatusCode::kUnavailable);
}

TEST_F(HostMemoryTest, AvailableIsTheLimitLessTheWorkingSet) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    uint64_t want;
  };
  const std::string limit = std::to_string(8 * kGiB), usage = std::to_string(6 * kGiB);
  // Worked in GiB: v2 gives 8 - (6 - 2) = 4. Inactive pages above the usage make the working set
  // 0, not negative, which leaves all 8. Without memory.stat the whole usage counts: 8 - 6 = 2.
  // Usage above the limit gives 0. For v1, total_inactive_file is preferred although inactive_file
  // comes first in the text: 8 - (6 - 1) = 3.
  const Case cases[] = {
      {"v2",
       {{"memory.max", limit},
        {"memory.current", usage},
        {"memory.stat", "anon 1\ninactive_file " + std::to_string(2 * kGiB) + "\n"}},
       4 * kGiB},
      {"v2_inactive_above_usage",
       {{"memory.max", limit},
        {"memory.current", usage},
        {"memory.stat", "inactive_file " + std::to_string(7 * kGiB) + "\n"}},
       8 * kGiB},
      {"v2_without_inactive", {{"memory.max", limit}, {"memory.current", usage}}, 2 * kGiB},
      {"v2_usage_above_limit",
       {{"memory.max", std::to_string(kGiB)}, {"memory.current", usage}},
       0},
      {"v1_total_inactive_first",
       {{"memory/memory.limit_in_bytes", limit},
        {"memory/memory.usage_in_bytes", usage},
        {"memory/memory.stat", "inactive_file 1\ntotal_inactive_file " + std::to_string(kGiB)}},
       3 * kGiB},
      {"no_limit_uses_meminfo", {{"memory.max", "max"}, {"memory.current", usage}}, 8192 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row needs a tree without the previous row's files: with the 7 GiB memory.stat left over,
    // v2_without_inactive would yield 8 GiB instead of 2.
    SetUp();
    // Present in every row, so a row that wrongly skipped its controller would report 8 MiB and
    // fail. The tab checks that any blank may follow the colon.
    write_file(files_.meminfo, "MemTotal: 16384 kB\nMemAvailable:\t 8192 kB\n");
    for (const auto& [path, text] : c.files) put(path, text);
    auto available = host_memory_available(files_);
    ASSERT_TRUE(available.ok()) << available.status();
    EXPECT_EQ(*available, c.want);
  }
}

}  // namespace
}  // namespace marrowgate::store
