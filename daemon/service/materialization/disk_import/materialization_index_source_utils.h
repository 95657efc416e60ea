#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

// Where an artifact's canonical tensor index comes from (the store engine or the artifact's
// directory), the data multihash an "mi2:" id carries, and the hash of bytes written to a
// caller's GPU target. Stateless; safe from any request thread.
namespace marrowgate::daemon::materialization_index_source {

enum CanonicalIndexAuthority : uint8_t {
  kIndexFromStoreEngine = 1,
  kIndexFromDisk = 2,
};

// The store engine when the global store is connected and the request has no source-registry
// entry (a local import or a mounted source); the disk otherwise.
CanonicalIndexAuthority canonical_index_authority_for(bool global_store_connected,
                                                      bool source_binding_present);

// The store engine's index lookup (a loaded replica's index, then the global store's).
using StoreIndexLookup = std::function<absl::StatusOr<std::string>(std::string_view artifact_id)>;

// The canonical index JSON from the chosen authority: the store's answer unchanged, or the
// directory's index (byte-only directories give the byte payload index). Errors:
// FailedPrecondition "disk source path required for disk-authoritative canonical index";
// Internal "unknown canonical index authority"; lookups and index readers unchanged.
absl::StatusOr<std::string> resolve_canonical_index_json(
    const StoreIndexLookup& store, std::string_view artifact_id,
    const std::optional<std::filesystem::path>& disk_source_path, int32_t target_device_id,
    uint8_t authority);

// Everything after the first ":" past "mi2:" (further colons included), when something follows
// it; no value for any other id.
std::optional<std::string> data_multihash_from_artifact_id(std::string_view artifact_id);

// One storage of a target: its device address, the logical offset of its first byte in the
// target's byte sequence, its length. A list is ordered by offset without gaps or overlaps.
struct TargetHashRange {
  uint64_t address = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The data multihash (4 MiB leaves, as the disk data hash) of the `total_size` bytes that the
// ranges hold on `device`, copied device to host piece by piece. The calling thread's current
// device is the same afterwards. Errors: InvalidArgument "target layout total_size is zero",
// "target layout spans are empty"; device, copy and hashing failures unchanged.
absl::StatusOr<std::string> compute_target_layout_data_multihash(
    std::vector<TargetHashRange> ranges, uint64_t total_size, int32_t device);

}  // namespace marrowgate::daemon::materialization_index_source
