#pragma once

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "core/common/memory/cuda_memory.h"
#include "core/store/materialization/dataplane/runtime/data_plane.h"
#include "core/store/materialization/dataplane/sinks/submitted_copies.h"

// Writes host bytes into one contiguous range of GPU memory through the process copy service.
// Synchronous writes wait for their copy; asynchronous writes first pass the device's in-flight
// window (bytes and copies in flight per device, process-wide), and a write that reaches the end
// of the destination is waited for before it returns.
//
// One writer at a time. The first failed device switch, submission or synchronous copy is sticky.
// close() first waits for every asynchronous copy this sink submitted (coverage is recorded at
// submission, so a copy still in flight must not pass as written), then reports the sticky
// status, else the first of those copies that failed, else a shortfall by coverage: with
// require_full_write, every byte of [0, size) must have been written (overlapping writes count
// once). Destruction waits for nothing.
namespace marrowgate::store::loader {

class GpuMemorySink final : public Sink, public PositionedSink, public AsyncPositionedSink {
 public:
  struct Config {
    void* device_ptr = nullptr;
    uint64_t size = 0;  // 0: unbounded (no bound, completeness or tail handling)
    bool require_full_write = false;
    int32_t device_id = 0;
    std::shared_ptr<common::memory::GpuDeviceMemory> keepalive;
    bool inflight_limit_enabled = true;
    uint64_t max_inflight_bytes = 536870912;
    uint64_t max_inflight_copies = 2;
  };

  explicit GpuMemorySink(Config config);
  ~GpuMemorySink() override;

  absl::Status write(const void* src, uint64_t len) override;
  absl::Status close() override;
  absl::Status write_at(uint64_t offset, const void* src, uint64_t len) override;
  absl::StatusOr<common::CopyHandle> write_at_async(uint64_t offset, const void* src, uint64_t len,
                                                    const AsyncWriteOptions& options) override;

  uint64_t bytes_written() const { return bytes_written_; }

  struct Coverage;

 private:
  absl::Status check_bounds_(uint64_t offset, uint64_t len) const;

  const Config config_;
  uint64_t cursor_ = 0;
  absl::Status sticky_status_;
  uint64_t bytes_written_ = 0;
  std::shared_ptr<Coverage> coverage_;
  SubmittedCopies submitted_;
};

}  // namespace marrowgate::store::loader
