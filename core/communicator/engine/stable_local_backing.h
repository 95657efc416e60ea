#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/communicator/engine/stable_local_backing_descriptor.h"

struct ibv_mr;

namespace marrowgate::communicator::transport {
class NetDev;
}

namespace marrowgate::communicator::engine {

// Where a chunk of a backing lies: `chunk_len` is `chunk_bytes` except for a shorter last chunk.
struct StableLocalBackingChunkGeometry {
  uint64_t chunk_index = 0;
  uint64_t chunk_base_addr = 0;
  uint64_t chunk_len = 0;
  uint64_t chunk_bytes = 0;
};

// One chunk's memory region on one rail, as handed to a reader.
struct StableLocalBackingChunkRegistration {
  uint16_t rail_id = 0;
  std::string nic;
  struct ibv_mr* mr = nullptr;
  uint64_t chunk_index = 0;
  bool cache_hit = false;           // already registered and ready
  bool waited_on_inflight = false;  // waited for another caller's registration of the chunk
  bool registered_now = false;      // this call registered it
};

// slot_bytes x chunk_slots; InvalidArgument without slot geometry, OutOfRange on overflow.
absl::StatusOr<uint64_t> stable_local_backing_chunk_bytes(uint64_t slot_bytes,
                                                          uint32_t chunk_slots);

// One active backing: a copy of its descriptor, its keep-alive, its reader uses and, per rail, the
// memory regions of its chunks (registered once per chunk and rail, then shared by every view in
// the chunk). Always owned through shared references. Each table has its own mutex and none is
// held across a verbs call or while another is taken. Destruction deregisters every ready chunk
// region first and releases the keep-alive last, so the memory stays mapped while registered.
class StableLocalBackingState : public std::enable_shared_from_this<StableLocalBackingState> {
 public:
  // One in-flight reader of the backing; deactivation waits until every Use is gone.
  class Use {
   public:
    explicit Use(std::shared_ptr<StableLocalBackingState> owner) : owner_(std::move(owner)) {}
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    std::shared_ptr<StableLocalBackingState> owner_;
  };

  struct ChunkEntry {
    static constexpr int kIdle = 0;
    static constexpr int kRegistering = 1;
    static constexpr int kReady = 2;
    static constexpr int kFailed = 3;

    absl::Mutex mu;
    absl::CondVar changed;
    int state ABSL_GUARDED_BY(mu) = kIdle;
    uint64_t chunk_index ABSL_GUARDED_BY(mu) = 0;
    uint64_t chunk_base_addr ABSL_GUARDED_BY(mu) = 0;
    uint64_t chunk_len ABSL_GUARDED_BY(mu) = 0;
    struct ibv_mr* mr ABSL_GUARDED_BY(mu) = nullptr;
    absl::Status last_error ABSL_GUARDED_BY(mu);
    int waiting ABSL_GUARDED_BY(mu) = 0;  // callers waiting for the registration in flight
  };

  struct RailRegistration {
    uint16_t rail_id = 0;
    std::string nic;
    std::shared_ptr<transport::NetDev> net_dev;
    absl::Mutex mu;
    absl::flat_hash_map<uint64_t, std::shared_ptr<ChunkEntry>> chunks ABSL_GUARDED_BY(mu);
  };

  StableLocalBackingState(const StableLocalBackingDescriptor& descriptor,
                          std::shared_ptr<void> keepalive);
  ~StableLocalBackingState();
  StableLocalBackingState(const StableLocalBackingState&) = delete;
  StableLocalBackingState& operator=(const StableLocalBackingState&) = delete;

  const std::string& backing_id() const { return backing_id_; }
  uint64_t backing_base_addr() const { return backing_base_addr_; }
  uint64_t backing_bytes() const { return backing_bytes_; }
  uint64_t slot_bytes() const;
  std::shared_ptr<void> keepalive() const;

  // A new Use, or none once the backing is retiring.
  std::shared_ptr<Use> acquire_use();
  // The same id activated again (or a view checked against it): the fixed metadata must match,
  // a zero slot size takes the given one, a non-null keep-alive replaces the held one.
  absl::Status merge(const StableLocalBackingDescriptor& descriptor,
                     std::shared_ptr<void> keepalive);
  // The background registration of the backing's chunks on every visible rail, started at most
  // once: false when it was requested before or the backing is retiring. With no rail it is
  // complete at once.
  bool begin_prewarm(uint64_t rail_count, uint64_t chunks_per_rail);
  // One rail's job has ended; the prewarm is complete once every expected job has reported.
  void report_prewarm_job(bool success);
  bool prewarm_requested() const;
  bool prewarm_complete() const;
  // Waits up to `timeout` for the prewarm to complete; true when it has.
  bool wait_prewarm_complete(absl::Duration timeout) const;

