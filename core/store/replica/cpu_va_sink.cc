/*
 * Bounds-checks host writes before the memory authority copies them, and forwards direct-write
 * planning to the supplied function.
 */
#include "core/store/replica/cpu_va_sink.h"

#include <utility>

#include "glog/logging.h"

namespace marrowgate::store::replica {

CpuVaSink::CpuVaSink(Params params) : params_(std::move(params)) {
  if (params_.total_size == 0) LOG(WARNING) << "CpuVaSink: total_size is 0";
}

absl::Status CpuVaSink::write_at(uint64_t offset, const void* src, uint64_t len) {
  // Subtracting after the offset check avoids the wrap that offset + len could suffer. With a
  // total of 100, offset 90 and length 10 pass, while offset 95 leaves 5 and is refused.
  if (offset > params_.total_size || len > params_.total_size - offset) {
    return absl::InvalidArgumentError("CpuVaSink: write would exceed total size");
  }
  if (params_.authority == nullptr) {
    return absl::FailedPreconditionError("CpuVaSink: UMA handle is null");
  }
  absl::Status written = params_.authority->write_cpu_span(params_.key, offset, src, len);
  // Relaxed suffices for a plain tally: the count orders no other memory.
  if (written.ok()) bytes_written_.fetch_add(len, std::memory_order_relaxed);
  return written;
}

absl::Status CpuVaSink::write(const void* src, uint64_t len) {
  // A failed write leaves the cursor, so a retry targets the same offset.
  absl::Status written = write_at(cursor_, src, len);
  if (written.ok()) cursor_ += len;
  return written;
}

absl::Status CpuVaSink::close() { return absl::OkStatus(); }

absl::StatusOr<loader::DirectWriteGrant> CpuVaSink::plan_direct_write(
    const loader::ByteRange* ranges, size_t count) {
  // Calling an empty std::function would throw, so it becomes a status.
  if (!params_.plan_direct_write_fn) {
    return absl::FailedPreconditionError("CpuVaSink: plan_direct_write_fn is null");
  }
  return params_.plan_direct_write_fn(ranges, count);
}

}  // namespace marrowgate::store::replica
