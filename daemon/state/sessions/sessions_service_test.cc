#include "daemon/state/sessions/sessions_service.h"

#include <memory>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/testing/manual_wait_clock.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/sessions/verification_tracker.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using common::memory::testing::ManualWaitClock;
using store::DeviceKey;
using store::loading::ReplicaKey;

ReplicaKey key_of(const std::string& artifact, const std::string& uuid) {
  return ReplicaKey{artifact, std::nullopt, DeviceKey{DeviceKey::Kind::kGpu, 0, uuid}, 0};
}

TEST(ReplicaSessionTableTest, RefreshesMatchingKeysAndRefusesOthers) {
  ManualWaitClock clock;
  ReplicaSessionTable table(absl::Seconds(60), clock);
  EXPECT_EQ(*table.upsert("u", key_of("a", ""), nullptr), false);
  // The same replica seen with its GPU UUID, 40 s on: refreshed, and the UUID is kept.
  clock.advance(absl::Seconds(40));
  EXPECT_EQ(*table.upsert("u", key_of("a", "GPU-1"), nullptr), true);
  EXPECT_EQ(table.find("u")->key.device.uuid, "GPU-1");
  // Past the create's expiry the refresh still holds it: a ttl from the refresh, not the create.
  clock.advance(absl::Seconds(40));
  EXPECT_TRUE(table.find("u").has_value()) << "the refresh did not extend the entry";
  absl::StatusOr<bool> other = table.upsert("u", key_of("b", "GPU-1"), nullptr);
  EXPECT_EQ(other.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_TRUE(absl::StartsWith(other.status().message(),
                               "replica_uuid already exists with a different ReplicaKey; "
                               "existing=ReplicaKey{artifact_id=a"));

  // Lapsed entries are gone when met, and a lapsed uuid may name another key.
  clock.advance(absl::Seconds(20));
  EXPECT_FALSE(table.find("u").has_value());
  EXPECT_EQ(*table.upsert("u", key_of("b", ""), nullptr), false);
  EXPECT_TRUE(table.erase("u"));
  EXPECT_FALSE(table.erase("u"));
  // An entry past its expiry that nothing has met yet is not held: erased, reported absent.
  EXPECT_EQ(*table.upsert("lapsed", key_of("a", ""), nullptr), false);
  clock.advance(absl::Seconds(60));
  EXPECT_FALSE(table.erase("lapsed"));
  EXPECT_EQ(table.size(), 0u);
}

TEST(ReplicaSessionTableTest, KeysMatchOnEveryFieldButAMissingUuid) {
  const ReplicaKey base = key_of("a", "GPU-1");
  ReplicaKey other_view = base;
  other_view.view_id = "v";
  ReplicaKey other_device = base;
  other_device.device.device_id = 1;
  ReplicaKey other_replica = base;
  other_replica.replica = 1;
  EXPECT_TRUE(replica_keys_match(base, key_of("a", "")));
  EXPECT_FALSE(replica_keys_match(base, key_of("a", "GPU-2")));
  EXPECT_FALSE(replica_keys_match(base, other_view));
  EXPECT_FALSE(replica_keys_match(base, other_device));
  EXPECT_FALSE(replica_keys_match(base, other_replica));
}

TEST(VerificationTrackerTest, PassesOnlyVerifiedLoadsThatFinishedOk) {
  VerificationTracker tracker;
  struct Case {
    const char* name;
    bool has_signal;
    absl::Status outcome;
    bool verified;
    int want_state;
    std::string want_message;
  };
  const Case cases[] = {
      {"verified_ok", true, absl::OkStatus(), true, 2, ""},
      {"failed_load", true, absl::DataLossError("digest mismatch"), true, 3, "digest mismatch"},
      {"ok_but_unverified", true, absl::OkStatus(), false, 0,
       VerificationTracker::kNotVerifiedMessage},
      {"failed_unverified", true, absl::NotFoundError("no source"), false, 3, "no source"},
      {"no_signal", false, absl::OkStatus(), true, 0, VerificationTracker::kNotVerifiedMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto signal = c.has_signal ? std::make_shared<ReplicaReadySignal>() : nullptr;
    tracker.initiate(c.name, signal, c.verified);
    if (signal != nullptr) signal->set(c.outcome);
    auto result = tracker.terminal_result(c.name);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->first, c.want_state);
    EXPECT_EQ(result->second, c.want_message);
  }

  // A pending load reports nothing; starting over drops the first load's late outcome.
  auto first = std::make_shared<ReplicaReadySignal>();
  auto second = std::make_shared<ReplicaReadySignal>();
  tracker.initiate("again", first, true);
  EXPECT_FALSE(tracker.terminal_result("again").has_value());
  tracker.initiate("again", second, true);
  first->set(absl::InternalError("old"));
  EXPECT_FALSE(tracker.terminal_result("again").has_value());
  second->set(absl::OkStatus());
  EXPECT_EQ(tracker.terminal_result("again")->first, 2);
}

TEST(VerificationTrackerTest, PruneDropsExpiredThenTheOldestBeyondCapacity) {
  ManualWaitClock clock;
  VerificationTracker tracker(clock);
  tracker.set_state("old", 2, "");
  clock.advance(absl::Minutes(5) + absl::Seconds(1));
  for (int i = 0; i < 4100; ++i) {
    tracker.set_state(absl::StrCat("u", i), 2, "");
    clock.advance(absl::Milliseconds(1));
  }
  tracker.prune();
  EXPECT_EQ(tracker.size(), 4096u);
  EXPECT_FALSE(tracker.terminal_result("old").has_value());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(tracker.terminal_result(absl::StrCat("u", i)));
  EXPECT_TRUE(tracker.terminal_result("u4").has_value());

  // One new entry at a time, each followed by a prune (as each new session asks for one): the
  // least recently updated goes, whatever the order the entries came in.
  tracker.set_state("u4", 2, "");  // the oldest becomes the newest
  clock.advance(absl::Milliseconds(1));
  tracker.set_state("new", 2, "");
  tracker.prune();
  EXPECT_EQ(tracker.size(), 4096u);
  EXPECT_TRUE(tracker.terminal_result("u4").has_value());
  EXPECT_FALSE(tracker.terminal_result("u5").has_value());
  EXPECT_TRUE(tracker.terminal_result("u6").has_value());
}

TEST(SessionsServiceTest, ANewSessionStartsVerificationAndIsKeptAlive) {
  ReplicaSessionTable table(absl::Seconds(60));
  VerificationTracker tracker;
  SessionLifecycleManager lifecycle(&table, nullptr, nullptr, nullptr);
  SessionsService service(&table, &tracker, nullptr, &lifecycle, absl::Seconds(60));
  auto signal = std::make_shared<ReplicaReadySignal>();
  ASSERT_TRUE(service.register_replica_session("u", key_of("a", ""), signal, true).ok());
  EXPECT_LT(lifecycle.next_deadline(), absl::InfiniteFuture());
  EXPECT_FALSE(tracker.terminal_result("u").has_value());
  signal->set(absl::OkStatus());
  EXPECT_EQ(tracker.terminal_result("u")->first, 2);
  // Refreshing the session does not start verification over.
  ASSERT_TRUE(service.register_replica_session("u", key_of("a", ""), nullptr, false).ok());
  EXPECT_EQ(tracker.terminal_result("u")->first, 2);
  EXPECT_EQ(service.register_replica_session("u", key_of("b", ""), nullptr, true).code(),
            absl::StatusCode::kFailedPrecondition);
}

}  // namespace
}  // namespace marrowgate::daemon
