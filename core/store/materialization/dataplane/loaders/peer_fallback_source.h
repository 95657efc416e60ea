#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/sources/file_partition_source.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"

// The local fallback of an artifact read from a peer daemon: a replica directory on this host
// whose data partitions hold the same bytes.
namespace marrowgate::store::loader {

// A partition source over the data files of `dir`, selected as the artifact directory scan selects
// them: "tensor.data_" followed by decimal digits, in numeric order, else a single "tensor.data"
// (ignored beside numbered files); any other name ("tensor.data_3.tmp", "tensor.dat") is not
// data. The numbered files must be numbered 0 to n-1 exactly once each. Taking any file whose
// name begins with "tensor.data", or closing a gap in the numbering, would splice a stray file
// into the byte space or move a partition to another's offsets, and the fallback would complete
// peer reads with bytes of other offsets. Partition sizes are the
// file sizes; the byte space is `total_size`, or their sum when `total_size` is 0.
// Errors: NotFound "Fallback replica directory not found or not a directory"; NotFound "No
// tensor.data partitions in fallback dir"; FailedPrecondition for a number used twice or missing;
// the errno-derived status of a directory or file that cannot be listed or sized.
absl::StatusOr<std::shared_ptr<FilePartitionSource>> open_fallback_partition_source(
    const std::filesystem::path& dir, uint64_t total_size);

// The peer source with its local fallback: a MuxSeekableSource with `remote` as primary and the
// partitions of `dir` as fallback. When `dir` cannot serve (any error above) it logs the warning
// "P2PLoader: fallback dir set but invalid: " with the status and returns null; the caller then
// reads the remote source alone.
std::unique_ptr<SeekableSource> mux_with_fallback_dir(std::shared_ptr<SeekableSource> remote,
                                                      const std::filesystem::path& dir,
                                                      uint64_t total_size);

}  // namespace marrowgate::store::loader
