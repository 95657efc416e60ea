/*
 * Implements a shared handle over one store replica: reads go through a fresh loader each time,
 * local exports share the core, and remote exports share a lease on the engine's registration. The
 * core owns the export slots jointly with the leases, so a lease can outlive the core and still
 * withdraw its registration. One mutex in the slots guards both the slots and the publish pin. The
 * remaining core state is constant or atomic, which lets reads and retirement run without that
 * mutex.
 */
#include "daemon/service/byte_artifacts/bodies/byte_artifact_body_handle.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "core/common/status_macros.h"
#include "core/store/components/communication_manager.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/replica/replica_load_controller.h"
#include "core/store/store_engine.h"
#include "glog/logging.h"

// Remote exports. A core keeps, per location, a weak reference to the lease of its live
// registration and the id of that lease. A lease whose last owner went withdraws the registration
// only while it is still the lease of its slot: the withdrawal and a new export of the same
// location run under the slots' mutex, and a new export that found the weak reference expired
// before the old lease got there takes the slot (with the registration, which the engine hands out
// again while it is live), so the old lease's late withdrawal leaves it alone. The mutex is never
// held while a lease or pin is released, since releasing one may withdraw and take it.
namespace marrowgate::daemon {
namespace {

using common::memory::MemoryLocation;

// Starts at 1 because 0 is what an empty handle reports.
std::atomic<uint64_t> next_generation{1};

absl::Status empty_handle() { return absl::FailedPreconditionError("BodyHandle is empty"); }

class ExportLease;

// What a core shares with its leases: which lease holds each location's registration.
struct ExportSlots {
  struct Slot {
    // Weak, so that the slot does not itself keep the registration alive; exports and pins own the
    // lease.
    std::weak_ptr<ExportLease> lease;
    uint64_t lease_id = 0;  // 0: no lease
  };
  // Every location other than kGpu maps to the CPU slot; export_body passes only a native
  // location, which is kCpu or kGpu.
  Slot& slot(MemoryLocation location) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return location == MemoryLocation::kGpu ? gpu : cpu;
  }

  absl::Mutex mu;
  Slot cpu ABSL_GUARDED_BY(mu);
  Slot gpu ABSL_GUARDED_BY(mu);
  // Starts at 1, since id 0 marks a slot without a lease.
  uint64_t next_lease_id ABSL_GUARDED_BY(mu) = 1;
};

// One live remote registration of a body's replica at one location.
class ExportLease {
 public:
  ExportLease(store::StoreEngine* store, store::loading::ReplicaKey key, MemoryLocation location,
              store::replica::ChunkExportRecord record, std::shared_ptr<ExportSlots> slots,
              uint64_t id)
      : store_(store),
        replica_key_(std::move(key)),
        location_(location),
        export_record_(std::move(record)),
        slots_(std::move(slots)),
        id_(id) {}
  ExportLease(const ExportLease&) = delete;
  ExportLease& operator=(const ExportLease&) = delete;

  // The weak reference in the slot has already expired when this runs, so ownership is decided by
  // id. If lease 1 is waiting for the mutex while an export installs lease 2, lease 1 then finds 2
  // in the slot and leaves the registration alone.
  ~ExportLease() {
    if (store_ == nullptr || location_ == MemoryLocation::kNone) return;
    absl::MutexLock lock(&slots_->mu);
    ExportSlots::Slot& slot = slots_->slot(location_);
    if (slot.lease_id != id_) return;  // a newer export holds the registration
    slot = ExportSlots::Slot{};
    // Called with the mutex held: a new export of this location waits, and its enable call comes
    // after this withdrawal, not before it. A destructor cannot return the error, so a failure is
    // only logged, and the slot stays cleared.
    absl::Status withdrawn = store_->disable_remote_replica_access(replica_key_, location_);
    if (!withdrawn.ok()) {
      LOG(WARNING) << "BodyHandle export release failed artifact_id=" << replica_key_.artifact_id
                   << " location=" << static_cast<int>(location_) << " error=" << withdrawn;
    }
  }

  const store::replica::ChunkExportRecord& export_record() const { return export_record_; }

