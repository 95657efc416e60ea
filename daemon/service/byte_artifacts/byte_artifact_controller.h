#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "daemon/service/byte_artifacts/body_backing_manager.h"
#include "daemon/service/byte_artifacts/home_shard_authority.h"
#include "daemon/service/payload_transport/byte_artifact_loaders.h"
#include "daemon/service/targets/materialization_target_storage_utils.h"
#include "daemon/state/byte_artifact_options.h"
#include "grpcpp/support/status.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace grpc {
class ChannelCredentials;
}  // namespace grpc

namespace marrowgate::common {
class AsyncRuntime;
class CpuThreadPoolExecutor;
}  // namespace marrowgate::common

namespace marrowgate::store {
class StoreEngine;
}  // namespace marrowgate::store

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

class ByteArtifactBodyStore;
class ByteArtifactRouteResolver;
class PayloadTransportBroker;
class PersistenceManager;
class RpcContext;
class WorkerDirectoryCache;
class WorkerIdentity;

// Serves the byte-artifact calls of the daemon API on this daemon. The home side (the four
// HomeBatch* calls) answers for the shards whose home lease this daemon holds: every call checks
// its route fence first, then answers one outcome per item from the body store through the
// home-shard authority. The requester side (the four client Batch* calls, in their own files)
// groups items by shard and calls each shard's home, in process through the home methods below
// when the home is this daemon.
//
// The controller owns no table of its own: bodies live in the kernel's body store, homes and
// leases in its route resolver. It owns two pools: the byte-apply pool ("marrowgate-byte-apply",
// apply units of reads and the put-shard tasks of region puts) and the home staging pool
// ("marrowgate-home-stage", the parallel staging of HomeBatchPutIfAbsent). Staging has its own
// pool because a put-shard task holds a byte-apply thread for the whole of its home call; were
// the home's staging queued behind it on the same pool (two daemons putting to each other, or a
// put redirected to this daemon), the two would wait for each other.
//
// Thread-safe: the methods are called concurrently from gRPC threads and from each other.
class ByteArtifactController {
 public:
  // Borrowed from objects that outlive the controller, except the two shared pointers. Only the
  // body store and the route resolver are required; every other field may be null.
  struct Dep {
    ByteArtifactBodyStore* body_store = nullptr;
    ByteArtifactRouteResolver* route_resolver = nullptr;
    PayloadTransportBroker* payload_broker = nullptr;
    WorkerDirectoryCache* worker_directory = nullptr;
    materialization_target_storage::TargetStorageDeps target_storage;
    WorkerIdentity* worker_identity = nullptr;
    store::StoreEngine* store_engine = nullptr;  // null: nothing can be staged
    common::AsyncRuntime* async_runtime = nullptr;
    PersistenceManager* persistence_manager = nullptr;  // null: no policy-backed visibility
    std::shared_ptr<store::components::IGlobalStoreClient> global_store;
    std::shared_ptr<grpc::ChannelCredentials> peer_channel_credentials;  // null: insecure
  };

  // The daemon's routing settings (max_bodies bounds the bodies staged through body_backing()),
  // and what the controller reads beside them. The payload transport settings are the broker's.
  struct Options : ByteArtifactRoutingOptions {
    SourcePublishPreregOptions publish_prereg;
    bool gateway_ingress_enabled = false;
    int32_t apply_threads = 0;  // 0 or less: one thread per pool
  };

  // What a home call's fence check decided. Accepted: `scope` is the call's home scope. Refused:
  // `message` says why and `redirect` names the shard's home as this daemon knows it, when it does.
  struct HomeFence {
    bool accepted = false;
    HomeAuthorityContext scope;
    std::string message;
    std::optional<v2::RouteFence> redirect;
  };

  // The home read, served in its own files and installed after construction.
  using HomeBatchGetServer = std::function<grpc::Status(
      RpcContext&, const v2::HomeBatchGetRequest&, v2::HomeBatchGetResponse*)>;
  // Publish pre-registration of a body a put answered OK (artifact id, handle, publication time).
  using PublishPrereg = std::function<void(std::string_view, const BodyHandle&, absl::Time)>;

  ByteArtifactController(Dep dep, Options options);
  ~ByteArtifactController();
  ByteArtifactController(const ByteArtifactController&) = delete;
  ByteArtifactController& operator=(const ByteArtifactController&) = delete;

