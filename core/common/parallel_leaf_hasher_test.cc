#include "core/common/parallel_leaf_hasher.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/testing/manual_executor.h"
#include "core/common/thread_pool_executor.h"
#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

constexpr uint64_t kLeaf = 1024;

std::vector<uint8_t> pattern(uint64_t size) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 rng(7);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

std::string serial_text(const std::vector<uint8_t>& bytes) {
  absl::StatusOr<std::string> text = compute_data_multihash(bytes.data(), bytes.size(), kLeaf);
  EXPECT_TRUE(text.ok()) << text.status();
  return text.value_or("");
}

using ::marrowgate::common::testing::ManualExecutor;

TEST(ParallelLeafHasherTest, MatchesTheSerialTextForEverySplitAndExecutor) {
  CpuThreadPoolExecutor pool(4, std::make_shared<NamedThreadFactory>("hash"));
  ManualExecutor dropping(/*drop=*/true);
  struct Case {
    const char* name;
    uint64_t size;
  };
  const Case cases[] = {{"one_byte", 1},         {"short_leaf", kLeaf - 1}, {"one_leaf", kLeaf},
                        {"leaf_and_one", kLeaf + 1}, {"many_leaves", 37 * kLeaf + 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = pattern(c.size);
    const std::string want = serial_text(bytes);
    const Executor::KeepAlive executors[] = {Executor::get_keep_alive_token(&pool),
                                             Executor::get_keep_alive_token(&dropping),
                                             Executor::KeepAlive()};
    for (const Executor::KeepAlive& executor : executors) {
      absl::StatusOr<std::string> got = compute_data_multihash_parallel(
          bytes.data(), bytes.size(), executor, {.leaf_size = kLeaf, .max_tasks = 3});
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(ParallelLeafHasherTest, ReadyRangesInAnyOrderFromManyThreadsGiveTheSameText) {
  CpuThreadPoolExecutor pool(4, std::make_shared<NamedThreadFactory>("hash"));
  const std::vector<uint8_t> bytes = pattern(64 * kLeaf + 100);
  // Pieces that straddle leaf borders, reported in a shuffled order by four writers.
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  for (uint64_t off = 0; off < bytes.size(); off += 700) {
    pieces.emplace_back(off, std::min<uint64_t>(700, bytes.size() - off));
  }
  std::shuffle(pieces.begin(), pieces.end(), std::mt19937(3));
  ParallelLeafHasher hasher(bytes.data(), bytes.size(), Executor::get_keep_alive_token(&pool),
                            {.leaf_size = kLeaf, .max_tasks = 4});
  std::vector<std::thread> writers;
  for (size_t w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (size_t i = w; i < pieces.size(); i += 4) hasher.mark_ready(pieces[i].first, pieces[i].second);
    });
  }
  for (std::thread& t : writers) t.join();
  absl::StatusOr<std::string> got = hasher.finish();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, serial_text(bytes));
}

TEST(ParallelLeafHasherTest, HashesALeafOnlyOnceAllOfItsBytesAreReady) {
  ManualExecutor executor;
  std::vector<uint8_t> bytes = pattern(3 * kLeaf);
  const std::string want = serial_text(bytes);
  ParallelLeafHasher hasher(bytes.data(), bytes.size(), Executor::get_keep_alive_token(&executor),
                            {.leaf_size = kLeaf, .max_tasks = 8});
  hasher.mark_ready(0, kLeaf / 2);
  EXPECT_EQ(executor.pending(), 0u);
  hasher.mark_ready(kLeaf / 2, kLeaf);  // completes leaf 0, half of leaf 1
  EXPECT_EQ(executor.pending(), 1u);
  executor.run_all();
  EXPECT_EQ(hasher.leaves_hashed_before_finish(), 1u);
  // Leaf 1 is not final yet: a change to it before finish() must reach the text.
  bytes[kLeaf + kLeaf / 2 + 1] ^= 1;
  std::vector<uint8_t> changed = bytes;
  absl::StatusOr<std::string> got = hasher.finish();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, serial_text(changed));
  EXPECT_NE(*got, want);
}

