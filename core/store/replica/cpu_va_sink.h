#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/runtime/data_plane.h"
#include "core/store/records/replica_key.h"
#include "core/store/replica/unified_memory_authority.h"

// The sink through which a load writes into a replica's host region: positioned writes go to the
// memory authority's write_cpu_span, and direct-writing sources get windows of the region from
// the plan function (the transfer service forwards to the authority's prepare_direct_write,
// whose grant pins the chunks while the source writes).
//
// write_at and plan_direct_write keep no state and may run on several pump threads at once;
// write (the sequential cursor) is for one writer. The sink keeps the authority alive.
namespace marrowgate::store::replica {

class CpuVaSink final : public loader::Sink,
                        public loader::PositionedSink,
                        public loader::DirectWriteCapable {
 public:
  using PlanDirectWriteFn = std::function<absl::StatusOr<loader::DirectWriteGrant>(
      const loader::ByteRange* ranges, size_t count)>;
  struct Params {
    std::shared_ptr<UnifiedMemoryAuthority> authority;  // null: every write fails
    loading::ReplicaKey key;
    PlanDirectWriteFn plan_direct_write_fn;  // empty: plan_direct_write fails
    uint64_t total_size = 0;                 // a write must end at or before it
  };

  explicit CpuVaSink(Params params);

  // InvalidArgument "CpuVaSink: write would exceed total size" (overflow-safe), FailedPrecondition
  // "CpuVaSink: UMA handle is null", else write_cpu_span's result.
  absl::Status write_at(uint64_t offset, const void* src, uint64_t len) override;
  // write_at at the cursor; the cursor moves only on success.
  absl::Status write(const void* src, uint64_t len) override;
  // Always OK: the pumps and the load session account for completeness.
  absl::Status close() override;
  absl::StatusOr<loader::DirectWriteGrant> plan_direct_write(const loader::ByteRange* ranges,
                                                             size_t count) override;
  bool takes_concurrent_direct_writes() const override { return true; }

  // Bytes accepted by write_at (direct writes bypass the sink).
  uint64_t bytes_written() const { return bytes_written_.load(std::memory_order_relaxed); }

 private:
  const Params params_;
  uint64_t cursor_ = 0;
  std::atomic<uint64_t> bytes_written_{0};
};

}  // namespace marrowgate::store::replica
