// Leased memory made readable by peers: routable leases (one communicator tensor per segment,
// kept until the lease ends) and staged transport exports (one tensor per locked chunk, kept
// until the lock token is released or the lease ends).

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "core/common/os_random.h"
#include "core/common/process_owner.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/lease_in_place/lip_mapping.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace {

// The communicator's switches for leased memory: staged reads unless RDMA is on.
ILipStore::TensorOptions lease_tensor_options(const ILipStore::Communicator& comm) {
  const bool rdma = comm.rdma_enabled();
  ILipStore::TensorOptions options;
  options.register_mr = rdma;
  options.staged_reads = !rdma;
  options.defer_mr_registration = false;
  options.direct_rdma_enabled = rdma;
  options.direct_rdma_required = false;
  return options;
}

uint64_t device_address(const lip::MappedSegment& seg, uint64_t skip = 0) {
  return reinterpret_cast<uint64_t>(seg.mapping->get()) + seg.mapping_offset + skip;
}

// Unregisters the keys registered so far unless disarmed.
class KeysGuard {
 public:
  explicit KeysGuard(ILipStore::Communicator* comm) : comm_(comm) {}
  ~KeysGuard() {
    if (!armed_) return;
    for (const std::string& key : keys_) {
      const absl::Status status = comm_->unregister_tensor(key);
      if (!status.ok()) {
        LOG(WARNING) << "LIP KeysGuard: unregister_tensor failed for key=" << key << ": "
                     << status;
      }
    }
  }
  KeysGuard(const KeysGuard&) = delete;
  KeysGuard& operator=(const KeysGuard&) = delete;

  void add(std::string key) { keys_.push_back(std::move(key)); }
  void disarm() { armed_ = false; }

 private:
  ILipStore::Communicator* const comm_;
  std::vector<std::string> keys_;
  bool armed_ = true;
};

// Takes `counts` references on the regions for an export; on a failure the ones taken so far are
// given back and nothing is kept.
absl::Status acquire_export_regions(RegionRegistry* regions,
                                    const absl::flat_hash_map<std::string, uint32_t>& counts,
                                    const common::ProcessOwner& owner) {
  if (counts.empty()) return absl::OkStatus();
  if (regions == nullptr) return absl::FailedPreconditionError("region registry unavailable");
  absl::flat_hash_map<std::string, uint32_t> taken;
  for (const auto& [region_id, count] : counts) {
    for (uint32_t i = 0; i < count; ++i) {
      absl::StatusOr<RegionRegistry::RegionDescription> ref =
          regions->acquire_ref(region_id, owner);
      if (!ref.ok()) {
        lip::release_lease_regions(regions, taken);
        return ref.status();
      }
      ++taken[region_id];
    }
  }
  return absl::OkStatus();
}

// Counts the region of a storage once per call (the mapping cache holds it after resolving).
void count_region(const RegisterStorageMeta& storage, const lip::MappingCache& cache,
                  absl::flat_hash_map<std::string, uint32_t>& counts) {
  if (storage.region_id.empty()) return;
  if (!cache.contains(absl::StrCat("r:", storage.region_id))) ++counts[storage.region_id];
}

bool covers_within(uint64_t total, uint64_t offset, uint64_t length) {
  return length <= total && offset <= total && length <= total - offset;
}

std::vector<cuda::IpcMapping> take_mappings(lip::MappingCache& cache) {
  std::vector<cuda::IpcMapping> out;
  out.reserve(cache.size());
  for (auto& [key, mapping] : cache) out.push_back(std::move(mapping));
  return out;
}

void sort_by_artifact_offset(std::vector<lip::MappedSegment>& mapped) {
  std::sort(mapped.begin(), mapped.end(),
            [](const lip::MappedSegment& a, const lip::MappedSegment& b) {
              return a.artifact_offset < b.artifact_offset;
            });
}

