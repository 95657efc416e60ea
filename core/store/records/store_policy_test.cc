/*
 * Checks policy normalization with tables of text-format policies, then the reduction to a stable
 * requirement and the log names. Each row is parsed, run through normalize_store_policy and
 * compared with its expected record or error text, and SCOPED_TRACE puts the row's name into a
 * failure. The first table compares resolved values field by field; the second looks only at the
 * status, to pin each rule and the order of the checks. The tests share no mutable state, so they
 * can run in any order.
 */
#include "core/store/records/store_policy.h"

#include <optional>
#include <string>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/testing_text.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::store {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
using ::marrowgate::daemon::wire::testing::parse_text;
using L = RequirementLevel;
using R = StableRetention;
using O = StableOverflow;

// Expected by the two rows of the first table whose spill has no disk at SHOULD or above: the WARM
// profile and the may-only disk.
constexpr char kSpillNeedsDisk[] = "overflow_policy=spill requires shared_disk in must or should";

// The expected record, in the field order of ResolvedStorePolicy. Rows fill it by position, so
// moving a field here changes the meaning of every row. Rows that expect an error leave it out,
// and it is then not read.
struct Want {
  L local, remote, disk;
  R retention;
  uint64_t ttl_ms;
  bool has_ttl;
  O overflow;
  int32_t layout;
};

