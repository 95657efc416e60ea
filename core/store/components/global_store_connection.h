#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace marrowgate::store::components {

// Per-call overrides of one global store operation. Unset fields take the client's settings; an
// empty `is_cancelled` never cancels. Read by constant reference, never changed.
struct GlobalStoreRpcOptions {
  std::optional<absl::Duration> timeout;        // time budget of the whole call
  std::optional<int32_t> max_retries;           // attempts after the first, read unsigned
  std::optional<absl::Duration> retry_backoff;  // back-off base
  // Polled on the calling thread before every attempt, every back-off slice and every 50 ms of an
  // attempt in flight; true ends the call as CANCELLED (an attempt in flight is cancelled). It
  // never shortens an attempt's deadline.
  std::function<bool()> is_cancelled;
};

// What every global store service of the client needs: the channel's health and the cluster it
// serves. Every service interface derives from it virtually, so that the client that offers them
// all (IGlobalStoreClient) has one connection, and a component that takes one service can still
// ask whether the store is there.
class IGlobalStoreConnection {
 public:
  virtual ~IGlobalStoreConnection() = default;

  // One health check; refuses a store of another cluster when a cluster token is configured.
  virtual absl::Status connect() = 0;
  // True only while the channel is READY; never starts a connection.
  virtual bool is_connected() = 0;
  // The id of the cluster the global store serves.
  virtual absl::StatusOr<std::string> get_server_info() = 0;
};

}  // namespace marrowgate::store::components
