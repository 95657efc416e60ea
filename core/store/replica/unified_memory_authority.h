#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/types/span.h"
#include "core/common/descriptor_budget.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/memory/memory_location.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/records/device_key.h"
#include "core/store/records/replica_key.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/replica/memory_tier_budget.h"

namespace marrowgate::store::replica {

// Per-chunk state, one value space for the host copy and every device copy.
struct ChunkState {
  enum Value : uint8_t {
    kLoaded = 0,        // loaded and committed, no stable lease
    kStableHeld = 1,    // loaded, held by at least one stable lease
    kReserved = 2,      // never assigned; every test treats it like kStableHeld
    kDeviceLoaded = 3,  // committed on a GPU device
    kAllocated = 4,     // memory exists, bytes never committed
    kInvalidated = 5,   // the copy was released or its pages dropped; also "no state"
    kPreemptible = 6,   // host pages handed back to the kernel on request (may still be resident)
  };
};

struct CpuMemfdRegion {
  int memfd = -1;
  uint64_t size_bytes = 0;
  uint64_t offset_bytes = 0;
  // The region's first bytes whose pages are in the file and were stored to through the region's
  // mapping (a region made from the prefaulted host reserve): stores through it fault no more.
  uint64_t warm_bytes = 0;
  // The memfd is this region's own memory file, not a packed arena's that many regions share.
  bool own_file = false;
};

struct AllocationLayout {
  uint64_t size_bytes = 0;
  uint64_t chunk_bytes = 0;
};

struct ChunkSnapshot {
  uint32_t index = 0;
  uint8_t cpu_state = ChunkState::kAllocated;
  bool cpu_exported = false;
  int32_t pin_count = 0;
  int32_t stable_lease_count = 0;
  int64_t last_update = 0;  // steady-clock nanoseconds; 0 until the first commit or write
  uint64_t version = 0;
};

// One load session's work: the chunks to load as coalesced byte ranges.
struct LoadPlan {
  uint64_t session_id = 0;
  std::vector<loader::ByteRange> ranges;  // ascending, one per run of consecutive chunks
  std::vector<uint32_t> chunks;           // ascending, no duplicates
};

struct StableLease {
  loading::ReplicaKey key;
  std::vector<uint32_t> chunks;  // ascending, no duplicates
  uint64_t bytes = 0;
  uint64_t version = 0;  // the replica's chunk-state version after the acquisition
  // The host-region record the hold was taken on, unique in the process (0: not known). The hold
  // ends with that record: a later record of the same key, in this authority or another
  // replica's, never counts it.
  uint64_t record_id = 0;
};

// Who marks chunks exported. Each holder keeps a mark of its own, so a chunk stays exported
// while any holder's mark is set: a peer export and a local client's handle of one chunk never
// clear each other's mark.
enum class ExportHolder : uint8_t {
  kPeer = 0,    // the communicator's export for remote reads
  kClient = 1,  // a handle handed to a local client
};

enum class PostGpuLoadPolicy : uint8_t {
  kEvictCpu = 0,
  kMarkPreemptible = 1,
  kKeep = 2,
};

// "EvictCPU", "MarkPreemptible", anything else "Keep".
const char* to_string(PostGpuLoadPolicy policy);

class HostMemfdReserve;
class PackedHostArena;
class UnifiedMemoryAuthority;

// Owns the memory of replicas and its per-chunk bookkeeping: one host region per replica (a
// memfd sealed against growing and shrinking, and against writes once its bytes are final, a
// private anonymous mapping, or a small region packed into a shared arena), one GPU
// allocation per device, and one record per fixed-size chunk with host and per-device states,
// export marks, pins, stable leases and versions. Load sessions plan, commit or abort the chunks
// a copy fills.
//
// Thread-safety: one mutex guards the tables; the refault table's mutex and the budget's are
// taken inside it, never the other way round. Operations hold it for the whole call: mapping a
// region, allocating device memory, a host write's copy, page advice (release, residency), so
// that no other call sees a half-made record and no pin slips in between a check and the advice.
// Page locking runs outside it, and a mapping that a pin still holds is unmapped by its last
// holder.
//
// Lifetime: made only by create() (pins keep the authority alive). A host region stays mapped
// while a pin or write holds it, even after release_replica.
class UnifiedMemoryAuthority : public std::enable_shared_from_this<UnifiedMemoryAuthority> {
 public:
  static constexpr uint64_t kDefaultChunkBytes = uint64_t{1} << 28;

  // A mapped host region, unmapped (and its memfd closed) when the last holder lets go.
  struct MappedRegion;

