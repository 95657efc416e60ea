#pragma once

#include <cstdint>
#include <memory>

#include "core/store/materialization/dataplane/sources/seekable_source.h"

namespace marrowgate::store::loader {

// Two sources of the same artifact bytes read as one: every read asks the primary first, and
// whatever it fails to deliver is read from the fallback at the same offset. The choice is made
// per read, so a primary that recovers is used again. The primary's failures are absorbed
// (verbose log, counted in mw_fallback_chunks_total with reason "primary_error"); a read the
// fallback completes counts "short_read". Only the fallback's failure reaches the caller, and only
// when the primary delivered nothing; after a partial primary delivery it becomes a short read.
// A primary failure marked destination_still_written is returned as it is, with no fallback.
// Reads that both together cannot complete fail DATA_LOSS.
//
// Shares ownership of both sources (neither may be null: that ends the process). read_at keeps no
// state and may run concurrently as far as the two sources allow; read and its cursor belong to
// one reader at a time. Direct writes go to the primary when it can, else to the fallback, with no
// fallback after a failure.
class MuxSeekableSource final : public SeekableSource {
 public:
  MuxSeekableSource(std::shared_ptr<SeekableSource> primary,
                    std::shared_ptr<SeekableSource> fallback);

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override;
  // The larger of the two sources' sizes.
  uint64_t total_bytes() override;
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override;
  bool supports_direct_write() const override;
  bool supports_batched_direct_write() const override;
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant) override;
  absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp* ops, size_t count,
                                                const DirectWriteGrant& grant) override;

 private:
  const std::shared_ptr<SeekableSource> primary_;
  const std::shared_ptr<SeekableSource> fallback_;
  uint64_t cursor_ = 0;
};

}  // namespace marrowgate::store::loader
