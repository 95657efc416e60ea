/*
 * Runs the registration function against a fake global store, checking both what the store
 * recorded and what was logged. Each test builds its own client and starts capturing the log
 * before the call, so the counts cover that call alone.
 */
#include "core/store/materialization/control/replica_registration.h"

#include <string>

#include "absl/status/status.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "glog/logging.h"
#include "gtest/gtest.h"

namespace marrowgate::store::materialization::control {
namespace {

using common::memory::MemoryLocation;
using common::memory::testing::LogCapture;
using components::testing::FakeGlobalStoreClient;

const DeviceKey kNamedGpu1{DeviceKey::Kind::kGpu, 1, "uuid-1"};

TEST(RegisterReplicaWithGlobalStoreTest, HandsTheDetailsOnAndReturnsTheAssignedId) {
  FakeGlobalStoreClient client;
  const LogCapture log;
  ReplicaRegistrationDetails details;
  details.memory_size = 4096;
  details.max_concurrency = 3;
  details.view_id = "view-a";
  // The artifact id and the worker id are visibly different strings, so the checks below would
  // catch the two being swapped on their way to the client.
  const auto id = register_replica_with_global_store(&client, "worker-x", "mi2:abc", kNamedGpu1,
                                                     MemoryLocation::kGpu, details);
  ASSERT_TRUE(id.ok()) << id.status();
  const auto replicas = client.replicas();
  ASSERT_EQ(replicas.size(), 1u);
  EXPECT_EQ(replicas[0].replica_id, *id);
  EXPECT_EQ(replicas[0].artifact_id, "mi2:abc");
  EXPECT_EQ(replicas[0].worker_id, "worker-x");
  EXPECT_EQ(replicas[0].device, kNamedGpu1);
  EXPECT_EQ(replicas[0].location, MemoryLocation::kGpu);
  EXPECT_EQ(replicas[0].memory_size, 4096u);
  EXPECT_EQ(replicas[0].view_id, "view-a");
  // Below verbosity 1 a success logs nothing.
  EXPECT_EQ(log.count("Registered local replica"), 0);
}

TEST(RegisterReplicaWithGlobalStoreTest, LogsASuccessAtVerbosityOne) {
  FakeGlobalStoreClient client;
  // FLAGS_v is global to the process, so the old value is kept and put back before the first
  // ASSERT, whose early return would otherwise leave verbosity 1 for later tests.
  const int verbosity = FLAGS_v;
  FLAGS_v = 1;
  const LogCapture log;
  const auto id = register_replica_with_global_store(&client, "local", "mi2:abc", DeviceKey{},
                                                     MemoryLocation::kCpu, {});
  FLAGS_v = verbosity;
  ASSERT_TRUE(id.ok()) << id.status();
  EXPECT_EQ(log.count("Registered local replica replica for mi2:abc with replica_id " + *id), 1);
}

TEST(RegisterReplicaWithGlobalStoreTest, ReturnsTheClientsFailureWithOneWarning) {
  struct Case {
    const char* name;
    DeviceKey device;
    MemoryLocation location;
    std::string want_line;
  };
  // The lines are spelled out in full: the location appears as its integer value, 2 for kGpu and 3
  // for kCpu, and a default DeviceKey prints as CPU with index -1 and an empty last field.
  const Case cases[] = {
      {"gpu", kNamedGpu1, MemoryLocation::kGpu,
       "Failed to register replica with Global Store: artifact_id=mi2:abc worker_id=w1 "
       "device=DeviceKey{GPU:1:uuid-1} location=2 status=UNAVAILABLE: store down"},
      {"cpu", DeviceKey{}, MemoryLocation::kCpu,
       "Failed to register replica with Global Store: artifact_id=mi2:abc worker_id=w1 "
       "device=DeviceKey{CPU:-1:} location=3 status=UNAVAILABLE: store down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGlobalStoreClient client;
    client.fail_next(absl::UnavailableError("store down"));
    const LogCapture log;
    const auto id =
        register_replica_with_global_store(&client, "w1", "mi2:abc", c.device, c.location, {});
    EXPECT_EQ(id.status(), absl::UnavailableError("store down"));
    EXPECT_EQ(log.count(c.want_line), 1) << log.text();
    // The shorter text also matches a second warning with different details, which the full line
    // above would miss.
    EXPECT_EQ(log.count("Failed to register replica"), 1);
    EXPECT_TRUE(client.replicas().empty());
  }
}

}  // namespace
}  // namespace marrowgate::store::materialization::control