// The name of segment `n` of a routable export of a lease on `device` ("GPU<device>_" + kind +
// n). The device is named: leases of one view, or one artifact, on two devices registered one key,
// so the later replaced the earlier's registration and revoking either withdrew the key that the
// other's replica still names. (Chunk keys cannot name it: the reading client builds them.)
std::string routable_segment_name(std::string_view kind, int32_t device, size_t n) {
  return absl::StrCat("GPU", device, "_", common::av(kind), n);
}

}  // namespace

// The token alone releases the staged export it names (an unlock carries nothing else), so it is
// drawn from the system's random source: one made of the time would let any local process that
// guesses the instant release a reader's export while its peer still reads it.
absl::StatusOr<std::string> LipManager::new_staged_export_token() {
  absl::StatusOr<std::string> random = common::random_hex(16);
  if (!random.ok()) return random.status();
  return absl::StrCat("lipx_", *random);
}

std::string make_lease_tensor_key(std::string_view artifact_id, std::string_view view_id,
                                  std::string_view name) {
  if (view_id.empty()) return absl::StrCat(common::av(artifact_id), "_", common::av(name));
  return absl::StrCat(common::av(artifact_id), "_view_", common::av(view_id), "_",
                      common::av(name));
}

void LipManager::begin_building_(const LipLeaseKey& key) {
  auto free = [this, &key]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(leases_mu_) {
    return !building_.contains(key);
  };
  leases_mu_.Await(absl::Condition(&free));
  building_.insert(key);
}

void LipManager::end_building_(const LipLeaseKey& key) {
  absl::MutexLock lock(&leases_mu_);
  building_.erase(key);
}

absl::Status LipManager::store_resources_(const std::string& registration_id,
                                          LipLeaseResources record) {
  const LipLeaseKey key = record.key;
  {
    absl::MutexLock lock(&resources_mu_);
    lease_resources_.insert_or_assign(key, std::move(record));
  }
  // A revocation or sweep that ran while the export was built found no record to undo: the
  // export then undoes itself rather than serve memory of an ended lease.
  bool stands = false;
  {
    const int64_t now = now_ns_();
    absl::MutexLock lock(&leases_mu_);
    auto it = leases_.find(key);
    stands = it != leases_.end() && it->second.registration_id == registration_id &&
             !expired_(it->second, now);
  }
  if (stands) return absl::OkStatus();
  std::optional<LipLeaseResources> taken;
  {
    absl::MutexLock lock(&resources_mu_);
    if (auto it = lease_resources_.find(key); it != lease_resources_.end()) {
      taken = std::move(it->second);
      lease_resources_.erase(it);
    }
  }
  if (taken.has_value()) release_resources_(*std::move(taken), "revoke");
  return absl::NotFoundError("lease ended while its export was being registered");
}

