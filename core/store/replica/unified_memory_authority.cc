#include "core/store/replica/unified_memory_authority.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "core/common/errno_status.h"
#include "core/common/system_capabilities.h"
#include "core/common/otel/metrics.h"
#include "core/common/status_macros.h"
#include "core/store/replica/host_memfd_reserve.h"
#include "core/store/replica/packed_host_arena.h"
#include "glog/logging.h"

// Protocol: every operation runs under mu_, held for the whole call including its system calls
// (mapping, unmapping, advice, device allocation) and a host write's copy. A mapping is owned by
// a shared MappedRegion that the record and every pin hold (an export, a direct writer, a local
// reader), so releasing a replica never unmaps memory that a peer or a writer still uses; the
// last holder unmaps.
// A memfd sealed against writes is never written or punched again, by anyone: a later load or
// page release swaps a fresh file into the record, and holders of the sealed one keep its bytes.
namespace marrowgate::store::replica {
namespace {

using common::memory::MemoryLocation;
using loading::ReplicaKey;

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t page_size() {
  static const uint64_t size = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<uint64_t>(p) : uint64_t{4096};
  }();
  return size;
}

// Record ids are unique in the process, not only in one authority: every replica has an authority
// of its own, and a stable lease names the record its hold lives in (StableLease::record_id).
uint64_t next_record_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

absl::Status not_found(const ReplicaKey& key) {
  return absl::NotFoundError(
      absl::StrFormat("Replica %s not found in unified memory", key.artifact_id));
}

std::vector<uint32_t> sorted_unique(const uint32_t* indices, size_t count) {
  std::vector<uint32_t> out;
  if (indices != nullptr && count > 0) out.assign(indices, indices + count);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The listed indices sorted and unique, or with count 0 every chunk.
std::vector<uint32_t> listed_or_all(const uint32_t* indices, size_t count, uint64_t chunk_count) {
  if (count > 0) return sorted_unique(indices, count);
  std::vector<uint32_t> all(chunk_count);
  for (uint64_t i = 0; i < chunk_count; ++i) all[i] = static_cast<uint32_t>(i);
  return all;
}

// Runs of consecutive indices of a sorted, duplicate-free list.
std::vector<std::pair<uint32_t, uint32_t>> runs_of(const std::vector<uint32_t>& sorted) {
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (uint32_t index : sorted) {
    if (!runs.empty() && runs.back().second + 1 == index) {
      runs.back().second = index;
    } else {
      runs.push_back({index, index});
    }
  }
  return runs;
}

const char* target_attribute(MemoryLocation target) {
  return target == MemoryLocation::kGpu ? "GPU" : "CPU";
}

struct Instruments {
  std::shared_ptr<common::otel::IHistogram> commit_duration;
  std::shared_ptr<common::otel::ICounter> commit_chunks;
  std::shared_ptr<common::otel::ICounter> aborts;
  std::shared_ptr<common::otel::ICounter> pin_leases;
};

const Instruments& instruments() {
  static const Instruments* const inst = [] {
    auto meter = common::otel::get_meter_provider()->get_meter(
        common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "");
    return new Instruments{meter->create_double_histogram("mw_um_commit_duration_ms", "", ""),
                           meter->create_double_counter("mw_um_commit_chunks_total", "", ""),
                           meter->create_double_counter("mw_um_abort_total", "", ""),
                           meter->create_double_counter("mw_va_pin_leases_total", "", "")};
  }();
  return *inst;
}

std::atomic<bool> mlock_warning_logged{false};

}  // namespace

const char* to_string(PostGpuLoadPolicy policy) {
  switch (policy) {
    case PostGpuLoadPolicy::kEvictCpu:
      return "EvictCPU";
    case PostGpuLoadPolicy::kMarkPreemptible:
      return "MarkPreemptible";
    default:
      return "Keep";
  }
}

struct UnifiedMemoryAuthority::MappedRegion {
  MappedRegion(void* b, uint64_t l, int fd, uint64_t warm = 0)
      : base(static_cast<uint8_t*>(b)), length(l), memfd(fd), warm_bytes(warm) {}
  explicit MappedRegion(PackedHostArena::Region region)
      : base(region.data()), length(region.size()), memfd(-1), warm_bytes(0),
        packed_region(std::move(region)) {}
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;
  ~MappedRegion() {
    // A packed region goes back to its arena with packed_region.
    if (!packed() && base != nullptr && length > 0 && munmap(base, length) != 0) {
      LOG(WARNING) << "munmap failed while releasing UMA CPU arena: " << std::strerror(errno);
    }
    if (memfd >= 0) close(memfd);
  }

  // The bytes are a region of a packed arena: its pages hold other regions too.
  bool packed() const { return !packed_region.empty(); }

  uint8_t* const base;
  const uint64_t length;
  const int memfd;
  // The first bytes whose pages were in the file and stored to through this mapping before the
  // region was made (a region of the prefaulted reserve): writes there fault no more.
  const uint64_t warm_bytes;
  // The memfd carries F_SEAL_FUTURE_WRITE; set once, under the authority's mutex.
  std::atomic<bool> sealed{false};
  // This mapping no longer takes stores (ReadOnlyMapper); set once, after `sealed`.
  std::atomic<bool> read_only{false};
  PackedHostArena::Region packed_region;  // empty unless packed
  // The memfd's share of the descriptors held for clients, returned once it is closed.
  common::DescriptorBudget::Charge descriptor;
  // Takes turns among the writers that fault this file's fresh pages in (loader::FirstTouchGate).
  const std::shared_ptr<loader::FirstTouchGate> first_touch =
      std::make_shared<loader::FirstTouchGate>();
};

namespace {

// The host region of a replica of `length` bytes (null for 0 bytes). One that fits the packed
// arena is a region of it. A memfd-backed region takes the reserve's file and mapping when one is
// ready: sized to `length` (a shorter region frees the tail and unmaps it, a longer one gets fresh
// pages past the reserve's size and a mapping moved to cover them), then sealed as a new one; its
// bytes up to the reserve's size are warm. A memfd is charged to `descriptors` first: it lives as
// long as the replica's host copy, and clients make as many of those as they load.
absl::StatusOr<std::shared_ptr<UnifiedMemoryAuthority::MappedRegion>> map_region(
    bool memfd_backed, uint64_t length, HostMemfdReserve* reserve, PackedHostArena* packed,
    common::DescriptorBudget& descriptors, bool* from_reserve) {
  using Region = UnifiedMemoryAuthority::MappedRegion;
  if (length == 0) return std::shared_ptr<Region>();
  if (length > static_cast<uint64_t>(INT64_MAX)) {
    return absl::InvalidArgumentError("UMA CPU arena size does not fit a mapping");
  }
  if (packed != nullptr && length <= packed->max_region_bytes()) {
    absl::StatusOr<PackedHostArena::Region> taken = packed->take(length);
    if (!taken.ok()) return taken.status();
    return std::make_shared<Region>(*std::move(taken));
  }
  void* base = MAP_FAILED;
  int fd = -1;
  uint64_t warm = 0;
  common::DescriptorBudget::Charge charge;
  if (memfd_backed) {
    MG_ASSIGN_OR_RETURN(charge, descriptors.charge("host replica memory file"));
    HostMemfdReserve::File taken;
    if (reserve != nullptr) taken = reserve->take();
    *from_reserve = taken.fd >= 0;
    fd = taken.fd >= 0 ? taken.fd : memfd_create("marrowgate_uma", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
      return common::errno_status(errno, "memfd_create failed while reserving UMA CPU arena");
    }
    const uint64_t taken_bytes = taken.fd >= 0 ? reserve->bytes() : 0;
    uint64_t mapped_bytes = taken_bytes;
    auto fail = [&](const char* message) {
      const int err = errno;
      if (taken.base != nullptr) munmap(taken.base, mapped_bytes);
      close(fd);
      return common::errno_status(err, message);
    };
    if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
      return fail("ftruncate failed while sizing UMA memfd arena");
    }
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
      return fail("fcntl(F_ADD_SEALS) failed while sealing UMA memfd arena");
    }
    if (taken.base == nullptr) {
      base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (base == MAP_FAILED) {
        return fail("mmap(MAP_SHARED) failed while reserving UMA CPU memfd arena");
      }
    } else {
      const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
      const uint64_t kept = (length + page - 1) / page * page;
      if (kept < taken_bytes) {
        // The tail's pages left the file with the ftruncate; its mapping goes too.
        if (munmap(taken.base + kept, taken_bytes - kept) != 0) {
          return fail("munmap of the host reserve's tail failed while reserving UMA CPU arena");
        }
        mapped_bytes = kept;
        base = taken.base;
      } else if (length > taken_bytes) {
        base = mremap(taken.base, taken_bytes, length, MREMAP_MAYMOVE);
        if (base == MAP_FAILED) {
          return fail("mremap of the host reserve failed while reserving UMA CPU memfd arena");
        }
      } else {
        base = taken.base;
      }
      warm = std::min(length, taken_bytes);
    }
  } else {
    base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      return common::errno_status(errno, "mmap failed while reserving UMA CPU arena");
    }
  }
  auto region = std::make_shared<Region>(base, length, fd, warm);
  region->descriptor = std::move(charge);
  const absl::Time start = absl::Now();
  const int rc = madvise(base, length, MADV_HUGEPAGE);
  const int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err != EINVAL && err != ENOSYS) {
    LOG(WARNING) << "madvise MADV_HUGEPAGE failed in UMA allocate_region";
  }
  VLOG(1) << "uma.cpu_arena.hugepage_hint bytes=" << length << " rc=" << rc << " errno=" << err
          << " duration_us=" << absl::ToInt64Microseconds(absl::Now() - start);
  return region;
}

}  // namespace

