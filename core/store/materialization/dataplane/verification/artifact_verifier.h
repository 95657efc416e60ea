#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/common/executor.h"
#include "core/store/materialization/dataplane/verification/verification_metadata.h"

// Computes the verification values of bytes held in host or GPU memory and checks bytes against
// recorded values at a depth: level 0 key points, 1 adds the sixteen samples, 2 adds the eight
// segment hashes, 3 and above add the full hash. Generation depends only on the bytes and the
// level, never on how they are split into buffers. Reentrant.
//
// Both may be given an executor (empty: none), with the same results and messages as without:
// verify then hashes the segments of host bytes by tasks on it beside the calling thread, each
// segment whole by one thread; generation reads blocks (of host or GPU memory) ahead of its
// in-order pass with tasks on it. The calling thread never waits for a task that has not started, so a saturated or stopped
// executor only slows it down.
//
// The hash chains: the bytes are cut into eight segments (the last takes the remainder), each cut
// into blocks of kChainBlockBytes from its start (its last block may be shorter). A segment's hash
// is XXH64 over its blocks in order, each seeded with the hash of the one before (0 for the
// first); the full hash chains the same way over every block of every segment in order.
//
// `hashed` (may be null) gives the chains of exactly these bytes, computed elsewhere (while they
// were written): generation takes them instead of hashing (when they hold the full chain), and
// verify compares them in place of its own, with the same results and messages as when it
// hashes.
namespace marrowgate::store::loader::verification {

inline constexpr uint64_t kChainBlockBytes = 262144;
inline constexpr int kChainSegments = 8;

struct SegmentBounds {
  uint64_t start, end;
};
// Segment `s` of a byte space of `total` bytes.
inline SegmentBounds segment_bounds(uint64_t total, int s) {
  const uint64_t width = total / kChainSegments;
  return {s * width, s == kChainSegments - 1 ? total : (s + 1) * width};
}

struct ChainHashes {
  std::array<uint64_t, kChainSegments> segment_hashes{};
  std::optional<uint64_t> full_hash;  // absent when only the segments were hashed
};

class ArtifactVerifier {
 public:
  static absl::StatusOr<VerificationInfo> generate_verification_info(
      const std::vector<const void*>& data_ptrs, const std::vector<uint64_t>& data_sizes,
      int32_t device, int level, const common::Executor::KeepAlive& executor = {},
      const ChainHashes* hashed = nullptr);
  static absl::Status verify(const std::vector<const void*>& data_ptrs,
                             const std::vector<uint64_t>& data_sizes,
                             const VerificationInfo& expected, int level, int32_t device,
                             const common::Executor::KeepAlive& executor = {},
                             const ChainHashes* hashed = nullptr);
  static absl::Status verify_key_points(const std::vector<const void*>& data_ptrs,
                                        const std::vector<uint64_t>& data_sizes,
                                        const VerificationInfo& expected, int32_t device);
};

}  // namespace marrowgate::store::loader::verification