absl::StatusOr<RoutableLeaseExport> LipManager::create_routable_view_lease(
    RoutableViewLeaseRequest& request) {
  const std::string registration_id(request.registration_id);
  if (request.artifact_id.empty()) {
    return absl::InvalidArgumentError("artifact_id is required for routable LIP lease");
  }
  if (request.storages.empty()) {
    return absl::InvalidArgumentError("routable LIP lease requires storage metadata");
  }
  if (request.segments.empty()) {
    return absl::InvalidArgumentError("routable LIP lease requires lease segments");
  }
  const LipLeaseKey key{std::string(request.artifact_id), std::string(request.view_id),
                        request.device_id};
  {
    const int64_t now = now_ns_();
    absl::MutexLock lock(&leases_mu_);
    begin_building_(key);
    if (quiesced_.contains(key)) {
      building_.erase(key);
      return absl::FailedPreconditionError(
          "artifact is quiesced; new routable leases are blocked");
    }
    auto it = leases_.find(key);
    if (it != leases_.end() && !expired_(it->second, now)) {
      building_.erase(key);
      return absl::AlreadyExistsError(absl::StrCat(
          "lease already exists for view on device (pid=", it->second.owner_pid, ")"));
    }
  }
  absl::Cleanup done = [this, &key] { end_building_(key); };
  // What an ended lease of the key still holds goes before its tensor keys are registered anew.
  undo_outside_(key, "revoke");

  ILipStore::Communicator* comm = store_ != nullptr ? store_->communicator() : nullptr;
  if (comm == nullptr) return absl::UnavailableError("communication engine not enabled");

  const lip::StorageIndex index = lip::index_storages(request.storages);
  RegionRefGuard guard(regions_);
  lip::MappingCache cache;
  absl::flat_hash_map<std::string, uint32_t> region_counts;
  std::vector<lip::MappedSegment> mapped;
  for (const LeaseSegMeta& seg : request.segments) {
    auto it = index.find(seg.storage_id);
    if (it == index.end()) {
      return absl::InvalidArgumentError("segment references unknown storage_id");
    }
    const RegisterStorageMeta& storage = *it->second;
    if (absl::Status full = lip::check_full_storage_segment(seg, storage); !full.ok()) return full;
    if (!covers_within(request.total_size, seg.artifact_offset, seg.length)) {
      return absl::OutOfRangeError("segment dst range out of bounds");
    }
    if (storage.device_id != request.device_id) {
      return absl::FailedPreconditionError("storage device_id mismatch for routable view lease");
    }
    count_region(storage, cache, region_counts);
    absl::StatusOr<lip::MappedSegment> segment =
        lip::map_segment(seg, storage, cache, guard, regions_, request.owner);
    if (!segment.ok()) return segment.status();
    mapped.push_back(*segment);
  }
  sort_by_artifact_offset(mapped);
  uint64_t covered = 0;
  for (const lip::MappedSegment& seg : mapped) {
    if (seg.length == 0) continue;
    if (seg.artifact_offset != covered) {
      return absl::FailedPreconditionError(
          "routable view lease requires dense segments (gap or overlap)");
    }
    covered += seg.length;
  }
  if (covered != request.total_size) {
    return absl::FailedPreconditionError("routable view lease requires dense segments (tail gap)");
  }
  if (absl::Status s = acquire_export_regions(regions_, region_counts, request.owner); !s.ok()) {
    return s;
  }

  RoutableLeaseExport out{key, {}, {}};
  KeysGuard keys(comm);
  const ILipStore::TensorOptions options = lease_tensor_options(*comm);
  for (size_t n = 0; n < mapped.size(); ++n) {
    std::string tensor_key = make_lease_tensor_key(
        request.artifact_id, request.view_id, routable_segment_name("view_seg_", key.device_id, n));
    const absl::Status registered = comm->register_tensor(
        tensor_key, device_address(mapped[n]), mapped[n].length, mapped[n].device_id, options);
    if (!registered.ok()) {
      lip::release_lease_regions(regions_, region_counts);
      return registered;
    }
    keys.add(tensor_key);
    out.tensor_keys.push_back(std::move(tensor_key));
    out.tensor_sizes.push_back(mapped[n].length);
  }

  LipLease lease;
  lease.registration_id = registration_id;
  lease.artifact_id = std::string(request.artifact_id);
  lease.client_artifact_id = std::string(request.artifact_id);
  lease.id_kind = 2;
  lease.device_id = request.device_id;
  lease.owner_pid = request.owner.pid;
  lease.owner_start_time = request.owner.start_time;
  lease.owner_pidfs_inode = request.owner.pidfs_inode;
  lease.ttl_ms = request.ttl_ms;
  lease.expires_at_ns = request.ttl_ms != 0 ? now_ns_() + int64_t{request.ttl_ms} * 1'000'000 : 0;
  lease.epoch = request.epoch;
  lease.total_size = request.total_size;
  lease.segments.assign(request.segments.begin(), request.segments.end());
  lease.storages = request.storages;  // the request's list is emptied once the lease is stored
  if (absl::Status stored = register_lease(registration_id, key, std::move(lease), "view");
      !stored.ok()) {
    lip::release_lease_regions(regions_, region_counts);
    return stored;
  }
  request.storages.clear();
  LipLeaseResources record{key,          take_mappings(cache), out.tensor_keys, out.tensor_sizes,
                           regions_,     region_counts};
  keys.disarm();  // from here the record owns the tensors, also when it is given back
  if (absl::Status s = store_resources_(registration_id, std::move(record)); !s.ok()) return s;
  return out;
}

