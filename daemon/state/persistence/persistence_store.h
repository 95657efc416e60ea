#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "core/common/memory/memory_location.h"
#include "core/store/records/device_key.h"
#include "core/store/records/replica_key.h"

namespace marrowgate::daemon {

// What the persistence manager needs of the store engine: where an artifact's replicas are, their
// state and size, a loaded replica's bytes held for a part write, and an artifact's canonical
// index. The store engine implements it (daemon/app); tests use an in-memory fake. Thread-safe.
class IPersistenceStore {
 public:
  // A loaded replica's bytes, kept (pages pinned, GPU memory referenced) while `hold` lives: a
  // retire or unload meanwhile frees nothing under the reader.
  struct HeldReplica {
    const void* base = nullptr;  // host address, or device address of a GPU replica
    common::memory::MemoryLocation location = common::memory::MemoryLocation::kCpu;
    int32_t device_id = -1;  // -1 for a host replica
    uint64_t size = 0;
    std::shared_ptr<const void> hold;
  };

  virtual ~IPersistenceStore() = default;

  // The devices that hold a resident replica of the artifact (any view), host first.
  virtual std::vector<store::DeviceKey> find_resident_locations(std::string_view artifact_id) = 0;
  // The memory state byte of the key at its GPU (`gpu`) or CPU location; 0 when unknown.
  virtual int get_replica_memory_state(const store::loading::ReplicaKey& key, bool gpu) = 0;
  virtual absl::StatusOr<uint64_t> get_replica_size(const store::loading::ReplicaKey& key) = 0;
  // A ready loaded replica of the artifact, a host one before a GPU one, held. NotFound "replica
  // for artifact <id> not found" without one, else the last failure met.
  virtual absl::StatusOr<HeldReplica> hold_loaded_replica(std::string_view artifact_id) = 0;
  // The artifact's canonical tensor index (a local replica's, else the global store's).
  virtual absl::StatusOr<std::string> get_canonical_index_json(std::string_view artifact_id) = 0;
};

}  // namespace marrowgate::daemon