// Covers both ways to state a policy, by profile and by lists, and what happens where they meet an
// explicit overflow, an unknown number or competing entries for the same tier.
TEST(NormalizeStorePolicyTest, NormalizesProfilesAndTierLists) {
  struct Case {
    const char* name;
    // Null and "" are different inputs. Null passes no policy and brings back a time to live of 0;
    // "" parses to an empty message, which takes the CACHE defaults and brings back 60000.
    const char* policy;  // nullptr: no policy
    const char* error;   // "" when valid
    Want want;
  };
  // In weaker_entry_loses the should entry with scope ANY sets the local copy to kShould, TTL and
  // 5000 ms, and the remote level to kShould. The may entry is pinned, but its level 1 is below 2,
  // so its stronger retention is never weighed. In weaker_retention_same_level_kept both entries
  // are MAY: best effort does not displace TTL 1000, yet the second entry, having no scope, still
  // raises the remote level to kMay.
  const Case cases[] = {
      {"absent",
       nullptr,
       "",
       {L::kMay, L::kNone, L::kNone, R::kBestEffort, 0, false, O::kEvict, 1}},
      {"empty_is_cache",
       "",
       "",
       {L::kMay, L::kNone, L::kNone, R::kBestEffort, 60000, false, O::kEvict, 1}},
      {"ha",
       "profile: POLICY_PROFILE_HA",
       "",
       {L::kShould, L::kShould, L::kMust, R::kBestEffort, 60000, false, O::kEvict, 1}},
      {"cold_has_ttl",
       "profile: POLICY_PROFILE_COLD",
       "",
       {L::kShould, L::kNone, L::kMust, R::kTtl, 60000, true, O::kEvict, 1}},
      {"pinned_rejects",
       "profile: POLICY_PROFILE_PINNED layout: POLICY_LAYOUT_SHARDED",
       "",
       {L::kMust, L::kNone, L::kNone, R::kPinned, 60000, false, O::kReject, 3}},
      {"warm_evict_overrides",
       "profile: POLICY_PROFILE_WARM overflow_policy: OVERFLOW_POLICY_EVICT",
       "",
       {L::kShould, L::kNone, L::kNone, R::kBestEffort, 60000, false, O::kEvict, 1}},
      {"unknown_overflow_keeps_the_default",
       "profile: POLICY_PROFILE_PINNED overflow_policy: 7",
       "",
       {L::kMust, L::kNone, L::kNone, R::kPinned, 60000, false, O::kReject, 1}},
      {"warm_spill", "profile: POLICY_PROFILE_WARM overflow_policy: OVERFLOW_POLICY_SPILL",
       kSpillNeedsDisk},
      {"durable_spill",
       "profile: POLICY_PROFILE_DURABLE overflow_policy: OVERFLOW_POLICY_SPILL",
       "",
       {L::kShould, L::kNone, L::kMust, R::kBestEffort, 60000, false, O::kSpill, 1}},
      {"profile_and_lists", "profile: POLICY_PROFILE_HA should { tier: POLICY_TIER_SHARED_DISK }",
       "profile cannot be set when must/should/may are provided"},
      {"must_local_unpinned", "must { tier: POLICY_TIER_STABLE_DRAM scope: POLICY_SCOPE_LOCAL }",
       "must local stable_dram requires retention_policy=pinned"},
      {"must_local_pinned",
       "must { tier: POLICY_TIER_STABLE_DRAM scope: POLICY_SCOPE_LOCAL retention_policy: "
       "RETENTION_POLICY_PINNED }",
       "",
       {L::kMust, L::kNone, L::kNone, R::kPinned, 0, false, O::kEvict, 1}},
      {"weaker_entry_loses",
       "should { tier: POLICY_TIER_STABLE_DRAM scope: POLICY_SCOPE_ANY retention_policy: "
       "RETENTION_POLICY_TTL retention_ttl_ms: 5000 } may { tier: POLICY_TIER_STABLE_DRAM scope: "
       "POLICY_SCOPE_LOCAL retention_policy: RETENTION_POLICY_PINNED }",
       "",
       {L::kShould, L::kShould, L::kNone, R::kTtl, 5000, true, O::kEvict, 1}},
      {"longest_ttl",
       "should { tier: POLICY_TIER_STABLE_DRAM scope: POLICY_SCOPE_LOCAL retention_policy: "
       "RETENTION_POLICY_TTL retention_ttl_ms: 1000 } should { tier: POLICY_TIER_STABLE_DRAM "
       "scope: POLICY_SCOPE_LOCAL retention_policy: RETENTION_POLICY_TTL retention_ttl_ms: 9000 }",
       "",
       {L::kShould, L::kNone, L::kNone, R::kTtl, 9000, true, O::kEvict, 1}},
      {"stronger_retention_same_level",
       "should { tier: POLICY_TIER_STABLE_DRAM scope: POLICY_SCOPE_LOCAL retention_policy: "
       "RETENTION_POLICY_TTL retention_ttl_ms: 1000 } should { tier: POLICY_TIER_STABLE_DRAM "
       "scope: POLICY_SCOPE_LOCAL retention_policy: RETENTION_POLICY_PINNED }",
       "",
       {L::kShould, L::kNone, L::kNone, R::kPinned, 0, false, O::kEvict, 1}},
      {"unknown_retention_is_best_effort_and_loses_to_pinned",
       "should { tier: POLICY_TIER_STABLE_DRAM scope: POLICY_SCOPE_LOCAL retention_policy: "
       "RETENTION_POLICY_PINNED } should { tier: POLICY_TIER_STABLE_DRAM scope: "
       "POLICY_SCOPE_LOCAL retention_policy: 7 }",
       "",
       {L::kShould, L::kNone, L::kNone, R::kPinned, 0, false, O::kEvict, 1}},
      {"weaker_retention_same_level_kept",
       "may { tier: POLICY_TIER_STABLE_DRAM scope: POLICY_SCOPE_LOCAL retention_policy: "
       "RETENTION_POLICY_TTL retention_ttl_ms: 1000 } may { tier: POLICY_TIER_STABLE_DRAM }",
       "",
       {L::kMay, L::kMay, L::kNone, R::kTtl, 1000, true, O::kEvict, 1}},
      {"may_disk_spill",
       "may { tier: POLICY_TIER_SHARED_DISK } overflow_policy: OVERFLOW_POLICY_SPILL",
       kSpillNeedsDisk},
      {"should_disk_spill",
       "should { tier: POLICY_TIER_SHARED_DISK } overflow_policy: OVERFLOW_POLICY_SPILL",
       "",
       {L::kNone, L::kNone, L::kShould, R::kBestEffort, 0, false, O::kSpill, 1}},
      {"lists_reject",
       "may { tier: POLICY_TIER_SHARED_DISK } overflow_policy: "
       "OVERFLOW_POLICY_REJECT",
       "",
       {L::kNone, L::kNone, L::kMay, R::kBestEffort, 0, false, O::kReject, 1}},
      {"unknown_scope_asks_nothing",
       "must { tier: POLICY_TIER_STABLE_DRAM scope: 9 }",
       "",
       {L::kNone, L::kNone, L::kNone, R::kBestEffort, 0, false, O::kEvict, 1}},
      {"layout_unknown",
       "layout: 7",
       "",
       {L::kMay, L::kNone, L::kNone, R::kBestEffort, 60000, false, O::kEvict, 1}},
      {"layout_unspecified_lists",
       "layout: POLICY_LAYOUT_UNSPECIFIED may { tier: "
       "POLICY_TIER_SHARED_DISK }",
       "",
       {L::kNone, L::kNone, L::kMay, R::kBestEffort, 0, false, O::kEvict, 1}},
      {"layout_unsharded",
       "layout: POLICY_LAYOUT_UNSHARDED",
       "",
       {L::kMay, L::kNone, L::kNone, R::kBestEffort, 60000, false, O::kEvict, 2}},
      {"pinned_explicit_evict",
       "profile: POLICY_PROFILE_PINNED overflow_policy: OVERFLOW_POLICY_EVICT",
       "",
       {L::kMust, L::kNone, L::kNone, R::kPinned, 60000, false, O::kEvict, 1}},
      {"must_any_counts_locally_and_remotely",
       "must { tier: POLICY_TIER_STABLE_DRAM scope: POLICY_SCOPE_ANY retention_policy: "
       "RETENTION_POLICY_PINNED } may { tier: POLICY_TIER_SHARED_DISK }",
       "",
       {L::kMust, L::kMust, L::kMay, R::kPinned, 0, false, O::kEvict, 1}},
      {"tier_missing", "may { }", "tier must be specified"},
      {"remote_retention",
       "should { tier: POLICY_TIER_STABLE_DRAM scope: POLICY_SCOPE_REMOTE retention_ttl_ms: 5 "
       "retention_policy: RETENTION_POLICY_TTL }",
       "retention_policy is only valid for local stable_dram"},
  };
  // A failed EXPECT lets the loop go on, so one run can report several wrong rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty for a row without a policy, which the call below turns into a null pointer;
    // otherwise it owns the message that the pointer refers to.
    std::optional<v2::StorePolicy> policy;
    if (c.policy != nullptr) policy = parse_text<v2::StorePolicy>(c.policy);
    const absl::StatusOr<ResolvedStorePolicy> r =
        normalize_store_policy(policy.has_value() ? &*policy : nullptr);
    if (std::string(c.error) != "") {
      // Compares code and message in one step. The row ends here because a failed result holds no
      // record to read.
      EXPECT_EQ(r.status(), absl::InvalidArgumentError(c.error));
      continue;
    }
    // An assertion, since the lines below dereference the result. A failure leaves the whole test,
    // so later rows do not run.
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->local_stable_dram, c.want.local);
    EXPECT_EQ(r->remote_stable_dram, c.want.remote);
    EXPECT_EQ(r->shared_disk, c.want.disk);
    EXPECT_EQ(r->retention, c.want.retention);
    // Compared even where has_ttl is false. That pins the 60000 ms that profiles carry unused and
    // the 0 that lists without a TTL entry leave.
    EXPECT_EQ(r->retention_ttl_ms, c.want.ttl_ms);
    EXPECT_EQ(r->has_retention_ttl, c.want.has_ttl);
    EXPECT_EQ(r->overflow, c.want.overflow);
    // Layout is compared as the schema's number: 1 for AUTO, 2 for UNSHARDED, 3 for SHARDED.
    EXPECT_EQ(r->layout, c.want.layout);
  }
}

