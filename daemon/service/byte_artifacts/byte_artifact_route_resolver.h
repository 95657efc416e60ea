#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/store/components/cluster_runtime_client.h"
#include "core/store/components/global_store_connection.h"
#include "daemon/service/byte_artifacts/byte_artifact_body_store.h"
#include "daemon/state/byte_artifact_options.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

// Which daemon is the home of each byte-artifact shard, and the shard-home leases this daemon
// holds. A shard's home is the rendezvous winner among the shard-home eligible daemons; it holds
// the shard through a lease in the global store and keeps it alive with periodic keepalives.
// Without a global store client the daemon is the home of every shard under generation 1.
namespace marrowgate::daemon {

// The answer for one shard of a requester's batch.
struct ShardRoute {
  bool usable = false;
  uint64_t lease_generation = 0;
  std::string holder_daemon_id;
  std::string error;  // why the shard is not usable
};

// A home's verdict on a request's route fence.
struct FenceDecision {
  bool rejected = false;
  uint64_t lease_generation = 0;  // accepted: the generation this daemon holds the shard under
  std::string message;            // rejected: why
  std::optional<v2::RouteFence> redirect;  // rejected: the shard's home as this daemon knows it
};

// Thread-safe. Tables live in the shared home state under its mutex; no global store call is made
// while it is held.
class ByteArtifactRouteResolver {
 public:
  // `body_store` is the store over `state`; `global_store` may be null (standalone). An empty
  // daemon id becomes "daemon-local". The routing is read normalized (normalized_routing), each
  // of its durations at least 1 ms; the route staleness budget also bounds every global store
  // call the resolver makes.
  ByteArtifactRouteResolver(ByteArtifactHomeState* state, ByteArtifactBodyStore* body_store,
                            std::shared_ptr<store::components::IGlobalStoreClient> global_store,
                            std::string daemon_id, const ByteArtifactRoutingOptions& routing);

  const std::string& daemon_id() const { return daemon_id_; }
  const ByteArtifactRoutingOptions& routing() const { return routing_; }

  // The home of each shard, from the cache while fresh, else from the global store (acquiring a
  // lease for the rendezvous winner where none is live). Never fails as a whole.
  absl::flat_hash_map<uint64_t, ShardRoute> refresh_routing(const std::vector<uint64_t>& shard_ids,
                                                            absl::Time now);
  // The shard's home after a home answered with `redirect`.
  ShardRoute check_routing_epoch(uint64_t shard_id, const v2::RouteFence& redirect, absl::Time now);
  // The rendezvous winner among the eligible daemons, listed with `options`.
  absl::StatusOr<std::string> resolve_home_owner(
      uint64_t shard_id, const store::components::GlobalStoreRpcOptions& options);
  // The live lease of the shard, or one acquired for its owner.
  absl::StatusOr<store::components::AcquireShardHomeLeaseResult> ensure_home_lease(
      uint64_t shard_id, uint64_t ttl_ms, const store::components::GlobalStoreRpcOptions& options,
      absl::Time now);
  void record_route(uint64_t shard_id, const store::components::ShardHomeRouteRecord& route,
                    absl::Time now);
  // A lease of this daemon under a new generation moves the shard's bodies to it when the older
  // generation is known; when it is not, the shard's bodies of other scopes can never be seen
  // again and are removed.
  void record_lease(uint64_t shard_id, const store::components::ShardHomeLeaseRecord& lease,
                    absl::Time now);

  // The home-side fence check: InvalidArgument for a malformed fence; a refusal (with a redirect
  // when this daemon knows the home) when this daemon does not hold the shard under the fence's
  // generation; else accepted with that generation.
  absl::StatusOr<FenceDecision> check_home_fence(const v2::RouteFence& fence, absl::Time now);
  // The shard's home as this daemon knows it (cache, else the global store); `out` unset when not.
  void fill_redirect(uint64_t shard_id, v2::RouteFence* out, absl::Time now);
  // Renews the leases that are due; drops those the store refuses.
  void run_lease_keepalive(absl::Time now);

 private:
  bool connected_() const;
  uint64_t ttl_ms_() const;

  ByteArtifactHomeState* const state_;
  ByteArtifactBodyStore* const body_store_;
  const std::shared_ptr<store::components::IGlobalStoreClient> global_store_;
  const std::string daemon_id_;
  const ByteArtifactRoutingOptions routing_;  // normalized
  // The routing's durations, each at least 1 ms.
  const absl::Duration route_staleness_budget_;
  const absl::Duration lease_ttl_;
  const absl::Duration keepalive_interval_;
};

}  // namespace marrowgate::daemon
