#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "absl/status/statusor.h"

namespace marrowgate::store::loader {

// Reports hashing progress: bytes done so far and the total to hash.
using DiskHashProgressFn = std::function<void(uint64_t done_bytes, uint64_t total_bytes)>;

// The data multihash (4 MiB leaves, the artifact identity's definition) of an artifact directory
// on disk, over the bytes a replica loaded from it holds. Safetensors files: the canonical byte
// space, every tensor at its canonical offset and zeros in the alignment gaps between tensors,
// read from the files' data sections (one byte space in the directory context's order). When the
// canonical and the files' source index do not name the same tensors, the data sections
// themselves, up to the index's logical total when it records one. "tensor.data" partitions: their
// bytes up to the index's total, else the directory's data bytes. A non-empty `progress` is
// called first with (0, total), then after every leaf, never with more than total.
//
// Errors: directory scan and index failures unchanged; FailedPrecondition when an index whose
// tensors the files do not hold has a total beyond the safetensors payload (nothing is hashed
// then); a canonical layout whose tensors lie outside the files is InvalidArgument; read failures
// unchanged.
absl::StatusOr<std::string> open_disk_artifact_source(const std::string& path,
                                                      DiskHashProgressFn progress = {});

class DiskArtifactContext;

// The same hash over a directory context the caller scanned and holds: safetensors bytes through
// the context's open files, partitions through the context's data file paths.
absl::StatusOr<std::string> compute_disk_artifact_data_multihash(
    DiskArtifactContext& context, DiskHashProgressFn progress = {});

}  // namespace marrowgate::store::loader
