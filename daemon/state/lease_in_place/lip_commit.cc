// Commits of leased client memory: opening the storages for one call, the seekable view over the
// leased segments, the commit result (identity, canonical index, spot-check words) and the commit.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/os_random.h"
#include "core/common/process_owner.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/lease_in_place/lip_mapping.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace lip {
namespace {

// Gives back every counted reference of each region; a failed release is a warning that starts
// with `failure`, and the rest are still given back.
void give_back_region_refs(RegionRegistry& regions,
                           const absl::flat_hash_map<std::string, uint32_t>& refs,
                           std::string_view failure) {
  for (const auto& [region_id, count] : refs) {
    // The count is the number of references held: a count of 3 makes three release_ref calls, and
    // each one that fails is logged on its own.
    for (uint32_t i = 0; i < count; ++i) {
      const absl::Status status = regions.release_ref(region_id);
      if (!status.ok()) {
        LOG(WARNING) << failure << " for region_id=" << region_id << ": " << status;
      }
    }
  }
}


// Makes the device current only while the handle is opened; the returned mapping outlives the
// guard. Later uses of the mapping set the device again themselves.
absl::StatusOr<cuda::IpcMapping> open_on_device(int32_t device_id, std::string_view handle) {
  cuda::DeviceGuard device(device_id);
  if (!device.status().ok()) return device.status();
  return cuda::IpcMapping::open(handle, cuda::cudaIpcMemLazyEnablePeerAccess);
}

// The storage's range, as the client gave it, must lie inside the allocation its handle opened:
// a client's offsets and lengths never lead a read past its own memory. Checked for every
// storage, also one whose handle an earlier storage of the call opened already.
absl::Status check_within_allocation(const RegisterStorageMeta& storage,
                                     const cuda::IpcMapping& mapping) {
  cuda::DeviceGuard device(storage.device_id);
  if (!device.status().ok()) return device.status();
  MG_ASSIGN_OR_RETURN(const uint64_t allocation, mapping.bytes_to_end());
  // The base is compared first so that the subtraction cannot wrap, and no sum of two client
  // values is formed that could overflow. With an allocation of 65536 and a base of 60000, 5536
  // bytes remain: a length of 5536 passes and 6000 is refused.
  if (storage.mapping_base_offset > allocation ||
      storage.storage_length > allocation - storage.mapping_base_offset) {
    return absl::InvalidArgumentError(absl::StrCat(
        "storage_id=", storage.storage_id,
        " exceeds its GPU allocation: mapping_base_offset=", storage.mapping_base_offset,
        " storage_length=", storage.storage_length, " allocation_bytes=", allocation));
  }
  return absl::OkStatus();
}

}  // namespace

// Maps each storage_id to its entry in the caller's span without copying it, so the span must
// outlive the index. When an id appears twice, emplace keeps the first entry and ignores the later
// one.
StorageIndex index_storages(absl::Span<const RegisterStorageMeta> storages) {
  StorageIndex index;
  for (const RegisterStorageMeta& storage : storages) index.emplace(storage.storage_id, &storage);
  return index;
}

// Accepts a segment only if it covers its storage from byte 0 to the end. A storage of 5000 bytes
// passes with offset 0 and length 5000; offset 0 with length 4000 fails the first test.
absl::Status check_full_storage_segment(const LeaseSegMeta& seg, const RegisterStorageMeta& storage) {
  if (seg.length != storage.storage_length) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "segment length (%llu) does not match storage_length (%llu) for storage_id=%s",
        static_cast<unsigned long long>(seg.length),
        static_cast<unsigned long long>(storage.storage_length), storage.storage_id));
  }
  if (seg.storage_offset != 0) {
    return absl::InvalidArgumentError(
        "segment storage_offset must be 0 for full-storage registrations");
  }
  return absl::OkStatus();
}