UnifiedMemoryAuthority::CpuArena::PinHandle::~PinHandle() {
  if (authority_ != nullptr) authority_->unpin_(*this);
}

std::shared_ptr<UnifiedMemoryAuthority> UnifiedMemoryAuthority::create(
    uint64_t chunk_bytes, bool memfd_backed, const GpuUuidRegistry& registry,
    std::shared_ptr<HostMemfdReserve> host_reserve, std::shared_ptr<PackedHostArena> packed_arena,
    common::DescriptorBudget* descriptors) {
  return std::shared_ptr<UnifiedMemoryAuthority>(new UnifiedMemoryAuthority(
      chunk_bytes, memfd_backed, registry, std::move(host_reserve), std::move(packed_arena),
      descriptors != nullptr ? *descriptors : common::DescriptorBudget::process()));
}

// Turns the daemon's mapping of sealed regions read-only, those past one step on a thread of its
// own. Changing the protection of a mapping rewrites every page-table entry of it under the
// process's memory-map lock, held for writing: on these hosts 2 GiB took 47-62 ms, which on the
// sealing thread added a third to a 2 GiB peer fetch (and a twelfth to a 1 GiB host load), and
// in one call it would have stalled every page fault of the process (other loads' first touches)
// as long. So the seal itself (the file's, which every other holder sees) stays where it was, and
// the mapping follows it: a region of one step at once on the sealing thread, a larger one here,
// a step a call, so that faults elsewhere get the lock between calls. Until then the mapping is
// writable as it was before the seal, and nothing writes it: the region refuses writers once
// sealed. A region dropped before its turn is left alone (it is unmapped).
class UnifiedMemoryAuthority::ReadOnlyMapper {
 public:
  static constexpr uint64_t kStepBytes = uint64_t{64} << 20;

  ReadOnlyMapper() = default;
  ReadOnlyMapper(const ReadOnlyMapper&) = delete;
  ReadOnlyMapper& operator=(const ReadOnlyMapper&) = delete;
  ~ReadOnlyMapper() {
    {
      absl::MutexLock lock(&mu_);
      stop_ = true;
      queue_.clear();
    }
    if (thread_.joinable()) thread_.join();
  }

  void protect(const std::shared_ptr<MappedRegion>& region) {
    if (region->length <= kStepBytes) {
      protect_now_(*region);
      return;
    }
    absl::MutexLock lock(&mu_);
    if (stop_) return;
    queue_.push_back(region);
    if (!thread_.joinable()) thread_ = std::thread([this] { run_(); });
  }

  void set_step_hook(std::function<void()> hook) {
    absl::MutexLock lock(&mu_);
    step_hook_ = std::move(hook);
  }

  // Waits up to `wait` for `region`'s mapping to be read-only; whether it is.
  bool await_read_only(const MappedRegion& region, absl::Duration wait) {
    absl::MutexLock lock(&mu_);
    auto done = [&region] { return region.read_only.load(); };
    mu_.AwaitWithTimeout(absl::Condition(&done), wait);
    return region.read_only.load();
  }

 private:
  bool has_work_() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop_ || !queue_.empty(); }

  void protect_now_(MappedRegion& region) {
    std::function<void()> hook;
    {
      absl::MutexLock lock(&mu_);
      hook = step_hook_;
    }
    for (uint64_t at = 0; at < region.length; at += kStepBytes) {
      if (hook) hook();
      const size_t step = static_cast<size_t>(std::min(kStepBytes, region.length - at));
      if (mprotect(region.base + at, step, PROT_READ) != 0) {
        LOG(WARNING) << "UnifiedMemoryAuthority: the host mapping of a sealed replica stays "
                        "writable: mprotect failed: "
                     << std::strerror(errno);
        return;
      }
    }
    absl::MutexLock lock(&mu_);
    region.read_only.store(true);
  }

  void run_() {
    for (;;) {
      std::shared_ptr<MappedRegion> region;
      {
        absl::MutexLock lock(&mu_);
        mu_.Await(absl::Condition(this, &ReadOnlyMapper::has_work_));
        if (stop_) return;
        region = queue_.front().lock();
        queue_.pop_front();
      }
      if (region != nullptr) protect_now_(*region);
    }
  }

  absl::Mutex mu_;
  std::deque<std::weak_ptr<MappedRegion>> queue_ ABSL_GUARDED_BY(mu_);
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::function<void()> step_hook_ ABSL_GUARDED_BY(mu_);  // tests only
  std::thread thread_;  // started with the first region past one step
};

UnifiedMemoryAuthority::UnifiedMemoryAuthority(uint64_t chunk_bytes, bool memfd_backed,
                                               const GpuUuidRegistry& registry,
                                               std::shared_ptr<HostMemfdReserve> host_reserve,
                                               std::shared_ptr<PackedHostArena> packed_arena,
                                               common::DescriptorBudget& descriptors)
    : chunk_bytes_(chunk_bytes == 0 ? kDefaultChunkBytes : chunk_bytes),
      memfd_backed_(memfd_backed),
      registry_(registry),
      host_reserve_(memfd_backed ? std::move(host_reserve) : nullptr),
      packed_arena_(std::move(packed_arena)),
      descriptors_(descriptors),
      read_only_mapper_(std::make_unique<ReadOnlyMapper>()) {}

UnifiedMemoryAuthority::~UnifiedMemoryAuthority() = default;

void UnifiedMemoryAuthority::attach_budget(std::shared_ptr<MemoryTierBudget> budget) {
  absl::MutexLock lock(&mu_);
  budget_ = std::move(budget);
}

UnifiedMemoryAuthority::ReplicaAllocation* UnifiedMemoryAuthority::find_locked_(
    const ReplicaKey& key) {
  auto it = replicas_.find(key);
  return it == replicas_.end() ? nullptr : &it->second;
}

const UnifiedMemoryAuthority::ReplicaAllocation* UnifiedMemoryAuthority::find_locked_(
    const ReplicaKey& key) const {
  auto it = replicas_.find(key);
  return it == replicas_.end() ? nullptr : &it->second;
}

std::pair<uint64_t, uint64_t> UnifiedMemoryAuthority::chunk_span_(const ReplicaAllocation& record,
                                                                  uint64_t index) const {
  if (index >= record.chunk_count) return {record.bytes, record.bytes};
  const uint64_t begin = index * chunk_bytes_;  // below bytes, so no overflow
  const uint64_t end = record.bytes - begin <= chunk_bytes_ ? record.bytes : begin + chunk_bytes_;
  return {begin, end};
}

