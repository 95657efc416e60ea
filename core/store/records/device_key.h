#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace marrowgate::store {

// Names one device: the host CPU, one GPU, or a place outside this host. A plain value; keys are
// compared and hashed on all three fields, so a GPU key with its UUID and the same GPU without it
// are different keys: every producer of GPU keys completes them through the GPU UUID registry
// before using them as table keys.
//
// Keys are made so that the CPU key is always {kCpu, -1, ""} and a GPU key made from an ordinal
// carries the UUID registered for it (empty when none is registered).
struct DeviceKey {
  // The numbers are stable: they appear in replica keys and in request ids sent to the global
  // store. kDisk and kNone only ever reach the placement checks of replica creation, which refuse
  // them.
  enum class Kind : uint8_t {
    kCpu = 0,
    kGpu = 1,
    kRemote = 2,
    kDisk = 3,
    kNone = 4,
  };

  Kind kind = Kind::kCpu;
  int32_t device_id = -1;  // device ordinal; -1 for the host
  std::string uuid;        // GPU UUID text; empty for the host and for an unregistered GPU

  // "DeviceKey{CPU:-1:}", "DeviceKey{GPU:1:<uuid>}"; every kind other than CPU and GPU prints as
  // REMOTE.
  std::string to_string() const;

  friend bool operator==(const DeviceKey&, const DeviceKey&) = default;

  template <typename H>
  friend H AbslHashValue(H h, const DeviceKey& key) {
    return H::combine(std::move(h), static_cast<int32_t>(key.kind), key.device_id, key.uuid);
  }
};

}  // namespace marrowgate::store
