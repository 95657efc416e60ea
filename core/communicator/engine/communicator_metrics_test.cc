/*
 * Drives the record functions against a recording meter provider and checks which measurements,
 * attributes and gauge values come out, including the calls that must record nothing.
 */
#include "core/communicator/engine/communicator_metrics.h"

#include "core/common/otel/testing/recording_meter_provider.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

using common::otel::testing::attribute_string;
using common::otel::testing::process_recording_meter_provider;

TEST(CommunicatorMetricsTest, RecordsEachGroupUnderTheEngineMeter) {
  // Obtained before the first record call, because the engine takes its meter from the provider
  // once per process. The exact counts below also rely on nothing else in the process recording
  // into these instruments.
  auto provider = process_recording_meter_provider();
  record_mr_registration("host_pinned", nullptr, true);
  record_mr_registration("gpu_vram", "cache_register_failed", false);
  record_direct_fallback(4);
  record_direct_fallback(9);        // not a reason: nothing
  record_direct_service(-1, 2, 0);  // zero bytes: the segment counter only
  record_staged_service("host_pinned", "cpu", 4096);
  begin_pinned_preregistration(8192);
  end_pinned_preregistration(1.5, 0);

  bool engine_meter = false;
  for (const auto& m : provider->meters()) {
    engine_meter |= m.name == "marrowgate.communicator" && m.version == "1.0.0";
  }
  EXPECT_TRUE(engine_meter);

  auto ok = provider->measurements("mw_rdma_mr_register_total");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(attribute_string(ok[0].attributes, "method"), "ibv_reg_mr");
  EXPECT_EQ(attribute_string(ok[0].attributes, "location"), "host_pinned");
  auto failed = provider->measurements("mw_rdma_mr_register_failures_total");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(attribute_string(failed[0].attributes, "reason"), "cache_register_failed");
  // The failed call passed "gpu_vram" as location, but the failure counter carries only method and
  // reason, so the lookup comes back empty.
  EXPECT_EQ(attribute_string(failed[0].attributes, "location"), "");

  auto fallback = provider->measurements("mw_rdma_direct_fallback_total");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(attribute_string(fallback[0].attributes, "reason"), "out_of_range");

  EXPECT_EQ(provider->counter_sum("mw_rdma_direct_segments_total"), 2);
  // The two segments were counted, but the zero byte count returned before the byte counter was
  // touched.
  EXPECT_TRUE(provider->measurements("mw_rdma_direct_bytes_total").empty());
  EXPECT_EQ(provider->counter_sum("mw_rdma_staged_bytes_total"), 4096);

  EXPECT_TRUE(provider->measurements("mw_pinned_rdma_prereg_failures_total").empty());
  EXPECT_EQ(provider->measurements("mw_pinned_rdma_prereg_latency_ms").size(), 1u);
  // The gauge has no stored measurements; collecting it runs the callback, which reads the cell
  // set by begin_pinned_preregistration.
  auto bytes = provider->collect("mw_pinned_rdma_prereg_bytes");
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_EQ(bytes[0].value, 8192);
}

}  // namespace
}  // namespace marrowgate::communicator::engine
