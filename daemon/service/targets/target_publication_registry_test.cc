#include "daemon/service/targets/target_publication_registry.h"

#include <string>
#include <vector>

#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using Record = TargetPublicationRegistry::Record;

class TargetPublicationRegistryTest : public ::testing::Test {
 protected:
  Record record(const std::string& id, const std::string& target, int32_t pid = 7) {
    Record r;
    r.publication_id = id;
    r.target_key = target;
    r.owner_pid = pid;
    return r;
  }

  absl::Time now_ = absl::FromUnixSeconds(1'000'000);
  TargetPublicationRegistry registry_{4096, absl::Seconds(300), [this] { return now_; }};
};

TEST_F(TargetPublicationRegistryTest, ExpiryIsStrictAndSparesPublishedRecords) {
  Record at_now = record("a", "ta");
  at_now.expires_at = now_ + absl::Seconds(10);
  Record one_tick_early = record("b", "tb");
  one_tick_early.expires_at = now_ + absl::Seconds(10) - absl::Nanoseconds(1);
  Record published = record("c", "tc");
  published.expires_at = now_ + absl::Seconds(1);
  registry_.upsert(at_now);
  registry_.upsert(one_tick_early);
  registry_.upsert(published);
  ASSERT_TRUE(registry_.mark_published("c", "op", {"c", "replica-1", 3, now_}).has_value());

  now_ += absl::Seconds(10);
  // find_active applies the same expiry before any pruning ran.
  EXPECT_FALSE(registry_.find_active("b", now_, true).has_value());
  EXPECT_TRUE(registry_.find_active("b", now_, false).has_value());
  EXPECT_FALSE(registry_.find_active_for_target("tb", now_, true).has_value());
  EXPECT_TRUE(registry_.find_active("c", now_, true).has_value());

  registry_.upsert(record("d", "td"));  // prunes
  EXPECT_TRUE(registry_.find_active("a", now_, true).has_value());
  EXPECT_FALSE(registry_.find_active("b", now_, false).has_value());
  EXPECT_TRUE(registry_.find_active("c", now_, true).has_value());
  // A default expiry is now plus the record lifetime.
  EXPECT_EQ(registry_.find_active("d", now_, false)->expires_at, now_ + absl::Seconds(300));
}

TEST_F(TargetPublicationRegistryTest, GenerationsMoveOnlyWithAnotherOwner) {
  struct Case {
    std::string id;
    int32_t pid;
    uint64_t generation;
  };
  const std::vector<Case> cases = {
      {"p1", 7, 1},  // first publication of the target
      {"p2", 7, 1},  // same owner, new publication id
      {"p2", 7, 1},  // the same publication again
      {"p3", 8, 2},  // another process takes the target over
      {"p4", 8, 2},
      {"p5", 7, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registry_.upsert(record(c.id, "t", c.pid)).generation, c.generation) << c.id;
  }
  EXPECT_EQ(registry_.upsert(record("", "t", 9)).generation, 1u);
  // Without a current record of the target, the highest generation among its records counts.
  TargetPublicationRegistry other(0, absl::Seconds(300), [this] { return now_; });
  Record high = record("h", "u", 7);
  high.generation = 5;
  other.upsert(high);
  other.upsert(record("h2", "u", 7));  // current now, generation 5
  other.take("h2", "retired");         // "u" has no current record; "h" remains
  EXPECT_EQ(other.upsert(record("y", "u", 8)).generation, 6u);
  EXPECT_EQ(other.upsert(record("z", "w", 8)).generation, 1u);
}

TEST_F(TargetPublicationRegistryTest, TakeAndEraseLeaveATakenOverTargetAlone) {
  registry_.upsert(record("a", "t"));
  registry_.upsert(record("b", "t"));
  std::optional<Record> taken = registry_.take("a", "retire_published_replica");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->retire_reason, "retire_published_replica");
  EXPECT_EQ(taken->retired_at, now_);
  EXPECT_EQ(registry_.find_active_for_target("t", now_, true)->publication_id, "b");
  EXPECT_FALSE(registry_.take("a", "again").has_value());
  registry_.erase("b");
  EXPECT_FALSE(registry_.find_active_for_target("t", now_, true).has_value());
}

TEST_F(TargetPublicationRegistryTest, InsertRefusesAnIdHeldAlready) {
  ASSERT_TRUE(registry_.insert(record("a", "t")).ok());
  EXPECT_EQ(registry_.insert(record("a", "other")).status(),
            absl::AlreadyExistsError("publication_id already exists"));
  EXPECT_EQ(registry_.find_active("a", now_, true)->target_key, "t");
}