absl::Status UnifiedMemoryAuthority::allocate_replica(const ReplicaKey& key, uint64_t bytes) {
  const uint64_t chunk_count = bytes / chunk_bytes_ + (bytes % chunk_bytes_ != 0 ? 1 : 0);
  if (chunk_count > UINT32_MAX) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "Replica %s of %llu bytes has more than 2^32 chunks of %llu bytes", key.artifact_id, bytes,
        chunk_bytes_));
  }
  absl::MutexLock lock(&mu_);
  if (find_locked_(key) != nullptr) {
    return absl::AlreadyExistsError(
        absl::StrFormat("Replica %s already has unified allocation", key.artifact_id));
  }
  bool from_reserve = false;
  absl::StatusOr<std::shared_ptr<MappedRegion>> region = map_region(
      memfd_backed_, bytes, host_reserve_.get(), packed_arena_.get(), descriptors_, &from_reserve);
  if (!region.ok()) {
    if (from_reserve) host_reserve_->refill();
    return region.status();
  }
  ReplicaAllocation record;
  record.id = next_record_id();
  record.reserve_refill_due = from_reserve;
  record.region = *std::move(region);
  record.bytes = bytes;
  record.chunk_count = chunk_count;
  record.mlock_counts.assign(chunk_count, 0);
  record.chunks.resize(chunk_count);
  for (uint64_t i = 0; i < chunk_count; ++i) record.chunks[i].index = static_cast<uint32_t>(i);
  replicas_.emplace(key, std::move(record));
  VLOG(1) << "UnifiedMemoryAuthority: allocated " << bytes << " bytes for replica "
          << key.artifact_id << " with " << chunk_count << " chunks";
  return absl::OkStatus();
}

void UnifiedMemoryAuthority::refill_reserve_locked_(ReplicaAllocation& record) {
  if (!record.reserve_refill_due) return;
  record.reserve_refill_due = false;
  host_reserve_->refill();
}

bool UnifiedMemoryAuthority::has_allocation(const ReplicaKey& key) const {
  absl::MutexLock lock(&mu_);
  return find_locked_(key) != nullptr;
}

absl::StatusOr<std::shared_ptr<common::memory::GpuDeviceMemory>>
UnifiedMemoryAuthority::allocate_gpu(const ReplicaKey& key, int32_t ordinal) {
  const DeviceKey device = registry_.gpu_location(ordinal);
  absl::MutexLock lock(&mu_);
  ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr) return not_found(key);
  auto& slot = record->gpu_allocations[device];
  if (slot != nullptr) return slot;
  auto memory = std::make_shared<common::memory::GpuDeviceMemory>();
  absl::Status allocated = memory->allocate(record->bytes, ordinal);
  if (!allocated.ok()) {
    record->gpu_allocations.erase(device);  // the table stays as it was
    return allocated;
  }
  slot = memory;
  VLOG(1) << "UnifiedMemoryAuthority: allocated GPU memory for replica " << key.artifact_id
          << " on device " << ordinal;
  return memory;
}

absl::Status UnifiedMemoryAuthority::release_gpu_device(const ReplicaKey& key, int32_t ordinal,
                                                        bool drop_allocation) {
  const DeviceKey device = registry_.gpu_location(ordinal);
  std::shared_ptr<common::memory::GpuDeviceMemory> dropped;  // freed after the mutex
  absl::MutexLock lock(&mu_);
  ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr) return not_found(key);
  size_t exported = 0;
  for (const ChunkRecord& chunk : record->chunks) {
    auto it = chunk.gpu_export_holders.find(device);
    if (it != chunk.gpu_export_holders.end() && it->second != 0) ++exported;
  }
  if (exported > 0) {
    return absl::FailedPreconditionError(
        absl::StrFormat("Replica %s GPU device %d has %zu exported chunks; release blocked",
                        key.artifact_id, ordinal, exported));
  }
  bool changed = false;
  for (ChunkRecord& chunk : record->chunks) {
    auto it = chunk.gpu_states.find(device);
    if (it == chunk.gpu_states.end()) continue;
    it->second = ChunkState::kInvalidated;
    ++chunk.version;
    changed = true;
  }
  if (drop_allocation) {
    auto it = record->gpu_allocations.find(device);
    if (it != record->gpu_allocations.end()) {
      dropped = std::move(it->second);
      record->gpu_allocations.erase(it);
    }
  }
  if (changed) ++record->chunk_state_version;
  VLOG(1) << "UnifiedMemoryAuthority: released GPU device state for replica " << key.artifact_id
          << " on device " << ordinal << (drop_allocation ? " (allocation dropped)" : "");
  return absl::OkStatus();
}

absl::Status UnifiedMemoryAuthority::release_replica(const ReplicaKey& key) {
  {
    absl::MutexLock lock(&mu_);
    auto it = replicas_.find(key);
    if (it == replicas_.end()) return not_found(key);
    {
      absl::MutexLock refaults(&refault_mu_);
      absl::erase_if(refaults_, [&key](const auto& entry) { return entry.first.key == key; });
    }
    refill_reserve_locked_(it->second);
    // Leases still held on the record end with it: its chunks leave the stable tier (kept, their
    // bytes would stay reserved for good for memory that is gone).
    if (budget_ != nullptr) {
      uint64_t held = 0;
      for (const ChunkRecord& c : it->second.chunks) {
        if (c.stable_lease_count == 0) continue;
        const auto [begin, end] = chunk_span_(it->second, c.index);
        held += end - begin;
      }
      budget_->release_stable_bytes(held);
    }
    // Unmapped here, under the mutex, unless a pin or an export still holds the mapping: then
    // its last holder unmaps it, since unmapping now would leave a peer or a reader on memory
    // that is gone.
    replicas_.erase(it);
  }
  return absl::OkStatus();
}

absl::StatusOr<uint64_t> UnifiedMemoryAuthority::replica_bytes(const ReplicaKey& key) const {
  absl::MutexLock lock(&mu_);
  const ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr) return not_found(key);
  return record->bytes;
}

void* UnifiedMemoryAuthority::cpu_base(const ReplicaKey& key) const {
  absl::MutexLock lock(&mu_);
  const ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr || record->region == nullptr) return nullptr;
  return record->region->base;
}

void* UnifiedMemoryAuthority::gpu_base(const ReplicaKey& key, int32_t ordinal) const {
  const DeviceKey device = registry_.gpu_location(ordinal);
  absl::MutexLock lock(&mu_);
  const ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr) return nullptr;
  auto it = record->gpu_allocations.find(device);
  if (it == record->gpu_allocations.end() || it->second == nullptr) return nullptr;
  return it->second->device_ptr;
}

absl::StatusOr<CpuMemfdRegion> UnifiedMemoryAuthority::get_cpu_memfd_region(
    const ReplicaKey& key) const {
  absl::MutexLock lock(&mu_);
  const ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr) return not_found(key);
  const MappedRegion* region = record->region.get();
  if (region == nullptr || region->memfd < 0 || region->length == 0) {
    return absl::FailedPreconditionError("CPU memfd region is not available for this replica");
  }
  return CpuMemfdRegion{region->memfd, region->length, 0, region->warm_bytes, !region->packed()};
}

bool UnifiedMemoryAuthority::region_is_memory_file(uint64_t bytes) const {
  if (!memfd_backed_ || bytes == 0) return false;
  return packed_arena_ == nullptr || bytes > packed_arena_->max_region_bytes();
}

bool UnifiedMemoryAuthority::cpu_region_packed(const ReplicaKey& key) const {
  absl::MutexLock lock(&mu_);
  const ReplicaAllocation* record = find_locked_(key);
  return record != nullptr && record->region != nullptr && record->region->packed();
}

absl::StatusOr<int> UnifiedMemoryAuthority::open_cpu_memfd_readonly(const ReplicaKey& key) const {
  std::shared_ptr<MappedRegion> region;
  {
    absl::MutexLock lock(&mu_);
    const ReplicaAllocation* record = find_locked_(key);
    if (record == nullptr) return not_found(key);
    region = record->region;
  }
  if (region == nullptr || region->memfd < 0 || region->length == 0) {
    return absl::FailedPreconditionError("CPU memfd region is not available for this replica");
  }
  const std::string path = absl::StrCat("/proc/self/fd/", region->memfd);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::errno_status(errno, "read-only reopen of the UMA memfd failed");
  return fd;
}

absl::Status UnifiedMemoryAuthority::seal_cpu_region(const ReplicaKey& key) {
  std::shared_ptr<MappedRegion> sealed;
  absl::Status status = seal_cpu_region_(key, &sealed);
  if (sealed != nullptr) read_only_mapper_->protect(sealed);
  return status;
}

void UnifiedMemoryAuthority::set_read_only_step_hook_for_testing(std::function<void()> hook) {
  read_only_mapper_->set_step_hook(std::move(hook));
}

bool UnifiedMemoryAuthority::is_cpu_mapping_read_only(const ReplicaKey& key,
                                                      absl::Duration wait) const {
  std::shared_ptr<MappedRegion> region;
  {
    absl::MutexLock lock(&mu_);
    const ReplicaAllocation* record = find_locked_(key);
    if (record == nullptr || record->region == nullptr || !record->region->sealed.load()) {
      return false;
    }
    region = record->region;
  }
  return read_only_mapper_->await_read_only(*region, wait);
}

