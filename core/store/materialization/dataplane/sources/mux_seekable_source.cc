/*
 * Combines two sources so that a read can be completed by the second where the first falls short.
 * A positional read clamps the range to the larger size, asks the primary for all of it, and sends
 * the undelivered tail, or the whole range after an error, to the fallback. Direct writes work
 * differently: the target is picked by declared support before any byte moves, and its result is
 * returned unchanged. The sequential read adds an unlocked cursor on top of read_at.
 */
#include "core/store/materialization/dataplane/sources/mux_seekable_source.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "core/common/otel/metrics.h"
#include "glog/logging.h"

namespace marrowgate::store::loader {
namespace {

void count_fallback_chunk(const char* reason) {
  // The counter is created once, on first use, and its heap-allocated pointer is not freed, so it
  // stays usable while static objects are destroyed at exit.
  static const auto* counter = new std::shared_ptr<common::otel::ICounter>(
      common::otel::get_meter_provider()
          ->get_meter(common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "")
          ->create_double_counter("mw_fallback_chunks_total", "", ""));
  // An exception from the counter update ends here, so it does not disturb the read being counted.
  try {
    (*counter)->add(1.0, {{"reason", std::string(reason)}});
  } catch (const std::exception&) {
    VLOG(1) << "metrics counter mw_fallback_chunks_total unavailable";
  }
}

}  // namespace

MuxSeekableSource::MuxSeekableSource(std::shared_ptr<SeekableSource> primary,
                                     std::shared_ptr<SeekableSource> fallback)
    : primary_(std::move(primary)), fallback_(std::move(fallback)) {
  CHECK(primary_ != nullptr) << "MuxSeekableSource needs a primary source";
  CHECK(fallback_ != nullptr) << "MuxSeekableSource needs a fallback source";
}

uint64_t MuxSeekableSource::total_bytes() {
  // When the sizes differ, the range past the smaller source can come only from the larger one.
  return std::max(primary_->total_bytes(), fallback_->total_bytes());
}

absl::StatusOr<uint64_t> MuxSeekableSource::read(void* dst, uint64_t len) {
  absl::StatusOr<uint64_t> n = read_at(cursor_, dst, len);
  // After a failure the cursor stays, so the next call reads the same range again. After a short
  // delivery it moves by the bytes actually delivered.
  if (n.ok()) cursor_ += *n;
  return n;
}

absl::StatusOr<uint64_t> MuxSeekableSource::read_at(uint64_t offset, void* dst, uint64_t len) {
  const uint64_t total = total_bytes();
  if (offset >= total || len == 0) return 0;
  const uint64_t want = std::min(len, total - offset);
  auto* out = static_cast<uint8_t*>(dst);
  uint64_t got = 0;
  absl::StatusOr<uint64_t> primary = primary_->read_at(offset, out, want);
  if (primary.ok()) {
    got = *primary;
  } else if (destination_still_written(primary.status())) {
    // The primary may still write into the memory: a fallback read into it would be overwritten
    // by the primary's late bytes after the read reported success, so the caller would hold bytes
    // no source vouches for. The memory must not be read into again.
    LOG(ERROR) << "MuxSeekableSource: primary read_at failed with its destination still in use,"
               << " no fallback: " << primary.status();
    return primary.status();
  } else {
    VLOG(1) << "MuxSeekableSource: primary read_at failed: " << primary.status();
    count_fallback_chunk("primary_error");
  }
  if (got < want) {
    // With offset 1000 and want 100, a primary that delivers 60 leaves 40 bytes to read at 1060
    // into out + 60. After a primary error got is 0, so the fallback fills the whole range and
    // overwrites anything the primary left there.
    absl::StatusOr<uint64_t> fallback = fallback_->read_at(offset + got, out + got, want - got);
    if (!fallback.ok()) {
      LOG(WARNING) << "MuxSeekableSource: fallback read_at failed after primary delivered " << got
                   << " of " << want << " bytes. Fallback error: " << fallback.status();
      // The bytes the primary delivered are valid, so they are returned with an OK status and a
      // count below want; callers must look at the count.
      if (got > 0) return got;
      return fallback.status();
    }
    got += *fallback;
    // This also counts reads whose primary failed outright, so one read can add to both reasons.
    if (got == want) count_fallback_chunk("short_read");
  }
  if (got != want) {
    return absl::DataLossError("MuxSeekableSource short read before expected EOF");
  }
  return want;
}

bool MuxSeekableSource::supports_direct_write() const {
  return primary_->supports_direct_write() || fallback_->supports_direct_write();
}

bool MuxSeekableSource::supports_batched_direct_write() const {
  return primary_->supports_batched_direct_write() || fallback_->supports_batched_direct_write();
}

absl::StatusOr<uint64_t> MuxSeekableSource::direct_write(uint64_t src_offset, uint64_t dst_offset,
                                                         uint64_t length,
                                                         const DirectWriteGrant& grant) {
  // Support decides here, not the outcome: an error from the primary's direct write goes to the
  // caller even when the fallback could write too.
  if (primary_->supports_direct_write()) {
    return primary_->direct_write(src_offset, dst_offset, length, grant);
  }
  if (fallback_->supports_direct_write()) {
    return fallback_->direct_write(src_offset, dst_offset, length, grant);
  }
  return absl::UnimplementedError("direct write not supported by mux sources");
}

absl::StatusOr<uint64_t> MuxSeekableSource::batched_direct_write(const DirectWriteOp* ops,
                                                                 size_t count,
                                                                 const DirectWriteGrant& grant) {
  // An empty batch succeeds even when neither source supports batches.
  if (count == 0) return 0;
  // Batched support is asked separately from plain support, so the two kinds of direct write may
  // go to different sources.
  if (primary_->supports_batched_direct_write()) {
    return primary_->batched_direct_write(ops, count, grant);
  }
  if (fallback_->supports_batched_direct_write()) {
    return fallback_->batched_direct_write(ops, count, grant);
  }
  return absl::UnimplementedError("batched direct write not supported by mux sources");
}

}  // namespace marrowgate::store::loader
