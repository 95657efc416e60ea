/*
 * Carries home calls either into this daemon's own handlers or to a peer daemon over gRPC, and
 * forwards routing, fence, directory and capability questions to the dependencies in deps_. For a
 * peer, connect() turns a daemon id into an address through the worker directory and returns a
 * connection, which the caller then passes to a home_batch_* method. A null connection selects the
 * local handler instead. The batch methods share call_home, which makes that choice. An unset
 * dependency yields an empty, default or unavailable answer.
 */
#include "daemon/service/byte_artifacts/byte_artifact_home_calls.h"

#include <chrono>
#include <utility>

#include "daemon/service/byte_artifacts/byte_artifact_peer_support.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/targets/materialization_target_storage_utils.h"
#include "daemon/state/peers/worker_directory_cache.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "grpcpp/server_context.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

namespace marrowgate::daemon {
namespace {

// The concrete type connect() returns and call_home casts to without a runtime check, so a
// non-null connection given to the batch methods must be one of these.
class PeerConnection final : public HomeConnection {
 public:
  explicit PeerConnection(std::shared_ptr<grpc::Channel> channel) : channel(std::move(channel)) {}
  // Shared ownership keeps the channel alive as long as the connection. The batch methods take a
  // raw pointer, so the caller must hold the connection until the call returns.
  const std::shared_ptr<grpc::Channel> channel;
};

// A home call on this daemon under a context of its own, or on a peer with the call deadline.
template <typename Request, typename Response, typename Local, typename Remote>
grpc::Status call_home(const HomeConnection* connection, bool telemetry, const char* method,
                       const Local& local, Remote remote, int64_t deadline_ms,
                       const Request& request, Response* response) {
  if (connection == nullptr) {
    // An unset handler answers with a status the caller can treat like an unreachable peer.
    if (!local) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "home side is not available");
    // No RPC arrived for this call, so the handler gets a fresh server context on the stack.
    // deadline_ms is not applied on this branch.
    grpc::ServerContext server_context;
    RpcContext context(method, &server_context, telemetry);
    return local(context, request, response);
  }
  const auto* peer = static_cast<const PeerConnection*>(connection);
  // A stub is a light wrapper that shares the channel, so making one per call opens no new
  // connection.
  std::unique_ptr<v2::StoreDaemonService::Stub> stub = v2::StoreDaemonService::NewStub(peer->channel);
  grpc::ClientContext client_context;
  // gRPC deadlines are absolute, so it is computed anew per call: 2000 ms set at 12:00:00 expires
  // at 12:00:02. Without one, a silent peer could block the caller indefinitely.
  client_context.set_deadline(std::chrono::system_clock::now() +
                              std::chrono::milliseconds(deadline_ms));
  return remote(*stub, &client_context, request, response);
}

}  // namespace

DaemonByteArtifactHomes::DaemonByteArtifactHomes(Deps deps) : deps_(std::move(deps)) {}

absl::flat_hash_map<uint64_t, RequesterShardRoute> DaemonByteArtifactHomes::refresh_routing(
    const std::vector<uint64_t>& shard_ids, absl::Time now) {
  if (!deps_.refresh_routing) return {};
  return deps_.refresh_routing(shard_ids, now);
}

RequesterShardRoute DaemonByteArtifactHomes::check_routing_epoch(uint64_t shard_id,
                                                                 const v2::RouteFence& redirect,
                                                                 absl::Time now) {
  if (!deps_.check_routing_epoch) {
    return RequesterShardRoute{false, 0, "", "routing lease unavailable"};
  }
  return deps_.check_routing_epoch(shard_id, redirect, now);
}

void DaemonByteArtifactHomes::warm_directory(const std::vector<std::string>& daemon_ids,
                                             absl::Time now) {
  // Best effort: the refresh result is dropped, because connect() resolves the address itself,
  // under the same staleness budget, and reports its own failure.
  if (deps_.worker_directory == nullptr) return;
  (void)deps_.worker_directory->refresh_from_global_store(
      daemon_ids, now, absl::Milliseconds(deps_.routing.worker_directory_staleness_budget_ms));
}

