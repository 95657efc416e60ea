/*
 * Finds the destination bytes that no tensor job writes, zeroes them on the device, and measures
 * the room left in an allocation; gaps are offsets from the same address the zeroing adds them to.
 */
#include "core/store/replica/collective/device_steps.h"

#include <algorithm>
#include <vector>

#include "core/cuda/device_guard.h"

namespace marrowgate::store::replica {

std::vector<ByteInterval> uncovered_destination_bytes(const std::vector<CollectiveTensorJob>& jobs,
                                                      size_t slot, uint64_t size) {
  std::vector<ByteInterval> covered;
  for (const CollectiveTensorJob& job : jobs) {
    if (slot >= job.slices.size()) continue;
    const ParticipantSlice& s = job.slices[slot];
    if (s.dst_bytes != 0) covered.emplace_back(s.dst_offset, s.dst_offset + s.dst_bytes);
  }
  // The sweep below needs ascending ranges: it stops at the first one starting at or past `size`.
  merge_byte_ranges(covered);
  std::vector<ByteInterval> gaps;
  uint64_t at = 0;
  for (const ByteInterval& c : covered) {
    if (c.first >= size) break;
    if (c.first > at) gaps.emplace_back(at, c.first);
    // With size 100 and ranges [10, 30) and [40, 120), the gaps are [0, 10) and [30, 40); `at`
    // ends at 120, so no tail is added.
    at = std::max(at, c.second);
  }
  if (at < size) gaps.emplace_back(at, size);
  return gaps;
}

absl::Status zero_destination_bytes(const std::vector<ByteInterval>& gaps, uint64_t device_ptr,
                                    int32_t device) {
  if (gaps.empty()) return absl::OkStatus();
  cuda::DeviceGuard guard(device);
  MG_RETURN_IF_ERROR(guard.status());
  for (const ByteInterval& g : gaps) {
    MG_RETURN_IF_ERROR(
        cuda::memset(reinterpret_cast<void*>(device_ptr + g.first), 0, g.second - g.first));
  }
  // The fills may still run when the runtime's memset returns: the load ends only after them.
  return cuda::is_fake_backend() ? absl::OkStatus() : cuda::device_synchronize();
}

uint64_t destination_limit(const common::memory::GpuDeviceMemory* allocation, uint64_t device_ptr) {
  if (allocation == nullptr) return 0;
  const auto base = reinterpret_cast<uint64_t>(allocation->device_ptr);
  // The order matters: below `base` the unsigned subtraction would wrap. For base 1000 and size
  // 100, address 1040 leaves 60 and 1100 gives 0.
  if (device_ptr < base || device_ptr - base >= allocation->size) return 0;
  return allocation->size - (device_ptr - base);
}

}  // namespace marrowgate::store::replica
