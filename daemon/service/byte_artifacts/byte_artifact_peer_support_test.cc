/*
 * Drives the cache with a scripted fetch and a hand-moved clock, so that expiry is checked without
 * sleeping. The fetch counter tells a cached answer from a new one, and a gate in the fake holds a
 * fetch open while other threads arrive.
 */
#include "daemon/service/byte_artifacts/byte_artifact_peer_support.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

RequesterTransportSupport full_support() {
  RequesterTransportSupport s;
  s.protocol_version = 2;
  s.grpc_chunk_ref_enabled = true;
  s.communicator_source_enabled = true;
  s.host_memory_export_enabled = true;
  s.segmented_communicator_export_enabled = true;
  return s;
}

// Known daemons answer full support, "down" answers nothing (a failed call), others do not
// resolve. Counts fetches; a manual clock.
struct Peers {
  std::atomic<int> fetches{0};
  absl::Time now = absl::FromUnixSeconds(1000);
  absl::Mutex mu;
  bool hold = false;  // fetches wait while set

  PeerTransportSupportCache::Fetch fetch() {
    return [this](const std::string& id, absl::Time) -> std::optional<RequesterTransportSupport> {
      fetches.fetch_add(1);
      {
        absl::MutexLock lock(&mu);
        // The unary plus turns the lambda into the plain function pointer that absl::Condition
        // takes with its argument.
        mu.Await(absl::Condition(
            +[](bool* held) { return !*held; }, &hold));
      }
      if (id == "down") return RequesterTransportSupport{};
      if (id.rfind("daemon-", 0) == 0) return full_support();
      return std::nullopt;
    };
  }
  PeerTransportSupportCache::Clock clock() {
    // Read without a lock, so a test may move `now` only while no other thread uses the cache.
    return [this] { return now; };
  }
};

TEST(PeerTransportSupportCacheTest, AnswersOnceEveryThirtySecondsFailuresIncluded) {
  Peers peers;
  PeerTransportSupportCache cache(2, peers.fetch(), peers.clock());
  // Starts true so that the first check proves the call cleared it.
  bool hit = true;
  EXPECT_EQ(cache.peer_transport_support("", peers.now, &hit), RequesterTransportSupport{});
  EXPECT_FALSE(hit);
  EXPECT_EQ(peers.fetches.load(), 0);

  EXPECT_EQ(cache.peer_transport_support("daemon-b", peers.now, &hit), full_support());
  EXPECT_FALSE(hit);
  EXPECT_EQ(cache.peer_transport_support("daemon-b", peers.now, &hit), full_support());
  EXPECT_TRUE(hit);
  EXPECT_EQ(cache.peer_transport_support("down", peers.now, &hit), RequesterTransportSupport{});
  // The entry made at 1000 s expires at 1030 s: a lookup at 1029 s still hits, and one at exactly
  // 1030 s fetches again.
  EXPECT_EQ(cache.peer_transport_support("down", peers.now + absl::Seconds(29), &hit),
            RequesterTransportSupport{});
  EXPECT_TRUE(hit);
  EXPECT_EQ(peers.fetches.load(), 2);
  peers.now += absl::Seconds(30);
  cache.peer_transport_support("down", peers.now, &hit);
  EXPECT_FALSE(hit);
  EXPECT_EQ(peers.fetches.load(), 3);

  // This second cache starts empty, so an unchanged count of 3 means version 0 asked no peer, not
  // that an entry answered.
  PeerTransportSupportCache off(0, peers.fetch(), peers.clock());
  EXPECT_EQ(off.peer_transport_support("daemon-b", peers.now, nullptr),
            RequesterTransportSupport{});
  EXPECT_EQ(peers.fetches.load(), 3);
}

TEST(PeerTransportSupportCacheTest, RequestIdsCannotGrowIt) {
  Peers peers;
  PeerTransportSupportCache cache(2, peers.fetch(), peers.clock());
  // The clock stands still here, so expiry cannot be what keeps the count at zero.
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(cache.peer_transport_support("unknown-" + std::to_string(i), peers.now, nullptr),
              RequesterTransportSupport{});
  }
  EXPECT_EQ(cache.entry_count(), 0u);
  cache.peer_transport_support("daemon-a", peers.now, nullptr);
  cache.peer_transport_support("daemon-b", peers.now, nullptr);
  EXPECT_EQ(cache.entry_count(), 2u);
  // Expired entries go when a new one is made.
  peers.now += absl::Seconds(31);
  // At 1031 s the entries of daemon-a and daemon-b, both due at 1030 s, are swept as daemon-c is
  // inserted, leaving one.
  cache.peer_transport_support("daemon-c", peers.now, nullptr);
  EXPECT_EQ(cache.entry_count(), 1u);
}

TEST(PeerTransportSupportCacheTest, ConcurrentFirstCallsMakeOneFetch) {
  Peers peers;
  PeerTransportSupportCache cache(2, peers.fetch(), peers.clock());
  {
    absl::MutexLock lock(&peers.mu);
    peers.hold = true;
  }
  std::vector<std::thread> callers;
  // Sized before the threads run, so each writes its own element and nothing reallocates.
  std::vector<RequesterTransportSupport> answers(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back(
        [&, i] { answers[i] = cache.peer_transport_support("daemon-b", peers.now, nullptr); });
  }
  {
    // Release the fetch once it started; the other callers wait on its entry.
    absl::MutexLock lock(&peers.mu);
    // The counter rises outside `mu`, but the fetching thread then takes `mu` and blocks on the
    // gate. Releasing the mutex there makes this condition be evaluated again.
    peers.mu.Await(absl::Condition(
        +[](std::atomic<int>* n) { return n->load() >= 1; }, &peers.fetches));
    peers.hold = false;
  }
  for (std::thread& t : callers) t.join();
  // Holds for late callers too: one that arrives after the release finds a live entry, as the
  // clock has not moved.
  EXPECT_EQ(peers.fetches.load(), 1);
  for (const RequesterTransportSupport& answer : answers) EXPECT_EQ(answer, full_support());
}

}  // namespace
}  // namespace marrowgate::daemon
