#pragma once

#include <cstdint>
#include <string>

namespace marrowgate::common::memory {

// Where bytes live. The numbers are stable: they appear in replica keys and request ids. A
// location carries no device: operations that need one take an ordinal beside it. Note that a
// device kind numbers CPU 0 and GPU 1, while here GPU is 2 and CPU 3.
enum class MemoryLocation : uint8_t {
  kNone = 0,
  kDisk = 1,
  kGpu = 2,
  kCpu = 3,
  kRemote = 4,
};

// "NONE", "DISK", "GPU", "CPU", "REMOTE"; any other value "Unknown(<decimal value>)".
std::string to_string(MemoryLocation location);

}  // namespace marrowgate::common::memory
