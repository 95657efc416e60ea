#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "daemon/service/byte_artifacts/byte_artifact_body_store.h"
#include "daemon/service/byte_artifacts/byte_artifact_route_resolver.h"
#include "daemon/state/byte_artifact_home_tasks.h"
#include "daemon/state/byte_artifact_options.h"

namespace marrowgate::store {
class StoreEngine;
}  // namespace marrowgate::store

namespace marrowgate::store::runtime {
class RuntimeContextEvents;
}  // namespace marrowgate::store::runtime

namespace marrowgate::daemon {

class PersistenceManager;

// The byte-artifact home side of one daemon: the shared state, the body store over it and the
// route resolver over both, built in that order and kept for the life of the kernel. It hears of
// the store engine's replica removals (an evicted body replica makes its entries unavailable)
// and serves byte-artifact bodies to the persistence manager.
class ByteArtifactHome final : public IByteArtifactHome {
 public:
  ByteArtifactHome(std::shared_ptr<store::components::IGlobalStoreClient> global_store,
                   std::string daemon_id, const ByteArtifactRoutingOptions& routing);
  ~ByteArtifactHome() override;

  ByteArtifactHomeState* state() { return &state_; }
  ByteArtifactBodyStore* body_store() { return &body_store_; }
  ByteArtifactRouteResolver* route_resolver() { return &resolver_; }

  // Subscribes to the engine's replica removals (null: none ever come): an evicted or unloaded
  // body replica leaves its entries unavailable (a persisted copy can still make them visible),
  // one that ClearMem cleared takes its entries with it.
  void subscribe_replica_removals(store::StoreEngine* engine);
  // Hands the persistence manager a resolver of byte-artifact bodies (null: nothing to do).
  void serve_persistence_sources(PersistenceManager* persistence);

  void run_lease_keepalive(absl::Time now) override { resolver_.run_lease_keepalive(now); }
  void run_body_store_maintenance(uint64_t max_items) override {
    body_store_.run_maintenance(max_items);
  }
  void end_runtime_events() override { replica_removals_.reset(); }

 private:
  ByteArtifactHomeState state_;
  ByteArtifactBodyStore body_store_;
  ByteArtifactRouteResolver resolver_;
  // Last: unsubscribed before the tables go.
  std::shared_ptr<void> replica_removals_;
};

// OK when a body of `size_bytes` fits the engine's stable host tier (or the tier is unbounded, or
// there is no engine); else RESOURCE_EXHAUSTED "body of N bytes exceeds the host tier's capacity
// of M bytes": its admission would be refused and the body kept outside the tier's budget. Every
// road that stages a body for this daemon's homes asks it before anything is read or staged.
absl::Status check_host_tier_holds(const store::StoreEngine* engine, uint64_t size_bytes);

}  // namespace marrowgate::daemon
