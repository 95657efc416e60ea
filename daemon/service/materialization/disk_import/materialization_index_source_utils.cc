/*
 * Decides whether an artifact's canonical index comes from the store engine or from disk, fetches
 * it from there, and computes content hashes over data already placed in GPU memory. The chosen
 * authority value is meant to be passed on to the resolver, which follows one route and never
 * falls back to the other. Hashing is separate: it wraps the caller's address ranges in a seekable
 * source, which copies pieces to host memory as they are read.
 */
#include "daemon/service/materialization/disk_import/materialization_index_source_utils.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "daemon/service/materialization/disk_import/materialization_disk_resolve_utils.h"

namespace marrowgate::daemon::materialization_index_source {
namespace {

// Equals 4 * 1024 * 1024, so 4 MiB per leaf.
constexpr uint64_t kLeafBytes = 4194304;

// Bytes that sit in GPU memory at caller-chosen addresses, read as one byte sequence. Each read
// makes the device current for its own duration only.
class TargetLayoutGpuSource final : public store::loader::SeekableSource {
 public:
  TargetLayoutGpuSource(std::vector<TargetHashRange> ranges, uint64_t total_size, int32_t device)
      : ranges_(std::move(ranges)), total_size_(total_size), device_(device) {}

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override {
    // The lock is held across the copy, so concurrent sequential reads get consecutive,
    // non-overlapping pieces. A failed read returns before the cursor moves.
    absl::MutexLock lock(&cursor_mu_);
    MG_ASSIGN_OR_RETURN(uint64_t n, read_at(cursor_, dst, len));
    cursor_ += n;
    return n;
  }
  uint64_t total_bytes() override { return total_size_; }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override;

 private:
  // Must be in ascending offset order, starting at 0 and without gaps, because read_at subtracts a
  // range's offset from the running position in unsigned arithmetic.
  const std::vector<TargetHashRange> ranges_;
  const uint64_t total_size_;
  const int32_t device_;
  absl::Mutex cursor_mu_;
  uint64_t cursor_ ABSL_GUARDED_BY(cursor_mu_) = 0;
};

// Leaves the cursor alone and so needs no lock. The count returned is short when the request
// passes total_size_ or the ranges run out first.
absl::StatusOr<uint64_t> TargetLayoutGpuSource::read_at(uint64_t offset, void* dst,
                                                        uint64_t len) {
  // Checked first so that the subtraction below cannot wrap.
  if (offset >= total_size_) return 0;
  cuda::DeviceGuard guard(device_);
  MG_RETURN_IF_ERROR(guard.status());
  uint64_t remaining = std::min(total_size_ - offset, len);
  size_t i = 0;
  while (i < ranges_.size() && offset >= ranges_[i].offset + ranges_[i].length) ++i;
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint64_t copied = 0;
  // With ranges of 100 and 50 bytes and a total of 150, reading 40 bytes at offset 80 copies 20
  // from the first range at rel 80, then 20 from the second at rel 0.
  while (remaining > 0 && i < ranges_.size()) {
    const TargetHashRange& r = ranges_[i];
    const uint64_t rel = offset - r.offset;
    const uint64_t available = r.length - rel;
    const uint64_t n = std::min(available, remaining);
    MG_RETURN_IF_ERROR(cuda::memcpy(out + copied, reinterpret_cast<const void*>(r.address + rel),
                                    n, cuda::cudaMemcpyDeviceToHost));
    MG_RETURN_IF_ERROR(cuda::device_synchronize());
    offset += n;
    copied += n;
    // Compares against remaining before it is reduced: the range is used up exactly when the
    // request covered all its available bytes.
    if (remaining >= available) ++i;
    remaining -= n;
  }
  return copied;
}

}  // namespace

CanonicalIndexAuthority canonical_index_authority_for(bool global_store_connected,
                                                      bool source_binding_present) {
  // Only a connected store with no source binding selects the engine; a binding forces disk even
  // when connected.
  return global_store_connected && !source_binding_present ? kIndexFromStoreEngine
                                                           : kIndexFromDisk;
}

absl::StatusOr<std::string> resolve_canonical_index_json(
    const StoreIndexLookup& store, std::string_view artifact_id,
    const std::optional<std::filesystem::path>& disk_source_path, int32_t target_device_id,
    uint8_t authority) {
  if (authority == kIndexFromStoreEngine) {
    if (!store) return absl::FailedPreconditionError("store engine unavailable");
    return store(artifact_id);
  }
  // The authority arrives as a plain uint8_t, so other values are possible and are rejected here.
  if (authority != kIndexFromDisk) return absl::InternalError("unknown canonical index authority");
  if (!disk_source_path.has_value()) {
    return absl::FailedPreconditionError(
        "disk source path required for disk-authoritative canonical index");
  }
  MG_ASSIGN_OR_RETURN(std::shared_ptr<store::loader::DiskArtifactContext> context,
                      store::loader::DiskArtifactContext::get_or_create(*disk_source_path));
  if (context->is_safetensors || context->has_index_json || context->has_index_cbor) {
    MG_ASSIGN_OR_RETURN(store::loader::ArtifactTensorIndex index,
                        context->tensor_index(target_device_id));
    return std::move(index.canonical_index_json);
  }
  // With no index to read, one is built from the byte count alone.
  return materialization_disk_resolve::byte_payload_canonical_index_json(context->total_bytes);
}

// Returns everything after the second colon: "mi2:abc:def" gives "def", while "mi2:abc" and
// "mi2:abc:" give nullopt.
std::optional<std::string> data_multihash_from_artifact_id(std::string_view artifact_id) {
  if (artifact_id.size() < 5 || artifact_id.substr(0, 4) != "mi2:") return std::nullopt;
  const size_t colon = artifact_id.find(':', 4);
  if (colon == std::string_view::npos || colon + 1 >= artifact_id.size()) return std::nullopt;
  return std::string(artifact_id.substr(colon + 1));
}

// The source stores addresses, not data, so the GPU memory must stay allocated and unchanged until
// this returns.
absl::StatusOr<std::string> compute_target_layout_data_multihash(
    std::vector<TargetHashRange> ranges, uint64_t total_size, int32_t device) {
  if (total_size == 0) return absl::InvalidArgumentError("target layout total_size is zero");
  if (ranges.empty()) return absl::InvalidArgumentError("target layout spans are empty");
  TargetLayoutGpuSource source(std::move(ranges), total_size, device);
  return store::verification::compute_data_multihash_from_source(source, total_size, kLeafBytes);
}

}  // namespace marrowgate::daemon::materialization_index_source
