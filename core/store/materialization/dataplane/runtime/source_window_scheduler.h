#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "core/store/materialization/dataplane/runtime/data_plane.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/records/store_engine_options.h"

namespace marrowgate::common::memory {
class PinnedBufferPool;
}

namespace marrowgate::store::loader {

// Fills a positioned sink from a byte-range map in source order instead of output order: the
// source-backed segments are sorted by source and source offset, neighbours of one source are
// merged into read windows while the gap and the read amplification stay small, windows are cut
// at the cap, each window is read with one positioned read and its pieces are scattered to their
// output offsets. Zero segments are written from a zeroed buffer first.
//
// With pinned staging each window is read into a slot of a streaming pinned buffer; an
// asynchronous sink (AsyncPositionedSink, e.g. GPU memory) keeps the copies of up to
// prefetch_depth - 1 earlier windows in flight while the next window is read, and a slot is
// reused only after its copies were waited for. Without pinned staging a window is read through
// one reused heap buffer in pieces of at most kPlainReadPieceBytes.
//
// run() is synchronous and single-threaded: when it returns every byte is in the sink, or the
// run failed (the sink may then hold part of the bytes). A failed run leaves no staging slot
// owned. A successful run records the mw_byte_range_* metrics under the attribute "path".
class SourceWindowScheduler {
 public:
  struct Options {
    uint64_t merge_max_gap_bytes = 256ull << 10;  // largest source gap a window may bridge
    uint32_t merge_max_amplification = 4;         // span <= this x useful bytes; 0: no merging
    uint32_t prefetch_depth = 2;                  // staging slots and windows in flight
    uint64_t window_cap_bytes = 0;                // largest window span; 0: no cap (plain only)
    std::string path;                             // caller label: staging tag, metric attribute
  };

  // The options of the engine's byte-mapping configuration; a prefetch depth of 0 becomes 1.
  static Options make_options(const StoreEngineOptions::ByteMappingConfig& config,
                              uint64_t window_cap_bytes, std::string path);

  // Largest single read of the plain path, and the largest zero-fill buffer. An uncapped window
  // spans up to the whole artifact: one buffer of its span (or of the configured cap, for zeros)
  // is an allocation the size of the model, which a large one fails or takes the host down with.
  // No caller in the daemon reaches either bound: both facade roads stage through pinned slots
  // (no plain read) and cap their windows at 64 MiB, so no zero-fill buffer is larger either.
  static constexpr uint64_t kPlainReadPieceBytes = 64ull << 20;

  // Errors: the map's validation error unchanged; InvalidArgument for a segment naming a source
  // that is missing or null, reaching past its source, or overlapping another segment of the
  // same source; FailedPrecondition for missing pinned preconditions (pool, cap, slice size);
  // DataLoss "short read while executing source-ordered window"; the source's, sink's, copy's or
  // staging buffer's own error otherwise.
  static absl::Status run(const Options& options, const ByteRangeMap& draft,
                          const std::shared_ptr<SeekableSource>* sources, size_t source_count,
                          PositionedSink& sink,
                          const std::shared_ptr<common::memory::PinnedBufferPool>& pinned_pool,
                          std::chrono::milliseconds pinned_allocation_timeout,
                          bool use_pinned_staging);
};

}  // namespace marrowgate::store::loader
