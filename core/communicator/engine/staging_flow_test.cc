/*
 * Checks that credits and staging units balance at each stage of their life: granted, consumed,
 * staged, refused and released. A fake stager records the units it gets back and a scripted stage
 * function builds leases over made-up addresses, so no real memory or registration is involved.
 * Most tests first occupy part of a ledger, run one operation, then compare the outstanding count
 * with a figure worked out by hand. The registry test passes in fixed times and does not depend on
 * the clock.
 */
#include "core/communicator/engine/staging_flow.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/communicator/transport/memory_stager.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

using common::memory::testing::LogCapture;

// Counts the units given back; every pointer counts as staged.
class CountingStager final : public MemoryStager {
 public:
  // The tests build their leases through ScriptedStage or StageLease::create, so the stager only
  // has to take units back.
  absl::StatusOr<void*> stage(std::shared_ptr<transport::PartitionTensor>, uint64_t, uint64_t,
                              StageMode) override {
    return absl::UnimplementedError("not used");
  }
  absl::Status release_staged_buffer(void* exposed_ptr) override {
    absl::MutexLock lock(&mu_);
    // Duplicates are kept, so a unit given back twice shows up as an extra element.
    released_.push_back(exposed_ptr);
    return absl::OkStatus();
  }
  std::optional<StagingRegion> find_staging_region(const void*) override { return std::nullopt; }
  uint64_t staging_unit_bytes() override { return 4; }
  uint64_t staging_capacity() override { return 8; }

  std::vector<void*> released() {
    absl::MutexLock lock(&mu_);
    return released_;
  }

 private:
  absl::Mutex mu_;
  std::vector<void*> released_ ABSL_GUARDED_BY(mu_);
};

// Occupies `n` credits of the ledger for the fixture's lifetime.
FlowCreditLease occupy(FlowCreditLedger& ledger, int32_t n) {
  // The ledger refuses a request for 0, so an idle ledger is represented by an empty lease.
  if (n == 0) return FlowCreditLease();
  auto lease = ledger.try_acquire(n);
  // EXPECT and not ASSERT, because ASSERT macros return void and this function returns a value.
  EXPECT_TRUE(lease.ok());
  EXPECT_EQ(lease->granted(), n);
  // The move carries the unconsumed credit to the caller; it goes back when the caller's lease is
  // destroyed.
  return std::move(*lease);
}