  class CpuArena {
   public:
    // Keeps chunks of one replica's host region pinned: out of reach of the release policies,
    // and for anonymous regions locked in memory while page locking works. The last reference
    // unpins, on whatever thread drops it, under the authority's mutex (never drop one while
    // holding that mutex). Holds the authority and the mapping alive.
    class PinHandle {
     public:
      PinHandle(const PinHandle&) = delete;
      PinHandle& operator=(const PinHandle&) = delete;
      ~PinHandle();

      const std::vector<uint32_t>& chunks() const { return chunks_; }

     private:
      friend class UnifiedMemoryAuthority;
      PinHandle() = default;

      std::shared_ptr<UnifiedMemoryAuthority> authority_;
      loading::ReplicaKey key_;
      uint64_t record_id_ = 0;
      std::shared_ptr<MappedRegion> region_;
      std::vector<uint32_t> chunks_;
      std::vector<uint32_t> locked_;  // chunks whose pages this pin locked
    };
  };
  using PinHandle = CpuArena::PinHandle;

  struct ExportResult {
    std::vector<std::pair<uint32_t, uint32_t>> chunk_ranges;  // {first, last}, last inclusive
    std::shared_ptr<PinHandle> pin;                           // host exports only
    // GPU exports: the device allocation, which is freed only once no holder is left. An
    // exported handle (CUDA IPC) maps it in another process, so whoever hands the handle out
    // keeps this as long as the handle may be open, also past release_replica.
    std::shared_ptr<common::memory::GpuDeviceMemory> device_memory;
  };

  // chunk_bytes 0 means 256 MiB. `registry` (default: the process's) turns GPU ordinals into
  // device keys. A memfd-backed authority makes its host regions from `host_reserve`'s
  // prefaulted file while one is ready (null: always a fresh memory file). With `packed_arena`,
  // a host region no larger than its max_region_bytes() is a region of the arena instead, memfd
  // or not: no file and no mapping of its own, so it is never handed out as a descriptor, and
  // since its pages hold other replicas' bytes too it is never advised, punched, locked or
  // released in part; it keeps its bytes until the record goes. Every memfd of a host region is
  // charged to `descriptors` (null: the process's budget) while it is open: allocate_replica and a
  // load that needs a fresh file fail with its ResourceExhausted when none is left.
  static std::shared_ptr<UnifiedMemoryAuthority> create(
      uint64_t chunk_bytes, bool memfd_backed,
      const GpuUuidRegistry& registry = GpuUuidRegistry::instance(),
      std::shared_ptr<HostMemfdReserve> host_reserve = nullptr,
      std::shared_ptr<PackedHostArena> packed_arena = nullptr,
      common::DescriptorBudget* descriptors = nullptr);

  UnifiedMemoryAuthority(const UnifiedMemoryAuthority&) = delete;
  UnifiedMemoryAuthority& operator=(const UnifiedMemoryAuthority&) = delete;
  ~UnifiedMemoryAuthority();

  // Attaches (or with null detaches) the process's stable-tier budget: stable leases reserve in
  // it, refaults and the resident preemptible bytes are reported to it.
  void attach_budget(std::shared_ptr<MemoryTierBudget> budget);

  // Records and host regions. allocate_replica: AlreadyExists "Replica %s already has unified
  // allocation"; InvalidArgument when the chunk count does not fit 32 bits; the system call's
  // status when the region cannot be made (nothing is kept then). A size of 0 maps nothing.
  absl::Status allocate_replica(const loading::ReplicaKey& key, uint64_t bytes);
  bool has_allocation(const loading::ReplicaKey& key) const;
  // One allocation per device, shared by repeated calls.
  absl::StatusOr<std::shared_ptr<common::memory::GpuDeviceMemory>> allocate_gpu(
      const loading::ReplicaKey& key, int32_t ordinal);
  // FailedPrecondition while a chunk is exported from that device; every chunk state of the
  // device becomes kInvalidated.
  absl::Status release_gpu_device(const loading::ReplicaKey& key, int32_t ordinal,
                                  bool drop_allocation);
  absl::Status release_replica(const loading::ReplicaKey& key);

