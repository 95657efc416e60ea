/*
 * Drives resolve_communicator_settings and read_plan_worker_counts through tables of small
 * configurations and checks the settings, log lines or error text that come back. The cases start
 * from base_config() and pools(), change one or two inputs and resolve again, so a wrong result
 * points at a single rule; the worker-count test alone starts from an empty config. No GPU, RDMA
 * device or real pool is needed, because pools are described by plain numbers and device
 * preparation is a callback. Expected numbers rest on base_config()'s 4 buffers per flow and 8
 * lanes, so changing either shifts the pool sizes used throughout.
 */
#include "core/communicator/engine/communicator_settings.h"

#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/testing/log_capture.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

using common::memory::testing::LogCapture;
using marrowgate::communicator::v1::CommunicatorConfig;
using marrowgate::communicator::v1::RdmaConfig;

// Describes a comm_gpu pool only. distinct_cpu_pool stays false, so the zero cpu_slices left here
// does not trip the comm_cpu size check.
StagingPoolFacts pools(uint64_t gpu_slices) {
  StagingPoolFacts facts;
  facts.has_gpu_pool = true;
  facts.gpu_slices = gpu_slices;
  facts.gpu_slice_bytes = 4096;
  return facts;
}

// With these values the comm_gpu pool needs 4 * 8 + 4 = 36 slices, which is why later tests pass
// pools(36) for just enough and pools(35) for one short.
CommunicatorConfig base_config() {
  CommunicatorConfig config;
  config.mutable_stager()->set_buffers_per_flow(4);
  config.mutable_transport()->set_tcp_conn_count(8);
  return config;
}

TEST(CommunicatorSettingsTest, NormalisesLaneCountsWindowSegmentsAndChunkSlots) {
  struct Case {
    int32_t conns;
    uint32_t window_segments;
    int32_t want_conns;
    int32_t want_segments;
    bool warns;
  };
  // Lane counts of 0 or less take the default of 8, while 1 is raised to the minimum of 2. Zero
  // window segments means buffers_per_flow, here 4; 5 is cut to 4, and only that cut logs a
  // warning.
  const Case cases[] = {
      {-1, 0, 8, 4, false}, {0, 4, 8, 4, false}, {1, 5, 2, 4, true},
      {2, 2, 2, 2, false},  {3, 0, 3, 4, false}, {64, 0, 64, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conns);
    CommunicatorConfig config = base_config();
    config.mutable_transport()->set_tcp_conn_count(c.conns);
    config.mutable_stager()->set_max_window_segments(c.window_segments);
    LogCapture log(1);
    // 260 slices is exactly what the largest case needs: 64 lanes * 4 buffers + 4. A smaller pool
    // would fail that row on pool size instead of testing its lane count.
    auto s = resolve_communicator_settings(config, pools(4 * 65), absl::Seconds(30));
    // Must be fatal: the lines below dereference s, which is not allowed on a StatusOr holding an
    // error.
    ASSERT_TRUE(s.ok()) << s.status();
    EXPECT_EQ(s->tcp_conn_count, c.want_conns);
    EXPECT_EQ(s->max_window_segments, c.want_segments);
    EXPECT_EQ(s->chunk_slots, 1u);
    EXPECT_EQ(log.count("exceeds buffers_per_flow="), c.warns ? 1 : 0);
  }
}

TEST(CommunicatorSettingsTest, StagingWaitAndAckLifetime) {
  CommunicatorConfig config = base_config();
  {
    LogCapture log;  // a once-per-construction line: INFO, not verbose
    auto s = resolve_communicator_settings(config, pools(36), absl::ZeroDuration());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->staging_wait_timeout, absl::Seconds(30));
    // The lifetime is derived from the wait after its own defaulting: 30 s gives 30000 + 15000 =
    // 45000. Using the zero passed in would give 15000.
    EXPECT_EQ(s->ack_ttl_ms, 45000u);
    EXPECT_EQ(log.count("staging_wait_timeout is <= 0; defaulting to 30s"), 1);
    EXPECT_EQ(log.count("[mtcp] raising ack_ttl_ms from 0 to 45000"), 1);
  }
  {
    config.mutable_rdma()->set_ack_ttl_ms(16000);
    LogCapture log(1);
    auto s = resolve_communicator_settings(config, pools(36), absl::Seconds(1));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->ack_ttl_ms, 16000u);  // exactly wait + 15000: unchanged, no line
    EXPECT_EQ(log.count("raising ack_ttl_ms"), 0);
  }
}

