#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "core/common/executor.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/memory/memory_location.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/streaming_pinned_buffer.h"
#include "core/common/otel/metrics.h"
#include "core/store/materialization/dataplane/runtime/data_plane.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/records/replica_key.h"
#include "core/store/replica/unified_memory_authority.h"

namespace marrowgate::store::replica {

// The controller's two transfer settings: the first is carried and read by nothing; the second is
// the longest wait for pinned slices, in milliseconds.
struct TransferSettings {
  uint64_t reserved = 0;
  uint64_t pinned_wait_ms = 0;
};

// Lets one host-to-device transfer run per GPU at a time, process-wide, and counts the transfers
// holding each GPU for the gauge mw_tx_inflight_copies_gauge. Waiters block on a condition
// variable (the mutex is released while they wait) and are woken one at a time.
class DeviceTransferLock {
 public:
  static DeviceTransferLock& instance();

  void acquire(int32_t ordinal);
  void release(int32_t ordinal);
  // Transfers holding the GPU now (0 or 1).
  int32_t inflight(int32_t ordinal) const;

  // Holds the GPU's lock from construction to destruction.
  class Guard {
   public:
    explicit Guard(int32_t ordinal) : ordinal_(ordinal) { instance().acquire(ordinal_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { instance().release(ordinal_); }

   private:
    const int32_t ordinal_;
  };

 private:
  struct Record {
    bool busy = false;
    absl::CondVar cv;
  };
  void add_inflight_(int32_t ordinal, int32_t delta) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  static void observe_(common::otel::IObserverResult& result, void* state);

  mutable absl::Mutex mu_;
  absl::flat_hash_map<int32_t, std::unique_ptr<Record>> records_ ABSL_GUARDED_BY(mu_);
  mutable absl::Mutex count_mu_ ABSL_ACQUIRED_AFTER(mu_);
  absl::flat_hash_map<int32_t, int32_t> inflight_ ABSL_GUARDED_BY(count_mu_);
  std::shared_ptr<common::otel::IObservableGauge> gauge_ ABSL_GUARDED_BY(mu_);
};

// Makes the GPU current and waits for all its work. InvalidArgument for a negative ordinal.
absl::Status synchronize_device(int32_t ordinal, absl::string_view context, uint64_t bytes);

// Copies `total` bytes of the replica's host region (offset 0, pinned through the authority's
// direct-write windows when there is an authority, else `host_source`) to `destination` on the
// GPU through the slots of `buffer` (initialised), keeping at most one copy per slot in flight.
// Returns only when no copy of its own is in flight; the first error wins.
absl::Status perform_copy_cpu_to_gpu_streaming(
    int32_t ordinal, std::shared_ptr<common::memory::StreamingPinnedBuffer> buffer,
    void* destination, uint64_t total, const void* host_source,
    std::shared_ptr<UnifiedMemoryAuthority> authority, const loading::ReplicaKey& key);

// Copies `total` bytes from `source` on the GPU into the replica's host region (offset 0) through
// the slots of `buffer` (initialised): each piece is written with the authority's write_cpu_span
// when its copy completes. Returns only when every piece it submitted has completed and been
// written (or has failed); the first error wins.
absl::Status perform_copy_gpu_to_cpu_streaming(
    const std::string& artifact_id, int32_t ordinal,
    std::shared_ptr<common::memory::StreamingPinnedBuffer> buffer, const void* source,
    uint64_t total, std::shared_ptr<UnifiedMemoryAuthority> authority,
    const loading::ReplicaKey& key);

// Moves bytes into one replica's memory: pumps a load plan's ranges from a source into the
// replica's GPU memory or host region, and copies between the host region and GPU memory.
// Thread-safe: execute and the host-to-GPU copy make their own pinned buffer, adapter and sink;
// GPU-to-host copies share the service's own streaming buffer (max(streaming chunk count, 1)
// slots, made with the service when it has a pool), which holds its pinned slices only while one
// of them runs. GPU transfers take the GPU's DeviceTransferLock for their whole run.
class TransferService {
 public:
  TransferService(std::shared_ptr<common::memory::PinnedBufferPool> pool,
                  std::shared_ptr<UnifiedMemoryAuthority> authority, loading::ReplicaKey key,
                  TransferSettings settings, uint64_t streaming_chunk_count);

  // Pumps the plan's ranges from `source` into the target at the same offsets. A host target is
  // written straight into the region where the source can write directly (one reader per unit of
  // concurrency), else through pinned chunks; a GPU target goes through pinned
  // chunks and host-to-device copies, bounded by the allocation. A sink close error or fewer
  // bytes than planned fail the call.
  absl::Status execute(const LoadPlan& plan, common::memory::MemoryLocation target,
                       loader::SeekableSource* source, int32_t concurrency,
                       common::Executor::KeepAlive executor, void* gpu_ptr,
                       std::shared_ptr<common::memory::GpuDeviceMemory> memory, int32_t ordinal);

  // Slots for a streaming buffer of `bytes`: never more than the slices of data nor than the
  // configured streaming chunk count, at least 1.
  uint64_t streaming_chunk_count(uint64_t bytes) const;

  absl::Status copy_cpu_to_gpu_streaming(int32_t ordinal, void* destination, uint64_t bytes);
  absl::Status copy_gpu_to_cpu_streaming(int32_t ordinal, const void* source, uint64_t bytes);

  const std::shared_ptr<common::memory::PinnedBufferPool>& pool() const { return pool_; }
  // Whether the service holds its own streaming buffer (it has none without a pool, and then
  // refuses GPU-to-host copies).
  bool has_streaming_buffer() const { return own_buffer_ != nullptr; }

 private:
  std::unique_ptr<loader::PositionedSink> build_sink_(
      common::memory::MemoryLocation location, void* gpu_ptr,
      std::shared_ptr<common::memory::GpuDeviceMemory> memory, int32_t ordinal);
  uint64_t slice_bytes_() const;
  uint64_t layout_chunk_bytes_() const;
  // A new buffer of streaming_chunk_count(bytes) slots, initialised with the pinned wait.
  absl::StatusOr<std::shared_ptr<common::memory::StreamingPinnedBuffer>> make_buffer_(
      uint64_t bytes, const char* operation, int32_t ordinal,
      const std::optional<uint64_t>& session) const;

  // The own buffer's slices are taken by the first GPU-to-host copy that finds it unused and
  // given back by the last one to end: held for the service's life, they would be kept from
  // every other load of the shared pool by each replica that once copied to the host.
  absl::Status begin_own_buffer_use_(int32_t ordinal);
  void end_own_buffer_use_();

  const std::shared_ptr<common::memory::PinnedBufferPool> pool_;
  const std::shared_ptr<UnifiedMemoryAuthority> authority_;
  const loading::ReplicaKey key_;
  const TransferSettings settings_;
  const uint64_t streaming_chunk_count_;
  const std::shared_ptr<common::memory::StreamingPinnedBuffer> own_buffer_;  // null without a pool
  absl::Mutex own_mu_;
  uint64_t own_users_ ABSL_GUARDED_BY(own_mu_) = 0;  // GPU-to-host copies using own_buffer_
};

}  // namespace marrowgate::store::replica