absl::Status UnifiedMemoryAuthority::seal_cpu_region_(const ReplicaKey& key,
                                                      std::shared_ptr<MappedRegion>* sealed) {
  // Under the mutex, so that a region renewed meanwhile is never the one left unsealed.
  absl::MutexLock lock(&mu_);
  const ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr) return not_found(key);
  MappedRegion* region = record->region.get();
  if (region == nullptr || region->memfd < 0 || region->sealed.load()) return absl::OkStatus();
  if (fcntl(region->memfd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
    const int err = errno;
    // A holder of a writable descriptor (a publisher's own memfd) may have sealed it first.
    const int seals = fcntl(region->memfd, F_GET_SEALS);
    if (seals < 0 || (seals & (F_SEAL_FUTURE_WRITE | F_SEAL_WRITE)) == 0) {
      return common::errno_status(
          err, absl::StrFormat("sealing the host memfd of replica %s against writes failed",
                               key.artifact_id));
    }
  }
  // The seal stops every new writer of the file, not the mapping the daemon filled it through:
  // writes through that one would still change what readers and peer lanes (which hand its pages
  // to their sockets) are given. So the daemon's own mapping becomes read-only too (by the
  // ReadOnlyMapper, once the mutex is let go), and "sealed" holds for the daemon as for everyone
  // else. No writer of it is left: a load into the record fills a fresh file (plan_load), and
  // writes to a sealed region are refused.
  *sealed = record->region;
  region->sealed.store(true);
  VLOG(1) << "UnifiedMemoryAuthority: sealed the host memfd of replica " << key.artifact_id;
  return absl::OkStatus();
}

absl::Status UnifiedMemoryAuthority::renew_region_locked_(ReplicaAllocation& record,
                                                          std::shared_ptr<MappedRegion>* dropped) {
  // Never the reserve's file: its prefaulted pages are for a first load, not a region let go.
  bool from_reserve = false;
  absl::StatusOr<std::shared_ptr<MappedRegion>> fresh =
      map_region(/*memfd_backed=*/true, record.bytes, /*reserve=*/nullptr, /*packed=*/nullptr,
                 descriptors_, &from_reserve);
  if (!fresh.ok()) return fresh.status();
  drop_region_locked_(record, dropped);
  record.region = *std::move(fresh);
  return absl::OkStatus();
}

void UnifiedMemoryAuthority::drop_region_locked_(ReplicaAllocation& record,
                                                 std::shared_ptr<MappedRegion>* dropped) {
  refill_reserve_locked_(record);
  *dropped = std::exchange(record.region, nullptr);
  bool changed = false;
  for (ChunkRecord& c : record.chunks) {
    if (c.cpu_state == ChunkState::kInvalidated) continue;
    c.cpu_state = ChunkState::kInvalidated;
    ++c.version;
    changed = true;
  }
  if (changed) ++record.chunk_state_version;
}

absl::StatusOr<AllocationLayout> UnifiedMemoryAuthority::allocation_layout(
    const ReplicaKey& key) const {
  absl::MutexLock lock(&mu_);
  const ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr) return not_found(key);
  return AllocationLayout{record->bytes, chunk_bytes_};
}

std::vector<ChunkSnapshot> UnifiedMemoryAuthority::chunk_snapshot(const ReplicaKey& key) const {
  std::vector<ChunkSnapshot> out;
  absl::MutexLock lock(&mu_);
  const ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr) return out;
  out.reserve(record->chunks.size());
  for (const ChunkRecord& c : record->chunks) {
    out.push_back({c.index, c.cpu_state, c.cpu_export_holders != 0, c.pin_count, c.stable_lease_count,
                   c.last_update, c.version});
  }
  return out;
}

absl::StatusOr<uint8_t> UnifiedMemoryAuthority::cpu_chunk_state(const ReplicaKey& key,
                                                                uint32_t index) const {
  absl::MutexLock lock(&mu_);
  const ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr) return not_found(key);
  if (index >= record->chunk_count) return absl::OutOfRangeError("Chunk index out of range");
  return record->chunks[index].cpu_state;
}

absl::StatusOr<uint8_t> UnifiedMemoryAuthority::gpu_chunk_state(const ReplicaKey& key,
                                                                int32_t ordinal,
                                                                uint32_t index) const {
  const DeviceKey device = registry_.gpu_location(ordinal);
  absl::MutexLock lock(&mu_);
  const ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr) return not_found(key);
  if (index >= record->chunk_count) return absl::OutOfRangeError("Chunk index out of range");
  const auto& states = record->chunks[index].gpu_states;
  auto it = states.find(device);
  if (it == states.end()) return absl::NotFoundError("GPU state not present for device");
  return it->second;
}

absl::StatusOr<uint64_t> UnifiedMemoryAuthority::chunk_state_version(const ReplicaKey& key) const {
  absl::MutexLock lock(&mu_);
  const ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr) return not_found(key);
  return record->chunk_state_version;
}

size_t UnifiedMemoryAuthority::exported_chunk_count(const ReplicaKey& key,
                                                    MemoryLocation location) const {
  return exported_chunks_with_(key, location, 0xff);
}

size_t UnifiedMemoryAuthority::exported_chunk_count(const ReplicaKey& key,
                                                    MemoryLocation location,
                                                    ExportHolder holder) const {
  return exported_chunks_with_(key, location,
                               static_cast<uint8_t>(1u << static_cast<unsigned>(holder)));
}

size_t UnifiedMemoryAuthority::exported_chunks_with_(const ReplicaKey& key,
                                                     MemoryLocation location,
                                                     uint8_t holders) const {
  const DeviceKey device = registry_.gpu_location(key.device.device_id);
  absl::MutexLock lock(&mu_);
  const ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr) return 0;
  size_t count = 0;
  for (const ChunkRecord& chunk : record->chunks) {
    if (location == MemoryLocation::kCpu) {
      count += (chunk.cpu_export_holders & holders) != 0 ? 1 : 0;
    } else if (location == MemoryLocation::kGpu) {
      auto it = chunk.gpu_export_holders.find(device);
      count += it != chunk.gpu_export_holders.end() && (it->second & holders) != 0 ? 1 : 0;
    }
  }
  return count;
}

// ---------------------------------------------------------------------------------------------
// Residency, page release and refaults.

bool UnifiedMemoryAuthority::chunk_resident_locked_(const ReplicaAllocation& record,
                                                    uint64_t index) const {
  if (record.region == nullptr || index >= record.chunk_count) return false;
  if (record.region->packed()) return true;  // never given back while the region lives
  const auto [begin, end] = chunk_span_(record, index);
  if (begin >= end) return false;
  const uint64_t page = page_size();
  const uint64_t first = begin / page * page;
  const uint64_t pages = (end - first + page - 1) / page;
  std::vector<unsigned char> vec(pages);
  if (mincore(record.region->base + first, end - first, vec.data()) != 0) return true;
  return std::all_of(vec.begin(), vec.end(), [](unsigned char v) { return (v & 1) != 0; });
}

void UnifiedMemoryAuthority::release_chunk_pages_locked_(const ReplicaAllocation& record,
                                                         uint64_t index, bool prefer_free) const {
  // A packed region's pages are shared with other regions: nothing of them is given back.
  if (record.region == nullptr || record.region->packed()) return;
  const auto [begin, end] = chunk_span_(record, index);
  if (begin >= end) return;
  // Only the pages that lie entirely inside the chunk (the region's last page counts as inside)
  // are given back, never a page that also holds a neighbour's bytes: advice works on whole
  // pages, and a punch of part of a page zeroes that part in place. The exact chunk range was
  // punched before: with chunks that do not fall on page bounds, the page a chunk shares with
  // its neighbour was written (zeroed in part) under whoever still held it, a socket sending the
  // neighbour's bytes from it or a reader's mapping of the file, and kept its pages resident.
  const uint64_t page = page_size();
  const uint64_t first = (begin + page - 1) / page * page;
  const uint64_t last = end == record.bytes ? (end + page - 1) / page * page : end / page * page;
  if (first >= last) return;
  if (record.region->memfd >= 0) {
    // A sealed file keeps its pages until its last holder lets go (see post_gpu_load_policy).
    if (record.region->sealed.load()) return;
    // Advice on a shared mapping frees nothing: the pages stay in the file. Punching the range
    // out of the file does (the size seals do not forbid it).
    if (fallocate(record.region->memfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(first), static_cast<off_t>(last - first)) != 0) {
      LOG(WARNING) << "fallocate PUNCH_HOLE failed in UMA page release: " << std::strerror(errno);
    }
    return;
  }
  uint8_t* start = record.region->base + first;
  const size_t length = last - first;
  if (prefer_free && common::SystemCapabilities::instance().madv_free.load()) {
    if (madvise(start, length, MADV_FREE) == 0) return;
    if (errno != EINVAL) {
      LOG(WARNING) << "madvise FREE/DONTNEED failed";
      return;
    }
  }
  if (madvise(start, length, MADV_DONTNEED) != 0) {
    LOG(WARNING) << (prefer_free ? "madvise FREE/DONTNEED failed" : "madvise PAGEOUT failed");
  }
}

