#pragma once

#include <cstddef>
#include <cstdint>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "core/common/executor.h"
#include "core/store/materialization/dataplane/runtime/data_plane.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"

// The data pump: copies byte ranges of a source into a sink at the same offsets.
namespace marrowgate::store::loader {

// The ranges one pump call copies, in order (at least one), and how: `concurrency` readers (at
// least one), and the direct path's batches of at most `batch_ops_limit` windows (0: 8) and
// `batch_bytes_limit` bytes (0: 8 windows' bytes; never less than one window).
struct PumpRequest {
  absl::Span<const ByteRange> ranges;
  int32_t concurrency = 1;
  uint64_t batch_bytes_limit = 0;
  uint64_t batch_ops_limit = 0;
};

// Staged path: `concurrency` producers on `executor` read whole ranges into pool chunks; the
// calling thread writes each ready chunk into the sink (asynchronously when the sink is an
// AsyncPositionedSink: such a chunk goes back from the copy's own completion, never through an
// executor, so the producers may hold every thread of `executor`). When the source writes
// directly and the sink is DirectWriteCapable the job goes to pump_ranges_direct_write instead
// (with `concurrency` parallel readers on the executor, windows of the pool's chunk size) and no
// chunk is used. `stats`, when set, is filled on success.
//
// The sink is always closed before the call returns, on success and on every failure. Result
// precedence: consumer error, producer error, close result. An executor that runs tasks inline
// on the calling thread is served cooperatively (each chunk produced is consumed at once), so it
// never deadlocks on a full pool. The pool serves one call: its production ends here.
absl::Status pump_ranges(SeekableSource& source, PositionedSink& sink, BufferPool& pool,
                         common::Executor::KeepAlive& executor, const PumpRequest& request,
                         PumpStats* stats = nullptr);

// Direct path: ranges cut into windows of at most `window_bytes`, grouped into batches; one
// plan_direct_write and one batched_direct_write per batch. A batch the sink cannot plan is
// copied through a staging buffer instead (sink writes one at a time). With an executor,
// `concurrency` readers write batches in parallel: the calling thread and concurrency - 1 helpers
// on the executor, claiming batches in order; without one the calling thread writes them all. The
// first failure stops the readers and is returned; the call returns once no reader is inside a
// batch. Does not close the sink. `stats`, when set, is filled on success.
absl::Status pump_ranges_direct_write(SeekableSource& source, PositionedSink& sink,
                                      uint64_t window_bytes, const PumpRequest& request,
                                      PumpStats* stats = nullptr,
                                      common::Executor::KeepAlive* executor = nullptr);

}  // namespace marrowgate::store::loader
