/*
 * Checks the metrics by recording through StoreMetrics and reading back what a recording meter
 * provider received. Counters and histograms are read as lists of measurements, while gauges are
 * collected by name after the update calls have stored their values. The last test passes a no-op
 * provider and checks the values that the object keeps itself.
 */
#include "core/store/runtime/context/store_metrics.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "core/common/memory/memory_location.h"
#include "core/common/memory/pinned_memory_authority.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/otel/metrics.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/store/runtime/context/runtime_events.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime {
namespace {

using common::memory::MemoryLocation;
using common::memory::PinnedMemoryAuthority;
using common::otel::testing::attribute_string;
using common::otel::testing::RecordingMeterProvider;

class StoreMetricsTest : public ::testing::Test {
 protected:
  // The default StoreMetrics constructor takes the process-wide provider, so the recording one is
  // obtained here, before a test body constructs its metrics.
  const std::shared_ptr<RecordingMeterProvider> provider_ =
      common::otel::testing::process_recording_meter_provider();
};

TEST_F(StoreMetricsTest, PeerTransfersCountAttemptsBytesAndFailures) {
  StoreMetrics metrics;
  metrics.record_p2p_transfer(4096, true);
  metrics.record_p2p_transfer(0, false);
  // The two successes add up to 4096 + 100 = 4196 bytes; the failure between them moves only
  // attempts and failures.
  metrics.record_p2p_transfer(100, true);
  const P2pTransferStats stats = metrics.p2p_transfer_stats();
  EXPECT_EQ(stats.attempts, 3u);
  EXPECT_EQ(stats.bytes, 4196u);
  EXPECT_EQ(stats.failures, 1u);
  EXPECT_EQ(provider_->counter_sum("mw_p2p_bytes_total"), 4196.0);
  EXPECT_EQ(provider_->measurements("mw_p2p_bytes_total").size(), 2u);  // the failure adds none
}

TEST_F(StoreMetricsTest, IngestionLoadAttributes) {
  struct Case {
    const char* name;
    uint8_t source_kind;
    std::optional<int32_t> target_gpu;
    absl::Status status;
    std::optional<std::string> view_id;
    const char* source;
    const char* device;
    const char* phase;
    const char* view_scope;
    const char* prefix;  // nullptr: no view_id_prefix attribute
  };
  // Four bytes longer than the 24-byte limit, so the first case expects exactly 24 of them.
  const std::string long_view(28, 'v');
  // The rows cover a cut, a short, an empty and an absent view id. The last also pairs a source
  // kind that matches neither named one with GPU ordinal 0, which must still read as a GPU target.
  const Case cases[] = {
      {"peer_gpu_view", IngestionResultEvent::kSourcePeers, 1, absl::OkStatus(), long_view,
       "remote", "gpu", "finalize", "view", "vvvvvvvvvvvvvvvvvvvvvvvv"},
      {"memory_cpu_short_view", IngestionResultEvent::kSourceHostMemory, std::nullopt,
       absl::OkStatus(), "short", "memory", "cpu", "finalize", "view", "short"},
      {"disk_empty_view", 0, std::nullopt, absl::InternalError("x"), "", "disk", "cpu", "error",
       "view", nullptr},
      {"other_kind_is_disk", 7, 0, absl::OkStatus(), std::nullopt, "disk", "gpu", "finalize",
       "canonical", nullptr},
  };
  StoreMetrics metrics;
  for (const Case& c : cases) {
    IngestionResultEvent result;
    result.source_kind = c.source_kind;
    result.target_gpu = c.target_gpu;
    result.status = c.status;
    result.view_id = c.view_id;
    result.elapsed_seconds = 1.5;
    metrics.record_ingestion(result);
  }
  // Each ingestion records one measurement, in call order, so index i below pairs a measurement
  // with its case.
  const auto recorded = provider_->measurements("mw_artifact_load_seconds");
  // Has to stop the test on a mismatch, because the loop indexes `cases` by the recorded count.
  ASSERT_EQ(recorded.size(), std::size(cases));
  for (size_t i = 0; i < recorded.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& a = recorded[i].attributes;
    EXPECT_EQ(recorded[i].value, 1.5);
    EXPECT_EQ(attribute_string(a, "source"), c.source);
    EXPECT_EQ(attribute_string(a, "device"), c.device);
    EXPECT_EQ(attribute_string(a, "phase"), c.phase);
    EXPECT_EQ(attribute_string(a, "view_scope"), c.view_scope);
    // An absent attribute is expected to read as an empty string, so this line alone cannot tell a
    // missing prefix from an empty one. The attribute count on the next line does.
    EXPECT_EQ(attribute_string(a, "view_id_prefix"), c.prefix == nullptr ? "" : c.prefix);
    EXPECT_EQ(a.size(), c.prefix == nullptr ? 4u : 5u);
  }
}

TEST_F(StoreMetricsTest, RegisterCommitClampsAndNamesTheResult) {
  StoreMetrics metrics;
  // A negative duration must arrive as 0 with its result name unchanged.
  metrics.record_register_commit("ok", -0.5);
  metrics.record_register_commit("", 2.0);
  const auto recorded = provider_->measurements("mw_register_commit_seconds");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].value, 0.0);
  EXPECT_EQ(attribute_string(recorded[0].attributes, "result"), "ok");
  EXPECT_EQ(recorded[1].value, 2.0);
  EXPECT_EQ(attribute_string(recorded[1].attributes, "result"), "unknown");
}

