#pragma once

// What the simulated GPU backend currently holds in this process, for tests that check that
// streams and IPC mappings are released.

#include <cstddef>
#include <cstdint>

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

// Holders of an event's state besides the backend's own table, such as a synchronize that has
// resolved the handle and not returned yet; -1 when the handle names no live event.
inline long event_users(cudaEvent_t event) {
  auto& s = state();
  absl::MutexLock lock(&s.mutex);
  auto it = s.events.find(reinterpret_cast<uintptr_t>(event));
  return it == s.events.end() ? -1 : it->second.use_count() - 1;
}

}  // namespace marrowgate::cuda::fake_backend
