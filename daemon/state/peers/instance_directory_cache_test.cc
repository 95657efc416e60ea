// The instance directory against a scripted global store on loopback, through the real client.
#include "daemon/state/peers/instance_directory_cache.h"

#include <memory>
#include <string>
#include <vector>

#include "core/store/components/global_store_client.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::daemon {
namespace {

namespace gs = global_store::v1;
using marrowgate::testing::ScriptedAnswer;
using marrowgate::testing::ScriptedServer;

// Builds one store record; the default empty kind exercises the cache's fallback to
// "node_agent_grpc", and an empty endpoint gives a record the cache drops.
gs::ListActiveInstancesResponse::InstanceInfo instance(const std::string& id,
                                                       const std::string& endpoint,
                                                       uint64_t flags = 0,
                                                       const std::string& kind = "") {
  gs::ListActiveInstancesResponse::InstanceInfo info;
  info.set_instance_id(id);
  // Derived from the id, so a test can tell whose record it got back: "i2" yields "d-i2".
  info.set_daemon_id("d-" + id);
  info.set_execution_endpoint(endpoint);
  info.set_execution_host_kind(kind);
  info.set_engine("vllm");
  info.set_capability_flags(flags);
  return info;
}

// Starts a scripted server and a connected client for each test. The server has to come first
// because the client's options need its address, and a failed step ends the setup before a test
// can use a half-built fixture.
class InstanceDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = ScriptedServer::start_global_store();
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    client_ = std::make_shared<store::components::GlobalStoreClient>(
        store::components::GlobalStoreClient::Options{.global_store_addr = server_->address()});
    ASSERT_TRUE(client_->connect().ok());
    ASSERT_TRUE(client_->is_connected());
  }
  // Sets the standing reply for later list calls. A test may call it again to change what the
  // store knows, which leaves routes already cached untouched.
  void answer(std::initializer_list<gs::ListActiveInstancesResponse::InstanceInfo> infos) {
    gs::ListActiveInstancesResponse response;
    for (const auto& info : infos) *response.add_instances() = info;
    server_->answer_always("ListActiveInstances", ScriptedAnswer::ok(response));
  }
  // Counts the requests that reached the server, which tells a cache hit from a refresh.
  size_t calls() const { return server_->calls("ListActiveInstances").size(); }

  // The cache takes the time from its caller, so tests age it by adding to this value instead of
  // sleeping.
  const absl::Time t0_ = absl::FromUnixSeconds(1'800'000'000);
  std::unique_ptr<ScriptedServer> server_;
  std::shared_ptr<store::components::GlobalStoreClient> client_;
};

