#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "absl/status/statusor.h"

namespace marrowgate::store::loader {

// Reports hashing progress: bytes done so far and the total to hash.
using DiskHashProgressFn = std::function<void(uint64_t done_bytes, uint64_t total_bytes)>;

// The data multihash (4 MiB leaves, the artifact identity's definition) of an artifact directory
// on disk: its safetensors files read as one byte space in the directory context's order, or its
// "tensor.data" partitions. The byte count hashed is the tensor index's logical total when the
// index records one, else the safetensors payload (or the directory's data bytes). A non-empty
// `progress` is called first with (0, total), then after every leaf, never with more than total.
//
// Errors: directory scan and index failures unchanged; FailedPrecondition when the index's total
// exceeds the safetensors payload (nothing is hashed then); read failures unchanged.
absl::StatusOr<std::string> open_disk_artifact_source(const std::string& path,
                                                      DiskHashProgressFn progress = {});

class DiskArtifactContext;

// The same hash over a directory context the caller scanned and holds: safetensors bytes through
// the context's open files, partitions through the context's data file paths.
absl::StatusOr<std::string> compute_disk_artifact_data_multihash(
    DiskArtifactContext& context, DiskHashProgressFn progress = {});

}  // namespace marrowgate::store::loader
