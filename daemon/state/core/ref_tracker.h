#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/synchronization/mutex.h"
#include "core/common/process_owner.h"
#include "core/store/records/replica_key.h"

namespace marrowgate::daemon {

// Which client processes hold a reference on a loaded replica. A process that receives a handle
// to a replica is entered as a holder of its key and leaves when it releases the handle, unloads
// the replica or exits. A replica with a holder is in use: eviction never unloads it. Keys are
// compared on every field (view and device included). A key is present only while it has at
// least one holder. Thread-safe: every operation is atomic under one mutex and returns copies;
// a caller that reads twice may see the set change in between.
//
// A holder is an owner, a process (pid and start time): the pid forms act for the process that
// the pid names now, so the exit of a dead process under a reused pid drops only its own
// references, never those of the live process that took its pid.
class RefTracker {
 public:
  void add_ref(const store::loading::ReplicaKey& key, const common::ProcessOwner& owner);
  void add_ref(const store::loading::ReplicaKey& key, int32_t pid) {
    add_ref(key, common::current_owner(pid));
  }
  // Drops the key with its last holder; an absent key or owner changes nothing.
  void remove_ref(const store::loading::ReplicaKey& key, const common::ProcessOwner& owner);
  void remove_ref(const store::loading::ReplicaKey& key, int32_t pid) {
    remove_ref(key, common::current_owner(pid));
  }
  // Drops every reference of the owners `removed` selects. Returns how many keys it looked at.
  size_t remove_owners(const std::function<bool(const common::ProcessOwner&)>& removed);

  std::vector<store::loading::ReplicaKey> keys() const;
  // The pids of the key's holders, each once, in no particular order; empty for an absent key.
  std::vector<int32_t> holders(const store::loading::ReplicaKey& key) const;
  std::vector<common::ProcessOwner> holder_owners(const store::loading::ReplicaKey& key) const;
  size_t holder_count(const store::loading::ReplicaKey& key) const;
  bool has_holders(const store::loading::ReplicaKey& key) const;

 private:
  mutable absl::Mutex mu_;
  absl::flat_hash_map<store::loading::ReplicaKey, absl::flat_hash_set<common::ProcessOwner>>
      holders_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon
