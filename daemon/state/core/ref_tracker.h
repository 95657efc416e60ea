#pragma once

#include <cstdint>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/synchronization/mutex.h"
#include "core/store/records/replica_key.h"

namespace marrowgate::daemon {

// Which client processes hold a reference on a loaded replica. A process that receives a handle
// to a replica is entered as a holder of its key and leaves when it releases the handle, unloads
// the replica or exits. A replica with a holder is in use: eviction never unloads it. Keys are
// compared on every field (view and device included). A key is present only while it has at
// least one holder. Thread-safe: every operation is atomic under one mutex and returns copies;
// a caller that reads twice may see the set change in between.
class RefTracker {
 public:
  void add_ref(const store::loading::ReplicaKey& key, int32_t pid);
  // Drops the key with its last holder; an absent key or pid changes nothing.
  void remove_ref(const store::loading::ReplicaKey& key, int32_t pid);

  std::vector<store::loading::ReplicaKey> keys() const;
  // The key's holder pids, in no particular order; empty for an absent key.
  std::vector<int32_t> holders(const store::loading::ReplicaKey& key) const;
  size_t holder_count(const store::loading::ReplicaKey& key) const;
  bool has_holders(const store::loading::ReplicaKey& key) const;

 private:
  mutable absl::Mutex mu_;
  absl::flat_hash_map<store::loading::ReplicaKey, absl::flat_hash_set<int32_t>> holders_
      ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon
