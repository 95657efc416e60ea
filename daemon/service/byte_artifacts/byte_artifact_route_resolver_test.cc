#include "daemon/service/byte_artifacts/byte_artifact_route_resolver.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "daemon/service/byte_artifacts/body_backing_manager.h"
#include "daemon/service/testing/body_engine.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

namespace components = store::components;
using components::testing::FakeGlobalStoreClient;

const absl::Time kT0 = absl::FromUnixSeconds(1'800'000'000);

components::ActiveWorkerRecord eligible(std::string daemon_id) {
  components::ActiveWorkerRecord worker;
  worker.daemon_id = std::move(daemon_id);
  worker.capability_flags = uint64_t{1} << 5;
  return worker;
}

// An independent score: OpenSSL's SHA-256 of the documented text, its first 8 bytes
// little-endian.
uint64_t score(uint64_t shard, const std::string& daemon) {
  const std::string text = absl::StrCat("byte-artifact-home:", shard, ":", daemon);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | digest[i];
  return value;
}

v2::RouteFence fence(uint64_t shard, uint64_t generation, std::string holder, uint64_t epoch = 1) {
  v2::RouteFence f;
  f.set_shard_id(shard);
  f.set_lease_generation(generation);
  f.set_holder_daemon_id(std::move(holder));
  f.set_routing_epoch(epoch);
  return f;
}

class RouteResolverTest : public ::testing::Test {
 protected:
  RouteResolverTest() : store_(&state_) {
    client_->set_clock([this] { return now_; });
    client_->set_listed_workers(std::vector<components::ActiveWorkerRecord>{eligible("self")});
  }
  ByteArtifactRouteResolver make(const ByteArtifactRoutingOptions& routing = {},
                                 bool with_client = true) {
    return ByteArtifactRouteResolver(&state_, &store_, with_client ? client_ : nullptr, "self",
                                     routing);
  }
  int calls(std::string_view operation) const {
    const std::vector<std::string> all = client_->calls();
    return static_cast<int>(std::count(all.begin(), all.end(), operation));
  }
  std::optional<CachedShardLease> owned(uint64_t shard) {
    absl::MutexLock lock(&state_.mutex);
    auto it = state_.owned_leases.find(shard);
    if (it == state_.owned_leases.end()) return std::nullopt;
    return it->second;
  }

  absl::Time now_ = kT0;
  std::shared_ptr<FakeGlobalStoreClient> client_ = std::make_shared<FakeGlobalStoreClient>();
  ByteArtifactHomeState state_;
  ByteArtifactBodyStore store_;
};

TEST_F(RouteResolverTest, TheHomeIsTheRendezvousWinnerByAnIndependentDigest) {
  ByteArtifactRouteResolver resolver = make();
  const std::vector<std::string> daemons = {"daemon-a", "daemon-b", "daemon-c", "d"};
  std::vector<components::ActiveWorkerRecord> listed = {eligible("")};
  for (const std::string& d : daemons) listed.push_back(eligible(d));
  client_->set_listed_workers(listed);
  for (uint64_t shard : {uint64_t{0}, uint64_t{42}, uint64_t{4095}}) {
    std::string want;
    for (const std::string& d : daemons) {
      if (want.empty() || score(shard, d) > score(shard, want)) want = d;
    }
    absl::StatusOr<std::string> owner = resolver.resolve_home_owner(shard, {});
    ASSERT_TRUE(owner.ok()) << owner.status();
    EXPECT_EQ(*owner, want) << "shard " << shard;
  }
  client_->set_listed_workers(std::vector<components::ActiveWorkerRecord>{eligible("")});
  EXPECT_EQ(resolver.resolve_home_owner(1, {}).status(),
            absl::FailedPreconditionError("no shard-home eligible daemons available"));
  client_->set_connected(false);
  EXPECT_EQ(resolver.resolve_home_owner(1, {}).status().message(),
            "global store unavailable for shard-home owner resolution");
}

TEST_F(RouteResolverTest, AStandaloneDaemonIsTheHomeOfEveryShardUnderGenerationOne) {
  ByteArtifactRouteResolver resolver = make({}, /*with_client=*/false);
  absl::flat_hash_map<uint64_t, ShardRoute> routes = resolver.refresh_routing({0, 9}, kT0);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_TRUE(routes[9].usable);
  EXPECT_EQ(routes[9].lease_generation, 1u);
  EXPECT_EQ(routes[9].holder_daemon_id, "self");
  // Every shard id alike, also one past shard_count, under generation 1 only.
  for (uint64_t shard : {uint64_t{0}, uint64_t{4095}, uint64_t{4096}, UINT64_MAX}) {
    SCOPED_TRACE(shard);
    absl::StatusOr<FenceDecision> accepted = resolver.check_home_fence(fence(shard, 1, "self"), kT0);
    ASSERT_TRUE(accepted.ok());
    EXPECT_FALSE(accepted->rejected);
    EXPECT_EQ(accepted->lease_generation, 1u);
    EXPECT_EQ(resolver.check_home_fence(fence(shard, 2, "self"), kT0)->message,
              "stale shard lease fence");
  }
  EXPECT_EQ(ByteArtifactRouteResolver(&state_, &store_, nullptr, "", {}).daemon_id(),
            "daemon-local");
}

TEST_F(RouteResolverTest, FencesAreCheckedInOrderAndAStaleOneIsRedirected) {
  ByteArtifactRouteResolver resolver = make();
  struct Case {
    v2::RouteFence fence;
    absl::StatusCode code;
    std::string text;
  };
  const std::vector<Case> malformed = {
      {fence(1, 0, "self"), absl::StatusCode::kInvalidArgument,
       "fence.lease_generation must be > 0"},
      {fence(1, 1, ""), absl::StatusCode::kInvalidArgument, "fence.holder_daemon_id is required"},
      {fence(1, 1, "self", 0), absl::StatusCode::kInvalidArgument,
       "fence.routing_epoch must be > 0"},
  };
  for (const Case& c : malformed) {
    absl::StatusOr<FenceDecision> d = resolver.check_home_fence(c.fence, now_);
    EXPECT_EQ(d.status(), absl::Status(c.code, c.text));
  }
  EXPECT_EQ(resolver.check_home_fence(fence(1, 1, "self", 2), now_)->message,
            "fence routing_epoch mismatch");
  // The first valid fence acquires the lease (generation 1) and is accepted.
  absl::StatusOr<FenceDecision> first = resolver.check_home_fence(fence(1, 1, "self"), now_);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->rejected);
  EXPECT_EQ(first->lease_generation, 1u);
  // A fence naming another daemon or another generation is refused with this daemon's lease.
  absl::StatusOr<FenceDecision> other = resolver.check_home_fence(fence(1, 1, "other"), now_);
  EXPECT_EQ(other->message, "fence holder is not this daemon");
  absl::StatusOr<FenceDecision> stale = resolver.check_home_fence(fence(1, 2, "self"), now_);
  EXPECT_TRUE(stale->rejected);
  EXPECT_EQ(stale->message, "stale shard lease fence");
  ASSERT_TRUE(stale->redirect.has_value());
  EXPECT_EQ(stale->redirect->holder_daemon_id(), "self");
  EXPECT_EQ(stale->redirect->lease_generation(), 1u);
  // A lease whose expiry is now is not held: a new acquisition renews it under the same holder.
  now_ += absl::Seconds(5);
  EXPECT_FALSE(resolver.check_home_fence(fence(1, 2, "self"), now_)->rejected);
}

