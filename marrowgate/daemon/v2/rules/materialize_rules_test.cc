#include "marrowgate/daemon/v2/rules/materialize_rules.h"

#include <string>

#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/testing_text.h"

namespace marrowgate::daemon::wire {
namespace {

using testing::parse_text;

constexpr char kValidGroup[] =
    R"(enabled: true version { key_reference { key: "k" } }
       group { group_kind: "tp" group_id: "g" total_parts: 2 part_id: "a"
               required_part_ids: "a" required_part_ids: "b" })";

TEST(GroupRealizationTest, RefusalsInTableOrder) {
  struct Case {
    const char* name;
    const char* options;
    const char* error;
  };
  const Case cases[] = {
      {"valid", kValidGroup, ""},
      {"disabled_ignores_rest", "enabled: false group { }", ""},
      {"no_version", "enabled: true group { }",
       "group_realization.version is required when group realization is enabled"},
      {"empty_version", "enabled: true version { }", "group_realization.version value is required"},
      {"explicit_selection_without_id", "enabled: true version { explicit_selection { } }",
       "group_realization.version.explicit_selection.artifact_id is required"},
      {"version_set_without_id", "enabled: true version { explicit_version_set { } }",
       "group_realization.version.explicit_version_set.version_set_id is required"},
      {"key_without_key", "enabled: true version { key_reference { alias: \"x\" } }",
       "group_realization.version.key_reference.key is required"},
      {"no_group", R"(enabled: true version { key_reference { key: "k" } })",
       "group_realization.group is required when group realization is enabled"},
      {"no_group_id",
       R"(enabled: true version { key_reference { key: "k" } } group { group_kind: "tp" })",
       "group_realization.group group_kind and group_id are required"},
      {"no_part_id",
       R"(enabled: true version { key_reference { key: "k" } } group { group_kind: "tp" group_id: "g" })",
       "group_realization.group.part_id is required"},
      {"zero_parts",
       R"(enabled: true version { key_reference { key: "k" } }
          group { group_kind: "tp" group_id: "g" part_id: "a" })",
       "group_realization.group.total_parts must be > 0"},
      {"no_required_ids",
       R"(enabled: true version { key_reference { key: "k" } }
          group { group_kind: "tp" group_id: "g" part_id: "a" total_parts: 1 })",
       "group_realization.group.required_part_ids is required"},
      {"count_mismatch",
       R"(enabled: true version { key_reference { key: "k" } }
          group { group_kind: "tp" group_id: "g" part_id: "a" total_parts: 2 required_part_ids: "a" })",
       "group_realization.group.required_part_ids must match total_parts"},
      {"empty_entry",
       R"(enabled: true version { key_reference { key: "k" } }
          group { group_kind: "tp" group_id: "g" part_id: "a" total_parts: 2
                  required_part_ids: "a" required_part_ids: "" })",
       "group_realization.group.required_part_ids entries must be non-empty"},
      {"duplicates",
       R"(enabled: true version { key_reference { key: "k" } }
          group { group_kind: "tp" group_id: "g" part_id: "a" total_parts: 2
                  required_part_ids: "a" required_part_ids: "a" })",
       "group_realization.group.required_part_ids must be unique"},
      {"part_absent",
       R"(enabled: true version { key_reference { key: "k" } }
          group { group_kind: "tp" group_id: "g" part_id: "c" total_parts: 2
                  required_part_ids: "a" required_part_ids: "b" })",
       "group_realization.group.part_id must be present in required_part_ids"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status s =
        validate_group_realization(parse_text<v2::GroupRealizationOptions>(c.options));
    EXPECT_EQ(std::string(s.message()), c.error);
    if (!s.ok()) {
      EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
    }
  }
}

TEST(CollectiveTest, AGroupLargerThanTheHostsGpusIsRefusedNamingItsSizeAndTheBound) {
  struct Case {
    uint32_t world_size, joinable;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {2, 4, ""},
      {4, 4, ""},
      {5, 4, "topology.group.world_size=5 exceeds the 4 GPUs this host can join"},
      {4294967295u, 8,
       "topology.group.world_size=4294967295 exceeds the 8 GPUs this host can join"},
      {2, 0, "topology.group.world_size=2 exceeds the 0 GPUs this host can join"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.world_size);
    v2::CollectiveLoadGroup group;
    group.set_group_id("g");
    group.set_world_size(c.world_size);
    group.set_rank(c.world_size - 1);
    const absl::Status s = check_collective_group_size(group, c.joinable, "topology.group");
    EXPECT_EQ(std::string(s.message()), c.error);
    EXPECT_EQ(s.code(),
              *c.error == '\0' ? absl::StatusCode::kOk : absl::StatusCode::kInvalidArgument);
  }
}

