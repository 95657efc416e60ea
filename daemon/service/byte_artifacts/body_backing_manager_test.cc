/*
 * Exercises the staging and reuse of byte-artifact bodies, from pure key, profile and digest rules
 * up to stagings on a live engine. Most engine tests build a put's invariant, stage its bytes
 * through one of the manager's roads, then compare the returned handle, descriptor and stamp with
 * the bytes put. Two numbers recur as evidence: how many replicas the engine has registered and
 * how far a metric outcome moved. Equal strict puts share a key, so a body must be retired before
 * the same put is staged again. Results that a live engine would not give are handed straight to
 * the internal finishing steps.
 */
#include "daemon/service/byte_artifacts/body_backing_manager.h"

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "core/common/hex.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/loaders/inline_buffer_loader.h"
#include "core/store/materialization/dataplane/sources/testing/bytes_source.h"
#include "core/store/replica/host_memfd_reserve.h"
#include "core/store/replica/packed_host_arena.h"
#include "core/store/replica/testing/replica_fixtures.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/store_engine.h"
#include "daemon/service/byte_artifacts/artifact_lowering.h"
#include "daemon/service/byte_artifacts/body_backing_internal.h"
#include "daemon/service/testing/body_engine.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"

namespace marrowgate::daemon {
namespace {

using common::memory::MemoryLocation;
using store::RequirementLevel;
using store::ResolvedStorePolicy;
using testing::BodyEngine;
using testing::local_bytes;
using testing::pattern_bytes;
using testing::sha256_hex;
using testing::sized_invariant;
using testing::strict_invariant;

// The artifact id the fixture helpers stage under. Tests that need several artifacts append a
// suffix, because two strict puts of the same bytes, layout and id would meet on one body key.
constexpr char kId[] = "cgid:byte_artifact~ns~eng~model~layout~key";

// Decodes the hex digest to its 32 raw bytes. Both forms are needed: a BodyDescriptor carries the
// digest as lower-case hex, while the verified content descriptor carries the decoded bytes.
std::string raw_sha256(const std::string& bytes) { return *common::from_hex(sha256_hex(bytes)); }

// Sets only the stable-DRAM level and leaves the other fields at their defaults, so that a
// difference between two runs comes from that level alone.
ResolvedStorePolicy policy_with(RequirementLevel stable) {
  ResolvedStorePolicy policy;
  policy.local_stable_dram = stable;
  return policy;
}

// The outcomes "mw_body_backing_total" counted with `outcome` so far (of `mode` only, when given).
int counted(const std::string& outcome, const std::string& mode = "") {
  // Counts recorded measurements, not the sum of their values. The provider is shared by the whole
  // process, so earlier tests have already left entries in it: callers read the count first and
  // compare the difference, never the absolute number.
  int n = 0;
  for (const auto& m : common::otel::testing::process_recording_meter_provider()->measurements(
           "mw_body_backing_total")) {
    if (common::otel::testing::attribute_string(m.attributes, "outcome") == outcome &&
        (mode.empty() || common::otel::testing::attribute_string(m.attributes, "mode") == mode)) {
      ++n;
    }
  }
  return n;
}

// -------------------------------------------------------------------------------------------
// Keys, profiles, records.

TEST(BodyKeyTest, StrictKeysArePutsLogicalKeysAreNew) {
  // The first key is built from upper-case digits under the unspecified mode, the second from
  // lower-case digits under strict SHA-256. Both must give the same string, otherwise two equal
  // puts would register two replicas.
  v2::PutIfAbsentInvariant strict;
  strict.set_layout_id("L1");
  strict.set_payload_digest_hex("ABCDEF");
  strict.set_verification_mode(v2::BYTE_ARTIFACT_VERIFICATION_MODE_UNSPECIFIED);
  EXPECT_EQ(make_body_key("cgid:a", strict), "__mw_byte_body__:cgid:a:L1:abcdef");
  strict.set_payload_digest_hex("abcdef");
  strict.set_verification_mode(v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256);
  EXPECT_EQ(make_body_key("cgid:a", strict), "__mw_byte_body__:cgid:a:L1:abcdef");
  // A missing digest is not an error for the key: the last part is simply empty and the key ends
  // in its colon.
  strict.clear_payload_digest_hex();
  EXPECT_EQ(make_body_key("cgid:a", strict), "__mw_byte_body__:cgid:a:L1:");

  // A sized put is keyed by its length and a fresh number, here "sz4096" and 16 hex digits, so
  // calling the function twice for one put gives two different keys.
  const v2::PutIfAbsentInvariant sized = sized_invariant("L1", 4096);
  const std::string first = make_body_key("cgid:a", sized);
  const std::string second = make_body_key("cgid:b", sized);
  const std::string prefix = "__mw_byte_body__:cgid:a:L1:sz4096:logical:";
  ASSERT_TRUE(absl::StartsWith(first, prefix)) << first;
  const std::string counter = first.substr(prefix.size());
  ASSERT_EQ(counter.size(), 16u);
  // Only lower-case digits are accepted here, which also makes sure that the base-16 parse below
  // consumes the whole counter.
  EXPECT_EQ(counter.find_first_not_of("0123456789abcdef"), std::string::npos);
  // One process-wide counter for every artifact: the next key takes the next value.
  const uint64_t value = std::stoull(counter, nullptr, 16);
  // Sixteen digits and the terminating NUL. The expected key is rebuilt with zero padding: after
  // 000000000000000f must come 0000000000000010. The comparison holds only while nothing else
  // makes a logical key between the two calls above.
  char next[17];
  std::snprintf(next, sizeof(next), "%016llx", static_cast<unsigned long long>(value + 1));
  EXPECT_EQ(second, std::string("__mw_byte_body__:cgid:b:L1:sz4096:logical:") + next);
}

TEST(BodyProfileTest, ClassTransientAndPolicyGiveTheProfile) {
  // One row of input and expected profile. The class is held as a plain uint8_t so that a row can
  // give a number with no enumerator, such as 7; the enum's fixed underlying type makes that cast
  // well defined.
  struct Case {
    const char* name;
    uint8_t access_class;
    uint8_t transient;
    std::optional<RequirementLevel> stable;  // nullopt: no policy
    BodyBackingProfile want;
    std::string_view label;
  };
  // Each expected profile reads residency, retention, stable requirement. A GPU-hot put under a
  // "must" policy gives {1, 1, 0}: GPU, retained, requirement cleared. Made transient, the same
  // put gives {0, 0, 0}, host and ephemeral, yet its label stays "local_gpu_hot", because the
  // label follows the class and not the resulting profile.
  const Case cases[] = {
      {"home_default_no_policy", 0, 0, std::nullopt, {0, 1, 1}, "home_default"},
      {"home_default_must", 0, 0, RequirementLevel::kMust, {0, 1, 2}, "home_default"},
      {"home_default_should", 0, 0, RequirementLevel::kShould, {0, 1, 1}, "home_default"},
      {"home_default_none", 0, 0, RequirementLevel::kNone, {0, 1, 0}, "home_default"},
      {"gpu_hot_must_is_cleared", 1, 0, RequirementLevel::kMust, {1, 1, 0}, "local_gpu_hot"},
      {"transient_forward", 2, 0, RequirementLevel::kMust, {0, 0, 0}, "transient_forward"},
      {"small_object", 3, 0, std::nullopt, {0, 0, 0}, "small_object"},
      {"class_7_is_home_default", 7, 0, RequirementLevel::kShould, {0, 1, 1}, "home_default"},
      {"transient_gpu_hot", 1, 1, RequirementLevel::kMust, {0, 0, 0}, "local_gpu_hot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto access_class = static_cast<BodyAccessClass>(c.access_class);
    std::optional<ResolvedStorePolicy> given;
    if (c.stable.has_value()) {
      // Retention and a TTL are set on top of the level, so that the checks at the end of the loop
      // can tell a policy that was cleared from one that never held them.
      given = policy_with(*c.stable);
      given->retention = store::StableRetention::kPinned;
      given->has_retention_ttl = true;
      given->retention_ttl_ms = 5;
    }
    absl::StatusOr<ResolvedStorePolicy> policy =
        resolve_body_policy(access_class, c.transient, given);
    ASSERT_TRUE(policy.ok()) << policy.status();
    const BodyBackingProfile profile = body_backing_profile_for(c.transient, access_class, *policy);
    EXPECT_EQ(profile.preferred_residency, c.want.preferred_residency);
    EXPECT_EQ(profile.retention_intent, c.want.retention_intent);
    EXPECT_EQ(profile.stable_requirement, c.want.stable_requirement);
    EXPECT_EQ(body_access_class_label(access_class), c.label);
    // Selects the rows whose policy must have been cleared: the ephemeral ones and the GPU-hot
    // class. The kept home-default rows are left out, since their retention is passed through.
    if (c.want.retention_intent == 0 || c.access_class == 1) {
      // Cleared with the level: nothing would ask the stable tier to keep the body.
      EXPECT_FALSE(store::to_stable_requirement(*policy).has_value());
      EXPECT_FALSE(policy->has_retention_ttl);
    }
  }
}

// Covers the conversions between the two record forms: hex text in the body descriptor, decoded
// bytes in the content descriptor, and the stamp that is derived from the descriptor's mode.
TEST(BodyRecordsTest, ContentDescriptorsKeepOneDigestForm) {
  struct Case {
    const char* name;
    std::string layout, digest;
    uint8_t want_kind;
    std::string want_digest;
  };
  // Digits that decode are stored as bytes, so "ABCDEF" becomes the three bytes ab cd ef. Text
  // that cannot be decoded is kept exactly as given, including its case: "abc" and "ABC" have an
  // odd length, "xyz" has no hex digits. The layout kind is 0 only when the layout is empty,
  // whatever the digest is.
  const Case cases[] = {
      {"upper_hex_decodes", "L", "ABCDEF", 1, std::string("\xab\xcd\xef", 3)},
      {"odd_length_kept", "L", "abc", 1, "abc"},
      {"not_hex_kept", "L", "xyz", 1, "xyz"},
      {"not_hex_kept_as_given", "L", "ABC", 1, "ABC"},
      {"no_layout", "", "00", 0, std::string(1, '\0')},
      {"no_digest", "L", "", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VerifiedContentDescriptor got =
        make_verified_content_descriptor(c.layout, 9, "SHA256", c.digest);
    EXPECT_EQ(got.layout_kind, c.want_kind);
    EXPECT_EQ(got.layout_value, c.layout);
    EXPECT_EQ(got.logical_size_bytes, 9u);
    EXPECT_EQ(got.digest_alg, "sha256");
    EXPECT_EQ(got.digest_hex, c.want_digest);
  }

  // The stored record has an upper-case algorithm and digest and mode 0. Normalising lower-cases
  // both and turns mode 0 into 1, so later comparisons need to know one spelling only.
  BodyDescriptor stored{"key", "L", 3, "SHA256", "ABCDEF", 0};
  stored.verified_at = absl::FromUnixSeconds(7);
  const BodyDescriptor normal = normalize_body_descriptor(stored);
  EXPECT_EQ(normal.digest_alg, "sha256");
  EXPECT_EQ(normal.digest_hex, "abcdef");
  EXPECT_EQ(normal.verification_mode, 1);
  EXPECT_EQ(verified_content_descriptor_from_body(normal).digest_hex,
            std::string("\xab\xcd\xef", 3));
  // A strict descriptor yields a "reused" stamp that takes its time from verified_at, here second
  // 7, and not from the clock. A descriptor of mode 2 has no verified digest to refer to and
  // yields "staged" instead.
  const BodyVerificationStamp strict = stamp_from_body_descriptor(normal);
  EXPECT_EQ(strict.kind, kStampReused);
  EXPECT_EQ(strict.scope, kStampScopeBody);
  EXPECT_EQ(strict.stamped_at, absl::FromUnixSeconds(7));
  BodyDescriptor sized{"key", "L", 3, "", "", 2};
  EXPECT_EQ(stamp_from_body_descriptor(sized).kind, kStampStaged);
  // A sized put declares no digest, so its declared content must leave both digest fields empty
  // and not suggest that something was verified.
  const VerifiedContentDescriptor declared = declared_content(sized_invariant("L", 3));
  EXPECT_EQ(declared.layout_kind, 1);
  EXPECT_TRUE(declared.digest_alg.empty() && declared.digest_hex.empty());
}

// Feeds 15 bytes as 10 and then 5, with an early finalize in between, then repeats the feed with a
// gap to see that the error stays.
TEST(StreamDigestTest, ContiguousOffsetsOnlyAndOneFinalDigest) {
  const std::string bytes = pattern_bytes(15, 1);
  FastCpuDigestState digest(15);
  ASSERT_TRUE(digest.update(0, bytes.data(), 10).ok());
  // Asking too early is refused but does no harm: the state is not marked final, and the remaining
  // five bytes are still accepted afterwards.
  EXPECT_EQ(digest.finalize().status(),
            absl::FailedPreconditionError("stream digest incomplete: expected=15 streamed=10"));
  ASSERT_TRUE(digest.update(10, bytes.data() + 10, 5).ok());
  absl::StatusOr<StreamDigestResult> done = digest.finalize();
  ASSERT_TRUE(done.ok()) << done.status();
  EXPECT_EQ(done->digest_alg, "sha256");
  EXPECT_EQ(done->digest_hex, sha256_hex(bytes));
  EXPECT_EQ(done->digest, raw_sha256(bytes));
  EXPECT_EQ(done->streamed_bytes, 15u);
  EXPECT_EQ(digest.finalize()->digest_hex, done->digest_hex);
  // Even an update of zero bytes at the right offset is refused once the digest was given out, so
  // a finished digest cannot be mistaken for one still being fed.
  EXPECT_EQ(digest.update(15, bytes.data(), 0),
            absl::FailedPreconditionError("stream digest already finalized"));

  // Fifteen bytes arrive contiguously, so the state expects offset 15 next. An update at 12 breaks
  // the order. The call after it uses the right offset, 15, and still gets the first error, as
  // does finalize, although the expected byte count had been reached.
  FastCpuDigestState broken(15);
  ASSERT_TRUE(broken.update(0, bytes.data(), 10).ok());
  ASSERT_TRUE(broken.update(10, bytes.data(), 5).ok());
  const absl::Status gap = absl::FailedPreconditionError(
      "stream digest requires contiguous offsets: expected=15 actual=12");
  EXPECT_EQ(broken.update(12, bytes.data(), 1), gap);
  EXPECT_EQ(broken.update(15, bytes.data(), 1), gap);  // sticky
  EXPECT_EQ(broken.finalize().status(), gap);
}

// Drives the hashing source by hand through its two ways of delivering bytes, direct writes and
// positioned reads, which share one digest state and therefore one order.
TEST(FastCpuSourceTest, ReadsAndDirectWritesFeedTheDigestInOrder) {
  const std::string bytes = pattern_bytes(10, 2);
  auto digest = make_fast_cpu_digest_state(10);
  std::unique_ptr<store::IArtifactLoader> loader =
      body_backing_internal::make_fast_cpu_verified_loader(local_bytes(bytes), digest);
  // The size is unavailable until initialize() has run, so the lowering has to initialise a loader
  // before it asks for its size.
  EXPECT_EQ(loader->size_bytes().status(),
            absl::FailedPreconditionError("FastCpuVerifiedInlineLoader not initialized"));
  ASSERT_TRUE(loader->initialize().ok());
  EXPECT_EQ(*loader->size_bytes(), 10u);
  std::unique_ptr<store::loader::SeekableSource> source = *loader->open_source();
  EXPECT_EQ(source->host_data(), nullptr);  // every byte goes through a copy that hashes it

  std::vector<uint8_t> window(10, 0);
  store::loader::DirectWriteGrant grant;
  // A window is given as its offset, its memory and its size. This one spans the whole ten bytes.
  grant.windows = {{0, window.data(), window.size()}};
  // The two offsets, 0 and 4096, differ. This source accepts a direct write only when they are
  // equal.
  EXPECT_EQ(source->direct_write(0, 4096, 4, grant).status(),
            absl::InvalidArgumentError(
                "fast CPU verified source requires identity direct-write offsets"));
  // A window too short, or two that hold the range only together: refused, nothing written and
  // nothing hashed (the digest still takes the range from its start below).
  std::vector<uint8_t> short_window(5, 0);
  store::loader::DirectWriteGrant uncovered;
  uncovered.windows = {{0, short_window.data(), short_window.size()}};
  store::loader::DirectWriteGrant split;
  // The windows cover [0, 2), [2, 5) and [5, 10). Together they hold the requested six bytes, but
  // none holds them alone. The five-byte window before it is simply one byte too short.
  split.windows = {
      {0, short_window.data(), 2}, {2, short_window.data() + 2, 3}, {5, window.data() + 5, 5}};
  for (const store::loader::DirectWriteGrant* refused : {&uncovered, &split}) {
    EXPECT_EQ(source->direct_write(0, 0, 6, *refused).status(),
              absl::InvalidArgumentError(
                  "No direct-write window covers requested fast CPU verified range"));
  }
  EXPECT_EQ(short_window, std::vector<uint8_t>(5, 0));
  // The first six bytes go out by direct write and the last four by read_at. The digest comes out
  // right only if both ways feed the same state and the refused writes above left its offset at 0.
  ASSERT_EQ(*source->direct_write(0, 0, 6, grant), 6u);
  char rest[4];
  ASSERT_EQ(*source->read_at(6, rest, 4), 4u);
  EXPECT_EQ(digest->finalize()->digest_hex, sha256_hex(bytes));
  EXPECT_EQ(std::string(window.begin(), window.begin() + 6), bytes.substr(0, 6));

  // A range read twice (or out of order) breaks the digest, for good.
  auto twice = make_fast_cpu_digest_state(10);
  // A second loader over the same bytes with a digest state of its own. Reading [0, 5) twice
  // leaves the state expecting offset 5 when it is given 0, so the second read fails and no digest
  // can be had afterwards.
  std::unique_ptr<store::IArtifactLoader> again =
      body_backing_internal::make_fast_cpu_verified_loader(local_bytes(bytes), twice);
  ASSERT_TRUE(again->initialize().ok());
  std::unique_ptr<store::loader::SeekableSource> reread = *again->open_source();
  char out[5];
  ASSERT_EQ(*reread->read_at(0, out, 5), 5u);
  EXPECT_EQ(reread->read_at(0, out, 5).status(),
            absl::FailedPreconditionError(
                "stream digest requires contiguous offsets: expected=5 actual=0"));
  EXPECT_FALSE(twice->finalize().ok());

  // Initialising without bytes succeeds; the refusal comes when the source is opened. The null
  // digest state is not reached on this path.
  std::unique_ptr<store::IArtifactLoader> empty =
      body_backing_internal::make_fast_cpu_verified_loader(LocalBytes{}, nullptr);
  ASSERT_TRUE(empty->initialize().ok());
  EXPECT_EQ(empty->open_source().status(),
            absl::FailedPreconditionError("FastCpuVerifiedInlineLoader requires local bytes"));
}

// A loader of a given size whose source reads zeros.
class SizedLoader final : public store::IArtifactLoader {
 public:
  explicit SizedLoader(uint64_t size) : size_(size) {}
  absl::Status initialize() override {
    // Counted so that a test can show that a request was refused before its loader was touched.
    ++initialized;
    return absl::OkStatus();
  }
  absl::StatusOr<uint64_t> size_bytes() override { return size_; }
  absl::StatusOr<std::unique_ptr<store::loader::SeekableSource>> open_source() override {
    return std::make_unique<store::loader::testing::BytesSource>(std::string(size_, '\0'));
  }
  int initialized = 0;

 private:
  const uint64_t size_;
};

TEST(ArtifactLoweringTest, SizesAndDescriptorsDecideThePlan) {
  // Builds a request for one replica. An `exact` of 0 states no expectation, and the plan then
  // takes the size the loader reports; another value must equal that size.
  auto request = [](uint64_t loader_size, uint64_t exact) {
    ArtifactLoweringRequest r;
    r.logical_artifact_id = "cgid:logical";
    r.source_loader = std::make_unique<SizedLoader>(loader_size);
    r.exact_size_bytes = exact;
    r.replica_target = store::runtime::ingestion::ReplicaLoweringTarget{};
    r.physical_artifact_id = "body";
    return r;
  };
  // The loader reports 10 and no size is demanded, so the plan covers 10 bytes in a single
  // segment. The source is named after the physical artifact id, which takes precedence over the
  // logical one.
  ArtifactLoweringRequest whole = request(10, 0);
  absl::StatusOr<store::runtime::ingestion::ArtifactLoweringPlan> plan =
      lower_to_artifact_plan(whole);
  ASSERT_TRUE(plan.ok()) << plan.status();
  EXPECT_EQ(plan->byte_range_map.total_bytes, 10u);
  ASSERT_EQ(plan->byte_range_map.segments.size(), 1u);
  EXPECT_EQ(plan->byte_range_map.segments[0].length, 10u);
  EXPECT_EQ(plan->canonical_index_json, R"({"payload":[0,10,[10],[1],"torch.uint8",0]})");
  EXPECT_EQ(plan->resolved_source_descriptor->source_id, "body");
  EXPECT_TRUE(plan->resolved_source_descriptor->authoritative_size);

  struct Case {
    const char* name;
    uint64_t loader_size, exact;
    absl::Status want;
  };
  // The comparison with the expected size comes before the check for emptiness: a loader of 0
  // bytes against an expected 10 is a mismatch, while 0 against no expectation is reported as a
  // size that must be above 0.
  const Case cases[] = {
      {"longer_source", 12, 10,
       absl::FailedPreconditionError(
           "lower_to_artifact_plan exact source size does not match expected size")},
      {"empty_source_with_expectation", 0, 10,
       absl::FailedPreconditionError(
           "lower_to_artifact_plan exact source size does not match expected size")},
      {"empty_source", 0, 0,
       absl::InvalidArgumentError("lower_to_artifact_plan requires exact_size_bytes > 0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArtifactLoweringRequest r = request(c.loader_size, c.exact);
    EXPECT_EQ(lower_to_artifact_plan(r).status(), c.want);
    EXPECT_NE(r.source_loader, nullptr);  // a refused request keeps its loader
  }

  // The descriptor states the right size, 10, but does not mark it authoritative. That alone
  // refuses the plan, and it does so before the loader is initialised, as the zero count below
  // shows.
  ArtifactLoweringRequest guessed = request(10, 0);
  guessed.resolved_source_descriptor =
      store::runtime::ingestion::ResolvedSourceDescriptor{"src", 10, false, 0, 0, 0, 0};
  EXPECT_EQ(lower_to_artifact_plan(guessed).status(),
            absl::InvalidArgumentError(
                "lower_to_artifact_plan requires authoritative resolved source size"));
  EXPECT_EQ(static_cast<SizedLoader*>(guessed.source_loader.get())->initialized, 0);

  // The replica target is replaced by a target storage set on a GPU, and there is no physical id
  // to name the source after, so the logical id is used.
  ArtifactLoweringRequest unnamed = request(10, 0);
  unnamed.physical_artifact_id.clear();
  unnamed.replica_target.reset();
  unnamed.into_target = store::runtime::ingestion::TargetStorageSet{};
  unnamed.target_device = store::DeviceKey{store::DeviceKey::Kind::kGpu, 0, ""};
  plan = lower_to_artifact_plan(unnamed);
  ASSERT_TRUE(plan.ok()) << plan.status();
  EXPECT_EQ(plan->resolved_source_descriptor->source_id, "cgid:logical");

  ArtifactLoweringRequest no_loader = request(10, 0);
  no_loader.source_loader.reset();
  EXPECT_EQ(lower_to_artifact_plan(no_loader).status(),
            absl::InvalidArgumentError("lower_to_artifact_plan requires source_loader"));
}

// -------------------------------------------------------------------------------------------
// Stagings on a live engine.

class BodyStagingTest : public ::testing::Test {
 protected:
  // The manager keeps a plain pointer to the engine, so engine_ must be declared before manager_:
  // members are built in declaration order and destroyed in reverse, which lets the engine outlive
  // the manager.
  explicit BodyStagingTest(testing::BodyEngineOptions options = {.io_threads = 4})
      : engine_(options), manager_(engine_.get()) {
    common::otel::testing::process_recording_meter_provider();
  }

  absl::StatusOr<StagedBody> stage_fast(
      const std::string& bytes, const v2::PutIfAbsentInvariant& invariant,
      BodyAccessClass access_class = BodyAccessClass::kHomeDefault,
      std::optional<ResolvedStorePolicy> policy = {}) {
    // Mode and transient are fixed at 0. The bytes and the invariant are separate arguments on
    // purpose: tests pass a pair that disagrees to see how it is refused.
    return manager_.stage_body_fast_cpu(kId, invariant, local_bytes(bytes), 0, "op-1", access_class,
                                        0, std::move(policy));
  }
  absl::StatusOr<StagedBody> stage(const std::string& bytes,
                                   const v2::PutIfAbsentInvariant& invariant,
                                   BodyAccessClass access_class = BodyAccessClass::kHomeDefault,
                                   std::optional<ResolvedStorePolicy> policy = {}) {
    BodyStagingRequest request;
    request.artifact_id = kId;
    request.invariant = invariant;
    // The loader gets a pointer to the characters that shares ownership with the string holding
    // them. The copy therefore lives as long as the loader needs it, even when the caller's string
    // is gone.
    auto owned = std::make_shared<std::string>(bytes);
    request.loader = std::make_unique<store::InlineBufferLoader>(
        std::shared_ptr<const uint8_t>(owned, reinterpret_cast<const uint8_t*>(owned->data())),
        owned->size());
    request.access_class = access_class;
    request.policy = std::move(policy);
    return manager_.stage_body(request);
  }
  // Counts registered keys, not loaded bodies: a replica whose host memory was released still
  // counts until it is retired.
  size_t replicas() const { return engine_.replica_keys().size(); }

  // Declaration order matters here, because the manager is constructed from this engine and must
  // be destroyed before it.
  BodyEngine engine_;
  BodyBackingManager manager_;
};

// Stages a body of one byte and one of 3 MiB, each strict and sized, and checks that the records
// say no more than the mode allows: a digest and a stream-digest stamp for strict, neither for
// sized.
TEST_F(BodyStagingTest, FastStagingHashesWhileItCopies) {
  for (const uint64_t n : {uint64_t{1}, uint64_t{3} << 20}) {
    for (const bool strict : {true, false}) {
      SCOPED_TRACE(::testing::Message() << n << (strict ? " strict" : " sized"));
      const std::string bytes = pattern_bytes(n, static_cast<uint32_t>(n));
      const v2::PutIfAbsentInvariant invariant =
          strict ? strict_invariant("L", bytes) : sized_invariant("L", n);
      const absl::Time before = absl::Now();
      absl::StatusOr<StagedBody> body = stage_fast(bytes, invariant);
      ASSERT_TRUE(body.ok()) << body.status();
      EXPECT_EQ(*body->handle.read_all(), bytes);
      // Reading past the end is cut short, not refused. For the one-byte body this asks for 7
      // bytes at offset 0 and gets 1, as substr does. For 3 MiB it reads 7 bytes at offset
      // 1572864.
      EXPECT_EQ(*body->handle.read(n / 2, 7), bytes.substr(n / 2, 7));
      EXPECT_EQ(body->descriptor.byte_length, n);
      EXPECT_EQ(body->handle.native_location(), MemoryLocation::kCpu);
      EXPECT_EQ(body->backing.backing_id, body->descriptor.body_key);
      EXPECT_EQ(body->backing.replica_key, body->handle.replica_handle().key);
      EXPECT_EQ(body->stamp.scope, kStampScopeBody);
      EXPECT_GE(body->descriptor.staged_at, before);
      // Both times must be one instant: hashing happens while the bytes are copied in, so there is
      // no later verification time to record.
      EXPECT_EQ(body->descriptor.staged_at, body->descriptor.verified_at);
      if (strict) {
        EXPECT_EQ(body->descriptor.body_key, make_body_key(kId, invariant));
        EXPECT_EQ(body->descriptor.digest_alg, "sha256");
        EXPECT_EQ(body->descriptor.digest_hex, sha256_hex(bytes));
        EXPECT_EQ(body->content.digest_hex, raw_sha256(bytes));
        EXPECT_EQ(body->stamp.kind, kStampStreamDigest);
        EXPECT_EQ(body->descriptor.verification_mode, 1);
      } else {
        EXPECT_TRUE(absl::StrContains(body->descriptor.body_key, ":logical:"));
        EXPECT_TRUE(body->descriptor.digest_hex.empty());
        EXPECT_TRUE(body->content.digest_alg.empty());
        EXPECT_EQ(body->stamp.kind, kStampStaged);
        EXPECT_EQ(body->descriptor.verification_mode, 2);
      }
      // The count of zero after the loops depends on this: the body's replica leaves the engine's
      // registry when its backing is retired.
      ASSERT_TRUE(body->handle.retire_backing().ok());
    }
  }
  EXPECT_EQ(replicas(), 0u);
}

// Bodies are many and mostly small: one that fits the engine's packed host arena holds no memory
// file (no descriptor) of its own, whichever road staged it, and reads back byte for byte. A
// larger one holds no descriptor either (an anonymous mapping of its own).
TEST_F(BodyStagingTest, BodiesHoldNoDescriptorEach) {
  const std::shared_ptr<store::replica::PackedHostArena> arena =
      engine_.engine().runtime_context()->packed_host_arena();
  // The baseline for the memory files behind host regions. The test looks at the difference only,
  // so files the engine opened for itself do not disturb it.
  const int files = store::replica::testing::host_region_memfds();
  std::vector<std::pair<std::string, StagedBody>> staged;
  for (int i = 0; i < 60; ++i) {
    // The first body has exactly the largest size the arena packs. The others grow in steps of 97
    // from 98 up to 5724 bytes, so no two of them have the same digest and strict keys do not
    // collide.
    const uint64_t n = i == 0 ? arena->max_region_bytes() : 1 + 97 * i;
    const std::string bytes = pattern_bytes(n, i);
    // Every third body is sized and every second one takes the fast road. Since 2 and 3 share no
    // factor, each run of six bodies covers both kinds of put on both roads.
    const v2::PutIfAbsentInvariant invariant =
        i % 3 == 0 ? sized_invariant("L", n) : strict_invariant("L", bytes);
    absl::StatusOr<StagedBody> body =
        i % 2 == 0 ? stage_fast(bytes, invariant) : stage(bytes, invariant);
    ASSERT_TRUE(body.ok()) << i << ": " << body.status();
    staged.emplace_back(bytes, *std::move(body));
  }
  EXPECT_EQ(store::replica::testing::host_region_memfds(), files);
  EXPECT_EQ(arena->stats().regions, staged.size());
  for (const bool fast : {true, false}) {
    // One byte over the arena's limit, so the body cannot be packed and gets a mapping of its own.
    const std::string large = pattern_bytes(arena->max_region_bytes() + 1, fast ? 99 : 98);
    absl::StatusOr<StagedBody> body = fast ? stage_fast(large, strict_invariant("L", large))
                                           : stage(large, sized_invariant("L", large.size()));
    ASSERT_TRUE(body.ok()) << body.status();
    EXPECT_TRUE(body->observation.cpu_region_present);
    staged.emplace_back(large, *std::move(body));
  }
  EXPECT_EQ(store::replica::testing::host_region_memfds(), files);
  // Sixty packed bodies and two large ones were staged, so the arena must still hold 62 - 2 = 60
  // regions.
  EXPECT_EQ(arena->stats().regions, staged.size() - 2);
  for (auto& [bytes, body] : staged) {
    EXPECT_EQ(*body.handle.read_all(), bytes);
    ASSERT_TRUE(body.handle.retire_backing().ok());
  }
  // The handles are dropped as well as retired before the arena is checked, so that nothing held
  // by the test can keep a region in use.
  staged.clear();
  EXPECT_EQ(replicas(), 0u);
  EXPECT_EQ(arena->stats().regions, 0u);
  EXPECT_EQ(store::replica::testing::host_region_memfds(), files);
}

class PrefaultedArenaTest : public BodyStagingTest {
 protected:
  // Gives the engine 4 MiB of prefaulted memory, more than the body staged below, so the reserve
  // would be large enough to serve it.
  PrefaultedArenaTest() : BodyStagingTest({.prefault_bytes = 4 << 20}) {}
};

// A body holds no descriptor, even where a prefaulted memory file is ready: it leaves the file to
// the loads it is kept for, and its bytes and digest are those put.
TEST_F(PrefaultedArenaTest, FastStagingLeavesThePrefaultedFileToLoads) {
  const std::shared_ptr<store::replica::HostMemfdReserve> reserve =
      engine_.engine().runtime_context()->host_reserve();
  ASSERT_NE(reserve, nullptr);
  // 3 MiB and 5 bytes, or 3145733. It fits in the 4 MiB reserve, so an unchanged reserve is not
  // merely the result of a body that was too large for it.
  const std::string bytes = pattern_bytes((3 << 20) + 5, 12);
  for (const bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "sized");
    // The reserve must be ready before its counter is read. With nothing prepared there would be
    // nothing to take, and the unchanged count below would prove nothing.
    ASSERT_TRUE(reserve->wait_ready(absl::Seconds(60)));
    const uint64_t taken = reserve->taken();
    const int files = store::replica::testing::host_region_memfds();
    absl::StatusOr<StagedBody> body = stage_fast(
        bytes, strict ? strict_invariant("L", bytes) : sized_invariant("L", bytes.size()));
    ASSERT_TRUE(body.ok()) << body.status();
    EXPECT_EQ(reserve->taken(), taken);
    EXPECT_EQ(store::replica::testing::host_region_memfds(), files);
    EXPECT_EQ(*body->handle.read_all(), bytes);
    if (strict) {
      EXPECT_EQ(body->descriptor.digest_hex, sha256_hex(bytes));
    }
    ASSERT_TRUE(body->handle.retire_backing().ok());
  }
}

TEST_F(BodyStagingTest, FastStagingChecksItsInputsFirst) {
  const std::string bytes = "four";
  v2::PutIfAbsentInvariant invariant = strict_invariant("L", bytes);
  const int before = counted("fast_ingest_error");
  // The empty braces for the access class give the zero value, kHomeDefault. The refusals in this
  // test come before a key is made or a place reserved.
  EXPECT_EQ(
      manager_.stage_body_fast_cpu("", invariant, local_bytes(bytes), 0, "", {}, 0, {}).status(),
      absl::InvalidArgumentError("artifact_id is required for fast CPU body staging"));
  EXPECT_EQ(manager_.stage_body_fast_cpu(kId, invariant, LocalBytes{}, 0, "", {}, 0, {}).status(),
            absl::InvalidArgumentError("fast CPU body staging requires local source bytes"));
  // The put now declares 5 bytes while the source holds 4. The length stays wrong for the next
  // case too.
  invariant.set_byte_length(5);
  EXPECT_EQ(stage_fast(bytes, invariant).status(),
            absl::InvalidArgumentError(
                "fast CPU body staging source size does not match invariant.byte_length"));
  // With both the layout missing and the length wrong, the layout is reported, so that check comes
  // first.
  invariant.clear_layout_id();
  EXPECT_EQ(
      stage_fast(bytes, invariant).status(),
      absl::InvalidArgumentError("invariant.layout_id is required for fast CPU body staging"));
  // Bad input is not a failed ingestion: the outcome is counted only for stagings that got past
  // these checks.
  EXPECT_EQ(counted("fast_ingest_error"), before);
  EXPECT_EQ(replicas(), 0u);
}

// Both entry points must end on the GPU. The policy asks for stable host memory with "must", but
// the GPU-hot class clears that demand, so the staging neither seeks admission nor fails for lack
// of it.
TEST_F(BodyStagingTest, AGpuHotPutStagesOnGpuZero) {
  const std::string bytes = pattern_bytes(200000, 4);
  for (const bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "regular");
    absl::StatusOr<StagedBody> body =
        fast ? stage_fast(bytes, strict_invariant("L", bytes), BodyAccessClass::kLocalGpuHot,
                          policy_with(RequirementLevel::kMust))
             : stage(bytes, strict_invariant("L", bytes), BodyAccessClass::kLocalGpuHot,
                     policy_with(RequirementLevel::kMust));
    ASSERT_TRUE(body.ok()) << body.status();
    const store::loading::ReplicaKey key = body->handle.replica_handle().key;
    EXPECT_EQ(key.device, BodyEngine::gpu0());
    EXPECT_EQ(body->handle.native_location(), MemoryLocation::kGpu);
    EXPECT_EQ(body->observation.location_kind, 2);
    EXPECT_TRUE(body->observation.gpu_memory_present);
    EXPECT_EQ(body->observation.stable_state, 1);  // never admitted to the host stable tier
    EXPECT_EQ(body->descriptor.digest_hex, sha256_hex(bytes));
    EXPECT_EQ(*body->handle.read_all(), bytes);
    // Both rounds stage the same strict put and so use the same body key. Without this, the second
    // round would be refused with AlreadyExists.
    ASSERT_TRUE(body->handle.retire_backing().ok());
  }
}

TEST_F(BodyStagingTest, RegularStagingRecordsWhatTheEngineVerified) {
  const std::string bytes = pattern_bytes(70000, 5);
  v2::PutIfAbsentInvariant invariant = strict_invariant("L", bytes);
  // Unspecified counts as strict, so the record must come back with mode 1. The upper-case digest
  // checks that the descriptor holds the digest in its own lower-case form, not in the put's
  // spelling.
  invariant.set_verification_mode(v2::BYTE_ARTIFACT_VERIFICATION_MODE_UNSPECIFIED);
  invariant.set_payload_digest_hex(absl::AsciiStrToUpper(sha256_hex(bytes)));
  absl::StatusOr<StagedBody> body = stage(bytes, invariant);
  ASSERT_TRUE(body.ok()) << body.status();
  EXPECT_EQ(body->descriptor.verification_mode, 1);
  EXPECT_EQ(body->descriptor.digest_hex, sha256_hex(bytes));  // what the bytes are, lower case
  EXPECT_EQ(body->content.digest_hex, raw_sha256(bytes));
  EXPECT_EQ(body->content.layout_value, "L");
  EXPECT_EQ(body->observation.stable_state, 2);  // admitted ("prefer" without a policy)
  EXPECT_TRUE(body->observation.cpu_region_present);
  EXPECT_EQ(*body->handle.read(10, 20), bytes.substr(10, 20));

  // The same bytes again while the strict body is still registered. A sized put gets a fresh
  // logical key, so the two replicas exist side by side and have to be retired separately.
  absl::StatusOr<StagedBody> sized = stage(bytes, sized_invariant("L", bytes.size()));
  ASSERT_TRUE(sized.ok()) << sized.status();
  EXPECT_TRUE(absl::StrContains(sized->descriptor.body_key, ":logical:"));
  EXPECT_EQ(sized->stamp.kind, kStampStaged);
  EXPECT_EQ(*sized->handle.read_all(), bytes);
  ASSERT_TRUE(body->handle.retire_backing().ok());
  ASSERT_TRUE(sized->handle.retire_backing().ok());
}

TEST_F(BodyStagingTest, FailuresLeaveNoReplica) {
  const std::string bytes = pattern_bytes(5000, 6);
  BodyStagingRequest request;
  request.artifact_id = kId;
  EXPECT_EQ(manager_.stage_body(request).status(),
            absl::InvalidArgumentError("invariant.layout_id is required for body staging"));
  // The same request is used again after its refusal, now with an invariant, and gets as far as
  // the next check: the loader is still missing.
  request.invariant = strict_invariant("L", bytes);
  EXPECT_EQ(manager_.stage_body(request).status(),
            absl::InvalidArgumentError("loader is required for body staging"));

  // Lowering: the source is not the size the put declares.
  const int lowering = counted("lowering_error");
  v2::PutIfAbsentInvariant longer = strict_invariant("L", bytes);
  // The put declares 5001 bytes and the loader has 5000. The outcome depends on the kind of put: a
  // strict one counts as "lowering_error", a sized one as "fast_ingest_error", both under mode
  // "stage".
  longer.set_byte_length(bytes.size() + 1);
  EXPECT_EQ(stage(bytes, longer).status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(counted("lowering_error"), lowering + 1);
  // The same on the layout-and-size road counts as a failed fast ingestion.
  const int fast_ingest = counted("fast_ingest_error", "stage");
  EXPECT_EQ(stage(bytes, sized_invariant("L", bytes.size() + 1)).status().code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(counted("fast_ingest_error", "stage"), fast_ingest + 1);
  EXPECT_EQ(counted("lowering_error"), lowering + 1);

  // Execution: an equal strict put staged before holds the body key.
  absl::StatusOr<StagedBody> first = stage(bytes, strict_invariant("L", bytes));
  ASSERT_TRUE(first.ok()) << first.status();
  const int errors = counted("error");
  EXPECT_EQ(stage(bytes, strict_invariant("L", bytes)).status().code(),
            absl::StatusCode::kAlreadyExists);
  EXPECT_EQ(stage_fast(bytes, strict_invariant("L", bytes)).status().code(),
            absl::StatusCode::kAlreadyExists);
  // Two stagings were refused but this outcome moved by one, so the two roads do not both count
  // the refusal as "error".
  EXPECT_EQ(counted("error"), errors + 1);
  // The refused stagings must not retire the replica that holds the key, for it belongs to the
  // first put and is still in use.
  EXPECT_EQ(replicas(), 1u);
  ASSERT_TRUE(first->handle.retire_backing().ok());
  EXPECT_EQ(replicas(), 0u);
}

// The stable tier's eviction releases a body's host memory and leaves its replica registered
// under the body key: a strict staging of the same bytes again (either path) retires that empty
// replica and stages anew, where one whose body is still loaded is refused (above).
TEST_F(BodyStagingTest, AStrictBodyWhoseHostMemoryWasReleasedIsStagedAgain) {
  const std::string bytes = pattern_bytes(300000, 14);
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "stage");
    absl::StatusOr<StagedBody> first = stage(bytes, strict_invariant("L", bytes));
    ASSERT_TRUE(first.ok()) << first.status();
    const store::loading::ReplicaKey key = first->handle.replica_handle().key;
    // Puts the replica in the state an eviction leaves: its memory is gone and its key is still
    // taken. The next line checks that the registration is really there, as otherwise the second
    // staging would have nothing to overcome.
    ASSERT_TRUE(engine_.get()->unload_replica(key).ok());
    ASSERT_EQ(replicas(), 1u);  // registered, without its memory

    absl::StatusOr<StagedBody> second = fast ? stage_fast(bytes, strict_invariant("L", bytes))
                                             : stage(bytes, strict_invariant("L", bytes));
    ASSERT_TRUE(second.ok()) << second.status();
    // The key is the same and the count stays at one, so the empty replica was replaced and not
    // kept beside the new one.
    EXPECT_EQ(second->handle.replica_handle().key, key);
    EXPECT_EQ(replicas(), 1u);
    EXPECT_EQ(*second->handle.read_all(), bytes);
    ASSERT_TRUE(second->handle.retire_backing().ok());
    EXPECT_EQ(replicas(), 0u);
  }
}

// Equal strict puts name one replica: when they race, the engine lets one register it and
// refuses the other, and only the winner's replica is left.
TEST_F(BodyStagingTest, EqualStrictPutsRacingRegisterOneReplica) {
  const std::string bytes = pattern_bytes(300000, 13);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Holds both threads until each has arrived, so that the stagings overlap as far as possible.
    // One racer takes the fast road and the other the loader road, since they compete for the same
    // key.
    std::latch start(2);
    absl::StatusOr<StagedBody> got[2];
    std::thread racers[2];
    for (int i = 0; i < 2; ++i) {
      racers[i] = std::thread([&, i] {
        start.arrive_and_wait();
        got[i] = i == 0 ? stage_fast(bytes, strict_invariant("L", bytes))
                        : stage(bytes, strict_invariant("L", bytes));
      });
    }
    for (std::thread& racer : racers) racer.join();
    // The two results must differ: two successes would mean two owners of one key, and two
    // failures would mean that the racers defeated each other.
    ASSERT_NE(got[0].ok(), got[1].ok()) << got[0].status() << " / " << got[1].status();
    const StagedBody& won = got[0].ok() ? *got[0] : *got[1];
    EXPECT_EQ((got[0].ok() ? got[1] : got[0]).status().code(), absl::StatusCode::kAlreadyExists);
    EXPECT_EQ(replicas(), 1u);
    EXPECT_EQ(*won.handle.read_all(), bytes);
    // Frees the key for the next round, which stages the same bytes again.
    ASSERT_TRUE(won.handle.retire_backing().ok());
    EXPECT_EQ(replicas(), 0u);
  }
}

// A loader over the wrapped loader's sources, without their direct writes, whose first read
// also reads the piece after it first, as a reader that reads ahead would.
class ReadAheadLoader final : public store::IArtifactLoader {
 public:
  explicit ReadAheadLoader(std::unique_ptr<store::IArtifactLoader> inner)
      : inner_(std::move(inner)) {}
  absl::Status initialize() override { return inner_->initialize(); }
  absl::StatusOr<uint64_t> size_bytes() override { return inner_->size_bytes(); }
  absl::StatusOr<std::unique_ptr<store::loader::SeekableSource>> open_source() override {
    MG_ASSIGN_OR_RETURN(std::unique_ptr<store::loader::SeekableSource> source,
                        inner_->open_source());
    // The wrapper implements positioned reads and the total size but does not forward direct
    // writes, which leaves the engine to copy through read_at, where the order can be disturbed.
    return std::unique_ptr<store::loader::SeekableSource>(new Source(std::move(source)));
  }

 private:
  class Source final : public store::loader::SeekableSource {
   public:
    explicit Source(std::unique_ptr<store::loader::SeekableSource> inner)
        : inner_(std::move(inner)) {}
    absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override {
      // A plain read has no offset from which the read-ahead could be worked out, so it is refused
      // and not passed on.
      return absl::UnimplementedError("positioned reads only");
    }
    uint64_t total_bytes() override { return inner_->total_bytes(); }
    absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
      // Runs on the first read only. A first read of [0, n) makes the inner source deliver [n, 2n)
      // first; its digest expects offset 0, sees n, and the error is returned from here before the
      // wanted bytes are read.
      if (!read_ahead_) {
        read_ahead_ = true;
        std::string ahead(len, '\0');
        MG_RETURN_IF_ERROR(inner_->read_at(offset + len, ahead.data(), len).status());
      }
      return inner_->read_at(offset, dst, len);
    }

   private:
    std::unique_ptr<store::loader::SeekableSource> inner_;
    bool read_ahead_ = false;
  };
  std::unique_ptr<store::IArtifactLoader> inner_;
};

// Fast staging hashes what its source delivers in the order delivered (its hints ask the engine
// for one reader). A source read out of order makes the staging fail with no replica left; it
// never describes the body by a digest of bytes taken out of order.
TEST_F(BodyStagingTest, AFastSourceReadOutOfOrderFailsAndNeverGivesAWrongDigest) {
  const std::string bytes = pattern_bytes(1 << 20, 14);
  const v2::PutIfAbsentInvariant invariant = strict_invariant("L", bytes);
  // The steps of a fast staging are put together by hand, because the manager builds its own
  // loader and leaves no place to insert the one that reads ahead.
  body_backing_internal::StagingContext context;
  context.invariant = invariant;
  context.body_key = make_body_key(kId, invariant);
  // One state shared by the loader, which feeds it, and by the finishing step, which asks it for
  // the digest. An error caught while reading is therefore still known at the end.
  auto digest = make_fast_cpu_digest_state(bytes.size());
  ArtifactLoweringRequest lowering = body_backing_internal::body_lowering_request(
      kId, invariant, context.body_key, "", 0, /*on_gpu=*/false);
  lowering.source_loader = std::make_unique<ReadAheadLoader>(
      body_backing_internal::make_fast_cpu_verified_loader(local_bytes(bytes), digest));
  // With a single reader, the only disorder is the one the wrapper causes. Several streams could
  // break the order by themselves and hide what is being tested.
  lowering.hints.load_streams = 1;
  absl::StatusOr<store::runtime::ingestion::ArtifactLoweringPlan> plan =
      lower_to_artifact_plan(lowering);
  ASSERT_TRUE(plan.ok()) << plan.status();
  absl::StatusOr<store::runtime::ingestion::ArtifactLoweringResult> result =
      engine_.engine().execute_artifact_lowering_plan(*std::move(plan));
  // The error may stop the execution itself or appear only when the digest is finalised; either is
  // accepted, as long as no body comes out.
  absl::Status failed = result.ok() ? body_backing_internal::finish_fast_execution(
                                          manager_, context, digest, *std::move(result))
                                          .status()
                                    : result.status();
  // The text stops before the actual offset, because that number is the length of the engine's
  // first read, which the test does not fix.
  EXPECT_TRUE(absl::StrContains(failed.message(),
                                "stream digest requires contiguous offsets: expected=0 actual="))
      << failed;
  EXPECT_EQ(replicas(), 0u);
}

class TinyStableTierTest : public BodyStagingTest {
 protected:
  TinyStableTierTest() : BodyStagingTest({.stable_bytes = 4096}) {}
};

TEST_F(TinyStableTierTest, OnlyAMustPolicyFailsOnAFullStableTier) {
  // 20000 bytes against a tier of 4096, so admission fails even when the tier is empty and does
  // not depend on what was staged before.
  const std::string bytes = pattern_bytes(20000, 7);  // larger than the whole stable tier
  const int required = counted("stable_required_error");
  for (const bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "regular");
    auto run = [&](std::optional<ResolvedStorePolicy> policy) {
      return fast ? stage_fast(bytes, strict_invariant("L", bytes), BodyAccessClass::kHomeDefault,
                               std::move(policy))
                  : stage(bytes, strict_invariant("L", bytes), BodyAccessClass::kHomeDefault,
                          std::move(policy));
    };
    absl::StatusOr<StagedBody> must = run(policy_with(RequirementLevel::kMust));
    EXPECT_FALSE(must.ok());
    EXPECT_EQ(replicas(), 0u);  // retired with the admission's failure
    // A "should" policy and no policy at all are treated alike: both prefer the stable tier and
    // both go on without it.
    for (const std::optional<ResolvedStorePolicy>& best_effort :
         {std::optional<ResolvedStorePolicy>(policy_with(RequirementLevel::kShould)),
          std::optional<ResolvedStorePolicy>()}) {
      absl::StatusOr<StagedBody> body = run(best_effort);
      ASSERT_TRUE(body.ok()) << body.status();
      // The body was staged but not admitted. State 3 records this, unlike the 2 seen for an
      // admitted body and the 1 of a body for which admission was not sought.
      EXPECT_EQ(body->observation.stable_state, 3);
      ASSERT_TRUE(body->handle.retire_backing().ok());
    }
  }
  // One failure from each road's "must" run. The four best-effort stagings add nothing, although
  // they failed to get in too.
  EXPECT_EQ(counted("stable_required_error"), required + 2);
}

// Execution results a live engine does not produce, handed to the steps after the execution.
TEST_F(BodyStagingTest, AStrictResultWithoutItsMetadataRetiresItsReplica) {
  const std::string bytes = pattern_bytes(3000, 8);
  const v2::PutIfAbsentInvariant invariant = strict_invariant("L", bytes);
  body_backing_internal::StagingContext context;
  context.invariant = invariant;
  context.body_key = make_body_key(kId, invariant);
  store::runtime::ingestion::ArtifactLoweringResult result;
  // The result has a replica under the real body key but no shared truth metadata, which a strict
  // put needs to describe what was verified. The step must fail, and it must also give the key
  // back.
  result.replica_handle = engine_.add_replica(context.body_key, bytes);
  EXPECT_EQ(
      body_backing_internal::finish_staged_execution(manager_, context, std::move(result)).status(),
      absl::InternalError("body staging did not return shared truth metadata"));
  // Left registered it would hold the body key: the equal put now stages.
  EXPECT_EQ(replicas(), 0u);
  absl::StatusOr<StagedBody> again = stage(bytes, invariant);
  ASSERT_TRUE(again.ok()) << again.status();
  ASSERT_TRUE(again->handle.retire_backing().ok());
}

TEST_F(BodyStagingTest, AFastStagingThatStreamedNothingHashesTheReplica) {
  const std::string bytes = pattern_bytes(3000, 9);
  // The put declares a digest the bytes do not have: it must never come back as verified.
  const v2::PutIfAbsentInvariant invariant =
      strict_invariant("L", bytes, sha256_hex("something else"));
  body_backing_internal::StagingContext context;
  context.invariant = invariant;
  context.body_key = make_body_key(kId, invariant);
  // Expects 3000 bytes and has been given none, as when the engine filled the replica without
  // reading through the hashing source. The digest then has to come from the replica's own bytes.
  auto nothing_streamed = make_fast_cpu_digest_state(bytes.size());
  store::runtime::ingestion::ArtifactLoweringResult result;
  result.replica_handle = engine_.add_replica(context.body_key, bytes);
  absl::StatusOr<StagedBody> body = body_backing_internal::finish_fast_execution(
      manager_, context, nothing_streamed, std::move(result));
  ASSERT_TRUE(body.ok()) << body.status();
  // The digest reported is that of the stored bytes, not the one the put declared. The staging
  // still succeeds: comparing the two is left to the caller.
  EXPECT_EQ(body->descriptor.digest_hex, sha256_hex(bytes));
  EXPECT_EQ(body->stamp.kind, kStampStreamDigest);
  ASSERT_TRUE(body->handle.retire_backing().ok());

  // Bytes streamed in part, or a replica that cannot be read: retired, and the error.
  const int digest_errors = counted("fast_digest_error");
  // Ten of 3000 bytes were streamed. This is not the empty case above: the step does not fall back
  // to hashing the replica but fails with the digest's own error.
  auto partly = make_fast_cpu_digest_state(bytes.size());
  ASSERT_TRUE(partly->update(0, bytes.data(), 10).ok());
  result = {};
  result.replica_handle = engine_.add_replica(context.body_key, bytes);
  EXPECT_EQ(
      body_backing_internal::finish_fast_execution(manager_, context, partly, std::move(result))
          .status()
          .code(),
      absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(replicas(), 0u);
  result = {};
  // A handle whose key the engine has never seen. Nothing was streamed either, so the step turns
  // to the replica for its bytes and finds that it cannot read them.
  result.replica_handle = store::loading::ReplicaHandle{};
  result.replica_handle->key = {"body:never-registered", std::nullopt, BodyEngine::cpu(), 0};
  EXPECT_FALSE(body_backing_internal::finish_fast_execution(
                   manager_, context, make_fast_cpu_digest_state(bytes.size()), std::move(result))
                   .ok());
  EXPECT_EQ(counted("fast_digest_error"), digest_errors + 2);
}

// An execution without a replica, and a replica whose backing cannot be inspected: each fails
// with its outcome counted, and the second leaves no replica behind.
TEST_F(BodyStagingTest, StagingsWithoutAReplicaOrItsBackingFailAndCountTheirOutcome) {
  body_backing_internal::StagingContext context;
  context.invariant = sized_invariant("L", 4);
  const int missing = counted("missing_replica", "stage");
  // An empty result stands for an execution that reported success without a replica. There is
  // nothing to retire, so only the error and its count are checked.
  EXPECT_EQ(body_backing_internal::finish_staged_execution(manager_, context, {}).status(),
            absl::InternalError("body staging did not return a replica handle"));
  EXPECT_EQ(counted("missing_replica", "stage"), missing + 1);

  const int unobserved = counted("observe_error", "stage");
  // The replica is retired while the test keeps its handle, so the tail gets a key that no longer
  // names anything.
  store::loading::ReplicaHandle gone = engine_.add_replica("body:gone", "tail");
  ASSERT_TRUE(engine_.engine().retire_replica(gone.key).ok());
  // The profile is host, retained, with no stable requirement. Admission is therefore skipped, and
  // the inspection of the backing is the step that meets the missing replica.
  absl::StatusOr<StagedBody> body = manager_.finish_body_backing({.mode = "stage",
                                                                  .profile = {0, 1, 0},
                                                                  .layout_id = "L",
                                                                  .verification_mode = 2,
                                                                  .replica = std::move(gone)});
  EXPECT_EQ(body.status().code(), absl::StatusCode::kNotFound) << body.status();
  EXPECT_EQ(counted("observe_error", "stage"), unobserved + 1);
  EXPECT_EQ(replicas(), 0u);
}

// A "must" policy whose admission fails retires the replica; when that retirement fails too, its
// error is the result and the outcome is "retire_error", not "stable_required_error".
TEST_F(BodyStagingTest, ARequiredAdmissionWhoseRetirementFailsReturnsTheRetirementsError) {
  const int retire_errors = counted("retire_error", "stage");
  const int required = counted("stable_required_error", "stage");
  store::loading::ReplicaHandle gone = engine_.add_replica("body:gone-before-admission", "tail");
  ASSERT_TRUE(engine_.engine().retire_replica(gone.key).ok());
  // Retiring the same key a second time gives the very error the tail will meet, so the test can
  // compare the whole status and not just its code.
  const absl::Status second_retirement = engine_.engine().retire_replica(gone.key);
  ASSERT_FALSE(second_retirement.ok());
  // Requirement 2 together with a "must" policy makes admission compulsory. It fails on the
  // retired replica, and the clean-up that follows fails as well.
  absl::StatusOr<StagedBody> body =
      manager_.finish_body_backing({.mode = "stage",
                                    .profile = {0, 1, 2},
                                    .policy = policy_with(RequirementLevel::kMust),
                                    .layout_id = "L",
                                    .verification_mode = 2,
                                    .replica = std::move(gone)});
  EXPECT_EQ(body.status(), second_retirement);
  EXPECT_EQ(counted("retire_error", "stage"), retire_errors + 1);
  // The failed staging is counted once, under the later error. Counting both outcomes would show
  // one staging as two failures.
  EXPECT_EQ(counted("stable_required_error", "stage"), required);
}

TEST_F(BodyStagingTest, TheTailRefusesAnInconsistentIdentity) {
  const std::string bytes = "tail";
  // Registered as "body:elsewhere" but presented below as "body:named". A named identity must
  // match the replica's key; only an empty one is filled in from it. The refused replica is
  // retired like after other failures of the tail.
  store::loading::ReplicaHandle replica = engine_.add_replica("body:elsewhere", bytes);
  absl::StatusOr<StagedBody> body =
      manager_.finish_body_backing({.mode = "stage",
                                    .profile = {0, 1, 0},
                                    .layout_id = "L",
                                    .verification_mode = 2,
                                    .replica = std::move(replica),
                                    .identity = BackingIdentity{"body:named", {}}});
  EXPECT_EQ(body.status(),
            absl::InternalError("body staging returned inconsistent backing identity"));
  EXPECT_EQ(replicas(), 0u);
}

// -------------------------------------------------------------------------------------------
// Composite staging.

class CompositeStagingTest : public BodyStagingTest {
 protected:
  // A tier of 4096 bytes is too small for three of the bodies made below, the third among them
  // with 8999 bytes, so one item's policy can decide whether the batch succeeds.
  CompositeStagingTest() : BodyStagingTest({.stable_bytes = 4096}) {}

  // Five bodies of different lengths laid out back to back (the third at the front of the source).
  CompositeBodyStagingRequest five(std::string* bytes) {
    *bytes = pattern_bytes(5 * 9000, 10);
    auto source = std::make_shared<store::loader::testing::BytesSource>(*bytes);
    // Both flags are needed: a source without them is turned away as not being a batched
    // direct-write source.
    source->direct = true;
    source->batched = true;
    CompositeBodyStagingRequest request;
    request.source = source;
    // The ranges are [9000, 18000), [18000, 18001), [0, 8999), [27000, 32000) and [36000, 40000)
    // of 45000 bytes. They are out of source order and leave gaps, so a body filled by position in
    // the batch and not by its own offset would hold the wrong bytes.
    const uint64_t lengths[] = {9000, 1, 8999, 5000, 4000};
    const uint64_t offsets[] = {9000, 18000, 0, 27000, 36000};
    for (int i = 0; i < 5; ++i) {
      CompositeBodyItem item;
      item.artifact_id = std::string(kId) + std::to_string(i);
      item.invariant = sized_invariant("L", lengths[i]);
      item.source_offset = offsets[i];
      item.length = lengths[i];
      request.items.push_back(std::move(item));
    }
    return request;
  }
};

TEST_F(CompositeStagingTest, FiveBodiesFromOneBatchedSource) {
  std::string bytes;
  CompositeBodyStagingRequest request = five(&bytes);
  // Copied before the call, which takes the request by mutable reference; the checks below should
  // not depend on what it leaves there.
  std::vector<CompositeBodyItem> items = request.items;
  const int files = store::replica::testing::host_region_memfds();
  absl::StatusOr<CompositeStagingResult> result = manager_.stage_composite(request);
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ(result->bodies.size(), 5u);
  EXPECT_EQ(store::replica::testing::host_region_memfds(), files);  // packed, every one
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const StagedBody& body = result->bodies[i];
    // The pattern is compared at each item's own offset, which also shows that the bodies came
    // back in item order and not in source order.
    EXPECT_EQ(*body.handle.read_all(), bytes.substr(items[i].source_offset, items[i].length));
    EXPECT_TRUE(absl::StrContains(body.descriptor.body_key, ":logical:"));
    EXPECT_EQ(body.stamp.kind, kStampStaged);
    EXPECT_EQ(body.descriptor.verification_mode, 2);
  }
  EXPECT_NE(result->bodies[0].descriptor.body_key, result->bodies[1].descriptor.body_key);
  EXPECT_EQ(replicas(), 5u);
  for (const StagedBody& body : result->bodies) ASSERT_TRUE(body.handle.retire_backing().ok());
}

TEST_F(CompositeStagingTest, TheThirdItemsFailureRetiresAll) {
  std::string bytes;
  CompositeBodyStagingRequest request = five(&bytes);
  // The third body must be admitted to a stable tier it is too large for; the others ask for it
  // on a best-effort basis.
  request.items[2].policy = policy_with(RequirementLevel::kMust);
  const int required = counted("stable_required_error");
  EXPECT_FALSE(manager_.stage_composite(request).ok());
  EXPECT_EQ(counted("stable_required_error"), required + 1);
  // The ingestion makes the replicas of the whole batch at once, so when the third is refused
  // there are five to retire, including those of the items after it.
  EXPECT_EQ(replicas(), 0u);
}

// An ingestion that answers with fewer replicas than items fails the staging, and the replicas
// it did make are retired.
TEST_F(CompositeStagingTest, AnotherNumberOfReplicasThanItemsRetiresThemAll) {
  std::string bytes;
  CompositeBodyStagingRequest request = five(&bytes);
  manager_.set_ingested_handles_hook_for_testing(
      [this](std::vector<store::loading::ReplicaHandle>& handles) {
        // The handle removed from the list is retired here first. The manager can retire only the
        // replicas it is told of, so the fifth would otherwise stay registered and the count below
        // would be 1.
        EXPECT_TRUE(engine_.engine().retire_replica(handles.back().key).ok());
        handles.pop_back();
      });
  EXPECT_EQ(manager_.stage_composite(request).status(),
            absl::InternalError("composite body staging returned unexpected replica handle count"));
  EXPECT_EQ(replicas(), 0u);
}

TEST_F(CompositeStagingTest, RequestsAndItemsAreCheckedBeforeAnythingIsMade) {
  std::string bytes;
  struct Case {
    const char* name;
    void (*edit)(CompositeBodyStagingRequest&);
    absl::Status want;
  };
  // Each edit breaks one thing in a valid request. Offset 41001 and length 4000 end at 45001, one
  // byte past the source. An offset of UINT64_MAX - 10 wraps when 4000 is added, which must be
  // caught as an overflow and not pass as a small end.
  const Case cases[] = {
      {"no_source", [](CompositeBodyStagingRequest& r) { r.source.reset(); },
       absl::InvalidArgumentError("composite body staging requires source")},
      {"no_items", [](CompositeBodyStagingRequest& r) { r.items.clear(); },
       absl::InvalidArgumentError("composite body staging requires at least one item")},
      {"plain_source",
       [](CompositeBodyStagingRequest& r) {
         r.source = std::make_shared<store::loader::testing::BytesSource>("abc");
       },
       absl::FailedPreconditionError(
           "composite body staging requires batched direct-write source")},
      {"length_not_the_invariants", [](CompositeBodyStagingRequest& r) { r.items[1].length = 2; },
       absl::InvalidArgumentError(
           "composite body staging length must match invariant.byte_length")},
      {"past_the_source", [](CompositeBodyStagingRequest& r) { r.items[4].source_offset = 41001; },
       absl::OutOfRangeError("composite body staging source range exceeds source size")},
      {"offset_overflows",
       [](CompositeBodyStagingRequest& r) { r.items[4].source_offset = UINT64_MAX - 10; },
       absl::OutOfRangeError("composite body staging source range overflow")},
      {"strict_last_item",
       [](CompositeBodyStagingRequest& r) {
         // Only the last item is made strict, so the request is refused only if the check reaches
         // the end of the list and not just the first item.
         r.items[4].invariant.set_verification_mode(
             v2::BYTE_ARTIFACT_VERIFICATION_MODE_UNSPECIFIED);
       },
       absl::FailedPreconditionError(
           "composite body staging supports layout-and-size verification only")},
      {"no_artifact_id", [](CompositeBodyStagingRequest& r) { r.items[2].artifact_id.clear(); },
       absl::InvalidArgumentError("composite body staging requires artifact_id")},
      {"no_layout_id",
       [](CompositeBodyStagingRequest& r) { r.items[1].invariant.clear_layout_id(); },
       absl::InvalidArgumentError("composite body staging requires invariant.layout_id")},
      {"targets_overflow",
       [](CompositeBodyStagingRequest& r) {
         // A source of no known size bounds no range: the targets' sum is still checked.
         auto unsized = std::make_shared<store::loader::testing::BytesSource>("");
         unsized->direct = true;
         unsized->batched = true;
         r.source = unsized;
         // Starting at 0, the first range ends at UINT64_MAX - 5 and does not wrap by itself.
         // Adding the second length, 1, still fits; adding the third, 8999, does not. The
         // invariant is changed along with the length so that the length check does not answer
         // first.
         r.items[0].source_offset = 0;
         r.items[0].length = UINT64_MAX - 5;
         r.items[0].invariant.set_byte_length(UINT64_MAX - 5);
       },
       absl::OutOfRangeError("composite body staging target range overflow")},
      {"gpu_hot",
       [](CompositeBodyStagingRequest& r) {
         r.items[3].access_class = BodyAccessClass::kLocalGpuHot;
       },
       absl::FailedPreconditionError("composite body staging requires CPU final backings")},
  };
  const int not_cpu = counted("target_not_cpu");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request for each row, because an edit changes it in place and would otherwise carry
    // over into the next row.
    CompositeBodyStagingRequest request = five(&bytes);
    c.edit(request);
    EXPECT_EQ(manager_.stage_composite(request).status(), c.want);
    EXPECT_EQ(replicas(), 0u);
  }
  // Of all these refusals, only the GPU-hot row counts this outcome, and once for the request.
  EXPECT_EQ(counted("target_not_cpu"), not_cpu + 1);

