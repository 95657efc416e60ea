#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/node_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "core/common/process_owner.h"
#include "core/cuda/cuda_ipc.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/lease_in_place/region_refs.h"

// Opening a lease's storages for the length of one call. Shared by the lease-in-place operations
// that read or export leased memory.

namespace marrowgate::daemon::lip {

// "h:"+handle bytes or "r:"+region id -> the mapping opened for it in this call. Destroying the
// cache closes every mapping. Node-based: segments keep pointers to the mappings while it grows.
using MappingCache = absl::node_hash_map<std::string, cuda::IpcMapping>;

// One lease segment resolved to memory: artifact byte artifact_offset + k lies at
// mapping->get() + mapping_offset + k on device_id.
struct MappedSegment {
  int32_t device_id = 0;
  const cuda::IpcMapping* mapping = nullptr;
  uint64_t mapping_offset = 0;
  uint64_t length = 0;
  uint64_t artifact_offset = 0;
};

// A view over leased GPU memory: the segments that hold it (artifact_offset is the offset in the
// view), in any order. Reads copy synchronously from each segment's GPU into host memory; a read
// that meets bytes no segment holds fails FailedPrecondition "missing LIP segment coverage while
// reading view bytes" (what was copied before it is not reported). The mappings are not owned and
// must outlive the source. Thread-compatible.
class LipDenseViewSource final : public store::loader::SeekableSource {
 public:
  LipDenseViewSource(std::vector<MappedSegment> segments, uint64_t view_size);

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override;
  uint64_t total_bytes() override { return view_size_; }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override;

 private:
  std::vector<MappedSegment> segments_;  // by view offset
  const uint64_t view_size_;
  uint64_t cursor_ = 0;
};

// A call's storages by storage id (the first of a repeated id), pointing into the call's list.
using StorageIndex = absl::flat_hash_map<std::string, const RegisterStorageMeta*>;
StorageIndex index_storages(absl::Span<const RegisterStorageMeta> storages);

// A segment of a full-storage registration covers its storage whole: its length is the
// storage's and its storage offset is 0. InvalidArgument naming the mismatch otherwise.
absl::Status check_full_storage_segment(const LeaseSegMeta& seg, const RegisterStorageMeta& storage);

// Opens `storage` once per call (a storage already in `cache` is returned as it is). A region
// storage takes one reference, counted in `guard`, and must be `owner`'s (pid 0: anyone's). The
// storage's bytes (mapping_base_offset and storage_length, as the client gave them) must lie inside
// the allocation the handle opens. Errors: FailedPrecondition "region registry unavailable";
// InvalidArgument "storage entry missing source handle or region"; InvalidArgument "storage_id=<id>
// exceeds its GPU allocation: ..."; the device switch's, the IPC open's and the region registry's
// own statuses.
absl::StatusOr<const cuda::IpcMapping*> resolve_storage_mapping(const RegisterStorageMeta& storage,
                                                                MappingCache& cache,
                                                                RegionRefGuard& guard,
                                                                RegionRegistry* regions,
                                                                const common::ProcessOwner& owner);

// `seg` of `storage`, opened for reading: the segment must lie inside the storage and the storage
// inside its allocation (no sum overflows), checked before any byte is read. Errors:
// InvalidArgument "LIP segment exceeds storage_length for storage_id=<id>"; those of
// resolve_storage_mapping.
absl::StatusOr<MappedSegment> map_segment(const LeaseSegMeta& seg,
                                          const RegisterStorageMeta& storage, MappingCache& cache,
                                          RegionRefGuard& guard, RegionRegistry* regions,
                                          const common::ProcessOwner& owner);

// Releases `region_refs` (region id -> count) on `regions`; failures are logged and skipped.
void release_lease_regions(RegionRegistry* regions,
                           const absl::flat_hash_map<std::string, uint32_t>& region_refs);

}  // namespace marrowgate::daemon::lip
