#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "core/common/process_owner.h"
#include "core/store/records/device_key.h"
#include "core/store/records/store_policy.h"
#include "daemon/state/lease_in_place/lip_manager.h"

namespace marrowgate::daemon {

// Region id -> references held on that region through RegionRegistry::acquire_ref.
using RegionRefTable = absl::flat_hash_map<std::string, int32_t>;

// The daemon's own record of the artifact registrations clients have begun and not finished: one
// metadata record per registration id and the three lists the feed stream delivers (lease
// segments, storage entries, tensor aliases). The store engine keeps its own record of coalesced
// and stable-DRAM registrations; for lease registrations this is the only one until commit.
//
// Thread-safe: one mutex guards every table and record for the whole of each operation; records
// and lists are copied in and out, so no caller holds a reference into the tables.
class RegistrationManager {
 public:
  enum Plan : int32_t { kCoalesced = 0, kLease = 1, kStableDram = 2 };

  struct RegMeta {
    int32_t plan = kCoalesced;
    int64_t expiry = 0;  // steady-clock nanoseconds; 0: none
    uint32_t ttl_ms = 0;
    uint64_t epoch = 0;
    uint64_t total_size = 0;
    int32_t device_id = 0;
    // The process that began the registration, read when begin verified its pid: what the
    // registration holds and makes (region references, its publish and use leases, the committed
    // lease) is that process's, and a later process under its pid is another owner.
    common::ProcessOwner owner;
    bool lease_in_place = false;
    bool stage_on_gpu = false;
    bool release_gpu_on_commit = true;
    std::string publish_lease_token;
    std::string tensor_index_key;
    std::string tensor_index_data;
    int32_t artifact_id_kind = 1;  // 1 mi2 (derived), 2 cgid (the client's)
    std::string client_artifact_id;
    bool has_view = false;
    uint8_t view_placement = 0;
    std::string view_id;
    std::string view_spec_json;
    int32_t view_registration_kind = 0;  // 1 canonical, 2 piece
    uint64_t canonical_size_bytes = 0;
    uint64_t ingested_view_bytes = 0;
    std::vector<std::pair<uint64_t, uint64_t>> canonical_ranges;
    std::optional<std::string> view_data_hash;
    uint64_t committed = 0;  // 1: kept as a reference on an existing artifact
    std::string committed_artifact_id;
    store::DeviceKey committed_device;  // where that replica lives (the reference's key)
    uint64_t ttl_use_lease_id = 0;
    RegionRefTable region_refs;
    std::optional<store::ResolvedStorePolicy> store_policy;
  };

  using SteadyNanos = std::function<int64_t()>;

  explicit RegistrationManager(SteadyNanos now_ns = {})
      : now_ns_(now_ns ? std::move(now_ns) : SteadyNanos(&steady_now_ns)) {}
  RegistrationManager(const RegistrationManager&) = delete;
  RegistrationManager& operator=(const RegistrationManager&) = delete;

  static int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t now_ns() const { return now_ns_(); }

  void upsert(const std::string& id, const RegMeta& meta) {
    absl::MutexLock lock(&mu_);
    meta_[id] = meta;
  }
  std::optional<RegMeta> get(const std::string& id) const {
    absl::MutexLock lock(&mu_);
    auto it = meta_.find(id);
    if (it == meta_.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const std::string& id) const {
    absl::MutexLock lock(&mu_);
    return meta_.contains(id);
  }
  // Changes the record in place under the mutex, so fields another caller changed meanwhile (a
  // feed's region references) are kept. False when the id has no record.
  bool update(const std::string& id, const std::function<void(RegMeta&)>& change) {
    absl::MutexLock lock(&mu_);
    auto it = meta_.find(id);
    if (it == meta_.end()) return false;
    change(it->second);
    return true;
  }
  // Removes the record only; the lists stay and its region references are not released.
  void erase(const std::string& id) {
    absl::MutexLock lock(&mu_);
    meta_.erase(id);
  }
  // Removes the record and the three lists; returns the record's region references.
  RegionRefTable take(const std::string& id) {
    absl::MutexLock lock(&mu_);
    return take_locked_(id);
  }
  // What an expired registration still holds, for the caller to give back.
  struct Expired {
    std::string id;
    RegionRefTable region_refs;
    std::string publish_lease_token;  // a stable_dram begin's memfd lease; empty: none
  };
  // When the record has an expiry that has passed: moves what it holds into `expired` (when
  // given), removes the record and its lists, and answers true.
  bool expire_if_due(const std::string& id, Expired* expired = nullptr) {
    absl::MutexLock lock(&mu_);
    auto it = meta_.find(id);
    if (it == meta_.end() || it->second.expiry <= 0 || it->second.expiry > now_ns_()) return false;
    Expired taken = take_expired_locked_(id);
    if (expired != nullptr) *expired = std::move(taken);
    return true;
  }
  // Removes every pending (uncommitted) registration whose expiry has passed but `spared`, the
  // one the calling request names; returns what they hold, for the caller to give back.
  std::vector<Expired> take_expired(std::string_view spared = {}) {
    absl::MutexLock lock(&mu_);
    const int64_t now = now_ns_();
    std::vector<std::string> due;
    for (const auto& [id, meta] : meta_) {
      if (id == spared) continue;
      if (meta.committed == 0 && meta.expiry > 0 && meta.expiry <= now) due.push_back(id);
    }
    std::vector<Expired> out;
    out.reserve(due.size());
    for (const std::string& id : due) out.push_back(take_expired_locked_(id));
    return out;
  }
  // Moves the expiry to now + ttl_ms and returns ttl_ms; 0 (nothing changed) without a TTL.
  uint32_t touch(const std::string& id) {
    absl::MutexLock lock(&mu_);
    auto it = meta_.find(id);
    if (it == meta_.end() || it->second.ttl_ms == 0) return 0;
    it->second.expiry = now_ns_() + static_cast<int64_t>(it->second.ttl_ms) * 1000000;
    return it->second.ttl_ms;
  }
  void append_lease_segments(const std::string& id, std::vector<LeaseSegMeta> segments) {
    absl::MutexLock lock(&mu_);
    auto& list = segments_[id];
    for (auto& s : segments) list.push_back(std::move(s));
  }
  void append_tensor_aliases(const std::string& id, std::vector<RegisterTensorAliasMeta> aliases) {
    absl::MutexLock lock(&mu_);
    auto& list = aliases_[id];
    for (auto& a : aliases) list.push_back(std::move(a));
  }
  // Appends storage entries and takes over their region references in one step; false (nothing
  // changed, the caller keeps the references) when the record is gone.
  bool append_storage_with_refs(const std::string& id, std::vector<RegisterStorageMeta> entries,
                                const RegionRefTable& refs) {
    absl::MutexLock lock(&mu_);
    auto it = meta_.find(id);
    if (it == meta_.end()) return false;
    auto& list = storages_[id];
    for (auto& e : entries) list.push_back(std::move(e));
    for (const auto& [region_id, count] : refs) it->second.region_refs[region_id] += count;
    return true;
  }
  std::vector<LeaseSegMeta> lease_segments(const std::string& id) const {
    absl::MutexLock lock(&mu_);
    auto it = segments_.find(id);
    return it == segments_.end() ? std::vector<LeaseSegMeta>{} : it->second;
  }
  std::vector<RegisterStorageMeta> storage_entries(const std::string& id) const {
    absl::MutexLock lock(&mu_);
    auto it = storages_.find(id);
    return it == storages_.end() ? std::vector<RegisterStorageMeta>{} : it->second;
  }
  std::vector<RegisterTensorAliasMeta> tensor_aliases(const std::string& id) const {
    absl::MutexLock lock(&mu_);
    auto it = aliases_.find(id);
    return it == aliases_.end() ? std::vector<RegisterTensorAliasMeta>{} : it->second;
  }
  size_t size() const {
    absl::MutexLock lock(&mu_);
    return meta_.size();
  }

 private:
  RegionRefTable take_locked_(const std::string& id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    RegionRefTable refs;
    if (auto it = meta_.find(id); it != meta_.end()) {
      refs = std::move(it->second.region_refs);
      meta_.erase(it);
    }
    segments_.erase(id);
    storages_.erase(id);
    aliases_.erase(id);
    return refs;
  }

  Expired take_expired_locked_(const std::string& id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    Expired expired{id, {}, {}};
    if (auto it = meta_.find(id); it != meta_.end()) {
      expired.publish_lease_token = std::move(it->second.publish_lease_token);
    }
    expired.region_refs = take_locked_(id);
    return expired;
  }

  const SteadyNanos now_ns_;
  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, RegMeta> meta_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, std::vector<LeaseSegMeta>> segments_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, std::vector<RegisterStorageMeta>> storages_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, std::vector<RegisterTensorAliasMeta>> aliases_
      ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon
