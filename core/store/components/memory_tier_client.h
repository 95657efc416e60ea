#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/components/global_store_connection.h"

namespace marrowgate::store::components {

// Memory-tier records. Each field mirrors the memory-tier message field of the same name; the
// enums map onto the service's enums as the client's .cc says.
enum class MemoryTierLeaseKind : int32_t { kStable = 0, kPreemptible = 1 };
enum class MemoryTierLeaseState : int32_t {
  kPending = 0,
  kActive = 1,
  kRevoking = 2,
  kExpired = 3
};
enum class MemoryTierLeaseAckAction : int32_t { kAcquired = 0, kReleased = 1 };

struct MemoryTierChunkRange {
  uint32_t start = 0;
  uint32_t count = 0;
  bool operator==(const MemoryTierChunkRange&) const = default;
};

// One node's memory-tier report.
struct MemoryTierStatus {
  std::string node_id;
  std::string worker_id;
  uint64_t stable_total_bytes = 0;
  uint64_t stable_used_bytes = 0;
  uint64_t preemptible_total_bytes = 0;
  uint64_t preemptible_marked_bytes = 0;
  double faults_per_sec = 0;
  uint64_t rehydrate_p99_ns = 0;
  bool enable_preemptible = false;
  std::string memory_tier_config_json;
  uint64_t epoch_ns = 0;  // nanoseconds since the Unix epoch; 0 stands for the time of the call
};

// A lease on chunks of an artifact, as the memory-tier service keeps it.
struct MemoryTierLease {
  std::string lease_id;
  std::string node_id;
  MemoryTierLeaseKind kind = MemoryTierLeaseKind::kStable;
  std::string artifact_id;
  MemoryTierChunkRange chunk_range;
  std::vector<uint32_t> chunk_ids;
  uint64_t ledger_version = 0;
  uint64_t bytes = 0;
  std::string workload_id;
  MemoryTierLeaseState state = MemoryTierLeaseState::kPending;
  std::string request_id;
  uint64_t ack_epoch_ns = 0;  // non-zero once the node has acknowledged the lease
  uint64_t issued_at_ns = 0;
  uint64_t expires_at_ns = 0;
  bool operator==(const MemoryTierLease&) const = default;
};

// What the node did with a lease.
struct MemoryTierLeaseAck {
  std::string lease_id;
  std::string node_id;
  MemoryTierLeaseAckAction action = MemoryTierLeaseAckAction::kAcquired;
  std::string artifact_id;  // required
  std::vector<uint32_t> chunk_ids;
  MemoryTierChunkRange chunk_range;
  uint64_t ledger_version = 0;
  uint64_t bytes = 0;
  std::string request_id;
  uint64_t ack_epoch_ns = 0;
};

// The memory-tier service, reached over the global store's channel.
class IMemoryTierClient : public virtual IGlobalStoreConnection {
 public:
  virtual absl::Status publish_memory_tier_status(const MemoryTierStatus& status) = 0;
  // `lease_id`, `state`, `ack_epoch_ns` and `expires_at_ns` of the wanted lease are not sent. An
  // answer without a lease id is not a grant (INTERNAL).
  virtual absl::StatusOr<MemoryTierLease> request_memory_tier_lease(
      const MemoryTierLease& wanted) = 0;
  // The lease after the acknowledgement.
  virtual absl::StatusOr<MemoryTierLease> acknowledge_memory_tier_lease(
      const MemoryTierLeaseAck& ack) = 0;
  // Pending, active and revoking leases of the node, in the service's order.
  virtual absl::StatusOr<std::vector<MemoryTierLease>> list_outstanding_leases(
      std::string_view node_id) = 0;
  virtual absl::StatusOr<MemoryTierLease> revoke_memory_tier_lease(std::string_view lease_id) = 0;
};

}  // namespace marrowgate::store::components
