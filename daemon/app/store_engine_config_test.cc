/*
 * Feeds hand-built configurations to store_engine_options_from_config and checks the resulting
 * options. The cases go from a nearly empty configuration, through plain copies and present but
 * blank sections, to values that replace defaults and enumeration numbers with no name. Calling a
 * mutable_ accessor is enough to make a protobuf section present, and several cases use that to
 * separate "absent" from "present but empty". Expected defaults are partly written as literals, so
 * changing one in the options record can require a change here.
 */
#include "daemon/app/store_engine_config.h"

#include <cstdint>

#include "gtest/gtest.h"
#include "marrowgate/config/v1/daemon_config.pb.h"

namespace marrowgate::daemon {
namespace {

using marrowgate::config::v1::DaemonConfig;
using marrowgate::config::v1::Engine;
using store::MaterializationStrategySettings;
using store::StoreEngineOptions;

TEST(StoreEngineConfigTest, AbsentSectionsKeepTheRecordDefaults) {
  DaemonConfig config;
  // Only the server section exists here; the others are absent and are read through protobuf's
  // default instances.
  config.mutable_server()->set_num_threads(0);
  const StoreEngineOptions o = store_engine_options_from_config(config);
  // An untouched record, used for comparison where the exact default does not matter to the test.
  const StoreEngineOptions d;
  EXPECT_EQ(o.io_threads, 0);  // 0 stays 0 for the engine
  EXPECT_EQ(o.pinned_allocation_timeout_ms, 30000u);
  // The converter itself replaces an unset 0 by 16, while the chunk size on the next line keeps
  // its 0.
  EXPECT_EQ(o.streaming_buffer_chunks, 16u);
  EXPECT_EQ(o.artifact_chunk_bytes, 0u);  // the engine substitutes 256 MiB itself
  EXPECT_FALSE(o.cpu_shared_memory_enabled);
  EXPECT_EQ(o.cpu_shared_memory_prefault_bytes, 0u);
  // Absence has to stay visible as an empty optional, not as a tier configuration full of zeros.
  EXPECT_FALSE(o.memory_tiers.has_value());
  EXPECT_EQ(o.byte_mapping.program_cache_entries, d.byte_mapping.program_cache_entries);
  EXPECT_TRUE(o.materialization_strategy.enable_local_batched_disk_load);
  // The absent promotion section is skipped altogether, so this 1 is the record's own default and
  // not a result of the policy mapping.
  EXPECT_EQ(o.promotion.policy, 1);
  EXPECT_EQ(o.promotion.max_concurrency, 4u);
  EXPECT_EQ(o.progressive_replication.report_interval_ms, 1000u);
}

TEST(StoreEngineConfigTest, ScalarsAndPresentSectionsAreCopied) {
  DaemonConfig config;
  config.mutable_server()->set_num_threads(7);
  // Seconds and nanoseconds add up: 2 s and 500000000 ns give the 2500 ms expected below.
  config.mutable_pinned_memory()->mutable_allocation_timeout()->set_seconds(2);
  config.mutable_pinned_memory()->mutable_allocation_timeout()->set_nanos(500'000'000);
  config.mutable_communicator()->set_enable_rdma(true);
  Engine* e = config.mutable_engine();
  e->set_artifact_chunk_bytes(16u << 20);
  e->set_streaming_buffer_chunks(8);
  // The prefault size is carried over only together with this switch.
  e->mutable_cpu_shared_memory()->set_enabled(true);
  // 3 GiB is 3221225472, beyond a signed 32-bit integer, so the shift is done in 64 bits and a
  // narrowing on the way would show.
  e->mutable_cpu_shared_memory()->set_prefault_bytes(uint64_t{3} << 30);
  // The tier values are passed on by position. Giving the stable size, the flag and the ratio
  // values of their own lets a mixed-up order show in the checks.
  e->mutable_memory_tiers()->set_stable_bytes(64u << 20);
  e->mutable_memory_tiers()->set_enable_preemptible(true);
  e->mutable_memory_tiers()->set_preemptible_low_watermark_ratio(0.4);
  const StoreEngineOptions o = store_engine_options_from_config(config);
  EXPECT_EQ(o.io_threads, 7);
  EXPECT_EQ(o.pinned_allocation_timeout_ms, 2500u);
  EXPECT_TRUE(o.enable_rdma);
  EXPECT_EQ(o.artifact_chunk_bytes, 16u << 20);
  EXPECT_EQ(o.streaming_buffer_chunks, 8u);
  EXPECT_TRUE(o.cpu_shared_memory_enabled);
  EXPECT_EQ(o.cpu_shared_memory_prefault_bytes, uint64_t{3} << 30);
  ASSERT_TRUE(o.memory_tiers.has_value());
  EXPECT_EQ(o.memory_tiers->stable_bytes, 64u << 20);
  EXPECT_TRUE(o.memory_tiers->enable_preemptible);
  EXPECT_DOUBLE_EQ(o.memory_tiers->preemptible_low_watermark_ratio, 0.4);
}

// Zeros and unset booleans keep the defaults; set values replace them, false included.
TEST(StoreEngineConfigTest, GroupsReplaceDefaultsOnlyWithSetOrNonZeroValues) {
  DaemonConfig zeros;
  // Creates the section without setting anything in it, so its filler runs and must leave the
  // defaults alone.
  zeros.mutable_engine()->mutable_byte_mapping();
  // A configured 0s is a value: a group given no time to assemble is declined at once.
  zeros.mutable_engine()
      ->mutable_materialization_strategy()
      ->mutable_owner_file_collective_group_assemble_timeout();
  zeros.mutable_engine()->mutable_progressive_replication();
  zeros.mutable_promotion();
  const StoreEngineOptions z = store_engine_options_from_config(zeros);
  const StoreEngineOptions d;
  EXPECT_EQ(z.byte_mapping.program_cache_entries, d.byte_mapping.program_cache_entries);
  EXPECT_EQ(z.byte_mapping.strided_block_max_bytes, d.byte_mapping.strided_block_max_bytes);
  EXPECT_TRUE(z.byte_mapping.enable_strided_execution);
  EXPECT_TRUE(z.materialization_strategy.enable_local_batched_disk_load);
  // 512 MiB, or 536870912 bytes. The configured value was 0, which a number treats as unset.
  EXPECT_EQ(z.materialization_strategy.owner_file_collective_batch_bytes, 512ull << 20);
  EXPECT_DOUBLE_EQ(z.materialization_strategy.owner_file_collective_max_owner_skew_ratio, 1.5);
  // Unlike the numbers around it, the duration was present, so its zero did replace the default.
  EXPECT_EQ(z.materialization_strategy.owner_file_collective_group_assemble_timeout_ms, 0);
  EXPECT_EQ(z.promotion.max_concurrency, 4u);
  EXPECT_EQ(z.progressive_replication.min_report_delta_bytes, 16ull << 20);
  EXPECT_TRUE(z.progressive_replication.verify_before_report);

  DaemonConfig set;
  auto* b = set.mutable_engine()->mutable_byte_mapping();
  // The flags that default to true are set to false, because setting them to true could not be
  // told from doing nothing.
  b->set_enable_strided_execution(false);
  b->set_program_cache_entries(9);
  b->set_disk_source_prefetch_depth(5);
  auto* m = set.mutable_engine()->mutable_materialization_strategy();
  m->set_enable_local_batched_disk_load(false);
  m->set_prefer_local_canonical_for_mapped(true);
  m->set_owner_file_collective_batch_bytes(1u << 20);
  // The expected result is the default ratio of 1.5, the same as in the blank section above.
  m->set_owner_file_collective_max_owner_skew_ratio(-1.0);  // only a ratio above 0 counts
  m->mutable_owner_file_collective_group_assemble_timeout()->set_seconds(3);
  m->set_direct_write_batch_ops(12);
  auto* p = set.mutable_engine()->mutable_progressive_replication();
  p->set_enabled(true);
  p->mutable_report_interval()->set_seconds(-5);  // negative: no wrap to an endless interval
  p->set_verify_before_report(false);
  auto* promotion = set.mutable_promotion();
  promotion->set_require_verified(true);
  // 7000000 ns is 7 ms, which shows that a duration without whole seconds is not lost.
  promotion->mutable_demotion_drain_timeout()->set_nanos(7'000'000);
  promotion->set_max_concurrency(2);
  const StoreEngineOptions o = store_engine_options_from_config(set);
  EXPECT_FALSE(o.byte_mapping.enable_strided_execution);
  EXPECT_EQ(o.byte_mapping.program_cache_entries, 9u);
  EXPECT_EQ(o.byte_mapping.disk_source_prefetch_depth, 5u);
  EXPECT_FALSE(o.materialization_strategy.enable_local_batched_disk_load);
  EXPECT_TRUE(o.materialization_strategy.prefer_local_canonical_for_mapped);
  EXPECT_EQ(o.materialization_strategy.owner_file_collective_batch_bytes, 1u << 20);
  EXPECT_DOUBLE_EQ(o.materialization_strategy.owner_file_collective_max_owner_skew_ratio, 1.5);
  EXPECT_EQ(o.materialization_strategy.owner_file_collective_group_assemble_timeout_ms, 3000);
  EXPECT_EQ(o.materialization_strategy.direct_write_batch_ops, 12u);
  EXPECT_TRUE(o.progressive_replication.enabled);
  // -5 s is clamped to 0 before it becomes unsigned.
  EXPECT_EQ(o.progressive_replication.report_interval_ms, 0u);
  EXPECT_FALSE(o.progressive_replication.verify_before_report);
  EXPECT_TRUE(o.promotion.require_verified);
  EXPECT_EQ(o.promotion.demotion_drain_timeout_ms, 7u);
  EXPECT_EQ(o.promotion.max_concurrency, 2u);
}

TEST(StoreEngineConfigTest, EnumerationsMapToTheirCodes) {
  using P = MaterializationStrategySettings::ExecutorPreference;
  using V = MaterializationStrategySettings::DiagnosticsVerbosity;
  // One configured number with the result expected from each of the three mappings. In the row for
  // 4, the executor preference and the promotion policy have a value of that number, but the
  // verbosity does not and falls back to basic.
  struct Case {
    int configured;
    P preference;
    V verbosity;
    uint8_t promotion;
  };
  // The configured number is used for all three enumerations at once.
  const Case cases[] = {
      {0, P::kAuto, V::kBasic, 1},                 // unspecified
      {1, P::kAuto, V::kOff, 1},                   // AUTO / OFF / NEVER
      {2, P::kGenericByteRange, V::kBasic, 2},     // BASIC / ON_MATERIALIZE
      {3, P::kTensorAwareLocal, V::kVerbose, 3},   // VERBOSE / ON_HOTNESS
      {4, P::kOwnerFileCollective, V::kBasic, 4},  // ON_POLICY
      {99, P::kAuto, V::kBasic, 1},                // unknown values
  };
  for (const Case& c : cases) {
    // Names the configured number in a failure message, since all the rows share the same checks.
    SCOPED_TRACE(c.configured);
    DaemonConfig config;
    auto* m = config.mutable_engine()->mutable_materialization_strategy();
    // The casts let the table hold numbers without an enumerator, such as 99. Protobuf keeps such
    // a number as it is, so it reaches the default branches of the mappings.
    m->set_executor_preference(
        static_cast<Engine::MaterializationStrategyExecutorPreference>(c.configured));
    m->set_diagnostics_verbosity(
        static_cast<Engine::MaterializationStrategyDiagnosticsVerbosity>(c.configured));
    // Setting the policy also makes the promotion section present; without that the mapping would
    // not run.
    config.mutable_promotion()->set_policy(
        static_cast<marrowgate::config::v1::PromotionPolicy>(c.configured));
    const StoreEngineOptions o = store_engine_options_from_config(config);
    EXPECT_EQ(o.materialization_strategy.executor_preference, c.preference);
    EXPECT_EQ(o.materialization_strategy.diagnostics_verbosity, c.verbosity);
    EXPECT_EQ(o.promotion.policy, c.promotion);
  }
}

}  // namespace
}  // namespace marrowgate::daemon
