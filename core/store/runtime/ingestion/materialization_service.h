#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/records/memory_target.h"
#include "core/store/records/store_engine_options.h"
#include "core/store/runtime/ingestion/materialize_request.h"

namespace marrowgate::common {
class AsyncRuntime;
}  // namespace marrowgate::common

namespace marrowgate::common::memory {
class PinnedBufferPool;
}  // namespace marrowgate::common::memory

namespace marrowgate::store::replica {
class Replica;
}  // namespace marrowgate::store::replica

namespace marrowgate::store::runtime {
class ReplicaInstanceRegistry;
class ViewHashComputer;
}  // namespace marrowgate::store::runtime

namespace marrowgate::store::runtime::ingestion {

// Load options copied unchanged into the configuration of the replicas the service makes.
struct MaterializationLoadOptions {
  StoreEngineOptions::ByteMappingConfig byte_mapping;
  MaterializationStrategySettings strategy;
};

// The routed AUTO load (peers or the global store), supplied by the facade.
using AutoMaterializeFn = std::function<absl::StatusOr<loading::ReplicaHandle>(
    const ResolvedMaterializeRequest& request)>;
// The disk ingestion: canonical artifact id, disk source, target, hints.
using DiskIngestFn = std::function<absl::StatusOr<loading::ReplicaHandle>(
    const std::string& artifact_id, const loading::DiskSource& source,
    const loading::MemoryTarget& target, const loading::MaterializeHints& hints)>;

struct MaterializationDeps {
  ReplicaInstanceRegistry* replica_registry = nullptr;            // required
  std::shared_ptr<common::memory::PinnedBufferPool> pinned_pool;  // required; local copy staging
  std::shared_ptr<common::AsyncRuntime> async_runtime;            // required; for new replicas
  // The chunk size of new replicas, their pinned wait, and (at least 1) the default load streams
  // of a reused replica.
  LoadSettings load;
  uint64_t streaming_buffer_chunks = 1;  // upper bound on the local copy's buffer chunks
  MaterializationLoadOptions load_options;
  // 1: a failed AUTO callback is final (the callback did its own disk fallback).
  uint8_t callback_owns_disk_fallback = 0;
  AutoMaterializeFn auto_callback;  // may be empty
  DiskIngestFn disk_ingest;
  // Where a relative disk source path lives (resolve_artifact_directory); the ingestion reads the
  // same directory.
  std::filesystem::path storage_path;
  std::shared_ptr<ViewHashComputer> view_hash_computer;  // may be null: no view data hash
  // Unregisters a replica and frees its memory; a COPY_ONLY copy that failed is retired with it.
  // Empty: the service takes the key out of the registry and frees the GPU memory itself.
  std::function<absl::Status(const loading::ReplicaKey& key)> retire_replica;
};

// A view whose plan rearranges its bytes (a transpose) is held either transformed by this daemon
// or as gathered for a client that transforms it itself, and both sit under one key: the view id
// names the view, not who transforms it. OK when `replica` holds the layout that a request with
// `skip_view_transform` asks for; FailedPrecondition naming both transform placements otherwise.
// Every road that hands out, refills or copies a registered view replica asks first: taken
// regardless, the other layout would be served to the request as its own bytes (wrong data).
absl::Status check_view_transform_placement(const replica::Replica& replica,
                                            bool skip_view_transform);

// Decides how one resolved replica request gets its bytes, in three stages; a stage that answers
// NotFound hands over to the next, any other answer is final:
//   1. reuse of the replica registered under the destination key (source 3);
//   2. for AUTO requests into a GPU, a copy of a loaded CPU replica of the same artifact and view
//      (source 3);
//   3. the mode: AUTO (routed callback, then disk when allowed), COPY_ONLY (device-to-device copy
//      from a loaded GPU replica), LOAD_ONLY (disk ingestion, source 1).
// A replica still awaiting its verification is never reused nor copied from, and a replica whose
// bytes once passed their check and whose location lost them is filled again through the
// verifying disk ingestion, never by a plain reload. Nor is a view replica held in the other
// transform layout than the request asks for reused, copied from or handed out by any stage.
//
// Thread-safety: no lock and no thread; any number of callers at once. Copies run on the calling
// thread; loads it starts continue on the replica's machinery. Two requests for one destination
// meet at the registry: the loser reuses the winner's replica.
class MaterializationService {
 public:
  // Terminates the process when the registry, the pinned pool or the runtime is missing.
  explicit MaterializationService(MaterializationDeps deps);
  MaterializationService(const MaterializationService&) = delete;
  MaterializationService& operator=(const MaterializationService&) = delete;
  virtual ~MaterializationService();

