#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/store/records/device_key.h"
#include "core/store/records/replica_key.h"

namespace marrowgate::store::replica {
class Replica;
}  // namespace marrowgate::store::replica

namespace marrowgate::store::runtime {

// The daemon's one table of loaded replicas: each key maps to the shared replica object that holds
// the bytes. One replica object may sit under several keys (a view key and its base key, say).
// Besides lookup by key it lists the keys of an artifact, of a device, and all replicas least
// recently used first; every registration and lookup stamps the entry's last access.
//
// Thread-safety: any thread. One mutex guards everything and is held for each whole operation;
// nothing is called out of the registry while it is held. Results are copies.
class ReplicaInstanceRegistry {
 public:
  using Clock = std::chrono::system_clock;
  using ReplicaPtr = std::shared_ptr<replica::Replica>;

  // Held by value in one dense vector; removal fills the hole with the last entry.
  struct Entry {
    loading::ReplicaKey key;
    ReplicaPtr replica;  // never null
    Clock::time_point last_access;
    uint64_t artifact_slot = 0;  // position of this entry's index in its artifact's list
    uint64_t device_slot = 0;    // position of this entry's index in its device's list
  };

  // `now` stamps last access; the system clock when not given (tests hand in their own).
  explicit ReplicaInstanceRegistry(std::function<Clock::time_point()> now = nullptr);

  ReplicaInstanceRegistry(const ReplicaInstanceRegistry&) = delete;
  ReplicaInstanceRegistry& operator=(const ReplicaInstanceRegistry&) = delete;

  // AlreadyExists "Instance already registered" when the key is present (nothing changes);
  // InvalidArgument for a null replica.
  absl::Status register_instance(const loading::ReplicaKey& key, ReplicaPtr replica);
  // NotFound "Replica not found" when absent; refreshes the entry's last access.
  absl::StatusOr<ReplicaPtr> find(const loading::ReplicaKey& key);
  // Keys of the artifact's (device's) entries, refreshed; in no promised order; empty when none.
  std::vector<loading::ReplicaKey> find_by_artifact(std::string_view artifact_id);
  std::vector<loading::ReplicaKey> find_by_device(const DeviceKey& device);
  // One key per distinct replica object (the one of its entries used most recently; on equal
  // times the first met), oldest first. Refreshes nothing.
  std::vector<loading::ReplicaKey> list_by_last_access();
  // The same listing with each key's replica object. Refreshes nothing.
  std::vector<std::pair<loading::ReplicaKey, ReplicaPtr>> list_replicas_by_last_access();
  // Takes the entry out; empty when the key is absent, or when `only` is given and the entry holds
  // another replica object (the key was retired and registered again meanwhile).
  std::optional<std::pair<loading::ReplicaKey, ReplicaPtr>> remove(
      const loading::ReplicaKey& key, const replica::Replica* only = nullptr);
  // Moves every entry out in entry order and leaves the registry empty.
  std::vector<std::pair<loading::ReplicaKey, ReplicaPtr>> take_all();

 private:
  // Overwrites `list[slot]` with the list's last element, pops it and repoints the moved entry.
  void remove_from_list_(std::vector<uint64_t>& list, uint64_t slot, uint64_t Entry::*slot_field)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  std::vector<loading::ReplicaKey> refresh_all_(const std::vector<uint64_t>* list)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const std::function<Clock::time_point()> now_;
  absl::Mutex mutex_;
  std::vector<Entry> entries_ ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<loading::ReplicaKey, uint64_t> by_key_ ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<std::string, std::vector<uint64_t>> by_artifact_ ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<DeviceKey, std::vector<uint64_t>> by_device_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace marrowgate::store::runtime
