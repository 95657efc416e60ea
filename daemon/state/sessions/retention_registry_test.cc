#include "daemon/state/sessions/retention_registry.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "gtest/gtest.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

using store::StableRetention;

// Serves one host replica of 4096 bytes per artifact named "art*" and records the policies set.
class FakeBackend final : public RetentionBackend {
 public:
  struct Update {
    store::StableRequirement requirement;
    absl::Time expires_at;
    bool expiry_applies = false;
  };
  absl::StatusOr<ResolvedReplica> resolve_replica(
      const marrowgate::common::v1::ArtifactSelection& selection) override {
    if (selection.artifact_id().rfind("art", 0) != 0) return absl::NotFoundError("Replica not found");
    ResolvedReplica out;
    out.replica.artifact_id = selection.artifact_id();
    out.size_bytes = 4096;
    return out;
  }
  absl::StatusOr<StableAdmission> admit_to_stable_cache(const store::loading::ReplicaKey&,
                                                        const store::StableRequirement&) override {
    absl::MutexLock lock(&mu);
    ++admissions;
    if (!admission_error.ok()) return admission_error;
    return StableAdmission{!skip, skip};
  }
  absl::Status update_stable_cache_policy(const store::loading::ReplicaKey&,
                                          const store::StableRequirement& requirement,
                                          absl::Time expires_at, bool expiry_applies) override {
    absl::MutexLock lock(&mu);
    updates.push_back({requirement, expires_at, expiry_applies});
    return absl::OkStatus();
  }
  Update last() {
    absl::MutexLock lock(&mu);
    return updates.back();
  }
  absl::Mutex mu;
  int admissions = 0;
  bool skip = false;
  absl::Status admission_error;  // what admit_to_stable_cache fails with; OK: it admits
  std::vector<Update> updates;
};

marrowgate::common::v1::ArtifactSelection selection(const std::string& artifact) {
  marrowgate::common::v1::ArtifactSelection out;
  out.set_artifact_id(artifact);
  out.set_logical_layout_hash("L");
  out.set_selection_hash("S");
  return out;
}

class RetentionRegistryTest : public testing::Test {
 protected:
  std::unique_ptr<RetentionRegistry> make(RetentionRegistry::Options options,
                                          const capability_token::CapabilityTokenKeys* keys,
                                          LifecycleKernel* kernel) {
    auto backend = std::make_unique<FakeBackend>();
    backend_ = backend.get();
    return std::make_unique<RetentionRegistry>(options, std::move(backend), &leases_, kernel, keys,
                                               "daemon-a", [this] { return now_; });
  }
  std::unique_ptr<RetentionRegistry> make() { return make({}, &keys_, &kernel_); }

  absl::Time now_ = absl::Now();
  SessionLifecycleManager leases_{nullptr, nullptr, nullptr, nullptr};
  LifecycleKernel kernel_{"daemon-a"};
  capability_token::CapabilityTokenKeys keys_{{1, "secret"}, {}};
  FakeBackend* backend_ = nullptr;
};

TEST_F(RetentionRegistryTest, RefusesWithoutFeatureKeysOrSelection) {
  const capability_token::CapabilityTokenKeys none;
  auto disabled = make({false}, &keys_, &kernel_);
  EXPECT_EQ(disabled->acquire(selection("art"), nullptr, 0).status().message(),
            "retention handles are disabled");
  EXPECT_EQ(disabled->release("x").status().message(), "retention handles are disabled");
  auto keyless = make({}, &none, &kernel_);
  EXPECT_EQ(keyless->acquire(selection("art"), nullptr, 0).status().message(),
            "capability tokens are not configured");
  auto registry = make();
  auto no_hash = selection("art");
  no_hash.clear_selection_hash();
  EXPECT_EQ(registry->acquire(no_hash, nullptr, 0).status().message(),
            "selection logical_layout_hash and selection_hash are required");
  EXPECT_EQ(registry->acquire(selection("art"), nullptr, uint64_t{1} << 63).status().message(),
            "ttl_ms must be > 0");
  // A replica that is not loaded leaves no lease behind.
  EXPECT_EQ(registry->acquire(selection("missing"), nullptr, 0).status().code(),
            absl::StatusCode::kNotFound);
  EXPECT_EQ(leases_.lease_count(), 0u);
}

