#pragma once

#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/store/components/memory_tier_client.h"
#include "core/store/components/testing/fake_global_store_core.h"

namespace marrowgate::store::components::testing {

// An in-memory memory-tier service. Thread-safe.
class FakeMemoryTierClient : public virtual IMemoryTierClient, public virtual FakeGlobalStoreCore {
 public:
  FakeMemoryTierClient();
  ~FakeMemoryTierClient() override;

  // Memory tier: leases the service hands out get the ids "mt-lease-<n>" and start pending;
  // add_memory_tier_lease() puts a lease of the service's own (for example one being revoked).
  // An acquired acknowledgement makes a lease active, a released one expired.
  void add_memory_tier_lease(MemoryTierLease lease);
  // While set, listings of outstanding leases include expired ones too, as a store answers
  // whose expiry has not yet been swept.
  void set_lists_expired_leases(bool lists);
  std::vector<MemoryTierLease> memory_tier_leases() const;
  std::vector<MemoryTierStatus> memory_tier_statuses() const;
  std::vector<MemoryTierLeaseAck> memory_tier_acks() const;

  absl::Status publish_memory_tier_status(const MemoryTierStatus& status) override;
  absl::StatusOr<MemoryTierLease> request_memory_tier_lease(const MemoryTierLease& wanted) override;
  absl::StatusOr<MemoryTierLease> acknowledge_memory_tier_lease(
      const MemoryTierLeaseAck& ack) override;
  absl::StatusOr<std::vector<MemoryTierLease>> list_outstanding_leases(
      std::string_view node_id) override;
  absl::StatusOr<MemoryTierLease> revoke_memory_tier_lease(std::string_view lease_id) override;

 private:
  MemoryTierLease* find_memory_tier_lease_(std::string_view lease_id)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  std::vector<MemoryTierLease> memory_tier_leases_ ABSL_GUARDED_BY(mu_);
  std::vector<MemoryTierStatus> memory_tier_statuses_ ABSL_GUARDED_BY(mu_);
  std::vector<MemoryTierLeaseAck> memory_tier_acks_ ABSL_GUARDED_BY(mu_);
  bool lists_expired_leases_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace marrowgate::store::components::testing