// Finds or opens the mapping behind a storage. A handle is opened directly, and it wins if a
// region is named too; a region is first referenced, then looked up for its handle. The result
// points into `cache`, so it is valid only while the cache keeps that entry in place, also as
// later storages are added.
absl::StatusOr<const cuda::IpcMapping*> resolve_storage_mapping(const RegisterStorageMeta& storage,
                                                                MappingCache& cache,
                                                                RegionRefGuard& guard,
                                                                RegionRegistry* regions,
                                                                const common::ProcessOwner& owner) {
  // The prefixes keep the two kinds of key apart, so a region id that happens to equal some
  // handle's bytes cannot pick up the wrong mapping. A storage with neither source gets the key
  // "r:", which never enters the cache because such a storage is refused below.
  const std::string key = storage.cuda_ipc_handle.empty()
                              ? absl::StrCat("r:", storage.region_id)
                              : absl::StrCat("h:", storage.cuda_ipc_handle);
  // A hit opens nothing and takes no further region reference: one reference stands behind each
  // cached region mapping.
  if (auto it = cache.find(key); it != cache.end()) {
    MG_RETURN_IF_ERROR(check_within_allocation(storage, it->second));
    return &it->second;
  }
  absl::StatusOr<cuda::IpcMapping> opened;
  if (!storage.cuda_ipc_handle.empty()) {
    opened = open_on_device(storage.device_id, storage.cuda_ipc_handle);
  } else if (!storage.region_id.empty()) {
    if (guard.registry() == nullptr) {
      return absl::FailedPreconditionError("region registry unavailable");
    }
    // The reference is taken before the handle is looked up and opened, so the region is already
    // held while its memory is being mapped.
    absl::StatusOr<RegionRegistry::RegionDescription> ref =
        guard.registry()->acquire_ref(storage.region_id, owner);
    if (!ref.ok()) return ref.status();
    // Recorded straight after the acquire, so the guard knows of the reference on each later
    // return, including the range error just below.
    guard.add(storage.region_id);
    // The storage must lie inside the region the client registered: a client's base offset and
    // length never lead a read past the region's memory.
    if (storage.mapping_base_offset > ref->size_bytes ||
        storage.storage_length > ref->size_bytes - storage.mapping_base_offset) {
      return absl::OutOfRangeError(
          absl::StrCat("storage range exceeds region size for region_id=", storage.region_id));
    }
    if (regions == nullptr) return absl::FailedPreconditionError("region registry unavailable");
    // From here a region is handled like a direct storage: its handle is opened on the device the
    // storage names.
    absl::StatusOr<std::string> handle = regions->lookup_vram(storage.region_id);
    if (!handle.ok()) return handle.status();
    opened = open_on_device(storage.device_id, *handle);
  } else {
    return absl::InvalidArgumentError("storage entry missing source handle or region");
  }
  if (!opened.ok()) return opened.status();
  MG_RETURN_IF_ERROR(check_within_allocation(storage, *opened));
  // Stored only after the range check, so a mapping refused for its first storage never enters the
  // cache and closes with `opened`. The key was looked up above and missed, so this inserts a new
  // entry.
  auto [it, inserted] = cache.emplace(key, *std::move(opened));
  return &it->second;
}

// Turns a segment, given relative to its storage, into a place in the opened mapping, keeping its
// artifact offset for ordering. The result holds a bare pointer to the mapping and must not be
// used once the cache has dropped it.
absl::StatusOr<MappedSegment> map_segment(const LeaseSegMeta& seg,
                                          const RegisterStorageMeta& storage, MappingCache& cache,
                                          RegionRefGuard& guard, RegionRegistry* regions,
                                          const common::ProcessOwner& owner) {
  // Done before anything is opened, so a bad segment costs no mapping and no region reference.
  // With a storage of 5000 bytes and an offset of 4000, a length of 1000 passes and 1001 is
  // refused. Commits have already passed the stricter check_full_storage_segment.
  if (seg.storage_offset > storage.storage_length ||
      seg.length > storage.storage_length - seg.storage_offset) {
    return absl::InvalidArgumentError(
        absl::StrCat("LIP segment exceeds storage_length for storage_id=", storage.storage_id));
  }
  MG_ASSIGN_OR_RETURN(const cuda::IpcMapping* mapping,
                      resolve_storage_mapping(storage, cache, guard, regions, owner));
  // Both sums stay inside the allocation: the segment lies in the storage, the storage in it.
  return MappedSegment{storage.device_id, mapping, storage.mapping_base_offset + seg.storage_offset,
                       seg.length, seg.artifact_offset};
}