// Without a default TTL a handle must name its own: none is refused before anything is held, and
// the handle given one is kept for it.
TEST_F(RetentionRegistryTest, WithoutADefaultTtlAHandleMustNameItsOwn) {
  auto registry = make({true, absl::ZeroDuration(), absl::Seconds(86400)}, &keys_, &kernel_);
  const absl::StatusOr<RetentionRegistry::HandleInfo> refused =
      registry->acquire(selection("art"), nullptr, 0);
  EXPECT_EQ(refused.status(), absl::InvalidArgumentError("ttl_ms is required"));
  EXPECT_EQ(backend_->admissions, 0);
  EXPECT_EQ(leases_.lease_count(), 0u);
  EXPECT_EQ(kernel_.capability_count(), 0u);

  const absl::StatusOr<RetentionRegistry::HandleInfo> named =
      registry->acquire(selection("art"), nullptr, 1000);
  ASSERT_TRUE(named.ok()) << named.status();
  EXPECT_EQ(named->expires_at_ms, static_cast<uint64_t>(absl::ToUnixMillis(now_)) + 1000);
  EXPECT_EQ(leases_.lease_count(), 1u);
}

TEST_F(RetentionRegistryTest, TtlDefaultsAndCaps) {
  auto registry = make({true, absl::Seconds(600), absl::Seconds(86400)}, &keys_, &kernel_);
  const uint64_t now_ms = absl::ToUnixMillis(now_);
  EXPECT_EQ(registry->acquire(selection("art"), nullptr, 0)->expires_at_ms, now_ms + 600000);
  EXPECT_EQ(registry->acquire(selection("art"), nullptr, 1000)->expires_at_ms, now_ms + 1000);
  EXPECT_EQ(registry->acquire(selection("art"), nullptr, 100000000)->expires_at_ms,
            now_ms + 86400000);
  backend_->skip = true;
  EXPECT_EQ(registry->acquire(selection("art"), nullptr, 0)->diagnostics, "stable_cache_skipped");
}

TEST_F(RetentionRegistryTest, CombinedPolicyFollowsTheLiveHandles) {
  auto registry = make();
  auto first = registry->acquire(selection("art"), nullptr, 1000);
  auto second = registry->acquire(selection("art"), nullptr, 2000);
  ASSERT_TRUE(first.ok() && second.ok()) << first.status() << second.status();
  EXPECT_NE(first->handle_id, second->handle_id);
  EXPECT_EQ(first->handle_id.size(), 64u);
  EXPECT_EQ(first->charged_bytes, 4096u);
  EXPECT_EQ(kernel_.capability_count(), 2u);

  EXPECT_TRUE(registry->release(first->capability_token).value());
  EXPECT_EQ(registry->handle_count(), 1u);
  EXPECT_EQ(kernel_.capability_count(), 1u);
  EXPECT_EQ(leases_.lease_count(), 1u);
  ASSERT_TRUE(registry->effective_policy(rules::SelectionIdentityKey{"art", "L", "S"}).has_value());

  auto renewed = registry->renew(second->capability_token, 5000);
  ASSERT_TRUE(renewed.ok()) << renewed.status();
  EXPECT_NE(renewed->capability_token, second->capability_token);
  EXPECT_EQ(renewed->charged_bytes, 4096u);

  EXPECT_TRUE(registry->release(renewed->capability_token).value());
  EXPECT_FALSE(registry->effective_policy(rules::SelectionIdentityKey{"art", "L", "S"}).has_value());
  const auto zero = backend_->last();
  EXPECT_EQ(zero.requirement.retention, StableRetention::kBestEffort);
  EXPECT_FALSE(zero.expiry_applies);
  // Gone: released false, also for an old token of the same handle.
  EXPECT_FALSE(registry->release(second->capability_token).value());
  EXPECT_EQ(registry->renew(second->capability_token, 10).status().message(),
            "retention handle not found");
  EXPECT_EQ(leases_.lease_count(), 0u);
}

