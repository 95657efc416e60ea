/*
 * Drives load_daemon_config end to end with real files and checks the status or the filled-in
 * DaemonConfig it hands back. Apart from the last test, the input is written by write_file and
 * loaded by the path it returns; load_status joins the two steps where just the status matters.
 * The file name is part of the input, since its ending picks YAML or JSON. The text of a refusal
 * tells which step of the loader it came from: opening, reading and parsing, mapping onto the
 * schema, or the value checks. Names such as c.yaml are reused from case to case, so a file has to
 * be loaded before the next write replaces it.
 */
#include "daemon/app/config_loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using marrowgate::config::v1::DaemonConfig;
using marrowgate::config::v1::Observability;
using marrowgate::config::v1::PromotionPolicy;

// Puts `text` byte for byte into `name` under the test directory and returns the full path. An
// existing file of that name is truncated first, so a shorter text leaves no tail of the previous
// case behind.
std::string write_file(const std::string& name, const std::string& text) {
  // Bazel sets TEST_TMPDIR for a test; a binary started by hand falls back to /tmp.
  const char* dir = std::getenv("TEST_TMPDIR");
  const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/" + name;
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before the caller opens the path.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

// Loads `text` from a file called `name` and returns the status.
absl::Status load_status(const std::string& name, const std::string& text) {
  // The name matters as much as the text: "c.yaml" goes through yaml-cpp and "c.json" through the
  // strict JSON parser. The loaded config is dropped, so a test that reads values calls
  // load_daemon_config itself.
  return load_daemon_config(write_file(name, text)).status();
}

TEST(LoadDaemonConfigTest, MissingFileIsNotFound) {
  // Writing x.yaml first makes sure the directory is there, so the last path component is what is
  // missing.
  const std::string path = write_file("x.yaml", "") + ".missing";
  const absl::Status status = load_daemon_config(path).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(status.message(), "Config file not found: " + path);
}

// A file that cannot be read whole fails as one that does not parse, without being read: one
// past the bound (a sparse file) and a FIFO (whose open would wait for a writer).
TEST(LoadDaemonConfigTest, AFileThatCannotBeReadWholeIsAParseErrorUnread) {
  // truncate() extends the empty file to 16 MiB + 1 byte, 16777217 in all, without writing data.
  // That is one byte past the bound, the smallest size that has to be refused.
  const std::string sparse = write_file("sparse.yaml", "");
  ASSERT_EQ(::truncate(sparse.c_str(), static_cast<off_t>(kMaxConfigFileBytes + 1)), 0);
  // mkfifo fails on a name that already exists, so the suffix keeps the FIFO apart from the
  // regular file write_file has just made. The path no longer ends in ".yaml", which changes
  // nothing here: the refusal comes before the format is looked at.
  const std::string fifo = write_file("fifo.yaml", "") + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {sparse, absl::StrCat(sparse, " is too large to read whole: ", kMaxConfigFileBytes + 1,
                            " bytes, more than ", kMaxConfigFileBytes)},
      {fifo, fifo + " is not a regular file"},
  };
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path);
    // Compares code and message together. The loader opens with O_NONBLOCK, so opening the FIFO
    // for reading returns at once with no writer; without that flag this case would hang instead
    // of failing.
    EXPECT_EQ(load_daemon_config(path).status(), absl::InvalidArgumentError("Parse error: " + why));
  }
}

