/*
 * Ties a memory tier lease to a stable hold on the CPU chunks of its artifact's replica, and gives
 * that hold back. Binding and releasing begin alike: mark the lease id busy, find a host replica,
 * and resolve the lease's chunk request against its layout. Binding then loads the replica if
 * needed, takes the hold and records it under the lease id; releasing looks that record up. One
 * mutex guards the records and the busy ids but is not held during loads or runtime calls, so the
 * busy mark is what keeps two calls for one lease from interleaving.
 */
#include "core/store/memory_tier_lease_binding.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/common/memory/memory_location.h"
#include "core/common/status_macros.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/replica_load_controller.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/replica/replica_keys.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "glog/logging.h"

namespace marrowgate::store {

// Explicit chunk ids take precedence over the range, and the result is sorted without duplicates.
// With 10 region bytes and chunks of 4, 10 / 4 + 1 gives 3 available chunks: a range with start 1
// and count 0 yields {1, 2}, ids {2, 0, 2} yield {0, 2}, and id 3 is OutOfRange.
absl::StatusOr<std::vector<uint32_t>> resolve_lease_chunk_indices(
    const components::MemoryTierLease& lease, uint64_t region_bytes, uint64_t chunk_bytes) {
  if (chunk_bytes == 0) {
    return absl::FailedPreconditionError(
        "artifact_chunk_bytes must be non-zero for memory tier lease binding");
  }
  // No overflow: ceil without adding chunk_bytes - 1 to the size.
  const uint64_t available = region_bytes / chunk_bytes + (region_bytes % chunk_bytes != 0);
  if (available == 0) {
    return absl::FailedPreconditionError("artifact has no CPU chunks available for stable lease");
  }
  std::vector<uint32_t> indices;
  if (lease.chunk_ids.empty()) {
    const uint32_t start = lease.chunk_range.start;
    if (start >= available) {
      return absl::OutOfRangeError(
          absl::StrFormat("chunk_start=%u is outside available chunks=%llu", start,
                          static_cast<unsigned long long>(available)));
    }
    // Cannot wrap, as start is below available here. A count of 0 means everything from start on,
    // and a count past the end is clipped, whereas an explicit id past the end is refused below.
    const uint64_t rest = available - start;
    const uint64_t count =
        lease.chunk_range.count == 0 ? rest : std::min<uint64_t>(lease.chunk_range.count, rest);
    indices.reserve(count);
    for (uint64_t i = 0; i < count; ++i) indices.push_back(static_cast<uint32_t>(start + i));
  } else {
    indices = lease.chunk_ids;
  }
  // std::unique drops only adjacent duplicates, so the sort must come first.
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  for (const uint32_t index : indices) {
    if (index >= available) {
      return absl::OutOfRangeError(
          absl::StrFormat("chunk index %u exceeds available chunks=%llu", index,
                          static_cast<unsigned long long>(available)));
    }
  }
  return indices;
}

// What locating hands to bind and release. The shared pointer keeps the replica object alive for
// the call, and the indices have been checked against this same layout.
struct MemoryTierLeaseBinder::Located {
  loading::ReplicaKey key;  // as the registry holds it
  std::shared_ptr<replica::Replica> replica;
  std::vector<uint32_t> indices;
  replica::AllocationLayout layout;
};

// Holds the mark of one lease id for a scope, waiting while another call holds it.
class MemoryTierLeaseBinder::IdMark {
 public:
  IdMark(MemoryTierLeaseBinder* binder, std::string id) : binder_(binder), id_(std::move(id)) {
    absl::MutexLock lock(&binder_->mu_);
    // Await gives up the mutex while it waits and holds it again on return, so no other call can
    // take the id between this test and the insert. Calls with different ids do not wait for each
    // other.
    binder_->mu_.Await(absl::Condition(
        +[](IdMark* mark) ABSL_NO_THREAD_SAFETY_ANALYSIS {
          return !mark->binder_->busy_.contains(mark->id_);
        },
        this));
    binder_->busy_.insert(id_);
  }
  IdMark(const IdMark&) = delete;
  IdMark& operator=(const IdMark&) = delete;
  // Unlocking after the erase makes the mutex re-evaluate the waiters' conditions, so no explicit
  // signal is needed.
  ~IdMark() {
    absl::MutexLock lock(&binder_->mu_);
    binder_->busy_.erase(id_);
  }