  // The home side. A fence that is malformed (a zero generation or epoch, no holder) fails the
  // call with INVALID_ARGUMENT; a fence this daemon does not hold answers OK, every item
  // FAILED_PRECONDITION with the refusal and `redirect` when known. With a global store, a shard
  // at or past shard_count is held by no one: "stale shard lease fence", no redirect.
  grpc::Status home_batch_exists(RpcContext& context, const v2::HomeBatchExistsRequest& request,
                                 v2::HomeBatchExistsResponse* response);
  // UNIMPLEMENTED until a home read is installed.
  grpc::Status home_batch_get(RpcContext& context, const v2::HomeBatchGetRequest& request,
                              v2::HomeBatchGetResponse* response);
  grpc::Status home_batch_put_if_absent(RpcContext& context,
                                        const v2::HomeBatchPutIfAbsentRequest& request,
                                        v2::HomeBatchPutIfAbsentResponse* response);
  // INVALID_ARGUMENT "ttl_ms must be > 0" for a zero TTL, before the fence.
  grpc::Status home_batch_touch_ttl(RpcContext& context, const v2::HomeBatchTouchTtlRequest& request,
                                    v2::HomeBatchTouchTtlResponse* response);

  // The fence check every home call begins with, at the call's `now`.
  absl::StatusOr<HomeFence> check_home_fence(const v2::RouteFence& fence, absl::Time now) const;

  // Policy-backed visibility: makes unbacked entries of the scope visible through a complete
  // shared-disk copy whose content matches theirs, or clears a policy visibility that no copy
  // supports any more. Entries visible through a backing are left alone, unless the backing's
  // replica released its memory: the entry then loses that backing first.
  void reconcile_policy_visibility(const std::vector<std::string>& artifact_ids,
                                   const HomeAuthorityContext& scope) const;
  // Stages a policy-backed body again from its shared-disk copy and puts it into the body store;
  // the capability returned serves the restored backing. The staged body is checked against the
  // invariant the entry's content declares, as on every staging road.
  absl::StatusOr<ResolvedSourceCapability> restore_policy_backed_body(
      const ResolvedSourceCapability& capability, const HomeAuthorityContext& scope,
      std::string_view operation_id) const;

  // Opens the communicator-source transports of home puts in place of the payload broker, for
  // tests that need a source the broker cannot make in one process (a remote one, or one that
  // writes directly in batches). Set before the first call.
  using CommunicatorSourceOpener =
      std::function<absl::StatusOr<OpenedBatchTransport>(const v2::BatchPayloadTransport&)>;
  void set_communicator_source_opener_for_testing(CommunicatorSourceOpener opener) {
    communicator_opener_ = std::move(opener);
  }
  // Stages the composite bodies of home puts in place of the body backing's stage_composite, for
  // tests that need an answer the real staging never gives (another number of bodies than
  // items). Set before the first call.
  using CompositeStager =
      std::function<absl::StatusOr<CompositeStagingResult>(CompositeBodyStagingRequest&)>;
  void set_composite_stager_for_testing(CompositeStager stager) {
    composite_stager_ = std::move(stager);
  }

  // Publish pre-registration of a body a put answered OK, when it is on and installed: the body
  // the store holds for `artifact_id` under `scope` is pre-registered as of scope.now; when the
  // store holds none, a verbose line says so and nothing else happens.
  void publish_put_body(std::string_view artifact_id, const HomeAuthorityContext& scope) const;

  void set_home_batch_get_server(HomeBatchGetServer server) { home_get_ = std::move(server); }
  void set_publish_prereg(PublishPrereg prereg) { publish_prereg_ = std::move(prereg); }

  const Dep& dep() const { return dep_; }
  const Options& options() const { return options_; }
  const HomeShardAuthority& authority() const { return authority_; }
  const BodyBackingManager& body_backing() const { return body_backing_; }
  common::CpuThreadPoolExecutor* byte_apply_pool() const { return byte_apply_pool_.get(); }
  int32_t apply_threads() const { return apply_threads_; }

 private:
  // One HomeBatchPutIfAbsent call past its fence, and its steps (in the .cc).
  struct HomePutCall;

  Dep dep_;
  HomeShardAuthority authority_;
  BodyBackingManager body_backing_;
  const Options options_;
  int32_t apply_threads_ = 1;
  std::unique_ptr<common::CpuThreadPoolExecutor> byte_apply_pool_;
  // Home staging has a pool of its own. A requester's put-shard tasks run on the byte-apply pool
  // and, for a shard this daemon is home of, call home_batch_put_if_absent there and wait for its
  // stagings; queued on the same pool behind the tasks that wait for them, those stagings would
  // never run (a deadlock without end, and between two daemons homing each other's shards the
  // same across the peer call).
  std::unique_ptr<common::CpuThreadPoolExecutor> home_staging_pool_;
  HomeBatchGetServer home_get_;
  PublishPrereg publish_prereg_;
  CommunicatorSourceOpener communicator_opener_;
  CompositeStager composite_stager_;
};

}  // namespace marrowgate::daemon
