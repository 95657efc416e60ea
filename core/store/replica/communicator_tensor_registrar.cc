/*
 * Passes a replica's export and withdrawal calls to the communicator, converting the options on
 * the way and returning its statuses unchanged.
 */
#include "core/store/replica/communicator_tensor_registrar.h"

#include "core/communicator/engine/communicator.h"

namespace marrowgate::store::replica {

bool CommunicatorTensorRegistrar::rdma_enabled() const {
  return communicator_.settings().enable_rdma;
}

absl::Status CommunicatorTensorRegistrar::register_tensor(
    const std::string& key, uint64_t address, uint64_t bytes, int32_t mem_type, int32_t device,
    const TensorRegistrationOptions& options) {
  // Fields are copied one by one, so an option added to TensorRegistrationOptions stays at the
  // communicator's default until it is copied here too.
  communicator::engine::Communicator::RegisterTensorOptions o;
  o.register_mr = options.register_mr;
  // The one option whose name differs between the two structs.
  o.gpu_tcp_staging = options.gpu_staging_route;
  o.skip_mr_wait = options.skip_mr_wait;
  o.direct_rdma_enabled = options.direct_rdma_enabled;
  o.direct_rdma_required = options.direct_rdma_required;
  o.file_fd = options.file_fd;
  o.file_offset = options.file_offset;
  o.keepalive = options.keepalive;
  return communicator_.register_tensor(key, address, bytes, mem_type, device, o);
}

absl::Status CommunicatorTensorRegistrar::unregister_tensor(const std::string& key) {
  return communicator_.unregister_tensor(key);
}

}  // namespace marrowgate::store::replica
