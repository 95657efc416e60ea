/*
 * Decides whether an owner may add to a table of limited capacity, and counts what each owner and
 * each user holds. An admission must fit the owner's share and the table's capacity, or a reserve
 * past that capacity meant for users who hold little. The caller passes the table's current size
 * and must pair each admission with a release of the same weight. No method here takes a lock, so
 * calls from several threads need the caller's own.
 */
#include "daemon/state/core/owner_shares.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"

namespace marrowgate::daemon {

std::string share_owner_text(const ShareOwner& owner) {
  switch (owner.kind()) {
    case ShareOwner::Kind::kProcess:
      return absl::StrCat("owner_pid=", owner.process().pid);
    case ShareOwner::Kind::kRemoteHost:
      return absl::StrCat("host=", owner.host());
    case ShareOwner::Kind::kDaemon:
      return "the daemon's own calls";
    case ShareOwner::Kind::kUnidentified:
      break;
  }
  return "callers that cannot be identified";
}

// reserve_ reads share_, so share_ must be declared first in the class. A capacity of 0 has no
// reserve and so refuses any positive weight.
OwnerShares::OwnerShares(std::string table, uint64_t capacity, UserOf user_of, std::string unit)
    : table_(std::move(table)),
      capacity_(capacity),
      share_(common::DescriptorBudget::owner_share_of(capacity)),
      reserve_(capacity > 0 ? share_ : 0),
      user_of_(std::move(user_of)),
      unit_(std::move(unit)) {}

absl::Status OwnerShares::admit(const ShareOwner& owner, uint64_t entries) {
  return admit_weighed(owner, entries, 1);
}

absl::Status OwnerShares::admit_weighed(const ShareOwner& owner, uint64_t entries,
                                        uint64_t weight) {
  // Sums that pass 2^64 are past every bound: they saturate rather than wrap.
  auto plus = [](uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
  auto share_refusal = [&] {
    const char* per = owner.kind() == ShareOwner::Kind::kProcess      ? " per process"
                      : owner.kind() == ShareOwner::Kind::kRemoteHost ? " per host"
                                                                      : "";
    return absl::ResourceExhaustedError(absl::StrCat(table_, " capacity exceeded for ",
                                                     share_owner_text(owner), ": ", share_, " ",
                                                     unit_, per, ", a quarter of the ", capacity_));
  };
  // An entry larger than any owner's share is refused as that, whatever the table holds.
  if (weight > share_) return share_refusal();
  // An owner that already holds something keeps the user found at its first admission; user_of_ is
  // asked only for a process that holds nothing yet.
  const auto held = held_.find(owner);
  std::optional<uint32_t> user;
  if (held != held_.end()) {
    user = held->second.user;
  } else if (owner.kind() == ShareOwner::Kind::kProcess && user_of_) {
    user = user_of_(owner.process());
  }
  const uint64_t by_user = held_by_user_(user);
  const uint64_t with_it = plus(entries, weight);
  if (with_it > capacity_) {
    // Past the capacity, the reserve takes a user's process while the user's processes hold
    // less than it with this entry.
    const bool reserve_open = user.has_value() && plus(by_user, weight) <= reserve_;
    // With capacity 100 and a reserve of 25, a table of 110 takes one more entry (11 past) from a
    // user holding at most 24. At 125 the next would be 26 past and is refused.
    if (!reserve_open || with_it - capacity_ > reserve_) {
      std::string refusal = absl::StrCat(table_, " capacity exceeded");
      // Owners without a user, and a user that holds more than the reserve already (the one
      // whose processes fill the table), hear what they would have heard without it.
      if (user.has_value() && reserve_ > 0 && by_user <= reserve_) {
        absl::StrAppend(&refusal, ": another user's reserve of ", reserve_, " ", unit_,
                        " past the ", capacity_, ", for a user holding at most ", reserve_,
                        " in all, ");
        // An open reserve means the table has used it up; otherwise this user's own total is the
        // obstacle, as when it holds 25 of 25 and asks for 1.
        if (reserve_open) {
          absl::StrAppend(&refusal, "is taken");
        } else {
          absl::StrAppend(&refusal, "is not for uid=", *user, ", which would hold ",
                          plus(by_user, weight));
        }
      }
      return absl::ResourceExhaustedError(std::move(refusal));
    }
  }
  const uint64_t owned = held != held_.end() ? held->second.count : 0;
  if (plus(owned, weight) > share_) return share_refusal();
  // Counts change only after every check has passed, so a refused admission leaves nothing to
  // release.
  if (user.has_value()) users_[*user] += weight;
  Held& counted = held_[owner];
  counted.count += weight;
  counted.user = user;
  return absl::OkStatus();
}

uint64_t OwnerShares::held_by_user_(const std::optional<uint32_t>& user) const {
  if (!user.has_value()) return 0;
  auto it = users_.find(*user);
  return it == users_.end() ? 0 : it->second;
}

void OwnerShares::release(const ShareOwner& owner) { release_weighed(owner, 1); }

void OwnerShares::release_weighed(const ShareOwner& owner, uint64_t weight) {
  auto it = held_.find(owner);
  if (it == held_.end()) return;
  // Releasing more than is held empties the count instead of wrapping below zero.
  const uint64_t given = std::min(weight, it->second.count);
  // Takes the user stored at admission, so the weight comes off the total it was added to without
  // asking user_of_ about the process again.
  if (const std::optional<uint32_t> user = it->second.user; user.has_value()) {
    if (auto by_user = users_.find(*user); by_user != users_.end()) {
      by_user->second -= std::min(given, by_user->second);
      if (by_user->second == 0) users_.erase(by_user);
    }
  }
  it->second.count -= given;
  // Dropping the empty record also forgets the user, which the owner's next admission looks up
  // afresh.
  if (it->second.count == 0) held_.erase(it);
}

uint64_t OwnerShares::held_by(const ShareOwner& owner) const {
  auto it = held_.find(owner);
  return it == held_.end() ? 0 : it->second.count;
}

uint64_t OwnerShares::held_by_user(uint32_t uid) const { return held_by_user_(uid); }

}  // namespace marrowgate::daemon
