/*
 * Checks that equal bytes get one hash text whichever path computes it: host pointer, GPU pointer,
 * seekable source or replica view. Expected trees are built by hand from sha() and join(), while
 * ChoppySource and FakeReplica supply short reads and absent memory. The GPU tests change the
 * thread's current CUDA device, and the one that moves to device 1 puts device 0 back for the
 * tests after it.
 */
#include "core/store/materialization/dataplane/verification/content_hash.h"

#include <string>
#include <utility>
#include <vector>

#include "core/common/artifact_hash_cpu.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::verification {
namespace {

using loader::testing::pattern_bytes;

std::vector<uint8_t> sha(const std::string& s) { return common::sha256(s.data(), s.size()); }

// Parent node of the expected tree: the two raw digests are put end to end and hashed, so swapping
// a and b gives another root.
std::vector<uint8_t> join(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  return common::sha256(ab.data(), ab.size());
}

// Returns at most `max_read` bytes per call, and 0 from `eof_at` on.
class ChoppySource final : public loader::SeekableSource {
 public:
  ChoppySource(std::string bytes, uint64_t max_read, uint64_t eof_at)
      : bytes_(std::move(bytes)), max_read_(max_read), eof_at_(eof_at) {}
  absl::StatusOr<uint64_t> read(void*, uint64_t) override { return 0; }
  uint64_t total_bytes() override { return bytes_.size(); }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    // Has to come before the subtraction below, which would wrap for an offset past eof_at_.
    // eof_at_ must not exceed the size of bytes_, since it is what bounds the copy.
    if (offset >= eof_at_) return 0;
    uint64_t n = std::min({len, max_read_, eof_at_ - offset});
    memcpy(dst, bytes_.data() + offset, n);
    return n;
  }

 private:
  std::string bytes_;
  uint64_t max_read_, eof_at_;
};

TEST(ContentHashTest, KnownMultihashOfAFixture) {
  // Fixed texts catch a change that would move both sides of a comparison between two computed
  // hashes.
  const std::string bytes = pattern_bytes(1000);
  EXPECT_EQ(*compute_data_multihash({kMemoryLocationCpu, bytes.data(), bytes.size(), {}}),
            "bciqfk6qniyn2ukzmest3rpzvzmyac3tqirtgogkdn44kapl6qqryewi");
  const char one = 0x2a;
  EXPECT_EQ(*compute_data_multihash_from_cpu_memory(&one, 1, 4),
            "bciqgqseiydv3c7zxikmlmxxcqb2snqdgbfghag6mp256dqijl5eu7qi");
}

TEST(ContentHashTest, FoldsLeavesIntoTheTree) {
  const std::string bytes = "0123456789";
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  auto text = compute_data_multihash_from_cpu_memory(bytes.data(), bytes.size(), 4,
                                                     [&](uint64_t d, uint64_t t) {
                                                       progress.push_back({d, t});
                                                     });
  ASSERT_TRUE(text.ok());
  // 10 bytes at 4 per leaf make leaves of 4, 4 and 2. The odd third leaf is not paired with itself
  // but moves up and joins the hash of the first two.
  const auto root = join(join(sha("0123"), sha("4567")), sha("89"));
  EXPECT_EQ(*text, common::encode_multihash(root));
  EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  loader::CpuMemorySource source(bytes.data(), bytes.size());
  auto tree = compute_tree_hash(source, bytes.size(), 4);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->multihash, *text);
  ASSERT_EQ(tree->leaf_digests.size(), 3u);
  EXPECT_EQ(tree->leaf_digests[2], sha("89"));
}

TEST(ContentHashTest, ShortReadsNeverChangeTheLeaves) {
  const std::string bytes = pattern_bytes(10);
  loader::CpuMemorySource whole(bytes.data(), bytes.size());
  const auto want = compute_tree_hash(whole, 10, 4);
  ASSERT_TRUE(want.ok());
  // Reads of at most 3 bytes fill leaf 0 as 3 + 1, leaf 1 as 3 + 1 and leaf 2 as 2.
  ChoppySource choppy(bytes, 3, 10);
  auto got = compute_tree_hash(choppy, 10, 4);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->multihash, want->multihash);
  EXPECT_EQ(got->leaf_digests, want->leaf_digests);
  // This function does not refill a leaf: 3 bytes where 4 were wanted is an error, not a shorter
  // leaf.
  EXPECT_EQ(compute_data_multihash_from_source(choppy, 10, 4).status().message(),
            "short read while hashing source");

  // Leaf 0 is read whole, leaf 1 gets bytes 4 and 5, and the next read at 6 returns 0, which ends
  // the refill loop with an error.
  ChoppySource early_eof(bytes, 100, 6);
  EXPECT_EQ(compute_tree_hash(early_eof, 10, 4).status().message(),
            "short read while computing tree hash");
  EXPECT_EQ(compute_data_multihash_from_source(early_eof, 10, 4).status().code(),
            absl::StatusCode::kDataLoss);
  EXPECT_EQ(compute_tree_hash(whole, 0, 4).status().message(), "total_size must be > 0");
  EXPECT_EQ(compute_tree_hash(whole, 10, 0).status().message(), "leaf_chunk_bytes must be > 0");
}

