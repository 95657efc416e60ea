#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "core/store/runtime/context/resolved_disk_record.h"
#include "core/store/runtime/ingestion/materialize_request.h"

namespace marrowgate::daemon {

class IReplicaRequestStore;
class SessionLifecycleManager;

namespace v2 {
class ServingArtifactRuntimePolicy;
}  // namespace v2

// Serving artifacts carry their own description, the serving manifest: a JSON document stored as
// one extra 1-D "torch.uint8" tensor (the carrier, by default the tensor named by
// "tensor:__marrowgate_meta__.manifest_json"). Before a serving artifact is handed out, the
// preflight finds the carrier in the canonical index, reads its bytes (from the artifact
// directory, or through a compact view the store engine loads on the host), parses the manifest
// and checks it against the index (tensor count and tensor schema hash) and against the lineage
// the request expects. Synchronous, stateless, nothing logged; every failure is a status.
inline constexpr char kDefaultServingManifestRef[] = "tensor:__marrowgate_meta__.manifest_json";

// The largest carrier read: its buffer is sized from the index, which the artifact's producer
// wrote. A larger carrier is refused before anything is allocated.
inline constexpr uint64_t kMaxServingManifestBytes = 16 * 1024 * 1024;

struct ServingArtifactManifest {
  int64_t schema_version = 0;
  std::string artifact_kind;
  std::string framework_name;
  std::string adapter_version;
  std::string serving_abi_version;
  std::string representation_contract_hash;
  std::string serving_build_digest;
  std::optional<std::string> serving_build_digest_version;
  std::string tensor_schema_hash;
  uint64_t canonical_tensor_count = 0;
  std::optional<std::string> serving_manifest_ref;
  std::optional<std::string> source_artifact_ref;
  std::string builder_mode;
  std::string build_pipeline_version;
  std::optional<std::string> logical_topology_json;
  std::optional<std::string> topology_admission_digest;
};

struct ServingArtifactPreflightOutcome {
  bool manifest_present = false;  // false only when the carrier is absent and not required
  std::string serving_manifest_ref;
  std::string representation_contract_hash;
  std::string serving_build_digest;
  std::string tensor_schema_hash;    // computed from the index (equal to the manifest's)
  uint64_t canonical_tensor_count = 0;  // index entries other than the carrier
  ServingArtifactManifest manifest;
};

// The lineage a request expects; absent fields are not compared.
struct ServingManifestExpectations {
  std::optional<std::string> serving_manifest_ref;  // absent: the default reference
  std::optional<std::string> expected_representation_contract_hash;
  std::optional<std::string> expected_serving_build_digest;
  std::optional<std::string> expected_serving_build_digest_version;
  std::optional<std::string> expected_topology_admission_digest;
  bool require_manifest = false;  // strict serving: the carrier must exist and be named
};

struct ServingArtifactPreflightRequest {
  std::string artifact_id;
  std::string canonical_index_json;
  std::optional<store::loading::DiskSource> disk_source;
  // The directory's record; a record that says the directory is not safetensors lets the carrier
  // be read straight from its partition files.
  std::optional<store::loading::ResolvedDiskRecord> disk_record;
  ServingManifestExpectations expectations;
  // Holds the carrier's host view while it is read and unloads it afterwards, unless a lease (or
  // another preflight's read) still holds it; null: the view stays loaded.
  SessionLifecycleManager* view_leases = nullptr;
};

struct ServingManifestPayloadPreflightRequest {
  std::string canonical_index_json;
  std::string manifest_payload;
  ServingManifestExpectations expectations;
};

// Copies each non-empty string of `policy` (may be null: nothing expected); `require_manifest`
// is set by the policy's flag or by any expectation present.
ServingArtifactPreflightRequest make_serving_artifact_preflight_request(
    std::string artifact_id, std::string canonical_index_json,
    std::optional<store::loading::DiskSource> disk_source,
    std::optional<store::loading::ResolvedDiskRecord> disk_record,
    const v2::ServingArtifactRuntimePolicy* policy);

// Reads the carrier and validates it. An artifact without the carrier passes (manifest_present
// false) unless the manifest is required; such an artifact is not judged further, so an index
// the serving check cannot read (a dtype outside its table) does not fail a plain artifact.
absl::StatusOr<ServingArtifactPreflightOutcome> preflight_serving_artifact(
    IReplicaRequestStore* store, const ServingArtifactPreflightRequest& request);

// Validates carrier bytes the caller read itself.
absl::StatusOr<ServingArtifactPreflightOutcome> preflight_serving_manifest_payload(
    const ServingManifestPayloadPreflightRequest& request);

absl::StatusOr<ServingArtifactManifest> parse_serving_artifact_manifest(std::string_view payload);

// The carrier tensor's name of a "tensor:<name>" reference. Unimplemented "only tensor:<name>
// serving_manifest_ref carriers are supported in phase 1" for any other form; InvalidArgument
// "serving_manifest_ref tensor carrier requires a tensor name" for an empty name.
absl::StatusOr<std::string> parse_serving_manifest_ref_carrier(std::string_view reference);

// `length` bytes at `start` of an artifact directory's data: "tensor.data", or the parts
// "tensor.data_0", "tensor.data_1", ... read as one stream. Each file is opened beneath the
// directory (opened once) and never through a symbolic link. FailedPrecondition for a length
// above kMaxServingManifestBytes.
absl::StatusOr<std::string> read_serving_manifest_disk_carrier(const std::filesystem::path& dir,
                                                               uint64_t start, uint64_t length);

// Test hook: while set, the directory carrier reader calls it with each data file it has sized,
// before it reads the file, so that a test can cut the file between the two. Process-wide; pass
// null to clear.
using ServingCarrierSizedHook = void (*)(const std::filesystem::path& file);
void set_serving_carrier_sized_hook_for_testing(ServingCarrierSizedHook hook);

}  // namespace marrowgate::daemon