void UnifiedMemoryAuthority::publish_preemptible_locked_() {
  if (budget_ == nullptr) return;
  uint64_t resident = 0;
  for (const auto& [key, record] : replicas_) {
    for (uint64_t i = 0; i < record.chunk_count; ++i) {
      if (record.chunks[i].cpu_state != ChunkState::kPreemptible) continue;
      if (!chunk_resident_locked_(record, i)) continue;
      const auto [begin, end] = chunk_span_(record, i);
      resident += end - begin;
    }
  }
  budget_->set_preemptible_resident_bytes(resident);
}

void UnifiedMemoryAuthority::record_refault_locked_(const ReplicaKey& key, uint32_t index) {
  {
    absl::MutexLock lock(&refault_mu_);
    refaults_[RefaultKey{key, index}] = steady_now_ns();
  }
  if (budget_ != nullptr) budget_->count_refault();
}

void UnifiedMemoryAuthority::complete_refault_locked_(const ReplicaKey& key, uint32_t index) {
  int64_t planned = 0;
  {
    absl::MutexLock lock(&refault_mu_);
    auto it = refaults_.find(RefaultKey{key, index});
    if (it == refaults_.end()) return;
    planned = it->second;
    refaults_.erase(it);
  }
  const int64_t now = steady_now_ns();
  if (budget_ != nullptr && planned < now) {
    budget_->record_refault_latency(static_cast<uint64_t>(now - planned));
  }
}

// ---------------------------------------------------------------------------------------------
// Load sessions.

absl::StatusOr<LoadPlan> UnifiedMemoryAuthority::plan_load(
    const ReplicaKey& key, MemoryLocation target, std::optional<int32_t> device,
    std::optional<absl::Span<const uint32_t>> chunks) {
  std::shared_ptr<MappedRegion> dropped;  // let go of after the mutex
  absl::MutexLock lock(&mu_);
  ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr) return not_found(key);
  if (target == MemoryLocation::kCpu && record->bytes > 0 &&
      (record->region == nullptr || record->region->sealed.load())) {
    // Readers may hold the sealed file, and a region let go whole has none: the load fills a
    // fresh one, every chunk of it.
    if (absl::Status renewed = renew_region_locked_(*record, &dropped); !renewed.ok()) {
      return renewed;
    }
    chunks.reset();
  }
  const bool explicit_list = chunks.has_value() && !chunks->empty();
  std::vector<uint32_t> list;
  if (explicit_list) {
    list.assign(chunks->begin(), chunks->end());
    // Taken as given, an index past the last chunk would give a range starting past the
    // replica's end whose length wraps (its end clipped to the size), which the copy would then
    // write beyond the region.
    for (uint32_t index : list) {
      if (index >= record->chunk_count) return absl::OutOfRangeError("Chunk index out of range");
    }
  } else if (target == MemoryLocation::kCpu) {
    for (const ChunkRecord& c : record->chunks) {
      if (c.cpu_state == ChunkState::kDeviceLoaded || c.cpu_state == ChunkState::kInvalidated ||
          c.cpu_state > ChunkState::kPreemptible) {
        list.push_back(c.index);
      }
    }
  } else if (target == MemoryLocation::kGpu) {
    if (!device.has_value()) {
      if (record->chunk_count > 0) {
        LOG(ERROR) << "Device ID required for GPU target (" << record->chunk_count << " chunks)";
      }
    } else {
      const DeviceKey d = registry_.gpu_location(*device);
      for (const ChunkRecord& c : record->chunks) {
        auto it = c.gpu_states.find(d);
        if (it == c.gpu_states.end() ||
            (it->second != ChunkState::kLoaded && it->second != ChunkState::kDeviceLoaded)) {
          list.push_back(c.index);
        }
      }
    }
  }
  if (list.empty()) {
    if (target != MemoryLocation::kCpu) {
      return absl::FailedPreconditionError("No chunks to load for the requested plan");
    }
    for (uint64_t i = 0; i < record->chunk_count; ++i) list.push_back(static_cast<uint32_t>(i));
  }
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (explicit_list) {
    bool recorded = false;
    for (uint32_t index : list) {
      if (record->chunks[index].cpu_state == ChunkState::kPreemptible &&
          !chunk_resident_locked_(*record, index)) {
        record_refault_locked_(key, index);
        recorded = true;
      }
    }
    if (recorded) publish_preemptible_locked_();
  }
  LoadPlan plan;
  for (const auto& [first, last] : runs_of(list)) {
    const uint64_t begin = chunk_span_(*record, first).first;
    plan.ranges.push_back({begin, chunk_span_(*record, last).second - begin});
  }
  plan.chunks = list;
  plan.session_id = next_session_id_++;
  sessions_.emplace(plan.session_id, LoadSession{key, target, device, std::move(list)});
  VLOG(1) << "UMA plan_load: session=" << plan.session_id << " chunks=" << plan.chunks.size()
          << " target=" << static_cast<int>(target);
  return plan;
}

absl::Status UnifiedMemoryAuthority::commit(uint64_t session_id, MemoryLocation target,
                                            const uint32_t* indices, size_t count,
                                            std::optional<int32_t> device) {
  const int64_t start = steady_now_ns();
  absl::MutexLock lock(&mu_);
  auto session_it = sessions_.find(session_id);
  if (session_it == sessions_.end()) return absl::OkStatus();
  LoadSession& session = session_it->second;
  if (session.target != target) {
    LOG(WARNING) << "UMA commit: target mismatch for session " << session_id;
  }
  std::vector<uint32_t> list =
      count > 0 && indices != nullptr ? std::vector<uint32_t>(indices, indices + count)
                                      : session.chunks;
  ReplicaAllocation* record = find_locked_(session.key);
  if (record == nullptr) return not_found(session.key);
  std::optional<DeviceKey> device_key;
  if (target == MemoryLocation::kGpu) {
    const std::optional<int32_t> ordinal = device.has_value() ? device : session.device;
    if (!ordinal.has_value()) {
      return absl::InvalidArgumentError("UMA commit(GPU): device_id is required");
    }
    device_key = registry_.gpu_location(*ordinal);
  }
  // Chunks are committed in list order: an index past the last chunk ends the call there, and
  // the chunks before it keep their change (the session stays, for an abort).
  // The state version moves only when an earlier chunk of the list changed.
  const auto out_of_range = [&](size_t position) {
    if (position > 0) ++record->chunk_state_version;
    return absl::OutOfRangeError("Chunk index out of range");
  };
  const int64_t now = steady_now_ns();
  if (target == MemoryLocation::kCpu) {
    for (size_t i = 0; i < list.size(); ++i) {
      const uint32_t index = list[i];
      if (index >= record->chunk_count) return out_of_range(i);
      ChunkRecord& c = record->chunks[index];
      c.cpu_state = c.stable_lease_count > 0 ? ChunkState::kStableHeld : ChunkState::kLoaded;
      c.last_update = now;
      ++c.version;
      complete_refault_locked_(session.key, index);
    }
  } else if (target == MemoryLocation::kGpu) {
    for (size_t i = 0; i < list.size(); ++i) {
      const uint32_t index = list[i];
      if (index >= record->chunk_count) return out_of_range(i);
      ChunkRecord& c = record->chunks[index];
      c.gpu_states[*device_key] = ChunkState::kDeviceLoaded;
      c.last_update = now;
      ++c.version;
    }
  }
  const bool changed =
      !list.empty() && (target == MemoryLocation::kCpu || target == MemoryLocation::kGpu);
  if (changed) {
    ++record->chunk_state_version;
    publish_preemptible_locked_();
  }
  refill_reserve_locked_(*record);
  sessions_.erase(session_it);
  const Instruments& inst = instruments();
  const common::otel::Attributes attributes{{"target", std::string(target_attribute(target))}};
  inst.commit_duration->record(static_cast<double>(steady_now_ns() - start) / 1e6, attributes);
  inst.commit_chunks->add(static_cast<double>(list.size()), attributes);
  return absl::OkStatus();
}

