#include "core/common/parallel_leaf_hasher.h"

#include <algorithm>
#include <atomic>
#include <cstring>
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
                                             Executor::KeepAlive(), hashing_executor()};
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
  ManualExecutor held;  // its tasks run once every write has ended, still before finish()
  const std::vector<uint8_t> bytes = pattern(64 * kLeaf + 100);
  const uint64_t leaves = bytes.size() / kLeaf + 1;
  // Pieces that straddle leaf borders, reported in a shuffled order by four writers.
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  for (uint64_t off = 0; off < bytes.size(); off += 700) {
    pieces.emplace_back(off, std::min<uint64_t>(700, bytes.size() - off));
  }
  std::shuffle(pieces.begin(), pieces.end(), std::mt19937(3));
  struct Case {
    const char* name;
    Executor::KeepAlive executor;
    bool run_held;
  };
  const Case cases[] = {{"beside_the_writes", Executor::get_keep_alive_token(&pool), false},
                        {"after_the_writes", Executor::get_keep_alive_token(&held), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each writer fills its piece just before it marks it ready: a leaf hashed before all of its
    // pieces came would carry the zeros the range starts with.
    std::vector<uint8_t> range(bytes.size(), 0);
    ParallelLeafHasher hasher(range.data(), range.size(), c.executor,
                              {.leaf_size = kLeaf, .max_tasks = 4});
    std::vector<std::thread> writers;
    for (size_t w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        for (size_t i = w; i < pieces.size(); i += 4) {
          const auto [offset, length] = pieces[i];
          std::memcpy(range.data() + offset, bytes.data() + offset, length);
          hasher.mark_ready(offset, length);
        }
      });
    }
    for (std::thread& t : writers) t.join();
    if (c.run_held) {
      // Every leaf was handed over by the marks, none left for finish().
      held.run_all();
      EXPECT_EQ(hasher.leaves_hashed_before_finish(), leaves);
    }
    absl::StatusOr<std::string> got = hasher.finish();
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, serial_text(bytes));
  }
}

