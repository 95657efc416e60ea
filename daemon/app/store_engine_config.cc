/*
 * Translates the daemon's protobuf configuration into StoreEngineOptions. The public function
 * starts from default options, sets the top-level values and hands the byte-mapping and strategy
 * sections, when present, to a filler that overwrites fields in place. Small converters below it
 * turn durations into milliseconds and configured enumerations into the engine's own codes.
 * Nothing here reports an error: negative durations, unknown enumeration numbers and too large
 * thread counts are brought to a usable value instead.
 */
#include "daemon/app/store_engine_config.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "daemon/app/daemon_options_from_config.h"

namespace marrowgate::daemon {
namespace {

using marrowgate::config::v1::DaemonConfig;
using Engine = marrowgate::config::v1::Engine;
using store::MaterializationStrategySettings;
using store::StoreEngineOptions;

// A configured duration in milliseconds; a negative one would wrap to an endless wait.
uint64_t ms(const google::protobuf::Duration& duration) {
  // The clamp has to come before the cast: -5 s is -5000 ms, which as uint64_t would be
  // 18446744073709546616.
  return static_cast<uint64_t>(std::max<int64_t>(0, duration_ms(duration)));
}

// For numbers whose 0 means "not configured". An unset protobuf number reads as 0, so the default
// survives, and it follows that 0 itself cannot be configured through this helper. The value is
// converted to the type of the option it replaces.
template <typename T, typename U>
void set_if_nonzero(U value, T* out) {
  if (value != 0) *out = static_cast<T>(value);
}

// Booleans are tested for presence, because false is a meaningful setting, and numbers for being
// non-zero. With program_cache_entries at 9 the option becomes 9; at 0 it keeps the value already
// in the options.
void fill_byte_mapping(const Engine::ByteMapping& c, StoreEngineOptions::ByteMappingConfig* o) {
  if (c.has_enable_strided_execution()) o->enable_strided_execution = c.enable_strided_execution();
  if (c.has_enable_direct_write_at()) o->enable_direct_write_at = c.enable_direct_write_at();
  set_if_nonzero(c.program_cache_entries(), &o->program_cache_entries);
  set_if_nonzero(c.strided_run_min_ranges(), &o->strided_run_min_ranges);
  set_if_nonzero(c.strided_min_row_len_bytes(), &o->strided_min_row_len_bytes);
  set_if_nonzero(c.strided_max_amplification(), &o->strided_max_amplification);
  set_if_nonzero(c.strided_block_target_bytes(), &o->strided_block_target_bytes);
  set_if_nonzero(c.strided_block_max_bytes(), &o->strided_block_max_bytes);
  if (c.has_disk_source_ordered_read()) o->disk_source_ordered_read = c.disk_source_ordered_read();
  set_if_nonzero(c.disk_source_merge_max_gap_bytes(), &o->disk_source_merge_max_gap_bytes);
  set_if_nonzero(c.disk_source_merge_max_amplification(), &o->disk_source_merge_max_amplification);
  set_if_nonzero(c.disk_source_prefetch_depth(), &o->disk_source_prefetch_depth);
}

// Maps by name, so the two enumerations need not share their numbering. Protobuf can deliver a
// number this build has no name for, and the default branch turns it into automatic choice instead
// of an invalid enumerator.
MaterializationStrategySettings::ExecutorPreference executor_preference(
    Engine::MaterializationStrategyExecutorPreference p) {
  using P = MaterializationStrategySettings::ExecutorPreference;
  switch (p) {
    case Engine::MATERIALIZATION_STRATEGY_EXECUTOR_PREFERENCE_GENERIC_BYTE_RANGE:
      return P::kGenericByteRange;
    case Engine::MATERIALIZATION_STRATEGY_EXECUTOR_PREFERENCE_TENSOR_AWARE_LOCAL:
      return P::kTensorAwareLocal;
    case Engine::MATERIALIZATION_STRATEGY_EXECUTOR_PREFERENCE_OWNER_FILE_COLLECTIVE:
      return P::kOwnerFileCollective;
    default:  // unspecified, automatic and unknown values
      return P::kAuto;
  }
}

// Works like the executor mapping, but falls back to basic output, so diagnostics are silent only
// when OFF is configured explicitly.
MaterializationStrategySettings::DiagnosticsVerbosity diagnostics_verbosity(
    Engine::MaterializationStrategyDiagnosticsVerbosity v) {
  using V = MaterializationStrategySettings::DiagnosticsVerbosity;
  switch (v) {
    case Engine::MATERIALIZATION_STRATEGY_DIAGNOSTICS_VERBOSITY_OFF:
      return V::kOff;
    case Engine::MATERIALIZATION_STRATEGY_DIAGNOSTICS_VERBOSITY_VERBOSE:
      return V::kVerbose;
    default:  // unspecified, basic and unknown values
      return V::kBasic;
  }
}

// Overwrites the given settings in place under several rules: optional booleans when set, numbers
// when non-zero, the skew ratio when positive, the assemble timeout when present. Three plain
// booleans and the two enumerations are written every time. A new field has to use the rule that
// fits how it is declared in the configuration.
void fill_strategy(const Engine::MaterializationStrategy& c, MaterializationStrategySettings* o) {
  // The value argument is read even when the field is unset; it is then merely the protobuf
  // default and is dropped.
  auto set_opt = [](bool has, bool value, bool* out) {
    if (has) *out = value;
  };
  set_opt(c.has_enable_tensor_aware_mapped_executor(), c.enable_tensor_aware_mapped_executor(),
          &o->enable_tensor_aware_mapped_executor);
  set_opt(c.has_enable_local_batched_disk_load(), c.enable_local_batched_disk_load(),
          &o->enable_local_batched_disk_load);
  set_opt(c.has_enable_owner_file_collective(), c.enable_owner_file_collective(),
          &o->enable_owner_file_collective);
  set_opt(c.has_allow_mixed_execution(), c.allow_mixed_execution(), &o->allow_mixed_execution);
  // Copied without a presence test, so once the section exists, leaving this out means false,
  // whatever the default was.
  o->prefer_local_canonical_for_mapped = c.prefer_local_canonical_for_mapped();
  set_opt(c.has_allow_source_ordered_for_mapped(), c.allow_source_ordered_for_mapped(),
          &o->allow_source_ordered_for_mapped);
  set_opt(c.has_enable_mapped_dim0_tensor_jobs(), c.enable_mapped_dim0_tensor_jobs(),
          &o->enable_mapped_dim0_tensor_jobs);
  set_opt(c.has_enable_mapped_dim1_tensor_jobs(), c.enable_mapped_dim1_tensor_jobs(),
          &o->enable_mapped_dim1_tensor_jobs);
  set_opt(c.has_enable_mapped_concat_jobs(), c.enable_mapped_concat_jobs(),
          &o->enable_mapped_concat_jobs);
  set_opt(c.has_enable_mapped_concat_execution(), c.enable_mapped_concat_execution(),
          &o->enable_mapped_concat_execution);
  set_opt(c.has_enable_mapped_single_range_concat_jobs(),
          c.enable_mapped_single_range_concat_jobs(), &o->enable_mapped_single_range_concat_jobs);
  set_opt(c.has_enable_mapped_multirange_concat_jobs(), c.enable_mapped_multirange_concat_jobs(),
          &o->enable_mapped_multirange_concat_jobs);
  // This flag and the next are also copied as they are, with unset read as false.
  o->sync_after_single_range_concat_job = c.sync_after_single_range_concat_job();
  o->use_dedicated_single_range_concat_stream = c.use_dedicated_single_range_concat_stream();
  o->executor_preference = executor_preference(c.executor_preference());
  o->diagnostics_verbosity = diagnostics_verbosity(c.diagnostics_verbosity());
  set_if_nonzero(c.direct_write_batch_bytes(), &o->direct_write_batch_bytes);
  set_if_nonzero(c.direct_write_batch_ops(), &o->direct_write_batch_ops);
  set_if_nonzero(c.owner_file_collective_peak_bytes_budget(),
                 &o->owner_file_collective_peak_bytes_budget);
  set_if_nonzero(c.owner_file_collective_batch_bytes(), &o->owner_file_collective_batch_bytes);
  set_if_nonzero(c.owner_file_collective_dim1_staging_bytes(),
                 &o->owner_file_collective_dim1_staging_bytes);
  set_if_nonzero(c.owner_file_collective_max_inflight_batches(),
                 &o->owner_file_collective_max_inflight_batches);
  set_opt(c.has_owner_file_collective_shared_fs_only(), c.owner_file_collective_shared_fs_only(),
          &o->owner_file_collective_shared_fs_only);
  // Greater than zero instead of non-zero, so that a negative ratio such as -1.0 keeps the default
  // too, and so does NaN, which fails the comparison.
  if (c.owner_file_collective_max_owner_skew_ratio() > 0.0) {
    o->owner_file_collective_max_owner_skew_ratio = c.owner_file_collective_max_owner_skew_ratio();
  }
  set_if_nonzero(c.owner_file_collective_min_dedup_saving_bytes(),
                 &o->owner_file_collective_min_dedup_saving_bytes);
  // Presence decides here, not the value: a configured 0 s replaces the default with 0. The cast
  // back to signed loses nothing, because ms() starts from a non-negative int64_t.
  if (c.has_owner_file_collective_group_assemble_timeout()) {
    o->owner_file_collective_group_assemble_timeout_ms =
        static_cast<int64_t>(ms(c.owner_file_collective_group_assemble_timeout()));
  }
  set_opt(c.has_owner_file_collective_allow_mixed_residual(),
          c.owner_file_collective_allow_mixed_residual(),
          &o->owner_file_collective_allow_mixed_residual);
  set_if_nonzero(c.owner_file_collective_planner_cache_entries(),
                 &o->owner_file_collective_planner_cache_entries);
}

// The engine takes the policy as a plain number from 1 to 4. Unspecified must not pass through as
// 0, so it shares 1 with "never" and unknown values.
uint8_t promotion_policy(marrowgate::config::v1::PromotionPolicy policy) {
  switch (policy) {
    case marrowgate::config::v1::PROMOTION_POLICY_ON_MATERIALIZE:
      return 2;
    case marrowgate::config::v1::PROMOTION_POLICY_ON_HOTNESS:
      return 3;
    case marrowgate::config::v1::PROMOTION_POLICY_ON_POLICY:
      return 4;
    default:  // unspecified, never and unknown values
      return 1;
  }
}

}  // namespace

StoreEngineOptions store_engine_options_from_config(const DaemonConfig& config) {
  StoreEngineOptions o;
  const Engine& engine = config.engine();
  // Compared in 64 bits before narrowing, so a count above 2147483647 is held at that value
  // instead of turning negative.
  o.io_threads = static_cast<int32_t>(
      std::min<uint64_t>(config.server().num_threads(), std::numeric_limits<int32_t>::max()));
  // Without this test an absent timeout would read as 0 ms and replace the default.
  if (config.pinned_memory().has_allocation_timeout()) {
    o.pinned_allocation_timeout_ms = ms(config.pinned_memory().allocation_timeout());
  }
  o.enable_rdma = config.communicator().enable_rdma();
  o.streaming_buffer_chunks =
      engine.streaming_buffer_chunks() != 0 ? engine.streaming_buffer_chunks() : 16;
  o.artifact_chunk_bytes = engine.artifact_chunk_bytes();
  o.cpu_shared_memory_enabled = engine.cpu_shared_memory().enabled();
  // The prefault size counts only while shared memory is on; a size configured with the switch off
  // is reported as 0.
  o.cpu_shared_memory_prefault_bytes =
      o.cpu_shared_memory_enabled ? engine.cpu_shared_memory().prefault_bytes() : 0;
  // An absent section leaves the optional empty, while a present but blank one fills it with zeros
  // and false. The values are positional, so their order must follow MemoryTiersConfig.
  if (engine.has_memory_tiers()) {
    const Engine::MemoryTiers& t = engine.memory_tiers();
    o.memory_tiers =
        store::MemoryTiersConfig{t.enable_preemptible(), t.stable_bytes(),
                                 t.preemptible_limit_bytes(), t.preemptible_low_watermark_ratio()};
  }
  if (engine.has_byte_mapping()) fill_byte_mapping(engine.byte_mapping(), &o.byte_mapping);
  if (engine.has_materialization_strategy()) {
    fill_strategy(engine.materialization_strategy(), &o.materialization_strategy);
  }
  if (config.has_promotion()) {
    const auto& p = config.promotion();
    // Policy and require_verified follow the section even when unset in it, giving 1 and false.
    // The timeout and concurrency keep their defaults unless configured.
    o.promotion.policy = promotion_policy(p.policy());
    o.promotion.require_verified = p.require_verified();
    if (p.has_demotion_drain_timeout()) {
      o.promotion.demotion_drain_timeout_ms = ms(p.demotion_drain_timeout());
    }
    set_if_nonzero(p.max_concurrency(), &o.promotion.max_concurrency);
  }
  if (engine.has_progressive_replication()) {
    const Engine::ProgressiveReplication& p = engine.progressive_replication();
    // A section that is present without this flag means disabled.
    o.progressive_replication.enabled = p.enabled();
    if (p.has_report_interval()) {
      o.progressive_replication.report_interval_ms = ms(p.report_interval());
    }
    set_if_nonzero(p.min_report_delta_bytes(), &o.progressive_replication.min_report_delta_bytes);
    if (p.has_verify_before_report()) {
      o.progressive_replication.verify_before_report = p.verify_before_report();
    }
  }
  return o;
}

}  // namespace marrowgate::daemon
