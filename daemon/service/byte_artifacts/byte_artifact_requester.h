#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "daemon/service/targets/materialization_target_storage_utils.h"
#include "daemon/state/byte_artifact_options.h"
#include "grpcpp/support/status.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::common {
class AsyncRuntime;
class CpuThreadPoolExecutor;
}  // namespace marrowgate::common

namespace marrowgate::store {
class StoreEngine;
}  // namespace marrowgate::store

namespace marrowgate::daemon {

class BodyBackingManager;
class HomeShardAuthority;
struct HomeAuthorityContext;
class PayloadTransportBroker;
class RpcContext;
class WorkerDirectoryCache;

// The route of one shard as a requester sees it.
struct RequesterShardRoute {
  bool usable = false;
  uint64_t lease_generation = 0;
  std::string holder_daemon_id;
  std::string error;
};

// What a home call on this daemon decided of its own fence (the local road of a region put).
struct RequesterLocalFence {
  bool accepted = false;
  uint64_t lease_generation = 0;
  std::string message;
};

// What a peer daemon accepts of the batch payload forms (its GetServerConfig answer).
using PeerBatchCapabilities = wire::BatchTransportSupport;

// A connection to another daemon's home side, made once per call and home; opaque to the
// requester.
class HomeConnection {
 public:
  virtual ~HomeConnection() = default;
};

// Everything the requester asks of routing and of the shard homes, so that the requester itself
// holds no gRPC stub and no route table: the real one (byte_artifact_home_calls.h) calls the
// route resolver, the worker directory and the peers' daemon API, or this daemon's home side in
// process; tests put an in-process fake in its place. Thread-safe: home calls of one requester
// call run concurrently.
class ByteArtifactHomes {
 public:
  virtual ~ByteArtifactHomes() = default;

  // This daemon's id (the route resolver's).
  virtual std::string daemon_id() const = 0;
  // False without a global store: no shard is routed, every group is served here (local-only).
  virtual bool routed() const = 0;

  // The routes of `shard_ids` at `now`; a shard may be missing from the answer.
  virtual absl::flat_hash_map<uint64_t, RequesterShardRoute> refresh_routing(
      const std::vector<uint64_t>& shard_ids, absl::Time now) = 0;
  // The route a home's redirect leads to, checked against the routing epoch.
  virtual RequesterShardRoute check_routing_epoch(uint64_t shard_id, const v2::RouteFence& redirect,
                                                  absl::Time now) = 0;
  // One refresh of the worker directory for these daemons; its status does not matter.
  virtual void warm_directory(const std::vector<std::string>& daemon_ids, absl::Time now) = 0;
  // A connection to another daemon; an error when its address does not resolve.
  virtual absl::StatusOr<std::shared_ptr<HomeConnection>> connect(absl::string_view daemon_id,
                                                                 absl::Time now) = 0;
  // What another daemon accepts of batch payloads (all off when it cannot be asked).
  virtual PeerBatchCapabilities peer_capabilities(absl::string_view daemon_id, absl::Time now) = 0;
  // This daemon's home side judging a fence naming it (the local road of a region put).
  virtual absl::StatusOr<RequesterLocalFence> check_local_fence(const v2::RouteFence& fence,
                                                                absl::Time now) = 0;