 private:
  MemoryTierLeaseBinder* const binder_;
  const std::string id_;
};

MemoryTierLeaseBinder::MemoryTierLeaseBinder(runtime::ReplicaRuntime* replica_runtime,
                                             int32_t io_threads)
    : replica_runtime_(replica_runtime), io_threads_(io_threads) {
  CHECK(replica_runtime_ != nullptr) << "MemoryTierLeaseBinder requires a replica runtime";
}

MemoryTierLeaseBinder::~MemoryTierLeaseBinder() = default;

// Prefers the registry's first CPU key for the artifact, then the first resident host key. The
// verb serves only the error text.
absl::StatusOr<MemoryTierLeaseBinder::Located> MemoryTierLeaseBinder::locate_(
    const components::MemoryTierLease& lease, const char* verb) {
  if (lease.artifact_id.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat("artifact_id is required for memory tier lease ", verb));
  }
  runtime::ReplicaInstanceRegistry& registry = replica_runtime_->replica_registry();
  std::vector<loading::ReplicaKey> resident;  // the host's resident keys of the artifact
  for (const loading::ReplicaKey& key :
       replica_runtime_->list_resident_keys_on_device(DeviceKey{DeviceKey::Kind::kCpu, -1, ""})) {
    if (key.artifact_id == lease.artifact_id) resident.push_back(key);
  }
  std::optional<loading::ReplicaKey> candidate;
  for (const loading::ReplicaKey& key : registry.find_by_artifact(lease.artifact_id)) {
    if (key.device.kind == DeviceKey::Kind::kCpu) {
      candidate = key;
      break;
    }
  }
  if (!candidate.has_value() && !resident.empty()) candidate = resident.front();
  Located located;
  bool found = false;
  if (candidate.has_value()) {
    if (auto replica = registry.find(*candidate); replica.ok()) {
      located.key = *candidate;
      located.replica = std::move(*replica);
      found = true;
    }
  }
  // A listed key may no longer resolve in the registry, so the other resident keys are tried in
  // order before the answer is NotFound.
  for (size_t i = 0; !found && i < resident.size(); ++i) {
    if (auto replica = registry.find(resident[i]); replica.ok()) {
      located.key = resident[i];
      located.replica = std::move(*replica);
      found = true;
    }
  }
  if (!found) {
    return absl::NotFoundError(
        absl::StrCat("CPU replica for artifact ", lease.artifact_id, " not found"));
  }
  replica::ReplicaLoadController* controller = located.replica->load_controller();
  CHECK(controller != nullptr && controller->memory_authority() != nullptr)
      << "replica without memory authority: " << located.key.to_string();
  MG_ASSIGN_OR_RETURN(located.layout,
                      controller->memory_authority()->allocation_layout(controller->replica_key()));
  MG_ASSIGN_OR_RETURN(located.indices, resolve_lease_chunk_indices(lease, located.layout.size_bytes,
                                                                   located.layout.chunk_bytes));
  return located;
}

