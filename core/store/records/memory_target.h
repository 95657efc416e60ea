#pragma once

#include <cstdint>
#include <string>

#include "core/common/memory/memory_location.h"
#include "core/store/records/device_key.h"

namespace marrowgate::store::loading {

// The target of one ingestion: a memory tier (GPU or CPU) with the device it is on. Shaped like a
// DeviceKey but carrying a MemoryLocation, whose numbers differ (GPU 2, CPU 3).
struct MemoryTarget {
  common::memory::MemoryLocation location = common::memory::MemoryLocation::kCpu;
  int32_t device_id = -1;  // GPU ordinal of a GPU target; the target device's index otherwise
  std::string uuid;        // left empty by the code that builds targets from device keys

  // Kind GPU becomes location GPU, every other kind CPU; the index is copied, the UUID left empty.
  static MemoryTarget for_device(const DeviceKey& device) {
    MemoryTarget target;
    target.location = device.kind == DeviceKey::Kind::kGpu ? common::memory::MemoryLocation::kGpu
                                                           : common::memory::MemoryLocation::kCpu;
    target.device_id = device.device_id;
    return target;
  }

  friend bool operator==(const MemoryTarget&, const MemoryTarget&) = default;
};

}  // namespace marrowgate::store::loading