TEST(FlowCreditLedgerTest, GrantsWhatIsFreeOrRefuses) {
  struct Case {
    const char* name;
    int32_t capacity, outstanding, requested;
    absl::StatusCode want;
    int32_t granted;
    const char* message;
  };
  // In partial_grant 4 - 3 leaves one credit free, so asking for 3 yields 1.
  // above_capacity_when_idle has all 4 free and still fails, since 5 could never be granted.
  const Case cases[] = {
      {"partial_grant", 4, 3, 3, absl::StatusCode::kOk, 1, ""},
      {"whole_grant", 4, 0, 4, absl::StatusCode::kOk, 4, ""},
      {"exhausted", 4, 4, 1, absl::StatusCode::kUnavailable, 0, "no staging credit available"},
      {"above_capacity_when_idle", 4, 0, 5, absl::StatusCode::kInvalidArgument, 0,
       "requested_segments exceeds ledger capacity"},
      {"zero_requested", 4, 0, 0, absl::StatusCode::kInvalidArgument, 0,
       "requested_segments must be > 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowCreditLedger ledger(c.capacity);
    // Must stay alive to the end of the iteration, or the occupied credits would return before the
    // checks.
    FlowCreditLease held = occupy(ledger, c.outstanding);
    auto lease = ledger.try_acquire(c.requested);
    ASSERT_EQ(lease.status().code(), c.want) << lease.status();
    if (lease.ok()) {
      EXPECT_EQ(lease->granted(), c.granted);
      EXPECT_EQ(ledger.outstanding(), c.outstanding + c.granted);
    } else {
      EXPECT_EQ(lease.status().message(), c.message);
      // A refusal must leave the count untouched.
      EXPECT_EQ(ledger.outstanding(), c.outstanding);
    }
  }
}

TEST(FlowCreditLedgerTest, LeaseReturnsOnlyUnconsumedCredit) {
  FlowCreditLedger ledger(4);
  {
    auto lease = ledger.try_acquire(3);
    ASSERT_TRUE(lease.ok());
    lease->consume(1);
    FlowCreditLease moved = std::move(*lease);  // the moved-from lease gives nothing back
  }
  // Of 3 credits 1 was consumed, so destroying moved returns 2 and leaves 1. Had the moved-from
  // lease also returned 2, the count would have been clamped to 0.
  EXPECT_EQ(ledger.outstanding(), 1);
}

TEST(FlowCreditLedgerTest, OverReleaseAndOverConsumeWarn) {
  LogCapture logs;
  FlowCreditLedger ledger(4);
  FlowCreditLease held = occupy(ledger, 1);
  // One credit is out and two are returned: the log shows -1, then the count is reset to 0.
  ledger.release(2);
  EXPECT_EQ(ledger.outstanding(), 0);
  EXPECT_EQ(logs.count("FlowCreditLedger outstanding credit dropped below zero: -1"), 1);
  held.consume(2);
  EXPECT_EQ(logs.count("FlowCreditLease consumed more credit (2) than granted (1)"), 1);
  // With 2 consumed of 1 granted there is no unconsumed part, so this returns nothing and logs no
  // second ledger warning.
  held.release();
  EXPECT_EQ(ledger.outstanding(), 0);
}

// A stage function over fake addresses base + offset that fails on one segment index.
struct ScriptedStage {
  FlowCreditLedger* ledger;
  std::shared_ptr<CountingStager> stager;
  int fail_at = -1;  // global call number that fails
  absl::Status failure;
  int calls = 0;

  // The function captures this, so the ScriptedStage must outlive the window that calls it.
  StageFunction fn() {
    return [this](uint64_t offset, uint32_t length, uint32_t) -> absl::StatusOr<StageLease> {
      // Compared before the increment: fail_at 0 fails the first call, and the default -1 matches
      // none. A failing call creates no lease, so its credit stays with the window.
      if (calls++ == fail_at) return failure;
      // The addresses are only labels and are never dereferenced. Creating the lease takes no
      // credit; the window acquired it beforehand.
      return StageLease::create(stager, ledger, reinterpret_cast<void*>(0x1000 + offset), length,
                                nullptr, false, StageLeaseInfo{});
    };
  }
};

TEST(StagingWindowTest, WindowsFollowCreditSegmentsAndBounds) {
  struct Seg {
    uint64_t offset;
    uint32_t length;
  };
  struct Case {
    const char* name;
    int32_t capacity, outstanding;
    uint64_t total, chunk, start;
    int32_t max_segments;
    std::vector<Seg> want;
    bool more;
  };
  // tail_segment splits 10 bytes from offset 100 into 4 + 4 + 2. credit_bounds_window wants 100
  // segments, is bounded to 8 and gets the 3 credits left of 8 - 5. In chunk_beyond_32_bits the
  // total is 2^32 + 10, so a first segment of 2^32 - 1 leaves 11 bytes.
  const Case cases[] = {
      {"tail_segment", 8, 0, 10, 4, 100, 0, {{100, 4}, {104, 4}, {108, 2}}, false},
      {"credit_bounds_window", 8, 5, 400, 4, 0, 8, {{0, 4}, {4, 4}, {8, 4}}, true},
      {"max_segments_bounds_window", 8, 0, 400, 4, 0, 2, {{0, 4}, {4, 4}}, true},
      // A segment's length holds 32 bits: a chunk beyond that is cut at the largest length.
      {"chunk_beyond_32_bits",
       8,
       0,
       (uint64_t{4} << 30) + 10,
       uint64_t{8} << 30,
       0,
       0,
       {{0, 0xFFFFFFFFu}, {0xFFFFFFFFu, 11}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowCreditLedger ledger(c.capacity);
    FlowCreditLease held = occupy(ledger, c.outstanding);
    ScriptedStage stage{&ledger, std::make_shared<CountingStager>()};
    StagingWindow window(&ledger, stage.fn(), c.total, c.chunk, c.start, c.max_segments);
    auto got = window.next_window();
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->window_seq, 0);
    EXPECT_EQ(got->more, c.more);
    ASSERT_EQ(got->segments.size(), c.want.size());
    EXPECT_EQ(got->segment_count, static_cast<int32_t>(c.want.size()));
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(got->segments[i].offset, c.want[i].offset);
      EXPECT_EQ(got->segments[i].length, c.want[i].length);
      EXPECT_EQ(got->segments[i].segment_index, i);
    }
    // Each staged segment holds exactly one credit.
    EXPECT_EQ(ledger.outstanding(), c.outstanding + static_cast<int32_t>(c.want.size()));
    if (!c.more) {
      // The end is reported before credit is asked for, so this holds while the segments still
      // keep theirs.
      EXPECT_EQ(window.next_window().status(), absl::OutOfRangeError("staging complete"));
    }
    // Dropping a StageLease does not release it, so credits and units are given back explicitly.
    for (const StagedSegment& s : got->segments) s.lease.release();
  }
}

TEST(StagingWindowTest, LedgerRefusalsAreReturnedUnchanged) {
  struct Case {
    const char* name;
    int32_t capacity, outstanding;
    uint64_t total;
    int32_t max_segments;
    absl::Status want;
  };
  // The chunk size is 1 here, so the total equals the number of segments wanted.
  // segments_beyond_int32 wants 2^34, which is clamped down to INT32_MAX and still exceeds the
  // capacity of 8; plain narrowing to 32 bits would have made it 0.
  const Case cases[] = {
      // More segments wanted than the ledger could ever grant: the window is refused, not cut.
      {"unbounded_window_above_capacity", 2, 0, 400, 0,
       absl::InvalidArgumentError("requested_segments exceeds ledger capacity")},
      {"window_bound_above_capacity", 2, 0, 400, 3,
       absl::InvalidArgumentError("requested_segments exceeds ledger capacity")},
      {"segments_beyond_int32", 8, 0, uint64_t{4} << 32, 0,
       absl::InvalidArgumentError("requested_segments exceeds ledger capacity")},
      {"no_free_credit", 2, 2, 2, 0, absl::UnavailableError("no staging credit available")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowCreditLedger ledger(c.capacity);
    FlowCreditLease held = occupy(ledger, c.outstanding);
    ScriptedStage stage{&ledger, std::make_shared<CountingStager>()};
    StagingWindow window(&ledger, stage.fn(), c.total, 1, 0, c.max_segments);
    EXPECT_EQ(window.next_window().status(), c.want);
    // Credit comes before staging, so a refused window never reaches the stage function and its
    // sequence number stays free for a retry.
    EXPECT_EQ(stage.calls, 0);
    EXPECT_EQ(ledger.outstanding(), c.outstanding);
    EXPECT_EQ(window.window_seq(), 0);
  }
}

TEST(StagingWindowTest, StageFailuresReturnCreditAndUnits) {
  struct Case {
    const char* name;
    int fail_at;
    absl::Status failure;
    absl::StatusCode want;
    size_t staged;          // segments returned in the window
    size_t released_units;  // staging units given back by the failure
    int32_t window_seq_after;
  };
  // Each case wants 16 / 4 = 4 segments and is granted 4 credits. Failing the third call returns 2
  // credits and keeps 2 segments. Failing the first returns all 4. The internal error on the
  // second call returns 3 unconsumed credits, then releases the first segment with its credit and
  // unit.
  const Case cases[] = {
      {"no_unit_on_third_returns_partial", 2, absl::ResourceExhaustedError("full"),
       absl::StatusCode::kOk, 2, 0, 1},
      {"no_unit_on_first_is_retryable", 0, absl::UnavailableError("busy"),
       absl::StatusCode::kUnavailable, 0, 0, 0},
      {"internal_on_second_releases_first", 1, absl::InternalError("copy failed"),
       absl::StatusCode::kInternal, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowCreditLedger ledger(8);
    ScriptedStage stage{&ledger, std::make_shared<CountingStager>(), c.fail_at, c.failure};
    StagingWindow window(&ledger, stage.fn(), 16, 4, 0, 0);
    auto got = window.next_window();
    EXPECT_EQ(got.status().code(), c.want) << got.status();
    const size_t staged = got.ok() ? got->segments.size() : 0;
    EXPECT_EQ(staged, c.staged);
    if (got.ok()) {
      // The partial window staged 8 of 16 bytes, so more data must be announced.
      EXPECT_TRUE(got->more);
    }
    EXPECT_EQ(ledger.outstanding(), static_cast<int32_t>(staged));
    // Read before the test releases its own segments below, so it counts only units given back by
    // the failure.
    EXPECT_EQ(stage.stager->released().size(), c.released_units);
    EXPECT_EQ(window.window_seq(), c.window_seq_after);
    if (got.ok()) {
      for (const StagedSegment& s : got->segments) s.lease.release();
    }
  }
}

TEST(StageLeaseTest, ReleaseGivesBackOnceAcrossCopies) {
  FlowCreditLedger ledger(2);
  auto credit = ledger.try_acquire(1);
  ASSERT_TRUE(credit.ok());
  // Hands the credit over to the StageLease below. Without this, credit's destructor would return
  // it a second time.
  credit->consume(1);
  auto stager = std::make_shared<CountingStager>();
  int on_release_calls = 0;
  void* unit = reinterpret_cast<void*>(0x2000);
  StageLease lease = StageLease::create(stager, &ledger, unit, 4, nullptr, false, StageLeaseInfo{},
                                        [&] { ++on_release_calls; });
  StageLease copy = lease;
  lease.release();
  // The copy shares its state with lease, so this second call must change neither the count, the
  // recorded units nor the callback count.
  copy.release();
  EXPECT_EQ(ledger.outstanding(), 0);
  EXPECT_EQ(stager->released(), std::vector<void*>{unit});
  EXPECT_EQ(on_release_calls, 1);
  StageLease().release();  // an empty lease is a no-op
}

TEST(StageLeaseRegistryTest, TakeAndExpiry) {
  StageLeaseRegistry registry;
  const absl::Time t0 = absl::FromUnixSeconds(1000);
  // Null resources suffice because the registry never uses them; the sizes 1 and 2 tell the leases
  // apart.
  StageLease a = StageLease::create(nullptr, nullptr, nullptr, 1, nullptr, false, {});
  StageLease b = StageLease::create(nullptr, nullptr, nullptr, 2, nullptr, false, {});
  registry.put({"k", 0, 0}, a, t0);
  registry.put({"k", 0, 1}, b, t0 + absl::Seconds(10));
  // The replacement also moves the creation time from t0 + 10 s to t0 + 20 s, which the expiry
  // check below relies on.
  registry.put({"k", 0, 1}, b, t0 + absl::Seconds(20));  // replaces
  EXPECT_EQ(registry.size(), 2u);

  // The cutoff is t0 + 30 - 60, earlier than both entries.
  EXPECT_TRUE(registry.collect_expired(absl::Seconds(60), t0 + absl::Seconds(30)).empty());
  // The cutoff is t0 + 10 s and inclusive. The entry from t0 expires and the one replaced at t0 +
  // 20 s does not; had it kept its first time, t0 + 10 s, it would be listed too.
  auto expired = registry.collect_expired(absl::Seconds(20), t0 + absl::Seconds(30));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].key, (StageLeaseKey{"k", 0, 0}));
  EXPECT_EQ(registry.size(), 2u);  // collecting leaves them registered

  auto taken = registry.take({"k", 0, 1});
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->bytes(), 2u);
  EXPECT_EQ(registry.take({"k", 0, 1}).status(), absl::NotFoundError("StageLease not found"));
  EXPECT_EQ(registry.take({"other", 0, 0}).status().code(), absl::StatusCode::kNotFound);
}

}  // namespace
}  // namespace marrowgate::communicator::engine