// Writes staged through a buffer report the buffer with their range: the leaves lying wholly in
// it are hashed from it at once, the leaves it only touches wait for the rest of their bytes
// (reported later with or without a copy) and are hashed from the range.
TEST(ParallelLeafHasherTest, LeavesInsideACopyAreHashedFromItAtOnce) {
  const std::vector<uint8_t> bytes = pattern(5 * kLeaf + 100);  // five leaves and a short one
  ManualExecutor executor;
  // The range itself differs from the copies in leaf 1 only: its digest shows where it came from.
  std::vector<uint8_t> range = bytes;
  range[kLeaf + 3] ^= 0xff;
  ParallelLeafHasher hasher(range.data(), range.size(), Executor::get_keep_alive_token(&executor),
                            {.leaf_size = kLeaf, .max_tasks = 8});
  auto copy_of = [&bytes](uint64_t offset) { return bytes.data() + offset; };
  // [kLeaf / 2, 3 * kLeaf): leaves 1 and 2 inside, leaf 0 touched.
  hasher.hash_ready(kLeaf / 2, 5 * kLeaf / 2, copy_of(kLeaf / 2));
  EXPECT_EQ(hasher.leaves_hashed_before_finish(), 2u);
  EXPECT_EQ(executor.pending(), 0u);
  // The rest of leaf 0, reported without a copy: it is hashed from the range, by a task.
  hasher.mark_ready(0, kLeaf / 2);
  EXPECT_EQ(executor.pending(), 1u);
  executor.run_all();
  // Leaves 3, 4 and the short last one from one copy; leaf 1 again (hashed already: not redone).
  hasher.hash_ready(3 * kLeaf, 2 * kLeaf + 100, copy_of(3 * kLeaf));
  hasher.mark_ready(kLeaf, kLeaf);
  EXPECT_EQ(executor.pending(), 0u);
  EXPECT_EQ(hasher.leaves_hashed_before_finish(), 6u);
  absl::StatusOr<std::string> got = hasher.finish();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, serial_text(bytes));  // leaf 1 came from the copy, not the range

  // Many threads reporting copies of odd pieces give the serial text.
  CpuThreadPoolExecutor pool(4, std::make_shared<NamedThreadFactory>("hash"));
  const std::vector<uint8_t> big = pattern(64 * kLeaf + 100);
  ParallelLeafHasher parallel(big.data(), big.size(), Executor::get_keep_alive_token(&pool),
                              {.leaf_size = kLeaf, .max_tasks = 4});
  std::vector<std::thread> writers;
  for (uint64_t w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (uint64_t off = w * 1500; off < big.size(); off += 4 * 1500) {
        const uint64_t n = std::min<uint64_t>(1500, big.size() - off);
        if (off / 1500 % 3 == 0) {
          parallel.mark_ready(off, n);
        } else {
          parallel.hash_ready(off, n, big.data() + off);
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  got = parallel.finish();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, serial_text(big));
}

TEST(ParallelLeafHasherTest, TasksLeftAfterTheHasherDiesTouchNoMemory) {
  ManualExecutor executor;
  auto bytes = std::make_unique<std::vector<uint8_t>>(pattern(4 * kLeaf));
  {
    ParallelLeafHasher hasher(bytes->data(), bytes->size(),
                              Executor::get_keep_alive_token(&executor),
                              {.leaf_size = kLeaf, .max_tasks = 4});
    hasher.mark_ready(0, 4 * kLeaf);
    EXPECT_GT(executor.pending(), 0u);
  }
  bytes.reset();       // the range is gone
  executor.run_all();  // a task that read it would fault under the sanitizers
}

TEST(ParallelLeafHasherTest, ReportsProgressUpToTheSizeAndRefusesBadInput) {
  CpuThreadPoolExecutor pool(2, std::make_shared<NamedThreadFactory>("hash"));
  const std::vector<uint8_t> bytes = pattern(10 * kLeaf + 1);
  std::vector<uint64_t> seen;
  ParallelLeafHasher hasher(bytes.data(), bytes.size(), Executor::get_keep_alive_token(&pool),
                            {.leaf_size = kLeaf, .max_tasks = 2});
  ASSERT_TRUE(hasher
                  .finish([&](uint64_t done, uint64_t total) {
                    EXPECT_EQ(total, bytes.size());
                    seen.push_back(done);
                  })
                  .ok());
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), bytes.size());
  EXPECT_EQ(hasher.finish().status().code(), absl::StatusCode::kFailedPrecondition);

  EXPECT_EQ(compute_data_multihash_parallel(nullptr, 8, {}).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(compute_data_multihash_parallel(bytes.data(), 0, {}).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(compute_data_multihash_parallel(bytes.data(), 8, {}, {.leaf_size = 0}).status().code(),
            absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace marrowgate::common