// A store policy of one local stable-DRAM tier (`must` or `should`) with that retention.
daemon::v2::StorePolicy stable_dram(bool must, daemon::v2::RetentionPolicy retention,
                                    std::optional<uint64_t> ttl_ms = std::nullopt) {
  daemon::v2::StorePolicy policy;
  daemon::v2::TierSpec* tier = must ? policy.add_must() : policy.add_should();
  tier->set_tier(daemon::v2::POLICY_TIER_STABLE_DRAM);
  tier->set_scope(daemon::v2::POLICY_SCOPE_LOCAL);
  tier->set_retention_policy(retention);
  if (ttl_ms.has_value()) tier->set_retention_ttl_ms(*ttl_ms);
  return policy;
}

// The selection's policy is the fold of its live handles: a pinned and a ttl handle make pinned
// without expiry; once the pinned one goes, ttl with the ttl handle's expiry and TTL. A ttl policy
// with a shorter retention TTL cuts the handle's own TTL.
TEST_F(RetentionRegistryTest, TheSelectionsPolicyIsTheFoldOfItsHandles) {
  auto registry = make();
  daemon::v2::StorePolicy disk_only;
  daemon::v2::TierSpec* disk = disk_only.add_must();
  disk->set_tier(daemon::v2::POLICY_TIER_SHARED_DISK);
  disk->set_scope(daemon::v2::POLICY_SCOPE_ANY);
  absl::StatusOr<RetentionRegistry::HandleInfo> refused =
      registry->acquire(selection("art"), &disk_only, 60000);
  EXPECT_EQ(refused.status(),
            absl::FailedPreconditionError("retention requires local stable_dram policy"));

  const daemon::v2::StorePolicy ttl = stable_dram(false, daemon::v2::RETENTION_POLICY_TTL, 5000);
  auto timed = registry->acquire(selection("art"), &ttl, 60000);
  ASSERT_TRUE(timed.ok()) << timed.status();
  EXPECT_EQ(timed->expires_at_ms, static_cast<uint64_t>(absl::ToUnixMillis(now_)) + 5000);
  const daemon::v2::StorePolicy pinned = stable_dram(true, daemon::v2::RETENTION_POLICY_PINNED);
  auto pin = registry->acquire(selection("art"), &pinned, 60000);
  ASSERT_TRUE(pin.ok()) << pin.status();
  FakeBackend::Update both = backend_->last();
  EXPECT_EQ(both.requirement.retention, StableRetention::kPinned);
  EXPECT_TRUE(both.requirement.must_local);
  EXPECT_FALSE(both.requirement.has_retention_ttl);
  EXPECT_FALSE(both.expiry_applies);

  ASSERT_TRUE(registry->release(pin->capability_token).value());
  FakeBackend::Update left = backend_->last();
  EXPECT_EQ(left.requirement.retention, StableRetention::kTtl);
  EXPECT_FALSE(left.requirement.must_local);
  EXPECT_TRUE(left.requirement.has_retention_ttl);
  EXPECT_EQ(left.requirement.retention_ttl_ms, 5000u);
  EXPECT_TRUE(left.expiry_applies);
  EXPECT_EQ(left.expires_at, now_ + absl::Seconds(5));
}

