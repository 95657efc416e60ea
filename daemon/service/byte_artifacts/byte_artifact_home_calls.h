#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "daemon/service/byte_artifacts/byte_artifact_requester.h"
#include "daemon/state/byte_artifact_options.h"
#include "grpcpp/support/status.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace grpc {
class ChannelCredentials;
}  // namespace grpc

namespace marrowgate::daemon {

class PeerTransportSupportCache;
class RpcContext;
class WorkerDirectoryCache;

// The requester's seam over the real routing and homes: the route resolver's answers (handed in
// as functions), the worker directory and peer channels for other daemons, and this daemon's own
// home side, called in process under a context of its own.
class DaemonByteArtifactHomes final : public ByteArtifactHomes {
 public:
  // This daemon's home side: the controller's home methods.
  struct LocalHome {
    std::function<grpc::Status(RpcContext&, const v2::HomeBatchExistsRequest&,
                               v2::HomeBatchExistsResponse*)>
        exists;
    std::function<grpc::Status(RpcContext&, const v2::HomeBatchGetRequest&,
                               v2::HomeBatchGetResponse*)>
        get;
    std::function<grpc::Status(RpcContext&, const v2::HomeBatchPutIfAbsentRequest&,
                               v2::HomeBatchPutIfAbsentResponse*)>
        put_if_absent;
    std::function<grpc::Status(RpcContext&, const v2::HomeBatchTouchTtlRequest&,
                               v2::HomeBatchTouchTtlResponse*)>
        touch_ttl;
  };

  struct Deps {
    std::string daemon_id;
    bool routed = false;  // a global store client is present
    std::function<absl::flat_hash_map<uint64_t, RequesterShardRoute>(
        const std::vector<uint64_t>&, absl::Time)>
        refresh_routing;
    std::function<RequesterShardRoute(uint64_t, const v2::RouteFence&, absl::Time)>
        check_routing_epoch;
    std::function<absl::StatusOr<RequesterLocalFence>(const v2::RouteFence&, absl::Time)>
        check_local_fence;
    LocalHome local;
    WorkerDirectoryCache* worker_directory = nullptr;  // null: no remote home is reachable
    PeerTransportSupportCache* peer_support = nullptr;  // null: peers take no batch transports
    std::shared_ptr<grpc::ChannelCredentials> peer_channel_credentials;  // null: insecure
    ByteArtifactRoutingOptions routing;  // its worker_directory_staleness_budget_ms
    // The deadline of a call to another daemon: max(route staleness budget, lease TTL).
    int64_t peer_call_deadline_ms = 5000;
  };

  explicit DaemonByteArtifactHomes(Deps deps);

  std::string daemon_id() const override { return deps_.daemon_id; }
  bool routed() const override { return deps_.routed; }
  absl::flat_hash_map<uint64_t, RequesterShardRoute> refresh_routing(
      const std::vector<uint64_t>& shard_ids, absl::Time now) override;
  RequesterShardRoute check_routing_epoch(uint64_t shard_id, const v2::RouteFence& redirect,
                                          absl::Time now) override;
  void warm_directory(const std::vector<std::string>& daemon_ids, absl::Time now) override;
  absl::StatusOr<std::shared_ptr<HomeConnection>> connect(absl::string_view daemon_id,
                                                         absl::Time now) override;
  wire::BatchTransportSupport peer_capabilities(absl::string_view daemon_id,
                                                absl::Time now) override;
  absl::StatusOr<RequesterLocalFence> check_local_fence(const v2::RouteFence& fence,
                                                        absl::Time now) override;

  grpc::Status home_batch_exists(const HomeConnection* connection, bool telemetry,
                                 const v2::HomeBatchExistsRequest& request,
                                 v2::HomeBatchExistsResponse* response) override;
  grpc::Status home_batch_get(const HomeConnection* connection, bool telemetry,
                              const v2::HomeBatchGetRequest& request,
                              v2::HomeBatchGetResponse* response) override;
  grpc::Status home_batch_put_if_absent(const HomeConnection* connection, bool telemetry,
                                        const v2::HomeBatchPutIfAbsentRequest& request,
                                        v2::HomeBatchPutIfAbsentResponse* response) override;
  grpc::Status home_batch_touch_ttl(const HomeConnection* connection, bool telemetry,
                                    const v2::HomeBatchTouchTtlRequest& request,
                                    v2::HomeBatchTouchTtlResponse* response) override;

 private:
  Deps deps_;
};

}  // namespace marrowgate::daemon