absl::StatusOr<RoutableLeaseExport> LipManager::export_committed_lease(
    std::string_view registration_id) {
  const std::string id(registration_id);
  std::optional<LipLeaseKey> key = find_lease_key_for_registration(id);
  if (!key.has_value()) {
    return absl::NotFoundError("registration_id does not reference an active committed lease");
  }
  std::optional<LipLease> lease = find_lease(*key);
  if (!lease.has_value()) return absl::NotFoundError("committed lease is no longer active");
  if (lease->segments.empty()) {
    return absl::InvalidArgumentError("committed lease has no segments");
  }
  if (lease->storages.empty()) {
    return absl::InvalidArgumentError("committed lease has no storage metadata");
  }
  {
    absl::MutexLock lock(&leases_mu_);
    begin_building_(*key);
  }
  absl::Cleanup done = [this, &key] { end_building_(*key); };
  {
    absl::MutexLock lock(&resources_mu_);
    if (auto it = lease_resources_.find(*key); it != lease_resources_.end()) {
      return RoutableLeaseExport{*key, it->second.tensor_keys, it->second.tensor_sizes};
    }
  }
  ILipStore::Communicator* comm = store_ != nullptr ? store_->communicator() : nullptr;
  if (comm == nullptr) return absl::UnavailableError("communication engine not enabled");

  const lip::StorageIndex index = lip::index_storages(lease->storages);
  RegionRefGuard guard(regions_);
  lip::MappingCache cache;
  absl::flat_hash_map<std::string, uint32_t> region_counts;
  std::vector<lip::MappedSegment> mapped;
  for (const LeaseSegMeta& seg : lease->segments) {
    auto it = index.find(seg.storage_id);
    if (it == index.end()) {
      return absl::InvalidArgumentError("committed lease segment references unknown storage_id");
    }
    if (seg.length == 0) continue;
    const RegisterStorageMeta& storage = *it->second;
    if (!covers_within(lease->total_size, seg.artifact_offset, seg.length)) {
      return absl::OutOfRangeError("committed lease segment range is out of bounds");
    }
    if (storage.device_id != lease->device_id) {
      return absl::FailedPreconditionError("committed lease storage device_id mismatch");
    }
    count_region(storage, cache, region_counts);
    absl::StatusOr<lip::MappedSegment> segment =
        lip::map_segment(seg, storage, cache, guard, regions_, lease->owner());
    if (!segment.ok()) return segment.status();
    mapped.push_back(*segment);
  }
  sort_by_artifact_offset(mapped);
  uint64_t covered = 0;
  for (const lip::MappedSegment& seg : mapped) {
    if (seg.artifact_offset != covered) {
      return absl::FailedPreconditionError(
          "committed lease requires dense segment coverage for routable export");
    }
    covered += seg.length;
  }
  if (covered != lease->total_size) {
    return absl::FailedPreconditionError("committed lease has tail gap for routable export");
  }
  if (absl::Status s = acquire_export_regions(regions_, region_counts, lease->owner()); !s.ok()) {
    return s;
  }

  RoutableLeaseExport out{*key, {}, {}};
  KeysGuard keys(comm);
  const ILipStore::TensorOptions options = lease_tensor_options(*comm);
  for (size_t n = 0; n < mapped.size(); ++n) {
    std::string tensor_key = make_lease_tensor_key(
        lease->artifact_id, lease->view_id, routable_segment_name("seg_", key->device_id, n));
    const absl::Status registered = comm->register_tensor(
        tensor_key, device_address(mapped[n]), mapped[n].length, mapped[n].device_id, options);
    if (!registered.ok()) {
      lip::release_lease_regions(regions_, region_counts);
      return registered;
    }
    keys.add(tensor_key);
    out.tensor_keys.push_back(std::move(tensor_key));
    out.tensor_sizes.push_back(mapped[n].length);
  }
  LipLeaseResources record{*key,     take_mappings(cache), out.tensor_keys, out.tensor_sizes,
                           regions_, region_counts};
  keys.disarm();  // from here the record owns the tensors, also when it is given back
  if (absl::Status s = store_resources_(lease->registration_id, std::move(record)); !s.ok()) {
    return s;
  }
  return out;
}