 private:
  store::StoreEngine* const store_;
  const store::loading::ReplicaKey replica_key_;
  const MemoryLocation location_;
  const store::replica::ChunkExportRecord export_record_;
  const std::shared_ptr<ExportSlots> slots_;
  const uint64_t id_;
};

}  // namespace

// What the copies of a handle share. The constant fields can be read from any thread without a
// lock; only the retired flag and the pin change after construction.
class BodyHandle::CoreBacking {
 public:
  CoreBacking(store::StoreEngine* store, store::loading::ReplicaHandle replica, uint64_t size,
              std::shared_ptr<const void> place)
      : store(store),
        replica(std::move(replica)),
        size_bytes(size),
        instance_generation(next_generation.fetch_add(1)),
        place(std::move(place)) {}

  store::StoreEngine* const store;
  const store::loading::ReplicaHandle replica;
  const uint64_t size_bytes;
  const uint64_t instance_generation;
  const std::shared_ptr<const void> place;
  // Set by the first retire_backing and never cleared.
  std::atomic<bool> retired{false};
  const std::shared_ptr<ExportSlots> exports = std::make_shared<ExportSlots>();
  // Usually an owner of the CPU lease. It is released on replacement, on an expired check in
  // export_body, or with the core.
  std::shared_ptr<const void> prereg_keepalive ABSL_GUARDED_BY(exports->mu);
  absl::Time prereg_expires_at ABSL_GUARDED_BY(exports->mu) = absl::InfinitePast();
};

absl::StatusOr<BodyHandle> BodyHandle::create(store::StoreEngine* store,
                                              store::loading::ReplicaHandle replica,
                                              std::shared_ptr<const void> place) {
  if (replica.key.artifact_id.empty()) {
    return absl::InvalidArgumentError("BodyHandle requires a replica-backed artifact_id");
  }
  if (store == nullptr) return absl::InvalidArgumentError("BodyHandle requires a store engine");
  // The size is looked up once and kept, so later bounds checks need no engine call. It also runs
  // before the core is built, which is where a generation is taken.
  MG_ASSIGN_OR_RETURN(const uint64_t size, store->get_replica_size(replica.key));
  return BodyHandle(
      std::make_shared<CoreBacking>(store, std::move(replica), size, std::move(place)));
}

// A core without a store counts as empty too, so callers that get a non-null result may use its
// store directly.
const BodyHandle::CoreBacking* BodyHandle::live_core_() const {
  return core_ != nullptr && core_->store != nullptr ? core_.get() : nullptr;
}

bool BodyHandle::empty() const { return live_core_() == nullptr; }

uint64_t BodyHandle::size_bytes() const { return core_ == nullptr ? 0 : core_->size_bytes; }

uint64_t BodyHandle::instance_generation() const {
  return core_ == nullptr ? 0 : core_->instance_generation;
}

// The fallback object is allocated once and never deleted, so references to it stay valid even
// while static objects are being destroyed at exit.
const store::loading::ReplicaHandle& BodyHandle::replica_handle() const {
  static const store::loading::ReplicaHandle* const kNoReplica =
      new store::loading::ReplicaHandle();
  return core_ == nullptr ? *kNoReplica : core_->replica;
}

MemoryLocation BodyHandle::native_location() const {
  return replica_handle().key.device.kind == store::DeviceKey::Kind::kGpu ? MemoryLocation::kGpu
                                                                          : MemoryLocation::kCpu;
}

// The count is a snapshot. It stays true only as long as no other thread can copy this same
// handle. Remote exports are not counted, as their leases do not own the core.
bool BodyHandle::is_sole_holder() const { return core_ != nullptr && core_.use_count() == 1; }

bool BodyHandle::memory_released() const {
  const CoreBacking* core = live_core_();
  if (core == nullptr) return false;
  const auto state = static_cast<store::replica::MemoryState>(core->store->get_replica_memory_state(
      core->replica.key, native_location() == MemoryLocation::kGpu));
  return state == store::replica::MemoryState::kUnallocated ||
         state == store::replica::MemoryState::kUninitialized;
}

absl::StatusOr<BodyExportProfile> BodyHandle::export_profile() const {
  const CoreBacking* core = live_core_();
  if (core == nullptr) return empty_handle();
  BodyExportProfile profile;
  profile.native_location = native_location();
  const std::shared_ptr<store::components::CommunicationManager> comm =
      core->store->communication_manager();
  // The manager may be absent, not yet initialised or without a communicator; each case leaves
  // only the local export on offer.
  const bool remote = comm != nullptr && comm->initialized() && comm->communicator() != nullptr;
  profile.remote_source_export = remote;
  profile.segmented_export = remote;
  return profile;
}

