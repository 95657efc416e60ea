#pragma once

#include <cstdint>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/store/materialization/dataplane/loaders/artifact_loader.h"

namespace marrowgate::store {

// Bytes held in memory by whoever made them: `data` points at the first byte (use the aliasing
// constructor of std::shared_ptr to point into a container), `size_bytes` counts them.
struct InlineBufferSource {
  std::shared_ptr<const uint8_t> data;
  uint64_t size_bytes = 0;
};

// The artifact loader over an inline buffer. Sources it opens share the buffer, so they stay
// valid after the loader is gone; they copy out of it (read, read_at, direct_write into windows
// that hold a whole range) and show no host pointer. The loader is thread-safe; a source's
// cursor (read) belongs to one reader at a time.
class InlineBufferLoader final : public IArtifactLoader {
 public:
  InlineBufferLoader(std::shared_ptr<const uint8_t> data, uint64_t size_bytes);

  absl::Status initialize() override;
  // FailedPrecondition "InlineBufferLoader not initialized" before initialize,
  // "InlineBufferSource size_bytes is 0" for an empty buffer.
  absl::StatusOr<uint64_t> size_bytes() override;
  // The same two refusals, and FailedPrecondition "InlineBufferSource does not contain inline
  // data" without bytes.
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> open_source() override;

 private:
  const std::shared_ptr<const uint8_t> data_;
  const uint64_t size_bytes_;
  absl::Mutex mu_;
  bool initialized_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace marrowgate::store