// Returns the references counted per region id. Without a registry there is nothing to return them
// to, and the call does nothing.
void release_lease_regions(RegionRegistry* regions,
                           const absl::flat_hash_map<std::string, uint32_t>& region_refs) {
  if (regions == nullptr) return;
  give_back_region_refs(*regions, region_refs, "LipManager: region release failed");
}

}  // namespace lip

namespace {

// Passed to both hashing routes of mi2_identity, so falling back from the GPU route to reading
// through the source keeps the same leaf size.
constexpr uint64_t kLeafSize = 4ull * 1024 * 1024;

double seconds_between(std::chrono::steady_clock::time_point a,
                       std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The artifact's byte space over its leased segments (sorted by artifact offset); bytes no
// segment covers read as zeros. Does not own the mappings.
class LipSeekableSource final : public store::loader::SeekableSource {
 public:
  LipSeekableSource(std::vector<lip::MappedSegment> segments, uint64_t total_size)
      : segments_(std::move(segments)), total_size_(total_size) {}

  // Sequential read on top of read_at. The position moves by the bytes delivered, and a failed
  // read leaves it where it was, so the same range can be read again.
  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override {
    absl::StatusOr<uint64_t> n = read_at(position_, dst, len);
    if (n.ok()) position_ += *n;
    return n;
  }
  // The declared artifact size, which may exceed the sum of the segment lengths when there are
  // gaps.
  uint64_t total_bytes() override { return total_size_; }
  // Goes together with direct_write, which refuses every call; the two must change together.
  bool supports_direct_write() const override { return false; }
  absl::StatusOr<uint64_t> direct_write(uint64_t, uint64_t, uint64_t,
                                        const store::loader::DirectWriteGrant&) override {
    return absl::UnimplementedError("direct write not supported for LIP seekable source");
  }

  // Fills `dst` piece by piece: each round either copies from the segment that covers the current
  // byte or zeroes up to the next segment. It returns the full clipped length or an error, and
  // after an error part of `dst` may already be written. It leaves position_ alone, so it can be
  // mixed with read().
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    if (offset >= total_size_) return 0;
    // Clips at the end of the artifact: in one of 70536 bytes, a read of 100 bytes at offset 70500
    // returns 36. A read starting at or past the end returns 0 and no error.
    const uint64_t n = std::min(total_size_ - offset, len);
    auto* out = static_cast<uint8_t*>(dst);
    uint64_t done = 0;
    while (done < n) {
      const uint64_t p = offset + done;
      const uint64_t remaining = n - done;
      const lip::MappedSegment* covering = nullptr;
      // Starts at the artifact's end, so a gap after the last segment runs exactly to total_size_,
      // and a segment that starts beyond the end cannot stretch it.
      uint64_t next_start = total_size_;
      for (const lip::MappedSegment& seg : segments_) {
        // The start is compared first, which keeps the unsigned difference from wrapping. The end
        // is exclusive, so in adjoining segments the shared boundary belongs to the later one. A
        // segment of length 0 covers nothing.
        if (seg.artifact_offset <= p && p - seg.artifact_offset < seg.length) {
          covering = &seg;
          break;
        }
        if (seg.artifact_offset > p) {
          next_start = std::min(next_start, seg.artifact_offset);
          break;  // sorted: no later segment covers p
        }
      }
      if (covering != nullptr) {
        // Stops at the end of the segment or of the request, whichever comes first. With segments
        // of 65536 and 5000 bytes, a read of 2000 at offset 65000 copies 536 bytes from the first
        // and 1464 from the second.
        const uint64_t k = std::min(covering->length - (p - covering->artifact_offset), remaining);
        // Set for each piece, because neighbouring segments may lie on different devices.
        cuda::DeviceGuard device(covering->device_id);
        if (!device.status().ok()) return device.status();
        // Mapping start, plus the segment's place in the mapping, plus the distance of p into the
        // segment. For a segment at artifact offset 65536 with mapping_offset 0, p = 66000 reads
        // from byte 464 of the mapping.
        const auto* src = static_cast<const uint8_t*>(covering->mapping->get()) +
                          covering->mapping_offset + (p - covering->artifact_offset);
        absl::Status status = cuda::memcpy(out + done, src, k, cuda::cudaMemcpyDeviceToHost);
        // A piece counts as done only when both the copy and the synchronise succeed, so a device
        // error found here fails the whole read.
        if (status.ok()) status = cuda::device_synchronize();
        if (!status.ok()) return status;
        done += k;
      } else {
        // next_start is greater than p here, so k is at least 1 and the loop moves forward even
        // across gaps.
        const uint64_t k = std::min(next_start - p, remaining);
        std::memset(out + done, 0, k);
        done += k;
      }
    }
    return n;
  }

 private:
  std::vector<lip::MappedSegment> segments_;
  uint64_t total_size_;
  uint64_t position_ = 0;
};

// Reads 8 bytes as a little-endian number whatever the host's byte order, by starting at the
// highest byte. The bytes 34 12 followed by six zeros give 0x1234. The buffer must hold 8 readable
// bytes.
uint64_t le_word(const uint8_t* b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

// Builds the index from the aliases in three passes: one artifact offset per storage, a check for
// unique names, then a bounds check and index entry for each alias. Every alias needs both a
// storage entry and a segment for its storage. The first failure ends the call and no partial
// index is returned.
absl::StatusOr<std::string> rebuild_canonical_index_from_aliases(
    absl::Span<const LeaseSegMeta> segments, absl::Span<const RegisterStorageMeta> storages,
    absl::Span<const RegisterTensorAliasMeta> aliases) {
  // An empty string with an OK status means there was nothing to rebuild from; callers must tell
  // it apart from an index.
  if (storages.empty() || aliases.empty()) return std::string();
  absl::flat_hash_map<std::string, uint64_t> segment_offsets;
  for (const LeaseSegMeta& seg : segments) {
    auto [it, inserted] = segment_offsets.emplace(seg.storage_id, seg.artifact_offset);
    // A storage may be listed twice at the same artifact offset. Two different offsets are
    // refused, because each alias takes its place from the single offset kept here.
    if (!inserted && it->second != seg.artifact_offset) {
      return absl::InvalidArgumentError(
          absl::StrCat("conflicting artifact_offset for storage_id=", seg.storage_id));
    }
  }
  const lip::StorageIndex storage_index = lip::index_storages(storages);
  absl::flat_hash_map<std::string, const RegisterTensorAliasMeta*> alias_index;
  for (const RegisterTensorAliasMeta& alias : aliases) {
    // The maps below are keyed by name, so a repeated name would overwrite the first tensor's
    // entry while still appearing twice in `names`.
    if (!alias_index.emplace(alias.name, &alias).second) {
      return absl::InvalidArgumentError(absl::StrCat("duplicate tensor alias name: ", alias.name));
    }
  }
  std::vector<std::string> names;
  absl::flat_hash_map<std::string, uint64_t> offsets;
  absl::flat_hash_map<std::string, uint64_t> sizes;
  absl::flat_hash_map<std::string, store::loader::TensorMeta> metas;
  for (const RegisterTensorAliasMeta& alias : aliases) {
    auto storage = storage_index.find(alias.storage_id);
    if (storage == storage_index.end()) {
      return absl::InvalidArgumentError(
          absl::StrCat("missing storage entry for alias storage_id=", alias.storage_id));
    }
    auto offset = segment_offsets.find(alias.storage_id);
    if (offset == segment_offsets.end()) {
      return absl::InvalidArgumentError(
          absl::StrCat("missing segment entry for storage_id=", alias.storage_id));
    }
    const uint64_t storage_length = storage->second->storage_length;
    // Written as a subtraction so that large client values cannot overflow. In a storage of 5000
    // bytes, an alias at 4096 with length 904 just fits, and 905 is out of range.
    if (alias.storage_offset > storage_length ||
        alias.logical_length > storage_length - alias.storage_offset) {
      return absl::OutOfRangeError(absl::StrCat(
          "alias ", alias.name, " exceeds storage bounds (offset=", alias.storage_offset,
          ", length=", alias.logical_length, ", storage_length=", storage_length, ")"));
    }
    names.push_back(alias.name);
    // Offset and size describe the whole storage, and the tensor's own place in it travels in
    // TensorMeta. Two tensors sharing a 5000-byte storage at artifact offset 65536 both record
    // 65536 and 5000 and differ in storage_offset.
    offsets[alias.name] = offset->second;
    sizes[alias.name] = storage_length;
    metas[alias.name] =
        store::loader::TensorMeta{alias.shape, alias.stride, alias.dtype, alias.storage_offset};
  }
  // Sorting makes the order of names independent of the order in which the client listed its
  // aliases, which matters because the index text is hashed into the identity.
  std::sort(names.begin(), names.end());
  return store::loader::serialize_canonical_index(names, offsets, sizes, metas);
}

namespace {

// The canonical index a commit records: rebuilt from the call's aliases when it has storages and
// aliases, else the client's text as given.
absl::StatusOr<std::string> commit_index_text(std::string_view tensor_index_data,
                                              absl::Span<const LeaseSegMeta> segments,
                                              absl::Span<const RegisterStorageMeta> storages,
                                              absl::Span<const RegisterTensorAliasMeta> aliases) {
  if (storages.empty() || aliases.empty()) return std::string(tensor_index_data);
  return rebuild_canonical_index_from_aliases(segments, storages, aliases);
}

// Opens every segment's storage (each storage checked whole), in the order of the call; the
// mappings go into `cache`, the region references into `guard`.
absl::StatusOr<std::vector<lip::MappedSegment>> map_commit_segments(
    absl::Span<const LeaseSegMeta> segments, absl::Span<const RegisterStorageMeta> storages,
    lip::MappingCache& cache, RegionRefGuard& guard, RegionRegistry* regions,
    const common::ProcessOwner& owner) {
  // Only storages that a segment names are opened and checked; an extra entry in the list is left
  // untouched.
  const lip::StorageIndex storage_index = lip::index_storages(storages);
  std::vector<lip::MappedSegment> mapped;
  mapped.reserve(segments.size());
  for (const LeaseSegMeta& seg : segments) {
    auto it = storage_index.find(seg.storage_id);
    if (it == storage_index.end()) {
      return absl::InvalidArgumentError("segment references unknown storage_id");
    }
    const RegisterStorageMeta& storage = *it->second;
    // A commit takes whole storages only, and this is tested before the storage is opened.
    if (absl::Status full = lip::check_full_storage_segment(seg, storage); !full.ok()) return full;
    absl::StatusOr<lip::MappedSegment> segment =
        lip::map_segment(seg, storage, cache, guard, regions, owner);
    if (!segment.ok()) return segment.status();
    // Copies the small descriptor, while the mapping it points to stays in `cache`. The cache must
    // therefore outlive the returned list.
    mapped.push_back(*segment);
  }
  return mapped;
}

// A caller-supplied identity must be whole and name the canonical index being committed.
absl::Status check_identity_override(const CommitLeaseResult& identity, int32_t id_kind,
                                     const std::string& index_multihash) {
  if (identity.artifact_id.empty()) {
    return absl::InvalidArgumentError("identity_override.artifact_id is required");
  }
  if (identity.index_multihash.empty()) {
    return absl::InvalidArgumentError("identity_override.index_multihash is required");
  }
  // Goes by the kind the request asked for, not the kind stored in the supplied identity.
  if (id_kind == 1 && identity.data_multihash.empty()) {
    return absl::InvalidArgumentError("identity_override.data_multihash is required for MI2");
  }
  // The index hash was computed by this call from the index it is about to record, so an identity
  // made for another index is refused, and with a different status code from the missing fields
  // above.
  if (identity.index_multihash != index_multihash) {
    return absl::FailedPreconditionError(
        "identity_override index multihash does not match canonical index");
  }
  return absl::OkStatus();
}

// The MI2 identity of the leased bytes: hashed on the GPU when the options give a direct source,
// else read back through `source` (refused when a real GPU hash is required), with the hash's
// statistics.
absl::StatusOr<CommitLeaseResult> mi2_identity(store::loader::SeekableSource& source,
                                               uint64_t total_size, int32_t device_id,
                                               const std::string& index_multihash,
                                               const LipManager::BuildCommitLeaseOptions& options) {
  const auto start = std::chrono::system_clock::now();
  // Recorded in the statistics: 1 when a direct hash ran on a real GPU, 2 for the fake backend or
  // for bytes read through the source.
  int32_t backend = 2;
  absl::StatusOr<std::string> data_multihash = absl::UnknownError("not hashed");
  if (options.direct_gpu_hash.has_value()) {
    data_multihash = store::verification::compute_data_multihash_from_gpu_memory(
        *options.direct_gpu_hash, total_size, device_id, kLeafSize);
    backend = cuda::is_fake_backend() ? 2 : 1;
  }
  // Reached both when no direct source was given and when the direct hash failed. The failure is
  // passed over unless a GPU hash is required; then its message goes into the error.
  if (!options.direct_gpu_hash.has_value() || !data_multihash.ok()) {
    // The fake backend is exempt, so a request that requires the GPU hash can still be served
    // under simulation by reading through the source.
    if (options.require_gpu_identity_hash && !cuda::is_fake_backend()) {
      return absl::FailedPreconditionError(
          options.direct_gpu_hash.has_value()
              ? absl::StrCat("identity-forming GPU hash failed: ",
                             data_multihash.status().message())
              : std::string("identity-forming GPU hash is required but no direct GPU hash "
                            "source is available"));
    }
    data_multihash =
        store::verification::compute_data_multihash_from_source(source, total_size, kLeafSize);
    if (!data_multihash.ok()) return data_multihash.status();
    // Resets the value that a failed direct attempt may have set to 1, since the hash now comes
    // from the source.
    backend = 2;
  }
  CommitLeaseResult result;
  result.index_multihash = index_multihash;
  result.data_multihash = *data_multihash;
  // The id joins both hashes, so the same bytes under a different index form a different artifact.
  result.artifact_id = absl::StrCat("mi2:", result.index_multihash, ":", result.data_multihash);
  result.id_kind = 1;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now() - start);
  // The system clock can be set back during a long hash, so a negative difference is recorded as 0
  // and not cast to a huge unsigned number.
  result.hash_stats = CommitLeaseResult::HashStats{
      backend, total_size, static_cast<uint64_t>(std::max<int64_t>(0, elapsed.count()))};
  return result;
}

// The spot-check words of the artifact (at its start, middle and end) as verification JSON;
// none for an artifact under 8 bytes or when a read fails.
std::optional<std::string> spot_check_json(store::loader::SeekableSource& source,
                                           uint64_t total_size) {
  if (total_size < 8) return std::nullopt;
  // For 70536 bytes the words start at 0, 35268 and 70528. The words may overlap in a small
  // artifact.
  const uint64_t offsets[3] = {0, total_size / 2, total_size - 8};
  uint64_t words[3] = {};
  for (int i = 0; i < 3; ++i) {
    uint8_t buf[8];
    absl::StatusOr<uint64_t> n = source.read_at(offsets[i], buf, 8);
    // A short read also yields no words. At 14 bytes the middle word starts at 7 and only 7 bytes
    // remain, so sizes from 8 to 14 give none; at 15 bytes it just fits.
    if (!n.ok() || *n != 8) return std::nullopt;
    words[i] = le_word(buf);
  }
  return absl::StrCat("{\"artifact_size\":", total_size, ",\"key_values\":[", words[0], ",",
                      words[1], ",", words[2], "]}");
}

}  // namespace

// Computes everything a commit records without storing a lease. The index text comes first, then
// the mappings, then the identity, and last the spot-check words. The identity check needs the
// index hash, and both the byte hash and the spot check read through the open mappings, so these
// must stay open until the words are taken.
absl::StatusOr<CommitLeaseResult> LipManager::build_commit_lease_result(
    const BuildCommitLeaseRequest& request) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  MG_ASSIGN_OR_RETURN(const std::string index_text,
                      commit_index_text(request.tensor_index_data, request.segments,
                                        request.storages, request.aliases));
  // A comparison for the log only: the rebuilt index is used either way. Client text that cannot
  // be put in canonical form is passed over without a warning.
  if (!request.storages.empty() && !request.aliases.empty() && !request.tensor_index_data.empty()) {
    absl::StatusOr<std::string> normalised =
        store::loader::rebuild_canonical_index(std::string(request.tensor_index_data));
    if (normalised.ok() && *normalised != index_text) {
      LOG(WARNING) << "Rebuilt canonical index differs from client-provided data; preferring "
                      "rebuilt version";
    }
  }
  const Clock::time_point t1 = Clock::now();
  // One of the two is enough: with a key and no text the commit goes on, and the index hash is
  // computed from the key.
  if (request.tensor_index_key.empty() && index_text.empty()) {
    return absl::FailedPreconditionError("canonical index is required for LIP commit");
  }