TEST_F(RouteResolverTest, KeepalivesComeWhenDueAndARefusalDropsTheLease) {
  ByteArtifactRoutingOptions options;
  options.keepalive_interval_ms = 1000;
  options.lease_ttl_ms = 5000;
  ByteArtifactRouteResolver resolver = make(options);
  ASSERT_FALSE(resolver.check_home_fence(fence(3, 1, "self"), now_)->rejected);
  const absl::Time acquired = now_;
  auto keepalives = [&] { return calls("batch_keepalive_shard_home_leases"); };
  const int before = keepalives();
  resolver.run_lease_keepalive(acquired + absl::Milliseconds(900));
  EXPECT_EQ(keepalives(), before);  // observed 0.9 s ago, expiring in 4.1 s: not due
  now_ = acquired + absl::Seconds(1);
  resolver.run_lease_keepalive(now_);
  EXPECT_EQ(keepalives(), before + 1);
  ASSERT_TRUE(owned(3).has_value());
  EXPECT_EQ(owned(3)->expires_at, now_ + absl::Seconds(5));
  // The store refuses the next one: the lease is gone from this daemon's table.
  common::memory::testing::LogCapture log;
  client_->fail_operation("batch_keepalive_shard_home_leases", absl::UnavailableError("down"));
  now_ += absl::Seconds(1);
  resolver.run_lease_keepalive(now_);
  EXPECT_TRUE(owned(3).has_value());  // a failed call keeps it until it expires
  EXPECT_EQ(log.count("byte_artifact.shard_lease_keepalive_batch_failed status=UNAVAILABLE: down"),
            1);
  {
    // Another daemon took the shard: the outcome names it, and the redirect follows.
    absl::MutexLock lock(&state_.mutex);
    state_.owned_leases[3].holder = "stolen-token";
  }
  now_ += absl::Seconds(1);
  resolver.run_lease_keepalive(now_);
  EXPECT_FALSE(owned(3).has_value());
  EXPECT_EQ(log.count("byte_artifact.shard_lease_keepalive_lost shard_id=3"), 1);
}

TEST_F(RouteResolverTest, ANewGenerationMovesTheShardsBodiesOrDropsThemWhenUnreachable) {
  testing::BodyEngine engine;
  BodyBackingManager manager(engine.get());
  ByteArtifactRouteResolver resolver = make();
  auto put = [&](const std::string& id, BodyScope scope) {
    const std::string bytes = testing::pattern_bytes(100, 1);
    const v2::PutIfAbsentInvariant invariant = testing::strict_invariant("L", bytes);
    absl::StatusOr<StagedBody> body = manager.stage_body_fast_cpu(
        id, invariant, testing::local_bytes(bytes), 0, "", BodyAccessClass::kHomeDefault, 0, {});
    ASSERT_TRUE(body.ok());
    ASSERT_EQ(store_.put_if_absent(id, invariant, *body, scope, now_, {}),
              PutIfAbsentResult::kCreated);
  };
  components::ShardHomeLeaseRecord lease{5, "self", "token-1", 1, now_ + absl::Seconds(5)};
  resolver.record_lease(5, lease, now_);
  put("a", BodyScope{5, 1, 1});
  put("c", BodyScope{7, 1, 1});  // another shard's body under the same generation and epoch
  // Renewed under generation 2 while generation 1 is known: the body follows, and the move is
  // logged with its count. The other shard's body keeps its scope.
  common::memory::testing::LogCapture log;
  lease.lease_generation = 2;
  lease.lease_token = "token-2";
  resolver.record_lease(5, lease, now_);
  EXPECT_TRUE(store_.contains_visible("a", BodyScope{5, 2, 1}, now_));
  EXPECT_TRUE(store_.contains_visible("c", BodyScope{7, 1, 1}, now_));
  // The same generation again changes nothing and logs nothing.
  resolver.record_lease(5, lease, now_);
  EXPECT_TRUE(store_.contains_visible("a", BodyScope{5, 2, 1}, now_));
  EXPECT_EQ(log.count("byte_artifact.shard_lease_rebind shard_id=5 old_generation=1 "
                      "new_generation=2 migrated_entries=1"),
            1);
  EXPECT_EQ(log.count("byte_artifact.shard_lease_rebind"), 1);

  // A shard last seen held by another daemon, then taken by this one: no older generation of
  // this daemon is known, so its bodies of other scopes are unreachable and are removed.
  put("b", BodyScope{6, 1, 1});
  resolver.record_route(6, {6, "other", 4, now_ + absl::Seconds(5)}, now_);
  resolver.record_lease(6, {6, "self", "token-3", 5, now_ + absl::Seconds(5)}, now_);
  EXPECT_FALSE(store_.lookup("b", BodyScope{6, 1, 1}, now_).has_value());
  {
    absl::MutexLock lock(&state_.mutex);
    EXPECT_FALSE(state_.entries.contains("b"));
  }
  EXPECT_TRUE(store_.contains_visible("c", BodyScope{7, 1, 1}, now_));
  EXPECT_EQ(engine.replica_keys().size(), 2u);
}

