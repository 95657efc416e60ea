#include "daemon/app/daemon_options_from_config.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "daemon/app/config_loader.h"
#include "daemon/app/daemon_app.h"
#include "daemon/app/server_startup.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

namespace fs = std::filesystem;
using config::v1::DaemonConfig;

DaemonConfig parse(const std::string& text) {
  DaemonConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config)) << text;
  return config;
}

DaemonOptions fill(const std::string& text) {
  DaemonOptions options;
  absl::Status status = fill_daemon_options(parse(text), &options);
  EXPECT_TRUE(status.ok()) << status;
  return options;
}

fs::path options_dir(const std::string& name) {
  fs::path dir = fs::path(std::getenv("TEST_TMPDIR")) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(DaemonOptionsTest, LoadedConfigurationWithoutKeysKeepsTheRecordDefaults) {
  const fs::path dir = options_dir("defaults");
  std::ofstream(dir / "c.yaml") << "server:\n  listen:\n    host: 127.0.0.1\n    port: 1\n";
  absl::StatusOr<DaemonConfig> config = load_daemon_config((dir / "c.yaml").string());
  ASSERT_TRUE(config.ok()) << config.status();
  DaemonOptions o;
  ASSERT_TRUE(fill_daemon_options(*config, &o).ok());
  EXPECT_EQ(o.sessions_ttl_seconds, 60);
  EXPECT_EQ(o.locks_ttl_seconds, 120);
  EXPECT_EQ(o.sessions_sweep_interval_ms, 10000);
  EXPECT_EQ(o.locks_sweep_interval_ms, 10000);
  EXPECT_EQ(o.verification_sweep_interval_ms, 500);
  EXPECT_EQ(o.proc_check_interval_ms, 5000);
  EXPECT_DOUBLE_EQ(o.gpu_memory_limit_fraction, 0.75);  // the loader's default
  EXPECT_EQ(o.promotion_max_concurrency, 4u);
  EXPECT_FALSE(o.rpc_metrics_include_request_ids);
  EXPECT_FALSE(o.client_tls.enabled);
  EXPECT_TRUE(o.cpu_shared_memory_enabled);
  EXPECT_EQ(o.byte_artifact_routing.shard_count, 4096u);
  EXPECT_EQ(o.byte_artifact_routing.lease_ttl_ms, 5000);
}

TEST(DaemonOptionsTest, ConversionsOfConfiguredValues) {
  DaemonOptions o = fill(R"pb(
    lifecycle {
      sessions_ttl { seconds: 90 nanos: 900000000 }
      sessions_sweep_interval { seconds: 1 nanos: 500000000 }
      handle_leases {
        ttl { seconds: 0 }
        max_mints_per_second: 7
      }
      regions { max_regions_per_owner: 3 }
    }
    promotion { max_concurrency: 0 }
    optimistic_local_ready { per_device_promotion_concurrency: 0 mode: MODE_OPTIMISTIC_LOCAL_ONLY }
    byte_artifact_routing {
      shard_count: 0
      routing_epoch: 9
      max_bodies: 7
      payload_transport {
        ref_ttl { seconds: 1 nanos: 5 }
        batch_transport_protocol_version: 0
        source_publish_prereg { enabled: true max_live_entries: 0 }
      }
    }
    capability_directory { enabled: true shard_home_eligible: false gateway_ingress_enabled: true }
    retention_handles {
      enabled: true
      default_ttl { seconds: 2 }
    }
    serving_prefetch { enabled: true same_daemon_acquire_enabled: false }
  )pb");
  EXPECT_EQ(o.sessions_ttl_seconds, 90);  // whole seconds only
  EXPECT_EQ(o.sessions_sweep_interval_ms, 1500);
  EXPECT_EQ(o.handle_lease_ttl, 0);
  EXPECT_EQ(o.max_mints_per_second, 7u);
  EXPECT_EQ(o.region_capacity, 16384);  // zero keeps the default
  EXPECT_EQ(o.region_capacity_per_owner, 3);
  EXPECT_EQ(o.promotion_max_concurrency, 4u);
  EXPECT_EQ(o.optimistic_local_ready.per_device_promotion_concurrency, 1u);
  EXPECT_EQ(o.optimistic_local_ready.mode, 4);
  EXPECT_EQ(o.optimistic_local_ready.promotion_trigger, 1);
  EXPECT_EQ(o.optimistic_local_ready.failure_action, 1);
  EXPECT_EQ(o.byte_artifact_routing.shard_count, 4096u);  // zero keeps the default
  EXPECT_EQ(o.byte_artifact_routing.routing_epoch, 9u);
  EXPECT_EQ(o.byte_artifact_routing.max_bodies, 7u);
  EXPECT_EQ(o.payload_transport.ref_ttl, absl::Seconds(1) + absl::Nanoseconds(5));
  EXPECT_EQ(o.payload_transport.batch_transport_protocol_version, 0u);  // explicitly set
  EXPECT_TRUE(o.source_publish_prereg.enabled);
  EXPECT_EQ(o.source_publish_prereg.max_live_entries, 4096u);
  EXPECT_FALSE(o.byte_artifact_routing.shard_home_eligible);
  EXPECT_TRUE(o.gateway_ingress_enabled);
  EXPECT_TRUE(o.retention_handles_enabled);
  EXPECT_EQ(o.retention_default_ttl_ms, 2000);
  EXPECT_EQ(o.retention_max_ttl_ms, 86400000);
  EXPECT_TRUE(o.serving_prefetch.enabled);
  EXPECT_FALSE(o.serving_prefetch.same_daemon_acquire_enabled);
}

TEST(DaemonOptionsTest, CapabilityKeysNeedAValidActiveKey) {
  struct Case {
    const char* name;
    const char* config;
    uint32_t want_active;
    std::vector<uint32_t> want_previous;
  };
  const Case cases[] = {
      {"no_active", R"pb(capability_tokens { previous { version: 1 secret: "a" } })pb", 0, {}},
      {"active_without_secret",
       R"pb(capability_tokens {
              active { version: 2 }
              previous { version: 1 secret: "a" }
            })pb",
       0,
       {}},
      {"previous_filtered",
       R"pb(capability_tokens {
              active { version: 3 secret: "k3" }
              previous { version: 3 secret: "dup" }
              previous { version: 0 secret: "zero" }
              previous { version: 2 secret: "" }
              previous { version: 1 secret: "k1" }
            })pb",
       3,
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonOptions o = fill(c.config);
    EXPECT_EQ(o.capability_key_active.version, c.want_active);
    std::vector<uint32_t> previous;
    for (const CapabilityKey& k : o.capability_keys_previous) previous.push_back(k.version);
    EXPECT_EQ(previous, c.want_previous);
  }
}

