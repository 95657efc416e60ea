#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/descriptor_budget.h"
#include "core/common/process_owner.h"

namespace marrowgate::daemon {

// The memory regions local client processes register with the daemon so that later calls can
// name them by id: client GPU memory reachable through a CUDA IPC handle (VRAM), or host memory
// shared between client and daemon (HOST_SHARED). A daemon-managed HOST_SHARED region is a
// memfd slab the daemon creates, maps and seals against shrinking and growing (contents stay
// writable), with an attach token that the owner trades for the slab's descriptor on the local
// handle socket.
//
// Per region: owner pid, size, time to live (refreshed by every use), a reference count of
// daemon-side users and owner attachments, and the poisoned and retiring flags. Regions end by
// unregistration, by expiry (the periodic sweep) or when the owner exits; the release listener
// is told of each before it is removed. A region removed while daemon-side users still hold
// references keeps its mapping and descriptor until the last of them is released, so nobody is
// left with an address that was unmapped.
//
// Bounds: at most max_regions regions in all and max_regions_per_owner per owner pid, and each
// slab's descriptor is charged to the descriptor budget, of which one owner's slabs and held host
// replicas together take at most a quarter of what clients may hold (its limit less its reserve;
// DescriptorBudget::charge_for), so that filling it takes four processes: one client alone could
// otherwise take every slot or the daemon's descriptors and leave every other client refused (and
// the daemon without descriptors of its own). At the bound, idle host replicas give their memory
// files back before a slab is refused. A registration past one is refused ResourceExhausted
// naming the bound and leaves nothing behind, the first of a run of refusals logged. A slab kept
// for daemon-side references after its region went still counts for its owner until it closes.
// The owner pid is the caller's own
// process, verified by the caller before it registers (verify_caller_pid), so these bounds are
// each process's own.
//
// A region's owner is a process, its pid with its start time (common::ProcessOwner), read when the
// region is registered: the calls that name an owner pid (unregistration, references, attachments,
// activation) act for the process the pid names now, so a process that took a dead owner's pid is
// refused the dead one's regions ("owner_pid mismatch"), counts against bounds of its own, and
// keeps its regions when the dead owner's exit is reported (release_regions_of).
//
// Ids ("region:" + 32 hex digits) and attach tokens ("region-attach:" + 32 hex digits) come from
// the OS random source. Thread-safe: one mutex guards the tables; the listener runs and
// descriptors are closed and unmapped with it released.
class RegionRegistry {
 public:
  using Clock = std::function<absl::Time()>;

  enum class RegionKind : int32_t { kVram = 0, kHostShared = 1 };

  struct Options {
    uint64_t max_regions = 16384;
    // The most regions one owner pid holds.
    uint64_t max_regions_per_owner = 1024;
    absl::Duration max_ttl = absl::Seconds(600);  // zero or negative: no cap
    Clock clock = &absl::Now;
    // Charged one descriptor per daemon-managed slab; the process's budget when empty.
    common::DescriptorBudget* descriptors = nullptr;
  };

  struct RegionSpec {
    RegionKind kind = RegionKind::kVram;
    int32_t device_id = -1;  // GPU ordinal for VRAM; -1 for HOST_SHARED
    int32_t owner_pid = 0;
    uint64_t size_bytes = 0;
    uint32_t ttl_ms = 0;  // 0: no expiry
    std::string session_id;
    std::string region_name;
    bool daemon_managed = false;  // HOST_SHARED only: the daemon creates the slab
    int32_t region_class = 0;
    std::string attachment;  // CUDA IPC handle (VRAM) or the client's attach token
  };

  struct RegionDescription {
    std::string region_id;
    RegionKind kind = RegionKind::kVram;
    int32_t device_id = -1;
    int32_t owner_pid = 0;
    common::ProcessOwner owner;  // owner_pid with its start time
    uint64_t size_bytes = 0;
    uint32_t ttl_ms = 0;
    std::string session_id;
    std::string region_name;
    bool daemon_managed = false;
    int32_t region_class = 0;
    std::string attach_token;
    absl::Time expires_at = absl::InfiniteFuture();
    bool poisoned = false;
  };

  struct HostSharedAttachment {
    RegionDescription description;
    std::string attach_token;
    int fd = -1;  // the registry's own descriptor: pass it on, never close it
    uint64_t offset = 0;
    uint64_t size = 0;
  };

  struct StableLocalBacking {
    RegionDescription description;
    void* addr = nullptr;  // valid until the reference taken with it is released
    uint64_t size = 0;
  };

  using ReleaseListener = std::function<void(const RegionDescription&)>;

  explicit RegionRegistry(Options options);
  ~RegionRegistry();
  RegionRegistry(const RegionRegistry&) = delete;
  RegionRegistry& operator=(const RegionRegistry&) = delete;

  void set_release_listener(ReleaseListener listener);