TEST(CollectiveTest, GroupValidityAndPolicyResolution) {
  // An invalid group is ignored by a materialization but refused inside an execution topology.
  const char* invalid_groups[] = {R"(group_id: "g" world_size: 1)", R"(world_size: 2)",
                                  R"(group_id: "g" world_size: 2 rank: 2)"};
  for (const char* text : invalid_groups) {
    SCOPED_TRACE(text);
    const auto group = parse_text<v2::CollectiveLoadGroup>(text);
    EXPECT_FALSE(is_valid_collective_load_group(group));
    v2::SourceExecutionTopology topology;
    *topology.mutable_collective_load_group() = group;
    EXPECT_EQ(
        resolve_collective_policy(v2::COLLECTIVE_POLICY_UNSPECIFIED, &topology).status().message(),
        "execution_topology.collective_load_group is invalid");
  }

  v2::SourceExecutionTopology with_group = parse_text<v2::SourceExecutionTopology>(
      R"(collective_load_group { group_id: "g" world_size: 2 rank: 1 })");
  struct Case {
    v2::CollectivePolicy policy;
    bool group;
    absl::StatusCode code;
    v2::CollectivePolicy resolved;
  };
  const Case cases[] = {
      {v2::COLLECTIVE_POLICY_UNSPECIFIED, true, absl::StatusCode::kOk,
       v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST},
      {v2::COLLECTIVE_POLICY_UNSPECIFIED, false, absl::StatusCode::kOk,
       v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE},
      {v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE, true, absl::StatusCode::kInvalidArgument},
      {v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE, false, absl::StatusCode::kInvalidArgument},
      {v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST, true, absl::StatusCode::kOk,
       v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    auto r = resolve_collective_policy(c.policy, c.group ? &with_group : nullptr);
    ASSERT_EQ(r.status().code(), c.code);
    if (r.ok()) {
      EXPECT_EQ(*r, c.resolved);
    }
  }
}

MaterializeCallContext local_context() {
  MaterializeCallContext context;
  context.caller_is_local = true;
  context.cpu_shared_memory_enabled = true;
  context.local_handle_plane_enabled = true;
  return context;
}

TEST(NormalizeMaterializeTest, DefaultsAndTarget) {
  const auto request = parse_text<v2::MaterializeReplicaRequest>(
      R"(selection { artifact_id: "mi2:x" } device_uuid: "GPU-1" target_device_type: DEVICE_TYPE_CPU
         pid: 7 wait_for_shared_disk_ms: 30 pinned_allocation_timeout_ms: -1
         collective_load_group { group_id: "g" world_size: 1 })");
  auto n = normalize_materialize_request(request, local_context(), nullptr);
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_FALSE(n->target.host_memory);  // a named GPU wins over the device type
  EXPECT_EQ(n->target.device_uuid, "GPU-1");
  EXPECT_TRUE(n->source.allow_p2p && n->source.allow_disk);
  EXPECT_EQ(n->source.wait_for_shared_disk_ms, 30u);
  EXPECT_TRUE(n->need_view_data_hash);
  EXPECT_FALSE(n->collective_load_group.has_value());  // invalid group ignored
  EXPECT_FALSE(n->pinned_allocation_timeout_ms.has_value());
  EXPECT_EQ(n->export_policy, v2::EXPORT_POLICY_NEVER);
  EXPECT_EQ(n->lease_mode, v2::LEASE_MODE_PID);
  EXPECT_EQ(n->pid, 7);
  EXPECT_EQ(n->placement, v2::TRANSFORM_PLACEMENT_SERVER);

  auto transposing = [](const common::v1::ArtifactSelection&) { return true; };
  auto disk = parse_text<v2::MaterializeReplicaRequest>(
      R"(selection { artifact_id: "mi2:x" } need_view_data_hash: false lease_mode: LEASE_MODE_NO_LEASE pid: 7)");
  n = normalize_materialize_request(disk, local_context(), transposing);
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_FALSE(n->need_view_data_hash);
  EXPECT_EQ(n->target.gpu_ordinal, 0);
  EXPECT_FALSE(n->pid.has_value());  // no pid outside a handle lease
  EXPECT_EQ(n->placement, v2::TRANSFORM_PLACEMENT_CLIENT);
}

TEST(NormalizeMaterializeTest, LeaseRefusalsInOrder) {
  struct Case {
    const char* name;
    const char* request;
    bool local;
    bool cpu_shm;
    bool handle_plane;
    absl::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"no_artifact", "", true, true, true, absl::StatusCode::kInvalidArgument,
       "selection.artifact_id is required"},
      {"wait_remote", R"(selection { artifact_id: "a" } wait_for_completion: true)", false, true,
       true, absl::StatusCode::kPermissionDenied,
       "wait_for_completion materialization is local-only (loopback/UDS)"},
      {"wait_local_gpu", R"(selection { artifact_id: "a" } wait_for_completion: true pid: 9)", true,
       true, true, absl::StatusCode::kOk, ""},
      {"gpu_lease_without_pid", R"(selection { artifact_id: "a" })", true, true, true,
       absl::StatusCode::kInvalidArgument, "pid is required for handle leases"},
      {"remote_gpu_lease_needs_no_pid", R"(selection { artifact_id: "a" })", false, true, true,
       absl::StatusCode::kOk, ""},
      {"wait_no_lease",
       R"(selection { artifact_id: "a" } wait_for_completion: true lease_mode: LEASE_MODE_NO_LEASE)",
       true, true, true, absl::StatusCode::kInvalidArgument,
       "lease_mode=NO_LEASE requires wait_for_completion=false"},
      {"cpu_remote", R"(selection { artifact_id: "a" } target_device_type: DEVICE_TYPE_CPU pid: 3)",
       false, true, true, absl::StatusCode::kPermissionDenied,
       "CPU shared-memory materialization is local-only"},
      {"cpu_no_pid", R"(selection { artifact_id: "a" } target_device_type: DEVICE_TYPE_CPU)", true,
       true, true, absl::StatusCode::kInvalidArgument, "pid is required for CPU handle leases"},
      {"cpu_shm_off",
       R"(selection { artifact_id: "a" } target_device_type: DEVICE_TYPE_CPU pid: 3)", true, false,
       true, absl::StatusCode::kFailedPrecondition, "cpu_shared_memory is disabled"},
      {"cpu_no_handle_plane",
       R"(selection { artifact_id: "a" } target_device_type: DEVICE_TYPE_CPU pid: 3)", true, true,
       false, absl::StatusCode::kFailedPrecondition,
       "local handle plane is disabled (no handle leases)"},
      {"cpu_no_lease_remote",
       R"(selection { artifact_id: "a" } target_device_type: DEVICE_TYPE_CPU lease_mode: LEASE_MODE_NO_LEASE)",
       false, false, false, absl::StatusCode::kOk, ""},
      {"staged_publish",
       R"(selection { artifact_id: "a" } group_realization { enabled: true require_staged_publish: true
          version { key_reference { key: "k" } }
          group { group_kind: "tp" group_id: "g" total_parts: 1 part_id: "a" required_part_ids: "a" } })",
       true, true, true, absl::StatusCode::kFailedPrecondition,
       "group_realization.require_staged_publish requires a staged resource path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaterializeCallContext context;
    context.caller_is_local = c.local;
    context.cpu_shared_memory_enabled = c.cpu_shm;
    context.local_handle_plane_enabled = c.handle_plane;
    auto n = normalize_materialize_request(parse_text<v2::MaterializeReplicaRequest>(c.request),
                                           context, nullptr);
    EXPECT_EQ(n.status().code(), c.code);
    EXPECT_EQ(std::string(n.status().message()), c.message);
  }
}

