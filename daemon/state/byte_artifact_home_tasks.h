#pragma once

#include <cstdint>

#include "absl/time/time.h"

namespace marrowgate::daemon {

// What the kernel drives of the byte-artifact home side (its body store and route resolver,
// built over the kernel by the daemon's assembly): the two periodic tasks of the background
// scheduler, called from the scheduler's thread only, and the end of its runtime-event
// subscription, called by the kernel's stop on the application's thread.
class IByteArtifactHome {
 public:
  virtual ~IByteArtifactHome() = default;
  // Renews the shard-home leases that are due (task "ByteArtifactLeaseKeepalive").
  virtual void run_lease_keepalive(absl::Time now) = 0;
  // Retries retirements that wait for a body's last holder (task
  // "ByteArtifactBodyStoreMaintenance").
  virtual void run_body_store_maintenance(uint64_t max_items) = 0;
  // Drops the subscription to the store engine's runtime events: replica removals no longer
  // reach the body store. Idempotent.
  virtual void end_runtime_events() = 0;
};

}  // namespace marrowgate::daemon
