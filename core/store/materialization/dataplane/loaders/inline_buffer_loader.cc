/*
 * Serves an artifact that already sits in memory as a seekable source. The loader holds a shared
 * pointer and a size, and initialize must run before either the size or a source can be had. Each
 * source takes its own reference to the buffer, so it can outlive the loader, and passes reads to
 * a memory source over the same bytes.
 */
#include "core/store/materialization/dataplane/loaders/inline_buffer_loader.h"

#include <algorithm>
#include <utility>

#include "core/store/materialization/dataplane/sources/memory_sources.h"

namespace marrowgate::store {
namespace {

// A source over the shared buffer that keeps it alive. It shows no host pointer: readers copy
// through read, read_at or direct_write, as they do from every inline source.
class SharedBufferSource final : public loader::SeekableSource {
 public:
  // Reads data_ and not the parameter, which has been moved from by then. This relies on data_
  // being declared before source_.
  SharedBufferSource(std::shared_ptr<const uint8_t> data, uint64_t size)
      : data_(std::move(data)), source_(data_.get(), size) {}

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override { return source_.read(dst, len); }
  uint64_t total_bytes() override { return source_.total_bytes(); }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    return source_.read_at(offset, dst, len);
  }
  bool supports_direct_write() const override { return true; }
  // Nothing is written unless one window holds the whole range: a range is never split across
  // windows.
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const loader::DirectWriteGrant& grant) override {
    const uint64_t size = source_.total_bytes();
    // Returning here for an offset at or past the end also keeps the subtraction below from
    // wrapping around.
    if (length == 0 || src_offset >= size) return 0;
    // Clips to the end of the buffer: with 100 bytes, an offset of 90 and a length of 50, n is 10,
    // and a window needs to hold only those 10.
    const uint64_t n = std::min(size - src_offset, length);
    if (!loader::one_window_holds(grant, dst_offset, n)) {
      return absl::InvalidArgumentError("No direct-write window covers requested inline range");
    }
    return source_.direct_write(src_offset, dst_offset, n, grant);
  }

 private:
  const std::shared_ptr<const uint8_t> data_;
  loader::CpuMemorySource source_;
};

}  // namespace

// Accepts a null buffer or a zero size; these surface as errors when a source is opened.
InlineBufferLoader::InlineBufferLoader(std::shared_ptr<const uint8_t> data, uint64_t size_bytes)
    : data_(std::move(data)), size_bytes_(size_bytes) {}

absl::Status InlineBufferLoader::initialize() {
  absl::MutexLock lock(&mu_);
  initialized_ = true;
  return absl::OkStatus();
}

absl::StatusOr<uint64_t> InlineBufferLoader::size_bytes() {
  absl::MutexLock lock(&mu_);
  if (!initialized_) return absl::FailedPreconditionError("InlineBufferLoader not initialized");
  if (size_bytes_ == 0) return absl::FailedPreconditionError("InlineBufferSource size_bytes is 0");
  return size_bytes_;
}

absl::StatusOr<std::unique_ptr<loader::SeekableSource>> InlineBufferLoader::open_source() {
  absl::MutexLock lock(&mu_);
  if (!initialized_) return absl::FailedPreconditionError("InlineBufferLoader not initialized");
  if (data_ == nullptr) {
    return absl::FailedPreconditionError("InlineBufferSource does not contain inline data");
  }
  if (size_bytes_ == 0) return absl::FailedPreconditionError("InlineBufferSource size_bytes is 0");
  return std::make_unique<SharedBufferSource>(data_, size_bytes_);
}

}  // namespace marrowgate::store
