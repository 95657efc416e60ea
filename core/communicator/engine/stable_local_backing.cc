/*
 * Registers a long-lived memory backing with RDMA devices in fixed-size chunks and keeps the
 * resulting handles for reuse. Chunk geometry is computed from the slot size and slots per chunk;
 * register_stable_local_backing_chunk then finds the rail and chunk entry and either returns the
 * ready handle, waits for a registration in progress or performs it. Separate mutexes guard the
 * general state, the rail table, each rail's chunks and each entry, and verbs calls on an entry's
 * first registration run without them. Uses hold off retirement, and the destructor deregisters
 * the ready chunks.
 */
#include "core/communicator/engine/stable_local_backing.h"

#include <infiniband/verbs.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/communicator/misc/ibv_wrap.h"
#include "core/communicator/transport/net_dev.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {
namespace {

// Local write is needed for a chunk to be the target of an RDMA READ, and remote read lets a peer
// read from it. Relaxed ordering allows data to land out of order, so a buffer may be consumed
// only after its completion.
constexpr int kChunkAccess =
    IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_RELAXED_ORDERING;

void log_chunk_warning(const char* event, const std::string& backing_id, uint16_t rail_id,
                       const std::string& nic, uint64_t chunk_index) {
  LOG(WARNING) << event << " backing_id=" << backing_id << " rail_id=" << rail_id << " nic=" << nic
               << " chunk_index=" << chunk_index;
}

}  // namespace

absl::StatusOr<uint64_t> stable_local_backing_chunk_bytes(uint64_t slot_bytes,
                                                          uint32_t chunk_slots) {
  // Zero is refused here so that callers can divide by slot_bytes and chunk_slots after this call
  // succeeds.
  if (slot_bytes == 0 || chunk_slots == 0) {
    return absl::InvalidArgumentError(
        "stable local backing chunk registration requires slot geometry");
  }
  uint64_t chunk_bytes = 0;
  // The product is checked because a wrapped chunk size would give small, wrong offsets: 2^63
  // bytes times 2 slots would come out as 0.
  if (__builtin_mul_overflow(slot_bytes, uint64_t{chunk_slots}, &chunk_bytes)) {
    return absl::OutOfRangeError("stable local backing chunk geometry overflows");
  }
  return chunk_bytes;
}

StableLocalBackingState::Use::~Use() {
  StableLocalBackingState& owner = *owner_;
  {
    absl::MutexLock lock(&owner.mu_);
    CHECK(owner.inflight_uses_ > 0) << "owner->inflight_uses > 0";
    // Only retire_and_wait_for_uses waits on this condition, so a signal is needed only once
    // retirement has begun.
    if (--owner.inflight_uses_ == 0 && owner.retiring_) owner.uses_drained_.SignalAll();
  }
  // Dropped after the mutex is released: this may be the last reference, and destroying the state
  // would destroy the mutex too.
  owner_.reset();
}

StableLocalBackingState::StableLocalBackingState(const StableLocalBackingDescriptor& descriptor,
                                                 std::shared_ptr<void> keepalive)
    : region_kind_(descriptor.region_kind),
      backing_id_(descriptor.backing_id),
      backing_base_addr_(descriptor.backing_base_addr),
      backing_bytes_(descriptor.backing_bytes),
      device_kind_(descriptor.device_kind),
      device_index_(descriptor.device_index),
      slot_bytes_(descriptor.slot_bytes),
      keepalive_(std::move(keepalive)) {}

// Returns true to one caller only, who then has to run the jobs. Later callers, and callers after
// retirement began, get false and must not start any.
bool StableLocalBackingState::begin_prewarm(uint64_t rail_count, uint64_t chunks_per_rail) {
  absl::MutexLock lock(&mu_);
  if (retiring_ || prewarm_requested_) return false;
  prewarm_requested_ = true;
  prewarm_rails_ = rail_count;
  prewarm_chunks_ = chunks_per_rail;
  // One report is expected per rail, however many chunks that rail has.
  prewarm_expected_jobs_ = rail_count;
  prewarm_succeeded_ = 0;
  prewarm_failed_ = 0;
  // With no rails no job will ever report, so completion has to be set here or waiters would sit
  // out their whole timeout.
  if (rail_count == 0) prewarm_complete_ = true;
  return true;
}

