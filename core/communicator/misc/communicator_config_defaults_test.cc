/*
 * Checks which config values the default filling replaces and which it leaves alone. The first
 * test starts from an empty message, the second writes values on both sides of each "unset" rule,
 * and the third covers the deprecated flag that can supply the worker count. Presence is checked
 * apart from value where an absent optional field would read the same as a filled one.
 */
#include "core/communicator/misc/communicator_config_defaults.h"

#include <optional>

#include "gtest/gtest.h"

namespace marrowgate::communicator {
namespace {

using v1::CommunicatorConfig;
using v1::NvlinkDiscoveryConfig;

TEST(FillCommunicatorDefaultsTest, EmptySectionGetsEveryDefault) {
  CommunicatorConfig config;
  fill_communicator_defaults(&config);

  EXPECT_TRUE(config.has_stager());
  EXPECT_TRUE(config.has_affinity());
  EXPECT_TRUE(config.has_simple_numa());
  EXPECT_TRUE(config.topology_discovery().has_merge_policy());
  EXPECT_EQ(config.stager().buffers_per_flow(), 4);
  EXPECT_EQ(config.rdma().outstanding_wr(), 64);
  EXPECT_EQ(config.rdma().ack_ttl_ms(), 30000u);
  EXPECT_EQ(config.rdma().traffic_class(), 186);
  EXPECT_EQ(config.rdma().qp_timeout(), 20);
  EXPECT_EQ(config.rdma().qp_retry(), 7);
  ASSERT_TRUE(config.rdma().has_enable_stable_local_mr_reuse());
  EXPECT_TRUE(config.rdma().enable_stable_local_mr_reuse());
  EXPECT_EQ(config.rdma().stable_local_mr_reuse_chunk_slots(), 1u);
  // With neither the eager flag nor a count written, the count stays absent instead of becoming 0.
  EXPECT_FALSE(config.rdma().has_stable_local_mr_reuse_prewarm_workers());
  EXPECT_EQ(config.transport().tcp_conn_count(), 8);
  EXPECT_EQ(config.transport().tcp_tos(), 0);
  EXPECT_EQ(config.transport().connect_timeout_sec(), 10);
  // The default is false, which an absent field also reads as, so only the presence check shows
  // that it was filled in.
  ASSERT_TRUE(config.transport().has_so_reuseport());
  EXPECT_FALSE(config.transport().so_reuseport());
  EXPECT_EQ(config.topology_discovery().lldp().file_path(), "/host-config/lldp-info.txt");
  EXPECT_EQ(config.topology_discovery().nvlink().source(), NvlinkDiscoveryConfig::SOURCE_DISABLED);

  fill_communicator_defaults(nullptr);  // does nothing
}

// Each table row gets a fresh config, so a value filled in for one row cannot carry over to the
// next.
TEST(FillCommunicatorDefaultsTest, ReplacesOnlyValuesWithoutMeaning) {
  struct Case {
    const char* name;
    int32_t written;
    int32_t want;
  };
  // tcp_tos: negative has no meaning, 0 is a real type-of-service byte.
  const Case tos_cases[] = {{"negative", -1, 0}, {"zero", 0, 0}, {"set", 46, 46}};
  for (const Case& c : tos_cases) {
    SCOPED_TRACE(c.name);
    CommunicatorConfig config;
    config.mutable_transport()->set_tcp_tos(c.written);
    fill_communicator_defaults(&config);
    EXPECT_EQ(config.transport().tcp_tos(), c.want);
  }
  // traffic_class: an explicit 0 cannot be told from unset, so it becomes 186; negatives stay.
  const Case traffic_cases[] = {{"zero", 0, 186}, {"negative", -3, -3}, {"set", 106, 106}};
  for (const Case& c : traffic_cases) {
    SCOPED_TRACE(c.name);
    CommunicatorConfig config;
    config.mutable_rdma()->set_traffic_class(c.written);
    fill_communicator_defaults(&config);
    EXPECT_EQ(config.rdma().traffic_class(), c.want);
  }
  // Counts where zero and below mean unset.
  CommunicatorConfig config;
  // These fields are filled independently of each other, so one config can hold them all: -2
  // buffers and a -1 timeout are replaced, while 3 connections stay.
  config.mutable_stager()->set_buffers_per_flow(-2);
  config.mutable_transport()->set_tcp_conn_count(3);
  config.mutable_transport()->set_connect_timeout_sec(-1);
  config.mutable_transport()->set_so_reuseport(true);
  // Differs from the default of true, so it would be lost if the fill tested the value instead of
  // the presence.
  config.mutable_rdma()->set_enable_stable_local_mr_reuse(false);
  config.mutable_topology_discovery()->mutable_nvlink()->set_source(
      NvlinkDiscoveryConfig::SOURCE_RUNTIME_PROBE);
  config.mutable_topology_discovery()->mutable_lldp()->set_file_path("/etc/lldp.txt");
  fill_communicator_defaults(&config);
  EXPECT_EQ(config.stager().buffers_per_flow(), 4);
  EXPECT_EQ(config.transport().tcp_conn_count(), 3);
  EXPECT_EQ(config.transport().connect_timeout_sec(), 10);
  EXPECT_TRUE(config.transport().so_reuseport());
  EXPECT_FALSE(config.rdma().enable_stable_local_mr_reuse());
  EXPECT_EQ(config.topology_discovery().nvlink().source(),
            NvlinkDiscoveryConfig::SOURCE_RUNTIME_PROBE);
  EXPECT_EQ(config.topology_discovery().lldp().file_path(), "/etc/lldp.txt");
}

TEST(FillCommunicatorDefaultsTest, DeprecatedEagerFlagFillsOnlyAnUnsetWorkerCount) {
  struct Case {
    const char* name;
    // An empty optional means the field is never written, which keeps "absent" apart from false or
    // 0.
    std::optional<bool> eager;
    std::optional<uint32_t> workers;
    std::optional<uint32_t> want;
  };
  // A written count wins over the flag even when it is 0: workers_zero_kept has the flag true and
  // still expects 0, not 1. The flag decides only in the first two rows, giving 1 for true and 0
  // for false.
  const Case cases[] = {
      {"eager_true", true, std::nullopt, 1u},
      {"eager_false", false, std::nullopt, 0u},
      {"workers_win", true, 5u, 5u},
      {"workers_zero_kept", true, 0u, 0u},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommunicatorConfig config;
    if (c.eager) config.mutable_rdma()->set_stable_local_mr_reuse_eager_prereg_all_rails(*c.eager);
    if (c.workers) config.mutable_rdma()->set_stable_local_mr_reuse_prewarm_workers(*c.workers);
    fill_communicator_defaults(&config);
    // Presence comes first because an absent count reads as 0, the same number the eager_false row
    // expects as a written value.
    ASSERT_EQ(config.rdma().has_stable_local_mr_reuse_prewarm_workers(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(config.rdma().stable_local_mr_reuse_prewarm_workers(), *c.want);
    }
  }
}

}  // namespace
}  // namespace marrowgate::communicator