  // Declared before the cache: the mappings close first, then the region references go back.
  RegionRefGuard guard(regions_);
  lip::MappingCache cache;
  MG_ASSIGN_OR_RETURN(std::vector<lip::MappedSegment> mapped,
                      map_commit_segments(request.segments, request.storages, cache, guard,
                                          regions_, request.owner));
  const Clock::time_point t2 = Clock::now();
  // The source's search stops at the first segment that starts past the wanted byte, so it would
  // miss covering segments in an unsorted list. The request's own order is left as it was.
  std::sort(mapped.begin(), mapped.end(),
            [](const lip::MappedSegment& a, const lip::MappedSegment& b) {
              return a.artifact_offset < b.artifact_offset;
            });
  LipSeekableSource source(std::move(mapped), request.total_size);

  // Empty text is passed as nullopt, which separates having no index text from having one that is
  // empty.
  absl::StatusOr<std::string> index_multihash = common::compute_index_multihash(
      index_text.empty() ? std::nullopt : std::optional<std::string_view>(index_text),
      request.tensor_index_key);
  if (!index_multihash.ok()) return index_multihash.status();
  const Clock::time_point t3 = Clock::now();

  CommitLeaseResult result;
  // Three routes: a supplied identity is checked and taken over without hashing the bytes; kind 1,
  // or a missing client id, hashes them; otherwise the client's id is kept as kind 2 with no data
  // hash. A request of kind 2 without a client id thus ends up with a "mi2:" id and kind 1.
  if (request.identity_override.has_value()) {
    MG_RETURN_IF_ERROR(
        check_identity_override(*request.identity_override, request.id_kind, *index_multihash));
    result = *request.identity_override;
  } else if (request.id_kind == 1 || request.client_artifact_id.empty()) {
    MG_ASSIGN_OR_RETURN(result, mi2_identity(source, request.total_size, request.device_id,
                                             *index_multihash, request.options));
  } else {
    result.index_multihash = *index_multihash;
    result.data_multihash.clear();
    result.artifact_id = request.client_artifact_id;
    result.id_kind = 2;
  }
  const Clock::time_point t4 = Clock::now();
  // Only empty fields are filled, so a supplied identity keeps its own schema version and
  // encoding.
  if (result.schema_version.empty()) result.schema_version = "v3";
  if (result.encoding.empty()) result.encoding = "json";
  // Set on all three routes, replacing whatever a supplied identity carried, so that the result
  // describes this commit's index and size.
  result.canonical_index_json = index_text;
  result.total_size = request.total_size;
  // Missing words do not fail the commit: verification_json then keeps the value it had.
  if (std::optional<std::string> words = spot_check_json(source, request.total_size)) {
    result.verification_json = *std::move(words);
  }
  const Clock::time_point t5 = Clock::now();
  const size_t mappings = cache.size();
  // Closes the mappings here so that the closing can be timed. `source` still holds pointers into
  // the cache, so nothing may read through it after this line.
  cache.clear();
  const Clock::time_point t6 = Clock::now();
  // Only the hashing route fills hash_stats itself; when the result has none, defaults are logged
  // and the result stays without them.
  const CommitLeaseResult::HashStats stats =
      result.hash_stats.value_or(CommitLeaseResult::HashStats{});
  LOG(INFO) << "mw_profile build_commit_lease_result timings device_id=" << request.device_id
            << " owner_pid=" << request.owner.pid << " total_size=" << request.total_size
            << " segments=" << request.segments.size() << " storages=" << request.storages.size()
            << " aliases=" << request.aliases.size() << " mappings=" << mappings
            << " identity_override=" << (request.identity_override.has_value() ? 1 : 0)
            << " id_kind=" << request.id_kind
            << " direct_gpu_hash=" << (request.options.direct_gpu_hash.has_value() ? 1 : 0)
            << " require_gpu_identity_hash=" << (request.options.require_gpu_identity_hash ? 1 : 0)
            << " canonical_sec=" << seconds_between(t0, t1)
            << " mappings_open_sec=" << seconds_between(t1, t2)
            << " index_hash_sec=" << seconds_between(t2, t3)
            << " identity_sec=" << seconds_between(t3, t4)
            << " verification_sec=" << seconds_between(t4, t5)
            << " mappings_close_sec=" << seconds_between(t5, t6)
            << " total_sec=" << seconds_between(t0, t6) << " hash_backend=" << stats.hash_backend
            << " hash_bytes=" << stats.hash_bytes
            << " hash_wall_time_ms=" << stats.hash_wall_time_ms;
  return result;
}