// An operation id is adopted only by a stored record that is unpublished and has none; an older
// copy never overwrites what a concurrent publish stored.
TEST_F(TargetPublicationRegistryTest, AdoptOperationIdIsACompareAndSet) {
  registry_.upsert(record("a", "t"));
  std::optional<Record> adopted = registry_.adopt_operation_id("a", "op-1");
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(adopted->operation_id, "op-1");
  EXPECT_EQ(registry_.adopt_operation_id("a", "op-2")->operation_id, "op-1");

  registry_.upsert(record("b", "u"));
  registry_.mark_published("b", "", {"b", "replica-1", 4, now_});
  std::optional<Record> kept = registry_.adopt_operation_id("b", "op-3");
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->published);
  EXPECT_EQ(kept->published_replica_id, "replica-1");
  EXPECT_EQ(kept->operation_id, "");
  EXPECT_FALSE(registry_.adopt_operation_id("missing", "op").has_value());

  // An id adopted while a publish that read none was running gives way when it is marked; a mark
  // that names no operation id keeps the stored one.
  registry_.upsert(record("c", "v"));
  ASSERT_TRUE(registry_.adopt_operation_id("c", "op-late").has_value());
  TargetPublicationRegistry::Published finished{"c", "replica-2", 5, now_};
  finished.operation_id = "";
  std::optional<Record> marked = registry_.mark_published("c", "", finished);
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(marked->operation_id, "");
  EXPECT_EQ(registry_.find_active("c", now_, true)->operation_id, "");
  EXPECT_EQ(registry_.mark_published("a", "op-1", {"a", "replica-3", 6, now_})->operation_id,
            "op-1");
}

TEST(TargetPublicationRegistryCap, EvictsTheEarliestExpiringOtherUnpublishedRecord) {
  absl::Time now = absl::FromUnixSeconds(1'000'000);
  TargetPublicationRegistry registry(3, absl::Seconds(300), [&] { return now; });
  auto make = [&](const std::string& id, absl::Duration life) {
    Record r;
    r.publication_id = id;
    r.target_key = "t-" + id;
    r.expires_at = now + life;
    return r;
  };
  registry.upsert(make("late", absl::Seconds(50)));
  registry.upsert(make("early", absl::Seconds(10)));
  registry.upsert(make("pub", absl::Seconds(1)));
  registry.mark_published("pub", "", {"pub", "r", 1, now});
  // The new record expires first of all, yet it is the one just stored: "early" goes.
  const Record stored = registry.upsert(make("new", absl::Seconds(5)));
  EXPECT_EQ(stored.publication_id, "new");
  EXPECT_EQ(registry.size(), 3u);
  EXPECT_FALSE(registry.find_active("early", now, false).has_value());
  EXPECT_FALSE(registry.find_active_for_target("t-early", now, false).has_value());
  EXPECT_TRUE(registry.find_active("new", now, false).has_value());
  EXPECT_TRUE(registry.find_active("pub", now, false).has_value());

  // Only published records beside the new one: nothing can go, the registry stays above its cap.
  TargetPublicationRegistry full(2, absl::Seconds(300), [&] { return now; });
  for (const std::string id : {"p1", "p2"}) {
    full.upsert(make(id, absl::Seconds(10)));
    full.mark_published(id, "", {id, "r", 1, now});
  }
  full.upsert(make("n", absl::Seconds(10)));
  EXPECT_EQ(full.size(), 3u);
  EXPECT_TRUE(full.find_active("n", now, true).has_value());
}

// The target key frames each field, so text moved from one field into the next is another key.
TEST(PublicationTargetKey, FieldsCannotRunIntoEachOther) {
  common::v1::ArtifactSelection a;
  a.set_artifact_id("mi2:x|y");
  common::v1::ArtifactSelection b;
  b.set_artifact_id("mi2:x");
  b.set_view_id("y");
  common::v1::ByteSpaceRef canonical;
  canonical.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
  EXPECT_NE(make_publication_target_key(a, canonical, "", "GPU-0"),
            make_publication_target_key(b, canonical, "", "GPU-0"));
  common::v1::ArtifactSelection named = b;
  named.add_tensor_names("w");
  EXPECT_NE(make_publication_target_key(named, canonical, "", "GPU-0"),
            make_publication_target_key(b, canonical, "w", "GPU-0"));
  EXPECT_EQ(make_publication_target_key(a, canonical, "h", "GPU-0"),
            make_publication_target_key(a, canonical, "h", "GPU-0"));
}

}  // namespace
}  // namespace marrowgate::daemon
