/*
 * Checks the option mapping and the capability bits on configuration messages built in memory,
 * without a kernel, engine or server. Two tests mirror each other, one leaving the keys out and
 * one setting them, with edge values among them. The last runs a table of capability combinations.
 */
#include "daemon/app/worker_lifecycle_wiring.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"
#include "marrowgate/config/v1/daemon_config.pb.h"

namespace marrowgate::daemon {
namespace {

using marrowgate::config::v1::DaemonConfig;

// The high-availability block is present but has no durations or retry counts, so the presence
// check of each key is exercised, not just that of the block.
TEST(WorkerLifecycleWiringTest, AbsentKeysKeepTheManagerDefaults) {
  DaemonConfig config;
  config.mutable_high_availability()->set_enabled(true);
  config.mutable_server()->mutable_advertise()->set_port(9);  // empty host: ignored
  DaemonOptions daemon;
  daemon.promotion_max_concurrency = 0;
  const WorkerLifecycleManager::Options o = worker_lifecycle_options_from_config(config, daemon);
  EXPECT_EQ(o.advertise_host, "");
  // The defaults are written out as numbers, so changing one in the manager's options means
  // changing it here too.
  EXPECT_EQ(o.heartbeat_interval_ms, 5000);
  EXPECT_EQ(o.periodic_sync_interval_ms, 10000);
  EXPECT_EQ(o.heartbeat_rpc_timeout_ms, 0);
  EXPECT_EQ(o.state_sync_rpc_timeout_ms, 0);
  // Unset is distinct from 0, which the next test configures explicitly.
  EXPECT_FALSE(o.heartbeat_rpc_max_retries.has_value());
  EXPECT_FALSE(o.state_sync_rpc_max_retries.has_value());
  EXPECT_EQ(o.capability_flags, 0u);
  EXPECT_EQ(o.replica_max_concurrency, 1);   // 0 raised to 1
  EXPECT_TRUE(o.global_store_addr.empty());  // the entry's part
  EXPECT_EQ(o.p2p_port, 0);
}

TEST(WorkerLifecycleWiringTest, ConfiguredKeysAreCopied) {
  DaemonConfig config;
  config.mutable_server()->mutable_advertise()->set_host("10.0.0.5");
  auto* ha = config.mutable_high_availability();
  // Seconds and nanos add up: 1 s and 500,000,000 ns make 1500 ms.
  ha->mutable_heartbeat_interval()->set_seconds(1);
  ha->mutable_heartbeat_interval()->set_nanos(500'000'000);
  ha->mutable_periodic_sync_interval()->set_seconds(0);  // present: 0 is kept
  ha->mutable_heartbeat_rpc_timeout()->set_nanos(250'000'000);
  // 2^40 s is about 1.1e15 ms, which fits 64 bits but not 32, so the result is INT32_MAX.
  ha->mutable_state_sync_rpc_timeout()->set_seconds(int64_t{1} << 40);  // held to 32 bits
  ha->set_heartbeat_rpc_max_retries(0);
  ha->set_state_sync_rpc_max_retries(5);
  config.mutable_meta()->set_cluster_token("secret-token");
  DaemonOptions daemon;
  daemon.promotion_max_concurrency = 9;
  const WorkerLifecycleManager::Options o = worker_lifecycle_options_from_config(config, daemon);
  EXPECT_EQ(o.advertise_host, "10.0.0.5");
  EXPECT_EQ(o.heartbeat_interval_ms, 1500);
  EXPECT_EQ(o.periodic_sync_interval_ms, 0);
  EXPECT_EQ(o.heartbeat_rpc_timeout_ms, 250);
  EXPECT_EQ(o.state_sync_rpc_timeout_ms, INT32_MAX);
  EXPECT_EQ(o.heartbeat_rpc_max_retries, 0);
  EXPECT_EQ(o.state_sync_rpc_max_retries, 5);
  EXPECT_EQ(o.cluster_token, "secret-token");
  EXPECT_EQ(o.replica_max_concurrency, 9);
}

TEST(WorkerLifecycleWiringTest, CapabilityFlagsFollowTheDirectoryAndTheOptions) {
  struct Case {
    std::string name;
    bool directory;
    uint32_t key_version;
    std::string secret;
    bool retention;
    bool gateway;
    bool shard_home;
    uint64_t flags;
  };
  // The first row would earn all four bits, but the directory gate comes first and gives 0. The
  // last adds 0x08, 0x04, 0x10 and 0x20 to 0x3c.
  const Case cases[] = {
      {"directory off", false, 1, "s", true, true, true, 0},
      {"defaults", true, 0, "", false, false, true, 0x20},
      {"key and retention", true, 3, "s", true, false, false, 0x08 | 0x04},
      {"retention without key", true, 0, "s", true, false, false, 0},
      {"key without secret", true, 3, "", true, true, false, 0x10},
      {"everything", true, 2, "s", true, true, true, 0x3c},
  };
  for (const Case& c : cases) {
    DaemonConfig config;
    // When off, the directory message stays absent, so the function returns at its presence test.
    if (c.directory) config.mutable_capability_directory()->set_enabled(true);
    DaemonOptions daemon;
    daemon.capability_key_active = {c.key_version, c.secret};
    daemon.retention_handles_enabled = c.retention;
    daemon.gateway_ingress_enabled = c.gateway;
    daemon.byte_artifact_routing.shard_home_eligible = c.shard_home;
    EXPECT_EQ(worker_capability_flags(config, daemon), c.flags) << c.name;
  }
}

}  // namespace
}  // namespace marrowgate::daemon
