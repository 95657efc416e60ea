#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/common/process_owner.h"
#include "core/store/records/replica_key.h"

namespace marrowgate::daemon {

// The use leases of client processes on replicas, as the handle lease registry needs them: the
// session lifecycle manager's lease book. A use lease is charged to one owner (a process: pid and
// start time); it ends once, by release, by its deadline or by that process's exit, and then runs
// its finalizers in order outside every lock (a finalizer may call back into the manager).
// Implementations are thread-safe.
class IUseLeases {
 public:
  using Finalizer = std::function<absl::Status()>;
  virtual ~IUseLeases() = default;

  // A use lease of `owner` on `key`, ended by release or by the process's exit. Returns its id.
  virtual absl::StatusOr<uint64_t> create_use_lease(const store::loading::ReplicaKey& key,
                                                    const common::ProcessOwner& owner,
                                                    std::vector<Finalizer> finalizers) = 0;
  // The same, also ended when `ttl` has passed; InvalidArgument "ttl must be > 0".
  virtual absl::StatusOr<uint64_t> create_ttl_use_lease(const store::loading::ReplicaKey& key,
                                                        const common::ProcessOwner& owner,
                                                        absl::Duration ttl,
                                                        std::vector<Finalizer> finalizers) = 0;
  // Ends the lease and runs its finalizers; an unknown or ended id does nothing.
  virtual void release_lease(uint64_t lease_id) = 0;
  // Outside references that keep an owner watched without a lease; pids <= 0 are ignored.
  virtual void retain_pid(const common::ProcessOwner& owner) = 0;
  virtual void release_pid(const common::ProcessOwner& owner) = 0;

  // The same for the process that `pid` names now (an implementation brings these in with
  // `using` next to its overrides).
  absl::StatusOr<uint64_t> create_use_lease(const store::loading::ReplicaKey& key, int pid,
                                            std::vector<Finalizer> finalizers) {
    return create_use_lease(key, common::current_owner(pid), std::move(finalizers));
  }
  absl::StatusOr<uint64_t> create_ttl_use_lease(const store::loading::ReplicaKey& key, int pid,
                                                absl::Duration ttl,
                                                std::vector<Finalizer> finalizers) {
    return create_ttl_use_lease(key, common::current_owner(pid), ttl, std::move(finalizers));
  }
  void retain_pid(int pid) { retain_pid(common::current_owner(pid)); }
  void release_pid(int pid) { release_pid(common::current_owner(pid)); }
};

}  // namespace marrowgate::daemon
