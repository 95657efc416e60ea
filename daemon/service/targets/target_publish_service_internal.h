#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "daemon/service/targets/target_publish_service.h"

// What the sources of the target publish service share; for them only.
namespace marrowgate::daemon {

struct TargetPublishService::Shared {
  Dep dep;
  std::shared_ptr<TargetPublicationRegistry> registry;
  std::shared_ptr<PublishOperationTracker> tracker;
  // Authenticates the workflow gate's admission claims; random, of this run only.
  std::string gate_claim_key;

  absl::Time now() const { return dep.clock(); }
  // This daemon as the issuer of publication tokens and as both authorities of the gate; empty
  // until the kernel sets it.
  std::string kernel_identity() const;
};

namespace target_publication {

// What the owner-exit cleanup of one published replica holds.
struct OwnerExitCapture {
  std::shared_ptr<TargetPublicationRegistry> registry;
  LifecycleKernel* kernel = nullptr;
  BindingRegistry* bindings = nullptr;
  LipManager* lip = nullptr;
  std::shared_ptr<store::components::IGlobalStoreClient> global_store;
  std::string artifact_id;
  std::string replica_id;
  std::string operation_id;  // may be empty
  std::string publication_id;
};

// Ends a published replica with its owner: marks it unavailable (a failure is logged), then
// deactivates the publication and revokes the lease-in-place lease. NotFound counts as done (a
// second run answers OK); a deactivation or revocation that fails otherwise is the result, and
// a failed deactivation leaves the lease alone.
std::function<absl::Status()> make_owner_exit_cleanup(OwnerExitCapture c);

// The publish itself, shared by both forms (the synchronous one on the RPC thread, the started
// one on a CPU executor thread); its checks run again because the started form runs later. The
// registry is the one the service owns, passed so that the owner-exit cleanup can share it.
absl::StatusOr<daemon::v2::PublishTargetReplicaResponse> execute_publish_target_replica(
    const TargetPublishService::Dep& dep, std::shared_ptr<TargetPublicationRegistry> registry,
    TargetPublishService::TargetPublicationFrontDoorContext context, std::string_view operation_id,
    uint32_t ttl_ms);

}  // namespace target_publication
}  // namespace marrowgate::daemon
