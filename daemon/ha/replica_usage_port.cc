/*
 * Turns a replica key into its local use by asking three optional tables, where an absent table
 * contributes zero or false.
 */
#include "daemon/ha/replica_usage_port.h"

#include <algorithm>

#include "daemon/state/core/ref_tracker.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/peers/transport_lock_table.h"

namespace marrowgate::daemon {

uint64_t ReplicaUsagePort::refs(const store::loading::ReplicaKey& key) const {
  return references_ != nullptr ? references_->holder_count(key) : 0;
}

ReplicaUsage ReplicaUsagePort::usage(const store::loading::ReplicaKey& key) const {
  ReplicaUsage usage;
  usage.refs = refs(key);
  if (sessions_ != nullptr && key.device.kind == store::DeviceKey::Kind::kGpu) {
    // A negative count is raised to 0 first: cast directly to uint64_t, -1 would become
    // 18446744073709551615 and look like heavy use.
    usage.uses = static_cast<uint64_t>(std::max(sessions_->use_count(key), 0));
    usage.pins = static_cast<uint64_t>(std::max(sessions_->pin_count(key), 0));
  }
  usage.transport_lock = transport_locks_ != nullptr && transport_locks_->is_locked(key);
  return usage;
}

}  // namespace marrowgate::daemon