  // Queries. NotFound "Replica %s not found in unified memory" where a record is required.
  uint64_t chunk_bytes() const { return chunk_bytes_; }
  bool memfd_backed() const { return memfd_backed_; }
  absl::StatusOr<uint64_t> replica_bytes(const loading::ReplicaKey& key) const;
  void* cpu_base(const loading::ReplicaKey& key) const;
  void* gpu_base(const loading::ReplicaKey& key, int32_t ordinal) const;
  absl::StatusOr<CpuMemfdRegion> get_cpu_memfd_region(const loading::ReplicaKey& key) const;
  // Whether the record's host region is a region of the packed arena (false without a record).
  bool cpu_region_packed(const loading::ReplicaKey& key) const;
  // Whether a host region of `bytes` made now would be a memory file of its own (a descriptor).
  bool region_is_memory_file(uint64_t bytes) const;
  // A new read-only descriptor of the region's memfd (O_RDONLY|O_CLOEXEC through /proc/self/fd),
  // owned by the caller: what readers outside the daemon are given, once the region is sealed
  // (only the seal stops a reopen of it through /proc for writing).
  absl::StatusOr<int> open_cpu_memfd_readonly(const loading::ReplicaKey& key) const;
  // Seals the region's memfd against writes for good (F_SEAL_FUTURE_WRITE, and F_SEAL_SEAL so
  // that no holder adds seals of its own), once its bytes are final and before anyone outside
  // the daemon is given it: no descriptor of the file, however it was opened, can write it, punch
  // it or map it writable any more; mappings made before keep their access. A sealed file is
  // never written again: a load into the region (plan_load) gives the record a fresh file, a
  // release of its pages leaves it none until then, and the sealed one stays unchanged for
  // whoever still holds it. OK for an
  // anonymous or empty region and for one sealed already; NotFound without a record.
  //
  // The daemon's own mapping of the file turns read-only as well, on a thread of the authority's
  // right after the seal (see ReadOnlyMapper in the .cc): is_cpu_mapping_read_only says when.
  absl::Status seal_cpu_region(const loading::ReplicaKey& key);
  // Whether the host mapping of `key`'s region is read-only (sealed and protected), waiting up to
  // `wait` for a protection under way. False without a record or a sealed memfd region.
  bool is_cpu_mapping_read_only(const loading::ReplicaKey& key,
                                absl::Duration wait = absl::ZeroDuration()) const;
  // For tests: `hook` runs before each step of turning a sealed region's mapping read-only, on
  // the thread that turns it, so that a test can hold a turning between its steps.
  void set_read_only_step_hook_for_testing(std::function<void()> hook);
  absl::StatusOr<AllocationLayout> allocation_layout(const loading::ReplicaKey& key) const;
  std::vector<ChunkSnapshot> chunk_snapshot(const loading::ReplicaKey& key) const;
  absl::StatusOr<uint8_t> cpu_chunk_state(const loading::ReplicaKey& key, uint32_t index) const;
  absl::StatusOr<uint8_t> gpu_chunk_state(const loading::ReplicaKey& key, int32_t ordinal,
                                          uint32_t index) const;
  absl::StatusOr<uint64_t> chunk_state_version(const loading::ReplicaKey& key) const;
  // Chunks marked exported at `location` (kCpu, or kGpu on the key's device) by any holder, or by
  // `holder`; 0 without record.
  size_t exported_chunk_count(const loading::ReplicaKey& key,
                              common::memory::MemoryLocation location) const;
  size_t exported_chunk_count(const loading::ReplicaKey& key,
                              common::memory::MemoryLocation location, ExportHolder holder) const;

  // Load sessions. `target` is kGpu or kCpu. A host load into a sealed region, or into one that
  // was let go whole, loads every chunk into a fresh file (see seal_cpu_region), whatever
  // `chunks` lists.
  absl::StatusOr<LoadPlan> plan_load(const loading::ReplicaKey& key,
                                     common::memory::MemoryLocation target,
                                     std::optional<int32_t> device,
                                     std::optional<absl::Span<const uint32_t>> chunks);
  // Chunks change in list order; an index past the last chunk ends the call with OutOfRange and
  // the chunks before it keep their change. An unknown session is OK and changes nothing; a
  // failing commit keeps the session for an abort.
  absl::Status commit(uint64_t session_id, common::memory::MemoryLocation target,
                      const uint32_t* indices, size_t count, std::optional<int32_t> device);
  absl::Status abort(uint64_t session_id);

  // Stable leases; count 0 means every chunk. The budget holds a chunk's bytes once however many
  // leases hold it: from its first lease to its last, or until the record is released.
  absl::StatusOr<StableLease> acquire_stable_lease(const loading::ReplicaKey& key,
                                                   const uint32_t* indices, size_t count);
  absl::Status release_stable_lease(const loading::ReplicaKey& key, const uint32_t* indices,
                                    size_t count);
  // Releases the lease's chunks of the record it was taken on; NotFound when that record is gone
  // (its holds went with it), so that a stale lease never drops a later record's holds.
  absl::Status release_stable_lease(const StableLease& lease);
  // Whether the record `lease` was taken on is still this authority's record of its key.
  bool stable_lease_current(const StableLease& lease) const;

