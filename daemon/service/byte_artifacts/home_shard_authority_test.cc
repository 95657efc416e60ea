/*
 * Exercises how byte artifacts are served: minting a serving capability, validating a resolved
 * source, and the authority that puts, finds, gets and touches bodies. The first two run tables of
 * small edits on a valid object and compare exact error texts. The authority tests stage bodies on
 * a live engine and hand them to the authority over an in-memory store. The store shows what was
 * recorded, while the engine's replica count shows whether a refused or late body was retired.
 * Time is fixed at kNow, so expiries compare exactly.
 */
#include "daemon/service/byte_artifacts/home_shard_authority.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/store/byte_artifact_identity.h"
#include "daemon/service/byte_artifacts/body_backing_manager.h"
#include "daemon/service/models/artifact_profile_runtime.h"
#include "daemon/service/payload_transport/mint_serving_capability.h"
#include "daemon/service/payload_transport/resolved_source_capability.h"
#include "daemon/service/testing/body_engine.h"
#include "daemon/service/testing/fake_home_body_store.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using testing::BodyEngine;
using testing::FakeHomeBodyStore;
using testing::local_bytes;
using testing::pattern_bytes;
using testing::sha256_hex;
using testing::sized_invariant;
using testing::strict_invariant;

constexpr uint64_t kShards = 4;
const absl::Time kNow = absl::FromUnixSeconds(1000000);

// A byte-artifact id whose home shard (of kShards) is `shard`, the `n`-th such.
std::string id_in_shard(uint64_t shard, int n = 0) {
  const ArtifactProfileRuntime& profile = artifact_profile_runtime_for(2);
  for (int i = 0;; ++i) {
    std::string id = absl::StrCat("cgid:byte_artifact~ns~eng~model", i, "~layout~key");
    // The order around && matters: n drops only on a match. With n = 1 the first match compares 1
    // and leaves 0, and the second match returns. The loop has no bound, so n must not be negative
    // and shard must be one that kShards can yield.
    if (*profile.resolve_home_shard(id, kShards) == shard && n-- == 0) return id;
  }
}

// The fence is for shard 1, so ids from id_in_shard(1) are owned and those from id_in_shard(2) are
// foreign. Only the lease generation varies: context(4) plays the same shard under a later lease,
// with entries of generation 3 still stored.
HomeAuthorityContext context(uint64_t generation = 3) {
  return HomeAuthorityContext{1, generation, 7, kShards, kNow};
}

// -------------------------------------------------------------------------------------------
// Capabilities.

ServingCapability backing_capability() {
  ServingCapability c;
  c.capability_id = "cap";
  c.lifecycle_owner_ref = {kOwnerInlineCopyWindow, "owner"};
  c.subject_kind = kSubjectBacking;
  c.backing_identity = BackingIdentity{"body", {"body", std::nullopt, {}, 0}};
  c.backing_instance_generation = 4;
  return c;
}

// Edits a fresh valid capability for each case. A refusal must give the exact message and add no
// measurement; a success must add exactly one.
TEST(MintServingCapabilityTest, ChecksWhatEachSubjectNeedsAndCountsWhatItMints) {
  auto provider = common::otel::testing::process_recording_meter_provider();
  struct Case {
    const char* name;
    void (*edit)(ServingCapability&);
    const char* want;  // nullptr: minted
  };
  const Case cases[] = {
      {"backing", [](ServingCapability&) {}, nullptr},
      {"no_ids_reports_the_capability_first",
       [](ServingCapability& c) {
         // Two faults at once pin the order of the checks: the capability id is reported before
         // the owner id.
         c.capability_id.clear();
         c.lifecycle_owner_ref.owner_id.clear();
       },
       "capability_id is required"},
      {"no_owner", [](ServingCapability& c) { c.lifecycle_owner_ref.owner_id.clear(); },
       "lifecycle_owner_ref.owner_id is required"},
      {"no_generation", [](ServingCapability& c) { c.backing_instance_generation = 0; },
       "backing capability requires backing_instance_generation"},
      {"no_identity", [](ServingCapability& c) { c.backing_identity.reset(); },
       "backing capability requires backing_identity"},
      {"both_ids_empty", [](ServingCapability& c) { c.backing_identity = BackingIdentity{}; },
       "backing_identity must match replica_key.artifact_id"},
      {"identity_of_another_replica",
       [](ServingCapability& c) { c.backing_identity->replica_key.artifact_id = "other"; },
       "backing_identity must match replica_key.artifact_id"},
      {"copied_payload_needs_nothing_more",
       [](ServingCapability& c) {
         // Clears what a backing subject cannot do without, to show that these demands depend on
         // the subject kind.
         c.subject_kind = kSubjectCopiedPayload;
         c.backing_identity.reset();
         c.backing_instance_generation = 0;
       },
       nullptr},
      {"policy_without_reference",
       [](ServingCapability& c) { c.subject_kind = kSubjectPolicyBackedPath; },
       "policy-backed capability requires policy_visibility_ref"},
      {"policy_without_control_ref",
       [](ServingCapability& c) {
         c.subject_kind = kSubjectPolicyBackedPath;
         c.policy_visibility_ref = PolicyVisibilityRef{"path", 1, {}, "", {}};
       },
       "policy_visibility_ref is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServingCapability candidate = backing_capability();
    c.edit(candidate);
    // The provider serves the whole process, so earlier cases may have left measurements. Only the
    // growth from here on counts.
    const size_t before = provider->measurements("mw_serving_capability_total").size();
    absl::StatusOr<ServingCapability> minted = mint_serving_capability(candidate);
    const auto counted = provider->measurements("mw_serving_capability_total");
    if (c.want != nullptr) {
      EXPECT_EQ(minted.status(), absl::InvalidArgumentError(c.want));
      EXPECT_EQ(counted.size(), before);
      continue;
    }
    ASSERT_TRUE(minted.ok()) << minted.status();
    EXPECT_EQ(minted->capability_id, "cap");
    ASSERT_EQ(counted.size(), before + 1);
    const auto& attributes = counted.back().attributes;
    EXPECT_EQ(common::otel::testing::attribute_string(attributes, "operation"), "mint");
    EXPECT_EQ(common::otel::testing::attribute_string(attributes, "owner_kind"),
              "inline_copy_window");
    EXPECT_EQ(common::otel::testing::attribute_string(attributes, "subject_kind"),
              candidate.subject_kind == kSubjectBacking ? "backing" : "copied_payload");
  }
}

// Whole statuses are compared, so a check that moves ahead of another shows up as a different
// message in the cases with two faults.
TEST(ResolvedSourceCapabilityTest, ExactlyOneSourceFormWithWhatItNeeds) {
  BodyEngine engine;
  absl::StatusOr<BodyHandle> handle =
      BodyHandle::create(engine.get(), engine.add_replica("body:cap", "bytes"));
  ASSERT_TRUE(handle.ok()) << handle.status();
  // Builds a valid local source anew for each case, so that one edit cannot leak into the next.
  // The copies all refer to one engine body.
  auto valid_local = [&] {
    ResolvedSourceCapability c;
    c.selection_identity.artifact_id = "cgid:a";
    c.serving_capability.capability_id = "cap";
    c.source_kind = kSourceLocalBody;
    c.local_body = LocalBodySource{0, true, *handle, {}};
    return c;
  };
  struct Case {
    const char* name;
    std::function<void(ResolvedSourceCapability&)> edit;
    const char* want;  // nullptr: valid
  };
  const Case cases[] = {
      {"local_body", [](ResolvedSourceCapability&) {}, nullptr},
      {"no_artifact", [](ResolvedSourceCapability& c) { c.selection_identity.artifact_id.clear(); },
       "ResolvedSourceCapability requires selection_identity.artifact_id"},
      {"two_forms", [](ResolvedSourceCapability& c) { c.payload_ref = "token"; },
       "ResolvedSourceCapability requires exactly one concrete source form"},
      {"no_form", [](ResolvedSourceCapability& c) { c.local_body.reset(); },
       "ResolvedSourceCapability requires exactly one concrete source form"},
      {"no_capability",
       [](ResolvedSourceCapability& c) { c.serving_capability.capability_id.clear(); },
       "ResolvedSourceCapability requires serving_capability"},
      {"empty_handle_before_kind",
       [](ResolvedSourceCapability& c) {
         // Both the handle and the kind are bad here. The expected message names the handle, so
         // that check has to come first.
         c.local_body->body_handle = BodyHandle();
         c.source_kind = 0;
       },
       "ResolvedSourceCapability local body source requires a local body_handle"},
      {"not_held_here", [](ResolvedSourceCapability& c) { c.local_body->has_local_handle = false; },
       "ResolvedSourceCapability local body source requires a local body_handle"},
      {"local_without_kind", [](ResolvedSourceCapability& c) { c.source_kind = 0; },
       "ResolvedSourceCapability local body source requires source_kind"},
      {"inline_without_kind",
       [](ResolvedSourceCapability& c) {
         // The local body is removed first, because with two forms set the case would no longer
         // isolate the missing kind.
         c.local_body.reset();
         c.source_kind = 0;
         c.inline_payload = std::make_shared<const std::string>("x");
       },
       "ResolvedSourceCapability inline payload source requires source_kind"},
      {"payload_ref_without_kind",
       [](ResolvedSourceCapability& c) {
         c.local_body.reset();
         c.source_kind = 0;
         c.payload_ref = "token";
       },
       "ResolvedSourceCapability payload_ref source requires source_kind"},
      {"policy_without_kind_is_valid",
       [](ResolvedSourceCapability& c) {
         // The policy form is the exception: it validates with no source_kind, where the local,
         // inline and payload_ref forms are refused.
         c.local_body.reset();
         c.source_kind = 0;
         c.policy_source_ref = PolicyVisibilityRef{"path", 1, {}, "task", {}};
       },
       nullptr},
      {"policy_without_path",
       [](ResolvedSourceCapability& c) {
         c.local_body.reset();
         // The reference is present but default-made, so it counts as the one source form and
         // fails on its contents instead.
         c.policy_source_ref = PolicyVisibilityRef{};
       },
       "ResolvedSourceCapability policy-backed source requires policy_source_ref"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedSourceCapability capability = valid_local();
    c.edit(capability);
    if (c.want == nullptr) {
      EXPECT_TRUE(capability.validate().ok()) << capability.validate();
    } else {
      EXPECT_EQ(capability.validate(), absl::InvalidArgumentError(c.want));
    }
  }
}

// -------------------------------------------------------------------------------------------
// The authority over the in-memory store, with bodies staged on a live engine.

class HomeShardAuthorityTest : public ::testing::Test {
 protected:
  HomeShardAuthorityTest() : manager_(engine_.get()), authority_(&store_) {}

  // Stages the bytes on the engine and wraps them as one put item, without touching the store. A
  // strict invariant also fixes the digest, a sized one only layout "L" and the length; an
  // invariant passed as declared overrides both. A failed staging is recorded and yields an empty
  // body, so the test goes on.
  StagedPut staged(const std::string& id, const std::string& bytes, bool strict = true,
                   std::optional<v2::PutIfAbsentInvariant> declared = {}) {
    const v2::PutIfAbsentInvariant invariant = declared.value_or(
        strict ? strict_invariant("L", bytes) : sized_invariant("L", bytes.size()));
    absl::StatusOr<StagedBody> body = manager_.stage_body_fast_cpu(
        id, invariant, local_bytes(bytes), 0, "", BodyAccessClass::kHomeDefault, 0, {});
    EXPECT_TRUE(body.ok()) << body.status();
    return StagedPut{id, invariant, body.ok() ? *std::move(body) : StagedBody{}};
  }
  // batch_put_if_absent takes its vector by reference and installs or retires the bodies in it, so
  // the item is moved into a local vector. One item goes in, which is why the tests read outcome
  // [0].
  std::vector<v2::BatchItemOutcome> put(StagedPut item, std::optional<uint64_t> ttl = {},
                                        const HomeAuthorityContext& ctx = context()) {
    std::vector<StagedPut> items;
    items.push_back(std::move(item));
    return authority_.batch_put_if_absent(items, ctx, ttl);
  }
  // Counts the bodies the engine holds, whether stored or only staged. A put that retires its body
  // brings the count back to what it was before staging.
  size_t replicas() const { return engine_.replica_keys().size(); }

  // Declaration order matters: members are built top down and destroyed bottom up. The manager
  // needs the engine to exist already, and the store has to outlive the authority that points to
  // it.
  BodyEngine engine_;
  BodyBackingManager manager_;
  FakeHomeBodyStore store_;
  HomeShardAuthority authority_;
};

// Ownership is settled before the store is asked. One id is a byte artifact of shard 2, the other
// is no byte artifact at all, and each gets its own message.
TEST_F(HomeShardAuthorityTest, IdsOfOtherShardsAndOtherKindsNeverReachTheStore) {
  const std::string foreign = id_in_shard(2);
  const std::string not_bytes = "cgid:model~x";
  const std::vector<std::string> ids = {foreign, not_bytes};
  // Compared again after the exists, touch, get and precheck calls: an equal count means that none
  // of them asked the store.
  const int calls = store_.calls();
  const std::string not_here = "artifact_id does not belong to fence.shard_id";
  for (const auto& outcomes :
       {authority_.batch_exists(ids, context()), authority_.batch_touch_ttl(ids, context(), 10)}) {
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].status(), v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(outcomes[0].message(), not_here);
    EXPECT_EQ(outcomes[1].status(), v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(outcomes[1].message(), "artifact_id must be a byte artifact CGID");
  }
  const std::vector<HomeGetItem> got = authority_.batch_get(ids, context());
  EXPECT_EQ(got[0].status, v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(got[0].message, not_here);
  const std::vector<PutPrecheckResult> prechecked =
      authority_.precheck_put_if_absent({{foreign, strict_invariant("L", "x")}}, context(), {});
  EXPECT_FALSE(prechecked[0].needs_put);
  EXPECT_EQ(prechecked[0].outcome.message(), not_here);
  EXPECT_EQ(store_.calls(), calls);

  // A body staged for another shard's id is retired, not installed.
  const std::vector<v2::BatchItemOutcome> refused = put(staged(foreign, "payload"));
  EXPECT_EQ(refused[0].status(), v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT);
  // The refused body was the only replica, so zero means that the put retired it.
  EXPECT_EQ(replicas(), 0u);
}

// Follows one id through put, exists, get and touch under lease generation 3, then asks again
// under generation 4, where it must look absent.
TEST_F(HomeShardAuthorityTest, ABodyIsPutFoundGotAndTouched) {
  const std::string id = id_in_shard(1);
  const std::string bytes = pattern_bytes(5000, 1);
  const std::vector<v2::BatchItemOutcome> created = put(staged(id, bytes), /*ttl=*/60000);
  EXPECT_EQ(created[0].status(), v2::BATCH_ITEM_STATUS_OK);
  EXPECT_EQ(created[0].message(), "created");
  EXPECT_EQ(authority_.batch_exists({id}, context())[0].status(), v2::BATCH_ITEM_STATUS_OK);

  // The same id twice: two items, each with its own source over one body.
  const std::vector<HomeGetItem> got = authority_.batch_get({id, id}, context());
  ASSERT_EQ(got.size(), 2u);
  for (const HomeGetItem& item : got) {
    ASSERT_EQ(item.status, v2::BATCH_ITEM_STATUS_OK) << item.message;
    ASSERT_TRUE(item.source.has_value());
    const ResolvedSourceCapability& source = *item.source;
    EXPECT_EQ(source.source_kind, kSourceLocalBody);
    EXPECT_EQ(source.selection_identity.logical_layout_hash,
              store::byte_artifact_identity::byte_artifact_layout_domain());
    EXPECT_EQ(source.serving_capability.mode, 0);
    EXPECT_EQ(source.serving_capability.expires_at, kNow + absl::Milliseconds(60000));
    EXPECT_EQ(source.serving_capability.lifecycle_owner_ref.owner_id, id);
    EXPECT_EQ(source.serving_capability.backing_instance_generation,
              source.local_body->body_handle.instance_generation());
    EXPECT_EQ(*source.local_body->body_handle.read_all(), bytes);
    // Here the digest is the decoded 32 bytes, hence from_hex. The descriptor of a staged body
    // holds it as hex text instead.
    EXPECT_EQ(source.content.digest_hex, *common::from_hex(sha256_hex(bytes)));
  }
  EXPECT_EQ(got[0].source->local_body->body_handle.instance_generation(),
            got[1].source->local_body->body_handle.instance_generation());

  EXPECT_EQ(authority_.batch_touch_ttl({id}, context(), 120000)[0].status(),
            v2::BATCH_ITEM_STATUS_OK);
  // A touch sets the expiry afresh from the context's now: 120000 ms gives kNow plus 120 seconds,
  // not the earlier 60 plus 120.
  EXPECT_EQ(store_.expires_at(id), kNow + absl::Milliseconds(120000));

  // After a shard-home change the entry of the earlier lease generation is not seen.
  const HomeAuthorityContext later = context(4);
  EXPECT_EQ(authority_.batch_exists({id}, later)[0].status(), v2::BATCH_ITEM_STATUS_MISS);
  EXPECT_EQ(authority_.batch_get({id}, later)[0].status, v2::BATCH_ITEM_STATUS_MISS);
  EXPECT_EQ(authority_.batch_touch_ttl({id}, later, 10)[0].status(), v2::BATCH_ITEM_STATUS_MISS);
  // Even an equal invariant does not join across leases: the entry of generation 3 is passed over
  // and the later home asks for a body of its own.
  EXPECT_TRUE(authority_.precheck_put_if_absent({{id, strict_invariant("L", bytes)}}, later, {})[0]
                  .needs_put);
}

// Covers three answers of batch_get: a shared-disk path, another policy path, and a miss for an
// entry with neither a usable body nor a path to fall back on.
TEST_F(HomeShardAuthorityTest, PolicyBackedBodiesAreServedByTheirPath) {
  const std::string disk = id_in_shard(1, 0);
  const std::string remote = id_in_shard(1, 1);
  const std::string unbacked = id_in_shard(1, 2);
  const BodyDescriptor descriptor{"body", "L", 3, "", "", 2};
  store_.install_policy_entry(
      disk, descriptor, {}, PolicyVisibilityRef{"path-1", 1, {}, "task-1", {}}, context().scope());
  // Shares the disk entry's descriptor. Apart from the names, the references differ in their
  // second field, 1 there and 2 here, and batch_get reports kSourcePolicySharedDisk for the first
  // and kSourcePolicyPath for the second.
  store_.install_policy_entry(remote, descriptor, {},
                              PolicyVisibilityRef{"path-2", 2, {}, "task-2", {}},
                              context().scope());
  ASSERT_EQ(put(staged(unbacked, "abc"))[0].message(), "created");
  // Takes the body away after a successful put, so the miss below comes from lost backing and not
  // from an id that was never stored.
  store_.invalidate_backing(unbacked);

  const std::vector<HomeGetItem> got = authority_.batch_get({disk, remote, unbacked}, context());
  ASSERT_EQ(got[0].status, v2::BATCH_ITEM_STATUS_OK) << got[0].message;
  EXPECT_EQ(got[0].source->source_kind, kSourcePolicySharedDisk);
  // A path is owned by the persistence task named in its reference, whereas the owner id of a
  // local body is the artifact id.
  EXPECT_EQ(got[0].source->serving_capability.lifecycle_owner_ref.owner_id, "task-1");
  EXPECT_EQ(got[0].source->serving_capability.lifecycle_owner_ref.owner_kind,
            kOwnerPersistenceTask);
  EXPECT_EQ(got[0].source->serving_capability.subject_kind, kSubjectPolicyBackedPath);
  EXPECT_EQ(got[0].source->policy_source_ref->path_id, "path-1");
  ASSERT_EQ(got[1].status, v2::BATCH_ITEM_STATUS_OK) << got[1].message;
  EXPECT_EQ(got[1].source->source_kind, kSourcePolicyPath);
  EXPECT_EQ(got[2].status, v2::BATCH_ITEM_STATUS_MISS);  // its backing went, no policy path
  EXPECT_EQ(authority_.batch_exists({unbacked}, context())[0].status(), v2::BATCH_ITEM_STATUS_MISS);
}

// One call gets all three kinds of answer from the same store state: joined, put needed, and
// contradiction. The answers come back in input order.
TEST_F(HomeShardAuthorityTest, PrecheckJoinsLiveBodiesAndRefusesContradictions) {
  const std::string id = id_in_shard(1);
  const std::string bytes = pattern_bytes(3000, 2);
  ASSERT_EQ(put(staged(id, bytes), /*ttl=*/1000)[0].message(), "created");
  const std::string fresh = id_in_shard(1, 1);

  std::vector<PutPrecheckResult> results =
      authority_.precheck_put_if_absent({{id, strict_invariant("L", bytes)},
                                         {fresh, strict_invariant("L", bytes)},
                                         {id, strict_invariant("L", bytes + "!")}},
                                        context(), {});
  EXPECT_FALSE(results[0].needs_put);
  EXPECT_EQ(results[0].outcome.status(), v2::BATCH_ITEM_STATUS_OK);
  EXPECT_EQ(results[0].outcome.message(), "joined");
  EXPECT_TRUE(results[1].needs_put);
  // The extra character changes the length, 3001 against 3000, and the digest. needs_put is false
  // although the item is refused: it means that the answer is final, not that the put was
  // accepted.
  EXPECT_FALSE(results[2].needs_put);
  EXPECT_EQ(results[2].outcome.status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(results[2].outcome.message(), "put_if_absent invariant mismatch");

  results = authority_.precheck_put_if_absent({{id, strict_invariant("L", bytes)}}, context(),
                                              /*ttl=*/5000);
  EXPECT_EQ(results[0].outcome.message(), "joined");
  // Joining with a TTL extends the entry: the 1000 ms of the put become 5000 ms, both counted from
  // kNow.
  EXPECT_EQ(store_.expires_at(id), kNow + absl::Milliseconds(5000));
  // The body is live and the invariant equal, but the extension fails. The item then reports an
  // error, because "joined" would promise a lifetime that the entry did not get.
  store_.fail_next_touches(1);
  results = authority_.precheck_put_if_absent({{id, strict_invariant("L", bytes)}}, context(), 5);
  EXPECT_EQ(results[0].outcome.status(), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(results[0].outcome.message(), "failed to extend existing artifact ttl");
}

// Both bodies are staged before either is put, as when two writers each found the id absent. The
// put itself has to settle which one installs, joins or conflicts.
TEST_F(HomeShardAuthorityTest, APutThatLosesARaceJoinsOrConflicts) {
  const std::string id = id_in_shard(1);
  const std::string bytes = pattern_bytes(3000, 3);
  // Two layout-and-size puts stage two bodies (their keys never collide); the first installs.
  StagedPut first = staged(id, bytes, /*strict=*/false);
  StagedPut second = staged(id, bytes, /*strict=*/false);
  ASSERT_EQ(replicas(), 2u);
  EXPECT_EQ(put(std::move(first))[0].message(), "created");
  const std::vector<v2::BatchItemOutcome> joined = put(std::move(second));
  EXPECT_EQ(joined[0].status(), v2::BATCH_ITEM_STATUS_OK);
  EXPECT_EQ(joined[0].message(), "joined");
  EXPECT_EQ(replicas(), 1u);  // the late body went

  // This body has 3001 bytes against the stored 3000. The sized invariant declares no digest, so
  // the length is what contradicts the stored body.
  StagedPut other = staged(id, pattern_bytes(3001, 3), /*strict=*/false);
  const std::vector<v2::BatchItemOutcome> conflict = put(std::move(other));
  EXPECT_EQ(conflict[0].status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(conflict[0].message(), "put_if_absent invariant mismatch");
  EXPECT_EQ(replicas(), 1u);
  EXPECT_EQ(*store_.handle_of(id).read_all(), bytes);
}

// A reused body shares the handle of the stored body it reuses: a refusal of its put retires
// nothing, and the stored entry keeps its bytes.
TEST_F(HomeShardAuthorityTest, ARefusedPutOfAReusedBodyLeavesTheStoredBodyAlone) {
  const std::string id = id_in_shard(1);
  const std::string bytes = pattern_bytes(2000, 5);
  StagedPut stored = staged(id, bytes);
  // Copied before the move below, so that the cases can offer the same handle the stored entry
  // uses.
  const StagedBody shared = stored.body;
  ASSERT_EQ(put(std::move(stored))[0].message(), "created");
  struct Case {
    const char* name;
    StagedPut item;
    v2::BatchItemStatus want;
  };
  // The first item fails on ownership. The second has an owned id but declares other bytes of the
  // same length, 2000, so the digest is what contradicts. Neither kind of refusal may retire the
  // shared body.
  const Case cases[] = {
      {"another_shard", StagedPut{id_in_shard(2), strict_invariant("L", bytes), shared},
       v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT},
      {"other_declared_bytes",
       StagedPut{id_in_shard(1, 1), strict_invariant("L", pattern_bytes(2000, 6)), shared},
       v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(put(c.item)[0].status(), c.want);
    // One, not zero: retiring this item's body like an ordinary refused one would have taken the
    // stored body with it.
    EXPECT_EQ(replicas(), 1u);
    EXPECT_EQ(*store_.handle_of(id).read_all(), bytes);
  }
}

// Whatever road a body was staged by, a byte that differs from what the put declared keeps it
// out of the store.
TEST_F(HomeShardAuthorityTest, AFlippedByteIsNeverInstalled) {
  const std::string id = id_in_shard(1);
  const std::string bytes = pattern_bytes(4096, 4);
  std::string flipped = bytes;
  // Flips one bit and keeps the length at 4096, so a check of layout and length alone would not
  // notice.
  flipped[1234] ^= 0x01;
  const v2::PutIfAbsentInvariant declared = strict_invariant("L", bytes);
  for (const bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "regular");
    absl::StatusOr<StagedBody> body;
    if (fast) {
      body = manager_.stage_body_fast_cpu(id, declared, local_bytes(flipped), 0, "",
                                          BodyAccessClass::kHomeDefault, 0, {});
    } else {
      BodyStagingRequest request;
      request.artifact_id = id;
      request.invariant = declared;
      // The loader gets a pointer that shares ownership of the string, so the bytes stay alive for
      // as long as it holds that pointer, even after this block ends.
      auto owned = std::make_shared<std::string>(flipped);
      request.loader = std::make_unique<store::InlineBufferLoader>(
          std::shared_ptr<const uint8_t>(owned, reinterpret_cast<const uint8_t*>(owned->data())),
          owned->size());
      body = manager_.stage_body(request);
    }
    ASSERT_TRUE(body.ok()) << body.status();
    // Staging accepts the differing bytes, and the descriptor must carry the digest of what was
    // really staged. Were it copied from the declared invariant, the put would compare the
    // declaration with itself and find no difference.
    EXPECT_EQ(body->descriptor.digest_hex, sha256_hex(flipped));
    const std::vector<v2::BatchItemOutcome> refused =
        put(StagedPut{id, declared, *std::move(body)});
    EXPECT_EQ(refused[0].status(), v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(refused[0].message(), "invariant.payload_digest_hex does not match payload digest");
    // The refused body is retired, which also lets the second round start from an empty engine
    // with the same id.
    EXPECT_EQ(replicas(), 0u);
    EXPECT_EQ(authority_.batch_exists({id}, context())[0].status(), v2::BATCH_ITEM_STATUS_MISS);
  }
}

}  // namespace
}  // namespace marrowgate::daemon