absl::StatusOr<components::MemoryTierLease> MemoryTierLeaseBinder::bind(
    components::MemoryTierLease lease) {
  // Held until return, through the load as well: a second bind of the same lease waits, then finds
  // the record the first one left.
  const IdMark mark(this, lease.lease_id);
  MG_ASSIGN_OR_RETURN(Located located, locate_(lease, "binding"));
  std::optional<replica::StableLease> bound;
  {
    // The record is copied out so that the runtime is asked about it without the mutex held.
    absl::MutexLock lock(&mu_);
    if (auto it = held_.find(lease.lease_id); it != held_.end()) bound = it->second;
  }
  // Repeating a bind takes no second hold. If the lease holds {0, 1} and is bound again asking for
  // {2}, the answer is still {0, 1}, with the ledger version read anew.
  if (bound.has_value() && replica_runtime_->stable_lease_current(*bound)) {
    // Bound before: the hold taken then stands, whatever else holds these chunks now.
    replica::ReplicaLoadController* controller = located.replica->load_controller();
    MG_ASSIGN_OR_RETURN(const uint64_t version, controller->memory_authority()->chunk_state_version(
                                                    controller->replica_key()));
    lease.chunk_ids = bound->chunks;
    lease.bytes = bound->bytes;
    lease.ledger_version = version;
    return lease;
  }
  if (bound.has_value()) {
    // The hold went with the replica it was taken on (retired, or its host memory released):
    // this bind takes a hold on the replica there is now.
    absl::MutexLock lock(&mu_);
    // The emplace at the end does not replace an existing entry, so a stale record left here would
    // keep the new hold from being recorded.
    held_.erase(lease.lease_id);
  }
  if (located.replica->get_memory_state(common::memory::MemoryLocation::kCpu) !=
      replica::MemoryState::kLoaded) {
    // No request sets a cap here: the readers are all the I/O threads allow, as for any host load
    // from disk (a fixed 4 read with 4 whatever server.num_threads said), the streams the default.
    const loading::MaterializeHints no_caller;
    const uint32_t readers = loading::host_load_readers(io_threads_, no_caller);
    const uint32_t cap = loading::load_stream_cap(no_caller);
    // A cap of 0 means no limit. With 8 readers, a cap of 4 gives 4 streams and a cap of 0 gives
    // 8; the reader count passed on stays 8 either way.
    const uint32_t streams = cap != 0 ? std::min(readers, cap) : readers;
    MG_RETURN_IF_ERROR(std::move(located.replica->ensure_loaded_async(
                                     common::memory::MemoryLocation::kCpu,
                                     static_cast<int>(streams), std::nullopt, readers))
                           .get()
                           .status());
  }
  // Reached only with the host bytes loaded. A failure here or in the load leaves no record
  // behind.
  MG_ASSIGN_OR_RETURN(replica::StableLease held,
                      replica_runtime_->acquire_stable_lease(located.key, located.indices));
  lease.chunk_ids = held.chunks;
  lease.bytes = held.bytes;
  lease.ledger_version = held.version;
  absl::MutexLock lock(&mu_);
  // Comes last because the move empties the hold whose fields the lease has just copied.
  held_.emplace(lease.lease_id, std::move(held));
  return lease;
}

absl::StatusOr<components::MemoryTierLease> MemoryTierLeaseBinder::release(
    components::MemoryTierLease lease) {
  const IdMark mark(this, lease.lease_id);
  MG_ASSIGN_OR_RETURN(Located located, locate_(lease, "release"));
  std::optional<replica::StableLease> held;
  {
    absl::MutexLock lock(&mu_);
    if (auto it = held_.find(lease.lease_id); it != held_.end()) held = it->second;
  }
  if (held.has_value()) {
    // A hold taken on a replica that is gone went with it: there is nothing left to release.
    absl::Status released = absl::OkStatus();
    if (replica_runtime_->stable_lease_current(*held)) {
      released = replica_runtime_->release_stable_lease(*held);
    }
    // A refused release of a hold still there leaves the record for a later release; any other
    // outcome ends it, so that the record never outlives its hold.
    if (!released.ok() && !absl::IsFailedPrecondition(released) && !absl::IsNotFound(released)) {
      return released;
    }
    {
      absl::MutexLock lock(&mu_);
      held_.erase(lease.lease_id);
    }
    // FailedPrecondition and NotFound still reach the caller, though the record is already gone; a
    // later release of the same id then finds nothing held and goes straight to the answer below.
    MG_RETURN_IF_ERROR(released);
  }
  replica::ReplicaLoadController* controller = located.replica->load_controller();
  const absl::StatusOr<uint64_t> version =
      controller->memory_authority()->chunk_state_version(controller->replica_key());
  // The answer describes the chunks this request resolves to, not those of the recorded hold, so
  // releasing an id without a record also succeeds.
  lease.chunk_ids = located.indices;
  lease.bytes = runtime::stable_lease_bytes(located.layout, located.indices);
  // Any recorded hold has ended by now, so a failed version read is reported as 0 instead of
  // failing the release.
  lease.ledger_version = version.ok() ? *version : 0;
  return lease;
}

}  // namespace marrowgate::store
