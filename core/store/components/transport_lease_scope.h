#pragma once

#include <string>

#include "core/store/components/global_store_client_interface.h"

namespace marrowgate::store::components {

// Ends a replica transport in the global store when the code that obtained it lets go of it:
// destroying an armed guard completes the transport as cancelled ("lease_scope_exit"). The guard
// is the only completer of the transport it holds, so it keeps no explicit release; moving it
// into an object that lives longer is the only way to keep the transport open. A failed
// completion is logged once and goes no further.
//
// Armed when it has a client and a non-empty transport id. It does not own the client: the
// guard's owner keeps the client alive for at least as long as the guard. Destruction blocks
// for up to the client's call budget. One owner, one thread at a time.
class TransportLeaseScope {
 public:
  TransportLeaseScope(IGlobalStoreClient* client, std::string transport_id);
  TransportLeaseScope(TransportLeaseScope&& other) noexcept;
  TransportLeaseScope(const TransportLeaseScope&) = delete;
  TransportLeaseScope& operator=(const TransportLeaseScope&) = delete;
  TransportLeaseScope& operator=(TransportLeaseScope&&) = delete;
  ~TransportLeaseScope();

 private:
  IGlobalStoreClient* client_;  // null once moved from or ended
  std::string transport_id_;
};

}  // namespace marrowgate::store::components
