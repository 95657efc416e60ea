/*
 * Provides the steps from which a load into caller-given target storage is put together: checking
 * the source policy and which services are reachable, sizing and describing the storages, opening
 * a disk or peer loader, and mapping source bytes onto the target. Others prepare a collective
 * request, copy its statistics into the result and report a transport grant's outcome. The
 * functions hold no state between calls. Failures that stop a load are returned as a status, while
 * losing the collective path or the peer fallback, or failing to report a grant, is only logged or
 * given as a reason.
 */
#include "core/store/runtime/ingestion/target_source_loaders.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/store/components/global_store_support.h"
#include "core/store/materialization/dataplane/sources/communicator_remote_reader.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/ingestion/facade/byte_sources.h"
#include "core/store/runtime/metadata/artifact_id.h"
#include "glog/logging.h"

namespace marrowgate::store::runtime::ingestion {

// An enabled transform that lists no tensors counts as no transform.
bool needs_server_transform(const materialization::view::CompactViewPlan& plan) {
  return plan.transform.enabled && !plan.transform.tensors.empty();
}

// A timeout that is not positive means 30000 ms, and a positive request budget can only shorten
// the wait. Timeout 0 with budget 5000 gives 5000; timeout 2000 with budget 5000 gives 2000.
uint32_t transport_wait_ms(const loading::MaterializeHints& hints) {
  int64_t wait = hints.transport_wait_timeout_ms > 0 ? hints.transport_wait_timeout_ms : 30000;
  if (hints.request_budget_ms > 0 && hints.request_budget_ms < wait) wait = hints.request_budget_ms;
  // The wait is already positive here, so it is the upper bound that matters: without it a value
  // above 4294967295 would wrap in the cast below.
  wait = std::clamp<int64_t>(wait, 1, std::numeric_limits<uint32_t>::max());
  return static_cast<uint32_t>(wait);
}

// Yields one span per storage, in the same order. The spans only point at the memory, so the
// storages' owner must keep it alive while they are in use. Lengths are not checked here.
std::vector<loader::GpuStorageSpan> gpu_storage_spans(
    const std::vector<TargetStorageBinding>& storages) {
  std::vector<loader::GpuStorageSpan> spans;
  for (const TargetStorageBinding& storage : storages) {
    spans.push_back(
        {reinterpret_cast<void*>(static_cast<uintptr_t>(storage.base_ptr)), storage.length});
  }
  return spans;
}

loader::TargetLayoutGpuSink::Config target_sink_config(std::vector<loader::GpuStorageSpan> storages,
                                                       int32_t device_id) {
  loader::TargetLayoutGpuSink::Config config;
  config.storages = std::move(storages);
  config.device_id = device_id;
  config.inflight_limit_enabled = true;
  // 512 MiB, set together with the limit of two copies.
  config.max_inflight_bytes = 536870912;
  config.max_inflight_copies = 2;
  return config;
}

// Compiles the map or reuses a program already held for this key, then builds the source from
// both. The path label is part of the key, so the same mapping settings under another label make a
// different key.
absl::StatusOr<std::unique_ptr<loader::ByteRangeMappedSource>> make_mapped_source(
    const loader::ByteRangeMap& map, std::vector<std::shared_ptr<loader::SeekableSource>> sources,
    const loader::ByteMappingConfig& byte_mapping, const char* path) {
  absl::StatusOr<std::shared_ptr<const loader::ByteRangeProgram>> program =
      loader::ByteRangeProgram::get_or_compile(loader::ByteRangeProgramKey(byte_mapping, path),
                                               map);
  if (!program.ok()) return program.status();
  loader::ByteRangeMappedSource::Options options;
  options.path = path;
  options.enable_direct_write = byte_mapping.enable_direct_write_at;
  return loader::ByteRangeMappedSource::Create(map, *std::move(program), std::move(sources),
                                               std::move(options));
}

int32_t load_concurrency(int32_t io_threads, const loading::MaterializeHints& hints) {
  int32_t concurrency = std::max<int32_t>(io_threads, 1);
  // A cap of 0 means no cap. With 8 threads, a cap of 3 gives 3 and a cap of 20 leaves 8; zero or
  // negative io_threads count as 1.
  const uint32_t cap = loading::load_stream_cap(hints);
  // Concurrency is at least 1, so the unsigned comparison is exact, and the cap is cast back only
  // when it is smaller than an int32_t value and therefore fits.
  if (cap != 0 && cap < static_cast<uint32_t>(concurrency)) concurrency = static_cast<int32_t>(cap);
  return concurrency;
}

// Refuses an empty list and any zero-length storage, so a returned sum is never 0. The op text
// starts each message to show which operation failed.
absl::StatusOr<uint64_t> sum_target_storage_lengths(
    const std::vector<TargetStorageBinding>& storages, const char* op) {
  if (storages.empty()) {
    return absl::InvalidArgumentError(absl::StrCat(op, " requires at least one target storage"));
  }
  uint64_t sum = 0;
  for (const TargetStorageBinding& storage : storages) {
    if (storage.length == 0) {
      return absl::InvalidArgumentError(absl::StrCat(op, " requires non-empty storage length"));
    }
    // Tested by subtraction because the addition itself would wrap. With a sum 9 below the
    // maximum, a length of 9 still fits and 10 is refused.
    if (storage.length > std::numeric_limits<uint64_t>::max() - sum) {
      return absl::OutOfRangeError(absl::StrCat(op, " storage length overflow"));
    }
    sum += storage.length;
  }
  return sum;
}

// A source policy that fails its check is returned before the context is consulted. An absent or
// disconnected client is not an error here: it is reported in the result for the caller to act on.
absl::StatusOr<TargetReach> target_reach(RuntimeContext& context,
                                         const loading::MaterializeHints& hints) {
  if (absl::Status policy = loading::check_source_preference(
          hints.source_preference, hints.allow_p2p, hints.allow_disk, "source_policy");
      !policy.ok()) {
    return policy;
  }
  TargetReach reach;
  reach.client = context.global_store_client();
  // The null test must come first, as the context may have no client. The flag describes this
  // moment only and does not follow later changes in the connection.
  reach.gs_connected = reach.client != nullptr && reach.client->is_connected();
  reach.communication = context.communication_manager();
  reach.comm_enabled = communication_enabled(reach.communication);
  return reach;
}

replica::MappedCollectiveTargetRequest collective_target_request(
    const loading::MaterializeHints& hints,
    std::shared_ptr<loader::DiskArtifactContext> disk_context,
    const materialization::view::TypedRepresentationWork& work, const loader::ByteRangeMap& map,
    const std::vector<TargetStorageBinding>& storages, uint64_t total_size, int32_t device_id) {
  replica::MappedCollectiveTargetRequest request;
  request.artifact_id = hints.artifact_id;
  // The caller must have checked that the hints carry a collective load group; dereferencing an
  // empty optional here is undefined.
  request.group_id = hints.collective_load_group->group_id;
  request.world_size = hints.collective_load_group->world_size;
  request.rank = hints.collective_load_group->rank;
  request.disk_context = std::move(disk_context);
  request.work = work;
  request.byte_range_map = map;
  request.target.storages = storages;
  request.target.total_size = total_size;
  request.device_id = device_id;
  return request;
}

// The outer optional tells whether the collective path can be used. On nullopt, skip_reason holds
// a short fixed code for the caller; on success it is left untouched.
std::optional<std::shared_ptr<loader::DiskArtifactContext>> collective_disk_context(
    DiskLoader* disk, const char* op, std::string& skip_reason) {
  // A guard no caller reaches: a collective lane runs only for a disk source, and the only loader
  // a disk source is read with is a DiskLoader.
  if (disk == nullptr) {
    skip_reason = "disk_loader_unavailable";
    return std::nullopt;
  }
  absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>> context = disk->shared_context();
  if (!context.ok()) {
    LOG(WARNING) << op << " collective path unavailable: shared_context error=" << context.status();
    skip_reason = "disk_shared_context_unavailable";
    return std::nullopt;
  }
  return *std::move(context);
}

// Overwrites just the collective fields, so whatever else the result already holds is kept.
void record_collective_stats(const replica::CollectiveDiskLoadStats& stats,
                             TargetMaterializationResult& result) {
  result.collective_unique_source_bytes = stats.unique_source_bytes;
  result.collective_peer_transfer_bytes = stats.peer_transfer_bytes;
  result.collective_peak_temporary_bytes = stats.peak_temporary_bytes;
  result.collective_batch_count = stats.batch_count;
  result.collective_dedup_saving_bytes = stats.dedup_saving_bytes;
}

// Closes the grant as succeeded or failed, with the failure's full status text as the detail. An
// error from this report is logged and not returned, so it cannot change the outcome of the load
// itself.
void complete_target_grant(components::IGlobalStoreClient& client, const std::string& transport_id,
                           const absl::Status& outcome) {
  absl::Status done =
      outcome.ok()
          ? client.complete_replica_transport(transport_id,
                                              components::TransportCompletionOutcome::kSuccess, "")
          : client.complete_replica_transport(
                transport_id, components::TransportCompletionOutcome::kFailed, outcome.ToString());
  if (!done.ok()) LOG(WARNING) << "complete_replica_transport returned error: " << done;
}

absl::StatusOr<std::unique_ptr<DiskLoader>> open_target_disk_loader(
    const loading::DiskSource& disk, const std::filesystem::path& storage_path,
    const std::string& artifact_id) {
  absl::StatusOr<common::PathBeneath> opened =
      loading::open_artifact_directory(disk.path, storage_path);
  if (!opened.ok()) return opened.status();
  // Shared ownership lets the loader's options keep the opened directory after this function
  // returns.
  auto directory = std::make_shared<const common::PathBeneath>(*std::move(opened));
  DiskLoader::Options options;
  options.artifact_dir = directory->path.string();
  options.directory = directory;
  options.expected_size_bytes = disk.expected_size_bytes;
  // Only an mi2 id makes the descriptor mandatory; other ids open without that demand.
  options.require_artifact_descriptor = artifact_id::is_mi2(artifact_id);
  return std::make_unique<DiskLoader>(std::move(options));
}

absl::StatusOr<TargetPeerLoader> make_target_peer_loader(
    const components::ReplicaTransportAssignment& grant, const TransportEndpoint& endpoint,
    const DeviceKey& target_device, const loading::MaterializeHints& hints,
    const std::shared_ptr<components::CommunicationManager>& communication,
    const loading::DiskSource* fallback_disk, const std::filesystem::path& storage_path,
    const char* op) {
  // Must precede the cast to uint16_t below, which would silently turn port 65536 into 0.
  if (grant.source.node_port > std::numeric_limits<uint16_t>::max()) {
    return absl::InvalidArgumentError("granted peer port out of range");
  }
  TargetPeerLoader out;
  P2PLoader::Options options;
  options.total_size = grant.source.memory_size;
  options.producer_host = grant.source.node_address;
  options.producer_port = static_cast<uint16_t>(grant.source.node_port);
  // The local endpoint is keyed by this worker and the target device, while the remote one is the
  // location key taken from the grant, as are the memory keys and buffer sizes.
  options.local_endpoint_id =
      components::device_scoped_key_for_location(endpoint.worker_id, target_device);
  options.remote_endpoint_id = grant.source.location_key;
  options.memory_keys = grant.source.remote_memory_keys;
  options.buffer_sizes = grant.source.buffer_sizes;
  // The fallback directory is the disk source opened beneath the storage path, read through that
  // open for as long as the loader lives.
  if (fallback_disk != nullptr) {
    absl::StatusOr<common::PathBeneath> dir =
        loading::open_artifact_directory(fallback_disk->path, storage_path);
    // A fallback that cannot be opened does not fail the call: the peer loader is still built,
    // with no fallback directory set.
    if (dir.ok()) {
      out.fallback = std::make_shared<const common::PathBeneath>(*std::move(dir));
      // This path is obtained from the open directory held in out.fallback, so the caller must
      // keep that member for as long as the loader may read the fallback.
      options.fallback_replica_dir = out.fallback->fd_path();
    } else {
      LOG(WARNING) << op << " peer fallback directory unusable: " << dir.status();
    }
  }
  options.request_budget_ms = hints.request_budget_ms;
  options.artifact_id = hints.artifact_id;
  // Without enabled communication no reader is set and the loader is still returned, so success
  // here does not show that the peer can be reached.
  if (communication_enabled(communication)) {
    options.communicator =
        std::make_shared<loader::CommunicatorRemoteReader>(communication->communicator());
  }
  out.loader = std::make_unique<P2PLoader>(std::move(options));
  return out;
}

}  // namespace marrowgate::store::runtime::ingestion