// A worker count that is present decides alone, even when it is 0. The flag counts only when the
// worker count is absent, and then true means one worker.
TEST(CommunicatorSettingsTest, PrewarmFromWorkersAndTheDeprecatedFlag) {
  struct Case {
    const char* name;
    int workers;  // -1: absent
    int eager;    // -1: absent
    int32_t want_workers;
    bool want_enabled;
    bool warns;
  };
  // The warning appears only where the two fields disagree: 0 workers with true, or 4 with false.
  // Agreement, as in 4 with true, is silent.
  const Case cases[] = {
      {"workers0_eager_true", 0, 1, 0, false, true}, {"workers4_eager_false", 4, 0, 4, true, true},
      {"workers4_eager_true", 4, 1, 4, true, false}, {"only_eager_true", -1, 1, 1, true, false},
      {"neither", -1, -1, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommunicatorConfig config = base_config();
    // Skipping the setter for -1 keeps the field absent, which differs from an explicit 0: with
    // the flag true, absent gives 1 worker and 0 gives none.
    if (c.workers >= 0) config.mutable_rdma()->set_stable_local_mr_reuse_prewarm_workers(c.workers);
    if (c.eager >= 0) {
      config.mutable_rdma()->set_stable_local_mr_reuse_eager_prereg_all_rails(c.eager == 1);
    }
    LogCapture log(1);
    auto s = resolve_communicator_settings(config, pools(36), absl::Seconds(30));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->prewarm_workers, c.want_workers);
    EXPECT_EQ(s->prewarm_enabled, c.want_enabled);
    EXPECT_EQ(log.count("is deprecated and ignored because"), c.warns ? 1 : 0);
  }
}

TEST(CommunicatorSettingsTest, PoolSizesAndChannelLimit) {
  struct Case {
    const char* name;
    uint64_t gpu_slices;
    uint32_t expected_channels;
    bool ok;
    int32_t want_limit;
    const char* message;
  };
  // The limit is (36 slices - 4 reserve) / 4 buffers = 8 channels. An expected count of 0 keeps
  // that limit, 3 lowers it to 3, 8 just fits and 9 is refused. want_limit is read only for rows
  // that succeed, message only for rows that fail.
  const Case cases[] = {
      {"exact", 36, 0, true, 8, ""},
      {"one_short", 35, 0, false, 0,
       "Pinned staging pool (comm_gpu) too small: capacity_slices=35 required_slices=36 "
       "slice_bytes=4096 (buffers_per_flow=4 tcp_conn_count=8)"},
      {"expected_equal", 36, 8, true, 8, ""},
      {"expected_below", 36, 3, true, 3, ""},
      {"expected_above", 36, 9, false, 0,
       "expected_gpu_channels=9 exceeds staging capacity. gpu_pool_slices=36 reserve=4 "
       "buffers_per_flow=4 computed_limit=8. Increase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommunicatorConfig config = base_config();
    config.mutable_stager()->set_expected_gpu_channels(c.expected_channels);
    LogCapture log;
    auto s = resolve_communicator_settings(config, pools(c.gpu_slices), absl::Seconds(30));
    EXPECT_EQ(s.ok(), c.ok) << s.status();
    if (s.ok()) {
      EXPECT_EQ(s->gpu_mtcp_channel_limit, c.want_limit);
      // The line must name the final limit, so the expected_below row looks for 3 and not the
      // computed 8.
      EXPECT_EQ(
          log.count(absl::StrCat("[Communicator] GPU staging pool allows up to ", c.want_limit,
                                 " concurrent MTCP transports before additional channels "
                                 "are rejected")),
          1);
    } else {
      EXPECT_TRUE(absl::StrContains(s.status().message(), c.message)) << s.status();
    }
  }
}

TEST(CommunicatorSettingsTest, RefusesWhatTheCommunicatorCannotRunWith) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each edits the fresh
    // config and facts of its own row.
    void (*edit)(CommunicatorConfig&, StagingPoolFacts&);
    const char* message;
  };
  const Case cases[] = {
      {"no_gpu_pool", [](CommunicatorConfig&, StagingPoolFacts& p) { p.has_gpu_pool = false; },
       "Communicator requires a non-null pinned gpu_pool"},
      {"vram_without_rdma",
       [](CommunicatorConfig& c, StagingPoolFacts&) {
         c.mutable_rdma()->set_staging_backend(RdmaConfig::STAGED_RDMA_BACKEND_GPU_VRAM);
       },
       "rdma.staging_backend=STAGED_RDMA_BACKEND_GPU_VRAM requires enable_rdma=true"},
      {"vram_sizes_zero",
       [](CommunicatorConfig& c, StagingPoolFacts&) {
         // RDMA has to be on here, or the row would stop at the vram_without_rdma refusal before
         // its zero sizes are looked at.
         c.set_enable_rdma(true);
         c.mutable_rdma()->set_staging_backend(RdmaConfig::STAGED_RDMA_BACKEND_GPU_VRAM);
       },
       "rdma.vram_pool_bytes_per_gpu and rdma.vram_slice_bytes must be > 0"},
      {"buffers_per_flow_zero",
       [](CommunicatorConfig& c, StagingPoolFacts&) {
         c.mutable_stager()->set_buffers_per_flow(0);
       },
       "stager.buffers_per_flow must be > 0"},
      {"slice_zero", [](CommunicatorConfig&, StagingPoolFacts& p) { p.gpu_slice_bytes = 0; },
       "Pinned staging pool slice_bytes must be > 0"},
      {"lanes_above_64",
       [](CommunicatorConfig& c, StagingPoolFacts&) {
         // Too many lanes are refused, not clamped, unlike too few, which are raised to 2.
         c.mutable_transport()->set_tcp_conn_count(65);
       },
       "transport.tcp_conn_count=65 exceeds the MTCP lane limit of 64"},
      {"cpu_pool_small",
       [](CommunicatorConfig&, StagingPoolFacts& p) {
         // The comm_cpu pool is checked only when it is distinct, and needs one flow's buffers (4)
         // whatever the lane count, so 3 slices is one short.
         p.distinct_cpu_pool = true;
         p.cpu_slices = 3;
         p.cpu_slice_bytes = 4096;
       },
       "Pinned staging pool (comm_cpu) too small: capacity_slices=3 required_slices=4 "
       "slice_bytes=4096 (buffers_per_flow=4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommunicatorConfig config = base_config();
    // Large enough that comm_gpu capacity is never the reason for a refusal: even 65 lanes would
    // need only 4 * 65 + 4 = 264 slices.
    StagingPoolFacts facts = pools(1000);
    c.edit(config, facts);
    auto s = resolve_communicator_settings(config, facts, absl::Seconds(30));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(absl::StrContains(s.status().message(), c.message)) << s.status();
  }
}