void StableLocalBackingState::report_prewarm_job(bool success) {
  absl::MutexLock lock(&mu_);
  if (!prewarm_requested_) return;
  ++(success ? prewarm_succeeded_ : prewarm_failed_);
  // Failures count towards completion: with 2 rails, one success and one failure complete the
  // prewarm. Complete therefore means finished, not successful.
  if (!prewarm_complete_ && prewarm_succeeded_ + prewarm_failed_ >= prewarm_expected_jobs_) {
    prewarm_complete_ = true;
  }
}

bool StableLocalBackingState::prewarm_requested() const {
  absl::MutexLock lock(&mu_);
  return prewarm_requested_;
}

bool StableLocalBackingState::prewarm_complete() const {
  absl::MutexLock lock(&mu_);
  return prewarm_complete_;
}

bool StableLocalBackingState::wait_prewarm_complete(absl::Duration timeout) const {
  absl::MutexLock lock(&mu_);
  // Returns whether the flag was set when the wait ended. No explicit signal is needed, since
  // absl::Mutex re-evaluates the condition when a writer unlocks. If no prewarm was begun, the
  // call lasts the full timeout.
  return mu_.AwaitWithTimeout(absl::Condition(&prewarm_complete_), timeout);
}

// Deregisters the ready chunks, then drops the rail table and last the keepalive. Tables are
// copied out under their locks first, so that no lock is held across a verbs call.
StableLocalBackingState::~StableLocalBackingState() {
  std::vector<std::shared_ptr<RailRegistration>> rails;
  {
    absl::MutexLock lock(&rails_mu_);
    for (auto& [rail_id, rail] : rails_) rails.push_back(rail);
  }
  for (const std::shared_ptr<RailRegistration>& rail : rails) {
    std::vector<std::pair<uint64_t, std::shared_ptr<ChunkEntry>>> entries;
    {
      absl::MutexLock lock(&rail->mu);
      for (auto& [index, entry] : rail->chunks) entries.emplace_back(index, entry);
    }
    for (const auto& [chunk_index, entry] : entries) {
      if (entry == nullptr) continue;
      // The entry keeps its state and handle: it goes with the rail table below, which does not
      // deregister again. The deregistration runs with no lock held.
      ibv_mr* mr = nullptr;
      {
        absl::MutexLock lock(&entry->mu);
        // Only a ready entry owns a handle; a failed one was cleaned up when its registration
        // failed.
        if (entry->state == ChunkEntry::kReady) mr = entry->mr;
      }
      // A destructor cannot return the error, so it is logged and the remaining chunks are still
      // processed.
      if (mr != nullptr && misc::wrap_ibv_dereg_mr(mr) != 0) {
        log_chunk_warning("stable_local_backing.dereg_failed", backing_id_, rail->rail_id,
                          rail->nic, chunk_index);
      }
    }
  }
  {
    absl::MutexLock lock(&rails_mu_);
    rails_.clear();
  }
  // The mapping goes only after no region refers to it any more.
  std::shared_ptr<void> keepalive;
  {
    absl::MutexLock lock(&mu_);
    // Moved to a local declared outside the locked block, so the final release runs after the
    // mutex is dropped.
    keepalive = std::move(keepalive_);
  }
}

uint64_t StableLocalBackingState::slot_bytes() const {
  // Locked because merge may fill in a slot size that was unknown at construction.
  absl::MutexLock lock(&mu_);
  return slot_bytes_;
}

std::shared_ptr<void> StableLocalBackingState::keepalive() const {
  absl::MutexLock lock(&mu_);
  // Returns a shared copy, so the caller's reference survives a later merge that replaces the
  // member.
  return keepalive_;
}

// Returns null once retirement has begun, which callers must check. The Use holds a shared
// reference to the state, so the state itself must be owned by a shared_ptr.
std::shared_ptr<StableLocalBackingState::Use> StableLocalBackingState::acquire_use() {
  absl::MutexLock lock(&mu_);
  if (retiring_) return nullptr;
  ++inflight_uses_;
  return std::make_shared<Use>(shared_from_this());
}