TEST(DaemonOptionsTest, TrustedRootsAreCanonicalisedOrRefused) {
  const fs::path dir = options_dir("roots");
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const std::string policy =
      "public_disk_source { trusted_root_policies { policy_id: 'p' root_path: '" +
      (dir / "link").string() +
      "' allowed_formats: [ PUBLIC_DISK_SOURCE_FORMAT_SAFETENSORS, "
      "PUBLIC_DISK_SOURCE_FORMAT_UNSPECIFIED ] "
      "descriptor_reuse_mode: PUBLIC_DISK_SOURCE_DESCRIPTOR_REUSE_MODE_DISABLED "
      "lightweight_attestation_enabled: false } }";
  DaemonOptions o = fill(policy);
  ASSERT_EQ(o.trusted_root_policies.size(), 1u);
  EXPECT_EQ(o.trusted_root_policies[0].root_path, fs::canonical(dir / "real"));
  EXPECT_EQ(o.trusted_root_policies[0].allowed_formats, std::vector<uint8_t>{2});
  EXPECT_EQ(o.trusted_root_policies[0].descriptor_reuse_mode, 1);
  EXPECT_FALSE(o.trusted_root_policies[0].lightweight_attestation_enabled);
  EXPECT_EQ(o.trusted_root_policies[0].validation_mode, 1);

  DaemonOptions refused;
  const std::string missing = (dir / "missing").string();
  absl::Status status = fill_daemon_options(
      parse("public_disk_source { trusted_root_policies { root_path: \"" + missing + "\" } }"),
      &refused);
  EXPECT_EQ(status.ToString(),
            "INVALID_ARGUMENT: public_disk_source.trusted_root_policies.root_path invalid (" +
                missing + "): INVALID_ARGUMENT: storage root does not exist: " + missing);
}

TEST(GrpcServerOptionsTest, MapsServerSectionOntoServerOptions) {
  DaemonApp::GrpcServerOptions o = grpc_server_options(parse(R"pb(
    server {
      listen { host: "127.0.0.1" port: 7000 }
      num_threads: 0
      grpc {
        max_concurrent_streams: 5
        keepalive_time { seconds: 1 nanos: 500000000 }
        keepalive_timeout { seconds: 0 }
        max_connection_age { seconds: 100000000 }
        so_reuseport: true
      }
    }
  )pb"));
  EXPECT_EQ(o.listen_addr, "127.0.0.1:7000");
  // An IPv6 host is bracketed once, whichever way it is written.
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(grpc_server_options(
                  parse(absl::StrCat("server { listen { host: \"", host, "\" port: 7 } }")))
                  .listen_addr,
              "[::1]:7");
  }
  EXPECT_EQ(o.num_threads, 1);
  EXPECT_EQ(o.max_concurrent_streams, 5);
  EXPECT_EQ(o.keepalive_time_ms, 1500);
  EXPECT_EQ(o.keepalive_timeout_ms, std::nullopt);  // 0 s stays unset
  EXPECT_EQ(o.max_connection_idle_ms, std::nullopt);
  EXPECT_EQ(o.max_connection_age_ms, INT32_MAX);  // held at the 32-bit limit
  EXPECT_FALSE(o.tcp_nodelay);
  EXPECT_TRUE(o.so_reuseport);
  EXPECT_EQ(o.max_send_message_length, 64 * 1024 * 1024);

  using Args = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(grpc_channel_arguments(o), (Args{{"grpc.max_concurrent_streams", 5},
                                             {"grpc.max_send_message_length", 67108864},
                                             {"grpc.max_receive_message_length", 67108864},
                                             {"grpc.keepalive_time_ms", 1500},
                                             {"grpc.max_connection_age_ms", INT32_MAX},
                                             {"grpc.tcp_nodelay", 0},
                                             {"grpc.so_reuseport", 1}}));
  DaemonApp::GrpcServerOptions bare;
  bare.max_concurrent_streams = -1;
  bare.keepalive_timeout_ms = 0;  // set: passed whatever its value
  EXPECT_EQ(grpc_channel_arguments(bare), (Args{{"grpc.max_send_message_length", 67108864},
                                                {"grpc.max_receive_message_length", 67108864},
                                                {"grpc.keepalive_timeout_ms", 0},
                                                {"grpc.tcp_nodelay", 1},
                                                {"grpc.so_reuseport", 0}}));
}