absl::StatusOr<std::shared_ptr<HomeConnection>> DaemonByteArtifactHomes::connect(
    absl::string_view daemon_id, absl::Time now) {
  if (deps_.worker_directory == nullptr) {
    return absl::UnavailableError("worker directory is unavailable");
  }
  absl::StatusOr<std::string> address = deps_.worker_directory->resolve_daemon_address(
      std::string_view(daemon_id.data(), daemon_id.size()), now,
      absl::Milliseconds(deps_.routing.worker_directory_staleness_budget_ms));
  if (!address.ok()) return address.status();
  // Nothing here checks that the peer answers, so an unreachable one may show up only in the
  // status of a later batch call.
  return std::make_shared<PeerConnection>(
      materialization_target_storage::make_peer_daemon_channel(*address,
                                                               deps_.peer_channel_credentials));
}

wire::BatchTransportSupport DaemonByteArtifactHomes::peer_capabilities(absl::string_view daemon_id,
                                                                       absl::Time now) {
  if (deps_.peer_support == nullptr) return {};
  return deps_.peer_support->peer_transport_support(std::string(daemon_id), now, nullptr);
}

absl::StatusOr<RequesterLocalFence> DaemonByteArtifactHomes::check_local_fence(
    const v2::RouteFence& fence, absl::Time now) {
  if (!deps_.check_local_fence) return absl::UnavailableError("home side is not available");
  return deps_.check_local_fence(fence, now);
}

grpc::Status DaemonByteArtifactHomes::home_batch_exists(const HomeConnection* connection,
                                                        bool telemetry,
                                                        const v2::HomeBatchExistsRequest& request,
                                                        v2::HomeBatchExistsResponse* response) {
  return call_home(
      connection, telemetry, "HomeBatchExists", deps_.local.exists,
      [](v2::StoreDaemonService::Stub& stub, grpc::ClientContext* c, const auto& q, auto* a) {
        return stub.HomeBatchExists(c, q, a);
      },
      deps_.peer_call_deadline_ms, request, response);
}

grpc::Status DaemonByteArtifactHomes::home_batch_get(const HomeConnection* connection,
                                                     bool telemetry,
                                                     const v2::HomeBatchGetRequest& request,
                                                     v2::HomeBatchGetResponse* response) {
  // The method name and telemetry flag matter only on the local branch. The compiler does not
  // check that the name matches the stub method, so keep the two in step by hand.
  return call_home(
      connection, telemetry, "HomeBatchGet", deps_.local.get,
      [](v2::StoreDaemonService::Stub& stub, grpc::ClientContext* c, const auto& q, auto* a) {
        return stub.HomeBatchGet(c, q, a);
      },
      deps_.peer_call_deadline_ms, request, response);
}

grpc::Status DaemonByteArtifactHomes::home_batch_put_if_absent(
    const HomeConnection* connection, bool telemetry, const v2::HomeBatchPutIfAbsentRequest& request,
    v2::HomeBatchPutIfAbsentResponse* response) {
  // Not retried here. After DEADLINE_EXCEEDED the peer may still have done the put, so a timeout
  // does not prove that nothing was stored.
  return call_home(
      connection, telemetry, "HomeBatchPutIfAbsent", deps_.local.put_if_absent,
      [](v2::StoreDaemonService::Stub& stub, grpc::ClientContext* c, const auto& q, auto* a) {
        return stub.HomeBatchPutIfAbsent(c, q, a);
      },
      deps_.peer_call_deadline_ms, request, response);
}

grpc::Status DaemonByteArtifactHomes::home_batch_touch_ttl(
    const HomeConnection* connection, bool telemetry, const v2::HomeBatchTouchTtlRequest& request,
    v2::HomeBatchTouchTtlResponse* response) {
  // As with the put, a timeout leaves open whether the peer did the work.
  return call_home(
      connection, telemetry, "HomeBatchTouchTtl", deps_.local.touch_ttl,
      [](v2::StoreDaemonService::Stub& stub, grpc::ClientContext* c, const auto& q, auto* a) {
        return stub.HomeBatchTouchTtl(c, q, a);
      },
      deps_.peer_call_deadline_ms, request, response);
}

}  // namespace marrowgate::daemon