// Each row has more than one possible fault or a known last one, so the message returned shows
// which check ran first.
TEST(CommunicatorSettingsTest, VramDevicesArePreparedBeforeTheFlowAndPoolChecks) {
  struct Case {
    const char* name;
    bool vram;
    uint64_t vram_slice_bytes;
    absl::Status prepared;
    int want_calls;
    const char* message;
  };
  const absl::Status no_device =
      absl::FailedPreconditionError("GPU VRAM staging requires at least one CUDA device");
  const Case cases[] = {
      // A host without a device and a comm_gpu pool too small: the device fault is told first.
      {"no_device_before_small_pool", true, 1 << 20, no_device, 1,
       "GPU VRAM staging requires at least one CUDA device"},
      {"devices_ready_then_small_pool", true, 1 << 20, absl::OkStatus(), 1,
       "Pinned staging pool (comm_gpu) too small"},
      {"bad_vram_sizes_before_devices", true, 0, no_device, 0,
       "rdma.vram_pool_bytes_per_gpu and rdma.vram_slice_bytes must be > 0"},
      {"host_staging_asks_no_device", false, 1 << 20, no_device, 0,
       "Pinned staging pool (comm_gpu) too small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommunicatorConfig config = base_config();
    config.set_enable_rdma(true);
    if (c.vram) {
      config.mutable_rdma()->set_staging_backend(RdmaConfig::STAGED_RDMA_BACKEND_GPU_VRAM);
    }
    // Set in every row, so the zero slice size alone makes the bad_vram_sizes row fail.
    config.mutable_rdma()->set_vram_pool_bytes_per_gpu(8 << 20);
    config.mutable_rdma()->set_vram_slice_bytes(c.vram_slice_bytes);
    int calls = 0;
    // 35 slices is one short of 36, so a row that gets past preparation still fails, at the pool
    // check. The counter tells a callback that was skipped from one that ran and succeeded.
    auto s = resolve_communicator_settings(config, pools(35), absl::Seconds(30), [&] {
      ++calls;
      return c.prepared;
    });
    EXPECT_EQ(calls, c.want_calls);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.status().code(), absl::StatusCode::kFailedPrecondition);
    // Matching from the start, not anywhere, also catches a prefix added to the callback's error,
    // which has to come back unchanged.
    EXPECT_TRUE(absl::StartsWith(s.status().message(), c.message)) << s.status();
  }
}

TEST(CommunicatorSettingsTest, ReadPlanWorkerCounts) {
  CommunicatorConfig config;
  struct Case {
    bool rdma;
    size_t devices;
    int32_t admission, direct;
  };
  // With no configured counts the device count is clamped: 1 device gives 2 admission and 1
  // direct-source worker, 3 gives 3 of each, 8 gives 4 of each. Without RDMA the 8 devices are
  // ignored.
  const Case cases[] = {{true, 1, 2, 1}, {true, 3, 3, 3}, {true, 8, 4, 4}, {false, 8, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devices);
    ReadPlanWorkerCounts counts = read_plan_worker_counts(config, c.rdma, c.devices);
    EXPECT_EQ(counts.admission, c.admission);
    EXPECT_EQ(counts.direct_source, c.direct);
  }
  // A configured count bypasses both the clamp to 4 and the fallback to 1 without RDMA.
  config.mutable_rdma()->set_read_plan_admission_workers(7);
  EXPECT_EQ(read_plan_worker_counts(config, false, 0).admission, 7);
}

}  // namespace
}  // namespace marrowgate::communicator::engine
