/*
 * Feeds a fixed set of random bytes to the hasher in many orders and checks the chains from
 * finish() against those ArtifactVerifier computes over the same bytes. Most tests cut the range
 * into pieces, hand them to written() with or without a source copy, and then compare hashes and
 * the Stats counters. The remaining tests cover the edges of the contract: ranges with gaps,
 * copies that differ from the range, concurrent writers, and tasks that run after the hasher is
 * gone. Writers must be done before finish() is called, and each hasher yields its chains once.
 */
#include "core/store/materialization/dataplane/verification/segment_chain_hasher.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/testing/manual_executor.h"
#include "core/common/thread_pool_executor.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader::verification {
namespace {

using common::CpuThreadPoolExecutor;
using common::Executor;
using common::Func;
using common::NamedThreadFactory;
using common::testing::ManualExecutor;

// Segments of 1.5 blocks and a remainder: block and segment boundaries fall inside pieces.
constexpr uint64_t kSize = 8 * (kChainBlockBytes * 3 / 2) + 12345;

// The fixed seed gives the same bytes on every run, so a failure can be repeated; each byte is the
// low eight bits of one draw.
std::vector<uint8_t> random_bytes(uint64_t size, uint32_t seed = 7) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 rng(seed);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// The expected chains, computed by the verifier from the finished buffer instead of from pieces. A
// failure is recorded without ending the test, since ASSERT macros cannot be used in a function
// that returns a value; the result then keeps its default hashes.
ChainHashes reference(const std::vector<uint8_t>& bytes) {
  absl::StatusOr<VerificationInfo> info =
      ArtifactVerifier::generate_verification_info({bytes.data()}, {bytes.size()}, -1, 2);
  EXPECT_TRUE(info.ok()) << info.status();
  ChainHashes out;
  if (info.ok()) {
    out.segment_hashes = info->segment_hashes;
    out.full_hash = info->full_hash;
  }
  return out;
}

// One call to written(). Without a copy the hasher gets a null pointer and has to take the bytes
// from the range itself.
struct Piece {
  uint64_t offset, length;
  bool with_copy;
};

// Cuts [0, size) into pieces of `step` bytes.
std::vector<Piece> cut(uint64_t size, uint64_t step, bool with_copy) {
  std::vector<Piece> pieces;
  // The last piece is trimmed to what is left: size 250 with step 100 gives lengths 100, 100 and
  // 50.
  for (uint64_t at = 0; at < size; at += step) {
    pieces.push_back({at, std::min(step, size - at), with_copy});
  }
  return pieces;
}

// Reports `pieces` as a load would: a piece with a copy hands over a buffer holding its bytes
// (and the range holds them too).
void report(SegmentChainHasher& hasher, const std::vector<uint8_t>& bytes,
            const std::vector<Piece>& pieces) {
  for (const Piece& p : pieces) {
    std::vector<uint8_t> copy;
    if (p.with_copy) {
      // A piece may reach past the end of the range. Its copy then holds fewer bytes than
      // `p.length`, which works because written() clips the length before it reads the copy.
      const uint64_t end = std::min<uint64_t>(p.offset + p.length, bytes.size());
      copy.assign(bytes.begin() + p.offset, bytes.begin() + end);
    }
    // `copy` is freed at the end of this iteration, so the hasher may use it only during the call.
    hasher.written(p.offset, p.length, p.with_copy ? copy.data() : nullptr);
  }
}

TEST(SegmentChainHasherTest, EveryWriteOrderGivesTheChainsOfTheBytes) {
  const std::vector<uint8_t> bytes = random_bytes(kSize);
  const ChainHashes want = reference(bytes);
  std::mt19937 rng(3);
  // The generator is captured by reference, so each shuffle continues the sequence and the cases
  // get different orders.
  auto shuffled = [&rng](std::vector<Piece> pieces) {
    std::shuffle(pieces.begin(), pieces.end(), rng);
    return pieces;
  };
  auto reversed = [](std::vector<Piece> pieces) {
    std::reverse(pieces.begin(), pieces.end());
    return pieces;
  };
  auto alternating = [](std::vector<Piece> pieces) {
    // Goes by position in the list, after any shuffle, so whether a piece has a copy does not
    // depend on its offset.
    for (size_t i = 0; i < pieces.size(); ++i) pieces[i].with_copy = i % 2 == 0;
    return pieces;
  };
  // Staged runs are reported with their bytes and then again, whole, without them.
  std::vector<Piece> twice = cut(kSize, 100000, true);
  // The second pass covers bytes that are already in the written runs. Hashing any of them again
  // would push the Stats sum below over 2 * kSize.
  for (const Piece& p : cut(kSize, 300000, false)) twice.push_back(p);
  std::vector<Piece> past_end = cut(kSize, 1 << 20, true);
  past_end.back().length += 4096;  // clipped
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"in_order_with_copies", cut(kSize, 100000, true)},
      {"one_write", {{0, kSize, true}}},
      {"reversed_with_copies", reversed(cut(kSize, 70001, true))},
      {"shuffled_copies_and_direct", alternating(shuffled(cut(kSize, 65536, true)))},
      {"direct_writes_only", shuffled(cut(kSize, 262144, false))},
      {"byte_pieces_around_a_boundary",
       [] {
         // Cuts at the end of the first segment: one write stops 3 bytes before it, six one-byte
         // writes cross it, and one write takes the rest. The lengths add up to exactly kSize.
         std::vector<Piece> p = {{0, kSize / 8 - 3, true}};
         for (uint64_t at = kSize / 8 - 3; at < kSize / 8 + 3; ++at) p.push_back({at, 1, true});
         p.push_back({kSize / 8 + 3, kSize - kSize / 8 - 3, true});
         return p;
       }()},
      {"reported_twice", twice},
      {"past_the_end", past_end},
  };
  CpuThreadPoolExecutor pool(3, std::make_shared<NamedThreadFactory>("chains"));
  ManualExecutor dropping(/*drop=*/true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last entry is an empty token: the hasher then queues no tasks, and whatever the copies
    // did not cover is read back in finish().
    const Executor::KeepAlive executors[] = {Executor::get_keep_alive_token(&pool),
                                             Executor::get_keep_alive_token(&dropping),
                                             Executor::KeepAlive()};
    for (const Executor::KeepAlive& executor : executors) {
      // A new hasher for each pairing of case and executor, because finish() works only once per
      // hasher.
      SegmentChainHasher hasher(bytes.data(), bytes.size(), executor);
      report(hasher, bytes, c.pieces);
      std::optional<ChainHashes> got = hasher.finish();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->segment_hashes, want.segment_hashes);
      EXPECT_EQ(got->full_hash, want.full_hash);
      // How the bytes split between the three counters depends on the order of writes and on
      // thread timing, so only the sum is checked.
      const SegmentChainHasher::Stats stats = hasher.stats();
      // Every byte is hashed once for its segment and once for the full chain.
      EXPECT_EQ(stats.from_copy + stats.read_during_load + stats.read_at_finish, 2 * kSize);
      EXPECT_FALSE(hasher.finish().has_value());  // once
    }
  }
}