  // Registers for the process that spec.owner_pid names now, or for `owner` (whose pid is
  // taken for spec.owner_pid).
  absl::StatusOr<RegionDescription> register_region(const RegionSpec& spec);
  absl::StatusOr<RegionDescription> register_region(RegionSpec spec,
                                                    const common::ProcessOwner& owner);
  absl::StatusOr<bool> unregister_region(const std::string& region_id, int32_t owner_pid,
                                         bool force);
  absl::StatusOr<bool> unregister_region(const std::string& region_id,
                                         const common::ProcessOwner& owner, bool force);
  absl::StatusOr<RegionDescription> lookup(const std::string& region_id) const;
  absl::StatusOr<std::string> lookup_vram(const std::string& region_id) const;
  // owner_pid 0: any owner. The pid form takes a reference for the process the pid names now; the
  // owner form for `owner`, as its caller recorded it (a registration's owner keeps its own
  // regions, never those of a process that took its pid since).
  absl::StatusOr<RegionDescription> acquire_ref(const std::string& region_id, int32_t owner_pid);
  absl::StatusOr<RegionDescription> acquire_ref(const std::string& region_id,
                                                const common::ProcessOwner& owner);
  absl::Status release_ref(const std::string& region_id);
  bool refresh_ttl(const std::string& region_id, uint32_t ttl_ms);
  absl::Status mark_poisoned(const std::string& region_id);
  absl::StatusOr<HostSharedAttachment> attach_host_shared(const std::string& attach_token,
                                                          int32_t pid);
  absl::Status release_host_shared_attachment(const std::string& attach_token, int32_t pid);
  absl::StatusOr<StableLocalBacking> activate_stable_local_backing(const std::string& region_id,
                                                                   int32_t owner_pid);
  std::vector<RegionDescription> sweep_expired(absl::Time now);
  // The regions of the exited owner; the pid form, those of every owner under the pid.
  std::vector<RegionDescription> release_regions_of(const common::ProcessOwner& owner);
  std::vector<RegionDescription> release_regions_of_pid(int32_t pid);

  // For tests and diagnostics.
  size_t region_count() const;
  // Daemon-side references and owner attachments of a live region; NotFound "region_id not found".
  absl::StatusOr<uint64_t> reference_count(const std::string& region_id) const;
  // Mappings kept for removed regions whose daemon-side references are still out.
  size_t retained_backing_count() const;

 private:
  // A daemon-managed slab: unmapped and closed when the last owner of it goes.
  struct Backing {
    int fd = -1;
    void* addr = nullptr;
    uint64_t size = 0;
    common::DescriptorBudget::Charge descriptor;  // returned after the close
    ~Backing();
  };

  struct Region {
    RegionDescription description;  // poisoned and expires_at kept current here
    std::string handle;
    absl::Time created_at;
    uint64_t refcount = 0;
    uint64_t attachments = 0;
    bool retiring = false;
    std::shared_ptr<Backing> backing;
  };

  // The backing of a removed region, kept for its outstanding daemon-side references.
  struct Retained {
    std::shared_ptr<Backing> backing;
    uint64_t references = 0;
  };

  absl::StatusOr<std::shared_ptr<Backing>> create_host_shared_slab(
      uint64_t size, const common::ProcessOwner& owner) const;
  absl::StatusOr<RegionDescription> register_region_(const RegionSpec& spec,
                                                     const common::ProcessOwner& owner,
                                                     std::string* first_refusal);
  // The owner a call that names `owner_pid` acts for: the process the pid names now.
  static common::ProcessOwner caller_(int32_t owner_pid) {
    return owner_pid > 0 ? common::current_owner(owner_pid) : common::ProcessOwner{owner_pid, {}};
  }
  // Removes the regions whose owner `selected` picks (the exit of their process).
  std::vector<RegionDescription> release_owned_(
      const std::function<bool(const common::ProcessOwner&)>& selected);
  common::DescriptorBudget& descriptors_() const;
  // ResourceExhausted when one more region of `owner_pid` (one with a slab when
  // `holds_descriptor`) would pass a bound. The first refusal since a registration succeeded
  // leaves its log line in `first_refusal`.
  absl::Status check_capacity_(const common::ProcessOwner& owner, bool holds_descriptor,
                               std::string* first_refusal) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::StatusOr<std::string> mint_id_(const char* prefix) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::StatusOr<uint32_t> effective_ttl_(uint32_t ttl_ms) const;
  void refresh_expiry_(Region& region, absl::Time now) const;
  // Erases the region, its attach token and hands back its backing (to be dropped unlocked).
  std::shared_ptr<Backing> remove_region_(const std::string& region_id)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Marks the selected regions retiring, tells the listener, removes them.
  std::vector<RegionDescription> remove_selected_(std::vector<std::string> selected,
                                                  const ReleaseListener& listener);

  const Options options_;
  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, Region> regions_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, std::string> attach_index_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, Retained> retained_ ABSL_GUARDED_BY(mu_);
  struct OwnerCount {
    uint64_t regions = 0;
  };
  absl::flat_hash_map<common::ProcessOwner, OwnerCount> regions_per_owner_ ABSL_GUARDED_BY(mu_);
  bool refusing_ ABSL_GUARDED_BY(mu_) = false;  // a capacity refusal was logged since a success
  ReleaseListener listener_ ABSL_GUARDED_BY(mu_);
};

// Owns one registry reference on `region_id` that the caller has just taken, and releases it when
// the last holder drops the returned pointer (on whatever thread that is). A failed release is
// logged as "stable_local_backing.keepalive_release_failed region_id=<id> status=<status>".
// `registry` must outlive every holder.
std::shared_ptr<void> adopt_region_reference(RegionRegistry* registry, std::string region_id);

}  // namespace marrowgate::daemon