// While many leaves are left to come, a task is started once sixteen have gathered and hashes
// them together; the leaves of the last bytes to come go one at a time (a task each), so the end
// is spread over threads.
TEST(ParallelLeafHasherTest, LeavesGatherIntoSetsWhileManyAreLeftToCome) {
  if (!sha256_lanes_supported()) GTEST_SKIP() << "no AVX-512 lanes: every leaf goes alone";
  ManualExecutor executor;
  const uint64_t sets_then_alone = 4 * kSha256Lanes;  // the leaves of the last bytes go alone
  const uint64_t leaves = 8 * kSha256Lanes + 5;
  const std::vector<uint8_t> bytes = pattern(leaves * kLeaf);
  ParallelLeafHasher hasher(bytes.data(), bytes.size(), Executor::get_keep_alive_token(&executor),
                            {.leaf_size = kLeaf, .max_tasks = 8});
  hasher.mark_ready(0, (kSha256Lanes - 1) * kLeaf);
  EXPECT_EQ(executor.pending(), 0u);
  hasher.mark_ready((kSha256Lanes - 1) * kLeaf, kLeaf);
  EXPECT_EQ(executor.pending(), 1u);
  executor.run_all();
  EXPECT_EQ(hasher.leaves_hashed_before_finish(), kSha256Lanes);
  // Up to the last leaves to come: three more sets, five leaves wait for a fourth.
  const uint64_t upto = leaves - sets_then_alone;
  hasher.mark_ready(kSha256Lanes * kLeaf, (upto - kSha256Lanes) * kLeaf);
  EXPECT_EQ(executor.pending(), 3u);
  executor.run_all();
  EXPECT_EQ(hasher.leaves_hashed_before_finish(), 4 * kSha256Lanes);
  // One leaf further, the rest come alone: the five waiting and the new one, a task each.
  hasher.mark_ready(upto * kLeaf, kLeaf);
  EXPECT_EQ(executor.pending(), 6u);
  executor.run_all();
  EXPECT_EQ(hasher.leaves_hashed_before_finish(), 4 * kSha256Lanes + 6);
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

// A copy offered before its write: the writer's hash_ready takes back the leaves no task started
// and hashes them itself, counts those a task hashed from the copy, and a task started on the
// copy after hash_ready returned finds nothing. Digests from a withdrawn copy (a failed write)
// or from a copy no write confirmed never reach the text: those leaves come from the range.
TEST(ParallelLeafHasherTest, OfferedCopiesCountOnlyOnceTheirWriteEnded) {
  const std::vector<uint8_t> bytes = pattern(6 * kLeaf + 100);  // six leaves and a short one
  ManualExecutor executor;
  std::vector<uint8_t> range = bytes;
  // Copies whose bytes differ from the range in one leaf each show where a digest came from.
  std::vector<uint8_t> copy = bytes;
  ParallelLeafHasher hasher(range.data(), range.size(), Executor::get_keep_alive_token(&executor),
                            {.leaf_size = kLeaf, .max_tasks = 8});
  // Leaves 0 and 1: offered, hashed by a task from the copy, confirmed by the write.
  hasher.offer_copy(0, 2 * kLeaf, copy.data());
  EXPECT_EQ(hasher.leaves_hashed_before_finish(), 0u);
  ASSERT_GT(executor.pending(), 0u);
  executor.run_all();
  EXPECT_EQ(hasher.leaves_hashed_before_finish(), 0u);  // not before the write says so
  hasher.hash_ready(0, 2 * kLeaf, copy.data());
  EXPECT_EQ(hasher.leaves_hashed_before_finish(), 2u);
  // Leaves 2 and 3: offered, no task ran; the writer takes them back and may reuse its copy.
  hasher.offer_copy(2 * kLeaf, 2 * kLeaf, copy.data() + 2 * kLeaf);
  hasher.hash_ready(2 * kLeaf, 2 * kLeaf, copy.data() + 2 * kLeaf);
  EXPECT_EQ(hasher.leaves_hashed_before_finish(), 4u);
  std::fill(copy.begin() + 2 * kLeaf, copy.begin() + 4 * kLeaf, 0);
  executor.run_all();  // stale tasks: nothing left to hash
  EXPECT_EQ(hasher.leaves_hashed_before_finish(), 4u);
  // Leaf 4: its copy was hashed, then the write failed and the range got other bytes.
  std::vector<uint8_t> wrong(kLeaf, 0x5a);
  hasher.offer_copy(4 * kLeaf, kLeaf, wrong.data());
  executor.run_all();
  hasher.withdraw_copy(4 * kLeaf, kLeaf);
  range[4 * kLeaf + 9] ^= 0x11;
  hasher.mark_ready(4 * kLeaf, kLeaf);
  // Leaf 5 and the short leaf: offered, never confirmed (the load stopped short); finish()
  // hashes them from the range, which differs from their copy.
  std::vector<uint8_t> stale(kLeaf + 100, 0x33);
  hasher.offer_copy(5 * kLeaf, kLeaf + 100, stale.data());
  executor.run_all();
  absl::StatusOr<std::string> got = hasher.finish();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, serial_text(range));
}