// Without the full chain its bounds are empty, so it counts as done from the start and each byte
// is hashed once, for its segment. Reversed pieces mostly arrive beyond a frontier, which forces
// read-backs.
TEST(SegmentChainHasherTest, SegmentsAloneLeaveTheFullChainOut) {
  const std::vector<uint8_t> bytes = random_bytes(kSize);
  const ChainHashes want = reference(bytes);
  CpuThreadPoolExecutor pool(3, std::make_shared<NamedThreadFactory>("chains"));
  SegmentChainHasher hasher(bytes.data(), bytes.size(), Executor::get_keep_alive_token(&pool),
                            SegmentChainHasher::Chains::kSegments);
  std::vector<Piece> pieces = cut(kSize, 65536, true);
  std::reverse(pieces.begin(), pieces.end());
  report(hasher, bytes, pieces);
  std::optional<ChainHashes> got = hasher.finish();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->segment_hashes, want.segment_hashes);
  EXPECT_FALSE(got->full_hash.has_value());
  const SegmentChainHasher::Stats stats = hasher.stats();
  EXPECT_EQ(stats.from_copy + stats.read_during_load + stats.read_at_finish, kSize);

  // Generation cannot record them: it hashes the bytes itself.
  absl::StatusOr<VerificationInfo> generated = ArtifactVerifier::generate_verification_info(
      {bytes.data()}, {bytes.size()}, -1, 2, {}, &*got);
  ASSERT_TRUE(generated.ok());
  EXPECT_EQ(generated->full_hash, want.full_hash);
}

// In-order pieces start at or span every frontier they reach, including segment starts that fall
// inside a piece. Both chains of a byte are therefore fed from the copy, and a total of 2 * kSize
// there leaves nothing for the read-back counters.
TEST(SegmentChainHasherTest, InOrderCopiesAreNeverReadBack) {
  const std::vector<uint8_t> bytes = random_bytes(kSize);
  SegmentChainHasher hasher(bytes.data(), bytes.size(), {});
  report(hasher, bytes, cut(kSize, 1 << 20, true));
  ASSERT_TRUE(hasher.finish().has_value());
  EXPECT_EQ(hasher.stats().from_copy, 2 * kSize);
}