// Builds the result first and then registers a lease holding it, so a failure while reading or
// hashing leaves no lease behind. The request is changed only on success, when its three lists are
// emptied; a caller that still needs them must keep copies.
absl::StatusOr<CommitLeaseResult> LipManager::commit_lease_in_place(CommitLeaseRequest& request) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  absl::StatusOr<CommitLeaseResult> result = build_commit_lease_result({
      .device_id = request.device_id,
      .owner = request.owner,
      .total_size = request.total_size,
      .id_kind = request.id_kind,
      .client_artifact_id = request.client_artifact_id,
      .tensor_index_data = request.tensor_index_data,
      .tensor_index_key = request.tensor_index_key,
      .segments = request.segments,
      .storages = request.storages,
      .aliases = request.aliases,
      .identity_override = request.identity_override,
      .options = request.options,
  });
  if (!result.ok()) return result.status();
  const Clock::time_point t1 = Clock::now();
  // The lease keeps the canonical index the result was built with: nothing is rebuilt here, and
  // the log line's rebuild_canonical_sec (kept for its readers) is near 0.
  const Clock::time_point t2 = Clock::now();

  // Uses the id from the result, not the client's, because the two differ when the identity was
  // formed from the bytes. The client's own id is kept separately in the lease.
  const LipLeaseKey key{result->artifact_id, "", request.device_id};
  LipLease lease;
  lease.registration_id = std::string(request.registration_id);
  lease.artifact_id = result->artifact_id;
  lease.client_artifact_id = std::string(request.client_artifact_id);
  // Taken from the result, since a request without a client id is recorded as kind 1 whatever kind
  // it asked for.
  lease.id_kind = result->id_kind;
  lease.device_id = request.device_id;
  // The owner is recorded with its start time and pidfs inode beside the pid, since the system can
  // give the same pid to a later process.
  lease.owner_pid = request.owner.pid;
  lease.owner_start_time = request.owner.start_time;
  lease.owner_pidfs_inode = request.owner.pidfs_inode;
  lease.ttl_ms = request.ttl_ms;
  // Milliseconds become nanoseconds, widened to 64 bits before the multiplication: a ttl of 1500
  // adds 1,500,000,000. A ttl of 0 stores 0 instead of a time that has already come.
  lease.expires_at_ns = request.ttl_ms != 0 ? now_ns_() + int64_t{request.ttl_ms} * 1'000'000 : 0;
  lease.epoch = request.epoch;
  lease.total_size = request.total_size;
  lease.canonical_index_json = result->canonical_index_json;
  lease.verification_json = result->verification_json;
  // The lists move into the lease only once it is stored; a refused commit leaves them.
  lease.segments = request.segments;
  lease.storages = request.storages;
  lease.aliases = request.aliases;
  const std::string registration_id(request.registration_id);
  // The lease is moved into the call, so nothing below may read it; the log line uses the request
  // and the result. A refusal is returned as it came.
  if (absl::Status stored = register_lease(registration_id, key, std::move(lease)); !stored.ok()) {
    return stored;
  }
  request.segments.clear();
  request.storages.clear();
  request.aliases.clear();
  const Clock::time_point t3 = Clock::now();
  const CommitLeaseResult::HashStats stats =
      result->hash_stats.value_or(CommitLeaseResult::HashStats{});
  LOG(INFO) << "mw_profile commit_lease_in_place timings registration_id="
            << common::key_for_log(registration_id) << " device_id=" << request.device_id
            << " owner_pid=" << request.owner.pid << " total_size=" << request.total_size
            << " identity_override=" << (request.identity_override.has_value() ? 1 : 0)
            << " build_result_sec=" << seconds_between(t0, t1)
            << " rebuild_canonical_sec=" << seconds_between(t1, t2)
            << " lease_register_sec=" << seconds_between(t2, t3)
            << " total_sec=" << seconds_between(t0, t3) << " hash_backend=" << stats.hash_backend
            << " hash_bytes=" << stats.hash_bytes
            << " hash_wall_time_ms=" << stats.hash_wall_time_ms;
  return result;
}

}  // namespace marrowgate::daemon
