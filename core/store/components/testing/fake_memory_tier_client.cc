/*
 * Plays the memory-tier service: it grants leases, follows their state and keeps the statuses and
 * acknowledgements it receives. A granted lease starts pending, becomes active or expired through
 * acknowledge_memory_tier_lease, and is marked as revoking by revoke_memory_tier_lease. Leases are
 * never removed from the list, only changed in place. Operations pass through enter_ under the mu_
 * of the core and do not check the connection.
 */
#include "core/store/components/testing/fake_memory_tier_client.h"

#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "core/store/components/global_store_checks.h"
#include "core/store/components/global_store_support.h"

namespace marrowgate::store::components::testing {

FakeMemoryTierClient::FakeMemoryTierClient() {}
FakeMemoryTierClient::~FakeMemoryTierClient() = default;

void FakeMemoryTierClient::add_memory_tier_lease(MemoryTierLease lease) {
  absl::MutexLock lock(&mu_);
  memory_tier_leases_.push_back(std::move(lease));
}

std::vector<MemoryTierLease> FakeMemoryTierClient::memory_tier_leases() const {
  absl::MutexLock lock(&mu_);
  return memory_tier_leases_;
}

std::vector<MemoryTierStatus> FakeMemoryTierClient::memory_tier_statuses() const {
  absl::MutexLock lock(&mu_);
  return memory_tier_statuses_;
}

std::vector<MemoryTierLeaseAck> FakeMemoryTierClient::memory_tier_acks() const {
  absl::MutexLock lock(&mu_);
  return memory_tier_acks_;
}

// ---------------------------------------------------------------------------------------------
// Memory tier.

MemoryTierLease* FakeMemoryTierClient::find_memory_tier_lease_(std::string_view lease_id) {
  // Returns the first match, so of two added leases with the same id only the earlier is found.
  // The pointer leads into the vector and is valid only while mu_ is held and nothing is appended.
  for (MemoryTierLease& lease : memory_tier_leases_) {
    if (lease.lease_id == lease_id) return &lease;
  }
  return nullptr;
}

absl::Status FakeMemoryTierClient::publish_memory_tier_status(const MemoryTierStatus& status) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("publish_memory_tier_status"));
  memory_tier_statuses_.push_back(status);
  // Only the stored copy is stamped. A clock one second past the Unix epoch gives 1000000000.
  if (memory_tier_statuses_.back().epoch_ns == 0) {
    memory_tier_statuses_.back().epoch_ns = static_cast<uint64_t>(absl::ToUnixNanos(now_locked_()));
  }
  return absl::OkStatus();
}

absl::StatusOr<MemoryTierLease> FakeMemoryTierClient::request_memory_tier_lease(
    const MemoryTierLease& wanted) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("request_memory_tier_lease"));
  MemoryTierLease granted = wanted;
  // The id, state and acknowledgement time asked for are overwritten; the other fields are kept.
  // next_id_ belongs to the core, so ids can skip numbers when a combined fake draws from it too.
  granted.lease_id = absl::StrCat("mt-lease-", next_id_++);
  granted.state = MemoryTierLeaseState::kPending;
  granted.ack_epoch_ns = 0;
  if (granted.issued_at_ns == 0) {
    granted.issued_at_ns = static_cast<uint64_t>(absl::ToUnixNanos(now_locked_()));
  }
  memory_tier_leases_.push_back(granted);
  return granted;
}

absl::StatusOr<MemoryTierLease> FakeMemoryTierClient::acknowledge_memory_tier_lease(
    const MemoryTierLeaseAck& ack) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("acknowledge_memory_tier_lease"));
  // An acknowledgement that fails this check or names an unknown lease is not added to
  // memory_tier_acks_.
  MG_RETURN_IF_ERROR(check_memory_tier_lease_ack(ack));
  MemoryTierLease* lease = find_memory_tier_lease_(ack.lease_id);
  if (lease == nullptr) {
    return absl::NotFoundError(absl::StrCat("memory-tier lease not found: ", ack.lease_id));
  }
  memory_tier_acks_.push_back(ack);
  // Every action other than kReleased makes the lease active.
  lease->state = ack.action == MemoryTierLeaseAckAction::kReleased ? MemoryTierLeaseState::kExpired
                                                                   : MemoryTierLeaseState::kActive;
  lease->ack_epoch_ns = ack.ack_epoch_ns != 0
                            ? ack.ack_epoch_ns
                            : static_cast<uint64_t>(absl::ToUnixNanos(now_locked_()));
  return *lease;
}

void FakeMemoryTierClient::set_lists_expired_leases(bool lists) {
  absl::MutexLock lock(&mu_);
  lists_expired_leases_ = lists;
}

absl::StatusOr<std::vector<MemoryTierLease>> FakeMemoryTierClient::list_outstanding_leases(
    std::string_view node_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("list_outstanding_leases"));
  std::vector<MemoryTierLease> outstanding;
  for (const MemoryTierLease& lease : memory_tier_leases_) {
    // Pending and revoking leases count as outstanding. A node without leases gets an empty list,
    // not an error.
    if (lease.node_id == node_id &&
        (lists_expired_leases_ || lease.state != MemoryTierLeaseState::kExpired)) {
      outstanding.push_back(lease);
    }
  }
  return outstanding;
}

absl::StatusOr<MemoryTierLease> FakeMemoryTierClient::revoke_memory_tier_lease(
    std::string_view lease_id) {
  absl::MutexLock lock(&mu_);
  MG_RETURN_IF_ERROR(enter_("revoke_memory_tier_lease"));
  MemoryTierLease* lease = find_memory_tier_lease_(lease_id);
  if (lease == nullptr) {
    return absl::NotFoundError(absl::StrCat("memory-tier lease not found: ", av(lease_id)));
  }
  // Revoking only marks the lease, which stays in the listings until a released acknowledgement
  // makes it expired.
  lease->state = MemoryTierLeaseState::kRevoking;
  return *lease;
}

}  // namespace marrowgate::store::components::testing