TEST(SegmentChainHasherTest, HashesTheCopyNotTheRange) {
  // The chains follow the bytes reported written: a copy that differs from the range (a byte
  // the load wrote wrongly) is what the chains hold, so a check against the file's values fails.
  const std::vector<uint8_t> bytes = random_bytes(kSize);
  std::vector<uint8_t> flipped = bytes;
  // kSize is 8 * w + 1 for a segment width w, so kSize / 2 is 4 * w, the first byte of segment 4,
  // which is the segment compared at the end.
  flipped[kSize / 2] ^= 0x10;
  SegmentChainHasher hasher(bytes.data(), bytes.size(), {});
  hasher.written(0, kSize, flipped.data());
  std::optional<ChainHashes> got = hasher.finish();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->segment_hashes, reference(flipped).segment_hashes);
  EXPECT_NE(got->segment_hashes[4], reference(bytes).segment_hashes[4]);
}

// finish() answers only when the written runs have merged into the single run [0, size).
TEST(SegmentChainHasherTest, AnyByteNotReportedGivesNothing) {
  const std::vector<uint8_t> bytes = random_bytes(kSize);
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
  };
  // In the gap case byte 1000 is missing, so the runs [0, 1000) and [1001, kSize) do not touch and
  // stay apart. In the last case the empty write and the one starting at kSize are dropped at
  // once, which leaves half the range covered.
  const Case cases[] = {
      {"nothing_written", {}},
      {"first_byte_missing", {{1, kSize - 1, true}}},
      {"last_byte_missing", {{0, kSize - 1, true}}},
      {"one_byte_gap", {{0, 1000, true}, {1001, kSize - 1001, false}}},
      {"empty_and_past_end_reports", {{0, 0, true}, {kSize, 10, false}, {0, kSize / 2, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualExecutor executor;
    SegmentChainHasher hasher(bytes.data(), bytes.size(),
                              Executor::get_keep_alive_token(&executor));
    report(hasher, bytes, c.pieces);
    EXPECT_FALSE(hasher.finish().has_value());
    hasher.written(0, kSize, bytes.data());  // too late: ignored
    executor.run_all();                      // late tasks touch nothing
    EXPECT_FALSE(hasher.finish().has_value());
  }
}

TEST(SegmentChainHasherTest, ConcurrentWritersOnAPool) {
  const std::vector<uint8_t> bytes = random_bytes(kSize, 11);
  const ChainHashes want = reference(bytes);
  CpuThreadPoolExecutor pool(3, std::make_shared<NamedThreadFactory>("chains"));
  for (int round = 0; round < 5; ++round) {
    SegmentChainHasher hasher(bytes.data(), bytes.size(), Executor::get_keep_alive_token(&pool));
    // Four writers take 64 KiB pieces in turn, as the load's workers claim batches.
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      // `w` is copied because the loop changes it; the rest is captured by reference and outlives
      // the threads, which are joined within the same round.
      writers.emplace_back([&, w] {
        std::vector<Piece> mine;
        // The writers that report without copies change with the round: in round 0 they are
        // writers 0 and 3, in round 1 only writer 2.
        for (const Piece& p : cut(kSize, 65536, (w + round) % 3 != 0)) {
          if ((p.offset / 65536) % 4 == static_cast<uint64_t>(w)) mine.push_back(p);
        }
        report(hasher, bytes, mine);
      });
    }
    // finish() may start only after every write has ended, so the joins come first.
    for (std::thread& t : writers) t.join();
    std::optional<ChainHashes> got = hasher.finish();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->segment_hashes, want.segment_hashes);
    EXPECT_EQ(got->full_hash, want.full_hash);
  }
}

TEST(SegmentChainHasherTest, NoTaskTouchesTheRangeOnceDestroyed) {
  const std::vector<uint8_t> bytes = random_bytes(kSize);
  // A mapping of its own, so that munmap really takes the pages away and a later read would fault.
  void* range = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(range, MAP_FAILED);
  std::memcpy(range, bytes.data(), kSize);
  ManualExecutor executor;
  {
    SegmentChainHasher hasher(range, kSize, Executor::get_keep_alive_token(&executor));
    // With no copies, bytes at a frontier can only be read back by tasks, so this leaves tasks
    // queued when the hasher is destroyed without finish().
    report(hasher, bytes, cut(kSize, 65536, /*with_copy=*/false));
  }
  // Without a queued task the run below would prove nothing.
  ASSERT_GT(executor.pending(), 0u);
  ASSERT_EQ(::munmap(range, kSize), 0);
  executor.run_all();  // a task that read the range now would fault
}

}  // namespace
}  // namespace marrowgate::store::loader::verification
