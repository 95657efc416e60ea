#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/replica/collective/collective_records.h"
#include "core/store/replica/collective/mapped_tensor_jobs.h"

// Small GPU steps, and the time format of their timing lines, that the local batched and the
// collective loads share.
namespace marrowgate::store::replica {

// A duration as the timing lines print it: seconds with six decimals.
inline std::string seconds_text(absl::Duration d) {
  return absl::StrFormat("%.6f", absl::ToDoubleSeconds(d));
}

// The pinned slices of a collective run, back to the pool when the object goes.
class PinnedSlice {
 public:
  explicit PinnedSlice(std::shared_ptr<common::memory::PinnedBufferPool> pool)
      : pool_(std::move(pool)) {}
  PinnedSlice(const PinnedSlice&) = delete;
  PinnedSlice& operator=(const PinnedSlice&) = delete;
  ~PinnedSlice() {
    if (!buffers_.empty()) pool_->deallocate(buffers_);
  }
  // Whether `bytes` were taken within `wait`, as one slice per chunk (nothing when not);
  // data() is the first.
  bool take(uint64_t bytes, std::chrono::milliseconds wait, const std::string& context) {
    return pool_->allocate(bytes, &buffers_, wait, context) == 0 && !buffers_.empty();
  }
  void* data() const { return buffers_.front(); }

 private:
  const std::shared_ptr<common::memory::PinnedBufferPool> pool_;
  std::vector<void*> buffers_;
};

// Runs `fn(stream)` on a fresh non-blocking stream of `device`, then synchronises and destroys it;
// the stream goes on every path and the first failure is returned. It is synchronised after a
// failure too: a failed step may leave a copy queued, which must end before the buffers it
// reads or writes go.
template <typename Fn>
absl::Status on_own_stream(int32_t device, Fn fn) {
  MG_RETURN_IF_ERROR(cuda::set_device(device));
  cuda::cudaStream_t stream = nullptr;
  MG_RETURN_IF_ERROR(cuda::stream_create_with_flags(&stream, cuda::cudaStreamNonBlocking));
  absl::Status status = fn(stream);
  absl::Status synced = cuda::stream_synchronize(stream);
  if (status.ok()) status = synced;
  absl::Status destroyed = cuda::stream_destroy(stream);
  return status.ok() ? destroyed : status;
}

// The bytes of [0, size) of participant `slot`'s destination that no job writes: the alignment
// gaps between tensors, which the generic load writes as zeros. Left alone they keep whatever the
// device memory held before, and the replica's bytes differ from the artifact's (its hash fails,
// or a reader sees an earlier user's bytes).
std::vector<ByteInterval> uncovered_destination_bytes(const std::vector<CollectiveTensorJob>& jobs,
                                                      size_t slot, uint64_t size);

// Zeroes those bytes of the destination at `device_ptr` on `device` (nothing for no gaps).
absl::Status zero_destination_bytes(const std::vector<ByteInterval>& gaps, uint64_t device_ptr,
                                    int32_t device);

// The bytes from `device_ptr` to the end of `allocation`, 0 when the address is not inside it.
uint64_t destination_limit(const common::memory::GpuDeviceMemory* allocation, uint64_t device_ptr);

}  // namespace marrowgate::store::replica
