/*
 * Exercises the batch payload planner, the copying of a planned pack into one buffer, and the
 * budget that counts staged buffers. The planning tests use small in-memory entries and compare
 * packs as lists of entry indexes, along with sizes, offsets and expiry. The realizing test mixes
 * in-memory bytes with a body read through a handle on a test engine, and passes the same entry
 * list to planning and realizing, because a pack refers to its members by index. The budget test
 * follows the counts as shared pointers to the buffers are dropped.
 */
#include "daemon/service/byte_artifacts/byte_artifact_batch_payloads.h"

#include <memory>
#include <string>
#include <vector>

#include "core/common/testing/address_sanitizer.h"
#include "daemon/service/testing/body_engine.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

BatchPayloadSourceEntry inline_entry(std::string id, std::string bytes,
                                     absl::Time expires = absl::InfiniteFuture()) {
  BatchPayloadSourceEntry entry;
  entry.artifact_id = std::move(id);
  // Read before the move in the next statement, after which `bytes` no longer has a dependable
  // size.
  entry.payload_size_bytes = bytes.size();
  entry.inline_payload = std::make_shared<const std::string>(std::move(bytes));
  entry.expires_at = expires;
  return entry;
}

// Reduces packs to their entry indexes, so that a case can state its expected grouping as plain
// nested lists.
std::vector<std::vector<uint64_t>> members(const std::vector<PlannedBatchPayload>& packs) {
  std::vector<std::vector<uint64_t>> out;
  for (const PlannedBatchPayload& pack : packs) out.push_back(pack.entry_indices);
  return out;
}