// Writers that offer each piece, write it, report it and at once overwrite their copy with the
// next piece race the pool's tasks for every leaf; some writes fail and are rewritten. The text
// is the serial one whichever side hashed a leaf, and a task that read a copy after its writer
// went on would change it (and trip the sanitizers).
TEST(ParallelLeafHasherTest, WritersRacingTasksForOfferedLeavesGiveTheSerialText) {
  CpuThreadPoolExecutor pool(3, std::make_shared<NamedThreadFactory>("hash"));
  const std::vector<uint8_t> bytes = pattern(96 * kLeaf + 100);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> range(bytes.size(), 0);
    ParallelLeafHasher hasher(range.data(), range.size(), Executor::get_keep_alive_token(&pool),
                              {.leaf_size = kLeaf, .max_tasks = 3});
    // Pieces of two leaves, some cut off a leaf border so that they straddle.
    const uint64_t piece = 2 * kLeaf;
    const uint64_t shift = round == 1 ? kLeaf / 2 : 0;
    const uint64_t leaf_count = (bytes.size() + kLeaf - 1) / kLeaf;
    std::atomic<uint64_t> inside{0};  // leaves lying wholly inside a piece
    std::vector<std::thread> writers;
    for (uint64_t w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        std::vector<uint8_t> staging(piece);
        uint64_t n_piece = 0;
        for (uint64_t off = shift + w * piece; off < bytes.size(); off += 4 * piece, ++n_piece) {
          const uint64_t n = std::min(piece, bytes.size() - off);
          const uint64_t last = off + n == bytes.size() ? leaf_count : (off + n) / kLeaf;
          inside += last - (off + kLeaf - 1) / kLeaf;
          std::copy_n(bytes.begin() + off, n, staging.begin());
          hasher.offer_copy(off, n, staging.data());
          if (n_piece % 5 == 2) {  // a failed write: the copy is withdrawn, then written again
            hasher.withdraw_copy(off, n);
            std::fill(staging.begin(), staging.end(), 0xee);
            std::copy_n(bytes.begin() + off, n, staging.begin());
            hasher.offer_copy(off, n, staging.data());
          }
          std::copy_n(staging.begin(), n, range.begin() + off);
          hasher.hash_ready(off, n, staging.data());
          std::fill(staging.begin(), staging.end(), 0xff);  // the buffer's next use
        }
      });
    }
    for (std::thread& t : writers) t.join();
    // Every such leaf was hashed (here or by a task) by the time its writer went on.
    EXPECT_GE(hasher.leaves_hashed_before_finish(), inside.load());
    if (shift > 0) {
      std::copy_n(bytes.begin(), shift, range.begin());
      hasher.mark_ready(0, shift);
    }
    absl::StatusOr<std::string> got = hasher.finish();
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, serial_text(bytes));
  }
}

// A copy withdrawn while a task hashes one of its leaves: the call waits for that leaf, and no
// task may start another leaf of the copy meanwhile, for the writer reuses the copy once the call
// returned. Leaves are large, so that a task hashing from the copy outlives the call.
TEST(ParallelLeafHasherTest, NoTaskReadsACopyOnceItsWithdrawalReturned) {
  constexpr uint64_t kBigLeaf = 64 * 1024;
  constexpr uint64_t kLeaves = 16;
  CpuThreadPoolExecutor pool(1, std::make_shared<NamedThreadFactory>("hash"));
  const std::vector<uint8_t> bytes = pattern(kLeaves * kBigLeaf);
  absl::StatusOr<std::string> want = compute_data_multihash(bytes.data(), bytes.size(), kBigLeaf);
  ASSERT_TRUE(want.ok()) << want.status();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> range(bytes.size(), 0);
    std::vector<uint8_t> staging = bytes;
    ParallelLeafHasher hasher(range.data(), range.size(), Executor::get_keep_alive_token(&pool),
                              {.leaf_size = kBigLeaf, .max_tasks = 1});
    hasher.offer_copy(0, staging.size(), staging.data());
    // The write that fails, while the task hashes from the copy.
    std::copy(bytes.begin(), bytes.end(), range.begin());
    hasher.withdraw_copy(0, staging.size());
    std::memset(staging.data(), 0xee, staging.size());  // the copy's next use
    std::copy(bytes.begin(), bytes.end(), range.begin());
    hasher.mark_ready(0, range.size());
    absl::StatusOr<std::string> got = hasher.finish();
    ASSERT_TRUE(got.ok()) << got.status();
    ASSERT_EQ(*got, *want);
  }
}

// A hasher that dies with copies offered and tasks queued for them: the tasks that run later
// touch neither the copies nor the range.
TEST(ParallelLeafHasherTest, TasksForOfferedCopiesLeftAfterTheHasherDiesTouchNoMemory) {
  ManualExecutor executor;
  auto range = std::make_unique<std::vector<uint8_t>>(pattern(4 * kLeaf));
  auto copy = std::make_unique<std::vector<uint8_t>>(*range);
  {
    ParallelLeafHasher hasher(range->data(), range->size(),
                              Executor::get_keep_alive_token(&executor),
                              {.leaf_size = kLeaf, .max_tasks = 4});
    hasher.offer_copy(0, 4 * kLeaf, copy->data());
    EXPECT_GT(executor.pending(), 0u);
  }
  copy.reset();
  range.reset();
  executor.run_all();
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
