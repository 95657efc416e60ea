#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>

#include "core/store/records/device_key.h"

namespace marrowgate::store::loading {

// Names one loaded replica: an artifact, optionally one view of it, on one device, with a replica
// number among the replicas of the same artifact, view and device. The key of nearly every table
// of the store, so equality, hash and text form are fixed: equal when every field is equal (an
// absent view differs from a present empty one), hashed on artifact id, view id, device kind
// (widened to 32 bits), device id, UUID and replica number in that order.
struct ReplicaKey {
  std::string artifact_id;
  std::optional<std::string> view_id;
  DeviceKey device;
  uint32_t replica = 0;

  // "ReplicaKey{artifact_id=A, view_id=V, device=GPU:1(U), replica=0}": the view only when
  // present, the UUID only when not empty, kinds other than CPU and GPU by their number.
  std::string to_string() const;

  friend bool operator==(const ReplicaKey&, const ReplicaKey&) = default;

  template <typename H>
  friend H AbslHashValue(H h, const ReplicaKey& key) {
    return H::combine(std::move(h), key.artifact_id, key.view_id,
                      static_cast<int32_t>(key.device.kind), key.device.device_id, key.device.uuid,
                      key.replica);
  }
};

// Writes `key.to_string()`.
std::ostream& operator<<(std::ostream& out, const ReplicaKey& key);

}  // namespace marrowgate::store::loading
