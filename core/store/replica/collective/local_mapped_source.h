#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/records/materialization_strategy_settings.h"
#include "core/store/replica/collective/segment_sources.h"

// The file source of a load into one GPU's mapped target: buffered positioned reads, or O_DIRECT
// reads past the page cache where they pay off (a large artifact on a file system that does
// O_DIRECT, whose pages are mostly not cached or whose cached reads are slow). Only the reason
// rules fall back to buffered reads; a system call that fails on the way fails the load. Runs on
// the caller's thread; keeps nothing.
namespace marrowgate::store::replica {

inline constexpr uint64_t kLocalMappedDirectThresholdBytes = uint64_t{1} << 30;
inline constexpr double kLocalMappedResidencyThreshold = 0.75;
inline constexpr double kLocalMappedFastProbeGibPerSec = 3.0;

struct LocalMappedIoDecision {
  bool direct = false;
  double page_cache_residency_ratio = -1.0;
  uint64_t buffered_probe_bytes = 0;
  double buffered_probe_sec = -1.0;
  double buffered_probe_gib_per_sec = -1.0;
  // "source_below_direct_threshold", "segment_path_missing", "source_not_regular_file",
  // "filesystem_not_direct_friendly" (buffered); "page_cache_cold_or_partial" (direct);
  // "page_cache_hot_probe_fast" (buffered); "page_cache_resident_probe_slow" (direct).
  std::string reason;
};

struct BufferedProbe {
  uint64_t bytes = 0;
  double seconds = 0;
  double gib_per_sec = 0;
};

// What the decision asks of the host, one call each; tests put their own answers in.
struct LocalMappedIoProbes {
  // statfs's f_type of the path's file system.
  std::function<absl::StatusOr<int64_t>(const std::filesystem::path&)> filesystem_type;
  std::function<absl::StatusOr<double>(const std::vector<SafetensorsSegment>&)> residency;
  std::function<absl::StatusOr<BufferedProbe>(const std::vector<SafetensorsSegment>&, uint64_t)>
      buffered_probe;
};

// statfs, estimate_page_cache_residency and probe_buffered_read.
LocalMappedIoProbes host_local_mapped_io_probes();

// The rules in order: a source under 1 GiB, a segment without a path, one that is not a regular
// file (stat follows links) or whose file system is not ext2/3/4, XFS, Btrfs or F2FS: buffered;
// a page-cache residency under 0.75: direct; else the buffered probe: at least 3 GiB/s buffered,
// slower direct. Errors: the errno statuses of stat ("stat failed for safetensors source:
// <path>") and of the probes.
absl::StatusOr<LocalMappedIoDecision> decide_local_mapped_io(
    const std::vector<SafetensorsSegment>& segments, uint64_t source_size,
    const LocalMappedIoProbes& probes = host_local_mapped_io_probes());

// The resident fraction of the segments' files (each file once, weighted by its size; an empty
// file counts as resident), from mincore over at most 4096 sampled pages of a no-access mapping
// of the descriptor each segment's shared handle holds (never the path opened again).
// FailedPrecondition "page-cache residency estimate is missing a file handle: <path>" for a
// segment without one.
absl::StatusOr<double> estimate_page_cache_residency(
    const std::vector<SafetensorsSegment>& segments);

// At most 16 buffered reads of at most 16 MiB (256 MiB in all) at evenly spaced positions of the
// byte space, through the shared handles, timed.
absl::StatusOr<BufferedProbe> probe_buffered_read(const std::vector<SafetensorsSegment>& segments,
                                                  uint64_t source_size);

// The load's source over a copy of `segments`: PreadMultiSafetensorsSource when
// settings.local_mapped_buffered_io_only is set (no probe at all) or the decision says buffered,
// else DirectAlignedSafetensorsSource. Logs "local_mapped_safetensors_auto ..." (the decision)
// and "local_mapped_safetensors_io_mode=..." (the source). Errors: the decision's and the direct
// source's.
absl::StatusOr<std::unique_ptr<loader::SeekableSource>> choose_local_mapped_source(
    const std::vector<SafetensorsSegment>& segments,
    const MaterializationStrategySettings& settings,
    const LocalMappedIoProbes& probes = host_local_mapped_io_probes());

}  // namespace marrowgate::store::replica
