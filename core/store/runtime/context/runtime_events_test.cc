#include "core/store/runtime/context/runtime_events.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime {
namespace {

constexpr int64_t kCapacity = static_cast<int64_t>(RuntimeContextEvents::kCapacity);

// A replica-loaded event whose size field carries a sequence number.
RuntimeEvent numbered(uint64_t n) {
  return RuntimeEvent{RuntimeEventKind::kReplicaLoaded, ReplicaEvent{{}, n}};
}

uint64_t number_of(const RuntimeEvent& event) {
  return std::get<ReplicaEvent>(event.payload).size_bytes;
}

// Numbers seen by one subscriber, guarded for the test thread.
class Seen {
 public:
  void add(uint64_t n) {
    absl::MutexLock lock(&mu_);
    numbers_.push_back(n);
  }
  std::vector<uint64_t> numbers() const {
    absl::MutexLock lock(&mu_);
    return numbers_;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<uint64_t> numbers_ ABSL_GUARDED_BY(mu_);
};

std::vector<uint64_t> range(uint64_t from, uint64_t to) {  // [from, to)
  std::vector<uint64_t> out;
  for (uint64_t n = from; n < to; ++n) out.push_back(n);
  return out;
}

// Every wait of these tests is bounded, so a fault fails the test instead of hanging it.
constexpr absl::Duration kWait = absl::Seconds(60);

// True once `bus.pending()` reaches `want`, false when it does not within kWait.
bool wait_for_pending(const RuntimeContextEvents& bus, int64_t want) {
  const absl::Time deadline = absl::Now() + kWait;
  while (bus.pending() != want) {
    if (absl::Now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(RuntimeEventsTest, DeliversInPublishingOrderToSubscribersInRegistrationOrder) {
  RuntimeContextEvents bus;
  absl::Mutex mu;
  std::vector<std::string> calls;
  auto first = bus.subscribe([&](const RuntimeEvent& e) {
    absl::MutexLock lock(&mu);
    calls.push_back("a" + std::to_string(number_of(e)));
  });
  auto second = bus.subscribe([&](const RuntimeEvent& e) {
    absl::MutexLock lock(&mu);
    calls.push_back("b" + std::to_string(number_of(e)));
  });
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->id(), 1u);
  EXPECT_EQ(second->id(), 2u);
  for (uint64_t n = 0; n < 3; ++n) bus.publish(numbered(n));
  bus.wait_until_idle();
  absl::MutexLock lock(&mu);
  EXPECT_EQ(calls, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
}

TEST(RuntimeEventsTest, LateSubscriberGetsQueuedEventsButNoReplay) {
  RuntimeContextEvents bus;
  absl::Notification inside, release;
  Seen early, late;
  auto holder = bus.subscribe([&](const RuntimeEvent& e) {
    early.add(number_of(e));
    if (number_of(e) == 1) {
      inside.Notify();
      release.WaitForNotificationWithTimeout(kWait);
    }
  });
  bus.publish(numbered(0));
  bus.wait_until_idle();  // 0 is delivered before `late` exists
  bus.publish(numbered(1));
  ASSERT_TRUE(inside.WaitForNotificationWithTimeout(kWait));
  bus.publish(numbered(2));  // waits in the ring
  auto second = bus.subscribe([&](const RuntimeEvent& e) { late.add(number_of(e)); });
  release.Notify();
  bus.wait_until_idle();
  EXPECT_EQ(early.numbers(), range(0, 3));
  // Event 1 was already being delivered when `late` subscribed.
  EXPECT_EQ(late.numbers(), std::vector<uint64_t>{2});
}

TEST(RuntimeEventsTest, EventsWithoutSubscribersCountUntilTaken) {
  RuntimeContextEvents bus;
  for (uint64_t n = 0; n < 10; ++n) bus.publish(numbered(n));
  bus.wait_until_idle();
  EXPECT_EQ(bus.pending(), 0);
  bus.wait_until_idle();  // returns at once when idle
}

TEST(RuntimeEventsTest, FullRingHoldsThePublisherAndLosesNothing) {
  constexpr uint64_t kEvents = 5000;
  RuntimeContextEvents bus;
  absl::Notification release;
  Seen seen;
  auto sub = bus.subscribe([&](const RuntimeEvent& e) {
    if (number_of(e) == 0) release.WaitForNotificationWithTimeout(kWait);
    seen.add(number_of(e));
  });
  std::atomic<uint64_t> returned{0};
  std::thread publisher([&] {
    for (uint64_t n = 0; n < kEvents; ++n) {
      bus.publish(numbered(n));
      returned.fetch_add(1);
    }
  });
  // Event 0 is held in its delivery, the ring holds the next kCapacity, and the publisher has
  // counted the one after and waits for room.
  EXPECT_TRUE(wait_for_pending(bus, 1 + kCapacity + 1));
  EXPECT_EQ(returned.load(), static_cast<uint64_t>(1 + kCapacity));
  release.Notify();
  publisher.join();
  bus.wait_until_idle();
  EXPECT_EQ(seen.numbers(), range(0, kEvents));
}

TEST(RuntimeEventsTest, ConcurrentPublishersKeepTheirOwnOrder) {
  constexpr int kThreads = 4;
  constexpr uint64_t kPerThread = 3000;
  RuntimeContextEvents bus;
  std::vector<std::vector<uint64_t>> per_thread(kThreads);  // dispatcher thread only
  auto sub = bus.subscribe([&](const RuntimeEvent& e) {
    const uint64_t n = number_of(e);
    per_thread[n / kPerThread].push_back(n % kPerThread);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&bus, t] {
      for (uint64_t i = 0; i < kPerThread; ++i) bus.publish(numbered(t * kPerThread + i));
    });
  }
  for (std::thread& t : threads) t.join();
  bus.wait_until_idle();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(per_thread[t], range(0, kPerThread));
  }
}

// A subscriber that publishes while the ring is full must not wait for room that only its own
// thread can make: its events go to the side queue and follow the ring events accepted before.
TEST(RuntimeEventsTest, SubscriberPublishingIntoAFullRingNeverWaits) {
  constexpr uint64_t kTrigger = 1'000'000;
  constexpr uint64_t kEcho = 2'000'000;
  RuntimeContextEvents bus;
  absl::Notification inside, ring_full;
  Seen seen;
  auto sub = bus.subscribe([&](const RuntimeEvent& e) {
    const uint64_t n = number_of(e);
    seen.add(n);
    if (n == kTrigger) {
      inside.Notify();
      ring_full.WaitForNotificationWithTimeout(kWait);
      for (uint64_t i = 1; i <= 3; ++i) bus.publish(numbered(kEcho + i));
    } else if (n == 1) {
      bus.publish(numbered(kEcho + 4));  // the ring has room now, but earlier echoes wait
    }
  });
  bus.publish(numbered(kTrigger));
  ASSERT_TRUE(inside.WaitForNotificationWithTimeout(kWait));
  for (uint64_t n = 1; n <= RuntimeContextEvents::kCapacity; ++n) bus.publish(numbered(n));
  ring_full.Notify();
  bus.wait_until_idle();

  std::vector<uint64_t> want = {kTrigger};
  for (uint64_t n : range(1, RuntimeContextEvents::kCapacity + 1)) want.push_back(n);
  for (uint64_t i = 1; i <= 4; ++i) want.push_back(kEcho + i);
  EXPECT_EQ(seen.numbers(), want);
}

TEST(RuntimeEventsTest, IngestionResultSubscriberSeesOnlyResults) {
  RuntimeContextEvents bus;
  Seen all;
  std::vector<std::string> results;  // dispatcher thread only
  auto plain = bus.subscribe([&](const RuntimeEvent& e) { all.add(static_cast<int>(e.kind)); });
  auto only_results = bus.subscribe_ingestion_results(
      [&](const IngestionResultEvent& r) { results.push_back(r.request_id); });
  ASSERT_NE(only_results, nullptr);

  IngestionEventHub hub(&bus);
  hub.publish_record(IngestionStartedEvent{"i0"});
  IngestionResultEvent ok;
  ok.request_id = "ok";
  hub.publish_ingestion_result(ok);
  IngestionResultEvent failed;
  failed.request_id = "failed";
  failed.status = absl::UnavailableError("peer lost");
  hub.publish_ingestion_result(failed);
  // A result kind without a result payload is not handed on.
  bus.publish(RuntimeEvent{RuntimeEventKind::kIngestionSucceeded, ReplicaEvent{}});
  bus.publish(RuntimeEvent{RuntimeEventKind::kRegistrationCommitted, RegistrationEvent{}});
  bus.wait_until_idle();

  EXPECT_EQ(all.numbers(), (std::vector<uint64_t>{3, 4, 5, 4, 6}));
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "failed"}));
}

TEST(RuntimeEventsTest, IngestionHubDeliversItsPayloadsAndIsInertWithoutABus) {
  std::vector<RuntimeEvent> seen;  // dispatcher thread only, read after idle
  auto bus = std::make_unique<RuntimeContextEvents>();
  auto sub = bus->subscribe([&](const RuntimeEvent& e) { seen.push_back(e); });
  const IngestionEventHub hub(bus.get());

  IngestionStartedEvent record;
  record.ingestion_id = "i1";
  record.artifact_id = "mi2:abc";
  record.copied_from_replica = true;
  hub.publish_record(std::move(record));
  IngestionResultEvent failed;
  failed.request_id = "r1";
  failed.status = absl::DataLossError("short read");
  hub.publish_ingestion_result(failed);
  bus->wait_until_idle();

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, RuntimeEventKind::kIngestionStarted);
  const auto* started = std::get_if<IngestionStartedEvent>(&seen[0].payload);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->ingestion_id, "i1");
  EXPECT_EQ(started->artifact_id, "mi2:abc");
  EXPECT_TRUE(started->copied_from_replica);
  EXPECT_EQ(seen[1].kind, RuntimeEventKind::kIngestionFailed);
  const auto* result = std::get_if<IngestionResultEvent>(&seen[1].payload);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->request_id, "r1");
  EXPECT_EQ(result->status, failed.status);

  // A hub that outlives its bus drops what it publishes; one without a bus does nothing.
  sub.reset();
  bus.reset();
  hub.publish_record(IngestionStartedEvent{"late"});
  hub.publish_ingestion_result(failed);
  const IngestionEventHub no_bus(nullptr);
  no_bus.publish_record(IngestionStartedEvent{"none"});
  no_bus.publish_ingestion_result(failed);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(RuntimeEventsTest, StoppingDeliversQueuedEventsThenDropsPublishes) {
  constexpr uint64_t kLate = 5000;
  Seen seen;
  absl::Notification inside, release;
  auto bus = std::make_unique<RuntimeContextEvents>();
  const RuntimeContextEvents::Publisher handle = bus->publisher();
  auto sub = bus->subscribe([&](const RuntimeEvent& e) {
    if (number_of(e) == 0) {
      inside.Notify();
      release.WaitForNotificationWithTimeout(kWait);
    }
    seen.add(number_of(e));
  });
  for (uint64_t n = 0; n < 100; ++n) bus->publish(numbered(n));
  ASSERT_TRUE(inside.WaitForNotificationWithTimeout(kWait));
  std::thread stopper([&bus] { bus.reset(); });
  // Publishes count until the stop begins; the first one that leaves the count unchanged was
  // dropped. The dispatcher is held, so nothing else moves the count meanwhile.
  uint64_t accepted = 0;
  while (true) {
    const int64_t before = handle.pending();
    handle.publish(numbered(kLate));
    if (handle.pending() == before) break;
    ++accepted;
  }
  EXPECT_EQ(handle.pending(), static_cast<int64_t>(100 + accepted));
  release.Notify();
  stopper.join();

  std::vector<uint64_t> want = range(0, 100);
  want.insert(want.end(), accepted, kLate);
  EXPECT_EQ(seen.numbers(), want);
  EXPECT_EQ(handle.pending(), 0);
  handle.publish(numbered(7));  // after the stop: dropped and not counted
  EXPECT_EQ(handle.pending(), 0);
  EXPECT_EQ(seen.numbers().size(), want.size());
  sub.reset();  // removing a subscription after the stop still works
}

TEST(RuntimeEventsTest, NullHandlesAndEmptyCallbacksRegisterNothing) {
  RuntimeContextEvents bus;
  EXPECT_EQ(bus.subscribe(RuntimeContextEvents::Callback()), nullptr);
  EXPECT_EQ(bus.subscribe_ingestion_results(RuntimeContextEvents::IngestionResultCallback()),
            nullptr);
  auto real = bus.subscribe([](const RuntimeEvent&) {});
  EXPECT_EQ(real->id(), 1u);  // the empty callbacks took no id

  RuntimeContextEvents::Publisher null_handle;
  EXPECT_FALSE(null_handle);
  null_handle.publish(numbered(1));
  EXPECT_EQ(null_handle.subscribe([](const RuntimeEvent&) {}), nullptr);
  EXPECT_EQ(bus.pending(), 0);
}

TEST(RuntimeEventsTest, SubscriberRemovedDuringDeliveryStillGetsThatEvent) {
  RuntimeContextEvents bus;
  Seen removed_seen;
  std::unique_ptr<RuntimeContextEvents::Subscription> victim;
  auto remover = bus.subscribe([&](const RuntimeEvent& e) {
    if (number_of(e) == 0) victim.reset();  // unsubscribing from inside a callback is allowed
  });
  victim = bus.subscribe([&](const RuntimeEvent& e) { removed_seen.add(number_of(e)); });
  EXPECT_EQ(remover->id(), 1u);
  EXPECT_EQ(victim->id(), 2u);
  bus.publish(numbered(0));
  bus.publish(numbered(1));
  bus.wait_until_idle();
  EXPECT_EQ(removed_seen.numbers(), std::vector<uint64_t>{0});
}

}  // namespace
}  // namespace marrowgate::store::runtime
