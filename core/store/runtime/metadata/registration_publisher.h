#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "core/store/records/device_key.h"

namespace marrowgate::store::components {
struct ArtifactViewStateUpdate;
}  // namespace marrowgate::store::components

namespace marrowgate::store::runtime::metadata {

// A committed registration of client memory as the cluster should learn it: the registered
// replica with the memory it exported for remote reads, and the identity of its artifact.
struct RegistrationPublication {
  std::string artifact_id;
  DeviceKey device;  // GPU with ordinal and UUID, or CPU for stable DRAM
  uint64_t total_size_bytes = 0;
  std::optional<std::string> view_id;
  std::string tensor_index_key;
  std::vector<std::string> remote_memory_keys;
  std::vector<uint64_t> buffer_sizes;  // one per remote memory key
  std::optional<std::string> tensor_index_data;
  std::string encoding = "json";
  std::string schema_version = "v3";
  std::optional<std::string> verification_json;
  std::string index_multihash;  // may be empty
  std::string data_multihash;   // may be empty
  int32_t id_kind = 0;          // 2: client-generated ("cgid:"); otherwise content-addressed
};

// How the registration backend tells the cluster about committed registrations; an interface so
// that the backend can be built and tested without a global store. Both calls are synchronous.
// The metadata gateway owns the daemon's one implementation and hands the backend a plain pointer.
class RegistrationPublisher {
 public:
  virtual ~RegistrationPublisher() = default;
  virtual absl::Status publish_registration(const RegistrationPublication& publication) = 0;
  virtual absl::Status update_view_state(const components::ArtifactViewStateUpdate& update) = 0;
};

}  // namespace marrowgate::store::runtime::metadata
