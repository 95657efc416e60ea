#include "daemon/service/models/artifact_profile_runtime.h"

#include <algorithm>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "core/store/byte_artifact_identity.h"
#include "core/store/components/global_store_connection.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace identity = store::byte_artifact_identity;

constexpr char kByteId[] = "cgid:byte_artifact~ns~eng~model~layout~key";

const ArtifactProfileRuntime& byte_profile() {
  return artifact_profile_runtime_for(static_cast<int>(ArtifactProfileKind::BYTE_ARTIFACT));
}

TEST(ArtifactProfileKindTest, PrefixDecides) {
  const struct {
    std::string id;
    ArtifactProfileKind kind;
  } cases[] = {
      {"", ArtifactProfileKind::UNKNOWN},
      {"mi2:", ArtifactProfileKind::ORDINARY},
      {"cgid:abc12345", ArtifactProfileKind::ORDINARY},
      {"cgid:byte_artifact~", ArtifactProfileKind::BYTE_ARTIFACT},
      {kByteId, ArtifactProfileKind::BYTE_ARTIFACT},
      {"msa1:", ArtifactProfileKind::MOUNTED_SOURCE},
      {"msa1", ArtifactProfileKind::UNKNOWN},
      {"MI2:x", ArtifactProfileKind::UNKNOWN},
      {"mi2", ArtifactProfileKind::UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(artifact_profile_kind(c.id), c.kind);
  }
}

TEST(ArtifactProfileRuntimeTest, IdChecksPerProfile) {
  const ArtifactProfileRuntime& ordinary = artifact_profile_runtime_for(1);
  const ArtifactProfileRuntime& mounted = artifact_profile_runtime_for(3);
  const ArtifactProfileRuntime& unknown = artifact_profile_runtime_for(42);
  const struct {
    const ArtifactProfileRuntime* profile;
    std::string id;
    std::string message;  // empty: accepted; otherwise the start of the message
  } cases[] = {
      {&ordinary, "mi2:a:b", ""},
      {&ordinary, "cgid:abc12345", ""},
      {&ordinary, "", "artifact_id is required"},
      {&ordinary, "cgid:a b", "artifact_id is not a valid artifact id: "},
      {&ordinary, "xyz", "artifact_id is not a valid artifact id: "},
      {&byte_profile(), kByteId, ""},
      {&byte_profile(), "", "artifact_id is required"},
      {&byte_profile(), "cgid:abc12345", "artifact_id must be a byte artifact CGID"},
      {&byte_profile(), "cgid:byte_artifact~ns~eng~layout",
       "artifact_id must be a valid byte artifact CGID: "},
      {&mounted, "msa1:x", ""},
      {&mounted, "mi2:a:b", "artifact_id must be an msa1 mounted-source artifact id"},
      {&unknown, "mi2:a:b", "artifact_id does not resolve to a supported artifact profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    absl::Status status = c.profile->validate_artifact_id(c.id, "artifact_id");
    if (c.message.empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_THAT(std::string(status.message()), StartsWith(c.message));
    }
  }
  EXPECT_EQ(artifact_profile_runtime_for(1).validate_artifact_id("", "selection.artifact_id"),
            absl::InvalidArgumentError("selection.artifact_id is required"));
}

TEST(ArtifactProfileRuntimeTest, ByteSelectionRules) {
  const std::string layout = identity::byte_artifact_layout_domain();
  const std::string selection = identity::byte_artifact_selection_domain();
  ASSERT_EQ(layout.size(), 32u);

  common::v1::ArtifactSelection s;
  s.set_artifact_id(kByteId);
  EXPECT_TRUE(byte_profile().validate_selection(s).ok());
  s.set_logical_layout_hash(layout);
  s.set_selection_hash(selection);
  EXPECT_TRUE(byte_profile().validate_selection(s).ok());

  const struct {
    const char* name;
    void (*mutate)(common::v1::ArtifactSelection&);
    const char* message;
  } cases[] = {
      {"hex_layout_hash",
       [](common::v1::ArtifactSelection& m) {
         m.set_logical_layout_hash(
             "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
       },
       "selection.logical_layout_hash does not match byte artifact profile"},
      {"other_selection_hash", [](common::v1::ArtifactSelection& m) { m.set_selection_hash("x"); },
       "selection.selection_hash does not match byte artifact profile"},
      {"names", [](common::v1::ArtifactSelection& m) { m.add_tensor_names("a"); },
       "byte artifact selection supports full selection only"},
      {"subset_hash", [](common::v1::ArtifactSelection& m) { m.set_view_subset_hash("h"); },
       "byte artifact selection does not support view_subset_hash"},
      // The view check comes before the names.
      {"view_and_names",
       [](common::v1::ArtifactSelection& m) {
         m.set_view_id("v");
         m.add_tensor_names("a");
       },
       "byte artifact selection does not support view transforms"},
      {"view_spec", [](common::v1::ArtifactSelection& m) { m.mutable_view_spec(); },
       "byte artifact selection does not support view transforms"},
      {"not_byte", [](common::v1::ArtifactSelection& m) { m.set_artifact_id("mi2:a:b"); },
       "selection.artifact_id must be a byte artifact CGID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::v1::ArtifactSelection m = s;
    c.mutate(m);
    EXPECT_EQ(byte_profile().validate_selection(m), absl::InvalidArgumentError(c.message));
  }
  EXPECT_EQ(
      artifact_profile_runtime_for(0).validate_selection(s),
      absl::InvalidArgumentError(absl::StrCat(
          "selection.artifact_id does not resolve to a supported artifact profile: ", kByteId)));

  absl::StatusOr<common::v1::ArtifactSelection> canonical =
      byte_profile().selection_for_artifact(kByteId);
  ASSERT_TRUE(canonical.ok()) << canonical.status();
  EXPECT_EQ(canonical->artifact_id(), kByteId);
  EXPECT_EQ(canonical->logical_layout_hash(), layout);
  EXPECT_EQ(canonical->selection_hash(), selection);
  EXPECT_TRUE(canonical->view_id().empty() && canonical->tensor_names().empty() &&
              !canonical->has_view_spec());
  absl::StatusOr<common::v1::ArtifactSelection> ordinary =
      artifact_profile_runtime_for(1).selection_for_artifact("mi2:a:b");
  ASSERT_TRUE(ordinary.ok()) << ordinary.status();
  EXPECT_TRUE(ordinary->logical_layout_hash().empty());
  EXPECT_EQ(artifact_profile_runtime_for(9).selection_for_artifact("mi2:a:b").status(),
            absl::InvalidArgumentError("unsupported artifact profile"));
}

TEST(ArtifactProfileRuntimeTest, HomeShard) {
  // Expected values: the first 8 bytes of SHA-256 of the id, little-endian, modulo the count.
  EXPECT_EQ(*byte_profile().resolve_home_shard(kByteId, 1000), 124u);
  EXPECT_EQ(*byte_profile().resolve_home_shard(kByteId, 7), 0u);
  // Not validated here: an invalid id still has a shard.
  EXPECT_EQ(*byte_profile().resolve_home_shard("not-even-an-id", 1000), 465u);
  EXPECT_EQ(*byte_profile().resolve_home_shard("not-even-an-id", 1), 0u);
  EXPECT_EQ(byte_profile().resolve_home_shard(kByteId, 0).status(),
            absl::InvalidArgumentError("shard_count must be > 0"));
  EXPECT_EQ(artifact_profile_runtime_for(1).resolve_home_shard(kByteId, 8).status().code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(artifact_profile_runtime_for(3).resolve_home_shard(kByteId, 8).status().code(),
            absl::StatusCode::kFailedPrecondition);
}

TEST(ArtifactProfileRuntimeTest, BodyInvariants) {
  using Mode = v2::ByteArtifactVerificationMode;
  constexpr Mode kUnspecified = v2::BYTE_ARTIFACT_VERIFICATION_MODE_UNSPECIFIED;
  constexpr Mode kStrict = v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256;
  constexpr Mode kLayoutOnly = v2::BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY;
  const BodyDescriptor body{"phys-1", "layout-a", 64, "sha256", "abcdef", kStrict};
  const struct {
    const char* name;
    Mode mode;
    std::string alg, hex;
    BodyDescriptor body;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"unspecified_is_strict", kUnspecified, "sha256", "abcdef", body, nullptr},
      {"unspecified_against_unspecified", kUnspecified, "sha256", "abcdef",
       BodyDescriptor{"phys-1", "layout-a", 64, "sha256", "abcdef", kUnspecified},
       "descriptor.verification_mode does not match invariant"},
      {"strict_upper_hex", kStrict, "SHA256", "ABCDEF", body, nullptr},
      {"strict_other_hex", kStrict, "sha256", "abcdee", body,
       "invariant.payload_digest_hex does not match payload digest"},
      {"strict_no_digest", kStrict, "", "", body, "invariant.payload_digest_alg must be sha256"},
      {"strict_descriptor_alg_upper", kStrict, "sha256", "abcdef",
       BodyDescriptor{"phys-1", "layout-a", 64, "SHA256", "abcdef", kStrict},
       "descriptor.digest_alg does not match invariant"},
      {"only_hex", kStrict, "", "abcdef", body,
       "invariant.payload_digest_alg and invariant.payload_digest_hex must both be set"},
      {"advisory_upper_alg_any_hex", kLayoutOnly, "SHA256", "00",
       BodyDescriptor{"phys-1", "layout-a", 64, "", "", kLayoutOnly}, nullptr},
      {"advisory_no_digest", kLayoutOnly, "", "",
       BodyDescriptor{"phys-1", "layout-a", 64, "", "", kLayoutOnly}, nullptr},
      {"advisory_other_alg", kLayoutOnly, "md5", "00",
       BodyDescriptor{"phys-1", "layout-a", 64, "", "", kLayoutOnly},
       "layout-and-size-only advisory payload_digest_alg must be sha256"},
      {"advisory_only_hex", kLayoutOnly, "", "00",
       BodyDescriptor{"phys-1", "layout-a", 64, "", "", kLayoutOnly},
       "invariant.payload_digest_alg and invariant.payload_digest_hex must both be set"},
      {"no_body_key", kStrict, "sha256", "abcdef",
       BodyDescriptor{"", "layout-a", 64, "sha256", "abcdef", kStrict},
       "descriptor.physical_artifact_id is required"},
      {"other_length", kStrict, "sha256", "abcdef",
       BodyDescriptor{"phys-1", "layout-a", 65, "sha256", "abcdef", kStrict},
       "invariant.byte_length does not match payload size"},
      {"other_layout", kStrict, "sha256", "abcdef",
       BodyDescriptor{"phys-1", "layout-b", 64, "sha256", "abcdef", kStrict},
       "invariant.layout_id does not match payload layout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v2::PutIfAbsentInvariant inv;
    inv.set_layout_id("layout-a");
    inv.set_byte_length(64);
    inv.set_verification_mode(c.mode);
    inv.set_payload_digest_alg(c.alg);
    inv.set_payload_digest_hex(c.hex);
    absl::Status status = byte_profile().validate_body_invariants(inv, c.body);
    if (c.message == nullptr) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status, absl::InvalidArgumentError(c.message));
    }
  }
  v2::PutIfAbsentInvariant no_layout;
  EXPECT_EQ(byte_profile().validate_body_invariants(no_layout, body),
            absl::InvalidArgumentError("invariant.layout_id is required"));
}

store::components::ActiveWorkerRecord worker(std::string daemon_id) {
  store::components::ActiveWorkerRecord w;
  w.worker_id = "w-" + daemon_id;
  w.daemon_id = std::move(daemon_id);
  return w;
}

TEST(ShardHomeOwnerTest, RendezvousOverEligibleWorkers) {
  store::components::testing::FakeGlobalStoreClient client;
  store::components::GlobalStoreRpcOptions budget;
  budget.timeout = absl::Milliseconds(500);
  EXPECT_EQ(
      resolve_shard_home_owner(nullptr, 7, budget).status(),
      absl::FailedPreconditionError("global store unavailable for shard-home owner resolution"));
  client.set_listed_workers(std::vector<store::components::ActiveWorkerRecord>{});
  EXPECT_EQ(resolve_shard_home_owner(&client, 7, budget).status(),
            absl::FailedPreconditionError("no shard-home eligible daemons available"));

  // Scores for shard 7 rank d2, daemon-a, d1, d3; for shard 0 d3 first.
  std::vector<store::components::ActiveWorkerRecord> workers = {
      worker("d1"), worker(""), worker("d2"), worker("d3"), worker("daemon-a")};
  for (int turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn);
    client.set_listed_workers(workers);
    EXPECT_EQ(*resolve_shard_home_owner(&client, 7, budget), "d2");
    EXPECT_EQ(*resolve_shard_home_owner(&client, 0, budget), "d3");
    std::reverse(workers.begin(), workers.end());  // the listing order does not matter
  }
  // Removing the winner moves the shard to the next score; a worker the eligibility filter left
  // out is never a candidate.
  client.set_listed_workers(std::vector{worker("d1"), worker("d3"), worker("daemon-a")});
  EXPECT_EQ(*resolve_shard_home_owner(&client, 7, budget), "daemon-a");
  client.set_listed_workers(std::vector{worker("d1")});
  EXPECT_EQ(*resolve_shard_home_owner(&client, 7, budget), "d1");
  for (const auto& call : client.worker_listing_calls()) {
    EXPECT_FALSE(call.include_unavailable);
    EXPECT_EQ(call.required_capability_flags, 32u);
    EXPECT_EQ(call.timeout, budget.timeout);
  }

  client.fail_next(absl::UnavailableError("listing down"));
  EXPECT_EQ(resolve_shard_home_owner(&client, 7, budget).status(),
            absl::UnavailableError("listing down"));
  client.set_connected(false);
  EXPECT_EQ(resolve_shard_home_owner(&client, 7, budget).status().code(),
            absl::StatusCode::kFailedPrecondition);
}

}  // namespace
}  // namespace marrowgate::daemon