absl::Status UnifiedMemoryAuthority::abort(uint64_t session_id) {
  absl::MutexLock lock(&mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return absl::OkStatus();
  const MemoryLocation target = it->second.target;
  if (ReplicaAllocation* record = find_locked_(it->second.key)) refill_reserve_locked_(*record);
  sessions_.erase(it);
  instruments().aborts->add(1.0, {{"target", std::string(target_attribute(target))}});
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Stable leases and host release policies.

absl::StatusOr<StableLease> UnifiedMemoryAuthority::acquire_stable_lease(const ReplicaKey& key,
                                                                         const uint32_t* indices,
                                                                         size_t count) {
  absl::MutexLock lock(&mu_);
  ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr) return not_found(key);
  if (record->chunk_count == 0) {
    return absl::FailedPreconditionError("Stable lease requested for empty replica");
  }
  const std::vector<uint32_t> list = listed_or_all(indices, count, record->chunk_count);
  for (uint32_t index : list) {
    if (index >= record->chunk_count) {
      return absl::OutOfRangeError("Chunk index out of range in stable lease");
    }
  }
  // The tier holds a chunk once, however many leases hold it: only chunks no lease held yet
  // reserve their bytes. Charged per lease, a replica held by its client's lease and by its
  // export reads as two or three times its size in the tier's used bytes, and the second holder
  // is refused for memory that is not in use.
  uint64_t bytes = 0;
  uint64_t newly_held = 0;
  std::vector<uint8_t> previous_states;
  previous_states.reserve(list.size());
  for (uint32_t index : list) {
    ChunkRecord& c = record->chunks[index];
    previous_states.push_back(c.cpu_state);
    const auto [begin, end] = chunk_span_(*record, index);
    if (c.stable_lease_count++ == 0) newly_held += end - begin;
    ++c.version;
    c.cpu_state = ChunkState::kStableHeld;
    bytes += end - begin;
  }
  const uint64_t old_version = record->chunk_state_version;
  ++record->chunk_state_version;
  if (budget_ != nullptr) {
    absl::Status reserved = budget_->reserve_stable_bytes(newly_held);
    if (!reserved.ok()) {
      // Undone whole: a chunk no other lease holds gets back the state it had. Setting it LOADED
      // instead would have a chunk that was never loaded read as holding its bytes.
      for (size_t i = 0; i < list.size(); ++i) {
        ChunkRecord& c = record->chunks[list[i]];
        --c.stable_lease_count;
        if (c.stable_lease_count == 0 && c.cpu_state == ChunkState::kStableHeld) {
          c.cpu_state = previous_states[i];
        }
        ++c.version;
      }
      record->chunk_state_version = old_version;
      publish_preemptible_locked_();
      return reserved;
    }
    publish_preemptible_locked_();
  }
  return StableLease{key, list, bytes, record->chunk_state_version, record->id};
}

absl::Status UnifiedMemoryAuthority::release_stable_lease(const ReplicaKey& key,
                                                          const uint32_t* indices, size_t count) {
  return release_stable_(key, /*record_id=*/0, indices, count);
}

absl::Status UnifiedMemoryAuthority::release_stable_(const ReplicaKey& key, uint64_t record_id,
                                                     const uint32_t* indices, size_t count) {
  absl::MutexLock lock(&mu_);
  ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr || (record_id != 0 && record->id != record_id)) return not_found(key);
  if (count == 0 && record->chunk_count == 0) return absl::OkStatus();
  const std::vector<uint32_t> list = listed_or_all(indices, count, record->chunk_count);
  for (uint32_t index : list) {
    if (index >= record->chunk_count) {
      return absl::OutOfRangeError("Chunk index out of range in stable lease release");
    }
    if (record->chunks[index].stable_lease_count == 0) {
      return absl::FailedPreconditionError("Stable lease not held for specified chunk");
    }
  }
  // The reservation of a chunk ends with its last lease.
  uint64_t no_longer_held = 0;
  for (uint32_t index : list) {
    ChunkRecord& c = record->chunks[index];
    --c.stable_lease_count;
    if (c.stable_lease_count == 0) {
      if (c.cpu_state == ChunkState::kStableHeld) c.cpu_state = ChunkState::kLoaded;
      const auto [begin, end] = chunk_span_(*record, index);
      no_longer_held += end - begin;
    }
    ++c.version;
  }
  ++record->chunk_state_version;
  if (budget_ != nullptr) budget_->release_stable_bytes(no_longer_held);
  return absl::OkStatus();
}

absl::Status UnifiedMemoryAuthority::release_stable_lease(const StableLease& lease) {
  return release_stable_(lease.key, lease.record_id, lease.chunks.data(), lease.chunks.size());
}

bool UnifiedMemoryAuthority::stable_lease_current(const StableLease& lease) const {
  absl::MutexLock lock(&mu_);
  const ReplicaAllocation* record = find_locked_(lease.key);
  return record != nullptr && lease.record_id != 0 && record->id == lease.record_id;
}

absl::Status UnifiedMemoryAuthority::post_gpu_load_policy(const ReplicaKey& key, uint64_t bytes,
                                                          PostGpuLoadPolicy policy) {
  std::shared_ptr<MappedRegion> dropped;  // let go of after the mutex
  absl::MutexLock lock(&mu_);
  ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr) return absl::FailedPreconditionError("UMA allocation not found for replica");
  VLOG(1) << "UMA post_gpu_load_policy: policy=" << to_string(policy) << " bytes=" << bytes
          << " artifact=" << key.artifact_id;
  // A packed region shares its pages with other replicas' regions: releasing them would drop
  // their bytes too, so it is never paged out.
  if (record->region != nullptr && record->region->packed()) return absl::OkStatus();
  // A chunk whose pages are released loses its bytes (an anonymous page reads zeros after
  // MADV_DONTNEED; a memory file keeps its pages until they are punched out), so only chunks no
  // one reads from may go: none pinned, leased or exported to a peer or a client.
  auto releasable = [](const ChunkRecord& c) {
    return c.pin_count == 0 && c.stable_lease_count == 0 && c.cpu_export_holders == 0 &&
           c.cpu_state != ChunkState::kStableHeld && c.cpu_state != ChunkState::kReserved &&
           c.cpu_state != ChunkState::kInvalidated;
  };
  if (policy == PostGpuLoadPolicy::kEvictCpu && bytes > 0 && record->region != nullptr &&
      record->region->sealed.load()) {
    // No page of a sealed file can be punched: the region goes whole, into a fresh file, or not
    // at all. Its pages return once the last holder of the sealed file lets go.
    const bool in_use =
        std::any_of(record->chunks.begin(), record->chunks.end(), [&](const ChunkRecord& c) {
          return !releasable(c) && c.cpu_state != ChunkState::kInvalidated;
        });
    if (in_use) {
      VLOG(2) << "EvictCPU policy: sealed region of artifact=" << key.artifact_id
              << " has chunks in use; nothing freed";
      return absl::OkStatus();
    }
    drop_region_locked_(*record, &dropped);
    return absl::OkStatus();
  }
  if (policy == PostGpuLoadPolicy::kEvictCpu) {
    uint64_t freed = 0;
    bool changed = false;
    if (bytes > 0 && record->region != nullptr) {
      for (uint64_t i = record->chunk_count; i-- > 0 && freed < bytes;) {
        ChunkRecord& c = record->chunks[i];
        if (!releasable(c)) continue;
        release_chunk_pages_locked_(*record, i, /*prefer_free=*/false);
        // The bytes are gone: the chunk must be loaded again before it is read. Left in its
        // state, a LOADED chunk would serve zeros as the replica's bytes.
        c.cpu_state = ChunkState::kInvalidated;
        ++c.version;
        changed = true;
        const auto [begin, end] = chunk_span_(*record, i);
        freed += end - begin;
      }
    }
    if (changed) ++record->chunk_state_version;
    // A memory file none of whose chunks holds bytes any more goes with them: its descriptor is
    // not kept for a load that may never come.
    const bool emptied =
        record->region != nullptr && record->region->memfd >= 0 &&
        std::all_of(record->chunks.begin(), record->chunks.end(),
                    [](const ChunkRecord& c) { return c.cpu_state == ChunkState::kInvalidated; });
    if (emptied) drop_region_locked_(*record, &dropped);
    VLOG(2) << "EvictCPU policy: requested=" << bytes << " freed=" << freed
            << " bytes for artifact=" << key.artifact_id;
    return absl::OkStatus();
  }
  if (policy != PostGpuLoadPolicy::kMarkPreemptible) return absl::OkStatus();
  std::vector<uint64_t> selected;
  for (uint64_t i = 0; i < record->chunk_count; ++i) {
    const ChunkRecord& c = record->chunks[i];
    if (c.stable_lease_count == 0 && c.cpu_state != ChunkState::kStableHeld) selected.push_back(i);
  }
  if (selected.empty()) return absl::OkStatus();
  if (record->region == nullptr) return absl::FailedPreconditionError("CPU region not allocated");
  for (uint64_t i : selected) {
    ChunkRecord& c = record->chunks[i];
    if (releasable(c)) release_chunk_pages_locked_(*record, i, /*prefer_free=*/true);
    c.cpu_state = ChunkState::kPreemptible;
    ++c.version;
  }
  ++record->chunk_state_version;
  publish_preemptible_locked_();
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Pins, export marks and host writes.