TEST_F(RouteResolverTest, CachedRoutesAreUsedWhileFreshAndRefreshedAfter) {
  ByteArtifactRoutingOptions options;
  options.route_staleness_budget_ms = 500;
  ByteArtifactRouteResolver resolver = make(options);
  EXPECT_TRUE(resolver.refresh_routing({}, now_).empty());
  EXPECT_EQ(calls("batch_get_shard_home_leases"), 0);
  resolver.record_route(8, {8, "other", 3, absl::UnixEpoch()}, now_);
  absl::flat_hash_map<uint64_t, ShardRoute> fresh =
      resolver.refresh_routing({8}, now_ + absl::Milliseconds(500));
  EXPECT_EQ(fresh[8].holder_daemon_id, "other");
  EXPECT_EQ(calls("batch_get_shard_home_leases"), 0);
  // A nanosecond past the budget the store is asked; it knows no lease, so the owner gets one.
  absl::flat_hash_map<uint64_t, ShardRoute> stale =
      resolver.refresh_routing({8}, now_ + absl::Milliseconds(500) + absl::Nanoseconds(1));
  EXPECT_EQ(calls("batch_get_shard_home_leases"), 1);
  EXPECT_TRUE(stale[8].usable);
  EXPECT_EQ(stale[8].holder_daemon_id, "self");
  // Its owner lookup is held to the call budget (the route staleness budget), as its lease calls
  // are.
  const auto listings = client_->worker_listing_calls();
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings[0].timeout, absl::Milliseconds(options.route_staleness_budget_ms));
}

// Every shard that cannot be routed says why, and the shards routed from the cache are untouched:
// a store that is not connected, a batch lookup that fails, an acquisition that grants no lease,
// and a daemon that is the rendezvous winner or the lease holder but not eligible.
TEST_F(RouteResolverTest, ShardsThatCannotBeRoutedCarryTheirReason) {
  ByteArtifactRouteResolver resolver = make();
  resolver.record_route(1, {1, "cached", 4, absl::UnixEpoch()}, now_);
  auto refused = [&](uint64_t shard, absl::flat_hash_map<uint64_t, ShardRoute>& routes) {
    SCOPED_TRACE(shard);
    EXPECT_FALSE(routes[shard].usable);
    EXPECT_EQ(routes[shard].lease_generation, 0u);
    EXPECT_EQ(routes[shard].holder_daemon_id, "");
    EXPECT_EQ(routes[1].holder_daemon_id, "cached");
    EXPECT_TRUE(routes[1].usable);
    return routes[shard].error;
  };

  client_->set_connected(false);
  absl::flat_hash_map<uint64_t, ShardRoute> offline = resolver.refresh_routing({1, 2, 3}, now_);
  EXPECT_EQ(refused(2, offline), "global store unavailable for routing refresh");
  EXPECT_EQ(refused(3, offline), "global store unavailable for routing refresh");
  client_->set_connected(true);

  client_->fail_operation("batch_get_shard_home_leases", absl::UnavailableError("store down"));
  absl::flat_hash_map<uint64_t, ShardRoute> failed = resolver.refresh_routing({1, 2, 3}, now_);
  EXPECT_EQ(refused(2, failed), "store down");
  EXPECT_EQ(refused(3, failed), "store down");
  EXPECT_EQ(calls("acquire_shard_home_lease"), 0);

  client_->grant_no_shard_home_leases(1);
  absl::flat_hash_map<uint64_t, ShardRoute> ungranted = resolver.refresh_routing({1, 2}, now_);
  EXPECT_EQ(refused(2, ungranted), "shard home lease unavailable");

  ByteArtifactRoutingOptions ineligible;
  ineligible.shard_home_eligible = false;
  ByteArtifactRouteResolver bystander = make(ineligible);
  bystander.record_route(1, {1, "cached", 4, absl::UnixEpoch()}, now_);
  const int acquisitions = calls("acquire_shard_home_lease");
  absl::flat_hash_map<uint64_t, ShardRoute> winner = bystander.refresh_routing({1, 5}, now_);
  EXPECT_EQ(refused(5, winner), "local daemon is not shard-home eligible");
  // Holding the lease already (granted while it was eligible), it is refused a renewal.
  ASSERT_TRUE(client_->acquire_shard_home_lease(6, "self", 5000, {}).ok());
  EXPECT_EQ(bystander.ensure_home_lease(6, 5000, {}, now_).status(),
            absl::FailedPreconditionError("local daemon is not shard-home eligible"));
  EXPECT_EQ(calls("acquire_shard_home_lease"), acquisitions + 1);  // only the test's own
}

