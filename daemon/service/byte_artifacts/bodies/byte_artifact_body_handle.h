#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/common/memory/memory_location.h"
#include "core/store/materialization/dataplane/loaders/artifact_loader.h"
#include "core/store/records/replica_key.h"
#include "core/store/replica/memory_export_registry.h"
#include "core/store/runtime/context/materialize_types.h"

namespace marrowgate::store {
class StoreEngine;
}  // namespace marrowgate::store

namespace marrowgate::daemon {

// What an export of a body is asked for.
struct BodyExportRequest {
  // The location the caller wants the bytes at; kNone: wherever they are.
  common::memory::MemoryLocation preferred_location = common::memory::MemoryLocation::kNone;
  bool remote_source = false;  // peers read it through the communicator
  bool segmented = false;      // the caller takes a segmented export (the only remote form)
};

// What exports a body offers.
struct BodyExportProfile {
  common::memory::MemoryLocation native_location = common::memory::MemoryLocation::kCpu;
  bool local_export = true;
  // Both true exactly when the engine's communication manager runs a communicator.
  bool remote_source_export = false;
  bool segmented_export = false;
};

// One export of a body. Holding it (its keepalive) keeps the export valid: a local export keeps
// the body's core, a remote export the registration with the communicator, which ends once the
// last export and pin of it is gone.
struct BodyExport {
  std::string artifact_id;
  store::loading::ReplicaKey replica_key;
  uint64_t instance_generation = 0;
  common::memory::MemoryLocation location = common::memory::MemoryLocation::kCpu;
  std::optional<store::replica::ChunkExportRecord> remote_export;  // remote exports only
  std::shared_ptr<const void> keepalive;
};

// The shared handle on the store replica that holds a byte artifact's body. Copies share one core
// (the replica's handle, its size, a generation that names this incarnation of the body, the
// state of its remote exports and the pin of publish pre-registration); the core goes with the
// last handle and the last local export of it. Destroying the core neither retires the replica
// nor withdraws a remote export: retire_backing retires, the last holder of a remote export
// withdraws it.
//
// A default handle is empty. Operations that need the body on an empty handle fail with
// FailedPrecondition "BodyHandle is empty"; store engine errors come back unchanged.
//
// Thread-safety: a handle is a value; copies are used from any thread at once. A core keeps at
// most one remote registration per location: concurrent remote exports of one core register once,
// and the withdrawal of a registration whose last export went is serialised with a new export of
// the same location, so it never removes the registration a newer export holds. retire_backing
// makes at most one store call per core. Reads take no lock here.
//
// Lifetime: the store engine must outlive every handle, export and pin.
class BodyHandle {
 public:
  class CoreBacking;

  BodyHandle() = default;

  // A handle on the replica `replica` names, which `store` must have registered. InvalidArgument
  // "BodyHandle requires a replica-backed artifact_id" for a key without an artifact id, the size
  // lookup's error for a replica the engine does not have; only a successful create takes a
  // generation. The core holds `place` (the body's place under the body limit) for its life.
  static absl::StatusOr<BodyHandle> create(store::StoreEngine* store,
                                           store::loading::ReplicaHandle replica,
                                           std::shared_ptr<const void> place = nullptr);

  bool empty() const;
  uint64_t size_bytes() const;           // 0 when empty
  uint64_t instance_generation() const;  // from 1, process-wide; 0 when empty
  // A process-wide empty replica handle when there is no core.
  const store::loading::ReplicaHandle& replica_handle() const;
  // kGpu for a GPU replica, kCpu otherwise (an empty handle too).
  common::memory::MemoryLocation native_location() const;
  // Whether this handle's core exists and nothing else holds it (no copy, no local export).
  bool is_sole_holder() const;
  // Whether the replica has let go of the body's memory at its native location for good (a tier
  // eviction or a release), or the engine no longer has it: its bytes cannot be read through
  // this handle again. False when empty.
  bool memory_released() const;

  absl::StatusOr<BodyExportProfile> export_profile() const;
  // A local export shares the core. A remote export needs the communicator and `segmented`
  // (FailedPrecondition "BodyHandle remote source export is unavailable", "BodyHandle remote
  // source export requires segmented export"); the first one of a location registers the replica
  // for remote reads, later ones share that registration while it is held. A preferred location
  // other than the native one: FailedPrecondition "BodyHandle preferred export location is
  // unavailable". A CPU remote export first drops a publish pin whose expiry has passed.
  absl::StatusOr<BodyExport> export_body(const BodyExportRequest& request) const;
  // Pins `keepalive` (in practice the keepalive of a CPU remote export) until `expires_at`, so that
  // pre-registered readers find the registration; replaces an earlier pin. InvalidArgument
  // "BodyHandle export keepalive is empty", "BodyHandle publish prereg only supports CPU exports".
  absl::Status set_publish_prereg_keepalive(common::memory::MemoryLocation location,
                                            std::shared_ptr<const void> keepalive,
                                            absl::Time expires_at) const;

  // A loader over the replica at its native location.
  absl::StatusOr<std::unique_ptr<store::IArtifactLoader>> open_loader() const;
  // Copies [offset, offset + length) of the body into `destination`. OutOfRange "BodyHandle
  // offset exceeds payload size", "BodyHandle read exceeds payload size"; DataLoss "BodyHandle
  // source terminated before requested range" when the source ends early. Length 0 reads nothing.
  absl::Status read_into(uint64_t offset, void* destination, uint64_t length) const;
  // At most `max_length` bytes from `offset` (shortened at the end of the body).
  absl::StatusOr<std::string> read(uint64_t offset, uint64_t max_length) const;
  absl::StatusOr<std::string> read_all() const;

  // Retires the replica through the engine once per core, whichever copy asks first: OK without a
  // store call when empty or already retired (also while another copy's call runs). Only the
  // first caller sees a failure of its store call; the engine has let go of the key by then, and
  // a later call never retires a newer replica registered under it.
  absl::Status retire_backing() const;

 private:
  explicit BodyHandle(std::shared_ptr<CoreBacking> core) : core_(std::move(core)) {}
  const CoreBacking* live_core_() const;  // null when empty

  std::shared_ptr<CoreBacking> core_;
};

}  // namespace marrowgate::daemon