std::shared_ptr<UnifiedMemoryAuthority::PinHandle> UnifiedMemoryAuthority::pin_locked_(
    const ReplicaKey& key, ReplicaAllocation& record, std::vector<uint32_t> chunks,
    const char* reason, bool lock_pages, std::vector<uint32_t>* to_lock) {
  std::shared_ptr<PinHandle> pin(new PinHandle());
  pin->authority_ = shared_from_this();
  pin->key_ = key;
  pin->record_id_ = record.id;
  pin->region_ = record.region;
  // mlock works on whole pages, and munlock does not count: a packed region's pages are shared.
  const bool lock = lock_pages && record.region != nullptr && record.region->memfd < 0 &&
                    !record.region->packed() &&
                    common::SystemCapabilities::instance().mlock_enabled.load();
  for (uint32_t index : chunks) {
    ++record.chunks[index].pin_count;
    if (!lock) continue;
    // Pages are locked once per chunk, by the pin that takes the count from 0.
    if (record.mlock_counts[index]++ == 0 && to_lock != nullptr) to_lock->push_back(index);
    pin->locked_.push_back(index);
  }
  if (reason != nullptr && !chunks.empty()) {
    instruments().pin_leases->add(static_cast<double>(chunks.size()),
                                  {{"reason", std::string(reason)}});
  }
  pin->chunks_ = std::move(chunks);
  return pin;
}

void UnifiedMemoryAuthority::lock_pin_pages_(PinHandle& pin,
                                             const std::vector<uint32_t>& to_lock) {
  if (to_lock.empty() || pin.region_ == nullptr) return;
  std::vector<uint32_t> failed;
  for (uint32_t index : to_lock) {
    const uint64_t begin = static_cast<uint64_t>(index) * chunk_bytes_;
    if (begin >= pin.region_->length) continue;
    const uint64_t length = std::min(chunk_bytes_, pin.region_->length - begin);
    if (mlock(pin.region_->base + begin, length) == 0) continue;
    const int err = errno;
    failed.push_back(index);
    if (err == ENOMEM || err == EPERM) {
      if (!mlock_warning_logged.exchange(true)) {
        LOG(WARNING) << "mlock failed (" << err << ") — disabling UMA page pinning";
      }
      common::SystemCapabilities::instance().mlock_enabled.store(false);
    }
  }
  if (failed.empty()) return;
  absl::MutexLock lock(&mu_);
  ReplicaAllocation* record = find_locked_(pin.key_);
  for (uint32_t index : failed) {
    std::erase(pin.locked_, index);
    if (record != nullptr && record->id == pin.record_id_ && record->mlock_counts[index] > 0) {
      --record->mlock_counts[index];
    }
  }
}

void UnifiedMemoryAuthority::unpin_(PinHandle& pin) {
  absl::MutexLock lock(&mu_);
  ReplicaAllocation* record = find_locked_(pin.key_);
  if (record == nullptr || record->id != pin.record_id_) return;
  for (uint32_t index : pin.chunks_) {
    if (index >= record->chunk_count) continue;
    ChunkRecord& c = record->chunks[index];
    if (c.pin_count > 0) --c.pin_count;
  }
  for (uint32_t index : pin.locked_) {
    if (index >= record->chunk_count || record->mlock_counts[index] == 0) continue;
    if (--record->mlock_counts[index] > 0 || record->region == nullptr) continue;
    const auto [begin, end] = chunk_span_(*record, index);
    if (munlock(record->region->base + begin, end - begin) != 0) {
      LOG(WARNING) << "munlock failed during UMA pin release";
    }
  }
}

absl::StatusOr<UnifiedMemoryAuthority::ExportResult> UnifiedMemoryAuthority::set_exported(
    const ReplicaKey& key, MemoryLocation location, const uint32_t* indices, size_t count,
    bool exported, ExportHolder holder) {
  const uint8_t bit = static_cast<uint8_t>(1u << static_cast<unsigned>(holder));
  // The holder's mark set or cleared in `holders`; true when it changed.
  const auto mark = [bit, exported](uint8_t& holders) {
    const uint8_t before = holders;
    holders = exported ? static_cast<uint8_t>(holders | bit) : static_cast<uint8_t>(holders & ~bit);
    return holders != before;
  };
  ExportResult result;
  std::vector<uint32_t> to_lock;
  {
    absl::MutexLock lock(&mu_);
    ReplicaAllocation* record = find_locked_(key);
    if (record == nullptr) return not_found(key);
    if (location != MemoryLocation::kCpu && location != MemoryLocation::kGpu) {
      return absl::InvalidArgumentError("set_exported: invalid location");
    }
    std::vector<uint32_t> list = sorted_unique(indices, count);
    result.chunk_ranges = runs_of(list);
    std::vector<uint32_t> changed;
    if (location == MemoryLocation::kCpu) {
      for (uint32_t index : list) {
        if (index >= record->chunk_count) continue;
        ChunkRecord& c = record->chunks[index];
        if (!mark(c.cpu_export_holders)) continue;
        ++c.version;
        changed.push_back(index);
      }
      if (exported && !list.empty()) {
        absl::Status pinnable;
        if (record->region == nullptr) {
          pinnable = absl::FailedPreconditionError("CPU region not allocated");
        } else if (list.back() >= record->chunk_count) {
          pinnable = absl::OutOfRangeError("Chunk index out of range");
        }
        if (!pinnable.ok()) {
          // A failed export leaves no mark behind: no export holds it, so nothing would clear it,
          // and a marked chunk keeps its region from ever being released or evicted.
          for (uint32_t index : changed) {
            record->chunks[index].cpu_export_holders &= static_cast<uint8_t>(~bit);
            ++record->chunks[index].version;
          }
          return pinnable;
        }
        result.pin = pin_locked_(key, *record, list, "Export", /*lock_pages=*/true, &to_lock);
      }
    } else {
      const DeviceKey d = registry_.gpu_location(key.device.device_id);
      for (uint32_t index : list) {
        if (index >= record->chunk_count) continue;
        ChunkRecord& c = record->chunks[index];
        if (!mark(c.gpu_export_holders[d])) continue;
        ++c.version;
        changed.push_back(index);
      }
      if (exported) {
        auto it = record->gpu_allocations.find(d);
        if (it != record->gpu_allocations.end()) result.device_memory = it->second;
      }
    }
    if (!changed.empty()) ++record->chunk_state_version;
  }
  if (result.pin != nullptr) lock_pin_pages_(*result.pin, to_lock);
  return result;
}