  virtual absl::StatusOr<loading::ReplicaHandle> materialize_replica(
      const ResolvedMaterializeRequest& request);
  // The disk ingestion of the request as LOAD_ONLY runs it (source 1): InvalidArgument when the
  // hints disallow disk or no disk source is given; an "mi2:" load needs the directory's
  // descriptor to name the same id.
  absl::StatusOr<loading::ReplicaHandle> load_from_disk(const ResolvedMaterializeRequest& request);

  const MaterializationDeps& deps() const { return deps_; }

 private:
  using ReplicaPtr = std::shared_ptr<replica::Replica>;

  // The three stages, in order.
  absl::StatusOr<loading::ReplicaHandle> serve_(const ResolvedMaterializeRequest& request);
  absl::StatusOr<loading::ReplicaHandle> reuse_(const ResolvedMaterializeRequest& request);
  // The registered `replica` fills the request's location again through the verifying disk
  // ingestion of its own directory (source 1); a mismatch fails the request and retires it.
  // NotFound when it has no directory of its own.
  absl::StatusOr<loading::ReplicaHandle> refill_checked_(const ResolvedMaterializeRequest& request,
                                                         const replica::Replica& replica);
  // The disk ingestion of `source` for the request, after the "mi2:" descriptor check.
  absl::StatusOr<loading::ReplicaHandle> ingest_from_disk_(
      const ResolvedMaterializeRequest& request, loading::DiskSource source);
  absl::StatusOr<loading::ReplicaHandle> local_cpu_copy_(const ResolvedMaterializeRequest& request);
  absl::StatusOr<loading::ReplicaHandle> copy_only_(const ResolvedMaterializeRequest& request);
  absl::StatusOr<loading::ReplicaHandle> auto_(const ResolvedMaterializeRequest& request);

  // A registered, verified replica of the request's artifact and view on `kind` whose memory
  // there is loaded (and, for a CPU source, has a host pointer); NotFound when there is none.
  ReplicaPtr find_loaded_source_(const ResolvedMaterializeRequest& request, DeviceKey::Kind kind);
  // A new replica on the target GPU shaped like `source`, filled only by copies.
  absl::StatusOr<ReplicaPtr> create_copy_target_(const ResolvedMaterializeRequest& request,
                                                 const replica::Replica& source, uint64_t size);
  absl::Status copy_cpu_into_gpu_(const ResolvedMaterializeRequest& request,
                                  replica::Replica& source, replica::Replica& destination);
  void retire_(const loading::ReplicaKey& key, replica::Replica& replica);
  loading::ReplicaHandle make_handle_(const ResolvedMaterializeRequest& request,
                                      replica::Replica& replica,
                                      std::shared_ptr<common::ReadySignal<absl::Status>> ready,
                                      uint8_t source) const;

  const MaterializationDeps deps_;
};

// The handle of `replica` registered under `key`, at `location`: the location's ready signal, both
// memory states, for a GPU location its device pointer and IPC handle (zero when unavailable),
// otherwise its host memfd region when it has one; source 3 (local replica). Never fails.
loading::ReplicaHandle make_replica_handle(const loading::ReplicaKey& key,
                                           replica::Replica& replica,
                                           common::memory::MemoryLocation location);

}  // namespace marrowgate::store::runtime::ingestion