// A home's redirect is checked against the global store, which wins when it names a live holder;
// only when it cannot answer is the redirect taken as it is.
TEST_F(RouteResolverTest, ARedirectIsFollowedOnlyWithinTheEpochAndTheStoreHasTheLastWord) {
  ByteArtifactRouteResolver resolver = make();
  const ShardRoute other_epoch = resolver.check_routing_epoch(4, fence(4, 7, "elsewhere", 2), now_);
  EXPECT_FALSE(other_epoch.usable);
  EXPECT_EQ(other_epoch.lease_generation, 0u);
  EXPECT_EQ(other_epoch.error, "home routing_epoch mismatch");
  EXPECT_EQ(calls("get_shard_home_lease"), 0);

  ASSERT_TRUE(client_->acquire_shard_home_lease(4, "daemon-b", 5000, {}).ok());
  const ShardRoute checked = resolver.check_routing_epoch(4, fence(4, 7, "elsewhere"), now_);
  EXPECT_TRUE(checked.usable);
  EXPECT_EQ(checked.holder_daemon_id, "daemon-b");
  EXPECT_EQ(checked.lease_generation, 1u);
  // What the store said is cached: the next routing of the shard asks nothing.
  EXPECT_EQ(resolver.refresh_routing({4}, now_)[4].holder_daemon_id, "daemon-b");
  EXPECT_EQ(calls("batch_get_shard_home_leases"), 0);

  // The store cannot answer: the redirect is trusted, and a lease this daemon held is let go.
  resolver.record_lease(4, {4, "self", "token-9", 9, now_ + absl::Seconds(5)}, now_);
  ASSERT_TRUE(owned(4).has_value());
  client_->fail_operation("get_shard_home_lease", absl::UnavailableError("down"), 2);
  const ShardRoute trusted = resolver.check_routing_epoch(4, fence(4, 7, "elsewhere"), now_);
  EXPECT_TRUE(trusted.usable);
  EXPECT_EQ(trusted.holder_daemon_id, "elsewhere");
  EXPECT_EQ(trusted.lease_generation, 7u);
  EXPECT_FALSE(owned(4).has_value());
  EXPECT_EQ(resolver.refresh_routing({4}, now_)[4].holder_daemon_id, "elsewhere");
  // A redirect that names no generation is no route.
  EXPECT_FALSE(resolver.check_routing_epoch(4, fence(4, 0, "elsewhere"), now_).usable);
}

}  // namespace
}  // namespace marrowgate::daemon
