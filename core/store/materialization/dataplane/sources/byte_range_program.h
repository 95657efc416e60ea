#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/records/store_engine_options.h"

// The executable form of a normalised byte-range map: runs of zero fill, contiguous copies from
// one source, and strided gathers of equal rows that lie a fixed distance apart in one source.
// Compiled programs are immutable and shared through one process-wide least-recently-used cache
// keyed by the fingerprints of the map and of the compilation settings.
namespace marrowgate::store::loader {

using ByteMappingConfig = StoreEngineOptions::ByteMappingConfig;

enum class ByteRangeRunKind : uint8_t {
  kPad = 0,
  kContiguous = 1,
  kStrided = 2,
};

// Fields a kind does not use are 0. Row r of a strided run is output bytes
// [dst_begin + r * row_len, + row_len) taken from source bytes [src_begin + r * src_stride,
// + row_len); src_stride > row_len.
struct ByteRangeRun {
  ByteRangeRunKind kind = ByteRangeRunKind::kPad;
  uint64_t dst_begin = 0;
  uint64_t dst_end = 0;
  uint32_t source_index = 0;
  uint64_t src_offset = 0;  // kContiguous: source offset of dst_begin
  uint64_t src_begin = 0;   // kStrided: source offset of row 0
  uint64_t row_len = 0;
  uint64_t src_stride = 0;
  uint64_t rows = 0;
  uint64_t rows_per_block = 0;  // kStrided: rows per block read, at least 1

  friend bool operator==(const ByteRangeRun&, const ByteRangeRun&) = default;
};

// What a caller asks the cache for: the settings (their compilation-relevant part is
// fingerprinted) and a label of the data, used only as the metric attribute "path".
struct ByteRangeProgramKey {
  ByteRangeProgramKey(ByteMappingConfig config, std::string path);

  ByteMappingConfig config;
  ByteRangeFingerprint config_fingerprint;
  std::string path;
};

// Fingerprint of the settings that change compilation ("byte_range_config_v1"). Never fails.
ByteRangeFingerprint byte_range_config_fingerprint(const ByteMappingConfig& config);

class ByteRangeProgram {
 public:
  // Normalises the map (its errors are returned unchanged), then returns the cached program of
  // that map and configuration or compiles, caches and returns a new one. Thread-safe; the cache
  // lock is never held while validating, fingerprinting or compiling.
  static absl::StatusOr<std::shared_ptr<const ByteRangeProgram>> get_or_compile(
      const ByteRangeProgramKey& key, ByteRangeMap map);

  std::vector<ByteRangeRun> runs;     // ascending, tiling [0, total_bytes)
  std::vector<uint64_t> run_offsets;  // dst_begin of every run, for bisection
  uint64_t total_bytes = 0;
  ByteRangeFingerprint map_fingerprint{};
  ByteRangeFingerprint config_fingerprint{};
  uint64_t strided_candidates = 0;  // segment groups that matched the strided pattern
  uint64_t strided_fallbacks = 0;   // of those, groups the limits refused (emitted contiguous)
  uint64_t strided_block_max_bytes = 0;
  bool has_strided_runs = false;

  // Index of the last run whose dst_begin <= offset (0 when there is none).
  size_t find_run(uint64_t offset) const;
};

}  // namespace marrowgate::store::loader