TEST(LoadDaemonConfigTest, RefusesWithThePrefixOfTheFailingStep) {
  // One refused document. `file` picks the parser, and `prefix` is matched at the start of the
  // message because the rest is often a library's own wording.
  struct Case {
    const char* name;
    const char* file;
    const char* text;
    const char* prefix;
  };
  // The two prefixes split the loader in half. The first covers reading, the document bounds,
  // parsing and writing the JSON back out; the second covers the check for booleans written as
  // text and the protobuf parser. A case refused at a different half than intended therefore fails
  // here even though its status code is the same.
  constexpr char kParse[] = "Parse error: ";
  constexpr char kProto[] = "JSON->Proto parse error: ";
  // For "c.YAML" the ending does not match, so the strict JSON parser gets `engine: {}` and stops
  // at its first letter. In json_text_bool, find_text_boolean steps from pinned_memory into the
  // elements of classes and reports `pinned_memory.classes.numa_prefault: expected true or false,
  // got "1"`; the path carries no array index. The protobuf parser alone would have read that "1"
  // as true. Unknown and reserved names are refused because the loader sets ignore_unknown_fields
  // to false.
  const Case cases[] = {
      // The format follows the exact, case-sensitive file name ending.
      {"upper_case_yaml_is_json", "c.YAML", "engine: {}\n", kParse},
      {"yaml_bak_is_json", "c.yaml.bak", "engine: {}\n", kParse},
      {"conf_is_json", "daemon.conf", "engine: {}\n", kParse},
      {"json_trailing_comma", "c.json", R"({"engine": {},})", kParse},
      {"json_comment", "c.json", "{\"engine\": {} /* no */}", kParse},
      {"json_trailing_text", "c.json", "{} {}", kParse},
      {"yaml_syntax", "c.yaml", "engine: [1,\n", "Parse error: yaml-cpp: error at line "},
      {"yaml_mapping_key", "c.yaml", "? {a: 1}\n: 2\n", kParse},
      {"invalid_utf8", "c.json", "{\"daemon_id\": \"\xff\xfe\"}", kParse},
      // Names the schema does not define, reserved ones included.
      {"unknown_top_level", "c.yaml", "checkpoint: {}\n", kProto},
      {"reserved_server_host", "c.yaml", "server: {host: a}\n", kProto},
      {"reserved_server_port", "c.yaml", "server: {port: 1}\n", kProto},
      {"reserved_grpc_max_message", "c.yaml", "server: {grpc: {max_message_size_mb: 4}}\n", kProto},
      {"removed_engine_field", "c.yaml", "engine: {chunk_bytes: 4}\n", kProto},
      {"removed_tx_slice_bytes", "c.yaml", "engine: {tx_slice_bytes: 4}\n", kProto},
      {"reserved_pinned_total", "c.yaml", "pinned_memory: {total_bytes: 4}\n", kProto},
      {"reserved_class_min", "c.yaml", "pinned_memory: {classes: [{min_bytes: 4}]}\n", kProto},
      {"reserved_ha_field", "c.yaml", "high_availability: {full_sync_rpc_timeout: 1s}\n", kProto},
      {"reserved_unmatched_path_mode", "c.yaml", "public_disk_source: {unmatched_path_mode: 1}\n",
       kProto},
      {"reserved_communicator_pool", "c.yaml", "communicator: {pool: {}}\n", kProto},
      {"reserved_stager_chunk", "c.yaml", "communicator: {stager: {stage_chunk_mb_cpu: 4}}\n",
       kProto},
      {"no_clique_cache_key", "c.yaml",
       "engine: {materialization_strategy: {owner_file_collective_clique_cache_entries: 8}}\n",
       kProto},
      // Values the schema parser refuses.
      {"numeric_string_field", "c.yaml", "daemon_id: '12345'\n", kProto},
      {"yes_is_not_bool", "c.yaml", "high_availability: {enabled: yes}\n", kProto},
      {"upper_true_is_not_bool", "c.yaml", "engine: {cpu_shared_memory: {enabled: TRUE}}\n",
       kProto},
      {"json_text_bool", "c.json", R"({"pinned_memory": {"classes": [{"numa_prefault": "1"}]}})",
       kProto},
      {"bare_number_duration", "c.yaml", "lifecycle: {sessions_ttl: 30}\n", kProto},
      {"enum_case_sensitive", "c.yaml", "observability: {logging: {level: log_level_warn}}\n",
       kProto},
      {"camel_case_not_normalised", "c.yaml", "engine: {artifactChunkBytes: 256MB}\n", kProto},
      {"units_only_on_unit_fields", "c.yaml", "lifecycle: {derived_view_exports: {ttl: 5m}}\n",
       kProto},
      {"byte_size_left_as_text", "c.yaml", "engine: {artifact_chunk_bytes: 1.5GB}\n", kProto},
      {"infinity_not_dropped", "c.yaml", "lifecycle: {gpu_memory_limit_fraction: -inf}\n", kProto},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status status = load_status(c.file, c.text);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    // The streamed message shows the actual text on failure, which the boolean from StartsWith
    // would hide.
    EXPECT_TRUE(absl::StartsWith(status.message(), c.prefix)) << status.message();
  }
}

