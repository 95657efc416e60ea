/*
 * Keeps loaded replicas in one dense vector, with a key map and per-artifact and per-device lists
 * that refer to entries by their position in that vector. Registration appends an entry and
 * records its position in all three indexes, while each entry remembers its slot in both lists.
 * Removal can therefore patch the indexes without scanning, by moving the last element into the
 * gap. Positions change when entries are removed, so they are used only under the mutex, and
 * callers receive keys and shared pointers instead.
 */
#include "core/store/runtime/context/replica_instance_registry.h"

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "core/common/string_view.h"

namespace marrowgate::store::runtime {

using loading::ReplicaKey;

ReplicaInstanceRegistry::ReplicaInstanceRegistry(std::function<Clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return Clock::now(); }) {}

absl::Status ReplicaInstanceRegistry::register_instance(const ReplicaKey& key, ReplicaPtr replica) {
  if (replica == nullptr) return absl::InvalidArgumentError("Replica must not be null");
  const Clock::time_point now = now_();
  absl::MutexLock lock(&mutex_);
  // Checked before the `operator[]` calls below, which create missing lists, so a refused
  // duplicate leaves no empty list behind.
  if (by_key_.contains(key)) return absl::AlreadyExistsError("Instance already registered");
  const uint64_t position = entries_.size();
  std::vector<uint64_t>& artifact_list = by_artifact_[key.artifact_id];
  std::vector<uint64_t>& device_list = by_device_[key.device];
  // The list sizes are read before the pushes below, so they equal the slots this position is
  // about to take: with two entries already listed for the artifact, `artifact_slot` is 2.
  entries_.push_back(Entry{key, std::move(replica), now, artifact_list.size(), device_list.size()});
  by_key_.emplace(key, position);
  artifact_list.push_back(position);
  device_list.push_back(position);
  return absl::OkStatus();
}

