/*
 * Checks how source policies resolve and which contradictions are refused, then how the manifest
 * carrier is named and its expectations compared. Both tests mix a table of cases with single
 * checks on exact texts. Policies are written as protobuf text or built with setters, so unset
 * fields stay distinct from explicit false.
 */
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
  // The forbidden rows omit the last three values, which are zero-filled and not read after an
  // error. Forbidding both sources is still OK under AUTO, since only a named preference can
  // conflict.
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
    // Declared outside the condition so that its address stays valid for the call. The row without
    // a policy passes nullptr, which keeps it apart from the row with an empty policy.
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
  // No field name is passed, so the text starts with the default "source_policy".
  EXPECT_EQ(resolve_source_policy(&p2p).status().message(),
            "source_policy disallows P2P but preference=PREFER_P2P was requested");
}

TEST(ServingArtifactPolicyTest, ManifestCarrierAndExpectations) {
  // A default policy asks for no manifest check, yet it still resolves to a carrier, the default
  // tensor.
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
    // This holds for the malformed references too, since any non-empty one requires the check; the
    // next call judges the form.
    EXPECT_TRUE(serving_manifest_check_required(policy));
    EXPECT_EQ(serving_manifest_tensor(policy).status().code(), c.code);
  }

  v2::ServingArtifactRuntimePolicy policy;
  policy.set_expected_serving_build_digest("b1");
  policy.set_expected_topology_admission_digest("t1");
  EXPECT_TRUE(check_serving_manifest_expectations(policy, {"any", "b1", "t1"}).ok());
  // Only the topology digest differs, "t2" against "t1". The empty representation hash is no
  // mismatch, as the policy expects none.
  const absl::Status topology = check_serving_manifest_expectations(policy, {"", "b1", "t2"});
  EXPECT_EQ(topology.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(topology.message(),
            "serving artifact manifest topology_admission_digest does not match the expected "
            "topology");
}

}  // namespace
}  // namespace marrowgate::daemon::wire