// A hundred thousand levels: the normalising passes walked the parsed tree recursively and ran
// out of stack. Both forms are refused as documents that do not parse.
TEST(LoadDaemonConfigTest, RefusesADocumentNestedTooDeep) {
  // The brackets balance, so the text is well-formed JSON and, as flow style, YAML too. Depth is
  // then the one reason to refuse it: 100000 arrays inside one object.
  std::string deep = "{\"engine\":";
  for (int i = 0; i < 100000; ++i) deep += '[';
  for (int i = 0; i < 100000; ++i) deep += ']';
  deep += '}';
  const std::string path = write_file("deep.json", deep);
  // The whole message can be compared here because it comes from check_json_document, which runs
  // before the JSON tree is built.
  EXPECT_EQ(load_daemon_config(path).status(),
            absl::InvalidArgumentError(
                absl::StrCat("Parse error: ", path, " nests containers deeper than 64 levels")));
  // The loader skips check_json_document for a YAML path, so this refusal is an exception from
  // yaml-cpp that the loader turns into a status. Its wording belongs to the library, hence the
  // check of the prefix alone.
  const absl::Status yaml = load_status("deep.yaml", deep);
  EXPECT_EQ(yaml.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(absl::StartsWith(yaml.message(), "Parse error: ")) << yaml;
}

TEST(LoadDaemonConfigTest, YamlAndJsonFormsLoadTheSameValues) {
  // The two texts differ on purpose where different spellings must meet: the port is quoted here
  // and a number in the JSON, sampler_arg is a number here and text there, and the key A appears
  // twice here but once there.
  const std::string yaml =
      "server:\n"
      "  listen: {host: 127.0.0.1, port: '8080'}\n"
      "  grpc: {keepalive_time: 2m}\n"
      "daemon_id: ' node-a '\n"
      "engine:\n"
      "  artifact_chunk_bytes: 1GB\n"
      "  streamingBufferChunks: 8\n"
      "  materialization_strategy: {owner_file_collective_max_owner_skew_ratio: 0.5}\n"
      "pinned_memory:\n"
      "  classes:\n"
      "    - {name: engine, slice_bytes: 4 MB, pool_bytes: 1GB}\n"
      "observability:\n"
      "  logging: {level: ' Warning '}\n"
      "  otel: {sampler_arg: 0.5}\n"
      "promotion: {policy: Hotness}\n"
      "lifecycle: {sessions_ttl: 90.9s, sessions_sweep_interval: 1500ms}\n"
      "envs: {A: x, A: y}\n";
  const std::string json = R"({
      "server": {"listen": {"host": "127.0.0.1", "port": 8080}, "grpc": {"keepalive_time": "2m"}},
      "daemon_id": " node-a ",
      "engine": {"artifact_chunk_bytes": "1GB", "streamingBufferChunks": 8,
                 "materialization_strategy": {"owner_file_collective_max_owner_skew_ratio": 0.5}},
      "pinned_memory": {"classes": [{"name": "engine", "slice_bytes": "4 MB", "pool_bytes": "1GB"}]},
      "observability": {"logging": {"level": " Warning "}, "otel": {"sampler_arg": "0.5"}},
      "promotion": {"policy": "Hotness"},
      "lifecycle": {"sessions_ttl": "90.9s", "sessions_sweep_interval": "1500ms"},
      "envs": {"A": "y"}
  })";
  // The name "c.yml" also covers the second YAML ending, which the other tests do not use.
  for (const auto& [name, text] : {std::pair{"c.yml", yaml}, std::pair{"c.json", json}}) {
    SCOPED_TRACE(name);
    const absl::StatusOr<DaemonConfig> config = load_daemon_config(write_file(name, text));
    // Has to be an ASSERT: the lines below reach into the value, which a failed StatusOr does not
    // hold.
    ASSERT_TRUE(config.ok()) << config.status();
    EXPECT_EQ(config->server().listen().port(), 8080u);
    EXPECT_EQ(config->server().grpc().keepalive_time().seconds(), 120);
    EXPECT_EQ(config->daemon_id(), " node-a ");  // trimming is the start-up's job
    // Units are powers of 1024: 1GB is 1024 * 1024 * 1024 = 1073741824.
    EXPECT_EQ(config->engine().artifact_chunk_bytes(), 1073741824u);
    // The key was written in camel case. The schema parser takes that form as well as the field's
    // own name, but the short size forms do not work under it, as the camel_case_not_normalised
    // case above shows.
    EXPECT_EQ(config->engine().streaming_buffer_chunks(), 8u);
    EXPECT_EQ(
        config->engine().materialization_strategy().owner_file_collective_max_owner_skew_ratio(),
        0.5);
    ASSERT_EQ(config->pinned_memory().classes_size(), 1);
    // A blank between number and unit is accepted: "4 MB" is 4 * 1048576 = 4194304.
    EXPECT_EQ(config->pinned_memory().classes(0).slice_bytes(), 4194304u);
    EXPECT_EQ(config->pinned_memory().classes(0).pool_bytes(), 1073741824u);
    // Neither text sets this timeout. The 30 seconds come from apply_config_defaults, which fills
    // gaps inside a section that is present.
    EXPECT_EQ(config->pinned_memory().allocation_timeout().seconds(), 30);
    // " Warning " shows that blanks around a short enum name and its case are ignored. The full
    // name gets no such leniency: log_level_warn is refused above.
    EXPECT_EQ(config->observability().logging().level(), Observability::LOG_LEVEL_WARN);
    EXPECT_EQ(config->observability().otel().sampler_arg(), "0.5");
    EXPECT_EQ(config->promotion().policy(), PromotionPolicy::PROMOTION_POLICY_ON_HOTNESS);
    EXPECT_EQ(config->lifecycle().sessions_ttl().seconds(), 90);
    // A duration is held as whole seconds plus nanoseconds, so 90.9s becomes 90 and 900000000, and
    // 1500ms becomes 1 and 500000000.
    EXPECT_EQ(config->lifecycle().sessions_ttl().nanos(), 900000000);
    EXPECT_EQ(config->lifecycle().sessions_sweep_interval().seconds(), 1);
    EXPECT_EQ(config->lifecycle().sessions_sweep_interval().nanos(), 500000000);
    // With a repeated key in a YAML mapping the last value wins, so x is gone.
    EXPECT_EQ(config->envs().at("A"), "y");
  }
}

