#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/loaders/p2p_load_options.h"
#include "core/store/materialization/runtime/pipeline/allocation_stage.h"
#include "core/store/materialization/runtime/pipeline/ingestion_context.h"
#include "core/store/records/memory_target.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/context/materialize_types.h"

namespace marrowgate::store::materialization::runtime::pipeline {

// Brings one artifact into a new replica on a target device, from an artifact directory or from
// a peer daemon, through a fixed sequence of stages over one IngestionContext: source
// preparation, metadata, allocation, verification, handle. The call and every stage run under
// trace scopes (the thread's trace ids come back on every path); the peer path also under the
// span "StoreEngine/P2PIngest". When asked, the outcome fills an IngestionResultEvent.
//
// A replica whose bytes fail verification is retired (through the replica services) before the
// call returns, and a new replica is marked as pending verification until it has passed, so that
// nothing serves it before. The pipeline keeps no state between calls; several may run at once
// on different threads. The engine pointers of the config are not owned and outlive it.
class IngestionPipeline {
 public:
  struct Config {
    std::filesystem::path storage_path;
    LoadSettings load;
    const StoreEngineOptions* options = nullptr;
    ::marrowgate::store::runtime::ReplicaRuntime* replica_runtime = nullptr;
    ::marrowgate::store::runtime::RuntimeContext* runtime_context = nullptr;
    DiskStrategyPlanner plan_disk_strategy;
    // What the stages ask of the replica runtime: taken from `replica_runtime` unless the caller
    // hands in its own (tests do).
    AllocationServices replica_services;
    // Called on the ingesting thread when the verification stage accepted the bytes, just before
    // they are marked as passed (tests act there, e.g. retire the replica meanwhile).
    std::function<void(const IngestionContext&)> before_pass;
    // Called on the ingesting thread once the load ended, before the verification stage, while
    // the hashing that ran beside the load may still read the bytes (tests act there).
    std::function<void(const IngestionContext&)> before_verification;
  };

  explicit IngestionPipeline(Config config);
  virtual ~IngestionPipeline();

  virtual absl::StatusOr<loading::ReplicaHandle> ingest_from_disk_internal(
      const std::string& artifact_id, const loading::DiskSource& source,
      const loading::MemoryTarget& target, const loading::MaterializeHints& hints, bool publish,
      ::marrowgate::store::runtime::IngestionResultEvent* result, std::string* request_id,
      const std::string& publish_context_key);

  virtual absl::StatusOr<loading::ReplicaHandle> ingest_from_p2p_internal(
      const std::string& artifact_id, const loading::P2PLoadOptions& source,
      const loading::MemoryTarget& target, const loading::MaterializeHints& hints, bool publish,
      ::marrowgate::store::runtime::IngestionResultEvent* result, std::string* request_id,
      const std::string& publish_context_key);

  const Config& config() const { return config_; }

 private:
  absl::Status build_ingestion_context(IngestionContext& ctx, int32_t source_kind,
                                       std::string request_id, const std::string& artifact_id,
                                       const loading::MemoryTarget& target,
                                       const loading::MaterializeHints& hints, bool publish,
                                       const std::string& publish_context_key) const;
  // Allocation, verification and handle; a replica that fails verification is retired.
  absl::StatusOr<loading::ReplicaHandle> run_load_stages_(IngestionContext& ctx) const;

  const Config config_;
};

// max(1, io_threads), capped by a non-zero `load_streams`.
uint32_t load_parallelism(int32_t io_threads, uint32_t load_streams);

}  // namespace marrowgate::store::materialization::runtime::pipeline
