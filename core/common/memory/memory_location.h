#pragma once

#include <cstdint>

namespace marrowgate::common::memory {

// Where bytes live. The numbers are stable: they appear in replica keys and request ids.
enum class MemoryLocation : uint8_t {
  kNone = 0,
  kDisk = 1,
  kGpu = 2,
  kCpu = 3,
  kRemote = 4,
};

}  // namespace marrowgate::common::memory
