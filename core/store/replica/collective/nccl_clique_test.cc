/*
 * Exercises the clique cache against the fake CUDA backend and fake NCCL, so no GPU is needed. The
 * tests observe it from outside, through the hit flag, pointer identity, the cache size, the count
 * of live communicators and the captured log. Because the cache outlives each test, the fixture
 * empties it first, and the expected hits and misses depend on that.
 */
#include "core/store/replica/collective/nccl_clique.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "core/common/memory/testing/log_capture.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/nccl_fake.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using common::memory::testing::LogCapture;

class NcclCliqueTest : public ::testing::Test {
 protected:
  // The cache belongs to the process: each test starts without what earlier tests cached.
  void SetUp() override {
    setenv("MARROWGATE_CUDA_BACKEND", "fake", 1);
    clear_nccl_clique_cache();
  }
};

TEST_F(NcclCliqueTest, ADeviceListGetsOneCliqueAndItsOrderCounts) {
  // Starts as true so that the first EXPECT_FALSE proves the call wrote the flag.
  bool hit = true;
  absl::StatusOr<std::shared_ptr<NcclClique>> first = get_or_create_nccl_clique({0, 1}, &hit, 8);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_FALSE(hit);
  ASSERT_EQ((*first)->members().size(), 2u);
  EXPECT_EQ((*first)->members()[1].device, 1);
  EXPECT_NE((*first)->members()[1].stream, nullptr);
  EXPECT_NE((*first)->members()[1].comm, nullptr);
  absl::StatusOr<std::shared_ptr<NcclClique>> again = get_or_create_nccl_clique({0, 1}, &hit, 8);
  EXPECT_TRUE(hit);
  // Comparing addresses shows that the same clique was shared, not an equal one built again.
  EXPECT_EQ(again->get(), first->get());
  absl::StatusOr<std::shared_ptr<NcclClique>> reversed = get_or_create_nccl_clique({1, 0}, &hit, 8);
  EXPECT_FALSE(hit);
  EXPECT_NE(reversed->get(), first->get());
  EXPECT_EQ(nccl_clique_key({0, 1, 2, 3}), "0,1,2,3");
}

// A client picks the rank order, so the cache is bounded: the least recently used clique leaves
// it, and is destroyed once no load holds it any more.
TEST_F(NcclCliqueTest, TheCacheKeepsTheCliquesUsedLast) {
  bool hit = false;
  // The count covers the whole process, so the expectations below are relative to this starting
  // value.
  const size_t comms = cuda::fake_nccl::live_comm_count();
  // Keeping this reference plays the part of a load that is still running when its clique is
  // evicted.
  std::shared_ptr<NcclClique> held = *get_or_create_nccl_clique({2, 3}, &hit, 2);
  ASSERT_TRUE(get_or_create_nccl_clique({3, 2}, &hit, 2).ok());
  ASSERT_TRUE(get_or_create_nccl_clique({2, 3}, &hit, 2).ok());  // {2,3} used again
  ASSERT_TRUE(get_or_create_nccl_clique({2, 1}, &hit, 2).ok());  // {3,2} goes
  EXPECT_EQ(nccl_clique_cache_size(), 2u);
  // A miss here proves that {3,2} was the one evicted, not the older but recently used {2,3}.
  // Inserting it again leaves {3,2} and {2,1} cached.
  ASSERT_TRUE(get_or_create_nccl_clique({3, 2}, &hit, 2).ok());
  EXPECT_FALSE(hit);
  // {2,3} left the cache now; the load holding it keeps its communicators until it lets go.
  ASSERT_TRUE(get_or_create_nccl_clique({1, 2}, &hit, 2).ok());
  // Three cliques of two communicators are alive: {1,2} and {3,2} in the cache, and {2,3} through
  // `held`. Releasing `held` brings that down to two cliques.
  EXPECT_EQ(cuda::fake_nccl::live_comm_count(), comms + 3 * 2);
  held.reset();
  EXPECT_EQ(cuda::fake_nccl::live_comm_count(), comms + 2 * 2);
}

TEST_F(NcclCliqueTest, AFailedCreationCachesNothingAndALaterCallTriesAgain) {
  bool hit = false;
  const size_t cached = nccl_clique_cache_size();
  // Arms a single failure, so the retry further down succeeds without any reset.
  cuda::fake_nccl::fail_next("ncclCommInitAll", cuda::kNcclSystemError);
  absl::StatusOr<std::shared_ptr<NcclClique>> failed = get_or_create_nccl_clique({3, 1}, &hit, 8);
  EXPECT_EQ(failed.status().code(), absl::StatusCode::kInternal);
  // rfind with position 0 matches only at the start, making this a prefix test that allows more
  // text after the error name.
  EXPECT_EQ(failed.status().message().rfind("ncclCommInitAll: unhandled system error", 0), 0u)
      << failed.status();
  EXPECT_EQ(nccl_clique_cache_size(), cached);
  EXPECT_TRUE(get_or_create_nccl_clique({3, 1}, &hit, 8).ok());
  // A miss on the retry shows that the failed attempt left no entry behind.
  EXPECT_FALSE(hit);
  EXPECT_EQ(get_or_create_nccl_clique({3}, &hit, 8).status().message(),
            "NcclClique requires at least 2 devices");
  // Two members on one device make no clique.
  EXPECT_EQ(get_or_create_nccl_clique({1, 1}, &hit, 8).status().code(), absl::StatusCode::kInternal);
}

TEST_F(NcclCliqueTest, PrewarmMakesTheCliqueOnceAndSaysSo) {
  LogCapture log;
  EXPECT_TRUE(prewarm_nccl_clique({0}).ok());
  EXPECT_TRUE(prewarm_nccl_clique({}).ok());
  // Lists of fewer than two devices return OK before the log line, so nothing has been logged yet.
  EXPECT_EQ(log.count("clique prewarm"), 0);
  ASSERT_TRUE(prewarm_nccl_clique({0, 2, 3}).ok());
  ASSERT_TRUE(prewarm_nccl_clique({0, 2, 3}).ok());
  EXPECT_EQ(log.count("collective_disk_load clique prewarm complete device_ids=0,2,3 cache_hit=0"),
            1)
      << log.text();
  EXPECT_EQ(log.count("collective_disk_load clique prewarm complete device_ids=0,2,3 cache_hit=1"),
            1)
      << log.text();
}

}  // namespace
}  // namespace marrowgate::store::replica