// Refuses what cannot be served, fills in the fields common to both forms, then either hands out
// the core as keepalive or finds or creates the location's lease.
absl::StatusOr<BodyExport> BodyHandle::export_body(const BodyExportRequest& request) const {
  if (empty()) return empty_handle();
  CoreBacking& core = *core_;
  const MemoryLocation native = native_location();
  // Bytes are not moved to suit the caller: a GPU body asked for at kCpu is refused, while kNone
  // accepts either location.
  if (request.preferred_location != MemoryLocation::kNone && request.preferred_location != native) {
    return absl::FailedPreconditionError("BodyHandle preferred export location is unavailable");
  }
  MG_ASSIGN_OR_RETURN(const BodyExportProfile profile, export_profile());
  if (request.remote_source) {
    // A guard the daemon never meets: it stops at start when its communicator cannot start.
    if (!profile.remote_source_export) {
      return absl::FailedPreconditionError("BodyHandle remote source export is unavailable");
    }
    if (!request.segmented) {
      return absl::FailedPreconditionError(
          "BodyHandle remote source export requires segmented export");
    }
  }
  BodyExport out;
  out.artifact_id = core.replica.key.artifact_id;
  out.replica_key = core.replica.key;
  out.instance_generation = core.instance_generation;
  out.location = native;
  // A local export needs no registration and so skips the slots' mutex; its reference to the core
  // makes is_sole_holder false while it is held.
  if (!request.remote_source) {
    out.keepalive = core_;
    return out;
  }

  ExportSlots& slots = *core.exports;
  // Only CPU exports can be pinned, so a GPU export has nothing to expire. The block ends before
  // the mutex is taken again below, because absl::Mutex is not reentrant and the dropped pin may
  // need it.
  if (native == MemoryLocation::kCpu) {
    // Declared before the lock, so released after it: the pin may hold the last owner of the
    // lease, whose withdrawal takes the mutex.
    std::shared_ptr<const void> expired;
    const absl::Time now = absl::Now();
    absl::MutexLock lock(&core.exports->mu);
    // Expiry is inclusive: a pin that expires at the very instant in `now` is dropped. Infinite
    // past stands for "no expiry set". There is no timer, so a pin past its time stays until the
    // next remote CPU export, a replacement or the end of the core.
    if (core.prereg_keepalive != nullptr && core.prereg_expires_at != absl::InfinitePast() &&
        now >= core.prereg_expires_at) {
      expired = std::exchange(core.prereg_keepalive, nullptr);
      core.prereg_expires_at = absl::InfinitePast();
    }
  }
  absl::MutexLock lock(&slots.mu);
  ExportSlots::Slot& slot = slots.slot(native);
  // A successful lock() makes this export an owner at once, so the lease cannot end before it is
  // handed out. Null covers both a slot never used and a lease whose last owner has just gone.
  std::shared_ptr<ExportLease> lease = slot.lease.lock();
  if (lease == nullptr) {
    // The mutex stays held across the engine call, so concurrent first exports register once. On
    // an error the slot is untouched: an old lease still waiting to withdraw finds its own id and
    // does so.
    MG_ASSIGN_OR_RETURN(store::replica::ChunkExportRecord record,
                        core.store->enable_remote_replica_access(core.replica.key, native));
    const uint64_t id = slots.next_lease_id++;
    lease = std::make_shared<ExportLease>(core.store, core.replica.key, native, std::move(record),
                                          core.exports, id);
    // Reference and id are replaced together; the new id is what tells an older lease that the
    // registration is no longer its own.
    slot = ExportSlots::Slot{lease, id};
  }
  // The record is copied out before the next line moves the lease away and leaves the pointer
  // null.
  out.remote_export = lease->export_record();
  out.keepalive = std::move(lease);
  return out;
}