  CompositeBodyStagingRequest transient = five(&bytes);
  // The item that was refused above is now transient. That clears its GPU preference, the profile
  // becomes host and ephemeral, and the batch goes through with the body in host memory.
  transient.items[3].access_class = BodyAccessClass::kLocalGpuHot;
  transient.items[3].transient = 1;
  absl::StatusOr<CompositeStagingResult> staged = manager_.stage_composite(transient);
  ASSERT_TRUE(staged.ok()) << staged.status();
  EXPECT_EQ(staged->bodies[3].handle.native_location(), MemoryLocation::kCpu);
  for (const StagedBody& body : staged->bodies) ASSERT_TRUE(body.handle.retire_backing().ok());
}

// -------------------------------------------------------------------------------------------
// Reuse.

TEST_F(BodyStagingTest, ReuseDecisionTable) {
  const std::string bytes = pattern_bytes(4000, 11);
  // Two existing bodies of the same bytes, one strict and one sized. They do not collide, since
  // the sized one is registered under a logical key.
  absl::StatusOr<StagedBody> strict = stage_fast(bytes, strict_invariant("L", bytes));
  absl::StatusOr<StagedBody> sized = stage_fast(bytes, sized_invariant("L", bytes.size()));
  ASSERT_TRUE(strict.ok() && sized.ok());
  BodyDescriptor foreign = strict->descriptor;  // same layout and digest, another artifact's key
  // Only the key is changed, to one made for another artifact id. Layout, length and digest still
  // agree with the put, so the key alone must prevent the reuse.
  foreign.body_key = make_body_key("cgid:other", strict_invariant("L", bytes));

  // The three answers: a body, an OK result without one that tells the caller to stage anew, and
  // an error because body and put contradict each other.
  enum Want { kReuse, kStage, kReject };
  struct Case {
    const char* name;
    const StagedBody* existing;
    std::optional<BodyDescriptor> descriptor;  // instead of the existing body's
    v2::PutIfAbsentInvariant invariant;
    std::optional<ResolvedStorePolicy> policy;
    uint8_t transient;
    Want want;
    const char* outcome;  // recorded with mode "reuse"; null: none
    int32_t stamp_kind;
    uint8_t stable_state;
  };
  v2::PutIfAbsentInvariant upper = strict_invariant("L", bytes);
  upper.set_payload_digest_hex(absl::AsciiStrToUpper(upper.payload_digest_hex()));
  upper.set_payload_digest_alg("SHA256");
  v2::PutIfAbsentInvariant unspecified = strict_invariant("L", bytes);
  unspecified.set_verification_mode(v2::BYTE_ARTIFACT_VERIFICATION_MODE_UNSPECIFIED);
  // A sized put that carries the digest of other bytes. Its mode compares layout and length only,
  // so the digest must not stand in the way of reuse.
  v2::PutIfAbsentInvariant sized_other_digest = sized_invariant("L", bytes.size());
  sized_other_digest.set_payload_digest_alg("sha256");
  sized_other_digest.set_payload_digest_hex(sha256_hex("other"));
  // The last row has a layout that does not match, yet it is not rejected: a "must" policy answers
  // "stage anew" before anything is compared. The transient row differs from the first in its
  // cleared stable requirement, which is why it expects stable state 1 and not 3.
  const Case cases[] = {
      {"upper_case_digest", &*strict, {}, upper, {}, 0, kReuse, "ok", kStampReused, 3},
      {"mode_0_is_1", &*strict, {}, unspecified, {}, 0, kReuse, "ok", kStampReused, 3},
      {"no_stable_requirement",
       &*strict,
       {},
       strict_invariant("L", bytes),
       {},
       1,
       kReuse,
       "ok",
       kStampReused,
       1},
      {"sized_put_on_strict_body",
       &*strict,
       {},
       sized_invariant("L", bytes.size()),
       {},
       0,
       kReject,
       "descriptor_mismatch"},
      {"other_length",
       &*strict,
       {},
       strict_invariant("L", bytes + "x"),
       {},
       0,
       kReject,
       "descriptor_mismatch"},
      {"sized_ignores_digest",
       &*sized,
       {},
       sized_other_digest,
       {},
       0,
       kReuse,
       "ok",
       kStampStaged,
       3},
      {"sized_put_of_another_layout",
       &*sized,
       {},
       sized_invariant("M", bytes.size()),
       {},
       0,
       kReject,
       "descriptor_mismatch"},
      {"another_artifacts_key",
       &*strict,
       foreign,
       strict_invariant("L", bytes),
       {},
       0,
       kStage,
       "skipped_identity_mismatch"},
      {"required_stable_compares_nothing",
       &*strict,
       {},
       strict_invariant("M", bytes),
       policy_with(RequirementLevel::kMust),
       0,
       kStage,
       "skipped_required_stable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyReuseRequest request;
    request.artifact_id = kId;
    request.invariant = c.invariant;
    request.descriptor = c.descriptor.value_or(c.existing->descriptor);
    request.handle = c.existing->handle;
    request.policy = c.policy;
    request.transient = c.transient;
    // Counted with mode "reuse", so that the two stagings that made the existing bodies, which
    // also end in "ok", are not mixed in.
    const int before = counted(c.outcome, "reuse");
    absl::StatusOr<std::optional<StagedBody>> got = manager_.try_reuse_body(request);
    EXPECT_EQ(counted(c.outcome, "reuse"), before + 1);
    if (c.want == kReject) {
      EXPECT_EQ(got.status(), absl::InvalidArgumentError(
                                  "descriptor does not match requested invariant for body reuse"));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status();
    if (c.want == kStage) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    const StagedBody& reused = **got;
    // The same generation shows that the reused body refers to the existing instance and that no
    // copy was staged behind it.
    EXPECT_EQ(reused.handle.instance_generation(), c.existing->handle.instance_generation());
    EXPECT_EQ(reused.stamp.kind, c.stamp_kind);
    EXPECT_EQ(reused.observation.stable_state, c.stable_state);
    EXPECT_EQ(reused.backing.replica_key, c.existing->handle.replica_handle().key);
    EXPECT_EQ(reused.content, c.existing->content);  // what a reader of the body is told
  }
  // A request with neither descriptor nor handle has nothing to reuse. That is an empty answer and
  // not an error, so a caller need not check for an existing body first.
  BodyReuseRequest empty;
  empty.artifact_id = kId;
  EXPECT_FALSE(manager_.try_reuse_body(empty)->has_value());
  ASSERT_TRUE(strict->handle.retire_backing().ok());

  // A body whose backing can no longer be inspected is not reused: the inspection's error.
  const int unobserved = counted("observe_error", "reuse");
  // The descriptor and handle outlive the retirement and still match the put, so the comparison
  // succeeds and the inspection is the step that fails. Its error is returned and not turned into
  // "stage anew".
  BodyReuseRequest retired;
  retired.artifact_id = kId;
  retired.invariant = strict_invariant("L", bytes);
  retired.descriptor = strict->descriptor;
  retired.handle = strict->handle;
  EXPECT_EQ(manager_.try_reuse_body(retired).status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(counted("observe_error", "reuse"), unobserved + 1);
  ASSERT_TRUE(sized->handle.retire_backing().ok());
}

// -------------------------------------------------------------------------------------------
// The body limit.

const absl::Status kLimitReached = absl::ResourceExhaustedError(
    "byte-artifact body limit reached: byte_artifact_routing.max_bodies=10");

TEST(BodyBackingLimitTest, PlacesPastTheBoundAreRefusedAndAFloodLogsOnce) {
  common::memory::testing::LogCapture log;
  BodyBackingLimit limit(10);
  // Takes the whole bound in one call, so that the hundred requests after it are refused one by
  // one.
  absl::StatusOr<std::vector<BodyPlace>> held = limit.reserve(10);
  ASSERT_TRUE(held.ok()) << held.status();
  for (int i = 0; i < 100; ++i) {
    absl::StatusOr<BodyPlace> refused = limit.reserve_one();
    ASSERT_EQ(refused.status().code(), kLimitReached.code());
    ASSERT_EQ(refused.status().message(), kLimitReached.message());
  }
  // Asking whether there is room gives the same status as a refused reservation, but takes no
  // place.
  EXPECT_EQ(limit.check_room().message(), kLimitReached.message());
  // Like any other failure inside the daemon, an INTERNAL_ERROR item; its text names the bound.
  EXPECT_EQ(wire::batch_item_status_for(limit.check_room()), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(log.count("byte_artifact.body_limit_reached"), 1);

  // Down to nine tenths, the next refusal is logged again.
  held->pop_back();
  EXPECT_EQ(limit.held(), 9u);
  absl::StatusOr<BodyPlace> again = limit.reserve_one();
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_FALSE(limit.reserve_one().ok());
  EXPECT_EQ(log.count("byte_artifact.body_limit_reached"), 2);

  // All or nothing.
  held->resize(5);
  EXPECT_EQ(limit.available(), 4u);
  EXPECT_FALSE(limit.reserve(5).ok());
  EXPECT_FALSE(limit.reserve(11).ok());
  EXPECT_EQ(limit.held(), 6u);
  // The returned vector is a temporary, so its four places are given back at the end of this
  // statement.
  EXPECT_TRUE(limit.reserve(4).ok());
  EXPECT_EQ(limit.held(), 6u);  // the four went with the result

  // A place may live longer than the limit it came from, as when a body's handle outlives its
  // manager. Releasing it must not reach into the destroyed object.
  BodyPlace outlives;
  {
    BodyBackingLimit gone(1);
    outlives = *gone.reserve_one();
  }
  outlives.reset();
  // A bound of 0 means no bound, not room for nothing.
  EXPECT_TRUE(BodyBackingLimit(0).reserve(1000).ok());
}

// At the bound every staging road refuses before it makes anything; a reuse makes no body and
// needs no place, and a body let go of gives its place back.
TEST_F(BodyStagingTest, StagingsPastTheBodyLimitMakeNothing) {
  // A second manager on the fixture's engine. The bound belongs to the manager, so only stagings
  // made through this one count towards the two places.
  BodyBackingManager limited(engine_.get(), 2);
  const std::string bytes = pattern_bytes(100, 1);
  // The bytes are the same in each call and the put is strict, so the id must differ for each
  // staging. An equal id could be refused for its key and not for the limit.
  auto fast = [&](const std::string& id) {
    return limited.stage_body_fast_cpu(id, strict_invariant("L", bytes), local_bytes(bytes), 0, "",
                                       {}, 0, {});
  };
  auto loaded = [&](const std::string& id) {
    BodyStagingRequest request;
    request.artifact_id = id;
    request.invariant = sized_invariant("L", bytes.size());
    auto owned = std::make_shared<std::string>(bytes);
    request.loader = std::make_unique<store::InlineBufferLoader>(
        std::shared_ptr<const uint8_t>(owned, reinterpret_cast<const uint8_t*>(owned->data())),
        owned->size());
    return limited.stage_body(request);
  };
  auto composite = [&] {
    auto source = std::make_shared<store::loader::testing::BytesSource>(bytes);
    source->direct = true;
    source->batched = true;
    CompositeBodyStagingRequest request;
    request.source = source;
    // Two items of 50 bytes, [0, 50) and [50, 100), so this staging asks for two places at once.
    for (int i = 0; i < 2; ++i) {
      CompositeBodyItem item;
      item.artifact_id = std::string(kId) + "-c" + std::to_string(i);
      item.invariant = sized_invariant("L", 50);
      item.source_offset = 50 * i;
      item.length = 50;
      request.items.push_back(std::move(item));
    }
    return limited.stage_composite(request);
  };
  absl::StatusOr<StagedBody> first = fast(kId);
  ASSERT_TRUE(first.ok()) << first.status();
  absl::StatusOr<StagedBody> second = loaded(std::string(kId) + "-2");
  ASSERT_TRUE(second.ok()) << second.status();
  const int before = counted("body_limit");
  const absl::Status want = absl::ResourceExhaustedError(
      "byte-artifact body limit reached: byte_artifact_routing.max_bodies=2");
  EXPECT_EQ(fast(std::string(kId) + "-3").status(), want);
  EXPECT_EQ(loaded(std::string(kId) + "-4").status(), want);
  EXPECT_EQ(composite().status(), want);
  // The fast and the loader staging count one refusal each and the composite one counts two, one
  // for each of its items: 1 + 1 + 2 = 4.
  EXPECT_EQ(counted("body_limit"), before + 4);
  EXPECT_EQ(replicas(), 2u);

  BodyReuseRequest reuse;
  reuse.artifact_id = kId;
  reuse.invariant = strict_invariant("L", bytes);
  reuse.descriptor = first->descriptor;
  reuse.handle = first->handle;
  // Both places are taken at this point, so the reuse can succeed only if it asks for none. Its
  // handle shares the place of the first body.
  absl::StatusOr<std::optional<StagedBody>> reused = limited.try_reuse_body(reuse);
  ASSERT_TRUE(reused.ok()) << reused.status();
  EXPECT_TRUE(reused->has_value());

  // Retiring removes the replica, but the place belongs to the handle. It comes back only when the
  // last copy is gone, and besides this one there are copies in the reuse request and in its
  // result.
  ASSERT_TRUE(first->handle.retire_backing().ok());
  first->handle = BodyHandle();
  EXPECT_EQ(fast(std::string(kId) + "-5").status(), want);  // the reuse still holds it
  (*reused)->handle = BodyHandle();
  reuse.handle = BodyHandle();
  // With the last of the three handles dropped, only the second body holds a place, so one of the
  // two is free again.
  absl::StatusOr<StagedBody> third = fast(std::string(kId) + "-6");
  ASSERT_TRUE(third.ok()) << third.status();
  EXPECT_EQ(*third->handle.read_all(), bytes);
  ASSERT_TRUE(second->handle.retire_backing().ok());
  ASSERT_TRUE(third->handle.retire_backing().ok());
}

}  // namespace
}  // namespace marrowgate::daemon
