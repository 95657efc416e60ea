#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "core/common/memory/memory_location.h"
#include "core/store/records/device_key.h"

namespace marrowgate::store::components {
class IGlobalStoreClient;
}

namespace marrowgate::store::materialization::control {

// What a replica registration tells the global store beyond the replica's identity; handed to
// IGlobalStoreClient::register_replica unchanged.
struct ReplicaRegistrationDetails {
  uint64_t memory_size = 0;
  uint32_t max_concurrency = 0;
  std::optional<std::string_view> view_id;
  std::optional<std::string_view> client_request_id;
};

// Announces a replica of this daemon to the global store as a local replica of `worker_id` and
// returns the replica id the global store assigned. Keeps no state and retries nothing (the client
// retries transient failures itself): a failure is logged as one WARNING line and returned
// unchanged. `client` must not be null.
absl::StatusOr<std::string> register_replica_with_global_store(
    components::IGlobalStoreClient* client, std::string_view worker_id,
    std::string_view artifact_id, const DeviceKey& device, common::memory::MemoryLocation location,
    const ReplicaRegistrationDetails& details);

}  // namespace marrowgate::store::materialization::control
