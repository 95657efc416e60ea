#pragma once

#include <cstdint>

#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "gsl/pointers"

// Sources over bytes that already lie in memory. Neither owns the memory: the creator keeps the
// range alive for the source's life.
namespace marrowgate::store::loader {

// Host memory; cannot fail. Exposes the range through host_data.
class CpuMemorySource final : public SeekableSource {
 public:
  CpuMemorySource(gsl::not_null<const void*> base, uint64_t size);

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override;
  uint64_t total_bytes() override { return size_; }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override;
  // One run, the memory itself.
  absl::StatusOr<uint64_t> read_runs_at(uint64_t offset, uint64_t len, uint8_t* scratch,
                                        uint64_t scratch_len, RunConsumer consume) override;
  const uint8_t* host_data() override { return base_; }
  // Copies straight into the destination windows.
  bool supports_direct_write() const override { return true; }
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant) override;

 private:
  const uint8_t* const base_;
  const uint64_t size_;
  uint64_t cursor_ = 0;
};

// Device memory on one GPU: each read is a synchronous device-to-host copy followed by a device
// synchronize on that GPU; the calling thread's current device is put back afterwards. The first
// failing device call's status is returned and the cursor does not move.
class GpuMemorySource final : public SeekableSource {
 public:
  GpuMemorySource(gsl::not_null<const void*> base, int32_t device, uint64_t size);

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override;
  uint64_t total_bytes() override { return size_; }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override;

 private:
  const uint8_t* const base_;
  const int32_t device_;
  const uint64_t size_;
  uint64_t cursor_ = 0;
};

}  // namespace marrowgate::store::loader
