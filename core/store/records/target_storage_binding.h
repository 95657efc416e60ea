#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/communicator/engine/stable_local_backing_descriptor.h"

// One storage of a caller target: `length` bytes of device memory at `base_ptr`. `keepalive`, when
// set, holds everything that keeps those bytes mapped and referenced (a region reference, the
// daemon's CUDA IPC mapping of the caller's memory, a binding allocation): a copy of the binding
// kept past whatever made it still points into valid memory. A host storage that is also a file (a
// replica's memfd, open while `keepalive` lives) names it, `base_ptr` being the file's byte
// `file_offset`: direct writes then go through the file (see loader::DirectWriteWindow).
//
// Bindings made over registered regions also carry, for the region's stable local backing (peers
// read a daemon-managed shared region in place), its descriptor without a keepalive and the one
// region reference that backing holds (`region_keepalive`), and the preparation's shared lease
// state (`lease`) listing the regions it references. Both are also held by `keepalive`.
namespace marrowgate::store {

struct TargetStorageBinding {
  uint64_t base_ptr = 0;
  uint64_t length = 0;
  std::shared_ptr<const void> keepalive;
  int file_fd = -1;
  uint64_t file_offset = 0;
  std::optional<communicator::engine::StableLocalBackingDescriptor> stable_local_backing;
  std::shared_ptr<const void> region_keepalive;
  std::shared_ptr<const void> lease;
  // The file's pages behind the whole storage exist and were stored to through `base_ptr` before
  // (a region of the prefaulted host reserve): stores through it fault no more.
  bool warm = false;
};

}  // namespace marrowgate::store