std::vector<LipExportEntry> LipManager::list_routable_exports() const {
  absl::flat_hash_map<LipLeaseKey, uint64_t> sizes;
  {
    const int64_t now = now_ns_();
    absl::MutexLock lock(&leases_mu_);
    for (const auto& [key, lease] : leases_) {
      if (!expired_(lease, now)) sizes.emplace(key, lease.total_size);
    }
  }
  std::vector<LipExportEntry> out;
  absl::MutexLock lock(&resources_mu_);
  for (const auto& [key, record] : lease_resources_) {
    auto it = sizes.find(key);
    if (it == sizes.end() || record.tensor_keys.empty() || record.tensor_sizes.empty()) continue;
    out.push_back({key.artifact_id, key.view_id, key.device_id, it->second, record.tensor_keys,
                   record.tensor_sizes});
  }
  return out;
}

absl::StatusOr<std::string> LipManager::create_staged_export(
    const LipLease& lease, absl::Span<const uint32_t> chunk_indices, ILipStore* store) {
  MG_ASSIGN_OR_RETURN(std::string token, new_staged_export_token());
  return create_staged_export(lease, chunk_indices, store, std::move(token));
}

absl::StatusOr<std::string> LipManager::create_staged_export(
    const LipLease& lease, absl::Span<const uint32_t> chunk_indices, ILipStore* store,
    std::string token) {
  const LipLeaseKey key{lease.artifact_id, lease.view_id, lease.device_id};
  if (is_quiesced(key)) {
    return absl::FailedPreconditionError("artifact is quiesced; staging new exports is blocked");
  }
  if (expired_(lease, now_ns_())) return absl::DeadlineExceededError("lease expired (TTL)");
  ILipStore::Communicator* comm = store != nullptr ? store->communicator() : nullptr;
  if (comm == nullptr) return absl::UnavailableError("communication engine not enabled");
  const uint64_t chunk = store->artifact_chunk_bytes();
  if (lease.storages.empty()) {
    return absl::FailedPreconditionError("staged export requires storage metadata");
  }

  const lip::StorageIndex index = lip::index_storages(lease.storages);
  RegionRefGuard guard(regions_);
  lip::MappingCache cache;
  absl::flat_hash_map<std::string, uint32_t> region_counts;
  std::vector<lip::MappedSegment> mapped;
  for (const LeaseSegMeta& seg : lease.segments) {
    auto it = index.find(seg.storage_id);
    if (it == index.end()) {
      return absl::InvalidArgumentError("staged export: unknown storage_id in segment");
    }
    const RegisterStorageMeta& storage = *it->second;
    if (absl::Status full = lip::check_full_storage_segment(seg, storage); !full.ok()) return full;
    count_region(storage, cache, region_counts);
    absl::StatusOr<lip::MappedSegment> segment =
        lip::map_segment(seg, storage, cache, guard, regions_, lease.owner());
    if (!segment.ok()) return segment.status();
    mapped.push_back(*segment);
  }
  for (const lip::MappedSegment& seg : mapped) {
    const bool ends_artifact =
        seg.artifact_offset <= lease.total_size &&
        seg.length == lease.total_size - seg.artifact_offset;
    if (seg.artifact_offset % chunk != 0 || (seg.length % chunk != 0 && !ends_artifact)) {
      return absl::FailedPreconditionError(absl::StrCat(
          "LIP segment not aligned to artifact_chunk_bytes: artifact_offset=",
          seg.artifact_offset, ", length=", seg.length, ", chunk=", chunk));
    }
  }
  if (absl::Status s = acquire_export_regions(regions_, region_counts, lease.owner()); !s.ok()) {
    return s;
  }

  // Registered under the staged mutex: a chunk key that another live export holds is never
  // withdrawn by this one's failure, nor re-registered while that one is being released (which
  // would then unregister it under this export, whose peer finds the chunk gone while its lock
  // stands). A key that a live export holds already is not registered again: it reads the same
  // artifact bytes from that export's memory (replacing it left the key over this export's
  // mapping once this one was released first, where the other export's peer then read).
  {
    absl::MutexLock lock(&staged_mu_);
    LipLeaseResources record{key, {}, {}, {}, regions_, region_counts};
    const ILipStore::TensorOptions options = lease_tensor_options(*comm);
    absl::Status failed;
    for (const uint32_t i : chunk_indices) {
      const uint64_t offset = chunk * i;
      if (offset >= lease.total_size) {
        failed = absl::OutOfRangeError("chunk offset exceeds artifact size");
        break;
      }
      const uint64_t length = std::min(chunk, lease.total_size - offset);
      const lip::MappedSegment* inside = nullptr;
      for (const lip::MappedSegment& seg : mapped) {
        if (seg.artifact_offset <= offset && offset - seg.artifact_offset <= seg.length &&
            length <= seg.length - (offset - seg.artifact_offset)) {
          inside = &seg;
          break;
        }
      }
      if (inside == nullptr) {
        failed = absl::UnimplementedError("LIP chunk crosses segment boundary (unsupported)");
        break;
      }
      std::string tensor_key =
          make_lease_tensor_key(lease.artifact_id, lease.view_id, absl::StrCat("GPU_chunk_", i));
      const LipTensorPlacement placement{device_address(*inside, offset - inside->artifact_offset),
                                         length, inside->device_id};
      auto registered = staged_chunks_.find(tensor_key);
      if (registered == staged_chunks_.end() || registered->second.bytes != length) {
        failed = comm->register_tensor(tensor_key, placement.address, placement.bytes,
                                       placement.device_id, options);
        if (!failed.ok()) break;
        staged_chunks_.insert_or_assign(tensor_key, placement);
      }
      record.tensor_keys.push_back(std::move(tensor_key));
      record.placements.push_back(placement);
    }
    if (!failed.ok()) {
      release_staged_locked_(std::move(record), comm);
      return failed;
    }
    record.mappings = take_mappings(cache);
    if (!staged_exports_.try_emplace(token, std::move(record)).second) {
      release_staged_locked_(std::move(record), comm);
      return absl::AlreadyExistsError("staged export token already in use");
    }
  }
  // A quiesce, revocation or sweep that ran meanwhile did not see this export: it undoes itself,
  // so none outlives a drain wait that found none, nor the lease whose memory it serves.
  bool stands = false;
  bool quiesced = false;
  {
    const int64_t now = now_ns_();
    absl::MutexLock lock(&leases_mu_);
    auto it = leases_.find(key);
    quiesced = quiesced_.contains(key);
    stands = !quiesced && it != leases_.end() &&
             it->second.registration_id == lease.registration_id && !expired_(it->second, now);
  }
  if (!stands) {
    absl::MutexLock lock(&staged_mu_);
    if (auto it = staged_exports_.find(token); it != staged_exports_.end()) {
      LipLeaseResources record = std::move(it->second);
      staged_exports_.erase(it);
      release_staged_locked_(std::move(record), comm);
    }
    if (quiesced) {
      return absl::FailedPreconditionError(
          "artifact is quiesced; staging new exports is blocked");
    }
    return absl::NotFoundError("lease ended while its export was being registered");
  }
  return token;
}

