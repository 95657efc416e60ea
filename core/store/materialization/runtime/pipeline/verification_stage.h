#pragma once

#include <cstdint>

#include "absl/status/status.h"
#include "core/store/materialization/runtime/pipeline/ingestion_context.h"

namespace marrowgate::store::materialization::runtime::pipeline {

// "VerificationStage": checks the bytes that the allocation stage loaded before the handle stage
// hands the replica out, records the data multihash of a requested view, and for a writable
// safetensors directory without a descriptor writes one.
//
// A peer load is checked against the peer's verification metadata and, where one is known, a
// trusted hash that does not come from the peer: the data multihash of an "mi2:" id for a whole
// artifact, the grant's view data hash for a view. A disk load is digested when the source needs
// or forces it; the digest's leaves are hashed in parallel on the process's hashing pool (and may
// already have been hashed while the load ran, see IngestionContext::load_hasher).
//
// Bytes that fail a check, and a digest that was needed to compare with a trusted multihash (or
// forced by full_digest_mode 2) but could not be computed, fail the stage and take the loaded
// location out of service first: the replica's bytes are never served unverified. Errors:
// DataLoss for a mismatch or unparsable peer metadata; the digest's own status otherwise.
absl::Status run_verification_stage(IngestionContext& ctx);

// Leaf size of the full digest, host and GPU.
inline constexpr uint64_t kDigestLeafBytes = 4194304;

// Whether run_verification_stage will digest every loaded byte of this ingestion (given what the
// metadata stage settled): the allocation stage then starts hashing a host load's leaves while it
// runs.
bool verification_digests_loaded_bytes(const IngestionContext& ctx);

// Whether run_verification_stage will check or record the verification metadata of the whole
// artifact's host bytes: the allocation stage then hashes its chains while the load runs.
bool verification_checks_artifact_metadata(const IngestionContext& ctx);

// Whether the artifact's verification metadata file exists: the stage then checks the bytes
// against it, which needs the segment chains only.
bool artifact_metadata_recorded(const IngestionContext& ctx);

}  // namespace marrowgate::store::materialization::runtime::pipeline
