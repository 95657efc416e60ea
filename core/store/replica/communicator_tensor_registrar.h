#pragma once

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "core/store/replica/tensor_registrar.h"

namespace marrowgate::communicator::engine {
class Communicator;
}  // namespace marrowgate::communicator::engine

namespace marrowgate::store::replica {

// Exports replica memory through the daemon's communicator. The communicator must outlive every
// export made through this registrar (it lives as long as the daemon). Thread-safe as the
// communicator is.
class CommunicatorTensorRegistrar final : public ITensorRegistrar {
 public:
  explicit CommunicatorTensorRegistrar(communicator::engine::Communicator& communicator)
      : communicator_(communicator) {}

  bool rdma_enabled() const override;
  absl::Status register_tensor(const std::string& key, uint64_t address, uint64_t bytes,
                               int32_t mem_type, int32_t device,
                               const TensorRegistrationOptions& options) override;
  absl::Status unregister_tensor(const std::string& key) override;

 private:
  communicator::engine::Communicator& communicator_;
};

}  // namespace marrowgate::store::replica
