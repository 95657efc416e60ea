#include "daemon/state/sessions/placement_lease_token_table.h"

#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "core/common/process_owner.h"
#include "daemon/state/core/owner_shares.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

class PlacementLeaseTokenTableTest : public testing::Test {
 protected:
  PlacementLeaseTokenTable make(uint64_t capacity, uint64_t token_bytes = 32) {
    return PlacementLeaseTokenTable({capacity, token_bytes, absl::Seconds(2592000)},
                                    [this] { return now_; });
  }
  absl::Time now_ = absl::FromUnixSeconds(1700000000);
  const ShareOwner caller_ = common::ProcessOwner{100, 1};
};

TEST_F(PlacementLeaseTokenTableTest, MintsRandomHexTokensThatNameTheirLease) {
  auto table = make(8);
  auto first = table.mint(1, absl::ZeroDuration(), caller_);  // default TTL: 30 days
  auto second = table.mint(2, absl::Seconds(5), caller_);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->size(), 64u);  // two lower-case hex digits per random byte
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(table.lookup(*first).value(), 1u);
  EXPECT_EQ(table.lookup(*second).value(), 2u);
  now_ += absl::Seconds(5);  // expiry is exclusive
  EXPECT_EQ(table.lookup(*second).status().message(), "lease_token expired");
  EXPECT_EQ(table.renew(*second, absl::Seconds(5)).message(), "lease_token expired");
  EXPECT_EQ(table.size(), 2u);  // an expired entry stays until a mint purges it
  now_ += absl::Hours(24 * 30) - absl::Seconds(6);
  EXPECT_TRUE(table.lookup(*first).ok());
  ASSERT_TRUE(table.renew(*first, absl::Seconds(10)).ok());
  now_ += absl::Seconds(9);
  EXPECT_TRUE(table.lookup(*first).ok());
  EXPECT_TRUE(table.erase(*first));
  EXPECT_FALSE(table.erase(*first));
  EXPECT_EQ(table.lookup(*first).status().message(), "lease_token not found");
}

TEST_F(PlacementLeaseTokenTableTest, ATtlThatIsNotPositiveLastsTheDefaultThirtyDaysAndNoLonger) {
  const absl::Duration thirty_days = absl::Seconds(2592000);
  for (const absl::Duration ttl : {absl::ZeroDuration(), absl::Seconds(-5)}) {
    SCOPED_TRACE(absl::FormatDuration(ttl));
    const absl::Time start = now_;
    auto table = make(8);
    auto minted = table.mint(1, ttl, caller_);
    auto renewed = table.mint(2, absl::Seconds(1), caller_);
    ASSERT_TRUE(minted.ok() && renewed.ok());
    ASSERT_TRUE(table.renew(*renewed, ttl).ok());
    now_ = start + thirty_days - absl::Nanoseconds(1);
    EXPECT_TRUE(table.lookup(*minted).ok());
    EXPECT_TRUE(table.lookup(*renewed).ok());
    now_ = start + thirty_days;
    EXPECT_EQ(table.lookup(*minted).status(), absl::PermissionDeniedError("lease_token expired"));
    EXPECT_EQ(table.lookup(*renewed).status(), absl::PermissionDeniedError("lease_token expired"));
    now_ = start;
  }
}

TEST_F(PlacementLeaseTokenTableTest, RefusesBadInputsAndAFullTableUntilEntriesExpire) {
  auto table = make(2);
  struct Case {
    const char* name;
    absl::Status got;
    std::string want;
  };
  auto no_bytes = make(2, 0);
  const Case cases[] = {
      {"lease_zero", table.mint(0, absl::Seconds(1), caller_).status(), "lease_id is zero"},
      {"token_bytes_zero", no_bytes.mint(1, absl::Seconds(1), caller_).status(),
       "token_bytes is zero"},
      {"lookup_empty", table.lookup("").status(), "lease_token is empty"},
      {"renew_empty", table.renew("", absl::Seconds(1)), "lease_token is empty"},
      {"renew_unknown", table.renew("ab", absl::Seconds(1)), "lease_token not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.message(), c.want);
  }
  // A share is a quarter of the capacity (here 1): two callers fill the table.
  ASSERT_TRUE(table.mint(1, absl::Seconds(1), caller_).ok());
  ASSERT_TRUE(table.mint(2, absl::Seconds(10), ShareOwner::remote_host("10.0.0.2")).ok());
  auto full = table.mint(3, absl::Seconds(1), ShareOwner::daemon());
  EXPECT_EQ(full.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(full.status().message(), "placement lease token capacity exceeded");
  now_ += absl::Seconds(1);
  // The expired token was purged.
  EXPECT_TRUE(table.mint(3, absl::Seconds(1), ShareOwner::daemon()).ok());
  EXPECT_EQ(table.size(), 2u);
}

// One caller that holds its share is refused with the share's words, while every other caller
// (another process, a remote host, the daemon's own calls, the callers that cannot be
// identified) still mints. An erased token gives its share back at once, an expired one when the
// next mint purges it; a refused mint holds nothing.
TEST_F(PlacementLeaseTokenTableTest, ACallerAtItsShareIsRefusedWhileOthersMint) {
  auto table = make(8);  // a share of 2
  const std::string refusal =
      "placement lease token capacity exceeded for owner_pid=100: 2 entries per process, a "
      "quarter of the 8";
  auto lasting = table.mint(1, absl::Hours(1), caller_);
  auto brief = table.mint(2, absl::Seconds(1), caller_);
  ASSERT_TRUE(lasting.ok() && brief.ok());
  EXPECT_EQ(table.mint(3, absl::Hours(1), caller_).status(), absl::ResourceExhaustedError(refusal));
  struct Case {
    const char* name;
    ShareOwner caller;
  };
  const Case others[] = {
      {"another process", common::ProcessOwner{101, 1}},
      {"the same pid, another process", common::ProcessOwner{100, 2}},
      {"a remote host", ShareOwner::remote_host("10.1.2.3")},
      {"the daemon", ShareOwner::daemon()},
      {"unidentified", ShareOwner::unidentified()},
  };
  uint64_t lease = 10;
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(table.mint(lease++, absl::Hours(1), c.caller).ok());
    EXPECT_EQ(table.held_by(c.caller), 1u);
  }
  EXPECT_EQ(table.held_by(caller_), 2u);

  ASSERT_TRUE(table.erase(*lasting));
  auto again = table.mint(4, absl::Hours(1), caller_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(table.mint(5, absl::Hours(1), caller_).status(), absl::ResourceExhaustedError(refusal));
  EXPECT_FALSE(table.erase(*lasting));  // erased once, given back once
  EXPECT_EQ(table.held_by(caller_), 2u);
  now_ += absl::Seconds(1);
  EXPECT_TRUE(table.mint(5, absl::Hours(1), caller_).ok());  // `brief` expired and was purged
  EXPECT_EQ(table.held_by(caller_), 2u);
  EXPECT_EQ(table.size(), 7u);
}

}  // namespace
}  // namespace marrowgate::daemon