TEST(NormalizeMaterializeTest, GroupJoinReplacesSelectionBeforeItIsChecked) {
  auto request = parse_text<v2::MaterializeReplicaRequest>(
      std::string("pid: 5 group_realization { ") + kValidGroup + " }");
  MaterializeCallContext context = local_context();
  int joins = 0;
  context.join_group = [&](const v2::GroupRealizationOptions&)
      -> absl::StatusOr<std::optional<common::v1::ArtifactSelection>> {
    ++joins;
    common::v1::ArtifactSelection frozen;
    frozen.set_artifact_id("mi2:frozen");
    return frozen;
  };
  auto n = normalize_materialize_request(request, context, nullptr);
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_EQ(joins, 1);
  EXPECT_EQ(n->selection.artifact_id(), "mi2:frozen");
}

TEST(ReplicaOperationErrorTest, CodeNamesAndRetryability) {
  struct Case {
    absl::Status status;
    const char* code;
    bool retryable;
  };
  const Case cases[] = {
      {absl::UnavailableError("u"), "UNAVAILABLE", true},
      {absl::FailedPreconditionError("f"), "FAILED_PRECONDITION", false},
      {absl::DeadlineExceededError("d"), "DEADLINE_EXCEEDED", true},
      {absl::OutOfRangeError("o"), "OUT_OF_RANGE", false},
      {absl::DataLossError("l"), "DATA_LOSS", false},
      {absl::UnknownError("x"), "UNKNOWN", false},
      {absl::Status(static_cast<absl::StatusCode>(17), "beyond"), "UNKNOWN", false},
      {absl::Status(static_cast<absl::StatusCode>(-1), "below"), "UNKNOWN", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const v2::ReplicaOperationError e = replica_operation_error(c.status);
    EXPECT_EQ(e.status_code(), c.code);
    EXPECT_EQ(e.retryable(), c.retryable);
    EXPECT_EQ(e.message(), c.status.message());
  }
  EXPECT_EQ(validate_replica_ticket(v2::ReplicaTicket()).message(),
            "ticket.replica_uuid is required");
  EXPECT_EQ(validate_register_group_version_set(
                parse_text<v2::RegisterGroupVersionSetRequest>(
                    "realization_kind: GROUP_REALIZATION_KIND_SAME_SELECTION"))
                .message(),
            "parts must not be empty");
}

}  // namespace
}  // namespace marrowgate::daemon::wire
