#pragma once

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"

namespace marrowgate::store {

// Opens seekable sources over one artifact (on disk, on a peer, inline, in a local replica).
// initialize is idempotent; open_source returns a fresh source over the whole artifact each call.
class IArtifactLoader {
 public:
  virtual ~IArtifactLoader() = default;
  virtual absl::Status initialize() = 0;
  virtual absl::StatusOr<uint64_t> size_bytes() = 0;
  virtual absl::StatusOr<std::unique_ptr<loader::SeekableSource>> open_source() = 0;
};

}  // namespace marrowgate::store
