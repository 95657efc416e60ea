/*
 * Builds the requester side of a daemon out of a controller that already exists. It starts with
 * the peer support cache, goes on to the homes object, whose callbacks lead into the route
 * resolver and the controller, and ends with the requester, which is handed a pointer to the
 * homes. The order follows those pointers: the homes take the address of the cache, and the
 * requester takes the address of the homes. The callbacks hold the controller by reference and the
 * resolver by raw pointer, so none of this extends their lifetime.
 */
#include "daemon/service/byte_artifacts/byte_artifact_clients.h"

#include <algorithm>
#include <utility>

#include "daemon/service/byte_artifacts/byte_artifact_controller.h"
#include "daemon/service/byte_artifacts/byte_artifact_home_calls.h"
#include "daemon/service/byte_artifacts/byte_artifact_peer_support.h"
#include "daemon/service/byte_artifacts/byte_artifact_requester.h"
#include "daemon/service/byte_artifacts/byte_artifact_route_resolver.h"
#include "daemon/service/payload_transport/payload_transport_broker.h"

namespace marrowgate::daemon {
namespace {

// Narrows the resolver's route to the four fields that the requester works with. Both the routing
// refresh and the epoch check convert through here, so they report a route in the same form.
RequesterShardRoute requester_route(const ShardRoute& route) {
  return RequesterShardRoute{route.usable, route.lease_generation, route.holder_daemon_id,
                             route.error};
}

}  // namespace

// The special members are defined in this file because the header only forward-declares the types
// behind the unique_ptrs, and destroying a unique_ptr needs the complete type.
ByteArtifactClients::ByteArtifactClients() = default;
ByteArtifactClients::ByteArtifactClients(ByteArtifactClients&&) noexcept = default;
// Members are destroyed in reverse order of declaration: the requester goes first, then the homes
// it points to, then this reference to the cache the homes point to.
ByteArtifactClients::~ByteArtifactClients() = default;

ByteArtifactClients make_byte_artifact_clients(
    ByteArtifactController& controller, std::shared_ptr<PeerTransportSupportCache> peer_support) {
  const ByteArtifactController::Dep& dep = controller.dep();
  const ByteArtifactController::Options& options = controller.options();
  ByteArtifactClients clients;
  // The larger of the two settings bounds a peer call: a staleness budget of 2000 ms and a lease
  // TTL of 5000 ms give 5000 ms.
  const int64_t peer_call_deadline_ms =
      std::max(options.route_staleness_budget_ms, options.lease_ttl_ms);
  // Matters only when a new cache is built below; a cache passed in keeps whatever version it was
  // made with.
  const uint32_t protocol_version =
      dep.payload_broker == nullptr
          ? 0
          : dep.payload_broker->options().batch_transport_protocol_version;
  clients.peer_support = std::move(peer_support);
  if (clients.peer_support == nullptr) {
    clients.peer_support = std::make_shared<PeerTransportSupportCache>(
        protocol_version,
        make_server_config_fetch(dep.worker_directory,
                                 absl::Milliseconds(options.worker_directory_staleness_budget_ms),
                                 absl::Milliseconds(peer_call_deadline_ms),
                                 dep.peer_channel_credentials));
  }

  DaemonByteArtifactHomes::Deps homes;
  // A plain pointer, so that the lambdas below capture the resolver itself and not a reference to
  // a local. It is dereferenced at once, so the controller must have a resolver.
  ByteArtifactRouteResolver* resolver = dep.route_resolver;
  homes.daemon_id = resolver->daemon_id();
  homes.routed = dep.global_store != nullptr;
  homes.refresh_routing = [resolver](const std::vector<uint64_t>& shards, absl::Time now) {
    absl::flat_hash_map<uint64_t, RequesterShardRoute> out;
    for (const auto& [shard, route] : resolver->refresh_routing(shards, now)) {
      out.emplace(shard, requester_route(route));
    }
    return out;
  };
  homes.check_routing_epoch = [resolver](uint64_t shard, const v2::RouteFence& redirect,
                                         absl::Time now) {
    return requester_route(resolver->check_routing_epoch(shard, redirect, now));
  };
  // Keeps two negative answers apart: an error status means that the fence could not be decided,
  // while a refusal is an OK result with accepted false and a message. The lease generation is the
  // one from the decision, not the one in the request.
  homes.check_local_fence = [&controller](const v2::RouteFence& fence,
                                          absl::Time now) -> absl::StatusOr<RequesterLocalFence> {
    absl::StatusOr<ByteArtifactController::HomeFence> decided =
        controller.check_home_fence(fence, now);
    if (!decided.ok()) return decided.status();
    return RequesterLocalFence{decided->accepted, decided->scope.lease_generation,
                               decided->message};
  };
  // A shard homed on this daemon is served by calling the controller's own home methods in
  // process. Exists, put and touch therefore go through the same fence check there.
  homes.local.exists = [&controller](RpcContext& rpc, const v2::HomeBatchExistsRequest& request,
                                     v2::HomeBatchExistsResponse* response) {
    return controller.home_batch_exists(rpc, request, response);
  };
  homes.local.get = [&controller](RpcContext& rpc, const v2::HomeBatchGetRequest& request,
                                  v2::HomeBatchGetResponse* response) {
    return controller.home_batch_get(rpc, request, response);
  };
  homes.local.put_if_absent = [&controller](RpcContext& rpc,
                                            const v2::HomeBatchPutIfAbsentRequest& request,
                                            v2::HomeBatchPutIfAbsentResponse* response) {
    return controller.home_batch_put_if_absent(rpc, request, response);
  };
  homes.local.touch_ttl = [&controller](RpcContext& rpc,
                                        const v2::HomeBatchTouchTtlRequest& request,
                                        v2::HomeBatchTouchTtlResponse* response) {
    return controller.home_batch_touch_ttl(rpc, request, response);
  };
  homes.worker_directory = dep.worker_directory;
  // A borrowed pointer. It stays valid when the clients are moved, because a move hands over the
  // shared_ptr and leaves the cache where it is.
  homes.peer_support = clients.peer_support.get();
  homes.peer_channel_credentials = dep.peer_channel_credentials;
  homes.routing = options;
  homes.peer_call_deadline_ms = peer_call_deadline_ms;
  clients.homes = std::make_unique<DaemonByteArtifactHomes>(std::move(homes));

  ByteArtifactRequester::Deps deps;
  deps.homes = clients.homes.get();
  deps.authority = &controller.authority();
  deps.body_backing = &controller.body_backing();
  deps.broker = dep.payload_broker;
  deps.worker_directory = dep.worker_directory;
  deps.target_storage = dep.target_storage;
  deps.store_engine = dep.store_engine;
  deps.async_runtime = dep.async_runtime;
  deps.byte_apply_pool = controller.byte_apply_pool();
  // Lets the requester use the controller's own publish step for a put body. The view is rebuilt
  // from pointer and length, so the id is not copied.
  deps.publish_put_body = [&controller](absl::string_view artifact_id,
                                        const HomeAuthorityContext& scope) {
    controller.publish_put_body(std::string_view(artifact_id.data(), artifact_id.size()), scope);
  };
  ByteArtifactRequester::Options requester_options{options};
  requester_options.gateway_ingress_enabled = options.gateway_ingress_enabled;
  clients.requester = std::make_unique<ByteArtifactRequester>(deps, requester_options);
  return clients;
}

}  // namespace marrowgate::daemon
