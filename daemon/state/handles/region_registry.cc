/*
 * Keeps the daemon's table of shared memory regions by id, each with an owner, a reference count
 * and an expiry time. Registration either builds a sealed memfd slab that the daemon maps itself,
 * or just records the handle the client supplied. Clients reach a daemon-made slab through its
 * attach token, while daemon code takes references by region id, and both kinds of use hold off
 * expiry. The region table, the token index, the per-owner counts and the retained slabs change
 * together under one mutex. Functions that may drop a slab declare its pointer before the lock, so
 * that it is destroyed after the unlock.
 */
#include "daemon/state/handles/region_registry.h"

// Removal runs in two steps around the release listener: under the mutex the region is marked
// retiring (new references, attachments and activations are refused from then on), the
// listener is told with the mutex released, and under the mutex again the region is erased if it
// is still there. A removed region's slab is unmapped and closed once nobody on the daemon side
// holds a reference to it any more; the close and unmap happen with the mutex released.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"
#include "core/common/os_random.h"
#include "core/common/status_macros.h"
#include "glog/logging.h"

namespace marrowgate::daemon {

// The guards let a slab whose construction failed halfway be destroyed like a finished one.
// Members are destroyed after this body, so the descriptor charge outlives the open file it
// accounts for.
RegionRegistry::Backing::~Backing() {
  if (addr != nullptr) munmap(addr, size);
  if (fd >= 0) close(fd);
}

RegionRegistry::RegionRegistry(Options options) : options_(std::move(options)) {}

// Lets go of the remaining regions and retained slabs without telling the release listener.
RegionRegistry::~RegionRegistry() = default;

void RegionRegistry::set_release_listener(ReleaseListener listener) {
  // Declared before the lock, so the old listener and whatever it captured are destroyed with the
  // mutex free. A removal that copied the old listener earlier still calls that copy.
  ReleaseListener replaced;
  absl::MutexLock lock(&mu_);
  replaced = std::exchange(listener_, std::move(listener));
}

// Each early return destroys the half-built Backing, which closes and unmaps exactly what had been
// set up by then. The file must be sized before it is sealed, because F_SEAL_GROW would refuse the
// ftruncate.
absl::StatusOr<std::shared_ptr<RegionRegistry::Backing>> RegionRegistry::create_host_shared_slab(
    uint64_t size, const common::ProcessOwner& owner) const {
  if (size == 0) return absl::InvalidArgumentError("HOST_SHARED slab size must be > 0");
  auto backing = std::make_shared<Backing>();
  // Charged to the owner's share with its held host replicas; at the bound, idle host replicas
  // give their memory files back first, as they do for a host load (no lock is held here).
  MG_ASSIGN_OR_RETURN(backing->descriptor,
                      descriptors_().charge_making_room(owner, "HOST_SHARED region"));
  // Without MFD_ALLOW_SEALING the file starts out sealed against further seals, and the
  // F_ADD_SEALS call below would fail. MFD_CLOEXEC keeps the descriptor out of programs the daemon
  // executes.
  backing->fd = memfd_create("marrowgate_region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  // errno is read into the status before the Backing is destroyed, so a close in its destructor
  // cannot overwrite the reported error. The same holds for the failures below.
  if (backing->fd < 0) {
    return common::errno_status(errno, "memfd_create failed for HOST_SHARED region");
  }
  // With a 64-bit off_t, a size of 2^63 or more turns negative here and ftruncate rejects it with
  // EINVAL.
  if (ftruncate(backing->fd, static_cast<off_t>(size)) != 0) {
    return common::errno_status(errno, "ftruncate failed for HOST_SHARED region");
  }
  // The size is fixed from here on: a client holding the descriptor can write the slab but can
  // neither shrink it under the daemon's mapping (whose pages would then fault: a SIGBUS ends
  // the daemon at its next touch) nor grow it.
  if (fcntl(backing->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
    return common::errno_status(errno, "fcntl(F_ADD_SEALS) failed for HOST_SHARED region");
  }
  void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, backing->fd, 0);
  if (addr == MAP_FAILED) {
    return common::errno_status(errno, "mmap(MAP_SHARED) failed for HOST_SHARED region");
  }
  // Stored only after the MAP_FAILED check, since the destructor unmaps any address that is not
  // null.
  backing->addr = addr;
  backing->size = size;
  return backing;
}

// Needs mu_ held. Draws random ids until one is free in all three maps. Checking retained_ matters
// because release_ref falls back to it by id: a new region reusing the id of a removed one would
// receive releases meant for the old slab.
absl::StatusOr<std::string> RegionRegistry::mint_id_(const char* prefix) {
  for (;;) {
    absl::StatusOr<std::string> random = common::random_hex(16);
    if (!random.ok()) return random.status();
    std::string id = absl::StrCat(prefix, *random);
    if (!regions_.contains(id) && !retained_.contains(id) && !attach_index_.contains(id)) {
      return id;
    }
  }
}

// Zero means no expiry and passes through uncapped, even when max_ttl is set. Otherwise the
// request is cut to max_ttl: with a 60 s limit, 90000 becomes 60000 and 5000 stays 5000. A limit
// below one millisecond truncates to 0, which is refused because a stored 0 would make the region
// permanent.
absl::StatusOr<uint32_t> RegionRegistry::effective_ttl_(uint32_t ttl_ms) const {
  if (ttl_ms == 0) return 0u;
  if (options_.max_ttl <= absl::ZeroDuration()) return ttl_ms;
  const int64_t capped =
      absl::ToInt64Milliseconds(std::min(absl::Milliseconds(ttl_ms), options_.max_ttl));
  if (capped < 1) return absl::InvalidArgumentError("effective ttl_ms underflowed");
  return static_cast<uint32_t>(std::min<int64_t>(capped, 0xffffffffLL));
}

// Restarts the full ttl from now rather than extending the old deadline. Needs mu_ held once the
// region is in the table.
void RegionRegistry::refresh_expiry_(Region& region, absl::Time now) const {
  region.description.expires_at = region.description.ttl_ms == 0
                                      ? absl::InfiniteFuture()
                                      : now + absl::Milliseconds(region.description.ttl_ms);
}

// An injected budget takes precedence over the process-wide one. Only the options are read, so
// create_host_shared_slab can call this without the lock.
common::DescriptorBudget& RegionRegistry::descriptors_() const {
  return options_.descriptors != nullptr ? *options_.descriptors
                                         : common::DescriptorBudget::process();
}

// Needs mu_ held. Tests the total bound, then the owner's region count, then the owner's
// descriptor share, and reports the first one reached. It reserves nothing, so a pass holds only
// until the mutex is released.
absl::Status RegionRegistry::check_capacity_(const common::ProcessOwner& owner,
                                             bool holds_descriptor, std::string* first_refusal) {
  const int32_t owner_pid = owner.pid;
  const auto counted = regions_per_owner_.find(owner);
  const OwnerCount held = counted != regions_per_owner_.end() ? counted->second : OwnerCount{};
  absl::Status refused;
  if (regions_.size() >= options_.max_regions) {
    refused = absl::ResourceExhaustedError(
        absl::StrCat("region registry capacity reached (", options_.max_regions,
                     " regions, lifecycle.regions.max_regions)"));
  } else if (held.regions >= options_.max_regions_per_owner) {
    refused = absl::ResourceExhaustedError(
        absl::StrCat("region registry capacity reached for owner_pid=", owner_pid, ": ",
                     options_.max_regions_per_owner,
                     " regions per owner (lifecycle.regions.max_regions_per_owner)"));
  } else if (const common::DescriptorBudget& budget = descriptors_();
             holds_descriptor && budget.held_by(owner) >= budget.owner_share()) {
    // The owner's share counts its slabs and the host replicas it holds together.
    refused = absl::ResourceExhaustedError(
        absl::StrCat("HOST_SHARED region: descriptor share reached for owner_pid=", owner_pid, ": ",
                     budget.owner_share(), " descriptors per owner, a quarter of the ",
                     budget.capacity(), " that clients may hold"));
  } else {
    return absl::OkStatus();
  }
  // Only the first refusal in a run fills first_refusal, which the caller logs; later ones return
  // the error silently. The flag is cleared when a region is stored, so the next refusal after a
  // success is logged again.
  if (!std::exchange(refusing_, true)) {
    *first_refusal = absl::StrCat("RegisterRegion refused: ", refused.message());
  }
  return refused;
}

absl::StatusOr<RegionRegistry::RegionDescription> RegionRegistry::register_region(
    const RegionSpec& spec) {
  return register_region(spec, caller_(spec.owner_pid));
}

// The pid in the spec is overwritten from owner, so the stored owner_pid and owner cannot
// disagree.
absl::StatusOr<RegionRegistry::RegionDescription> RegionRegistry::register_region(
    RegionSpec spec, const common::ProcessOwner& owner) {
  spec.owner_pid = owner.pid;
  std::string first_refusal;  // logged with the lock released
  absl::StatusOr<RegionDescription> registered = register_region_(spec, owner, &first_refusal);
  if (!first_refusal.empty()) LOG(WARNING) << first_refusal;
  return registered;
}

// Validates and builds the slab without the lock, then checks capacity again and inserts under it.
// Nothing is entered in the maps until all checks have passed, so the error returns before the
// insertion leave no partial region.
absl::StatusOr<RegionRegistry::RegionDescription> RegionRegistry::register_region_(
    const RegionSpec& spec, const common::ProcessOwner& owner, std::string* first_refusal) {
  if (spec.owner_pid < 1) return absl::InvalidArgumentError("owner_pid must be > 0");
  if (spec.size_bytes == 0) return absl::InvalidArgumentError("size_bytes must be > 0");
  std::shared_ptr<Backing> slab;  // released after the lock on every failure below
  // Only slabs the daemon creates use up a descriptor here; a client-managed region brings just
  // its attachment string.
  const bool holds_descriptor = spec.kind == RegionKind::kHostShared && spec.daemon_managed;
  if (spec.kind == RegionKind::kHostShared) {
    if (spec.device_id != -1) {
      return absl::InvalidArgumentError("HOST_SHARED regions must use device_id=-1");
    }
    if (spec.daemon_managed && !spec.attachment.empty()) {
      return absl::InvalidArgumentError(
          "daemon-managed HOST_SHARED regions must not provide attachment metadata");
    }
    if (spec.daemon_managed) {
      // A registration that a bound refuses makes no slab to throw away.
      {
        absl::MutexLock lock(&mu_);
        MG_RETURN_IF_ERROR(check_capacity_(owner, holds_descriptor, first_refusal));
      }
      absl::StatusOr<std::shared_ptr<Backing>> created =
          create_host_shared_slab(spec.size_bytes, owner);
      if (!created.ok()) return created.status();
      slab = *std::move(created);
    } else if (spec.attachment.empty()) {
      return absl::InvalidArgumentError(
          "HOST_SHARED regions require attachment metadata unless daemon_managed=true");
    }
  } else {
    if (spec.device_id < 0) return absl::InvalidArgumentError("device_id must be >= 0");
    if (spec.attachment.empty()) {
      return absl::InvalidArgumentError("cuda_ipc_handle must not be empty");
    }
  }

  const absl::Time now = options_.clock();
  // The bounds are tested again because the mutex was free while the slab was made. With
  // max_regions at 10 and 9 stored, two registrations can both pass the first check; the second to
  // arrive here is refused and its slab is destroyed after the unlock.
  absl::MutexLock lock(&mu_);
  // The slab's charge has passed the owner's share already (and counts in it).
  MG_RETURN_IF_ERROR(check_capacity_(owner, /*holds_descriptor=*/false, first_refusal));
  absl::StatusOr<std::string> id = mint_id_("region:");
  if (!id.ok()) return id.status();
  absl::StatusOr<uint32_t> ttl = effective_ttl_(spec.ttl_ms);
  if (!ttl.ok()) return ttl.status();

  Region region;
  RegionDescription& d = region.description;
  d.region_id = *id;
  d.kind = spec.kind;
  d.device_id = spec.device_id;
  d.owner_pid = spec.owner_pid;
  d.owner = owner;
  d.size_bytes = spec.size_bytes;
  d.ttl_ms = *ttl;
  d.session_id = spec.session_id;
  d.region_name = spec.region_name;
  d.daemon_managed = spec.daemon_managed;
  d.region_class = spec.region_class;
  if (spec.kind == RegionKind::kHostShared && spec.daemon_managed) {
    // The client gets a separate random token to attach with, so the region id alone does not open
    // the slab through attach_host_shared.
    absl::StatusOr<std::string> token = mint_id_("region-attach:");
    if (!token.ok()) return token.status();
    d.attach_token = *token;
    region.handle = *token;
    region.backing = slab;
  } else if (spec.kind == RegionKind::kHostShared) {
    d.attach_token = spec.attachment;
    region.handle = spec.attachment;
  } else {
    region.handle = spec.attachment;
  }
  refresh_expiry_(region, now);
  region.created_at = now;
  // Copied before the move below, because d refers into region and is left moved-from once the
  // region is stored.
  RegionDescription out = d;
  if (!regions_.emplace(*id, std::move(region)).second) {
    return absl::InternalError("failed to store region");
  }
  ++regions_per_owner_[owner].regions;
  refusing_ = false;
  // A client's token that is indexed already now names the newer region.
  if (spec.kind == RegionKind::kHostShared && !out.attach_token.empty()) {
    attach_index_[out.attach_token] = out.region_id;
  }
  return out;
}

// Needs mu_ held. Takes the region out of every index and returns the slab if nothing on the
// daemon side uses it, so that the caller can let it go after unlocking. Null means the region was
// already gone, had no slab, or its slab moved to retained_.
std::shared_ptr<RegionRegistry::Backing> RegionRegistry::remove_region_(
    const std::string& region_id) {
  auto it = regions_.find(region_id);
  if (it == regions_.end()) return nullptr;
  Region& region = it->second;
  const std::string& token = region.description.attach_token;
  if (!token.empty()) {
    auto indexed = attach_index_.find(token);
    // Two client-managed regions may share a token. If A and then B register "t", the index names
    // B, and removing A must leave that entry alone; removing B erases it.
    if (indexed != attach_index_.end() && indexed->second == region_id) {
      attach_index_.erase(indexed);
    }
  }
  std::shared_ptr<Backing> backing = std::move(region.backing);
  // Client attachments count in refcount too, but they do not need the daemon's own mapping, so
  // they are subtracted. With refcount 3 and attachments 2, one daemon-side reference remains and
  // the slab is retained for a single release_ref. The min keeps the unsigned subtraction from
  // wrapping.
  const uint64_t daemon_side = region.refcount - std::min(region.refcount, region.attachments);
  if (auto owner = regions_per_owner_.find(region.description.owner);
      owner != regions_per_owner_.end()) {
    // Owners with no regions left are erased, so the map does not grow with each process that ever
    // registered one.
    --owner->second.regions;
    if (owner->second.regions == 0) regions_per_owner_.erase(owner);
  }
  regions_.erase(it);
  if (backing != nullptr && daemon_side > 0) {
    retained_[region_id] = Retained{std::move(backing), daemon_side};
    return nullptr;
  }
  return backing;
}

// Must be called without mu_, with ids the caller has already marked retiring. The result lists
// only regions this call erased itself, leaving out those that disappeared in the meantime.
std::vector<RegionRegistry::RegionDescription> RegionRegistry::remove_selected_(
    std::vector<std::string> selected, const ReleaseListener& listener) {
  std::vector<RegionDescription> removed;
  for (const std::string& id : selected) {
    RegionDescription description;
    {
      absl::MutexLock lock(&mu_);
      auto it = regions_.find(id);
      if (it == regions_.end()) continue;
      description = it->second.description;
    }
    // Runs with the mutex free, so the listener may call back into the registry without
    // deadlocking.
    if (listener) listener(description);
    std::shared_ptr<Backing> dropped;  // unmapped after the lock is released
    absl::MutexLock lock(&mu_);
    // Looked up afresh because the listener or another thread may have removed the region, and the
    // earlier iterator may no longer be valid.
    auto it = regions_.find(id);
    if (it == regions_.end()) continue;
    removed.push_back(it->second.description);
    dropped = remove_region_(id);
  }
  return removed;
}

absl::StatusOr<bool> RegionRegistry::unregister_region(const std::string& region_id,
                                                       int32_t owner_pid, bool force) {
  return unregister_region(region_id, caller_(owner_pid), force);
}

// References, client attachments included, block the removal unless force is set. A forced removal
// still keeps the slab mapped for daemon-side holders, through retained_.
absl::StatusOr<bool> RegionRegistry::unregister_region(const std::string& region_id,
                                                       const common::ProcessOwner& owner,
                                                       bool force) {
  RegionDescription description;
  ReleaseListener listener;
  {
    absl::MutexLock lock(&mu_);
    auto it = regions_.find(region_id);
    if (it == regions_.end()) return absl::NotFoundError("region_id not found");
    Region& region = it->second;
    if (owner != region.description.owner) return absl::PermissionDeniedError("owner_pid mismatch");
    if (!force && region.refcount > 0) {
      return absl::FailedPreconditionError("region has active references");
    }
    region.retiring = true;
    description = region.description;
    // Copied under the lock, so replacing the listener at the same time cannot destroy the one
    // being called.
    listener = listener_;
  }
  if (listener) listener(description);
  std::shared_ptr<Backing> dropped;
  {
    absl::MutexLock lock(&mu_);
    dropped = remove_region_(region_id);
  }
  return true;
}

// Returns a snapshot and takes no reference, so the region may expire or be removed right
// afterwards. A retiring region is still found until it is erased.
absl::StatusOr<RegionRegistry::RegionDescription> RegionRegistry::lookup(
    const std::string& region_id) const {
  absl::MutexLock lock(&mu_);
  auto it = regions_.find(region_id);
  if (it == regions_.end()) return absl::NotFoundError("region_id not found");
  return it->second.description;
}

absl::StatusOr<std::string> RegionRegistry::lookup_vram(const std::string& region_id) const {
  absl::MutexLock lock(&mu_);
  auto it = regions_.find(region_id);
  if (it == regions_.end()) return absl::NotFoundError("region_id not found");
  if (it->second.description.kind != RegionKind::kVram) {
    return absl::FailedPreconditionError("region is not VRAM-backed");
  }
  return it->second.handle;
}

absl::StatusOr<RegionRegistry::RegionDescription> RegionRegistry::acquire_ref(
    const std::string& region_id, int32_t owner_pid) {
  return acquire_ref(region_id, caller_(owner_pid));
}

// A pid of 0 skips the ownership check; any other caller must match the full owner identity, not
// just the pid. Each success must be paired with one release_ref.
absl::StatusOr<RegionRegistry::RegionDescription> RegionRegistry::acquire_ref(
    const std::string& region_id, const common::ProcessOwner& owner) {
  const absl::Time now = options_.clock();
  absl::MutexLock lock(&mu_);
  auto it = regions_.find(region_id);
  if (it == regions_.end()) return absl::NotFoundError("region_id not found");
  Region& region = it->second;
  if (region.description.poisoned) return absl::FailedPreconditionError("region is poisoned");
  if (region.retiring) return absl::FailedPreconditionError("region is retiring");
  if (owner.pid != 0 && owner != region.description.owner) {
    return absl::PermissionDeniedError("owner_pid mismatch");
  }
  ++region.refcount;
  refresh_expiry_(region, now);
  return region.description;
}

absl::Status RegionRegistry::release_ref(const std::string& region_id) {
  const absl::Time now = options_.clock();
  std::shared_ptr<Backing> dropped;  // declared first: destroyed after the lock is released
  absl::MutexLock lock(&mu_);
  auto it = regions_.find(region_id);
  if (it == regions_.end()) {
    // A removed region's mapping stays until its last daemon-side reference comes back.
    auto kept = retained_.find(region_id);
    if (kept != retained_.end() && --kept->second.references == 0) {
      dropped = std::move(kept->second.backing);  // unmapped after the lock is released
      retained_.erase(kept);
    }
    // NotFound is returned even when a retained reference was just given back: the status
    // describes the region, not whether the release counted.
    return absl::NotFoundError("region_id not found");
  }
  Region& region = it->second;
  if (region.refcount == 0) return absl::FailedPreconditionError("region refcount underflow");
  // The idle period starts at the last release, so a region used for longer than its ttl still
  // gets a full ttl afterwards.
  if (--region.refcount == 0) refresh_expiry_(region, now);
  return absl::OkStatus();
}

// A region registered without expiry stays permanent whatever ttl_ms says. For the others the new
// value replaces the old, up or down, within max_ttl; zero is refused, so an expiring region
// cannot be made permanent here.
bool RegionRegistry::refresh_ttl(const std::string& region_id, uint32_t ttl_ms) {
  const absl::Time now = options_.clock();
  absl::MutexLock lock(&mu_);
  auto it = regions_.find(region_id);
  if (it == regions_.end()) return false;
  Region& region = it->second;
  if (region.description.ttl_ms == 0) {
    region.description.expires_at = absl::InfiniteFuture();
    return true;
  }
  if (ttl_ms == 0) return false;
  absl::StatusOr<uint32_t> ttl = effective_ttl_(ttl_ms);
  if (!ttl.ok()) return false;
  region.description.ttl_ms = *ttl;
  refresh_expiry_(region, now);
  return true;
}

// Nothing here clears the mark. It stops new references, attachments and activations, while
// existing references stay valid and are released as usual.
absl::Status RegionRegistry::mark_poisoned(const std::string& region_id) {
  absl::MutexLock lock(&mu_);
  auto it = regions_.find(region_id);
  if (it == regions_.end()) return absl::NotFoundError("region_id not found");
  it->second.description.poisoned = true;
  return absl::OkStatus();
}

// Only the owning process may attach, and unlike acquire_ref there is no exemption for pid 0.
absl::StatusOr<RegionRegistry::HostSharedAttachment> RegionRegistry::attach_host_shared(
    const std::string& attach_token, int32_t pid) {
  const common::ProcessOwner caller = caller_(pid);
  const absl::Time now = options_.clock();
  absl::MutexLock lock(&mu_);
  auto indexed = attach_index_.find(attach_token);
  if (indexed == attach_index_.end()) return absl::NotFoundError("attach_token not found");
  auto it = regions_.find(indexed->second);
  if (it == regions_.end()) return absl::NotFoundError("region_id not found");
  Region& region = it->second;
  if (region.description.kind != RegionKind::kHostShared) {
    return absl::FailedPreconditionError("attach_token does not reference HOST_SHARED region");
  }
  if (!region.description.daemon_managed || region.backing == nullptr) {
    return absl::FailedPreconditionError("HOST_SHARED region is not daemon-managed");
  }
  if (region.description.poisoned) return absl::FailedPreconditionError("region is poisoned");
  if (region.retiring) return absl::FailedPreconditionError("region is retiring");
  if (pid < 1 || caller != region.description.owner)
    return absl::PermissionDeniedError("owner_pid mismatch");
  // Both counters rise together: refcount holds off expiry, and attachments records which part of
  // it belongs to clients.
  ++region.refcount;
  ++region.attachments;
  refresh_expiry_(region, now);
  // The descriptor is still owned by the Backing, which closes it, so the receiver must not close
  // this number.
  return HostSharedAttachment{region.description, attach_token, region.backing->fd, 0,
                              region.backing->size};
}

absl::Status RegionRegistry::release_host_shared_attachment(const std::string& attach_token,
                                                            int32_t pid) {
  const common::ProcessOwner caller = caller_(pid);
  const absl::Time now = options_.clock();
  absl::MutexLock lock(&mu_);
  auto indexed = attach_index_.find(attach_token);
  if (indexed == attach_index_.end()) return absl::NotFoundError("attach_token not found");
  auto it = regions_.find(indexed->second);
  if (it == regions_.end()) return absl::NotFoundError("region_id not found");
  Region& region = it->second;
  if (region.description.kind != RegionKind::kHostShared) {
    return absl::FailedPreconditionError("attach_token does not reference HOST_SHARED region");
  }
  if (pid < 1 || caller != region.description.owner)
    return absl::PermissionDeniedError("owner_pid mismatch");
  // Stops a client from giving back references it never took through attach_host_shared, such as
  // those held by daemon code.
  if (region.attachments == 0) {
    return absl::FailedPreconditionError("HOST_SHARED attachment was not acquired");
  }
  if (region.refcount == 0) {
    return absl::InternalError("HOST_SHARED attachment bookkeeping is inconsistent");
  }
  --region.attachments;
  if (--region.refcount == 0) refresh_expiry_(region, now);
  return absl::OkStatus();
}

// Hands out the daemon's own mapping. Only refcount rises, which marks the reference as
// daemon-side, so the address stays mapped even if the region is removed, until release_ref is
// called for it.
absl::StatusOr<RegionRegistry::StableLocalBacking> RegionRegistry::activate_stable_local_backing(
    const std::string& region_id, int32_t owner_pid) {
  const common::ProcessOwner owner = caller_(owner_pid);
  const absl::Time now = options_.clock();
  absl::MutexLock lock(&mu_);
  auto it = regions_.find(region_id);
  if (it == regions_.end()) return absl::NotFoundError("region_id not found");
  Region& region = it->second;
  if (region.description.poisoned) return absl::FailedPreconditionError("region is poisoned");
  if (region.retiring) return absl::FailedPreconditionError("region is retiring");
  if (owner.pid != 0 && owner != region.description.owner) {
    return absl::PermissionDeniedError("owner_pid mismatch");
  }
  if (region.description.kind != RegionKind::kHostShared) {
    return absl::FailedPreconditionError("region is not HOST_SHARED");
  }
  if (!region.description.daemon_managed || region.backing == nullptr ||
      region.backing->addr == nullptr) {
    return absl::FailedPreconditionError("HOST_SHARED region is not daemon-managed");
  }
  ++region.refcount;
  refresh_expiry_(region, now);
  return StableLocalBacking{region.description, region.backing->addr, region.backing->size};
}

// A deadline equal to now counts as expired. Nobody can take a reference between the marking and
// the removal, because retiring regions refuse them.
std::vector<RegionRegistry::RegionDescription> RegionRegistry::sweep_expired(absl::Time now) {
  std::vector<std::string> selected;
  ReleaseListener listener;
  {
    absl::MutexLock lock(&mu_);
    listener = listener_;
    for (auto& [id, region] : regions_) {
      if (now < region.description.expires_at) continue;
      if (region.refcount > 0) {
        // A region in use gets a new full period instead of being removed: with a ttl of 5000 ms,
        // a sweep at 10 s moves its deadline to 15 s.
        refresh_expiry_(region, now);
        continue;
      }
      region.retiring = true;
      selected.push_back(id);
    }
  }
  return remove_selected_(std::move(selected), listener);
}

// Matches the full owner identity, whereas release_regions_of_pid below compares the pid alone.
std::vector<RegionRegistry::RegionDescription> RegionRegistry::release_regions_of(
    const common::ProcessOwner& owner) {
  if (owner.pid < 1) return {};
  return release_owned_([&owner](const common::ProcessOwner& held) { return held == owner; });
}

std::vector<RegionRegistry::RegionDescription> RegionRegistry::release_regions_of_pid(int32_t pid) {
  if (pid < 1) return {};
  return release_owned_([pid](const common::ProcessOwner& held) { return held.pid == pid; });
}

// Ignores reference counts, like a forced unregister. The predicate runs under mu_, so it must not
// call into the registry.
std::vector<RegionRegistry::RegionDescription> RegionRegistry::release_owned_(
    const std::function<bool(const common::ProcessOwner&)>& selected_owner) {
  std::vector<std::string> selected;
  ReleaseListener listener;
  {
    absl::MutexLock lock(&mu_);
    listener = listener_;
    for (auto& [id, region] : regions_) {
      if (!selected_owner(region.description.owner)) continue;
      region.retiring = true;
      selected.push_back(id);
    }
  }
  return remove_selected_(std::move(selected), listener);
}

size_t RegionRegistry::region_count() const {
  absl::MutexLock lock(&mu_);
  return regions_.size();
}

absl::StatusOr<uint64_t> RegionRegistry::reference_count(const std::string& region_id) const {
  absl::MutexLock lock(&mu_);
  auto it = regions_.find(region_id);
  if (it == regions_.end()) return absl::NotFoundError("region_id not found");
  return it->second.refcount;
}

// Counts slabs of removed regions that still wait for daemon-side releases; region_count does not
// include them.
size_t RegionRegistry::retained_backing_count() const {
  absl::MutexLock lock(&mu_);
  return retained_.size();
}

namespace {

// Owns one reference that was already taken and gives it back on destruction. Copying is disabled
// because a second destructor would release the same reference twice.
class RegionReferenceKeepalive {
 public:
  RegionReferenceKeepalive(RegionRegistry* registry, std::string region_id)
      : registry_(registry), region_id_(std::move(region_id)) {}
  RegionReferenceKeepalive(const RegionReferenceKeepalive&) = delete;
  RegionReferenceKeepalive& operator=(const RegionReferenceKeepalive&) = delete;
  ~RegionReferenceKeepalive() {
    if (registry_ == nullptr || region_id_.empty()) return;
    const absl::Status released = registry_->release_ref(region_id_);
    if (!released.ok()) {
      LOG(WARNING) << "stable_local_backing.keepalive_release_failed region_id=" << region_id_
                   << " status=" << released;
    }
  }

 private:
  RegionRegistry* const registry_;
  const std::string region_id_;
};

}  // namespace

// Takes over an existing reference, such as the one from activate_stable_local_backing, and does
// not acquire another. The last copy of the returned pointer releases it, so the registry must
// outlive all copies, and the caller must not call release_ref for it as well.
std::shared_ptr<void> adopt_region_reference(RegionRegistry* registry, std::string region_id) {
  return std::make_shared<RegionReferenceKeepalive>(registry, std::move(region_id));
}

}  // namespace marrowgate::daemon
