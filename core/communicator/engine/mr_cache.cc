/*
 * Keeps verbs memory registrations in a table keyed by protection domain and start address, so
 * repeated requests share one. A request looks in the table under the lock, registers without it
 * on a miss, then locks again to store the result. The destructor deregisters whatever the table
 * holds, through the same hooks.
 */
#include "core/communicator/engine/mr_cache.h"

#include "core/communicator/misc/ibv_wrap.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {

absl::Status default_dereg_mr(ibv_mr* mr) {
  if (mr == nullptr) return absl::OkStatus();
  if (misc::wrap_ibv_dereg_mr(mr) != misc::SUCCESS) {
    return absl::InternalError("Failed to dereg MR");
  }
  return absl::OkStatus();
}

MrCache::MrCache(Hooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.reg_mr) {
    hooks_.reg_mr = [](ibv_pd* pd, void* address, uint64_t length, int32_t access) -> ibv_mr* {
      ibv_mr* mr = nullptr;
      // A library failure becomes null, the one failure signal get_or_register checks for.
      if (misc::wrap_ibv_reg_mr(&mr, pd, address, length, access) != misc::SUCCESS) return nullptr;
      return mr;
    };
  }
  if (!hooks_.dereg_mr) hooks_.dereg_mr = default_dereg_mr;
}

MrCache::~MrCache() {
  absl::MutexLock lock(&mu_);
  for (auto& [key, mr] : table_) {
    if (mr == nullptr) continue;
    absl::Status status = hooks_.dereg_mr(mr);
    // A refusal is only logged, so that the remaining entries are still deregistered.
    if (!status.ok()) LOG(WARNING) << "Failed to dereg MR in MrCache dtor: " << status;
  }
  table_.clear();
}

std::pair<ibv_mr*, bool> MrCache::get_or_register(ibv_pd* pd, void* address, uint64_t length,
                                                  int32_t access) {
  CHECK(pd != nullptr) << "MrCache::get_or_register needs a protection domain";
  CHECK(address != nullptr) << "MrCache::get_or_register needs an address";
  const std::pair<ibv_pd*, void*> key(pd, address);
  {
    absl::MutexLock lock(&mu_);
    auto it = table_.find(key);
    // A hit ignores length and access: the first registration's values stand.
    if (it != table_.end()) return {it->second, false};
  }
  ibv_mr* mr = hooks_.reg_mr(pd, address, length, access);
  if (mr == nullptr) return {nullptr, false};
  ibv_mr* cached = nullptr;
  {
    absl::MutexLock lock(&mu_);
    // try_emplace keeps an existing entry. If two threads miss together and register A and B, and
    // A is stored first, the second thread gets {A, false} and B is deregistered.
    auto [it, inserted] = table_.try_emplace(key, mr);
    if (inserted) return {mr, true};
    // Copied under the lock, because a later insert may rehash the table and invalidate the
    // iterator.
    cached = it->second;
  }
  // Another caller registered the same region meanwhile: hand out the cached registration and
  // drop this one at once, so that no registration outlives the cache.
  absl::Status status = hooks_.dereg_mr(mr);
  if (!status.ok()) LOG(WARNING) << "Failed to dereg duplicate MR in MrCache: " << status;
  return {cached, false};
}

}  // namespace marrowgate::communicator::engine