void LipManager::withdraw_staged_chunk_locked_(const std::string& key,
                                               const LipTensorPlacement& placement,
                                               ILipStore::Communicator* comm) {
  auto registered = staged_chunks_.find(key);
  // The key reads another export's memory (or was withdrawn already): it stays as it is.
  if (registered == staged_chunks_.end() || registered->second != placement) return;
  // Another live export serves the same chunk: unregistering it for good would leave that
  // export's peer without the chunk while its lock still stands, and leaving it would have that
  // peer read this export's memory once its mappings close. It moves over that export's memory.
  const LipTensorPlacement* next = nullptr;
  for (const auto& [token, other] : staged_exports_) {
    for (size_t k = 0; k < other.tensor_keys.size() && k < other.placements.size(); ++k) {
      if (other.tensor_keys[k] == key) {
        next = &other.placements[k];
        break;
      }
    }
    if (next != nullptr) break;
  }
  if (comm != nullptr) {
    // Unregistered first: the reads still in flight over this export's memory end before it
    // closes.
    const absl::Status status = comm->unregister_tensor(key);
    if (!status.ok()) {
      LOG(WARNING) << "release_staged_export: unregister_tensor failed for key=" << key << ": "
                   << status;
    }
    if (next != nullptr) {
      const absl::Status moved = comm->register_tensor(
          key, next->address, next->bytes, next->device_id, lease_tensor_options(*comm));
      if (moved.ok()) {
        registered->second = *next;
        return;
      }
      LOG(WARNING) << "release_staged_export: register_tensor failed for key=" << key
                   << " over the export that still holds it: " << moved;
    }
  }
  staged_chunks_.erase(registered);  // a later export registers the key anew
}

