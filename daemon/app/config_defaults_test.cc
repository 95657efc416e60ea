/*
 * Pins down the built-in defaults, the trusted root rules and the log redaction of the daemon
 * configuration. Each test builds DaemonConfig messages in memory, runs the functions on them and
 * compares single fields or whole error texts, so a changed default or a reworded message shows up
 * here. A filled empty configuration is also handed to both validators, which ties the defaults to
 * the rules they have to meet. The trusted root cases skip the defaults, so that the validator has
 * to derive missing identifiers itself.
 */
#include "daemon/app/config_defaults.h"

#include <string>

#include "absl/status/status.h"
#include "daemon/app/config_redact.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using marrowgate::config::v1::DaemonConfig;
using marrowgate::config::v1::Engine;
using marrowgate::config::v1::Observability;
using TrustedRootPolicy = DaemonConfig::PublicDiskSource::TrustedRootPolicy;

// Defined here afresh, since the constant in the implementation sits in an unnamed namespace and
// cannot be reached.
constexpr uint64_t kMiB = 1ull << 20;

// Cuts off anything below a millisecond, so the comparisons below are exact to the millisecond
// only. 0 s and 500000000 ns give 500.
int64_t millis(const google::protobuf::Duration& d) {
  return d.seconds() * 1000 + d.nanos() / 1000000;
}

