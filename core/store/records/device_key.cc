/*
 * Joins a device key's three fields with colons, keeping the colon before an empty UUID, as in
 * DeviceKey{GPU:0:}.
 */
#include "core/store/records/device_key.h"

#include "absl/strings/str_cat.h"

namespace marrowgate::store {

std::string DeviceKey::to_string() const {
  const char* kind_name = "REMOTE";
  if (kind == Kind::kCpu) kind_name = "CPU";
  if (kind == Kind::kGpu) kind_name = "GPU";
  return absl::StrCat("DeviceKey{", kind_name, ":", device_id, ":", uuid, "}");
}

}  // namespace marrowgate::store
