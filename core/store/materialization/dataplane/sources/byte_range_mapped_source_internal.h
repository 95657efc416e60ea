#pragma once

// Helpers shared by the .cc files of ByteRangeMappedSource (never include from a public header).

#include <chrono>
#include <cstdint>

#include "core/store/materialization/dataplane/sources/byte_range_program.h"

namespace marrowgate::store::loader::internal {

inline uint64_t steady_now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Whole microseconds since `start_ns`.
inline uint64_t us_since(uint64_t start_ns) { return (steady_now_ns() - start_ns) / 1000; }

inline const char* run_kind_name(ByteRangeRunKind kind) {
  switch (kind) {
    case ByteRangeRunKind::kPad:
      return "pad";
    case ByteRangeRunKind::kContiguous:
      return "contiguous";
    case ByteRangeRunKind::kStrided:
      return "strided";
  }
  return "unknown";
}

}  // namespace marrowgate::store::loader::internal