absl::StatusOr<loader::DirectWriteGrant> UnifiedMemoryAuthority::prepare_direct_write(
    const ReplicaKey& key, const loader::ByteRange* ranges, size_t count) {
  loader::DirectWriteGrant grant;
  std::shared_ptr<PinHandle> pin;
  std::vector<uint32_t> to_lock;
  {
    absl::MutexLock lock(&mu_);
    ReplicaAllocation* record = find_locked_(key);
    if (record == nullptr) return absl::FailedPreconditionError("UMA allocation not found for replica");
    if (record->region == nullptr) {
      return absl::FailedPreconditionError("CPU base not available for direct write");
    }
    // Its mapping is read-only and its file takes no writes: a load renews the region first.
    if (record->region->sealed.load()) {
      return absl::PermissionDeniedError(
          absl::StrFormat("host region of replica %s is sealed against writes", key.artifact_id));
    }
    std::vector<uint32_t> chunks;
    for (size_t i = 0; i < count; ++i) {
      const loader::ByteRange& r = ranges[i];
      if (r.length == 0) continue;
      if (r.length > record->bytes || r.offset > record->bytes - r.length) {
        return absl::OutOfRangeError("Direct write range exceeds replica bounds");
      }
      const uint64_t first = r.offset / chunk_bytes_;
      const uint64_t last = (r.offset + r.length - 1) / chunk_bytes_;
      for (uint64_t c = first; c <= last && c < record->chunk_count; ++c) {
        chunks.push_back(static_cast<uint32_t>(c));
      }
    }
    std::sort(chunks.begin(), chunks.end());
    chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
    uint8_t* base = record->region->base;
    // A memfd region may be written through its file (from the writer's staging buffer, see
    // DirectWriteWindow::file_fd): the first store to a page of a fresh mapping faults. Its warm
    // bytes fault no more (DirectWriteWindow::warm).
    const int fd = record->region->memfd;
    const uint64_t warm = record->region->warm_bytes;
    // The pages past them are this region's own: its writers fault them in, each for its runs.
    grant.fault_in = fd >= 0;
    grant.first_touch = record->region->first_touch;
    for (size_t i = 0; i < count; ++i) {
      const loader::ByteRange& r = ranges[i];
      grant.windows.push_back({r.offset, r.offset <= record->bytes ? base + r.offset : nullptr,
                               r.length, std::nullopt, fd, r.offset,
                               r.length <= warm && r.offset <= warm - r.length});
    }
    if (chunks.empty()) {
      grant.keepalive = record->region;
    } else {
      pin = pin_locked_(key, *record, std::move(chunks), "DirectWrite", /*lock_pages=*/true,
                        &to_lock);
    }
  }
  if (pin != nullptr) {
    lock_pin_pages_(*pin, to_lock);
    grant.keepalive = std::move(pin);
  }
  return grant;
}

absl::StatusOr<UnifiedMemoryAuthority::ReadPin> UnifiedMemoryAuthority::pin_for_read(
    const ReplicaKey& key) {
  absl::MutexLock lock(&mu_);
  ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr) return not_found(key);
  if (record->region == nullptr) return absl::FailedPreconditionError("CPU region not allocated");
  std::vector<uint32_t> chunks(record->chunk_count);
  for (uint32_t i = 0; i < chunks.size(); ++i) chunks[i] = i;
  ReadPin out;
  out.pin = pin_locked_(key, *record, std::move(chunks), "LocalRead", /*lock_pages=*/false,
                        /*to_lock=*/nullptr);
  out.base = record->region->base;
  out.bytes = record->bytes;
  return out;
}

namespace {

// The calling thread's minor and major page faults so far; -1 each when unknown.
std::pair<int64_t, int64_t> thread_faults() {
  struct rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return {-1, -1};
  return {usage.ru_minflt, usage.ru_majflt};
}

// Resident pages of the page-aligned span [begin, begin + bytes); -1 when mincore cannot say.
int64_t resident_pages(uint8_t* begin, uint64_t bytes, uint64_t page) {
  if (begin == nullptr || bytes == 0) return -1;
  std::vector<unsigned char> pages((bytes + page - 1) / page);
  if (mincore(begin, bytes, pages.data()) != 0) return -1;
  int64_t resident = 0;
  for (unsigned char p : pages) resident += p & 1;
  return resident;
}

int64_t delta_or_unknown(int64_t before, int64_t after) {
  return before < 0 || after < 0 ? -1 : after - before;
}

}  // namespace

absl::Status UnifiedMemoryAuthority::write_cpu_span(const ReplicaKey& key, uint64_t offset,
                                                    const void* src, size_t length) {
  const absl::Time start = absl::Now();
  if (length == 0) return absl::OkStatus();
  if (src == nullptr) return absl::InvalidArgumentError("write_cpu_span: src is null");
  // The whole write runs under the mutex, the copy included.
  absl::MutexLock lock(&mu_);
  ReplicaAllocation* record = find_locked_(key);
  if (record == nullptr) return not_found(key);
  if (record->region == nullptr) return absl::FailedPreconditionError("CPU region not allocated");
  const MappedRegion* region = record->region.get();
  {
    const uint64_t size = region->length;
    if (offset >= size) return absl::OutOfRangeError("offset beyond CPU arena bounds");
    if (length > size - offset) {
      return absl::InvalidArgumentError("write would exceed CPU arena bounds");
    }
  }

  const absl::Duration ensure_bounds = absl::Now() - start;
  const uint64_t page = page_size();
  const uint64_t aligned_begin = offset / page * page;
  const uint64_t aligned_end = std::min(region->length, (offset + length + page - 1) / page * page);
  const bool memfd = region->memfd >= 0;
  // The statistics of the verbose line; -1 for what is not measured.
  const bool stats = VLOG_IS_ON(2);
  const std::pair<int64_t, int64_t> faults_before = stats ? thread_faults() : std::pair{-1L, -1L};
  const int64_t resident_before = stats && memfd ? resident_pages(region->base + aligned_begin,
                                                                  aligned_end - aligned_begin, page)
                                                 : -1;
  int64_t mprotect_us = -1, madvise_us = -1;
  const absl::Time copy_start = absl::Now();
  if (memfd) {
    const uint8_t* from = static_cast<const uint8_t*>(src);
    uint64_t done = 0;
    while (done < length) {
      const ssize_t n =
          pwrite(region->memfd, from + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return common::errno_status(errno, "UMA write: pwrite to memfd-backed CPU arena failed");
      }
      if (n == 0) {
        return absl::InternalError("UMA write: pwrite returned 0 for memfd-backed CPU arena");
      }
      done += static_cast<uint64_t>(n);
    }
  } else if (region->packed()) {
    std::memcpy(region->base + offset, src, length);
  } else {
    const absl::Time mprotect_start = absl::Now();
    if (mprotect(region->base + aligned_begin, aligned_end - aligned_begin,
                 PROT_READ | PROT_WRITE) != 0) {
      return common::errno_status(errno, "UMA write: failed to ensure writable mapping");
    }
    const absl::Time madvise_start = absl::Now();
    mprotect_us = absl::ToInt64Microseconds(madvise_start - mprotect_start);
    if (common::SystemCapabilities::instance().madv_willneed.load()) {
      if (madvise(region->base + aligned_begin, aligned_end - aligned_begin, MADV_WILLNEED) != 0 &&
          errno != EINVAL) {
        LOG(WARNING) << "madvise WILLNEED failed in UMA write";
      }
      madvise_us = absl::ToInt64Microseconds(absl::Now() - madvise_start);
    }
    std::memcpy(region->base + offset, src, length);
  }
  const absl::Duration copy_time = absl::Now() - copy_start;
  if (stats) {
    const std::pair<int64_t, int64_t> faults_after = thread_faults();
    const int64_t resident_after =
        memfd ? resident_pages(region->base + aligned_begin, aligned_end - aligned_begin, page)
              : -1;
    const double seconds = absl::ToDoubleSeconds(copy_time);
    VLOG(2) << "uma.cpu_arena.write_span offset=" << offset << " bytes=" << length
            << " aligned_len=" << aligned_end - aligned_begin << " memfd_backed=" << memfd
            << " copy_method=" << (memfd ? "pwrite" : "memcpy")
            << " ensure_bounds_us=" << absl::ToInt64Microseconds(ensure_bounds)
            << " mprotect_us=" << mprotect_us << " madvise_us=" << madvise_us
            << " copy_us=" << absl::ToInt64Microseconds(copy_time) << " copy_gib_per_s="
            << absl::StrFormat("%.3f", copy_time < absl::Microseconds(1)
                                           ? 0.0
                                           : static_cast<double>(length) / (1ull << 30) / seconds)
            << " fault_minor_delta=" << delta_or_unknown(faults_before.first, faults_after.first)
            << " fault_major_delta=" << delta_or_unknown(faults_before.second, faults_after.second)
            << " resident_pages_before=" << resident_before
            << " resident_pages_after=" << resident_after
            << " total_pages=" << (aligned_end - aligned_begin) / page
            << " total_us=" << absl::ToInt64Microseconds(absl::Now() - start);
  }

  const absl::Time record_start = absl::Now();
  const int64_t now = steady_now_ns();
  for (uint64_t c = offset / chunk_bytes_;
       c <= (offset + length - 1) / chunk_bytes_ && c < record->chunk_count; ++c) {
    record->chunks[c].last_update = now;
  }
  if (stats) {
    VLOG(2) << "uma.write_cpu_span artifact_id=" << key.artifact_id << " offset=" << offset
            << " bytes=" << length << " arena_us=" << absl::ToInt64Microseconds(copy_time)
            << " record_us=" << absl::ToInt64Microseconds(absl::Now() - record_start)
            << " total_us=" << absl::ToInt64Microseconds(absl::Now() - start);
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::store::replica
