/*
 * Checks the identity before and after two registrations, using a sink that appends each node id
 * it receives to a local vector.
 */
#include "daemon/state/core/worker_identity.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

TEST(WorkerIdentityTest, EachRegistrationReplacesTheIdsAndPushesTheNodeLabel) {
  std::vector<std::string> labels;
  WorkerIdentity identity([&](const std::string& node) { labels.push_back(node); });
  EXPECT_EQ(identity.worker_id(), "");
  EXPECT_EQ(identity.node_id(), "");
  EXPECT_FALSE(identity.registered());
  EXPECT_TRUE(labels.empty());

  identity.set_kernel_identity("daemon-7");
  identity.record_registration("w-1", "node-a");
  // The empty node id replaces "node-a" and still reaches the sink, hence two labels below; the
  // kernel identity is set separately and survives both registrations.
  identity.record_registration("w-2", "");
  EXPECT_EQ(identity.worker_id(), "w-2");
  EXPECT_EQ(identity.node_id(), "");
  EXPECT_EQ(identity.kernel_identity(), "daemon-7");
  EXPECT_TRUE(identity.registered());
  EXPECT_EQ(labels, std::vector<std::string>({"node-a", ""}));
}

}  // namespace
}  // namespace marrowgate::daemon
