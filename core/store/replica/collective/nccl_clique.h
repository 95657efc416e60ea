#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/cuda/cuda_types.h"
#include "core/cuda/nccl_api.h"

// NCCL communicators of several GPUs of this host, made together once per device list and kept in
// a small process-wide cache: creating them is slow, so the first collective load over a device
// list pays for it (or the start-up prewarm does) and later ones find it ready.
namespace marrowgate::store::replica {

// Cliques the cache keeps when the caller names no capacity.
inline constexpr size_t kDefaultNcclCliqueCacheEntries = 4;

// One communicator and one non-blocking stream per device, member i being NCCL rank i on the
// list's i-th device. A load holds mutex() for its whole run, so loads over one clique run one at
// a time. Destruction, for every member, makes its device current and destroys its stream, then
// destroys its communicator (failures ignored). Owned by shared_ptr: a load in progress keeps its
// clique alive after the cache let go of it.
class NcclClique {
 public:
  struct Member {
    int32_t device = -1;
    cuda::cudaStream_t stream = nullptr;
    cuda::ncclComm_t comm = nullptr;
  };

  // Streams on every device, then every communicator at once. Errors: InvalidArgument "NcclClique
  // requires at least 2 devices"; the backend's; Internal "ncclCommInitAll: <error>". Whatever was
  // made before a failure is destroyed.
  static absl::StatusOr<std::shared_ptr<NcclClique>> create(const cuda::NcclApi& api,
                                                           const std::vector<int32_t>& devices);

  NcclClique(const NcclClique&) = delete;
  NcclClique& operator=(const NcclClique&) = delete;
  ~NcclClique();

  const cuda::NcclApi& api() const { return api_; }
  const std::vector<Member>& members() const { return members_; }
  absl::Mutex& mutex() { return mutex_; }

 private:
  explicit NcclClique(const cuda::NcclApi& api) : api_(api) {}

  const cuda::NcclApi& api_;
  std::vector<Member> members_;  // set while created, then read only
  absl::Mutex mutex_;
};

// "0,1,2,3": the ordinals in decimal, in order. 1,0 and 0,1 are different cliques.
std::string nccl_clique_key(const std::vector<int32_t>& devices);

// The clique of `devices` from the cache (*cache_hit true), else a new one that is cached (false;
// if another caller cached one meanwhile, that one is returned and counts as a hit). The cache
// keeps the `capacity` (at least 1) cliques used last; an older one leaves it and is destroyed
// once no load holds it. Creation runs outside the cache's lock. Errors: those of create and of
// the NCCL loader (UNAVAILABLE without a library); nothing is cached then.
absl::StatusOr<std::shared_ptr<NcclClique>> get_or_create_nccl_clique(
    const std::vector<int32_t>& devices, bool* cache_hit,
    size_t capacity = kDefaultNcclCliqueCacheEntries);

// get_or_create_nccl_clique with a cache capacity setting, 0 meaning the default.
absl::StatusOr<std::shared_ptr<NcclClique>> nccl_clique_of(const std::vector<int32_t>& devices,
                                                          uint32_t capacity_setting,
                                                          bool* cache_hit);

// nccl_clique_of over the `device_id` of each participant, in their order.
template <typename Participant>
absl::StatusOr<std::shared_ptr<NcclClique>> nccl_clique_of_participants(
    const std::vector<Participant>& participants, uint32_t capacity_setting, bool* cache_hit) {
  std::vector<int32_t> devices;
  for (const Participant& p : participants) devices.push_back(p.device_id);
  return nccl_clique_of(devices, capacity_setting, cache_hit);
}

// Makes (or finds) the clique of `devices` ahead of the first load and logs INFO
// "collective_disk_load clique prewarm complete device_ids=<key> cache_hit=<0|1>". Fewer than two
// devices: OK at once. Errors: those of get_or_create_nccl_clique.
absl::Status prewarm_nccl_clique(const std::vector<int32_t>& devices);

// The cliques cached now, and a cache emptied (cliques a load holds live on until it ends); for
// tests, as the cache belongs to the process.
size_t nccl_clique_cache_size();
void clear_nccl_clique_cache();

}  // namespace marrowgate::store::replica
