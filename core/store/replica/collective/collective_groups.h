#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"
#include "core/store/records/materialization_strategy_settings.h"
#include "core/store/records/replica_key.h"
#include "core/store/replica/collective/collective_records.h"

// Collective load groups: every GPU of a group asks for its load separately, on its own thread,
// naming the same group id, the group size and its rank. The requests meet in a process-wide group
// record; the one that completes the group leads: it checks the group and runs one load for all
// members while the others wait, then every member returns the leader's outcome. Two kinds: disk
// loads into replicas (GroupState, the owner-file collective executor) and loads into mapped
// targets (MappedGroupState).
//
// A member that finds no group complete within the assemble timeout leaves it and answers not
// handled, so its caller falls back to another executor; a group no member is left in is removed
// from the registry (only while the registry still holds that very record), and a later request
// with the same id starts a new one. Members never hold the registry's mutex and a group's mutex
// together; the load runs without either.
namespace marrowgate::store::replica {

// Built by the replica load controller.
struct CollectiveGroupLoadRequest {
  loading::ReplicaKey key;
  std::string group_id;
  uint32_t world_size = 0;
  uint32_t rank = 0;
  std::shared_ptr<loader::DiskArtifactContext> disk_context;
  materialization::view::TypedRepresentationWork work;
  MaterializationStrategySettings settings;
  uint64_t device_ptr = 0;
  int32_t device_id = -1;
  std::shared_ptr<common::memory::GpuDeviceMemory> gpu_allocation;
};

// handled: the group's load ran and `status` is its outcome, the same for every member (stats
// zero unless it succeeded). Not handled (status OK unless said): `reason` says why, and the
// caller falls back.
struct CollectiveGroupLoadResult {
  bool handled = false;
  absl::Status status;
  CollectiveDiskLoadStats stats;
  std::string reason;
};

// The request's member record (what its group slot holds).
CollectiveParticipant collective_participant(const CollectiveGroupLoadRequest& request);

// Answers not handled, before joining, with "strategy_disabled" (owner-file collective off),
// "request_incomplete" (world size below 2 or above this host's GPU count, no destination address,
// device, disk context, work or allocation), "non_safetensors_source"; once joined,
// InvalidArgument "collective rank out of range" (empty reason), "collective_rank_taken" (a member
// of that rank joined already; the group goes on without this request), or an empty reason when
// the group did not assemble in time. The leader refuses a group whose members differ in artifact
// or view ("collective_group_mismatch") or share a device ("collective_duplicate_device"): every
// member gets that answer before any byte moves. Otherwise every member returns
// execute_collective_disk_load's outcome, handled (a job-building error included).
CollectiveGroupLoadResult join_collective_disk_load_group(
    const CollectiveGroupLoadRequest& request,
    std::shared_ptr<common::memory::PinnedBufferPool> pool, std::chrono::milliseconds pinned_wait);

// Built by the materialization facade for a load into caller-described target storages.
struct MappedCollectiveTargetRequest {
  std::string artifact_id;
  std::string group_id;
  uint32_t world_size = 0;
  uint32_t rank = 0;
  std::shared_ptr<loader::DiskArtifactContext> disk_context;
  materialization::view::TypedRepresentationWork work;
  loader::ByteRangeMap byte_range_map;  // mapped byte space -> the artifact's source bytes
  TargetStorageLayout target;
  int32_t device_id = -1;
};

// The mapped load a leader runs for its group: the members sorted by rank.
using MappedGroupExecutor = std::function<absl::StatusOr<CollectiveDiskLoadStats>(
    const std::vector<MappedTargetParticipant>& participants,
    std::shared_ptr<common::memory::PinnedBufferPool> pool, std::chrono::milliseconds pinned_wait,
    const MappedLoadOptions& options)>;

// Not handled before joining: world size below 2 or above collective_joinable_gpus(), a negative
// device, no disk context, no storages, no work and an empty map, or no artifact id:
// "request_incomplete"; not safetensors:
// "non_safetensors_source"; a layout build_mapped_target_layout refuses: its error,
// "invalid_target_storage_layout". Then the group meets (as below) and its leader runs
// execute_mapped_collective_load for every member.
CollectiveGroupLoadResult join_collective_mapped_target_group(
    const MappedCollectiveTargetRequest& request,
    std::shared_ptr<common::memory::PinnedBufferPool> pool, std::chrono::milliseconds pinned_wait,
    const MappedLoadOptions& options);

// The same checks, then the group meets and its leader runs `executor` once for all members
// (rank out of range: "collective_rank_out_of_range"; timeout: "group_assemble_timeout").
CollectiveGroupLoadResult join_collective_mapped_target_group(
    const MappedCollectiveTargetRequest& request,
    std::shared_ptr<common::memory::PinnedBufferPool> pool, std::chrono::milliseconds pinned_wait,
    const MappedLoadOptions& options, const MappedGroupExecutor& executor);

// How long a member waits for its group to assemble: `ms`, or 15 s when it is 0 or negative.
absl::Duration collective_group_assemble_timeout(int64_t ms);

// The most members a group can have: the GPUs of this host (each member loads into one of them);
// 0 when the GPU count cannot be read. Both joins decline a larger group before its record, which
// holds a slot per member, is made.
uint32_t collective_joinable_gpus();

// Group records now in the disk and the mapped registries, for tests.
size_t collective_disk_load_group_count();
size_t collective_mapped_target_group_count();

}  // namespace marrowgate::store::replica
