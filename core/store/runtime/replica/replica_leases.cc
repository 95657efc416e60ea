// Export marks and stable leases in the memory authority of a replica. The authority may hold a
// replica's memory under a key other than the registry's (the key the replica was created with,
// or a view replica's canonical key held by another replica object on the same device), so each
// operation first finds the replica and the key its authority knows.

#include <memory>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/replica_load_controller.h"
#include "core/store/replica/unified_memory_authority.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/context/stable_dram_cache_manager.h"
#include "core/store/runtime/replica/replica_keys.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "glog/logging.h"

namespace marrowgate::store::runtime {
namespace {

using loading::ReplicaKey;

// Null when the replica has no load controller or the controller has no authority, so callers
// check the one result for both.
std::shared_ptr<replica::UnifiedMemoryAuthority> authority_of(const replica::Replica& r) {
  const replica::ReplicaLoadController* controller = r.load_controller();
  return controller != nullptr ? controller->memory_authority() : nullptr;
}

absl::Status uma_unavailable() {
  return absl::FailedPreconditionError("UMA is unavailable for replica");
}

}  // namespace

// The result carries two keys, since the registry and the authority may name the same memory
// differently, and a shared pointer that keeps the replica alive while the caller uses it. Calls
// to the authority must use `authority_key`.
absl::StatusOr<ReplicaRuntime::UnifiedReplica> ReplicaRuntime::resolve_unified_replica_(
    const ReplicaKey& key_in) {
  const ReplicaKey key = canonical_replica_key(key_in);
  ReplicaInstanceRegistry& registry = replica_registry();
  // A registry hit settles the search: if this replica's authority has the memory under neither
  // key, the answer is NotFound and the peers are not tried.
  if (absl::StatusOr<std::shared_ptr<replica::Replica>> found = registry.find(key); found.ok()) {
    std::shared_ptr<replica::UnifiedMemoryAuthority> authority = authority_of(**found);
    if (authority == nullptr) return absl::NotFoundError("Replica not found in unified memory");
    if (authority->has_allocation(key)) return UnifiedReplica{key, key, *found};
    // The creation key is put in canonical form too, so that a device written differently at
    // creation does not by itself hide the allocation.
    const ReplicaKey created = canonical_replica_key((*found)->key());
    if (authority->has_allocation(created)) return UnifiedReplica{key, created, *found};
    return absl::NotFoundError("Replica not found in unified memory");
  }
  // No replica is registered under the key, so look for one on the same device whose authority
  // holds the key. The first match wins, and its own key becomes the registry key.
  for (const ReplicaKey& peer : registry.find_by_device(key.device)) {
    absl::StatusOr<std::shared_ptr<replica::Replica>> found = registry.find(peer);
    // An entry that can no longer be found is passed over and does not fail the whole search.
    if (!found.ok()) continue;
    std::shared_ptr<replica::UnifiedMemoryAuthority> authority = authority_of(**found);
    if (authority != nullptr && authority->has_allocation(key)) {
      return UnifiedReplica{peer, key, *found};
    }
  }
  return absl::NotFoundError("Replica not found");
}

absl::StatusOr<replica::UnifiedMemoryAuthority::ExportResult> ReplicaRuntime::set_replica_exported(
    const ReplicaKey& key, common::memory::MemoryLocation location,
    absl::Span<const uint32_t> chunks, bool exported) {
  absl::StatusOr<UnifiedReplica> resolved = resolve_unified_replica_(key);
  if (!resolved.ok()) return resolved.status();
  std::shared_ptr<replica::UnifiedMemoryAuthority> authority = authority_of(*resolved->replica);
  if (authority == nullptr) return uma_unavailable();
  // Setting and clearing both go through the client holder.
  return authority->set_exported(resolved->authority_key, location, chunks.data(), chunks.size(),
                                 exported, replica::ExportHolder::kClient);
}

absl::StatusOr<replica::StableLease> ReplicaRuntime::acquire_stable_lease(
    const ReplicaKey& key, absl::Span<const uint32_t> chunks) {
  absl::StatusOr<UnifiedReplica> resolved = resolve_unified_replica_(key);
  if (!resolved.ok()) return resolved.status();
  std::shared_ptr<replica::UnifiedMemoryAuthority> authority = authority_of(*resolved->replica);
  if (authority == nullptr) return uma_unavailable();
  absl::StatusOr<replica::StableLease> lease =
      authority->acquire_stable_lease(resolved->authority_key, chunks.data(), chunks.size());
  // Only an exhausted tier is worth a second try; success and every other error go back as they
  // are.
  if (lease.ok() || !absl::IsResourceExhausted(lease.status())) return lease;

  // The tier is full: ask the stable DRAM cache once to make room, then try once more.
  std::shared_ptr<components::StableDramCacheManager> cache = context_->stable_cache();
  if (cache == nullptr) return lease;
  // The request names chunk indices while the cache is asked for bytes, so the layout is needed to
  // convert them.
  absl::StatusOr<replica::AllocationLayout> layout =
      authority->allocation_layout(resolved->authority_key);
  if (!layout.ok()) return lease;
  const uint64_t bytes = stable_lease_bytes(*layout, chunks);
  // Nothing to make room for, as when no chunk starts inside the region. The first refusal stands.
  if (bytes == 0) return lease;
  // The cache is given the registry key, unlike the authority calls around it.
  absl::Status preempted = cache->preempt_for_export(bytes, resolved->registry_key);
  if (!preempted.ok()) {
    // Verbose, not WARNING: the tier's refusal goes back to the request, whose one WARNING line
    // names it; a WARNING here made one stable-tier refusal two.
    VLOG(1) << "stable_cache.preempt_for_export failed: key=" << resolved->registry_key.to_string()
            << " bytes=" << bytes << " status=" << preempted;
    // The caller gets the authority's original ResourceExhausted, not the cache's status.
    return lease;
  }
  // This second answer is final. No lock taken here spans the preemption and this call, so the
  // tier may be full again by now.
  return authority->acquire_stable_lease(resolved->authority_key, chunks.data(), chunks.size());
}

// The lease is resolved afresh from its key, so releasing fails with NotFound once the replica can
// no longer be resolved.
absl::Status ReplicaRuntime::release_stable_lease(const replica::StableLease& lease) {
  absl::StatusOr<UnifiedReplica> resolved = resolve_unified_replica_(lease.key);
  if (!resolved.ok()) return resolved.status();
  std::shared_ptr<replica::UnifiedMemoryAuthority> authority = authority_of(*resolved->replica);
  if (authority == nullptr) return uma_unavailable();
  // The caller's lease is const, so a copy takes the key the authority knows; its other fields
  // pass through unchanged.
  replica::StableLease copy = lease;
  copy.key = resolved->authority_key;
  return authority->release_stable_lease(copy);
}

// False covers a lease the authority no longer holds current as well as a replica or authority
// that cannot be reached, so a caller cannot tell these apart.
bool ReplicaRuntime::stable_lease_current(const replica::StableLease& lease) {
  absl::StatusOr<UnifiedReplica> resolved = resolve_unified_replica_(lease.key);
  if (!resolved.ok()) return false;
  std::shared_ptr<replica::UnifiedMemoryAuthority> authority = authority_of(*resolved->replica);
  if (authority == nullptr) return false;
  replica::StableLease copy = lease;
  copy.key = resolved->authority_key;
  return authority->stable_lease_current(copy);
}

}  // namespace marrowgate::store::runtime