// Every validation rule of a store policy, each refused with its own text, in the order they are
// checked (a later rule never hides an earlier one).
TEST(NormalizeStorePolicyTest, RefusesEachRuleInOrder) {
  // Rows without an error mark where a rule stops. An unpinned stable-DRAM entry is refused in
  // must, yet accepted in should, and accepted in must when its scope is remote or unknown.
  struct Case {
    const char* name;
    const char* policy;
    const char* error;  // "" when valid
  };
  // Rows that break two rules show the order. disk_local_scope_first has both a wrong scope and a
  // retention and gets the scope text. must_checked_before_should writes its unknown should tier
  // first, but the message keeps each list apart and must is checked first, so the pinning text
  // comes back. disk_retention sets the time to live to an explicit 0, which is refused because
  // presence is what counts.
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
    // This table has no row without a policy, so the address of a plain message is enough.
    const v2::StorePolicy policy = parse_text<v2::StorePolicy>(c.policy);
    // Only the status is kept; the resolved values are the first table's concern.
    const absl::Status s = normalize_store_policy(&policy).status();
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(s.ok()) << s;
    } else {
      // Code and text are checked apart, so a failure shows which of them changed.
      EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(s.message(), c.error);
    }
  }
}

// Takes three steps: one record checked field by field, then every combination of levels, then a
// parsed policy that yields no requirement.
TEST(NormalizeStorePolicyTest, StableRequirementOfAResolvedPolicy) {
  // Filled by hand, because validation would not let a MUST local copy through with TTL retention.
  // to_stable_requirement copies what it is given and does not check it again.
  ResolvedStorePolicy pinned;
  pinned.local_stable_dram = L::kMust;
  pinned.remote_stable_dram = L::kShould;
  pinned.shared_disk = L::kMust;
  pinned.retention = R::kTtl;
  // Unlike any default, so the check below proves that the number was copied.
  pinned.retention_ttl_ms = 1234;
  pinned.has_retention_ttl = true;
  pinned.overflow = O::kSpill;
  const std::optional<StableRequirement> req = to_stable_requirement(pinned);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->retention, R::kTtl);
  EXPECT_EQ(req->retention_ttl_ms, 1234u);
  EXPECT_TRUE(req->has_retention_ttl);
  EXPECT_EQ(req->overflow, O::kSpill);
  EXPECT_TRUE(req->must_local);
  EXPECT_TRUE(req->must_shared_disk);
  // The remote level is kShould, one step below the kMust that would set the flag.
  EXPECT_FALSE(req->must_remote);

  // Each flag is set by MUST alone, whatever the other tiers ask: every level of each tier.
  const L levels[] = {L::kNone, L::kMay, L::kShould, L::kMust};
  // Four levels for each of three tiers make 64 combinations. The 16 with local at kNone expect no
  // requirement, whatever the other two ask.
  for (const L local : levels) {
    for (const L remote : levels) {
      for (const L disk : levels) {
        // The casts are there because a scoped enumeration has no stream operator of its own; a
        // failing combination reads like local=2 remote=3 disk=0.
        SCOPED_TRACE(testing::Message() << "local=" << static_cast<int>(local)
                                        << " remote=" << static_cast<int>(remote)
                                        << " disk=" << static_cast<int>(disk));
        // The other fields keep their defaults, since the flags depend on the levels alone.
        ResolvedStorePolicy policy;
        policy.local_stable_dram = local;
        policy.remote_stable_dram = remote;
        policy.shared_disk = disk;
        const std::optional<StableRequirement> got = to_stable_requirement(policy);
        // An assertion, so that a wrongly empty result stops the test before it is dereferenced.
        ASSERT_EQ(got.has_value(), local != L::kNone);
        // An empty result that was expected has no flags to compare.
        if (!got.has_value()) continue;
        EXPECT_EQ(got->must_local, local == L::kMust);
        EXPECT_EQ(got->must_remote, remote == L::kMust);
        EXPECT_EQ(got->must_shared_disk, disk == L::kMust);
      }
    }
  }

  // The same rule from the policy text onward: the entry is valid and resolves to a kMust shared
  // disk, but the local level stays kNone, so there is no stable requirement.
  const v2::StorePolicy disk_only =
      parse_text<v2::StorePolicy>("must { tier: POLICY_TIER_SHARED_DISK }");
  const absl::StatusOr<ResolvedStorePolicy> resolved = normalize_store_policy(&disk_only);
  // Guards the dereference in the next check.
  ASSERT_TRUE(resolved.ok());
  EXPECT_FALSE(to_stable_requirement(*resolved).has_value());
}

// Pins the exact word for every enumerator, including best_effort and evict, which come from the
// return after the switch and not from a case of their own.
TEST(NormalizeStorePolicyTest, LogNames) {
  EXPECT_EQ(to_string(R::kBestEffort), "best_effort");
  EXPECT_EQ(to_string(R::kTtl), "ttl");
  EXPECT_EQ(to_string(R::kPinned), "pinned");
  EXPECT_EQ(to_string(O::kEvict), "evict");
  EXPECT_EQ(to_string(O::kSpill), "spill");
  EXPECT_EQ(to_string(O::kReject), "reject");
}

}  // namespace
}  // namespace marrowgate::store
