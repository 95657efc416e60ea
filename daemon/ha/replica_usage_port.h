#pragma once

#include <cstdint>

#include "daemon/ha/worker_lifecycle_manager.h"

namespace marrowgate::daemon {

class RefTracker;
class SessionLifecycleManager;
class TransportLockTable;

// The worker lifecycle's view of a replica's local use, over three tables of the daemon kernel:
// the replica reference tracker (client processes holding the replica), the session lifecycle
// manager (use leases and pins of GPU replicas) and the transport-lock table (live locks of
// reading peers). Each read is its own critical section in its table, so a result is a
// snapshot, not an atomic view. Any pointer may be null (that part reads as unused); the
// tables outlive the port. Thread-safe.
class ReplicaUsagePort final : public IReplicaUsage {
 public:
  ReplicaUsagePort(const RefTracker* references, const SessionLifecycleManager* sessions,
                   const TransportLockTable* transport_locks)
      : references_(references), sessions_(sessions), transport_locks_(transport_locks) {}

  ReplicaUsage usage(const store::loading::ReplicaKey& key) const override;
  uint64_t refs(const store::loading::ReplicaKey& key) const override;

 private:
  const RefTracker* const references_;
  const SessionLifecycleManager* const sessions_;
  const TransportLockTable* const transport_locks_;
};

}  // namespace marrowgate::daemon
