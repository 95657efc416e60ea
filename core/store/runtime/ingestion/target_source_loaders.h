#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/common/path_beneath.h"
#include "core/store/components/cluster_runtime_client.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/materialization/dataplane/loaders/disk_loader.h"
#include "core/store/materialization/dataplane/loaders/p2p_loader.h"
#include "core/store/materialization/dataplane/sinks/target_layout_gpu_sink.h"
#include "core/store/materialization/dataplane/sources/byte_range_mapped_source.h"
#include "core/store/materialization/dataplane/sources/byte_range_program.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "core/store/records/device_key.h"
#include "core/store/records/target_storage_binding.h"
#include "core/store/replica/collective/collective_groups.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/context/materialize_types.h"
#include "core/store/runtime/ingestion/facade/target_materialization.h"
#include "core/store/runtime/ingestion/facade/transport_endpoint.h"

namespace marrowgate::store::runtime {
class RuntimeContext;
}  // namespace marrowgate::store::runtime

// What the facade's writes into caller targets share: the loaders they read through (the disk
// source, a granted peer) and a few rules of their plans.
namespace marrowgate::store::runtime::ingestion {

// Source kinds as the wire's MaterializationSource numbers them.
inline constexpr uint8_t kFromDisk = 1;
inline constexpr uint8_t kFromPeer = 2;
inline constexpr uint8_t kFromLocal = 3;
// The largest window a source-ordered write reads at once.
inline constexpr uint64_t kWindowCapBytes = 64ull << 20;

// Whether a view plan's transform must run on the written bytes.
bool needs_server_transform(const materialization::view::CompactViewPlan& plan);

// How long a transport grant may be waited for: the hints' wait (30 s when unset), lowered to the
// request budget, within [1, UINT32_MAX] ms.
uint32_t transport_wait_ms(const loading::MaterializeHints& hints);

// The disk source's loader: the one local path these writes read, opened beneath the storage
// path (the loader holds the open); an "mi2:" artifact's descriptor is checked.
absl::StatusOr<std::unique_ptr<DiskLoader>> open_target_disk_loader(
    const loading::DiskSource& disk, const std::filesystem::path& storage_path,
    const std::string& artifact_id);

// The caller storages as device memory, in target order.
std::vector<loader::GpuStorageSpan> gpu_storage_spans(
    const std::vector<TargetStorageBinding>& storages);
// The sink of a write into `storages` on GPU `device_id`.
loader::TargetLayoutGpuSink::Config target_sink_config(std::vector<loader::GpuStorageSpan> storages,
                                                       int32_t device_id);

// `map` over `sources` read as one source, through the program compiled (or cached) for it under
// the metric path `path`, writing directly where the settings allow.
absl::StatusOr<std::unique_ptr<loader::ByteRangeMappedSource>> make_mapped_source(
    const loader::ByteRangeMap& map, std::vector<std::shared_ptr<loader::SeekableSource>> sources,
    const loader::ByteMappingConfig& byte_mapping, const char* path);

// How many readers a write runs side by side: the facade's I/O threads (at least one), fewer when
// the hints ask for fewer load streams.
int32_t load_concurrency(int32_t io_threads, const loading::MaterializeHints& hints);

// The storages' lengths summed: InvalidArgument "<op> requires at least one target storage" /
// "<op> requires non-empty storage length", OutOfRange "<op> storage length overflow".
absl::StatusOr<uint64_t> sum_target_storage_lengths(
    const std::vector<TargetStorageBinding>& storages, const char* op);

// What a target write may reach beyond its disk source: the global store (connected or not) and
// the communicator.
struct TargetReach {
  std::shared_ptr<components::IGlobalStoreClient> client;  // may be null
  bool gs_connected = false;
  std::shared_ptr<components::CommunicationManager> communication;  // may be null
  bool comm_enabled = false;
};
// The context's reach, once the hints' source policy passed its check (whose InvalidArgument is
// returned unchanged).
absl::StatusOr<TargetReach> target_reach(RuntimeContext& context,
                                         const loading::MaterializeHints& hints);

// The part of a target write's source choice in which the plain and the mapped writes differ;
// the hints' source policy does the rest.
struct TargetSourceChoice {
  const char* op = nullptr;  // names the write in its refusals
  const loading::MaterializeHints* hints = nullptr;
  const DeviceKey* target_device = nullptr;
  const std::optional<loading::DiskSource>* disk_source = nullptr;
  // A loaded local canonical replica of `canonical_size` bytes is tried before anything else;
  // `on_local_selected` (may be empty) is told when one is used.
  bool try_local = false;
  uint64_t canonical_size = 0;
  std::function<void()> on_local_selected;
  // The write's refusal when the disk cannot be read; OK: it goes on without the disk.
  absl::Status without_disk;
  // The disk is read first and its answer is the write's: no peer is tried after it.
  bool disk_only = false;
  // Whether a peer is asked at all, and whether only while communication is enabled.
  bool peers_allowed = true;
  bool peers_need_communication = false;
  // A grant naming this daemon is completed as "stale_local_route" and not used.
  bool refuse_stale_local_route = false;
  // Probed as a view transport before the canonical route is asked.
  std::optional<std::string> view_id;
  // Whether a peer's bytes are its own byte space: by the grant's resident-view route kind when
  // set, else when the probed view transport answered.
  bool source_byte_space_by_route = false;
};

// The collective mapped-target load of `map` (target bytes -> source bytes) into `storages` of
// `total_size` bytes on GPU `device_id`, as the hints' rank of their collective group.
replica::MappedCollectiveTargetRequest collective_target_request(
    const loading::MaterializeHints& hints,
    std::shared_ptr<loader::DiskArtifactContext> disk_context,
    const materialization::view::TypedRepresentationWork& work, const loader::ByteRangeMap& map,
    const std::vector<TargetStorageBinding>& storages, uint64_t total_size, int32_t device_id);

// The disk's shared context for a collective lane of `op`; nullopt, with the reason the lane is
// skipped in `skip_reason`, without a disk loader or when the context is unavailable (logged).
std::optional<std::shared_ptr<loader::DiskArtifactContext>> collective_disk_context(
    DiskLoader* disk, const char* op, std::string& skip_reason);

// Takes a collective or tensor-aware load's counters into the result.
void record_collective_stats(const replica::CollectiveDiskLoadStats& stats,
                             TargetMaterializationResult& result);

// Completes a grant with the outcome of the write it served (SUCCESS, or FAILED with the failure
// as detail); a failing completion is only logged.
void complete_target_grant(components::IGlobalStoreClient& client, const std::string& transport_id,
                           const absl::Status& outcome);

// A peer loader over a transport grant, and the opened fallback directory it reads through (held
// as long as the loader).
struct TargetPeerLoader {
  std::shared_ptr<const common::PathBeneath> fallback;
  std::unique_ptr<P2PLoader> loader;
};
// `fallback_disk` (may be null): the disk source the peer loader may fall back to, opened beneath
// the storage path (an unusable one is logged and left out). InvalidArgument "granted peer port
// out of range" for a port beyond 16 bits.
absl::StatusOr<TargetPeerLoader> make_target_peer_loader(
    const components::ReplicaTransportAssignment& grant, const TransportEndpoint& endpoint,
    const DeviceKey& target_device, const loading::MaterializeHints& hints,
    const std::shared_ptr<components::CommunicationManager>& communication,
    const loading::DiskSource* fallback_disk, const std::filesystem::path& storage_path,
    const char* op);

}  // namespace marrowgate::store::runtime::ingestion
