#pragma once

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "daemon/state/lease_in_place/lip_store.h"

namespace marrowgate::communicator::engine {
class Communicator;
}  // namespace marrowgate::communicator::engine

namespace marrowgate::daemon {

// Leased GPU memory registered with the daemon's communicator. The communicator must outlive the
// adapter (both live as long as the daemon). Thread-safe as the communicator is.
class LipCommunicator final : public ILipStore::Communicator {
 public:
  explicit LipCommunicator(communicator::engine::Communicator& communicator)
      : communicator_(communicator) {}

  bool rdma_enabled() const override;
  absl::Status register_tensor(const std::string& key, uint64_t address, uint64_t bytes,
                               int32_t device, const ILipStore::TensorOptions& options) override;
  absl::Status unregister_tensor(const std::string& key) override;

 private:
  communicator::engine::Communicator& communicator_;
};

}  // namespace marrowgate::daemon