TEST(PlanBatchPayloadsTest, GroupsConsecutiveEntriesUnderBothLimits) {
  const std::vector<BatchPayloadSourceEntry> entries = {inline_entry("a", std::string(10, 'a')),
                                                        inline_entry("b", std::string(10, 'b')),
                                                        inline_entry("c", std::string(10, 'c'))};
  struct Case {
    const char* name;
    uint64_t max_bytes;
    uint32_t max_items;
    std::vector<std::vector<uint64_t>> packs;
  };
  // With a limit of 20 bytes, entries 0 and 1 fill the first pack exactly and entry 2 would bring
  // it to 30, so it opens a second pack. With a limit of 30 all three fit, which shows that
  // reaching a limit is allowed. A 0 in either column switches that limit off.
  const Case cases[] = {
      {"bytes_20", 20, 0, {{0, 1}, {2}}}, {"items_2", 0, 2, {{0, 1}, {2}}},
      {"items_1", 0, 1, {{0}, {1}, {2}}}, {"no_limits", 0, 0, {{0, 1, 2}}},
      {"exactly_30", 30, 0, {{0, 1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<PlannedBatchPayload>> packs =
        plan_batch_payloads(entries, c.max_bytes, c.max_items);
    ASSERT_TRUE(packs.ok()) << packs.status();
    EXPECT_EQ(members(*packs), c.packs);
  }
  // Offsets count from the start of their own pack: entry 1 follows the 10 bytes of entry 0, while
  // entry 2 comes first in the second pack and starts at 0 again.
  absl::StatusOr<std::vector<PlannedBatchPayload>> packs = plan_batch_payloads(entries, 20, 0);
  ASSERT_TRUE(packs.ok());
  EXPECT_EQ((*packs)[0].manifest.total_size(), 20u);
  EXPECT_EQ((*packs)[0].manifest.entries(1).offset(), 10u);
  EXPECT_EQ((*packs)[0].slices[1].offset(), 10u);
  EXPECT_EQ((*packs)[0].slices[1].transport_id(), "");
  EXPECT_EQ((*packs)[1].manifest.total_size(), 10u);
  EXPECT_EQ((*packs)[1].manifest.entries(0).offset(), 0u);
  // An empty list is a successful plan with no packs.
  EXPECT_TRUE(plan_batch_payloads({}, 0, 0)->empty());
}

TEST(PlanBatchPayloadsTest, AnyBadEntryFailsTheWholePlan) {
  BatchPayloadSourceEntry both = inline_entry("x", "abc");
  // A default handle still makes the optional present, and presence is what the one-source rule
  // looks at.
  both.body_handle = BodyHandle();
  BatchPayloadSourceEntry neither;
  neither.artifact_id = "x";
  neither.payload_size_bytes = 3;
  BatchPayloadSourceEntry half_digest = inline_entry("x", "abc");
  half_digest.digest_alg = "sha256";
  BatchPayloadSourceEntry wrong_size = inline_entry("x", "abc");
  wrong_size.payload_size_bytes = 4;
  BatchPayloadSourceEntry no_descriptor;
  no_descriptor.artifact_id = "x";
  no_descriptor.payload_size_bytes = 3;
  // With just a handle present the one-source rule holds, so the check goes on to the absent
  // descriptor.
  no_descriptor.body_handle = BodyHandle();
  struct Case {
    const char* name;
    BatchPayloadSourceEntry bad;
    uint64_t max_bytes;
    const char* message;
  };
  const Case cases[] = {
      {"both_sources", both, 0, "batch payload entry requires exactly one source"},
      {"no_source", neither, 0, "batch payload entry requires exactly one source"},
      {"half_digest", half_digest, 0,
       "batch payload entry digest_alg and digest_hex must both be set"},
      {"inline_size", wrong_size, 0, "batch payload entry inline payload size mismatch"},
      {"no_descriptor", no_descriptor, 0, "batch payload entry body descriptor is required"},
      {"too_large", inline_entry("big", std::string(21, 'z')), 20,
       "batch payload entry exceeds max_payload_bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad entry comes second, behind one that could already have been grouped; the plan must
    // still return the error alone.
    std::vector<BatchPayloadSourceEntry> entries = {inline_entry("ok", "fine"), c.bad};
    absl::StatusOr<std::vector<PlannedBatchPayload>> packs =
        plan_batch_payloads(entries, c.max_bytes, 0);
    EXPECT_EQ(packs.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(packs.status().message(), c.message);
  }
  // Both digest fields empty is valid, and the manifest entry carries them empty.
  absl::StatusOr<std::vector<PlannedBatchPayload>> packs =
      plan_batch_payloads({inline_entry("a", "abc")}, 0, 0);
  ASSERT_TRUE(packs.ok());
  EXPECT_EQ((*packs)[0].manifest.entries(0).digest_alg(), "");
}

// The earliest time belongs to the middle entry, so taking the first or the last member's expiry
// would fail: t+5, t and t+1 seconds give t.
TEST(PlanBatchPayloadsTest, APackExpiresWithItsEarliestEntry) {
  const absl::Time t = absl::FromUnixSeconds(1000);
  const std::vector<BatchPayloadSourceEntry> entries = {
      inline_entry("a", "1", t + absl::Seconds(5)), inline_entry("b", "2", t),
      inline_entry("c", "3", t + absl::Seconds(1))};
  absl::StatusOr<std::vector<PlannedBatchPayload>> packs = plan_batch_payloads(entries, 0, 0);
  ASSERT_TRUE(packs.ok());
  EXPECT_EQ((*packs)[0].expires_at, t);
}

TEST(RealizePlannedBatchPayloadTest, CopiesEveryEntryOnceOrFailsWithNoBuffer) {
  testing::BodyEngine engine;
  const std::string body_bytes = testing::pattern_bytes(10, 7);
  absl::StatusOr<BodyHandle> handle =
      BodyHandle::create(engine.get(), engine.add_replica("body-key", body_bytes));
  ASSERT_TRUE(handle.ok()) << handle.status();
  BatchPayloadSourceEntry body;
  body.artifact_id = "body";
  body.payload_size_bytes = 10;
  body.body_handle = *handle;
  body.body_descriptor = BodyDescriptor{};
  // Has to equal payload_size_bytes, or planning rejects the entry.
  body.body_descriptor->byte_length = 10;

  std::vector<BatchPayloadSourceEntry> entries = {inline_entry("a", "0123456789"), body,
                                                  inline_entry("c", std::string(30, 'c'))};
  absl::StatusOr<std::vector<PlannedBatchPayload>> packs = plan_batch_payloads(entries, 0, 0);
  ASSERT_TRUE(packs.ok()) << packs.status();
  // The slices start at 0, 10 and 20, and the last is 30 long, which makes 50 bytes in all.
  EXPECT_EQ((*packs)[0].slices[2].offset(), 20u);
  EXPECT_EQ((*packs)[0].slices[2].length(), 30u);
  absl::StatusOr<std::shared_ptr<const std::string>> bytes =
      realize_planned_batch_payload(entries, (*packs)[0]);
  ASSERT_TRUE(bytes.ok()) << bytes.status();
  EXPECT_EQ(**bytes, "0123456789" + body_bytes + std::string(30, 'c'));

  // A body holding fewer bytes than its entry says: the read's error, no buffer.
  entries[1].payload_size_bytes = 20;
  // Raised together with the entry's size, since planning compares the two. The body itself still
  // has 10 bytes, so the shortfall shows up only when the pack is realized.
  entries[1].body_descriptor->byte_length = 20;
  packs = plan_batch_payloads(entries, 0, 0);
  ASSERT_TRUE(packs.ok());
  EXPECT_EQ(realize_planned_batch_payload(entries, (*packs)[0]).status().message(),
            "BodyHandle read exceeds payload size");

  PlannedBatchPayload empty;
  EXPECT_EQ(realize_planned_batch_payload(entries, empty).status().message(),
            "planned batch payload must be non-empty");
}

TEST(StagedPackBudgetTest, BuffersCountUntilTheirLastHolderGoes) {
  // peer-a takes 80 of its 100, leaving 20, so 21 more are refused. peer-b's 70 then bring the
  // total to the full 150, and peer-c is refused a single byte although it holds nothing itself.
  StagedPackBudget budget(/*per_consumer_bytes=*/100, /*total_bytes=*/150);
  absl::StatusOr<std::shared_ptr<std::string>> a = budget.acquire("peer-a", 80);
  ASSERT_TRUE(a.ok()) << a.status();
  EXPECT_EQ((*a)->size(), 80u);
  EXPECT_EQ(budget.available("peer-a"), 20u);
  EXPECT_EQ(budget.acquire("peer-a", 21).status().code(), absl::StatusCode::kResourceExhausted);
  absl::StatusOr<std::shared_ptr<std::string>> b = budget.acquire("peer-b", 70);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(budget.acquire("peer-c", 1).status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(budget.available("peer-c"), 0u);

  std::shared_ptr<const std::string> held_elsewhere = *a;  // as a transport record holds it
  // Drops the pointer inside the StatusOr; the second holder keeps the buffer alive, so its 80
  // bytes still count.
  a->reset();
  EXPECT_EQ(budget.held("peer-a"), 80u);
  held_elsewhere.reset();
  EXPECT_EQ(budget.held("peer-a"), 0u);
  EXPECT_EQ(budget.total_held(), 70u);
  EXPECT_EQ(budget.consumer_count(), 1u);  // an emptied consumer leaves no entry
  b->reset();
  EXPECT_EQ(budget.consumer_count(), 0u);

  // Memory that cannot be had is a status, not an abort, and nothing stays counted.
  if (common::testing::kAddressSanitizer) return;  // its allocator aborts on such a size
  // Zero switches both bounds off, so the refusal below has to come from the allocation of 2^62
  // bytes and not from a bound.
  StagedPackBudget unbounded(0, 0);
  EXPECT_EQ(unbounded.acquire("peer", uint64_t{1} << 62).status().code(),
            absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(unbounded.total_held(), 0u);
  EXPECT_EQ(unbounded.consumer_count(), 0u);
}

}  // namespace
}  // namespace marrowgate::daemon
