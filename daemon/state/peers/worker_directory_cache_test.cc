/*
 * Runs a worker directory cache against a fake global store client and checks which answers come
 * from the cached view and which need a new listing. Time is never read from a clock: each call
 * gets its own `now` and staleness budget, so a test ages the view by passing a later time. The
 * fixture shares the fake client with the cache, so a test can change the listed workers, cut the
 * connection or inject an error between calls. The number of recorded listing calls is the
 * evidence of a hit or a refresh.
 */
#include "daemon/state/peers/worker_directory_cache.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using store::components::ActiveWorkerRecord;
using store::components::testing::FakeGlobalStoreClient;
using Entry = WorkerDirectoryCache::DaemonEntrySummary;

ActiveWorkerRecord worker(std::string daemon_id, std::string address, uint32_t grpc_port,
                          uint64_t flags = 0) {
  ActiveWorkerRecord record;
  // The parameter is moved from here, so the ids below are built from record.daemon_id. For "b"
  // they become "w-b" and "node-b".
  record.daemon_id = std::move(daemon_id);
  record.worker_id = "w-" + record.daemon_id;
  record.node_id = "node-" + record.daemon_id;
  record.node_address = std::move(address);
  record.grpc_port = grpc_port;
  record.p2p_port = 7100;
  record.capability_flags = flags;
  return record;
}

// A test that doesn't call seed() runs with a cache that knows no entry of its own.
struct Fixture {
  Fixture() {
    WorkerDirectoryCache::Options options;
    // A fixed host address keeps the loopback rewrite independent of the machine that runs the
    // test.
    options.local_ipv4_address = [] { return std::string("10.0.0.5"); };
    cache = std::make_unique<WorkerDirectoryCache>(client, options);
  }
  void seed() {
    Entry self;
    self.daemon_id = "self";
    self.worker_id = "w-self";
    self.node_address = "10.9.9.9";
    self.grpc_port = 50051;
    cache->seed_self(self);
  }
  // Counts listing calls over the fixture's whole life, so tests compare running totals: an
  // unchanged total after a lookup means the view answered.
  size_t listings() { return client->worker_listing_calls().size(); }

  std::shared_ptr<FakeGlobalStoreClient> client = std::make_shared<FakeGlobalStoreClient>();
  std::unique_ptr<WorkerDirectoryCache> cache;
  const absl::Time t0 = absl::FromUnixSeconds(1000);
  const absl::Duration budget = absl::Seconds(2);
};

TEST(WorkerDirectoryCacheTest, OwnEntryAnswersLocallyWithoutTheStore) {
  Fixture f;
  f.seed();
  // With the store cut off, a successful answer below can come only from the seeded entry.
  f.client->set_connected(false);
  auto own = f.cache->resolve_daemon_entry_summary("self", f.t0, f.budget);
  ASSERT_TRUE(own.ok()) << own.status();
  EXPECT_EQ(own->daemon_address, "10.9.9.9:50051");
  EXPECT_EQ(own->worker_id, "w-self");
  // An empty list leaves nothing to look up, and neither an empty id nor the cache's own id needs
  // the store. Both calls therefore succeed while it is disconnected.
  EXPECT_TRUE(f.cache->refresh_from_global_store({}, f.t0, f.budget).ok());
  EXPECT_TRUE(f.cache->refresh_from_global_store({"", "self"}, f.t0, f.budget).ok());
  EXPECT_EQ(f.listings(), 0u);

  auto other = f.cache->resolve_daemon_address("other", f.t0, f.budget);
  EXPECT_EQ(other.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(other.status().message(),
            "Global Store client unavailable for worker directory refresh");
  // A null client is accepted at construction and fails at the call, with the same code as a
  // disconnected client.
  WorkerDirectoryCache no_client(nullptr);
  EXPECT_EQ(no_client.list_workers(false, 0, f.t0, f.budget).status().code(),
            absl::StatusCode::kUnavailable);
}

// Without a global store configured a lookup has nothing to refresh: it fails as before but
// logs no INFO line per call, while a client that is there and cannot answer stays in the log.
TEST(WorkerDirectoryCacheTest, ALookupLogsAFailedRefreshOnlyWhenAGlobalStoreIsConfigured) {
  Fixture f;
  constexpr char kLine[] = "worker_directory_cache.resolve_daemon_entry_summary daemon_id=other";
  {
    // This capture lives in its own block, so it ends before the second one starts and the two
    // counts stay separate.
    common::memory::testing::LogCapture log;
    WorkerDirectoryCache no_store(nullptr);
    auto missing = no_store.resolve_daemon_entry_summary("other", f.t0, f.budget);
    EXPECT_EQ(missing.status().code(), absl::StatusCode::kUnavailable);
    EXPECT_EQ(log.count(kLine), 0) << log.text();
  }
  common::memory::testing::LogCapture log;
  f.client->set_connected(false);
  auto missing = f.cache->resolve_daemon_entry_summary("other", f.t0, f.budget);
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kUnavailable);
  // The line says refreshed=true although the refresh failed: it records the attempt, and the
  // status that follows carries the result.
  EXPECT_EQ(log.count(absl::StrCat(kLine, " cache_hit=0 refreshed=true")), 1) << log.text();
  EXPECT_EQ(log.count("status=UNAVAILABLE: Global Store client unavailable for worker directory "
                      "refresh"),
            1)
      << log.text();
}

