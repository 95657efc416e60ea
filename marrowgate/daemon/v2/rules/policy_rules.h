#pragma once

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// Resolution and validity of the source and serving-artifact policies that requests of the daemon
// API carry; store policies are the store's to normalise (store::normalize_store_policy). All
// functions are pure and thread-safe.
namespace marrowgate::daemon::wire {

namespace v2 = ::marrowgate::daemon::v2;

// A SourcePolicy after resolution: the preference is AUTO, PREFER_P2P or PREFER_DISK, and absent
// flags read true.
struct ResolvedSourcePolicy {
  v2::SourcePreference preference = v2::SOURCE_PREFERENCE_AUTO;
  bool allow_p2p = true;
  bool allow_disk = true;
  // Carried along from the request (0 when the request has none).
  uint32_t wait_for_shared_disk_ms = 0;
};

// InvalidArgument "<field_name> disallows P2P but preference=PREFER_P2P was requested" (or the
// disk form) when the preference names a source that the flags forbid.
absl::Status check_source_preference(v2::SourcePreference preference, bool allow_p2p,
                                     bool allow_disk, absl::string_view field_name);

// Resolves `policy` (nullptr: absent, which reads as AUTO with both sources allowed). A preference
// for a source that the same policy forbids is InvalidArgument "<field_name> disallows P2P but
// preference=PREFER_P2P was requested" (or the disk form).
absl::StatusOr<ResolvedSourcePolicy> resolve_source_policy(
    const v2::SourcePolicy* policy, absl::string_view field_name = "source_policy");

// True when the serving manifest of the artifact has to be checked: require_manifest is set or
// any expectation is non-empty.
bool serving_manifest_check_required(const v2::ServingArtifactRuntimePolicy& policy);

// The tensor that carries the serving manifest ("tensor:<name>"; empty reads as the default
// carrier). Errors: Unimplemented for a carrier of another form, InvalidArgument for a tensor
// carrier without a name.
absl::StatusOr<std::string> serving_manifest_tensor(const v2::ServingArtifactRuntimePolicy& policy);

// The lineage facts that a serving manifest declares.
struct ServingManifestFacts {
  std::string representation_contract_hash;
  std::string serving_build_digest;
  std::string topology_admission_digest;
};

// FailedPrecondition when a non-empty expectation of `policy` differs from the manifest's fact;
// checked in the order representation contract, serving build, topology admission.
absl::Status check_serving_manifest_expectations(const v2::ServingArtifactRuntimePolicy& policy,
                                                 const ServingManifestFacts& manifest);

}  // namespace marrowgate::daemon::wire