TEST(GrpcServerOptionsTest, SyncServerSizingFollowsThreadCount) {
  struct Case {
    int32_t threads;
    int cqs, min, max;
  };
  const Case cases[] = {{1, 1, 1, 1}, {2, 2, 1, 2}, {3, 2, 1, 3}, {4, 2, 1, 4}, {16, 2, 1, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads);
    std::optional<SyncServerSizing> s = sync_server_sizing(c.threads);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->num_cqs, c.cqs);
    EXPECT_EQ(s->min_pollers, c.min);
    EXPECT_EQ(s->max_pollers, c.max);
  }
  EXPECT_FALSE(sync_server_sizing(0).has_value());
  EXPECT_FALSE(sync_server_sizing(-2).has_value());
}

TEST(TlsMaterialTest, ReadsEveryConfiguredFileAndRefusesMissingOrEmptyOnes) {
  const fs::path dir = options_dir("tls");
  std::ofstream(dir / "cert.pem") << "CERT";
  std::ofstream(dir / "key.pem") << "KEY";
  std::ofstream(dir / "ca.pem") << "CA";
  std::ofstream(dir / "empty.pem");
  std::ofstream(dir / "huge.pem");
  ASSERT_EQ(::truncate((dir / "huge.pem").c_str(), static_cast<off_t>(kMaxTlsFileBytes + 1)), 0);
  auto tls = [&](const std::string& cert, const std::string& key, const std::string& ca) {
    config::v1::GrpcServer::Tls t;
    t.set_enabled(true);
    t.set_cert_file((dir / cert).string());
    t.set_key_file((dir / key).string());
    if (!ca.empty()) t.set_client_ca_file((dir / ca).string());
    return t;
  };

  absl::StatusOr<std::optional<TlsMaterial>> full =
      read_tls_material(tls("cert.pem", "key.pem", "ca.pem"));
  ASSERT_TRUE(full.ok() && full->has_value()) << full.status();
  ClientTlsOptions client = client_tls_options(*full);
  EXPECT_TRUE(client.enabled);
  EXPECT_TRUE(client.client_ca_present);
  EXPECT_EQ(client.cert_chain_pem, "CERT");
  EXPECT_EQ(client.private_key_pem, "KEY");
  EXPECT_EQ(client.client_ca_pem, "CA");
  EXPECT_FALSE(
      client_tls_options(*read_tls_material(tls("cert.pem", "key.pem", ""))).client_ca_present);

  struct Case {
    const char* name;
    config::v1::GrpcServer::Tls tls;
    std::string want_prefix;
  };
  const Case refused[] = {
      {"missing_key", tls("cert.pem", "nope.pem", ""),
       "server.grpc.tls.key_file cannot be read: " + (dir / "nope.pem").string()},
      {"empty_cert", tls("empty.pem", "key.pem", ""),
       "server.grpc.tls.cert_file is empty: " + (dir / "empty.pem").string()},
      {"missing_ca", tls("cert.pem", "key.pem", "nope.pem"),
       "server.grpc.tls.client_ca_file cannot be read: "},
      {"empty_ca", tls("cert.pem", "key.pem", "empty.pem"),
       "server.grpc.tls.client_ca_file is empty"},
      // One past the bound (a sparse file): refused by its size, unread.
      {"key_past_its_bound", tls("cert.pem", "huge.pem", ""),
       absl::StrCat("server.grpc.tls.key_file cannot be read: ", (dir / "huge.pem").string(),
                    " is too large to read whole: ", kMaxTlsFileBytes + 1, " bytes, more than ",
                    kMaxTlsFileBytes)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::optional<TlsMaterial>> material = read_tls_material(c.tls);
    ASSERT_FALSE(material.ok());
    EXPECT_EQ(material.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_TRUE(absl::StartsWith(material.status().message(), c.want_prefix)) << material.status();
  }

  config::v1::GrpcServer::Tls disabled = tls("nope", "nope", "nope");
  disabled.set_enabled(false);
  absl::StatusOr<std::optional<TlsMaterial>> none = read_tls_material(disabled);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(client_tls_options(*none).enabled);
}

}  // namespace
}  // namespace marrowgate::daemon
