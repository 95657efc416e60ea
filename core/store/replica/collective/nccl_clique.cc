/*
 * Builds NCCL communicators for lists of GPUs and shares them through one process-wide, bounded,
 * least-recently-used cache keyed by the ordered device list. A request looks its key up first. On
 * a miss it obtains the NCCL function table, creates the clique without holding the cache lock,
 * then inserts it, and the insert decides which clique wins if two callers built the same one. The
 * cache and the loads share ownership, so eviction and clearing only drop the cache's reference.
 */
#include "core/store/replica/collective/nccl_clique.h"

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "glog/logging.h"

namespace marrowgate::store::replica {
namespace {

// Least recently used first out. The cache is bounded: every distinct device list (their order
// counts, and groups choose it) makes communicators and streams that hold device memory, so a
// cache that kept every list would grow with the requests until the GPUs run out of memory.
// The mutex is held only for the table operations.
class CliqueCache {
 public:
  static CliqueCache& instance() {
    // Allocated once and never deleted, so cliques still cached at process exit make no CUDA or
    // NCCL calls from static destruction.
    static CliqueCache* const cache = new CliqueCache();
    return *cache;
  }

  std::shared_ptr<NcclClique> find(const std::string& key) {
    absl::MutexLock lock(&mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // splice relinks the node without copying it or invalidating iterators, so the iterator stored
    // in index_ stays correct after the move to the front.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // The cached clique of `key` after the insert: `clique`, or one inserted first (*inserted false).
  std::shared_ptr<NcclClique> insert(const std::string& key, std::shared_ptr<NcclClique> clique,
                                     size_t capacity, bool* inserted) {
    std::vector<std::shared_ptr<NcclClique>> evicted;  // destroyed after the lock is released
    std::shared_ptr<NcclClique> result;
    {
      absl::MutexLock lock(&mu_);
      auto it = index_.find(key);
      // The key has to be looked up again: the lock was free while the caller created its clique,
      // so another thread may have missed and inserted the same list. The first one cached wins,
      // and the caller's `clique` is released when this call ends.
      if (it != index_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        *inserted = false;
        return it->second->second;
      }
      order_.emplace_front(key, std::move(clique));
      index_[key] = order_.begin();
      result = order_.front().second;
      *inserted = true;
      // Capacity comes with each insert, so one call with a smaller value can evict several
      // entries. With capacity 2 and cached A, B (A newest), inserting C gives C, A, B and B
      // leaves. The floor of 1 keeps a capacity of 0 from evicting the clique just added.
      while (order_.size() > std::max<size_t>(capacity, 1)) {
        evicted.push_back(std::move(order_.back().second));
        // The index entry is erased through the key stored in the list node, so this must come
        // before pop_back destroys that key.
        index_.erase(order_.back().first);
        order_.pop_back();
      }
    }
    for (const std::shared_ptr<NcclClique>& c : evicted) {
      // `evicted` itself holds one reference, so a count above 1 means someone outside the cache
      // still has the clique.
      if (c.use_count() > 1) {
        VLOG(1) << "NcclClique left the cache while a load uses it; destroyed when the load ends";
      }
    }
    return result;
  }

  size_t size() {
    absl::MutexLock lock(&mu_);
    return order_.size();
  }

  void clear() {
    // Locals are destroyed in reverse order, so declaring the list ahead of the lock is what lets
    // the clique destructors, with their device calls, run after the mutex is free.
    std::list<Entry> dropped;  // destroyed after the lock is released
    absl::MutexLock lock(&mu_);
    dropped.swap(order_);
    index_.clear();
  }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<NcclClique>>;
  absl::Mutex mu_;
  std::list<Entry> order_ ABSL_GUARDED_BY(mu_);  // most recently used first
  absl::flat_hash_map<std::string, std::list<Entry>::iterator> index_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

absl::StatusOr<std::shared_ptr<NcclClique>> NcclClique::create(
    const cuda::NcclApi& api, const std::vector<int32_t>& devices) {
  if (devices.size() < 2) return absl::InvalidArgumentError("NcclClique requires at least 2 devices");
  // Owned from the start, so every early return below runs the destructor on whatever has been
  // made. The constructor is private, which rules out make_shared.
  std::shared_ptr<NcclClique> clique(new NcclClique(api));
  // Every member begins with device -1 and null handles, which the destructor skips, so a failure
  // at device i leaves the later members harmless to destroy.
  clique->members_.resize(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    Member& m = clique->members_[i];
    m.device = devices[i];
    // A stream belongs to the device that is current when it is created, so the device must be
    // selected first on each pass.
    MG_RETURN_IF_ERROR(cuda::set_device(m.device));
    MG_RETURN_IF_ERROR(cuda::stream_create_with_flags(&m.stream, cuda::cudaStreamNonBlocking));
  }
  std::vector<cuda::ncclComm_t> comms(devices.size(), nullptr);
  const cuda::ncclResult_t result =
      api.comm_init_all(comms.data(), static_cast<int>(devices.size()), devices.data());
  if (result != cuda::kNcclSuccess) {
    return absl::InternalError(absl::StrCat("ncclCommInitAll: ", cuda::nccl_error_text(api, result)));
  }
  // Position in the list decides the rank: for devices {1, 0}, rank 0 runs on device 1. Streams
  // and communicators must therefore be stored under the same index.
  for (size_t i = 0; i < devices.size(); ++i) clique->members_[i].comm = comms[i];
  return clique;
}

NcclClique::~NcclClique() {
  for (Member& m : members_) {
    if (m.device >= 0 && m.stream != nullptr && cuda::set_device(m.device).ok()) {
      (void)cuda::stream_destroy(m.stream);
    }
    // Uses the function table held by reference, so that table must outlive every clique. This
    // step does not depend on the device switch above having succeeded.
    if (m.comm != nullptr) (void)api_.comm_destroy(m.comm);
  }
}

std::string nccl_clique_key(const std::vector<int32_t>& devices) {
  return absl::StrJoin(devices, ",");
}

absl::StatusOr<std::shared_ptr<NcclClique>> get_or_create_nccl_clique(
    const std::vector<int32_t>& devices, bool* cache_hit, size_t capacity) {
  const std::string key = nccl_clique_key(devices);
  CliqueCache& cache = CliqueCache::instance();
  // A list of fewer than two devices can never be found here because creation rejects it, so it
  // falls through to the error below. On an error *cache_hit is left as it was.
  if (std::shared_ptr<NcclClique> cached = cache.find(key)) {
    if (cache_hit != nullptr) *cache_hit = true;
    return cached;
  }
  // Checked before the library is loaded, so a short list reports InvalidArgument even on a host
  // without NCCL.
  if (devices.size() < 2) return absl::InvalidArgumentError("NcclClique requires at least 2 devices");
  MG_ASSIGN_OR_RETURN(const cuda::NcclApi* api, cuda::nccl_api());
  MG_ASSIGN_OR_RETURN(std::shared_ptr<NcclClique> made, NcclClique::create(*api, devices));
  bool inserted = false;
  std::shared_ptr<NcclClique> clique = cache.insert(key, std::move(made), capacity, &inserted);
  // Losing the insert race is reported as a hit, although this call also spent the time to create
  // a clique.
  if (cache_hit != nullptr) *cache_hit = !inserted;
  return clique;
}

absl::StatusOr<std::shared_ptr<NcclClique>> nccl_clique_of(const std::vector<int32_t>& devices,
                                                          uint32_t capacity_setting,
                                                          bool* cache_hit) {
  // The capacity is not remembered by the cache; it applies only if this call inserts, and a hit
  // evicts nothing.
  return get_or_create_nccl_clique(
      devices, cache_hit, capacity_setting != 0 ? capacity_setting : kDefaultNcclCliqueCacheEntries);
}

absl::Status prewarm_nccl_clique(const std::vector<int32_t>& devices) {
  if (devices.size() < 2) return absl::OkStatus();
  bool hit = false;
  // The returned reference is dropped at once, so only the cache keeps a prewarmed clique alive.
  // The default capacity of 4 applies here, so inserting a fifth list evicts the one used longest
  // ago.
  MG_RETURN_IF_ERROR(get_or_create_nccl_clique(devices, &hit).status());
  LOG(INFO) << "collective_disk_load clique prewarm complete device_ids="
            << nccl_clique_key(devices) << " cache_hit=" << (hit ? 1 : 0);
  return absl::OkStatus();
}

size_t nccl_clique_cache_size() { return CliqueCache::instance().size(); }

void clear_nccl_clique_cache() { CliqueCache::instance().clear(); }

}  // namespace marrowgate::store::replica
