#pragma once

#include <cstdint>
#include <string>

namespace marrowgate::store {

// The device a replica lives on. The kind numbers are stable: they appear in replica keys and
// request ids sent to the global store.
enum class DeviceKind : uint8_t {
  kCpu = 0,
  kGpu = 1,
  kRemote = 2,
};

struct DeviceKey {
  DeviceKind kind = DeviceKind::kCpu;
  int32_t index = -1;  // device ordinal; -1 for the host
  std::string uuid;    // GPU UUID, empty when unknown
};

}  // namespace marrowgate::store
