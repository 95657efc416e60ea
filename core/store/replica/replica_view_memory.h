#pragma once

#include <utility>

#include "absl/status/statusor.h"
#include "core/common/memory/memory_location.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "core/store/replica/replica_load_controller.h"

namespace marrowgate::store::replica {

// A replica's memory as view hashing reads it: its load controller's loaded host region (pinned
// while the view is held) and GPU allocation. Holds a reference to the controller, which must
// outlive it.
class ReplicaViewMemory final : public verification::IReplicaViewMemory {
 public:
  explicit ReplicaViewMemory(ReplicaLoadController& controller) : controller_(controller) {}
  HostView host_view() const override {
    absl::StatusOr<ReplicaLoadController::HeldHostBytes> held =
        controller_.hold_host_bytes(/*loaded_only=*/true);
    if (!held.ok()) return {};
    return HostView{held->base, std::move(held->pin)};
  }
  absl::StatusOr<GpuAllocationView> gpu_allocation_view() const override {
    MG_ASSIGN_OR_RETURN(ReplicaLoadController::GpuAllocationView view,
                        controller_.gpu_allocation_view());
    return GpuAllocationView{view.base, view.memory};
  }

 private:
  ReplicaLoadController& controller_;
};

}  // namespace marrowgate::store::replica
