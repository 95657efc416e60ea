#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/store/records/replica_key.h"

namespace marrowgate::daemon {

// The use leases of client processes on replicas, as the handle lease registry needs them: the
// session lifecycle manager's lease book. A use lease ends once, by release, by its deadline or
// by its process's exit, and then runs its finalizers in order outside every lock (a finalizer
// may call back into the manager). Implementations are thread-safe.
class IUseLeases {
 public:
  using Finalizer = std::function<absl::Status()>;
  virtual ~IUseLeases() = default;

  // A use lease of `pid` on `key`, ended by release or by the process's exit. Returns its id.
  virtual absl::StatusOr<uint64_t> create_use_lease(const store::loading::ReplicaKey& key, int pid,
                                                    std::vector<Finalizer> finalizers) = 0;
  // The same, also ended when `ttl` has passed; InvalidArgument "ttl must be > 0".
  virtual absl::StatusOr<uint64_t> create_ttl_use_lease(const store::loading::ReplicaKey& key,
                                                        int pid, absl::Duration ttl,
                                                        std::vector<Finalizer> finalizers) = 0;
  // Ends the lease and runs its finalizers; an unknown or ended id does nothing.
  virtual void release_lease(uint64_t lease_id) = 0;
  // Outside references that keep a pid watched without a lease; pids <= 0 are ignored.
  virtual void retain_pid(int pid) = 0;
  virtual void release_pid(int pid) = 0;
};

}  // namespace marrowgate::daemon
