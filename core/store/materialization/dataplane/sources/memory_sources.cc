/*
 * Serves byte ranges out of host or device memory that is already filled. A range is first clamped
 * to the end of the memory, so one that starts at or past the end delivers 0 bytes with an OK
 * status. In both classes the sequential read is read_at at the cursor, which then moves by the
 * count delivered. No lock guards the cursor, so sequential reads of one source need one caller at
 * a time; read_at leaves the cursor alone.
 */
#include "core/store/materialization/dataplane/sources/memory_sources.h"

#include <algorithm>
#include <cstring>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "glog/logging.h"

namespace marrowgate::store::loader {
namespace {

int64_t us_since(absl::Time t) { return absl::ToInt64Microseconds(absl::Now() - t); }

// A total of 0 or less, from a very short copy or a clock that was set back, gives 0.0 instead of
// a division by zero. For 512 MiB in 250000 us the result is 512 / 0.25 = 2048.
double mib_per_s(uint64_t n, int64_t total_us) {
  return total_us > 0 ? (static_cast<double>(n) / (1 << 20)) / (total_us / 1e6) : 0.0;
}

}  // namespace

CpuMemorySource::CpuMemorySource(gsl::not_null<const void*> base, uint64_t size)
    : base_(static_cast<const uint8_t*>(base.get())), size_(size) {}

absl::StatusOr<uint64_t> CpuMemorySource::read(void* dst, uint64_t len) {
  MG_ASSIGN_OR_RETURN(uint64_t n, read_at(cursor_, dst, len));
  cursor_ += n;
  return n;
}

absl::StatusOr<uint64_t> CpuMemorySource::direct_write(uint64_t src_offset, uint64_t dst_offset,
                                                       uint64_t length,
                                                       const DirectWriteGrant& grant) {
  if (src_offset >= size_) return 0;
  // The check above keeps this subtraction from wrapping. With size_ 100, src_offset 90 and length
  // 50, n is 10.
  const uint64_t n = std::min(size_ - src_offset, length);
  absl::Status written =
      for_each_window_piece(
          grant, dst_offset, n,
          [&](uint8_t* to, uint64_t done, uint64_t m) {
            // `to` already points at this piece's destination, so only the source side is shifted
            // by done.
            std::memcpy(to, base_ + src_offset + done, m);
            return absl::OkStatus();
          },
          /*in_place_when_warm=*/true);
  if (!written.ok()) return written;
  return n;
}

absl::StatusOr<uint64_t> CpuMemorySource::read_runs_at(uint64_t offset, uint64_t len, uint8_t*,
                                                       uint64_t, RunConsumer consume) {
  if (offset >= size_ || len == 0) return 0;
  const uint64_t n = std::min(size_ - offset, len);
  // The consumer gets a pointer into the source memory itself, in a single call, so the scratch
  // arguments stay unused.
  consume(base_ + offset, n);
  return n;
}

absl::StatusOr<uint64_t> CpuMemorySource::read_at(uint64_t offset, void* dst, uint64_t len) {
  if (offset >= size_ || len == 0) return 0;
  const absl::Time t0 = absl::Now();
  const uint64_t n = std::min(size_ - offset, len);
  const absl::Time t1 = absl::Now();
  std::memcpy(dst, base_ + offset, n);
  const absl::Time t2 = absl::Now();
  if (VLOG_IS_ON(2)) {
    const int64_t memcpy_us = absl::ToInt64Microseconds(t2 - t1);
    const int64_t total_us = us_since(t0);
    VLOG(2) << "seekable.cpu_memory.read_at offset=" << offset << " bytes=" << n
            << " memcpy_us=" << memcpy_us << " total_us=" << total_us
            << " throughput_mib_s=" << mib_per_s(n, total_us);
  }
  return n;
}

GpuMemorySource::GpuMemorySource(gsl::not_null<const void*> base, int32_t device, uint64_t size)
    : base_(static_cast<const uint8_t*>(base.get())), device_(device), size_(size) {}

absl::StatusOr<uint64_t> GpuMemorySource::read(void* dst, uint64_t len) {
  MG_ASSIGN_OR_RETURN(uint64_t n, read_at(cursor_, dst, len));
  cursor_ += n;
  return n;
}

absl::StatusOr<uint64_t> GpuMemorySource::read_at(uint64_t offset, void* dst, uint64_t len) {
  const absl::Time t0 = absl::Now();
  // Returning here keeps an empty read from switching devices or synchronizing.
  if (offset >= size_ || len == 0) return 0;
  // The caller's device comes back with the guard: its later GPU work stays on its own device.
  cuda::DeviceGuard on_device(device_);
  // The copy must not start when the switch to the source's device failed.
  MG_RETURN_IF_ERROR(on_device.status());
  const int64_t set_device_us = us_since(t0);
  const uint64_t n = std::min(size_ - offset, len);
  const absl::Time t2 = absl::Now();
  MG_RETURN_IF_ERROR(cuda::memcpy(dst, base_ + offset, n, cuda::cudaMemcpyDeviceToHost));
  const int64_t memcpy_us = us_since(t2);
  const absl::Time t4 = absl::Now();
  MG_RETURN_IF_ERROR(cuda::device_synchronize());
  if (VLOG_IS_ON(2)) {
    const int64_t total_us = us_since(t0);
    VLOG(2) << "seekable.gpu_memory.read_at offset=" << offset << " bytes=" << n
            << " set_device_us=" << set_device_us << " cuda_memcpy_us=" << memcpy_us
            << " sync_us=" << us_since(t4) << " total_us=" << total_us
            << " throughput_mib_s=" << mib_per_s(n, total_us);
  }
  return n;
}

}  // namespace marrowgate::store::loader