  // What happens to the host copy after a GPU load. EvictCPU drops the pages of unpinned,
  // unleased chunks (memfd pages are punched out of the file) and marks them kInvalidated; a
  // memory file left with no chunk holding bytes is let go whole, its descriptor with it. A
  // sealed file cannot give pages back: its region is let go whole when every chunk of it may
  // go, and keeps all its chunks otherwise; MarkPreemptible marks its chunks and frees nothing.
  // A region let go whole is renewed by the next host load. A packed region is left as it is: it
  // has no pages of its own to give. (Released into a fresh file at once, a released replica kept
  // a descriptor for as long as it stayed registered, outside every bound.)
  absl::Status post_gpu_load_policy(const loading::ReplicaKey& key, uint64_t bytes,
                                    PostGpuLoadPolicy policy);

  // Export marks: sets or clears `holder`'s mark; a chunk is exported while any holder's mark is
  // set. A host export also pins the chunks; a failed pin leaves no mark behind. A GPU export
  // hands out the device's allocation (when there is one) with the result.
  absl::StatusOr<ExportResult> set_exported(const loading::ReplicaKey& key,
                                            common::memory::MemoryLocation location,
                                            const uint32_t* indices, size_t count, bool exported,
                                            ExportHolder holder = ExportHolder::kPeer);

  // Host write paths. prepare_direct_write pins the chunks of the ranges ("DirectWrite") and
  // returns one window per range (with the memfd as the window's file when the region has one,
  // warm when the range lies in the bytes the region took from the host reserve); the grant's
  // keepalive is the pin, which keeps the region and its memfd. write_cpu_span
  // copies into the region (pwrite into a memfd, memcpy otherwise) under the mutex.
  absl::StatusOr<loader::DirectWriteGrant> prepare_direct_write(const loading::ReplicaKey& key,
                                                                const loader::ByteRange* ranges,
                                                                size_t count);
  absl::Status write_cpu_span(const loading::ReplicaKey& key, uint64_t offset, const void* src,
                              size_t length);

  // A reader's hold on a whole host region: every chunk pinned ("LocalRead"), so neither the
  // release policies nor eviction drop its pages, and the mapping stays until the pin is dropped,
  // also past release_replica. NotFound without a record; FailedPrecondition without a region.
  struct ReadPin {
    std::shared_ptr<PinHandle> pin;
    const uint8_t* base = nullptr;
    uint64_t bytes = 0;
  };
  absl::StatusOr<ReadPin> pin_for_read(const loading::ReplicaKey& key);

 private:
  struct ChunkRecord {
    uint32_t index = 0;
    uint8_t cpu_state = ChunkState::kAllocated;
    absl::flat_hash_map<DeviceKey, uint8_t> gpu_states;
    // Export marks, one bit per ExportHolder; exported while not 0.
    uint8_t cpu_export_holders = 0;
    absl::flat_hash_map<DeviceKey, uint8_t> gpu_export_holders;
    int32_t pin_count = 0;
    int32_t stable_lease_count = 0;
    int64_t last_update = 0;
    uint64_t version = 0;
  };
  struct ReplicaAllocation {
    uint64_t id = 0;  // distinguishes a record from a later one of the same key
    std::shared_ptr<MappedRegion> region;
    std::vector<int32_t> mlock_counts;
    absl::flat_hash_map<DeviceKey, std::shared_ptr<common::memory::GpuDeviceMemory>>
        gpu_allocations;
    std::vector<ChunkRecord> chunks;
    uint64_t bytes = 0;
    uint64_t chunk_count = 0;
    uint64_t chunk_state_version = 0;
    // The region is the host reserve's file; the reserve refills once the first load into it
    // ended (a commit or an abort) or the record goes.
    bool reserve_refill_due = false;
  };
  struct RefaultKey {
    loading::ReplicaKey key;
    uint32_t index;
    friend bool operator==(const RefaultKey&, const RefaultKey&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const RefaultKey& k) {
      return H::combine(std::move(h), k.key, k.index);
    }
  };
  struct LoadSession {
    loading::ReplicaKey key;
    common::memory::MemoryLocation target;
    std::optional<int32_t> device;
    std::vector<uint32_t> chunks;
  };

  UnifiedMemoryAuthority(uint64_t chunk_bytes, bool memfd_backed, const GpuUuidRegistry& registry,
                         std::shared_ptr<HostMemfdReserve> host_reserve,
                         std::shared_ptr<PackedHostArena> packed_arena,
                         common::DescriptorBudget& descriptors);

