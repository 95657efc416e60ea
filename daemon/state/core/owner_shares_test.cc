#include "daemon/state/core/owner_shares.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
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

// Four processes of one user fill a table as before; past its capacity, a reserve of one
// process's share takes the processes of other users while their user holds fewer entries than
// it, and none of the user that filled the table, of a process whose user is unknown or of a
// remote host (refused with the table's words as before). A refusal of a user the reserve is
// open to says why; an entry given back counts for neither the process nor its user any more. A
// user is read once for an owner while it holds entries.
TEST(OwnerSharesTest, PastTheCapacityAReserveIsLeftToOtherUsers) {
  int lookups = 0;
  OwnerShares shares("CPU export registry", 16,  // 4 per process, and 4 more for other users
                     [&](const common::ProcessOwner& owner) -> std::optional<uint32_t> {
                       ++lookups;
                       if (owner.pid == 7) return std::nullopt;
                       return owner.pid == 6 ? 2000 : owner.pid == 8 ? 3000 : 1000;
                     });
  const common::ProcessOwner first{1, 7}, fourth{4, 7}, other_user{6, 7}, third_user{8, 7};
  const std::string full = "CPU export registry capacity exceeded";
  const std::string reserve = absl::StrCat(
      full, ": another user's reserve of 4 entries past the 16, for a user holding at most 4 ",
      "in all, ");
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
      {"its second", common::ProcessOwner{2, 7}, 4, ""},
      {"its third", common::ProcessOwner{3, 7}, 4, ""},
      {"its fourth: the capacity is held", fourth, 4, full},
      {"its fifth", common::ProcessOwner{5, 7}, 0, full},
      {"a process whose user is unknown", common::ProcessOwner{7, 7}, 0, full},
      {"a remote host", ShareOwner::remote_host("10.1.2.3"), 0, full},
      {"another user's process", other_user, 3, ""},
      {"a third user's process, to the reserve's end", third_user, 1, reserve + "is taken"},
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
  EXPECT_EQ(entries, 20u);
  EXPECT_EQ(shares.held_by_user(1000), 16u);
  EXPECT_EQ(shares.held_by_user(2000), 3u);
  EXPECT_EQ(shares.held_by_user(3000), 1u);

  // The third user's entry given back, the other user takes the last of the reserve; with room
  // below the capacity again, that user (at the reserve) still has no place past it.
  shares.release(third_user);
  EXPECT_EQ(shares.held_by_user(3000), 0u);
  EXPECT_EQ(shares.held_by(third_user), 0u);
  EXPECT_TRUE(shares.admit(other_user, 19).ok());
  shares.release(first);
  EXPECT_EQ(shares.held_by(first), 3u);
  EXPECT_EQ(shares.held_by_user(1000), 15u);
  EXPECT_EQ(shares.admit(other_user, 19),
            absl::ResourceExhaustedError(reserve + "is not for uid=2000, which would hold 5"));
  EXPECT_EQ(shares.held_by_user(2000), 4u);
  const int seen = lookups;
  EXPECT_TRUE(shares.admit(first, 15).ok());
  EXPECT_EQ(lookups, seen);  // counted for the user read with its first entry
  EXPECT_EQ(shares.held_by_user(1000), 16u);
}

// A table weighed by bytes holds the same bounds in bytes: an entry that would take its owner
// past a quarter, or the table past its capacity and the reserve, is refused whole, in the unit's
// words, and one that ends exactly at a bound is admitted. Sizes past 2^64 saturate, never wrap;
// a weight given back frees that much of the owner's and the user's count.
TEST(OwnerSharesTest, AWeighedTableBoundsWhatEachEntryWeighs) {
  OwnerShares shares(
      "registration host memory", 1000,  // 250 a process, 250 more past the 1000
      [](const common::ProcessOwner& owner) -> std::optional<uint32_t> {
        return owner.pid < 10 ? 1000 : 2000;
      },
      "bytes");
  const common::ProcessOwner one{1, 7}, two{2, 7}, other{11, 7};
  const std::string per_one =
      "registration host memory capacity exceeded for owner_pid=1: 250 bytes per process, a "
      "quarter of the 1000";
  uint64_t held = 0;
  struct Case {
    const char* name;
    ShareOwner owner;
    uint64_t weight;
    std::string refusal;  // empty: admitted
  };
  const std::vector<Case> cases = {
      {"up to the share", one, 250, ""},
      {"one byte past it", one, 1, per_one},
      // Wrapped, the sum would be 249 and admitted; larger than any share, it is told so.
      {"a size past 2^64 with it", one, UINT64_MAX, per_one},
      {"a second process", two, 200, ""},
      {"a size larger than the share", two, 251,
       absl::StrCat(
           "registration host memory capacity exceeded for owner_pid=2: 250 bytes per process, a "
           "quarter of the 1000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status admitted = shares.admit_weighed(c.owner, held, c.weight);
    if (c.refusal.empty()) {
      ASSERT_TRUE(admitted.ok()) << admitted;
      held += c.weight;
    } else {
      EXPECT_EQ(admitted, absl::ResourceExhaustedError(c.refusal));
    }
  }
  EXPECT_EQ(shares.held_by(one), 250u);
  EXPECT_EQ(shares.held_by_user(1000), 450u);
  // The table at its capacity: past it only another user's reserve is open, in bytes as well.
  held = 1000;
  EXPECT_TRUE(shares.admit_weighed(other, held, 250).ok());
  EXPECT_EQ(shares.admit_weighed(other, held + 250, 1),
            absl::ResourceExhaustedError(
                "registration host memory capacity exceeded: another user's reserve of 250 bytes "
                "past the 1000, for a user holding at most 250 in all, is not for uid=2000, which "
                "would hold 251"));
  shares.release_weighed(one, 100);
  EXPECT_EQ(shares.held_by(one), 150u);
  EXPECT_EQ(shares.held_by_user(1000), 350u);
  EXPECT_TRUE(shares.admit_weighed(one, 900, 100).ok());
  shares.release_weighed(two, UINT64_MAX);  // never below none
  EXPECT_EQ(shares.held_by(two), 0u);
  EXPECT_EQ(shares.held_by_user(1000), 250u);
}

}  // namespace
}  // namespace marrowgate::daemon
