#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"
#include "core/store/records/materialization_strategy_settings.h"
#include "core/store/replica/collective/collective_records.h"
#include "core/store/replica/collective/segment_sources.h"

// The load into one GPU's mapped target (storages the caller owns, filled through a byte range map
// from the caller's mapped byte space to the artifact's bytes): whole tensors, parts of tensors
// and concatenations move as tensor-aware jobs through pinned chunks, read once from the
// artifact's safetensors files (buffered or O_DIRECT); every mapped byte no job writes comes back
// in a residual byte range map for the caller's generic byte-range copy. The map is the authority
// on every byte: a job is run only where the map sends what it writes to exactly what it reads.
// Runs on the caller's thread (its streaming producers on the blocking executor of
// whole_source_runtime()); everything it makes is released when it returns.
namespace marrowgate::store::replica {

// Built by the materialization facade.
struct LocalMappedTargetRequest {
  std::string artifact_id;
  std::shared_ptr<loader::DiskArtifactContext> disk_context;
  materialization::view::TypedRepresentationWork work;
  loader::ByteRangeMap byte_range_map;  // mapped byte space -> the artifact's source bytes
  TargetStorageLayout target;
  MaterializationStrategySettings settings;
  int32_t device_id = -1;
};

// What a load did: its statistics, the residual map (total_bytes the request map's, one source,
// one data segment per residual range and target storage, so that each lies in one storage) and
// the destination bytes its jobs wrote.
struct LocalMappedTargetLoad {
  CollectiveDiskLoadStats stats;
  loader::ByteRangeMap residual_map;
  uint64_t handled_dst_bytes = 0;
};

// handled: the load ran and `status` is its outcome (the target may be partly written on
// failure). Not handled: `reason` says why the facade should pick another executor.
struct LocalMappedTargetResult {
  bool handled = false;
  absl::Status status;
  CollectiveDiskLoadStats stats;
  loader::ByteRangeMap residual_map;
  uint64_t handled_dst_bytes = 0;
  std::string reason;
};

// Not handled (status OK unless said, nothing logged): "strategy_disabled" (the tensor-aware
// executor or mixed execution off in the request's settings); "request_incomplete" (negative
// device, no disk context, no storages, no work items, a map of total_bytes 0, no artifact id);
// "non_safetensors_source"; "invalid_target_storage_layout" with build_mapped_target_layout's
// error. Otherwise handled: load_local_mapped_target's outcome for the participant of rank 0.
LocalMappedTargetResult try_local_mapped_target_load(
    const LocalMappedTargetRequest& request, std::shared_ptr<common::memory::PinnedBufferPool> pool,
    std::chrono::milliseconds pinned_wait, const MappedLoadOptions& options);

// Opens the load's file source over the participant's safetensors segments.
using LocalMappedSourceFactory =
    std::function<absl::StatusOr<std::unique_ptr<loader::SeekableSource>>(
        const std::vector<SafetensorsSegment>& segments,
        const MaterializationStrategySettings& settings)>;

// The load of one participant. Errors: InvalidArgument "local mapped target load requires a
// pinned pool" / "... requires safetensors segments"; FailedPrecondition "local mapped target
// tensor-aware concat executor is disabled" (unless the tensor-aware executor, mixed execution,
// concat jobs and concat execution are all on in the options' settings) and "local mapped target
// found no tensor-aware jobs"; those of the source choice, the planners, the admission of every
// job (before any byte moves: a job the chunk cannot stage, a source row or a concat block of
// several rows larger than the pool's slice, fails the load with FailedPrecondition) and the
// streaming. `open_source` defaults to choose_local_mapped_source.
absl::StatusOr<LocalMappedTargetLoad> load_local_mapped_target(
    const MappedTargetParticipant& participant,
    std::shared_ptr<common::memory::PinnedBufferPool> pool, std::chrono::milliseconds pinned_wait,
    const MappedLoadOptions& options, const LocalMappedSourceFactory& open_source = nullptr);

}  // namespace marrowgate::store::replica