absl::Status StableLocalBackingState::merge(const StableLocalBackingDescriptor& descriptor,
                                            std::shared_ptr<void> keepalive) {
  // Declared before the lock so that it is destroyed after it: releasing the old keepalive may run
  // arbitrary cleanup, which must not happen under mu_.
  std::shared_ptr<void> previous;  // released after the mutex
  absl::MutexLock lock(&mu_);
  // Identity must match exactly, since handles already registered refer to this address range. All
  // checks come before the keepalive is replaced, so a refused merge changes nothing.
  if (descriptor.region_kind != region_kind_ || descriptor.backing_id != backing_id_ ||
      descriptor.backing_base_addr != backing_base_addr_ ||
      descriptor.backing_bytes != backing_bytes_ || descriptor.device_kind != device_kind_ ||
      descriptor.device_index != device_index_) {
    return absl::FailedPreconditionError(
        "stable local backing id already exists with different metadata");
  }
  // Zero means the size is not given and leaves the stored one alone. The first non-zero size is
  // adopted, and a different one later is refused.
  if (descriptor.slot_bytes != 0) {
    if (slot_bytes_ != 0 && slot_bytes_ != descriptor.slot_bytes) {
      return absl::FailedPreconditionError("stable local backing slot_bytes mismatch");
    }
    slot_bytes_ = descriptor.slot_bytes;
  }
  if (keepalive != nullptr) {
    previous = std::move(keepalive_);
    keepalive_ = std::move(keepalive);
  }
  return absl::OkStatus();
}

// The caller must not hold a Use itself, or the count never reaches zero and the wait does not
// end.
void StableLocalBackingState::retire_and_wait_for_uses() {
  absl::MutexLock lock(&mu_);
  // Set under the same mutex that acquire_use takes, so no new use can start and the count can
  // only fall from here on.
  retiring_ = true;
  while (inflight_uses_ > 0) uses_drained_.Wait(&mu_);
}

int StableLocalBackingState::inflight_uses() const {
  absl::MutexLock lock(&mu_);
  return inflight_uses_;
}

// The last chunk may be short. With a backing of 1000 bytes, 100-byte slots and 4 slots per chunk,
// chunks are 400 bytes: index 2 starts at 800 and is 200 long, and index 3 would start at 1200 and
// is out of range.
absl::StatusOr<StableLocalBackingChunkGeometry> StableLocalBackingState::chunk_geometry(
    uint64_t slot_bytes, uint32_t chunk_slots, uint64_t chunk_index) const {
  absl::StatusOr<uint64_t> chunk_bytes = stable_local_backing_chunk_bytes(slot_bytes, chunk_slots);
  if (!chunk_bytes.ok()) return chunk_bytes.status();
  if (backing_bytes_ == 0) {
    return absl::InvalidArgumentError("stable local backing requires non-zero backing_bytes");
  }
  uint64_t offset = 0;
  if (__builtin_mul_overflow(chunk_index, *chunk_bytes, &offset)) {
    return absl::OutOfRangeError("stable local backing chunk offset overflows");
  }
  if (offset >= backing_bytes_) {
    return absl::OutOfRangeError("stable local backing chunk base exceeds backing bytes");
  }
  return StableLocalBackingChunkGeometry{chunk_index, backing_base_addr_ + offset,
                                         std::min(backing_bytes_ - offset, *chunk_bytes),
                                         *chunk_bytes};
}

// Finds the chunk holding a region of at most one slot. With 100-byte slots and 4 per chunk, an
// address 500 bytes into the backing is slot 5, so chunk 1, which starts at 400.
absl::StatusOr<StableLocalBackingChunkGeometry> StableLocalBackingState::resolve_local_region(
    uint64_t slot_bytes, uint32_t chunk_slots, uint64_t local_addr, uint64_t length) const {
  if (local_addr < backing_base_addr_) {
    return absl::InvalidArgumentError("stable local backing local_addr precedes backing base");
  }
  absl::StatusOr<uint64_t> chunk_bytes = stable_local_backing_chunk_bytes(slot_bytes, chunk_slots);
  // Has to succeed before the modulo and division below, because it rules out a zero slot size or
  // slot count.
  if (!chunk_bytes.ok()) return chunk_bytes.status();
  const uint64_t rel = local_addr - backing_base_addr_;
  uint64_t end = 0;
  if (__builtin_add_overflow(rel, length, &end) || end > backing_bytes_) {
    return absl::InvalidArgumentError("stable local backing local region exceeds backing bounds");
  }
  // Alignment together with the one-slot limit keeps a region from straddling two slots, and so
  // two chunks.
  if (rel % slot_bytes != 0) {
    return absl::InvalidArgumentError("stable local backing local region is not slot-aligned");
  }
  if (length == 0 || length > slot_bytes) {
    return absl::InvalidArgumentError(
        "stable local backing local region size is incompatible with slot_bytes");
  }
  const uint64_t chunk_index = (rel / slot_bytes) / chunk_slots;
  uint64_t offset = 0;
  if (__builtin_mul_overflow(chunk_index, *chunk_bytes, &offset)) {
    return absl::OutOfRangeError("stable local backing chunk offset overflows");
  }
  if (offset >= backing_bytes_) {
    return absl::OutOfRangeError("stable local backing chunk base exceeds backing bytes");
  }
  // Chunk length is cut at the end of the backing, so a registration never reaches past the
  // memory.
  const uint64_t chunk_len = std::min(backing_bytes_ - offset, *chunk_bytes);
  if (offset + chunk_len < end) {
    return absl::InvalidArgumentError("stable local backing local region crosses chunk boundary");
  }
  return StableLocalBackingChunkGeometry{chunk_index, backing_base_addr_ + offset, chunk_len,
                                         *chunk_bytes};
}