TEST_F(InstanceDirectoryTest, RefreshesOnlyWhenStaleAndKeepsTheFirstPositionOfARepeatedId) {
  // Four records become two routes: "bad" has no endpoint and is dropped, and the second i1
  // replaces the first one's fields, leaving i1 with flags 5 ahead of i2 with flags 3.
  answer({instance("i1", "h:1", 1), instance("bad", ""), instance("i2", "h:2", 3, "custom"),
          instance("i1", "h:9", 5)});
  InstanceDirectoryCache cache(client_);
  absl::StatusOr<InstanceDirectorySnapshot> first =
      cache.snapshot(false, 0, t0_, absl::Milliseconds(2000));
  ASSERT_TRUE(first.ok()) << first.status();
  ASSERT_EQ(first->routes.size(), 2u);
  EXPECT_EQ(first->routes[0].instance_id, "i1");
  EXPECT_EQ(first->routes[0].execution_endpoint, "h:9");  // last record wins, first position
  EXPECT_EQ(first->routes[0].execution_host_kind, "node_agent_grpc");
  EXPECT_EQ(first->routes[1].execution_host_kind, "custom");
  EXPECT_EQ(first->epoch, 1u);
  EXPECT_EQ(first->as_of, t0_);

  absl::StatusOr<InstanceDirectorySnapshot> again =
      cache.snapshot(false, 0, t0_ + absl::Seconds(1), absl::Milliseconds(2000));
  ASSERT_TRUE(again.ok());
  // At 1 s the cache is within its 2 s bound, so the epoch, the fill time and the call count all
  // stay as they were.
  EXPECT_EQ(again->epoch, 1u);
  EXPECT_EQ(again->as_of, t0_);
  EXPECT_EQ(calls(), 1u);

  // Filtering is local: flags nobody has give an empty snapshot of the real cache.
  absl::StatusOr<InstanceDirectorySnapshot> none =
      cache.snapshot(false, 8, t0_ + absl::Seconds(1), absl::Milliseconds(2000));
  ASSERT_TRUE(none.ok());
  // Neither 5 (binary 101) nor 3 (binary 11) contains bit 8, yet the unchanged epoch shows that
  // the empty answer came from the filled cache.
  EXPECT_TRUE(none->routes.empty());
  EXPECT_EQ(none->epoch, 1u);
  absl::StatusOr<InstanceDirectorySnapshot> both =
      cache.snapshot(false, 1, t0_ + absl::Seconds(1), absl::Milliseconds(2000));
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->routes.size(), 2u);  // 5 and 3 both hold bit 1

  // The other cache fills on its own epoch.
  absl::StatusOr<InstanceDirectorySnapshot> unavailable =
      cache.snapshot(true, 0, t0_ + absl::Seconds(1), absl::Milliseconds(2000));
  ASSERT_TRUE(unavailable.ok());
  // The epoch is 1 and not 2 because each cache counts its own refills; only the shared call count
  // rises to 2.
  EXPECT_EQ(unavailable->epoch, 1u);
  EXPECT_EQ(calls(), 2u);
  // Index 1 is the second request, the one made for this cache, and it must pass the flag on to
  // the store.
  EXPECT_TRUE(server_->calls("ListActiveInstances")[1]
                  .request_as<gs::ListActiveInstancesRequest>()
                  .include_unavailable());

  absl::StatusOr<InstanceDirectorySnapshot> stale =
      cache.snapshot(false, 0, t0_ + absl::Seconds(3), absl::Milliseconds(2000));
  ASSERT_TRUE(stale.ok());
  // 3 s exceeds the 2 s bound, so this query refills the cache for the second time.
  EXPECT_EQ(stale->epoch, 2u);
}

TEST_F(InstanceDirectoryTest, TheRefreshCallsBudgetIsTheStalenessBoundFromOneMsToTheCap) {
  answer({instance("i1", "h:1")});
  // The deadline the store sees is the client's budget plus the transport's rounding, so each
  // case bounds it well apart from its neighbours rather than to the microsecond.
  struct Case {
    const char* name;
    absl::Duration max_staleness;
    absl::Duration least, most;  // of the deadline the store saw, from the call's arrival
  };
  // The millisecond budgets come last: a call of theirs may reach the store after the client
  // gave up on it, and must not be taken for a later case's; it may even arrive past its deadline.
  const Case cases[] = {
      {"the_bound_itself", absl::Milliseconds(3000), absl::Milliseconds(2000),
       absl::Milliseconds(3500)},
      {"capped_at_a_minute", absl::Minutes(30), absl::Seconds(50), absl::Seconds(61)},
      {"zero_gets_one_ms", absl::ZeroDuration(), -absl::InfiniteDuration(),
       absl::Milliseconds(100)},
      {"one_ms", absl::Milliseconds(1), -absl::InfiniteDuration(), absl::Milliseconds(100)},
  };
  // Carries over between cases, so a recorded call is checked once, against the bounds of the case
  // during which it was first seen.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache per case starts unfilled and has to call the store. A shared one would be fresh
    // at the same t0_, and the later cases would send nothing.
    InstanceDirectoryCache cache(client_);
    absl::StatusOr<InstanceDirectorySnapshot> got = cache.snapshot(false, 0, t0_, c.max_staleness);
    // A budget of a millisecond may run out before the store answers; that is the caller's answer.
    if (!got.ok()) {
      EXPECT_EQ(got.status().code(), absl::StatusCode::kDeadlineExceeded);
    }
    // Read after the query has returned. A millisecond case may have recorded nothing yet, and the
    // loop below then has nothing to check.
    const std::vector<marrowgate::testing::RecordedCall> recorded =
        server_->calls("ListActiveInstances");
    for (; seen < recorded.size(); ++seen) {
      // The difference is the time budget as the store saw it: a 30 minute bound is capped at 60 s
      // and must land between 50 s and 61 s.
      EXPECT_GE(recorded[seen].deadline - recorded[seen].arrival, c.least);
      EXPECT_LE(recorded[seen].deadline - recorded[seen].arrival, c.most);
    }
  }
}

