#pragma once

// What the simulated GPU backend currently holds in this process, for tests that check that
// streams and IPC mappings are released.

#include <cstddef>

#include "absl/synchronization/mutex.h"
#include "core/cuda/fake_cuda_state.h"

namespace marrowgate::cuda::fake_backend {

// Created streams not yet destroyed (the default stream not counted).
inline size_t stream_count() {
  auto& s = state();
  absl::MutexLock lock(&s.mutex);
  return s.streams.size();
}

// Raw IPC handles opened and not yet closed.
inline size_t ipc_mapping_count() {
  auto& s = state();
  absl::MutexLock lock(&s.mutex);
  return s.ipc_mappings.size();
}

}  // namespace marrowgate::cuda::fake_backend
