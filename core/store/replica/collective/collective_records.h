#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "core/common/memory/cuda_memory.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"
#include "core/store/records/materialization_strategy_settings.h"
#include "core/store/records/replica_key.h"
#include "core/store/records/target_storage_binding.h"

// The records every collective and local batched disk load shares: one participant per GPU, the
// per-tensor jobs made from the participants' typed work, the one-GPU batched plan, the records
// of loads into caller-described target storages (mapped targets), and the load statistics.
// Plain values; copying a participant deep-copies its work and shares its two handles.
namespace marrowgate::store::replica {

// One GPU's share of a load. A typed work item of kind kCopy with one fragment becomes a tensor
// job; its copy_shape is the job's partition (kUnsliced: the whole tensor, kDim0Slice: a run of
// rows, kDim1Slice2d: a band of columns of a 2-D tensor); its destination is the one byte span of
// the fragment's destination range in dst_spec's byte space, covered_bytes long.
struct CollectiveParticipant {
  loading::ReplicaKey key;  // the replica loaded on this GPU
  int32_t rank = 0;         // position in the group, from 0
  int32_t device_id = -1;   // CUDA ordinal
  uint64_t device_ptr = 0;  // base of the destination buffer
  std::shared_ptr<common::memory::GpuDeviceMemory> gpu_allocation;  // kept alive for the load
  std::shared_ptr<loader::DiskArtifactContext> disk_context;
  materialization::view::TypedRepresentationWork work;
};

enum class TensorJobKind : uint8_t {
  kReplicated = 0,  // every participant gets the whole tensor
  kDim0 = 1,        // a run of rows each
  kDim1 = 2,        // a band of columns of a 2-D tensor each
  kRect2d = 3,      // a block of rows and columns (mapped loads only)
};

// One participant's part of a tensor job.
struct ParticipantSlice {
  uint64_t dst_offset = 0;  // from the participant's destination base
  uint64_t dst_bytes = 0;
  uint64_t dst_pitch = 0;  // bytes between destination rows; 0: packed
  TensorJobKind kind = TensorJobKind::kReplicated;
  uint64_t axis_start = 0;  // first row (dim0) or column (dim1); 0 when replicated
  uint64_t axis_count = 0;  // rows or columns; 0 when replicated
  // The block of a kRect2d slice; 0 for the other kinds.
  uint64_t row_begin = 0;
  uint64_t row_count = 0;
  uint64_t column_begin = 0;
  uint64_t column_count = 0;
};

// One tensor for all participants: the source tensor as participant 0 names it and one slice per
// participant, in participant order.
struct CollectiveTensorJob {
  std::string name;
  uint64_t source_offset = 0;  // first byte of the tensor in the artifact's source byte space
  uint64_t bytes = 0;          // the whole tensor's bytes
  std::vector<uint64_t> shape;
  std::vector<uint64_t> stride;
  std::string dtype;
  uint64_t storage_offset = 0;  // elements
  uint64_t element_size = 0;
  TensorJobKind kind = TensorJobKind::kReplicated;
  std::vector<ParticipantSlice> slices;
};

// A source range read once into the destination buffer.
struct DirectSegment {
  uint64_t src_offset = 0;
  uint64_t dst_offset = 0;
  uint64_t length = 0;
};

// A copy inside the destination buffer that stands for a second read of the same source range.
struct DedupCopy {
  uint64_t from_dst_offset = 0;
  uint64_t to_dst_offset = 0;
  uint64_t length = 0;
};

struct LocalBatchedCounters {
  uint64_t requested_source_bytes = 0;
  uint64_t unique_source_bytes = 0;
  uint64_t peak_temporary_bytes = 0;
  uint64_t batch_count = 0;
  uint64_t dedup_saving_bytes = 0;
  uint64_t dedup_copy_bytes = 0;
  uint64_t replicated_jobs = 0;
  uint64_t dim0_jobs = 0;
  uint64_t dim1_jobs = 0;
};

// The one-GPU batched pass: every distinct source range read once into its destination, repeats
// copied on the device, column bands loaded through a pack buffer.
struct LocalBatchedPlan {
  std::vector<CollectiveTensorJob> jobs;  // all input jobs, unchanged
  std::vector<DirectSegment> segments;    // merged, by (src_offset, dst_offset, length)
  std::vector<DedupCopy> dedup_copies;    // in order of discovery
  std::vector<CollectiveTensorJob> dim1_jobs;
  bool eligible = false;
  std::string reason;
  LocalBatchedCounters counters;
};

struct LocalBatchedSummary {
  bool eligible = false;
  std::string reason;
  LocalBatchedCounters counters;  // all zero when not planned
};

// Mapped targets: storages the caller owns, laid back to back in a mapped byte space.
struct TargetStorageLayout {
  std::vector<TargetStorageBinding> storages;  // base_ptr and length are read
  uint64_t total_size = 0;                     // 0: not given
};

struct TargetLayoutEntry {
  uint64_t offset = 0;  // in the mapped byte space
  uint64_t length = 0;
  uint64_t device_address = 0;
};

// One member of a mapped load.
struct MappedTargetParticipant {
  std::string artifact_id;
  int32_t rank = 0;
  int32_t device_id = -1;
  std::shared_ptr<loader::DiskArtifactContext> disk_context;
  materialization::view::TypedRepresentationWork work;
  loader::ByteRangeMap byte_range_map;  // mapped byte space -> the artifact's source bytes
  TargetStorageLayout target;
  std::vector<TargetLayoutEntry> layout;  // from build_mapped_target_layout
};

// Built by the materialization facade for a mapped load.
struct MappedLoadOptions {
  uint64_t reserved_bytes = 0;  // carried, not read by the collective paths
  uint32_t streaming_buffer_chunks = 0;
  uint64_t disk_source_merge_max_gap_bytes = 0;
  uint32_t disk_source_merge_max_amplification = 0;
  MaterializationStrategySettings settings;
};

// What a collective (or mapped collective) load did, the same for every member of its group.
struct CollectiveDiskLoadStats {
  uint64_t unique_source_bytes = 0;
  uint64_t peer_transfer_bytes = 0;
  uint64_t peak_temporary_bytes = 0;
  uint64_t batch_count = 0;
  uint64_t dedup_saving_bytes = 0;
};

}  // namespace marrowgate::store::replica
