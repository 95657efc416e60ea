/*
 * Maps each replica key to the set of process owners that hold it. Adding a reference creates the
 * set on demand, and both removal paths drop a set once it is empty. The queries rely on that:
 * finding a key is enough to know that somebody holds it.
 */
#include "daemon/state/core/ref_tracker.h"

namespace marrowgate::daemon {

void RefTracker::add_ref(const store::loading::ReplicaKey& key, const common::ProcessOwner& owner) {
  absl::MutexLock lock(&mu_);
  // A repeated add by one owner leaves the set as it was, so a single remove_ref undoes any number
  // of adds.
  holders_[key].insert(owner);
}

void RefTracker::remove_ref(const store::loading::ReplicaKey& key,
                            const common::ProcessOwner& owner) {
  absl::MutexLock lock(&mu_);
  auto it = holders_.find(key);
  if (it == holders_.end()) return;
  it->second.erase(owner);
  // Left in place, an empty set would make has_holders answer true for a replica nobody holds.
  if (it->second.empty()) holders_.erase(it);
}

size_t RefTracker::remove_owners(const std::function<bool(const common::ProcessOwner&)>& removed) {
  absl::MutexLock lock(&mu_);
  // Taken before the sweep, so keys dropped below still count: three keys, two of them emptied,
  // return 3.
  const size_t keys = holders_.size();
  for (auto it = holders_.begin(); it != holders_.end();) {
    // The predicate runs with the mutex held, so it must not call back into the tracker.
    absl::erase_if(it->second, removed);
    if (it->second.empty()) {
      // The post-increment steps past the element before erase invalidates its iterator.
      holders_.erase(it++);
    } else {
      ++it;
    }
  }
  return keys;
}

std::vector<store::loading::ReplicaKey> RefTracker::keys() const {
  absl::MutexLock lock(&mu_);
  std::vector<store::loading::ReplicaKey> out;
  out.reserve(holders_.size());
  for (const auto& [key, owners] : holders_) out.push_back(key);
  return out;
}

std::vector<int32_t> RefTracker::holders(const store::loading::ReplicaKey& key) const {
  absl::MutexLock lock(&mu_);
  auto it = holders_.find(key);
  if (it == holders_.end()) return {};
  // Owners with one pid but different start times fold into one here, so this list can be shorter
  // than holder_count.
  absl::flat_hash_set<int32_t> pids;
  for (const common::ProcessOwner& owner : it->second) pids.insert(owner.pid);
  return std::vector<int32_t>(pids.begin(), pids.end());
}

std::vector<common::ProcessOwner> RefTracker::holder_owners(
    const store::loading::ReplicaKey& key) const {
  absl::MutexLock lock(&mu_);
  auto it = holders_.find(key);
  if (it == holders_.end()) return {};
  return std::vector<common::ProcessOwner>(it->second.begin(), it->second.end());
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
