#pragma once

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/runtime/data_plane.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/store/materialization/dataplane/view/coordinate_selection.h"
#include "core/store/materialization/dataplane/view/typed_representation_work.h"

// The fills of a mapped target's typed work and the sparse copy of what no lane wrote: a constant
// pattern over part of a destination tensor, one source element repeated over it, zeros over
// listed destination ranges; their destination spans as a map of pad segments; and a copy of a
// map's data segments from one source through a positioned sink, one piece at a time. Writes go
// only through PositionedSink::write_at and reads through SeekableSource::read_at; nothing is
// rolled back on failure and the sink is never closed here. Stateless.
//
// A tensor's first byte in its byte space is its logical_offset; a source element's byte lies a
// further storage_offset (bytes, as the tensor index gives it) beyond.
namespace marrowgate::store::runtime::ingestion::fill_work {

using materialization::view::ByteSpan;
using materialization::view::CoordinateSelection;
using materialization::view::TensorSpec;
using materialization::view::TypedWorkItem;

// Whether items of `kind` are fills: a scalar from the source, a constant, zeros over byte ranges.
bool is_fill(materialization::view::TypedWorkKind kind);

// The destination byte spans a fill of `selection` writes: one element for a scalar or single-
// element selection, the whole tensor without ranges, a dim0 range, or one span per row for a
// dim1 range of a rank-2 tensor (row-major contiguous tensors only; other shapes Unimplemented).
// A range whose dim is outside the rank or whose bounds leave [0, shape[dim]] is InvalidArgument;
// a byte position beyond 64 bits OutOfRange.
absl::StatusOr<std::vector<ByteSpan>> fill_destination_spans(const TensorSpec& tensor,
                                                             const CoordinateSelection& selection);

// Pad segments over exactly the bytes the fill items write, sorted, over `target_size` bytes and
// one source (no bounds check against the size here). Overlapping fills are InvalidArgument.
absl::StatusOr<loader::ByteRangeMap> build_local_typed_work_map(
    const std::vector<TypedWorkItem>& items, uint64_t target_size);

// Runs the fill items in order (others are skipped) into `sink`; scalar fills read their element
// from `source` (may be null when none is needed). The first failure ends the call.
absl::Status execute_fill_work(const std::vector<TypedWorkItem>& items,
                               loader::PositionedSink& sink, loader::SeekableSource* source,
                               uint64_t chunk_bytes);

// Writes `length` bytes of `pattern` repeated from its first byte at `offset`, through a staging
// buffer of at most about `chunk_bytes` whose size is a whole number of patterns, so the pattern
// keeps its phase across writes.
absl::Status fill_range_with_pattern(loader::PositionedSink& sink, uint64_t offset, uint64_t length,
                                     const std::vector<uint8_t>& pattern, uint64_t chunk_bytes);

// Copies every data segment of `map` from `source` into `sink` at its destination, in pieces of
// at most `chunk_bytes`, one after another. A pad segment of non-zero length is InvalidArgument.
absl::Status execute_sparse_generic_map(loader::SeekableSource& source,
                                        const loader::ByteRangeMap& map,
                                        loader::PositionedSink& sink, uint64_t chunk_bytes);

}  // namespace marrowgate::store::runtime::ingestion::fill_work
