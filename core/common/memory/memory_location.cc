/*
 * Gives each memory location its text name; the switch has no default, so a value outside the
 * enumerators, such as 9, falls through to "Unknown(9)".
 */
#include "core/common/memory/memory_location.h"

#include "absl/strings/str_cat.h"

namespace marrowgate::common::memory {

std::string to_string(MemoryLocation location) {
  switch (location) {
    case MemoryLocation::kNone:
      return "NONE";
    case MemoryLocation::kDisk:
      return "DISK";
    case MemoryLocation::kGpu:
      return "GPU";
    case MemoryLocation::kCpu:
      return "CPU";
    case MemoryLocation::kRemote:
      return "REMOTE";
  }
  return absl::StrCat("Unknown(", static_cast<int>(location), ")");
}

}  // namespace marrowgate::common::memory