// The gauges move by one handle and its full size with each acquire, release and expiry; an
// expiry is counted as such.
TEST_F(RetentionRegistryTest, CountsHandlesTheirBytesAndExpiries) {
  auto& meters = *common::otel::testing::process_recording_meter_provider();
  auto registry = make();
  auto first = registry->acquire(selection("art"), nullptr, 1000);
  auto second = registry->acquire(selection("art"), nullptr, 50);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(meters.counter_sum("mw_retention_handles_active"), 2);
  EXPECT_EQ(meters.counter_sum("mw_retention_bytes_charged"), 8192);
  ASSERT_TRUE(registry->release(first->capability_token).value());
  leases_.expire_due(now_ + absl::Seconds(1));  // the second one's lease ends at its deadline
  EXPECT_EQ(registry->handle_count(), 0u);
  EXPECT_EQ(meters.counter_sum("mw_retention_handles_active"), 0);
  std::vector<double> charged;
  for (const auto& m : meters.measurements("mw_retention_bytes_charged"))
    charged.push_back(m.value);
  EXPECT_EQ(charged, (std::vector<double>{4096, 4096, -4096, -4096}));
  EXPECT_EQ(meters.counter_sum("mw_retention_handles_expired_total"), 1);
}

TEST_F(RetentionRegistryTest, RenewRefusesAMissingOrOversizedExtension) {
  auto registry = make();
  auto handle = registry->acquire(selection("art"), nullptr, 1000);
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(registry->renew(handle->capability_token, 0).status(),
            absl::InvalidArgumentError("extend_ttl_ms is required"));
  EXPECT_EQ(registry->renew(handle->capability_token, uint64_t{1} << 63).status(),
            absl::InvalidArgumentError("extend_ttl_ms must be > 0"));
  EXPECT_EQ(registry->handle_count(), 1u);
}

TEST_F(RetentionRegistryTest, ExpiredTokenStillReleasesButNeverRenews) {
  auto registry = make();
  auto handle = registry->acquire(selection("art"), nullptr, 1000);
  ASSERT_TRUE(handle.ok());
  now_ += absl::Seconds(2);
  EXPECT_EQ(registry->renew(handle->capability_token, 1000).status().message(),
            "capability token expired");
  EXPECT_TRUE(registry->release(handle->capability_token).value());
}

TEST_F(RetentionRegistryTest, LeaseDeadlineRemovesTheHandleAndRevokesItsCapability) {
  auto registry = make();
  // The lease's deadline lies 50 ms after the acquisition, which happens between these instants.
  const absl::Time before = absl::Now();
  auto handle = registry->acquire(selection("art"), nullptr, 50);
  ASSERT_TRUE(handle.ok());
  const absl::Time after = absl::Now();
  // Before its deadline the handle is kept; past it, it goes.
  leases_.expire_due(before + absl::Milliseconds(49));
  EXPECT_EQ(registry->handle_count(), 1u);
  leases_.expire_due(after + absl::Milliseconds(50));
  EXPECT_EQ(registry->handle_count(), 0u);
  EXPECT_EQ(kernel_.capability_count(), 0u);
  EXPECT_EQ(backend_->last().requirement.retention, StableRetention::kBestEffort);
  EXPECT_FALSE(registry->release(handle->capability_token).value());
}