absl::Status BodyHandle::set_publish_prereg_keepalive(MemoryLocation location,
                                                      std::shared_ptr<const void> keepalive,
                                                      absl::Time expires_at) const {
  if (empty()) return empty_handle();
  if (keepalive == nullptr) {
    return absl::InvalidArgumentError("BodyHandle export keepalive is empty");
  }
  // Expiry is checked only for CPU exports, so a pin for another location would not be dropped on
  // time.
  if (location != MemoryLocation::kCpu) {
    return absl::InvalidArgumentError("BodyHandle publish prereg only supports CPU exports");
  }
  CoreBacking& core = *core_;
  std::shared_ptr<const void> previous;  // released after the lock, as in export_body
  absl::MutexLock lock(&core.exports->mu);
  // Pin and expiry change under one lock, so export_body cannot judge the new pin by the old time.
  previous = std::exchange(core.prereg_keepalive, std::move(keepalive));
  core.prereg_expires_at = expires_at;
  return absl::OkStatus();
}

// Each call makes a new loader, which read_into initialises before opening its source.
absl::StatusOr<std::unique_ptr<store::IArtifactLoader>> BodyHandle::open_loader() const {
  const CoreBacking* core = live_core_();
  if (core == nullptr) return empty_handle();
  return core->store->make_local_replica_loader(core->replica.key, native_location());
}

// May leave the start of `destination` written when a later step of the loop fails.
absl::Status BodyHandle::read_into(uint64_t offset, void* destination, uint64_t length) const {
  const CoreBacking* core = live_core_();
  if (core == nullptr) return empty_handle();
  if (offset > core->size_bytes) {
    return absl::OutOfRangeError("BodyHandle offset exceeds payload size");
  }
  // Compared by subtraction, since offset + length could wrap around. The check above keeps the
  // difference from going below zero. For a 10-byte body, offset 8 with length 5 leaves 2 and is
  // refused.
  if (core->size_bytes - offset < length) {
    return absl::OutOfRangeError("BodyHandle read exceeds payload size");
  }
  // Returns before a loader is opened, so `destination` is not touched and may be null.
  if (length == 0) return absl::OkStatus();
  MG_ASSIGN_OR_RETURN(std::unique_ptr<store::IArtifactLoader> loader, open_loader());
  MG_RETURN_IF_ERROR(loader->initialize());
  MG_ASSIGN_OR_RETURN(std::unique_ptr<store::loader::SeekableSource> source, loader->open_source());
  auto* out = static_cast<uint8_t*>(destination);
  uint64_t done = 0;
  // The source may return fewer bytes than asked: for a length of 10, a first read of 4 is
  // followed by one for 6 at offset + 4. A read of 0 is an error, as the loop would otherwise
  // never end.
  while (done < length) {
    MG_ASSIGN_OR_RETURN(const uint64_t n,
                        source->read_at(offset + done, out + done, length - done));
    if (n == 0) {
      return absl::DataLossError("BodyHandle source terminated before requested range");
    }
    done += std::min(n, length - done);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> BodyHandle::read(uint64_t offset, uint64_t max_length) const {
  const CoreBacking* core = live_core_();
  if (core == nullptr) return empty_handle();
  if (offset > core->size_bytes) {
    return absl::OutOfRangeError("BodyHandle offset exceeds payload size");
  }
  // Clamps instead of refusing: in a 10-byte body, offset 8 with a maximum of 5 yields 2 bytes,
  // and offset 10 an empty string, while offset 11 has already failed. The clamped range therefore
  // passes the checks in read_into.
  const uint64_t n = std::min(core->size_bytes - offset, max_length);
  std::string out(n, '\0');
  if (n == 0) return out;
  MG_RETURN_IF_ERROR(read_into(offset, out.data(), n));
  return out;
}

// On an empty handle the size is 0, but read still reports the empty handle, so an error is not
// mistaken for a body without bytes.
absl::StatusOr<std::string> BodyHandle::read_all() const { return read(0, size_bytes()); }

absl::Status BodyHandle::retire_backing() const {
  if (empty()) return absl::OkStatus();
  CoreBacking& core = *core_;
  // The atomic exchange returns false to one caller only, however many copies race. The flag is
  // set before the engine call and stays set if that call fails, so there is no second attempt.
  if (core.retired.exchange(true)) return absl::OkStatus();
  return core.store->retire_replica(core.replica.key);
}

}  // namespace marrowgate::daemon