  // Marks the backing retiring and waits (without limit) until no Use is left.
  void retire_and_wait_for_uses();
  int inflight_uses() const;

  // The chunk holding [local_addr, local_addr + length), which must lie in one slot.
  absl::StatusOr<StableLocalBackingChunkGeometry> resolve_local_region(uint64_t slot_bytes,
                                                                       uint32_t chunk_slots,
                                                                       uint64_t local_addr,
                                                                       uint64_t length) const;
  absl::StatusOr<StableLocalBackingChunkGeometry> chunk_geometry(uint64_t slot_bytes,
                                                                 uint32_t chunk_slots,
                                                                 uint64_t chunk_index) const;
  // Fixes the chunk geometry on first use; later calls must give the same one.
  absl::Status check_chunk_geometry(uint64_t slot_bytes, uint32_t chunk_slots,
                                    uint64_t chunk_bytes);
  std::shared_ptr<RailRegistration> rail_registration(
      uint16_t rail_id, const std::shared_ptr<transport::NetDev>& net_dev);
  static std::shared_ptr<ChunkEntry> chunk_entry(RailRegistration& rail, uint64_t chunk_index);
  // Chunks of the rail whose region is ready.
  uint64_t ready_chunk_count(uint16_t rail_id) const;

 private:
  const uint32_t region_kind_;
  const std::string backing_id_;
  const uint64_t backing_base_addr_;
  const uint64_t backing_bytes_;
  const uint32_t device_kind_;
  const uint32_t device_index_;

  mutable absl::Mutex mu_;
  absl::CondVar uses_drained_;
  uint64_t slot_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  std::shared_ptr<void> keepalive_ ABSL_GUARDED_BY(mu_);
  uint64_t geometry_slot_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  uint32_t geometry_chunk_slots_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t geometry_chunk_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  int inflight_uses_ ABSL_GUARDED_BY(mu_) = 0;
  bool retiring_ ABSL_GUARDED_BY(mu_) = false;
  bool prewarm_requested_ ABSL_GUARDED_BY(mu_) = false;
  bool prewarm_complete_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t prewarm_rails_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t prewarm_chunks_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t prewarm_expected_jobs_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t prewarm_succeeded_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t prewarm_failed_ ABSL_GUARDED_BY(mu_) = 0;

  mutable absl::Mutex rails_mu_;
  absl::flat_hash_map<uint16_t, std::shared_ptr<RailRegistration>> rails_
      ABSL_GUARDED_BY(rails_mu_);
};

// Makes sure one chunk of the backing is registered on one rail: the first caller registers it
// (without any lock held), concurrent callers wait for that result, a failed chunk is registered
// again by the next caller.
absl::StatusOr<StableLocalBackingChunkRegistration> register_stable_local_backing_chunk(
    StableLocalBackingState& state, const std::shared_ptr<transport::NetDev>& net_dev,
    uint16_t rail_id, uint64_t slot_bytes, uint32_t chunk_slots,
    const StableLocalBackingChunkGeometry& geometry);

// A stable-backed source view resolved for one read: the region of the chunk holding it on the
// read's rail, and a use of the backing that the read holds while the peer may read the region.
struct PreparedStableSource {
  struct ibv_mr* mr = nullptr;  // never null
  std::shared_ptr<StableLocalBackingState::Use> use;
  std::string backing_id;
  uint64_t chunk_index = 0;
  bool cache_hit = false;
  bool waited_on_inflight = false;
  bool registered_now = false;
  bool prewarm_requested = false;
  bool prewarm_complete = false;
};

// A registered stable-backed source view: its range and the descriptor (with the view's own
// keep-alive) it was registered with.
struct StableLocalBackingSourceViewState {
  uint64_t addr = 0;
  uint64_t bytes = 0;
  StableLocalBackingDescriptor backing;
};

}  // namespace marrowgate::communicator::engine
