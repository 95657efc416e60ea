#pragma once

#include <filesystem>
#include <string>

#include "absl/status/status.h"
#include "core/common/executor.h"
#include "core/store/materialization/dataplane/verification/artifact_verifier.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"

// Verifies bytes loaded from an artifact directory against the directory's verification metadata
// for that byte space, or derives the metadata from them and persists it beside the data (a
// failed write is logged, never returned). A process-wide cache keeps the metadata of every byte
// space seen so that a read-only directory is still checked by later loads. Calls for one
// artifact run one at a time under its VerificationMetadataGuard.
//
// OK: the bytes matched at level 2, new metadata was derived, or no readable memory was given.
// DATA_LOSS "ARTIFACT_ID_MISMATCH: verification failed: ..." on a content mismatch. A descriptor
// with an invalid artifact id fails the call before anything else.
//
// `executor` (may be empty) helps check host bytes: see ArtifactVerifier::verify. `hashed` (may
// be null) holds the hash chains of exactly the view's host bytes, computed while they were
// written: they are checked against or recorded as the chains of these bytes, with the same
// outcomes as hashing the view (ignored for GPU memory).
namespace marrowgate::store::verification {

absl::Status verify_or_generate_verification_metadata(
    const std::filesystem::path& artifact_dir, const std::string& byte_space_id,
    const MemoryView& view, const common::Executor::KeepAlive& executor = {},
    const loader::verification::ChainHashes* hashed = nullptr);

}  // namespace marrowgate::store::verification
