#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/store/records/replica_key.h"
#include "core/store/records/store_policy.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/sessions/kernel_store.h"
#include "marrowgate/rules/identifiers.h"

namespace marrowgate::common::v1 {
class ArtifactSelection;
}  // namespace marrowgate::common::v1
namespace marrowgate::daemon::v2 {
class StorePolicy;
}  // namespace marrowgate::daemon::v2

namespace marrowgate::daemon {

class LifecycleKernel;
class SessionLifecycleManager;

// The store engine as retention handles need it: the host replica of a selection and its
// stable DRAM cache policy. Implementations are thread-safe.
class RetentionBackend {
 public:
  struct ResolvedReplica {
    store::loading::ReplicaKey replica;  // a CPU key
    uint64_t size_bytes = 0;
  };
  virtual ~RetentionBackend() = default;
  virtual absl::StatusOr<ResolvedReplica> resolve_replica(
      const marrowgate::common::v1::ArtifactSelection& selection) = 0;
  virtual absl::StatusOr<StableAdmission> admit_to_stable_cache(
      const store::loading::ReplicaKey& key, const store::StableRequirement& requirement) = 0;
  virtual absl::Status update_stable_cache_policy(const store::loading::ReplicaKey& key,
                                                  const store::StableRequirement& requirement,
                                                  absl::Time expires_at, bool expiry_applies) = 0;
};

// The backend over the store engine: the size of the selection's host replica, and the engine's
// stable DRAM cache for admission and policy updates (FailedPrecondition "stable cache manager
// unavailable" from an engine without one). `store` may be null (no replica is ever found).
std::unique_ptr<RetentionBackend> make_store_engine_retention_backend(IKernelStore* store);

// Retention handles: each keeps one selection's host replica resident in the stable DRAM cache
// until it is released or its OPERATION lease reaches its deadline. A selection's cache policy
// is always the combination of its live handles, relaxed when one goes. Handles are named to
// clients by capability tokens (audience retention handle) signed with this run's keys, so a
// token of an earlier run never names a handle of this one. Handle ids come from the OS random
// source.
//
// Thread-safe: one mutex guards the two maps; it is never held while calling the backend, the
// lease manager, the lifecycle kernel or the token functions, so a release may run its lease's
// finalizers, which take the mutex again.
class RetentionRegistry {
 public:
  using Clock = std::function<absl::Time()>;

  struct Options {
    bool enabled = true;
    absl::Duration default_ttl = absl::Seconds(600);
    absl::Duration max_ttl = absl::Seconds(86400);  // not positive: no cap
  };
  struct HandleRecord {
    std::string handle_id;
    rules::SelectionIdentityKey selection;
    store::StableRequirement requirement;
    absl::Time expires_at;
    uint64_t charged_bytes = 0;
    uint64_t lease_id = 0;
  };
  struct SelectionEntry {
    store::loading::ReplicaKey replica;
    uint64_t charged_bytes = 0;
    absl::flat_hash_set<std::string> handle_ids;
  };
  struct EffectivePolicy {
    store::StableRequirement requirement;
    absl::Time expires_at = absl::InfinitePast();
    bool expiry_applies = false;
  };
  struct HandleInfo {
    std::string handle_id;
    uint64_t expires_at_ms = 0;
    std::string capability_token;
    uint64_t charged_bytes = 0;
    std::string diagnostics;  // empty or "stable_cache_skipped"
  };

  // `lifecycle_kernel` may be null (no capabilities); `keys` may be null (acquire, renew and
  // release then fail with "capability tokens are not configured"). Both must outlive the
  // registry.
  RetentionRegistry(Options options, std::unique_ptr<RetentionBackend> backend,
                    SessionLifecycleManager* lease_manager, LifecycleKernel* lifecycle_kernel,
                    const capability_token::CapabilityTokenKeys* keys, std::string daemon_id,
                    Clock clock = &absl::Now);
  ~RetentionRegistry();
  RetentionRegistry(const RetentionRegistry&) = delete;
  RetentionRegistry& operator=(const RetentionRegistry&) = delete;

  absl::StatusOr<HandleInfo> acquire(const marrowgate::common::v1::ArtifactSelection& selection,
                                     const marrowgate::daemon::v2::StorePolicy* policy,
                                     uint64_t ttl_ms);
  absl::StatusOr<HandleInfo> renew(std::string_view token, uint64_t extend_ttl_ms);
  // Does not test the token's expiry; false when the handle no longer exists.
  absl::StatusOr<bool> release(std::string_view token);
  // The first finalizer of every retention lease.
  absl::Status expire_handle(const std::string& handle_id);

  size_t handle_count() const;
  std::optional<EffectivePolicy> effective_policy(const rules::SelectionIdentityKey& key) const;

 private:
  absl::StatusOr<std::string> issue_handle_token_(const std::string& handle_id,
                                                  absl::Time expiry) const;
  absl::StatusOr<std::string> verify_handle_token_(std::string_view token,
                                                   bool enforce_expiry) const;
  EffectivePolicy compute_effective_policy_(const absl::flat_hash_set<std::string>& ids) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status apply_policy_(const store::loading::ReplicaKey& key, const EffectivePolicy& policy);
  // Removes the handle from its record and selection entry; returns the entry's key and the
  // combined policy of what remains when the entry existed.
  struct Removed {
    uint64_t lease_id = 0;
    std::optional<std::pair<store::loading::ReplicaKey, EffectivePolicy>> downgrade;
  };
  std::optional<Removed> remove_handle_(const std::string& handle_id)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Options options_;
  const std::unique_ptr<RetentionBackend> backend_;
  SessionLifecycleManager* const lease_manager_;
  LifecycleKernel* const lifecycle_kernel_;
  const capability_token::CapabilityTokenKeys* const keys_;
  const std::string daemon_id_;
  const Clock clock_;

  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, HandleRecord> handles_ ABSL_GUARDED_BY(mu_);
  std::map<rules::SelectionIdentityKey, SelectionEntry> selections_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon
