#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/common/gpu/async_copy_manager.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"

// The destination side of the data plane (sinks and their capabilities) and the pool of pinned
// chunks between the pump's producers and its consumer.
namespace marrowgate::store::loader {

struct ReadyChunk {
  int32_t slot = -1;
  uint64_t chunk_id = 0;
  uint64_t bytes = 0;
  uint8_t* data = nullptr;
};

// Sequential writes at the sink's own cursor, and the end of the sink. close() returns the
// sink's first failure, else its completeness check: a sink that was expected to receive every
// byte of its destination reports a shortfall.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual absl::Status write(const void* src, uint64_t len) = 0;
  virtual absl::Status close() = 0;
};

// Positioned synchronous writes: the bytes are in place when write_at returns.
class PositionedSink {
 public:
  virtual ~PositionedSink() = default;
  virtual absl::Status write_at(uint64_t offset, const void* src, uint64_t len) = 0;
  virtual absl::Status close() = 0;
};

// Destinations that hand out windows of their own host memory for sources to write into.
class DirectWriteCapable {
 public:
  virtual ~DirectWriteCapable() = default;
  virtual absl::StatusOr<DirectWriteGrant> plan_direct_write(const ByteRange* ranges,
                                                             size_t count) = 0;
  // Whether plan_direct_write and write_at may run on several threads at once, for disjoint
  // ranges: the direct path then writes batches side by side (see pump_ranges_direct_write).
  virtual bool takes_concurrent_direct_writes() const { return false; }
};

// Asynchronous host-to-device writes. On success `src` must stay valid until the copy finishes,
// and the options' completion callback (when set) runs exactly once afterwards.
class AsyncPositionedSink {
 public:
  struct AsyncWriteOptions {
    std::optional<common::CopyOptions> copy_options;
  };
  virtual ~AsyncPositionedSink() = default;
  virtual absl::StatusOr<common::CopyHandle> write_at_async(uint64_t offset, const void* src,
                                                            uint64_t len,
                                                            const AsyncWriteOptions& options) = 0;
};

// Fixed-size pinned chunks addressed by slot: free -> producer-owned (get_free_chunk) -> ready
// (mark_chunk_ready) -> consumer-owned (get_ready_chunk) -> free (abort_producer_slot, which
// serves both sides). Thread-safe; the blocking calls return once production is over.
class BufferPool {
 public:
  virtual ~BufferPool() = default;
  virtual uint64_t chunk_bytes() = 0;
  virtual uint32_t chunk_count() = 0;
  virtual absl::StatusOr<int32_t> get_free_chunk() = 0;
  virtual void abort_producer_slot(int32_t slot) = 0;
  virtual absl::Status mark_chunk_ready(int32_t slot, uint64_t chunk_id, uint64_t bytes) = 0;
  virtual absl::StatusOr<ReadyChunk> get_ready_chunk() = 0;
  virtual void mark_production_complete() = 0;
  virtual void abort_production() = 0;
  virtual uint8_t* chunk_data(int32_t slot) = 0;
};

struct PumpStats {
  uint64_t chunks = 0;
  uint64_t bytes = 0;
  uint64_t read_at_us = 0;
  uint64_t write_us = 0;
  uint64_t written_bytes = 0;
};

}  // namespace marrowgate::store::loader
