/*
 * Pins down how source policies, collective load groups, execution topologies and collective
 * policies are resolved, including the exact error texts that callers receive. Most tests run a
 * table in which each row holds the input and either the expected value or the expected message,
 * with a trace naming the failing row. Protobuf messages are built directly, so the tables can
 * also hold absent fields and enum numbers that the API does not define.
 */
#include "daemon/service/materialization/realization/source_policy.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace marrowgate::daemon::controller_realization {
namespace {

namespace v2 = ::marrowgate::daemon::v2;

// Covers three outcomes: missing or unknown preferences fall back to AUTO, a preference whose
// source is allowed is kept, and a preference for a forbidden source is refused. The topology,
// name, flag and placement are the same in each row, since they should pass through whatever the
// policy says.
TEST(ResolveSourcePolicyTest, DefaultsPreferencesAndRefusals) {
  struct Case {
    const char* name;
    // An empty optional stands for a request without any policy and is passed on as a null
    // pointer.
    std::optional<v2::SourcePolicy> policy;
    uint8_t preference;
    // In rows with an error these expected flags are placeholders that the loop never reads.
    bool allow_p2p, allow_disk;
    const char* error;  // nullptr: resolves
  };
  // Sets an allow flag only when a value is given, because an unset flag and an explicit false
  // mean different things: unset resolves to allowed, as the unspecified row shows with both flags
  // true.
  auto policy = [](v2::SourcePreference preference, std::optional<bool> p2p,
                   std::optional<bool> disk) {
    v2::SourcePolicy p;
    p.set_preference(preference);
    if (p2p.has_value()) p.set_allow_p2p(*p2p);
    if (disk.has_value()) p.set_allow_disk(*disk);
    return p;
  };
  const Case cases[] = {
      {"absent", std::nullopt, v2::SOURCE_PREFERENCE_AUTO, true, true, nullptr},
      {"unspecified", policy(v2::SOURCE_PREFERENCE_UNSPECIFIED, {}, {}), v2::SOURCE_PREFERENCE_AUTO,
       true, true, nullptr},
      {"unknown_value", policy(static_cast<v2::SourcePreference>(9), {}, {}),
       v2::SOURCE_PREFERENCE_AUTO, true, true, nullptr},
      {"p2p_without_disk", policy(v2::SOURCE_PREFERENCE_PREFER_P2P, {}, false),
       v2::SOURCE_PREFERENCE_PREFER_P2P, true, false, nullptr},
      // AUTO contradicts nothing, even with both sources off.
      {"auto_nothing_allowed", policy(v2::SOURCE_PREFERENCE_AUTO, false, false),
       v2::SOURCE_PREFERENCE_AUTO, false, false, nullptr},
      {"p2p_disallowed", policy(v2::SOURCE_PREFERENCE_PREFER_P2P, false, {}), 0, false, false,
       "source_policy disallows P2P but preference=PREFER_P2P was requested"},
      {"disk_disallowed", policy(v2::SOURCE_PREFERENCE_PREFER_DISK, {}, false), 0, false, false,
       "source_policy disallows disk but preference=PREFER_DISK was requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutionTopology topology;
    topology.collective_load_group = CollectiveLoadGroupRef{"g", 2, 1};
    topology.source_locality = 2;
    topology.source_sharing_domain = "rack-1";
    // The topology goes in as a copy, so the local one keeps its group and can be compared with
    // the result below.
    absl::StatusOr<ResolvedSourcePolicy> resolved =
        resolve_source_policy(c.policy.has_value() ? &*c.policy : nullptr, topology, "src",
                              /*caller_flag=*/1, v2::TRANSFORM_PLACEMENT_CLIENT);
    if (c.error != nullptr) {
      EXPECT_EQ(resolved.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(resolved.status().message(), c.error);
      // A refused row has no value, and reading one from a failed StatusOr would end the test
      // program.
      continue;
    }
    ASSERT_TRUE(resolved.ok()) << resolved.status();
    EXPECT_EQ(resolved->preference, c.preference);
    EXPECT_EQ(resolved->allow_p2p, c.allow_p2p);
    EXPECT_EQ(resolved->allow_disk, c.allow_disk);
    // The topology fields must arrive unchanged even under AUTO with both sources off, because the
    // policy check and the topology do not affect each other.
    EXPECT_EQ(resolved->collective_load_group, topology.collective_load_group);
    EXPECT_EQ(resolved->source_locality, 2u);
    EXPECT_EQ(resolved->source_sharing_domain, "rack-1");
    EXPECT_EQ(resolved->source_name, "src");
    EXPECT_EQ(resolved->caller_flag, 1);
    EXPECT_EQ(resolved->transform_placement, v2::TRANSFORM_PLACEMENT_CLIENT);
  }
  // Calling the check directly with another name shows that the start of the message comes from
  // the argument and is not fixed to source_policy.
  EXPECT_EQ(validate_source_preference(v2::SOURCE_PREFERENCE_PREFER_DISK, true, false, "policy")
                .message(),
            "policy disallows disk but preference=PREFER_DISK was requested");
}

// Runs each group through both entry points, which share the validity rule but differ in the
// outcome: the direct conversion drops an invalid group silently, while topology resolution turns
// it into an error.
TEST(CollectiveLoadGroupTest, InvalidGroupsAreDroppedOrRefused) {
  struct Case {
    const char* name;
    const char* group_id;
    uint32_t world_size, rank;
    bool valid;
  };
  // The rows sit on the edges of the rule. Ranks count from zero, so 3 is the last valid rank in a
  // world of 4 and 4 is the first invalid one, and a world of one is too small to be a group.
  const Case cases[] = {
      {"valid", "g", 4, 3, true},
      {"rank_equals_world", "g", 4, 4, false},
      {"world_of_one", "g", 1, 0, false},
      {"no_id", "", 4, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::CollectiveLoadGroup group;
    group.set_group_id(c.group_id);
    group.set_world_size(c.world_size);
    group.set_rank(c.rank);
    std::optional<CollectiveLoadGroupRef> from_request = collective_load_group_from_request(&group);
    EXPECT_EQ(from_request.has_value(), c.valid);

    v2::SourceExecutionTopology topology;
    *topology.mutable_collective_load_group() = group;
    // The host limit of 4 equals the valid row's world size, so that row also shows that a group
    // may use every GPU the host has.
    absl::StatusOr<ExecutionTopology> resolved = resolve_execution_topology(&topology, 4);
    if (c.valid) {
      ASSERT_TRUE(resolved.ok());
      EXPECT_EQ(resolved->collective_load_group,
                (CollectiveLoadGroupRef{c.group_id, c.world_size, c.rank}));
    } else {
      EXPECT_EQ(resolved.status().message(), "execution_topology.collective_load_group is invalid");
    }
  }
  EXPECT_FALSE(collective_load_group_from_request(nullptr).has_value());

  // A group of more members than the host's GPUs is refused before anything is made for it.
  v2::SourceExecutionTopology huge;
  v2::CollectiveLoadGroup* group = huge.mutable_collective_load_group();
  group->set_group_id("g");
  // The largest 32-bit number, with a rank one below it, still forms a valid group. The refusal
  // must therefore come from the size check; a rank equal to the world size would have stopped
  // earlier with the general invalid message.
  group->set_world_size(4294967295u);
  group->set_rank(4294967294u);
  const absl::StatusOr<ExecutionTopology> refused = resolve_execution_topology(&huge, 4);
  EXPECT_EQ(refused.status(), absl::InvalidArgumentError(
                                  "execution_topology.collective_load_group.world_size=4294967295 "
                                  "exceeds the 4 GPUs this host can join"));
}

TEST(ResolveExecutionTopologyTest, LocalityAndSharingDomain) {
  // A null topology is a normal request, not an error, and resolves to the default record whatever
  // the GPU limit.
  absl::StatusOr<ExecutionTopology> none = resolve_execution_topology(nullptr, 4);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, ExecutionTopology{});

  struct Case {
    v2::SourceLocality locality;
    uint32_t want;
  };
  // Three inputs share the result 0: UNSPECIFIED, AUTO and the undefined 9. Only the two named
  // localities get numbers of their own.
  for (const Case& c :
       {Case{v2::SOURCE_LOCALITY_UNSPECIFIED, 0}, Case{v2::SOURCE_LOCALITY_AUTO, 0},
        Case{v2::SOURCE_LOCALITY_HOST_LOCAL, 1}, Case{v2::SOURCE_LOCALITY_SHARED_SOURCE, 2},
        Case{static_cast<v2::SourceLocality>(9), 0}}) {
    SCOPED_TRACE(c.locality);
    v2::SourceExecutionTopology topology;
    topology.set_source_locality(c.locality);
    // The status is not checked first, since a topology without a group has nothing that
    // resolution could refuse.
    EXPECT_EQ(resolve_execution_topology(&topology, 4)->source_locality, c.want);
  }
  v2::SourceExecutionTopology topology;
  topology.set_source_sharing_domain("");  // present but empty counts as absent
  EXPECT_FALSE(resolve_execution_topology(&topology, 4)->source_sharing_domain.has_value());
  // The same message is reused, so this also shows that a later non-empty value is picked up.
  topology.set_source_sharing_domain("rack");
  EXPECT_EQ(resolve_execution_topology(&topology, 4)->source_sharing_domain, "rack");
}

// Crosses each policy with the presence of a group. UNSPECIFIED adapts to the group, whereas an
// explicit choice is either kept or refused and never changed into another policy:
// DISABLE_COLLECTIVE conflicts with a group, and REQUIRE_COLLECTIVE cannot do without one.
TEST(ResolveCollectivePolicyTest, AgainstTheGroup) {
  struct Case {
    uint32_t requested;
    bool group;
    // Rows with an error leave this at 0, and the loop does not compare it there.
    uint32_t want;      // when ok
    const char* error;  // nullptr: ok
  };
  const Case cases[] = {
      {v2::COLLECTIVE_POLICY_UNSPECIFIED, true, v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST, nullptr},
      {v2::COLLECTIVE_POLICY_UNSPECIFIED, false, v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE, nullptr},
      {v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE, true, 0,
       "collective_policy=disable_collective conflicts with a collective_load_group"},
      {v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE, false, v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE,
       nullptr},
      {v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE, true, v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE,
       nullptr},
      {v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST, true, v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST,
       nullptr},
      {v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE, false, 0,
       "collective_policy requires execution_topology.collective_load_group"},
      // A value the API does not define is taken as given under a group, refused without one.
      {7, true, 7, nullptr},
      {7, false, 0, "collective_policy requires execution_topology.collective_load_group"},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the trace is put together from the two inputs that identify them.
    SCOPED_TRACE(testing::Message() << c.requested << " group=" << c.group);
    ExecutionTopology topology;
    // Only the presence of the group matters to the policy, so one small valid group serves all
    // rows.
    if (c.group) topology.collective_load_group = CollectiveLoadGroupRef{"g", 2, 0};
    absl::StatusOr<uint32_t> policy = resolve_collective_policy(c.requested, topology);
    if (c.error == nullptr) {
      ASSERT_TRUE(policy.ok()) << policy.status();
      EXPECT_EQ(*policy, c.want);
    } else {
      EXPECT_EQ(policy.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(policy.status().message(), c.error);
    }
  }
  EXPECT_TRUE(is_collective_capable(v2::COLLECTIVE_POLICY_REQUIRE_COLLECTIVE));
  EXPECT_TRUE(is_collective_capable(v2::COLLECTIVE_POLICY_COLLECTIVE_FIRST));
  EXPECT_FALSE(is_collective_capable(v2::COLLECTIVE_POLICY_DISABLE_COLLECTIVE));
  // An unresolved policy does not count as capable, so the question has to be asked after
  // resolution, when UNSPECIFIED has become one of the other values.
  EXPECT_FALSE(is_collective_capable(v2::COLLECTIVE_POLICY_UNSPECIFIED));
}

}  // namespace
}  // namespace marrowgate::daemon::controller_realization
