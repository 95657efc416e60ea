#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "core/store/device_key.h"
#include "core/store/store_engine_options.h"

namespace marrowgate::store::components {
class DeviceManager;
}  // namespace marrowgate::store::components

namespace marrowgate::store::runtime {
class ReplicaRuntime;
class RuntimeContext;
}  // namespace marrowgate::store::runtime

namespace marrowgate::store::runtime::ingestion {
class IngestionRuntime;
}  // namespace marrowgate::store::runtime::ingestion

namespace marrowgate::store::loading {
enum class MaterializeMode : uint8_t;
struct DiskSource;
struct MaterializeHints;
struct ReplicaHandle;
}  // namespace marrowgate::store::loading

namespace marrowgate::store::runtime::metadata {
class MetadataGateway;
}  // namespace marrowgate::store::runtime::metadata

namespace marrowgate::store {

class RuntimeEnv;

// The daemon's one store facade. The process entry builds exactly one (held by a shared pointer)
// after the communication manager, the global store client and the asynchronous runtime, which
// it passes in through the options. The engine builds and starts the runtime context, then the
// replica runtime, the metadata gateway and the ingestion runtime; a context that cannot start
// stops the process. Destruction clears every replica's memory, shuts the context down once and
// destroys the components in reverse order.
//
// Thread-safety: construction and destruction on one thread; every other call from any thread.
// The engine holds no lock and starts no thread of its own; its components serialise what they
// need.
class StoreEngine {
 public:
  explicit StoreEngine(StoreEngineOptions options);
  StoreEngine(const StoreEngine&) = delete;
  StoreEngine& operator=(const StoreEngine&) = delete;
  ~StoreEngine();

  const StoreEngineOptions& options() const { return options_; }
  const std::filesystem::path& storage_path() const { return storage_path_; }
  // The option, or 256 MiB when it is 0.
  uint64_t artifact_chunk_bytes() const { return artifact_chunk_bytes_; }

  // The runtime context's device table, reached through the replica runtime.
  components::DeviceManager& device_manager() const;
  runtime::ingestion::IngestionRuntime& ingestion_runtime() const { return *ingestion_runtime_; }
  // Materializes a replica of the hints' artifact on `target` through the ingestion runtime.
  absl::StatusOr<loading::ReplicaHandle> materialize_replica(
      const DeviceKey& target, loading::MaterializeMode mode,
      const loading::MaterializeHints& hints, std::optional<loading::DiskSource> disk_source);
  // The components themselves, for the engine's operations and tests.
  runtime::RuntimeContext* runtime_context() const;
  runtime::ReplicaRuntime& replica_runtime() const { return *replica_runtime_; }
  runtime::metadata::MetadataGateway& metadata_gateway() const { return *metadata_gateway_; }

  // Stores this worker's identity in the runtime context.
  void set_registration_identity(std::string worker_id, std::string node_id,
                                 std::string node_address, int32_t grpc_port, int32_t p2p_port);
  // Releases the memory of every registered replica: 0, or -1 when a release failed.
  int32_t clear_mem();

 private:
  // Declaration order is construction order; destruction runs the other way.
  StoreEngineOptions options_;
  std::filesystem::path storage_path_;
  uint64_t memory_pool_size_ = 0;
  uint64_t artifact_chunk_bytes_ = 0;
  int32_t io_threads_ = 0;
  uint64_t tx_slice_bytes_ = 0;
  uint64_t pinned_allocation_timeout_ms_ = 0;
  std::unique_ptr<RuntimeEnv> runtime_env_;
  std::unique_ptr<runtime::ReplicaRuntime> replica_runtime_;
  std::unique_ptr<runtime::metadata::MetadataGateway> metadata_gateway_;
  std::unique_ptr<runtime::ingestion::IngestionRuntime> ingestion_runtime_;
};

}  // namespace marrowgate::store
