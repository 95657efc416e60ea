/*
 * Builds the home read's dependencies from a controller's parts and installs the handler that
 * serves HomeBatchGet with them. The handler owns one heap state, which keeps the peer support
 * cache and the staging budget alive while the dependencies point at them. Callbacks for fences,
 * policy visibility and restores lead back into the controller. A second hook, called with a
 * published body's handle, passes it on for preregistration.
 */
#include "daemon/service/byte_artifacts/byte_artifact_home_get_install.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/store/store_engine.h"
#include "daemon/service/byte_artifacts/byte_artifact_body_store.h"
#include "daemon/service/byte_artifacts/byte_artifact_controller.h"
#include "daemon/service/byte_artifacts/byte_artifact_home_get.h"
#include "daemon/service/byte_artifacts/byte_artifact_publish_prereg.h"
#include "daemon/service/byte_artifacts/byte_artifact_route_resolver.h"
#include "daemon/service/payload_transport/payload_transport_broker.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/rpc_context.h"

namespace marrowgate::daemon {
namespace {

// What the installed home read holds for the controller's life.
struct HomeGetState {
  // Shared because the installer's caller receives it too; `deps` holds only the raw pointer.
  std::shared_ptr<PeerTransportSupportCache> peer_support;
  std::unique_ptr<StagedPackBudget> stage_budget;
  HomeBatchGetDeps deps;
  HomeBatchGetOptions options;
};

}  // namespace

std::shared_ptr<PeerTransportSupportCache> install_home_batch_get(
    ByteArtifactController& controller) {
  const ByteArtifactController::Dep& dep = controller.dep();
  const ByteArtifactController::Options& options = controller.options();
  PayloadTransportBroker* broker = dep.payload_broker;
  auto state = std::make_shared<HomeGetState>();

  const absl::Duration staleness = absl::Milliseconds(options.worker_directory_staleness_budget_ms);
  // The larger of the two settings: 500 ms of route staleness and a 2000 ms lease give 2000 ms.
  const absl::Duration peer_call =
      absl::Milliseconds(std::max(options.route_staleness_budget_ms, options.lease_ttl_ms));
  const uint32_t local_version =
      broker == nullptr ? 0 : broker->options().batch_transport_protocol_version;
  state->peer_support = std::make_shared<PeerTransportSupportCache>(
      local_version, make_server_config_fetch(dep.worker_directory, staleness, peer_call,
                                              dep.peer_channel_credentials));
  // Without a broker the default limit stands in, so the budget is built either way.
  const uint64_t per_peer = broker == nullptr
                                ? PayloadTransportOptions{}.max_batch_stage_bytes_per_peer
                                : broker->options().max_batch_stage_bytes_per_peer;
  // The total is eight times one reader's share: at 64 MiB per reader, 512 MiB in all, which eight
  // readers at their limit use up.
  state->stage_budget = std::make_unique<StagedPackBudget>(per_peer, per_peer * 8);

  // Borrowed, as are the broker, directory and body store below: all must outlive every call of
  // the handler.
  ByteArtifactController* self = &controller;
  HomeBatchGetDeps& deps = state->deps;
  // A failed check passes through as a status and fails the whole call, while a refused fence
  // becomes a verdict that is answered item by item. The generation is copied in both cases but
  // means something only when the fence was accepted.
  deps.validate_fence = [self](const v2::RouteFence& fence,
                               absl::Time now) -> absl::StatusOr<HomeFenceVerdict> {
    absl::StatusOr<ByteArtifactController::HomeFence> checked = self->check_home_fence(fence, now);
    if (!checked.ok()) return checked.status();
    HomeFenceVerdict verdict;
    verdict.rejected = !checked->accepted;
    verdict.lease_generation = checked->scope.lease_generation;
    verdict.message = checked->message;
    verdict.redirect = checked->redirect;
    return verdict;
  };
  deps.reconcile_policy_visibility = [self](const std::vector<std::string>& ids,
                                            const HomeAuthorityContext& scope) {
    self->reconcile_policy_visibility(ids, scope);
  };
  deps.restore_policy_backed_body = [self](const ResolvedSourceCapability& capability,
                                           const HomeAuthorityContext& scope,
                                           std::string_view operation_id) {
    return self->restore_policy_backed_body(capability, scope, operation_id);
  };
  ByteArtifactBodyStore* store = dep.body_store;
  deps.invalidate_backing = [store](const std::string& id, absl::Time now) {
    if (store != nullptr) store->invalidate_backing(id, now);
  };
  deps.authority = &controller.authority();
  deps.broker = broker;
  deps.directory = dep.worker_directory;
  deps.peer_support = state->peer_support.get();
  deps.stage_budget = state->stage_budget.get();
  deps.daemon_id = dep.route_resolver == nullptr ? "" : dep.route_resolver->daemon_id();
  attach_broker_exports(broker, deps);

  // Copies the routing settings and leaves the inline and answer budgets at their defaults of 32
  // MiB and 56 MiB.
  state->options = HomeBatchGetOptions{.routing = options};

  // Capturing `state` by value keeps it alive after this function returns. A refused fence still
  // ends in OK here, since its refusal is in the items.
  controller.set_home_batch_get_server([state](RpcContext& context,
                                               const v2::HomeBatchGetRequest& request,
                                               v2::HomeBatchGetResponse* response) -> grpc::Status {
    const absl::Status served = home_batch_get(state->deps, state->options, request, response);
    if (!served.ok()) return to_grpc_status(served);
    context.mark_ok();
    return grpc::Status::OK;
  });

  const SourcePublishPreregOptions prereg = options.publish_prereg;
  store::StoreEngine* engine = dep.store_engine;
  // Captures a copy of the settings, and asks the engine for its communication manager at each
  // publish, not once at install; with no engine, null is passed on.
  controller.set_publish_prereg([prereg, engine](std::string_view artifact_id,
                                                 const BodyHandle& handle,
                                                 absl::Time published_at) {
    pin_publish_prereg(prereg, engine == nullptr ? nullptr : engine->communication_manager().get(),
                       artifact_id, handle, published_at);
  });
  return state->peer_support;
}

}  // namespace marrowgate::daemon
