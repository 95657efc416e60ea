/*
 * Keeps a table of leases keyed by artifact, view and device, and ends a lease when its client
 * revokes it, its owner is gone or its time runs out. register_lease enters the lease under a
 * registration id, and keepalive_lease and extend_lease_ttl push its deadline forward. Revoking,
 * sweeping and registering over an expired lease all end in undo_outside_, which takes down what
 * the lease had built. leases_mu_ guards the leases, registration ids and quiesce marks,
 * resources_mu_ the replica ids and lease resources, and staged_mu_ the staged exports. An expired
 * lease stays in the table until it is swept, revoked or overwritten, so the lookups that return
 * leases test the deadline themselves.
 */
#include "daemon/state/lease_in_place/lip_manager.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/process_owner.h"
#include "core/common/string_view.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/lease_in_place/lip_mapping.h"
#include "daemon/state/sessions/pid_monitor.h"
#include "glog/logging.h"

// Ending a lease has two halves: its table entries go under the table mutex; what was built
// outside (the Global Store replica, the routable export's tensors, mappings and region
// references, its staged exports) is taken out of its tables and undone afterwards.

namespace marrowgate::daemon {
namespace {

// A steady clock keeps deadlines unmoved when the wall clock is set. Its origin is arbitrary, so
// these values can only be compared with others from the same clock.
int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// No process under the owner's pid, or another process (another pidfs inode or start time): a
// process that took a dead owner's pid does not keep the dead one's lease (and its client memory)
// standing.
bool owner_gone(const common::ProcessOwner& owner) {
  const bool none = access(absl::StrCat("/proc/", owner.pid).c_str(), F_OK) != 0;
  // The live identity is read only when the /proc entry exists; otherwise the probe gets the pid
  // alone, with both optional fields empty.
  return probed_owner_gone(none, owner,
                           none ? common::ProcessOwner{owner.pid, std::nullopt, std::nullopt}
                                : common::current_owner(owner.pid));
}

}  // namespace

// Both the store and the region registry may be null, and the steps that need them are then
// skipped. The registry is held as a raw pointer, so it has to outlive its use here. An empty
// now_ns selects the steady clock; passing one lets the caller control when leases expire.
LipManager::LipManager(std::shared_ptr<ILipStore> store, RegionRegistry* regions,
                       SteadyNanos now_ns)
    : store_(std::move(store)),
      regions_(regions),
      now_ns_(now_ns ? std::move(now_ns) : SteadyNanos(&steady_now_ns)) {}

// Only the tables go: no lease is revoked, the records' mappings close.
LipManager::~LipManager() = default;

// Assigned without a mutex and read without one in undo_outside_, so set the client before other
// threads start using the manager.
void LipManager::set_global_store_client(
    std::shared_ptr<store::components::IGlobalStoreClient> client) {
  global_store_ = std::move(client);
}

// The map runs from id to key, so finding the ids of a key takes a full scan. The caller must hold
// leases_mu_.
void LipManager::erase_registrations_of_(const LipLeaseKey& key) {
  absl::erase_if(registrations_, [&key](const auto& entry) { return entry.second == key; });
}

absl::Status LipManager::register_lease(const std::string& registration_id,
                                        const LipLeaseKey& key, LipLease lease,
                                        std::string_view what) {
  // The artifact searches compare the lease's own fields, not the key, so the view is copied in
  // here. The artifact id is not: the caller must have set it to match the key.
  lease.view_id = key.view_id;
  const int64_t now = now_ns_();
  bool overwrote = false;
  {
    absl::MutexLock lock(&leases_mu_);
    auto it = leases_.find(key);
    if (it != leases_.end()) {
      // Only an expired entry may be replaced. A live one is refused whoever its owner is, even
      // the same process registering twice.
      if (!expired_(it->second, now)) {
        return absl::AlreadyExistsError(absl::StrCat("lease already exists for ",
                                                     common::av(what), " on device (pid=",
                                                     it->second.owner_pid, ")"));
      }
      overwrote = true;
    }
    // Ids of an overwritten or revoked lease of the key must not reach the new one.
    erase_registrations_of_(key);
    registrations_[registration_id] = key;
    leases_[key] = std::move(lease);
  }
  // The overwritten lease has ended: what it had built outside goes with it. Left in place, its
  // replica, routable tensors and staged exports would go on serving memory its client may have
  // freed, now under the new lease's key (wrong data to every reader).
  if (overwrote) undo_outside_(key, "revoke");
  return absl::OkStatus();
}

// Moving the entries out under the mutex means a second call for the same key finds nothing to
// undo, and the unregister calls below run without resources_mu_ held. Failures are logged and do
// not stop the remaining steps.
void LipManager::undo_outside_(const LipLeaseKey& key, const char* where) {
  std::string replica_id;
  std::optional<LipLeaseResources> record;
  {
    absl::MutexLock lock(&resources_mu_);
    if (auto it = replica_ids_.find(key); it != replica_ids_.end()) {
      replica_id = std::move(it->second);
      replica_ids_.erase(it);
    }
    if (auto it = lease_resources_.find(key); it != lease_resources_.end()) {
      record = std::move(it->second);
      lease_resources_.erase(it);
    }
  }
  // An empty id means no replica was recorded, since remember_registration_id refuses to store
  // one.
  if (global_store_ != nullptr && !replica_id.empty() && global_store_->is_connected()) {
    const absl::Status status = global_store_->unregister_replica(key.artifact_id, replica_id);
    if (!status.ok()) {
      LOG(WARNING) << "LipManager " << where << ": unregister_replica failed for artifact_id="
                   << key.artifact_id << " replica_id=" << replica_id << ": " << status;
    }
  }
  if (record.has_value()) release_resources_(*std::move(record), where);
  // Its staged exports serve the same memory: they end with the lease. The client frees or
  // reuses its memory once the lease is revoked, swept or replaced, and a peer still reading a
  // chunk then would take whatever those bytes have become as the artifact's (wrong data).
  absl::MutexLock lock(&staged_mu_);
  std::vector<LipLeaseResources> staged;
  for (auto it = staged_exports_.begin(); it != staged_exports_.end();) {
    if (it->second.key == key) {
      staged.push_back(std::move(it->second));
      // The iterator steps forward before the erase takes effect, because erasing invalidates the
      // iterator to the erased entry.
      staged_exports_.erase(it++);
    } else {
      ++it;
    }
  }
  ILipStore::Communicator* comm = store_ != nullptr ? store_->communicator() : nullptr;
  for (LipLeaseResources& record : staged) release_staged_locked_(std::move(record), comm);
}

// Order matters: the tensors are unregistered first, so the communicator stops offering them
// before the region references are dropped and the mappings close. Taking the record by value is
// what ties the mappings' lifetime to this call.
void LipManager::release_resources_(LipLeaseResources record, const char* where) {
  if (ILipStore::Communicator* comm = store_ != nullptr ? store_->communicator() : nullptr) {
    for (const std::string& key : record.tensor_keys) {
      const absl::Status status = comm->unregister_tensor(key);
      if (!status.ok()) {
        LOG(WARNING) << "LipManager " << where << ": unregister_tensor failed for key=" << key
                     << ": " << status;
      }
    }
  }
  lip::release_lease_regions(record.region_registry, record.region_refs);
}  // the record's mappings close here

absl::Status LipManager::revoke(const std::string& registration_id) {
  LipLeaseKey key;
  {
    absl::MutexLock lock(&leases_mu_);
    auto it = registrations_.find(registration_id);
    if (it == registrations_.end()) return absl::NotFoundError("registration_id not found");
    // Copied out before the erase, as the key is still needed for the undo once the mutex is
    // released.
    key = it->second;
    registrations_.erase(it);
    leases_.erase(key);
    quiesced_.erase(key);
  }
  undo_outside_(key, "revoke");
  return absl::OkStatus();
}

// The owner is compared as a whole, not by pid alone, so a lease since taken by another process is
// left standing. A false return means nothing was changed. A missing view is the same key as an
// empty one.
bool LipManager::revoke_commit_lease_if_owner_matches(const std::string& artifact_id,
                                                      int32_t device_id,
                                                      const common::ProcessOwner& owner,
                                                      std::optional<std::string_view> view_id) {
  const LipLeaseKey key{artifact_id, std::string(view_id.value_or("")), device_id};
  {
    absl::MutexLock lock(&leases_mu_);
    auto it = leases_.find(key);
    if (it == leases_.end() || it->second.owner() != owner) return false;
    erase_registrations_of_(key);
    leases_.erase(it);
    quiesced_.erase(key);
  }
  VLOG(2) << "revoke_commit_lease_if_owner_matches: erased lease for artifact_id=" << artifact_id
          << " device_id=" << device_id;
  // Its owner has ended: the replica it published and its exports go too, as on revoke.
  undo_outside_(key, "revoke");
  return true;
}

void LipManager::sweep_dead_owners() {
  std::vector<LipLeaseKey> swept;
  {
    const int64_t now = now_ns_();
    absl::MutexLock lock(&leases_mu_);
    // Keys are collected first and erased in a second loop, since erasing inside this one would
    // disturb the iteration.
    for (const auto& [key, lease] : leases_) {
      if (expired_(lease, now) || owner_gone(lease.owner())) swept.push_back(key);
    }
    for (const LipLeaseKey& key : swept) {
      erase_registrations_of_(key);
      leases_.erase(key);
      quiesced_.erase(key);
    }
  }
  for (const LipLeaseKey& key : swept) undo_outside_(key, "sweep");
}

absl::Status LipManager::keepalive_lease(const std::string& registration_id,
                                         const common::ProcessOwner& owner, uint64_t epoch,
                                         uint32_t ttl_ms) {
  std::vector<RegisterStorageMeta> storages;
  {
    absl::MutexLock lock(&leases_mu_);
    auto reg = registrations_.find(registration_id);
    if (reg == registrations_.end()) return absl::NotFoundError("registration_id not found");
    auto it = leases_.find(reg->second);
    if (it == leases_.end()) return absl::NotFoundError("lease not found");
    // Knowing the registration id is not enough: the caller must also be the recorded owner, and a
    // mismatch changes nothing.
    if (it->second.owner() != owner) {
      return absl::PermissionDeniedError("owner_pid mismatch");
    }
    it->second.epoch = epoch;
    it->second.ttl_ms = ttl_ms;
    // With ttl_ms 1500 at clock 2000000000 the deadline is 3500000000. The widening to int64_t
    // comes before the multiplication, because a 32-bit product would wrap from 4295 ms up. A ttl
    // of 0 stores 0 instead of a time.
    it->second.expires_at_ns = ttl_ms == 0 ? 0 : now_ns_() + int64_t{ttl_ms} * 1000000;
    // Copied so that the region registry is called without leases_mu_ held.
    storages = it->second.storages;
  }
  if (ttl_ms != 0 && regions_ != nullptr) {
    for (const RegisterStorageMeta& storage : storages) {
      if (!storage.region_id.empty()) regions_->refresh_ttl(storage.region_id, ttl_ms);
    }
  }
  return absl::OkStatus();
}

absl::Status LipManager::extend_lease_ttl(const LipLeaseKey& key, uint32_t ttl_ms) {
  // Zero leaves the current deadline alone and succeeds even when the key has no lease, unlike
  // keepalive_lease, where zero replaces the deadline.
  if (ttl_ms == 0) return absl::OkStatus();
  std::vector<RegisterStorageMeta> storages;
  {
    absl::MutexLock lock(&leases_mu_);
    auto it = leases_.find(key);
    if (it == leases_.end()) return absl::NotFoundError("no active lease for artifact");
    it->second.ttl_ms = ttl_ms;
    it->second.expires_at_ns = now_ns_() + int64_t{ttl_ms} * 1000000;
    storages = it->second.storages;
  }
  if (regions_ != nullptr) {
    for (const RegisterStorageMeta& storage : storages) {
      if (!storage.region_id.empty()) regions_->refresh_ttl(storage.region_id, ttl_ms);
    }
  }
  return absl::OkStatus();
}

// Sets a mark only: the lease lookups do not consult it, so callers have to ask is_quiesced.
// Revoking or sweeping the lease clears it.
void LipManager::quiesce(const LipLeaseKey& key) {
  absl::MutexLock lock(&leases_mu_);
  quiesced_.insert(key);
}

bool LipManager::is_quiesced(const LipLeaseKey& key) const {
  absl::MutexLock lock(&leases_mu_);
  return quiesced_.contains(key);
}

// Files the replica id under the lease's key, where undo_outside_ finds it when the lease ends.
// The lease must already be registered; an unknown registration id or an empty replica id is
// ignored silently.
void LipManager::remember_registration_id(const std::string& registration_id,
                                          std::string replica_id) {
  if (replica_id.empty()) return;
  std::optional<LipLeaseKey> key = find_lease_key_for_registration(registration_id);
  if (!key.has_value()) return;
  absl::MutexLock lock(&resources_mu_);
  replica_ids_[*key] = std::move(replica_id);
}

std::optional<LipLease> LipManager::find_lease(const LipLeaseKey& key) const {
  const int64_t now = now_ns_();
  absl::MutexLock lock(&leases_mu_);
  auto it = leases_.find(key);
  if (it == leases_.end() || expired_(it->second, now)) return std::nullopt;
  // Returned as a copy, so it stays usable after the mutex is released but does not follow later
  // renewals.
  return it->second;
}

// The key includes the device and none is given here, so the table is scanned. With leases on
// several devices, the one returned depends on iteration order; list_active_leases_for_artifact
// returns them all.
std::optional<LipLease> LipManager::find_active_lease_for_artifact(
    std::string_view artifact_id, std::optional<std::string_view> view_id) const {
  const int64_t now = now_ns_();
  const std::string_view view = view_id.value_or("");
  absl::MutexLock lock(&leases_mu_);
  for (const auto& [key, lease] : leases_) {
    if (lease.artifact_id == artifact_id && lease.view_id == view && !expired_(lease, now)) {
      return lease;
    }
  }
  return std::nullopt;
}

std::vector<LipLease> LipManager::list_active_leases_for_artifact(
    std::string_view artifact_id, std::optional<std::string_view> view_id) const {
  const int64_t now = now_ns_();
  const std::string_view view = view_id.value_or("");
  std::vector<LipLease> out;
  absl::MutexLock lock(&leases_mu_);
  for (const auto& [key, lease] : leases_) {
    if (lease.artifact_id == artifact_id && lease.view_id == view && !expired_(lease, now)) {
      out.push_back(lease);
    }
  }
  return out;
}

bool LipManager::has_active_lease(std::string_view artifact_id, int32_t device_id,
                                  std::optional<std::string_view> view_id) const {
  return find_lease({std::string(artifact_id), std::string(view_id.value_or("")), device_id})
      .has_value();
}

std::optional<LipLeaseKey> LipManager::find_lease_key_for_registration(
    const std::string& registration_id) const {
  absl::MutexLock lock(&leases_mu_);
  auto it = registrations_.find(registration_id);
  if (it == registrations_.end()) return std::nullopt;
  return it->second;
}

// The value comes from replica_ids_, so it is the replica id given to remember_registration_id and
// not the id that revoke looks up in registrations_.
std::optional<std::string> LipManager::find_registration_id(const LipLeaseKey& key) const {
  absl::MutexLock lock(&resources_mu_);
  auto it = replica_ids_.find(key);
  if (it == replica_ids_.end()) return std::nullopt;
  return it->second;
}

// The mutexes are taken one after another, so the counts come from slightly different moments and
// need not agree. Expired leases not yet removed are counted too.
LipManager::Census LipManager::census() const {
  Census out;
  {
    absl::MutexLock lock(&leases_mu_);
    out.leases = leases_.size();
    out.registrations = registrations_.size();
  }
  {
    absl::MutexLock lock(&resources_mu_);
    out.resources = lease_resources_.size();
  }
  absl::MutexLock lock(&staged_mu_);
  out.staged_exports = staged_exports_.size();
  return out;
}

}  // namespace marrowgate::daemon
