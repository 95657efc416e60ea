#pragma once

#include <cstdint>
#include <memory>

#include "core/common/otel/metrics.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"

// Small helpers of the byte-range tests: segment builders and one recording meter provider per
// test process, installed before any instrument is made.
namespace marrowgate::store::loader::testing {

inline ByteRangeSegment source_segment(uint64_t dst, uint64_t len, uint64_t at,
                                       uint32_t source = 0) {
  return {ByteRangeSegmentKind::kSource, dst, len, at, source};
}

inline ByteRangeSegment pad_segment(uint64_t dst, uint64_t len) {
  return {ByteRangeSegmentKind::kPad, dst, len, 0, 0};
}

// The short names the segment tables use.
inline ByteRangeSegment src(uint64_t dst, uint64_t len, uint64_t at, uint32_t source = 0) {
  return source_segment(dst, len, at, source);
}
inline ByteRangeSegment pad(uint64_t dst, uint64_t len) { return pad_segment(dst, len); }

inline common::otel::testing::RecordingMeterProvider& recorded_metrics() {
  return *common::otel::testing::process_recording_meter_provider();
}

}  // namespace marrowgate::store::loader::testing