// Handle tokens are signed with the configured key: a later run with the same keys accepts the
// token of an earlier one, which names no handle of its own (handle ids are random), and a key
// version that was rotated out refuses it.
TEST_F(RetentionRegistryTest, TokensOfAnotherRunVerifyButNameNoHandle) {
  auto registry = make();
  auto handle = registry->acquire(selection("art"), nullptr, 0);
  ASSERT_TRUE(handle.ok());
  // The later run (a kernel of its own, as after a restart) holds a handle of its own, taken as
  // the earlier run took its first one: the earlier token names neither it nor any other.
  LifecycleKernel next_run("daemon-a");
  auto restarted = make({}, &keys_, &next_run);
  auto own = restarted->acquire(selection("art"), nullptr, 0);
  ASSERT_TRUE(own.ok()) << own.status();
  absl::StatusOr<bool> released = restarted->release(handle->capability_token);
  ASSERT_TRUE(released.ok()) << released.status();
  EXPECT_FALSE(*released) << "an earlier run's token released this run's handle";
  EXPECT_EQ(restarted->handle_count(), 1u);
  const absl::Status renewed = restarted->renew(handle->capability_token, 1000).status();
  EXPECT_EQ(renewed.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(renewed.message(), "retention handle not found");
  EXPECT_EQ(registry->handle_count(), 1u);
  EXPECT_TRUE(restarted->release(own->capability_token).value());

  capability_token::CapabilityTokenKeys rotated{{2, "next"}, {{1, "secret"}}};
  auto rotated_registry = make({}, &rotated, &kernel_);
  EXPECT_FALSE(rotated_registry->release(handle->capability_token).value());
  capability_token::CapabilityTokenKeys retired{{2, "next"}, {}};
  auto retired_registry = make({}, &retired, &kernel_);
  EXPECT_EQ(retired_registry->release(handle->capability_token).status().message(),
            "capability token key version not recognized");
  EXPECT_TRUE(registry->release(handle->capability_token).value());
}

TEST_F(RetentionRegistryTest, FailedCapabilityRegistrationUndoesTheAdmission) {
  LifecycleKernel other_issuer("daemon-b");  // refuses a record whose principal is daemon-a
  auto registry = make({}, &keys_, &other_issuer);
  auto handle = registry->acquire(selection("art"), nullptr, 0);
  EXPECT_FALSE(handle.ok());
  EXPECT_EQ(backend_->admissions, 1);
  ASSERT_FALSE(backend_->updates.empty());
  EXPECT_EQ(backend_->last().requirement.retention, StableRetention::kBestEffort);
  EXPECT_FALSE(backend_->last().expiry_applies);
  EXPECT_EQ(registry->handle_count(), 0u);
  EXPECT_EQ(leases_.lease_count(), 0u);
}

// A stable cache that refuses the replica fails the acquisition with the store's code under the
// step's prefix, and the lease taken for the handle is given back: no handle, no lease.
TEST_F(RetentionRegistryTest, ARefusedAdmissionFailsTheAcquisitionAndReleasesItsLease) {
  auto registry = make();
  backend_->admission_error = absl::ResourceExhaustedError("stable tier full");
  absl::StatusOr<RetentionRegistry::HandleInfo> handle =
      registry->acquire(selection("art"), nullptr, 0);
  EXPECT_EQ(handle.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(handle.status().message(), "retention: stable cache admission failed: stable tier full");
  EXPECT_EQ(backend_->admissions, 1);
  EXPECT_EQ(registry->handle_count(), 0u);
  EXPECT_EQ(leases_.lease_count(), 0u);

  // A renewal the cache refuses fails with the store's own status and keeps the handle as it was.
  backend_->admission_error = absl::OkStatus();
  absl::StatusOr<RetentionRegistry::HandleInfo> held = registry->acquire(selection("art"), nullptr, 0);
  ASSERT_TRUE(held.ok()) << held.status();
  backend_->admission_error = absl::ResourceExhaustedError("stable tier full");
  const absl::Status renewed = registry->renew(held->capability_token, 1000).status();
  EXPECT_EQ(renewed.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(renewed.message(), "stable tier full");
  EXPECT_EQ(registry->handle_count(), 1u);
  EXPECT_EQ(leases_.lease_count(), 1u);
}

TEST(RetentionBackendTest, StoreEngineBackendWithoutAStoreFindsNothing) {
  auto backend = make_store_engine_retention_backend(nullptr);
  marrowgate::common::v1::ArtifactSelection empty;
  EXPECT_EQ(backend->resolve_replica(empty).status().message(), "selection.artifact_id is required");
  EXPECT_EQ(backend->admit_to_stable_cache({}, {}).status().message(),
            "stable cache manager unavailable");
}

}  // namespace
}  // namespace marrowgate::daemon
