#include "daemon/service/controllers/materialization_controller.h"

#include <string>

#include "gtest/gtest.h"
#include "marrowgate/operation/v1/operation.pb.h"

namespace marrowgate::daemon {
namespace {

TEST(MaterializationControllerTest, IdentityDefaultsAndIsUniquePerController) {
  MaterializationController unnamed({});
  EXPECT_EQ(unnamed.daemon_id(), "daemon-local");
  MaterializationController named({.daemon_id = "d7"});
  EXPECT_EQ(named.daemon_id(), "d7");
  const std::string prefix = "session-" + std::to_string(getpid()) + "-";
  EXPECT_EQ(unnamed.daemon_session_id().rfind(prefix, 0), 0u);
  EXPECT_NE(unnamed.daemon_session_id(), named.daemon_session_id());
}

TEST(OperationHandlerRegistryTest, DispatchesByKindAndReplaces) {
  OperationHandlerRegistry registry;
  operation::v1::OperationRef ref;
  ref.set_kind("publish_target_replica");
  EXPECT_TRUE(registry.dispatch(ref, absl::Now()).ok());  // no handler: OK

  registry.register_handler("publish_target_replica",
                            [](const auto&, absl::Time) { return absl::AbortedError("first"); });
  registry.register_handler("", [](const auto&, absl::Time) { return absl::InternalError("x"); });
  registry.register_handler("publish_target_replica", {});
  EXPECT_EQ(registry.dispatch(ref, absl::Now()).message(), "first");
  registry.register_handler("publish_target_replica",
                            [](const auto&, absl::Time) { return absl::NotFoundError("second"); });
  EXPECT_EQ(registry.dispatch(ref, absl::Now()).message(), "second");
  operation::v1::OperationRef unnamed;
  EXPECT_TRUE(registry.dispatch(unnamed, absl::Now()).ok());
}

}  // namespace
}  // namespace marrowgate::daemon
