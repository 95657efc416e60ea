#pragma once

#include <cstdint>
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
// Both may be given an executor (empty: none) for host bytes, with the same results and messages
// as without: verify then hashes the segments by tasks on it beside the calling thread, each
// segment whole by one thread; generation reads blocks ahead of its in-order pass with tasks on
// it. The calling thread never waits for a task that has not started, so a saturated or stopped
// executor only slows it down.
namespace marrowgate::store::loader::verification {

class ArtifactVerifier {
 public:
  static absl::StatusOr<VerificationInfo> generate_verification_info(
      const std::vector<const void*>& data_ptrs, const std::vector<uint64_t>& data_sizes,
      int32_t device, int level, const common::Executor::KeepAlive& executor = {});
  static absl::Status verify(const std::vector<const void*>& data_ptrs,
                             const std::vector<uint64_t>& data_sizes,
                             const VerificationInfo& expected, int level, int32_t device,
                             const common::Executor::KeepAlive& executor = {});
  static absl::Status verify_key_points(const std::vector<const void*>& data_ptrs,
                                        const std::vector<uint64_t>& data_sizes,
                                        const VerificationInfo& expected, int32_t device);
};

}  // namespace marrowgate::store::loader::verification
