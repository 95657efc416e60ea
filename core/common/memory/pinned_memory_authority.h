#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "core/common/memory/pinned_buffer_pool.h"

namespace marrowgate::common::memory {

// Owner of the daemon's pinned host memory, divided into named classes, each one
// PinnedBufferPool with its own slice and pool size. create() validates the classes and builds
// the pools (in parallel when there are several); ensure_host_registered() page-locks them all.
//
// Immutable after create(): lookups take no lock, and every pool guards its own state. The pools
// are shared and outlive the authority for as long as someone holds them.
class PinnedMemoryAuthority {
 public:
  struct ClassConfig {
    std::string name;               // non-empty, unique
    uint64_t slice_bytes = 0;       // > 0, a multiple of 4096
    uint64_t pool_bytes = 0;        // > 0, a multiple of slice_bytes
    bool rdma_preregister = false;  // read by users of class_config(); not acted on here
    int32_t numa_node = -1;         // negative: no binding
    bool numa_prefault = false;
  };

  struct Config {
    uint64_t total_bytes = 0;  // overwritten by create() with the sum of pool_bytes
    absl::Duration allocation_timeout = absl::Seconds(30);  // carried for the pools' users
    std::vector<ClassConfig> classes;                       // in configuration order
    bool defer_host_registration =
        false;  // true: pools page-locked later by ensure_host_registered
  };

  // Fails with INVALID_ARGUMENT for an empty or invalid class list (the first failing check of
  // the first failing class), and with INTERNAL when a pool cannot be built. With exactly one
  // class the pool is bound to the class's NUMA node; with several, pools are built in parallel
  // and not bound.
  static absl::StatusOr<std::shared_ptr<PinnedMemoryAuthority>> create(Config config);

  PinnedMemoryAuthority(const PinnedMemoryAuthority&) = delete;
  PinnedMemoryAuthority& operator=(const PinnedMemoryAuthority&) = delete;

  // INVALID_ARGUMENT "Unknown pinned_memory class: " + name when no class has exactly that name.
  absl::StatusOr<std::shared_ptr<PinnedBufferPool>> pool_for_class(absl::string_view name) const;
  absl::StatusOr<ClassConfig> class_config(absl::string_view name) const;
  std::vector<std::string> class_names() const;

  uint64_t total_bytes() const { return config_.total_bytes; }
  absl::Duration allocation_timeout() const { return config_.allocation_timeout; }
  // Sum over the pools of total_slices x chunk_size.
  uint64_t committed_bytes() const;

  // Page-locks every pool not yet registered, in parallel when there are several. Returns the
  // first failure in class order; pools that succeeded stay registered, so a repeated call
  // registers only the rest.
  absl::Status ensure_host_registered();

 private:
  explicit PinnedMemoryAuthority(Config config) : config_(std::move(config)) {}

  absl::Status build_pools_();
  int index_of_(absl::string_view name) const;

  Config config_;
  std::vector<ClassConfig> classes_;
  std::vector<std::shared_ptr<PinnedBufferPool>> pools_;
};

}  // namespace marrowgate::common::memory
