/*
 * Assembles the text form of a replica key piece by piece; the stream operator prints that same
 * string, so a key reads alike wherever it is written.
 */
#include "core/store/records/replica_key.h"

#include <ostream>

#include "absl/strings/str_cat.h"

namespace marrowgate::store::loading {

std::string ReplicaKey::to_string() const {
  std::string out = absl::StrCat("ReplicaKey{artifact_id=", artifact_id);
  if (view_id.has_value()) absl::StrAppend(&out, ", view_id=", *view_id);
  switch (device.kind) {
    case DeviceKey::Kind::kCpu:
      absl::StrAppend(&out, ", device=CPU:", device.device_id);
      break;
    case DeviceKey::Kind::kGpu:
      absl::StrAppend(&out, ", device=GPU:", device.device_id);
      break;
    // The cast makes the scoped enumeration printable, so a key of another kind still shows its
    // device.
    default:
      absl::StrAppend(&out, ", device=", static_cast<int>(device.kind), ":", device.device_id);
      break;
  }
  if (!device.uuid.empty()) absl::StrAppend(&out, "(", device.uuid, ")");
  absl::StrAppend(&out, ", replica=", replica, "}");
  return out;
}

std::ostream& operator<<(std::ostream& out, const ReplicaKey& key) {
  return out << key.to_string();
}

}  // namespace marrowgate::store::loading