TEST(LoadDaemonConfigTest, EmptyDocumentsLoadWithDefaults) {
  for (const auto& [name, text] : {std::pair{"empty.json", "{}"}, std::pair{"empty.yaml", "{}"}}) {
    SCOPED_TRACE(name);
    const absl::StatusOr<DaemonConfig> config = load_daemon_config(write_file(name, text));
    ASSERT_TRUE(config.ok()) << config.status();
    // The document names no section, so engine exists here because the defaults created it.
    // pinned_memory, checked below, is left absent, and code that reads the config can still tell
    // that it was not given.
    EXPECT_TRUE(config->has_engine());
    // An unset protobuf boolean reads as false, so true proves that the default was really
    // applied.
    EXPECT_TRUE(config->engine().cpu_shared_memory().enabled());
    EXPECT_EQ(config->communicator().transport().tcp_conn_count(), 8);
    EXPECT_FALSE(config->has_pinned_memory());
  }
}

TEST(LoadDaemonConfigTest, RefusesValuesTheDaemonCannotRunWith) {
  // One document and the complete message expected for it. These messages carry no "Parse error"
  // prefix, which shows that the document passed parsing and the schema and was refused by the
  // value checks.
  struct Case {
    const char* text;
    const char* message;  // empty: loads
  };
  // Root paths are compared after "." and ".." are resolved: /data/models/../models becomes
  // /data/models and collides with the first entry, while models/../ shrinks to nothing and is
  // invalid. For durations the sign is reported ahead of the minimum, so -1s reads "must not be
  // negative". The upper limit is 2147483647 ms, the largest signed 32-bit value: 2147483.647s
  // loads and one millisecond more does not. Square brackets are accepted around the IPv6 address
  // ::1 but refused around 127.0.0.1.
  const Case cases[] = {
      {"public_disk_source: {trusted_root_policies: [{root_path: /data/models},"
       " {root_path: /data/models/../models}]}\n",
       "public_disk_source.trusted_root_policies must not overlap: /data/models vs /data/models"},
      {"public_disk_source: {trusted_root_policies: [{root_path: .}]}\n",
       "public_disk_source.trusted_root_policies.root_path is invalid"},
      {"public_disk_source: {trusted_root_policies: [{root_path: models/../}]}\n",
       "public_disk_source.trusted_root_policies.root_path is invalid"},
      {"public_disk_source: {trusted_root_policies: [{root_path: ./models/..//./}]}\n",
       "public_disk_source.trusted_root_policies.root_path is invalid"},
      {"public_disk_source: {trusted_root_policies: [{root_path: ../models}]}\n", ""},
      {"lifecycle: {proc_check_interval: -1s}\n",
       "lifecycle.proc_check_interval must not be negative, got -1s"},
      {"lifecycle: {locks_sweep_interval: 0s}\n",
       "lifecycle.locks_sweep_interval must be at least 1ms, got 0"},
      {"lifecycle: {verification_sweep_interval: 0.0001s}\n",
       "lifecycle.verification_sweep_interval must be at least 1ms, got 100us"},
      {"lifecycle: {sessions_ttl: 0.5s}\n",
       "lifecycle.sessions_ttl must be at least 1s, got 500ms"},
      {"lifecycle: {eviction_loop_interval: 1ms}\n", ""},
      {"lifecycle: {handle_leases: {ttl: 0s}}\n", ""},  // zero is accepted there
      {"lifecycle: {handle_leases: {ttl: -5ms}}\n",
       "lifecycle.handle_leases.ttl must not be negative, got -5ms"},
      {"lifecycle: {derived_view_exports: {ttl: 0s}}\n",
       "lifecycle.derived_view_exports.ttl must be at least 1ms, got 0"},
      {"high_availability: {heartbeat_interval: 0s}\n",
       "high_availability.heartbeat_interval must be at least 1ms, got 0"},
      {"high_availability: {heartbeat_rpc_timeout: 0s}\n", ""},  // a timeout, not a period
      {"high_availability: {periodic_sync_interval: 2147483.647s}\n", ""},
      {"high_availability: {periodic_sync_interval: 2147483.648s}\n",
       "high_availability.periodic_sync_interval must be at most 2147483647ms, got 596h31m23.648s"},
      {"retention_handles: {max_ttl: -1h}\n",
       "retention_handles.max_ttl must not be negative, got -1h"},
      {"byte_artifact_routing: {route_staleness_budget: 0s}\n", ""},
      {"byte_artifact_routing: {keepalive_interval: 0s}\n",
       "byte_artifact_routing.keepalive_interval must be at least 1ms, got 0"},
      {"byte_artifact_routing: {payload_transport: {cleanup_interval: -1s}}\n",
       "byte_artifact_routing.payload_transport.cleanup_interval must not be negative, got -1s"},
      {"server: {grpc: {max_connection_age: -1s}}\n",
       "server.grpc.max_connection_age must not be negative, got -1s"},
      {"server: {grpc: {keepalive_time: 0s}}\n", ""},
      {"server: {listen: {port: 65535}}\n", ""},
      // The daemon API listens on TCP only: an address or a host name, nothing gRPC reads as
      // another kind of address.
      {"server: {listen: {host: 0.0.0.0}}\n", ""},
      {"server: {listen: {host: localhost}}\n", ""},
      {"server: {listen: {host: node-1.example.com.}}\n", ""},
      {"server: {listen: {host: \"::\"}}\n", ""},
      {"server: {listen: {host: \"[::1]\"}}\n", ""},
      {"server: {listen: {host: \"fe80::1%eth0\"}}\n", ""},
      {"server: {listen: {host: \"unix:/run/mg.sock\", port: 7}}\n",
       "server.listen.host must be an IP address or a host name (the daemon API listens on TCP "
       "only), got \"unix:/run/mg.sock\""},
      {"server: {listen: {host: /run/mg.sock}}\n",
       "server.listen.host must be an IP address or a host name (the daemon API listens on TCP "
       "only), got \"/run/mg.sock\""},
      {"server: {listen: {host: \"unix-abstract:mg\"}}\n",
       "server.listen.host must be an IP address or a host name (the daemon API listens on TCP "
       "only), got \"unix-abstract:mg\""},
      {"server: {listen: {host: \"[127.0.0.1]\"}}\n",
       "server.listen.host must be an IP address or a host name (the daemon API listens on TCP "
       "only), got \"[127.0.0.1]\""},
      {"server: {listen: {host: \"-node\"}}\n",
       "server.listen.host must be an IP address or a host name (the daemon API listens on TCP "
       "only), got \"-node\""},
      {"server: {listen: {host: \"a b\"}}\n",
       "server.listen.host must be an IP address or a host name (the daemon API listens on TCP "
       "only), got \"a b\""},
      {"server: {listen: {port: 65536}}\n", "server.listen.port must be at most 65535, got 65536"},
      {"server: {p2p_listen: {port: 70000}}\n",
       "server.p2p_listen.port must be at most 65535, got 70000"},
      // Only the advertise address's host is read: its port is no reason to refuse the file.
      {"server: {advertise: {host: 192.0.2.10, port: 70000}}\n", ""},
      {"high_availability: {global_store_endpoints: [{port: 1}, {port: 99999}]}\n",
       "high_availability.global_store_endpoints[1].port must be at most 65535, got 99999"},
      {"communicator: {transport: {tcp_conn_count: 0}}\n", ""},
      {"communicator: {transport: {tcp_conn_count: 2}}\n", ""},
      {"communicator: {transport: {tcp_conn_count: 64}}\n", ""},
      {"communicator: {transport: {tcp_conn_count: 1}}\n", ""},  // the communicator runs 2
      {"communicator: {transport: {tcp_conn_count: 65}}\n",
       "communicator.transport.tcp_conn_count must be at most 64, got 65"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const absl::Status status = load_status("c.yaml", c.text);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
      // Equality rather than a prefix match, so a change to a message in the value checks has to
      // be made here too.
      EXPECT_EQ(status.message(), c.message);
    }
  }
  // A listen host name's bounds: 63 bytes a label, 253 in all.
  const std::string label(63, 'a');
  // Three labels of 63 and three dots make 192 bytes, and the last 61 bring the total to 253.
  const std::string longest =
      absl::StrCat(label, ".", label, ".", label, ".", std::string(61, 'b'));
  ASSERT_EQ(longest.size(), 253u);
  // Each limit is crossed on its own. label + "a" is 64 bytes, too long for a label but far below
  // the total; longest + "b" has a last label of 62, which is allowed, so its total of 254 is what
  // refuses it.
  const std::pair<std::string, bool> hosts[] = {
      {label, true}, {label + "a", false}, {longest, true}, {longest + "b", false}};
  for (const auto& [host, loads] : hosts) {
    // The sizes 63, 64, 253 and 254 differ, so the size alone identifies a failing host.
    SCOPED_TRACE(host.size());
    EXPECT_EQ(load_status("c.yaml", "server: {listen: {host: " + host + "}}\n").ok(), loads);
  }
}

