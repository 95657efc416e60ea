/*
 * Keeps a record of CPU replicas whose memory is held by a stable lease, each with a requirement
 * that says how long it stays and how admission behaves when the tier is full. Admission takes the
 * lease first and inserts the entry afterwards; removal takes the entry out first, then releases
 * the lease, then corrects the counters. Two maps, one by entry key and one by the key the lease
 * was taken under, change together under mutex_. That mutex is not held during calls to the
 * registry, a memory authority, the eviction filter or the test hook, so the code copies an entry,
 * drops the lock and looks again before acting on it.
 */
#include "core/store/runtime/context/stable_dram_cache_manager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/memory/memory_location.h"
#include "core/common/otel/metrics.h"
#include "core/store/replica/memory_tier_budget.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "glog/logging.h"

namespace marrowgate::store::components {
namespace {

using common::memory::MemoryLocation;
using loading::ReplicaKey;
using Clock = StableDramCacheManager::Clock;

bool is_cpu(const ReplicaKey& key) { return key.device.kind == DeviceKey::Kind::kCpu; }

// Null when the replica has no load controller, or when its controller has no authority, so
// callers have one null test for both cases.
std::shared_ptr<replica::UnifiedMemoryAuthority> authority_of(const replica::Replica& r) {
  return r.load_controller() == nullptr ? nullptr : r.load_controller()->memory_authority();
}

absl::Status release_lease(const replica::Replica& r, const replica::StableLease& lease) {
  auto authority = authority_of(r);
  if (authority == nullptr) {
    return absl::FailedPreconditionError("stable cache admission requires UMA authority");
  }
  return authority->release_stable_lease(lease);
}

Clock::time_point after_ms(Clock::time_point now, uint64_t ms) {
  return now + std::chrono::milliseconds(ms);
}

// The tier's instruments, made once per process from the provider current at first use.
struct CacheInstruments {
  // Counts admissions that found an entry under the exact request key and therefore took no lease.
  std::shared_ptr<common::otel::IUInt64Counter> hits;
  // Counted before the budget check and the lease, so an admission that is then refused is a miss
  // too, as is one that later loses the race to insert its entry.
  std::shared_ptr<common::otel::IUInt64Counter> misses;
  // Goes up by the lease's bytes when an entry is inserted and down by the same charge when its
  // removal is accounted for.
  std::shared_ptr<common::otel::IInt64UpDownCounter> bytes_used;
  std::shared_ptr<common::otel::IUInt64Counter> evictions;
  // A subset of evictions: the removed entry had TTL retention and its expiry had been reached.
  std::shared_ptr<common::otel::IUInt64Counter> ttl_expirations;
};

const CacheInstruments& instruments() {
  // Initialization of a local static is thread-safe, so concurrent first callers share one set.
  // The object is never deleted, which leaves the reference valid even for code that runs during
  // process exit.
  static const CacheInstruments* const made = [] {
    namespace otel = common::otel;
    const std::shared_ptr<otel::IMeter> meter = otel::get_meter_provider()->get_meter(
        otel::kInstrumentationName, otel::kInstrumentationVersion, "");
    return new CacheInstruments{
        meter->create_uint64_counter("mw_stable_cache_hits_total", "", ""),
        meter->create_uint64_counter("mw_stable_cache_misses_total", "", ""),
        meter->create_int64_up_down_counter("mw_stable_cache_bytes_used", "", ""),
        meter->create_uint64_counter("mw_stable_cache_evictions_total", "", ""),
        meter->create_uint64_counter("mw_stable_cache_ttl_expirations_total", "", ""),
    };
  }();
  return *made;
}

}  // namespace

// Combines two promises for the same entry so that neither holder loses what it asked for. Works
// on copies and writes back only if something differs; the return value tells whether it did. The
// caller must guard the two in-out arguments, as admit does by holding mutex_.
bool merge_requirement(StableRequirement& requirement, std::optional<Clock::time_point>& expires_at,
                       const StableRequirement& incoming, Clock::time_point now) {
  StableRequirement merged = requirement;
  std::optional<Clock::time_point> expiry = expires_at;
  // Retention and overflow are merged by comparing enumerators, so the order in which those enums
  // declare their values decides which one wins. Reordering them would change the outcome here.
  merged.retention = std::max(requirement.retention, incoming.retention);
  merged.overflow = std::max(requirement.overflow, incoming.overflow);
  merged.must_local = requirement.must_local || incoming.must_local;
  merged.must_shared_disk = requirement.must_shared_disk || incoming.must_shared_disk;
  merged.must_remote = requirement.must_remote || incoming.must_remote;
  if (merged.retention == StableRetention::kTtl) {
    // The longer TTL wins and is counted again from now, and an expiry is never moved earlier. For
    // example, an entry with a 5000 ms TTL and 2000 ms left that meets an incoming 1000 ms keeps
    // 5000 and now expires 5000 ms from now. If neither side carries a TTL, the old expiry stands.
    std::optional<uint64_t> ttl;
    if (requirement.has_retention_ttl) ttl = requirement.retention_ttl_ms;
    if (incoming.has_retention_ttl) {
      ttl = std::max(ttl.value_or(0), incoming.retention_ttl_ms);
    }
    if (ttl.has_value()) {
      merged.has_retention_ttl = true;
      merged.retention_ttl_ms = *ttl;
      const Clock::time_point candidate = after_ms(now, *ttl);
      expiry = expiry.has_value() ? std::max(*expiry, candidate) : candidate;
    }
  } else {
    // Any other retention has no deadline, so a leftover expiry is cleared and cannot take effect
    // if a later merge turns the entry back to TTL.
    merged.has_retention_ttl = false;
    expiry.reset();
  }
  const bool changed =
      merged.retention != requirement.retention || merged.overflow != requirement.overflow ||
      merged.must_local != requirement.must_local ||
      merged.must_shared_disk != requirement.must_shared_disk ||
      merged.must_remote != requirement.must_remote ||
      merged.has_retention_ttl != requirement.has_retention_ttl ||
      merged.retention_ttl_ms != requirement.retention_ttl_ms || expiry != expires_at;
  if (changed) {
    requirement = merged;
    expires_at = expiry;
  }
  return changed;
}

// A missing clock falls back to the real one; tests can pass their own. A null registry aborts the
// process here, since eviction and the release check both dereference it without a test.
StableDramCacheManager::StableDramCacheManager(Config config)
    : registry_(config.registry),
      budget_(std::move(config.budget)),
      spill_check_(std::move(config.spill_check)),
      memory_released_(std::move(config.memory_released)),
      now_(config.now ? std::move(config.now) : [] { return Clock::now(); }),
      eviction_filter_(std::move(config.eviction_filter)) {
  CHECK(registry_ != nullptr) << "stable cache manager requires a replica registry";
}

void StableDramCacheManager::set_eviction_filter(EvictionFilter filter) {
  absl::MutexLock lock(&mutex_);
  eviction_filter_ = std::move(filter);
}

void StableDramCacheManager::set_before_lease_release_hook_for_testing(
    std::function<void(const ReplicaKey&)> hook) {
  absl::MutexLock lock(&mutex_);
  before_lease_release_hook_ = std::move(hook);
}

// Copies the hook under the lock and calls it after unlocking. absl::Mutex is not reentrant, so a
// hook that called back into this manager with the lock held would deadlock.
void StableDramCacheManager::before_lease_release_(const ReplicaKey& key) {
  std::function<void(const ReplicaKey&)> hook;
  {
    absl::MutexLock lock(&mutex_);
    hook = before_lease_release_hook_;
  }
  if (hook) hook(key);
}

// Matches the exact entry key only, without the lookup by lease key, and returns a copy that later
// changes do not reach.
std::optional<StableDramCacheManager::Entry> StableDramCacheManager::entry(const ReplicaKey& key) {
  absl::MutexLock lock(&mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Finds the entry for a key that may be either an entry's own key or the key its lease was taken
// under. An exact match wins; otherwise the first live entry listed for that lease key is
// returned, even if several share it. The caller must hold mutex_.
std::optional<ReplicaKey> StableDramCacheManager::resolve_entry_key_(const ReplicaKey& key) const {
  if (entries_.contains(key)) return key;
  auto it = entries_by_backing_.find(key);
  if (it == entries_by_backing_.end()) return std::nullopt;
  for (const ReplicaKey& candidate : it->second) {
    if (entries_.contains(candidate)) return candidate;
  }
  return std::nullopt;
}

// Removes an entry from both maps and hands it to the caller, who then owes the lease release and
// the accounting. The caller must hold mutex_.
std::optional<StableDramCacheManager::Entry> StableDramCacheManager::take_entry_(
    const ReplicaKey& entry_key) {
  auto it = entries_.find(entry_key);
  if (it == entries_.end()) return std::nullopt;
  Entry entry = std::move(it->second);
  entries_.erase(it);
  if (entry.lease.has_value()) {
    auto backing = entries_by_backing_.find(entry.lease->key);
    if (backing != entries_by_backing_.end()) {
      backing->second.erase(entry_key);
      // Dropping the empty set keeps the index from collecting one dead key for each lease key
      // ever used.
      if (backing->second.empty()) entries_by_backing_.erase(backing);
    }
  }
  return entry;
}

// Adds the entry to both maps and leaves bytes_used_ alone, so admit adds the charge itself while
// putting back an entry after a failed release needs no correction. The caller must hold mutex_
// and, as both callers do, have checked that the key is absent.
void StableDramCacheManager::insert_entry_(Entry entry) {
  if (entry.lease.has_value()) entries_by_backing_[entry.lease->key].insert(entry.key);
  // The key is copied because the same call moves the whole entry, its key included, into the map.
  ReplicaKey key = entry.key;
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

void StableDramCacheManager::account_removal_(const Entry& entry, const std::string& reason,
                                              Clock::time_point now) {
  // Takes off at most what the counter shows, because the value is unsigned and subtracting more
  // would wrap it to a huge number.
  bytes_used_.fetch_sub(std::min(entry.charged_bytes, bytes_used_.load()));
  const CacheInstruments& m = instruments();
  m.bytes_used->add(-static_cast<int64_t>(entry.charged_bytes), {});
  m.evictions->add(1, {});
  if (entry.requirement.retention == StableRetention::kTtl && entry.expires_at.has_value() &&
      *entry.expires_at <= now) {
    m.ttl_expirations->add(1, {});
  }
  // Verbose, one line per entry: a ClearMem or a batch of byte-artifact bodies removes an entry
  // per item, and at INFO one call would flood the log with thousands of lines; each such call
  // writes its own INFO summary.
  VLOG(1) << "stable_cache.evicted artifact_id=" << entry.key.artifact_id
          << " size_bytes=" << entry.size_bytes << " reason=" << reason;
}

absl::StatusOr<replica::StableLease> StableDramCacheManager::acquire_lease_(
    const AdmissionRequest& request) {
  // The three refusals below are guards no caller reaches: every replica gets its load
  // controller and authority when it is made, the authority replaces a chunk size of 0 with its
  // default, and a replica of no bytes is refused when it is made.
  auto authority = authority_of(*request.replica);
  if (authority == nullptr) {
    return absl::FailedPreconditionError("stable cache admission requires UMA authority");
  }
  // The authority may know the memory under the replica's own key rather than the requested one.
  // Only a NotFound leads to the second try; other errors are returned as they are. When the
  // fallback is used, the lease belongs to a key that differs from the entry's, which is why the
  // index by lease key exists.
  ReplicaKey lease_key = request.key;
  absl::StatusOr<replica::AllocationLayout> layout = authority->allocation_layout(lease_key);
  if (!layout.ok() && absl::IsNotFound(layout.status()) && request.replica->key() != request.key) {
    lease_key = request.replica->key();
    layout = authority->allocation_layout(lease_key);
  }
  if (!layout.ok()) return layout.status();
  if (layout->chunk_bytes == 0) {
    return absl::FailedPreconditionError(
        "stable cache admission requires artifact_chunk_bytes > 0");
  }
  if (layout->size_bytes == 0) {
    return absl::FailedPreconditionError("stable cache admission requires non-empty artifact");
  }
  // Rounds up so that a partial last chunk is leased too: 10 bytes in chunks of 4 give (10 + 3) /
  // 4 = 3 chunks, with indexes 0, 1 and 2.
  const uint64_t count = (layout->size_bytes + layout->chunk_bytes - 1) / layout->chunk_bytes;
  std::vector<uint32_t> chunks(count);
  for (uint64_t i = 0; i < count; ++i) chunks[i] = static_cast<uint32_t>(i);
  return authority->acquire_stable_lease(lease_key, chunks.data(), chunks.size());
}

// Returns 0 without a budget, which admit reads as no known limit rather than as a full tier.
uint64_t StableDramCacheManager::capacity_bytes() const {
  return budget_ != nullptr ? budget_->snapshot().stable_total_bytes : 0;
}

// Tries in turn an existing entry, the budget limit, a lease, and one eviction pass followed by a
// second lease attempt. A refusal the requirement tolerates comes back as the OK result {false,
// true}; one it does not tolerate comes back as an error status.
absl::StatusOr<StableDramCacheManager::AdmissionResult> StableDramCacheManager::admit(
    const AdmissionRequest& request) {
  if (request.replica == nullptr) {
    return absl::InvalidArgumentError("stable cache admission requires replica");
  }
  if (request.size_bytes == 0) {
    return absl::InvalidArgumentError("stable cache admission requires size_bytes > 0");
  }
  if (!is_cpu(request.key)) {
    return absl::FailedPreconditionError("stable cache admission requires CPU replica");
  }
  const std::string& id = request.key.artifact_id;
  const StableRequirement& requirement = request.requirement;
  {
    absl::MutexLock lock(&mutex_);
    auto it = entries_.find(request.key);
    if (it != entries_.end()) {
      // A hit keeps the lease already held and only widens the promise, so repeated admissions of
      // a key do not charge the tier again.
      merge_requirement(it->second.requirement, it->second.expires_at, requirement, now_());
      instruments().hits->add(1, {});
      return AdmissionResult{true, false};
    }
  }
  instruments().misses->add(1, {});
  {
    const uint64_t capacity = capacity_bytes();
    // A request larger than the whole tier could not fit even after evicting everything, so it is
    // refused before any other entry is disturbed. With a capacity of 100 bytes, a request for 120
    // stops here.
    if (capacity != 0 && capacity < request.size_bytes) {
      LOG(WARNING) << "stable_cache.reject size_exceeds_budget artifact_id=" << id
                   << " size_bytes=" << request.size_bytes << " stable_bytes=" << capacity;
      if (requirement.must_local) {
        return absl::ResourceExhaustedError("stable cache admission exceeds stable tier budget");
      }
      return AdmissionResult{false, true};
    }
  }
  // Runs without mutex_, so two admissions of one key can both obtain a lease; the insertion below
  // settles which one is kept.
  absl::StatusOr<replica::StableLease> lease = acquire_lease_(request);
  if (!lease.ok() && absl::IsResourceExhausted(lease.status()) &&
      requirement.overflow != StableOverflow::kReject) {
    const bool spill = requirement.overflow == StableOverflow::kSpill;
    if (spill) {
      // Checked before the eviction pass, so a blocked spill costs no other entry its place.
      // Without a configured check, spilling counts as blocked.
      absl::Status check = spill_check_
                               ? spill_check_(request)
                               : absl::FailedPreconditionError(
                                     "stable cache spill requires shared disk availability");
      if (!check.ok()) {
        LOG(WARNING) << "stable_cache.spill_blocked artifact_id=" << id << " status=" << check;
        return absl::ResourceExhaustedError(
            absl::StrCat("stable cache spill blocked: ", check.message()));
      }
    }
    // A pass that fails may already have evicted some entries, and those are not restored. A
    // failed spill pass ends the admission with its own error, while under kEvict the original
    // lease error carries on to the test below.
    absl::Status pass =
        evict_bytes_(request.size_bytes, request.key, now_(), spill, false, "admission");
    if (pass.ok()) {
      lease = acquire_lease_(request);
    } else if (spill) {
      return pass;
    }
  }
  if (!lease.ok()) {
    if (requirement.overflow == StableOverflow::kEvict && !requirement.must_local) {
      return AdmissionResult{false, true};
    }
    return lease.status();
  }
  const Clock::time_point now = now_();
  Entry entry;
  entry.key = request.key;
  entry.size_bytes = request.size_bytes;
  // The charge is what the lease reports, which may differ from the requested size. It drives the
  // counters and the progress of eviction; size_bytes is used for logs and the memory-released
  // callback.
  entry.charged_bytes = lease->bytes;
  entry.requirement = requirement;
  if (requirement.has_retention_ttl) entry.expires_at = after_ms(now, requirement.retention_ttl_ms);
  entry.lease = *lease;
  entry.replica = request.replica;
  // Read out now because the entry is moved into the map before the counter is raised.
  const uint64_t charged = entry.charged_bytes;
  {
    absl::MutexLock lock(&mutex_);
    if (!entries_.contains(request.key)) {
      insert_entry_(std::move(entry));
      bytes_used_.fetch_add(charged);
      instruments().bytes_used->add(static_cast<int64_t>(charged), {});
      // Verbose, one line per admitted item: a batch put admits every body it stores, and at
      // INFO one call would flood the log; the batch call writes its own INFO summary.
      VLOG(1) << "stable_cache.admit artifact_id=" << id << " size_bytes=" << request.size_bytes
              << " retention=" << to_string(requirement.retention)
              << " overflow=" << to_string(requirement.overflow);
      return AdmissionResult{true, false};
    }
  }
  // Another admission of this key won the race: give this lease back, keep its promise.
  absl::Status released = release_lease(*request.replica, *lease);
  if (!released.ok()) {
    LOG(WARNING) << "stable_cache.release_lease_failed artifact_id=" << id
                 << " status=" << released;
  }
  absl::MutexLock lock(&mutex_);
  auto it = entries_.find(request.key);
  if (it != entries_.end()) {
    merge_requirement(it->second.requirement, it->second.expires_at, requirement, now_());
  }
  return AdmissionResult{true, false};
}

// Walks the registry's CPU replicas in its last-access order and evicts until the charges
// withdrawn reach `bytes`. Spill mode also needs the filter's consent, and `forced` disregards
// retention but still respects must_local. Entries evicted before a ResourceExhausted result stay
// evicted.
absl::Status StableDramCacheManager::evict_bytes_(uint64_t bytes, const ReplicaKey& excluded,
                                                  Clock::time_point now, bool spill_mode,
                                                  bool forced, const std::string& reason) {
  if (bytes == 0) return absl::OkStatus();
  const std::vector<ReplicaKey> keys = registry_->list_by_last_access();
  // Copied once, so the filter runs without the lock and the whole pass uses the same one even if
  // it is replaced meanwhile.
  EvictionFilter filter;
  if (spill_mode) {
    absl::MutexLock lock(&mutex_);
    filter = eviction_filter_;
  }
  uint64_t freed = 0;
  for (const ReplicaKey& k : keys) {
    if (!is_cpu(k) || k == excluded) continue;
    std::optional<ReplicaKey> e;
    std::optional<Entry> copy;
    {
      absl::MutexLock lock(&mutex_);
      e = resolve_entry_key_(k);
      if (e.has_value()) copy = entries_.at(*e);
    }
    if (!copy.has_value()) continue;
    const StableRequirement& req = copy->requirement;
    // A TTL entry without an expiry counts as expired. With `forced`, pinned entries and unexpired
    // TTL entries qualify as well.
    const bool evictable =
        !req.must_local && (forced || req.retention == StableRetention::kBestEffort ||
                            (req.retention == StableRetention::kTtl &&
                             (!copy->expires_at.has_value() || *copy->expires_at <= now)));
    if (!evictable) continue;
    // Without a filter, nothing may be spilled, so a spill pass then ends in ResourceExhausted.
    if (spill_mode && (!filter || !filter(*e, req))) continue;
    absl::StatusOr<ReplicaPtr> found = registry_->find(*e);
    if (!found.ok() || *found == nullptr) continue;
    const ReplicaPtr& r = *found;
    // Take the entry out before its lease goes, so that no admission merges into it meanwhile.
    std::optional<Entry> taken;
    {
      absl::MutexLock lock(&mutex_);
      // The lock was dropped since the copy was made. Comparing the lease version makes sure that
      // the entry taken is the one judged evictable, not a newer admission under the same key.
      auto it = entries_.find(*e);
      if (it != entries_.end() && it->second.lease.has_value() == copy->lease.has_value() &&
          (!copy->lease.has_value() || it->second.lease->version == copy->lease->version)) {
        taken = take_entry_(*e);
      }
    }
    if (!taken.has_value()) continue;  // removed or replaced meanwhile
    before_lease_release_(*e);
    if (taken->lease.has_value()) {
      absl::Status released = release_lease(*r, *taken->lease);
      if (!released.ok()) {
        LOG(WARNING) << "stable_cache.release_lease_failed artifact_id=" << e->artifact_id
                     << " status=" << released;
        absl::MutexLock lock(&mutex_);
        // The lease is still held, so the entry goes back unless a new admission has filled the
        // key. Its charge was not yet withdrawn, so the counters already fit, and the pass moves
        // on without counting any bytes as freed.
        if (!entries_.contains(*e)) {
          insert_entry_(std::move(*taken));
        } else {
          LOG(WARNING) << "stable_cache.release_lease_failed artifact_id=" << e->artifact_id
                       << " status=entry re-admitted while its lease was kept";
        }
        continue;
      }
    }
    absl::Status memory = r->release_memory(MemoryLocation::kCpu);
    if (!memory.ok()) {
      LOG(WARNING) << "stable_cache.release_memory_failed artifact_id=" << e->artifact_id
                   << " status=" << memory;
    } else if (memory_released_) {
      memory_released_(*e, taken->size_bytes);
    }
    // The lease is gone by now, so the charge is withdrawn even if releasing the memory failed;
    // that failure only suppresses the callback.
    account_removal_(*taken, reason, now);
    freed += taken->charged_bytes;
    // Compares charges, not sizes: with 10 bytes wanted and entries charged 4 each, the pass stops
    // after the third, at 12.
    if (freed >= bytes) return absl::OkStatus();
  }
  return absl::ResourceExhaustedError("stable cache eviction could not free enough bytes");
}

// Forced and not in spill mode: TTLs and pinning do not protect an entry here, must_local does,
// and the eviction filter is not consulted.
absl::Status StableDramCacheManager::preempt_for_export(uint64_t bytes,
                                                        const ReplicaKey& excluded) {
  return evict_bytes_(bytes, excluded, now_(), false, true, "export_preempt");
}

// Removes one entry whatever its requirement says, must_local and pinning included, and does
// nothing if none matches. Unlike evict_bytes_, it leaves the replica's memory alone, and a failed
// lease release is logged without putting the entry back.
void StableDramCacheManager::evict_entry(const ReplicaKey& key, ReplicaPtr replica,
                                         const std::string& reason) {
  std::optional<ReplicaKey> e;
  std::optional<Entry> copy;
  {
    absl::MutexLock lock(&mutex_);
    e = resolve_entry_key_(key);
    if (!e.has_value()) return;
    copy = entries_.at(*e);
  }
  // The replica admitted holds the lease, also once it has left the registry; a replica since
  // registered under the key holds none of it, and releasing through it would drop a lease that
  // another holder took. When the admitted replica no longer exists, its memory record went with
  // it, and the lease's bytes with the record: an entry kept for it would charge its bytes to the
  // tier for good, as nothing ever withdraws it again.
  if (replica == nullptr) replica = copy->replica.lock();
  std::optional<Entry> taken;
  {
    absl::MutexLock lock(&mutex_);
    // Resolved again because the lock was released in between; a concurrent eviction may have
    // taken the entry, and then that one does the release and the accounting.
    std::optional<ReplicaKey> again = resolve_entry_key_(key);
    if (again.has_value()) taken = take_entry_(*again);
  }
  if (!taken.has_value()) return;
  before_lease_release_(taken->key);
  if (taken->lease.has_value() && replica == nullptr) {
    LOG(WARNING) << "stable_cache.release_lease_skipped_missing_replica artifact_id="
                 << taken->key.artifact_id;
  }
  if (taken->lease.has_value() && replica != nullptr) {
    absl::Status released = release_lease(*replica, *taken->lease);
    if (!released.ok()) {
      LOG(WARNING) << "stable_cache.release_lease_failed artifact_id=" << taken->key.artifact_id
                   << " status=" << released;
    }
  }
  account_removal_(*taken, reason, now_());
}

// Replaces the requirement instead of merging it, so this can shorten or weaken a promise, which
// admit cannot. It needs the exact entry key and leaves lease and charge unchanged.
absl::Status StableDramCacheManager::update_policy(const ReplicaKey& key,
                                                   const StableRequirement& requirement,
                                                   std::optional<Clock::time_point> expires_at) {
  if (!is_cpu(key)) {
    return absl::FailedPreconditionError("stable cache policy update requires CPU replica");
  }
  absl::MutexLock lock(&mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return absl::NotFoundError("stable cache entry not found");
  Entry& entry = it->second;
  entry.requirement = requirement;
  // For TTL retention, an explicit expiry wins over the TTL: with retention_ttl_ms of 3000 and an
  // expiry 500 ms away, the entry expires in 500 ms. With neither, the expiry is cleared and the
  // entry counts as expired at once.
  if (requirement.retention != StableRetention::kTtl) {
    entry.requirement.has_retention_ttl = false;
    entry.expires_at.reset();
  } else if (expires_at.has_value()) {
    entry.expires_at = expires_at;
  } else if (requirement.has_retention_ttl) {
    entry.expires_at = after_ms(now_(), requirement.retention_ttl_ms);
  } else {
    entry.expires_at.reset();
  }
  return absl::OkStatus();
}

// Answers whether the CPU memory behind a key may be dropped at `now`, without changing anything.
// Keys of other devices are always allowed; for CPU keys, whatever cannot be established, such as
// an unregistered replica or an empty chunk list, means no.
bool StableDramCacheManager::can_release_cpu_memory(const ReplicaKey& key, Clock::time_point now) {
  if (!is_cpu(key)) return true;
  std::optional<Entry> copy;
  {
    absl::MutexLock lock(&mutex_);
    std::optional<ReplicaKey> e = resolve_entry_key_(key);
    if (e.has_value()) copy = entries_.at(*e);
  }
  absl::StatusOr<ReplicaPtr> found = registry_->find(key);
  if (!found.ok() || *found == nullptr) return false;
  const replica::Replica& r = **found;
  if (r.get_memory_state(MemoryLocation::kCpu) == replica::MemoryState::kLoading) return false;
  auto authority = authority_of(r);
  if (authority == nullptr) return false;
  // Chunks are looked up under the key the lease was taken under, else under the replica's own CPU
  // key, and finally under the requested key if the first choice yields nothing.
  ReplicaKey query = key;
  if (copy.has_value() && copy->lease.has_value()) {
    query = copy->lease->key;
  } else if (is_cpu(r.key())) {
    query = r.key();
  }
  std::vector<replica::ChunkSnapshot> chunks = authority->chunk_snapshot(query);
  if (chunks.empty() && query != key) chunks = authority->chunk_snapshot(key);
  if (chunks.empty()) return false;
  for (const replica::ChunkSnapshot& c : chunks) {
    if (c.pin_count != 0) return false;
  }
  if (copy.has_value()) {
    for (const replica::ChunkSnapshot& c : chunks) {
      // The entry's own lease accounts for one per chunk, so a count of 2 means that someone else
      // relies on the memory too.
      if (c.stable_lease_count > 1) return false;
    }
    const StableRequirement& req = copy->requirement;
    if (req.must_local || req.retention == StableRetention::kPinned) return false;
    // A TTL entry without an expiry falls through to the final true, in line with evict_bytes_,
    // which treats it as expired.
    if (req.retention == StableRetention::kTtl && copy->expires_at.has_value()) {
      return *copy->expires_at <= now;
    }
    return true;
  }
  // Without an entry, no lease can be this cache's own, so even a single one on any chunk forbids
  // the release.
  for (const replica::ChunkSnapshot& c : chunks) {
    if (c.stable_lease_count != 0) return false;
  }
  return true;
}

}  // namespace marrowgate::store::components