absl::StatusOr<ReplicaInstanceRegistry::ReplicaPtr> ReplicaInstanceRegistry::find(
    const ReplicaKey& key) {
  const Clock::time_point now = now_();
  absl::MutexLock lock(&mutex_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return absl::NotFoundError("Replica not found");
  Entry& entry = entries_[it->second];
  entry.last_access = now;
  return entry.replica;
}

// A null `list` means the artifact or device has no entries. All keys of one call get the same
// timestamp.
std::vector<ReplicaKey> ReplicaInstanceRegistry::refresh_all_(const std::vector<uint64_t>* list) {
  std::vector<ReplicaKey> keys;
  if (list == nullptr) return keys;
  const Clock::time_point now = now_();
  keys.reserve(list->size());
  for (uint64_t position : *list) {
    Entry& entry = entries_[position];
    entry.last_access = now;
    keys.push_back(entry.key);
  }
  return keys;
}

std::vector<ReplicaKey> ReplicaInstanceRegistry::find_by_artifact(std::string_view artifact_id) {
  absl::MutexLock lock(&mutex_);
  auto it = by_artifact_.find(common::av(artifact_id));
  return refresh_all_(it == by_artifact_.end() ? nullptr : &it->second);
}

std::vector<ReplicaKey> ReplicaInstanceRegistry::find_by_device(const DeviceKey& device) {
  absl::MutexLock lock(&mutex_);
  auto it = by_device_.find(device);
  return refresh_all_(it == by_device_.end() ? nullptr : &it->second);
}

std::vector<ReplicaKey> ReplicaInstanceRegistry::list_by_last_access() {
  std::vector<ReplicaKey> keys;
  for (auto& [key, replica] : list_replicas_by_last_access()) keys.push_back(std::move(key));
  return keys;
}

std::vector<std::pair<ReplicaKey, ReplicaInstanceRegistry::ReplicaPtr>>
ReplicaInstanceRegistry::list_replicas_by_last_access() {
  absl::MutexLock lock(&mutex_);
  // Per replica object, the index (into `kept`) of the entry used most recently.
  absl::flat_hash_map<const replica::Replica*, size_t> newest;
  // The entry pointers stay valid because the mutex is held and `entries_` does not change until
  // the copies are made.
  std::vector<std::pair<Clock::time_point, const Entry*>> kept;
  for (const Entry& entry : entries_) {
    auto [it, inserted] = newest.try_emplace(entry.replica.get(), kept.size());
    if (inserted) {
      kept.emplace_back(entry.last_access, &entry);
    } else if (entry.last_access > kept[it->second].first) {
      kept[it->second] = {entry.last_access, &entry};
    }
  }
  // Entries with equal times keep the order in which their replica objects were first met.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<ReplicaKey, ReplicaPtr>> out;
  out.reserve(kept.size());
  for (const auto& [time, entry] : kept) out.emplace_back(entry->key, entry->replica);
  return out;
}

// The member pointer selects which slot to repair, so one routine serves both lists. For example,
// removing slot 0 from [4, 7, 9] gives [9, 7], and entry 9 then records slot 0.
void ReplicaInstanceRegistry::remove_from_list_(std::vector<uint64_t>& list, uint64_t slot,
                                                uint64_t Entry::*slot_field) {
  const uint64_t moved = list.back();
  list[slot] = moved;
  list.pop_back();
  // When the removed element was the last one, `moved` is the removed entry itself; its slot is
  // of no further use.
  if (slot < list.size()) entries_[moved].*slot_field = slot;
}

std::optional<std::pair<ReplicaKey, ReplicaInstanceRegistry::ReplicaPtr>>
ReplicaInstanceRegistry::remove(const ReplicaKey& key, const replica::Replica* only) {
  absl::MutexLock lock(&mutex_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  const uint64_t position = it->second;
  Entry& entry = entries_[position];
  // Tested before any index is touched, so a mismatch changes nothing.
  if (only != nullptr && entry.replica.get() != only) return std::nullopt;

  // Both lists are repaired while every entry is still at its old position, because
  // `remove_from_list_` writes through those positions. Emptied lists are erased.
  auto artifact_it = by_artifact_.find(entry.key.artifact_id);
  remove_from_list_(artifact_it->second, entry.artifact_slot, &Entry::artifact_slot);
  if (artifact_it->second.empty()) by_artifact_.erase(artifact_it);
  auto device_it = by_device_.find(entry.key.device);
  remove_from_list_(device_it->second, entry.device_slot, &Entry::device_slot);
  if (device_it->second.empty()) by_device_.erase(device_it);
  by_key_.erase(it);

  // The key is moved out only now, since the lookups above still read it.
  std::pair<ReplicaKey, ReplicaPtr> result(std::move(entry.key), std::move(entry.replica));
  const uint64_t last = entries_.size() - 1;
  // With five entries, removing position 1 moves entry 4 there, and its three index records must
  // then say 1. Removing the last entry skips this: `by_key_[moved.key]` would otherwise insert
  // into the map again.
  if (position != last) {
    Entry& moved = entries_[position];
    moved = std::move(entries_[last]);
    by_key_[moved.key] = position;
    by_artifact_[moved.key.artifact_id][moved.artifact_slot] = position;
    by_device_[moved.key.device][moved.device_slot] = position;
  }
  entries_.pop_back();
  return result;
}

std::vector<std::pair<ReplicaKey, ReplicaInstanceRegistry::ReplicaPtr>>
ReplicaInstanceRegistry::take_all() {
  absl::MutexLock lock(&mutex_);
  std::vector<std::pair<ReplicaKey, ReplicaPtr>> all;
  all.reserve(entries_.size());
  for (Entry& entry : entries_) all.emplace_back(std::move(entry.key), std::move(entry.replica));
  entries_.clear();
  by_key_.clear();
  by_artifact_.clear();
  by_device_.clear();
  return all;
}

}  // namespace marrowgate::store::runtime
