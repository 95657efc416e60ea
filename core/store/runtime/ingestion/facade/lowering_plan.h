#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/common/memory/memory_location.h"
#include "core/store/materialization/dataplane/loaders/artifact_loader.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/records/device_key.h"
#include "core/store/records/memory_target.h"
#include "core/store/records/replica_key.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "core/store/runtime/context/materialize_types.h"
#include "core/store/runtime/ingestion/facade/target_materialization.h"
#include "marrowgate/rules/identifiers.h"

namespace marrowgate::store::replica {
class Replica;
}  // namespace marrowgate::store::replica

namespace marrowgate::store::loader {
class SeekableSource;
}  // namespace marrowgate::store::loader

namespace marrowgate::store::runtime {
class ReplicaInstanceRegistry;
}  // namespace marrowgate::store::runtime

// Artifact lowering plans: the resolved recipe that turns the bytes of one source into resident
// memory (caller storages or one new replica), and the verification that records what a new
// replica holds. Verification compares nothing: it describes the bytes (SHA-256 of all of them,
// in order) for the plan's caller to check. Everything runs on the calling thread.
namespace marrowgate::store::runtime::ingestion {

struct DeclaredLayout {
  uint8_t layout_kind = 0;
  std::string layout_value;

  friend bool operator==(const DeclaredLayout&, const DeclaredLayout&) = default;
};

struct ResolvedSourceDescriptor {
  std::string source_id;
  uint64_t size_bytes = 0;
  bool authoritative_size = false;
  uint8_t flag_a = 0;  // carried for the plan's builder
  uint8_t flag_b = 0;  // carried for the plan's builder
  uint8_t reserved = 0;
  uint8_t source_kind = 0;
};

struct ReplicaLoweringTarget {
  loading::MemoryTarget location;
};

struct ArtifactLoweringPlan {
  std::string logical_artifact_id;
  std::string physical_artifact_id;  // the replica to create
  std::string transport_request_id;  // carried for the plan's builder
  std::string builder_id;            // carried for the plan's builder
  DeviceKey target_device;
  std::unique_ptr<IArtifactLoader> source_loader;
  loader::ByteRangeMap byte_range_map;  // one source onto the output space
  std::optional<rules::SelectionIdentityKey> selection_identity;
  std::optional<ResolvedSourceDescriptor> resolved_source_descriptor;
  std::optional<DeclaredLayout> declared_layout;
  std::string canonical_index_json;
  loading::MaterializeHints hints;
  uint8_t source_kind = 0;  // 1 disk, 2 P2P, 3 local replica
  std::optional<TargetStorageSet> into_target;
  std::optional<ReplicaLoweringTarget> replica_target;
};

struct BackingIdentity {
  std::string backing_id;
  loading::ReplicaKey replica_key;

  friend bool operator==(const BackingIdentity&, const BackingIdentity&) = default;
};

struct ArtifactLoweringResult {
  std::optional<TargetMaterializationResult> target_result;
  std::optional<loading::ReplicaHandle> replica_handle;
  std::optional<rules::SelectionIdentityKey> selection_identity;
  std::optional<ResolvedSourceDescriptor> resolved_source_descriptor;
  std::optional<VerifiedContentDescriptor> verified_content;
  std::optional<ContentProvenance> provenance;
  std::optional<BackingIdentity> backing;
};

struct ReplicaContentVerification {
  VerifiedContentDescriptor descriptor;
  ContentProvenance provenance;
};

// The plan's rules, first broken one wins (all InvalidArgument, "ArtifactLoweringPlan ..."):
// logical id, loader, one source in the map, a resolved source descriptor with an authoritative
// size, exactly one target, a GPU device for caller storages, a device matching the replica
// location, a physical id for a replica.
absl::Status validate_artifact_lowering_plan(const ArtifactLoweringPlan& plan);

// The bytes the one source of `map` must hold: the largest end of a source segment that reads
// bytes (0 when none does). In map order, first failure wins, each message beginning with `label`:
// InvalidArgument " requires byte_range_map.num_sources == 1", InvalidArgument " requires all data
// segments to use source_index=0", OutOfRange " source range overflows uint64_t".
absl::StatusOr<uint64_t> required_byte_range_map_source_bytes(const loader::ByteRangeMap& map,
                                                              std::string_view label);

// The one source a map reads, through its loader (taken over; it lives as long as the source):
// InvalidArgument "<label> requires source_loader" without one; the map's checks above; then
// initialises it, checks that its size covers every source byte the map reads (FailedPrecondition
// "<label> source is smaller than required byte-range map"; a larger source is fine) and opens it.
// The loader's errors unchanged.
absl::StatusOr<std::vector<std::shared_ptr<loader::SeekableSource>>> open_byte_range_map_sources(
    std::unique_ptr<IArtifactLoader> loader, const loader::ByteRangeMap& map,
    std::string_view label);

// The end of a replica lowering once the write returned `handles`: exactly one handle (Internal
// otherwise), its replica looked up again (the registry's error unchanged), its content verified
// unless the plan's builder describes it. A replica that fails verification is retired
// (unregistered, its memory released) before the error is returned, so its bytes are never
// served.
absl::StatusOr<ArtifactLoweringResult> finish_replica_lowering(
    ReplicaInstanceRegistry& registry, const ArtifactLoweringPlan& plan,
    std::vector<loading::ReplicaHandle> handles);

// Reads every byte of the replica at `location` (kGpu: on its key's device) and describes them:
// the declared layout, or {2, SHA-256 hex of the canonical index}; the artifact size; "sha256" and
// the digest of all bytes, streamed in bounded chunks. Errors of the size, the source and its
// reads unchanged; DataLoss "artifact verification source terminated before expected size".
absl::StatusOr<ReplicaContentVerification> verify_replica_content(
    const std::shared_ptr<replica::Replica>& replica, common::memory::MemoryLocation location,
    std::string_view canonical_index_json, const std::optional<DeclaredLayout>& declared_layout);

// The source's bytes 0..total_bytes() in one buffer; DataLoss on a source that ends early.
absl::StatusOr<std::string> read_whole_source(loader::SeekableSource& source);
// The lower-case hex SHA-256 of the source's bytes, read in chunks of at most `chunk_bytes`;
// DataLoss on a source that ends early.
absl::StatusOr<std::string> sha256_whole_source(loader::SeekableSource& source,
                                                uint64_t chunk_bytes = 8ull << 20);

// 64 lower-case hexadecimal characters: SHA-256 of the bytes (of the empty input too).
std::string sha256_lower_hex(std::string_view bytes);
// {2, sha256_lower_hex(index)}.
DeclaredLayout index_digest_layout(std::string_view canonical_index);

}  // namespace marrowgate::store::runtime::ingestion