void LipManager::release_staged_locked_(LipLeaseResources record, ILipStore::Communicator* comm) {
  for (size_t k = 0; k < record.tensor_keys.size() && k < record.placements.size(); ++k) {
    withdraw_staged_chunk_locked_(record.tensor_keys[k], record.placements[k], comm);
  }
  RegionRegistry* regions = record.region_registry;
  const absl::flat_hash_map<std::string, uint32_t> refs = std::move(record.region_refs);
  record = LipLeaseResources{};  // closes the mappings before the regions go back
  if (regions == nullptr) return;
  for (const auto& [region_id, count] : refs) {
    for (uint32_t i = 0; i < count; ++i) {
      const absl::Status status = regions->release_ref(region_id);
      if (!status.ok()) {
        LOG(WARNING) << "release_staged_export: region release failed for region_id="
                     << region_id << ": " << status;
      }
    }
  }
}

absl::Status LipManager::release_staged_export(const std::string& token, ILipStore* store) {
  absl::MutexLock lock(&staged_mu_);
  auto it = staged_exports_.find(token);
  if (it == staged_exports_.end()) return absl::NotFoundError("unknown lock token");
  LipLeaseResources record = std::move(it->second);
  staged_exports_.erase(it);
  release_staged_locked_(std::move(record), store != nullptr ? store->communicator() : nullptr);
  return absl::OkStatus();
}

bool LipManager::wait_for_staged_exports_drained(const LipLeaseKey& key,
                                                 absl::Time deadline) const {
  while (absl::Now() < deadline) {
    {
      absl::MutexLock lock(&staged_mu_);
      const bool any = std::any_of(staged_exports_.begin(), staged_exports_.end(),
                                   [&key](const auto& entry) { return entry.second.key == key; });
      if (!any) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace marrowgate::daemon