absl::Status StableLocalBackingState::check_chunk_geometry(uint64_t slot_bytes,
                                                           uint32_t chunk_slots,
                                                           uint64_t chunk_bytes) {
  absl::MutexLock lock(&mu_);
  if (retiring_) return absl::FailedPreconditionError("stable local backing is retiring");
  // Zero marks a geometry not fixed yet. The first caller fixes it for the life of the state, even
  // if its registration then fails.
  if (geometry_slot_bytes_ == 0) {
    geometry_slot_bytes_ = slot_bytes;
    geometry_chunk_slots_ = chunk_slots;
    geometry_chunk_bytes_ = chunk_bytes;
    return absl::OkStatus();
  }
  // All three values must match, because entries are keyed by chunk index alone. 200-byte slots
  // with 2 per chunk give the same 400 bytes as 100 with 4, yet are refused.
  if (geometry_slot_bytes_ == slot_bytes && geometry_chunk_slots_ == chunk_slots &&
      geometry_chunk_bytes_ == chunk_bytes) {
    return absl::OkStatus();
  }
  return absl::FailedPreconditionError("stable local backing chunk geometry mismatch");
}

// Finds or creates the record of a rail. The first call fixes its device and name, and net_dev
// must not be null then.
std::shared_ptr<StableLocalBackingState::RailRegistration>
StableLocalBackingState::rail_registration(uint16_t rail_id,
                                           const std::shared_ptr<transport::NetDev>& net_dev) {
  absl::MutexLock lock(&rails_mu_);
  std::shared_ptr<RailRegistration>& rail = rails_[rail_id];
  if (rail == nullptr) {
    rail = std::make_shared<RailRegistration>();
    rail->rail_id = rail_id;
    rail->nic = net_dev->name();
    rail->net_dev = net_dev;
  }
  return rail;
}

std::shared_ptr<StableLocalBackingState::ChunkEntry> StableLocalBackingState::chunk_entry(
    RailRegistration& rail, uint64_t chunk_index) {
  absl::MutexLock lock(&rail.mu);
  std::shared_ptr<ChunkEntry>& entry = rail.chunks[chunk_index];
  // Created while the rail's lock is held, so concurrent callers for one index share a single
  // entry and can wait on each other.
  if (entry == nullptr) entry = std::make_shared<ChunkEntry>();
  return entry;
}

// Takes the three levels of locks one after another and never nested. The result is a snapshot
// that may be out of date on return; chunks being registered or failed are not counted.
uint64_t StableLocalBackingState::ready_chunk_count(uint16_t rail_id) const {
  std::shared_ptr<RailRegistration> rail;
  {
    absl::MutexLock lock(&rails_mu_);
    auto it = rails_.find(rail_id);
    if (it == rails_.end()) return 0;
    rail = it->second;
  }
  std::vector<std::shared_ptr<ChunkEntry>> entries;
  {
    absl::MutexLock lock(&rail->mu);
    for (auto& [index, entry] : rail->chunks) entries.push_back(entry);
  }
  uint64_t ready = 0;
  for (const std::shared_ptr<ChunkEntry>& entry : entries) {
    absl::MutexLock lock(&entry->mu);
    if (entry->state == ChunkEntry::kReady) ++ready;
  }
  return ready;
}

