#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "daemon/service/materialization/replica_request_store.h"

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

class SourceRegistry;
struct SourceRegistryEntry;

// What a local-import or mounted-source entry recorded of its directory, as a disk record: the
// descriptor's presence, both indexes, the multihashes and whether its data is safetensors files.
store::loading::ResolvedDiskRecord source_entry_disk_record(const SourceRegistryEntry& entry);

// The request disk sources over the daemon's source registry, the storage path and the global
// store: mounted sources, local imports (offered to local requesters only) and managed
// shared-disk copies; descriptors read and checked at the resolved directory. Stateless beyond
// its collaborators, which lock themselves; thread-safe.
class RegistryRequestDiskSources final : public IRequestDiskSources {
 public:
  // `registry` outlives this; `global_store` may be empty.
  RegistryRequestDiskSources(std::shared_ptr<store::components::IGlobalStoreClient> global_store,
                             SourceRegistry* registry, std::filesystem::path storage_path);

  absl::StatusOr<RequestDiskResolution> resolve(std::string_view artifact_id, bool allow_disk,
                                                bool requester_is_local) override;
  absl::StatusOr<RequestDiskDescription> describe(const std::string& disk_path,
                                                  bool verify_checksums) override;

 private:
  const std::shared_ptr<store::components::IGlobalStoreClient> global_store_;
  SourceRegistry* const registry_;
  // The weakly canonical storage path (its lexical form when that cannot be computed).
  const std::filesystem::path storage_path_;
};

}  // namespace marrowgate::daemon
