#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/common/parallel_leaf_hasher.h"
#include "core/common/path_beneath.h"
#include "core/common/ready_signal.h"
#include "core/store/materialization/dataplane/loaders/p2p_load_options.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "core/store/records/memory_target.h"
#include "core/store/replica/execution_strategy_plan.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/context/materialize_types.h"

namespace marrowgate::store {
struct StoreEngineOptions;
namespace loader::verification {
class SegmentChainHasher;
}  // namespace loader::verification
namespace replica {
class Replica;
}  // namespace replica
namespace runtime {
class ReplicaRuntime;
class RuntimeContext;
struct IngestionResultEvent;
}  // namespace runtime
}  // namespace marrowgate::store

namespace marrowgate::store::materialization::runtime::pipeline {

// The caller's disk source with what source preparation and the metadata stage learned about its
// directory.
struct PreparedDiskSource {
  loading::DiskSource caller_source;  // its path replaced by the directory's real path
  // The directory, opened once beneath the storage path; the load reads nothing of it by name.
  std::shared_ptr<const common::PathBeneath> directory;
  // What the stages open the directory's files through: the descriptor's path of `directory`.
  std::filesystem::path resolved_dir;
  bool has_descriptor = false;         // "artifact_descriptor.json" exists (or the hints say so)
  bool has_safetensors = false;
  std::optional<std::string> schema_version;
  std::optional<std::string> index_multihash;
  std::optional<std::string> data_multihash;  // the descriptor's
  std::optional<std::string> source_index_json;
  std::optional<uint64_t> source_bytes;
};

struct IngestionContext;
using DiskStrategyPlanner =
    std::function<absl::StatusOr<replica::ExecutionStrategyPlan>(const IngestionContext&)>;

// The working record of one ingestion: made empty by the pipeline at the start of a call, filled
// by the context builder, then read and extended by each stage in turn. Belongs to one call on one
// thread. The three engine pointers are not owned and outlive the call.
struct IngestionContext {
  IngestionContext();
  ~IngestionContext();
  IngestionContext(const IngestionContext&) = delete;
  IngestionContext& operator=(const IngestionContext&) = delete;

  int32_t source_kind = 0;  // 0 disk, 1 peer
  std::string request_id;
  std::string publish_context_key;
  std::string artifact_id;
  loading::MemoryTarget target;
  loading::MaterializeHints hints;
  std::optional<int32_t> target_gpu;
  std::string target_gpu_uuid;
  int32_t location_kind = 0;    // 2 GPU, 3 CPU
  int32_t device_ordinal = -1;  // validated GPU ordinal; -1 for a CPU target
  bool is_gpu_target = false;
  std::filesystem::path storage_path;
  uint64_t artifact_chunk_bytes = 0;
  uint32_t load_threads = 0;
  // The readers of a host load from disk (loading::host_load_readers).
  uint32_t host_load_readers = 0;
  int64_t pinned_allocation_timeout_ms = 0;
  const StoreEngineOptions* options = nullptr;
  ::marrowgate::store::runtime::ReplicaRuntime* replica_runtime = nullptr;
  ::marrowgate::store::runtime::RuntimeContext* runtime_context = nullptr;
  DiskStrategyPlanner plan_disk_strategy;
  PreparedDiskSource disk_source;
  loading::P2PLoadOptions p2p_source;
  std::optional<std::string> index_multihash;
  std::optional<std::string> computed_data_multihash;
  std::optional<std::string> view_data_multihash;
  std::optional<std::string> canonical_index_json;
  uint64_t total_size_bytes = 0;  // only grows
  std::optional<view::CompactViewPlan> view_plan;
  std::shared_ptr<replica::Replica> replica;
  std::shared_ptr<common::ReadySignal<absl::Status>> ready_signal;
  std::optional<std::chrono::steady_clock::time_point> started_at;  // set when the stages begin
  bool publish_flag = true;
  // Set by the verification stage once the loaded bytes matched a multihash it trusts.
  bool bytes_verified = false;

  // Hashes the host region's leaves while the load fills it; made by the allocation stage for a
  // host load whose full digest the verification stage will compute, finished (or dropped) there.
  std::shared_ptr<common::ParallelLeafHasher> load_hasher;
  const void* load_hasher_base = nullptr;  // the region the hasher reads
  // Hashes the verification metadata's chains of the host region while the load fills it; made
  // by the allocation stage when the verification stage will check or record the artifact's
  // verification metadata, finished (or dropped) there.
  std::shared_ptr<loader::verification::SegmentChainHasher> chain_hasher;

  // Raises total_size_bytes to `n`.
  void raise_size(uint64_t n) {
    if (n > total_size_bytes) total_size_bytes = n;
  }

  // Fills `*event` (when not null) with the outcome of this ingestion.
  void record_result(const absl::Status& status, const loading::ReplicaHandle* handle,
                     ::marrowgate::store::runtime::IngestionResultEvent* event) const;
};

}  // namespace marrowgate::store::materialization::runtime::pipeline