// The shipped example must load and carry classes that pass the pinned-memory start-up checks
// with one GPU (the simulated backend counts as one), and a stable tier for real models.
TEST(LoadDaemonConfigTest, LocalExampleLoadsAndSizesItsPinnedClasses) {
  // MG_SOURCE_DIR has to be defined by the build as a string literal naming the source tree.
  const absl::StatusOr<DaemonConfig> config =
      load_daemon_config(std::string(MG_SOURCE_DIR) + "/examples/local.yaml");
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_FALSE(config->high_availability().enabled());
  EXPECT_EQ(config->server().listen().host(), "127.0.0.1");
  // Slices per pool, indexed like `names`. A class the example does not define keeps its 0 and is
  // caught by the comparisons after the loop.
  uint64_t slices[3] = {0, 0, 0};
  uint64_t engine_slice = 0;
  const char* names[3] = {"engine", "comm_gpu", "comm_cpu"};
  for (const auto& pinned_class : config->pinned_memory().classes()) {
    for (int i = 0; i < 3; ++i) {
      if (pinned_class.name() != names[i]) continue;
      // Must stop the test, since the next lines divide by this value.
      ASSERT_GT(pinned_class.slice_bytes(), 0u);
      EXPECT_EQ(pinned_class.slice_bytes() % 4096, 0u);
      EXPECT_EQ(pinned_class.pool_bytes() % pinned_class.slice_bytes(), 0u);
      // Exact, because the pool was just checked to be a whole number of slices.
      slices[i] = pinned_class.pool_bytes() / pinned_class.slice_bytes();
      if (i == 0) engine_slice = pinned_class.slice_bytes();
    }
  }
  // Catches a missing engine class and keeps the next line from taking a remainder by zero.
  ASSERT_GT(engine_slice, 0u);
  // An artifact chunk has to fill whole engine slices, with no partly used one at the end.
  EXPECT_EQ(config->engine().artifact_chunk_bytes() % engine_slice, 0u);
  EXPECT_GE(slices[0], config->engine().streaming_buffer_chunks());
  const uint64_t bpf = config->communicator().stager().buffers_per_flow();
  // A configured count below 2 is raised to 2, matching the number the communicator runs. The
  // result is therefore positive before it is converted to unsigned.
  const uint64_t conn = std::max(config->communicator().transport().tcp_conn_count(), 2);
  // One set of buffers for each connection plus one more: with 8 connections and, say, 4 buffers
  // per flow, the pool needs 8 * 4 + 4 = 36 slices.
  EXPECT_GE(slices[1], conn * bpf + bpf);
  EXPECT_GE(slices[2], bpf);
  // A stable host tier that holds a real model, not the 64 MiB default.
  EXPECT_GE(config->engine().memory_tiers().stable_bytes(), uint64_t{1} << 30);
}

}  // namespace
}  // namespace marrowgate::daemon
