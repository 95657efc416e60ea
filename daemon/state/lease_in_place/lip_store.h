#pragma once

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace marrowgate::daemon {

// What the lease-in-place manager needs of the store engine: the communication manager's
// communicator, through which leased memory is registered for peers to read, the artifact chunk
// size, and the registration backend through which a copy of leased memory becomes a daemon
// replica. The store engine implements it; tests use a fake. Implementations are thread-safe.
class ILipStore {
 public:
  // How a range is registered for remote reads (the communicator's own switches).
  struct TensorOptions {
    bool register_mr = false;
    bool staged_reads = false;
    bool defer_mr_registration = false;
    bool direct_rdma_enabled = false;
    bool direct_rdma_required = false;
  };

  // The communicator of an initialised communication manager.
  class Communicator {
   public:
    virtual ~Communicator() = default;
    virtual bool rdma_enabled() const = 0;
    // Makes GPU memory [address, address + bytes) of `device` readable by peers under `key`,
    // replacing an earlier registration of the key. A zero-size range is refused.
    virtual absl::Status register_tensor(const std::string& key, uint64_t address, uint64_t bytes,
                                         int32_t device, const TensorOptions& options) = 0;
    // Waits for the reads served from the key, then withdraws it. Unknown keys: OK.
    virtual absl::Status unregister_tensor(const std::string& key) = 0;
  };

  // A registration of daemon-owned memory that a commit turns into a replica.
  struct RegistrationRequest {
    std::string registration_id;
    std::string tensor_index_data;
    std::string schema_version;
    std::string encoding;
    int32_t device_id = 0;
    uint64_t total_size = 0;
  };
  struct BegunRegistration {
    std::string registration_id;
    std::string cuda_ipc_handle;  // 64 bytes: the total-size allocation on the device
  };

  virtual ~ILipStore() = default;

  // Null when the communication manager is not initialised or holds no communicator. The
  // communicator lives as long as the store.
  virtual Communicator* communicator() = 0;
  // Never 0.
  virtual uint64_t artifact_chunk_bytes() const = 0;

  virtual absl::StatusOr<BegunRegistration> begin_registration(
      const RegistrationRequest& request) = 0;
  virtual absl::Status commit_registration(const std::string& registration_id) = 0;
  virtual absl::Status abort_registration(const std::string& registration_id) = 0;
};

}  // namespace marrowgate::daemon