TEST(ApplyConfigDefaultsTest, EmptyConfigurationGetsEverySection) {
  DaemonConfig config;
  apply_config_defaults(config);

  const Engine& engine = config.engine();
  EXPECT_EQ(engine.artifact_chunk_bytes(), 256 * kMiB);
  EXPECT_EQ(engine.streaming_buffer_chunks(), 16u);
  EXPECT_TRUE(engine.cpu_shared_memory().enabled());
  EXPECT_EQ(engine.memory_tiers().stable_bytes(), 64 * kMiB);
  // Exact equality is fine for this ratio and the others below: the default is stored from the
  // same literal and never computed.
  EXPECT_EQ(engine.memory_tiers().preemptible_low_watermark_ratio(), 0.4);
  EXPECT_FALSE(engine.has_progressive_replication());

  const Engine::ByteMapping& mapping = engine.byte_mapping();
  // Presence and value are both checked, because the default has to be written into the message
  // and not merely read back from an absent field.
  EXPECT_TRUE(mapping.has_enable_strided_execution() && mapping.enable_strided_execution());
  EXPECT_TRUE(mapping.has_enable_direct_write_at() && mapping.enable_direct_write_at());
  EXPECT_TRUE(mapping.has_disk_source_ordered_read() && mapping.disk_source_ordered_read());
  EXPECT_EQ(mapping.program_cache_entries(), 256u);
  EXPECT_EQ(mapping.strided_run_min_ranges(), 128u);
  EXPECT_EQ(mapping.strided_min_row_len_bytes(), 4096u);
  EXPECT_EQ(mapping.strided_max_amplification(), 8u);
  EXPECT_EQ(mapping.strided_block_target_bytes(), 16 * kMiB);
  EXPECT_EQ(mapping.strided_block_max_bytes(), 64 * kMiB);
  EXPECT_EQ(mapping.disk_source_merge_max_gap_bytes(), 256u * 1024);
  EXPECT_EQ(mapping.disk_source_merge_max_amplification(), 4u);
  EXPECT_EQ(mapping.disk_source_prefetch_depth(), 2u);

  const Engine::MaterializationStrategy& s = engine.materialization_strategy();
  for (bool on :
       {s.enable_local_batched_disk_load(), s.enable_tensor_aware_mapped_executor(),
        s.allow_mixed_execution(), s.allow_source_ordered_for_mapped(),
        s.enable_mapped_dim0_tensor_jobs(), s.enable_mapped_dim1_tensor_jobs(),
        s.enable_mapped_concat_jobs(), s.enable_mapped_concat_execution(),
        s.enable_mapped_single_range_concat_jobs(), s.enable_mapped_multirange_concat_jobs(),
        s.owner_file_collective_shared_fs_only()}) {
    EXPECT_TRUE(on);
  }
  // Here has_ carries the test: an absent bool reads as false as well, so the value alone would
  // not show that the default was written.
  EXPECT_TRUE(s.has_enable_owner_file_collective() && !s.enable_owner_file_collective());
  EXPECT_TRUE(s.has_owner_file_collective_allow_mixed_residual() &&
              !s.owner_file_collective_allow_mixed_residual());
  // This switch has no default in the implementation and reads false because it is absent. The
  // same goes for direct_write_batch_bytes, which stays 0 below.
  EXPECT_FALSE(s.prefer_local_canonical_for_mapped());
  EXPECT_EQ(s.executor_preference(), Engine::MATERIALIZATION_STRATEGY_EXECUTOR_PREFERENCE_AUTO);
  EXPECT_EQ(s.diagnostics_verbosity(),
            Engine::MATERIALIZATION_STRATEGY_DIAGNOSTICS_VERBOSITY_BASIC);
  // 8192 MiB is the 8 GiB of the implementation, a value that needs a 64-bit field.
  EXPECT_EQ(s.owner_file_collective_peak_bytes_budget(), 8192 * kMiB);
  EXPECT_EQ(s.owner_file_collective_batch_bytes(), 512 * kMiB);
  EXPECT_EQ(s.owner_file_collective_dim1_staging_bytes(), 256 * kMiB);
  EXPECT_EQ(s.owner_file_collective_max_inflight_batches(), 1u);
  EXPECT_EQ(s.owner_file_collective_max_owner_skew_ratio(), 1.5);
  EXPECT_EQ(s.owner_file_collective_min_dedup_saving_bytes(), 512 * kMiB);
  EXPECT_EQ(millis(s.owner_file_collective_group_assemble_timeout()), 15000);
  EXPECT_EQ(s.owner_file_collective_planner_cache_entries(), 256u);
  EXPECT_EQ(s.direct_write_batch_bytes(), 0u);

  EXPECT_FALSE(config.has_pinned_memory());  // stays absent: start-up refuses it
  // Sections without defaults must not appear merely because the others were filled: the code has
  // to ask has_ or use the const accessor, as mutable_ would create them.
  EXPECT_FALSE(config.has_high_availability());
  EXPECT_FALSE(config.has_serving_prefetch());
  EXPECT_EQ(config.promotion().max_concurrency(), 4u);
  EXPECT_EQ(config.promotion().policy(), config::v1::PROMOTION_POLICY_UNSPECIFIED);
  // Without a storage path the section is present but lists no root. The validator further down
  // accepts an empty list.
  EXPECT_TRUE(config.has_public_disk_source());
  EXPECT_EQ(config.public_disk_source().trusted_root_policies_size(), 0);
  EXPECT_EQ(config.lifecycle().gpu_memory_limit_fraction(), 0.75);
  EXPECT_EQ(millis(config.lifecycle().eviction_loop_interval()), 1000);
  // No default is filled for this interval, so it stays absent, and validate_config_values skips
  // absent durations.
  EXPECT_FALSE(config.lifecycle().has_proc_check_interval());
  EXPECT_EQ(config.observability().logging().level(), Observability::LOG_LEVEL_INFO);
  EXPECT_EQ(millis(config.retention_handles().default_ttl()), 600000);
  EXPECT_EQ(millis(config.retention_handles().max_ttl()), 86400000);
  const auto& routing = config.byte_artifact_routing();
  EXPECT_EQ(routing.shard_count(), 4096u);
  EXPECT_EQ(routing.inline_payload_threshold_bytes(), kMiB);
  EXPECT_EQ(millis(routing.route_staleness_budget()), 500);
  EXPECT_EQ(millis(routing.lease_ttl()), 5000);
  EXPECT_EQ(millis(routing.keepalive_interval()), 1000);
  EXPECT_EQ(millis(routing.worker_directory_staleness_budget()), 2000);
  EXPECT_FALSE(routing.has_payload_transport());
  // This value comes from fill_communicator_defaults, so the line shows that the communicator
  // section was handed on to it.
  EXPECT_EQ(config.communicator().stager().buffers_per_flow(), 4);

  // An empty configuration has to be valid once filled. A new default that breaks a rule, such as
  // a zero interval where zero is refused, fails here.
  EXPECT_TRUE(validate_public_disk_source(config).ok());
  EXPECT_TRUE(validate_config_values(config).ok());
}

