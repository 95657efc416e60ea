#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/records/device_key.h"
#include "core/store/records/replica_key.h"
#include "core/store/runtime/context/resolved_disk_record.h"
#include "daemon/service/materialization/replica_coverage_report.h"
#include "daemon/state/derived_views/derived_view_exports.h"

namespace marrowgate::store {
struct MemoryTierBudgetSnapshot;
}  // namespace marrowgate::store

namespace marrowgate::store::components {
struct ViewMetadataRecord;
}  // namespace marrowgate::store::components

namespace marrowgate::store::loading {
enum class MaterializeMode : uint8_t;
struct DiskSource;
struct MaterializeHints;
struct ReplicaHandle;
}  // namespace marrowgate::store::loading

namespace marrowgate::daemon {

// What the replica materialization service needs of the store engine. The engine implements it
// (through the application's adapter); tests use a fake. Thread-safe.
class IReplicaRequestStore {
 public:
  virtual ~IReplicaRequestStore() = default;

  virtual absl::StatusOr<store::loading::ReplicaHandle> materialize_replica(
      const store::DeviceKey& target, store::loading::MaterializeMode mode,
      const store::loading::MaterializeHints& hints,
      std::optional<store::loading::DiskSource> disk_source) = 0;
  // A local replica's canonical index, else the global store's.
  virtual absl::StatusOr<std::string> get_canonical_index_json(std::string_view artifact_id) = 0;
  virtual absl::StatusOr<store::components::ViewMetadataRecord> get_view_metadata(
      std::string_view artifact_id, std::string_view view_id) = 0;
  // Absent when the engine has no memory tier budget.
  virtual std::optional<store::MemoryTierBudgetSnapshot> memory_tier_budget_snapshot() = 0;
  // The global store's id of a registered replica; none when it has none.
  virtual std::optional<std::string> get_global_replica_id(const store::loading::ReplicaKey& key) {
    return std::nullopt;
  }
  // Up to `length` bytes at `offset` of a loaded host replica, read in place (fewer only at its
  // end).
  virtual absl::StatusOr<std::string> read_host_replica(const store::loading::ReplicaKey& key,
                                                        uint64_t offset, uint64_t length) {
    return absl::UnimplementedError("host replica reads are not available");
  }
  // What the engine knows of the replica's remote export.
  virtual absl::StatusOr<ReplicaExportState> replica_export_state(
      const store::loading::ReplicaKey& key) {
    return absl::UnimplementedError("replica export state is not available");
  }
};

// What a request's artifact resolves to on disk (a standalone disk path, a mounted source, a
// local import, a client-id binding), as the request disk sources report it.
struct RequestDiskResolution {
  std::string artifact_id;  // the resolved id (a binding's target when one applied)
  std::optional<std::string> requested_artifact_id;  // the id as given, when a binding replaced it
  std::optional<std::string> bound_artifact_id;
  bool global_store_connected = false;
  std::optional<std::string> disk_path;
  // The artifact has a source-registry entry (a local import or a mounted source): its directory,
  // not the store engine, is the authority on its canonical index.
  bool source_entry_present = false;
  // The id the entry names as carrying the same content, when it names one.
  std::optional<std::string> trusted_content_artifact_id;
  // The local-import record of the artifact: what the import learned of its directory (the
  // multihashes it recorded, its canonical index, sizes, tensor awareness).
  std::optional<store::loading::ResolvedDiskRecord> local_import;
  std::optional<bool> local_import_tensor_aware;
};

// What the disk readers found at a request's disk path.
struct RequestDiskDescription {
  bool descriptor_present = false;
  std::optional<std::string> descriptor_artifact_id;
  bool safetensors = false;
  std::optional<bool> tensor_aware;  // the metadata capability; absent: not known
  // The descriptor's fields and the probe's canonical index and sizes.
  store::loading::ResolvedDiskRecord record;
};

// The request disk sources the replica materialization service resolves through. Thread-safe.
class IRequestDiskSources {
 public:
  virtual ~IRequestDiskSources() = default;
  // Resolves the selection's artifact id. `allow_disk` and `requester_is_local` gate disk paths.
  virtual absl::StatusOr<RequestDiskResolution> resolve(std::string_view artifact_id,
                                                        bool allow_disk,
                                                        bool requester_is_local) = 0;
  // Reads the descriptor and probes the directory; with `verify_checksums` a present descriptor
  // is checked against the directory's index.
  virtual absl::StatusOr<RequestDiskDescription> describe(const std::string& disk_path,
                                                          bool verify_checksums) = 0;
};

}  // namespace marrowgate::daemon
