#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "core/common/gpu/async_copy_manager.h"
#include "core/store/materialization/dataplane/runtime/data_plane.h"
#include "core/store/materialization/dataplane/sinks/gpu_memory_sink.h"
#include "core/store/materialization/dataplane/sinks/submitted_copies.h"

namespace marrowgate::store::loader {

// One GPU memory block of a target layout.
struct GpuStorageSpan {
  void* device_ptr = nullptr;
  uint64_t length = 0;
};

// A GPU target layout (separate storages on one device that together form one byte space,
// storage 0 first) written as one sink. Each storage gets a GpuMemorySink; every write goes to
// the one storage that holds it whole (a write across a storage boundary is refused), and the
// written bytes of each storage are recorded as merged ranges.
//
// close() first waits for every asynchronous copy this sink submitted, then returns the first
// failure: the sticky status, else the first submitted copy that failed (in submission order),
// else a storage sink's close, else a storage whose bytes were not all written ("incomplete
// target layout coverage: expected=<size> actual=<covered>"). Coverage is recorded when a copy
// is submitted, so a copy that fails later still fails close.
//
// Every failure of a write or of close is sticky: each later call returns it. One writer at a
// time; copy completions never touch this object. Destruction waits for nothing: copies still in
// flight are their submitter's to wait for (the pump waits for their callbacks).
class TargetLayoutGpuSink final : public Sink, public PositionedSink, public AsyncPositionedSink {
 public:
  struct Config {
    std::vector<GpuStorageSpan> storages;
    int32_t device_id = 0;
    bool inflight_limit_enabled = true;
    uint64_t max_inflight_bytes = 536870912;
    uint64_t max_inflight_copies = 2;
  };

  explicit TargetLayoutGpuSink(Config&& config);
  ~TargetLayoutGpuSink() override;

  absl::Status write(const void* src, uint64_t len) override;
  absl::Status close() override;
  absl::Status write_at(uint64_t offset, const void* src, uint64_t len) override;
  absl::StatusOr<common::CopyHandle> write_at_async(uint64_t offset, const void* src, uint64_t len,
                                                    const AsyncWriteOptions& options) override;

  uint64_t total_size() const { return total_size_; }

 private:
  struct StorageSlot {
    uint64_t offset = 0;  // first byte in the layout's byte space
    uint64_t size = 0;
    uint64_t covered_bytes = 0;
    std::map<uint64_t, uint64_t> covered_ranges;  // start -> end, relative to the storage
    std::unique_ptr<GpuMemorySink> sink;
  };

  // The slot that holds [offset, offset + len) whole, after the overflow and size checks;
  // failures carry the operation's name ("write_at", "write_at_async") and are made sticky.
  absl::StatusOr<StorageSlot*> route_(const char* op, uint64_t offset, uint64_t len);
  static void mark_covered_(StorageSlot& slot, uint64_t start, uint64_t n);

  std::vector<StorageSlot> slots_;
  uint64_t total_size_ = 0;
  uint64_t cursor_ = 0;
  absl::Status sticky_status_;
  SubmittedCopies submitted_;
};

}  // namespace marrowgate::store::loader
