/*
 * Copies a byte range of a tensor into a staging buffer and returns that buffer's address, which
 * is then the caller's handle for releasing it. One stager copies between device addresses into a
 * slice of the VRAM pool; the other copies host memory into a chunk of a pinned pool and records
 * how long the steps took. Both keep a map, guarded by their own mutex, from the exposed address
 * to what the pool needs back. A buffer stays out until release_staged_buffer() is called with
 * that address.
 */
#include "core/communicator/transport/memory_stager.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {
namespace {

// The mem_type() a tensor must report for GpuVramRdmaStager to accept it.
constexpr int kGpuMemory = 1;

int64_t since_us(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

class NoOpLeaseHandle final : public HostPinnedCpuStager::LeaseHandle {};

// Hands out a handle that holds nothing, so stage() can run its lease step without any real lease
// behind it.
class NoOpLeaseProvider final : public HostPinnedCpuStager::LeaseProvider {
 public:
  std::unique_ptr<HostPinnedCpuStager::LeaseHandle> acquire_lease(const std::string&, uint64_t,
                                                                  uint64_t) override {
    return std::make_unique<NoOpLeaseHandle>();
  }
};

}  // namespace

// ---- GpuVramRdmaStager ----

GpuVramRdmaStager::GpuVramRdmaStager(std::shared_ptr<GpuVramStagingPool> pool)
    : pool_(std::move(pool)) {
  CHECK(pool_ != nullptr) << "GpuVramRdmaStager requires a non-null pool";
}

// Arguments are checked before a slice is taken, so a refused request costs the pool nothing. From
// acquire() on, each error return must first give the slice back, or it would stay out for good.
// The stage mode is ignored.
absl::StatusOr<void*> GpuVramRdmaStager::stage(std::shared_ptr<transport::PartitionTensor> tensor,
                                               uint64_t offset, uint64_t bytes, StageMode) {
  if (bytes == 0 || bytes > pool_->slice_bytes()) {
    return absl::InvalidArgumentError("GpuVramRdmaStager: bytes must be within (0, slice_bytes]");
  }
  // Written as a subtraction because offset + bytes could wrap around; the first test keeps the
  // subtraction itself from wrapping. For a 100-byte tensor, offset 90 with 20 bytes is refused,
  // since 20 > 10.
  if (offset > tensor->bytes() || bytes > tensor->bytes() - offset) {
    return absl::InvalidArgumentError("GpuVramRdmaStager: staging beyond tensor bounds");
  }
  if (tensor->mem_type() != kGpuMemory) {
    return absl::InvalidArgumentError("GpuVramRdmaStager requires GPU tensors");
  }
  absl::StatusOr<VramSlice> slice = pool_->acquire();
  if (!slice.ok()) return slice.status();
  // A failed release is logged, not returned, so the caller still sees the error that ended the
  // staging.
  auto give_back = [&](const char* what) {
    absl::Status status = pool_->release(slice->index);
    if (!status.ok()) LOG(WARNING) << what << status;
  };
  const int t = tensor->device_id;
  const int p = pool_->device_id();
  // A negative id on either side counts as unspecified and matches anything.
  if (t != p && t >= 0 && p >= 0) {
    give_back("GpuVramRdmaStager failed to release slice after device mismatch: ");
    return absl::InvalidArgumentError(absl::StrCat("GpuVramRdmaStager tensor device id ", t,
                                                   " does not match pool device id ", p));
  }
  // The tensor's device wins, then the pool's, then 0: tensor -1 with pool 1 gives 1, and both
  // negative gives 0.
  int device = t >= 0 ? t : p;
  if (device < 0) device = 0;
  // The caller's current device is restored when the copy is done: a thread left on the pool's
  // device would make its caller's next allocation or copy land on that GPU.
  const cuda::DeviceGuard guard(device);
  if (!guard.status().ok()) {
    give_back("GpuVramRdmaStager failed to release slice after device error: ");
    return guard.status();
  }
  absl::Status status = cuda::memcpy(slice->address, static_cast<const char*>(tensor->addr()) + offset, bytes,
                        cuda::cudaMemcpyDeviceToDevice);
  if (!status.ok()) {
    give_back("GpuVramRdmaStager failed to release slice after copy error: ");
    return status;
  }
  // Recorded after the copy has succeeded, so a failed call leaves no entry behind.
  absl::MutexLock lock(&mu_);
  slices_[slice->address] = slice->index;
  return slice->address;
}

absl::Status GpuVramRdmaStager::release_staged_buffer(void* exposed_ptr) {
  CHECK(exposed_ptr != nullptr) << "release_staged_buffer of a null pointer";
  int32_t index = -1;
  {
    // The entry must go before the slice returns to the pool. In the other order, another thread
    // could acquire the same slice and record its address, and the late erase would remove that
    // new entry. A second release of the pointer finds no entry and gets NotFound.
    absl::MutexLock lock(&mu_);
    auto it = slices_.find(exposed_ptr);
    if (it == slices_.end()) return absl::NotFoundError("GpuVramRdmaStager: exposed ptr not found");
    index = it->second;
    slices_.erase(it);
  }
  return pool_->release(index);
}

std::optional<StagingRegion> GpuVramRdmaStager::find_staging_region(const void* address) {
  CHECK(address != nullptr) << "find_staging_region of a null pointer";
  std::optional<StagingRegion> region = pool_->region();
  if (!region) return std::nullopt;
  const char* base = static_cast<const char*>(region->base);
  const char* addr = static_cast<const char*>(address);
  // The range is half open: the address at base + length is already outside.
  if (addr < base || addr >= base + region->length) return std::nullopt;
  return region;
}

// ---- HostPinnedCpuStager ----

const std::shared_ptr<HostPinnedCpuStager::LeaseProvider>&
HostPinnedCpuStager::no_op_lease_provider() {
  // The heap-allocated pointer is never destroyed, so the returned reference stays valid even
  // while other statics are torn down at exit.
  static const auto* const provider =
      new std::shared_ptr<LeaseProvider>(std::make_shared<NoOpLeaseProvider>());
  return *provider;
}

// The initializers run before the CHECK, so chunk_size_ has to tolerate a null pool for the CHECK
// message to be reached. It reads the member pool_, since the parameter has been moved from; pool_
// must therefore be declared before chunk_size_.
HostPinnedCpuStager::HostPinnedCpuStager(std::shared_ptr<common::memory::PinnedBufferPool> pool,
                                         uint64_t capacity)
    : pool_(std::move(pool)),
      chunk_size_(pool_ == nullptr ? 0 : pool_->chunk_size()),
      capacity_(capacity) {
  CHECK(pool_ != nullptr) << "HostPinnedCpuStager requires a non-null pool";
}

// A stage() already running keeps its own reference to the previous provider; the new one applies
// to calls that read it later. Null turns the lease step off.
void HostPinnedCpuStager::set_lease_provider(std::shared_ptr<LeaseProvider> provider) {
  absl::MutexLock lock(&mu_);
  lease_provider_ = std::move(provider);
}

absl::StatusOr<void*> HostPinnedCpuStager::stage(std::shared_ptr<transport::PartitionTensor> tensor,
                                                 uint64_t offset, uint64_t bytes, StageMode mode) {
  const auto start = std::chrono::steady_clock::now();
  if (bytes == 0 || bytes > chunk_size_) {
    return absl::InvalidArgumentError("bytes must be in [1, chunk_size]");
  }
  // The tensor's bounds guard the copy below: a range past its end would read foreign memory.
  if (offset > tensor->bytes() || bytes > tensor->bytes() - offset) {
    return absl::InvalidArgumentError("HostPinnedCpuStager: staging beyond tensor bounds");
  }
  // An early exit, not a reservation: another thread can take the last buffer after this test, and
  // the call then ends in ResourceExhausted below instead of Unavailable.
  if (mode == kStageModeFailFast && pool_->free_bytes() < chunk_size_) {
    return absl::UnavailableError("PinnedBufferPool has no free buffers");
  }
  Record record;
  const auto alloc_start = std::chrono::steady_clock::now();
  // A whole chunk is requested however small bytes is.
  if (pool_->allocate(chunk_size_, &record.buffers, std::chrono::milliseconds(0)) != 0 ||
      record.buffers.empty()) {
    return absl::ResourceExhaustedError("PinnedBufferPool out of buffers for staging");
  }
  record.timings.alloc_us = since_us(alloc_start);
  void* exposed = record.buffers.front();

  std::shared_ptr<LeaseProvider> provider;
  {
    // The provider is copied under the lock and called outside it, so a slow acquire_lease() does
    // not hold up releases or timing lookups.
    absl::MutexLock lock(&mu_);
    provider = lease_provider_;
  }
  std::unique_ptr<LeaseHandle> lease;
  const auto lease_start = std::chrono::steady_clock::now();
  if (provider != nullptr) lease = provider->acquire_lease(tensor->key(), offset, bytes);
  record.timings.lease_us = since_us(lease_start);

  const auto copy_start = std::chrono::steady_clock::now();
  std::memcpy(exposed, static_cast<const char*>(tensor->addr()) + offset, bytes);
  record.timings.memcpy_us = since_us(copy_start);
  // Measured from entry, so it also covers the checks and can exceed the sum of the three parts.
  record.timings.total_us = since_us(start);
  record.timings.bytes = bytes;
  {
    absl::MutexLock lock(&mu_);
    // The record is complete before it is moved into the map; from here on, stage_timings() and
    // release_staged_buffer() can find it by the exposed address.
    records_.insert_or_assign(exposed, std::move(record));
  }
  lease.reset();  // the lease covers the copy only
  return exposed;
}

absl::Status HostPinnedCpuStager::release_staged_buffer(void* exposed_ptr) {
  CHECK(exposed_ptr != nullptr) << "release_staged_buffer of a null pointer";
  std::vector<void*> buffers;
  {
    // As in the VRAM stager, the record is removed before the buffers go back, so a chunk reused
    // at once by another stage() cannot lose its new record.
    absl::MutexLock lock(&mu_);
    auto it = records_.find(exposed_ptr);
    if (it == records_.end()) {
      return absl::InvalidArgumentError(
          "Unknown exposed_ptr for HostPinnedCpuStager::release_staged_buffer");
    }
    buffers = std::move(it->second.buffers);
    records_.erase(it);
  }
  if (pool_->deallocate(buffers) != 0) {
    return absl::InternalError("Failed to deallocate pinned buffers");
  }
  return absl::OkStatus();
}

std::optional<StagingRegion> HostPinnedCpuStager::find_staging_region(const void* address) {
  CHECK(address != nullptr) << "find_staging_region of a null pointer";
  auto region = pool_->find_region(address);
  if (!region) return std::nullopt;
  return StagingRegion{region->base, region->length};
}

// Timings live as long as the staged buffer; after its release, or for an unknown address, the
// result is nullopt.
std::optional<StageTimings> HostPinnedCpuStager::stage_timings(const void* exposed_ptr) const {
  absl::MutexLock lock(&mu_);
  auto it = records_.find(exposed_ptr);
  if (it == records_.end()) return std::nullopt;
  return it->second.timings;
}

}  // namespace marrowgate::communicator::engine