  // The home calls. A null `connection` is this daemon's own home side, run in process under a
  // context of its own with `telemetry`; otherwise the peer's, with the peer call deadline.
  virtual grpc::Status home_batch_exists(const HomeConnection* connection, bool telemetry,
                                         const v2::HomeBatchExistsRequest& request,
                                         v2::HomeBatchExistsResponse* response) = 0;
  virtual grpc::Status home_batch_get(const HomeConnection* connection, bool telemetry,
                                      const v2::HomeBatchGetRequest& request,
                                      v2::HomeBatchGetResponse* response) = 0;
  virtual grpc::Status home_batch_put_if_absent(const HomeConnection* connection, bool telemetry,
                                                const v2::HomeBatchPutIfAbsentRequest& request,
                                                v2::HomeBatchPutIfAbsentResponse* response) = 0;
  virtual grpc::Status home_batch_touch_ttl(const HomeConnection* connection, bool telemetry,
                                            const v2::HomeBatchTouchTtlRequest& request,
                                            v2::HomeBatchTouchTtlResponse* response) = 0;
};

// The requester side of the byte-artifact calls: BatchExists, BatchGetIntoRegion,
// BatchPutIfAbsentFromRegion and BatchTouchTtl of a client of this daemon, whatever daemons home
// their artifacts. Each call groups its items by shard, routes the shards, asks each home once
// (following at most one redirect per shard) and answers one outcome per item, in request order;
// past its admission a call fails only item by item. Without a global store every shard is
// served here (local-only).
//
// Locality is is_local_peer's: an empty or "unknown" peer is not local.
//
// Threads: the calling (gRPC) thread groups, routes, merges and writes the response; home calls
// of exists and gets run on the async runtime's CPU executor, put-shard tasks and apply units on
// the byte-apply pool; the call waits for every task it started.
class ByteArtifactRequester {
 public:
  struct Deps {
    ByteArtifactHomes* homes = nullptr;                // required
    const HomeShardAuthority* authority = nullptr;     // local-only mode and the local put road
    const BodyBackingManager* body_backing = nullptr;  // null: nothing can be staged
    PayloadTransportBroker* broker = nullptr;          // null: no payload refs or transports
    WorkerDirectoryCache* worker_directory = nullptr;
    materialization_target_storage::TargetStorageDeps target_storage;
    store::StoreEngine* store_engine = nullptr;       // null: nothing is written into regions
    common::AsyncRuntime* async_runtime = nullptr;     // null: home calls run on the caller
    common::CpuThreadPoolExecutor* byte_apply_pool = nullptr;  // null: tasks run on the caller
    // Publish pre-registration of a body this daemon's own home answered OK on the local road
    // of a region put (the controller's publish_put_body); empty: none.
    std::function<void(absl::string_view, const HomeAuthorityContext&)> publish_put_body;
  };

  // The routing it reads: shard_count, routing_epoch and worker_directory_staleness_budget_ms.
  struct Options : ByteArtifactRoutingOptions {
    bool gateway_ingress_enabled = false;
  };

  ByteArtifactRequester(Deps deps, Options options);

  // `peer` is the gRPC peer of the call (its server context's).
  grpc::Status batch_exists(RpcContext& context, absl::string_view peer,
                            const v2::BatchExistsRequest& request,
                            v2::BatchExistsResponse* response) const;
  grpc::Status batch_touch_ttl(RpcContext& context, absl::string_view peer,
                               const v2::BatchTouchTtlRequest& request,
                               v2::BatchTouchTtlResponse* response) const;
  // Local callers only; the target layout must name regions of `pid` (a layout or process that
  // does not fit fails the call). Each shard's home is asked once (in parallel on the CPU
  // executor); its answer is cut into work units, applied serially or on the byte-apply pool.
  // Every body is checked before it is written, or where a source writes into the region itself
  // checked there, its range zeroed on a mismatch (see byte_artifact_requester_get.cc).
  grpc::Status batch_get_into_region(RpcContext& context, absl::string_view peer,
                                     const v2::BatchGetIntoRegionRequest& request,
                                     v2::BatchGetIntoRegionResponse* response) const;
  // Local callers only. Each shard's items go to one put-shard task on the byte-apply pool (as
  // many at once as the pool has threads): applied here when this daemon is the shard's home,
  // else staged here, published to the home (packs over gRPC chunk refs, or payload refs) and put
  // there; what was issued for a home call is released once the call returned.
  grpc::Status batch_put_if_absent_from_region(
      RpcContext& context, absl::string_view peer,
      const v2::BatchPutIfAbsentFromRegionRequest& request,
      v2::BatchPutIfAbsentFromRegionResponse* response) const;

  const Options& options() const { return options_; }

 private:
  Deps deps_;
  Options options_;
};

}  // namespace marrowgate::daemon
