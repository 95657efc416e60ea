#pragma once

#include <cstddef>
#include <cstdint>

#include "absl/status/status.h"
#include "core/common/executor.h"
#include "core/store/materialization/dataplane/runtime/data_plane.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"

// The data pump: copies byte ranges of a source into a sink at the same offsets.
namespace marrowgate::store::loader {

// Copies the `range_count` ranges of `ranges` (at least one). Staged path: `concurrency`
// producers (at least one) on `executor` read whole ranges into pool chunks; the calling thread
// writes each ready chunk into the sink (asynchronously when the sink is an AsyncPositionedSink:
// such a chunk goes back from the copy's own completion, never through an executor, so the
// producers may hold every thread of `executor`). When the source writes
// directly and the sink is DirectWriteCapable the job goes to pump_ranges_direct_write instead
// (windows of the pool's chunk size) and no chunk is used. `stats`, when set, is filled on
// success.
//
// The sink is always closed before the call returns, on success and on every failure. Result
// precedence: consumer error, producer error, close result. An executor that runs tasks inline
// on the calling thread is served cooperatively (each chunk produced is consumed at once), so it
// never deadlocks on a full pool. The pool serves one call: its production ends here.
//
// `batch_bytes_limit` and `batch_ops_limit` only go on to the direct path.
absl::Status pump_ranges(SeekableSource& source, PositionedSink& sink, BufferPool& pool,
                         const ByteRange* ranges, size_t range_count, int32_t concurrency,
                         common::Executor::KeepAlive& executor, PumpStats* stats = nullptr,
                         uint64_t batch_bytes_limit = 0, uint64_t batch_ops_limit = 0);

// Direct path: the `range_count` ranges of `ranges` (at least one) cut into windows of at most
// `window_bytes`, grouped into batches of at most `batch_ops_limit` windows (0: 8, or the
// source's direct_write_batch_windows() when it names some) and `batch_bytes_limit` bytes (0:
// those windows' bytes, and, when the source names none, with several writers less, down to one
// window, so that each writer gets at least four batches; never less than one window); one
// plan_direct_write and one batched_direct_write per batch. A batch the sink cannot plan is
// copied through a staging buffer of its writer instead, made on its first such batch. A sink
// that takes concurrent direct writes gets `concurrency` writers (at most one per batch): the
// calling thread and threads of this call's own, which claim batches in order and write each
// whole, so that that many reads are in flight; the source's direct writes then run side by side.
// Any other sink gets the calling thread alone, batch after batch, unless the source asks for
// more batches in flight (direct_write_streams(), at most 16): it then gets that many writers of
// disjoint batches whatever the sink. The first failure (that of the
// earliest failed batch) ends the call: no batch is claimed after it, and with one writer no later
// batch is written. Does not close the sink. `stats`, when set, gets its chunks and bytes on
// success.
absl::Status pump_ranges_direct_write(SeekableSource& source, PositionedSink& sink,
                                      const ByteRange* ranges, size_t range_count,
                                      uint64_t window_bytes, int32_t concurrency,
                                      PumpStats* stats = nullptr, uint64_t batch_bytes_limit = 0,
                                      uint64_t batch_ops_limit = 0);

}  // namespace marrowgate::store::loader
