#include "daemon/state/core/owner_shares.h"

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

OwnerShares::OwnerShares(std::string table, uint64_t capacity, UserOf user_of)
    : table_(std::move(table)),
      capacity_(capacity),
      share_(common::DescriptorBudget::owner_share_of(capacity)),
      user_share_(common::DescriptorBudget::user_share_of(capacity)),
      user_of_(std::move(user_of)) {}

absl::Status OwnerShares::admit(const ShareOwner& owner, uint64_t entries) {
  if (entries >= capacity_) {
    return absl::ResourceExhaustedError(absl::StrCat(table_, " capacity exceeded"));
  }
  const auto held = held_.find(owner);
  if (held != held_.end() && held->second.count >= share_) {
    const char* per = owner.kind() == ShareOwner::Kind::kProcess      ? " per process"
                      : owner.kind() == ShareOwner::Kind::kRemoteHost ? " per host"
                                                                      : "";
    return absl::ResourceExhaustedError(
        absl::StrCat(table_, " capacity exceeded for ", share_owner_text(owner), ": ", share_,
                     " entries", per, ", a quarter of the ", capacity_));
  }
  std::optional<uint32_t> user;
  if (held != held_.end()) {
    user = held->second.user;
  } else if (owner.kind() == ShareOwner::Kind::kProcess && user_of_) {
    user = user_of_(owner.process());
  }
  if (user.has_value()) {
    const auto by_user = users_.find(*user);
    if (by_user != users_.end() && user_share_ < capacity_ && by_user->second >= user_share_) {
      return absl::ResourceExhaustedError(
          absl::StrCat(table_, " capacity exceeded for uid=", *user, ": ", user_share_,
                       " entries per user, three quarters of the ", capacity_));
    }
    ++users_[*user];
  }
  Held& counted = held_[owner];
  ++counted.count;
  counted.user = user;
  return absl::OkStatus();
}

void OwnerShares::release(const ShareOwner& owner) {
  auto it = held_.find(owner);
  if (it == held_.end()) return;
  if (const std::optional<uint32_t> user = it->second.user; user.has_value()) {
    if (auto by_user = users_.find(*user); by_user != users_.end() && --by_user->second == 0) {
      users_.erase(by_user);
    }
  }
  if (--it->second.count == 0) held_.erase(it);
}

uint64_t OwnerShares::held_by(const ShareOwner& owner) const {
  auto it = held_.find(owner);
  return it == held_.end() ? 0 : it->second.count;
}

uint64_t OwnerShares::held_by_user(uint32_t uid) const {
  auto it = users_.find(uid);
  return it == users_.end() ? 0 : it->second;
}

}  // namespace marrowgate::daemon
