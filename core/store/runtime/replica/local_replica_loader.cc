/*
 * Lets a replica already in this store's memory act as the source for another load.
 * make_local_replica_loader looks the replica up and notes its size; after initialize(),
 * open_source checks that the bytes are ready, takes a hold on them through hold_replica_memory
 * and wraps a plain memory source together with that hold. The source therefore carries what keeps
 * its memory in place and does not depend on the loader for it.
 */
#include "core/store/runtime/replica/local_replica_loader.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/replica_load_controller.h"
#include "core/store/replica/unified_memory_authority.h"
#include "core/store/runtime/context/replica_instance_registry.h"

namespace marrowgate::store::runtime {
namespace {

using common::memory::MemoryLocation;

// A source that keeps `hold` (the memory it reads) until it is destroyed.
class HeldSource final : public loader::ForwardingSeekableSource {
 public:
  HeldSource(std::unique_ptr<loader::SeekableSource> inner, std::shared_ptr<const void> hold)
      : ForwardingSeekableSource(std::move(inner)), hold_(std::move(hold)) {}

 private:
  // Typed as void so that one class can carry either the owner of a GPU allocation or a host read
  // pin; only its lifetime matters.
  const std::shared_ptr<const void> hold_;
};

class LocalReplicaLoader final : public IArtifactLoader {
 public:
  LocalReplicaLoader(std::shared_ptr<replica::Replica> replica, MemoryLocation location,
                     uint64_t size_bytes)
      : replica_(std::move(replica)), location_(location), size_bytes_(size_bytes) {}

  absl::Status initialize() override {
    initialized_ = true;
    return absl::OkStatus();
  }

  absl::StatusOr<uint64_t> size_bytes() override {
    if (!initialized_) return not_initialized();
    return size_bytes_;
  }

  // Each call takes a hold of its own, so sources opened from one loader can be dropped
  // independently. The state is checked first, because hold_replica_memory looks only at whether
  // memory is there.
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> open_source() override {
    if (!initialized_) return not_initialized();
    if (replica_ == nullptr) {
      return absl::FailedPreconditionError("LocalReplicaLoader requires replica");
    }
    // Bytes still being verified are not served: they count as not loaded yet.
    if (replica_->get_memory_state(location_) != replica::MemoryState::kLoaded ||
        replica_->verification_pending()) {
      return absl::FailedPreconditionError("LocalReplicaLoader source location is not loaded");
    }
    absl::StatusOr<HeldReplicaMemory> held = hold_replica_memory(*replica_, location_);
    const bool gpu = location_ == MemoryLocation::kGpu;
    // The held region may be larger than the artifact but not smaller: the source is built with
    // size_bytes_ and would otherwise read past the region's end.
    if (!held.ok() || held->bytes < size_bytes_) {
      return absl::FailedPreconditionError(gpu ? "LocalReplicaLoader GPU pointer unavailable"
                                               : "LocalReplicaLoader CPU pointer unavailable");
    }
    std::unique_ptr<loader::SeekableSource> source;
    if (gpu) {
      source = std::make_unique<loader::GpuMemorySource>(
          held->base, replica_->key().device.device_id, size_bytes_);
    } else {
      source = std::make_unique<loader::CpuMemorySource>(held->base, size_bytes_);
    }
    // The hold moves into the source along with the base pointer; if it ended with this function,
    // the source could be left pointing at released memory.
    return std::make_unique<HeldSource>(std::move(source), std::move(held->hold));
  }

 private:
  static absl::Status not_initialized() {
    return absl::FailedPreconditionError("LocalReplicaLoader not initialized");
  }

  bool initialized_ = false;
  const std::shared_ptr<replica::Replica> replica_;
  const MemoryLocation location_;
  const uint64_t size_bytes_;
};

}  // namespace

// Does not tell whether the contents are loaded or verified, so a caller that needs this must
// check it as open_source does. The base pointer is to be used only while the returned hold is
// kept.
absl::StatusOr<HeldReplicaMemory> hold_replica_memory(const replica::Replica& replica,
                                                      MemoryLocation location) {
  replica::ReplicaLoadController* controller = replica.load_controller();
  if (controller == nullptr) {
    return absl::FailedPreconditionError("replica has no load controller");
  }
  if (location == MemoryLocation::kGpu) {
    // The view's owner keeps the device allocation alive for as long as it is held.
    absl::StatusOr<replica::ReplicaLoadController::GpuAllocationView> view =
        controller->gpu_allocation_view();
    if (!view.ok() || view->base == nullptr || view->memory == nullptr) {
      return absl::FailedPreconditionError("replica GPU memory unavailable");
    }
    // The GPU size is the controller's artifact size, while the host branch reports the size of
    // the pinned region.
    return HeldReplicaMemory{view->base, controller->artifact_size(), std::move(view->memory)};
  }
  if (controller->memory_authority() == nullptr) {
    return absl::FailedPreconditionError("replica host memory unavailable");
  }
  absl::StatusOr<replica::UnifiedMemoryAuthority::ReadPin> pin =
      controller->memory_authority()->pin_for_read(controller->replica_key());
  if (!pin.ok() || pin->base == nullptr) {
    return absl::FailedPreconditionError("replica host memory unavailable");
  }
  return HeldReplicaMemory{pin->base, pin->bytes, std::move(pin->pin)};
}

absl::StatusOr<std::unique_ptr<IArtifactLoader>> make_local_replica_loader(
    ReplicaInstanceRegistry& registry, const loading::ReplicaKey& key, MemoryLocation location) {
  MG_ASSIGN_OR_RETURN(std::shared_ptr<replica::Replica> replica, registry.find(key));
  // The size is read before replica is moved into the loader. An unknown key or a missing size
  // fails here, so a loader is returned only with both; it still needs initialize() before use.
  MG_ASSIGN_OR_RETURN(const uint64_t size, replica->artifact_size());
  return std::make_unique<LocalReplicaLoader>(std::move(replica), location, size);
}

}  // namespace marrowgate::store::runtime
