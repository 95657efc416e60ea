#include "daemon/state/core/ref_tracker.h"

namespace marrowgate::daemon {

void RefTracker::add_ref(const store::loading::ReplicaKey& key, int32_t pid) {
  absl::MutexLock lock(&mu_);
  holders_[key].insert(pid);
}

void RefTracker::remove_ref(const store::loading::ReplicaKey& key, int32_t pid) {
  absl::MutexLock lock(&mu_);
  auto it = holders_.find(key);
  if (it == holders_.end()) return;
  it->second.erase(pid);
  if (it->second.empty()) holders_.erase(it);
}

std::vector<store::loading::ReplicaKey> RefTracker::keys() const {
  absl::MutexLock lock(&mu_);
  std::vector<store::loading::ReplicaKey> out;
  out.reserve(holders_.size());
  for (const auto& [key, pids] : holders_) out.push_back(key);
  return out;
}

std::vector<int32_t> RefTracker::holders(const store::loading::ReplicaKey& key) const {
  absl::MutexLock lock(&mu_);
  auto it = holders_.find(key);
  if (it == holders_.end()) return {};
  return std::vector<int32_t>(it->second.begin(), it->second.end());
}

size_t RefTracker::holder_count(const store::loading::ReplicaKey& key) const {
  absl::MutexLock lock(&mu_);
  auto it = holders_.find(key);
  return it == holders_.end() ? 0 : it->second.size();
}

bool RefTracker::has_holders(const store::loading::ReplicaKey& key) const {
  absl::MutexLock lock(&mu_);
  return holders_.contains(key);
}

}  // namespace marrowgate::daemon
