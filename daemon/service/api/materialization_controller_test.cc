/*
 * Checks the controller from outside with partly filled dependency bundles: its identity, its
 * default settings and the refusals its calls give. The publication tests work by telling refusals
 * apart, so the exact code and message show how far a request got and which check turned it down.
 * The registry test at the end exercises on its own the dispatch by kind that the controller's
 * operation checks rest on.
 */
#include "daemon/service/api/materialization_controller.h"

#include <atomic>
#include <optional>
#include <string>

#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/routed_authority_rules.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"

namespace marrowgate::daemon {
namespace {

TEST(MaterializationControllerTest, IdentityDefaultsAndIsUniquePerController) {
  MaterializationController unnamed({});
  EXPECT_EQ(unnamed.daemon_id(), "daemon-local");
  MaterializationController named({.daemon_id = "d7"});
  EXPECT_EQ(named.daemon_id(), "d7");
  const std::string prefix = "session-" + std::to_string(getpid()) + "-";
  // rfind with a start of 0 can match at the front alone, so a result of 0 means the id begins
  // with the prefix.
  EXPECT_EQ(unnamed.daemon_session_id().rfind(prefix, 0), 0u);
  // Both controllers live in one process and share the pid prefix, so the difference has to come
  // from what follows it.
  EXPECT_NE(unnamed.daemon_session_id(), named.daemon_session_id());
}

// The bundle's settings of the engine's progressive replication group and the persistence retry
// limit start at the daemon's defaults.
TEST(MaterializationControllerTest, TheBundleCarriesProgressiveReplicationAndTheRetryLimit) {
  const MaterializationController::Dep dep;
  EXPECT_FALSE(dep.progressive_replication.enabled);
  EXPECT_EQ(dep.progressive_replication.report_interval_ms, 1000u);
  // 16u << 20 is 16 * 1,048,576 = 16,777,216 bytes, or 16 MiB.
  EXPECT_EQ(dep.progressive_replication.min_report_delta_bytes, 16u << 20);
  EXPECT_TRUE(dep.progressive_replication.verify_before_report);
  EXPECT_EQ(dep.persistence_retry_limit, 4u);
  // Values other than the defaults, a retry limit of 0 among them, must still give a controller
  // with a target service.
  MaterializationController controller(
      {.progressive_replication = {.enabled = true, .report_interval_ms = 250},
       .persistence_retry_limit = 0});
  EXPECT_NE(controller.target_materialization(), nullptr);
}

// The target publication calls are served whatever the bundle holds, behind the daemon's
// shutting-down check, and the operation queries check publish operations; a bundle without a
// lifecycle kernel still has its target service and handler, and publishes nothing.
TEST(MaterializationControllerTest, ServesTargetPublicationWhateverTheBundle) {
  v2::PublishTargetReplicaRequest request;
  v2::PublishTargetReplicaResponse response;
  v2::StartPublishTargetReplicaResponse started;
  operation::v1::OperationRef ref;
  // The ref carries a kind and a scope kind but no scope id, which is what the publish check
  // refuses. That refusal also proves a handler is registered, since a kind without one dispatches
  // with OK.
  ref.set_kind("publish_target_replica");
  ref.set_authority_scope_kind("workflow_owner");
  const absl::Status no_scope =
      absl::FailedPreconditionError("publish operation authority_scope_id is required");
  {
    MaterializationController bare({});
    ASSERT_NE(bare.target_materialization(), nullptr);
    RpcContext rpc("PublishTargetReplica", nullptr, false);
    const grpc::Status empty = bare.publish_target_replica(rpc, request, response);
    EXPECT_EQ(empty.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(empty.error_message(), "binding_current_value_publication_token is required");
    EXPECT_EQ(bare.operation_handlers().dispatch(ref, absl::Now()), no_scope);
  }
  // The kernel and the flag are declared before the controller that receives their addresses, so
  // they are destroyed after it.
  LifecycleKernel kernel("daemon-a");
  std::atomic<bool> shutting_down{false};
  MaterializationController controller(
      {.shutting_down = &shutting_down, .lifecycle_kernel = &kernel});
  ASSERT_NE(controller.target_materialization(), nullptr);
  {
    RpcContext rpc("PublishTargetReplica", nullptr, false);
    const grpc::Status empty = controller.publish_target_replica(rpc, request, response);
    EXPECT_EQ(empty.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(empty.error_message(), "binding_current_value_publication_token is required");
  }
  // With a token in place the request gets past the token check, and the missing global store
  // becomes the next refusal. The token stays set for the rest of the test.
  request.set_binding_current_value_publication_token("token");
  {
    RpcContext rpc("StartPublishTargetReplica", nullptr, false);
    const grpc::Status no_store = controller.start_publish_target_replica(rpc, request, started);
    EXPECT_EQ(no_store.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(no_store.error_message(), "Global Store client unavailable");
  }
  // The same start call was answered FAILED_PRECONDITION above; UNAVAILABLE now shows that the
  // shutdown check comes ahead of the store check. The controller holds a pointer to the flag, so
  // it sees the change without being rebuilt.
  shutting_down = true;
  for (bool start : {false, true}) {
    RpcContext rpc("PublishTargetReplica", nullptr, false);
    const grpc::Status down =
        start ? controller.start_publish_target_replica(rpc, request, started)
              : controller.publish_target_replica(rpc, request, response);
    EXPECT_EQ(down.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(down.error_message(), "daemon is shutting down");
  }

  // Dispatch still reaches the handler's own check after the flag is set: the shutdown refusal
  // belongs to the calls, not to the registry.
  EXPECT_EQ(controller.operation_handlers().dispatch(ref, absl::Now()), no_scope);
}

// RetirePublishedReplica and RouteAuthorityStage reach the publication service through the
// controller, with or without a lifecycle kernel: no publication is held to retire, and the
// service owns the stage (a claim for another issuer is its refusal, not "no owner").
TEST(MaterializationControllerTest, ForwardsRetireAndPublicationStagesToTheService) {
  // Path family and stage ref are the fields set here; they are enough for the request to reach
  // the publication service's issuer check.
  v2::RoutedAuthorityRequest stage;
  stage.set_path_family(std::string(wire::kPathGateContinueThenAdopt));
  stage.set_stage_ref(std::string(wire::kStageIssuerValidate));
  // Equality of absl::Status covers code and message, so the comparisons below pin both.
  const absl::Status not_active = absl::NotFoundError("publication is not active");
  const absl::Status mismatch =
      absl::FailedPreconditionError("target_publication issuer authority mismatch");

  MaterializationController bare({});
  EXPECT_EQ(bare.retire_published_replica("pub-1", "binding_closed", true), not_active);
  EXPECT_EQ(bare.admit_target_publication_stage(stage, absl::Now()).status(), mismatch);

  LifecycleKernel kernel("daemon-a");
  MaterializationController controller({.lifecycle_kernel = &kernel});
  EXPECT_EQ(controller.retire_published_replica("pub-1", "binding_closed", true), not_active);
  EXPECT_EQ(controller.admit_target_publication_stage(stage, absl::Now()).status(), mismatch);
}

TEST(OperationHandlerRegistryTest, DispatchesByKindAndReplaces) {
  OperationHandlerRegistry registry;
  operation::v1::OperationRef ref;
  ref.set_kind("publish_target_replica");
  EXPECT_TRUE(registry.dispatch(ref, absl::Now()).ok());  // no handler: OK

  registry.register_handler("publish_target_replica",
                            [](const auto&, absl::Time) { return absl::AbortedError("first"); });
  // Neither this registration, which has no kind, nor the next, which has an empty handler, may
  // take effect. Were the empty handler stored, it would replace the earlier one and the dispatch
  // after it could not answer "first".
  registry.register_handler("", [](const auto&, absl::Time) { return absl::InternalError("x"); });
  registry.register_handler("publish_target_replica", {});
  EXPECT_EQ(registry.dispatch(ref, absl::Now()).message(), "first");
  // A usable handler for a known kind replaces the old one; the two are not chained.
  registry.register_handler("publish_target_replica",
                            [](const auto&, absl::Time) { return absl::NotFoundError("second"); });
  EXPECT_EQ(registry.dispatch(ref, absl::Now()).message(), "second");
  // Its kind is empty, like that of the ignored registration above. Had that one been stored, this
  // dispatch would return its InternalError instead of OK.
  operation::v1::OperationRef unnamed;
  EXPECT_TRUE(registry.dispatch(unnamed, absl::Now()).ok());
}

}  // namespace
}  // namespace marrowgate::daemon
