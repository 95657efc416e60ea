/*
 * Passes the lease store's registration calls on to the daemon's communicator, translating the
 * options and returning its status unchanged.
 */
#include "daemon/state/lease_in_place/lip_communicator.h"

#include "core/communicator/engine/communicator.h"

namespace marrowgate::daemon {

bool LipCommunicator::rdma_enabled() const { return communicator_.settings().enable_rdma; }

absl::Status LipCommunicator::register_tensor(const std::string& key, uint64_t address,
                                              uint64_t bytes, int32_t device,
                                              const ILipStore::TensorOptions& options) {
  // Two options change name on the way: staged_reads sets gpu_tcp_staging, and
  // defer_mr_registration sets skip_mr_wait. An option added to the store's struct has no effect
  // until it is copied here too.
  communicator::engine::Communicator::RegisterTensorOptions o;
  o.register_mr = options.register_mr;
  o.gpu_tcp_staging = options.staged_reads;
  o.skip_mr_wait = options.defer_mr_registration;
  o.direct_rdma_enabled = options.direct_rdma_enabled;
  o.direct_rdma_required = options.direct_rdma_required;
  return communicator_.register_tensor(key, address, bytes,
                                       communicator::engine::Communicator::kGpuMemory, device, o);
}

absl::Status LipCommunicator::unregister_tensor(const std::string& key) {
  return communicator_.unregister_tensor(key);
}

}  // namespace marrowgate::daemon
