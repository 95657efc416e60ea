#include "daemon/state/core/owner_shares.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

// Every kind of owner gets a share of its own and, at it, a refusal that names it; another
// owner is still admitted, and an entry given back makes room again. The table's own capacity
// holds over all of them.
TEST(OwnerSharesTest, EachOwnerHoldsAQuarterAndARefusalNamesIt) {
  OwnerShares shares("placement lease token", 8);  // a share of 2
  const common::ProcessOwner process{42, 7};
  struct Case {
    const char* name;
    ShareOwner owner;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"process", process,
       "placement lease token capacity exceeded for owner_pid=42: 2 entries per process, a "
       "quarter of the 8"},
      {"remote host", ShareOwner::remote_host("10.1.2.3"),
       "placement lease token capacity exceeded for host=10.1.2.3: 2 entries per host, a quarter "
       "of the 8"},
      {"daemon", ShareOwner::daemon(),
       "placement lease token capacity exceeded for the daemon's own calls: 2 entries, a quarter "
       "of the 8"},
      {"unidentified", ShareOwner::unidentified(),
       "placement lease token capacity exceeded for callers that cannot be identified: 2 "
       "entries, a quarter of the 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table's size is the caller's to say: here one with room for all.
    ASSERT_TRUE(shares.admit(c.owner, 0).ok());
    ASSERT_TRUE(shares.admit(c.owner, 0).ok());
    const absl::Status full = shares.admit(c.owner, 0);
    EXPECT_EQ(full, absl::ResourceExhaustedError(c.refusal));
    EXPECT_EQ(shares.held_by(c.owner), 2u);
  }
  // The same pid with another start time is another process; another host is another owner.
  EXPECT_EQ(shares.held_by(common::ProcessOwner{42, 8}), 0u);
  EXPECT_EQ(shares.held_by(ShareOwner::remote_host("10.1.2.4")), 0u);
  EXPECT_EQ(shares.admit(ShareOwner::remote_host("10.1.2.4"), 8),
            absl::ResourceExhaustedError("placement lease token capacity exceeded"));
  shares.release(ShareOwner::daemon());
  EXPECT_TRUE(shares.admit(ShareOwner::daemon(), 7).ok());
  shares.release(ShareOwner::remote_host("10.9.9.9"));  // none counted: ignored
  EXPECT_EQ(shares.held_by(ShareOwner::remote_host("10.1.2.3")), 2u);
}

// The process owners of one user hold at most three quarters of a table together, each at most
// its quarter: the user's fourth process is refused naming the user, while a process of another
// user, one whose user is unknown, and owners that are no local process are admitted to the
// quarter left; an entry given back counts for neither the process nor its user any more. A user
// is read once for an owner while it holds entries.
TEST(OwnerSharesTest, OneUsersProcessesLeaveAQuarterToOtherUsers) {
  int lookups = 0;
  OwnerShares shares("CPU export registry", 16,  // 4 per process, 12 per user
                     [&](const common::ProcessOwner& owner) -> std::optional<uint32_t> {
                       ++lookups;
                       if (owner.pid == 6) return std::nullopt;
                       return owner.pid == 5 ? 2000 : 1000;
                     });
  EXPECT_EQ(shares.user_share(), 12u);
  const common::ProcessOwner first{1, 7}, second{2, 7}, third{3, 7}, fourth{4, 7};
  const common::ProcessOwner other_user{5, 7}, unknown_user{6, 7};
  const std::string users_share =
      "CPU export registry capacity exceeded for uid=1000: 12 entries per user, three quarters "
      "of the 16";
  uint64_t entries = 0;
  struct Case {
    const char* name;
    ShareOwner owner;
    int admitted;
    std::string refusal;  // of the next one
  };
  const std::vector<Case> cases = {
      {"the user's first process", first, 4,
       "CPU export registry capacity exceeded for owner_pid=1: 4 entries per process, a quarter "
       "of the 16"},
      {"its second", second, 4, ""},
      {"its third", third, 4, ""},
      {"its fourth", fourth, 0, users_share},
      {"another user's process", other_user, 2, ""},
      {"a process whose user is unknown", unknown_user, 1, ""},
      {"a remote host, to the table's capacity", ShareOwner::remote_host("10.1.2.3"), 1,
       "CPU export registry capacity exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.admitted; ++i) {
      ASSERT_TRUE(shares.admit(c.owner, entries).ok()) << i;
      ++entries;
    }
    if (!c.refusal.empty()) {
      EXPECT_EQ(shares.admit(c.owner, entries), absl::ResourceExhaustedError(c.refusal));
    }
  }
  EXPECT_EQ(entries, 16u);
  EXPECT_EQ(shares.held_by_user(1000), 12u);
  EXPECT_EQ(shares.held_by_user(2000), 2u);
  EXPECT_EQ(shares.held_by(fourth), 0u);

  shares.release(first);
  EXPECT_EQ(shares.held_by(first), 3u);
  EXPECT_EQ(shares.held_by_user(1000), 11u);
  EXPECT_TRUE(shares.admit(fourth, --entries).ok());
  EXPECT_EQ(shares.held_by_user(1000), 12u);
  const int seen = lookups;
  EXPECT_EQ(shares.admit(fourth, 0), absl::ResourceExhaustedError(users_share));
  EXPECT_EQ(lookups, seen);  // counted for the user read with its first entry
  for (const common::ProcessOwner& owner :
       {first, first, first, second, second, second, second, third, third, third, third, fourth}) {
    shares.release(owner);
  }
  EXPECT_EQ(shares.held_by_user(1000), 0u);
  EXPECT_TRUE(shares.admit(fourth, 0).ok());
}

}  // namespace
}  // namespace marrowgate::daemon
