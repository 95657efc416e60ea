#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/store/records/store_engine_options.h"

// The stable DRAM tier's account and the host memory figures it is sized from.
namespace marrowgate::store {

using MemoryTierSettings = MemoryTiersConfig;

struct MemoryTierBudgetSnapshot {
  uint64_t stable_total_bytes = 0;
  uint64_t stable_used_bytes = 0;
  uint64_t preemptible_limit_bytes = 0;
  uint64_t preemptible_resident_bytes = 0;
  double refaults_per_second = 0;
  uint64_t refault_latency_p99_ns = 0;
};

// How many bytes stable leases may hold and hold, how much preemptible host memory is still
// resident, and how often and how slowly reclaimed preemptible chunks come back. Shared by every
// memory authority it is attached to and by the store engine. Thread-safe: one mutex guards the
// used bytes and the latency samples (a leaf in every lock order: authorities call in with their
// own mutex held); the refault count and the resident figure are atomics.
// ResourceExhausted "Insufficient stable bytes: requested=.. used=.. total=..", followed by what
// the operator can do: the tier is the configuration key engine.memory_tiers.stable_bytes.
absl::Status insufficient_stable_bytes(uint64_t requested, uint64_t used, uint64_t total);

class MemoryTierBudget {
 public:
  // The time source of the refault rate; tests pass their own. Not owned; must outlive the budget.
  using Clock = absl::Time (*)();

  MemoryTierBudget(uint64_t stable_total_bytes, uint64_t preemptible_limit_bytes,
                   Clock clock = nullptr);
  MemoryTierBudget(const MemoryTierBudget&) = delete;
  MemoryTierBudget& operator=(const MemoryTierBudget&) = delete;

  // 0 always succeeds. ResourceExhausted insufficient_stable_bytes(...) when the bytes do not
  // fit; nothing is reserved then.
  absl::Status reserve_stable_bytes(uint64_t bytes);
  // Never below 0.
  void release_stable_bytes(uint64_t bytes);
  void set_preemptible_resident_bytes(uint64_t bytes);
  void count_refault();
  // Keeps the last 256 samples; 0 is ignored.
  void record_refault_latency(uint64_t nanoseconds);

  MemoryTierBudgetSnapshot snapshot() const;

  static constexpr size_t kMaxLatencySamples = 256;

 private:
  const uint64_t stable_total_bytes_;
  const uint64_t preemptible_limit_bytes_;
  const Clock clock_;
  const absl::Time start_time_;
  std::atomic<uint64_t> preemptible_resident_bytes_{0};
  std::atomic<uint64_t> refault_count_{0};

  mutable absl::Mutex mu_;
  uint64_t stable_used_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<uint64_t> latency_samples_ ABSL_GUARDED_BY(mu_);  // oldest first
};

// The budget of the configured tiers for a host of `host_bytes` of which `pinned_pool_bytes` are
// taken by the pinned pool. InvalidArgument when the pool exceeds the host, stable_bytes is 0, or
// stable_bytes exceeds what is left.
absl::StatusOr<std::shared_ptr<MemoryTierBudget>> make_memory_tier_budget(
    const MemoryTierSettings& settings, uint64_t host_bytes, uint64_t pinned_pool_bytes,
    MemoryTierBudget::Clock clock = nullptr);

// Where the host memory readers look; tests point them at a tree of their own.
struct HostMemoryFiles {
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
  std::filesystem::path meminfo = "/proc/meminfo";
};

// The memory controller's limit (cgroup v2 memory.max, then v1 memory/memory.limit_in_bytes, a
// value below 2^60 being a limit), else MemTotal. Unavailable when nothing can be read. Reads the
// files afresh on every call.
absl::StatusOr<uint64_t> host_memory_capacity(const HostMemoryFiles& files = {});

// The limit minus the working set (usage minus inactive file pages) of the memory controller
// (v2, then v1), else MemAvailable. Unavailable when nothing can be read.
absl::StatusOr<uint64_t> host_memory_available(const HostMemoryFiles& files = {});

}  // namespace marrowgate::store