  ReplicaAllocation* find_locked_(const loading::ReplicaKey& key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Drops one stable hold from each listed chunk (every chunk for a count of 0) of the key's
  // record, refusing a record other than `record_id` unless that is 0.
  absl::Status release_stable_(const loading::ReplicaKey& key, uint64_t record_id,
                               const uint32_t* indices, size_t count) ABSL_LOCKS_EXCLUDED(mu_);
  // Chunks at `location` with one of the `holders` bits marked.
  size_t exported_chunks_with_(const loading::ReplicaKey& key,
                               common::memory::MemoryLocation location, uint8_t holders) const
      ABSL_LOCKS_EXCLUDED(mu_);
  const ReplicaAllocation* find_locked_(const loading::ReplicaKey& key) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // [begin, end) of chunk i in the replica's byte space.
  std::pair<uint64_t, uint64_t> chunk_span_(const ReplicaAllocation& record, uint64_t index) const;
  bool chunk_resident_locked_(const ReplicaAllocation& record, uint64_t index) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Gives the pages of chunk i back to the kernel (punched out of a memfd, advised away from an
  // anonymous mapping); `prefer_free` tries MADV_FREE first on anonymous regions. Nothing for a
  // sealed memfd.
  void release_chunk_pages_locked_(const ReplicaAllocation& record, uint64_t index,
                                   bool prefer_free) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Gives a record a fresh memory file of its size (its pages not yet allocated) for a load, in
  // place of a sealed one or of none (its region let go whole), and marks every chunk
  // kInvalidated; the old region goes to *dropped, for the caller to let go of once the mutex is
  // released. The descriptor budget's refusal when no descriptor is left for it.
  // Seals the record's memfd region; `sealed` is set to the region when this call sealed it.
  absl::Status seal_cpu_region_(const loading::ReplicaKey& key,
                                std::shared_ptr<MappedRegion>* sealed) ABSL_LOCKS_EXCLUDED(mu_);
  absl::Status renew_region_locked_(ReplicaAllocation& record,
                                    std::shared_ptr<MappedRegion>* dropped)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Lets the record's region go whole (to *dropped) and marks every chunk kInvalidated: until a
  // load renews it the record has no region, so neither pages nor a descriptor.
  void drop_region_locked_(ReplicaAllocation& record, std::shared_ptr<MappedRegion>* dropped)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void publish_preemptible_locked_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void refill_reserve_locked_(ReplicaAllocation& record) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void record_refault_locked_(const loading::ReplicaKey& key, uint32_t index)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void complete_refault_locked_(const loading::ReplicaKey& key, uint32_t index)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Pins sorted, unique, in-range chunks of a record whose region is mapped. With lock_pages the
  // chunks whose lock count goes from 0 are returned in *to_lock for pin_pages_ to lock once the
  // mutex is released. `reason` names the pin counter's attribute; null counts nothing.
  std::shared_ptr<PinHandle> pin_locked_(const loading::ReplicaKey& key, ReplicaAllocation& record,
                                         std::vector<uint32_t> chunks, const char* reason,
                                         bool lock_pages, std::vector<uint32_t>* to_lock)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Locks the pages of the chunks (mutex not held); chunks that could not be locked are taken
  // back out of the pin's lock list.
  void lock_pin_pages_(PinHandle& pin, const std::vector<uint32_t>& to_lock)
      ABSL_LOCKS_EXCLUDED(mu_);
  void unpin_(PinHandle& pin) ABSL_LOCKS_EXCLUDED(mu_);

  const uint64_t chunk_bytes_;
  const bool memfd_backed_;
  const GpuUuidRegistry& registry_;
  const std::shared_ptr<HostMemfdReserve> host_reserve_;  // null without a reserve
  const std::shared_ptr<PackedHostArena> packed_arena_;   // null: every region its own
  common::DescriptorBudget& descriptors_;  // charged one descriptor for each region's memfd

  mutable absl::Mutex mu_;
  absl::flat_hash_map<loading::ReplicaKey, ReplicaAllocation> replicas_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<MemoryTierBudget> budget_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<uint64_t, LoadSession> sessions_ ABSL_GUARDED_BY(mu_);
  uint64_t next_session_id_ ABSL_GUARDED_BY(mu_) = 1;

  absl::Mutex refault_mu_ ABSL_ACQUIRED_AFTER(mu_);
  absl::flat_hash_map<RefaultKey, int64_t> refaults_ ABSL_GUARDED_BY(refault_mu_);

  class ReadOnlyMapper;
  const std::unique_ptr<ReadOnlyMapper> read_only_mapper_;  // last: stopped first
};

}  // namespace marrowgate::store::replica