TEST(ApplyConfigDefaultsTest, WrittenValuesWin) {
  DaemonConfig config;
  config.mutable_engine()->mutable_cpu_shared_memory()->set_enabled(false);
  auto* strategy = config.mutable_engine()->mutable_materialization_strategy();
  strategy->set_enable_owner_file_collective(true);
  strategy->set_enable_local_batched_disk_load(false);
  // The exception among the written values: a ratio of zero or less counts as unset, so this one
  // is expected to come out as 1.5.
  strategy->set_owner_file_collective_max_owner_skew_ratio(-1);
  config.mutable_pinned_memory()->add_classes()->set_name("engine");
  config.mutable_pinned_memory()->mutable_allocation_timeout()->set_seconds(5);
  config.mutable_byte_artifact_routing()->set_shard_count(16);
  apply_config_defaults(config);

  EXPECT_FALSE(config.engine().has_memory_tiers());  // no stable tier without shared memory
  // The pointer taken before the defaults is still good, because mutable_ accessors return an
  // existing section and do not replace it.
  EXPECT_TRUE(strategy->enable_owner_file_collective());
  EXPECT_FALSE(strategy->enable_local_batched_disk_load());
  EXPECT_EQ(strategy->owner_file_collective_max_owner_skew_ratio(), 1.5);
  EXPECT_EQ(config.pinned_memory().allocation_timeout().seconds(), 5);
  EXPECT_EQ(config.byte_artifact_routing().shard_count(), 16u);
  // The section was partly written, with only shard_count set. Its other fields must still be
  // filled, one by one.
  EXPECT_EQ(config.byte_artifact_routing().lease_ttl().seconds(), 5);

  // A section that is present but empty gets the timeout, in contrast to the absent section in the
  // test above, which stays absent.
  DaemonConfig pinned_only;
  pinned_only.mutable_pinned_memory();
  apply_config_defaults(pinned_only);
  EXPECT_EQ(pinned_only.pinned_memory().allocation_timeout().seconds(), 30);
}

TEST(ApplyConfigDefaultsTest, StoragePathBecomesTheOnlyTrustedRoot) {
  DaemonConfig config;
  config.mutable_server()->set_storage_path("/data");
  apply_config_defaults(config);
  ASSERT_EQ(config.public_disk_source().trusted_root_policies_size(), 1);
  const TrustedRootPolicy& policy = config.public_disk_source().trusted_root_policies(0);
  EXPECT_EQ(policy.root_path(), "/data");
  // The digits are the start of the SHA-256 of "/data". Written out in full, they catch any change
  // in how identifiers are derived, which would rename the policies of existing configurations.
  EXPECT_EQ(policy.policy_id(), "trusted_storage_root_bd47413b5c03dfc6");
  EXPECT_EQ(policy.descriptor_reuse_mode(),
            DaemonConfig::PUBLIC_DISK_SOURCE_DESCRIPTOR_REUSE_MODE_TRUSTED_HINT_ONLY);
  EXPECT_EQ(policy.validation_mode(),
            DaemonConfig::PUBLIC_DISK_SOURCE_VALIDATION_MODE_VALIDATE_BEFORE_READ);
  EXPECT_TRUE(policy.has_lightweight_attestation_enabled() &&
              policy.lightweight_attestation_enabled());

  // A configured policy replaces the storage path root and keeps what it wrote.
  DaemonConfig configured;
  // The storage path is set here too, so a size of 1 below proves that it was not added next to
  // the configured policy.
  configured.mutable_server()->set_storage_path("/data");
  TrustedRootPolicy* own = configured.mutable_public_disk_source()->add_trusted_root_policies();
  own->set_root_path("/models");
  own->set_policy_id("mine");
  own->set_lightweight_attestation_enabled(false);
  apply_config_defaults(configured);
  ASSERT_EQ(configured.public_disk_source().trusted_root_policies_size(), 1);
  EXPECT_EQ(own->policy_id(), "mine");
  EXPECT_FALSE(own->lightweight_attestation_enabled());

  // The fixed name for an empty path is checked directly, since the defaults never ask for it:
  // they skip policies without a root.
  EXPECT_EQ(trusted_root_policy_id(""), "trusted_absolute_local_path");
}