// Returns the chunk's handle, registering it at most once at a time per rail and chunk. The state
// keeps ownership and deregisters in its destructor, so the handle is usable only while the state
// lives.
absl::StatusOr<StableLocalBackingChunkRegistration> register_stable_local_backing_chunk(
    StableLocalBackingState& state, const std::shared_ptr<transport::NetDev>& net_dev,
    uint16_t rail_id, uint64_t slot_bytes, uint32_t chunk_slots,
    const StableLocalBackingChunkGeometry& geometry) {
  using ChunkEntry = StableLocalBackingState::ChunkEntry;
  if (net_dev == nullptr) {
    return absl::InvalidArgumentError("stable local backing chunk registration requires a net_dev");
  }
  // Done before any entry is created, so a mismatched geometry or a retiring backing leaves the
  // tables untouched.
  if (absl::Status fixed =
          state.check_chunk_geometry(slot_bytes, chunk_slots, geometry.chunk_bytes);
      !fixed.ok()) {
    return fixed;
  }
  std::shared_ptr<StableLocalBackingState::RailRegistration> rail =
      state.rail_registration(rail_id, net_dev);
  std::shared_ptr<ChunkEntry> entry =
      StableLocalBackingState::chunk_entry(*rail, geometry.chunk_index);

  StableLocalBackingChunkRegistration result;
  result.rail_id = rail_id;
  result.nic = rail->nic;
  result.chunk_index = geometry.chunk_index;
  bool waited = false;
  {
    absl::MutexLock lock(&entry->mu);
    while (true) {
      // Wait releases the entry's lock while blocked. The state is read again after each wakeup,
      // because the other thread may have failed or a third may have started a new attempt.
      if (entry->state == ChunkEntry::kRegistering) {
        ++entry->waiting;
        entry->changed.Wait(&entry->mu);
        --entry->waiting;
        waited = true;
        continue;
      }
      if (entry->state == ChunkEntry::kReady) {
        result.mr = entry->mr;
        // A hit means the handle was ready at first look; a caller that had to wait is reported as
        // having waited instead.
        result.cache_hit = !waited;
        result.waited_on_inflight = waited;
        return result;
      }
      // Claims the chunk while the lock is still held. A failed entry gets here too, so an earlier
      // failure is retried rather than returned again.
      entry->state = ChunkEntry::kRegistering;
      entry->last_error = absl::OkStatus();
      break;
    }
  }

  struct ibv_mr* mr = nullptr;
  // Runs without the entry's lock, since registration can be slow; the registering state keeps
  // other callers out meanwhile.
  const int rc = net_dev->reg_mr(&mr, reinterpret_cast<void*>(geometry.chunk_base_addr),
                                 geometry.chunk_len, kChunkAccess);
  absl::Status status;
  // A zero return code without a handle is treated as a failure too, so a ready entry never holds
  // null.
  if (rc != 0 || mr == nullptr) {
    status = absl::InternalError("failed to register stable local backing chunk MR");
  }
  {
    absl::MutexLock lock(&entry->mu);
    if (status.ok()) {
      entry->chunk_index = geometry.chunk_index;
      entry->chunk_base_addr = geometry.chunk_base_addr;
      entry->chunk_len = geometry.chunk_len;
      entry->mr = mr;
      entry->state = ChunkEntry::kReady;
    } else {
      // A handle that came back despite the error is released here, because the entry will not
      // record it.
      if (mr != nullptr && misc::wrap_ibv_dereg_mr(mr) != 0) {
        log_chunk_warning("stable_local_backing.chunk_reg_cleanup_failed", state.backing_id(),
                          rail_id, rail->nic, geometry.chunk_index);
      }
      entry->last_error = status;
      entry->state = ChunkEntry::kFailed;
    }
    // Wakes every waiter. After a success all of them take the handle; after a failure one claims
    // the entry and tries again while the others wait for it.
    entry->changed.SignalAll();
  }
  if (!status.ok()) return status;
  result.mr = mr;
  result.waited_on_inflight = waited;
  // Can be set together with waited_on_inflight, when this caller waited for an attempt that
  // failed and then registered the chunk itself.
  result.registered_now = true;
  return result;
}

}  // namespace marrowgate::communicator::engine
