#include "daemon/state/sessions/placement_lease_token_table.h"

#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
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
};

TEST_F(PlacementLeaseTokenTableTest, MintsRandomHexTokensThatNameTheirLease) {
  auto table = make(8);
  auto first = table.mint(1, absl::ZeroDuration());  // default TTL: 30 days
  auto second = table.mint(2, absl::Seconds(5));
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
    auto minted = table.mint(1, ttl);
    auto renewed = table.mint(2, absl::Seconds(1));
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
      {"lease_zero", table.mint(0, absl::Seconds(1)).status(), "lease_id is zero"},
      {"token_bytes_zero", no_bytes.mint(1, absl::Seconds(1)).status(), "token_bytes is zero"},
      {"lookup_empty", table.lookup("").status(), "lease_token is empty"},
      {"renew_empty", table.renew("", absl::Seconds(1)), "lease_token is empty"},
      {"renew_unknown", table.renew("ab", absl::Seconds(1)), "lease_token not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.message(), c.want);
  }
  ASSERT_TRUE(table.mint(1, absl::Seconds(1)).ok());
  ASSERT_TRUE(table.mint(2, absl::Seconds(10)).ok());
  auto full = table.mint(3, absl::Seconds(1));
  EXPECT_EQ(full.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(full.status().message(), "placement lease token capacity exceeded");
  now_ += absl::Seconds(1);
  EXPECT_TRUE(table.mint(3, absl::Seconds(1)).ok());  // the expired token was purged
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace
}  // namespace marrowgate::daemon
