/*
 * Passes the duty of ending one transport along a chain of guards: each move empties the guard it
 * takes from, so only the last holder reaches the store call in the destructor.
 */
#include "core/store/components/transport_lease_scope.h"

#include <utility>

#include "glog/logging.h"

namespace marrowgate::store::components {

TransportLeaseScope::TransportLeaseScope(IGlobalStoreClient* client, std::string transport_id)
    : client_(client), transport_id_(std::move(transport_id)) {}

// A moved-from string may keep its text, so the exchange sets the id to empty explicitly, and the
// null client alone already disarms the source.
TransportLeaseScope::TransportLeaseScope(TransportLeaseScope&& other) noexcept
    : client_(std::exchange(other.client_, nullptr)),
      transport_id_(std::exchange(other.transport_id_, std::string())) {}

TransportLeaseScope::~TransportLeaseScope() {
  if (client_ == nullptr || transport_id_.empty()) return;
  const absl::Status status = client_->complete_replica_transport(
      transport_id_, TransportCompletionOutcome::kCancelled, "lease_scope_exit");
  if (!status.ok()) {
    LOG(WARNING) << "complete_replica_transport failed for " << transport_id_ << ": " << status;
  }
  client_ = nullptr;
  transport_id_.clear();
}

}  // namespace marrowgate::store::components