TEST(WorkerDirectoryCacheTest, RefreshesOnMissAndHitsWithinBudget) {
  Fixture f;
  f.seed();
  // Two usable ids, one of them listed twice, three records that each lack a port, an address or
  // an id, and one that claims the cache's own id with another address.
  f.client->set_listed_workers(std::vector<ActiveWorkerRecord>{
      worker("b", "10.1.1.1", 6000), worker("dup", "10.1.1.2", 6001),
      worker("no-port", "10.1.1.3", 0), worker("no-address", "", 6002),
      worker("", "10.1.1.4", 6003), worker("dup", "10.1.1.9", 6009),
      worker("self", "10.7.7.7", 1)});

  auto b = f.cache->resolve_daemon_address("b", f.t0, f.budget);
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_EQ(*b, "10.1.1.1:6000");
  EXPECT_EQ(f.listings(), 1u);
  // The limit is inclusive: the view was built at t0 and is exactly 2 s old here, which still
  // counts as fresh.
  EXPECT_TRUE(f.cache->resolve_daemon_address("b", f.t0 + f.budget, f.budget).ok());
  EXPECT_EQ(f.listings(), 1u);  // a hit within the budget

  auto dup = f.cache->resolve_daemon_entry_summary("dup", f.t0, f.budget);
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(dup->daemon_address, "10.1.1.9:6009");  // the later record wins

  for (const char* skipped : {"no-port", "no-address"}) {
    auto missing = f.cache->resolve_daemon_entry_summary(skipped, f.t0, f.budget);
    // The store did answer, so an id without a usable endpoint gives NotFound and not the
    // Unavailable of a store that can't be reached.
    EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound) << skipped;
    EXPECT_EQ(missing.status().message(), "daemon endpoint not found");
  }

  // The view keeps the seeded self entry and holds each daemon once.
  auto all = f.cache->list_workers(false, 0, f.t0, f.budget);
  ASSERT_TRUE(all.ok());
  std::vector<std::string> ids;
  for (const Entry& entry : all->entries) ids.push_back(entry.daemon_id);
  // Entries come back in ascending id order, and the record with the empty id is absent.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "dup", "self"}));
  EXPECT_EQ(all->entries[2].daemon_address, "10.9.9.9:50051");

  // Past the budget a failed refresh is the answer, even though the view holds the id.
  f.client->fail_next(absl::DeadlineExceededError("slow store"));
  // At 2.001 s the view is 1 ms past its 2 s budget, so the lookup must refresh and meets the
  // injected error.
  auto stale = f.cache->resolve_daemon_address("b", f.t0 + f.budget + absl::Milliseconds(1),
                                               f.budget);
  EXPECT_EQ(stale.status().code(), absl::StatusCode::kDeadlineExceeded);
}

TEST(WorkerDirectoryCacheTest, AddressesOfThisHostGoOverLoopback) {
  Fixture f;
  f.client->set_listed_workers(
      std::vector<ActiveWorkerRecord>{worker("here", "10.0.0.5", 7000),
                                      worker("there", "10.0.0.50", 7000)});
  EXPECT_EQ(*f.cache->resolve_daemon_address("here", f.t0, f.budget), "127.0.0.1:7000");
  EXPECT_EQ(*f.cache->resolve_daemon_address("there", f.t0, f.budget), "10.0.0.50:7000");
  // Without a port the text is returned unchanged, and so is an address when the local one is
  // unknown (empty).
  EXPECT_EQ(rewrite_local_daemon_address("10.0.0.5", "10.0.0.5"), "10.0.0.5");
  EXPECT_EQ(rewrite_local_daemon_address("10.0.0.5:1", ""), "10.0.0.5:1");
}

