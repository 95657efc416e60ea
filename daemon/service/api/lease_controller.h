#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "daemon/state/core/owner_shares.h"
#include "grpcpp/support/status.h"

namespace marrowgate::daemon {

class IKernelStore;
class LifecycleKernel;
class PlacementLeaseTokenTable;
class RetentionRegistry;
class RpcContext;
class SessionLifecycleManager;
namespace capability_token {
struct CapabilityTokenKeys;
}  // namespace capability_token

namespace v2 {
class CreatePlacementLeaseRequest;
class CreatePlacementLeaseResponse;
class RenewPlacementLeaseRequest;
class RenewPlacementLeaseResponse;
class ReleasePlacementLeaseRequest;
class ReleasePlacementLeaseResponse;
class AcquireRetentionHandleRequest;
class AcquireRetentionHandleResponse;
class RenewRetentionHandleRequest;
class RenewRetentionHandleResponse;
class ReleaseRetentionHandleRequest;
class ReleaseRetentionHandleResponse;
}  // namespace v2

// The bodies of the placement lease and retention handle calls. A placement lease pins one
// artifact (or view) on one GPU as a PLACEMENT lease of the session lifecycle manager, with a
// lifecycle capability "placement:<lease id>" that the lease's last finalizer revokes. Its
// token is a capability token (audience placement lease, signed with this run's keys) when keys
// are configured, else a local token of the token table; either way a token of an earlier run
// names no lease of this one.
//
// Each lease is charged to its caller as the call's peer identifies it (identify_caller: the
// client process for a loopback connection, the host for a remote one), or as the daemon names it
// for its own calls: the lease manager holds each caller to a share of the placement leases and
// all of them to its capacity, whatever the token's form, and a local token is charged to the
// same caller's share of the table (PlacementLeaseTokenTable). A lease without a TTL has no
// deadline, yet ends when its token expires (30 days on), so that none outlives every token that
// could renew or release it; the ids it names are bounded (kMaxIdBytes), so that a lease costs a
// small record even for an artifact the daemon does not know. Retention calls go to the
// retention registry.
//
// A plain bundle of references to daemon-wide objects, which must outlive it; no state of its
// own; any number of calls at once.
class LeaseController {
 public:
  using Clock = std::function<absl::Time()>;
  // The longest artifact_id and view_id a lease takes.
  static constexpr size_t kMaxIdBytes = 1024;

  struct ResolvedPlacementLease {
    uint64_t lease_id = 0;
    bool from_capability_token = false;
  };

  // `keys` and `retention` may be null; `keys` are the run keys (capability_token::derive_run_keys).
  LeaseController(IKernelStore* store, SessionLifecycleManager* leases, LifecycleKernel* kernel,
                  PlacementLeaseTokenTable* tokens, const capability_token::CapabilityTokenKeys* keys,
                  RetentionRegistry* retention, std::string daemon_id,
                  const std::atomic<bool>* shutting_down, Clock clock = &absl::Now)
      : store_(store),
        leases_(leases),
        kernel_(kernel),
        tokens_(tokens),
        keys_(keys),
        retention_(retention),
        daemon_id_(std::move(daemon_id)),
        shutting_down_(shutting_down),
        clock_(std::move(clock)) {}

  // The lease (and a local token) is charged to the caller that identify_caller names from the
  // call's peer. Beyond the checks of the request: INVALID_ARGUMENT "artifact_id is longer than
  // 1024 bytes" (or view_id); identify_caller's ResourceExhausted when the caller's user is past
  // its allowance of caller checks; the lease manager's ResourceExhausted when the caller holds
  // its share of the placement leases or all callers their capacity.
  grpc::Status create_placement_lease(RpcContext& context,
                                      const v2::CreatePlacementLeaseRequest& request,
                                      v2::CreatePlacementLeaseResponse& response) const;
  // The same, a local token charged to `caller`: for the daemon's own calls (a plan's pin step,
  // whose call context is the plan's, charges ShareOwner::daemon()).
  grpc::Status create_placement_lease(RpcContext& context,
                                      const v2::CreatePlacementLeaseRequest& request,
                                      v2::CreatePlacementLeaseResponse& response,
                                      const ShareOwner& caller) const;
  grpc::Status renew_placement_lease(RpcContext& context,
                                     const v2::RenewPlacementLeaseRequest& request,
                                     v2::RenewPlacementLeaseResponse& response) const;
  grpc::Status release_placement_lease(RpcContext& context,
                                       const v2::ReleasePlacementLeaseRequest& request,
                                       v2::ReleasePlacementLeaseResponse& response) const;
  absl::StatusOr<ResolvedPlacementLease> resolve_placement_lease_token(std::string_view token,
                                                                       bool enforce_expiry) const;

  grpc::Status acquire_retention_handle(RpcContext& context,
                                        const v2::AcquireRetentionHandleRequest& request,
                                        v2::AcquireRetentionHandleResponse& response) const;
  grpc::Status renew_retention_handle(RpcContext& context,
                                      const v2::RenewRetentionHandleRequest& request,
                                      v2::RenewRetentionHandleResponse& response) const;
  grpc::Status release_retention_handle(RpcContext& context,
                                        const v2::ReleaseRetentionHandleRequest& request,
                                        v2::ReleaseRetentionHandleResponse& response) const;

 private:
  // `caller` null: identified from the call's peer.
  grpc::Status create_placement_lease_(RpcContext& context,
                                       const v2::CreatePlacementLeaseRequest& request,
                                       v2::CreatePlacementLeaseResponse& response,
                                       const ShareOwner* caller) const;
  bool keys_configured_() const;
  absl::StatusOr<std::string> issue_token_(uint64_t lease_id, int64_t expires_at_ms) const;
  // The retention calls' shared gate and failure mapping.
  grpc::Status retention_gate_() const;

  IKernelStore* const store_;
  SessionLifecycleManager* const leases_;
  LifecycleKernel* const kernel_;
  PlacementLeaseTokenTable* const tokens_;
  const capability_token::CapabilityTokenKeys* const keys_;
  RetentionRegistry* const retention_;
  const std::string daemon_id_;
  const std::atomic<bool>* const shutting_down_;
  const Clock clock_;  // the wall clock of tokens, capabilities and expiries
};

}  // namespace marrowgate::daemon