TEST(ContentHashTest, GpuAndCpuViewsOfEqualBytesAgree) {
  // 1000 bytes are a single short leaf; 9 MiB make leaves of 4, 4 and 1 MiB, so there is a tree to
  // fold.
  for (uint64_t size : {uint64_t{1000}, uint64_t{9} << 20}) {
    SCOPED_TRACE(size);
    const std::string bytes = pattern_bytes(size);
    void* dev = nullptr;
    ASSERT_TRUE(cuda::set_device(0).ok());
    ASSERT_TRUE(cuda::malloc(&dev, size).ok());
    ASSERT_TRUE(cuda::memcpy(dev, bytes.data(), size, cuda::cudaMemcpyHostToDevice).ok());
    auto cpu = compute_data_multihash({kMemoryLocationCpu, bytes.data(), size, {}});
    auto gpu = compute_data_multihash({kMemoryLocationGpu, dev, size, 0});
    ASSERT_TRUE(cpu.ok() && gpu.ok()) << cpu.status() << gpu.status();
    EXPECT_EQ(*cpu, *gpu);
    EXPECT_TRUE(cuda::free(dev).ok());
  }
  // The missing device is reported before the pointer is used, so a host string will do as data.
  EXPECT_EQ(compute_data_multihash({kMemoryLocationGpu, "x", 1, {}}).status().message(),
            "GPU hashing requirements not met");
  EXPECT_EQ(compute_data_multihash({kMemoryLocationCpu, nullptr, 1, {}}).status().code(),
            absl::StatusCode::kNotFound);
  EXPECT_EQ(compute_data_multihash({1, "x", 1, {}}).status().message(),
            "CPU hashing requirements not met");
}

TEST(ContentHashTest, LeafDigestsOnlyForWholeLeaves) {
  const std::string bytes = "0123456789";
  const MemoryView view{kMemoryLocationCpu, bytes.data(), 10, {}};
  // 10 / 4 gives two whole leaves, so index 2 is skipped and leaves no entry. UINT64_MAX is
  // compared with that count before any multiplication by the leaf size, which would wrap.
  auto digests = compute_canonical_leaf_digests(view, {2, 0, UINT64_MAX}, 4);
  ASSERT_TRUE(digests.ok());
  ASSERT_EQ(digests->size(), 1u);
  EXPECT_EQ((*digests)[0], sha("0123"));
  EXPECT_TRUE(compute_canonical_leaf_digests(view, {}, 0)->empty());
  EXPECT_EQ(compute_canonical_leaf_digests(view, {0}, 0).status().message(),
            "chunk_bytes must be > 0");
  // The GPU leaves are copied on the view's device; the caller stays on its own.
  ASSERT_TRUE(cuda::set_device(1).ok());
  // Needs a second device, and a cuda backend whose copy takes this host address as device memory.
  auto gpu = compute_canonical_leaf_digests({kMemoryLocationGpu, bytes.data(), 10, 0}, {1}, 4);
  ASSERT_TRUE(gpu.ok()) << gpu.status();
  EXPECT_EQ((*gpu)[0], sha("4567"));
  int device = -1;
  ASSERT_TRUE(cuda::get_device(&device).ok());
  EXPECT_EQ(device, 1);
  ASSERT_TRUE(cuda::set_device(0).ok());
}

class FakeReplica final : public IReplicaViewMemory {
 public:
  // The null owner keeps nothing alive: the test's own string has to outlast the hashing.
  HostView host_view() const override { return {base, nullptr}; }
  absl::StatusOr<GpuAllocationView> gpu_allocation_view() const override {
    return absl::FailedPreconditionError("GPU allocation not available");
  }
  const void* base = nullptr;
};

TEST(ContentHashTest, HashesReplicaViewsThroughTheSeam) {
  std::string bytes = pattern_bytes(1000);
  FakeReplica replica;
  EXPECT_FALSE(hash_replica_view(replica, kMemoryLocationCpu, 1000, {}).has_value());
  replica.base = bytes.data();
  EXPECT_EQ(hash_replica_view(replica, kMemoryLocationCpu, 1000, {}),
            "bciqfk6qniyn2ukzmest3rpzvzmyac3tqirtgogkdn44kapl6qqryewi");
  EXPECT_FALSE(hash_replica_view(replica, kMemoryLocationCpu, 0, {}).has_value());
  // Without a device the replica is not asked at all; with device 0 its refused allocation also
  // comes back as no value rather than as an error.
  EXPECT_FALSE(hash_replica_view(replica, kMemoryLocationGpu, 1000, {}).has_value());
  EXPECT_FALSE(hash_replica_view(replica, kMemoryLocationGpu, 1000, 0).has_value());
}

}  // namespace
}  // namespace marrowgate::store::verification