TEST_F(InstanceDirectoryTest, AFailedRefreshIsTheAnswerEvenWithOldRoutes) {
  answer({instance("i1", "h:1")});
  InstanceDirectoryCache cache(client_);
  ASSERT_TRUE(cache.snapshot(false, 0, t0_, absl::Seconds(2)).ok());
  // The scripted error takes precedence over the standing reply for the next call, so the refresh
  // fails although a good answer is still set.
  server_->script("ListActiveInstances",
                  ScriptedAnswer::error(grpc::StatusCode::INVALID_ARGUMENT, "refused"));
  // The cache is 5 s old against a bound of 2 s. The old i1 route is still stored, but the query
  // must return the store's error instead of it.
  absl::StatusOr<InstanceDirectorySnapshot> failed =
      cache.snapshot(false, 0, t0_ + absl::Seconds(5), absl::Seconds(2));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().code(), absl::StatusCode::kInvalidArgument);

  // This client has the right address but connect() is never called, so the query fails before any
  // request is sent.
  InstanceDirectoryCache never_connected(std::make_shared<store::components::GlobalStoreClient>(
      store::components::GlobalStoreClient::Options{.global_store_addr = server_->address()}));
  absl::StatusOr<InstanceDirectorySnapshot> unavailable =
      never_connected.snapshot(false, 0, t0_, absl::Seconds(2));
  EXPECT_EQ(unavailable.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(unavailable.status().message(),
            "Global Store client unavailable for instance directory refresh");
  // Resolving goes through the snapshot path, so a null client gives the same Unavailable status
  // and not NotFound.
  InstanceDirectoryCache without_client(nullptr);
  EXPECT_EQ(without_client.resolve_instance("i1", t0_, absl::Seconds(2)).status().code(),
            absl::StatusCode::kUnavailable);
}

TEST_F(InstanceDirectoryTest, ResolveFindsNewInstancesOnlyOnceTheCacheIsStale) {
  answer({instance("i1", "h:1")});
  InstanceDirectoryCache cache(client_);
  absl::StatusOr<InstanceRoute> found = cache.resolve_instance("i1", t0_, absl::Seconds(2));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->execution_endpoint, "h:1");

  // The store now lists i2, while the cache still holds the routes fetched at t0_.
  answer({instance("i1", "h:1"), instance("i2", "h:2")});
  absl::StatusOr<InstanceRoute> early =
      cache.resolve_instance("i2", t0_ + absl::Seconds(1), absl::Seconds(2));
  // At 1 s the cache is fresh, so a missing id is answered from it; the call count of 1 proves
  // that the store was not asked again.
  EXPECT_EQ(early.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(early.status().message(), "instance execution endpoint not found");
  EXPECT_EQ(calls(), 1u);
  // At 3 s the 2 s bound has passed, so the same lookup refills the cache and finds i2.
  absl::StatusOr<InstanceRoute> later =
      cache.resolve_instance("i2", t0_ + absl::Seconds(3), absl::Seconds(2));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->daemon_id, "d-i2");
}

}  // namespace
}  // namespace marrowgate::daemon
