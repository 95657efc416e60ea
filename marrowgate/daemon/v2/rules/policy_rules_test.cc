#include "marrowgate/daemon/v2/rules/policy_rules.h"

#include <string>

#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/testing_text.h"

namespace marrowgate::daemon::wire {
namespace {

using testing::parse_text;

TEST(SourcePolicyTest, ResolvesPreferenceAndRefusesForbiddenPreference) {
  struct Case {
    const char* name;
    const char* policy;  // nullptr: no policy
    absl::StatusCode code;
    v2::SourcePreference preference;
    bool allow_p2p, allow_disk;
  };
  const Case cases[] = {
      {"absent", nullptr, absl::StatusCode::kOk, v2::SOURCE_PREFERENCE_AUTO, true, true},
      {"empty", "", absl::StatusCode::kOk, v2::SOURCE_PREFERENCE_AUTO, true, true},
      {"unspecified_reads_auto", "preference: SOURCE_PREFERENCE_UNSPECIFIED", absl::StatusCode::kOk,
       v2::SOURCE_PREFERENCE_AUTO, true, true},
      {"p2p_explicitly_false", "allow_p2p: false", absl::StatusCode::kOk,
       v2::SOURCE_PREFERENCE_AUTO, false, true},
      {"auto_with_nothing_allowed", "allow_p2p: false allow_disk: false", absl::StatusCode::kOk,
       v2::SOURCE_PREFERENCE_AUTO, false, false},
      {"prefer_disk_kept", "preference: SOURCE_PREFERENCE_PREFER_DISK", absl::StatusCode::kOk,
       v2::SOURCE_PREFERENCE_PREFER_DISK, true, true},
      {"prefer_disk_forbidden", "preference: SOURCE_PREFERENCE_PREFER_DISK allow_disk: false",
       absl::StatusCode::kInvalidArgument},
      {"prefer_p2p_forbidden", "preference: SOURCE_PREFERENCE_PREFER_P2P allow_p2p: false",
       absl::StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::SourcePolicy policy;
    if (c.policy != nullptr) policy = parse_text<v2::SourcePolicy>(c.policy);
    absl::StatusOr<ResolvedSourcePolicy> r =
        resolve_source_policy(c.policy != nullptr ? &policy : nullptr);
    ASSERT_EQ(r.status().code(), c.code) << r.status();
    if (!r.ok()) continue;
    EXPECT_EQ(r->preference, c.preference);
    EXPECT_EQ(r->allow_p2p, c.allow_p2p);
    EXPECT_EQ(r->allow_disk, c.allow_disk);
  }
  v2::SourcePolicy p2p =
      parse_text<v2::SourcePolicy>("preference: SOURCE_PREFERENCE_PREFER_P2P allow_p2p: false");
  EXPECT_EQ(resolve_source_policy(&p2p).status().message(),
            "source_policy disallows P2P but preference=PREFER_P2P was requested");
}

TEST(StorePolicyTest, ValidityRulesInOrder) {
  struct Case {
    const char* name;
    const char* policy;
    const char* error;  // "" when valid
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"profile_and_lists", "profile: POLICY_PROFILE_CACHE may { tier: POLICY_TIER_STABLE_DRAM }",
       "profile cannot be set when must/should/may are provided"},
      {"tier_missing", "should { }", "tier must be specified"},
      {"tier_unknown", "should { tier: 7 }", "unsupported policy tier"},
      {"disk_local_scope_first",
       "should { tier: POLICY_TIER_SHARED_DISK scope: POLICY_SCOPE_LOCAL retention_policy: "
       "RETENTION_POLICY_PINNED }",
       "shared_disk scope must be any"},
      {"disk_retention", "should { tier: POLICY_TIER_SHARED_DISK retention_ttl_ms: 0 }",
       "shared_disk does not support retention_policy or retention_ttl_ms"},
      {"disk_two_copies", "must { tier: POLICY_TIER_SHARED_DISK min_replicas: 2 }",
       "shared_disk min_replicas must be 1"},
      {"dram_two_copies", "may { tier: POLICY_TIER_STABLE_DRAM min_replicas: 2 }",
       "stable_dram min_replicas must be 1"},
      {"ttl_zero",
       "may { tier: POLICY_TIER_STABLE_DRAM retention_policy: RETENTION_POLICY_TTL "
       "retention_ttl_ms: 0 }",
       "retention_policy=ttl requires retention_ttl_ms"},
      {"ttl_without_policy", "may { tier: POLICY_TIER_STABLE_DRAM retention_ttl_ms: 5 }",
       "retention_ttl_ms is only valid when retention_policy=ttl"},
      {"remote_retention",
       "may { tier: POLICY_TIER_STABLE_DRAM scope: POLICY_SCOPE_REMOTE retention_policy: "
       "RETENTION_POLICY_BEST_EFFORT }",
       "retention_policy is only valid for local stable_dram"},
      {"must_dram_unpinned", "must { tier: POLICY_TIER_STABLE_DRAM }",
       "must local stable_dram requires retention_policy=pinned"},
      {"should_dram_unpinned", "should { tier: POLICY_TIER_STABLE_DRAM }", ""},
      {"must_remote_dram", "must { tier: POLICY_TIER_STABLE_DRAM scope: POLICY_SCOPE_REMOTE }", ""},
      {"must_unknown_scope_dram", "must { tier: POLICY_TIER_STABLE_DRAM scope: 9 }", ""},
      {"must_checked_before_should", "should { tier: 9 } must { tier: POLICY_TIER_STABLE_DRAM }",
       "must local stable_dram requires retention_policy=pinned"},
      {"spill_durable", "profile: POLICY_PROFILE_DURABLE overflow_policy: OVERFLOW_POLICY_SPILL",
       ""},
      {"spill_cache", "profile: POLICY_PROFILE_CACHE overflow_policy: OVERFLOW_POLICY_SPILL",
       "overflow_policy=spill requires shared_disk in must or should"},
      {"spill_disk_may_only",
       "may { tier: POLICY_TIER_SHARED_DISK } overflow_policy: OVERFLOW_POLICY_SPILL",
       "overflow_policy=spill requires shared_disk in must or should"},
      {"spill_disk_should",
       "should { tier: POLICY_TIER_SHARED_DISK } overflow_policy: OVERFLOW_POLICY_SPILL", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status s = validate_store_policy(parse_text<v2::StorePolicy>(c.policy));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(s.ok()) << s;
    } else {
      EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(s.message(), c.error);
    }
  }
}

TEST(StorePolicyTest, ResolvesProfilesAndLists) {
  const StoreRequirements none = resolve_store_policy(nullptr);
  EXPECT_EQ(none.local_stable_dram, TierStrength::kMay);
  EXPECT_EQ(none.shared_disk, TierStrength::kNone);
  EXPECT_EQ(none.overflow, v2::OVERFLOW_POLICY_EVICT);

  const v2::StorePolicy cold = parse_text<v2::StorePolicy>("profile: POLICY_PROFILE_COLD");
  const StoreRequirements c = resolve_store_policy(&cold);
  EXPECT_EQ(c.shared_disk, TierStrength::kMust);
  EXPECT_EQ(c.local_retention, v2::RETENTION_POLICY_TTL);
  EXPECT_EQ(c.local_retention_ttl_ms, 60000u);

  const v2::StorePolicy pinned = parse_text<v2::StorePolicy>(
      "profile: POLICY_PROFILE_PINNED overflow_policy: OVERFLOW_POLICY_EVICT");
  const StoreRequirements p = resolve_store_policy(&pinned);
  EXPECT_EQ(p.local_stable_dram, TierStrength::kMust);
  EXPECT_EQ(p.overflow, v2::OVERFLOW_POLICY_EVICT);  // explicit overrides the profile's reject

  // With lists, the lists alone apply; ANY counts locally and remotely.
  const v2::StorePolicy lists = parse_text<v2::StorePolicy>(
      "must { tier: POLICY_TIER_STABLE_DRAM scope: POLICY_SCOPE_ANY retention_policy: "
      "RETENTION_POLICY_PINNED } may { tier: POLICY_TIER_SHARED_DISK }");
  const StoreRequirements l = resolve_store_policy(&lists);
  EXPECT_EQ(l.local_stable_dram, TierStrength::kMust);
  EXPECT_EQ(l.remote_stable_dram, TierStrength::kMust);
  EXPECT_EQ(l.shared_disk, TierStrength::kMay);
  EXPECT_EQ(l.local_retention, v2::RETENTION_POLICY_PINNED);
  EXPECT_EQ(l.overflow, v2::OVERFLOW_POLICY_EVICT);

  // Among entries of the strongest level the strongest retention wins, then the longest TTL,
  // whatever their order.
  const v2::StorePolicy ttls = parse_text<v2::StorePolicy>(
      "may { tier: POLICY_TIER_STABLE_DRAM retention_policy: RETENTION_POLICY_PINNED } "
      "should { tier: POLICY_TIER_STABLE_DRAM retention_policy: RETENTION_POLICY_BEST_EFFORT } "
      "should { tier: POLICY_TIER_STABLE_DRAM retention_policy: RETENTION_POLICY_TTL "
      "retention_ttl_ms: 1000 } "
      "should { tier: POLICY_TIER_STABLE_DRAM retention_policy: RETENTION_POLICY_TTL "
      "retention_ttl_ms: 9000 } layout: POLICY_LAYOUT_UNSHARDED");
  const StoreRequirements t = resolve_store_policy(&ttls);
  EXPECT_EQ(t.local_stable_dram, TierStrength::kShould);
  EXPECT_EQ(t.local_retention, v2::RETENTION_POLICY_TTL);
  EXPECT_EQ(t.local_retention_ttl_ms, 9000u);
  EXPECT_TRUE(t.local_retention_ttl_set);
  EXPECT_EQ(t.layout, v2::POLICY_LAYOUT_UNSHARDED);
  EXPECT_TRUE(c.local_retention_ttl_set);
  EXPECT_FALSE(none.local_retention_ttl_set);
  EXPECT_FALSE(p.local_retention_ttl_set);
}

TEST(ServingArtifactPolicyTest, ManifestCarrierAndExpectations) {
  EXPECT_FALSE(serving_manifest_check_required(v2::ServingArtifactRuntimePolicy()));
  EXPECT_EQ(*serving_manifest_tensor(v2::ServingArtifactRuntimePolicy()),
            "__marrowgate_meta__.manifest_json");

  struct Case {
    const char* ref;
    absl::StatusCode code;
  };
  const Case cases[] = {{"tensor:m.json", absl::StatusCode::kOk},
                        {"tensor:", absl::StatusCode::kInvalidArgument},
                        {"file:/x", absl::StatusCode::kUnimplemented}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    v2::ServingArtifactRuntimePolicy policy;
    policy.set_serving_manifest_ref(c.ref);
    EXPECT_TRUE(serving_manifest_check_required(policy));
    EXPECT_EQ(serving_manifest_tensor(policy).status().code(), c.code);
  }

  v2::ServingArtifactRuntimePolicy policy;
  policy.set_expected_serving_build_digest("b1");
  policy.set_expected_topology_admission_digest("t1");
  EXPECT_TRUE(check_serving_manifest_expectations(policy, {"any", "b1", "t1"}).ok());
  const absl::Status topology = check_serving_manifest_expectations(policy, {"", "b1", "t2"});
  EXPECT_EQ(topology.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(topology.message(),
            "serving artifact manifest topology_admission_digest does not match the expected "
            "topology");
}

}  // namespace
}  // namespace marrowgate::daemon::wire
