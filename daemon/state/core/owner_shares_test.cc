#include "daemon/state/core/owner_shares.h"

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

}  // namespace
}  // namespace marrowgate::daemon
