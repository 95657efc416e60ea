#pragma once

#include <cstdint>
#include <memory>

// One storage of a caller target: `length` bytes of device memory at `base_ptr`. `keepalive`, when
// set, keeps the memory alive while the store writes it. A host storage that is also a file (a
// replica's memfd, open while `keepalive` lives) names it, `base_ptr` being the file's byte
// `file_offset`: direct writes then go through the file (see loader::DirectWriteWindow).
namespace marrowgate::store {

struct TargetStorageBinding {
  uint64_t base_ptr = 0;
  uint64_t length = 0;
  std::shared_ptr<const void> keepalive;
  int file_fd = -1;
  uint64_t file_offset = 0;
};

}  // namespace marrowgate::store
