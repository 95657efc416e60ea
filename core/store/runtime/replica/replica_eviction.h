#pragma once

#include <cstdint>

#include "absl/status/status.h"

namespace marrowgate::store::components {
class DeviceManager;
}  // namespace marrowgate::store::components

namespace marrowgate::store::runtime {

class ReplicaInstanceRegistry;
class StoreMetrics;

// Makes room on GPU `device` after an allocation there failed: releases the GPU memory of fully
// loaded replicas on that GPU, least recently used first, until the device's free memory has grown
// by `bytes` over what it was when the call began. At least one replica is released before the
// call can succeed. Released replicas stay registered (they can be loaded again). Replicas that are
// loading or being verified, on another device, or whose GPU chunks are exported or leased are
// skipped.
//
// ResourceExhausted "Could not free enough memory" when the candidates run out first (releases
// already made stay made); the device manager's status when the first free-memory query fails
// (nothing released then). Holds no lock of its own; call from any thread.
absl::Status free_gpu_memory_by_eviction(ReplicaInstanceRegistry& registry,
                                         components::DeviceManager& device_manager,
                                         StoreMetrics& metrics, int32_t device, uint64_t bytes);

}  // namespace marrowgate::store::runtime