TEST(ValidatePublicDiskSourceTest, RefusesBadPolicies) {
  // One trusted root of a case. An empty id stands for a policy without identifier, and each flag
  // puts an UNSPECIFIED entry in the matching list.
  struct Policy {
    const char* root;
    const char* id;
    bool unspecified_format;
    bool unspecified_capability;
  };
  struct Case {
    const char* name;
    std::vector<Policy> policies;
    std::string message;  // empty: OK
  };
  const std::string p = "public_disk_source.trusted_root_policies";
  // Expected messages show the normalised paths, in configured order: "/data/." appears as
  // "/data/". In "siblings" one path text begins with the other, which only a comparison by
  // elements tells apart. "nested" starts with an unrelated root, so the clash lies between the
  // second and third policies. substr(21) cuts "trusted_storage_root_", 21 characters long, off
  // the derived identifier.
  const Case cases[] = {
      {"none", {}, ""},
      {"siblings", {{"/data/model", "", false, false}, {"/data/models2", "", false, false}}, ""},
      {"relative_root", {{"models", "", false, false}}, ""},
      {"empty_root", {{"", "x", false, false}}, p + ".root_path is required"},
      {"duplicate_id",
       {{"/a", "same", false, false}, {"/b", "same", false, false}},
       p + ".policy_id must be unique: same"},
      {"duplicate_derived_id",
       {{"/a/./b", "", false, false}, {"/a//b", "", false, false}},
       p + ".policy_id must be unique: trusted_storage_root_" +
           trusted_root_policy_id("/a/b").substr(21)},
      {"unspecified_format",
       {{"/a", "pa", true, false}},
       p + ".allowed_formats contains UNSPECIFIED for policy pa"},
      {"unspecified_capability",
       {{"/a", "pa", false, true}},
       p + ".allowed_metadata_capabilities contains UNSPECIFIED for policy pa"},
      {"nested",
       {{"/x", "", false, false}, {"/data", "", false, false}, {"/data/models", "", false, false}},
       p + " must not overlap: /data vs /data/models"},
      {"equal_after_normalising",
       {{"/data/models", "a", false, false}, {"/data/models/../models", "b", false, false}},
       p + " must not overlap: /data/models vs /data/models"},
      // A trailing separator or "." names the same directory.
      {"nested_under_trailing_separator",
       {{"/data/", "", false, false}, {"/data/models", "", false, false}},
       p + " must not overlap: /data/ vs /data/models"},
      {"nested_under_trailing_dot",
       {{"/data/models", "a", false, false}, {"/data/.", "b", false, false}},
       p + " must not overlap: /data/models vs /data/"},
      {"both_with_trailing_separators",
       {{"/data/models/", "a", false, false}, {"/data/", "b", false, false}},
       p + " must not overlap: /data/models/ vs /data/"},
      {"relative_nested",
       {{"data/", "a", false, false}, {"data/x", "b", false, false}},
       p + " must not overlap: data/ vs data/x"},
      {"root_and_any",
       {{"/", "a", false, false}, {"/data", "b", false, false}},
       p + " must not overlap: / vs /data"},
      {"siblings_with_trailing_separators",
       {{"/data/model/", "a", false, false}, {"/data/models2/", "b", false, false}},
       ""},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure inside the loop, since all cases share the same
    // assertions.
    SCOPED_TRACE(c.name);
    DaemonConfig config;
    for (const Policy& policy : c.policies) {
      TrustedRootPolicy* entry = config.mutable_public_disk_source()->add_trusted_root_policies();
      entry->set_root_path(policy.root);
      entry->set_policy_id(policy.id);
      // Each policy gets exactly one format and one capability, so a case without flags has lists
      // that are filled and valid.
      entry->add_allowed_formats(policy.unspecified_format
                                     ? DaemonConfig::PUBLIC_DISK_SOURCE_FORMAT_UNSPECIFIED
                                     : DaemonConfig::PUBLIC_DISK_SOURCE_FORMAT_SAFETENSORS);
      entry->add_allowed_metadata_capabilities(
          policy.unspecified_capability
              ? DaemonConfig::PUBLIC_DISK_SOURCE_METADATA_CAPABILITY_UNSPECIFIED
              : DaemonConfig::PUBLIC_DISK_SOURCE_METADATA_CAPABILITY_BYTE_ONLY);
    }
    // Called on the bare message, without apply_config_defaults. Otherwise the identifiers would
    // already be filled from the unnormalised paths, and "duplicate_derived_id" would end in the
    // overlap error instead.
    const absl::Status status = validate_public_disk_source(config);
    if (c.message.empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
      // Compares the whole text, so a case also proves which rule failed first when a
      // configuration breaks more than one.
      EXPECT_EQ(status.message(), c.message);
    }
  }
}

