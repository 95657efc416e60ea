#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/materialization/control/source_selection.h"
#include "core/store/materialization/dataplane/loaders/p2p_load_options.h"
#include "core/store/records/memory_target.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/context/materialize_types.h"
#include "core/store/runtime/context/runtime_context.h"

namespace grpc {
class ChannelCredentials;
}  // namespace grpc

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::store::materialization::control {

// What source selection needs of the code that owns the ingestion machinery (the
// materialization facade): the two ingestions, the communicator handles of a peer load, and
// publication of a loaded replica. Called from the selecting thread; implementations are
// thread-safe.
class MaterializationBackend {
 public:
  virtual ~MaterializationBackend() = default;

  // Loads `artifact_id` from an artifact directory into a new replica on `target`.
  virtual absl::StatusOr<loading::ReplicaHandle> ingest_from_disk(
      const std::string& artifact_id, const loading::DiskSource& source,
      const loading::MemoryTarget& target, const loading::MaterializeHints& hints) = 0;
  // Loads `artifact_id` from a peer daemon's memory as `options` describe it.
  virtual absl::StatusOr<loading::ReplicaHandle> ingest_from_p2p(
      const std::string& artifact_id, const loading::P2PLoadOptions& options,
      const loading::MemoryTarget& target, const loading::MaterializeHints& hints) = 0;
  // Adds this daemon's communicator engine and published handle to `options` when
  // communication is enabled; leaves them unchanged otherwise.
  virtual void populate_transfer_context(loading::P2PLoadOptions& options) = 0;
  // Registers the handle's replica (or `view_id` of it) with the global store.
  virtual absl::Status record_view_residency(const loading::ReplicaHandle& handle,
                                             std::optional<std::string> view_id,
                                             const std::string& detail) = 0;
};

// What one AUTO materialization selects its source with. Built per call by the facade.
struct MaterializationOrchestrationContext {
  MaterializationBackend* backend = nullptr;                     // required, not owned
  std::shared_ptr<components::IGlobalStoreClient> global_store;  // required
  ::marrowgate::store::runtime::RegistrationIdentity identity;   // this daemon, as registered
  // Credentials of the channels to peer daemons' APIs; null: insecure channels.
  std::shared_ptr<grpc::ChannelCredentials> peer_channel_credentials;
  // The steady clock of deadlines and budgets; empty: std::chrono::steady_clock. For tests.
  std::function<SteadyTime()> clock;
};

}  // namespace marrowgate::store::materialization::control