TEST_F(StoreMetricsTest, GaugesReportPoolRegistrationsAndPinnedClasses) {
  PinnedMemoryAuthority::Config config;
  for (const char* name : {"engine", "comm_gpu", "comm_cpu"}) {
    PinnedMemoryAuthority::ClassConfig c;
    c.name = name;
    c.slice_bytes = 4096;
    // Four slices for each class, which gives the capacity of 4 checked below.
    c.pool_bytes = 4 * 4096;
    config.classes.push_back(c);
  }
  auto authority = PinnedMemoryAuthority::create(config);
  ASSERT_TRUE(authority.ok()) << authority.status();
  auto engine = (*authority)->pool_for_class("engine");
  ASSERT_TRUE(engine.ok());
  std::vector<void*> held;
  // Takes three of the engine's four slices without waiting, leaving one free. The in-use, free
  // and free-bytes checks below rest on this.
  ASSERT_EQ((*engine)->allocate(3 * 4096, &held, std::chrono::milliseconds(0)), 0);
  std::vector<void*> too_many;
  // Two slices cannot come from the one left, so this request fails at once and gives the
  // exhausted counter something to report.
  EXPECT_GT((*engine)->allocate(2 * 4096, &too_many, std::chrono::milliseconds(0)), 0);

  // Taken before the metrics object exists, so the index of the meter it creates is known at the
  // end of the test.
  const size_t meters_before = provider_->meters().size();
  StoreMetrics metrics;
  // The three updates have to come before the collections, since the gauges report stored values
  // and do not look at the pool themselves.
  metrics.update_memory_pool(**engine);
  metrics.set_pending_registrations(2);
  metrics.update_pinned_classes(**authority);

  const auto pool = provider_->collect("mw_memory_pool_bytes");
  ASSERT_EQ(pool.size(), 1u);
  // One free slice: 4 * 4096 - 3 * 4096 = 4096 bytes.
  EXPECT_EQ(pool[0].value, 4096.0);
  EXPECT_EQ(attribute_string(pool[0].attributes, "location"), "cpu");
  EXPECT_EQ(attribute_string(pool[0].attributes, "memory_type"), "available");
  const auto pending = provider_->collect("mw_register_pending_gauge");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].value, 2.0);

  const auto in_use = provider_->collect("mw_pinned_class_in_use_slices");
  ASSERT_EQ(in_use.size(), 3u);
  // The order in which the classes were configured, which the snapshot keeps.
  const char* order[] = {"engine", "comm_gpu", "comm_cpu"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(attribute_string(in_use[i].attributes, "class"), order[i]);
    EXPECT_EQ(in_use[i].value, i == 0 ? 3.0 : 0.0);
  }
  // Index 1 is comm_gpu and, on the next line, index 0 is engine, following the same order.
  EXPECT_EQ(provider_->collect("mw_pinned_class_capacity_slices")[1].value, 4.0);
  EXPECT_EQ(provider_->collect("mw_pinned_class_free_slices")[0].value, 1.0);
  EXPECT_EQ(provider_->collect("mw_pinned_class_waiters").size(), 3u);
  EXPECT_EQ(provider_->collect("mw_pinned_class_acquire_timeouts_total").size(), 3u);
  // Three classes of 16384 bytes make 49152, and the committed figure is expected to match
  // although only engine has slices in use.
  EXPECT_EQ(provider_->collect("mw_pinned_total_bytes")[0].value, 3.0 * 4 * 4096);
  EXPECT_EQ(provider_->collect("mw_pinned_committed_bytes")[0].value, 3.0 * 4 * 4096);
  // The gauge sums all classes. Only engine was asked for memory, so its own count is the expected
  // sum.
  EXPECT_EQ(provider_->collect("mw_pinned_budget_exhausted_total")[0].value,
            static_cast<double>((*engine)->budget_exhausted()));
  EXPECT_GE((*engine)->budget_exhausted(), 1u);
  EXPECT_EQ((*engine)->deallocate(held), 0);

  const auto meters = provider_->meters();
  ASSERT_GT(meters.size(), meters_before);  // the first one taken since is the store's
  EXPECT_EQ(meters[meters_before].name, "marrowgate.daemon");
  EXPECT_EQ(meters[meters_before].version, "1.0.0");
}

TEST(StoreMetricsNoProviderTest, ValuesStillMoveWithoutAMeterProvider) {
  // Passes the provider explicitly and uses no fixture, so the recording provider plays no part
  // here.
  StoreMetrics metrics(common::otel::noop_meter_provider());
  metrics.record_p2p_transfer(10, true);
  metrics.record_p2p_transfer(0, false);
  metrics.record_register_commit("ok", 1);
  // A default event is enough, since only the call itself is exercised and no measurement is read
  // back.
  metrics.record_ingestion(IngestionResultEvent{});
  EXPECT_EQ(metrics.p2p_transfer_stats().attempts, 2u);
  EXPECT_EQ(metrics.p2p_transfer_stats().bytes, 10u);
  auto pool = common::memory::testing::make_test_pool(2);
  ASSERT_NE(pool, nullptr);
  PinnedMemoryAuthority::Config config;
  // A pool of 2 * 4096 bytes in 4096-byte slices, hence the capacity of 2 expected at the end.
  config.classes.push_back({"engine", 4096, 2 * 4096});
  auto authority = PinnedMemoryAuthority::create(config);
  ASSERT_TRUE(authority.ok());
  // This pool is separate from the authority's, so it has no effect on the class snapshot checked
  // below.
  metrics.update_memory_pool(*pool);
  metrics.update_pinned_classes(**authority);
  ASSERT_EQ(metrics.pinned_classes().size(), 1u);
  EXPECT_EQ(metrics.pinned_classes()[0].capacity_slices, 2.0);
}

}  // namespace
}  // namespace marrowgate::store::runtime