TEST(WorkerDirectoryCacheTest, ListingsFilterByCapabilityAndKeepTheirViewApart) {
  Fixture f;
  f.client->set_listed_workers(std::vector<ActiveWorkerRecord>{
      worker("both", "10.1.1.1", 1, 6), worker("two", "10.1.1.2", 1, 2),
      worker("more", "10.1.1.3", 1, 7)});
  // A worker passes when it has every bit of the mask: 6 & 6 and 7 & 6 both give 6, while 2 & 6
  // gives 2 and drops "two".
  auto filtered = f.cache->list_workers(true, 6, f.t0, f.budget);
  ASSERT_TRUE(filtered.ok());
  ASSERT_EQ(filtered->entries.size(), 2u);
  EXPECT_EQ(filtered->entries[0].daemon_id, "both");
  EXPECT_EQ(filtered->entries[1].daemon_id, "more");
  EXPECT_EQ(filtered->epoch, 1u);
  EXPECT_EQ(filtered->refreshed_at, f.t0);
  ASSERT_EQ(f.client->worker_listing_calls().size(), 1u);
  EXPECT_TRUE(f.client->worker_listing_calls()[0].include_unavailable);

  // The all-workers listing left the active view never rebuilt.
  EXPECT_TRUE(f.cache->list_workers(true, 0, f.t0, f.budget).ok());
  EXPECT_EQ(f.listings(), 1u);
  auto active = f.cache->list_workers(false, 0, f.t0, f.budget);
  ASSERT_TRUE(active.ok());
  // The active view counts its own rebuilds: its epoch is 1 although this is the second listing in
  // total.
  EXPECT_EQ(active->epoch, 1u);
  EXPECT_EQ(f.listings(), 2u);
  EXPECT_FALSE(f.client->worker_listing_calls()[1].include_unavailable);
}

// A budget of 0 hits only at the very time of the rebuild; a refresh call gets the budget as its
// time limit, 1 ms at the least and the client's RPC timeout at the most (an endless budget).
TEST(WorkerDirectoryCacheTest, StalenessBudgetAndCallBudget) {
  Fixture f;
  f.seed();
  f.client->set_listed_workers(std::vector<ActiveWorkerRecord>{worker("b", "10.1.1.1", 6000)});
  ASSERT_TRUE(f.cache->resolve_daemon_address("b", f.t0, absl::ZeroDuration()).ok());
  // Same instant as the rebuild, so the age is 0 and even a zero budget hits. One nanosecond later
  // it no longer does.
  ASSERT_TRUE(f.cache->resolve_daemon_address("b", f.t0, absl::ZeroDuration()).ok());
  EXPECT_EQ(f.listings(), 1u);
  ASSERT_TRUE(f.cache
                  ->resolve_daemon_address("b", f.t0 + absl::Nanoseconds(1), absl::ZeroDuration())
                  .ok());
  EXPECT_EQ(f.listings(), 2u);
  ASSERT_TRUE(f.cache->refresh_from_global_store({"b", "self"}, f.t0 + absl::Hours(1),
                                                 absl::InfiniteDuration())
                  .ok());  // fresh for ever after one rebuild: no call
  // "c" isn't in the view, so an endless budget doesn't prevent this refresh. The call succeeds
  // even though the new listing lacks "c" as well.
  ASSERT_TRUE(f.cache->refresh_from_global_store({"c"}, f.t0, absl::InfiniteDuration()).ok());
  ASSERT_TRUE(f.cache->list_workers(true, 0, f.t0, absl::Seconds(5)).ok());
  const auto calls = f.client->worker_listing_calls();
  ASSERT_EQ(calls.size(), 4u);
  // The first two calls had a zero budget and were raised to 1 ms, the third had an endless one
  // and was cut to 60 s, and the 5 s of the last lies between and passes unchanged.
  EXPECT_EQ(calls[0].timeout, absl::Milliseconds(1));
  EXPECT_EQ(calls[1].timeout, absl::Milliseconds(1));
  EXPECT_EQ(calls[2].timeout, absl::Seconds(60));
  EXPECT_EQ(calls[3].timeout, absl::Seconds(5));
}

}  // namespace
}  // namespace marrowgate::daemon