TEST(RedactConfigForLogTest, LeavesSecretsOutAndKeepsTheRest) {
  DaemonConfig config;
  auto* tokens = config.mutable_capability_tokens();
  tokens->mutable_active()->set_version(3);
  tokens->mutable_active()->set_secret("active-key-bytes");
  tokens->add_previous()->set_secret("previous-key-bytes");
  tokens->add_previous()->set_version(1);  // no secret: stays empty
  config.mutable_meta()->set_cluster_token("cluster-token-value");
  config.mutable_meta()->set_description("lab");
  (*config.mutable_observability()
        ->mutable_otel_cxx()
        ->mutable_exporter_headers())["authorization"] = "Bearer header-value";
  (*config.mutable_envs())["HF_TOKEN"] = "env-value";
  config.mutable_server()->mutable_grpc()->mutable_tls()->set_key_file("/etc/tls/key.pem");
  config.set_daemon_id("node-a");

  const DaemonConfig redacted = redact_config_for_log(config);
  // The version next to the secret has to survive, so that a log still tells which key was active.
  EXPECT_EQ(redacted.capability_tokens().active().secret(), kRedacted);
  EXPECT_EQ(redacted.capability_tokens().active().version(), 3u);
  EXPECT_EQ(redacted.capability_tokens().previous(0).secret(), kRedacted);
  EXPECT_EQ(redacted.capability_tokens().previous(1).secret(), "");
  EXPECT_EQ(redacted.meta().cluster_token(), kRedacted);
  EXPECT_EQ(redacted.meta().description(), "lab");
  // In maps only the values are replaced. The lookup with at() would throw if the key had been
  // dropped or changed.
  EXPECT_EQ(redacted.observability().otel_cxx().exporter_headers().at("authorization"), kRedacted);
  EXPECT_EQ(redacted.envs().at("HF_TOKEN"), kRedacted);
  EXPECT_EQ(config.meta().cluster_token(), "cluster-token-value");  // the original is untouched

  // The text form gets the unredacted message, so it has to do the redacting itself.
  const std::string text = config_text_for_log(config);
  // The header is searched for without its scheme word, so a text that hid only part of the value
  // would still fail.
  for (const char* secret : {"active-key-bytes", "previous-key-bytes", "cluster-token-value",
                             "header-value", "env-value"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // The other half of the bargain: names, map keys and the path of the key file stay readable,
  // which keeps the logged configuration useful.
  for (const char* kept : {"node-a", "authorization", "HF_TOKEN", "/etc/tls/key.pem"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept;
  }
}

}  // namespace
}  // namespace marrowgate::daemon
